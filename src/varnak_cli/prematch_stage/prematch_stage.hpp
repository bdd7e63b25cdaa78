#pragma once
// One attempt of the prematch stage: load the configuration, force the step list, decide
// whether an earlier completed run can be reused, print the plan when asked, otherwise run the
// prematch pipeline between a running and a completed (or failed) stage manifest.
#include "orchestrator_core/manifests.hpp"
#include "pipeline_runner/runner.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnak_cli {

// "population", "cohort_base", "lpr", "scd", "vnds", "dod", "cohort", "components".
const std::vector<std::string>& forced_prematch_steps();
// "core/cohort_base.arrow", "core/scd_results.arrow", "core/cohort_analysis.arrow",
// "core/component_panel.arrow", "core/residence_periods.arrow".
const std::vector<std::string>& required_analysis_inputs();

// What one prematch stage needs from the command line.
struct PrematchStageRequest {
  std::filesystem::path config;
  bool print_plan = false;
  bool cli_resume_stages = true;
  // Where the analysis of the same run writes (run-all's --analysis-output-dir): a stage folder of
  // the output tree, whose release copies are the analysis stage's own.
  std::optional<std::filesystem::path> analysis_output_dir;
};

// The other prematch files the analysis reads: "diagnostics/qc_summary.csv" and
// "diagnostics/cohort_diagnostics.csv". The completed manifest stamps them with the hand-off
// tables, and the analysis checks them alike.
const std::vector<std::string>& also_read_by_analysis();

// The settings the forced steps and the stage's release screening read
// (pipeline_runner::release_settings), key by key with the digest of each value as the
// configuration file gives it (before the input paths are resolved, so that a changed root is
// named as such): what a completed prematch manifest records and the analysis compares its own
// configuration with ("settings_sha256"). The analysis takes the prematch stage's ready copies as
// shown, so it runs only under the release settings those copies were screened under.
std::vector<orchestrator_core::SettingStamp> prematch_settings(const study_config::PipelineConfig& config);

struct PrematchStageOutcome {
  std::filesystem::path output_dir;
  std::filesystem::path manifest_path;
};

// Creates [pipeline] with its default values when absent, then replaces its steps.
void force_prematch_steps(study_config::PipelineConfig& config);

std::expected<PrematchStageOutcome, orchestrator_core::StageFailure> run_prematch_stage(
    const PrematchStageRequest& request,
    const pipeline_runner::PipelineServices& services = pipeline_runner::default_services());

struct PrematchAttemptValue {
  pipeline_runner::PipelineReportRequest request;
  std::filesystem::path manifest_path;
  orchestrator_core::StageExecutionMetadata execution;
};

std::expected<PrematchAttemptValue, orchestrator_core::StageFailure> run_prematch_attempt(
    const orchestrator_core::PrematchManifestContext& context, const study_config::PipelineConfig& config,
    const pipeline_runner::PipelineServices& services);

void write_prematch_failure(const orchestrator_core::PrematchManifestContext& context,
                            const orchestrator_core::StageFailure& failure,
                            const orchestrator_core::StageExecutionMetadata& execution);

}  // namespace varnak_cli
