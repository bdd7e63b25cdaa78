#pragma once
// Model input preparation: the person-year rows of the model-ready cost table as the input of
// every model fit of the engine (design matrix, outcome, cluster ids), with one row context per
// design row and notes on what was skipped and what the outcome looks like.
//
// Rows are visited in key order (group, exposure group, index person, person, year), whatever
// order the table holds them in, so design rows, cluster ids and everything drawn from them
// (cross-validation folds, the Bayesian subject sample) are the same on every run.
#include "analysis_core/modeling/design.hpp"
#include "semicontinuous_models/input/model_input.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

// The keys and covariates of one used row: the table's view of it (group, person cohort row,
// year and cost cells), valid while the table and its cohort rows are.
using ModelRowContext = PersonYearCostRowView;

struct PreparedModelInput {
  std::vector<std::string> feature_names;
  std::vector<std::string> notes;
  std::vector<ModelRowContext> row_contexts;  // one per design row, in design-row order
  semicontinuous_models::ModelInput model_input;
  std::uint64_t rows_used = 0;
  std::uint64_t rows_skipped = 0;
};

// outcome_column: none for the total cost of each row (the sum of its cost values), else the
// value under exactly that name (0 when the row has none). Rows with a non-finite outcome are
// skipped and counted. Never fails.
PreparedModelInput prepare_model_input(const ModelReadyCostTable& rows, const study_config::PipelineConfig& config,
                                       std::optional<std::string_view> outcome_column);

// The table's row positions in key order.
std::vector<std::size_t> rows_in_key_order(const ModelReadyCostTable& rows);

}  // namespace analysis_core
