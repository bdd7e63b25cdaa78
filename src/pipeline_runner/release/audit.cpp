#include "pipeline_runner/release/audit.hpp"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

namespace pipeline_runner {

namespace {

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

}  // namespace

std::expected<std::vector<AuditFinding>, platform::lp::LpError> audit_counts(
    std::span<const AuditCell> cells, std::span<const AuditRelation> relations, std::span<const AuditDerived> derived,
    std::uint64_t min_cell, bool first_only, const std::set<std::pair<bool, std::size_t>>* settled) {
  const double limit = static_cast<double>(min_cell);
  const auto unknown = [&](std::size_t c) { return cells[c].masked && cells[c].value != 0.0; };
  // The unknowns that relations (and the derived counts) tie together are solved as one family.
  Sets sets(cells.size());
  const auto join_unknowns = [&](const std::vector<std::pair<std::size_t, double>>& terms) {
    std::optional<std::size_t> first;
    for (const auto& [c, coefficient] : terms) {
      if (!unknown(c)) continue;
      if (first) sets.join(*first, c);
      first = c;
    }
    return first;
  };
  for (const AuditRelation& r : relations) join_unknowns(r.terms);
  for (const AuditDerived& d : derived) join_unknowns(d.terms);

  struct Family {
    std::vector<std::size_t> unknowns;
    std::vector<const AuditRelation*> relations;
    std::vector<std::size_t> cell_targets;
    std::vector<std::size_t> derived_targets;
  };
  std::map<std::size_t, Family> families;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (!unknown(c)) continue;
    Family& f = families[sets.find(c)];
    f.unknowns.push_back(c);
    if (small(cells[c].value, limit)) f.cell_targets.push_back(c);
  }
  for (const AuditRelation& r : relations) {
    for (const auto& [c, coefficient] : r.terms) {
      if (!unknown(c)) continue;
      families[sets.find(c)].relations.push_back(&r);
      break;
    }
  }
  std::vector<AuditFinding> out;
  std::vector<AuditFinding> known_derived;
  for (std::size_t d = 0; d < derived.size(); ++d) {
    double value = 0.0;
    std::optional<std::size_t> any;
    for (const auto& [c, coefficient] : derived[d].terms) {
      value += coefficient * cells[c].value;
      if (unknown(c)) any = c;
    }
    if (!small(value, limit)) continue;
    if (any) {
      families[sets.find(*any)].derived_targets.push_back(d);
    } else {
      known_derived.push_back({true, d, value, value, value, true});
    }
  }

  if (first_only) {
    for (const AuditFinding& a : known_derived) {
      if (!(settled && settled->contains({a.derived, a.index}))) return std::vector<AuditFinding>{a};
    }
  }
  for (auto& [root, f] : families) {
    if (f.cell_targets.empty() && f.derived_targets.empty()) continue;
    std::map<std::size_t, std::size_t> variable;
    for (std::size_t c : f.unknowns) variable.emplace(c, variable.size());
    platform::lp::Problem problem;
    problem.lower.assign(variable.size(), 0.0);
    problem.upper.assign(variable.size(), platform::lp::kInfinity);
    problem.integer = true;
    for (const AuditRelation* r : f.relations) {
      platform::lp::Constraint constraint;
      double constant = 0.0;
      for (const auto& [c, coefficient] : r->terms) {
        if (unknown(c)) {
          constraint.terms.push_back({variable.at(c), coefficient});
        } else {
          constant += coefficient * cells[c].value;
        }
      }
      constraint.lower = -constant;
      constraint.upper = r->at_least ? platform::lp::kInfinity : -constant;
      problem.constraints.push_back(std::move(constraint));
    }
    // A count no table shows is a count all the same: not below 0.
    for (const AuditDerived& d : derived) {
      platform::lp::Constraint constraint;
      double constant = 0.0;
      bool here = false;
      for (const auto& [c, coefficient] : d.terms) {
        if (unknown(c)) {
          here = here || sets.find(c) == root;
          constraint.terms.push_back({variable.contains(c) ? variable.at(c) : 0, coefficient});
        } else {
          constant += coefficient * cells[c].value;
        }
      }
      double value = 0.0;
      for (const auto& [c, coefficient] : d.terms) value += coefficient * cells[c].value;
      if (!here || value < -0.5) continue;
      constraint.lower = -constant;
      constraint.upper = platform::lp::kInfinity;
      problem.constraints.push_back(std::move(constraint));
    }
    std::vector<std::vector<platform::lp::Term>> expressions;
    std::vector<double> offsets;
    for (std::size_t c : f.cell_targets) {
      expressions.push_back({{variable.at(c), 1.0}});
      offsets.push_back(0.0);
    }
    for (std::size_t d : f.derived_targets) {
      std::vector<platform::lp::Term> e;
      double offset = 0.0;
      for (const auto& [c, coefficient] : derived[d].terms) {
        if (unknown(c)) {
          e.push_back({variable.at(c), coefficient});
        } else {
          offset += coefficient * cells[c].value;
        }
      }
      expressions.push_back(std::move(e));
      offsets.push_back(offset);
    }
    const auto target = [&](std::size_t k) {
      const bool is_derived = k >= f.cell_targets.size();
      return std::pair(is_derived, is_derived ? f.derived_targets[k - f.cell_targets.size()] : f.cell_targets[k]);
    };
    // All of them, or up to the first given back when that is all a round of masking needs.
    auto ranges = platform::lp::ranges(problem, expressions, [&](std::size_t k, const platform::lp::Range& r) {
      const bool given_back = r.low + offsets[k] >= 0.5 && r.high + offsets[k] <= limit + 0.5;
      return first_only && given_back && !(settled && settled->contains(target(k)));
    });
    if (!ranges) return std::unexpected(ranges.error());
    const std::vector<platform::lp::Range>& found = *ranges;
    for (std::size_t k = 0; k < found.size(); ++k) {
      const bool is_derived = k >= f.cell_targets.size();
      const std::size_t index = is_derived ? f.derived_targets[k - f.cell_targets.size()] : f.cell_targets[k];
      AuditFinding finding;
      finding.derived = is_derived;
      finding.index = index;
      finding.low = found[k].low + offsets[k];
      finding.high = found[k].high + offsets[k];
      if (is_derived) {
        for (const auto& [c, coefficient] : derived[index].terms) finding.value += coefficient * cells[c].value;
      } else {
        finding.value = cells[index].value;
      }
      finding.given_back = finding.low >= 0.5 && finding.high <= limit + 0.5;
      out.push_back(finding);
      if (first_only && finding.given_back && !(settled && settled->contains({finding.derived, finding.index}))) {
        return out;
      }
    }
  }
  out.insert(out.end(), known_derived.begin(), known_derived.end());
  std::ranges::sort(out, [](const AuditFinding& a, const AuditFinding& b) {
    return std::pair(a.derived, a.index) < std::pair(b.derived, b.index);
  });
  return out;
}

}  // namespace pipeline_runner
