#pragma once
// What each optional column of a register file is to the step that reads it, declared once per
// reader in a table, so that no optional column is read without saying which of three it is:
//   feeds      - a source of the step's results. A file without it is named with what the results
//                lose (a ColumnGap "missing_column_{column}"), unless a column `alike` (giving the
//                same values) is there; when a lesser column is read `instead`, the gap names that
//                column ("fallback_column_{column}") with what reading it loses.
//   stands_in  - read only in place of the columns it names (in their place when they are absent,
//                or where their cell is blank). Where they are absent their own entries speak for
//                it; where they are there, its absence loses the rows whose cell it would have
//                filled: a file without it is named ("missing_column_{column}") with those rows
//                when it has any, and passes unnamed when it has none.
//   unused     - carried as read (or not read at all): no step computes anything from it.
// The person, record-key and year columns are no optional columns: a reader fails without them
// (or takes the year of the file's name), and counts the rows it drops for a blank one.
#include "cohort_builder_common/input_checks.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace cohort_builder_common {

enum class ColumnUse : std::uint8_t { feeds, stands_in, unused };

struct OptionalColumn {
  std::string_view column;  // the register's name of the column ("AMGROS_ADM_PRIS")
  ColumnUse use = ColumnUse::unused;
  // feeds: what the results lose without it (and without what stands in); unused: why no result
  // changes without it; stands_in: what the rows whose cell it would have filled lose without it.
  std::string_view text = {};
  // feeds with `instead`: what the results lose when a lesser column is read in its place.
  std::string_view instead_text = {};
  // feeds: columns that give the same values, so that nothing is lost when one of them is there.
  std::span<const std::string_view> alike = {};
  // feeds: the lesser columns read in its place, in order; stands_in: the columns it stands in for.
  std::span<const std::string_view> instead = {};
};

constexpr OptionalColumn feeds(std::string_view column, std::string_view loses,
                               std::span<const std::string_view> alike = {}) {
  return {column, ColumnUse::feeds, loses, {}, alike, {}};
}
constexpr OptionalColumn feeds_or(std::string_view column, std::span<const std::string_view> instead,
                                  std::string_view instead_loses, std::string_view loses) {
  return {column, ColumnUse::feeds, loses, instead_loses, {}, instead};
}
constexpr OptionalColumn stands_in(std::string_view column, std::span<const std::string_view> for_columns,
                                   std::string_view rows_lose) {
  return {column, ColumnUse::stands_in, rows_lose, {}, {}, for_columns};
}
constexpr OptionalColumn unused(std::string_view column, std::string_view why) {
  return {column, ColumnUse::unused, why, {}, {}, {}};
}

// The gaps of a file whose columns `has(column)` answers for (by the register's name; the reader
// maps it to the names its form accepts), in table order. The stand-ins are not among them: what
// their absence loses is known only once the rows are read (StandInNeeds).
std::vector<ColumnGap> optional_column_gaps(std::span<const OptionalColumn> table,
                                            const std::function<bool(std::string_view)>& has);

// The stand-ins a file lacks while it has a column they stand in for (or one of another file's),
// each with the rows that would have read it: the reader counts, in the rows it keeps, those whose
// cell the stand-in would have filled (blank, and not filled by a column read before it). A
// stand-in whose columns of the table the file lacks too is left to their entries.
struct StandInNeeds {
  struct Need {
    std::string_view column;  // the stand-in, by the register's name
    std::uint32_t had = 0;    // bit i: the file has the i-th column it stands in for (or another file does)
    std::uint64_t rows = 0;
    // Whether a row's blank cell of the i-th column it stands in for can be one it would fill.
    bool stands_for(std::size_t i) const noexcept { return i < 32 && ((had >> i) & 1U) != 0; }
  };
  std::vector<Need> lacking;  // in table order; empty for most files, so rows cost nothing
  bool empty() const noexcept { return lacking.empty(); }
  // The rows counted for `column` (0 for a stand-in the file has).
  std::uint64_t rows(std::string_view column) const noexcept;
};
StandInNeeds lacking_stand_ins(std::span<const OptionalColumn> table, const std::function<bool(std::string_view)>& has);

// Adds to `gaps` (the file's other gaps, in table order) one gap per lacking stand-in that some
// row needed: "missing_column_{column}", losing "{n} row(s) with a blank {columns it stands in
// for}, so {what those rows lose}"; the gaps stay in table order.
void add_stand_in_gaps(std::span<const OptionalColumn> table, const StandInNeeds& needs, std::vector<ColumnGap>& gaps);

// The forms a register file comes in, for the readers that tell by which names each form reads a
// declared column.
enum class FileForm : std::uint8_t { sas7bdat, csv, parquet };

}  // namespace cohort_builder_common
