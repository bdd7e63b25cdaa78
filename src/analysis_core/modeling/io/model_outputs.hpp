#pragma once
// The model output files of an analysis run, written in this order: the nine "model_fit_" CSV
// tables in "diagnostics" (when report.formats holds "csv"; every table but the in-sample one
// only when it has rows), "model_fit_tables.md" in "exports" (when report.include_tables and
// "md"), then the Bayesian two-part tables (always). Also the coefficient tables: each model
// family refitted on the whole prepared input, one row per coefficient.
#include "analysis_core/modeling/calibration.hpp"
#include "analysis_core/modeling/candidates.hpp"
#include "analysis_core/modeling/inputs.hpp"
#include "semicontinuous_models/models/comparison_tables.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace analysis_core {

using study_reporting::ModelCoefficientRow;
using study_reporting::ModelComponentFitRow;

// One row per feature: estimate i; with standard errors, std_error i and z = estimate /
// std_error unless std_error is 0 (an aliased column has NaN for all three).
void coefficient_rows_for_fit(std::vector<ModelCoefficientRow>& rows, std::string_view model,
                              const std::vector<std::string>& feature_names,
                              const semicontinuous_models::Matrix& coefficients,
                              const std::optional<semicontinuous_models::Matrix>& standard_errors,
                              std::string_view component);

// Two-part ("logit", "gamma"), the second elastic-net two-part when its settings exist, Tweedie at
// the first configured power ("tweedie p={:.1f}", "mean") and lognormal when included ("mean");
// a failed family adds its note and is left out.
std::vector<ModelCoefficientRow> build_coefficient_tables(const PreparedModelInput& prepared, const CandidateFits& fits,
                                                          std::vector<std::string>& notes);

// The text of "model_fit_tables.md" from the six rendered comparison tables.
std::string format_model_comparison_text(const semicontinuous_models::ModelComparisonTables& tables);

// The names of the tables the run writes (bare model-fit file names, then "diagnostics/..." of
// the Bayesian tables), each listed before it is written. The first write that fails, of any of
// them, ends the call with Io of its error, which names the file: a table that cannot be written
// is never taken for a model that could not be fitted.
std::expected<std::vector<std::string>, study_config::RegisterLoadError> write_model_fit_outputs(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir, const CandidateFits& fits,
    const PreparedModelInput& prepared, const std::vector<ModelCalibrationRow>& calibration_rows,
    const std::vector<ModelCoefficientRow>& coefficient_rows, const std::vector<ModelComponentFitRow>& component_rows,
    std::vector<std::string>& notes);

}  // namespace analysis_core
