#pragma once
// The steps and reports the pipeline runners call, behind one table of operations: the ordered
// prematch loader and the cohort step, the analysis drivers, the post-stage report step and
// the export screening. `default_services()` holds this build's implementations; tests hand
// the runners a table with their own operations.
#include "analysis_core/settings.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/post_stage_reports.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/report_request.hpp"
#include "pipeline_runner/step_outputs.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace pipeline_runner {

using study_config::PipelineConfig;
using study_config::RegisterLoadError;

template <typename T>
using LoadResult = std::expected<T, RegisterLoadError>;

struct PipelineServices {
  // Prematch step engine.
  std::function<bool(const PipelineConfig&, std::string_view)> step_should_run;
  std::function<void(const PipelineConfig&)> log_step_plan;
  std::function<LoadResult<PrematchStepOutputs>(const PipelineConfig&, const std::filesystem::path&)>
      run_prematch_steps;
  std::function<LoadResult<CohortStepOutputs>(const PipelineConfig&, const std::filesystem::path&,
                                              const PrematchStepOutputs&)>
      derive_cohort_inputs;
  // Analysis drivers.
  std::function<LoadResult<AnalysisInputs>(const std::filesystem::path&)> load_analysis_inputs;
  std::function<LoadResult<AnalysisReportOutputs>(const PipelineConfig&, const std::filesystem::path&,
                                                  const PrematchStepOutputs&, const CohortStepOutputs&)>
      write_prematch_reports;
  // The analysis stage hands over the engine settings it resolved (configuration and forwarded
  // engine arguments); without them the driver resolves the configuration's own.
  std::function<LoadResult<AnalysisReportOutputs>(
      const PipelineConfig&, const std::filesystem::path&, const ComponentPanel&, const std::vector<AnalysisCohortRow>&,
      std::span<const ResidencePeriodRow>, const std::optional<analysis_core::AnalysisSettings>&)>
      write_analysis_reports;
  // Post-stage report step; ends with the run manifest. The analysis stage hands over its engine
  // settings here too.
  std::function<LoadResult<PipelineReportRequest>(
      const PipelineConfig&, const std::filesystem::path&, PrematchStepOutputs, CohortStepOutputs,
      std::optional<AnalysisReportOutputs>, const std::optional<analysis_core::AnalysisSettings>&)>
      write_post_stage_reports;
  ScreenExportOutputs screen_export_outputs;
};

const PipelineServices& default_services();

// The four hand-off tables under a folder (the step engine's check, used by files mode).
using ingest_flow::check_handoff_artifacts;

CohortStepOutputs empty_cohort_outputs();

// The cohort step as this build runs it: the analysis cohort and its three tables, with the five
// completeness counts.
LoadResult<CohortStepOutputs> derive_cohort_step(const PipelineConfig& config, const std::filesystem::path& output_dir,
                                                 const PrematchStepOutputs& steps);

// The writers the report step uses in this build.
PostStageWriters post_stage_writers();

}  // namespace pipeline_runner
