/*
 * Prepares, at the start of a stage attempt, the texts that a fatal signal should leave behind.
 * StageAttemptScope puts the attempt's data in one process-wide slot; arm_fatal_stage_failure
 * reads that slot, renders the failed manifest, the log lines and the error line once for each
 * fatal signal, and hands them to platform::interrupt. Times unknown until the moment of death are
 * rendered as sentinel numbers, which with_holes then replaces by holes. The scope must therefore
 * exist before arming, and its end disarms the texts and empties the slot.
 */
#include "orchestrator_core/fatal_stage.hpp"

#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/records.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/last_words.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orchestrator_core {

namespace {

using platform::interrupt::DeathText;
using platform::interrupt::LastWords;

// What the retry loop knows about the attempt and the attempt itself does not pass when it arms:
// its number, the retry settings and the stage's clock.
struct AttemptInProgress {
  std::string stage;
  std::filesystem::path stage_dir;
  std::uint64_t attempt = 0;
  std::uint64_t max_retries = 0;
  std::uint64_t retry_backoff_ms = 0;
  std::chrono::steady_clock::time_point stage_start;
};

// The single slot that the scope fills and arm reads. It has no lock, so both must run on the same
// thread.
std::optional<AttemptInProgress>& attempt_in_progress() {
  static std::optional<AttemptInProgress> attempt;
  return attempt;
}

// Numbers no real time or duration reaches, rendered where the moment of death goes and then
// cut out again.
constexpr std::uint64_t kNow = 18446744073709551557ull;
// The three numbers differ and each has 20 digits, so none is the beginning of another. That is
// how the stage's and the attempt's durations are told apart behind the same "duration_ms=" text.
constexpr std::uint64_t kStageMs = 18446744073709551533ull;
constexpr std::uint64_t kAttemptMs = 18446744073709551521ull;

// Where a hole goes: `before` followed by the number `sentinel`.
struct Mark {
  // Stays in the output; only the number after it is cut out. It ties the hole to one key, so the
  // number alone elsewhere in the text is left as it is.
  std::string before;
  std::uint64_t sentinel = 0;
  enum { now, stage_ms, attempt_ms } hole = now;
};

// `text` with each mark's number cut out and made a hole: the stage's clock for its
// milliseconds, the attempt's for the attempt's.
DeathText with_holes(std::string_view text, std::span<const Mark> marks, const AttemptInProgress& attempt,
                     std::chrono::steady_clock::time_point attempt_start) {
  // Each round finds the earliest token of any mark, emits the text before it and a hole for its
  // number, and goes on behind it. The marks may thus be listed in any order and occur any number
  // of times.
  DeathText out;
  while (!text.empty()) {
    std::size_t first = std::string_view::npos;
    const Mark* found = nullptr;
    std::size_t length = 0;
    for (const Mark& m : marks) {
      const std::string token = m.before + std::to_string(m.sentinel);
      const std::size_t at = text.find(token);
      // A token that is not found gives npos, which is never less than `first`, so `found` stays
      // null when no mark is left.
      if (at < first) {
        first = at;
        found = &m;
        length = token.size();
      }
    }
    if (found == nullptr) break;
    out.text(text.substr(0, first)).text(found->before);
    if (found->hole == Mark::now) {
      out.unix_seconds();
    } else {
      out.elapsed_ms(found->hole == Mark::stage_ms ? attempt.stage_start : attempt_start);
    }
    text.remove_prefix(first + length);
  }
  out.text(text);
  return out;
}

// An "orchestrator.log" line: "[{unix_seconds}] {text}\n", the durations in `text` holes too.
DeathText log_line(std::string_view text, const AttemptInProgress& attempt,
                   std::chrono::steady_clock::time_point attempt_start) {
  // The opening bracket marks the time of the line. The two durations share their text and differ
  // only by sentinel, so one table serves both the attempt's and the stage's line.
  const Mark marks[] = {{"[", kNow, Mark::now},
                        {"duration_ms=", kStageMs, Mark::stage_ms},
                        {"duration_ms=", kAttemptMs, Mark::attempt_ms}};
  return with_holes(fmt::format("[{}] {}\n", kNow, text), marks, attempt, attempt_start);
}

template <typename Context, typename Record>
void arm(const Context& context, std::uint64_t started_unix_seconds,
         std::chrono::steady_clock::time_point attempt_start, std::string_view prefix,
         const std::filesystem::path& manifest, Record record) {
  const std::optional<AttemptInProgress>& current = attempt_in_progress();
  // Without a scope there is no attempt number or stage clock to render, so whatever was armed
  // before is left as it is.
  if (!current) return;
  const AttemptInProgress& attempt = *current;
  const std::optional<std::filesystem::path> attempt_log = orchestrator_log_file(context.output_dir);
  const std::optional<std::filesystem::path> stage_log = orchestrator_log_file(attempt.stage_dir);
  std::vector<LastWords> words;
  // The signal's number and name are part of the failure message, so every signal needs its own
  // full set of texts.
  for (const auto& [signal, name] : platform::interrupt::fatal_signals()) {
    const StageFailure failure{StageFailureKind::internal,
                               fmt::format("{}: fatal signal {} ({})", prefix, signal, name)};
    // The manifest as the failure path leaves it once the retry loop has annotated it: the
    // attempt's times, the stage's duration and the retry counts.
    StageExecutionMetadata execution;
    execution.started_unix_seconds = started_unix_seconds;
    execution.completed_unix_seconds = kNow;
    execution.duration_ms = kStageMs;
    execution.attempts = attempt.attempt;
    execution.max_retries = attempt.max_retries;
    execution.retry_backoff_ms = attempt.retry_backoff_ms;
    execution.total_allowed_attempts = allowed_attempts(attempt.max_retries);
    // Built by the same function as an ordinary failed manifest, so the two cannot drift apart. It
    // fills in the current time, which the next line replaces by the sentinel.
    auto m = record(context, StageStatus::failed, failure, execution);
    m.generated_unix_seconds = kNow;
    const Mark manifest_marks[] = {{"\"generated_unix_seconds\": ", kNow, Mark::now},
                                   {"\"completed_unix_seconds\": ", kNow, Mark::now},
                                   {"\"duration_ms\": ", kStageMs, Mark::stage_ms}};
    StageRunError error;
    error.failure = failure;
    error.duration_ms = kStageMs;
    error.stage = attempt.stage;
    error.attempts = attempt.attempt;
    error.max_retries = attempt.max_retries;
    error.retry_backoff_ms = attempt.retry_backoff_ms;
    error.total_allowed_attempts = allowed_attempts(attempt.max_retries);

    LastWords w;
    // The temporary file's name is settled here as well, so it need not be composed once the
    // signal has arrived.
    w.replaced.push_back({manifest, platform::files::temporary_path_for(manifest),
                          with_holes(serialize_manifest(m), manifest_marks, attempt, attempt_start)});
    if (attempt_log) {
      // The attempt's line carries the attempt's own duration; the stage's line below carries the
      // time since the first clock of the stage, earlier attempts included.
      w.appended.push_back({*attempt_log, log_line(format_attempt_failure_log(attempt.stage, failure, kAttemptMs),
                                                   attempt, attempt_start)});
    }
    if (stage_log) {
      w.appended.push_back(
          {*stage_log, log_line(format_stage_error_log(attempt.stage, error), attempt, attempt_start)});
    }
    const Mark error_marks[] = {{"duration_ms=", kStageMs, Mark::stage_ms}};
    w.standard_error = with_holes(error.to_string() + "\n", error_marks, attempt, attempt_start);
    words.push_back(std::move(w));
  }
  // Handed over in one call after every signal's texts are complete, so a half-built set is never
  // armed.
  platform::interrupt::arm_last_words(std::move(words));
}

}  // namespace

// Overwrites the slot, so scopes must not be nested: the end of an inner one would leave the outer
// one without its data.
StageAttemptScope::StageAttemptScope(std::string_view stage, const std::filesystem::path& stage_dir,
                                     std::uint64_t attempt, std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
                                     std::chrono::steady_clock::time_point stage_start) {
  attempt_in_progress() =
      AttemptInProgress{std::string(stage), stage_dir, attempt, max_retries, retry_backoff_ms, stage_start};
}

// Disarming matters on every way out of the attempt: texts left armed would report a finished
// attempt as failed if a signal came later.
StageAttemptScope::~StageAttemptScope() {
  platform::interrupt::disarm_last_words();
  attempt_in_progress().reset();
}

// The two overloads differ only in the manifest's path and in the function that builds its record;
// arm does the rest for both.
void arm_fatal_stage_failure(const PrematchManifestContext& context, std::uint64_t started_unix_seconds,
                             std::chrono::steady_clock::time_point attempt_start, std::string_view prefix) {
  arm(context, started_unix_seconds, attempt_start, prefix, prematch_manifest_file(context.output_dir),
      prematch_manifest_record);
}

void arm_fatal_stage_failure(const AnalysisManifestContext& context, std::uint64_t started_unix_seconds,
                             std::chrono::steady_clock::time_point attempt_start, std::string_view prefix) {
  arm(context, started_unix_seconds, attempt_start, prefix, analysis_manifest_file(context.output_dir),
      analysis_manifest_record);
}

}  // namespace orchestrator_core
