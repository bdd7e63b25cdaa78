#include "platform/interrupt/interrupt.hpp"

#include <atomic>
#include <csignal>

namespace platform::interrupt {

namespace {

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only touch lock-free atomics");

// Async-signal-safe: one lock-free compare-and-swap, no allocation, no locks, no I/O.
extern "C" void record_signal(int signal) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

}  // namespace

void install_interrupt_handlers() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = &record_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls resume, so no read or write fails half-way because of the signal;
    // the handler restores the default action, so a second signal ends the process.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

int interrupt_signal() noexcept { return g_signal.load(std::memory_order_relaxed); }

void set_interrupt_signal(int signal) noexcept { g_signal.store(signal, std::memory_order_relaxed); }

}  // namespace platform::interrupt
