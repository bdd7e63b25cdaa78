/*
 * Fills the table of operations that the pipeline runners call and fits the ingest and report
 * functions to the signatures the table asks for. Callers reach it through `default_services()`,
 * which hands out one shared const table. The cohort entry runs the ingest step and repacks its
 * result into the struct the report step takes, and the post-stage entry adds the report writers.
 */
#include "pipeline_runner/services.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "orchestrator_core/records.hpp"
#include "pipeline_runner/analysis/report_driver.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/post_stage_reports.hpp"
#include "pipeline_runner/release/disclosure_check.hpp"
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
  // The table's signature has no place for the writers, so the lambda adds them, built anew at
  // each call. The step results arrive by value and are moved on.
  s.write_post_stage_reports = [](const PipelineConfig& c, const std::filesystem::path& dir,
                                  PrematchStepOutputs prematch, CohortStepOutputs cohort,
                                  std::optional<AnalysisReportOutputs> analysis,
                                  const std::optional<analysis_core::AnalysisSettings>& settings) {
    return write_post_stage_reports(c, dir, std::move(prematch), std::move(cohort), std::move(analysis), settings,
                                    post_stage_writers());
  };
  return s;
}

}  // namespace

const PipelineServices& default_services() {
  // Built on the first call, once even when several threads arrive together; the reference stays
  // good until static objects are destroyed at exit.
  static const PipelineServices services = make_default_services();
  return services;
}

CohortStepOutputs empty_cohort_outputs() { return CohortStepOutputs{}; }

LoadResult<CohortStepOutputs> derive_cohort_step(const PipelineConfig& config, const std::filesystem::path& output_dir,
                                                 const PrematchStepOutputs& steps) {
  auto derived = ingest_flow::cohort::derive_cohort_inputs(config, output_dir, steps);
  if (!derived) return std::unexpected(std::move(derived.error()));
  CohortStepOutputs out;
  // The five counts go in by position and share one integer type, so a swapped pair would still
  // compile and only show up as wrong figures.
  out.diagnostics = CohortDiagnostics{derived->total, derived->missing_diagnosis_group, derived->missing_severity,
                                      derived->missing_exposure_date, derived->truncated_baseline};
  out.censoring = std::move(derived->censoring_output);
  out.cohort_table = std::move(derived->table_output);
  // Without an analysis output `cohort_analysis` stays empty, which tells the report step that the
  // table was not written.
  if (derived->analysis_output) {
    out.cohort_analysis = WrittenOutputs{std::move(derived->analysis_output->files), derived->analysis_output->rows};
  }
  out.analysis_cohort_rows = std::move(derived->analysis_rows);
  out.background_registers = std::move(derived->background_registers);
  out.residence_periods = std::move(derived->residence_periods);
  return out;
}

PostStageWriters post_stage_writers() {
  PostStageWriters w;
  w.screen_export_outputs = screen_export_stage_outputs;
  w.write_report_md = write_stage_report_md;
  // The writer needs only the folder and the request, so the lambda drops the configuration.
  w.build_qc_summary = [](const PipelineConfig&, const std::filesystem::path& dir,
                          const PipelineReportRequest& request) {
    return analysis::write_stage_qc_summary(dir, request);
  };
  return w;
}

}  // namespace pipeline_runner
