#include "pipeline_runner/services.hpp"

#include "orchestrator_core/records.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/analysis/report_driver.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "pipeline_runner/disclosure_check.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "artifact_registry/artifact_registry.hpp"
#include "study_reporting/csv/tables.hpp"

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

PipelineServices make_default_services() {
  PipelineServices s;
  s.step_should_run = ingest_flow::step_should_run;
  s.log_step_plan = ingest_flow::log_step_plan;
  s.run_prematch_steps = ingest_flow::run_prematch_steps;
  s.derive_cohort_inputs = derive_cohort_step;
  s.load_analysis_inputs = load_analysis_inputs;
  s.write_prematch_reports = analysis::write_prematch_reports;
  s.write_analysis_reports = analysis::write_analysis_reports;
  s.screen_export_outputs = screen_export_stage_outputs;
  s.write_post_stage_reports = [](const PipelineConfig& c, const std::filesystem::path& dir, PrematchStepOutputs,
                                  CohortStepOutputs cohort, std::optional<AnalysisReportOutputs>) {
    return write_post_stage_reports_minimal(c, dir, screen_export_stage_outputs, &cohort);
  };
  return s;
}

}  // namespace

const PipelineServices& default_services() {
  static const PipelineServices services = make_default_services();
  return services;
}

CohortStepOutputs empty_cohort_outputs() { return CohortStepOutputs{}; }

LoadResult<CohortStepOutputs> derive_cohort_step(const PipelineConfig& config, const std::filesystem::path& output_dir,
                                                 const PrematchStepOutputs& steps) {
  auto derived = ingest_flow::cohort::derive_cohort_inputs(config, output_dir, steps);
  if (!derived) return std::unexpected(std::move(derived.error()));
  CohortStepOutputs out;
  out.diagnostics = CohortDiagnostics{derived->total, derived->missing_diagnosis_group, derived->missing_severity,
                                      derived->missing_exposure_date, derived->truncated_baseline};
  out.censoring = std::move(derived->censoring_output);
  out.cohort_table = std::move(derived->table_output);
  if (derived->analysis_output) {
    out.cohort_analysis = WrittenOutputs{std::move(derived->analysis_output->files), derived->analysis_output->rows};
  }
  out.analysis_cohort_rows = std::move(derived->analysis_rows);
  return out;
}

LoadResult<void> write_cohort_diagnostics(const std::filesystem::path& dir, const CohortStepOutputs& cohort) {
  const CohortDiagnostics d = cohort.diagnostics.value_or(CohortDiagnostics{});
  const study_reporting::CohortDiagnostics counts{d.total, d.missing_diagnosis_group, d.missing_severity,
                                                  d.missing_exposure_date, d.truncated_baseline};
  if (auto w = study_reporting::write_cohort_diagnostics_csv(
          counts, artifact_registry::artifact_output_path(dir, "cohort_diagnostics.csv"));
      !w) {
    return std::unexpected(RegisterLoadError::config_read(std::move(w.error())));
  }
  return {};
}

LoadResult<PipelineReportRequest> write_post_stage_reports_minimal(const PipelineConfig& config,
                                                                   const std::filesystem::path& dir,
                                                                   const ScreenExportOutputs& screen,
                                                                   const CohortStepOutputs* cohort) {
  if (cohort != nullptr) {
    if (auto r = write_cohort_diagnostics(dir, *cohort); !r) return std::unexpected(r.error());
  }
  PipelineReportRequest request = new_pipeline_report_request(config.study.name, config.report.formats);
  if (cohort != nullptr) {
    // "cohort_censoring.csv" is listed under the dod step, which this report step has no
    // section for yet; the registry's list for dod covers it meanwhile.
    if (cohort->cohort_table) request.cohort_table = StepFilesSection{cohort->cohort_table->files};
    if (cohort->cohort_analysis) request = report_request_with_section_17(std::move(request), *cohort->cohort_analysis);
  }
  request.source_mode = study_config::cohort_source_mode_name(config);
  request.profile_id = study_config::analysis_variant_label(config);
  if (auto r = write_dst_export_check(config, dir, screen); !r) return std::unexpected(r.error());
  if (auto r = write_disclosure_report(config, dir); !r) return std::unexpected(r.error());
  if (auto r = write_run_manifest(config, dir, request); !r) return std::unexpected(r.error());
  return request;
}

}  // namespace pipeline_runner
