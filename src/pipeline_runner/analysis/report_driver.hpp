#pragma once
// The analysis report driver: matches the analysis cohort, then writes every analysis-side
// output in one fixed order (matching implementation reports, Table 1, Tables S3 and S4, Table
// S1 with the love plot, Table S2 with the flow, overlap and index-year reports, the analysis
// dataset files, the model-ready costs with the model fits, the coverage and cost-validation
// tables, the descriptive tables and the QC summary). The first failing step ends the driver
// with its error; files written before it stay. A failed model fit is only a warning.
#include "analysis_core/settings.hpp"
#include "pipeline_runner/analysis/qc_summary.hpp"
#include "pipeline_runner/services.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace pipeline_runner::analysis {

// The matching settings of the engine's resolved settings.
varnak_policy::EngineSettings matching_settings(const analysis_core::AnalysisSettings& settings);

// An empty cohort gives the empty result without resolving anything. Otherwise `settings`, or
// when absent the settings planned from the configuration alone (a parse failure is
// InvalidConfig for "analysis").
// `residence`: the rows of "residence_periods.arrow".
LoadResult<varnak_policy::PolicyMatchingResult> run_analysis_matching(
    const PipelineConfig& config, const std::filesystem::path& dir, std::span<const AnalysisCohortRow> cohort,
    std::span<const ResidencePeriodRow> residence, const std::optional<analysis_core::AnalysisSettings>& settings);

// The analysis stage's entry: the QC summary holds only the analysis entry.
LoadResult<AnalysisReportOutputs> write_analysis_reports(
    const PipelineConfig& config, const std::filesystem::path& dir, const ComponentPanel& panel,
    const std::vector<AnalysisCohortRow>& cohort, std::span<const ResidencePeriodRow> residence,
    const std::optional<analysis_core::AnalysisSettings>& settings);

// "qc_summary.csv" of a stage that ran no analysis driver: the entries of the request's sections.
LoadResult<WrittenOutputs> write_stage_qc_summary(const std::filesystem::path& dir,
                                                  const PipelineReportRequest& request);

// The prematch stage's entry: the QC summary also holds the prematch run's register summaries.
LoadResult<AnalysisReportOutputs> write_prematch_reports(const PipelineConfig& config, const std::filesystem::path& dir,
                                                         const PrematchStepOutputs& steps,
                                                         const CohortStepOutputs& cohort);

}  // namespace pipeline_runner::analysis
