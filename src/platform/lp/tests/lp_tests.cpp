#include "platform/lp/lp.hpp"

#include "platform/interrupt/interrupt.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>

#include <atomic>
#include <chrono>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform::lp;

namespace {

Problem nonnegative(std::size_t variables, bool integer = true) {
  Problem p;
  p.lower.assign(variables, 0.0);
  p.upper.assign(variables, kInfinity);
  p.integer = integer;
  return p;
}

std::vector<Term> single(std::size_t variable) { return {{variable, 1.0}}; }

// x = 3k with 1 <= x <= 5: x is 3 at every whole point, anything from 1 to 5 at the real ones;
// whether x can be at most 2 takes a search.
Problem thirds() {
  Problem p = nonnegative(2);
  p.constraints = {{{{0, 1}, {1, -3}}, 0, 0}, {{{0, 1}}, 1, 5}};
  return p;
}

// Twice the sum of 31 values of 0 or 1, plus a slack x, is 31: no whole point has x = 0, but
// branch and bound needs some 2^15 nodes to see it.
Problem odd_slack() {
  constexpr std::size_t kValues = 31;
  Problem p = nonnegative(kValues + 1);
  std::vector<Term> sum = {{0, 1.0}};
  for (std::size_t j = 1; j <= kValues; ++j) {
    p.upper[j] = 1.0;
    sum.push_back({j, 2.0});
  }
  p.constraints = {{sum, 31, 31}};
  return p;
}

// A transportation problem of n sources and n sinks, supplies and demands uneven: its relaxation
// takes the simplex many runs of iterations to solve.
Problem transportation(std::size_t n) {
  Problem p = nonnegative(n * n, false);
  for (std::size_t i = 0; i < n; ++i) {
    Constraint supply;
    Constraint demand;
    for (std::size_t j = 0; j < n; ++j) {
      supply.terms.push_back({i * n + j, 1.0});
      demand.terms.push_back({j * n + i, 1.0});
    }
    supply.lower = supply.upper = 10.0 + static_cast<double>((i * 7) % 13);
    demand.lower = demand.upper = 10.0 + static_cast<double>((i * 5) % 13);
    p.constraints.push_back(std::move(supply));
    p.constraints.push_back(std::move(demand));
  }
  // Both sides run through 10 + 0..12 once in every 13 rows: with n a multiple of 13 plus 1 (the
  // last row 10 on both), their totals agree.
  return p;
}

// The cost of a transportation plan: uneven, so that no vertex ties with its neighbours.
std::vector<Term> plan_cost(std::size_t n) {
  std::vector<Term> cost;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) cost.push_back({i * n + j, -static_cast<double>((i * 31 + j * 17) % 23 + 1)});
  }
  return cost;
}

// A stop signal recorded for the life of a test, cleared at its end.
struct StopSignal {
  ~StopSignal() { platform::interrupt::set_interrupt_signal(0); }
};

}  // namespace

// Ranges over small systems whose answers are known by hand: a 2x2 table with its margins and
// one cell shown pins the others; the integer points narrow what the real ones leave open.
TEST(LinearRanges, RangesOfSmallSystems) {
  struct Case {
    const char* name;
    Problem problem;
    std::vector<std::vector<Term>> expressions;
    std::vector<Range> expected;
  };
  // Cells a b / c d with row sums 5 and 7, column sums 4 and 8, and a = 1 shown.
  Problem table = nonnegative(4);
  table.constraints = {{{{0, 1}, {1, 1}}, 5, 5},
                       {{{2, 1}, {3, 1}}, 7, 7},
                       {{{0, 1}, {2, 1}}, 4, 4},
                       {{{1, 1}, {3, 1}}, 8, 8},
                       {{{0, 1}}, 1, 1}};
  // Without the shown cell, a runs from 0 to 4 and the difference d - a stays 3.
  Problem open = table;
  open.constraints.pop_back();
  // x + 2y = 3: y is 0 or 1 in whole numbers, up to 1.5 in real ones.
  Problem halves = nonnegative(2);
  halves.constraints = {{{{0, 1}, {1, 2}}, 3, 3}};
  Problem real_halves = halves;
  real_halves.integer = false;
  // x - y = 0 with no upper bound: unbounded above.
  Problem unbounded = nonnegative(2);
  unbounded.constraints = {{{{0, 1}, {1, -1}}, 0, 0}};
  // An inequality: 2 <= x + y <= 3, x <= 1.
  Problem inequality = nonnegative(2);
  inequality.upper[0] = 1;
  inequality.constraints = {{{{0, 1}, {1, 1}}, 2, 3}};
  // x = 3k with 1 <= x <= 5: the relaxation's x runs from 1 to 5 at fractional k, the whole
  // points have x = 3 only, two steps in from either end.
  Problem thirds = nonnegative(2);
  thirds.constraints = {{{{0, 1}, {1, -3}}, 0, 0}, {{{0, 1}}, 1, 5}};
  const Case cases[] = {
      {"whole points steps inside the relaxation", thirds, {single(0), single(1)}, {{3, 3}, {1, 1}}},
      // A half coefficient: no whole rounding of the relaxation, the branch-and-bound answers.
      {"a fractional objective", thirds, {{{0, 0.5}}}, {{1.5, 1.5}}},
      {"a shown cell pins a table with margins", table, {single(1), single(2), single(3)}, {{4, 4}, {3, 3}, {4, 4}}},
      {"margins alone leave a cell open, a difference not", open, {single(0), {{3, 1}, {0, -1}}}, {{0, 4}, {3, 3}}},
      {"whole numbers", halves, {single(1), single(0)}, {{0, 1}, {1, 3}}},
      {"real numbers", real_halves, {single(1)}, {{0, 1.5}}},
      {"unbounded above", unbounded, {single(0)}, {{0, kInfinity}}},
      {"an inequality and a bound", inequality, {single(1)}, {{1, 3}}},
      {"no unknowns", Problem{}, {{}}, {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ranges(c.problem, c.expressions);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), c.expected.size());
    for (std::size_t i = 0; i < r->size(); ++i) {
      EXPECT_NEAR((*r)[i].low, c.expected[i].low, 1e-9) << i;
      if (std::isinf(c.expected[i].high)) {
        EXPECT_EQ((*r)[i].high, c.expected[i].high) << i;
      } else {
        EXPECT_NEAR((*r)[i].high, c.expected[i].high, 1e-9) << i;
      }
    }
  }
}

TEST(LinearRanges, FailuresAreValues) {
  Problem infeasible = nonnegative(2);
  infeasible.constraints = {{{{0, 1}, {1, 1}}, -1, -1}};
  auto r = ranges(infeasible, std::vector<std::vector<Term>>{single(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LpError::Kind::infeasible);

  // x + y = 1 has real points but no integer point with 2x = 1.
  Problem no_integer = nonnegative(1);
  no_integer.constraints = {{{{0, 2}}, 1, 1}};
  r = ranges(no_integer, std::vector<std::vector<Term>>{single(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LpError::Kind::infeasible);

  Problem p = nonnegative(1);
  r = ranges(p, std::vector<std::vector<Term>>{single(3)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LpError::Kind::invalid);
  EXPECT_EQ(r.error().to_string(), "invalid linear problem: expression 0 is malformed");

  p.lower[0] = 2;
  p.upper[0] = 1;
  r = ranges(p, std::vector<std::vector<Term>>{single(0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LpError::Kind::invalid);
}

// Questions of feasibility: x = 3k with 1 <= x <= 5 reaches 3 and nothing else in whole numbers,
// anything from 1 to 5 in real ones; a problem the checks refuse gives no answers.
TEST(LinearRanges, QuestionsOfFeasibility) {
  Problem thirds = nonnegative(2);
  thirds.constraints = {{{{0, 1}, {1, -3}}, 0, 0}, {{{0, 1}}, 1, 5}};
  const std::vector<Question> questions = {
      {single(0), true, 2}, {single(0), false, 3}, {single(0), false, 4}, {single(0), true, 3}, {single(1), true, 0}};
  const auto whole = answers(thirds, questions);
  ASSERT_TRUE(whole) << whole.error().to_string();
  EXPECT_EQ(*whole, (std::vector<std::optional<bool>>{false, true, false, true, false}));
  Problem real = thirds;
  real.integer = false;
  const auto any = answers(real, questions);
  ASSERT_TRUE(any) << any.error().to_string();
  EXPECT_EQ(*any, (std::vector<std::optional<bool>>{true, true, true, true, false}));

  // The work ends where the caller has enough: here at the first "no".
  const auto first_no = answers(thirds, questions, [](std::size_t, const std::optional<bool>& a) { return !*a; });
  ASSERT_TRUE(first_no) << first_no.error().to_string();
  EXPECT_EQ(*first_no, (std::vector<std::optional<bool>>{false}));

  // Asked from the last question's basis: an even y = 2z of at least 1 is never 1, and goes past
  // any height, however the questions come.
  Problem evens = nonnegative(2);
  evens.constraints = {{{{0, 1}, {1, -2}}, 0, 0}, {{{0, 1}}, 1, kInfinity}};
  const std::vector<Question> heights = {
      {single(0), true, 1}, {single(0), false, 1000}, {single(0), true, 2}, {single(0), false, 1e6}};
  const auto even = answers(evens, heights);
  ASSERT_TRUE(even) << even.error().to_string();
  EXPECT_EQ(*even, (std::vector<std::optional<bool>>{false, true, true, true}));
}

// A search that would take longer than the node limit gives up, the same way on any machine
// (odd_slack). The range's low side given up on is the relaxation's 0, never above the true 1;
// the high side (all values 0, x = 31) needs no search. The question whether x can be 0 has no
// answer.
TEST(LinearRanges, ASearchPastTheNodeLimitGivesUp) {
  Problem p = odd_slack();
  p.node_limit = 200;
  const std::vector<std::vector<Term>> x = {single(0)};
  const auto range = ranges(p, x);
  ASSERT_TRUE(range) << range.error().to_string();
  EXPECT_EQ((*range)[0].low, 0.0);
  EXPECT_EQ((*range)[0].high, 31.0);
  const std::vector<Question> zero = {{single(0), true, 0}};
  const auto answer = answers(p, zero);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, std::vector<std::optional<bool>>{std::nullopt});
}

// A failure inside the solver (GLPK aborts on its own failed assertions) is caught: the question
// is asked once more the plainer way, and given up when that fails too; the questions after it,
// and later calls, are answered as ever, silently. Both "x at most 2" (none) and x's whole range
// (3 to 3) take a search in thirds.
TEST(LinearRanges, ASolverFailureIsAQuestionGivenUp) {
  const Problem p = thirds();
  const std::vector<Question> questions = {{single(0), true, 2}, {single(0), false, 3}, {single(0), true, 2}};
  testing::internal::CaptureStdout();
  fail_next_searches(1);
  const auto retried = answers(p, questions);
  fail_next_searches(2);
  const auto given_up = answers(p, questions);
  fail_next_searches(2);
  const auto range = ranges(p, std::vector<std::vector<Term>>{single(0), single(1)});
  fail_next_searches(0);
  const auto after = ranges(p, std::vector<std::vector<Term>>{single(0)});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(*retried, (std::vector<std::optional<bool>>{false, true, false}));
  ASSERT_TRUE(given_up) << given_up.error().to_string();
  EXPECT_EQ(*given_up, (std::vector<std::optional<bool>>{std::nullopt, true, false}));
  // The low side given up on is the relaxation's 1, never above the true 3; the rest is exact.
  ASSERT_TRUE(range) << range.error().to_string();
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0].low, 1.0);
  EXPECT_EQ((*range)[0].high, 3.0);
  EXPECT_EQ((*range)[1].low, 1.0);
  EXPECT_EQ((*range)[1].high, 1.0);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ((*after)[0].low, 3.0);
  EXPECT_EQ((*after)[0].high, 3.0);
}

// Each thread has a solver of its own: failures on one leave the problems another thread is
// solving at the same time alone.
TEST(LinearRanges, AFailureOnOneThreadLeavesAnotherAlone) {
  const Problem p = thirds();
  const std::vector<Question> question = {{single(0), true, 2}};
  std::vector<std::optional<bool>> failing;
  std::thread other([&] {
    for (int i = 0; i < 200; ++i) {
      fail_next_searches(2);
      const auto a = answers(p, question);
      failing.push_back(a ? a->front() : std::optional<bool>(true));
    }
  });
  int exact = 0;
  for (int i = 0; i < 200; ++i) {
    const auto r = ranges(p, std::vector<std::vector<Term>>{single(0)});
    exact += r && (*r)[0].low == 3.0 && (*r)[0].high == 3.0;
  }
  other.join();
  EXPECT_EQ(exact, 200);
  EXPECT_EQ(failing, std::vector<std::optional<bool>>(200, std::nullopt));
}

// No point lies beyond an infinite bound, and every point within one: what is left is whether
// any point exists.
TEST(LinearRanges, QuestionsWithAnInfiniteBound) {
  const Problem p = thirds();
  Problem no_integer = nonnegative(1);
  no_integer.constraints = {{{{0, 2}}, 1, 1}};
  const std::vector<Question> questions = {{single(0), true, -kInfinity},
                                           {single(0), false, kInfinity},
                                           {single(0), true, kInfinity},
                                           {single(0), false, -kInfinity}};
  const auto some = answers(p, questions);
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(*some, (std::vector<std::optional<bool>>{false, false, true, true}));
  const auto none = answers(no_integer, questions);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, (std::vector<std::optional<bool>>{false, false, false, false}));
  const std::vector<Question> unbounded = {{single(0), true, std::nan("")}};
  const auto refused = answers(p, unbounded);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid linear problem: question 0 has no bound");
}

// A budget of nodes bounds every search while it lives, whatever the problems' own limits: the
// range of odd_slack's x gives up on its low side at once, as does the question whether x can be
// 0; a question the relaxation settles is still answered. Once the budget is gone, searches run
// again.
TEST(LinearRanges, ASearchBudgetBoundsEveryQuestion) {
  const Problem p = odd_slack();
  const std::vector<std::vector<Term>> x = {single(0)};
  const std::vector<Question> questions = {{single(0), true, 0}, {single(0), false, 31}};
  {
    SearchBudget budget(300);
    const auto range = ranges(p, x);
    ASSERT_TRUE(range) << range.error().to_string();
    EXPECT_EQ((*range)[0].low, 0.0);
    EXPECT_EQ((*range)[0].high, 31.0);
    EXPECT_EQ(budget.left(), 0u);
    const auto answer = answers(p, questions);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, (std::vector<std::optional<bool>>{std::nullopt, true}));
    budget.allow(100);  // fewer than were spent: nothing more
    EXPECT_EQ(budget.left(), 0u);
  }
  const auto searched = answers(thirds(), std::vector<Question>{{single(0), true, 2}});
  ASSERT_TRUE(searched) << searched.error().to_string();
  EXPECT_EQ(*searched, std::vector<std::optional<bool>>{false});
}

// The constraints that hold an optimum where it is: with a + b = 5, a + c >= 4 and b <= 2, the
// largest a (5) is held by the first alone, with b at its own bound of 0; the smallest a (3) by
// the first and b <= 2. The second, which c leaves slack, holds neither. An unbounded optimum is
// held by nothing.
TEST(LinearRanges, TheConstraintsThatBindAnOptimum) {
  Problem p = nonnegative(3, false);
  p.constraints = {{{{0, 1}, {1, 1}}, 5, 5}, {{{0, 1}, {2, 1}}, 4, kInfinity}, {{{1, 1}}, 0, 2}};
  const auto largest = binding(p, single(0), true);
  ASSERT_TRUE(largest) << largest.error().to_string();
  EXPECT_EQ(*largest, (std::vector<std::size_t>{0}));
  const auto smallest = binding(p, single(0), false);
  ASSERT_TRUE(smallest) << smallest.error().to_string();
  EXPECT_EQ(*smallest, (std::vector<std::size_t>{0, 2}));
  Problem unbounded = nonnegative(2, false);
  unbounded.constraints = {{{{0, 1}, {1, -1}}, 0, 0}};
  const auto none = binding(unbounded, single(0), true);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  Problem infeasible = nonnegative(1, false);
  infeasible.constraints = {{{{0, 1}}, 2, 2}, {{{0, 1}}, 3, 3}};
  const auto refused = binding(infeasible, single(0), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, LpError::Kind::infeasible);
}

// The solver prints nothing, and an answer does not depend on the problems solved before it.
TEST(LinearRanges, SilentAndRepeatable) {
  Problem p = nonnegative(3);
  p.upper = {10, 10, 10};
  p.constraints = {{{{0, 1}, {1, 1}, {2, 1}}, 12, 12}, {{{0, 1}, {1, -1}}, 1, 1}};
  const std::vector<std::vector<Term>> e = {single(0), single(1), single(2)};
  testing::internal::CaptureStdout();
  const auto first = ranges(p, e);
  const auto again = ranges(p, e);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(first && again);
  for (std::size_t i = 0; i < e.size(); ++i) {
    EXPECT_EQ((*first)[i].low, (*again)[i].low);
    EXPECT_EQ((*first)[i].high, (*again)[i].high);
  }
  // x = y + 1, x + y + z = 12, each at most 10: z = 11 - 2y, so y from 1 (z at most 10) to 5,
  // x from 2 to 6, z odd from 1 to 9.
  EXPECT_NEAR((*first)[0].low, 2, 1e-9);
  EXPECT_NEAR((*first)[0].high, 6, 1e-9);
  EXPECT_NEAR((*first)[2].low, 1, 1e-9);
  EXPECT_NEAR((*first)[2].high, 9, 1e-9);
  // Asked to stop at the first range reaching below 2, it gives back the ranges up to that one.
  const auto until = ranges(p, e, [](std::size_t, const Range& r) { return r.low < 2; });
  ASSERT_TRUE(until);
  ASSERT_EQ(until->size(), 2u);
  EXPECT_NEAR((*until)[1].low, 1, 1e-9);
  EXPECT_NEAR((*until)[1].high, 5, 1e-9);
}

// The optimum of a continuous problem and its point: x + 2y at most 4 with x, y in [0, 3] is
// largest, 3 + 0.5·1, at x = 3, y = 0.5; an integer problem, an unbounded objective and an
// infeasible system are failures.
TEST(LinearMaximum, ValueAndPoint) {
  Problem p = nonnegative(2, false);
  p.upper = {3, 3};
  p.constraints = {{{{0, 1}, {1, 2}}, -kInfinity, 4}};
  const auto best = maximum(p, std::vector<Term>{{0, 1}, {1, 1}});
  ASSERT_TRUE(best) << best.error().to_string();
  EXPECT_NEAR(best->value, 3.5, 1e-12);
  ASSERT_EQ(best->point.size(), 2u);
  EXPECT_NEAR(best->point[0], 3, 1e-12);
  EXPECT_NEAR(best->point[1], 0.5, 1e-12);

  Problem whole = p;
  whole.integer = true;
  ASSERT_FALSE(maximum(whole, single(0)));
  EXPECT_EQ(maximum(whole, single(0)).error().kind, LpError::Kind::invalid);

  Problem open = nonnegative(1, false);
  const auto unbounded = maximum(open, single(0));
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().kind, LpError::Kind::solver);

  Problem none = p;
  none.constraints.push_back({{{0, 1}}, 4, kInfinity});
  const auto infeasible = maximum(none, single(0));
  ASSERT_FALSE(infeasible);
  EXPECT_EQ(infeasible.error().kind, LpError::Kind::infeasible);
}

// One problem asked for one maximum after another, each from the last basis: the same values and
// points as asked afresh; an expression without bound above answers infinity, not a failure, and
// the next question is answered as before.
TEST(LinearMaximum, OneProblemAskedInTurn) {
  Problem p = nonnegative(3, false);
  p.upper = {3, 3, kInfinity};
  p.constraints = {{{{0, 1}, {1, 2}}, -kInfinity, 4}};
  Maxima maxima(p);
  const std::vector<std::vector<Term>> asked = {
      {{0, 1}, {1, 1}}, {{1, 1}}, {{2, 1}}, {{0, -1}, {1, -1}}, {{0, 1}, {1, 1}}};
  for (const std::vector<Term>& e : asked) {
    const auto turn = maxima.maximum(e);
    ASSERT_TRUE(turn) << turn.error().to_string();
    const auto fresh = maximum(p, e);
    if (!fresh) {
      EXPECT_EQ(turn->value, kInfinity);
      EXPECT_TRUE(turn->point.empty());
      continue;
    }
    EXPECT_NEAR(turn->value, fresh->value, 1e-12);
    double at_point = 0.0;
    for (const Term& t : e) at_point += t.coefficient * turn->point[t.variable];
    EXPECT_NEAR(at_point, turn->value, 1e-9);
  }
}

// A simplex that fails inside the solver (asked the plainer way, failing again) is a question given
// up, never "no feasible point": a caller that took it for one would take a system it could not
// solve for one that has no solution. Only the problems picked fail; later ones are solved.
TEST(LinearMaximum, ASolverFailureIsNoAnswerNotInfeasibility) {
  Problem p = nonnegative(2, false);
  p.upper = {3, 3};
  p.constraints = {{{{0, 1}, {1, 2}}, -kInfinity, 4}};
  Problem scaled = p;
  scaled.scale = true;
  const std::vector<Term> objective = {{0, 1}, {1, 1}};

  fail_next_solves(2);
  const auto failed = maximum(p, objective);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, LpError::Kind::solver) << failed.error().to_string();

  // Picking scaled problems only: the plain one is solved, the scaled one fails.
  fail_next_solves(2, SolveFailure::solver, true);
  const auto plain = maximum(p, objective);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_NEAR(plain->value, 3.5, 1e-12);
  const auto picked = maximum(scaled, objective);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error().kind, LpError::Kind::solver);

  fail_next_solves(0);
  const auto after = maximum(scaled, objective);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_NEAR(after->value, 3.5, 1e-12);
}

// Out of memory inside the solver is the process out of memory: thrown as any allocation's would
// be, from every face, and the solver works again afterwards.
TEST(LinearMaximum, OutOfMemoryInsideTheSolverIsThrown) {
  Problem p = nonnegative(2, false);
  p.upper = {3, 3};
  p.constraints = {{{{0, 1}, {1, 2}}, -kInfinity, 4}};
  const std::vector<Term> objective = {{0, 1}, {1, 1}};
  fail_next_solves(1, SolveFailure::out_of_memory);
  EXPECT_THROW((void)maximum(p, objective), std::bad_alloc);
  fail_next_solves(1, SolveFailure::out_of_memory);
  EXPECT_THROW((void)ranges(p, std::vector<std::vector<Term>>{single(0)}), std::bad_alloc);
  fail_next_solves(1, SolveFailure::out_of_memory);
  EXPECT_THROW((void)binding(p, objective, true), std::bad_alloc);
  fail_next_solves(0);
  const auto after = maximum(p, objective);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_NEAR(after->value, 3.5, 1e-12);
}

// A relaxation the simplex takes hundreds of iterations on is solved in runs of a few hundred, each
// going on from the last one's basis: the same optimum as in one run.
TEST(LinearIterations, ARelaxationSolvedInManyRunsIsSolvedWhole) {
  constexpr std::size_t kSide = 79;  // some 350 iterations
  const Problem p = transportation(kSide);
  ASSERT_GT(iteration_limit_for(p.constraints.size(), p.lower.size()), 2'000u);
  const auto optimum = maximum(p, plan_cost(kSide));
  ASSERT_TRUE(optimum) << optimum.error().to_string();
  Problem one_run = p;
  one_run.iteration_limit = 100'000;
  const auto again = maximum(one_run, plan_cost(kSide));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NEAR(optimum->value, again->value, 1e-6);
}

// A way of solving that runs past its iteration limit (a degenerate program the simplex stalls on)
// is followed by the plainer ways, each within a limit of its own: the textbook primal simplex and
// the dual from a fresh basis, the primal unscaled, exact arithmetic. When none answers, the
// question is given up like any other the solver fails on: a range is the solver's error, a
// question of feasibility has no answer, and neither is taken for "no feasible point".
TEST(LinearIterations, AProgramPastItsIterationLimitTriesThePlainerWaysThenGivesUp) {
  Problem table = nonnegative(4, false);
  table.constraints = {{{{0, 1}, {1, 1}}, 5, 5},
                       {{{2, 1}, {3, 1}}, 7, 7},
                       {{{0, 1}, {2, 1}}, 4, 4},
                       {{{1, 1}, {3, 1}}, 8, 8}};
  table.iteration_limit = 1;
  const std::size_t before = simplex_ways();
  const auto range = ranges(table, std::vector<std::vector<Term>>{single(0)});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().kind, LpError::Kind::solver);
  EXPECT_EQ(range.error().to_string(), "linear solver: simplex reached its limit of 1 iterations");
  // The first way, then the four plainer ones.
  EXPECT_EQ(simplex_ways() - before, 5u);

  const std::vector<Question> question = {{single(0), false, 3}};
  const auto answer = answers(table, question);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, std::vector<std::optional<bool>>{std::nullopt});
  const auto most = maximum(table, single(0));
  ASSERT_FALSE(most);
  EXPECT_EQ(most.error().kind, LpError::Kind::solver);

  // A limit a test imposes holds whatever the problem says; lifted again, the program's own
  // limit answers it.
  table.iteration_limit = 0;
  limit_iterations(1);
  const auto limited = maximum(table, single(0));
  limit_iterations(0);
  EXPECT_FALSE(limited);
  const auto answered = ranges(table, std::vector<std::vector<Term>>{single(0)});
  ASSERT_TRUE(answered) << answered.error().to_string();
  EXPECT_NEAR((*answered)[0].low, 0.0, 1e-9);
  EXPECT_NEAR((*answered)[0].high, 4.0, 1e-9);
}

// Once a stop signal has arrived, every call ends with the error `stopped`, never an answer given
// up or "no feasible point": the caller stops too. A stop that arrives while a long search runs
// ends it between its nodes.
TEST(LinearIterations, AStopEndsEveryCall) {
  const StopSignal cleared;
  const Problem p = thirds();
  platform::interrupt::set_interrupt_signal(SIGTERM);
  const auto range = ranges(p, std::vector<std::vector<Term>>{single(0)});
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().kind, LpError::Kind::stopped);
  EXPECT_EQ(range.error().to_string(), "linear solver: interrupted by signal 15");
  const std::vector<Question> question = {{single(0), true, 2}};
  const auto answer = answers(p, question);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, LpError::Kind::stopped);
  const auto bound = binding(p, single(0), true);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind, LpError::Kind::stopped);
  Problem real = p;
  real.integer = false;
  const auto most = maximum(real, single(0));
  ASSERT_FALSE(most);
  EXPECT_EQ(most.error().kind, LpError::Kind::stopped);
  platform::interrupt::set_interrupt_signal(0);

  // Some 2^20 nodes without a node limit: far longer than the moment the stop takes to arrive.
  Problem endless = nonnegative(42);
  std::vector<Term> sum = {{0, 1.0}};
  for (std::size_t j = 1; j < 42; ++j) {
    endless.upper[j] = 1.0;
    sum.push_back({j, 2.0});
  }
  endless.constraints = {{sum, 41, 41}};
  endless.iteration_limit = 100'000'000;
  std::atomic<bool> started = false;
  std::thread stopper([&] {
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::interrupt::set_interrupt_signal(SIGTERM);
  });
  started = true;
  const auto searched = answers(endless, std::vector<Question>{{single(0), true, 0}});
  stopper.join();
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().kind, LpError::Kind::stopped);
}
