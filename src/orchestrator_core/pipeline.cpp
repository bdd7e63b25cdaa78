#include "orchestrator_core/pipeline.hpp"

#include "platform/logging/logging.hpp"

namespace orchestrator_core::detail {

namespace {
constexpr std::string_view kTarget = "orchestrator_core::pipeline";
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
