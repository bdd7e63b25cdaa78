// The sums of one line's masked costs, asked of the line whole: what the search finds at risk is
// exactly what asking every choice one by one finds, on lines built to put one long choice at risk
// and on programs drawn at random; a line past its bound of work is unchecked, not protected.
#include "pipeline_runner/release/cross.hpp"
#include "pipeline_runner/release/line_sums.hpp"
#include "platform/lp/lp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace pipeline_runner;
using platform::lp::Constraint;
using platform::lp::kInfinity;
using platform::lp::Problem;

namespace {

constexpr double kProtection = 0.10;
constexpr double kSlack = 1e-7;

struct Case {
  std::string name;
  Problem problem;
  std::vector<LineCost> costs;
  std::uint64_t min_cell = 5;
};

// Every choice of two or more cells over 1 to the threshold of persons, asked one by one: those
// whose range falls short of 10 % on a side. Choices within a hair of the bound are left out of
// the comparison (`borderline`), where the solver's tolerances may tip either way.
std::set<std::vector<std::size_t>> asked_one_by_one(const Case& c, std::set<std::vector<std::size_t>>& borderline) {
  std::set<std::vector<std::size_t>> out;
  const std::size_t n = c.costs.size();
  for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << n); ++mask) {
    std::vector<std::size_t> choice;
    std::vector<std::size_t> amounts;
    double value = 0.0;
    double persons = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if ((mask >> i & 1) == 0) continue;
      choice.push_back(i);
      amounts.insert(amounts.end(), c.costs[i].amounts.begin(), c.costs[i].amounts.end());
      value += c.costs[i].value;
      persons += c.costs[i].persons;
    }
    std::ranges::sort(amounts);
    if (choice.size() < 2 || persons > static_cast<double>(c.min_cell) + 0.5 ||
        std::ranges::adjacent_find(amounts) != amounts.end()) {
      continue;
    }
    const std::vector<std::vector<platform::lp::Term>> e = {lp_terms(amounts, 1.0)};
    const auto r = platform::lp::ranges(c.problem, e);
    EXPECT_TRUE(r) << c.name;
    if (!r) continue;
    const double up = r->front().high - (1.0 + kProtection) * value;
    const double down = (1.0 - kProtection) * value - r->front().low;
    const double hair = 1e-4 * std::max(1.0, value);
    if (std::fabs(up) < hair || std::fabs(down) < hair) {
      borderline.insert(choice);
      continue;
    }
    if (up < 0.0 || down < 0.0) out.insert(choice);
  }
  return out;
}

// Whether any choice is at risk.
bool expect_same_as_one_by_one(const Case& c) {
  std::set<std::vector<std::size_t>> borderline;
  const auto expected = asked_one_by_one(c, borderline);
  LineSums line(c.costs, c.min_cell, kProtection, kSlack);
  platform::lp::Maxima maxima(c.problem);
  const auto checked = line.check(maxima);
  EXPECT_TRUE(checked) << c.name;
  if (!checked) return false;
  EXPECT_FALSE(checked->unchecked) << c.name;
  std::set<std::vector<std::size_t>> found;
  for (const auto& choice : checked->at_risk) {
    if (!borderline.contains(choice)) found.insert(choice);
  }
  EXPECT_EQ(found, expected) << c.name << " (" << line.questions() << " questions)";
  // Asking again of the same release finds the same, from the points already found.
  const std::size_t asked = line.questions();
  const auto again = line.check(maxima);
  EXPECT_TRUE(again) << c.name;
  if (!again) return false;
  std::set<std::vector<std::size_t>> found_again;
  for (const auto& choice : again->at_risk) {
    if (!borderline.contains(choice)) found_again.insert(choice);
  }
  EXPECT_EQ(found_again, expected) << c.name;
  EXPECT_LE(line.questions() - asked, 2 * expected.size() + 2 * borderline.size()) << c.name;
  return !expected.empty();
}

// A line of cells, one amount each, at least 0, whose sum a shown figure bounds within [low, high]
// (a mean times its count, less what other cells show); each cell of `persons` with a cost.
Case bounded_line(std::string name, const std::vector<double>& values, const std::vector<double>& persons, double low,
                  double high, std::uint64_t min_cell) {
  Case c{std::move(name), {}, {}, min_cell};
  c.problem.integer = false;
  c.problem.scale = true;
  c.problem.lower.assign(values.size(), 0.0);
  c.problem.upper.assign(values.size(), kInfinity);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < values.size(); ++i) {
    all.push_back(i);
    c.costs.push_back({{i}, values[i], persons[i]});
  }
  c.problem.constraints.push_back({lp_terms(all, 1.0), low, high});
  return c;
}

// A program drawn from `seed`: 4 to 9 cells of one or two amounts each, a few amounts beside them,
// and sums of amounts bounded around their true values (some exactly, some loosely, some from one
// side), and ratios between sums, as the release's totals, means and shares bound them.
Case random_case(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  Case c{"seed " + std::to_string(seed), {}, {}, static_cast<std::uint64_t>(uniform(3, 6))};
  const std::size_t cells = static_cast<std::size_t>(uniform(4, 9));
  std::vector<double> truth;
  for (std::size_t i = 0; i < cells; ++i) {
    LineCost cost;
    for (int k = uniform(1, 2); k > 0; --k) {
      cost.amounts.push_back(truth.size());
      truth.push_back(uniform(0, 4) == 0 ? 0.0 : uniform(100, 20000));
      cost.value += truth.back();
    }
    cost.persons = uniform(1, 3);
    c.costs.push_back(std::move(cost));
  }
  for (int k = uniform(0, 3); k > 0; --k) truth.push_back(uniform(100, 20000));
  const std::size_t n = truth.size();
  c.problem.integer = false;
  c.problem.scale = true;
  c.problem.lower.assign(n, 0.0);
  c.problem.upper.assign(n, kInfinity);
  const auto some = [&] {
    std::vector<std::size_t> s;
    for (std::size_t a = 0; a < n; ++a) {
      if (uniform(0, 2) == 0) s.push_back(a);
    }
    if (s.empty()) s.push_back(static_cast<std::size_t>(uniform(0, static_cast<int>(n) - 1)));
    return s;
  };
  const auto sum_of = [&](const std::vector<std::size_t>& s) {
    double v = 0.0;
    for (std::size_t a : s) v += truth[a];
    return v;
  };
  // Most lines have their whole sum bounded somewhere (a mean over their person-years).
  if (uniform(0, 2) != 0) {
    std::vector<std::size_t> line;
    for (const LineCost& cost : c.costs) line.insert(line.end(), cost.amounts.begin(), cost.amounts.end());
    const double v = sum_of(line);
    const double room = 0.5 + 0.01 * uniform(0, 12) * v;
    c.problem.constraints.push_back({lp_terms(line, 1.0), std::max(0.0, v - room), v + room});
  }
  for (int k = uniform(1, 5); k > 0; --k) {
    const std::vector<std::size_t> s = some();
    const double v = sum_of(s);
    const double room = uniform(0, 2) == 0 ? 0.5 : 0.02 * uniform(0, 20) * v + 0.5;
    switch (uniform(0, 2)) {
      case 0:
        c.problem.constraints.push_back({lp_terms(s, 1.0), v - room, v + room});
        break;
      case 1:
        c.problem.constraints.push_back({lp_terms(s, 1.0), -kInfinity, v + room});
        break;
      default:
        c.problem.constraints.push_back({lp_terms(s, 1.0), std::max(0.0, v - room), kInfinity});
        break;
    }
  }
  for (int k = uniform(0, 2); k > 0; --k) {
    const std::vector<std::size_t> a = some();
    const std::vector<std::size_t> b = some();
    const double va = sum_of(a);
    const double vb = sum_of(b);
    if (vb <= 0.0) continue;
    const double ratio = va / vb;
    c.problem.constraints.push_back({joined_terms(lp_terms(a, 1.0), lp_terms(b, -(ratio + 0.005))), -kInfinity, 0.0});
  }
  return c;
}

}  // namespace

// A line whose cells a shown figure bounds together: the choice of the five largest stands within
// 10 % of the bound, while every pair, three and four of them, and every choice with a small cell,
// keeps its room. Asked the fewest cells first, a budget of some dozens of choices never reaches it.
TEST(LineSums, FindsTheLongChoiceAtRiskThatAskingTheFewestCellsFirstMisses) {
  const std::vector<double> values = {10000, 500, 10000, 10000, 500, 10000, 500, 10000};
  const std::vector<double> persons(values.size(), 1.0);
  const Case c = bounded_line("five of eight", values, persons, 51499.5, 51500.5, 5);
  LineSums line(c.costs, c.min_cell, kProtection, kSlack);
  platform::lp::Maxima maxima(c.problem);
  const auto checked = line.check(maxima);
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->unchecked);
  EXPECT_EQ(checked->at_risk, (std::vector<std::vector<std::size_t>>{{0, 2, 3, 5, 7}}));
  expect_same_as_one_by_one(c);
}

// The longest lines a study has (20 years) at a threshold of 10: more than 600,000 choices. Ten
// large years and ten small ones whose sum a figure pins: the ten large together stand within 10 %
// of it, every other choice keeps its room; with the sum bounded at three times its value, none is
// at risk. The search settles them with a few questions per cell.
TEST(LineSums, ATwentyYearLineIsSettledWithoutAskingEveryChoice) {
  std::vector<double> values;
  std::vector<std::size_t> large;
  for (std::size_t year = 0; year < 20; ++year) {
    const bool big = year % 2 == 1;
    values.push_back(big ? 1000.0 + 37.0 * static_cast<double>(year) : 10.0);
    if (big) large.push_back(year);
  }
  const std::vector<double> persons(values.size(), 1.0);
  double total = 0.0;
  for (double v : values) total += v;
  for (const bool pinned : {true, false}) {
    const Case c = bounded_line("twenty years", values, persons, pinned ? total - 0.5 : 0.0,
                                pinned ? total + 0.5 : 3.0 * total, 10);
    LineSums line(c.costs, c.min_cell, kProtection, kSlack);
    platform::lp::Maxima maxima(c.problem);
    const auto checked = line.check(maxima);
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->unchecked) << pinned;
    EXPECT_LE(line.questions(), 64u + 16u * values.size()) << pinned;
    // With only the line's sum bounded and every cell at least 0, a choice reaches from 0 to the
    // bound: at risk exactly where 110 % of its value passes the bound.
    std::set<std::vector<std::size_t>> expected;
    if (pinned) {
      std::vector<std::size_t> choice;
      const auto walk = [&](auto&& self, std::size_t from, double value) -> void {
        if (choice.size() >= 2 && 1.1 * value > total + 0.5) expected.insert(choice);
        for (std::size_t j = from; j < values.size() && choice.size() < 10; ++j) {
          choice.push_back(j);
          self(self, j + 1, value + values[j]);
          choice.pop_back();
        }
      };
      walk(walk, 0, 0.0);
      EXPECT_TRUE(expected.contains(large));
    }
    EXPECT_EQ(std::set<std::vector<std::size_t>>(checked->at_risk.begin(), checked->at_risk.end()), expected);
  }
}

TEST(LineSums, FindsWhatAskingEveryChoiceFindsOnDrawnPrograms) {
  std::size_t with_risk = 0;
  for (std::uint32_t seed = 1; seed <= 200; ++seed) with_risk += expect_same_as_one_by_one(random_case(seed)) ? 1 : 0;
  // The draws put sums at risk often enough for the comparison to mean something.
  EXPECT_GE(with_risk, 25u);
}

// Cells that share an amount cover the same person-years: no sum of theirs is a cost.
TEST(LineSums, CellsSharingAnAmountMakeNoSum) {
  Case c = bounded_line("shared", {10000, 10000, 10000}, {1, 1, 1}, 29999.5, 30000.5, 5);
  c.costs[1].amounts = {0};
  c.costs[1].value = 10000;
  expect_same_as_one_by_one(c);
  LineSums line(c.costs, c.min_cell, kProtection, kSlack);
  platform::lp::Maxima maxima(c.problem);
  const auto checked = line.check(maxima);
  ASSERT_TRUE(checked);
  for (const auto& choice : checked->at_risk) EXPECT_NE(choice, (std::vector<std::size_t>{0, 1}));
}

// Past its bound of questions, or of choices searched, a line is unchecked: never taken as
// protected.
TEST(LineSums, ALinePastItsBoundOfWorkIsUnchecked) {
  const std::vector<double> values = {10000, 500, 10000, 10000, 500, 10000, 500, 10000};
  const Case c = bounded_line("bounded", values, std::vector<double>(values.size(), 1.0), 51499.5, 51500.5, 5);
  for (const auto& [questions, nodes] : {std::pair<std::size_t, std::size_t>{1, 0}, {0, 3}}) {
    limit_line_work(questions, nodes);
    LineSums line(c.costs, c.min_cell, kProtection, kSlack);
    platform::lp::Maxima maxima(c.problem);
    const auto checked = line.check(maxima);
    limit_line_work(0);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->unchecked) << questions << " " << nodes;
  }
}
