#pragma once
// The stage retry loop: up to max_retries + 1 attempts with a fixed pause between them, then
// the stage manifest is annotated with the counts and one stage-report or stage-error line is
// appended to "orchestrator.log". Written once for both stages. A stop signal (SIGINT, SIGTERM)
// ends the loop after the attempt it interrupted: an interrupted stage is never retried.
#include "orchestrator_core/fatal_stage.hpp"
#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/records.hpp"
#include "platform/interrupt/interrupt.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orchestrator_core {

// Rewrites the stage manifest's execution record: (dir, attempts, duration_ms, max_retries,
// retry_backoff_ms) -> nothing or an error text.
using AnnotateManifest = std::function<std::optional<std::string>(const std::filesystem::path&, std::uint64_t,
                                                                  DurationMs, std::uint64_t, std::uint64_t)>;

namespace detail {
// The annotation and the closing log line of a finished retry loop (WARN event on an
// annotation error, which changes nothing else).
void finish_stage_success(std::string_view stage, const std::filesystem::path& dir, const StageRunReport& report,
                          std::uint64_t max_retries, std::uint64_t retry_backoff_ms, const AnnotateManifest& annotate);
// Sleeps for `pause` unless a stop signal arrives first; false when one did.
bool pause_unless_interrupted(std::chrono::nanoseconds pause);
void finish_stage_failure(std::string_view stage, const std::filesystem::path& dir, const StageRunError& error,
                          const AnnotateManifest& annotate);
}  // namespace detail

template <typename T>
std::expected<T, StageRunError> run_stage_with_retry(std::string_view stage, const std::filesystem::path& stage_dir,
                                                     std::uint64_t max_retries, std::uint64_t retry_backoff_ms,
                                                     const std::function<std::expected<T, StageFailure>()>& body,
                                                     const AnnotateManifest& annotate) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t total_allowed_attempts = allowed_attempts(max_retries);
  const auto pause =
      std::chrono::seconds(retry_backoff_ms / 1000) + std::chrono::nanoseconds((retry_backoff_ms % 1000) * 1000000);
  std::uint64_t attempts = 0;
  std::optional<StageFailure> last;
  while (attempts < total_allowed_attempts) {
    // The attempts record their own failures; whatever escapes one still ends it as a failure,
    // never the process without a word; so does a fatal signal (fatal_stage.hpp).
    std::expected<T, StageFailure> result = [&]() -> std::expected<T, StageFailure> {
      const StageAttemptScope scope(stage, stage_dir, attempts + 1, max_retries, retry_backoff_ms, start);
      try {
        return body();
      } catch (...) {
        return std::unexpected(StageFailure{StageFailureKind::internal, current_exception_text()});
      }
    }();
    ++attempts;
    if (result) {
      StageRunReport report{std::string(stage), attempts, elapsed_ms_since(start)};
      detail::finish_stage_success(stage, stage_dir, report, max_retries, retry_backoff_ms, annotate);
      return std::move(*result);
    }
    last = std::move(result.error());
    if (platform::interrupt::interrupt_signal() != 0) break;
    if (attempts < total_allowed_attempts && retry_backoff_ms != 0 && !detail::pause_unless_interrupted(pause)) {
      last = interrupted_failure(platform::interrupt::interrupt_signal());
      break;
    }
  }
  StageRunError error;
  error.failure = last.value_or(StageFailure{});
  error.duration_ms = elapsed_ms_since(start);
  error.stage = std::string(stage);
  error.attempts = attempts;
  error.max_retries = max_retries;
  error.retry_backoff_ms = retry_backoff_ms;
  error.total_allowed_attempts = total_allowed_attempts;
  detail::finish_stage_failure(stage, stage_dir, error, annotate);
  return std::unexpected(std::move(error));
}

}  // namespace orchestrator_core
