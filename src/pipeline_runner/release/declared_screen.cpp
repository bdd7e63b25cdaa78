#include "pipeline_runner/release/declared_screen.hpp"

#include "pipeline_runner/release/export_rules.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <tuple>

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

using platform::csv_rows::ReleaseColumn;
using platform::csv_rows::ReleaseKind;

constexpr char kSeparator = '\x1f';
// Enumerating the solutions of the declared sums stops here; beyond it the hidden counts are
// taken as not given back (the sums then leave too many of them open to be found by hand).
constexpr std::uint64_t kMaxSolverSteps = 4'000'000;

// A share printed to 3 decimals lies within half a unit of the third of the true share; a little
// more room covers the binary rounding of both.
constexpr double kHalfThirdDecimal = 0.0005;
constexpr double kHalfSecondDecimal = 0.005;
constexpr double kRoundingSlack = 1e-9;

// The routes of a table's own relations, for the audit's reasons.
constexpr std::string_view kCountsAddUp = "the counts of one table adding up";
constexpr std::string_view kListedRecord = "a listed record counts someone";

// A shown share, SMD or KS distance is written to 3 decimals and any other statistic to 2: the
// digits beyond those would tell the count a statistic was divided by.
enum Plan : std::uint8_t { keep = 0, hide = 1, hide_counts_in_text = 2, round_3 = 3, round_2 = 4 };

bool rounds(std::uint8_t plan) { return plan == Plan::round_3 || plan == Plan::round_2; }

// A count of no one in text ("exposed=0"): the rule is about persons, so it stays.
bool is_zero_count(std::string_view digits) {
  const auto v = parse_decimal_comma_number(digits);
  return v && *v == 0.0;
}

// The cell at publication precision; text that is no finite number stays as it is.
void write_rounded(std::string_view cell, int decimals, std::string& out) {
  const auto v = parse_decimal_comma_number(cell);
  const std::string_view digits = platform::text::trim(cell);
  const std::size_t point = digits.find_first_of(".,");
  const bool precise_enough =
      digits.find_first_of("eE") == std::string_view::npos &&
      (point == std::string_view::npos || digits.size() - point - 1 <= static_cast<std::size_t>(decimals));
  if (!v || !std::isfinite(*v) || precise_enough) {
    out.assign(cell);
    return;
  }
  const double scale = decimals == 3 ? 1000.0 : 100.0;
  double rounded = std::round(*v * scale) / scale;
  if (rounded == 0.0) rounded = 0.0;  // no "-0"
  out = fmt::format("{}", rounded);
}

// The smallest denominator q with p = k / q, within what a shortest double keeps of a fraction
// of a group of up to ten million persons: the continued-fraction convergents of p.
std::optional<std::uint64_t> fraction_denominator(double p) {
  if (!std::isfinite(p) || p < 0.0 || p > 1.0) return std::nullopt;
  double x = p;
  double h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(x);
    const double h2 = a * h1 + h0;
    const double k2 = a * k1 + k0;
    if (k2 > 1e7) return std::nullopt;
    if (std::fabs(p - h2 / k2) <= 1e-15) return static_cast<std::uint64_t>(k2);
    const double frac = x - a;
    if (frac <= 0.0) return static_cast<std::uint64_t>(k2);
    x = 1.0 / frac;
    h0 = h1;
    h1 = h2;
    k0 = k1;
    k1 = k2;
  }
  return std::nullopt;
}

const ReleaseColumn* find_column(std::span<const ReleaseColumn> columns, std::string_view name) {
  const auto it = std::ranges::find(columns, name, &ReleaseColumn::name);
  return it == columns.end() ? nullptr : &*it;
}

// A statistic our declarations do not name: judged as the heuristics would.
const ReleaseColumn* fallback_statistic(std::string_view statistic) {
  static constexpr ReleaseColumn kCount{"", ReleaseKind::count};
  static constexpr ReleaseColumn kShare{"", ReleaseKind::share};
  static constexpr ReleaseColumn kStatistic{"", ReleaseKind::statistic};
  if (is_count_statistic(statistic)) return &kCount;
  if (is_share_text(statistic)) return &kShare;
  return &kStatistic;
}

const ReleaseColumn* undeclared_statistic(ReleaseKind kind, std::string_view statistic) {
  static constexpr ReleaseColumn kCount{"", ReleaseKind::count};
  return kind == ReleaseKind::count ? &kCount : fallback_statistic(statistic);
}

// The ranks (from 0) of the lowest and highest of the n sorted values a quantile at `p` is made of,
// computed as the tables compute them; none for no values or no probability.
std::optional<std::pair<std::uint64_t, std::uint64_t>> quantile_ranks(platform::csv_rows::QuantileRule rule, double p,
                                                                      std::uint64_t n) {
  using platform::csv_rows::QuantileRule;
  if (n == 0 || std::isnan(p)) return std::nullopt;
  const double count = static_cast<double>(n);
  switch (rule) {
    case QuantileRule::interpolated: {
      if (n == 1) return std::pair<std::uint64_t, std::uint64_t>(0, 0);
      const double h = std::clamp(p, 0.0, 1.0) * (count - 1.0);
      return std::pair(static_cast<std::uint64_t>(std::floor(h)), static_cast<std::uint64_t>(std::ceil(h)));
    }
    case QuantileRule::nearest_rank: {
      const double rank = std::max(1.0, std::ceil(count * p));
      const std::uint64_t at = std::min(static_cast<std::uint64_t>(std::min(rank, count)) - 1, n - 1);
      return std::pair(at, at);
    }
    case QuantileRule::middle:
      if (n % 2 == 1) return std::pair((n - 1) / 2, (n - 1) / 2);
      return std::pair(n / 2 - 1, n / 2);
    case QuantileRule::none:
      break;
  }
  return std::nullopt;
}

bool is_count_cell(ReleaseKind kind, bool group_share) { return kind == ReleaseKind::count || group_share; }

// The word before the "=" that precedes a count at `offset` of free text: the group it counts.
std::string_view group_before(std::string_view text, std::size_t offset) {
  const std::size_t end = offset - 1;
  std::size_t from = end;
  while (from > 0 && (std::isalnum(static_cast<unsigned char>(text[from - 1])) != 0 || text[from - 1] == '_')) --from;
  return text.substr(from, end - from);
}

}  // namespace

DeclaredScreen::DeclaredScreen(const platform::csv_rows::ReleaseTable& table, std::span<const std::string> header,
                               std::uint64_t min_cell, const StageHides* stage)
    : table_(table), header_(header.begin(), header.end()), min_cell_(min_cell) {
  if (stage != nullptr) {
    stage_ = *stage;
    steps_.group_sizes = stage->group_sizes;
  }
  declared_.reserve(header_.size());
  for (const std::string& h : header_) declared_.push_back(find_column(table_.columns, h));
}

void DeclaredScreen::add(const platform::csv::Record& record) {
  const std::size_t row = rows_.size();
  indices_.push_back(record.index);
  std::vector<std::string>& fields = rows_.emplace_back();
  fields.reserve(record.size());
  for (std::size_t i = 0; i < record.size(); ++i) fields.emplace_back(record[i]);
  plan_.emplace_back(record.size(), Plan::keep);
  const std::size_t n = std::min(fields.size(), declared_.size());

  std::string variable;
  std::string category;
  std::string group_cell;
  std::string label;
  std::string_view statistic;
  bool labelled = false;
  std::optional<double> percentile;  // the record's percentile label, for its quantiles
  for (std::size_t c = 0; c < n; ++c) {
    const ReleaseColumn* d = declared_[c];
    if (d == nullptr || d->kind != ReleaseKind::label) continue;
    const std::string_view cell = fields[c];
    if (!table_.percentile_column.empty() && d->name == table_.percentile_column) {
      percentile = parse_decimal_comma_number(cell);
    }
    if (!table_.statistic_column.empty() && d->name == table_.statistic_column) {
      statistic = cell;
      continue;
    }
    labelled = true;
    if (!label.empty()) label.push_back(kSeparator);
    label.append(cell);
    if (d->name == table_.category_column) {
      category = cell;
    } else if (d->name == table_.group_column) {
      group_cell = cell;
    } else {
      variable.append(cell);
      variable.push_back(kSeparator);
    }
  }
  const bool long_table = !table_.statistic_column.empty();
  // A record is a unit of its own in a wide table and in a long table without labels.
  const bool own_unit = !long_table || !labelled;
  if (!labelled) label = statistic;

  for (std::size_t c = 0; c < n; ++c) {
    const ReleaseColumn* d = declared_[c];
    if (d == nullptr || d->kind == ReleaseKind::label) continue;
    const std::string_view text = fields[c];
    const ReleaseColumn* s = d;
    if (d->kind == ReleaseKind::value) {
      s = find_column(table_.statistics, statistic);
      if (s == nullptr) s = undeclared_statistic(table_.undeclared_statistic, statistic);
    }
    // An empty cell says nothing, except a ratio's, which is empty when its count is 0, an SMD's,
    // which is empty when no group varies (every share 0 or 1), and a share of a group's size,
    // which is empty when the group has no one in the category.
    const bool group_share = s->kind == ReleaseKind::share && s->base == platform::csv_rows::kGroupSizeBase;
    const bool empty_ratio = s->kind == ReleaseKind::statistic && (!s->base.empty() || s->across_groups);
    const bool empty = platform::text::trim(text).empty();
    // Any other empty statistic may still tell what a masked count hides (a standard deviation is
    // empty over one value): it is a cell, masked with its unit, unless its column is empty in
    // every record (not computed in this run), which tells nothing.
    const bool blank = empty && !empty_ratio && !group_share;
    if (blank && ((s->kind != ReleaseKind::statistic && s->kind != ReleaseKind::share) || s->contributors ||
                  s->never_released)) {
      continue;
    }
    if (s->kind == ReleaseKind::other || s->kind == ReleaseKind::value || s->kind == ReleaseKind::label) {
      // Free text may still carry a count: "2 (6.2%)" is hidden whole, "exposed=2" in part.
      if (const auto k = count_in_text(text); k && *k >= 1 && *k <= min_cell_) {
        plan_[row][c] = Plan::hide;
        text_count_rows_.push_back(row);
        text_count_columns_.push_back(c);
        continue;
      }
      small_counts_in_text(text, min_cell_, spans_);
      std::erase_if(spans_, [&](const TextSpan& s) { return is_zero_count(text.substr(s.offset, s.size)); });
      if (!spans_.empty()) {
        plan_[row][c] = Plan::hide_counts_in_text;
        text_spans_[{row, c}] = spans_;
        text_count_columns_.push_back(c);
        if (d->counts_of_groups) {
          // A few persons of one group: that group's statistics on the row go, the others' stay.
          for (const TextSpan& s : spans_) small_groups_in_text_.emplace_back(row, group_before(text, s.offset));
        } else {
          text_count_rows_.push_back(row);
        }
      }
      if (d->counts_of_groups) group_texts_.emplace_back(row, c);
      continue;
    }
    Cell cell;
    cell.row = row;
    cell.column = c;
    cell.kind = s->kind;
    cell.total = s->total;
    cell.across = s->across_groups;
    cell.group_share = group_share;
    cell.outside_statistics = s->outside_statistics;
    cell.comparison = !d->comparison.empty() ? d->comparison : s->comparison;
    cell.measure = s->name;
    cell.over = s->over;
    cell.spec = s;
    cell.never_released = s->never_released;
    cell.blank = blank;
    if (s->quantile != platform::csv_rows::QuantileRule::none && !blank) {
      cell.quantile = s->quantile;
      cell.probability = table_.percentile_column.empty()
                             ? s->probability
                             : percentile.value_or(std::numeric_limits<double>::quiet_NaN()) / 100.0;
    }
    cell.contributors = s->contributors;
    const std::string group = !d->group.empty() ? std::string(d->group) : group_cell;
    if (cell.kind == ReleaseKind::count) {
      cell.number = parse_decimal_comma_number(text);
      if (!cell.number) {
        if (const auto k = count_in_text(text)) cell.number = static_cast<double>(*k);
      }
    } else if (cell.group_share) {
      cell.number = empty ? std::optional<double>(0.0) : parse_decimal_comma_number(text);
    } else if (cell.contributors) {
      cell.number = parse_decimal_comma_number(text);
    } else if (cell.kind == ReleaseKind::statistic) {
      cell.magnitude = parse_decimal_comma_number(text);
    }
    if (cell.number && !std::isfinite(*cell.number)) cell.number.reset();
    // A count or share that is no number ("NA") hides nothing.
    if (is_count_cell(cell.kind, cell.group_share) && !cell.number) continue;

    std::string key = own_unit ? "#" + std::to_string(row) : variable + kSeparator + category + kSeparator + group_cell;
    key.push_back('\x1e');
    key.append(group);
    auto [it, inserted] = unit_index_.try_emplace(std::move(key), units_.size());
    if (inserted) units_.push_back({variable, category, group, label, {}});
    cell.unit = it->second;
    if (cell.kind == ReleaseKind::share || cell.across) {
      plan_[row][c] = Plan::round_3;
    } else if (cell.kind == ReleaseKind::statistic) {
      plan_[row][c] = Plan::round_2;
    }
    units_[cell.unit].cells.push_back(cells_.size());
    cells_.push_back(cell);
  }
}

void DeclaredScreen::set_group_size(std::string_view column, double size) {
  steps_.group_sizes.emplace_back(column, size);
}

void DeclaredScreen::count_group_shares() {
  // Per column, the group size every share of it is a fraction of: the size another table shows
  // when every share is a whole count of it, else the least common multiple of the shares'
  // smallest denominators (it divides the true size, so it only hides more).
  std::map<std::size_t, std::uint64_t> sizes;
  std::map<std::size_t, bool> unknown;
  std::map<std::size_t, double> shown;
  for (const auto& [column, size] : steps_.group_sizes) {
    const auto at = std::ranges::find(header_, column);
    if (at != header_.end()) shown[static_cast<std::size_t>(at - header_.begin())] = size;
  }
  for (const Cell& cell : cells_) {
    const auto s = shown.find(cell.column);
    if (!cell.group_share || s == shown.end()) continue;
    const double k = *cell.number * s->second;
    if (std::fabs(k - std::round(k)) > 1e-6) shown.erase(s);
  }
  for (Cell& cell : cells_) {
    if (!cell.group_share || !shown.contains(cell.column)) continue;
    cell.group_size = shown[cell.column];
    cell.number = std::round(*cell.number * *cell.group_size);
  }
  for (const Cell& cell : cells_) {
    if (!cell.group_share || shown.contains(cell.column)) continue;
    auto& size = sizes.try_emplace(cell.column, 1).first->second;
    const auto q = fraction_denominator(*cell.number);
    if (!q) {
      unknown[cell.column] = true;
      continue;
    }
    const std::uint64_t l = std::lcm(size, *q);
    if (l > 10'000'000) {
      unknown[cell.column] = true;
    } else {
      size = l;
    }
  }
  for (Cell& cell : cells_) {
    if (!cell.group_share || shown.contains(cell.column)) continue;
    if (unknown[cell.column]) {
      // No group size explains the shares: every share that is not 0 or 1 is taken as small.
      const double p = *cell.number;
      cell.number = p == 0.0 ? 0.0 : p == 1.0 ? std::numeric_limits<double>::max() : 1.0;
      continue;
    }
    const double n = static_cast<double>(sizes[cell.column]);
    cell.group_size = n;
    cell.number = std::round(*cell.number * n);
  }
}

namespace {

// Orders the cells a secondary hiding may take: the smallest count first, then by category and
// group text, so tables holding the same counts choose alike.
struct Candidate {
  double number;
  std::string_view category;
  std::string_view group;
  std::size_t cell;
  bool operator<(const Candidate& o) const {
    return std::tie(number, category, group, cell) < std::tie(o.number, o.category, o.group, o.cell);
  }
};

}  // namespace

std::optional<std::size_t> DeclaredScreen::smallest_shown(std::span<const std::size_t> cells) const {
  std::optional<Candidate> best;
  for (std::size_t i : cells) {
    const Cell& c = cells_[i];
    // A zero counts no one: hiding it protects nothing.
    if (c.hidden || *c.number < 0.5) continue;
    const Candidate cand{*c.number, units_[c.unit].category, units_[c.unit].group, i};
    if (!best || cand < *best) best = cand;
  }
  if (!best) return std::nullopt;
  return best->cell;
}

std::map<std::string_view, std::size_t> DeclaredScreen::group_total_cells() const {
  std::map<std::string_view, std::size_t> cells;
  for (const Unit& unit : units_) {
    const bool only_total = std::ranges::all_of(
        unit.cells, [&](std::size_t i) { return cells_[i].kind != ReleaseKind::count || cells_[i].total; });
    if (!only_total) continue;
    for (std::size_t i : unit.cells) {
      if (cells_[i].total) cells[unit.group] = i;
    }
  }
  return cells;
}

std::map<std::string_view, double> DeclaredScreen::group_totals() const {
  std::map<std::string_view, double> totals;
  for (const auto& [group, i] : group_total_cells()) {
    if (known(i)) totals[group] = *cells_[i].number;
  }
  return totals;
}

bool DeclaredScreen::hide_complements() {
  // Families of counts that add up to a total the release shows: the counts of a unit that has
  // a total of its own, the categories of a variable within a group, and a missing count with
  // the count of persons with a value (their sum, the group size, is shown in other tables).
  struct Family {
    std::vector<std::size_t> cells;
    std::optional<double> total;
    bool missing = false;
  };
  std::vector<Family> families;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> by_variable;
  // A group's size shown on a row of its own (the manuscript's index episodes) is the total of
  // every variable of that group.
  const std::map<std::string_view, double> totals_of_groups = group_totals();
  for (const Unit& unit : units_) {
    std::vector<std::size_t> parts;
    std::optional<double> total;
    for (std::size_t i : unit.cells) {
      const Cell& c = cells_[i];
      if (!is_count_cell(c.kind, c.group_share)) continue;
      if (c.total) {
        if (known(i)) total = c.number;
      } else {
        parts.push_back(i);
        if (c.group_size) total = c.group_size;
      }
    }
    if (parts.size() >= 2 && std::ranges::any_of(parts, [&](std::size_t i) { return cells_[i].outside_statistics; })) {
      families.push_back({parts, total, true});
    } else if (parts.size() >= 2 && std::ranges::any_of(unit.cells, [&](std::size_t i) { return cells_[i].total; })) {
      families.push_back({parts, total});
    } else if (parts.size() == 1 && !table_.category_column.empty()) {
      auto [it, inserted] = by_variable.try_emplace({unit.variable, unit.group}, families.size());
      if (inserted) families.emplace_back();
      families[it->second].cells.push_back(parts.front());
      if (total) families[it->second].total = total;
    }
  }
  for (Family& f : families) {
    if (f.cells.size() < 2) continue;
    if (!f.total) {
      if (const auto it = totals_of_groups.find(units_[cells_[f.cells.front()].unit].group);
          it != totals_of_groups.end()) {
        f.total = it->second;
      }
    }
    std::size_t hidden = 0;
    double shown_sum = 0.0;
    for (std::size_t i : f.cells) {
      if (!known(i)) {
        ++hidden;
      } else {
        shown_sum += *cells_[i].number;
      }
    }
    if (hidden == 0) continue;
    // One hidden count is the total less the others; several that the total leaves at zero are
    // all zero.
    const bool determined = hidden == 1 || (f.total && std::fabs(*f.total - shown_sum) < 0.5);
    if (!determined) continue;
    if (const auto next = smallest_shown(f.cells)) {
      cells_[*next].hidden = true;
      if (f.missing && !cells_[*next].outside_statistics) cells_[*next].keeps_statistics = true;
      return true;
    }
  }
  return false;
}

std::optional<std::size_t> DeclaredScreen::count_cell_of(std::string_view label) const {
  for (const Unit& unit : units_) {
    if (unit.label != label) continue;
    for (std::size_t i : unit.cells) {
      if (cells_[i].kind == ReleaseKind::count) return i;
    }
  }
  return std::nullopt;
}

bool DeclaredScreen::hide_sums() {
  struct Equation {
    std::size_t total;
    std::vector<std::pair<std::size_t, std::uint64_t>> parts;  // cell, weight
  };
  const auto count_of = [&](std::string_view label) { return count_cell_of(label); };
  std::vector<Equation> equations;
  for (const platform::csv_rows::ReleaseSum& sum : table_.sums) {
    const auto total = count_of(sum.total);
    if (!total) continue;
    Equation e{*total, {}};
    bool complete = true;
    for (std::size_t p = 0; p < sum.parts.size(); ++p) {
      const auto part = count_of(sum.parts[p]);
      if (!part) {
        complete = false;
        break;
      }
      e.parts.emplace_back(*part, sum.weights.empty() ? 1u : sum.weights[p]);
    }
    if (complete && !e.parts.empty()) equations.push_back(std::move(e));
  }
  const auto parts_of = [&](const Equation& e) {
    std::vector<std::size_t> out;
    for (const auto& [cell, w] : e.parts) out.push_back(cell);
    return out;
  };
  // A hidden total whose parts all show is their sum.
  for (const Equation& e : equations) {
    if (known(e.total)) continue;
    if (std::ranges::all_of(e.parts, [&](const auto& p) { return known(p.first); })) {
      if (const auto next = smallest_shown(parts_of(e))) {
        cells_[*next].hidden = true;
        return true;
      }
    }
  }
  // The hidden parts under the equations whose totals show: every non-negative integer solution,
  // by brute force; a part with one value in all of them is given back.
  std::vector<std::size_t> unknowns;
  std::vector<const Equation*> usable;
  for (const Equation& e : equations) {
    if (!known(e.total)) continue;
    bool any = false;
    for (const auto& [cell, w] : e.parts) {
      if (known(cell)) continue;
      any = true;
      if (std::ranges::find(unknowns, cell) == unknowns.end()) unknowns.push_back(cell);
    }
    if (any) usable.push_back(&e);
  }
  if (unknowns.empty()) return false;
  // Each equation as: sum of weight x unknown = rest.
  struct Row {
    std::vector<std::uint64_t> weights;  // by unknown
    double rest = 0;
    const Equation* source = nullptr;
  };
  std::vector<Row> system;
  for (const Equation* e : usable) {
    Row r;
    r.source = e;
    r.weights.assign(unknowns.size(), 0);
    r.rest = *cells_[e->total].number;
    for (const auto& [cell, w] : e->parts) {
      if (!known(cell)) {
        r.weights[static_cast<std::size_t>(std::ranges::find(unknowns, cell) - unknowns.begin())] += w;
      } else {
        r.rest -= static_cast<double>(w) * *cells_[cell].number;
      }
    }
    // Shown parts above their total: the rows do not add up as declared, nothing follows.
    if (r.rest >= -0.5) system.push_back(std::move(r));
  }
  // Whether the equations of `subset` leave some hidden part one value only; none when they have
  // no solution (the rows do not add up as declared in this run) or are too wide to search.
  const auto gives_back = [&](std::span<const std::size_t> subset) -> std::optional<bool> {
    std::vector<std::size_t> vars;
    for (std::size_t u = 0; u < unknowns.size(); ++u) {
      if (std::ranges::any_of(subset, [&](std::size_t e) { return system[e].weights[u] > 0; })) vars.push_back(u);
    }
    std::vector<std::int64_t> bound(vars.size(), 0);
    for (std::size_t v = 0; v < vars.size(); ++v) {
      std::optional<std::int64_t> b;
      for (std::size_t e : subset) {
        const std::uint64_t w = system[e].weights[vars[v]];
        if (w == 0) continue;
        const std::int64_t q = std::llround(system[e].rest) / static_cast<std::int64_t>(w);
        b = b ? std::min(*b, q) : q;
      }
      bound[v] = b.value_or(0);
    }
    std::vector<double> left;
    for (std::size_t e : subset) left.push_back(system[e].rest);
    std::vector<std::int64_t> value(vars.size(), 0);
    std::vector<std::optional<std::int64_t>> seen(vars.size());
    std::vector<bool> varies(vars.size(), false);
    std::uint64_t steps = 0;
    bool gave_up = false;
    bool solved_any = false;
    const auto search = [&](auto&& self, std::size_t v) -> void {
      if (gave_up) return;
      if (++steps > kMaxSolverSteps) {
        gave_up = true;
        return;
      }
      if (v == vars.size()) {
        if (std::ranges::any_of(left, [](double l) { return std::fabs(l) >= 0.5; })) return;
        solved_any = true;
        for (std::size_t i = 0; i < vars.size(); ++i) {
          if (!seen[i]) {
            seen[i] = value[i];
          } else if (*seen[i] != value[i]) {
            varies[i] = true;
          }
        }
        return;
      }
      for (std::int64_t x = 0; x <= bound[v]; ++x) {
        bool over = false;
        for (std::size_t k = 0; k < subset.size(); ++k) {
          left[k] -= static_cast<double>(system[subset[k]].weights[vars[v]]) * static_cast<double>(x);
          if (left[k] < -0.5) over = true;
        }
        value[v] = x;
        if (!over) self(self, v + 1);
        for (std::size_t k = 0; k < subset.size(); ++k) {
          left[k] += static_cast<double>(system[subset[k]].weights[vars[v]]) * static_cast<double>(x);
        }
        if (over || gave_up) break;
      }
    };
    search(search, 0);
    if (gave_up || !solved_any) return std::nullopt;
    return std::ranges::any_of(varies, [](bool v) { return !v; });
  };
  if (system.empty()) return false;
  // Equations sharing a hidden part are solved together; others apart.
  std::vector<std::size_t> component(system.size());
  std::iota(component.begin(), component.end(), std::size_t{0});
  const auto root = [&](std::size_t e) {
    while (component[e] != e) e = component[e];
    return e;
  };
  for (std::size_t u = 0; u < unknowns.size(); ++u) {
    std::optional<std::size_t> first;
    for (std::size_t e = 0; e < system.size(); ++e) {
      if (system[e].weights[u] == 0) continue;
      if (!first) {
        first = e;
      } else {
        component[root(e)] = root(*first);
      }
    }
  }
  for (std::size_t c = 0; c < system.size(); ++c) {
    if (root(c) != c) continue;
    std::vector<std::size_t> members;
    for (std::size_t e = 0; e < system.size(); ++e) {
      if (root(e) == c) members.push_back(e);
    }
    std::optional<bool> determined = gives_back(members);
    if (!determined) {
      // Some declared sum does not hold in this run: all but one of them, then each on its own.
      for (std::size_t k = 0; k < members.size() && !determined.value_or(false); ++k) {
        std::vector<std::size_t> rest = members;
        rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(k));
        const std::size_t one[] = {members[k]};
        if ((!rest.empty() && gives_back(rest).value_or(false)) || gives_back(one).value_or(false)) {
          determined = true;
        }
      }
    }
    if (!determined.value_or(false)) continue;
    std::vector<std::size_t> shown_parts;
    std::vector<std::size_t> shown_totals;
    for (std::size_t e : members) {
      for (const auto& [cell, w] : system[e].source->parts) shown_parts.push_back(cell);
      shown_totals.push_back(system[e].source->total);
    }
    auto next = smallest_shown(shown_parts);
    if (!next) next = smallest_shown(shown_totals);
    if (!next) continue;
    cells_[*next].hidden = true;
    return true;
  }
  return false;
}

void DeclaredScreen::hide_statistics() {
  const auto few = [&](const Cell& c) { return *c.number < kCountsAnyStatisticFits; };
  std::vector<bool> unit_hides(units_.size(), false);
  // A count of 100 or more hidden only for a missing count beside it keeps its unit's statistics,
  // not its shares.
  std::vector<bool> unit_hides_shares(units_.size(), false);
  std::vector<bool> row_hides(rows_.size(), false);
  for (std::size_t r : text_count_rows_) row_hides[r] = true;
  // (variable, category) -> comparisons with a hidden count; "" stands for every comparison.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<std::string_view>> compared;
  std::set<std::string_view> hidden_labels;
  for (const Cell& c : cells_) {
    if (!c.hidden || !is_count_cell(c.kind, c.group_share)) continue;
    hidden_labels.insert(units_[c.unit].label);
    if (c.outside_statistics) continue;
    unit_hides_shares[c.unit] = true;
    if (c.keeps_statistics && !few(c)) continue;
    unit_hides[c.unit] = true;
    // A continuous variable's SMD holds no count: only a group of few persons hides it. A
    // category's share, and so its SMD, gives its count back.
    if (units_[c.unit].category.empty() && !few(c)) continue;
    compared[{units_[c.unit].variable, units_[c.unit].category}].push_back(c.comparison);
  }
  // A statistic over a count of its unit goes only with that count, hidden over few persons.
  const auto over_hides = [&](const Cell& s) -> std::optional<bool> {
    for (std::size_t i : units_[s.unit].cells) {
      const Cell& c = cells_[i];
      if (c.measure == s.over && is_count_cell(c.kind, c.group_share)) return c.hidden && few(c);
    }
    return std::nullopt;
  };
  const std::vector<bool> few_contributors = rows_of_few_contributors();
  std::set<std::string_view> ratio_rows;
  for (const platform::csv_rows::ReleaseRatio& r : table_.ratios) {
    if (std::ranges::any_of(r.of, [&](std::string_view row) { return hidden_labels.contains(row); })) {
      ratio_rows.insert(r.row);
    }
  }
  for (Cell& c : cells_) {
    if (c.hidden || (c.kind != ReleaseKind::share && c.kind != ReleaseKind::statistic)) continue;
    if (row_hides[c.row] || few_contributors[c.row] || ratio_rows.contains(units_[c.unit].label) ||
        std::ranges::any_of(small_groups_in_text_, [&](const auto& g) {
          return g.first == c.row && (c.across || g.second == units_[c.unit].group);
        })) {
      c.hidden = true;
      continue;
    }
    if (!c.across) {
      if (c.kind == ReleaseKind::share) {
        c.hidden = unit_hides_shares[c.unit];
      } else if (const auto over = c.over.empty() ? std::nullopt : over_hides(c)) {
        c.hidden = *over;
      } else {
        c.hidden = unit_hides[c.unit];
      }
      continue;
    }
    const auto it = compared.find({units_[c.unit].variable, units_[c.unit].category});
    if (it == compared.end()) continue;
    c.hidden = std::ranges::any_of(it->second, [&](std::string_view comparison) {
      return comparison.empty() || c.comparison.empty() || comparison == c.comparison;
    });
  }
}

std::vector<bool> DeclaredScreen::rows_of_few_contributors() const {
  // A magnitude from 1 to the threshold of persons, or differing from another cohort's in 1 to
  // the threshold of persons, tells what those persons cost; from none it is 0 or the same.
  std::vector<bool> few(rows_.size(), false);
  for (const Cell& c : cells_) {
    if (c.contributors && c.number && *c.number >= 1.0 && *c.number <= static_cast<double>(min_cell_)) {
      few[c.row] = true;
    }
  }
  return few;
}

bool DeclaredScreen::hide_magnitude_complements() {
  // The members of a family add up to a total shown elsewhere (or told by their shares), so one
  // hidden member comes back from the others: a second one goes with it, the smallest of those
  // enough persons stand behind, so that what the two add up to tells no one's cost.
  if (table_.magnitude_split.empty()) return false;
  const auto split = std::ranges::find(header_, table_.magnitude_split);
  if (split == header_.end()) return false;
  const auto split_column = static_cast<std::size_t>(split - header_.begin());
  const std::vector<bool> few = rows_of_few_contributors();
  std::map<std::string, std::vector<std::size_t>> families;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    std::string key;
    for (std::size_t c = 0; c < rows_[r].size() && c < declared_.size(); ++c) {
      if (c == split_column || declared_[c] == nullptr || declared_[c]->kind != ReleaseKind::label) continue;
      key.append(rows_[r][c]);
      key.push_back(kSeparator);
    }
    families[key].push_back(r);
  }
  std::vector<std::vector<std::size_t>> magnitudes(rows_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    // A quantile adds up with nothing.
    if (!c.never_released && c.quantile == platform::csv_rows::QuantileRule::none &&
        (c.kind == ReleaseKind::statistic || c.kind == ReleaseKind::share)) {
      magnitudes[c.row].push_back(i);
    }
  }
  const auto row_hidden = [&](std::size_t r) {
    return std::ranges::any_of(magnitudes[r], [&](std::size_t i) { return cells_[i].hidden; });
  };
  const auto size_of = [&](std::size_t r) {
    for (std::size_t i : magnitudes[r]) {
      if (cells_[i].magnitude) return std::fabs(*cells_[i].magnitude);
    }
    return 0.0;
  };
  bool changed = false;
  for (const auto& [key, members] : families) {
    if (members.size() < 2) continue;
    std::size_t hidden = 0;
    bool safe_hidden = false;
    for (std::size_t r : members) {
      if (!row_hidden(r)) continue;
      ++hidden;
      if (!few[r]) safe_hidden = true;
    }
    if (hidden == 0 || (hidden >= 2 && safe_hidden)) continue;
    std::optional<std::size_t> next;
    std::optional<std::size_t> next_safe;
    for (std::size_t r : members) {
      if (row_hidden(r) || magnitudes[r].empty()) continue;
      if (!next || size_of(r) < size_of(*next)) next = r;
      if (!few[r] && (!next_safe || size_of(r) < size_of(*next_safe))) next_safe = r;
    }
    const auto pick = next_safe ? next_safe : next;
    if (!pick) continue;
    for (std::size_t i : magnitudes[*pick]) cells_[i].hidden = true;
    changed = true;
  }
  return changed;
}

void DeclaredScreen::drop_blanks_of_empty_columns() {
  // Computed over a count somewhere: a unit with a count has a value in it.
  std::vector<bool> counted(units_.size(), false);
  for (const Cell& c : cells_) {
    if (is_count_cell(c.kind, c.group_share)) counted[c.unit] = true;
  }
  std::set<std::pair<std::size_t, std::string_view>> computed;
  for (const Cell& c : cells_) {
    if (!c.blank && counted[c.unit]) computed.emplace(c.column, c.measure);
  }
  std::vector<bool> keep(cells_.size());
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    keep[i] = !cells_[i].blank || computed.contains({cells_[i].column, cells_[i].measure});
  }
  if (std::ranges::all_of(keep, [](bool k) { return k; })) return;
  std::vector<std::size_t> moved(cells_.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (!keep[i]) continue;
    moved[i] = kept;
    cells_[kept++] = cells_[i];
  }
  cells_.resize(kept);
  for (Unit& u : units_) {
    std::erase_if(u.cells, [&](std::size_t i) { return !keep[i]; });
    for (std::size_t& i : u.cells) i = moved[i];
  }
}

void DeclaredScreen::solve() {
  if (solved_) return;
  solved_ = true;
  drop_blanks_of_empty_columns();
  count_group_shares();
  for (Cell& c : cells_) {
    // The rule is about persons: a count of no one is shown.
    if (is_count_cell(c.kind, c.group_share) && *c.number >= 0.5 && *c.number <= static_cast<double>(min_cell_)) {
      c.hidden = true;
    }
    if (c.never_released) c.hidden = true;
    if (c.quantile != platform::csv_rows::QuantileRule::none && !quantile_clear_of_extremes(c)) {
      c.hidden = true;
      // Over a small count it goes with the count, which says why.
      c.near_extremes = quantile_values(c).value_or(0.0) > static_cast<double>(min_cell_);
    }
  }
  close();
  // What the stage hid here, in the order it did: the same choices follow.
  if (stage_) {
    for (const StageHide& h : stage_->steps) {
      if (!h.text_group.empty()) {
        if (const auto row = row_at(h.at.record)) hide_group_in_text(*row, h.at.column, h.text_group);
        continue;
      }
      const auto cell = cell_at(h.at);
      if (!cell) continue;
      if (h.pin) {
        pin(*cell);
      } else {
        hide(*cell, h.keeps_statistics);
      }
    }
  }
}

void DeclaredScreen::close() {
  // One cell at a time, the smallest first, until no route gives a hidden count back.
  while (hide_complements() || hide_sums()) {
  }
  hide_statistics();
  while (hide_magnitude_complements()) {
  }
  for (const Cell& c : cells_) {
    if (c.hidden) plan_[c.row][c.column] = Plan::hide;
  }
  hide_group_complements_in_text();
}

void DeclaredScreen::hide_group_complements_in_text() {
  const std::map<std::string_view, double> totals = group_totals();
  for (const auto& [row, column] : group_texts_) {
    mask_group_counts_in_text(row, column, [&](std::string_view group, std::uint64_t n) {
      const auto total = totals.find(group);
      if (total == totals.end()) return false;
      const double rest = total->second - static_cast<double>(n);
      return rest >= 0.5 && rest <= static_cast<double>(min_cell_);
    });
  }
}

template <class Pick>
bool DeclaredScreen::mask_group_counts_in_text(std::size_t row, std::size_t column, Pick&& pick) {
  if (column >= rows_[row].size() || plan_[row][column] == Plan::hide) return false;
  const std::string_view text = rows_[row][column];
  counts_after_equals(text, spans_);
  std::vector<TextSpan>& masked = text_spans_[{row, column}];
  const std::size_t before = masked.size();
  for (const TextSpan& s : spans_) {
    std::uint64_t n = 0;
    const std::string_view digits = text.substr(s.offset, s.size);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc{}) continue;
    const std::string_view group = group_before(text, s.offset);
    if (!pick(group, n)) continue;
    if (std::ranges::any_of(masked, [&](const TextSpan& m) { return m.offset == s.offset; })) continue;
    masked.push_back(s);
    if (static_cast<double>(n) < kCountsAnyStatisticFits) hide_group_statistics_on_row(row, group);
  }
  if (masked.size() == before) {
    if (masked.empty()) text_spans_.erase({row, column});
    return false;
  }
  std::ranges::sort(masked, {}, &TextSpan::offset);
  plan_[row][column] = Plan::hide_counts_in_text;
  text_count_columns_.push_back(column);
  return true;
}

void DeclaredScreen::hide_group_statistics_on_row(std::size_t row, std::string_view group) {
  // A group's statistics over few persons would tell the count its text no longer shows.
  for (Cell& c : cells_) {
    if (c.row != row || (c.kind != ReleaseKind::statistic && c.kind != ReleaseKind::share)) continue;
    if (!c.across && units_[c.unit].group != group) continue;
    c.hidden = true;
    plan_[row][c.column] = Plan::hide;
  }
}

std::vector<std::size_t> DeclaredScreen::counts_in(std::string_view column) {
  solve();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (is_count_cell(c.kind, c.group_share) && header_[c.column] == column) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> DeclaredScreen::count_cells() {
  solve();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (is_count_cell(cells_[i].kind, cells_[i].group_share)) out.push_back(i);
  }
  return out;
}

std::vector<DeclaredScreen::CountRelation> DeclaredScreen::relations() {
  solve();
  using Relation = std::vector<std::pair<std::size_t, double>>;
  std::vector<CountRelation> out;
  const auto add = [&](Relation r) {
    double sum = 0.0;
    for (const auto& [cell, coefficient] : r) sum += coefficient * *cells_[cell].number;
    if (r.size() >= 2 && std::fabs(sum) < 0.5) out.push_back({std::move(r), 0.0, false, kCountsAddUp});
  };
  // A unit's counts and its total; the categories of a variable within a group and the group's
  // size (the total beside each category).
  std::map<std::pair<std::string_view, std::string_view>, Relation> categories;
  for (const Unit& unit : units_) {
    std::optional<std::size_t> total;
    Relation parts;
    for (std::size_t i : unit.cells) {
      const Cell& c = cells_[i];
      if (!is_count_cell(c.kind, c.group_share) || c.outside_statistics) continue;
      if (c.total) {
        if (!total) total = i;
      } else {
        parts.emplace_back(i, 1.0);
      }
    }
    if (!total) continue;
    if (parts.size() >= 2) {
      parts.emplace_back(*total, -1.0);
      add(std::move(parts));
    } else if (parts.size() == 1 && !table_.category_column.empty()) {
      auto [it, inserted] = categories.try_emplace({unit.variable, unit.group});
      if (inserted) it->second.emplace_back(*total, -1.0);
      it->second.push_back(parts.front());
    }
  }
  for (auto& [key, r] : categories) {
    if (r.size() >= 3) add(std::move(r));
  }
  // The declared sums of rows, with their weights.
  const auto count_of = [&](std::string_view label) { return count_cell_of(label); };
  for (const platform::csv_rows::ReleaseSum& sum : table_.sums) {
    const auto total = count_of(sum.total);
    if (!total) continue;
    Relation r{{*total, -1.0}};
    for (std::size_t p = 0; p < sum.parts.size(); ++p) {
      const auto part = count_of(sum.parts[p]);
      if (!part) {
        r.clear();
        break;
      }
      r.emplace_back(*part, sum.weights.empty() ? 1.0 : static_cast<double>(sum.weights[p]));
    }
    add(std::move(r));
  }
  // A record the table lists counts someone.
  if (!table_.listed.empty()) {
    std::vector<Relation> listed(rows_.size());
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      const Cell& c = cells_[i];
      if (c.kind == ReleaseKind::count && std::ranges::find(table_.listed, header_[c.column]) != table_.listed.end()) {
        listed[c.row].emplace_back(i, 1.0);
      }
    }
    for (Relation& r : listed) {
      double sum = 0.0;
      for (const auto& [cell, coefficient] : r) sum += *cells_[cell].number;
      if (!r.empty() && sum >= 0.5) out.push_back({std::move(r), -1.0, true, kListedRecord});
    }
  }
  return out;
}

std::optional<std::pair<double, double>> DeclaredScreen::printed_share(std::size_t cell) {
  solve();
  if (cells_[cell].hidden) return std::nullopt;
  // The released copy prints a share to 3 decimals (fewer when the shortest form has fewer): a
  // reader knows the true share within half a unit of the third.
  return printed_digits(cell, true);
}

std::optional<double> DeclaredScreen::held_value(std::size_t cell) const {
  const Cell& c = cells_[cell];
  if (c.column >= rows_[c.row].size()) return std::nullopt;
  const auto v = parse_decimal_comma_number(rows_[c.row][c.column]);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

std::optional<std::pair<double, double>> DeclaredScreen::printed_digits(std::size_t cell, bool third) const {
  const auto v = held_value(cell);
  if (!v) return std::nullopt;
  const double printed = std::round(*v * (third ? 1000.0 : 100.0)) / (third ? 1000.0 : 100.0);
  const double half = third ? kHalfThirdDecimal : kHalfSecondDecimal;
  return std::pair(printed - half, printed + half);
}

std::optional<std::pair<double, double>> DeclaredScreen::printed_interval(std::size_t cell) const {
  const Cell& c = cells_[cell];
  const auto digits = printed_digits(cell, c.kind == ReleaseKind::share || c.across);
  if (!digits) return std::nullopt;
  // A little room for the binary rounding of a large value.
  const double slack = kRoundingSlack * std::max(1.0, std::fabs(digits->first + digits->second) / 2.0);
  return std::pair(digits->first - slack, digits->second + slack);
}

std::vector<DeclaredScreen::ShareReading> DeclaredScreen::share_readings() {
  solve();
  std::vector<ShareReading> out;
  const std::map<std::string_view, std::size_t> group_sizes = group_total_cells();
  // The count of a column in the cell's own unit (a wide table's record).
  const auto count_in_row = [&](std::size_t cell, std::string_view column) -> std::optional<std::size_t> {
    for (std::size_t i : units_[cells_[cell].unit].cells) {
      if (cells_[i].kind == ReleaseKind::count && header_[cells_[i].column] == column) return i;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (c.hidden || c.spec == nullptr || c.spec->share_of == platform::csv_rows::ShareOf::unit) continue;
    ShareReading reading{i, {}, {}, 0.0, 0.0};
    if (c.kind == ReleaseKind::count) {
      // "n (p%)": n of the group's size, the percentage written to the digits it has.
      const auto percent = percent_in_text(rows_[c.row][c.column]);
      const auto size = group_sizes.find(units_[c.unit].group);
      if (!percent || size == group_sizes.end()) continue;
      const auto p = parse_decimal_comma_number(*percent);
      if (!p) continue;
      const std::size_t point = percent->find('.');
      const double half =
          0.5 * std::pow(10.0, -static_cast<double>(point == std::string_view::npos ? 0 : percent->size() - point - 1));
      reading.numerator = {i};
      reading.denominator = {size->second};
      reading.low = (*p - half) / 100.0 - kRoundingSlack;
      reading.high = (*p + half) / 100.0 + kRoundingSlack;
      out.push_back(std::move(reading));
      continue;
    }
    if (c.kind != ReleaseKind::share) continue;
    const auto printed = printed_share(i);
    const auto numerator = count_in_row(i, c.spec->base);
    if (!printed || !numerator) continue;
    reading.numerator = {*numerator};
    if (c.spec->share_of == platform::csv_rows::ShareOf::row) {
      const auto entry = std::ranges::find(table_.shares_of_rows, std::string_view(units_[c.unit].label),
                                           &platform::csv_rows::ReleaseShareOf::row);
      if (entry == table_.shares_of_rows.end()) continue;
      const auto of = count_cell_of(entry->of);
      if (!of) continue;
      reading.denominator = {*of};
    } else if (c.spec->share_of == platform::csv_rows::ShareOf::column_sum) {
      // The records of its variable and group: every label agrees but the category.
      const Unit& own = units_[c.unit];
      for (std::size_t j = 0; j < cells_.size(); ++j) {
        const Unit& other = units_[cells_[j].unit];
        if (cells_[j].kind == ReleaseKind::count && header_[cells_[j].column] == c.spec->base &&
            other.variable == own.variable && other.group == own.group) {
          reading.denominator.push_back(j);
        }
      }
    } else {
      continue;
    }
    reading.low = printed->first - kRoundingSlack;
    reading.high = printed->second + kRoundingSlack;
    out.push_back(std::move(reading));
  }
  return out;
}

std::vector<std::size_t> DeclaredScreen::statistics() {
  solve();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i].kind == ReleaseKind::statistic) out.push_back(i);
  }
  return out;
}

std::vector<std::size_t> DeclaredScreen::cost_figure_cells() {
  solve();
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (c.spec != nullptr && c.spec->money == platform::csv_rows::Money::figure && held_value(i)) out.push_back(i);
  }
  return out;
}

std::string_view DeclaredScreen::label_of(std::size_t cell, std::string_view column) const {
  return label_in(cells_[cell].row, column);
}

StagePosition DeclaredScreen::position_of(std::size_t cell) const {
  return {indices_[cells_[cell].row], cells_[cell].column};
}

void DeclaredScreen::hide(std::size_t cell, bool keeps_statistics) {
  solve();
  if (cells_[cell].hidden) return;
  cells_[cell].hidden = true;
  cells_[cell].keeps_statistics = keeps_statistics;
  steps_.steps.push_back({position_of(cell), false, keeps_statistics});
  close();
}

void DeclaredScreen::pin(std::size_t cell) {
  solve();
  if (!cells_[cell].hidden || cells_[cell].pinned) return;
  cells_[cell].pinned = true;
  steps_.steps.push_back({position_of(cell), true});
  close();
}

void DeclaredScreen::hide_statistics_of_record(std::size_t cell) {
  solve();
  const std::size_t row = cells_[cell].row;
  bool changed = false;
  for (Cell& c : cells_) {
    if (c.row != row || (c.kind != ReleaseKind::statistic && c.kind != ReleaseKind::share) || c.hidden) continue;
    c.hidden = true;
    steps_.steps.push_back({position_of(static_cast<std::size_t>(&c - cells_.data())), false});
    changed = true;
  }
  if (changed) close();
}

void DeclaredScreen::show_as_released(std::span<const std::vector<std::string>> copy) {
  solve();
  for (Cell& c : cells_) {
    if (c.row >= copy.size() || c.column >= copy[c.row].size()) continue;
    c.hidden = platform::text::trim(copy[c.row][c.column]) == kMaskText;
    c.pinned = false;
  }
}

std::optional<std::size_t> DeclaredScreen::row_at(std::uint64_t record) const {
  const auto row = std::ranges::lower_bound(indices_, record);
  if (row == indices_.end() || *row != record) return std::nullopt;
  return static_cast<std::size_t>(row - indices_.begin());
}

std::optional<std::size_t> DeclaredScreen::cell_at(StagePosition at) const {
  const auto r = row_at(at.record);
  if (!r) return std::nullopt;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (cells_[i].row == *r && cells_[i].column == at.column) return i;
  }
  return std::nullopt;
}

std::string_view DeclaredScreen::label_in(std::size_t row, std::string_view column) const {
  const auto at = std::ranges::find(header_, column);
  const auto c = static_cast<std::size_t>(at - header_.begin());
  return c < rows_[row].size() ? std::string_view(rows_[row][c]) : std::string_view();
}

std::optional<std::size_t> DeclaredScreen::cell_in(std::size_t row, std::string_view column) {
  solve();
  const auto at = std::ranges::find(header_, column);
  if (at == header_.end()) return std::nullopt;
  return cell_at({indices_[row], static_cast<std::size_t>(at - header_.begin())});
}

void DeclaredScreen::hide_group_in_text(std::size_t row, std::string_view column, std::string_view group) {
  solve();
  const auto at = std::ranges::find(header_, column);
  if (at != header_.end()) hide_group_in_text(row, static_cast<std::size_t>(at - header_.begin()), group);
}

void DeclaredScreen::hide_group_in_text(std::size_t row, std::size_t column, std::string_view group) {
  if (mask_group_counts_in_text(row, column, [&](std::string_view g, std::uint64_t) { return g == group; })) {
    steps_.steps.push_back({{indices_[row], column}, false, false, group});
  }
}

std::uint64_t DeclaredScreen::masked_cells() {
  solve();
  std::uint64_t total = 0;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    for (std::size_t c = 0; c < plan_[r].size(); ++c) {
      if (plan_[r][c] == Plan::keep || rounds(plan_[r][c])) continue;
      if (plan_[r][c] == Plan::hide && rows_[r][c] == kMaskText) continue;
      if (total < std::numeric_limits<std::uint64_t>::max()) ++total;
    }
  }
  return total;
}

DeclaredScreen::CountCells DeclaredScreen::masked_count_cells() {
  solve();
  CountCells counts;
  for (const Cell& c : cells_) {
    if (!is_count_cell(c.kind, c.group_share)) continue;
    ++counts.all;
    if (c.hidden) ++counts.masked;
  }
  return counts;
}

bool DeclaredScreen::sparse() { return masked_count_cells().mostly_masked(); }

bool DeclaredScreen::nothing_shown() {
  solve();
  return !cells_.empty() && std::ranges::all_of(cells_, [](const Cell& c) { return c.hidden; });
}

std::optional<double> DeclaredScreen::quantile_values(const Cell& c) const {
  for (std::size_t i : units_[c.unit].cells) {
    const Cell& count = cells_[i];
    if (count.measure == c.over && is_count_cell(count.kind, count.group_share) && count.number) return count.number;
  }
  return std::nullopt;
}

bool DeclaredScreen::quantile_clear_of_extremes(const Cell& c) const {
  const std::optional<double> n = quantile_values(c);
  if (!n || *n < 0.5) return false;
  const auto ranks = quantile_ranks(c.quantile, c.probability, static_cast<std::uint64_t>(std::llround(*n)));
  if (!ranks) return false;
  const auto [lowest, highest] = *ranks;
  const auto values = static_cast<std::uint64_t>(std::llround(*n));
  return lowest >= min_cell_ && values - 1 - highest >= min_cell_;
}

std::vector<std::string> DeclaredScreen::small_cell_reasons() {
  solve();
  std::vector<bool> named(header_.size(), false);
  for (const Cell& c : cells_) {
    if (c.hidden && is_count_cell(c.kind, c.group_share)) named[c.column] = true;
  }
  for (std::size_t c : text_count_columns_) named[c] = true;
  std::vector<std::string> out;
  for (std::size_t c = 0; c < header_.size(); ++c) {
    if (named[c]) out.push_back(small_cell_reason(header_[c], min_cell_));
  }
  if (const CountCells counts = masked_count_cells(); counts.mostly_masked()) {
    out.push_back(sparse_table_reason(counts.masked, counts.all));
  }
  // Quantiles too near the smallest or largest value, and statistics of a group another table
  // masks the count of: said apart, since no count of this table tells why.
  std::vector<bool> near_extremes(header_.size(), false);
  for (const Cell& c : cells_) {
    if (c.hidden && c.near_extremes) near_extremes[c.column] = true;
  }
  // Shares of a count no column shows that the audit masked for the count they stand for.
  std::vector<std::string> share_reasons;
  std::vector<bool> share_columns(header_.size(), false);
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    const Cell& c = cells_[i];
    if (!c.hidden || c.spec == nullptr || c.spec->share_of != platform::csv_rows::ShareOf::count_not_shown) continue;
    const StagePosition at = position_of(i);
    const bool by_the_audit = stage_ && std::ranges::any_of(stage_->steps, [&](const StageHide& h) {
                                return h.text_group.empty() && h.at.record == at.record && h.at.column == at.column;
                              });
    if (!by_the_audit) continue;
    share_columns[c.column] = true;
    std::string reason = share_of_count_reason(c.measure, c.spec->base, min_cell_);
    if (std::ranges::find(share_reasons, reason) == share_reasons.end()) share_reasons.push_back(std::move(reason));
  }
  const auto explained = [&] {
    for (std::size_t c = 0; c < header_.size(); ++c) {
      if (near_extremes[c]) out.push_back(quantile_reason(header_[c], min_cell_));
    }
    out.insert(out.end(), share_reasons.begin(), share_reasons.end());
    if (stage_) out.insert(out.end(), stage_->group_statistics.begin(), stage_->group_statistics.end());
    if (stage_) out.insert(out.end(), stage_->costs.begin(), stage_->costs.end());
  };
  // What the audit of the released tables found still given back, last.
  const auto at_risk = [&] {
    if (stage_) out.insert(out.end(), stage_->at_risk.begin(), stage_->at_risk.end());
  };
  if (!out.empty()) {
    explained();
    at_risk();
    // A table with masked counts goes to review: the audit's ranges go with it.
    if (stage_) out.insert(out.end(), stage_->audited.begin(), stage_->audited.end());
    return out;
  }
  // A table without hidden counts hides statistics for another table's small counts, and the
  // values of a person's own or of few persons.
  const std::vector<bool> few = rows_of_few_contributors();
  std::vector<bool> own(header_.size(), false);
  for (const Cell& c : cells_) {
    if (!c.hidden || c.near_extremes || share_columns[c.column]) continue;
    named[c.column] = true;
    if (c.never_released || few[c.row]) own[c.column] = true;
  }
  for (std::size_t c = 0; c < header_.size(); ++c) {
    if (!named[c]) continue;
    out.push_back(own[c] ? own_value_reason(header_[c], min_cell_)
                         : small_cell_statistic_reason(header_[c], min_cell_));
  }
  explained();
  at_risk();
  return out;
}

std::size_t DeclaredScreen::mask(const platform::csv::Record& record, std::vector<std::string>& out) {
  solve();
  out.resize(record.size());
  const auto at = std::ranges::lower_bound(indices_, record.index);
  const bool known = at != indices_.end() && *at == record.index;
  const std::size_t row = known ? static_cast<std::size_t>(at - indices_.begin()) : 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string_view cell = record[i];
    const Plan how = known && i < plan_[row].size() ? static_cast<Plan>(plan_[row][i]) : Plan::keep;
    if (how == Plan::hide) {
      out[i].assign(kMaskText);
    } else if (rounds(how)) {
      write_rounded(cell, how == Plan::round_3 ? 3 : 2, out[i]);
      continue;  // rounded, not masked
    } else if (how == Plan::hide_counts_in_text) {
      const auto spans = text_spans_.find({row, i});
      out[i] = spans == text_spans_.end() ? std::string(cell) : mask_text_spans(cell, spans->second);
    } else {
      out[i].assign(cell);
    }
    if (out[i] != cell) ++changed;
  }
  return changed;
}

}  // namespace pipeline_runner
