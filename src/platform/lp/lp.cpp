#include "platform/lp/lp.hpp"

#include "platform/interrupt/interrupt.hpp"

#include <glpk.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include <fmt/format.h>

namespace platform::lp {

namespace {

// ---------------------------------------------------------------- the solver's failures
// GLPK ends the process on a failed assertion or an internal error (it calls abort) unless its
// error hook does not return. Ours jumps back to the guarded call that was running; the thread's
// GLPK environment, left as the failure found it, is then freed whole (every problem object of
// the thread with it), and GLPK makes a fresh one at its next call. GLPK 5.0 keeps one
// environment per thread (thread-local), so a failure leaves the problems of other threads alone:
// model fitting solves its separation programs on several threads at once. Between the jump's
// target and GLPK lie only frames without destructors: each guarded call is a plain function
// over plain data.

thread_local std::jmp_buf* t_jump = nullptr;
// Environments freed on this thread: a problem object made under an earlier count is gone.
thread_local std::uint64_t t_generation = 0;
// The start of what GLPK said on this thread since the guarded call began: a failure's message.
thread_local char t_said[240];
thread_local std::size_t t_said_size = 0;
// Failures still to inject into this thread's next searches (fail_next_searches) and simplex
// solves (fail_next_solves).
thread_local std::size_t t_injected = 0;
thread_local std::size_t t_injected_solves = 0;
thread_local std::size_t t_injected_after = 0;
thread_local SolveFailure t_injected_how = SolveFailure::solver;
thread_local bool t_injected_scaled_only = false;
// The name a scaled problem carries, by which an injection can pick it.
constexpr const char* kScaledName = "scaled";
// The innermost SearchBudget of this thread.
thread_local SearchBudget* t_budget = nullptr;
// The iteration limit a test imposes on this thread's solves (limit_iterations), and the ways of
// solving taken (simplex_ways).
thread_local std::size_t t_iteration_limit = 0;
thread_local std::size_t t_ways = 0;

// Simplex iterations between two looks at the stop signal: a few milliseconds on the release
// audit's largest programs. Exact arithmetic is far slower per iteration.
constexpr int kChunk = 200;
constexpr int kExactChunk = 50;
// The default iteration limit of one way of solving: the release audit's programs take under one
// iteration per row and column (0.71 at most, on deliveries of 1,000 to 1,000,000 persons).
constexpr std::size_t kIterationsPerUnknown = 10;
constexpr std::size_t kIterationsBase = 1'000;
// Exact arithmetic, far slower per iteration and the last way, after four that ran out or failed
// on the numbers: a fifth of the iterations.
constexpr int kExactShare = 5;

// The error of every call once a stop signal has arrived; none before.
std::optional<LpError> stop_requested() {
  const int signal = platform::interrupt::interrupt_signal();
  if (signal == 0) return std::nullopt;
  return LpError{LpError::Kind::stopped, fmt::format("interrupted by signal {}", signal)};
}

// GLPK's terminal output: never printed, kept for the failure's text.
int keep_output(void*, const char* text) {
  const std::size_t n = std::min(std::strlen(text), sizeof t_said - t_said_size);
  std::memcpy(t_said + t_said_size, text, n);
  t_said_size += n;
  return 1;
}

// Outside a guarded call GLPK aborts, as it would without the hook.
void jump_back(void*) {
  if (t_jump != nullptr) std::longjmp(*t_jump, 1);
}

// Runs `run(data)`, which calls GLPK and holds no object with a destructor. False when GLPK
// failed inside it: the thread's environment is then freed, with every problem object of the
// thread.
bool guarded(void (*run)(void*), void* data) {
  std::jmp_buf here;
  std::jmp_buf* const outer = t_jump;
  t_said_size = 0;
  glp_term_hook(keep_output, nullptr);
  glp_error_hook(jump_back, nullptr);
  t_jump = &here;
  if (setjmp(here) != 0) {
    t_jump = outer;
    glp_free_env();
    ++t_generation;
    return false;
  }
  run(data);
  t_jump = outer;
  return true;
}

// The failure of the last guarded call, with what GLPK said about it on one line. GLPK out of
// memory is the process out of memory, as any allocation of ours would be: never an answer given
// up, which the caller could take for a hard question.
LpError solver_failure() {
  std::string said(t_said, t_said_size);
  for (const std::string_view shortage : {"no memory available", "memory allocation error",
                                          "memory allocation limit exceeded", "too many memory blocks allocated"}) {
    if (said.find(shortage) != std::string::npos) throw std::bad_alloc();
  }
  std::ranges::replace(said, '\n', ' ');
  while (!said.empty() && said.back() == ' ') said.pop_back();
  return LpError{LpError::Kind::solver, "GLPK failed: " + said};
}

// A problem object of this thread's environment; one that a failure freed is not deleted again.
struct ProblemDeleter {
  std::uint64_t generation = 0;
  void operator()(glp_prob* p) const {
    if (generation == t_generation) glp_delete_prob(p);
  }
};
using Handle = std::unique_ptr<glp_prob, ProblemDeleter>;

Handle new_problem() { return Handle(glp_create_prob(), ProblemDeleter{t_generation}); }

bool alive(const Handle& h) { return h.get_deleter().generation == t_generation; }

// How the solver runs: as tuned, or the plainer way a question is asked again after GLPK failed
// on it (a fresh basis, the textbook ratio test, no cuts or heuristics, most-fractional
// branching, depth first); and how many simplex iterations each way of solving a relaxation may
// take.
struct Settings {
  bool plain = false;
  int iterations = 0;
};

// What one question may still search: branch-and-bound nodes (the problem's node limit, shared by
// every search the question makes; no limit with 0), and no more than the thread's SearchBudget
// has left.
struct Budget {
  explicit Budget(std::size_t limit) : limited(limit > 0), left(limit) {}
  bool limited;
  std::size_t left;
  // The nodes the next search may open; 0 for no limit.
  std::size_t limit() const {
    if (t_budget == nullptr) return limited ? left : 0;
    return limited ? std::min(left, t_budget->left()) : t_budget->left();
  }
  bool spent() const { return (limited && left == 0) || (t_budget != nullptr && t_budget->left() == 0); }
  void spend(std::size_t nodes) {
    if (limited) left -= std::min(left, nodes);
    if (t_budget != nullptr) t_budget->spend(nodes);
  }
};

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
  // A failure frees the thread's environment, and a fresh one writes to the terminal again.
  glp_term_out(GLP_OFF);
  Handle h = new_problem();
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
  if (p.scale) {
    glp_scale_prob(lp, GLP_SF_AUTO);
    glp_set_prob_name(lp, kScaledName);
  }
  return h;
}

// The problem loaded into GLPK, loaded again after a failure freed it.
class Loaded {
 public:
  explicit Loaded(const Problem& problem) : problem_(problem), handle_(build(problem)) {}
  glp_prob* get() {
    if (!alive(handle_)) handle_ = build(problem_);
    return handle_.get();
  }
  int iterations() const {
    const std::size_t limit = t_iteration_limit > 0            ? t_iteration_limit
                              : problem_.iteration_limit > 0
                                  ? problem_.iteration_limit
                                  : iteration_limit_for(problem_.constraints.size(), problem_.lower.size());
    return static_cast<int>(std::min<std::size_t>(limit, std::numeric_limits<int>::max() / kSearchIterations));
  }

 private:
  const Problem& problem_;
  Handle handle_;
};

// Asks `ask(lp, settings)` of the loaded problem; when GLPK failed on the way, once more, the
// plainer way, of the problem loaded afresh. What the second asking gives stands: a search that
// failed again has given up, like one past its node limit.
template <typename Ask>
auto asked_with_retry(Loaded& loaded, Ask&& ask) {
  const std::uint64_t before = t_generation;
  auto first = ask(loaded.get(), Settings{.iterations = loaded.iterations()});
  if (t_generation == before) return first;
  return ask(loaded.get(), Settings{.plain = true, .iterations = loaded.iterations()});
}

// The relaxation's optimum of the current objective in one direction: a value (an infinite one
// when unbounded), and whether its point lies on whole numbers.
struct Relaxed {
  double value = 0.0;
  bool whole = false;
};

struct SimplexCall {
  glp_prob* lp = nullptr;
  glp_smcp parameters{};
  bool fresh_basis = false;
  int iterations = 0;  // of each way of solving
  int rc = 0;
  bool stopped = false;
};

bool numerical_failure(int rc) { return rc == GLP_ESING || rc == GLP_ECOND || rc == GLP_EFAIL; }
// What the next, plainer way may settle: a failure on the numbers, or a way that ran out of
// iterations (a degenerate program on which it stalls).
bool unsettled(int rc) { return numerical_failure(rc) || rc == GLP_EITLIM; }

// An injected failure (fail_next_solves), as GLPK reports its own.
void inject_solve_failure(glp_prob* lp) {
  if (t_injected_solves == 0) return;
  if (t_injected_scaled_only) {
    const char* name = glp_get_prob_name(lp);
    if (name == nullptr || std::string_view(name) != kScaledName) return;
  }
  if (t_injected_after > 0) {
    --t_injected_after;
    return;
  }
  --t_injected_solves;
  if (t_injected_how == SolveFailure::out_of_memory) glp_error("glp_alloc: no memory available\n");
  glp_error("injected failure\n");
}

// One way of solving, from where the basis stands, within the call's iterations: run after run of
// a few hundred iterations (each run goes on from the basis the last one left), the stop signal
// looked at between them. GLP_EITLIM when the way is spent.
int solve_way(SimplexCall& call, glp_smcp parameters, bool exact) {
  int left = exact ? std::max(1, call.iterations / kExactShare) : call.iterations;
  const int run = exact ? kExactChunk : kChunk;
  ++t_ways;
  for (;;) {
    if (platform::interrupt::interrupt_signal() != 0) {
      call.stopped = true;
      return GLP_ESTOP;
    }
    parameters.it_lim = std::min(run, left);
    const int rc = exact ? glp_exact(call.lp, &parameters) : glp_simplex(call.lp, &parameters);
    if (rc != GLP_EITLIM) return rc;
    left -= parameters.it_lim;
    if (left <= 0) return GLP_EITLIM;
  }
}

void run_simplex(void* data) {
  SimplexCall& call = *static_cast<SimplexCall*>(data);
  inject_solve_failure(call.lp);
  if (call.fresh_basis) glp_std_basis(call.lp);
  call.rc = solve_way(call, call.parameters, false);
  if (call.rc == GLP_EBADB) {
    // A row added and taken away again can leave the last basis unusable: start afresh.
    glp_std_basis(call.lp);
    call.rc = solve_way(call, call.parameters, false);
  }
  // Equations of costs from a few crowns to billions can defeat the floating-point simplex on its
  // way, or leave it stalling on a degenerate vertex. From a fresh basis: the primal simplex the
  // textbook way, the dual simplex, the primal on the unscaled problem; last, exact arithmetic
  // from where it stands (slow on large numbers).
  glp_smcp plain = call.parameters;
  plain.meth = GLP_PRIMAL;
  plain.r_test = GLP_RT_STD;
  glp_smcp dual = plain;
  dual.meth = GLP_DUALP;
  if (!call.stopped && unsettled(call.rc)) {
    glp_std_basis(call.lp);
    call.rc = solve_way(call, plain, false);
  }
  if (!call.stopped && unsettled(call.rc)) {
    glp_std_basis(call.lp);
    call.rc = solve_way(call, dual, false);
  }
  if (!call.stopped && unsettled(call.rc)) {
    glp_unscale_prob(call.lp);
    glp_std_basis(call.lp);
    call.rc = solve_way(call, plain, false);
  }
  if (!call.stopped && unsettled(call.rc)) call.rc = solve_way(call, plain, true);
}

std::expected<Relaxed, LpError> relaxed(glp_prob* lp, int direction, const Settings& settings, bool dual = false) {
  glp_set_obj_dir(lp, direction);
  SimplexCall call;
  call.lp = lp;
  glp_init_smcp(&call.parameters);
  call.parameters.msg_lev = GLP_MSG_OFF;
  call.parameters.presolve = GLP_OFF;
  // From a basis that a new row made primal infeasible, the dual simplex is the short way back.
  if (dual && !settings.plain) call.parameters.meth = GLP_DUALP;
  if (settings.plain) {
    call.fresh_basis = true;
    call.parameters.r_test = GLP_RT_STD;
  }
  call.iterations = settings.iterations;
  if (!guarded(run_simplex, &call)) return std::unexpected(solver_failure());
  if (call.stopped) return std::unexpected(*stop_requested());
  if (call.rc == GLP_EITLIM) {
    return std::unexpected(LpError{LpError::Kind::solver,
                                   fmt::format("simplex reached its limit of {} iterations", call.iterations)});
  }
  if (call.rc != 0) return std::unexpected(LpError{LpError::Kind::solver, fmt::format("simplex failed ({})", call.rc)});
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

struct SearchCall {
  glp_prob* lp = nullptr;
  glp_iocp parameters{};
  std::size_t node_limit = 0;  // 0 for none
  std::size_t nodes = 0;       // opened so far
  // The simplex iterations of the problem when the search began, and how many its nodes may add.
  int first_iteration = 0;
  int iterations = 0;
  int rc = 0;
  bool stopped = false;
};

// Counts the nodes a branch-and-bound opens and the simplex iterations its nodes take, and ends it
// once either passes its limit (the same problem gives up at the same point on any machine, which
// a time limit does not) or a stop signal has arrived.
void count_nodes(glp_tree* tree, void* info) {
  SearchCall& call = *static_cast<SearchCall*>(info);
  if (t_injected > 0) {
    --t_injected;
    glp_error("injected failure\n");
  }
  if (platform::interrupt::interrupt_signal() != 0) {
    call.stopped = true;
    glp_ios_terminate(tree);
    return;
  }
  if (glp_get_it_cnt(glp_ios_get_prob(tree)) - call.first_iteration > call.iterations) {
    glp_ios_terminate(tree);
    return;
  }
  if (glp_ios_reason(tree) != GLP_ISELECT) return;
  int active = 0;
  int live = 0;
  int total = 0;
  glp_ios_tree_size(tree, &active, &live, &total);
  call.nodes = static_cast<std::size_t>(total);
  if (call.node_limit > 0 && call.nodes > call.node_limit) glp_ios_terminate(tree);
}

void run_search(void* data) {
  SearchCall& call = *static_cast<SearchCall*>(data);
  call.rc = glp_intopt(call.lp, &call.parameters);
}

// The branch-and-bound from the relaxation just solved, within what is left of `budget`; its
// optimum.
std::expected<double, LpError> branch_and_bound(glp_prob* lp, bool feasibility,
                                                const Settings& settings, Budget& budget) {
  if (budget.spent()) return std::unexpected(LpError{LpError::Kind::solver, "node limit reached"});
  SearchCall call;
  call.lp = lp;
  call.node_limit = budget.limit();
  call.first_iteration = glp_get_it_cnt(lp);
  call.iterations = settings.iterations * static_cast<int>(kSearchIterations);
  glp_iocp& branch = call.parameters;
  glp_init_iocp(&branch);
  branch.msg_lev = GLP_MSG_OFF;
  branch.presolve = GLP_OFF;
  branch.cb_func = count_nodes;
  branch.cb_info = &call;
  if (settings.plain) {
    branch.br_tech = GLP_BR_MFV;
    branch.bt_tech = GLP_BT_DFS;
  } else {
    // Any whole point answers a question of feasibility: the pump finds one early.
    if (feasibility) branch.fp_heur = GLP_ON;
    // Ratios and printed shares give fractional corners that plain branching takes minutes to
    // close off; Gomory cuts and pseudo-cost branching settle them in a few nodes.
    branch.gmi_cuts = feasibility ? GLP_OFF : GLP_ON;
    branch.br_tech = GLP_BR_PCH;
  }
  const bool ran = guarded(run_search, &call);
  budget.spend(std::max<std::size_t>(call.nodes, 1));
  if (!ran) return std::unexpected(solver_failure());
  if (call.stopped) return std::unexpected(*stop_requested());
  if (call.rc != 0)
    return std::unexpected(LpError{LpError::Kind::solver, fmt::format("branch and bound failed ({})", call.rc)});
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
// for the next question. A failure of GLPK frees both.
std::expected<bool, LpError> reaches(glp_prob* original, const Problem& problem, const std::vector<double>& coefficient,
                                     bool below, double bound, Points& points, const Settings& settings,
                                     Budget& budget) {
  if (points.any(coefficient, below, bound)) return true;
  Handle copy = new_problem();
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
  if (auto r = relaxed(lp, GLP_MIN, settings, true); !r) {
    if (r.error().kind != LpError::Kind::infeasible) out = std::unexpected(r.error());
  } else if (r->whole || !problem.integer) {
    points.keep(lp, false);
    out = true;
  } else if (auto b = branch_and_bound(lp, true, settings, budget); b) {
    points.keep(lp, true);
    out = true;
  } else if (b.error().kind != LpError::Kind::infeasible) {
    out = std::unexpected(b.error());
  }
  return out;
}

// The optimum of the objective `coefficient` in one direction: a value, an infinite one when the
// relaxation is unbounded, or an error. Where the branch-and-bound gives up (past the problem's
// node limit, which the searches of one side share, or after GLPK failed), the relaxation's
// optimum (rounded inward for a whole objective): no whole point lies beyond it.
std::expected<double, LpError> optimum(glp_prob* lp, const Problem& problem, int direction,
                                       const std::vector<double>& coefficient, Points& points,
                                       const Settings& settings) {
  const std::uint64_t generation = t_generation;
  const auto failed = [&] { return t_generation != generation; };
  auto r = relaxed(lp, direction, settings);
  if (!r) return std::unexpected(r.error());
  // A relaxation whose optimum already lies on whole numbers needs no branching: its value is the
  // integer optimum.
  if (!problem.integer) return r->value;
  if (r->whole) {
    if (std::isfinite(r->value)) points.keep(lp, false);
    return r->value;
  }
  const auto gave_up = [](const LpError& e) { return e.kind == LpError::Kind::solver; };
  Budget budget(problem.node_limit);
  // With whole coefficients the objective is whole at every whole point: the optimum is the
  // relaxation's rounded inward, or a step or two further, when a whole point reaches it. That
  // asks only whether some whole point exists, which is far quicker to answer than an optimum.
  const bool whole_objective = std::ranges::all_of(coefficient, [](double c) { return c == std::round(c); });
  if (whole_objective) {
    const bool min = direction == GLP_MIN;
    double candidate = min ? std::ceil(r->value - 1e-7) : std::floor(r->value + 1e-7);
    for (int step = 0; step < 3; ++step, candidate += min ? 1.0 : -1.0) {
      auto found = reaches(lp, problem, coefficient, min, candidate, points, settings, budget);
      if (!found && gave_up(found.error())) return candidate;
      if (!found) return std::unexpected(found.error());
      if (*found) return candidate;
    }
    if (auto again = relaxed(lp, direction, settings); !again) {
      if (failed()) return candidate;
      return std::unexpected(again.error());
    }
    auto searched = branch_and_bound(lp, false, settings, budget);
    if (!searched && gave_up(searched.error())) return candidate;
    return searched;
  }
  auto searched = branch_and_bound(lp, false, settings, budget);
  if (!searched && gave_up(searched.error())) return r->value;
  return searched;
}

// The answer to one question over the loaded problem, from the last question's basis (a new
// objective keeps it feasible): the relaxation's optimum in the asked direction beyond the bound
// settles it (no point reaches it), as does a whole point reaching it; only a fractional optimum
// within the bound needs the whole points searched. None where the search gave up.
std::expected<std::optional<bool>, LpError> answer(glp_prob* lp, const Problem& problem, const Question& q,
                                                   const std::vector<double>& coefficient, Points& points,
                                                   const Settings& settings) {
  const std::uint64_t generation = t_generation;
  const int n = static_cast<int>(coefficient.size());
  for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, coefficient[static_cast<std::size_t>(j - 1)]);
  if (auto r = relaxed(lp, q.below ? GLP_MIN : GLP_MAX, settings); r) {
    if (!std::isfinite(r->value)) {
      // Unbounded: once one whole point exists, whole points go as far as the relaxation.
      if (points.whole_point_known() || !problem.integer || problem.whole_point_exists) return true;
    } else if (q.below ? r->value > q.bound + kSettled : r->value < q.bound - kSettled) {
      return false;
    } else if (r->whole || !problem.integer) {
      points.keep(lp, false);
      return true;
    }
  } else if (r.error().kind == LpError::Kind::infeasible) {
    return false;
  } else if (r.error().kind == LpError::Kind::stopped) {
    return std::unexpected(r.error());
  } else if (t_generation != generation) {
    return std::nullopt;
  }
  Budget budget(problem.node_limit);
  auto found = reaches(lp, problem, coefficient, q.below, q.bound, points, settings, budget);
  if (found) return *found;
  if (found.error().kind == LpError::Kind::solver) return std::nullopt;
  return std::unexpected(found.error());
}

}  // namespace

std::string LpError::to_string() const {
  switch (kind) {
    case Kind::invalid:
      return "invalid linear problem: " + message;
    case Kind::infeasible:
      return "infeasible linear problem: " + message;
    case Kind::stopped:
    case Kind::solver:
      break;
  }
  return "linear solver: " + message;
}

std::size_t iteration_limit_for(std::size_t rows, std::size_t columns) {
  return kIterationsPerUnknown * (rows + columns) + kIterationsBase;
}

SearchBudget::SearchBudget(std::size_t nodes) : allowed_(nodes), outer_(t_budget) { t_budget = this; }

SearchBudget::~SearchBudget() { t_budget = outer_; }

void SearchBudget::allow(std::size_t nodes) { allowed_ = std::max(allowed_, nodes); }

void fail_next_searches(std::size_t count) { t_injected = count; }

void limit_iterations(std::size_t iterations) { t_iteration_limit = iterations; }

std::size_t simplex_ways() { return t_ways; }

void fail_next_solves(std::size_t count, SolveFailure how, bool scaled_only, std::size_t after) {
  t_injected_solves = count;
  t_injected_after = after;
  t_injected_how = how;
  t_injected_scaled_only = scaled_only;
}

std::expected<std::vector<Range>, LpError> ranges(const Problem& problem,
                                                  std::span<const std::vector<Term>> expressions,
                                                  const std::function<bool(std::size_t, const Range&)>& enough) {
  if (auto ok = check(problem, expressions); !ok) return std::unexpected(ok.error());
  if (auto stop = stop_requested()) return std::unexpected(*stop);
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
  Loaded loaded(problem);
  const int n = static_cast<int>(problem.lower.size());
  Points points;
  std::vector<double> coefficient(static_cast<std::size_t>(n));
  // Each solve starts from the last basis: the optimal values do not depend on it.
  const auto side = [&](glp_prob* lp, const Settings& settings, int direction) {
    for (int j = 1; j <= n; ++j) glp_set_obj_coef(lp, j, coefficient[static_cast<std::size_t>(j - 1)]);
    return optimum(lp, problem, direction, coefficient, points, settings);
  };
  for (const std::vector<Term>& e : expressions) {
    if (auto stop = stop_requested()) return std::unexpected(*stop);
    std::ranges::fill(coefficient, 0.0);
    for (const Term& t : e) coefficient[t.variable] += t.coefficient;
    auto low = asked_with_retry(loaded, [&](glp_prob* lp, const Settings& s) { return side(lp, s, GLP_MIN); });
    if (!low) return std::unexpected(low.error());
    auto high = asked_with_retry(loaded, [&](glp_prob* lp, const Settings& s) { return side(lp, s, GLP_MAX); });
    if (!high) return std::unexpected(high.error());
    out.push_back({*low, *high});
    if (enough && enough(out.size() - 1, out.back())) break;
  }
  return out;
}

std::expected<std::vector<std::optional<bool>>, LpError> answers(
    const Problem& problem, std::span<const Question> questions,
    const std::function<bool(std::size_t, const std::optional<bool>&)>& enough) {
  std::vector<std::vector<Term>> expressions;
  for (const Question& q : questions) expressions.push_back(q.expression);
  if (auto ok = check(problem, expressions); !ok) return std::unexpected(ok.error());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (std::isnan(questions[i].bound))
      return std::unexpected(LpError{LpError::Kind::invalid, fmt::format("question {} has no bound", i)});
  }
  if (auto stop = stop_requested()) return std::unexpected(*stop);
  glp_term_out(GLP_OFF);
  std::vector<std::optional<bool>> out;
  out.reserve(questions.size());
  if (problem.lower.empty()) {
    // No unknowns: every expression is 0.
    for (const Question& q : questions) out.push_back(q.below ? 0.0 <= q.bound : 0.0 >= q.bound);
    return out;
  }
  Loaded loaded(problem);
  const std::size_t n = problem.lower.size();
  Points points;
  std::vector<double> coefficient(n);
  for (const Question& asked : questions) {
    if (auto stop = stop_requested()) return std::unexpected(*stop);
    Question q = asked;
    std::ranges::fill(coefficient, 0.0);
    for (const Term& t : q.expression) coefficient[t.variable] += t.coefficient;
    if (!std::isfinite(q.bound)) {
      // No point lies beyond an infinite bound, and every point within one: whether any point
      // exists at all.
      if (q.below != (q.bound > 0.0)) {
        out.push_back(false);
        if (enough && enough(out.size() - 1, out.back())) break;
        continue;
      }
      std::ranges::fill(coefficient, 0.0);
      q.bound = 0.0;
    }
    std::expected<std::optional<bool>, LpError> a = true;
    if (!points.any(coefficient, q.below, q.bound)) {
      a = asked_with_retry(loaded, [&](glp_prob* lp, const Settings& settings) {
        return answer(lp, problem, q, coefficient, points, settings);
      });
      if (!a) return std::unexpected(a.error());
    }
    out.push_back(*a);
    if (enough && enough(out.size() - 1, out.back())) break;
  }
  return out;
}

std::expected<std::vector<std::size_t>, LpError> binding(const Problem& problem, std::span<const Term> expression,
                                                         bool maximise) {
  const std::vector<Term> e(expression.begin(), expression.end());
  if (auto ok = check(problem, std::span<const std::vector<Term>>(&e, 1)); !ok) return std::unexpected(ok.error());
  if (auto stop = stop_requested()) return std::unexpected(*stop);
  glp_term_out(GLP_OFF);
  std::vector<std::size_t> out;
  if (problem.lower.empty()) return out;
  Loaded loaded(problem);
  const auto solved = asked_with_retry(loaded, [&](glp_prob* lp, const Settings& settings) {
    for (const Term& t : e) {
      const int j = static_cast<int>(t.variable) + 1;
      glp_set_obj_coef(lp, j, glp_get_obj_coef(lp, j) + t.coefficient);
    }
    return relaxed(lp, maximise ? GLP_MAX : GLP_MIN, settings);
  });
  if (!solved) return std::unexpected(solved.error());
  if (!std::isfinite(solved->value)) return out;
  glp_prob* lp = loaded.get();
  for (int i = 1, m = glp_get_num_rows(lp); i <= m; ++i) {
    if (std::fabs(glp_get_row_dual(lp, i)) > 1e-9) out.push_back(static_cast<std::size_t>(i - 1));
  }
  return out;
}

struct Maxima::Loaded : platform::lp::Loaded {
  using platform::lp::Loaded::Loaded;
};

Maxima::Maxima(const Problem& problem) : problem_(problem) {}

Maxima::~Maxima() = default;

std::expected<Optimum, LpError> Maxima::maximum(std::span<const Term> expression) {
  const std::vector<Term> terms(expression.begin(), expression.end());
  if (auto ok = check(problem_, std::span(&terms, 1)); !ok) return std::unexpected(ok.error());
  if (problem_.integer) {
    return std::unexpected(LpError{LpError::Kind::invalid, "a point of the optimum is found for continuous problems"});
  }
  if (auto stop = stop_requested()) return std::unexpected(*stop);
  glp_term_out(GLP_OFF);
  const std::size_t n = problem_.lower.size();
  if (n == 0) {
    for (const Constraint& c : problem_.constraints) {
      if (c.lower > 0.0 || c.upper < 0.0)
        return std::unexpected(LpError{LpError::Kind::infeasible, "no feasible point"});
    }
    return Optimum{};
  }
  std::vector<double> coefficient(n, 0.0);
  for (const Term& t : terms) coefficient[t.variable] += t.coefficient;
  if (!loaded_) loaded_ = std::make_unique<Loaded>(problem_);
  const auto solved = asked_with_retry(*loaded_, [&](glp_prob* lp, const Settings& settings) {
    for (std::size_t j = 0; j < n; ++j) glp_set_obj_coef(lp, static_cast<int>(j + 1), coefficient[j]);
    return relaxed(lp, GLP_MAX, settings);
  });
  if (!solved) return std::unexpected(solved.error());
  if (!std::isfinite(solved->value)) return Optimum{kInfinity, {}};
  glp_prob* lp = loaded_->get();
  Optimum out{solved->value, std::vector<double>(n)};
  for (std::size_t j = 0; j < n; ++j) out.point[j] = glp_get_col_prim(lp, static_cast<int>(j + 1));
  return out;
}

std::expected<Optimum, LpError> maximum(const Problem& problem, std::span<const Term> expression) {
  Maxima maxima(problem);
  auto found = maxima.maximum(expression);
  if (found && !std::isfinite(found->value))
    return std::unexpected(LpError{LpError::Kind::solver, "the objective is unbounded"});
  return found;
}

}  // namespace platform::lp
