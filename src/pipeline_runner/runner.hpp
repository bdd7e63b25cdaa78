#pragma once
// The two pipeline runners: the body of one prematch attempt and of one analysis attempt.
#include "pipeline_runner/services.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// Build mode: validate the sources, run the ordered prematch steps, the cohort and analysis
// blocks when asked, and the report step. Files mode: check the four hand-off tables, describe
// them and write the run manifest. Returns the stage's report request or the first error.
LoadResult<PipelineReportRequest> run_prematch_pipeline(const PipelineConfig& config,
                                                        const PipelineServices& services = default_services());

// Load the hand-off tables from `input_dir`, run the analysis drivers, bring the prematch QC
// summary and cohort diagnostics over, and run the report step in `output_dir`. `settings`: the
// engine settings the stage resolved, handed to the analysis drivers and the report step.
LoadResult<PipelineReportRequest> run_analysis_pipeline(
    const PipelineConfig& config, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    const PipelineServices& services = default_services(),
    const std::optional<analysis_core::AnalysisSettings>& settings = std::nullopt);

// Appends `name` unless an entry equals it ignoring ASCII case.
void add_step_if_absent(std::vector<std::string>& steps, std::string_view name);

// Counts of the analysis cohort rows; truncated baselines only when full baselines are required.
CohortDiagnostics compute_cohort_diagnostics(const std::vector<AnalysisCohortRow>& rows, std::uint8_t baseline_years,
                                             bool require_full_baseline);

}  // namespace pipeline_runner
