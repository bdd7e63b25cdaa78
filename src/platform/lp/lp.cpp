#include "platform/lp/lp.hpp"

#include <glpk.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

namespace platform::lp {

namespace {

// A branch-and-bound that runs this long has met a problem far beyond the small ones we give it.
constexpr int kTimeLimitMs = 60'000;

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
  for (int i = 1; i <= m; ++i) {
    const Constraint& c = p.constraints[i - 1];
    glp_set_row_bnds(lp, i, bound_type(c.lower, c.upper), std::isfinite(c.lower) ? c.lower : 0.0,
                     std::isfinite(c.upper) ? c.upper : 0.0);
    std::vector<double> row(static_cast<std::size_t>(n), 0.0);
    std::vector<bool> used(static_cast<std::size_t>(n), false);
    for (const Term& t : c.terms) {
      row[t.variable] += t.coefficient;
      used[t.variable] = true;
    }
    for (int j = 1; j <= n; ++j) {
      if (!used[j - 1] || row[j - 1] == 0.0) continue;
      ia.push_back(i);
      ja.push_back(j);
      ar.push_back(row[j - 1]);
    }
  }
  glp_load_matrix(lp, static_cast<int>(ia.size() - 1), ia.data(), ja.data(), ar.data());
  return h;
}

// The optimum of the current objective in one direction: a value, an infinite one when the
// relaxation is unbounded, or an error.
std::expected<double, LpError> optimum(glp_prob* lp, bool integer, int direction) {
  glp_set_obj_dir(lp, direction);
  glp_smcp simplex;
  glp_init_smcp(&simplex);
  simplex.msg_lev = GLP_MSG_OFF;
  simplex.presolve = GLP_OFF;
  const int rc = glp_simplex(lp, &simplex);
  if (rc != 0) return std::unexpected(LpError{LpError::Kind::solver, fmt::format("simplex failed ({})", rc)});
  const int status = glp_get_status(lp);
  if (status == GLP_NOFEAS) return std::unexpected(LpError{LpError::Kind::infeasible, "no feasible point"});
  if (status == GLP_UNBND) return direction == GLP_MIN ? -kInfinity : kInfinity;
  if (status != GLP_OPT) {
    return std::unexpected(LpError{LpError::Kind::solver, fmt::format("simplex ended with status {}", status)});
  }
  if (!integer) return glp_get_obj_val(lp);
  // A relaxation whose optimum already lies on whole numbers needs no branching: its value is the
  // integer optimum.
  bool whole = true;
  for (int j = 1, n = glp_get_num_cols(lp); j <= n && whole; ++j) {
    const double v = glp_get_col_prim(lp, j);
    whole = std::fabs(v - std::round(v)) <= 1e-9 * std::max(1.0, std::fabs(v));
  }
  if (whole) return glp_get_obj_val(lp);
  glp_iocp branch;
  glp_init_iocp(&branch);
  branch.msg_lev = GLP_MSG_OFF;
  branch.presolve = GLP_OFF;
  branch.tm_lim = kTimeLimitMs;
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
  for (const std::vector<Term>& e : expressions) {
    for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, 0.0);
    std::vector<double> coefficient(static_cast<std::size_t>(n), 0.0);
    for (const Term& t : e) coefficient[t.variable] += t.coefficient;
    for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, coefficient[j - 1]);
    // Each solve starts from the last basis: the optimal values do not depend on it.
    auto low = optimum(lp, problem.integer, GLP_MIN);
    if (!low) return std::unexpected(low.error());
    auto high = optimum(lp, problem.integer, GLP_MAX);
    if (!high) return std::unexpected(high.error());
    out.push_back({*low, *high});
    if (enough && enough(out.size() - 1, out.back())) break;
  }
  return out;
}

}  // namespace platform::lp
