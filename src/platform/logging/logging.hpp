#pragma once
// Structured logging: events with a level, a target (the emitting module's path, e.g.
// "varnak_cli::prematch_stage"), a message and fields; spans that name running work, carry
// fields and an optional progress counter, and nest; a level filter built from directive
// text; a console line writer with optional ANSI colour; and a progress display that draws one
// indicator per open span on a terminal and writes every line through itself, so lines never
// tear the indicators.
//
// Nothing is printed until a dispatcher is installed (`set_global_default`, once per process).
// Tests install one for the current thread only with `ScopedDefault`.
//
// Directive text: directives separated by commas; each is a level ("off", "error", "warn",
// "info", "debug", "trace" in any letter case, or 0 to 5 in that order), a target (all levels
// for that target), or target=level. The most specific (longest) matching target wins; a bare
// level applies to every target. Example: "warn,varnak_cli::prematch_stage=info".
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE".
std::string_view level_label(Level level) noexcept;

struct Field {
  std::string name;
  std::string value;
};

class Filter {
 public:
  // The filter of a directive text, or a description of why the text was rejected.
  static std::expected<Filter, std::string> parse(std::string_view text);
  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level = 0;   // 0: off
  };
  std::vector<Directive> directives_;  // longest target first
};

// Where a writer puts its bytes. One call writes one whole piece (a line, a redraw).
class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual bool is_terminal() const { return false; }
};

// Standard output (1) or standard error (2); each write is one system call where possible.
std::shared_ptr<Output> fd_output(int fd);

struct DispatcherOptions {
  bool ansi = true;
  // With progress display, lines go to `indicators` through the display; without it, to `lines`.
  bool progress = false;
  std::shared_ptr<Output> lines;       // default: standard output
  std::shared_ptr<Output> indicators;  // default: standard error
  // Draw indicators even when `indicators` is not a terminal (tests).
  bool force_draw = false;
  // No animation thread; indicators are redrawn only around lines and span changes (tests).
  bool no_ticker = false;
  // Fixed time stamp text for every line (tests); empty: the current UTC time.
  std::string fixed_timestamp;
};

struct SpanState;
class ProgressDisplay;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  Dispatcher(Filter filter, DispatcherOptions options);
  ~Dispatcher();

  bool enabled(Level level, std::string_view target) const noexcept { return filter_.enabled(level, target); }
  bool has_progress() const noexcept { return progress_ != nullptr; }
  void write_event(Level level, std::string_view message, const std::vector<Field>& fields);

  // Called by spans.
  void span_opened(SpanState* span);
  void span_closed(SpanState* span);
  void span_changed();

 private:
  std::string format_line(Level level, std::string_view message, const std::vector<Field>& fields) const;

  Filter filter_;
  DispatcherOptions options_;
  std::shared_ptr<ProgressDisplay> progress_;
};

// Installs the process-wide dispatcher; false (and nothing changes) when one is installed.
bool set_global_default(std::shared_ptr<Dispatcher> dispatcher);
// The dispatcher of this thread: the scoped one when set, else the global one (may be null).
Dispatcher* current_dispatcher() noexcept;

// Makes `dispatcher` the current one of this thread until the guard is destroyed.
class ScopedDefault {
 public:
  explicit ScopedDefault(std::shared_ptr<Dispatcher> dispatcher);
  ~ScopedDefault();
  ScopedDefault(const ScopedDefault&) = delete;
  ScopedDefault& operator=(const ScopedDefault&) = delete;

 private:
  std::shared_ptr<Dispatcher> previous_;
};

bool enabled(Level level, std::string_view target) noexcept;
void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) event(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}

// A span handle. Copies share one span, which closes when the last copy is dropped. A span
// that the filter excludes (or opened with no dispatcher installed) is disabled: every
// operation on it does nothing.
class Span {
 public:
  Span() = default;
  static Span open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});

  bool is_enabled() const noexcept { return state_ != nullptr; }

  // Progress of the span's indicator; these act only when the dispatcher has a progress
  // display. They may be called from any thread.
  void set_message(std::string message) const;
  void set_length(std::uint64_t length) const;
  void advance(std::uint64_t n) const;
  std::string progress_message() const;
  std::uint64_t progress_position() const noexcept;
  std::optional<std::uint64_t> progress_length() const noexcept;

  // While the returned guard lives, events of this thread carry the span.
  class Entered {
   public:
    Entered() = default;
    explicit Entered(std::shared_ptr<SpanState> state);
    Entered(Entered&& other) noexcept : state_(std::move(other.state_)) {}
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    std::shared_ptr<SpanState> state_;
  };
  [[nodiscard]] Entered enter() const { return state_ ? Entered(state_) : Entered(); }

 private:
  std::shared_ptr<SpanState> state_;
};

}  // namespace platform::logging
