/*
 * Checks how run_stage_with_retry repeats a stage body, times the attempts, hands the outcome to
 * an annotation callback and writes one line to orchestrator.log. The tests claim a scratch folder
 * first, because the log is written only in a folder the program made, then run a body that fails
 * a chosen number of times. They compare several views of the same run: the returned value or
 * error, the arguments the callback received and the log line. The last test puts the real
 * manifest annotation in place of the recorder and reads its warnings from a captured log.
 */
#include "orchestrator_core/pipeline.hpp"

#include "orchestrator_core/manifests.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "platform/logging/logging.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>

using namespace orchestrator_core;
namespace fs = std::filesystem;

namespace {

struct AnnotateCall {
  std::uint64_t attempts;
  DurationMs duration_ms;
  std::uint64_t max_retries, backoff;
};

// Stands in for the manifest annotation and keeps the arguments of each call. The callback holds a
// pointer to this object, so the recorder must stay in place for as long as the callback is used.
// No test sets the result, so the callback returns an empty optional.
struct Recorder {
  std::vector<AnnotateCall> calls;
  std::optional<std::string> result;
  AnnotateManifest fn() {
    return [this](const fs::path&, std::uint64_t a, DurationMs d, std::uint64_t m, std::uint64_t b) {
      calls.push_back({a, d, m, b});
      return result;
    };
  }
};

// A stage folder the program made: the only kind the orchestrator log is written in.
fs::path stage_folder(const std::string& name) {
  const fs::path dir = scratch_dir(name);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(claim_output_folder(dir), std::nullopt);
  return dir;
}

// Reads the log back without each line's prefix, which ends at the first "] ", so that tests can
// compare the text after it. A later bracket in the message is kept.
std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_text(dir / "orchestrator.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
  return out;
}

// Fails the first `failures` attempts with a numbered message, then returns 7.
std::function<std::expected<int, StageFailure>()> failing(int failures, int& count) {
  // The counter is captured by reference: copies of the function share it, and the caller's
  // variable must outlive them. With failures = 1 the first call gives "fail 1" and the second
  // returns 7; with 5 and at most three attempts the body never succeeds.
  return [failures, &count]() -> std::expected<int, StageFailure> {
    ++count;
    if (count <= failures)
      return std::unexpected(StageFailure{StageFailureKind::execution, "fail " + std::to_string(count)});
    return 7;
  };
}

}  // namespace

TEST(RetryLoop, SingleAttemptWithoutRetries) {
  const fs::path dir = stage_folder("single");
  Recorder rec;
  int count = 0;
  // Zero retries still means one attempt: the total allowed is max_retries + 1.
  auto r = run_stage_with_retry<int>("prematch", dir, 0, 1000, failing(5, count), rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(r.error().attempts, 1u);
  EXPECT_EQ(r.error().total_allowed_attempts, 1u);
  EXPECT_LT(r.error().duration_ms, 1000u);  // no pause after the last attempt
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].attempts, 1u);
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 1u);
  // The measured duration sits between the two parts of the line, so the text before and after it
  // is checked separately.
  EXPECT_EQ(lines[0].rfind("prematch:stage-error attempts=1 total_allowed_attempts=1 duration_ms=", 0), 0u);
  EXPECT_NE(lines[0].find(" max_retries=0 retry_backoff_ms=1000 kind=execution error=fail 1"), std::string::npos);
}

TEST(RetryLoop, EveryAttemptFailsWithPausesBetween) {
  const fs::path dir = stage_folder("all_fail");
  Recorder rec;
  int count = 0;
  auto r = run_stage_with_retry<int>("analysis", dir, 2, 60, failing(5, count), rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(r.error().attempts, 3u);
  EXPECT_EQ(r.error().total_allowed_attempts, 3u);
  // The error keeps the failure of the last attempt, not of the first.
  EXPECT_EQ(r.error().failure.message, "fail 3");
  EXPECT_GE(r.error().duration_ms, 120u);  // two pauses, none after the third
  EXPECT_LT(r.error().duration_ms, 180u + 1000u);
  // The callback runs once for the whole loop, not once per attempt, and gets the same duration as
  // the returned error.
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].duration_ms, r.error().duration_ms);
  EXPECT_EQ(rec.calls[0].max_retries, 2u);
  EXPECT_EQ(rec.calls[0].backoff, 60u);
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], format_stage_error_log("analysis", r.error()));
}

TEST(RetryLoop, SecondAttemptSucceeds) {
  const fs::path dir = stage_folder("second");
  Recorder rec;
  int count = 0;
  // Three retries are allowed but only one is used: the loop stops at the first success, so the
  // counter ends at 2.
  auto r = run_stage_with_retry<int>("prematch", dir, 3, 40, failing(1, count), rec.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].attempts, 2u);
  EXPECT_GE(rec.calls[0].duration_ms, 40u);  // includes the pause
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "prematch:stage-report attempts=2 duration_ms=" + duration_text(rec.calls[0].duration_ms) +
                          " max_retries=3 retry_backoff_ms=40");

  // No pause at all when the back-off is 0.
  const fs::path dir2 = stage_folder("no_pause");
  int count2 = 0;
  // Four failures use up all four retries and the fifth attempt succeeds. The recorder still holds
  // the call of the first run, so the check below reads the last entry.
  auto fast = run_stage_with_retry<int>("prematch", dir2, 4, 0, failing(4, count2), rec.fn());
  ASSERT_TRUE(fast);
  EXPECT_EQ(count2, 5);
  EXPECT_LT(rec.calls.back().duration_ms, 100u);
}

// What an attempt lets out is that attempt's failure: retried like any other, and the last one
// named in the stage-error line, never an end of the process without a word.
TEST(RetryLoop, WhatAnAttemptThrowsIsItsFailure) {
  const fs::path dir = stage_folder("thrown");
  Recorder rec;
  int count = 0;
  const std::function<std::expected<int, StageFailure>()> body = [&]() -> std::expected<int, StageFailure> {
    // The two attempts throw different types, so the message checked below shows which of them was
    // kept.
    if (++count == 1) throw std::runtime_error("the first attempt broke");
    throw std::bad_alloc();
  };
  auto r = run_stage_with_retry<int>("analysis", dir, 1, 0, body, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(count, 2);
  // An exception is recorded with the kind internal, unlike the execution failures that the body
  // returns itself in the other tests.
  EXPECT_EQ(r.error().failure.kind, StageFailureKind::internal);
  EXPECT_EQ(r.error().failure.message, "out of memory (std::bad_alloc)");
  ASSERT_EQ(rec.calls.size(), 1u);
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" kind=internal error=out of memory (std::bad_alloc)"), std::string::npos) << lines[0];

  // The text is taken inside the handler, because only there is the exception the current one.
  try {
    throw std::runtime_error("broken");
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "unexpected error: broken");
  }
  try {
    // An int has no what() to read, so the text can only say that the kind is unknown.
    throw 7;
  } catch (...) {
    EXPECT_EQ(current_exception_text(), "unexpected error of an unknown kind");
  }
}

TEST(RetryLoop, AnnotationFailureIsOnlyAWarning) {
  class Capture final : public platform::logging::Output {
   public:
    std::string text;
    void write(std::string_view b) override { text += b; }
  };
  // Without colour codes and with the fixed timestamp "T" the captured lines are the same on each
  // run and can be searched for exact text. The dispatcher has to be the default before the stages
  // run, or their warnings would go elsewhere.
  auto capture = std::make_shared<Capture>();
  platform::logging::DispatcherOptions o;
  o.ansi = false;
  o.lines = capture;
  o.fixed_timestamp = "T";
  platform::logging::ScopedDefault scope(
      std::make_shared<platform::logging::Dispatcher>(platform::logging::Filter::parse("warn").value(), o));

  const fs::path dir = stage_folder("annotate_warn");
  // A manifest that exists but does not parse makes the annotation fail while the stage body is
  // unaffected.
  write_text(dir / "prematch_manifest.json", "not json");
  int count = 0;
  auto ok = run_stage_with_retry<int>("prematch", dir, 0, 0, failing(0, count), annotate_prematch_manifest);
  ASSERT_TRUE(ok);
  int count2 = 0;
  // Success and failure are both tried, since the warning is worded differently for each: "stage
  // report" and "stage failure report". Neither warning changes what the loop returns.
  auto bad = run_stage_with_retry<int>("prematch", dir, 0, 0, failing(1, count2), annotate_prematch_manifest);
  ASSERT_FALSE(bad);
  EXPECT_NE(
      capture->text.find("T  WARN Failed to annotate prematch stage report in manifest: Failed to parse manifest "),
      std::string::npos)
      << capture->text;
  EXPECT_NE(capture->text.find("T  WARN Failed to annotate prematch stage failure report in manifest: "),
            std::string::npos);
  // Both runs used the same folder: the second line is appended after the first, and a failed
  // annotation keeps neither out of the log.
  const auto lines = log_lines(dir);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("prematch:stage-report attempts=1", 0), 0u);
  EXPECT_EQ(lines[1].rfind("prematch:stage-error attempts=1", 0), 0u);
}
