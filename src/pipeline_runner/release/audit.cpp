#include "pipeline_runner/release/audit.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <optional>

namespace pipeline_runner {

namespace {

// Nodes one branch-and-bound of the audit may open before it gives up: a question of whether a
// count is given back settles in some tens of thousands at most (one given up is taken as given
// back); a range for the reviewer, whose side given up on is the relaxation's, needs far fewer.
constexpr std::size_t kNodeLimit = 50'000;
constexpr std::size_t kRangeNodeLimit = 5'000;

struct Sets {
  std::vector<std::size_t> parent;
  explicit Sets(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
  std::size_t find(std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  }
  void join(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
};

bool small(double v, double limit) { return v >= 0.5 && v <= limit + 0.5; }

// A sum of terms over the unknowns of one family: the solver's columns and a constant.
struct Linear {
  std::vector<platform::lp::Term> terms;
  double constant = 0.0;
};

// The counts as a reader sees them: the places of one count (its twins) are one unknown, known
// when any place shows it; the unknowns the relations tie together form a family, solved apart.
class Model {
 public:
  Model(std::span<const AuditCell> cells, std::span<const AuditRelation> relations,
        std::span<const AuditDerived> derived)
      : cells_(cells), relations_(relations), derived_(derived), twins_(cells.size()), sets_(cells.size()) {
    for (const AuditRelation& r : relations) {
      if (is_twin_relation(r)) twins_.join(r.terms[0].first, r.terms[1].first);
    }
    known_.assign(cells.size(), false);
    at_least_one_.assign(cells.size(), false);
    for (std::size_t c = 0; c < cells.size(); ++c) {
      const std::size_t t = twins_.find(c);
      if (!cells[c].masked || cells[c].value == 0.0) known_[t] = true;
      if (cells[c].masked && cells[c].at_least_one) at_least_one_[t] = true;
    }
    const auto join_unknowns = [&](const std::vector<std::pair<std::size_t, double>>& terms) {
      std::optional<std::size_t> first;
      for (const auto& [c, coefficient] : terms) {
        if (!unknown(c)) continue;
        if (first) sets_.join(*first, count_of(c));
        first = count_of(c);
      }
    };
    for (const AuditRelation& r : relations) {
      if (!is_twin_relation(r)) join_unknowns(r.terms);
    }
    for (const AuditDerived& d : derived) join_unknowns(d.terms);
  }

  bool unknown(std::size_t c) { return !known_[twins_.find(c)]; }
  std::size_t count_of(std::size_t c) { return twins_.find(c); }
  std::size_t family_of(std::size_t c) { return sets_.find(count_of(c)); }
  // The family of a derived count: that of any unknown term; none when every term is known.
  std::optional<std::size_t> family_of_derived(std::size_t d) {
    for (const auto& [c, coefficient] : derived_[d].terms) {
      if (unknown(c)) return family_of(c);
    }
    return std::nullopt;
  }
  double derived_value(std::size_t d) const {
    if (derived_[d].value) return *derived_[d].value;
    double value = 0.0;
    for (const auto& [c, coefficient] : derived_[d].terms) value += coefficient * cells_[c].value;
    return value;
  }

  // The integer program of one family: its unknowns numbered, every relation that holds one of
  // them, and a count no table shows kept from going below 0.
  platform::lp::Problem problem(std::size_t family) {
    variable_.clear();
    rows_.clear();
    for (std::size_t c = 0; c < cells_.size(); ++c) {
      if (count_of(c) == c && unknown(c) && family_of(c) == family) variable_.emplace(c, variable_.size());
    }
    platform::lp::Problem p;
    p.lower.assign(variable_.size(), 0.0);
    for (const auto& [t, v] : variable_) {
      if (at_least_one_[t]) p.lower[v] = 1.0;
    }
    p.upper.assign(variable_.size(), platform::lp::kInfinity);
    p.integer = true;
    // The true counts satisfy every relation.
    p.whole_point_exists = true;
    // A search that does not settle could run for minutes, and would give up at a different
    // point on a slower machine.
    p.node_limit = kNodeLimit;
    for (std::size_t k = 0; k < relations_.size(); ++k) {
      const AuditRelation& r = relations_[k];
      if (is_twin_relation(r) || !here(r.terms, family)) continue;
      const Linear l = linear(r.terms);
      platform::lp::Constraint constraint;
      constraint.terms = l.terms;
      constraint.lower = -(l.constant + r.constant);
      constraint.upper = r.at_least ? platform::lp::kInfinity : constraint.lower;
      p.constraints.push_back(std::move(constraint));
      rows_.push_back(k);
    }
    for (std::size_t d = 0; d < derived_.size(); ++d) {
      if (!here(derived_[d].terms, family) || derived_value(d) < -0.5) continue;
      const Linear l = linear(derived_[d].terms);
      p.constraints.push_back({l.terms, -l.constant, platform::lp::kInfinity});
    }
    return p;
  }
  // The relation each constraint of the last problem() came from (a count no table shows kept
  // from 0 comes from none).
  std::optional<std::size_t> relation_of_row(std::size_t row) const {
    return row < rows_.size() ? std::optional<std::size_t>(rows_[row]) : std::nullopt;
  }
  // A sum of cells over the unknowns of the family last given to problem().
  Linear linear(const std::vector<std::pair<std::size_t, double>>& terms) {
    Linear l;
    for (const auto& [c, coefficient] : terms) {
      if (unknown(c)) {
        l.terms.push_back({variable_.at(count_of(c)), coefficient});
      } else {
        // An unknown of the audit's own is known through the count shown in its place.
        const double v = std::isnan(cells_[c].value) ? cells_[count_of(c)].value : cells_[c].value;
        l.constant += coefficient * v;
      }
    }
    return l;
  }
  Linear target(bool is_derived, std::size_t index) {
    if (is_derived) return linear(derived_[index].terms);
    return Linear{{{variable_.at(count_of(index)), 1.0}}, 0.0};
  }
  // The two questions that settle whether a count is given back: can it be 0, can it pass the
  // threshold.
  std::vector<platform::lp::Question> questions(const Linear& l, double limit) const {
    return {{l.terms, true, 0.0 - l.constant}, {l.terms, false, limit + 1.0 - l.constant}};
  }

 private:
  bool here(const std::vector<std::pair<std::size_t, double>>& terms, std::size_t family) {
    return std::ranges::any_of(terms, [&](const auto& t) { return unknown(t.first) && family_of(t.first) == family; });
  }

  std::span<const AuditCell> cells_;
  std::span<const AuditRelation> relations_;
  std::span<const AuditDerived> derived_;
  Sets twins_;
  Sets sets_;
  std::vector<bool> known_;
  std::vector<bool> at_least_one_;
  std::map<std::size_t, std::size_t> variable_;
  std::vector<std::size_t> rows_;
};

// The family of a masked count, or of a derived count; none when it is known.
std::optional<std::size_t> family_of_count(Model& model, bool is_derived, std::size_t index) {
  if (is_derived) return model.family_of_derived(index);
  if (!model.unknown(index)) return std::nullopt;
  return model.family_of(index);
}

}  // namespace

bool is_twin_relation(const AuditRelation& r) {
  return !r.at_least && r.constant == 0.0 && r.terms.size() == 2 && r.terms[0].first != r.terms[1].first &&
         r.terms[0].second != 0.0 && r.terms[0].second == -r.terms[1].second;
}

std::vector<std::size_t> counts_of_cells(std::size_t cell_count, std::span<const AuditRelation> relations) {
  Sets twins(cell_count);
  for (const AuditRelation& r : relations) {
    if (is_twin_relation(r)) twins.join(r.terms[0].first, r.terms[1].first);
  }
  std::vector<std::size_t> out(cell_count);
  for (std::size_t c = 0; c < cell_count; ++c) out[c] = twins.find(c);
  return out;
}

std::expected<std::vector<AuditFinding>, platform::lp::LpError> audit_counts(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    std::uint64_t min_cell, bool first_only, const std::set<std::pair<bool, std::size_t>>* settled,
    std::optional<std::pair<bool, std::size_t>> first, std::set<std::pair<bool, std::size_t>>* protected_counts) {
  const double limit = static_cast<double>(min_cell);
  Model model(cells, relations, derived);

  struct Family {
    std::map<std::size_t, std::vector<std::size_t>> cell_targets;  // by count: the cells asked
    std::vector<std::size_t> derived_targets;
  };
  std::map<std::size_t, Family> families;
  std::vector<AuditFinding> out;
  std::vector<AuditFinding> known_findings;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (!cells[c].masked || !cells[c].target || !small(cells[c].value, limit)) continue;
    if (model.unknown(c)) {
      families[model.family_of(c)].cell_targets[model.count_of(c)].push_back(c);
    } else {
      // Shown in another place: the masked copy gives nothing.
      const double v = cells[c].value;
      known_findings.push_back({false, c, v, v, v, true});
    }
  }
  for (std::size_t d = 0; d < derived.size(); ++d) {
    const double value = model.derived_value(d);
    if (!small(value, limit)) continue;
    if (const auto family = model.family_of_derived(d)) {
      families[*family].derived_targets.push_back(d);
    } else {
      known_findings.push_back({true, d, value, value, value, true});
    }
  }
  const auto unsettled = [&](bool is_derived, std::size_t index) {
    return !(settled && settled->contains({is_derived, index}));
  };

  if (first_only) {
    for (const AuditFinding& a : known_findings) {
      if (unsettled(a.derived, a.index)) return std::vector<AuditFinding>{a};
    }
  }
  // The family of `first` first, and `first` first in it.
  std::vector<std::size_t> order;
  std::optional<std::pair<bool, std::size_t>> first_count;
  if (first_only && first) {
    const auto family = family_of_count(model, first->first, first->second);
    if (family && families.contains(*family)) {
      order.push_back(*family);
      first_count = first->first ? *first : std::pair(false, model.count_of(first->second));
    }
  }
  for (const auto& [family, f] : families) {
    if (order.empty() || family != order.front()) order.push_back(family);
  }
  for (std::size_t family : order) {
    Family& f = families.at(family);
    if (f.cell_targets.empty() && f.derived_targets.empty()) continue;
    platform::lp::Problem problem = model.problem(family);
    // Per question: whether a cell target (by its count) or a derived one. A count an earlier round
    // found protected is not asked again.
    const auto known_protected = [&](bool is_derived, std::size_t index) {
      if (!first_only || protected_counts == nullptr) return false;
      if (is_derived) return protected_counts->contains({true, index});
      return std::ranges::all_of(f.cell_targets.at(index), [&](std::size_t c) {
        return protected_counts->contains({false, c});
      });
    };
    std::vector<std::pair<bool, std::size_t>> asked;
    for (const auto& [count, targets] : f.cell_targets) {
      if (!known_protected(false, count)) asked.emplace_back(false, count);
    }
    for (std::size_t d : f.derived_targets) {
      if (!known_protected(true, d)) asked.emplace_back(true, d);
    }
    if (asked.empty()) continue;
    if (first_count) {
      if (const auto at = std::ranges::find(asked, *first_count); at != asked.end())
        std::rotate(asked.begin(), at, at + 1);
    }
    std::vector<Linear> expressions;
    for (const auto& [is_derived, index] : asked) expressions.push_back(model.target(is_derived, index));
    const auto open = [&](std::size_t k) {
      if (asked[k].first) return unsettled(true, asked[k].second);
      return std::ranges::any_of(f.cell_targets.at(asked[k].second),
                                 [&](std::size_t c) { return unsettled(false, c); });
    };
    const auto record = [&](std::size_t k, double low, double high, bool given_back) {
      if (asked[k].first) {
        const std::size_t d = asked[k].second;
        out.push_back({true, d, model.derived_value(d), low, high, given_back});
        return;
      }
      for (std::size_t c : f.cell_targets.at(asked[k].second)) {
        out.push_back({false, c, cells[c].value, low, high, given_back});
      }
    };
    if (first_only) {
      // A round of masking needs only whether each is given back: two questions of feasibility
      // each, which the whole points found on the way mostly answer at once. A question the
      // solver gives up on proves nothing: the count is taken as given back. The questions stop
      // at the first count given back that is still open.
      std::vector<platform::lp::Question> questions;
      for (const Linear& l : expressions) {
        for (auto& q : model.questions(l, limit)) questions.push_back(std::move(q));
      }
      bool can_be_zero = false;
      auto answered = platform::lp::answers(problem, questions, [&](std::size_t i, const std::optional<bool>& answer) {
        if (i % 2 == 0) {
          can_be_zero = answer.value_or(false);
          return false;
        }
        return !can_be_zero && !answer.value_or(false) && open(i / 2);
      });
      if (!answered) return std::unexpected(answered.error());
      for (std::size_t k = 0; 2 * k + 1 < answered->size(); ++k) {
        const std::optional<bool> zero = (*answered)[2 * k];
        const std::optional<bool> above = (*answered)[2 * k + 1];
        const bool given_back = !zero.value_or(false) && !above.value_or(false);
        if (!given_back && protected_counts != nullptr) {
          if (asked[k].first) {
            protected_counts->insert({true, asked[k].second});
          } else {
            for (std::size_t c : f.cell_targets.at(asked[k].second)) protected_counts->insert({false, c});
          }
        }
        const double value = asked[k].first ? model.derived_value(asked[k].second) : cells[asked[k].second].value;
        record(k, zero.value_or(false) ? 0.0 : value, above.value_or(false) ? platform::lp::kInfinity : value,
               given_back);
        if (given_back && open(k)) return out;
      }
      continue;
    }
    std::vector<std::vector<platform::lp::Term>> terms;
    for (const Linear& l : expressions) terms.push_back(l.terms);
    problem.node_limit = kRangeNodeLimit;
    auto ranges = platform::lp::ranges(problem, terms);
    if (!ranges) return std::unexpected(ranges.error());
    for (std::size_t k = 0; k < ranges->size(); ++k) {
      const double low = (*ranges)[k].low + expressions[k].constant;
      const double high = (*ranges)[k].high + expressions[k].constant;
      record(k, low, high, low >= 0.5 && high <= limit + 0.5);
    }
  }
  out.insert(out.end(), known_findings.begin(), known_findings.end());
  std::ranges::sort(out, [](const AuditFinding& a, const AuditFinding& b) {
    return std::pair(a.derived, a.index) < std::pair(b.derived, b.index);
  });
  return out;
}

std::expected<std::vector<std::size_t>, platform::lp::LpError> holding_relations(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    bool is_derived, std::size_t index) {
  Model model(cells, relations, derived);
  const std::optional<std::size_t> family = family_of_count(model, is_derived, index);
  std::vector<std::size_t> out;
  if (!family) return out;
  const platform::lp::Problem problem = model.problem(*family);
  const Linear target = model.target(is_derived, index);
  for (const bool maximise : {true, false}) {
    auto rows = platform::lp::binding(problem, target.terms, maximise);
    if (!rows) return std::unexpected(rows.error());
    for (std::size_t row : *rows) {
      const auto r = model.relation_of_row(row);
      if (r && std::ranges::find(out, *r) == out.end()) out.push_back(*r);
    }
  }
  return out;
}

std::expected<std::vector<bool>, platform::lp::LpError> empty_counts(std::span<const AuditCell> cells,
                                                                     std::span<const AuditRelation> relations,
                                                                     std::span<const AuditDerived> derived,
                                                                     std::span<const std::size_t> asked) {
  Model model(cells, relations, derived);
  std::vector<bool> out(asked.size(), false);
  std::map<std::size_t, std::vector<std::size_t>> by_family;  // family -> places in `asked`
  for (std::size_t k = 0; k < asked.size(); ++k) {
    const std::size_t c = asked[k];
    if (model.unknown(c)) {
      by_family[model.family_of(c)].push_back(k);
      continue;
    }
    const double v = std::isnan(cells[c].value) ? cells[model.count_of(c)].value : cells[c].value;
    out[k] = !std::isnan(v) && v < 0.5;
  }
  for (const auto& [family, places] : by_family) {
    // Beside each count x asked, y in [0, 1] with y <= x: the largest sum of the y over those still
    // in question puts each count that can hold anyone above 0, or some of them; those go, until
    // the largest sum is 0 and every count left holds no one at any point.
    platform::lp::Problem problem = model.problem(family);
    problem.integer = false;
    std::vector<std::size_t> y_of(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
      y_of[i] = problem.lower.size();
      problem.lower.push_back(0.0);
      problem.upper.push_back(1.0);
      const Linear x = model.target(false, asked[places[i]]);
      platform::lp::Constraint below{x.terms, -platform::lp::kInfinity, x.constant};
      for (platform::lp::Term& t : below.terms) t.coefficient = -t.coefficient;
      below.terms.push_back({y_of[i], 1.0});
      problem.constraints.push_back(std::move(below));
    }
    platform::lp::Maxima maxima(problem);
    std::vector<std::size_t> open(places.size());
    std::iota(open.begin(), open.end(), std::size_t{0});
    while (!open.empty()) {
      std::vector<platform::lp::Term> objective;
      for (std::size_t i : open) objective.push_back({y_of[i], 1.0});
      auto found = maxima.maximum(objective);
      if (!found) return std::unexpected(found.error());
      if (found->value < 1e-9) {
        for (std::size_t i : open) out[places[i]] = true;
        break;
      }
      // Those the optimum fills go; at least the fullest.
      std::size_t fullest = open.front();
      for (std::size_t i : open) {
        if (found->point[y_of[i]] > found->point[y_of[fullest]]) fullest = i;
      }
      std::erase_if(open, [&](std::size_t i) { return i == fullest || found->point[y_of[i]] > 1e-9; });
    }
  }
  return out;
}

std::expected<std::optional<platform::lp::Range>, platform::lp::LpError> count_range(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    bool is_derived, std::size_t index) {
  Model model(cells, relations, derived);
  const std::optional<std::size_t> family = family_of_count(model, is_derived, index);
  if (!family) return std::nullopt;
  platform::lp::Problem problem = model.problem(*family);
  problem.node_limit = kRangeNodeLimit;
  const Linear target = model.target(is_derived, index);
  const std::vector<platform::lp::Term> expression[] = {target.terms};
  auto found = platform::lp::ranges(problem, expression);
  if (!found) return std::unexpected(found.error());
  return platform::lp::Range{found->front().low + target.constant, found->front().high + target.constant};
}

std::expected<std::optional<bool>, platform::lp::LpError> reaches_beyond(std::span<const AuditCell> cells,
                                                                         std::span<const AuditRelation> relations,
                                                                         std::span<const AuditDerived> derived,
                                                                         bool is_derived, std::size_t index,
                                                                         platform::lp::Range range) {
  Model model(cells, relations, derived);
  const std::optional<std::size_t> family = family_of_count(model, is_derived, index);
  if (!family) return false;
  const platform::lp::Problem problem = model.problem(*family);
  const Linear target = model.target(is_derived, index);
  const platform::lp::Question questions[] = {{target.terms, true, range.low - 1.0 - target.constant},
                                              {target.terms, false, range.high + 1.0 - target.constant}};
  const auto answered = platform::lp::answers(problem, questions);
  if (!answered) return std::unexpected(answered.error());
  if ((*answered)[0].value_or(false) || (*answered)[1].value_or(false)) return true;
  if (!(*answered)[0] || !(*answered)[1]) return std::nullopt;
  return false;
}

}  // namespace pipeline_runner
