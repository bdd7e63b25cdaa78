#pragma once
// The last words of a process that a fatal signal ends: SIGABRT (an abort, a failed assertion in
// a library, std::terminate), SIGSEGV, SIGBUS, SIGFPE or SIGILL. While armed, the handler writes
// texts rendered beforehand, with async-signal-safe calls only (open, write, fsync, close,
// rename, _exit), and ends the process with status 1. The moment of death enters the texts
// through holes: the time in unix seconds and the milliseconds since a start. A fatal signal
// while nothing is armed, or a second one inside the handler, ends the process as it would
// without the handler.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::interrupt {

// A text with holes that the handler fills when it writes it.
class DeathText {
 public:
  enum class Hole : std::uint8_t {
    unix_seconds,  // whole seconds since 1970-01-01 UTC
    elapsed_ms,    // whole milliseconds since the hole's start (steady clock)
  };
  struct Piece {
    std::string text;
    Hole hole = Hole::unix_seconds;
    bool has_hole = false;  // the hole follows the text
    std::int64_t since_ns = 0;
  };

  DeathText& text(std::string_view literal);
  DeathText& unix_seconds();
  DeathText& elapsed_ms(std::chrono::steady_clock::time_point since);
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  // The last piece while it has no hole yet, else a new one.
  Piece& open_piece();
  std::vector<Piece> pieces_;
};

struct LastWords {
  // Written whole to `temporary` (created afresh, never through a link), then renamed over
  // `target`.
  struct Replacement {
    std::filesystem::path target;
    std::filesystem::path temporary;
    DeathText text;
  };
  // Appended to `file` (never through a link, nor to a file with other names).
  struct Line {
    std::filesystem::path file;
    DeathText text;
  };
  std::vector<Replacement> replaced;
  std::vector<Line> appended;
  DeathText standard_error;
};

// The fatal signals handled, with their names: {SIGABRT, "SIGABRT"}, ...
const std::vector<std::pair<int, std::string_view>>& fatal_signals();

// Installs the handlers (once per process) and arms them: what each fatal signal writes
// (`words`, one per signal of fatal_signals(), in that order), until disarmed or armed again.
// Also gives the calling thread an alternate signal stack, so that a stack overflow there is
// handled too. Main thread.
void arm_last_words(std::vector<LastWords> words);
// Nothing is written any more; a fatal signal ends the process as it would without the handler.
void disarm_last_words();

}  // namespace platform::interrupt
