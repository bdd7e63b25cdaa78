/*
 * Provides the wait between attempts of the stage retry loop and the closing step once the loop
 * has ended. Both closing functions annotate the manifest first and then append the log line, so
 * an error text from the annotation costs only a warning and the line is still appended.
 */
#include "orchestrator_core/pipeline.hpp"

#include "platform/logging/logging.hpp"

#include <algorithm>
#include <thread>

namespace orchestrator_core::detail {

namespace {
constexpr std::string_view kTarget = "orchestrator_core::pipeline";
}

bool pause_unless_interrupted(std::chrono::nanoseconds pause) {
  // In slices, so that a stop signal during a long back-off is seen at once.
  constexpr std::chrono::milliseconds kSlice{50};
  const auto until = std::chrono::steady_clock::now() + pause;
  // The signal is tested before the deadline, so one that is already pending gives false even for
  // a zero pause.
  while (platform::interrupt::interrupt_signal() == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    // The shorter of the two waits keeps the last slice from being asked to run past the deadline:
    // a 120 ms pause sleeps about 50, 50 and 20 ms.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, kSlice));
  }
  return false;
}

void finish_stage_success(std::string_view stage, const std::filesystem::path& dir, const StageRunReport& report,
                          std::uint64_t max_retries, std::uint64_t retry_backoff_ms, const AnnotateManifest& annotate) {
  if (auto err = annotate(dir, report.attempts, report.duration_ms, max_retries, retry_backoff_ms)) {
    platform::logging::warn(kTarget, "Failed to annotate {} stage report in manifest: {}", stage, *err);
  }
  append_orchestrator_log(dir, format_stage_report_log(stage, report, max_retries, retry_backoff_ms));
}

void finish_stage_failure(std::string_view stage, const std::filesystem::path& dir, const StageRunError& error,
                          const AnnotateManifest& annotate) {
  if (auto err = annotate(dir, error.attempts, error.duration_ms, error.max_retries, error.retry_backoff_ms)) {
    platform::logging::warn(kTarget, "Failed to annotate {} stage failure report in manifest: {}", stage, *err);
  }
  append_orchestrator_log(dir, format_stage_error_log(stage, error));
}

}  // namespace orchestrator_core::detail
