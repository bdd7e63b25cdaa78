#pragma once
// The Table 1 catalogue: which variables a Table 1 may hold, as continuous or categorical
// columns, with labels, domains and the domains' order, and how one child's value is taken
// from its cohort row. Also the shared Table 1 summaries of a list of rows and the
// Kolmogorov-Smirnov distances between exposed and unexposed children.
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_table1/table1.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner::analysis {

using study_config::RegisterLoadError;
using study_table1::CategoricalColumn;
using study_table1::CategoricalSummaryRow;
using study_table1::ContinuousColumn;
using study_table1::ContinuousSummaryRow;
using study_table1::Table1Result;

template <class T>
using Loaded = std::expected<T, RegisterLoadError>;

// The pairs of catalogued variables that the same children have a value of, each pair once: taken
// from one field of the cohort row (the ages at the index date and the birth year from the birth
// date), or one derived from the other (a band from its value). A variable catalogued in both
// forms has its continuous and its categorical form of the same children too.
std::vector<std::pair<std::string_view, std::string_view>> table1_variables_of_same_children();

// The label of a catalogued variable; any other name (birth_year included) is its own label.
std::string table1_variable_label(std::string_view name);
// Its domain; "other" for names not catalogued.
std::string_view table1_variable_domain(std::string_view name);
// 1 to 5 for the five named domains, 99 for "other" and any other text.
std::uint64_t table1_domain_order(std::string_view domain);

// "treated" for exposed rows, else "control"; views of static texts.
std::vector<std::string_view> table1_group_labels(std::span<const CohortRowRef> rows);

// A name not accepted for the kind fails (InvalidConfig, section
// "analysis.table1.continuous_columns" / "analysis.table1.categorical_columns"); a variable that
// no row has (index_year always has one) gives nothing.
Loaded<std::optional<ContinuousColumn>> table1_continuous_column(std::span<const CohortRowRef> rows,
                                                                 std::string_view name);
Loaded<std::optional<CategoricalColumn>> table1_categorical_column(std::span<const CohortRowRef> rows,
                                                                   std::string_view name);

// The first configured column the catalogue does not hold for its kind (continuous first), as
// table1_columns refuses it, or nothing: for the check before any stage runs.
std::optional<RegisterLoadError> unknown_table1_column(const study_config::Table1Config& settings);

// age_at_index_months, preindex_hosp_days_rate, preindex_util_total_rate; nothing otherwise.
std::optional<double> overlap_variable_value(const CohortRowRef& row, std::string_view name);

// The Table 1 options of a configuration's Table 1 settings.
study_table1::Table1Options table1_options(const study_config::Table1Config& settings);

// The columns of a configuration in configured order (continuous, then categorical); the first
// unaccepted name fails.
struct Table1Columns {
  std::vector<ContinuousColumn> continuous;
  std::vector<CategoricalColumn> categorical;
  bool empty() const noexcept { return continuous.empty() && categorical.empty(); }
};
Loaded<Table1Columns> table1_columns(std::span<const CohortRowRef> rows, const study_config::Table1Config& settings);

// Nothing without rows or buildable columns; a failed computation is InvalidConfig with section
// "analysis.table1_s1" and the statistics' text.
Loaded<std::optional<Table1Result>> summarize_table1_subset(std::span<const CohortRowRef> rows,
                                                            const study_config::Table1Config& settings);

// The largest distance between the exposed and unexposed empirical distribution functions of
// the variable's finite values; nothing when the column is not built or a side has no value.
Loaded<std::optional<double>> ks_distance_by_exposure(std::span<const CohortRowRef> rows, std::string_view name);

using DistanceMap = std::map<std::string, double>;
// For every distinct variable of balance rows whose metric_type is exactly "continuous".
template <class BalanceRow>
std::vector<std::string> sorted_continuous_variable_set(std::span<const BalanceRow> rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) {
    if (r.metric_type == "continuous") names.push_back(r.variable);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}
Loaded<std::pair<DistanceMap, DistanceMap>> continuous_ks_distances(std::span<const CohortRowRef> before,
                                                                    std::span<const CohortRowRef> after,
                                                                    std::span<const std::string> variables);

// A group's summary rows by key (variable; or variable and category), the later row winning.
std::map<std::string_view, const ContinuousSummaryRow*> continuous_rows_of_group(
    std::span<const ContinuousSummaryRow> rows, std::string_view group);
std::map<std::pair<std::string_view, std::string_view>, const CategoricalSummaryRow*> categorical_rows_of_group(
    std::span<const CategoricalSummaryRow> rows, std::string_view group);

}  // namespace pipeline_runner::analysis
