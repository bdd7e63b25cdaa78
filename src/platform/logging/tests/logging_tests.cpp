/*
 * Checks the logging library end to end by comparing the exact bytes it hands to its outputs. Each
 * test that writes lines builds a dispatcher over in-memory outputs, makes it current for the
 * thread with a scoped guard, opens spans or logs, then reads the captured text or pieces. A fixed
 * time stamp and no animation thread make those bytes repeatable. The filter test needs no
 * dispatcher, and the last test alone installs the process-wide one.
 */
#include "platform/logging/logging.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

using namespace platform::logging;

namespace {

// Keeps each write as its own piece, so a test can look at the last redraw alone or at the joined
// text. The mutex is needed because worker threads log while sharing one output.
class CaptureOutput final : public Output {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    pieces_.emplace_back(bytes);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& p : pieces_) all += p;
    return all;
  }
  std::vector<std::string> pieces() const {
    std::lock_guard lock(mutex_);
    return pieces_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> pieces_;
};

// A dispatcher with separate captures for its two outputs, so that a test can tell which way a
// line went.
struct Rig {
  std::shared_ptr<CaptureOutput> lines = std::make_shared<CaptureOutput>();
  std::shared_ptr<CaptureOutput> indicators = std::make_shared<CaptureOutput>();
  std::shared_ptr<Dispatcher> dispatcher;

  Rig(std::string_view directives, bool progress, bool ansi = false, bool draw = false) {
    DispatcherOptions o;
    o.ansi = ansi;
    o.progress = progress;
    o.lines = lines;
    o.indicators = indicators;
    o.force_draw = draw;
    // With no ticker, the last piece comes from the latest line or span change, never from a timed
    // redraw.
    o.no_ticker = true;
    o.fixed_timestamp = "T";
    // A rejected directive text makes `value()` throw, which fails the test at once.
    dispatcher = std::make_shared<Dispatcher>(Filter::parse(directives).value(), o);
  }
};

}  // namespace

TEST(LogFilter, DirectiveTexts) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool enabled;
  };
  // In the last row `info=warn` concerns a target named "info", so for "y" only the two bare
  // levels compete.
  const Case cases[] = {
      {"warn", Level::Warn, "a::b", true},
      {"warn", Level::Error, "a::b", true},
      {"warn", Level::Info, "a::b", false},
      {"INFO", Level::Info, "x", true},
      {"INFO", Level::Debug, "x", false},
      {"3", Level::Info, "x", true},
      {"5", Level::Trace, "x", true},
      {"off", Level::Error, "x", false},
      {"0", Level::Error, "x", false},
      {"", Level::Error, "x", false},
      {"warn,varnak_cli::prematch_stage=info", Level::Info, "varnak_cli::prematch_stage", true},
      {"warn,varnak_cli::prematch_stage=info", Level::Info, "varnak_cli::analysis_stage", false},
      {"info,varnak_cli=off", Level::Error, "varnak_cli::analysis_stage", false},
      {"info,varnak_cli=off", Level::Info, "orchestrator_core::pipeline", true},
      {"mine", Level::Trace, "mine::x", true},  // a bare target enables everything for it
      {"mine", Level::Error, "other", false},
      {" warn , , x=debug ", Level::Debug, "x", true},
      {"info,info=warn,warn", Level::Info, "y", false},  // the later of two equal targets wins
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    // Must be an ASSERT: the next line dereferences `f`, which holds no filter after a rejection.
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.text << " " << c.target;
  }
  // An unknown level name, an empty target and a number above 5. In the last text the valid
  // `a=info` does not save the whole.
  for (const char* bad : {"x=bogus", "=info", "a=info,b=6"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogLines, SpansFieldsAndLevels) {
  Rig s("info", false);
  ScopedDefault scope(s.dispatcher);
  info("t", "plain {}", 1);
  {
    Span outer = Span::open(Level::Info, "t", "step", {{"step", "lpr"}});
    auto e1 = outer.enter();
    Span inner = Span::open(Level::Info, "t", "read");
    auto e2 = inner.enter();
    event(Level::Warn, "t", "careful", {{"file", "a.csv"}, {"rows", "3"}});
    Span hidden = Span::open(Level::Debug, "t", "hidden");
    EXPECT_FALSE(hidden.is_enabled());
    // Entering a disabled span gives an empty guard, so the next line's prefix stays
    // `step{step=lpr}:read`.
    auto e3 = hidden.enter();
    error("t", "bad");
  }
  debug("t", "not shown");
  EXPECT_EQ(s.lines->text(),
            "T  INFO plain 1\n"
            "T  WARN step{step=lpr}:read: careful file=a.csv rows=3\n"
            "T ERROR step{step=lpr}:read: bad\n");
  EXPECT_TRUE(s.indicators->text().empty());
}

TEST(LogLines, ColourCodesOnlyWhenAsked) {
  Rig plain("info", false, false);
  Rig colour("info", false, true);
  {
    ScopedDefault scope(plain.dispatcher);
    warn("t", "w");
  }
  {
    ScopedDefault scope(colour.dispatcher);
    warn("t", "w");
  }
  EXPECT_EQ(plain.lines->text().find('\x1b'), std::string::npos);
  EXPECT_NE(colour.lines->text().find("\x1b[33m WARN\x1b[0m"), std::string::npos) << colour.lines->text();
}

TEST(LogProgress, LinesGoThroughTheDisplayAndIndicatorsNest) {
  Rig s("info", true, false, true);
  ScopedDefault scope(s.dispatcher);
  Span outer = Span::open(Level::Info, "t", "step", {{"step", "cohort"}});
  auto e1 = outer.enter();
  Span inner = Span::open(Level::Info, "t", "files");
  inner.set_length(4);
  inner.advance(1);
  // `inner` is open but not entered: the line carries only `step`, while the indicator of `files`
  // still nests under it.
  info("t", "hello");
  EXPECT_TRUE(s.lines->text().empty());
  const auto pieces = s.indicators->pieces();
  ASSERT_FALSE(pieces.empty());
  // The last piece is the line write: clear the two indicator lines, the line, redraw.
  EXPECT_EQ(pieces.back(),
            "\r\x1b[2A\x1b[J"
            "T  INFO step{step=cohort}: hello\n"
            "⠋ step{step=cohort}\n"
            "  ↳ ⠋ files 1/4\n");
}

TEST(LogProgress, AtMostSevenIndicatorsAndAFooter) {
  Rig s("info", true, false, true);
  ScopedDefault scope(s.dispatcher);
  std::vector<Span> spans;
  // The spans are never entered, so they are siblings. Nine open with seven drawn (s0 to s6)
  // leaves the footer's 2.
  for (int i = 0; i < 9; ++i) spans.push_back(Span::open(Level::Info, "t", "s" + std::to_string(i)));
  const std::string last = s.indicators->pieces().back();
  EXPECT_NE(last.find("⠋ s6\n...and 2 more not shown above.\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("s7"), std::string::npos);
  // The spans close one at a time, so a single indicator is left before the last close and the
  // cursor goes up one line.
  spans.clear();
  // Closing the last span clears the indicators.
  EXPECT_EQ(s.indicators->pieces().back(), "\r\x1b[1A\x1b[J");
}

TEST(LogProgress, SpanProgressIsSharedAcrossThreadsAndInertWithoutDisplay) {
  // Drawing is not forced and the capture is not a terminal, so this rig tracks progress without
  // drawing indicators.
  Rig with("info", true);
  Rig without("info", false);
  {
    ScopedDefault scope(with.dispatcher);
    Span span = Span::open(Level::Info, "t", "step", {{"step", "lpr_cache"}});
    span.set_message("lpr_cache");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread holds its own copy of the handle and installs no dispatcher, so the count must
      // reach the shared span through the handle: 4 x 250 = 1000, with no step lost.
      threads.emplace_back([span] {
        for (int i = 0; i < 250; ++i) span.advance(1);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(span.progress_position(), 1000u);
    EXPECT_FALSE(span.progress_length());
    EXPECT_EQ(span.progress_message(), "lpr_cache");
  }
  {
    ScopedDefault scope(without.dispatcher);
    Span span = Span::open(Level::Info, "t", "step");
    ASSERT_TRUE(span.is_enabled());
    // The span is enabled, yet without a display these calls leave position 0 and no length.
    span.advance(3);
    span.set_length(9);
    EXPECT_EQ(span.progress_position(), 0u);
    EXPECT_FALSE(span.progress_length());
  }
  Span disabled;
  disabled.advance(1);
  EXPECT_EQ(disabled.progress_position(), 0u);
}

TEST(LogProgress, ConcurrentLinesStayWhole) {
  Rig s("info", true, false, true);
  ScopedDefault scope(s.dispatcher);
  Span span = Span::open(Level::Info, "t", "step");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, d = s.dispatcher] {
      // A scoped dispatcher holds for its own thread only, so the guard in the test's thread does
      // not cover the workers.
      ScopedDefault inner(d);
      for (int i = 0; i < 100; ++i) info("t", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const std::string all = s.indicators->text();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_NE(all.find(fmt::format("T  INFO thread {} line {}\n", t, i)), std::string::npos);
    }
  }
}

// Needs a process in which no global dispatcher is installed yet. The installation outlasts this
// test, and scoped dispatchers take precedence over it.
TEST(LogDefaults, OnlyTheFirstInstallationCounts) {
  // Without a dispatcher nothing is enabled.
  EXPECT_FALSE(enabled(Level::Error, "t"));
  Rig first("info", false);
  Rig second("trace", false);
  EXPECT_TRUE(set_global_default(first.dispatcher));
  EXPECT_FALSE(set_global_default(second.dispatcher));
  // Info on and debug off shows that the first filter is still in force; the second, at trace,
  // would enable both.
  EXPECT_TRUE(enabled(Level::Info, "t"));
  EXPECT_FALSE(enabled(Level::Debug, "t"));
}
