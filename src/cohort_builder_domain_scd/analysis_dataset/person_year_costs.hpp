#pragma once
// Person-year cost rows: the long analysis rows turned wide, one row per (group_id,
// exposure_group, index_person_id, person_id, year) with one summed cell per cost column
// ("{component}_{metric}"). The wide table takes every metric, the model-ready table the cost
// metrics only. Rows come in key order; a row's cohort fields are those of its first analysis
// row, and each cell is the left-to-right sum of its analysis rows' values in row order.
//
// The model-ready table also holds every person-year at risk that has no cost row, with every cell
// 0: each year from entry to exit of the union of the person's entries of the exposure group (the
// years the follow-up filter keeps). Means per person-year then divide by the years of follow-up,
// not by the years of use. Cost rows outside follow-up (filter off) keep their rows as before.
//
// The rows are made one person at a time from the dataset's per-person panel rows, so the wide
// table can go to its file without ever being held whole (`PersonYearRows`); the builders hold
// it in the compact `PersonYearCostTable`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"

namespace cohort_builder_domain_scd {

using cohort_builder_domain::PersonYearCostRowView;
using cohort_builder_domain::PersonYearCostTable;

// `all`: every metric (the wide table); `costs`: the cost metrics and the zero person-years at
// risk (the model-ready table).
enum class PersonYearMetrics : std::uint8_t { all, costs };

// The person-year rows of a dataset, one at a time, in key order.
class PersonYearRows {
 public:
  PersonYearRows(const AnalysisDataset& dataset, PersonYearMetrics metrics);

  // Every column name that occurs, each once, sorted byte-wise.
  const std::vector<std::string>& cost_columns() const noexcept { return columns_; }

  // Fills the next row and returns true, or returns false after the last. The row's cells stay
  // valid until the next call.
  bool next(PersonYearCostRowView& row);

 private:
  struct Local {
    bool exposed = false;
    std::int32_t year = 0;
    std::uint32_t context_row = 0;  // the entry of its first analysis row
  };
  void load_person(std::uint32_t slot);

  const AnalysisDataset* dataset_;
  bool at_risk_zeros_ = false;  // add the person-years at risk without a cost row
  std::vector<std::string> columns_;
  std::vector<std::uint32_t> column_of_measure_;  // npos: not a column of this table
  std::size_t words_ = 0;
  std::vector<std::uint32_t> persons_;  // slots with panel rows, by person_id
  std::size_t next_person_ = 0;
  std::uint32_t slot_ = 0;
  std::vector<Local> local_;          // the current person's person-years
  std::vector<std::uint32_t> order_;  // local_ in key order
  std::size_t next_local_ = 0;
  std::vector<double> cells_;           // local_.size() x columns
  std::vector<std::uint64_t> present_;  // local_.size() x words_
};

// Every metric; empty (no columns, no rows) for an empty dataset.
PersonYearCostTable build_wide_analysis_rows(const AnalysisDataset& dataset);

// The cost metrics only, with a zero row for every person-year at risk without costs; absent when
// the dataset has no cost row.
std::optional<PersonYearCostTable> build_model_ready_costs(const AnalysisDataset& dataset);

}  // namespace cohort_builder_domain_scd
