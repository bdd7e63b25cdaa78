#pragma once
// One attempt of the prematch stage: load the configuration, force the step list, decide
// whether an earlier completed run can be reused, print the plan when asked, otherwise run the
// prematch pipeline between a running and a completed (or failed) stage manifest.
#include "orchestrator_core/manifests.hpp"
#include "pipeline_runner/runner.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace varnak_cli {

// "population", "cohort_base", "lpr", "scd", "vnds", "dod", "cohort", "components".
const std::vector<std::string>& forced_prematch_steps();
// "core/cohort_base.arrow", "core/scd_results.arrow", "core/cohort_analysis.arrow",
// "core/component_panel.arrow", "core/residence_periods.arrow".
const std::vector<std::string>& required_analysis_inputs();

struct PrematchStageOutcome {
  std::filesystem::path output_dir;
  std::filesystem::path manifest_path;
};

// Creates [pipeline] with its default values when absent, then replaces its steps.
void force_prematch_steps(study_config::PipelineConfig& config);

std::expected<PrematchStageOutcome, orchestrator_core::StageFailure> run_prematch_stage(
    const std::filesystem::path& config_path, bool print_plan, bool cli_resume_stages,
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
