#pragma once
// A disclosure reviewer's tools, written apart from the release screening: printed numbers read as
// the intervals they stand for, and a small exact solver that enumerates every assignment of the
// hidden counts consistent with what a release shows. A hidden count is given back when all
// consistent assignments agree on it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace attack {

using Row = std::map<std::string, std::string>;
using Table = std::vector<Row>;
inline const std::string kMask = "***";

inline bool shown(const std::string& text) { return !text.empty() && text != kMask; }

// A number as printed: its value and the half-width of the interval of true values that print
// so. Full-precision numbers still get a little room for a recomputation's rounding.
struct Printed {
  double value = 0;
  double half = 0;
  bool fits(double x) const {
    return std::fabs(x - value) <= half + 1e-11 * std::max(1.0, std::fabs(value));
  }
};

inline std::optional<Printed> printed(const std::string& text) {
  if (!shown(text)) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  const auto point = text.find('.');
  const bool exponent = text.find_first_of("eE") != std::string::npos;
  Printed p{v, 0.5};
  if (exponent) {
    p.half = 1e-12 * std::fabs(v);
  } else if (point != std::string::npos) {
    p.half = 0.5 * std::pow(10.0, -static_cast<double>(text.size() - point - 1));
  }
  // 15 or more decimals: the shortest text of a double, so the double itself.
  if (!exponent && point != std::string::npos && text.size() - point - 1 >= 15) p.half = 0;
  return p;
}

inline std::optional<long> whole(const std::string& text) {
  const auto p = printed(text);
  if (!p || std::fabs(p->value - std::round(p->value)) > 1e-9) return std::nullopt;
  return std::lround(p->value);
}

// The SMD of a category between two groups, as Table 1 computes it.
inline std::optional<double> proportion_smd(double pt, double pc) {
  const double pooled = (pt * (1 - pt) + pc * (1 - pc)) / 2;
  if (!(pooled > 0)) return std::nullopt;
  return (pt - pc) / std::sqrt(pooled);
}

inline std::optional<double> share(long k, long n) {
  if (n <= 0) return std::nullopt;
  return static_cast<double>(k) / static_cast<double>(n);
}

inline std::optional<double> smd_of(long kt, long nt, long kc, long nc, bool absolute) {
  if (nt <= 0 || nc <= 0) return std::nullopt;
  auto s = proportion_smd(static_cast<double>(kt) / static_cast<double>(nt),
                                  static_cast<double>(kc) / static_cast<double>(nc));
  if (s && absolute) *s = std::fabs(*s);
  return s;
}

// A mean of whole numbers over n persons, printed as `text`: some whole sum fits.
inline bool whole_mean_fits(const Printed& mean, long n) {
  if (n <= 0) return false;
  const double s = std::round(mean.value * static_cast<double>(n));
  for (double d : {-1.0, 0.0, 1.0}) {
    if (mean.fits((s + d) / static_cast<double>(n))) return true;
  }
  return false;
}

// Whether some i/nt - j/nc equals the printed distance.
inline bool ks_fits(const Printed& ks, long nt, long nc) {
  if (nt <= 0 || nc <= 0) return false;
  for (long i = 0; i <= nt; ++i) {
    const double a = static_cast<double>(i) / static_cast<double>(nt);
    for (double target : {a - ks.value, a + ks.value}) {
      const double j = std::round(target * static_cast<double>(nc));
      if (j < 0 || j > static_cast<double>(nc)) continue;
      if (ks.fits(std::fabs(a - j / static_cast<double>(nc)))) return true;
    }
  }
  return false;
}

// One place a value is hidden or unknown: where it lies, its true value and the values a reviewer
// cannot rule out before the constraints.
struct Unknown {
  std::string where;
  long truth = 0;
  std::vector<long> domain;
  bool masked = false;  // hidden somewhere in the release
};

// A value in a constraint: a hidden count (index of an Unknown) or a shown constant.
struct Term {
  int var = -1;
  long constant = 0;
};
inline Term known(long v) { return Term{-1, v}; }
inline Term hidden(int var) { return Term{var, 0}; }

// Something the release shows, stated over values: a weighted sum equal to a term, or any
// predicate over some of them.
struct Constraint {
  std::string route;
  std::vector<std::pair<long, Term>> sum;  // for a sum: Σ weight × term = rhs
  Term rhs;
  std::vector<Term> args;  // for a predicate
  std::function<bool(const std::vector<long>&)> holds;
  bool pin = false;  // a unary predicate: the value shown in some place
  bool is_sum() const { return !holds; }
};

// What the release leaves open for one unknown: every value some consistent assignment gives.
struct Outcome {
  std::string routes;  // the readings that bear on this unknown itself
  const Unknown* unknown = nullptr;
  std::set<long> values;
  // Its part holds only sums, and every hidden value of it is 0: the zeros follow from shown
  // totals being equal.
  bool single_sum = false;
};

class Problem {
 public:
  int add(std::string where, long truth, long lo, long hi) {
    Unknown u{std::move(where), truth, {}};
    for (long v = std::max(0L, lo); v <= hi; ++v) u.domain.push_back(v);
    unknowns_.push_back(std::move(u));
    return static_cast<int>(unknowns_.size() - 1);
  }
  // The term for a cell: its shown value, or a new unknown over lo..hi.
  Term cell(const std::optional<long>& shown_value, std::string where, long truth, long lo, long hi) {
    if (shown_value) return known(*shown_value);
    return hidden(add(std::move(where), truth, lo, hi));
  }
  void equal_sum(std::string route, std::vector<std::pair<long, Term>> parts, Term total) {
    Constraint c;
    c.route = std::move(route);
    c.sum = std::move(parts);
    c.rhs = total;
    constraints_.push_back(std::move(c));
  }
  void pin(std::string route, Term t, long value) {
    predicate(std::move(route), {t}, [value](const std::vector<long>& a) { return a[0] == value; });
    constraints_.back().pin = true;
  }
  void mark_masked(Term t) {
    if (t.var >= 0) unknowns_[static_cast<std::size_t>(t.var)].masked = true;
  }
  void predicate(std::string route, std::vector<Term> args, std::function<bool(const std::vector<long>&)> holds) {
    Constraint c;
    c.route = std::move(route);
    c.args = std::move(args);
    c.holds = std::move(holds);
    constraints_.push_back(std::move(c));
  }
  const std::vector<Unknown>& unknowns() const { return unknowns_; }

  // Whether the true values meet every constraint: a constraint they break is a wrong reading of
  // the tables, and is dropped (named in `dropped`) so that no deduction rests on it.
  void drop_constraints_the_truth_breaks(std::vector<std::string>& dropped) {
    std::vector<long> truth;
    for (const auto& u : unknowns_) truth.push_back(u.truth);
    std::erase_if(constraints_, [&](const Constraint& c) {
      if (satisfied(c, truth)) return false;
      dropped.push_back(c.route);
      return true;
    });
    for (auto& u : unknowns_) {
      if (std::ranges::find(u.domain, u.truth) == u.domain.end()) {
        dropped.push_back(u.where + " (truth " + std::to_string(u.truth) + " outside its range)");
        u.domain.push_back(u.truth);
        std::ranges::sort(u.domain);
      }
    }
  }

  // The values left open for every unknown. `undecided` names the parts too large to try.
  std::vector<Outcome> solve(std::vector<std::string>& undecided, double node_limit = 2e6) {
    const std::size_t n = unknowns_.size();
    // Unary predicates narrow the domains first.
    for (const auto& c : constraints_) {
      const auto vars = vars_of(c);
      if (vars.size() != 1 || c.is_sum()) continue;
      auto& dom = unknowns_[static_cast<std::size_t>(vars[0])].domain;
      std::vector<long> v(n, 0);
      std::erase_if(dom, [&](long x) {
        v[static_cast<std::size_t>(vars[0])] = x;
        return !satisfied(c, v);
      });
    }
    {
      for (auto& u : unknowns_) std::ranges::sort(u.domain);
      std::vector<const Constraint*> all;
      for (const auto& c : constraints_) all.push_back(&c);
      propagate(all, 2e5);
    }
    // Parts joined by constraints are solved apart.
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    const auto find = [&](int x) {
      while (parent[static_cast<std::size_t>(x)] != x) x = parent[static_cast<std::size_t>(x)];
      return x;
    };
    for (const auto& c : constraints_) {
      const auto vars = vars_of(c);
      for (std::size_t i = 1; i < vars.size(); ++i) parent[static_cast<std::size_t>(find(vars[i]))] = find(vars[0]);
    }
    std::map<int, std::vector<int>> parts;
    for (std::size_t i = 0; i < n; ++i) parts[find(static_cast<int>(i))].push_back(static_cast<int>(i));
    std::vector<Outcome> out;
    for (const auto& [root, members] : parts) {
      std::vector<const Constraint*> cs;
      bool sums_only = true;
      for (const auto& c : constraints_) {
        const auto vars = vars_of(c);
        if (!vars.empty() && find(vars[0]) == root) {
          cs.push_back(&c);
          // Readings of shown values alone do not count against it.
          const bool on_hidden = std::ranges::any_of(vars, [&](int v) { return unknowns_[static_cast<std::size_t>(v)].masked; });
          sums_only = sums_only && (c.is_sum() || c.pin || !on_hidden);
        }
      }

      std::map<int, std::set<long>> seen;
      if (!search(members, cs, seen, node_limit)) {
        // Too many to try: the narrowed domains hold every consistent value, and more.
        undecided.push_back(unknowns_[static_cast<std::size_t>(members.front())].where + " and " +
                            std::to_string(members.size() - 1) + " more");
        seen.clear();
        for (int m : members) {
          const auto& d = unknowns_[static_cast<std::size_t>(m)].domain;
          seen[m] = std::set<long>(d.begin(), d.end());
        }
        probe(members, cs, seen);
      }
      for (int m : members) {
        std::string direct;
        for (const Constraint* c : cs) {
          const auto vars = vars_of(*c);
          if (c->pin || std::ranges::find(vars, m) == vars.end() || direct.find(c->route) != std::string::npos) continue;
          direct += (direct.empty() ? "" : "; ") + c->route;
        }
        const bool zeros = std::ranges::all_of(members, [&](int k) {
          return !unknowns_[static_cast<std::size_t>(k)].masked || seen[k] == std::set<long>{0};
        });
        out.push_back({direct.empty() ? "range" : direct, &unknowns_[static_cast<std::size_t>(m)], seen[m],
                       sums_only && zeros});
      }
    }
    return out;
  }

  // The values of each unknown that some consistent assignment gives, for the unknowns in
  // `members`; false when the search passed the node limit.
  bool search(const std::vector<int>& members, const std::vector<const Constraint*>& cs,
              std::map<int, std::set<long>>& seen, double node_limit) {
    std::vector<long> v(unknowns_.size(), 0);
    std::vector<bool> set(unknowns_.size(), false);
    // The constraints to check when each member is set (all their unknowns set by then), and the
    // sums whose last open unknown it is (its value then follows).
    std::vector<std::vector<const Constraint*>> check(members.size());
    std::vector<std::vector<const Constraint*>> solves(members.size());
    std::map<int, std::size_t> position;
    for (std::size_t i = 0; i < members.size(); ++i) position[members[i]] = i;
    for (const Constraint* c : cs) {
      std::size_t last = 0;
      for (int var : vars_of(*c)) last = std::max(last, position.at(var));
      check[last].push_back(c);
      if (c->is_sum()) {
        bool single = true;
        for (const auto& [w, t] : c->sum) {
          if (t.var >= 0 && position.at(t.var) == last && (w != 1 && w != -1)) single = false;
        }
        if (c->rhs.var >= 0 && position.at(c->rhs.var) == last) single = false;
        int hits = 0;
        for (const auto& [w, t] : c->sum) hits += (t.var >= 0 && position.at(t.var) == last) ? 1 : 0;
        if (single && hits == 1) solves[last].push_back(c);
      }
    }
    double nodes = 0;
    std::vector<std::vector<long>> solutions_seen;
    bool over = false;
    const auto step = [&](auto&& self, std::size_t k) -> void {
      if (over) return;
      if (k == members.size()) {
        for (int m : members) seen[m].insert(v[static_cast<std::size_t>(m)]);
        return;
      }
      const auto var = static_cast<std::size_t>(members[k]);
      const auto& dom = unknowns_[var].domain;
      std::vector<long> forced;
      bool is_forced = false;
      for (const Constraint* c : solves[k]) {
        long rest = value(c->rhs, v);
        long weight = 1;
        for (const auto& [w, t] : c->sum) {
          if (t.var == static_cast<int>(var)) {
            weight = w;
          } else {
            rest -= w * value(t, v);
          }
        }
        const long x = rest * weight;  // weight is 1 or -1
        if (!is_forced) {
          is_forced = true;
          if (std::ranges::binary_search(dom, x)) forced.push_back(x);
        } else if (forced.empty() || forced.front() != x) {
          forced.clear();
        }
      }
      const auto& choices = is_forced ? forced : dom;
      for (long x : choices) {
        if (++nodes > node_limit) {
          over = true;
          return;
        }
        v[var] = x;
        set[var] = true;
        bool ok = true;
        for (const Constraint* c : check[k]) {
          if (!satisfied(*c, v)) {
            ok = false;
            break;
          }
        }
        if (ok) self(self, k + 1);
        set[var] = false;
        if (over) return;
      }
    };
    for (int m : members) std::ranges::sort(unknowns_[static_cast<std::size_t>(m)].domain);
    step(step, 0);
    return !over;
  }

 private:
  // Narrows the domains to values some assignment of each of `cs` supports: bounds for sums,
  // every tuple for predicates over at most `product_limit` tuples. Only impossible values go;
  // false when a domain empties (the constraints cannot all hold).
  bool propagate(const std::vector<const Constraint*>& cs, double product_limit) {
    for (int round = 0; round < 50; ++round) {
      bool changed = false;
      for (const Constraint* c : cs) {
        if (c->is_sum()) {
          std::vector<std::pair<long, Term>> terms = c->sum;
          terms.emplace_back(-1, c->rhs);
          for (std::size_t i = 0; i < terms.size(); ++i) {
            if (terms[i].second.var < 0) continue;
            long lo = 0;
            long hi = 0;
            for (std::size_t j = 0; j < terms.size(); ++j) {
              if (j == i) continue;
              const auto [w, t] = terms[j];
              const long a = w * low(t);
              const long b = w * high(t);
              lo += std::min(a, b);
              hi += std::max(a, b);
            }
            // w_i x_i = -(the rest), so it lies in [-hi, -lo].
            const long w = terms[i].first;
            auto& dom = unknowns_[static_cast<std::size_t>(terms[i].second.var)].domain;
            const auto before = dom.size();
            std::erase_if(dom, [&](long x) {
              const long v = w * x;
              return v < -hi || v > -lo;
            });
            if (dom.empty()) return false;
            changed = changed || dom.size() != before;
          }
          continue;
        }
        const auto vars = vars_of(*c);
        double product = 1;
        for (int v : vars) product *= static_cast<double>(unknowns_[static_cast<std::size_t>(v)].domain.size());
        if (vars.empty() || product > product_limit) continue;
        std::vector<std::set<long>> supported(vars.size());
        std::vector<long> v(unknowns_.size(), 0);
        const auto walk = [&](auto&& self, std::size_t k) -> void {
          if (k == vars.size()) {
            if (!satisfied(*c, v)) return;
            for (std::size_t i = 0; i < vars.size(); ++i) supported[i].insert(v[static_cast<std::size_t>(vars[i])]);
            return;
          }
          for (long x : unknowns_[static_cast<std::size_t>(vars[k])].domain) {
            v[static_cast<std::size_t>(vars[k])] = x;
            self(self, k + 1);
          }
        };
        walk(walk, 0);
        for (std::size_t i = 0; i < vars.size(); ++i) {
          auto& dom = unknowns_[static_cast<std::size_t>(vars[i])].domain;
          const auto before = dom.size();
          std::erase_if(dom, [&](long x) { return !supported[i].contains(x); });
          if (dom.empty()) return false;
          changed = changed || dom.size() != before;
        }
      }
      if (!changed) break;
    }
    return true;
  }
  // For each hidden member with few values left: the values that survive being fixed and
  // propagated. Sound: a value dropped here has no consistent assignment.
  void probe(const std::vector<int>& members, const std::vector<const Constraint*>& cs,
             std::map<int, std::set<long>>& seen) {
    std::size_t probes = 0;
    for (int m : members) {
      auto& u = unknowns_[static_cast<std::size_t>(m)];
      if (!u.masked || u.domain.size() < 2 || u.domain.size() > 64 || probes > 4000) continue;
      std::set<long> keep;
      const std::vector<long> values = u.domain;
      for (long x : values) {
        ++probes;
        std::vector<std::vector<long>> saved;
        for (int k : members) saved.push_back(unknowns_[static_cast<std::size_t>(k)].domain);
        u.domain = {x};
        if (propagate(cs, 2e4)) keep.insert(x);
        for (std::size_t k = 0; k < members.size(); ++k) unknowns_[static_cast<std::size_t>(members[k])].domain = saved[k];
      }
      seen[m] = keep;
    }
  }
  long low(const Term& t) const {
    if (t.var < 0) return t.constant;
    const auto& d = unknowns_[static_cast<std::size_t>(t.var)].domain;
    return d.empty() ? 0 : d.front();
  }
  long high(const Term& t) const {
    if (t.var < 0) return t.constant;
    const auto& d = unknowns_[static_cast<std::size_t>(t.var)].domain;
    return d.empty() ? 0 : d.back();
  }
  static long value(const Term& t, const std::vector<long>& v) {
    return t.var < 0 ? t.constant : v[static_cast<std::size_t>(t.var)];
  }
  static std::vector<int> vars_of(const Constraint& c) {
    std::vector<int> out;
    const auto add = [&](const Term& t) {
      if (t.var >= 0 && std::ranges::find(out, t.var) == out.end()) out.push_back(t.var);
    };
    for (const auto& [w, t] : c.sum) add(t);
    add(c.rhs);
    for (const auto& t : c.args) add(t);
    return out;
  }
  static bool satisfied(const Constraint& c, const std::vector<long>& v) {
    if (c.is_sum()) {
      long total = 0;
      for (const auto& [w, t] : c.sum) total += w * value(t, v);
      return total == value(c.rhs, v);
    }
    std::vector<long> args;
    args.reserve(c.args.size());
    for (const auto& t : c.args) args.push_back(value(t, v));
    return c.holds(args);
  }

  std::vector<Unknown> unknowns_;
  std::vector<Constraint> constraints_;
};

}  // namespace attack
