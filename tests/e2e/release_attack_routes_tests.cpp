// The reviewer's routes of release_attack_tests.cpp, each on a small hand-made release: the route
// finds the hidden count its fixture gives away, and finds nothing where the fixture leaves two
// or more values open. No program run is needed.
#include <gtest/gtest.h>

#include "release_attack.hpp"

#include <string>
#include <vector>

namespace {

using attack::hidden;
using attack::known;
using attack::Printed;
using attack::printed;
using attack::Problem;

// The values the release leaves open for unknown `var`.
std::set<long> open_values(Problem& p, int var) {
  std::vector<std::string> dropped;
  std::vector<std::string> undecided;
  p.drop_constraints_the_truth_breaks(dropped);
  EXPECT_TRUE(dropped.empty()) << dropped.front();
  for (const auto& o : p.solve(undecided)) {
    if (o.unknown == &p.unknowns()[static_cast<std::size_t>(var)]) return o.values;
  }
  return {};
}

struct RouteCase {
  const char* name;
  std::function<std::pair<Problem, int>()> build;
  std::set<long> expected;
};

TEST(ReleaseAttackRoutes, EachRouteOnASmallFixture) {
  const std::vector<RouteCase> cases = {
      // Within a variable: 170 of 174 shown "yes", the "no" masked.
      {"within-variable sum",
       [] {
         Problem p;
         const int no = p.add("no", 4, 0, 174);
         p.equal_sum("sum", {{1, known(170)}, {1, hidden(no)}}, known(174));
         return std::pair{std::move(p), no};
       },
       {4}},
      // The love-plot SMD 0.020651894574405666 of "yes": 170 of 174 against 595 of 611
      // controls; the exposed "yes" masked, the controls shown.
      {"SMD over candidate counts",
       [] {
         Problem p;
         const int yes = p.add("yes", 170, 0, 174);
         const auto smd = *printed("0.020651894574405666");
         p.predicate("smd", {hidden(yes)}, [smd](const std::vector<long>& x) {
           const auto s = attack::smd_of(x[0], 174, 595, 611, true);
           return s && smd.fits(*s);
         });
         return std::pair{std::move(p), yes};
       },
       {170}},
      // At publication precision the SMD still pins the count while the other group's is shown.
      {"SMD at 3 decimals",
       [] {
         Problem p;
         const int yes = p.add("yes", 170, 160, 174);
         const auto smd = *printed("0.021");
         p.predicate("smd", {hidden(yes)}, [smd](const std::vector<long>& x) {
           const auto s = attack::smd_of(x[0], 174, 595, 611, true);
           return s && smd.fits(*s);
         });
         return std::pair{std::move(p), yes};
       },
       {170}},
      // An empty SMD field: the pooled variance is 0, so both shares are 0 or 1.
      {"empty SMD",
       [] {
         Problem p;
         const int t = p.add("treated", 0, 0, 18);
         p.predicate("smd empty", {hidden(t)}, [](const std::vector<long>& x) { return !attack::smd_of(x[0], 18, 53, 53, false); });
         return std::pair{std::move(p), t};
       },
       {0, 18}},
      // mean x n: 30.78488372093023 is a whole sum over 172 persons and no other n near 174.
      {"mean x n",
       [] {
         Problem p;
         const int n = p.add("n_non_missing", 172, 169, 174);
         const auto mean = *printed("30.78488372093023");
         p.predicate("mean", {hidden(n)}, [mean](const std::vector<long>& x) { return attack::whole_mean_fits(mean, x[0]); });
         return std::pair{std::move(p), n};
       },
       {172}},
      {"mean x n at 2 decimals",
       [] {
         Problem p;
         const int n = p.add("n_non_missing", 172, 169, 174);
         const auto mean = *printed("30.78");
         p.predicate("mean", {hidden(n)}, [mean](const std::vector<long>& x) { return attack::whole_mean_fits(mean, x[0]); });
         return std::pair{std::move(p), n};
       },
       {169, 170, 171, 172, 173, 174}},
      // KS x lcm: 0.2970859985785359 is a step difference only for 21 and 67 persons near 24 and 71.
      {"KS x lcm",
       [] {
         Problem p;
         const int t = p.add("n_t", 21, 19, 24);
         const int c = p.add("n_c", 67, 66, 71);
         const auto ks = *printed("0.2970859985785359");
         p.predicate("ks", {hidden(t), hidden(c)}, [ks](const std::vector<long>& x) { return attack::ks_fits(ks, x[0], x[1]); });
         return std::pair{std::move(p), t};
       },
       {21}},
      // Matching arithmetic: 611 pairs over a mean of 3.5114942528735633 controls is 174 matched of
      // 174 eligible, so the masked unmatched are 0.
      {"pairs / mean achieved controls",
       [] {
         Problem p;
         const int matched = p.add("matched", 174, 0, 174);
         const int unmatched = p.add("unmatched", 0, 0, 174);
         const auto mean = *printed("3.5114942528735633");
         p.predicate("mean", {hidden(matched)}, [mean](const std::vector<long>& x) {
           const auto s = attack::share(611, x[0]);
           return s && mean.fits(*s);
         });
         p.equal_sum("eligible", {{1, hidden(matched)}, {1, hidden(unmatched)}}, known(174));
         return std::pair{std::move(p), unmatched};
       },
       {0}},
      // Two masked cells over one shown total: each stays open, whatever the search order.
      {"two hidden cells of one total",
       [] {
         Problem p;
         const int a = p.add("a", 2, 0, 5);
         const int b = p.add("b", 3, 0, 5);
         p.equal_sum("sum", {{1, hidden(a)}, {1, hidden(b)}}, known(5));
         return std::pair{std::move(p), a};
       },
       {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    auto [problem, var] = c.build();
    EXPECT_EQ(open_values(problem, var), c.expected) << c.name;
  }
}

// A reading that the true tables break is dropped, so no deduction rests on a wrong model.
TEST(ReleaseAttackRoutes, AReadingTheTruthBreaksIsDropped) {
  Problem p;
  const int x = p.add("x", 3, 0, 10);
  p.equal_sum("wrong link", {{1, hidden(x)}}, known(4));
  std::vector<std::string> dropped;
  p.drop_constraints_the_truth_breaks(dropped);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped.front(), "wrong link");
  std::vector<std::string> undecided;
  const auto outcomes = p.solve(undecided);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.front().values.size(), 11u);
}

// Printed numbers stand for the interval that prints so; full-precision texts for themselves.
TEST(ReleaseAttackRoutes, PrintedNumbersAreIntervals) {
  const Printed three = *printed("0.021");
  EXPECT_TRUE(three.fits(0.0214));
  EXPECT_FALSE(three.fits(0.0216));
  const Printed full = *printed("0.020651894574405666");
  EXPECT_TRUE(full.fits(0.020651894574405666));
  EXPECT_FALSE(full.fits(0.0206519));
  EXPECT_FALSE(printed("***"));
  EXPECT_FALSE(printed(""));
  EXPECT_EQ(attack::whole("12.0"), 12);
  EXPECT_FALSE(attack::whole("12.5"));
}

}  // namespace
