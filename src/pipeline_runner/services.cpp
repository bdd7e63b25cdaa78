#include "pipeline_runner/services.hpp"

#include "orchestrator_core/records.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "pipeline_runner/disclosure_check.hpp"
#include "pipeline_runner/output_layout.hpp"

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

PipelineServices make_default_services() {
  PipelineServices s;
  s.step_should_run = ingest_flow::step_should_run;
  s.log_step_plan = ingest_flow::log_step_plan;
  s.run_prematch_steps = ingest_flow::run_prematch_steps;
  s.derive_cohort_inputs = [](const PipelineConfig&, const std::filesystem::path&,
                              const PrematchStepOutputs&) -> LoadResult<CohortStepOutputs> {
    return empty_cohort_outputs();
  };
  s.load_analysis_inputs = load_analysis_inputs;
  s.write_prematch_reports = [](const PipelineConfig&, const std::filesystem::path&, const PrematchStepOutputs&,
                                const CohortStepOutputs&) -> LoadResult<AnalysisReportOutputs> {
    return AnalysisReportOutputs{};
  };
  s.write_analysis_reports = [](const PipelineConfig&, const std::filesystem::path&,
                                const ComponentPanel&,
                                const std::vector<AnalysisCohortRow>&) -> LoadResult<AnalysisReportOutputs> {
    return AnalysisReportOutputs{};
  };
  s.screen_export_outputs = screen_export_stage_outputs;
  s.write_post_stage_reports = [](const PipelineConfig& c, const std::filesystem::path& dir, PrematchStepOutputs,
                                  CohortStepOutputs, std::optional<AnalysisReportOutputs>) {
    return write_post_stage_reports_minimal(c, dir, screen_export_stage_outputs);
  };
  return s;
}

}  // namespace

const PipelineServices& default_services() {
  static const PipelineServices services = make_default_services();
  return services;
}

CohortStepOutputs empty_cohort_outputs() { return CohortStepOutputs{}; }

LoadResult<PipelineReportRequest> write_post_stage_reports_minimal(const PipelineConfig& config,
                                                                   const std::filesystem::path& dir,
                                                                   const ScreenExportOutputs& screen) {
  PipelineReportRequest request = new_pipeline_report_request(config.study.name, config.report.formats);
  request.source_mode = study_config::cohort_source_mode_name(config);
  request.profile_id = study_config::analysis_variant_label(config);
  if (auto r = write_dst_export_check(config, dir, screen); !r) return std::unexpected(r.error());
  if (auto r = write_disclosure_report(config, dir); !r) return std::unexpected(r.error());
  if (auto r = write_run_manifest(config, dir, request); !r) return std::unexpected(r.error());
  return request;
}

}  // namespace pipeline_runner
