#pragma once
// What each column of one of our tables holds, declared once beside the table's row descriptor,
// so the release screening hides small counts and what gives them back, and nothing else:
// labels stay, and a share, mean or SMD is hidden only with the count it was computed from.
//
// A wide table declares a kind per column. A long table names each record's measure in its
// statistic column; its value columns take the kind its statistic names. The records (or, for a
// long table, the records sharing their label cells) of one variable, category and group form a
// unit: the persons that unit's counts count and its statistics are computed over.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::csv_rows {

enum class ReleaseKind : std::uint8_t {
  count,      // persons, rows or events
  share,      // a share or proportion of a count of the unit, or of its group size (see base)
  statistic,  // computed over persons: SMD, ratio, rate, mean, total, median, quantile, min, max
  label,      // names the record: variable, category, group, metric; never hidden
  value,      // a long table's value column: its kind is the one its statistic names
  other,      // neither: flags, settings, free text
};

// A share with this base is a fraction of its group's size, not of a count beside it: the
// release shows the group size elsewhere, so the share is screened as the count it stands for.
inline constexpr std::string_view kGroupSizeBase = "group size";

// What a shown share is a fraction of, for the audit of the released tables, which reads it as the
// interval its printed digits allow around its numerator over its denominator (the numerator:
// `base`, or the count a text "n (p%)" holds).
enum class ShareOf : std::uint8_t {
  unit,         // counts of its own unit, which hide it with any one of them: it tells nothing more
  column_sum,   // the sum of `base` over the records agreeing on every label but the category
  row,          // another record's count, as the table's `shares_of_rows` names it
  group_total,  // the group's size on a record of its own (a text's "n (p%)" of a group)
  // a share of `base`, its denominator, whose numerator no column shows (the rows with a cost):
  // with `base`, the count it stands for and the rest of `base` are counts, audited as such
  count_not_shown,
};

// How a quantile picks the values it is made of from the n sorted values of its unit: a quantile
// shows only where enough values lie below and above those, else it would tell a person's own.
enum class QuantileRule : std::uint8_t {
  none,          // not a quantile
  interpolated,  // between the values at ranks floor(p (n - 1)) and ceil(p (n - 1)), from rank 0
  nearest_rank,  // the value at rank ceil(p n), counting from 1 (the first for p = 0)
  middle,        // the middle value, or the mean of the two middle values
};

// What a column says of costs. The audit of the released costs reads every figure of costs as a
// linear relation among the costs of the persons it sums (money_audit); a figure it cannot relate
// to the others sends its table to review.
enum class Money : std::uint8_t {
  none,       // no cost
  figure,     // a cost total, a mean of costs, a share of a cost total, a difference or ratio of two
  companion,  // a cost statistic no sum stands for (a median, a mean's limits, a model's error or
              // prediction of costs): masked with the figures of its record
};

struct ReleaseColumn {
  std::string_view name;  // the header (or, among a long table's statistics, the statistic name)
  ReleaseKind kind;
  // A count that is the unit's or group's total (a denominator): the other counts sum to it.
  bool total = false;
  // The group whose persons this column covers, when the groups stand side by side in columns.
  std::string_view group = {};
  // A statistic comparing groups (an SMD, a variance ratio) names its comparison; a count of a
  // group names the comparison it takes part in. Empty on both sides matches every group.
  std::string_view comparison = {};
  bool across_groups = false;  // a statistic computed over every group of its variable and category
  // A share: the count it is a fraction of, or kGroupSizeBase; a ratio: the count it divides by.
  std::string_view base = {};
  // A count of persons the unit's statistics leave out (those with the value missing): hiding
  // it hides none of them.
  bool outside_statistics = false;
  // Free text whose "group=N" counts count persons of the named group out of its size (the
  // group's total row): a count whose complement to the size is small gives that one back.
  bool counts_of_groups = false;
  // A statistic over the persons the unit's count of this name counts, whose total is not shown:
  // hidden with that count when it is under 100 (few counts near it would fit the statistic as
  // printed), not when a larger count is hidden only so that another count does not come back.
  std::string_view over = {};
  // One person's own value (a smallest or largest value): never in a released copy.
  bool never_released = false;
  // Counts the persons behind the unit's magnitudes (a cost total, mean, median or share): with
  // 1 to the threshold of them, those would tell a person's own value, so they are hidden. The
  // count itself serves the screening only and is never released.
  bool contributors = false;
  ShareOf share_of = ShareOf::unit;
  // A quantile of the values of the persons its unit's count `over` counts, at `probability` (a
  // table's `percentile_column`, when it has one, gives it record by record).
  QuantileRule quantile = QuantileRule::none;
  double probability = 0.0;
  // A mean (or a rate per person): the count whose rows or persons it is taken over, a column (or
  // long-table statistic) of its unit, or kCountElsewhere. With a total the release shows, the mean
  // gives that count back, so the audit of the released tables reads it as the count's.
  std::string_view per = {};
  // A quantity of a fitted model or its chain (an estimate, a prediction, a fit or convergence
  // measure): no person's value and no count of persons stands behind it.
  bool model = false;
  Money money = Money::none;
};

// A mean taken over a count another table shows (the component table's cost per person of the
// group and year, which the annual table counts).
inline constexpr std::string_view kCountElsewhere = "a count of another table";

// A row's statistics computed from the counts of other rows of its table (a mean number of
// controls per matched child): hidden with any of them, since with the others they give it back.
struct ReleaseRatio {
  std::string_view row;
  std::span<const std::string_view> of;
};

// A record's share whose denominator is another record's count (the implementation table's
// percentages of the eligible or of the matched exposed).
struct ReleaseShareOf {
  std::string_view row;
  std::string_view of;
};

// Rows whose counts sum to another row's count: total = sum of weight x part, each row named by
// its label text (a long table without labels: its statistic name).
struct ReleaseSum {
  std::string_view total;
  std::span<const std::string_view> parts;
  std::span<const std::uint32_t> weights;  // empty: every weight is 1
};

struct ReleaseTable {
  std::span<const ReleaseColumn> columns;               // every header, in order
  std::span<const ReleaseColumn> statistics = {};       // a long table: statistic name -> kind
  std::string_view statistic_column = {};               // a long table: the column naming the measure
  std::string_view group_column = {};                   // the label naming the group
  std::string_view category_column = {};                // the label whose values split a variable
  std::span<const ReleaseSum> sums = {};                // rows adding up to other rows
  std::span<const ReleaseRatio> ratios = {};            // rows dividing other rows
  std::span<const ReleaseShareOf> shares_of_rows = {};  // shares over another row's count
  // A record is written only when these counts of it count someone: their sum is at least 1 (a
  // stratum or index year and region that no one has is not listed).
  std::span<const std::string_view> listed = {};
  // A long table: the kind of a statistic `statistics` does not name; `value` leaves it to the
  // general rules, `count` holds every other measure a count.
  ReleaseKind undeclared_statistic = ReleaseKind::value;
  // The label whose values split one total into magnitudes shown side by side (components of a
  // group's cost, a year's groups): the rows agreeing on every other label form a family, and
  // its members' shares or its shown total give one hidden member back from the others.
  std::string_view magnitude_split = {};
  // The label giving each record's percentile (0 to 100) of its quantile columns.
  std::string_view percentile_column = {};
};

// Short forms for the declarations.
namespace release {
constexpr ReleaseColumn label(std::string_view name) { return {name, ReleaseKind::label}; }
constexpr ReleaseColumn count(std::string_view name) { return {name, ReleaseKind::count}; }
constexpr ReleaseColumn total(std::string_view name) { return {name, ReleaseKind::count, true}; }
constexpr ReleaseColumn missing_count(std::string_view name) {
  return {name, ReleaseKind::count, false, {}, {}, false, {}, true};
}
constexpr ReleaseColumn share(std::string_view name, std::string_view base) {
  return {name, ReleaseKind::share, false, {}, {}, false, base};
}
constexpr ReleaseColumn statistic(std::string_view name) { return {name, ReleaseKind::statistic}; }
// A statistic over the persons of the count `count` of its unit (see ReleaseColumn::over).
constexpr ReleaseColumn statistic_over(std::string_view name, std::string_view count) {
  return {name, ReleaseKind::statistic, false, {}, {}, false, {}, false, false, count};
}
// A quantile at `probability` of the values of the persons the unit's count `count` counts.
constexpr ReleaseColumn quantile_over(std::string_view name, std::string_view count, QuantileRule rule,
                                      double probability = 0.0) {
  return {.name = name, .kind = ReleaseKind::statistic, .over = count, .quantile = rule, .probability = probability};
}
// A statistic divided by the count `base` of its unit, left empty when that count is 0: the empty
// cell tells the count, so it is hidden with it.
constexpr ReleaseColumn ratio_of(std::string_view name, std::string_view base) {
  return {name, ReleaseKind::statistic, false, {}, {}, false, base};
}
// A statistic comparing the groups of its variable and category (an SMD).
constexpr ReleaseColumn comparing(std::string_view name, std::string_view comparison = {}) {
  return {name, ReleaseKind::statistic, false, {}, comparison, true};
}
// A share of the sum of `base` over the records of its variable and group (a distribution).
constexpr ReleaseColumn share_of_sum(std::string_view name, std::string_view base) {
  return {name, ReleaseKind::share, false, {}, {}, false, base, false, false, {}, false, false, ShareOf::column_sum};
}
// A share of the count `base` whose numerator no column shows (see ShareOf::count_not_shown).
constexpr ReleaseColumn share_of_count(std::string_view name, std::string_view base) {
  return {name,  ReleaseKind::share,      false, {}, {}, false, base, false, false, {}, false,
          false, ShareOf::count_not_shown};
}
// A share of another record's count (ReleaseTable::shares_of_rows).
constexpr ReleaseColumn share_of_row(std::string_view name, std::string_view base) {
  return {name, ReleaseKind::share, false, {}, {}, false, base, false, false, {}, false, false, ShareOf::row};
}
// A count whose text "n (p%)" gives its share of the group's size.
constexpr ReleaseColumn count_with_percent(std::string_view name) {
  return {name, ReleaseKind::count, false, {}, {}, false, {}, false, false, {}, false, false, ShareOf::group_total};
}
constexpr ReleaseColumn other(std::string_view name) { return {name, ReleaseKind::other}; }
// A mean over the rows or persons of the count `per` (see ReleaseColumn::per).
constexpr ReleaseColumn mean_per(std::string_view name, std::string_view per) {
  return {.name = name, .kind = ReleaseKind::statistic, .per = per};
}
// A quantity of the fitted model or its chain (see ReleaseColumn::model).
constexpr ReleaseColumn model_quantity(std::string_view name) {
  return {.name = name, .kind = ReleaseKind::statistic, .model = true};
}
// A statistic that is one person's own value (the smallest or largest).
constexpr ReleaseColumn own_value(std::string_view name) {
  return {name, ReleaseKind::statistic, false, {}, {}, false, {}, false, false, {}, true};
}
// The column as a figure of costs, or as a cost statistic that goes with them (ReleaseColumn::money).
constexpr ReleaseColumn cost_figure(ReleaseColumn c) {
  c.money = Money::figure;
  return c;
}
constexpr ReleaseColumn cost_companion(ReleaseColumn c) {
  c.money = Money::companion;
  return c;
}
// The persons behind the unit's magnitudes (see ReleaseColumn::contributors).
constexpr ReleaseColumn contributors(std::string_view name) {
  return {name, ReleaseKind::statistic, false, {}, {}, false, {}, false, false, {}, true, true};
}
constexpr ReleaseColumn counts_of_groups(std::string_view name) {
  return {name, ReleaseKind::other, false, {}, {}, false, {}, false, true};
}
constexpr ReleaseColumn value(std::string_view name, std::string_view group = {}, std::string_view comparison = {}) {
  return {name, ReleaseKind::value, false, group, comparison};
}
}  // namespace release

// Two runs of declarations, one after the other: tables that share a run of columns declare it once.
template <std::size_t N, std::size_t M>
constexpr std::array<ReleaseColumn, N + M> joined(const ReleaseColumn (&head)[N], const ReleaseColumn (&tail)[M]) {
  std::array<ReleaseColumn, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = head[i];
  for (std::size_t i = 0; i < M; ++i) out[N + i] = tail[i];
  return out;
}

}  // namespace platform::csv_rows
