#pragma once
// The analysis dataset in wide form: one row per person and year within a matched group, with
// one Float64 column per cost key ("analysis_dataset_wide.arrow", "model_ready_costs.arrow").
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "platform/files/files.hpp"

namespace cohort_builder_io {

using platform::files::IoError;

// Writes the rows in key order: the 28 person and year columns, then total_cost (the sum of all
// of a row's costs, in the cost map's order, from -0.0) when include_total_cost is set, then one
// column per cost key in the order given, named by the key, holding the row's value under it or
// 0.0. With no rows nothing is written and a file an earlier run left at `path` is removed, so
// a stale table never stands beside this run's outputs.
std::expected<void, IoError> write_wide_cohort_arrow(
    std::span<const std::string> cost_keys,
    const std::map<cohort_builder_domain::PersonYearKey, cohort_builder_domain::PersonYearCostRow>& rows,
    bool include_total_cost, const std::filesystem::path& path);

}  // namespace cohort_builder_io
