#include "pipeline_runner/release/count_masking.hpp"

#include "pipeline_runner/release/person_years.hpp"
#include "platform/interrupt/interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace pipeline_runner {

namespace {

using Frame = CountMasking::Frame;

constexpr std::string_view kAcrossTables = "a count of one table adding up from another's";
// How far from a count given back the audit looks for the cell to mask with it, and how many of
// those it tries, cheapest first, for one that opens the count again.
constexpr std::size_t kCandidateLevels = 4;
constexpr std::size_t kCandidatesTried = 16;
// Of how many of the cheapest a pair is tried when no single cell widens the count's range.
constexpr std::size_t kPairCandidates = 8;
// How many times a count that no cell or pair widens gets the cheapest nearest count masked before
// it is taken as one the masking cannot protect, and how many places such a count may show in.
constexpr std::size_t kBlindPicks = 4;
// How many cells are masked together at most when neither one nor a pair opens a count.
constexpr std::size_t kGrowSteps = 24;
constexpr std::size_t kBlindPlaces = 10;
// Branch-and-bound nodes the audit's searches may open in all, per masked count: a masking whose
// questions the solver finds hard gives them up sooner (each count taken as given back, each
// range side the continuous bound), instead of searching for minutes.
constexpr std::size_t kSearchNodesPerMaskedCount = 20;
constexpr std::string_view kPrintedShare = "a printed share within its rounding";
constexpr std::string_view kSharesOfTheGroup = "a variable's categories share out the group";

double value_in(const std::vector<StageTable>& tables, const Frame& f, std::size_t cell) {
  return tables[f.cells[cell].first].screen->value_of(f.cells[cell].second);
}

// A relation the audit takes, where it holds on the stage's numbers: otherwise the tables do not
// hang together so in this run.
void add_relation(Frame& f, const std::vector<StageTable>& tables, AuditRelation r,
                  std::vector<StageRef> printed_by = {}) {
  double sum = r.constant;
  // An inequality that any counts of 0 or more meet, whichever are masked, tells a reader nothing
  // (a share printed as 0 of a count of 0, which always shows): it is left out.
  bool vacuous = r.at_least && r.constant >= 0.0;
  for (const auto& [cell, coefficient] : r.terms) {
    const double value = value_in(tables, f, cell);
    sum += coefficient * value;
    if (value != 0.0 && coefficient < 0.0) vacuous = false;
  }
  if (r.at_least ? sum < -1e-6 : std::fabs(sum) >= 0.5) return;
  if (vacuous) return;
  f.relations.push_back(std::move(r));
  f.printed_by.push_back(std::move(printed_by));
}

// A share between `low` and `high`: numerator - low x denominator >= 0 and high x denominator -
// numerator >= 0.
void add_share(Frame& f, const std::vector<StageTable>& tables, const std::vector<std::size_t>& numerator,
               const std::vector<std::size_t>& denominator, double low, double high, StageRef printed_by) {
  AuditRelation above{{}, kPrintedShare, true};
  AuditRelation below{{}, kPrintedShare, true};
  for (std::size_t n : numerator) {
    above.terms.emplace_back(n, 1.0);
    below.terms.emplace_back(n, -1.0);
  }
  for (std::size_t d : denominator) {
    above.terms.emplace_back(d, -low);
    below.terms.emplace_back(d, high);
  }
  add_relation(f, tables, std::move(above), {printed_by});
  add_relation(f, tables, std::move(below), {printed_by});
}

// Two inequalities per binding: the controls at least the smallest ratio in use times the matched
// exposed, and at most the largest ratio's times. A reviewer reads the ratios in use off the
// zeros the ratio counts show.
void add_ratio_bound(Frame& f, std::vector<StageTable>& tables, const std::string& scope,
                     const StageRatioBound& bound) {
  const auto controls_table = table_in(tables, scope, bound.controls.file);
  const auto matched_table = table_in(tables, scope, bound.matched.file);
  if (!controls_table || !matched_table) return;
  std::optional<double> smallest;
  std::optional<double> largest;
  for (std::size_t k = 0; k < bound.by_ratio.size(); ++k) {
    const auto t = table_in(tables, scope, bound.by_ratio[k].file);
    if (!t) return;
    const auto cells = matching_counts(*tables[*t].screen, bound.by_ratio[k]);
    DeclaredScreen& screen = *tables[*t].screen;
    const bool unused =
        cells.size() == 1 && screen.known(cells.front().first) && screen.value_of(cells.front().first) < 0.5;
    if (unused) continue;
    const double ratio = static_cast<double>(k + 1);
    if (!smallest) smallest = ratio;
    largest = ratio;
  }
  if (!smallest) return;
  std::map<std::string, std::size_t> matched;
  for (const auto& [c, bound_labels] : matching_counts(*tables[*matched_table].screen, bound.matched)) {
    matched.emplace(bound_labels, f.number.at({*matched_table, c}));
  }
  for (const auto& [c, bound_labels] : matching_counts(*tables[*controls_table].screen, bound.controls)) {
    const auto m = matched.find(bound_labels);
    if (m == matched.end()) continue;
    const std::size_t controls = f.number.at({*controls_table, c});
    // Both sides or neither: the pair is the bound.
    const double n_controls = value_in(tables, f, controls);
    const double n_matched = value_in(tables, f, m->second);
    if (n_controls - *smallest * n_matched < -0.5 || *largest * n_matched - n_controls < -0.5) continue;
    add_relation(f, tables, {{{controls, 1.0}, {m->second, -*smallest}}, bound.route, true});
    add_relation(f, tables, {{{m->second, *largest}, {controls, -1.0}}, bound.route, true});
  }
}

constexpr std::size_t kCrossTable = std::numeric_limits<std::size_t>::max();

// The cross's relations as the release shows the tables now: each count the sum of its cells (a
// count in several places one count), the sums a released table shows as 0 by leaving their rows
// out, the satellites' sums, the counts a shown total and mean give, and the shares of counts no
// table shows. The counts the tables imply are asked as counts no table shows.
void add_cross(Frame& f, const std::vector<StageTable>& tables, const std::vector<bool>& released,
               const ScopeCross& sc) {
  const std::size_t base = f.cells.size();
  f.cross_base.push_back(base);
  for (std::size_t k = 0; k < sc.cross.cells; ++k) f.cells.emplace_back(kCrossTable, k);
  const auto at = [&](CrossRef r) { return f.number.at({sc.tables[r.table], r.cell}); };
  const auto ref = [&](CrossRef r) { return StageRef{sc.tables[r.table], r.cell}; };
  const auto add_sum = [&](AuditRelation& r, const std::vector<std::size_t>& cells, double coefficient) {
    for (std::size_t x : cells) r.terms.emplace_back(base + x, coefficient);
  };
  const auto push = [&](AuditRelation r, std::vector<StageRef> printed_by = {}) {
    f.relations.push_back(std::move(r));
    f.printed_by.push_back(std::move(printed_by));
  };
  const auto shows = [&](CrossRef r) {
    return released[sc.tables[r.table]] && !tables[sc.tables[r.table]].screen->hidden(r.cell);
  };
  std::map<std::vector<std::size_t>, std::size_t> first;
  for (const CountCross::Count& count : sc.cross.counts) {
    const std::size_t cell = at(count.at);
    const auto [it, fresh] = first.try_emplace(count.sum, cell);
    if (!fresh) {
      push({{{cell, 1.0}, {it->second, -1.0}}, sc.cross.route});
      continue;
    }
    AuditRelation r{{{cell, -1.0}}, sc.cross.route};
    add_sum(r, count.sum, 1.0);
    push(std::move(r));
  }
  for (const CountCross::Zero& z : sc.cross.zeros) {
    // A reader of a table held back whole does not see which rows it leaves out.
    if (!released[sc.tables[z.table]]) continue;
    AuditRelation r{{}, sc.cross.route};
    add_sum(r, z.sum, 1.0);
    push(std::move(r));
  }
  for (const auto& [a, b] : sc.cross.equal) {
    AuditRelation r{{}, sc.cross.route};
    add_sum(r, a, 1.0);
    add_sum(r, b, -1.0);
    push(std::move(r));
  }
  // Every total and mean over one count bound it alike: one pair of inequalities, the tightest
  // the shown ones allow, which masking all their means opens.
  struct Bound {
    double low = 0.0;
    double high = platform::lp::kInfinity;
    bool shown = false;
    std::vector<StageRef> means;
  };
  std::map<std::vector<std::size_t>, Bound> bounds;
  for (const CountCross::Interval& i : sc.cross.intervals) {
    Bound& b = bounds[i.sum];
    for (CrossRef m : i.means) {
      if (std::ranges::find(b.means, ref(m)) == b.means.end()) b.means.push_back(ref(m));
    }
    if (!std::ranges::all_of(i.printed, shows)) continue;
    b.shown = true;
    b.low = std::max(b.low, i.low);
    b.high = std::min(b.high, i.high);
  }
  for (const auto& [sum, b] : bounds) {
    if (!b.shown) continue;
    // A whole count: the bounds rounded inward, which keeps the relaxation's corners whole.
    AuditRelation above{{}, kRouteTotalAndMean, true, -std::ceil(b.low - 1e-9)};
    add_sum(above, sum, 1.0);
    push(std::move(above), b.means);
    if (!std::isfinite(b.high)) continue;
    AuditRelation below{{}, kRouteTotalAndMean, true, std::floor(b.high + 1e-9)};
    add_sum(below, sum, -1.0);
    push(std::move(below), b.means);
  }
  for (const CountCross::Share& s : sc.cross.shares) {
    if (!shows(s.share)) continue;
    AuditRelation above{{}, kPrintedShare, true};
    add_sum(above, s.numerator, 1.0);
    add_sum(above, s.denominator, -s.low);
    AuditRelation below{{}, kPrintedShare, true};
    add_sum(below, s.numerator, -1.0);
    add_sum(below, s.denominator, s.high);
    push(std::move(above), {ref(s.share)});
    push(std::move(below), {ref(s.share)});
  }
  for (const CountCross::Implied& i : sc.cross.implied) {
    AuditDerived d{{}, i.route, i.value};
    for (std::size_t x : i.sum) d.terms.emplace_back(base + x, 1.0);
    f.derived.push_back(std::move(d));
    f.derived_at.push_back(at(i.at));
    f.derived_sources.emplace_back();
    for (CrossRef source : i.sources) f.derived_sources.back().push_back(at(source));
  }
}

// The declared relations of one output folder, per binding of their "*" labels.
void add_declared_relations(Frame& f, std::vector<StageTable>& tables, const std::string& scope) {
  const auto id = [&](std::size_t t, std::size_t c) { return f.number.at({t, c}); };
  for (const StageRelation& declared : stage_relations()) {
    // Per term: its cells by binding ("" for a term without "*").
    std::vector<std::map<std::string, std::vector<std::size_t>>> by_term;
    std::set<std::string> bindings;
    bool missing = false;
    for (const StageTerm& term : declared.terms) {
      auto& cells = by_term.emplace_back();
      const auto table = table_in(tables, scope, term.counts.file);
      if (!table) {
        missing = true;
        break;
      }
      for (const auto& [c, bound] : matching_counts(*tables[*table].screen, term.counts)) {
        cells[bound].push_back(id(*table, c));
        if (!bound.empty()) bindings.insert(bound);
      }
    }
    if (missing) continue;
    if (bindings.empty()) bindings.insert("");
    for (const std::string& binding : bindings) {
      std::vector<std::pair<std::size_t, double>> terms;
      bool complete = true;
      double sum = 0.0;
      for (std::size_t k = 0; k < declared.terms.size() && complete; ++k) {
        auto it = by_term[k].find(binding);
        if (it == by_term[k].end()) it = by_term[k].find("");
        complete = it != by_term[k].end() && it->second.size() == 1;
        if (!complete) break;
        const std::size_t cell = it->second.front();
        terms.emplace_back(cell, declared.terms[k].coefficient);
        sum += declared.terms[k].coefficient * value_in(tables, f, cell);
      }
      if (!complete) continue;
      if (declared.derived) {
        // A difference below 0 on the stage's numbers counts no one: the tables do not hang
        // together as declared here.
        if (sum > -0.5) {
          f.derived_at.push_back(terms.front().first);
          f.derived_sources.emplace_back();
          for (const auto& term : terms) f.derived_sources.back().push_back(term.first);
          f.derived.push_back({std::move(terms), declared.route});
        }
      } else {
        add_relation(f, tables, {std::move(terms), declared.route, declared.at_least});
      }
    }
  }
}

// A group's shares in one table over its size shown in another (Table S1's after matching over
// Table 1's group, before matching over the index episodes of every index year): the share's own
// count over the size.
void add_group_shares(Frame& f, std::vector<StageTable>& tables, const std::vector<bool>& released,
                      const std::string& scope) {
  const auto id = [&](std::size_t t, std::size_t c) { return f.number.at({t, c}); };
  for (const StageGroupSize& g : stage_group_sizes()) {
    const auto shares = table_in(tables, scope, g.shares.file);
    if (!shares) continue;
    std::vector<std::size_t> denominator;
    bool complete = true;
    for (const StageCounts& term : g.size) {
      const auto size = table_in(tables, scope, term.file);
      const auto sizes =
          size ? matching_counts(*tables[*size].screen, term) : std::vector<std::pair<std::size_t, std::string>>{};
      complete = complete && !sizes.empty();
      for (const auto& [cell, bound] : sizes) {
        denominator.push_back(id(*size, cell));
        if (!g.every) break;
      }
    }
    if (!complete) continue;
    DeclaredScreen& screen = *tables[*shares].screen;
    if (g.interval) {
      // A variable's categories share out the whole group.
      std::map<std::string, std::vector<std::size_t>> by_variable;
      for (std::size_t c : screen.counts_in(g.shares.column)) {
        by_variable[std::string(screen.label_of(c, "variable"))].push_back(id(*shares, c));
      }
      for (const auto& [variable, categories] : by_variable) {
        if (categories.size() < 2) continue;
        AuditRelation r{{}, kSharesOfTheGroup};
        for (std::size_t c : categories) r.terms.emplace_back(c, 1.0);
        for (std::size_t d : denominator) r.terms.emplace_back(d, -1.0);
        add_relation(f, tables, std::move(r));
      }
    }
    for (std::size_t c : screen.counts_in(g.shares.column)) {
      // A reader has the share, not the count: only its printed digits bind it.
      if (g.interval) f.read_as_shares.insert(id(*shares, c));
      if (!released[*shares]) continue;
      const auto printed = screen.printed_share(c);
      if (!printed) continue;
      add_share(f, tables, {id(*shares, c)}, denominator, printed->first - 1e-9, printed->second + 1e-9,
                StageRef{*shares, c});
    }
  }
}

// Every relation among the count cells of the linked tables as the release shows them now: a
// share hidden since the last round no longer binds, and a table held back whole shows none of
// its shares (`released`, by table).
Frame audit_frame(std::vector<StageTable>& tables, std::span<const StageLink> links, const std::vector<bool>& released,
                  std::span<const ScopeCross> crosses) {
  Frame f;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (std::size_t c : tables[t].screen->count_cells()) {
      f.number.emplace(std::pair(t, c), f.cells.size());
      f.cells.emplace_back(t, c);
    }
  }
  f.first_cross = f.cells.size();
  for (const ScopeCross& sc : crosses) add_cross(f, tables, released, sc);
  const auto id = [&](std::size_t t, std::size_t c) { return f.number.at({t, c}); };
  for (std::size_t t = 0; t < tables.size(); ++t) {
    for (const auto& r : tables[t].screen->relations()) {
      // A reader of a table held back whole does not see which of its records are listed.
      if (!released[t] && r.constant != 0.0) continue;
      AuditRelation relation{{}, r.route, r.at_least, r.constant};
      for (const auto& [c, coefficient] : r.terms) relation.terms.emplace_back(id(t, c), coefficient);
      add_relation(f, tables, std::move(relation));
    }
    if (!released[t]) continue;
    for (const auto& share : tables[t].screen->share_readings()) {
      std::vector<std::size_t> numerator;
      std::vector<std::size_t> denominator;
      for (std::size_t c : share.numerator) numerator.push_back(id(t, c));
      for (std::size_t c : share.denominator) denominator.push_back(id(t, c));
      add_share(f, tables, numerator, denominator, share.low, share.high, StageRef{t, share.share});
    }
  }
  for (const StageLink& link : links) {
    AuditRelation relation{{{id(link.total.table, link.total.cell), -1.0}}, kAcrossTables};
    for (const StageRef& p : link.parts) relation.terms.emplace_back(id(p.table, p.cell), 1.0);
    add_relation(f, tables, std::move(relation));
  }
  std::set<std::string> scopes;
  for (const StageTable& t : tables) scopes.insert(t.scope);
  for (const std::string& scope : scopes) {
    add_declared_relations(f, tables, scope);
    for (const StageRatioBound& bound : stage_ratio_bounds()) add_ratio_bound(f, tables, scope, bound);
    add_group_shares(f, tables, released, scope);
  }
  return f;
}

}  // namespace

void follow_links(std::vector<StageTable>& tables, std::span<const StageLink> links) {
  const auto screen_of = [&](StageRef r) -> DeclaredScreen& { return *tables[r.table].screen; };
  const auto known = [&](StageRef r) { return screen_of(r).known(r.cell); };
  for (bool changed = true; changed;) {
    changed = false;
    for (const StageLink& e : links) {
      std::size_t unknown = 0;
      double rest = screen_of(e.total).value_of(e.total.cell);
      for (const StageRef& r : e.parts) {
        if (known(r)) {
          rest -= screen_of(r).value_of(r.cell);
        } else {
          ++unknown;
        }
      }
      const bool determined = known(e.total) ? unknown == 1 || (unknown >= 2 && std::fabs(rest) < 0.5) : unknown == 0;
      // Counts hidden only for the missing counts beside them: their sum, shown, would give the
      // sum of the missing counts back (with the groups' sizes), so it goes the same way.
      if (!determined && !screen_of(e.total).hidden(e.total.cell) && !e.parts.empty() &&
          std::ranges::all_of(e.parts, [&](StageRef r) {
            return screen_of(r).hidden(r.cell) && screen_of(r).keeps_statistics(r.cell);
          })) {
        screen_of(e.total).hide(e.total.cell, true);
        tables[e.total.table].touched = true;
        changed = true;
        continue;
      }
      if (!determined) continue;
      // The smallest shown count of the link goes; with none, the hidden ones are given back.
      std::optional<StageRef> next;
      const auto consider = [&](StageRef r) {
        // A zero counts no one: hiding it protects nothing.
        if (tables[r.table].fixed || screen_of(r).hidden(r.cell) || screen_of(r).value_of(r.cell) < 0.5) return;
        if (!next || screen_of(r).value_of(r.cell) < screen_of(*next).value_of(next->cell)) next = r;
      };
      for (const StageRef& r : e.parts) consider(r);
      consider(e.total);
      if (next) {
        // The same count as one hidden only for a missing count beside it: its statistics stay.
        const StageRef other = *next == e.total ? e.parts.front() : e.total;
        const bool keeps =
            e.parts.size() == 1 && screen_of(other).hidden(other.cell) && screen_of(other).keeps_statistics(other.cell);
        screen_of(*next).hide(next->cell, keeps);
        tables[next->table].touched = true;
        changed = true;
        continue;
      }
      for (const StageRef& r : e.parts) {
        if (known(r)) continue;
        screen_of(r).pin(r.cell);
        tables[r.table].touched = true;
        changed = true;
      }
      if (!known(e.total)) {
        screen_of(e.total).pin(e.total.cell);
        tables[e.total.table].touched = true;
        changed = true;
      }
    }
  }
}

CountMasking::CountMasking(std::vector<StageTable>& tables, std::span<const StageLink> links,
                           std::span<const ScopeCross> crosses, std::uint64_t min_cell)
    : tables_(tables), links_(links), crosses_(crosses), min_cell_(min_cell) {}

void CountMasking::read_release() {
  // A table masked for the most part goes to review whole: a reader sees none of its cells.
  released_.assign(tables_.size(), false);
  for (std::size_t t = 0; t < tables_.size(); ++t) {
    released_[t] = tables_[t].fixed || (!withheld_.contains(t) && !tables_[t].screen->sparse());
  }
  frame_ = audit_frame(tables_, links_, released_, crosses_);
  relations_of_.assign(frame_.cells.size(), {});
  for (std::size_t r = 0; r < frame_.relations.size(); ++r) {
    for (const auto& [c, coefficient] : frame_.relations[r].terms) relations_of_[c].push_back(r);
  }
  // The places each count shows in: its twins and itself, in cell order. A cell of a cross is no
  // place a reader sees.
  count_of_ = counts_of_cells(frame_.cells.size(), frame_.relations);
  places_of_.assign(frame_.cells.size(), {});
  for (std::size_t c = 0; c < frame_.cells.size(); ++c) {
    if (!frame_.cross(c)) places_of_[count_of_[c]].push_back(c);
  }
  cells_.assign(frame_.cells.size(), {});
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (frame_.cross(i)) {
      cells_[i] = {std::numeric_limits<double>::quiet_NaN(), true, false, false};
      continue;
    }
    const bool shown = released_[frame_.cells[i].first];
    const bool hidden = !screen_of(i).known(frame_.cells[i].second);
    const double value = screen_of(i).value_of(frame_.cells[i].second);
    if (frame_.read_as_shares.contains(i)) {
      cells_[i] = {value, true, hidden && shown, shown};
      continue;
    }
    const bool masked = hidden || !shown;
    // Our tables show every zero: a masked count of a released one is at least 1.
    cells_[i] = {value, masked, masked && shown, shown};
  }
}

std::optional<std::size_t> CountMasking::shown_place(std::size_t c, const std::vector<AuditCell>& state) const {
  if (!frame_.cross(c) && !state[c].masked) return c;
  for (std::size_t p : places(c)) {
    if (!state[p].masked) return p;
  }
  return std::nullopt;
}

std::optional<AuditFinding> CountMasking::next_given_back() {
  // A count pinned since the last round can close what was found protected.
  std::size_t pinned = 0;
  for (const StageTable& t : tables_) pinned += std::ranges::count_if(t.screen->stage_steps().steps, &StageHide::pin);
  if (pinned != pinned_) {
    pinned_ = pinned;
    protected_counts_.clear();
  }
  // The count the last round masked for is asked first: it often needs more than one cell.
  auto found = audit_counts(cells_, frame_.relations, frame_.derived, min_cell_, true, &unprotectable_, last_target_,
                            &protected_counts_);
  if (!found) {
    // No answer is no proof: every masked small count is taken as at risk.
    findings_.clear();
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (cells_[i].masked && cells_[i].target && cells_[i].value >= 1 &&
          cells_[i].value <= static_cast<double>(min_cell_)) {
        findings_.push_back({false, i, cells_[i].value, cells_[i].value, cells_[i].value, true});
        unprotectable_.insert({false, i});
      }
    }
    return std::nullopt;
  }
  findings_ = std::move(*found);
  const auto target = std::ranges::find_if(findings_, [&](const AuditFinding& a) {
    return a.given_back && !unprotectable_.contains({a.derived, a.index});
  });
  if (target == findings_.end()) {
    // Settled: the ranges of every count for the reasons and the report.
    auto all = audit_counts(cells_, frame_.relations, frame_.derived, min_cell_);
    if (all) findings_ = std::move(*all);
    return std::nullopt;
  }
  last_target_ = Count(target->derived, target->index);
  return *target;
}

bool CountMasking::maskable(const std::vector<StageRef>& by) const {
  // Printed figures this stage may still mask: none of the other stage's released copies.
  return !by.empty() && std::ranges::none_of(by, [&](const StageRef& r) { return tables_[r.table].fixed; });
}

std::vector<CountMasking::Candidate> CountMasking::candidates_near(const AuditFinding& target) {
  // The printed shares and shown counts of the relations that hold it where it is first; then
  // those tied to it through the relations (through masked counts only: a shown one is a
  // constant), a few levels deep.
  std::vector<std::size_t> start;
  if (target.derived) {
    for (const auto& [c, coefficient] : frame_.derived[target.index].terms) start.push_back(c);
  } else {
    start.push_back(target.index);
  }
  std::vector<Candidate> candidates;
  std::set<std::size_t> seen(start.begin(), start.end());
  std::set<std::pair<std::size_t, std::size_t>> shares_seen;
  const auto consider_cell = [&](std::size_t c, std::size_t level, bool source) {
    if (frame_.cross(c) || fixed(c) || cells_[c].masked || cells_[c].value < 0.5 ||
        screen_of(c).hidden(frame_.cells[c].second)) {
      return;
    }
    // Shown in the other stage's released copy: masking it here protects nothing.
    if (std::ranges::any_of(places(c), [&](std::size_t p) { return fixed(p); })) return;
    candidates.push_back({level, cells_[c].value * static_cast<double>(places(c).size()), {}, c, source});
  };
  // A cell of the cross, or a place that does not show its count, is as near as the places that
  // show it: masking the count there masks it in every place.
  const auto consider = [&](std::size_t c, std::size_t level, bool source = false) {
    if (!frame_.cross(c) && !cells_[c].masked) return consider_cell(c, level, source);
    if (const auto shown = shown_place(c, cells_); shown && seen.insert(*shown).second) {
      consider_cell(*shown, level, source);
    }
  };
  const auto consider_printed = [&](const std::vector<StageRef>& by, std::size_t level) {
    if (maskable(by) && shares_seen.insert({by[0].table, by[0].cell}).second) candidates.push_back({level, 0.0, by, 0});
  };
  if (target.derived) {
    // What it is worked out from, and what every count over some of its persons is: one route
    // closed often leaves another, so these come first, alone and in pairs.
    const std::set<std::size_t> own(start.begin(), start.end());
    for (std::size_t d = 0; d < frame_.derived.size(); ++d) {
      const bool shares_persons = d == target.index || std::ranges::any_of(frame_.derived[d].terms, [&](const auto& t) {
                                    return frame_.cross(t.first) && own.contains(t.first);
                                  });
      if (!shares_persons) continue;
      for (std::size_t c : frame_.derived_sources[d]) {
        if (seen.insert(c).second) consider(c, 0, true);
      }
    }
  } else {
    // The counts of the links it takes part in, and of theirs: a hidden part whose link's total
    // shows is held by it even when each part alone is not.
    std::set<std::size_t> near = {target.index};
    for (std::size_t step = 0; step < 2; ++step) {
      std::set<std::size_t> next;
      for (const StageLink& e : links_) {
        std::vector<std::size_t> members = {frame_.number.at({e.total.table, e.total.cell})};
        for (const StageRef& p : e.parts) members.push_back(frame_.number.at({p.table, p.cell}));
        const bool linked = std::ranges::any_of(members, [&](std::size_t m) {
          return near.contains(m) || std::ranges::any_of(places(m), [&](std::size_t p) { return near.contains(p); });
        });
        if (!linked) continue;
        for (std::size_t m : members) {
          if (!near.contains(m)) next.insert(m);
        }
      }
      for (std::size_t m : next) {
        near.insert(m);
        if (seen.insert(m).second) consider(m, 0, true);
      }
    }
  }
  for (std::size_t c : start) consider(c, 0);
  if (const auto held = holding_relations(cells_, frame_.relations, frame_.derived, target.derived, target.index)) {
    for (std::size_t r : *held) {
      consider_printed(frame_.printed_by[r], 0);
      for (const auto& [c, coefficient] : frame_.relations[r].terms) {
        if (seen.insert(c).second) consider(c, 0);
      }
    }
  }
  std::vector<std::size_t> level_cells = start;
  for (std::size_t level = 1; level <= kCandidateLevels && !level_cells.empty(); ++level) {
    std::vector<std::size_t> next;
    for (std::size_t c : level_cells) {
      if (!cells_[c].masked && std::ranges::find(start, c) == start.end()) continue;
      for (std::size_t r : relations_of_[c]) {
        consider_printed(frame_.printed_by[r], level);
        for (const auto& [other, coefficient] : frame_.relations[r].terms) {
          if (!seen.insert(other).second) continue;
          consider(other, level);
          next.push_back(other);
        }
      }
    }
    level_cells = std::move(next);
  }
  // The cheapest first, the nearest of equal cost.
  const auto rank = [](const Candidate& c) { return !c.shares.empty() ? 0 : c.source ? 1 : 2; };
  std::ranges::stable_sort(candidates, [&](const Candidate& x, const Candidate& y) {
    return std::tuple(x.level > 0, rank(x), x.cost, x.level) < std::tuple(y.level > 0, rank(y), y.cost, y.level);
  });
  return candidates;
}

CountMasking::Trial CountMasking::try_masking(std::span<const Candidate* const> tried) const {
  // The release with these candidates masked too: a count goes in every place it shows, a printed
  // figure takes its relations with it.
  Trial trial{cells_, {}, {}};
  for (std::size_t r = 0; r < frame_.relations.size(); ++r) {
    const bool printed_by_tried = std::ranges::any_of(
        tried, [&](const Candidate* c) { return !c->shares.empty() && frame_.printed_by[r] == c->shares; });
    if (printed_by_tried) continue;
    trial.relations.push_back(frame_.relations[r]);
    trial.relation_of.push_back(r);
  }
  for (const Candidate* candidate : tried) {
    if (!candidate->shares.empty()) continue;
    for (std::size_t c : places(candidate->cell)) {
      if (frame_.cross(c) || fixed(c)) continue;
      trial.cells[c].masked = true;
      trial.cells[c].at_least_one = released_[frame_.cells[c].first];
    }
  }
  return trial;
}

bool CountMasking::leaves(const AuditFinding& target, std::span<const Candidate* const> tried,
                          platform::lp::Range range) const {
  const Trial trial = try_masking(tried);
  const auto left = reaches_beyond(trial.cells, trial.relations, frame_.derived, target.derived, target.index, range);
  return left && left->value_or(false);
}

std::vector<const CountMasking::Candidate*> CountMasking::choose_masking(const AuditFinding& target,
                                                                         const std::vector<Candidate>& candidates,
                                                                         std::deque<Candidate>& grown) {
  // The cheapest cell whose masking lets the count reach 0 or pass the threshold. Without one, the
  // cheapest that widens its range at all (the next round goes on from there), a set grown along
  // what holds it, or the cheapest pair of the cheapest few that widens it.
  std::vector<const Candidate*> pick;
  const auto first_single = [&](platform::lp::Range range) {
    for (std::size_t k = 0; k < candidates.size() && k < kCandidatesTried && pick.empty(); ++k) {
      const Candidate* one[] = {&candidates[k]};
      if (leaves(target, one, range)) pick.assign(std::begin(one), std::end(one));
    }
  };
  first_single({1.0, static_cast<double>(min_cell_)});
  if (!pick.empty()) return pick;
  // Its range now: one value when every term is shown.
  if (const auto range = count_range(cells_, frame_.relations, frame_.derived, target.derived, target.index)) {
    const platform::lp::Range now = range->value_or(platform::lp::Range{target.value, target.value});
    first_single(now);
    if (pick.empty()) pick = grown_set_that_opens(target, now, grown);
    if (pick.empty()) pick = pair_that_opens(target, candidates, now);
    if (!pick.empty()) return pick;
  }
  // Nothing opens it yet: the cheapest count of the nearest, a few times at most, so that the next
  // round goes on from there.
  if (blind_picks_[{target.derived, target.index}]++ < kBlindPicks) {
    for (const Candidate& candidate : candidates) {
      if (!candidate.shares.empty() || places(candidate.cell).size() > kBlindPlaces) continue;
      if (pick.empty() ||
          std::tie(candidate.level, candidate.cost) < std::tie(pick.front()->level, pick.front()->cost)) {
        pick = {&candidate};
      }
    }
  }
  return pick;
}

std::vector<const CountMasking::Candidate*> CountMasking::grown_set_that_opens(const AuditFinding& target,
                                                                               platform::lp::Range now,
                                                                               std::deque<Candidate>& grown) {
  // Several routes pin it (a count, its means, the sums of its breakdowns): one after another, the
  // cheapest shown count or printed figure of the relations that hold it where it is with those
  // chosen so far masked, until together they open it; then those it does not need are left out
  // again. Never a count shown in many places (a group's size), which would take whole tables with
  // it.
  std::vector<const Candidate*> together;
  bool opened = false;
  for (std::size_t step = 0; step < kGrowSteps && !opened; ++step) {
    const Trial trial = try_masking(together);
    const auto held = holding_relations(trial.cells, trial.relations, frame_.derived, target.derived, target.index);
    if (!held) break;
    std::optional<Candidate> next;
    const auto better = [&](const Candidate& c) {
      return !next || std::tuple(c.shares.empty(), c.cost) < std::tuple(next->shares.empty(), next->cost);
    };
    const auto chosen = [&](const Candidate& c) {
      return std::ranges::any_of(together, [&](const Candidate* t) {
        return t->shares == c.shares && (!c.shares.empty() || t->cell == c.cell);
      });
    };
    for (std::size_t row : *held) {
      const std::size_t r = trial.relation_of[row];
      if (maskable(frame_.printed_by[r])) {
        Candidate c{0, 0.0, frame_.printed_by[r], 0};
        if (!chosen(c) && better(c)) next = c;
      }
      for (const auto& [c, coefficient] : frame_.relations[r].terms) {
        if (frame_.cross(c) || trial.cells[c].masked || fixed(c) || cells_[c].value < 0.5 ||
            screen_of(c).hidden(frame_.cells[c].second) || places(c).size() > kBlindPlaces ||
            std::ranges::any_of(places(c), [&](std::size_t p) { return fixed(p); })) {
          continue;
        }
        Candidate count{0, cells_[c].value * static_cast<double>(places(c).size()), {}, c};
        if (!chosen(count) && better(count)) next = count;
      }
    }
    if (!next) break;
    together.push_back(&grown.emplace_back(*next));
    opened = leaves(target, together, now);
  }
  if (opened) {
    for (std::size_t k = together.size(); k-- > 0;) {
      std::vector<const Candidate*> fewer = together;
      fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(k));
      if (!fewer.empty() && leaves(target, fewer, now)) together = std::move(fewer);
    }
    return together;
  }
  return {};
}

std::vector<const CountMasking::Candidate*> CountMasking::pair_that_opens(const AuditFinding& target,
                                                                          const std::vector<Candidate>& candidates,
                                                                          platform::lp::Range now) const {
  // The cheapest pair of the cheapest few that does.
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  const std::size_t few = std::min(candidates.size(), kPairCandidates);
  for (std::size_t i = 0; i < few; ++i) {
    for (std::size_t j = i + 1; j < few; ++j) pairs.emplace_back(i, j);
  }
  std::ranges::stable_sort(pairs, {}, [&](const std::pair<std::size_t, std::size_t>& p) {
    return candidates[p.first].cost + candidates[p.second].cost;
  });
  for (const auto& [i, j] : pairs) {
    const Candidate* two[] = {&candidates[i], &candidates[j]};
    if (leaves(target, two, now)) return {std::begin(two), std::end(two)};
  }
  return {};
}

bool CountMasking::hold_back(const AuditFinding& target) {
  std::set<std::size_t> holding;
  if (const auto held = holding_relations(cells_, frame_.relations, frame_.derived, target.derived, target.index)) {
    const auto hold = [&](std::size_t t) {
      if (!tables_[t].fixed && !withheld_.contains(t)) holding.insert(t);
    };
    for (std::size_t r : *held) {
      for (const StageRef& by : frame_.printed_by[r]) hold(by.table);
      for (const auto& [c, coefficient] : frame_.relations[r].terms) {
        if (const auto shown = shown_place(c, cells_)) hold(frame_.cells[*shown].first);
      }
    }
  }
  if (holding.empty()) return false;
  withheld_.insert(holding.begin(), holding.end());
  withheld_for_[{target.derived, target.index}].insert(holding.begin(), holding.end());
  return true;
}

void CountMasking::mask(std::span<const Candidate* const> pick) {
  for (const Candidate* chosen : pick) {
    if (!chosen->shares.empty()) {
      for (const StageRef& share : chosen->shares) {
        tables_[share.table].screen->hide(share.cell);
        tables_[share.table].touched = true;
      }
      continue;
    }
    // The same count shown again elsewhere goes with it: one of two twins masked protects nothing.
    for (std::size_t c : places(chosen->cell)) {
      if (frame_.cross(c) || fixed(c) || screen_of(c).hidden(frame_.cells[c].second)) continue;
      screen_of(c).hide(frame_.cells[c].second);
      tables_[frame_.cells[c].first].touched = true;
    }
  }
  // What the table's own rules hide with it goes to the other places it shows.
  follow_links(tables_, links_);
}

std::vector<AuditedCount> CountMasking::run() {
  // The searches of the whole masking grow with the counts it masks.
  platform::lp::SearchBudget budget(0);
  // Each round masks one cell more; a stage has far fewer.
  for (std::size_t round = 0;; ++round) {
    // After a stop signal nothing found here is used.
    if (platform::interrupt::interrupt_signal() != 0) break;
    read_release();
    // A count no table shows is asked like a masked one.
    const auto masked = std::ranges::count_if(cells_, [](const AuditCell& c) { return c.masked && c.value >= 0.5; });
    budget.allow(kSearchNodesPerMaskedCount * (static_cast<std::size_t>(masked) + frame_.derived.size()));
    if (round > frame_.cells.size() + frame_.relations.size()) {
      // Far more rounds than cells to mask: what is still given back cannot be protected.
      for (const AuditFinding& a : findings_) {
        if (a.given_back) unprotectable_.insert({a.derived, a.index});
      }
      break;
    }
    const std::optional<AuditFinding> target = next_given_back();
    if (!target) break;
    const std::vector<Candidate> candidates = candidates_near(*target);
    std::deque<Candidate> grown;  // candidates found by growing a set, which the pick may point at
    const std::vector<const Candidate*> pick = choose_masking(*target, candidates, grown);
    if (!pick.empty()) {
      mask(pick);
      continue;
    }
    // No masking opens it: the tables whose shown values hold it where it is go to review whole,
    // and the audit goes on as a reader without them would. With none left to hold back, its
    // tables go to review whole, and the other places of the same count do not open either.
    if (hold_back(*target)) continue;
    unprotectable_.insert({target->derived, target->index});
    if (!target->derived) {
      for (std::size_t c : places(target->index)) unprotectable_.insert({false, c});
    }
  }
  return report();
}

std::vector<AuditedCount> CountMasking::report() const {
  std::vector<AuditedCount> out;
  const std::vector<std::size_t> count_of = counts_of_cells(frame_.cells.size(), frame_.relations);
  const auto places = [&](std::size_t cell) {
    std::vector<std::size_t> same;
    for (std::size_t c = 0; c < frame_.first_cross; ++c) {
      if (count_of[c] == count_of[cell]) same.push_back(c);
    }
    return same;
  };
  const auto audited_at = [&](std::size_t cell, std::string_view route, double low, double high, bool at_risk) {
    const auto [t, c] = frame_.cells[cell];
    const StagePosition at = tables_[t].screen->position(c);
    return AuditedCount{tables_[t].key, at.record, tables_[t].screen->header()[at.column], route, low, high,
                        at_risk,        {}};
  };
  std::map<Count, std::set<std::size_t>> withheld_for = withheld_for_;
  for (const AuditFinding& a : findings_) {
    const std::size_t cell = a.derived ? frame_.derived_at[a.index] : a.index;
    AuditedCount audited = audited_at(cell, a.derived ? frame_.derived[a.index].route : std::string_view(), a.low,
                                      a.high, unprotectable_.contains({a.derived, a.index}));
    if (audited.at_risk) {
      // Given back whatever is masked: its places' tables go to review whole.
      for (std::size_t p : a.derived ? std::vector<std::size_t>{cell} : places(a.index)) {
        if (std::ranges::find(audited.family, tables_[frame_.cells[p].first].key) == audited.family.end()) {
          audited.family.push_back(tables_[frame_.cells[p].first].key);
        }
      }
    }
    if (const auto w = withheld_for.find({a.derived, a.index}); w != withheld_for.end()) {
      audited.at_risk = true;
      audited.withheld = !unprotectable_.contains({a.derived, a.index});
      for (std::size_t member : w->second) audited.family.push_back(tables_[member].key);
      withheld_for.erase(w);
    }
    out.push_back(std::move(audited));
  }
  // Counts whose tables were held back and that the audit no longer asks (their own table held back
  // with them): reported where they stand.
  for (const auto& [key, members] : withheld_for) {
    const auto& [is_derived, index] = key;
    const std::size_t cell = is_derived ? frame_.derived_at[index] : index;
    const auto [t, c] = frame_.cells[cell];
    const double value = is_derived ? frame_.derived[index].value.value_or(0.0) : tables_[t].screen->value_of(c);
    AuditedCount audited =
        audited_at(cell, is_derived ? frame_.derived[index].route : std::string_view(), value, value, true);
    audited.withheld = true;
    for (std::size_t member : members) audited.family.push_back(tables_[member].key);
    out.push_back(std::move(audited));
  }
  return out;
}

std::optional<platform::lp::Range> CountMasking::range_of_cross_sum(std::size_t cross,
                                                                    std::span<const std::size_t> cells) {
  if (cross >= frame_.cross_base.size()) return std::nullopt;
  if (cells.empty()) return platform::lp::Range{0.0, 0.0};
  std::vector<AuditDerived> derived = frame_.derived;
  AuditDerived& sum = derived.emplace_back();
  for (std::size_t x : cells) sum.terms.emplace_back(frame_.cross_base[cross] + x, 1.0);
  sum.value = 0.0;
  const auto range = count_range(cells_, frame_.relations, derived, true, derived.size() - 1);
  if (!range || !*range) return std::nullopt;
  return **range;
}

std::optional<std::vector<bool>> CountMasking::empty_cross_cells(std::size_t cross) {
  if (cross >= frame_.cross_base.size()) return std::nullopt;
  std::vector<std::size_t> asked(crosses_[cross].cross.cells);
  std::iota(asked.begin(), asked.end(), frame_.cross_base[cross]);
  auto empty = empty_counts(cells_, frame_.relations, frame_.derived, asked);
  if (!empty) return std::nullopt;
  return std::move(*empty);
}

}  // namespace pipeline_runner
