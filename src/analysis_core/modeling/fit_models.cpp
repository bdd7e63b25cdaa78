/*
 * Runs the cost-model stage for one table: prepare the design, fit the candidates, recommend one,
 * calibrate it with possible extra interactions, build coefficient and component tables, and write
 * the outputs. The prepared input and fits are moved through the interaction step and replaced by
 * what it returns, so the later steps work on that result. The summary's notes grow along the way
 * and reach the writer last. A failed step or a stop signal returns an error in place of the
 * summary.
 */
#include "analysis_core/modeling/fit_models.hpp"

#include "analysis_core/modeling/io/model_outputs.hpp"
#include "platform/logging/logging.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"

#include <fmt/format.h>

namespace analysis_core {

namespace {
constexpr std::string_view kTarget = "analysis_core::modeling";
}

std::expected<std::optional<ModelFitSummary>, study_config::RegisterLoadError> fit_models(
    const ModelReadyCostTable& table, const study_config::PipelineConfig& config,
    const std::filesystem::path& output_dir) {
  // An empty table gives an empty optional, unlike a table whose rows were all skipped, which
  // gives a summary with a note.
  if (table.empty()) return std::optional<ModelFitSummary>();
  // One warning per fit about aliased design columns, however often a model is refitted.
  const semicontinuous_models::AliasedWarningScope aliased_warnings;
  // The working copy: automatic interactions switch exposure interactions on here only.
  study_config::PipelineConfig working = config;
  ModelFitSummary summary;
  summary.input_rows = table.size();

  PreparedModelInput prepared = prepare_model_input(table, working, std::nullopt);
  summary.notes = prepared.notes;
  // Returns before any fit or write, so the output file list stays empty while the names and
  // skipped count are still reported.
  if (prepared.rows_used == 0) {
    summary.notes.emplace_back("No rows available for model fitting after filtering.");
    summary.feature_names = prepared.feature_names;
    summary.rows_skipped = prepared.rows_skipped;
    return summary;
  }
  platform::logging::info(kTarget, "Fitting cost models on {} person-years ({} design columns)", prepared.rows_used,
                          prepared.feature_names.size());

  // A stop signal ends the fitting between its parts (and inside them, at the next iteration,
  // fold or draw): the stage reports the interruption and no model table is written.
  const auto stopped = [] { return study_config::RegisterLoadError::if_interrupted(); };
  auto candidates = fit_candidate_models(prepared.model_input, working, summary.notes);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  CandidateFits fits = std::move(*candidates);

  std::vector<ModelCalibrationRow> calibration;
  // Without a recommendation the calibration stays empty, but the coefficient, component and
  // output steps still run on the first fits.
  if (const auto name = recommend_model(fits, working)) {
    summary.notes.push_back(
        fmt::format("Recommended model ({}): {}", model_selection_label(working.models), *name));
    auto outcome = apply_auto_interactions(*name, table, std::move(prepared), std::move(fits), working, summary.notes);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    prepared = std::move(outcome->prepared);
    fits = std::move(outcome->fits);
    calibration = std::move(outcome->calibration);
  }
  if (auto stop = stopped()) return std::unexpected(std::move(*stop));

  // Built after the interaction step, so the coefficients belong to the same design as the fits
  // being written.
  const std::vector<ModelCoefficientRow> coefficients = build_coefficient_tables(prepared, fits, summary.notes);
  std::vector<ModelComponentFitRow> components;
  if (working.models.per_component.enabled) {
    ComponentFits component_fits = fit_component_models(table, working);
    components = std::move(component_fits.rows);
    summary.notes.insert(summary.notes.end(), component_fits.notes.begin(), component_fits.notes.end());
  }
  if (auto stop = stopped()) return std::unexpected(std::move(*stop));

  // Comes after the last note is added, so the writer sees the full list. It receives the caller's
  // configuration and not the working copy.
  auto written =
      write_model_fit_outputs(config, output_dir, fits, prepared, calibration, coefficients, components, summary.notes);
  if (!written) return std::unexpected(std::move(written.error()));
  summary.output_files = std::move(*written);
  summary.feature_names = prepared.feature_names;
  summary.rows_used = prepared.rows_used;
  summary.rows_skipped = prepared.rows_skipped;
  return summary;
}

ModelReportSummary model_summary_for_report(const study_config::PipelineConfig& config,
                                            const std::optional<ModelFitSummary>& summary) {
  return {config.models.primary, config.models.candidates, summary ? summary->notes : std::vector<std::string>{}};
}

}  // namespace analysis_core
