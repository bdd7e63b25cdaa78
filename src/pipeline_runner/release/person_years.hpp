#pragma once
// The tables that count person-years (or persons of a year), read as margins of one
// cross-classification of those person-years, so that the audit of the released counts takes
// every relation among them from what they count instead of from a list.
//
// A person-year has a part (the "analysis" cohort's, the rest of the "full" cohort's, or outside
// the full cohort: a source's person-years of persons or years no cohort table holds), a year, a
// group (SCD or not), a sex, an age band, a calibration age band, a diagnosis and a severity
// group, a bin of the Bayesian model's predicted probability, and for each cost component
// whether it has none of its rows, only rows of 0, or a cost. Each count a table shows, masks or
// implies is the number of person-years of a set of these values: the sum of the cells of the
// cross that the set holds. The cross is built from the values the fields take in any table, not
// from the rows present: a reader does not know which cells are empty.
//
// The whole cross would be far too large; it is split along fields no table crosses. Its root
// holds the part, year, group and sex; every other field lies in a satellite with the root's
// fields some table crosses it with (the age band with the part, year and group; the calibration
// age band with the part and sex), and a satellite's cells over each value of those fields add up
// to the root's. No table crosses two satellite fields, so every count that any whole cross
// allows, this one allows, and no other.
//
// A table is linked to the cross only where its counts fit it on the stage's own numbers (a
// configuration whose model rows are not the analysis cohort's person-years keeps its
// calibration table apart); the tables' own rules and the declared links judge it then.
#include "pipeline_runner/release/declared_screen.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

// A cell of one of the tables given to the cross: the table's place in that list and the cell.
struct PersonYearRef {
  std::size_t table = 0;
  std::size_t cell = 0;
  bool operator==(const PersonYearRef&) const = default;
  auto operator<=>(const PersonYearRef&) const = default;
};

// One table as the cross reads it: its file name and its screen (the stage's unmasked values).
struct PersonYearTable {
  std::string_view file;
  DeclaredScreen* screen = nullptr;
};

struct PersonYearCross {
  // The cells of the cross: unknown whole numbers of at least 0, numbered from 0.
  std::size_t cells = 0;
  // A count cell of a table and the cells of the cross it sums.
  struct Count {
    PersonYearRef at;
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
    std::vector<PersonYearRef> printed;
    std::vector<PersonYearRef> means;
  };
  std::vector<Interval> intervals;
  // A count no table shows but the tables imply, of 1 to the threshold: a group less what a
  // table lists inside it (the "full" cohort less the "analysis" cohort, a breakdown's rest, a
  // source's person-years less the analysis cohort's). `at`: the group's count cell, where the
  // audit reports it.
  struct Implied {
    std::vector<std::size_t> sum;
    double value = 0.0;
    PersonYearRef at;
    std::string_view route;
    // The counts it is worked out from: the group and what the table lists inside it.
    std::vector<PersonYearRef> sources;
  };
  std::vector<Implied> implied;
  // A count and the counts one table lists inside it that add up to it exactly, a reader knows:
  // that table shows every row with someone (the annual table's persons and the same persons by
  // sex, or by age band).
  struct Sum {
    PersonYearRef total;
    std::vector<PersonYearRef> parts;
  };
  std::vector<Sum> sums;
  // A group of a table and the subgroups the same table lists under it, whose rest holds 1 to
  // the threshold: the rest's cost figures follow from theirs unless one subgroup's go.
  struct SmallRest {
    PersonYearRef group;
    std::vector<PersonYearRef> listed;
  };
  std::vector<SmallRest> small_rests;
  // The tables left apart, by their place: their counts did not fit the cross on the stage's
  // numbers.
  std::vector<std::size_t> apart;
};

inline constexpr std::string_view kRouteNarrower =
    "a count less the one inside it that another row shows (the full cohort less the analysis cohort)";
inline constexpr std::string_view kRouteRest = "a group less the subgroups a table lists under it";
inline constexpr std::string_view kRouteCross = "a sum over the cells of the person-years' cross-classification";
inline constexpr std::string_view kRouteTotalAndMean = "a printed total and its mean";

// Whether the cross reads the table of this file name (its counts are person-years, or persons
// of a year).
bool counts_person_years(std::string_view file_name);

// The cross of the given tables, every count of theirs placed in it, with the implied counts of
// 1 to `min_cell`.
PersonYearCross person_year_cross(std::span<const PersonYearTable> tables, std::uint64_t min_cell);

}  // namespace pipeline_runner
