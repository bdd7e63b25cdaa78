#pragma once
// The sums of one line's masked costs that the release keeps unknown: every choice of two or more
// of a line's cells whose persons with a cost are 1 to the threshold together is a cost over few
// persons, and must keep a range reaching 10 % below and 10 % above its value. A line of 20 cells
// has hundreds of thousands of such choices, so they are not asked one by one. Every point of the
// costs the release allows (an optimum the solver found on the way) puts a value on every choice
// at once: a choice reaches at least as high, and as low, as some point puts it. A search through
// the choices, cut wherever one point already takes every choice below it far enough, asks the
// solver only of a choice no point takes far enough yet; its optimum becomes a point too, and a
// choice whose own optimum falls short is at risk. Masking only removes constraints, so a point
// stays a point of the release however much is masked after it was found. The search and its
// questions are bounded by counts, the same on any machine; a line that runs past them is
// unchecked, never taken as protected.
#include "platform/lp/lp.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace pipeline_runner {

// One masked cost of a line: the amounts of the cross it adds up, its value, its persons with a
// cost.
struct LineCost {
  std::vector<std::size_t> amounts;
  double value = 0.0;
  double persons = 0.0;
};

struct LineCheck {
  // The choices found at risk (the places of their cells in the line, ascending), or whose question
  // the solver gave no answer on.
  std::vector<std::vector<std::size_t>> at_risk;
  // The search ran past its bound of nodes or of questions before every choice was settled.
  bool unchecked = false;
};

class LineSums {
 public:
  // `protection`: how far below and above its value a sum must reach (0.10); `slack`: the solver's
  // room, as a share of a value of at least 1.
  LineSums(std::vector<LineCost> costs, std::uint64_t min_cell, double protection, double slack);

  // Every choice of the line over the release `maxima` answers for; only a stop signal fails.
  std::expected<LineCheck, platform::lp::LpError> check(platform::lp::Maxima& maxima);
  // The questions a line may ask, in all its checks, start again from none: for a line unchecked
  // once, after the release changed.
  void renew() { questions_ = 0; }
  std::size_t questions() const { return questions_; }
  std::size_t size() const { return costs_.size(); }

 private:
  struct Search;
  void add_point(std::vector<double> member_costs);

  std::vector<LineCost> costs_;
  double limit_ = 0.0;
  double protection_ = 0.0;
  double slack_ = 0.0;
  // Whether two cells share an amount: such cells cover the same person-years, no sum of costs.
  std::vector<std::vector<bool>> overlap_;
  // By point: each cell's cost there, and the tails beyond each place of the line of what a point
  // can lose on the way up (the sum of c - (1 + p) v below 0) and gain on the way down (the sum of
  // c - (1 - p) v above 0).
  std::vector<std::vector<double>> points_;
  std::vector<std::vector<double>> up_tail_;
  std::vector<std::vector<double>> down_tail_;
  // Choices whose sum has no bound above, and so every choice holding one of them (every amount is
  // at least 0, so a direction without end raises no amount less).
  std::vector<std::vector<std::size_t>> unbounded_;
  std::size_t questions_ = 0;
};

// For tests: every line may ask at most `questions` of the solver in all, and search at most
// `nodes` choices in one check, from now on on the calling thread; 0 gives the bounds that grow
// with the line again.
void limit_line_work(std::size_t questions, std::size_t nodes = 0);

}  // namespace pipeline_runner
