#pragma once
// Ranges of linear expressions over the integer (or real) points of a small system of linear
// constraints: the smallest and largest value each expression can take. A narrow face of an
// LP/MIP solver (GLPK), silent on the terminal and deterministic: the same problem gives the
// same answers, whatever ran before. A failure inside the solver (GLPK aborts the process on its
// own failed assertions) never ends the process: the question it failed on is asked once more,
// the plainer way (a fresh basis, no cuts or heuristics, most-fractional branching, depth first),
// and given up when that fails too, like a search past its node limit. A simplex that fails on
// its numbers (a singular or ill-conditioned basis) or runs past its iteration limit tries again
// from a fresh basis, primal and dual, scaled and not, then in exact arithmetic, each way within a
// limit of its own; what none of them answers is given up. Every bound is a count (simplex
// iterations, branch-and-bound nodes), never a clock, so a problem gives the same answers on any
// machine. The simplex runs in short runs of iterations with a look at the stop signal
// (platform/interrupt) between them, as does every search between its nodes and every call between
// its questions: once a stop has arrived, each call ends within a fraction of a second with the
// error `stopped`. Running out of memory inside the solver is thrown as std::bad_alloc: the process
// is out of memory, the question was not hard. Safe from several threads at once, each with
// problems of its own; the callbacks below must not call into this face.
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::lp {

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Term {
  std::size_t variable = 0;
  double coefficient = 0.0;
};

// lower <= sum of the terms <= upper; equal bounds make an equation.
struct Constraint {
  std::vector<Term> terms;
  double lower = 0.0;
  double upper = 0.0;
};

struct Problem {
  // Per variable: its bounds (the upper one may be kInfinity).
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<Constraint> constraints;
  bool integer = true;  // every variable takes whole values
  // Scale the rows and columns before solving: for values of very different sizes in one problem
  // (costs from a few crowns to billions), which the solver's tolerances would otherwise blur.
  bool scale = false;
  // The caller knows that some whole point satisfies the constraints (the counts a system of
  // relations was read from do). A relaxation unbounded in a question's direction then answers
  // it at once: whole points go as far as the relaxation (coefficients are rational), which a
  // search may need millions of nodes to find.
  bool whole_point_exists = false;
  // How many branch-and-bound nodes one question (one side of a range, one question of
  // feasibility) may open, in all its searches, before the solver gives up; 0 for no limit but
  // the iterations' below.
  std::size_t node_limit = 0;
  // How many simplex iterations one way of solving a relaxation may take before the next, plainer
  // way is tried (exact arithmetic, the last, a fifth of them); 0 for the default, which grows with
  // the problem (iteration_limit_for). A branch-and-bound may take kSearchIterations times as many
  // in all its nodes.
  std::size_t iteration_limit = 0;
};

// The default iteration limit of a problem of `rows` constraints over `columns` variables: 10 per
// row and column, plus 1,000; many times what the simplex takes on the release audit's programs,
// far below what a stalled one would run to.
std::size_t iteration_limit_for(std::size_t rows, std::size_t columns);
// A branch-and-bound's iterations, in times its problem's limit: the audit's hardest search took 50
// per row and column in 5,000 nodes, and a search may open 50,000.
inline constexpr std::size_t kSearchIterations = 100;

// The range of one expression; an unbounded side is -kInfinity or kInfinity.
struct Range {
  double low = 0.0;
  double high = 0.0;
};

struct LpError {
  enum class Kind {
    invalid,     // a variable index out of range, or bounds that cross
    infeasible,  // no point satisfies the constraints
    solver,      // the solver gave up
    stopped,     // a stop signal arrived: nothing was answered, nor given up
  };
  Kind kind = Kind::solver;
  std::string message;
  std::string to_string() const;
};

// The range of every expression (a sum of terms) over the problem's feasible points, in order.
// A side the solver gives up on (after the problem's node or iteration limit) is the relaxation's,
// rounded inward for whole coefficients: never narrower than the range over the whole points.
// `enough(index, range)`, when given, may end the work early: the ranges so far are returned.
std::expected<std::vector<Range>, LpError> ranges(const Problem& problem,
                                                  std::span<const std::vector<Term>> expressions,
                                                  const std::function<bool(std::size_t, const Range&)>& enough = {});

// Whether some feasible point has its expression at most (`below`) or at least `bound`. No point
// lies beyond an infinite bound; every point lies within one.
struct Question {
  std::vector<Term> expression;
  bool below = true;
  double bound = 0.0;
};

// The answer to each question over the problem's feasible points, in order; none where the solver
// gave up on that question (after the problem's node or iteration limit). The other answers stand.
// `enough(index, answer)`, when given, may end the work early: the answers so far are returned.
std::expected<std::vector<std::optional<bool>>, LpError> answers(
    const Problem& problem, std::span<const Question> questions,
    const std::function<bool(std::size_t, const std::optional<bool>&)>& enough = {});

// The constraints that hold the relaxation's optimum of `expression` (largest with `maximise`,
// else smallest) where it is: those with a dual value, in order. Empty when the optimum is
// unbounded; an error when no point is feasible.
std::expected<std::vector<std::size_t>, LpError> binding(const Problem& problem, std::span<const Term> expression,
                                                         bool maximise);

// The largest value of an expression over a continuous problem's feasible points (`integer` must
// be false) and a point where the simplex method found it (a vertex). An unbounded expression is
// the solver's failure.
struct Optimum {
  double value = 0.0;
  std::vector<double> point;  // one value per variable
};
std::expected<Optimum, LpError> maximum(const Problem& problem, std::span<const Term> expression);

// A continuous problem loaded once and asked for the largest value of one expression after another,
// each from the last one's basis: for a caller whose next question depends on the last answer. An
// expression without bound above answers kInfinity with no point, not a failure. `problem` must
// outlive the object.
class Maxima {
 public:
  explicit Maxima(const Problem& problem);
  ~Maxima();
  Maxima(const Maxima&) = delete;
  Maxima& operator=(const Maxima&) = delete;
  std::expected<Optimum, LpError> maximum(std::span<const Term> expression);

 private:
  struct Loaded;
  const Problem& problem_;
  std::unique_ptr<Loaded> loaded_;
};

// Branch-and-bound nodes that every search on the calling thread draws from while the budget
// lives, besides each question's own node limit: work that grows with what the caller asks, not
// with how hard the solver finds it. Once it is spent, a question is answered from its relaxation
// and the whole points found so far, or given up. The innermost of nested budgets counts.
class SearchBudget {
 public:
  explicit SearchBudget(std::size_t nodes);
  ~SearchBudget();
  SearchBudget(const SearchBudget&) = delete;
  SearchBudget& operator=(const SearchBudget&) = delete;
  // Allows `nodes` in all from now on (those spent stay spent); never fewer than before.
  void allow(std::size_t nodes);
  std::size_t left() const { return allowed_ > spent_ ? allowed_ - spent_ : 0; }
  void spend(std::size_t nodes) { spent_ += nodes; }

 private:
  std::size_t allowed_ = 0;
  std::size_t spent_ = 0;
  SearchBudget* outer_ = nullptr;
};

// For tests: the next `count` branch-and-bound searches on the calling thread fail inside the
// solver, as a failed assertion of GLPK's does. Each such failure is caught like any other: the
// question is asked once more the plainer way, and given up when that fails too.
void fail_next_searches(std::size_t count);

// For tests: after `after` more, the next `count` simplex solves on the calling thread (of scaled
// problems only, with `scaled_only`) fail inside the solver; failing the plainer asking too, the
// question is given up. Out of memory inside the solver is thrown as std::bad_alloc, as any
// allocation's would be.
enum class SolveFailure : unsigned char { solver, out_of_memory };
void fail_next_solves(std::size_t count, SolveFailure how = SolveFailure::solver, bool scaled_only = false,
                      std::size_t after = 0);

// For tests: every way of solving a relaxation on the calling thread takes at most `iterations`
// simplex iterations from now on, whatever its problem says; 0 gives each problem its own limit
// again.
void limit_iterations(std::size_t iterations);
// For tests: how many ways of solving (the first, then each plainer one) the simplex has taken on
// the calling thread so far.
std::size_t simplex_ways();

}  // namespace platform::lp
