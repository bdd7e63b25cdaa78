/*
 * Runs the reporting stage from cohort to finished tables. Matching comes first, since its pairs
 * select the matched rows that the later tables compare with the whole cohort. The analysis
 * dataset is built once and then feeds the dataset files, the model fitting, and the coverage,
 * validation and descriptive tables. The QC summary comes last, because it reports the counts of
 * the dataset written on the way. The steps run in sequence and the first error ends the run,
 * leaving the files already written in place.
 */
#include "pipeline_runner/analysis/report_driver.hpp"

#include "analysis_core/modeling/fit_models.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "pipeline_runner/analysis/matching_reports.hpp"
#include "pipeline_runner/analysis/qc_summary.hpp"
#include "pipeline_runner/analysis/table1_reports.hpp"
#include "pipeline_runner/analysis_dataset_files.hpp"
#include "pipeline_runner/analysis_descriptive.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/step_sections.hpp"
#include "study_reporting/csv/tables.hpp"

namespace pipeline_runner::analysis {

namespace {

using QcCounts = std::vector<std::uint64_t>;

// Keeps three outcomes apart: an I/O failure becomes a load error, a table that was not written
// becomes an empty optional inside a successful result, and a written table gives its files and
// row count.
LoadResult<std::optional<WrittenOutputs>> written(
    std::expected<std::optional<study_reporting::WrittenTable>, platform::files::IoError> r) {
  if (!r) return std::unexpected(RegisterLoadError::io(std::move(r.error())));
  if (!*r) return std::optional<WrittenOutputs>{};
  return std::optional<WrittenOutputs>(WrittenOutputs{std::move((*r)->files), (*r)->rows});
}

// The order must follow the keys of the "analysis" source in the QC summary, which pairs counts
// with keys by position.
QcCounts analysis_counts(const AnalysisDatasetOutputs& d) {
  return {d.written.rows,
          d.counts.total_component_rows,
          d.counts.matched_component_rows,
          d.counts.missing_context_rows,
          d.counts.missing_cohort_rows,
          d.counts.skipped_follow_up_rows};
}

// Both entries: the same steps; `prematch` adds the register summaries to the QC summary.
LoadResult<AnalysisReportOutputs> run_driver(const PipelineConfig& config, const std::filesystem::path& dir,
                                             const ComponentPanel& panel, const std::vector<AnalysisCohortRow>& cohort,
                                             std::span<const ResidencePeriodRow> residence,
                                             const std::optional<analysis_core::AnalysisSettings>& settings,
                                             const PipelineReportRequest* prematch) {
  // An empty cohort gives an empty result here, not an error, so the steps below also run with no
  // pairs.
  auto matching = run_analysis_matching(config, dir, cohort, residence, settings);
  if (!matching) return std::unexpected(matching.error());
  // Has to come before write_table_s1_balance, whose love plot takes the place of the one written
  // here when it has rows.
  if (auto r = write_matching_implementation_reports(config, dir, *matching); !r) return std::unexpected(r.error());

  // Reduces the matcher's result to the three fields needed to pick the matched rows: anchor,
  // control and the anchor's date.
  std::vector<MatchedPair> pairs;
  pairs.reserve(matching->matched_pair_anchor_dates.size());
  for (const auto& p : matching->matched_pair_anchor_dates) pairs.push_back({p.anchor_id, p.control_id, p.anchor_date});
  const std::vector<CohortRowRef> rows = cohort_row_refs(cohort);
  const std::vector<CohortRowRef> matched = build_matched_cohort_rows(cohort, pairs);
  // Matching ran over a cohort and matched no one: the "matched" reports say so.
  const bool nothing_matched = !cohort.empty() && matched.empty();

  // Built from the full cohort, not from the matched rows alone.
  const auto dataset = cohort_builder_domain_scd::build_analysis_dataset_with_config(panel, cohort, config, residence);

  if (auto r = write_table1_outputs(config, dir, matched, nothing_matched); !r) return std::unexpected(r.error());
  if (auto r = write_supplementary_tables_s3_s4(config, dir, rows, matched, *matching); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = write_table_s1_balance(config, dir, rows, matched, nothing_matched); !r)
    return std::unexpected(r.error());
  if (auto r = write_matching_reports(config, dir, rows, matched, *matching); !r) return std::unexpected(r.error());

  AnalysisReportOutputs out;
  auto files = write_analysis_dataset_files(dir, dataset);
  if (!files) return std::unexpected(files.error());
  out.analysis_dataset = files->analysis_dataset;
  out.analysis_dataset_wide = files->analysis_dataset_wide;

  // Wraps the fitting function in the callable type that write_model_ready_costs_and_fit expects,
  // so the costs table and the fit are handled in one call.
  const FitModels<analysis_core::ModelFitSummary> fit = [](const PersonYearCostTable& table, const PipelineConfig& c,
                                                           const std::filesystem::path& d) {
    return analysis_core::fit_models(table, c, d);
  };
  auto model = write_model_ready_costs_and_fit<analysis_core::ModelFitSummary>(config, dir, dataset, fit);
  if (!model) return std::unexpected(model.error());
  // A stop signal during the fitting ends the step before the next table.
  if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  out.model_ready_costs = std::move(model->model_ready_costs);
  out.model_fit = std::move(model->model_fit);
  // A fit failure handed back in the model result is passed on to the caller as part of the
  // outputs; only an error of the call itself ends the run above.
  out.model_fit_failure = std::move(model->fit_failure);

  auto coverage = written(study_reporting::write_component_coverage_csv(dir, dataset.coverage));
  if (!coverage) return std::unexpected(coverage.error());
  out.component_coverage = std::move(*coverage);
  auto validation = written(
      study_reporting::write_cost_validation_csv(dir, cohort_builder_domain_scd::build_cost_validation(dataset)));
  if (!validation) return std::unexpected(validation.error());
  out.cost_validation = std::move(*validation);
  auto descriptive = write_descriptive_tables_by_scd(config, dir, dataset);
  if (!descriptive) return std::unexpected(descriptive.error());
  out.descriptive = std::move(*descriptive);

  QcSummaryInputs qc;
  // Without a request the inputs stay empty, so in the summary the sources other than the analysis
  // dataset are "skipped" and there are no register or file-count rows.
  if (prematch != nullptr) qc = qc_summary_inputs(*prematch);
  // Set after the request's sections are copied, so the counts of the dataset just written win
  // over any the request held. If none was written, the request's entry stays.
  if (out.analysis_dataset) qc[QcSource::analysis] = analysis_counts(*out.analysis_dataset);
  auto summary = build_qc_summary(dir, qc);
  if (!summary) return std::unexpected(summary.error());
  out.qc_summary = std::move(*summary);
  return out;
}

}  // namespace

// Writes the QC summary from the request alone, with no matching or tables, so the "analysis"
// source is "ok" only if the request already has that section.
LoadResult<WrittenOutputs> write_stage_qc_summary(const std::filesystem::path& dir,
                                                  const PipelineReportRequest& request) {
  return build_qc_summary(dir, qc_summary_inputs(request));
}

// Carries over the settings that the matching engine shares with the analysis. Engine fields not
// assigned here keep their defaults, so a new shared setting has no effect on matching until it is
// added. Note that min_age_dx feeds primary_min_age_dx.
varnak_policy::EngineSettings matching_settings(const analysis_core::AnalysisSettings& s) {
  varnak_policy::EngineSettings e;
  e.match_ratios = s.match_ratios;
  e.match_caliper_days = s.match_caliper_days;
  e.primary_min_age_dx = s.min_age_dx;
  e.primary_max_age_dx = s.primary_max_age_dx;
  e.exposure_start_year = s.exposure_start_year;
  e.exposure_end_year = s.exposure_end_year;
  e.bootstrap_seed = s.bootstrap_seed;
  return e;
}

LoadResult<varnak_policy::PolicyMatchingResult> run_analysis_matching(
    const PipelineConfig& config, const std::filesystem::path& dir, std::span<const AnalysisCohortRow> cohort,
    std::span<const ResidencePeriodRow> residence, const std::optional<analysis_core::AnalysisSettings>& settings) {
  // Returns before the settings are resolved, so with an empty cohort a configuration that would
  // fail to load causes no error here.
  if (cohort.empty()) return varnak_policy::PolicyMatchingResult{};
  // Settings given by the caller take precedence, and the configured ones are then not loaded at
  // all. Both paths go through matching_settings, so equal settings lead to the same engine input.
  if (settings) return varnak_policy::run_policy_matching(cohort, matching_settings(*settings), residence);
  auto configured = configured_analysis_settings(config, dir);
  if (!configured) return std::unexpected(std::move(configured.error()));
  return varnak_policy::run_policy_matching(cohort, matching_settings(*configured), residence);
}

// The entry for callers that hold the panel, cohort and residence rows themselves. It passes no
// request, so the QC summary has no register counts.
LoadResult<AnalysisReportOutputs> write_analysis_reports(
    const PipelineConfig& config, const std::filesystem::path& dir, const ComponentPanel& panel,
    const std::vector<AnalysisCohortRow>& cohort, std::span<const ResidencePeriodRow> residence,
    const std::optional<analysis_core::AnalysisSettings>& settings) {
  return run_driver(config, dir, panel, cohort, residence, settings, nullptr);
}

// The entry for a run that has just been through the earlier steps. It passes no settings, so
// matching uses those resolved from the configuration and output directory.
LoadResult<AnalysisReportOutputs> write_prematch_reports(const PipelineConfig& config, const std::filesystem::path& dir,
                                                         const PrematchStepOutputs& steps,
                                                         const CohortStepOutputs& cohort) {
  // The register entries of the QC summary, as the run report states them (resumed steps too).
  const PipelineReportRequest sections = with_step_sections(new_pipeline_report_request("", {}), steps, cohort);
  // The driver gets a pointer to the local request, which is valid because it is used only during
  // this call.
  return run_driver(config, dir, steps.components.component_panel, cohort.analysis_cohort_rows,
                    cohort.residence_periods, std::nullopt, &sections);
}

}  // namespace pipeline_runner::analysis
