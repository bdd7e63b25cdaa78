#pragma once
// The report step that closes both stages. In this order: the QC summary (unless the stage has
// one), "cohort_diagnostics.csv", the report request filled from the stage's results,
// "component_panel.arrow", the model summary, "report.md" (when "md" is a format), the Typst
// plots, the release screening, the disclosure report and the run manifest. The first failure
// ends the step unchanged; files written before it stay. The step does not know its stage:
// everything that differs reaches it through its inputs.
#include "analysis_core/settings.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/report_request.hpp"
#include "pipeline_runner/run_report/report_md.hpp"
#include "pipeline_runner/step_outputs.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

namespace pipeline_runner {

// The QC summary of a stage without one: writes "qc_summary.csv" from the request's register
// sections and its analysis dataset, and reports what it wrote.
using BuildQcSummary = std::function<std::expected<WrittenOutputs, study_config::RegisterLoadError>(
    const study_config::PipelineConfig&, const std::filesystem::path&, const PipelineReportRequest&)>;

// The Markdown run report: "report.md" from the filled request and the hospital-drug tables of
// the prematch results.
using WriteRunReportMd = std::function<std::expected<void, study_config::RegisterLoadError>(
    const std::filesystem::path&, const PipelineReportRequest&, const PrematchStepOutputs&)>;

// What the Markdown run report takes from the request: the header fields and the counts of each
// present section.
run_report::ReportMdRequest report_md_request(const PipelineReportRequest& request);

// The run report as this build writes it (exports/report.md).
std::expected<void, study_config::RegisterLoadError> write_stage_report_md(const std::filesystem::path& output_dir,
                                                                           const PipelineReportRequest& request,
                                                                           const PrematchStepOutputs& prematch);

struct PostStageWriters {
  ScreenExportOutputs screen_export_outputs;
  BuildQcSummary build_qc_summary;   // empty: no QC summary is built by this step
  WriteRunReportMd write_report_md;  // empty: no run report is written
};

// Returns the filled request, or the first failure. `analysis_outputs` absent means the stage ran
// no analysis driver, so it writes none of the tables the plot template reads: a plot template
// whose tables are missing is then skipped with a warning instead of failing the stage.
// `engine_settings`: the engine settings the stage resolved (configuration and forwarded engine
// arguments), for the disclosure check; absent for a stage that resolved none.
std::expected<PipelineReportRequest, study_config::RegisterLoadError> write_post_stage_reports(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir, PrematchStepOutputs prematch,
    CohortStepOutputs cohort, std::optional<AnalysisReportOutputs> analysis_outputs,
    const std::optional<analysis_core::AnalysisSettings>& engine_settings, const PostStageWriters& writers);

}  // namespace pipeline_runner
