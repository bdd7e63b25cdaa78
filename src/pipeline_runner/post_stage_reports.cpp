/*
 * Ends a stage by gathering the results of its steps and of the analysis driver in one
 * PipelineReportRequest, then writing the closing reports from it. The request is the shared
 * state: it is filled before the first write, gains the sections made along the way, and is handed
 * to the caller at the end. Table and report writers run before the release checks, and the run
 * manifest comes after them because it takes inventory of the output tree. The Markdown report
 * works from a reduced copy of the request, built by a separate conversion that leaves out absent
 * sections.
 */
#include "pipeline_runner/post_stage_reports.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/analysis/report_files.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/release/disclosure_check.hpp"
#include "pipeline_runner/step_sections.hpp"
#include "pipeline_runner/typst_plots.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "study_reporting/csv/tables.hpp"

#include <algorithm>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace fs = std::filesystem;
using study_config::RegisterLoadError;

namespace {

// Copies of the analysis driver's parts, in the request's order; the QC summary is set later.
PipelineReportRequest with_analysis_sections(PipelineReportRequest r, const std::optional<AnalysisReportOutputs>& a) {
  // Without a driver the request goes back as it came, so sections filled from the step results
  // are kept.
  if (!a) return r;
  if (const auto& d = a->analysis_dataset) {
    const AnalysisDatasetCounts& c = d->counts;
    // Filled by position: the files and rows come from what was written, the five counts after
    // them from the dataset's own tallies. A reordered field would still compile, since the counts
    // are plain numbers.
    r.analysis_dataset = AnalysisDatasetSection{
        d->written.files,       d->written.rows,       c.total_component_rows,  c.matched_component_rows,
        c.missing_context_rows, c.missing_cohort_rows, c.skipped_follow_up_rows};
  }
  if (a->analysis_dataset_wide) r.analysis_dataset_wide = *a->analysis_dataset_wide;
  if (a->model_ready_costs) r.model_ready_costs = *a->model_ready_costs;
  // Here the section is put together field by field, because the fit result is not itself a
  // ModelFitSection as the neighbouring results are.
  if (const auto& f = a->model_fit) {
    ModelFitSection s;
    s.model_outputs = f->output_files;
    // The same file list serves twice; write_post_stage_reports later takes report_outputs as the
    // fit files of the model summary.
    s.report_outputs = f->output_files;
    s.notes = f->notes;
    s.input_rows = f->input_rows;
    s.rows_used = f->rows_used;
    s.rows_skipped = f->rows_skipped;
    s.feature_count = f->feature_names.size();
    // The note is stored beside the fit result, not in it, and is copied only when there is a fit
    // section to carry it.
    s.failure_note = a->model_fit_failure;
    r.model_fit = std::move(s);
  }
  if (a->component_coverage) r.component_coverage = *a->component_coverage;
  if (a->cost_validation) r.cost_validation = *a->cost_validation;
  if (a->descriptive) r.descriptive = *a->descriptive;
  return r;
}

}  // namespace

// Copies section by section, and a section missing from the request stays unset here, so that the
// report can tell "not run" from a count of zero. The request is only read, since the manifest and
// the caller still need its strings and lists.
run_report::ReportMdRequest report_md_request(const PipelineReportRequest& r) {
  using Md = run_report::ReportMdRequest;
  Md md;
  md.study_name = r.study_name;
  md.source_mode = r.source_mode;
  md.profile_id = r.profile_id;
  if (r.population) md.population = Md::Population{r.population->unique_persons};
  // In write_post_stage_reports this section is set after the report is written, so it is filled
  // here only for a request that already carries a cohort base.
  if (r.cohort_base) md.cohort_base = Md::Rows{r.cohort_base->rows};
  if (r.scd_summary) md.scd = Md::Scd{r.scd_summary->scd_people, r.scd_summary->total_diagnoses};
  if (r.cohort_analysis) md.cohort_analysis = Md::Rows{r.cohort_analysis->rows};
  if (r.cohort_table) md.cohort = Md::Cohort{r.cohort_table->rows, r.cohort_table->eligible_rows};
  if (r.censoring) {
    md.censoring =
        Md::Censoring{r.censoring->total, r.censoring->eligible, r.censoring->death, r.censoring->emigration};
  }
  if (const auto& a = r.analysis_dataset) {
    // The section's file list is left out: the report's files are gathered for all steps together
    // at the end of this function.
    md.analysis = Md::Analysis{a->rows,
                               a->total_component_rows,
                               a->matched_component_rows,
                               a->missing_context_rows,
                               a->missing_cohort_rows,
                               a->skipped_follow_up_rows};
  }
  if (r.model_ready_costs) md.models = Md::Models{r.model_ready_costs->rows};
  if (r.model_fit) {
    const auto& f = *r.model_fit;
    md.model_fit = Md::ModelFit{f.input_rows, f.rows_used, f.rows_skipped, f.feature_count, f.notes, f.failure_note};
  }
  if (r.descriptive) md.descriptive = Md::Rows{r.descriptive->rows};
  if (r.qc_summary) md.qc = Md::Rows{r.qc_summary->rows};
  if (r.hospital_drugs) {
    const auto& h = *r.hospital_drugs;
    md.hospital_drugs = Md::HospitalDrugs{h.records, h.missing_person, h.missing_dates, h.person_years};
  }
  if (r.vnds) {
    const auto& v = *r.vnds;
    md.vnds = Md::Vnds{v.missing_event_date, v.missing_event_code, v.multiple_emigrations, v.reentries};
  }
  if (r.dod) md.dod = Md::Dod{r.dod->total_deaths, r.dod->total_cause_rows};
  if (r.lpr) md.lpr = Md::Lpr{r.lpr->missing_dates, r.lpr->overlap_pairs, r.lpr->unknown_patient_type};
  // One list is passed through the steps in manifest order, so the files are gathered step by step
  // and not by section.
  for (std::string_view step : run_manifest_step_names()) step_section_files(step, r, md.outputs);
  return md;
}

// Has the signature of WriteRunReportMd, so it can be set as PostStageWriters::write_report_md.
// The prematch results are needed beside the request because the two hospital-drug tables are
// computed from them.
std::expected<void, RegisterLoadError> write_stage_report_md(const fs::path& output_dir,
                                                             const PipelineReportRequest& request,
                                                             const PrematchStepOutputs& prematch) {
  return run_report::write_report_md(output_dir, report_md_request(request), top_hospital_drug_products(prematch),
                                     top_hospital_drug_atc(prematch));
}

std::expected<PipelineReportRequest, RegisterLoadError> write_post_stage_reports(
    const study_config::PipelineConfig& config, const fs::path& output_dir, PrematchStepOutputs prematch,
    CohortStepOutputs cohort, std::optional<AnalysisReportOutputs> analysis_outputs,
    const std::optional<analysis_core::AnalysisSettings>& engine_settings, const PostStageWriters& writers) {
  // The request first: filling it writes nothing, and the QC summary and the cohort diagnostics
  // take their counts from its sections, so that a step resumed from an earlier run counts as it
  // did there.
  PipelineReportRequest request = new_pipeline_report_request(config.study.name, config.report.formats);
  request.source_mode = study_config::cohort_source_mode_name(config);
  request.profile_id = study_config::analysis_variant_label(config);
  request = with_step_sections(std::move(request), prematch, cohort);
  // Must follow the step sections: a section the analysis driver supplies replaces what the
  // request held, and one it lacks leaves the earlier value.
  request = with_analysis_sections(std::move(request), analysis_outputs);

  // 1. QC summary: the stage's own when it has one.
  std::optional<WrittenOutputs> qc_summary;
  // Three outcomes: the driver's own summary is taken as it is, otherwise the builder makes one
  // from the sections filled so far, and with an empty builder the request gets no new summary.
  if (analysis_outputs && analysis_outputs->qc_summary) {
    qc_summary = analysis_outputs->qc_summary;
  } else if (writers.build_qc_summary) {
    auto built = writers.build_qc_summary(config, output_dir, request);
    if (!built) return std::unexpected(built.error());
    qc_summary = std::move(*built);
  }
  // Set before the Markdown report, which takes its QC row count from this section.
  if (qc_summary) request.qc_summary = std::move(*qc_summary);

  // 2. Cohort diagnostics, in every call (all zero when the cohort step gave none).
  const CohortDiagnosticCounts diagnostics = request.cohort_diagnostics.value_or(CohortDiagnosticCounts{});
  // Stored back so that the request holds the same counts as the table, even when they are the
  // zero defaults.
  request.cohort_diagnostics = diagnostics;
  {
    // The order of these five counts matters, as they are matched to the fields by position.
    const study_reporting::CohortDiagnostics counts{diagnostics.total, diagnostics.missing_diagnosis_group,
                                                    diagnostics.missing_severity, diagnostics.missing_exposure_date,
                                                    diagnostics.truncated_baseline};
    const fs::path path = artifact_registry::artifact_output_path(output_dir, artifact_names::kCohortDiagnosticsCsv);
    // The registry decides where the file lies below the output directory, so its parent folder is
    // made before the writer opens it.
    if (auto made = analysis::create_parent(path); !made) return std::unexpected(std::move(made.error()));
    if (auto r = study_reporting::write_cohort_diagnostics_csv(counts, path); !r) {
      return std::unexpected(RegisterLoadError::io(r.error()));
    }
  }

  // 6. Component panel, in every call (an empty panel gives a table without rows).
  {
    // Read from the prematch results by reference, so nothing above may move them away.
    const auto& panel = prematch.components.component_panel;
    const fs::path path = artifact_registry::artifact_output_path(output_dir, artifact_names::kComponentPanelArrow);
    if (auto made = analysis::create_parent(path); !made) return std::unexpected(std::move(made.error()));
    if (auto r = study_reporting::arrow::write_component_panel_arrow(panel, path); !r) {
      return std::unexpected(RegisterLoadError::io(r.error()));
    }
    // Records the artifact's registry name, not its full path, with the panel's size as the row
    // count: a panel of 12 entries gives one file and 12 rows.
    request.component_panel = WrittenOutputs{{std::string(artifact_names::kComponentPanelArrow)}, panel.size()};
  }

  // 7. Model summary: the configured models and what this run's fit wrote.
  {
    ModelSummary summary;
    summary.primary = config.models.primary;
    summary.candidates = config.models.candidates;
    // With no fit in the request the summary still lists the configured models, with its fit
    // outputs left at their default.
    if (request.model_fit) summary.fit_outputs = request.model_fit->report_outputs;
    request.model_summary = std::move(summary);
  }

  // 8. The Markdown run report, once however often "md" is listed.
  const bool wants_md = std::find(config.report.formats.begin(), config.report.formats.end(),
                                  study_config::ReportFormat::Md) != config.report.formats.end();
  // Written or removed before the release checks and the manifest, so that they meet the tree as
  // this run leaves it. When "md" is listed but the writer is empty, neither branch runs and the
  // file is not touched.
  if (wants_md && writers.write_report_md) {
    if (auto r = writers.write_report_md(output_dir, request, prematch); !r) return std::unexpected(r.error());
  } else if (!wants_md) {
    // An earlier run's report must not stand (and be screened for release) as this run's.
    ingest_flow::remove_earlier_step_output(config, "analysis",
                                            artifact_registry::layout_relative_path(artifact_names::kReportMd));
  }

  // 9. Typst plots.
  const TypstMissingInputs missing =
      analysis_outputs ? TypstMissingInputs::fail : TypstMissingInputs::skip_with_warning;
  // Placed after the table writers and before the manifest, whose scan can then find the plots.
  if (auto r = render_typst_plots(config, output_dir, missing); !r) return std::unexpected(r.error());

  // 10. Release screening, disclosure report, run manifest.
  // An analysis stage audits its tables together with what the prematch stage it read released.
  std::optional<fs::path> other_stage;
  // Both conditions count: a stage that resolved engine settings but ran no analysis driver passes
  // no other stage, and so is checked on its own folder.
  if (analysis_outputs && engine_settings) other_stage = engine_settings->input_dir;
  if (auto r = write_dst_export_check(config, output_dir, writers.screen_export_outputs, other_stage); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_disclosure_report(config, output_dir, engine_settings, other_stage); !r) {
    return std::unexpected(r.error());
  }
  // Nothing may be written to the output tree by this function after this call, or the manifest's
  // inventory would miss it.
  if (auto r = write_run_manifest(config, output_dir, request); !r) return std::unexpected(r.error());

  // 11. The cohort base goes in last: neither the run report nor the run manifest takes it.
  if (prematch.cohort_base) {
    // The outputs and the reference date are moved out of this function's own copy of the prematch
    // results, which is allowed here because no later line reads them.
    auto& b = *prematch.cohort_base;
    request.cohort_base = CohortBaseSection{std::move(b.outputs), std::move(b.reference_date), b.rows};
  }
  return request;
}

}  // namespace pipeline_runner
