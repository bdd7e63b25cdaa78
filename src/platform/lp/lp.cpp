#include "platform/lp/lp.hpp"

#include <glpk.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace platform::lp {

namespace {

struct ProblemDeleter {
  void operator()(glp_prob* p) const { glp_delete_prob(p); }
};
using Handle = std::unique_ptr<glp_prob, ProblemDeleter>;

int bound_type(double lower, double upper) {
  const bool has_lower = std::isfinite(lower);
  const bool has_upper = std::isfinite(upper);
  if (has_lower && has_upper) return lower == upper ? GLP_FX : GLP_DB;
  if (has_lower) return GLP_LO;
  if (has_upper) return GLP_UP;
  return GLP_FR;
}

std::expected<void, LpError> check(const Problem& p, std::span<const std::vector<Term>> expressions) {
  const std::size_t n = p.lower.size();
  const auto invalid = [](std::string message) {
    return std::unexpected(LpError{LpError::Kind::invalid, std::move(message)});
  };
  if (p.upper.size() != n) return invalid("lower and upper bounds differ in number");
  if (p.time_limit_ms <= 0) return invalid("the time limit must be above 0");
  for (std::size_t j = 0; j < n; ++j) {
    if (std::isnan(p.lower[j]) || std::isnan(p.upper[j]) || p.lower[j] > p.upper[j] || p.lower[j] == kInfinity ||
        p.upper[j] == -kInfinity) {
      return invalid(fmt::format("variable {} has bounds [{}, {}]", j, p.lower[j], p.upper[j]));
    }
  }
  const auto terms_ok = [&](const std::vector<Term>& terms) {
    for (const Term& t : terms) {
      if (t.variable >= n || !std::isfinite(t.coefficient)) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < p.constraints.size(); ++i) {
    const Constraint& c = p.constraints[i];
    if (!terms_ok(c.terms) || std::isnan(c.lower) || std::isnan(c.upper) || c.lower > c.upper) {
      return invalid(fmt::format("constraint {} is malformed", i));
    }
  }
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    if (!terms_ok(expressions[i])) return invalid(fmt::format("expression {} is malformed", i));
  }
  return {};
}

Handle build(const Problem& p) {
  Handle h(glp_create_prob());
  glp_prob* lp = h.get();
  const int n = static_cast<int>(p.lower.size());
  const int m = static_cast<int>(p.constraints.size());
  if (n > 0) glp_add_cols(lp, n);
  if (m > 0) glp_add_rows(lp, m);
  for (int j = 1; j <= n; ++j) {
    const double lo = p.lower[j - 1];
    const double up = p.upper[j - 1];
    glp_set_col_bnds(lp, j, bound_type(lo, up), std::isfinite(lo) ? lo : 0.0, std::isfinite(up) ? up : 0.0);
    if (p.integer) glp_set_col_kind(lp, j, GLP_IV);
  }
  // GLPK counts from 1 and takes each (row, column) once: repeated terms are summed first.
  std::vector<int> ia{0};
  std::vector<int> ja{0};
  std::vector<double> ar{0.0};
  // One row at a time in a scratch row, touching only the row's own columns.
  std::vector<double> row(static_cast<std::size_t>(n), 0.0);
  std::vector<bool> used(static_cast<std::size_t>(n), false);
  std::vector<std::size_t> columns;
  for (int i = 1; i <= m; ++i) {
    const Constraint& c = p.constraints[i - 1];
    glp_set_row_bnds(lp, i, bound_type(c.lower, c.upper), std::isfinite(c.lower) ? c.lower : 0.0,
                     std::isfinite(c.upper) ? c.upper : 0.0);
    columns.clear();
    for (const Term& t : c.terms) {
      if (!used[t.variable]) columns.push_back(t.variable);
      row[t.variable] += t.coefficient;
      used[t.variable] = true;
    }
    std::ranges::sort(columns);
    for (std::size_t j : columns) {
      if (row[j] != 0.0) {
        ia.push_back(i);
        ja.push_back(static_cast<int>(j) + 1);
        ar.push_back(row[j]);
      }
      row[j] = 0.0;
      used[j] = false;
    }
  }
  glp_load_matrix(lp, static_cast<int>(ia.size() - 1), ia.data(), ja.data(), ar.data());
  return h;
}

// The relaxation's optimum of the current objective in one direction: a value (an infinite one
// when unbounded), and whether its point lies on whole numbers.
struct Relaxed {
  double value = 0.0;
  bool whole = false;
};

std::expected<Relaxed, LpError> relaxed(glp_prob* lp, int direction, bool dual = false) {
  glp_set_obj_dir(lp, direction);
  glp_smcp simplex;
  glp_init_smcp(&simplex);
  simplex.msg_lev = GLP_MSG_OFF;
  simplex.presolve = GLP_OFF;
  // From a basis that a new row made primal infeasible, the dual simplex is the short way back.
  if (dual) simplex.meth = GLP_DUALP;
  int rc = glp_simplex(lp, &simplex);
  if (rc == GLP_EBADB) {
    // A row added and taken away again can leave the last basis unusable: start afresh.
    glp_std_basis(lp);
    rc = glp_simplex(lp, &simplex);
  }
  if (rc != 0) return std::unexpected(LpError{LpError::Kind::solver, fmt::format("simplex failed ({})", rc)});
  const int status = glp_get_status(lp);
  if (status == GLP_NOFEAS) return std::unexpected(LpError{LpError::Kind::infeasible, "no feasible point"});
  if (status == GLP_UNBND) return Relaxed{direction == GLP_MIN ? -kInfinity : kInfinity, true};
  if (status != GLP_OPT) {
    return std::unexpected(LpError{LpError::Kind::solver, fmt::format("simplex ended with status {}", status)});
  }
  bool whole = true;
  for (int j = 1, n = glp_get_num_cols(lp); j <= n && whole; ++j) {
    const double v = glp_get_col_prim(lp, j);
    whole = std::fabs(v - std::round(v)) <= 1e-9 * std::max(1.0, std::fabs(v));
  }
  return Relaxed{glp_get_obj_val(lp), whole};
}

// Ends a branch-and-bound once it has opened more nodes than its limit (`info`): the same problem
// gives up at the same point on any machine, which a time limit does not.
void stop_after_nodes(glp_tree* tree, void* info) {
  if (glp_ios_reason(tree) != GLP_ISELECT) return;
  int active = 0;
  int live = 0;
  int total = 0;
  glp_ios_tree_size(tree, &active, &live, &total);
  if (static_cast<std::size_t>(total) > *static_cast<const std::size_t*>(info)) glp_ios_terminate(tree);
}

// The branch-and-bound from the relaxation just solved; its optimum.
std::expected<double, LpError> branch_and_bound(glp_prob* lp, const Problem& problem, bool feasibility) {
  glp_iocp branch;
  glp_init_iocp(&branch);
  branch.msg_lev = GLP_MSG_OFF;
  branch.presolve = GLP_OFF;
  branch.tm_lim = problem.time_limit_ms;
  std::size_t node_limit = problem.node_limit;
  if (node_limit > 0) {
    branch.cb_func = stop_after_nodes;
    branch.cb_info = &node_limit;
  }
  // Any whole point answers a question of feasibility: the pump finds one early.
  if (feasibility) branch.fp_heur = GLP_ON;
  // Ratios and printed shares give fractional corners that plain branching takes minutes to close
  // off; Gomory cuts and pseudo-cost branching settle them in a few nodes.
  branch.gmi_cuts = feasibility ? GLP_OFF : GLP_ON;
  branch.br_tech = GLP_BR_PCH;
  const int irc = glp_intopt(lp, &branch);
  if (irc != 0)
    return std::unexpected(LpError{LpError::Kind::solver, fmt::format("branch and bound failed ({})", irc)});
  const int istatus = glp_mip_status(lp);
  if (istatus == GLP_NOFEAS) return std::unexpected(LpError{LpError::Kind::infeasible, "no integer point"});
  if (istatus != GLP_OPT) {
    return std::unexpected(
        LpError{LpError::Kind::solver, fmt::format("branch and bound ended with status {}", istatus)});
  }
  return glp_mip_obj_val(lp);
}

// How far beyond a bound the relaxation's optimum must lie to settle a question: the solver's own
// tolerances are far finer, and a whole count's expression moves by whole steps.
constexpr double kSettled = 1e-6;

// Whole points found so far: one of them often answers the next question of feasibility at once.
class Points {
 public:
  bool any(const std::vector<double>& coefficient, bool below, double bound) const {
    return std::ranges::any_of(points_, [&](const std::vector<double>& p) {
      double v = 0.0;
      for (std::size_t j = 0; j < p.size(); ++j) v += coefficient[j] * p[j];
      return below ? v <= bound + 1e-9 : v >= bound - 1e-9;
    });
  }
  bool whole_point_known() const { return whole_; }
  // The point of the last solve: the relaxation's, or the branch-and-bound's.
  void keep(glp_prob* lp, bool mip) {
    // Bounded, so that a long run of questions does not make each answer slower.
    constexpr std::size_t kKept = 256;
    const int n = glp_get_num_cols(lp);
    std::vector<double> p(static_cast<std::size_t>(n));
    for (int j = 1; j <= n; ++j)
      p[static_cast<std::size_t>(j - 1)] = mip ? glp_mip_col_val(lp, j) : glp_get_col_prim(lp, j);
    if (points_.size() == kKept) points_.erase(points_.begin());
    points_.push_back(std::move(p));
    whole_ = true;
  }

 private:
  std::vector<std::vector<double>> points_;
  bool whole_ = false;
};

// Whether a feasible point (a whole one, with `integer`) has sum of `coefficient` x variable at
// most `bound` (`below`) or at least it. The question is put to a copy with the bound as a row and
// no objective (the first whole point found ends the search), so that the problem keeps its basis
// for the next question.
std::expected<bool, LpError> reaches(glp_prob* original, const Problem& problem, const std::vector<double>& coefficient,
                                     bool below, double bound, Points& points) {
  if (points.any(coefficient, below, bound)) return true;
  Handle copy(glp_create_prob());
  glp_copy_prob(copy.get(), original, GLP_OFF);
  glp_prob* lp = copy.get();
  const int n = glp_get_num_cols(lp);
  // The copy starts from the original's last basis, the new row's slack basic in it.
  for (int i = 1, m = glp_get_num_rows(lp); i <= m; ++i) glp_set_row_stat(lp, i, glp_get_row_stat(original, i));
  for (int j = 1; j <= n; ++j) glp_set_col_stat(lp, j, glp_get_col_stat(original, j));
  const int row = glp_add_rows(lp, 1);
  std::vector<int> index{0};
  std::vector<double> value{0.0};
  for (int j = 1; j <= n; ++j) {
    if (coefficient[static_cast<std::size_t>(j - 1)] == 0.0) continue;
    index.push_back(j);
    value.push_back(coefficient[static_cast<std::size_t>(j - 1)]);
  }
  glp_set_mat_row(lp, row, static_cast<int>(index.size() - 1), index.data(), value.data());
  glp_set_row_bnds(lp, row, below ? GLP_UP : GLP_LO, bound, bound);
  for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, 0.0);
  glp_set_row_stat(lp, row, GLP_BS);
  std::expected<bool, LpError> out = false;
  if (auto r = relaxed(lp, GLP_MIN, true); !r) {
    if (r.error().kind != LpError::Kind::infeasible) out = std::unexpected(r.error());
  } else if (r->whole || !problem.integer) {
    points.keep(lp, false);
    out = true;
  } else if (auto b = branch_and_bound(lp, problem, true); b) {
    points.keep(lp, true);
    out = true;
  } else if (b.error().kind != LpError::Kind::infeasible) {
    out = std::unexpected(b.error());
  }
  return out;
}

// The optimum of the objective `coefficient` in one direction: a value, an infinite one when the
// relaxation is unbounded, or an error. Where the branch-and-bound gives up, the relaxation's
// optimum (rounded inward for a whole objective): no whole point lies beyond it.
std::expected<double, LpError> optimum(glp_prob* lp, const Problem& problem, int direction,
                                       const std::vector<double>& coefficient, Points& points) {
  auto r = relaxed(lp, direction);
  if (!r) return std::unexpected(r.error());
  // A relaxation whose optimum already lies on whole numbers needs no branching: its value is the
  // integer optimum.
  if (!problem.integer) return r->value;
  if (r->whole) {
    if (std::isfinite(r->value)) points.keep(lp, false);
    return r->value;
  }
  const auto gave_up = [](const LpError& e) { return e.kind == LpError::Kind::solver; };
  // With whole coefficients the objective is whole at every whole point: the optimum is the
  // relaxation's rounded inward, or a step or two further, when a whole point reaches it. That
  // asks only whether some whole point exists, which is far quicker to answer than an optimum.
  const bool whole_objective = std::ranges::all_of(coefficient, [](double c) { return c == std::round(c); });
  if (whole_objective) {
    const bool min = direction == GLP_MIN;
    double candidate = min ? std::ceil(r->value - 1e-7) : std::floor(r->value + 1e-7);
    for (int step = 0; step < 3; ++step, candidate += min ? 1.0 : -1.0) {
      auto found = reaches(lp, problem, coefficient, min, candidate, points);
      if (!found && gave_up(found.error())) return candidate;
      if (!found) return std::unexpected(found.error());
      if (*found) return candidate;
    }
    if (auto again = relaxed(lp, direction); !again) return std::unexpected(again.error());
    auto searched = branch_and_bound(lp, problem, false);
    if (!searched && gave_up(searched.error())) return candidate;
    return searched;
  }
  auto searched = branch_and_bound(lp, problem, false);
  if (!searched && gave_up(searched.error())) return r->value;
  return searched;
}

}  // namespace

std::string LpError::to_string() const {
  switch (kind) {
    case Kind::invalid:
      return "invalid linear problem: " + message;
    case Kind::infeasible:
      return "infeasible linear problem: " + message;
    case Kind::solver:
      break;
  }
  return "linear solver: " + message;
}

std::expected<std::vector<Range>, LpError> ranges(const Problem& problem,
                                                  std::span<const std::vector<Term>> expressions,
                                                  const std::function<bool(std::size_t, const Range&)>& enough) {
  if (auto ok = check(problem, expressions); !ok) return std::unexpected(ok.error());
  // The solver writes to the terminal unless told not to, per thread.
  glp_term_out(GLP_OFF);
  std::vector<Range> out;
  out.reserve(expressions.size());
  if (expressions.empty()) return out;
  if (problem.lower.empty()) {
    // No unknowns: every expression is 0, if the constraints hold at all.
    for (const Constraint& c : problem.constraints) {
      if (c.lower > 0.0 || c.upper < 0.0)
        return std::unexpected(LpError{LpError::Kind::infeasible, "no feasible point"});
    }
    out.assign(expressions.size(), Range{});
    return out;
  }
  Handle h = build(problem);
  glp_prob* lp = h.get();
  const int n = static_cast<int>(problem.lower.size());
  Points points;
  for (const std::vector<Term>& e : expressions) {
    for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, 0.0);
    std::vector<double> coefficient(static_cast<std::size_t>(n), 0.0);
    for (const Term& t : e) coefficient[t.variable] += t.coefficient;
    for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, coefficient[j - 1]);
    // Each solve starts from the last basis: the optimal values do not depend on it.
    auto low = optimum(lp, problem, GLP_MIN, coefficient, points);
    if (!low) return std::unexpected(low.error());
    auto high = optimum(lp, problem, GLP_MAX, coefficient, points);
    if (!high) return std::unexpected(high.error());
    out.push_back({*low, *high});
    if (enough && enough(out.size() - 1, out.back())) break;
  }
  return out;
}

}  // namespace platform::lp

namespace platform::lp {

std::expected<std::vector<std::optional<bool>>, LpError> answers(
    const Problem& problem, std::span<const Question> questions,
    const std::function<bool(std::size_t, const std::optional<bool>&)>& enough) {
  std::vector<std::vector<Term>> expressions;
  for (const Question& q : questions) expressions.push_back(q.expression);
  if (auto ok = check(problem, expressions); !ok) return std::unexpected(ok.error());
  glp_term_out(GLP_OFF);
  std::vector<std::optional<bool>> out;
  out.reserve(questions.size());
  if (problem.lower.empty()) {
    // No unknowns: every expression is 0.
    for (const Question& q : questions) out.push_back(q.below ? 0.0 <= q.bound : 0.0 >= q.bound);
    return out;
  }
  Handle h = build(problem);
  glp_prob* lp = h.get();
  const std::size_t n = problem.lower.size();
  Points points;
  for (const Question& q : questions) {
    std::vector<double> coefficient(n, 0.0);
    for (const Term& t : q.expression) coefficient[t.variable] += t.coefficient;
    if (points.any(coefficient, q.below, q.bound)) {
      out.push_back(true);
      if (enough && enough(out.size() - 1, out.back())) break;
      continue;
    }
    for (std::size_t j = 0; j < n; ++j) glp_set_obj_coef(lp, static_cast<int>(j + 1), coefficient[j]);
    // The relaxation's optimum in the asked direction, from the last question's basis (a new
    // objective keeps it feasible): beyond the bound, no point reaches it; reaching it at a whole
    // point, that point does. Only a fractional optimum within the bound needs the whole points
    // searched.
    if (auto r = relaxed(lp, q.below ? GLP_MIN : GLP_MAX); r) {
      std::optional<bool> settled;
      if (!std::isfinite(r->value)) {
        // Unbounded: once one whole point exists, whole points go as far as the relaxation.
        if (points.whole_point_known() || !problem.integer) settled = true;
      } else if (q.below ? r->value > q.bound + kSettled : r->value < q.bound - kSettled) {
        settled = false;
      } else if (r->whole || !problem.integer) {
        points.keep(lp, false);
        settled = true;
      }
      if (settled) {
        out.push_back(*settled);
        if (enough && enough(out.size() - 1, out.back())) break;
        continue;
      }
    } else if (r.error().kind == LpError::Kind::infeasible) {
      out.push_back(false);
      if (enough && enough(out.size() - 1, out.back())) break;
      continue;
    }
    auto found = reaches(lp, problem, coefficient, q.below, q.bound, points);
    if (found) {
      out.push_back(*found);
    } else if (found.error().kind == LpError::Kind::solver) {
      out.push_back(std::nullopt);
    } else {
      return std::unexpected(found.error());
    }
    if (enough && enough(out.size() - 1, out.back())) break;
  }
  return out;
}

std::expected<std::vector<std::size_t>, LpError> binding(const Problem& problem, std::span<const Term> expression,
                                                         bool maximise) {
  const std::vector<Term> e(expression.begin(), expression.end());
  if (auto ok = check(problem, std::span<const std::vector<Term>>(&e, 1)); !ok) return std::unexpected(ok.error());
  glp_term_out(GLP_OFF);
  std::vector<std::size_t> out;
  if (problem.lower.empty()) return out;
  Handle h = build(problem);
  glp_prob* lp = h.get();
  for (const Term& t : e) {
    const int j = static_cast<int>(t.variable) + 1;
    glp_set_obj_coef(lp, j, glp_get_obj_coef(lp, j) + t.coefficient);
  }
  auto r = relaxed(lp, maximise ? GLP_MAX : GLP_MIN);
  if (!r) return std::unexpected(r.error());
  if (!std::isfinite(r->value)) return out;
  for (int i = 1, m = glp_get_num_rows(lp); i <= m; ++i) {
    if (std::fabs(glp_get_row_dual(lp, i)) > 1e-9) out.push_back(static_cast<std::size_t>(i - 1));
  }
  return out;
}

}  // namespace platform::lp

namespace platform::lp {

std::expected<Optimum, LpError> maximum(const Problem& problem, std::span<const Term> expression) {
  const std::vector<Term> terms(expression.begin(), expression.end());
  if (auto ok = check(problem, std::span(&terms, 1)); !ok) return std::unexpected(ok.error());
  if (problem.integer) {
    return std::unexpected(LpError{LpError::Kind::invalid, "a point of the optimum is found for continuous problems"});
  }
  glp_term_out(GLP_OFF);
  const std::size_t n = problem.lower.size();
  if (n == 0) {
    for (const Constraint& c : problem.constraints) {
      if (c.lower > 0.0 || c.upper < 0.0)
        return std::unexpected(LpError{LpError::Kind::infeasible, "no feasible point"});
    }
    return Optimum{};
  }
  Handle h = build(problem);
  glp_prob* lp = h.get();
  std::vector<double> coefficient(n, 0.0);
  for (const Term& t : terms) coefficient[t.variable] += t.coefficient;
  for (std::size_t j = 0; j < n; ++j) glp_set_obj_coef(lp, static_cast<int>(j + 1), coefficient[j]);
  auto r = relaxed(lp, GLP_MAX);
  if (!r) return std::unexpected(r.error());
  if (!std::isfinite(r->value)) return std::unexpected(LpError{LpError::Kind::solver, "the objective is unbounded"});
  Optimum out{r->value, std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) out.point[j] = glp_get_col_prim(lp, static_cast<int>(j + 1));
  return out;
}

}  // namespace platform::lp
