/*
 * Compares a table of declared columns with the columns a file has and words what is lost.
 * optional_column_gaps and lacking_stand_ins need only the column names; the reader then raises
 * Need::rows while it streams, and add_stand_in_gaps merges the needs that were met into the gaps.
 * A Need views the table's text, which must outlive it.
 */
#include "cohort_builder_common/optional_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace cohort_builder_common {

std::vector<ColumnGap> optional_column_gaps(std::span<const OptionalColumn> table,
                                            const std::function<bool(std::string_view)>& has) {
  std::vector<ColumnGap> gaps;
  for (const OptionalColumn& c : table) {
    if (c.use != ColumnUse::feeds || has(c.column)) continue;
    if (std::ranges::any_of(c.alike, has)) continue;
    const auto read = std::ranges::find_if(c.instead, has);
    if (read != c.instead.end()) {
      gaps.push_back({std::string(c.column), std::string(*read), std::string(c.instead_text)});
    } else {
      gaps.push_back({std::string(c.column), {}, std::string(c.text)});
    }
  }
  return gaps;
}

std::uint64_t StandInNeeds::rows(std::string_view column) const noexcept {
  const auto it = std::ranges::find(lacking, column, &Need::column);
  return it == lacking.end() ? 0 : it->rows;
}

StandInNeeds lacking_stand_ins(std::span<const OptionalColumn> table,
                               const std::function<bool(std::string_view)>& has) {
  StandInNeeds out;
  const auto in_table = [&](std::string_view column) {
    return std::ranges::find(table, column, &OptionalColumn::column) != table.end();
  };
  for (const OptionalColumn& c : table) {
    if (c.use != ColumnUse::stands_in || has(c.column)) continue;
    std::uint32_t had = 0;
    // Bits live in 32-bit `had`, so columns from index 32 on are ignored, as in Need::stands_for.
    for (std::size_t i = 0; i < c.instead.size() && i < 32; ++i) {
      // With A and B to stand in for, both in the table and only B in the file, had is 0b10:
      // blanks in B count, those in A do not.
      if (!in_table(c.instead[i]) || has(c.instead[i])) had |= 1U << i;
    }
    if (had != 0) out.lacking.push_back({c.column, had, 0});
  }
  return out;
}

void add_stand_in_gaps(std::span<const OptionalColumn> table, const StandInNeeds& needs, std::vector<ColumnGap>& gaps) {
  const auto position = [&](std::string_view column) {
    return std::ranges::find(table, column, &OptionalColumn::column) - table.begin();
  };
  for (const StandInNeeds::Need& need : needs.lacking) {
    if (need.rows == 0) continue;
    const auto entry = std::ranges::find(table, need.column, &OptionalColumn::column);
    if (entry == table.end()) continue;
    std::string targets;
    for (std::string_view t : entry->instead) targets += (targets.empty() ? "" : " or ") + std::string(t);
    ColumnGap gap{
        std::string(need.column), {}, fmt::format("{} row(s) with a blank {}, so {}", need.rows, targets, entry->text)};
    // Inserts before the first gap of a later table position: a need at position 2 lands between
    // gaps at 1 and 4.
    const auto at =
        std::ranges::find_if(gaps, [&](const ColumnGap& g) { return position(g.column) > position(need.column); });
    gaps.insert(at, std::move(gap));
  }
}

}  // namespace cohort_builder_common
