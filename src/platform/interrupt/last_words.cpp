#include "platform/interrupt/last_words.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iterator>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::interrupt {

DeathText::Piece& DeathText::open_piece() {
  if (pieces_.empty() || pieces_.back().has_hole) pieces_.emplace_back();
  return pieces_.back();
}

DeathText& DeathText::text(std::string_view literal) {
  open_piece().text += literal;
  return *this;
}

DeathText& DeathText::unix_seconds() {
  Piece& piece = open_piece();
  piece.has_hole = true;
  piece.hole = Hole::unix_seconds;
  return *this;
}

DeathText& DeathText::elapsed_ms(std::chrono::steady_clock::time_point since) {
  Piece& piece = open_piece();
  piece.has_hole = true;
  piece.hole = Hole::elapsed_ms;
  piece.since_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  return *this;
}

namespace {

constexpr std::pair<int, std::string_view> kSignals[] = {
    {SIGABRT, "SIGABRT"}, {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}};

// The words of each signal (in kSignals' order), published whole; never changed once published.
struct Plan {
  std::vector<LastWords> words;
};
std::atomic<const Plan*> g_plan{nullptr};
// The thread writing the last words, once one does.
std::atomic<long> g_speaker{0};
static_assert(std::atomic<const Plan*>::is_always_lock_free && std::atomic<long>::is_always_lock_free,
              "the handler may only touch lock-free atomics");

// Everything below runs inside the signal handler: system calls and plain loops only.

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_number(int fd, std::uint64_t value) {
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  write_all(fd, digits + at, sizeof digits - at);
}

struct Moment {
  std::int64_t unix_seconds = 0;
  std::int64_t steady_ns = 0;
};

void write_text(int fd, const DeathText& text, const Moment& now) {
  for (const DeathText::Piece& piece : text.pieces()) {
    write_all(fd, piece.text.data(), piece.text.size());
    if (!piece.has_hole) continue;
    if (piece.hole == DeathText::Hole::unix_seconds) {
      write_number(fd, static_cast<std::uint64_t>(now.unix_seconds < 0 ? 0 : now.unix_seconds));
    } else {
      const std::int64_t ns = now.steady_ns - piece.since_ns;
      write_number(fd, static_cast<std::uint64_t>(ns <= 0 ? 0 : ns / 1000000));
    }
  }
}

void die_as_without_handler(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Delivered when the handler returns (a fault also repeats at its instruction).
  ::raise(signal);
}

extern "C" void speak_last_words(int signal) {
  const long self = ::syscall(SYS_gettid);
  long none = 0;
  if (!g_speaker.compare_exchange_strong(none, self)) {
    // A fault while writing them: no second attempt.
    if (none == self) return die_as_without_handler(signal);
    // Another thread writes them and ends the process.
    for (;;) ::pause();
  }
  const Plan* plan = g_plan.load();
  std::size_t index = 0;
  while (index < std::size(kSignals) && kSignals[index].first != signal) ++index;
  if (plan == nullptr || index >= plan->words.size()) return die_as_without_handler(signal);
  const LastWords& words = plan->words[index];
  Moment now;
  struct timespec t {};
  if (::clock_gettime(CLOCK_REALTIME, &t) == 0) now.unix_seconds = t.tv_sec;
  if (::clock_gettime(CLOCK_MONOTONIC, &t) == 0) now.steady_ns = t.tv_sec * 1000000000LL + t.tv_nsec;
  for (const LastWords::Replacement& r : words.replaced) {
    const int fd = ::open(r.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    write_text(fd, r.text, now);
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) == 0 && synced && ::rename(r.temporary.c_str(), r.target.c_str()) == 0) continue;
    ::unlink(r.temporary.c_str());
  }
  for (const LastWords::Line& line : words.appended) {
    const int fd = ::open(line.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    // A file with other names too is another file as well: not written.
    struct ::stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) write_text(fd, line.text, now);
    ::close(fd);
  }
  write_text(STDERR_FILENO, words.standard_error, now);
  ::_exit(1);
}

void install_handlers() {
  static const bool installed = [] {
    // A stack overflow leaves no stack to run the handler on: it runs on one of its own.
    static std::unique_ptr<char[]> stack(new char[1 << 16]);
    stack_t alternate{};
    alternate.ss_sp = stack.get();
    alternate.ss_size = 1 << 16;
    sigaltstack(&alternate, nullptr);
    struct sigaction action {};
    action.sa_handler = &speak_last_words;
    // Nothing else interrupts the last words.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_ONSTACK;
    for (const auto& [signal, name] : kSignals) sigaction(signal, &action, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace

const std::vector<std::pair<int, std::string_view>>& fatal_signals() {
  static const std::vector<std::pair<int, std::string_view>> signals(std::begin(kSignals), std::end(kSignals));
  return signals;
}

void arm_last_words(std::vector<LastWords> words) {
  install_handlers();
  const Plan* old = g_plan.exchange(new Plan{std::move(words)});
  // A handler already running keeps what it read: the process ends with it.
  if (g_speaker.load() == 0) delete old;
}

void disarm_last_words() {
  const Plan* old = g_plan.exchange(nullptr);
  if (g_speaker.load() == 0) delete old;
}

}  // namespace platform::interrupt
