#pragma once
// What each optional column of a register file is to the step that reads it, declared once per
// reader in a table, so that no optional column is read without saying which of three it is:
//   feeds      - a source of the step's results. A file without it is named with what the results
//                lose (a ColumnGap "missing_column_{column}"), unless a column `alike` (giving the
//                same values) is there; when a lesser column is read `instead`, the gap names that
//                column ("fallback_column_{column}") with what reading it loses.
//   stands_in  - read only in place of the columns it names (in their place when they are absent,
//                or where their cell is blank); their own entries speak for it, so its absence alone
//                loses nothing the file's other columns give.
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
  // changes without it; stands_in: empty.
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
constexpr OptionalColumn stands_in(std::string_view column, std::span<const std::string_view> for_columns) {
  return {column, ColumnUse::stands_in, {}, {}, {}, for_columns};
}
constexpr OptionalColumn unused(std::string_view column, std::string_view why) {
  return {column, ColumnUse::unused, why, {}, {}, {}};
}

// The gaps of a file whose columns `has(column)` answers for (by the register's name; the reader
// maps it to the names its form accepts), in table order.
std::vector<ColumnGap> optional_column_gaps(std::span<const OptionalColumn> table,
                                            const std::function<bool(std::string_view)>& has);

}  // namespace cohort_builder_common
