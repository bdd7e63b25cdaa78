#pragma once
// What a cross-classification of the units some tables count (person-years, children) gives the
// audit of the released counts: unknown cells of at least 0, each count a table shows or masks a
// sum of cells, and the facts among them a reader of the release has. A sum names a cell once for
// each unit of the count the cell holds (a count of pairs names a child's cell once per control).
#include "pipeline_runner/release/declared_screen.hpp"
#include "platform/lp/lp.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

// A cell of one of the tables given to the cross: the table's place in that list and the cell.
struct CrossRef {
  std::size_t table = 0;
  std::size_t cell = 0;
  bool operator==(const CrossRef&) const = default;
  auto operator<=>(const CrossRef&) const = default;
};

// One table as the cross reads it: its file name and its screen (the stage's unmasked values).
struct CrossTable {
  std::string_view file;
  DeclaredScreen* screen = nullptr;
};

// The costs that tables counting person-years show, as sums over the same cross: each cell costs
// an unknown amount of at least 0 (a cell of the root one amount per cost component), and each
// cost figure a table prints is a relation among sums of amounts, a mean dividing by a count of the
// cross (money_audit.hpp audits them).
struct MoneyCross {
  std::size_t amounts = 0;
  // By cell of the cross, its amounts (none for a cell whose costs its root cell holds): a cell of
  // no person-years costs nothing.
  std::vector<std::vector<std::size_t>> amounts_of_cell;
  // Sums of amounts equal by construction: a satellite's cells over one value of the fields it
  // shares with the root, and the root's.
  std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal;
  enum class Kind : std::uint8_t {
    total,            // first
    difference,       // first - second
    ratio,            // first / second (a share of a total: the total as second)
    mean,             // first / count(per_first)
    mean_difference,  // first / count(per_first) - second / count(per_second)
    mean_ratio,       // (first / count(per_first)) / (second / count(per_second))
  };
  struct Figure {
    Kind kind = Kind::total;
    CrossRef at;  // the cell printing it
    std::vector<std::size_t> first;
    std::vector<std::size_t> second;
    // The cells of the cross whose person-years a mean divides by.
    std::vector<std::size_t> per_first;
    std::vector<std::size_t> per_second;
    double value = 0.0;  // as the table holds it
    // The interval its printed digits allow.
    double low = 0.0;
    double high = 0.0;
  };
  std::vector<Figure> figures;
  // A cost over 1 to the threshold of persons that a table masks: its range from what the release
  // shows must reach 10 % below and above its value.
  struct Target {
    CrossRef at;  // the cell where the audit reports it
    std::vector<std::size_t> amounts;
    double value = 0.0;
    double persons = 0.0;
    std::string_view route;
    // A sum of several masked cells: the others.
    std::vector<CrossRef> with = {};
  };
  std::vector<Target> targets;
  // The masked costs of one line of a table (targets of one route whose other labels agree and
  // which differ in one: a year series, cells beside each other), by their place in `targets`: any
  // sum of two or more of them over 1 to the threshold of persons together is a cost over few
  // persons too, which the audit asks of each line whole (money_audit.cpp).
  struct Line {
    std::vector<std::size_t> members;
  };
  std::vector<Line> lines;
  // The tables left apart, by their place: their costs do not fit the cross on the stage's numbers.
  std::vector<std::size_t> apart;
  // For each table apart, in the same order, the figure its fit fails at: the first that no costs
  // meet together with the figures before it and the tables kept. The true costs meet every
  // relation of a true model, so this names a fault of the model.
  std::vector<CrossRef> misfits;
  // The tables whose fit to the cross the solver gave no answer on: neither fitting nor not.
  std::vector<std::size_t> unsolved;
};

struct CountCross {
  // The cells of the cross: unknown whole numbers of at least 0, numbered from 0.
  std::size_t cells = 0;
  // How a reader uses the sums over them, for the audit's reasons.
  std::string_view route;
  // A count cell of a table and the cells of the cross it sums.
  struct Count {
    CrossRef at;
    std::vector<std::size_t> sum;
  };
  std::vector<Count> counts;
  // Sums of cells a table shows to be 0 by leaving their row out (it lists every row with
  // someone): the table's place and the sum.
  struct Zero {
    std::size_t table = 0;
    std::vector<std::size_t> sum;
  };
  std::vector<Zero> zeros;
  // Sums equal by construction: a satellite's cells over one value of the fields it shares with
  // the root, and the root's.
  std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal;
  // A count that a printed total and its mean give within their printed digits:
  // low <= sum <= high, while every cell of `printed` shows (the totals and means it is read from).
  // `means` are the cells a reader loses it with: masking them leaves the totals.
  struct Interval {
    std::vector<std::size_t> sum;
    double low = 0.0;
    double high = 0.0;
    std::vector<CrossRef> printed;
    std::vector<CrossRef> means;
  };
  std::vector<Interval> intervals;
  // A printed share of a count no table shows, over a count: numerator / denominator lies within
  // [low, high] while the cell `share` shows (the rows of a bin of the model with a cost, over the
  // bin's rows). The numerator and the rest of the denominator are counts like any other.
  struct Share {
    CrossRef share;
    std::vector<std::size_t> numerator;
    std::vector<std::size_t> denominator;
    double low = 0.0;
    double high = 0.0;
  };
  std::vector<Share> shares;
  // A count no table shows but the tables imply, of 1 to the threshold: a group less what a
  // table lists inside it (the "full" cohort less the "analysis" cohort, a breakdown's rest, a
  // source's person-years less the analysis cohort's). `at`: the group's count cell, where the
  // audit reports it.
  struct Implied {
    std::vector<std::size_t> sum;
    double value = 0.0;
    CrossRef at;
    std::string_view route;
    // The counts it is worked out from: the group and what the table lists inside it.
    std::vector<CrossRef> sources;
  };
  std::vector<Implied> implied;
  // A count and the counts one table lists inside it that add up to it exactly, a reader knows:
  // that table shows every row with someone (the annual table's persons and the same persons by
  // sex, or by age band).
  struct Sum {
    CrossRef total;
    std::vector<CrossRef> parts;
  };
  std::vector<Sum> sums;
  // A group of a table and the subgroups the same table lists under it, whose rest holds 1 to
  // the threshold: the rest's cost figures follow from theirs unless one subgroup's go.
  struct SmallRest {
    CrossRef group;
    std::vector<CrossRef> listed;
  };
  std::vector<SmallRest> small_rests;
  // The tables left apart, by their place: their counts did not fit the cross on the stage's
  // numbers.
  std::vector<std::size_t> apart;
  // The tables whose counts the solver gave no answer on while they were fitted to the cross: they
  // are judged without it, and go to review whole, since nothing shows that the cross holds them.
  std::vector<std::size_t> unsolved;
  // The first count of each group of counts linked together that does not fit (a table apart has
  // one or more): a fault of the model, which the true counts always fit.
  std::vector<CrossRef> misfits;
  // The costs over the same cross, where its tables show costs.
  MoneyCross money;
};

// A sum of variables (cells, amounts) times one coefficient, and two such sums joined, as the terms
// of a linear program.
std::vector<platform::lp::Term> lp_terms(std::span<const std::size_t> variables, double coefficient);
std::vector<platform::lp::Term> joined_terms(std::vector<platform::lp::Term> a, std::span<const platform::lp::Term> b);

// Whether the true figures meet a program of the relations the audit reads among them, with every
// unknown at least 0: a point found (they fit), none (they do not: a fault of the audit's model),
// or no answer. The floating-point simplex can end without a point on a program that has one
// (costs from crowns to hundreds of thousands, totals, means and shares of the same sums at their
// true values), and the scaled and the unscaled form have each done so where the other found one:
// a point either form finds is a fit, and "none" needs both to find none. A form that gives no
// answer proves nothing: no answer.
enum class TruthFit : std::uint8_t { fits, does_not_fit, no_answer };
TruthFit fit_at_truth(const platform::lp::Problem& program);

// Which groups of counts (links) fit a cross of `cells` cells: taken in `order`, a link is kept when
// some cross of real numbers of at least 0 makes every kept count's sum its value, the kept zeros 0
// and the equal sums equal. By link, for `links` links: kept or not, and, of those not kept, the
// ones the solver gave no answer on (which proves nothing either way).
struct LinkFits {
  std::vector<bool> kept;
  std::vector<bool> unsolved;
};
struct CrossCount {
  const std::vector<std::size_t>* sum = nullptr;
  double value = 0.0;
  std::size_t link = 0;
};
struct CrossZero {
  const std::vector<std::size_t>* sum = nullptr;
  std::size_t link = 0;
};
LinkFits fitting_links(std::size_t cells, std::span<const CrossCount> counts, std::span<const CrossZero> zeros,
                       std::span<const std::pair<std::vector<std::size_t>, std::vector<std::size_t>>> equal,
                       std::span<const std::size_t> order, std::size_t links);

}  // namespace pipeline_runner
