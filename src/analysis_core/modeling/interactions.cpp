/*
 * Refits the candidate models with exposure interactions where calibration calls for them, and
 * fits the largest cost columns on their own. apply_auto_interactions takes over the first
 * preparation and its fits, and hands back either these or a new set made with the changed
 * configuration, so design, fits and feature names stay matched. fit_component_models runs the
 * same prepare and fit steps once per chosen column and keeps only the metrics. A failed fit ends
 * the first function with an error but only adds a note in the second.
 */
#include "analysis_core/modeling/interactions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

namespace analysis_core {

std::expected<AutoInteractionOutcome, study_config::RegisterLoadError> apply_auto_interactions(
    std::string_view model, const ModelReadyCostTable& table, PreparedModelInput prepared, CandidateFits fits,
    study_config::PipelineConfig& config, std::vector<std::string>& notes) {
  auto& models = config.models;
  // Calibration is computed even with the automatic interactions off, since its rows are part of
  // the result in either case.
  std::vector<ModelCalibrationRow> calibration = calibrate_models(model, prepared, fits, models);
  if (!models.auto_interaction.auto_interactions)
    return AutoInteractionOutcome{std::move(prepared), std::move(fits), std::move(calibration)};

  const InteractionFlags flags = interaction_flags_from_calibration(calibration, models);
  auto& switches = models.interaction;
  if (flags.age && !switches.include_exposed_age_interaction) {
    notes.emplace_back("Auto-selection: enabling exposed\u00d7age interaction due to calibration errors.");
    switches.include_exposed_age_interaction = true;
  }
  if (flags.severity && !switches.include_exposed_severity_interactions) {
    notes.emplace_back("Auto-selection: enabling exposed\u00d7severity interactions due to calibration errors.");
    switches.include_exposed_severity_interactions = true;
  }
  if (flags.diagnosis && !switches.include_exposed_diagnosis_interactions) {
    notes.emplace_back("Auto-selection: enabling exposed\u00d7diagnosis interactions due to calibration errors.");
    switches.include_exposed_diagnosis_interactions = true;
  }
  // The test is on the flags and not on the switches, so a flagged group whose interaction was
  // already on still leads to a refit.
  if (!flags.age && !flags.severity && !flags.diagnosis)
    return AutoInteractionOutcome{std::move(prepared), std::move(fits), std::move(calibration)};

  // The design levels are collected from the configuration, so the switches must be set before
  // this call for the new columns to appear. The outcome is again the total cost.
  prepared = prepare_model_input(table, config, std::nullopt);
  notes.insert(notes.end(), prepared.notes.begin(), prepared.notes.end());
  auto refit = fit_candidate_models(prepared.model_input, config, notes);
  // A stop signal keeps its own kind. Wrapped as ModelFit it would be reported as a failed model,
  // and the analysis would go on.
  if (!refit && refit.error().kind() == study_config::RegisterLoadError::Kind::Interrupted)
    return std::unexpected(std::move(refit.error()));
  if (!refit) {
    return std::unexpected(study_config::RegisterLoadError::model_fit(
        "model comparison failed after auto-interactions: " + refit.error().to_string()));
  }
  fits = std::move(*refit);
  if (const auto name = recommend_model(fits, config)) {
    notes.push_back(
        fmt::format("Recommended model after auto-interactions ({}): {}", model_selection_label(models), *name));
    // The flags are not worked out again from this calibration, so there is one refit at most.
    calibration = calibrate_models(*name, prepared, fits, models);
  }
  return AutoInteractionOutcome{std::move(prepared), std::move(fits), std::move(calibration)};
}

ComponentFits fit_component_models(const ModelReadyCostTable& table, const study_config::PipelineConfig& config) {
  ComponentFits out;
  const auto& columns = table.cost_columns();
  if (columns.empty()) return out;
  std::vector<double> totals(columns.size(), 0.0);
  for (const PersonYearCostRowView row : table) {
    for (std::size_t c = 0; c < columns.size(); ++c)
      if (row.has_cost(c)) totals[c] += row.costs[c];
  }
  std::vector<std::size_t> order(columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Largest total first, with ties in column order. Totals of 50, 80 and 50 give the positions 1,
  // 0, 2; with max_components at 2, columns 1 and 0 are fitted.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return totals[a] > totals[b]; });
  // A limit of 0 still keeps one column, and a limit above the number of columns keeps them all.
  const std::size_t keep =
      std::min<std::size_t>(order.size(), std::max<std::uint64_t>(config.models.per_component.max_components, 1));
  order.resize(keep);

  for (std::size_t c : order) {
    const std::string& column = columns[c];
    const PreparedModelInput prepared = prepare_model_input(table, config, column);
    if (prepared.rows_used == 0) {
      out.notes.push_back(fmt::format("Component {}: no rows available after filtering.", column));
      continue;
    }
    std::vector<std::string> notes;
    auto fits = fit_candidate_models(prepared.model_input, config, notes);
    // The result has no place for an error, so the loop just ends and the rows gathered so far are
    // returned. The stop itself is seen by the next check of the signal, as at the start of
    // write_model_fit_outputs.
    if (!fits && fits.error().kind() == study_config::RegisterLoadError::Kind::Interrupted) break;
    if (!fits) {
      out.notes.push_back(fmt::format("Component {}: model comparison failed ({}).", column, fits.error().to_string()));
      continue;
    }
    out.notes.insert(out.notes.end(), notes.begin(), notes.end());
    const std::uint64_t total_rows = prepared.rows_used + prepared.rows_skipped;
    auto add_rows = [&](const std::vector<study_reporting::ModelFitRow>& rows, const char* source) {
      for (const auto& r : rows) {
        out.rows.push_back(
            {column, source, r.model, total_rows, prepared.rows_used, r.rmse, r.mae, r.rmsle, r.r2, r.deviance});
      }
    };
    add_rows(fits->in_sample, "in_sample");
    add_rows(fits->cv_summary, "cv");
  }
  return out;
}

}  // namespace analysis_core
