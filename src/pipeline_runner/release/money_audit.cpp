#include "pipeline_runner/release/money_audit.hpp"

#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/line_sums.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/lp/lp.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace pipeline_runner {

namespace {

using Kind = MoneyCross::Kind;
using platform::lp::Range;
using platform::lp::Term;

// How many masking steps one cost may take, and how many candidates are tried for the one step
// that protects it at once: every one a round finds holding it, in practice, since the one that
// opens it is often a large total that the cheapest-first order puts last.
constexpr std::size_t kStepsPerTarget = 24;
constexpr std::size_t kCandidatesTried = 64;
// How many figures a masking of several routes at once may take for one cost.
constexpr std::size_t kGrownSteps = 16;
// Room for the solver's tolerances when a range is held against 10 % of a value.
constexpr double kRangeSlack = 1e-7;

// The figures that print the same relation (a calibration row per model, a gap table's value of an
// annual row) are one figure shown in several places: masked in all or none.
using Signature = std::tuple<Kind, std::vector<std::size_t>, std::vector<std::size_t>, std::vector<std::size_t>,
                             std::vector<std::size_t>, double, double>;
Signature signature_of(const MoneyCross::Figure& f) {
  return {f.kind, f.first, f.second, f.per_first, f.per_second, f.low, f.high};
}

// One scope's costs as the release shows them: the linear program of what the release shows, the range of each
// target, and the masking that opens a target held too narrow.
struct CostScope {
  std::vector<StageTable>& tables;
  const std::vector<bool>& released;
  std::size_t index;
  const ScopeCross& sc;
  const MoneyCross& money;
  // What a reader knows of the counts beyond those a released table shows; none before the audit
  // of the counts.
  CountMasking* counts;
  std::map<std::vector<std::size_t>, std::optional<Range>> known_counts;
  std::vector<std::size_t> twin_of;  // per figure, the first figure of its signature
  // By cell of the cross, whether the released counts leave it no one (none known before the audit
  // of the counts, or where the solver gave no answer); asked once, when first needed.
  std::optional<std::vector<bool>> empty_cells;

  CostScope(std::vector<StageTable>& t, const std::vector<bool>& r, std::span<const ScopeCross> crosses, std::size_t k,
            CountMasking* c)
      : tables(t),
        released(r),
        index(k),
        sc(crosses[k]),
        money(crosses[k].cross.money),
        counts(c),
        twin_of(money.figures.size()) {
    std::map<Signature, std::size_t> first;
    for (std::size_t f = 0; f < money.figures.size(); ++f) {
      twin_of[f] = first.try_emplace(signature_of(money.figures[f]), f).first->second;
    }
  }

  std::size_t table(CrossRef at) const { return sc.tables[at.table]; }
  DeclaredScreen& screen(CrossRef at) const { return *tables[table(at)].screen; }
  bool shown(CrossRef at) const { return released[table(at)] && !screen(at).hidden(at.cell); }
  bool maskable(CrossRef at) const { return !tables[table(at)].fixed; }

  // What a reader knows of the count a mean divides by: the count a released table shows, else its
  // range as the audit of the counts leaves it.
  std::optional<Range> count(const std::vector<std::size_t>& per) {
    if (per.empty()) return std::nullopt;
    if (const auto it = known_counts.find(per); it != known_counts.end()) return it->second;
    std::optional<Range> range;
    for (const CountCross::Count& c : sc.cross.counts) {
      if (c.sum != per || !shown(c.at)) continue;
      const double v = screen(c.at).value_of(c.at.cell);
      range = Range{v, v};
      break;
    }
    if (!range && counts != nullptr) range = counts->range_of_cross_sum(index, per);
    known_counts.emplace(per, range);
    return range;
  }

  // The constraints a shown figure puts on the costs: its printed interval, a mean's over the range
  // of its count. None where what a reader knows of that count binds nothing.
  std::vector<platform::lp::Constraint> constraints_of(const MoneyCross::Figure& f) {
    using platform::lp::kInfinity;
    const auto at_most = [](std::vector<Term> t, double bound) {
      return platform::lp::Constraint{std::move(t), -kInfinity, bound};
    };
    const auto at_least = [](std::vector<Term> t, double bound) {
      return platform::lp::Constraint{std::move(t), bound, kInfinity};
    };
    // first / second within [low, high] (both at least 0).
    const auto ratio = [&](double low, double high) {
      std::vector<platform::lp::Constraint> out;
      if (std::isfinite(high))
        out.push_back(at_most(joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -high)), 0.0));
      if (low > 0.0) out.push_back(at_least(joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -low)), 0.0));
      return out;
    };
    switch (f.kind) {
      case Kind::total:
        return {{lp_terms(f.first, 1.0), f.low, f.high}};
      case Kind::difference:
        return {{joined_terms(lp_terms(f.first, 1.0), lp_terms(f.second, -1.0)), f.low, f.high}};
      case Kind::ratio:
        return ratio(std::max(0.0, f.low), f.high);
      case Kind::mean: {
        const auto n = count(f.per_first);
        if (!n) return {};
        std::vector<platform::lp::Constraint> out;
        if (f.low > 0.0 && n->low > 0.0) out.push_back(at_least(lp_terms(f.first, 1.0), f.low * n->low));
        if (std::isfinite(n->high)) out.push_back(at_most(lp_terms(f.first, 1.0), std::max(0.0, f.high) * n->high));
        return out;
      }
      case Kind::mean_difference: {
        const auto n1 = count(f.per_first);
        const auto n2 = count(f.per_second);
        // Only counts a reader knows exactly make it linear.
        if (!n1 || !n2 || n1->low != n1->high || n2->low != n2->high || n1->low < 0.5 || n2->low < 0.5) return {};
        return {{joined_terms(lp_terms(f.first, 1.0 / n1->low), lp_terms(f.second, -1.0 / n2->low)), f.low, f.high}};
      }
      case Kind::mean_ratio: {
        const auto n1 = count(f.per_first);
        const auto n2 = count(f.per_second);
        if (!n1 || !n2) return {};
        const double low = n2->high > 0.0 && std::isfinite(n2->high) ? std::max(0.0, f.low) * n1->low / n2->high : 0.0;
        const double high = n2->low > 0.0 ? f.high * n1->high / n2->low : platform::lp::kInfinity;
        return ratio(low, high);
      }
    }
    return {};
  }

  // The linear program of the costs as the release shows them, without the figures `dropped`
  // (by their first twin); the figure of each of its constraints (none for a satellite's sum).
  struct Program {
    platform::lp::Problem problem;
    std::vector<std::optional<std::size_t>> figure_of_row;
  };
  Program program(const std::set<std::size_t>& dropped = {}) {
    Program p;
    p.problem.integer = false;
    p.problem.scale = true;
    p.problem.lower.assign(money.amounts, 0.0);
    p.problem.upper.assign(money.amounts, platform::lp::kInfinity);
    // Person-years a released table shows to be none (a row it leaves out, a count of 0) cost nothing.
    const auto cost_nothing = [&](const std::vector<std::size_t>& cells) {
      for (std::size_t cell : cells) {
        for (std::size_t a : money.amounts_of_cell[cell]) p.problem.upper[a] = 0.0;
      }
    };
    for (const CountCross::Zero& z : sc.cross.zeros) {
      if (released[sc.tables[z.table]]) cost_nothing(z.sum);
    }
    for (const CountCross::Count& c : sc.cross.counts) {
      if (shown(c.at) && screen(c.at).value_of(c.at.cell) < 0.5) cost_nothing(c.sum);
    }
    // Nor do those the released counts leave no one, though no table shows them 0: a reader who
    // sees the sexes' model rows add up to all of them knows no child of another sex costs anything.
    if (!empty_cells) {
      empty_cells = counts != nullptr && !money.amounts_of_cell.empty()
                        ? counts->empty_cross_cells(index).value_or(std::vector<bool>{})
                        : std::vector<bool>{};
    }
    for (std::size_t cell = 0; cell < empty_cells->size(); ++cell) {
      if ((*empty_cells)[cell]) cost_nothing({cell});
    }
    for (const auto& [a, b] : money.equal) {
      p.problem.constraints.push_back({joined_terms(lp_terms(a, 1.0), lp_terms(b, -1.0)), 0.0, 0.0});
      p.figure_of_row.emplace_back();
    }
    for (std::size_t f = 0; f < money.figures.size(); ++f) {
      if (!shown(money.figures[f].at) || dropped.contains(twin_of[f])) continue;
      for (auto& c : constraints_of(money.figures[f])) {
        p.problem.constraints.push_back(std::move(c));
        p.figure_of_row.emplace_back(f);
      }
    }
    return p;
  }

  // The means shown without a total on their row, each by the first of its places: a mean beside
  // its own total gives its count with that total already (the cross's totals and means).
  std::vector<std::size_t> means_without_totals() const {
    std::set<std::pair<std::size_t, std::size_t>> rows_with_totals;
    for (const MoneyCross::Figure& f : money.figures) {
      if (f.kind == Kind::total) rows_with_totals.emplace(table(f.at), screen(f.at).row_of(f.at.cell));
    }
    std::vector<std::size_t> out;
    for (std::size_t f = 0; f < money.figures.size(); ++f) {
      const CrossRef at = money.figures[f].at;
      if (money.figures[f].kind == Kind::mean && twin_of[f] == f && shown(at) &&
          !rows_with_totals.contains(std::pair(table(at), screen(at).row_of(at.cell)))) {
        out.push_back(f);
      }
    }
    return out;
  }
  // The count a mean divides by, as its total from everything else the release shows (without the
  // mean in any of its places) over the mean's printed interval; none when the solver gives no
  // answer.
  std::optional<Range> count_from_total(std::size_t f) {
    const MoneyCross::Figure& mean = money.figures[f];
    const Program p = program({f});
    const std::vector<Term> expression[] = {lp_terms(mean.first, 1.0)};
    const auto total = platform::lp::ranges(p.problem, expression);
    if (!total) return std::nullopt;
    const Range t = total->front();
    return Range{t.low > 0.0 && mean.high > 0.0 ? t.low / mean.high : 0.0,
                 std::isfinite(t.high) && mean.low > 0.0 ? t.high / mean.low : platform::lp::kInfinity};
  }

  // The record indices of the cells of a sum beside its first.
  std::vector<std::uint64_t> records_of(std::span<const CrossRef> with) const {
    std::vector<std::uint64_t> out;
    for (const CrossRef& c : with) out.push_back(screen(c).position(c.cell).record);
    return out;
  }

  bool protects(const MoneyCross::Target& t, const Range& r) const {
    const double slack = kRangeSlack * std::max(1.0, std::fabs(t.value));
    return r.low <= (1.0 - kCostProtection) * t.value + slack && r.high >= (1.0 + kCostProtection) * t.value - slack;
  }

  // A masking step: the rows holding the figures of a first twin, in every place it shows.
  std::set<std::pair<std::size_t, std::size_t>> rows_of(std::size_t first_twin) const {
    std::set<std::pair<std::size_t, std::size_t>> rows;
    for (std::size_t f = 0; f < money.figures.size(); ++f) {
      const CrossRef at = money.figures[f].at;
      if (twin_of[f] == first_twin && shown(at)) rows.emplace(table(at), screen(at).row_of(at.cell));
    }
    return rows;
  }
  // The figures a step masks with its rows (each row's every cost figure), by first twin.
  std::set<std::size_t> dropped_with(const std::set<std::pair<std::size_t, std::size_t>>& rows) const {
    std::set<std::size_t> out;
    for (std::size_t f = 0; f < money.figures.size(); ++f) {
      const CrossRef at = money.figures[f].at;
      if (rows.contains({table(at), screen(at).row_of(at.cell)})) out.insert(twin_of[f]);
    }
    return out;
  }
  // What a reader loses with the step: the costs its totals show.
  double cost_of_step(const std::set<std::size_t>& dropped) const {
    double cost = 0.0;
    for (std::size_t f : dropped) {
      if (money.figures[f].kind == Kind::total) cost += std::fabs(money.figures[f].value);
    }
    return cost;
  }
};

}  // namespace

std::string cost_phrase(std::string_view route, double persons) {
  const auto n = static_cast<long long>(std::llround(persons));
  if (route == kRouteCostFullLessAnalysis) return fmt::format("a full less analysis cost over {} persons", n);
  if (route == kRouteCostOfFewRows) return fmt::format("a cost over {} person-years", n);
  if (route == kRouteCostSumOfFew) return fmt::format("a sum of masked costs over {} persons", n);
  if (route == kRouteCostLineUnchecked) return fmt::format("a line of masked costs over {} persons", n);
  return fmt::format("a cost total over {} persons", n);
}

MoneyAudit::MoneyAudit(std::vector<StageTable>& tables, std::span<const ScopeCross> crosses, CountMasking& counts,
                       std::vector<bool> released, std::uint64_t min_cell)
    : tables_(tables), crosses_(crosses), counts_(counts), released_(std::move(released)), min_cell_(min_cell) {}

std::vector<AuditedCost> MoneyAudit::run() {
  std::vector<AuditedCost> out;
  for (std::size_t k = 0; k < crosses_.size(); ++k) {
    // After a stop signal nothing found here is used.
    if (platform::interrupt::interrupt_signal() != 0) break;
    audit_scope(k, out);
  }
  return out;
}

namespace {

// A masking step: the rows holding the figures of a first twin, in every place it shows, and the
// figures they take with them.
struct Step {
  std::set<std::pair<std::size_t, std::size_t>> rows;
  std::set<std::size_t> dropped;
  double cost = 0.0;
};

// The masking of one scope's costs: its targets settled round by round, then the sums of each line
// asked, and the targets those add settled in turn, until every line stands.
class CostMasking {
 public:
  CostMasking(CostScope& scope, std::vector<StageTable>& tables, std::vector<bool>& released,
              std::map<std::size_t, std::vector<std::string>>& reasons, std::uint64_t min_cell)
      : scope_(scope),
        money_(scope.money),
        tables_(tables),
        released_(released),
        reasons_(reasons),
        min_cell_(min_cell) {
    for (const MoneyCross::Target& t : money_.targets) add_target(t);
    for (const MoneyCross::Line& l : money_.lines) {
      std::vector<LineCost> costs;
      for (std::size_t m : l.members) {
        const MoneyCross::Target& t = money_.targets[m];
        costs.push_back({t.amounts, t.value, t.persons});
      }
      lines_.emplace_back(std::move(costs), min_cell_, kCostProtection, kRangeSlack);
      line_masked_.push_back(false);
      line_held_.push_back(false);
    }
  }

  void run() {
    for (;;) {
      settle_targets();
      if (!answered_ || platform::interrupt::interrupt_signal() != 0) return;
      if (!ask_lines()) return;
    }
  }

  void report(std::vector<AuditedCost>& out);

 private:
  std::vector<Term> expression(std::size_t t) const { return lp_terms(targets_[t].amounts, 1.0); }
  std::optional<Range> range_of(const CostScope::Program& p, const std::vector<Term>& e) const {
    const std::vector<Term> one[] = {e};
    auto r = platform::lp::ranges(p.problem, one);
    if (!r) return std::nullopt;
    return r->front();
  }
  void add_target(MoneyCross::Target t) {
    taken_.insert(t.amounts);
    targets_.push_back(std::move(t));
    found_.push_back(Range{0.0, 0.0});
    settled_.push_back(false);
  }
  void settle_targets();
  // The sums of every line, asked of the release as it stands: true when some were found at risk
  // (now targets) or a line's search ran past its bounds and was dealt with.
  bool ask_lines();
  // The figures holding `e` where it is, on the sides it fails (in the program without those
  // already `dropped`), as masking steps, the cheapest first; `holding_figures` gets them all.
  std::vector<Step> steps_holding(const CostScope::Program& p, const std::vector<Term>& e, bool raise, bool lower,
                                  const std::set<std::size_t>& dropped,
                                  std::set<std::size_t>* holding_figures = nullptr) const;
  void mask(const Step& step, const std::string& reason);
  // The released tables, not the other stage's, whose shown figures are `holding`.
  std::set<std::size_t> tables_holding(const std::set<std::size_t>& holding) const {
    std::set<std::size_t> hold;
    for (std::size_t f : holding) {
      const std::size_t t = scope_.table(money_.figures[f].at);
      if (!tables_[t].fixed && released_[t]) hold.insert(t);
    }
    return hold;
  }
  // A line whose sums the search could not all ask: one more figure masked the first time, its
  // tables held back whole the second.
  void unchecked_line(std::size_t l);
  // The sum of the cross's targets `members` as one target of `route`, reported at the first: its
  // amounts sorted, each once (cells of a line sharing an amount cover the same person-years).
  MoneyCross::Target sum_of(std::span<const std::size_t> members, std::string_view route) const {
    MoneyCross::Target sum{money_.targets[members.front()].at, {}, 0.0, 0.0, route};
    for (std::size_t m : members) {
      const MoneyCross::Target& t = money_.targets[m];
      sum.amounts.insert(sum.amounts.end(), t.amounts.begin(), t.amounts.end());
      sum.value += t.value;
      sum.persons += t.persons;
      if (m != members.front()) sum.with.push_back(t.at);
    }
    std::ranges::sort(sum.amounts);
    sum.amounts.erase(std::unique(sum.amounts.begin(), sum.amounts.end()), sum.amounts.end());
    return sum;
  }
  std::string column_of(CrossRef at) const {
    return scope_.screen(at).header()[scope_.screen(at).position(at.cell).column];
  }

  CostScope& scope_;
  const MoneyCross& money_;
  std::vector<StageTable>& tables_;
  std::vector<bool>& released_;
  std::map<std::size_t, std::vector<std::string>>& reasons_;
  std::uint64_t min_cell_;

  // The targets, the singles of the cross first, then the sums of lines found at risk; each by its
  // amounts once.
  std::vector<MoneyCross::Target> targets_;
  std::set<std::vector<std::size_t>> taken_;
  std::vector<Range> found_;
  // Masking only widens ranges: a target found protected stays so, and is not asked again until
  // the ranges reported at the end.
  std::vector<bool> settled_;
  // Targets no masking protects, and the tables held back whole for them.
  std::set<std::size_t> unprotectable_;
  std::map<std::size_t, std::set<std::size_t>> withheld_for_;
  std::map<std::size_t, std::size_t> steps_;
  bool answered_ = true;

  std::vector<LineSums> lines_;
  std::vector<bool> line_masked_;
  std::vector<bool> line_held_;
  // The lines held back for want of a check, as reported.
  std::vector<AuditedCost> unchecked_;
};

std::vector<Step> CostMasking::steps_holding(const CostScope::Program& p, const std::vector<Term>& e, bool raise,
                                             bool lower, const std::set<std::size_t>& dropped,
                                             std::set<std::size_t>* holding_figures) const {
  std::set<std::size_t> holding;
  for (const bool maximise : {true, false}) {
    if (!(maximise ? raise : lower)) continue;
    if (const auto rows = platform::lp::binding(p.problem, e, maximise)) {
      for (std::size_t row : *rows) {
        if (const auto f = p.figure_of_row[row]) holding.insert(scope_.twin_of[*f]);
      }
    }
  }
  std::vector<Step> out;
  for (std::size_t f : holding) {
    if (!scope_.maskable(money_.figures[f].at) || dropped.contains(f)) continue;
    Step s{scope_.rows_of(f), {}, 0.0};
    if (s.rows.empty()) continue;
    s.dropped = scope_.dropped_with(s.rows);
    s.cost = scope_.cost_of_step(s.dropped);
    out.push_back(std::move(s));
  }
  std::ranges::stable_sort(out, {}, &Step::cost);
  if (holding_figures != nullptr) *holding_figures = std::move(holding);
  return out;
}

void CostMasking::mask(const Step& step, const std::string& reason) {
  for (const auto& [t, row] : step.rows) {
    DeclaredScreen& screen = *tables_[t].screen;
    for (std::size_t f = 0; f < money_.figures.size(); ++f) {
      const CrossRef figure = money_.figures[f].at;
      if (scope_.table(figure) != t || screen.row_of(figure.cell) != row) continue;
      screen.hide_statistics_of_record(figure.cell);
      break;
    }
    tables_[t].touched = true;
    auto& listed = reasons_[t];
    if (std::ranges::find(listed, reason) == listed.end()) listed.push_back(reason);
  }
}

void CostMasking::settle_targets() {
  const std::size_t limit = kStepsPerTarget * targets_.size() + money_.figures.size();
  for (std::size_t round = 0; round <= limit; ++round) {
    const CostScope::Program now = scope_.program();
    std::vector<std::size_t> asked;
    std::vector<std::vector<Term>> expressions;
    for (std::size_t t = 0; t < targets_.size(); ++t) {
      if (settled_[t] || unprotectable_.contains(t)) continue;
      asked.push_back(t);
      expressions.push_back(expression(t));
    }
    if (asked.empty()) return;
    // Up to the first target still held too narrow.
    auto ranges = platform::lp::ranges(now.problem, expressions, [&](std::size_t i, const Range& r) {
      return !scope_.protects(targets_[asked[i]], r);
    });
    if (!ranges) {
      // No answer is no proof: every target not yet known protected is taken as at risk.
      for (std::size_t t : asked) {
        found_[t] = Range{targets_[t].value, targets_[t].value};
        unprotectable_.insert(t);
      }
      answered_ = false;
      return;
    }
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      found_[asked[i]] = (*ranges)[i];
      if (scope_.protects(targets_[asked[i]], (*ranges)[i])) {
        settled_[asked[i]] = true;
      } else {
        target = asked[i];
      }
    }
    if (!target) return;
    const MoneyCross::Target& goal = targets_[*target];
    const std::vector<Term> goal_terms = expression(*target);
    const bool raise = found_[*target].high < (1.0 + kCostProtection) * goal.value;
    const bool lower = found_[*target].low > (1.0 - kCostProtection) * goal.value;
    // The cheapest step that lets it reach both sides, else the one that widens it most.
    std::set<std::size_t> holding;
    std::vector<Step> candidates = steps_holding(now, goal_terms, raise, lower, {}, &holding);
    const Step* pick = nullptr;
    const Step* widest = nullptr;
    double widest_gain = 0.0;
    for (std::size_t c = 0; c < candidates.size() && c < kCandidatesTried && !pick; ++c) {
      const auto r = range_of(scope_.program(candidates[c].dropped), goal_terms);
      if (!r) continue;
      if (scope_.protects(goal, *r)) {
        pick = &candidates[c];
        break;
      }
      const double gain = (raise ? r->high - found_[*target].high : 0.0) + (lower ? found_[*target].low - r->low : 0.0);
      if (gain > widest_gain + kRangeSlack * std::max(1.0, goal.value)) {
        widest_gain = gain;
        widest = &candidates[c];
      }
    }
    // No one step opens it: several routes hold it, each alone enough (a total shown beside the
    // bands it is the sum of). One after another the cheapest of what holds it with those chosen
    // masked, until together they open it; else the step that widens it most, and the next round
    // goes on from there.
    Step grown;
    if (pick == nullptr) {
      Range range = found_[*target];
      for (std::size_t g = 0; g < kGrownSteps; ++g) {
        const bool up = range.high < (1.0 + kCostProtection) * goal.value;
        const bool down = range.low > (1.0 - kCostProtection) * goal.value;
        const std::vector<Step> more =
            steps_holding(scope_.program(grown.dropped), goal_terms, up, down, grown.dropped);
        if (more.empty()) break;
        grown.rows.insert(more.front().rows.begin(), more.front().rows.end());
        grown.dropped.insert(more.front().dropped.begin(), more.front().dropped.end());
        grown.cost += more.front().cost;
        const auto r = range_of(scope_.program(grown.dropped), goal_terms);
        if (!r) break;
        if (scope_.protects(goal, *r)) {
          pick = &grown;
          break;
        }
        range = *r;
      }
    }
    if (pick == nullptr && steps_[*target]++ < kStepsPerTarget) pick = widest;
    if (pick == nullptr) {
      // No masking opens it: the tables whose shown figures hold it go to review whole.
      const std::set<std::size_t> hold = tables_holding(holding);
      if (hold.empty()) {
        unprotectable_.insert(*target);
        continue;
      }
      for (std::size_t t : hold) released_[t] = false;
      withheld_for_[*target].insert(hold.begin(), hold.end());
      continue;
    }
    const CrossRef at = goal.at;
    mask(*pick, fmt::format("{} whose range from the other tables is narrower than 10 %: masked (small-cell persons "
                            "<= {}) for column '{}', {} of {}",
                            cost_phrase(goal.route, goal.persons), min_cell_, column_of(at),
                            records_text(scope_.screen(at).position(at.cell).record, scope_.records_of(goal.with)),
                            tables_[scope_.table(at)].key.filename().string()));
  }
}

bool CostMasking::ask_lines() {
  if (lines_.empty()) return false;
  const CostScope::Program now = scope_.program();
  platform::lp::Maxima maxima(now.problem);
  bool more = false;
  for (std::size_t l = 0; l < lines_.size(); ++l) {
    if (line_held_[l]) continue;
    auto checked = lines_[l].check(maxima);
    if (!checked) {
      // A stop: nothing found here is used.
      answered_ = false;
      return false;
    }
    const std::vector<std::size_t>& members = money_.lines[l].members;
    for (const std::vector<std::size_t>& choice : checked->at_risk) {
      std::vector<std::size_t> chosen;
      for (std::size_t i : choice) chosen.push_back(members[i]);
      MoneyCross::Target sum = sum_of(chosen, kRouteCostSumOfFew);
      if (taken_.contains(sum.amounts)) continue;
      add_target(std::move(sum));
      more = true;
    }
    if (checked->unchecked) {
      unchecked_line(l);
      more = true;
    }
  }
  return more;
}

void CostMasking::unchecked_line(std::size_t l) {
  const MoneyCross::Target line = sum_of(money_.lines[l].members, kRouteCostLineUnchecked);
  const double value = line.value;
  const double persons = line.persons;
  const std::vector<CrossRef>& with = line.with;
  const std::vector<Term> whole = lp_terms(line.amounts, 1.0);
  const CrossRef at = line.at;
  std::set<std::size_t> holding;
  const std::vector<Step> candidates = steps_holding(scope_.program(), whole, true, true, {}, &holding);
  if (!line_masked_[l] && !candidates.empty()) {
    // What a line holds at every side is what could pin some sum of it: the cheapest of it goes,
    // and the line is asked again, with its questions anew.
    line_masked_[l] = true;
    lines_[l].renew();
    mask(candidates.front(),
         fmt::format("{} whose sums the audit could not all ask within its bound of work: masked (small-cell persons "
                     "<= {}) for column '{}', {} of {}",
                     cost_phrase(kRouteCostLineUnchecked, persons), min_cell_, column_of(at),
                     records_text(scope_.screen(at).position(at.cell).record, scope_.records_of(with)),
                     tables_[scope_.table(at)].key.filename().string()));
    return;
  }
  line_held_[l] = true;
  const std::set<std::size_t> hold = tables_holding(holding);
  for (std::size_t t : hold) released_[t] = false;
  DeclaredScreen& screen = scope_.screen(at);
  const StagePosition position = screen.position(at.cell);
  AuditedCost cost{tables_[scope_.table(at)].key,
                   position.record,
                   screen.header()[position.column],
                   kRouteCostLineUnchecked,
                   persons,
                   value,
                   value,
                   value,
                   true,
                   {},
                   scope_.records_of(with)};
  for (std::size_t t : hold) cost.family.push_back(tables_[t].key);
  if (cost.family.empty()) cost.family.push_back(cost.file);
  unchecked_.push_back(std::move(cost));
}

void CostMasking::report(std::vector<AuditedCost>& out) {
  // The ranges the release as it stands leaves each target.
  if (answered_) {
    std::vector<std::vector<Term>> all;
    for (std::size_t t = 0; t < targets_.size(); ++t) all.push_back(expression(t));
    if (const auto final_ranges = platform::lp::ranges(scope_.program().problem, all)) {
      for (std::size_t t = 0; t < targets_.size(); ++t) {
        if (!unprotectable_.contains(t)) found_[t] = (*final_ranges)[t];
      }
    }
  }
  for (std::size_t t = 0; t < targets_.size(); ++t) {
    const MoneyCross::Target& goal = targets_[t];
    DeclaredScreen& screen = scope_.screen(goal.at);
    const StagePosition at = screen.position(goal.at.cell);
    AuditedCost cost{tables_[scope_.table(goal.at)].key,
                     at.record,
                     screen.header()[at.column],
                     goal.route,
                     goal.persons,
                     goal.value,
                     found_[t].low,
                     found_[t].high,
                     unprotectable_.contains(t) || withheld_for_.contains(t),
                     {},
                     scope_.records_of(goal.with)};
    if (const auto w = withheld_for_.find(t); w != withheld_for_.end()) {
      for (std::size_t member : w->second) cost.family.push_back(tables_[member].key);
    } else if (cost.at_risk) {
      cost.family.push_back(cost.file);
    }
    out.push_back(std::move(cost));
  }
  out.insert(out.end(), unchecked_.begin(), unchecked_.end());
}

}  // namespace

void MoneyAudit::audit_scope(std::size_t k, std::vector<AuditedCost>& out) {
  if (crosses_[k].cross.money.targets.empty()) return;
  CostScope scope(tables_, released_, crosses_, k, &counts_);
  CostMasking masking(scope, tables_, released_, reasons_, min_cell_);
  masking.run();
  masking.report(out);
}

void MoneyAudit::mask_means_of_counts_not_shown(std::span<const std::vector<CountCross::Interval>> assumed) {
  for (std::size_t k = 0; k < crosses_.size(); ++k) {
    CostScope scope(tables_, released_, crosses_, k, &counts_);
    const MoneyCross& money = scope.money;
    const auto count_shown = [&](const std::vector<std::size_t>& per) {
      return std::ranges::any_of(scope.sc.cross.counts,
                                 [&](const CountCross::Count& c) { return c.sum == per && scope.shown(c.at); });
    };
    for (const std::size_t f : scope.means_without_totals()) {
      const MoneyCross::Figure& mean = money.figures[f];
      if (mean.per_first.empty() || count_shown(mean.per_first)) continue;
      const std::optional<Range> count = scope.count_from_total(f);
      if (count) {
        // A count anywhere from 0 up tells nothing.
        if (count->low <= 0.0 && !std::isfinite(count->high)) continue;
        const auto taken = std::ranges::find_if(assumed[k], [&](const CountCross::Interval& i) {
          return i.sum == mean.per_first && std::ranges::find(i.printed, mean.at) != i.printed.end();
        });
        const double slack = 1e-9 * std::max(1.0, std::fabs(count->low));
        if (taken != assumed[k].end() && count->low <= taken->low + slack &&
            count->high >= taken->high - 1e-9 * std::max(1.0, std::fabs(taken->high))) {
          continue;
        }
      }
      const std::string bound =
          count ? fmt::format("which the other tables' costs put between {:.2f} and {:.2f}", count->low, count->high)
                : std::string("which the solver could not bound");
      const std::string reason = fmt::format(
          "a mean over a count no released table shows, {}: masked (small-cell persons <= {}) for column '{}', "
          "record {}",
          bound, min_cell_, scope.screen(mean.at).header()[scope.screen(mean.at).position(mean.at.cell).column],
          scope.screen(mean.at).position(mean.at.cell).record);
      for (std::size_t g = 0; g < money.figures.size(); ++g) {
        const CrossRef place = money.figures[g].at;
        if (scope.twin_of[g] != f || !scope.shown(place) || !scope.maskable(place)) continue;
        scope.screen(place).hide_statistics_of_record(place.cell);
        tables_[scope.table(place)].touched = true;
        auto& listed = reasons_[scope.table(place)];
        if (std::ranges::find(listed, reason) == listed.end()) listed.push_back(reason);
      }
    }
  }
}

std::map<std::size_t, std::string> MoneyAudit::unrelated_figures() const {
  // The figures each cross relates, by table; and the tables a cross reads costs of but left out,
  // with the figure a fit failed at.
  struct LeftOut {
    std::string_view why;
    std::optional<std::size_t> misfit;
  };
  std::map<std::size_t, std::set<std::size_t>> related;
  std::map<std::size_t, LeftOut> left_out;
  for (const ScopeCross& sc : crosses_) {
    for (const MoneyCross::Figure& f : sc.cross.money.figures) related[sc.tables[f.at.table]].insert(f.at.cell);
    for (const CrossRef& m : sc.cross.money.misfits) {
      left_out[sc.tables[m.table]] = {"its costs do not fit the other tables'", m.cell};
    }
    for (std::size_t t : sc.cross.money.unsolved) {
      left_out[sc.tables[t]] = {"the solver gave no answer on its costs", std::nullopt};
    }
  }
  std::map<std::size_t, std::string> out;
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    if (tables_[t].fixed || !released_[t]) continue;
    DeclaredScreen& screen = *tables_[t].screen;
    const auto it = related.find(t);
    for (std::size_t cell : screen.cost_figure_cells()) {
      if (screen.hidden(cell) || (it != related.end() && it->second.contains(cell))) continue;
      const auto why = left_out.find(t);
      // A table whose costs do not fit is named by the figure its fit failed at.
      const StagePosition at =
          screen.position(why != left_out.end() && why->second.misfit ? *why->second.misfit : cell);
      out[t] = fmt::format("{} (column '{}', record {}: {})", kReasonCostUnrelated, screen.header()[at.column],
                           at.record, why != left_out.end() ? why->second.why : "a figure the audit cannot place");
      break;
    }
  }
  return out;
}

std::vector<std::vector<CountCross::Interval>> counts_from_costs(std::vector<StageTable>& tables,
                                                                 std::span<const ScopeCross> crosses) {
  std::vector<std::vector<CountCross::Interval>> out(crosses.size());
  std::vector<bool> released(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) released[t] = tables[t].fixed || !tables[t].screen->sparse();
  for (std::size_t k = 0; k < crosses.size(); ++k) {
    CostScope scope(tables, released, crosses, k, nullptr);
    const MoneyCross& money = scope.money;
    for (const std::size_t f : scope.means_without_totals()) {
      const MoneyCross::Figure& mean = money.figures[f];
      if (mean.low <= 0.0) continue;
      const std::optional<Range> count = scope.count_from_total(f);
      if (!count || count->low <= 0.0) continue;
      std::vector<CrossRef> places;
      for (std::size_t g = 0; g < money.figures.size(); ++g) {
        if (scope.twin_of[g] == f) places.push_back(money.figures[g].at);
      }
      out[k].push_back(CountCross::Interval{mean.per_first, count->low, count->high, {mean.at}, places});
    }
  }
  return out;
}

}  // namespace pipeline_runner
