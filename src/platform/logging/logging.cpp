/*
 * Filters and writes log lines and can draw the open spans as progress lines beneath them. An
 * event finds the current dispatcher (the thread's scoped one, else the global one), passes its
 * filter, is formatted with the enclosing spans of the thread and goes to one output, by way of
 * the progress display if there is one. A span owns a share of its dispatcher and its parent,
 * while the display holds plain pointers that the span's destructor takes out again. Outputs, the
 * display and span messages each have a mutex; the counters are atomic, and the stack of entered
 * spans is per thread.
 */
#include "platform/logging/logging.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::logging {

// ---------------------------------------------------------------------------------------------
// Levels and the filter

std::string_view level_label(Level level) noexcept {
  // The labels are five characters wide, padded on the left, so that the text after them lines up.
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "     ";
}

namespace {

using platform::text::trim_ascii;

// 0 = off, 1 = error ... 5 = trace; -1 when the text names no level.
int parse_level(std::string_view text) {
  const std::string t = platform::text::to_ascii_lower(text);
  // The position of a name is its number, and `Filter::enabled` compares that number with the
  // value of a Level, so the two orders must agree.
  static constexpr std::string_view kNames[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (t == kNames[i]) return i;
  }
  // A single digit works as well: "3" means info, while "6" and "03" name no level.
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '5') return t[0] - '0';
  return -1;
}

}  // namespace

// Reads directives separated by commas. A bare level applies to all targets, and a bare word that
// is no level is a target with everything enabled. "warn,net=debug,db" ends up as net 4, db 5 and
// the empty target 2, in that order. Blank entries are skipped, so an empty text gives a filter
// that enables nothing.
std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view d = trim_ascii(raw);
    if (!d.empty()) {
      const std::size_t eq = d.find('=');
      if (eq == std::string_view::npos) {
        const int lvl = parse_level(d);
        if (lvl >= 0) {
          f.directives_.push_back({"", lvl});
        } else {
          f.directives_.push_back({std::string(d), 5});
        }
      } else {
        const std::string_view target = trim_ascii(d.substr(0, eq));
        const std::string_view level = trim_ascii(d.substr(eq + 1));
        const int lvl = parse_level(level);
        if (target.empty()) return std::unexpected(std::string("directive without a target: ") + std::string(d));
        if (lvl < 0) return std::unexpected(std::string("unrecognised level: ") + std::string(level));
        f.directives_.push_back({std::string(target), lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Most specific first; among equal targets the later directive wins.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Walking backwards meets the later of two equal targets first and keeps it: "a=info,a=debug"
  // leaves a=debug. The walk also reverses the order, hence the second sort; `enabled` relies on
  // the longest target coming first.
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    const bool seen =
        std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

// The first target that is a prefix decides, even when it refuses: with "warn,net=error" a warning
// from net::tcp is dropped, although the general level would let it pass. The prefix is compared
// by characters, so `net` also covers `network`.
bool Filter::enabled(Level level, std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    if (target.substr(0, d.target.size()) == d.target) return static_cast<int>(level) <= d.max_level;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Outputs

namespace {

// Writes to a descriptor that it does not close. The lock is held until the whole text is out, so
// texts from several threads do not mix within one object.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    // A short write goes on with the remainder and an interrupted one is repeated; on other
    // failures the rest of the text is dropped.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool is_terminal() const override { return terminal_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool terminal_;
  std::mutex mutex_;
};

}  // namespace

// Descriptors 1 and 2 have one shared object each, so that all dispatchers writing there use the
// same lock. Other descriptors get a new object, with its own lock, at each call.
std::shared_ptr<Output> fd_output(int fd) {
  static std::shared_ptr<Output> out1 = std::make_shared<FdOutput>(1);
  static std::shared_ptr<Output> out2 = std::make_shared<FdOutput>(2);
  if (fd == 1) return out1;
  if (fd == 2) return out2;
  return std::make_shared<FdOutput>(fd);
}

// ---------------------------------------------------------------------------------------------
// Spans

struct SpanState : std::enable_shared_from_this<SpanState> {
  std::shared_ptr<Dispatcher> dispatcher;
  // Keeps the parent open for as long as a child exists, even after the parent's own handles are
  // gone.
  std::shared_ptr<SpanState> parent;
  std::string name;
  std::vector<Field> fields;
  // Copied from the dispatcher when the span opens; without it the progress setters do nothing.
  bool progress = false;

  mutable std::mutex message_mutex;
  std::string message;
  std::atomic<std::uint64_t> position{0};
  std::atomic<std::uint64_t> length{0};
  // Separate from `length` because 0 is a length too.
  std::atomic<bool> has_length{false};

  // The display holds a raw pointer to this span and must forget it before the members are
  // destroyed.
  ~SpanState() {
    if (dispatcher) dispatcher->span_closed(this);
  }
};

namespace {

// Spans entered on this thread, innermost last. The pointers do not own; the `Entered` that pushed
// one holds a share of the span.
thread_local std::vector<SpanState*> tl_entered;

std::string fields_text(const std::vector<Field>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i].name;
    out += '=';
    out += fields[i].value;
  }
  return out;
}

}  // namespace

// Without a dispatcher, or when the filter refuses, the result is an empty span, on which the
// progress methods have no effect.
Span Span::open(Level level, std::string_view target, std::string_view name, std::vector<Field> fields) {
  Dispatcher* d = current_dispatcher();
  if (!d || !d->enabled(level, target)) return Span();
  auto st = std::make_shared<SpanState>();
  st->dispatcher = d->shared_from_this();
  // A span of another dispatcher is not taken as parent, since this dispatcher's display does not
  // list it.
  if (!tl_entered.empty() && tl_entered.back()->dispatcher.get() == d) {
    st->parent = tl_entered.back()->shared_from_this();
  }
  st->name = std::string(name);
  st->fields = std::move(fields);
  st->progress = d->has_progress();
  // The display may draw the span at once, so its name, fields and parent have to be set by now.
  d->span_opened(st.get());
  Span s;
  s.state_ = std::move(st);
  return s;
}

void Span::set_message(std::string message) const {
  if (!state_ || !state_->progress) return;
  {
    // The block releases the lock before the display takes its own and writes.
    std::lock_guard lock(state_->message_mutex);
    state_->message = std::move(message);
  }
  state_->dispatcher->span_changed();
}

void Span::set_length(std::uint64_t length) const {
  if (!state_ || !state_->progress) return;
  // Stored before the flag, so that a reader who sees the flag also sees the length.
  state_->length.store(length);
  state_->has_length.store(true);
  state_->dispatcher->span_changed();
}

// Costs one atomic addition and no redraw; the new position shows up at the next draw.
void Span::advance(std::uint64_t n) const {
  if (!state_ || !state_->progress) return;
  state_->position.fetch_add(n);
}

std::string Span::progress_message() const {
  if (!state_) return {};
  std::lock_guard lock(state_->message_mutex);
  return state_->message;
}

std::uint64_t Span::progress_position() const noexcept { return state_ ? state_->position.load() : 0; }

std::optional<std::uint64_t> Span::progress_length() const noexcept {
  if (!state_ || !state_->has_length.load()) return std::nullopt;
  return state_->length.load();
}

Span::Entered::Entered(std::shared_ptr<SpanState> state) : state_(std::move(state)) {
  tl_entered.push_back(state_.get());
}

Span::Entered::~Entered() {
  if (!state_) return;
  // Searches for its own entry instead of popping the last one, so guards may end out of order on
  // a thread. The base of a reverse iterator lies one past its element, hence the std::next.
  auto it = std::find(tl_entered.rbegin(), tl_entered.rend(), state_.get());
  if (it != tl_entered.rend()) tl_entered.erase(std::next(it).base());
}

// ---------------------------------------------------------------------------------------------
// Progress display

class ProgressDisplay : public std::enable_shared_from_this<ProgressDisplay> {
 public:
  ProgressDisplay(std::shared_ptr<Output> out, bool draw, bool ticker, bool ansi)
      : out_(std::move(out)), draw_(draw), ticker_(ticker), ansi_(ansi), start_(std::chrono::steady_clock::now()) {}

  // Erases the progress lines, writes the log line in their place and draws them again below, all
  // in a single write.
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    std::string bytes = clear_sequence();
    bytes += line;
    const auto now = std::chrono::steady_clock::now();
    // While a ticker is in use, a burst of log lines redraws at most once in 50 ms; the ticker
    // brings back progress lines left out here.
    if (!ticker_ || now - last_draw_ >= std::chrono::milliseconds(50)) bytes += draw_sequence(now);
    out_->write(bytes);
  }

  void opened(SpanState* span) {
    std::lock_guard lock(mutex_);
    open_.push_back(span);
    redraw_locked();
    start_ticker_locked();
  }

  // When the last span closes, the redraw only erases, because `draw_sequence` returns nothing for
  // an empty list.
  void closed(SpanState* span) {
    std::lock_guard lock(mutex_);
    auto it = std::find(open_.begin(), open_.end(), span);
    if (it != open_.end()) open_.erase(it);
    redraw_locked();
  }

  void changed() {
    std::lock_guard lock(mutex_);
    redraw_locked();
  }

 private:
  static constexpr std::size_t kMaxLines = 7;

  std::shared_ptr<Output> out_;
  bool draw_;
  bool ticker_;
  bool ansi_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::mutex mutex_;
  // Open spans in the order of opening, guarded by `mutex_` like the rest of the changing state.
  std::vector<SpanState*> open_;
  // Rows that the progress lines take up on screen. It must match what was written, or the next
  // erase removes too much or too little.
  std::size_t drawn_ = 0;
  bool ticker_running_ = false;

  void redraw_locked() {
    if (!draw_) return;
    std::string bytes = clear_sequence();
    bytes += draw_sequence(std::chrono::steady_clock::now());
    if (!bytes.empty()) out_->write(bytes);
  }

  // Returns to the first column, goes up `drawn_` rows and erases to the end of the screen. The
  // count is reset here, so the caller has to write the result.
  std::string clear_sequence() {
    if (!draw_ || drawn_ == 0) return {};
    std::string s = "\r\x1b[" + std::to_string(drawn_) + "A\x1b[J";
    drawn_ = 0;
    return s;
  }

  std::size_t terminal_width() const {
    winsize ws{};
    if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
  }

  std::string draw_sequence(std::chrono::steady_clock::time_point now) {
    if (!draw_ || open_.empty()) return {};
    last_draw_ = now;
    static constexpr std::string_view kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
    // The frame changes every 100 ms: at 1234 ms, 1234 / 100 = 12 and 12 % 10 = 2 pick the third
    // one.
    const std::string_view spinner = kFrames[(elapsed / 100) % 10];

    std::vector<std::pair<SpanState*, std::size_t>> ordered;  // span, depth
    auto is_open = [&](SpanState* s) { return std::find(open_.begin(), open_.end(), s) != open_.end(); };
    // Lists a span and then its open children, depth first. The lambda receives itself as an
    // argument because it cannot refer to its own name.
    auto visit = [&](auto&& self, SpanState* s, std::size_t depth) -> void {
      ordered.emplace_back(s, depth);
      for (SpanState* c : open_) {
        if (c->parent.get() == s) self(self, c, depth + 1);
      }
    };
    for (SpanState* s : open_) {
      if (!s->parent || !is_open(s->parent.get())) visit(visit, s, 0);
    }

    const std::size_t width = out_->is_terminal() ? terminal_width() : 0;
    std::string out;
    const std::size_t shown = std::min(ordered.size(), kMaxLines);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto [s, depth] = ordered[i];
      std::string line(depth * 2, ' ');
      if (depth > 0) line += "↳ ";
      line += ansi_ ? "\x1b[36m" + std::string(spinner) + "\x1b[0m" : std::string(spinner);
      line += ' ';
      line += s->name;
      if (!s->fields.empty()) line += "{" + fields_text(s->fields) + "}";
      const std::uint64_t pos = s->position.load();
      if (s->has_length.load()) {
        line += " " + std::to_string(pos) + "/" + std::to_string(s->length.load());
      } else if (pos > 0) {
        line += " " + std::to_string(pos);
      }
      // One column stays free so that the line does not wrap; a wrapped line would take two rows
      // and make `drawn_` too small.
      if (width > 1) line = truncate_columns(line, width - 1);
      out += line;
      out += '\n';
    }
    drawn_ = shown;
    // With 9 open spans, 7 are shown, the note says 2 more and `drawn_` becomes 8.
    if (ordered.size() > kMaxLines) {
      out += "...and " + std::to_string(ordered.size() - kMaxLines) + " more not shown above.\n";
      ++drawn_;
    }
    return out;
  }

  // Keeps at most `columns` code points (escape sequences counted too; a shorter line is fine).
  static std::string truncate_columns(const std::string& line, std::size_t columns) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // Bytes of the form 10xxxxxx continue a code point and are not counted, so the cut falls
      // before a first byte and does not split a character.
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
        if (count == columns) return line.substr(0, i);
        ++count;
      }
    }
    return line;
  }

  void start_ticker_locked() {
    if (!draw_ || !ticker_ || ticker_running_) return;
    ticker_running_ = true;
    // The thread is detached and holds a share of the display, which therefore lives until the
    // thread ends.
    std::thread([self = shared_from_this()] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(self->mutex_);
        // The check and the flag change under the same lock as in `opened`, so a new span either
        // keeps this thread going or starts another.
        if (self->open_.empty()) {
          self->ticker_running_ = false;
          return;
        }
        self->redraw_locked();
      }
    }).detach();
  }
};

// ---------------------------------------------------------------------------------------------
// Dispatcher

Dispatcher::Dispatcher(Filter filter, DispatcherOptions options)
    : filter_(std::move(filter)), options_(std::move(options)) {
  if (!options_.lines) options_.lines = fd_output(1);
  if (!options_.indicators) options_.indicators = fd_output(2);
  // With progress on, log lines go to `indicators` rather than `lines`, even when nothing is
  // drawn, because `write_event` sends them through the display.
  if (options_.progress) {
    const bool draw = options_.force_draw || options_.indicators->is_terminal();
    progress_ = std::make_shared<ProgressDisplay>(options_.indicators, draw, !options_.no_ticker, options_.ansi);
  }
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::span_opened(SpanState* span) {
  if (progress_) progress_->opened(span);
}
void Dispatcher::span_closed(SpanState* span) {
  if (progress_) progress_->closed(span);
}
void Dispatcher::span_changed() {
  if (progress_) progress_->changed();
}

namespace {

std::string utc_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Before 1970 the remainder is negative: -1 microsecond becomes second -1 with fraction 999999,
  // that is 23:59:59.999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

}  // namespace

// Without colours a line reads `time LEVEL outer:inner{a=1}: message k=v`, and it ends with a
// newline.
std::string Dispatcher::format_line(Level level, std::string_view message, const std::vector<Field>& fields) const {
  const bool ansi = options_.ansi;
  std::string out;
  const std::string ts = options_.fixed_timestamp.empty() ? utc_timestamp() : options_.fixed_timestamp;
  if (ansi) {
    out += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", ts, level_colour(level), level_label(level));
  } else {
    out += fmt::format("{} {} ", ts, level_label(level));
  }
  // The enclosing spans of this thread, outermost first.
  std::vector<const SpanState*> chain;
  if (!tl_entered.empty() && tl_entered.back()->dispatcher.get() == this) {
    // Follows the parent links fixed when the spans were opened, not the order in which they were
    // entered.
    for (const SpanState* s = tl_entered.back(); s; s = s->parent.get()) chain.push_back(s);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const SpanState* s = *it;
    if (ansi) {
      out += fmt::format("\x1b[1m{}\x1b[0m", s->name);
      if (!s->fields.empty()) out += fmt::format("\x1b[1m{{\x1b[0m{}\x1b[1m}}\x1b[0m", fields_text(s->fields));
      out += "\x1b[2m:\x1b[0m";
    } else {
      out += s->name;
      if (!s->fields.empty()) out += "{" + fields_text(s->fields) + "}";
      out += ':';
    }
  }
  if (!chain.empty()) out += ' ';
  out += message;
  for (const auto& f : fields) {
    if (ansi) {
      out += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
    } else {
      out += fmt::format(" {}={}", f.name, f.value);
    }
  }
  out += '\n';
  return out;
}

// Does not consult the filter; `event` has done so before calling.
void Dispatcher::write_event(Level level, std::string_view message, const std::vector<Field>& fields) {
  const std::string line = format_line(level, message, fields);
  if (progress_) {
    progress_->write_line(line);
  } else {
    options_.lines->write(line);
  }
}

// ---------------------------------------------------------------------------------------------
// Defaults

namespace {

// A plain pointer, so that looking up the dispatcher takes no lock; the mutex below only orders
// competing installs.
std::atomic<Dispatcher*> g_global{nullptr};
std::mutex g_install_mutex;
thread_local std::shared_ptr<Dispatcher> tl_scoped;

}  // namespace

// The first dispatcher installed stays; a later call, or a null one, changes nothing and returns
// false.
bool set_global_default(std::shared_ptr<Dispatcher> dispatcher) {
  std::lock_guard lock(g_install_mutex);
  if (g_global.load() != nullptr || !dispatcher) return false;
  // Kept for the life of the process; never destroyed, so late events at exit stay safe.
  auto* owner = new std::shared_ptr<Dispatcher>(std::move(dispatcher));
  g_global.store(owner->get());
  return true;
}

// The pointer does not own: a scoped dispatcher is held by `tl_scoped` only until its guard ends,
// which is why `Span::open` takes a share of its own.
Dispatcher* current_dispatcher() noexcept {
  if (tl_scoped) return tl_scoped.get();
  return g_global.load(std::memory_order_acquire);
}

// Guards nest: each keeps the dispatcher it displaced and puts it back, so they must end in
// reverse order on the thread that made them. A null dispatcher lets the global one through.
ScopedDefault::ScopedDefault(std::shared_ptr<Dispatcher> dispatcher) : previous_(std::move(tl_scoped)) {
  tl_scoped = std::move(dispatcher);
}

ScopedDefault::~ScopedDefault() { tl_scoped = std::move(previous_); }

bool enabled(Level level, std::string_view target) noexcept {
  Dispatcher* d = current_dispatcher();
  return d && d->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Dispatcher* d = current_dispatcher();
  if (!d || !d->enabled(level, target)) return;
  d->write_event(level, message, fields);
}

}  // namespace platform::logging
