#pragma once
// The analysis dataset in wide form: one row per person and year within a matched group, with
// one Float64 column per cost key ("analysis_dataset_wide.arrow", "model_ready_costs.arrow").
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "platform/files/files.hpp"
#include "study_reporting/arrow/cohort_codes.hpp"

namespace cohort_builder_io {

using platform::files::IoError;

// Writes the table's rows in its (key) order: the 28 person and year columns, then total_cost
// when include_total_cost is set (the sum of the row's cells it has a value under, in column
// order, from -0.0), then one column per cost column of the table, named by it, holding the
// row's cell (0.0 where it has no value). With no rows nothing is written and a file an earlier
// run left at `path` is removed, so a stale table never stands beside this run's outputs.
// The 13 text columns are written dictionary-encoded, with the dictionaries of the cohort's
// text codes (group_id, index_person_id and person_id each with the person_id dictionary).
std::expected<void, IoError> write_wide_cohort_arrow(const cohort_builder_domain::PersonYearCostTable& table,
                                                     bool include_total_cost, const std::filesystem::path& path);
// The same with the codes of the table's cohort made once for several tables.
std::expected<void, IoError> write_wide_cohort_arrow(const cohort_builder_domain::PersonYearCostTable& table,
                                                     const study_reporting::arrow::CohortTextCodes& codes,
                                                     bool include_total_cost, const std::filesystem::path& path);

// The same from rows given one at a time, for tables too large to hold: `next(row)` fills the
// next row (its cells aligned with `cost_keys`, its cohort rows those of `codes`) and returns
// true, or returns false after the last. Written in record batches of at most 250,000 rows.
std::expected<void, IoError> write_wide_cohort_arrow(
    std::span<const std::string> cost_keys,
    const std::function<bool(cohort_builder_domain::PersonYearCostRowView&)>& next,
    const study_reporting::arrow::CohortTextCodes& codes, bool include_total_cost, const std::filesystem::path& path);

}  // namespace cohort_builder_io
