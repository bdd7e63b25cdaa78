#pragma once
// One attempt of the analysis stage: plan the in-process engine call, decide whether an earlier
// completed analysis can be reused, print the plan when asked, otherwise validate the engine
// arguments and the hand-off tables and run the analysis pipeline between stage manifests.
#include "analysis_core/engine_cli.hpp"
#include "analysis_core/settings.hpp"
#include "orchestrator_core/manifests.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/runner.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnak_cli {

// What one analysis stage needs from the command line.
struct AnalysisStageRequest {
  std::filesystem::path config;
  std::vector<std::string> analysis_args;
  std::optional<std::filesystem::path> analysis_input_dir;
  std::optional<std::filesystem::path> analysis_output_dir;
  bool print_plan = false;
  bool cli_resume_stages = true;
  std::optional<std::filesystem::path> prematch_manifest_path;
};

inline constexpr std::string_view kAnalysisProgram = "analysis_core";

// One attempt; the analysis output directory on success.
std::expected<std::filesystem::path, orchestrator_core::StageFailure> run_analysis_stage(
    const AnalysisStageRequest& request,
    const pipeline_runner::PipelineServices& services = pipeline_runner::default_services());

// Refuses reserved directory options and parses the whole engine argument list in process; a
// help request comes back as an error of the help kind with the engine's help page.
std::expected<analysis_core::AnalysisSettings, analysis_core::AnalysisArgsError> parse_forwarded_analysis_args(
    std::string_view program, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    std::span<const std::string> args);

struct AnalysisAttemptValue {
  std::filesystem::path manifest_path;
  orchestrator_core::StageExecutionMetadata execution;
  // Why no cost model was fitted, when none was: the stage still completes, and says so last.
  std::optional<std::string> model_fit_failure;
};

std::expected<AnalysisAttemptValue, orchestrator_core::StageFailure> run_analysis_attempt(
    const orchestrator_core::AnalysisManifestContext& context, const pipeline_runner::AnalysisInvocation& invocation,
    const study_config::PipelineConfig& resolved_config,
    const orchestrator_core::AnalysisManifestContext& invalid_args_context,
    const pipeline_runner::PipelineServices& services);

// Writes the failed manifest and the log line; when the manifest cannot be written, the failure's
// message gains that error (which names the manifest).
void write_analysis_failure(const orchestrator_core::AnalysisManifestContext& context,
                            orchestrator_core::StageFailure& failure, const std::filesystem::path& output_dir,
                            const orchestrator_core::StageExecutionMetadata& execution);

}  // namespace varnak_cli
