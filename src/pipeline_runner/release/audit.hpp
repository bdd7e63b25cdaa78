#pragma once
// The audit of released counts taken together, as a reviewer with every released table would
// attack them: each masked count is an unknown whole number (at least 1 where the table shows
// every zero, since a masked 0 would have shown), every shown count a constant, and every
// relation among the counts (a unit and its total, a table's rows adding up to another table's,
// the matching arithmetic, a listed row holding someone, a printed share within its rounding) an
// equation or inequality. A count shown in several places is one unknown. The range each masked
// count can take is found by an integer programming solver. A count of 1 to the threshold whose
// range neither reaches 0 nor passes the threshold is given back; so is a count no cell shows (the
// unmatched exposed of a category: pre-match less matched) whose range is so narrow.
#include "platform/lp/lp.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

struct AuditCell {
  // The true count; NaN for an unknown of the audit's own that no table shows (a cell of the
  // person-years' cross-classification), whose value only the relations tell.
  double value = 0.0;
  bool masked = false;
  // Masked in a released table that shows every zero: a reader knows it is at least 1.
  bool at_least_one = false;
  // Its range is asked when it is 1 to the threshold; not for a table held back whole, whose
  // counts a reader never sees.
  bool target = true;
};

// sum of coefficient x cell + constant = 0 (with `at_least`, >= 0), holding on the true counts.
struct AuditRelation {
  std::vector<std::pair<std::size_t, double>> terms;
  std::string_view route;  // how a reviewer would use it, for the reasons
  bool at_least = false;
  double constant = 0.0;
};

// A count of persons that is a sum of cells (coefficient x cell), shown by no table. Its true
// value is the sum of the cells' values, or `value` where a term is a cell without one.
struct AuditDerived {
  std::vector<std::pair<std::size_t, double>> terms;
  std::string_view route;
  std::optional<double> value = std::nullopt;
};

struct AuditFinding {
  bool derived = false;
  std::size_t index = 0;  // the cell, or the derived count
  double value = 0.0;
  double low = 0.0;
  double high = 0.0;
  bool given_back = false;  // 1 to the threshold, and the range stays within it
};

// Two cells a relation makes equal (c x a - c x b = 0): one count shown twice.
bool is_twin_relation(const AuditRelation& r);

// For each of `cell_count` cells, the first cell of the count it shows: the twin relations join the
// places of one count.
std::vector<std::size_t> counts_of_cells(std::size_t cell_count, std::span<const AuditRelation> relations);

// The ranges of every masked count and derived count from 1 to `min_cell`. A true zero is taken
// as known: a reviewer may learn it from a note or a ratio bound, and it is no person's count.
// With `first_only`, the search stops at the first count given back that `settled` (derived,
// index) does not hold: what a round of masking needs; `first` (derived, index) is then asked
// before the others.
// `protected_counts` (derived, index), with `first_only`: counts found protected in an earlier round
// of the same masking, which are not asked again (masking more only lets a count take more values,
// so a protected count stays protected), and to which the counts found protected now are added.
std::expected<std::vector<AuditFinding>, platform::lp::LpError> audit_counts(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    std::uint64_t min_cell, bool first_only = false, const std::set<std::pair<bool, std::size_t>>* settled = nullptr,
    std::optional<std::pair<bool, std::size_t>> first = std::nullopt,
    std::set<std::pair<bool, std::size_t>>* protected_counts = nullptr);

// Of the cells `asked`, those that hold no one at any point of the relations: a count shown as 0,
// or one the relations keep at 0 (the groups a table shows adding up to its whole leave none for
// the others). Asked of the relaxation: where it holds no one, no whole point does.
std::expected<std::vector<bool>, platform::lp::LpError> empty_counts(std::span<const AuditCell> cells,
                                                                     std::span<const AuditRelation> relations,
                                                                     std::span<const AuditDerived> derived,
                                                                     std::span<const std::size_t> asked);

// The range of the masked count `index` (or, with `is_derived`, the derived count) under the
// relations; none when it is known.
std::expected<std::optional<platform::lp::Range>, platform::lp::LpError> count_range(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    bool is_derived, std::size_t index);

// Whether the count can lie outside `range` (below its low or above its high) under the relations:
// with [1, min_cell], whether masking more has protected a count given back; with its range before,
// whether masking more has widened it. None when the solver gave up.
std::expected<std::optional<bool>, platform::lp::LpError> reaches_beyond(std::span<const AuditCell> cells,
                                                                         std::span<const AuditRelation> relations,
                                                                         std::span<const AuditDerived> derived,
                                                                         bool is_derived, std::size_t index,
                                                                         platform::lp::Range range);

// The relations that hold the count `index` (or the derived count) where it is: those binding its
// largest and smallest values in the relaxation, as indices into `relations`. Where a count is
// given back, a shown count among their terms is what to mask with it.
std::expected<std::vector<std::size_t>, platform::lp::LpError> holding_relations(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    bool is_derived, std::size_t index);

}  // namespace pipeline_runner
