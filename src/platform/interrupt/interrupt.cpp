#include "platform/interrupt/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace platform::interrupt {

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

void restore_default(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Async-signal-safe: a lock-free compare-and-swap, sigaction and raise; no allocation, no
// locks, no I/O. The first signal is recorded and both stop signals get their default action
// back, so the next one of either kind ends the process. A second signal that arrives before
// the defaults are back (the other kind, while this handler runs) ends the process here.
extern "C" void record_signal(int signal) {
  int none = 0;
  if (g_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed)) {
    restore_default(SIGINT);
    restore_default(SIGTERM);
    return;
  }
  restore_default(signal);
  std::raise(signal);
}

}  // namespace

void install_interrupt_handlers() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = &record_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so no read or write fails half-way because of the signal.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

int interrupt_signal() noexcept { return g_signal.load(std::memory_order_relaxed); }

void set_interrupt_signal(int signal) noexcept { g_signal.store(signal, std::memory_order_relaxed); }

}  // namespace platform::interrupt
