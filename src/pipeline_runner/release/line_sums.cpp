#include "pipeline_runner/release/line_sums.hpp"

#include "pipeline_runner/release/cross.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace pipeline_runner {

namespace {

// A check visits at most this many choices: a line of 20 cells of one person each at a threshold
// of 10 has 616,645 in all, and the cuts leave far fewer.
constexpr std::size_t kNodesPerCheck = std::size_t{1} << 22;
// Questions to the solver per cell of a line, and besides: a line whose every choice stands at the
// same bound needs one point per cell on each side.
constexpr std::size_t kQuestionsPerCost = 16;
constexpr std::size_t kQuestionsBase = 64;

thread_local std::size_t t_questions = 0;
thread_local std::size_t t_nodes = 0;

}  // namespace

void limit_line_work(std::size_t questions, std::size_t nodes) {
  t_questions = questions;
  t_nodes = nodes;
}

LineSums::LineSums(std::vector<LineCost> costs, std::uint64_t min_cell, double protection, double slack)
    : costs_(std::move(costs)),
      limit_(static_cast<double>(min_cell) + 0.5),
      protection_(protection),
      slack_(slack),
      overlap_(costs_.size(), std::vector<bool>(costs_.size(), false)) {
  for (LineCost& c : costs_) std::ranges::sort(c.amounts);
  for (std::size_t i = 0; i < costs_.size(); ++i) {
    for (std::size_t j = i + 1; j < costs_.size(); ++j) {
      std::vector<std::size_t> shared;
      std::ranges::set_intersection(costs_[i].amounts, costs_[j].amounts, std::back_inserter(shared));
      overlap_[i][j] = overlap_[j][i] = !shared.empty();
    }
  }
}

void LineSums::add_point(std::vector<double> member_costs) {
  const std::size_t n = costs_.size();
  std::vector<double> up(n + 1, 0.0);
  std::vector<double> down(n + 1, 0.0);
  for (std::size_t k = n; k-- > 0;) {
    up[k] = up[k + 1] + std::min(0.0, member_costs[k] - (1.0 + protection_) * costs_[k].value);
    down[k] = down[k + 1] + std::max(0.0, member_costs[k] - (1.0 - protection_) * costs_[k].value);
  }
  points_.push_back(std::move(member_costs));
  up_tail_.push_back(std::move(up));
  down_tail_.push_back(std::move(down));
}

// One depth-first walk through the choices, cells in the line's order: at each depth the choice so
// far, and by point its sums above (1 + p) and (1 - p) times its value.
struct LineSums::Search {
  Search(LineSums& l, platform::lp::Maxima& m) : line(l), maxima(m) {}
  LineSums& line;
  platform::lp::Maxima& maxima;
  LineCheck out;
  std::optional<platform::lp::LpError> stopped;
  std::size_t nodes = 0;
  std::size_t node_limit = 0;
  std::size_t question_limit = 0;
  std::vector<std::size_t> chosen;
  double persons = 0.0;
  double value = 0.0;
  // By depth, by point.
  std::vector<std::vector<double>> above;
  std::vector<std::vector<double>> below;

  bool ended() const { return out.unchecked || stopped.has_value(); }
  double slack() const { return line.slack_ * std::max(1.0, value); }

  bool holds_unbounded() const {
    return std::ranges::any_of(line.unbounded_,
                               [&](const std::vector<std::size_t>& u) { return std::ranges::includes(chosen, u); });
  }
  // Whether some point takes the choice, and with `tail` from place `from` on every choice below
  // it, far enough up; likewise down.
  bool up_covered(std::size_t from, bool tail) const {
    if (holds_unbounded()) return true;
    const std::vector<double>& sums = above[chosen.size()];
    for (std::size_t w = 0; w < sums.size(); ++w) {
      if (sums[w] + (tail ? line.up_tail_[w][from] : 0.0) >= -slack()) return true;
    }
    return false;
  }
  bool down_covered(std::size_t from, bool tail) const {
    const std::vector<double>& sums = below[chosen.size()];
    for (std::size_t w = 0; w < sums.size(); ++w) {
      if (sums[w] + (tail ? line.down_tail_[w][from] : 0.0) <= slack()) return true;
    }
    return false;
  }

  // A new point: its sums at every depth of the choice so far.
  void add_point(std::vector<double> member_costs) {
    const double p = line.protection_;
    for (std::size_t d = 0; d <= chosen.size(); ++d) {
      double up = 0.0;
      double down = 0.0;
      for (std::size_t k = 0; k < d; ++k) {
        const std::size_t i = chosen[k];
        up += member_costs[i] - (1.0 + p) * line.costs_[i].value;
        down += member_costs[i] - (1.0 - p) * line.costs_[i].value;
      }
      above[d].push_back(up);
      below[d].push_back(down);
    }
    line.add_point(std::move(member_costs));
  }

  // The optimum of the choice's sum, up or down: a new point, and whether it reaches far enough.
  // False also where the solver gives no answer: at risk until shown otherwise.
  bool ask(bool up) {
    if (line.questions_ >= question_limit) {
      out.unchecked = true;
      return true;
    }
    ++line.questions_;
    std::vector<std::size_t> amounts;
    for (std::size_t i : chosen)
      amounts.insert(amounts.end(), line.costs_[i].amounts.begin(), line.costs_[i].amounts.end());
    const auto found = maxima.maximum(lp_terms(amounts, up ? 1.0 : -1.0));
    if (!found) {
      if (found.error().kind == platform::lp::LpError::Kind::stopped) stopped = found.error();
      return false;
    }
    if (!std::isfinite(found->value)) {
      line.unbounded_.push_back(chosen);
      return true;
    }
    std::vector<double> member_costs(line.costs_.size(), 0.0);
    for (std::size_t i = 0; i < line.costs_.size(); ++i) {
      for (std::size_t a : line.costs_[i].amounts) member_costs[i] += found->point[a];
    }
    add_point(std::move(member_costs));
    const double p = line.protection_;
    return up ? found->value >= (1.0 + p) * value - slack() : -found->value <= (1.0 - p) * value + slack();
  }

  void settle_choice() {
    bool risk = false;
    if (!up_covered(0, false)) risk = !ask(true);
    if (ended()) return;
    if (!down_covered(0, false)) risk = !ask(false) || risk;
    if (ended()) return;
    if (risk) out.at_risk.push_back(chosen);
  }

  void visit(std::size_t from) {
    if (++nodes > node_limit) {
      out.unchecked = true;
      return;
    }
    if (chosen.size() >= 2) settle_choice();
    if (ended()) return;
    // Every choice below this one taken far enough by one point each way: nothing there to ask.
    if (up_covered(from, true) && down_covered(from, true)) return;
    const std::size_t depth = chosen.size();
    for (std::size_t j = from; j < line.costs_.size() && !ended(); ++j) {
      const LineCost& c = line.costs_[j];
      if (persons + c.persons > line.limit_) continue;
      if (std::ranges::any_of(chosen, [&](std::size_t i) { return line.overlap_[i][j]; })) continue;
      if (above.size() <= depth + 1) {
        above.emplace_back();
        below.emplace_back();
      }
      above[depth + 1].resize(above[depth].size());
      below[depth + 1].resize(below[depth].size());
      for (std::size_t w = 0; w < above[depth].size(); ++w) {
        const double cost = line.points_[w][j];
        above[depth + 1][w] = above[depth][w] + cost - (1.0 + line.protection_) * c.value;
        below[depth + 1][w] = below[depth][w] + cost - (1.0 - line.protection_) * c.value;
      }
      chosen.push_back(j);
      persons += c.persons;
      value += c.value;
      visit(j + 1);
      chosen.pop_back();
      persons -= c.persons;
      value -= c.value;
    }
  }
};

std::expected<LineCheck, platform::lp::LpError> LineSums::check(platform::lp::Maxima& maxima) {
  Search s(*this, maxima);
  s.node_limit = t_nodes > 0 ? t_nodes : kNodesPerCheck;
  s.question_limit = t_questions > 0 ? t_questions : kQuestionsBase + kQuestionsPerCost * costs_.size();
  s.above.assign(1, std::vector<double>(points_.size(), 0.0));
  s.below.assign(1, std::vector<double>(points_.size(), 0.0));
  s.visit(0);
  if (s.stopped) return std::unexpected(*s.stopped);
  return std::move(s.out);
}

}  // namespace pipeline_runner
