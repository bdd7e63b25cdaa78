#pragma once
// The six lists of a model comparison as console text tables, best values marked.
#include "platform/table/table.hpp"
#include "semicontinuous_models/models/selection.hpp"

#include <array>
#include <string>

namespace semicontinuous_models {

struct ModelComparisonTables {
  std::string in_sample;
  std::string information_criteria;
  std::string tweedie_candidates;
  std::string cross_validation_summary;
  std::string cross_validation_ranking;
  std::string tweedie_cv_ranking;
};

ModelComparisonTables format_model_comparison_tables(const ModelComparison& comparison);

// The six tables before rendering, in the order above (their cells carry the marks).
std::array<platform::table::Table, 6> build_model_comparison_tables(const ModelComparison& comparison);

// The cell of one value: fixed notation with `decimals`, "NaN", "inf", "-inf"; green and
// bold when within 1e-12 of the column's best.
platform::table::Cell numeric_cell(double value, int decimals, double best);

}  // namespace semicontinuous_models
