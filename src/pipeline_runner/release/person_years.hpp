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
#include "pipeline_runner/release/cross.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline_runner {

// The tables and cross of the person-years, in the shared form (cross.hpp).
using PersonYearRef = CrossRef;
using PersonYearTable = CrossTable;
using PersonYearCross = CountCross;

inline constexpr std::string_view kRouteNarrower =
    "a count less the one inside it that another row shows (the full cohort less the analysis cohort)";
inline constexpr std::string_view kRouteRest = "a group less the subgroups a table lists under it";
inline constexpr std::string_view kRouteCross = "a sum over the cells of the person-years' cross-classification";
inline constexpr std::string_view kRouteTotalAndMean = "a printed total and its mean";
inline constexpr std::string_view kRouteCostOfFew = "a cost total over 1 to the threshold of persons with a cost";
inline constexpr std::string_view kRouteCostFullLessAnalysis =
    "the full cohort's cost less the analysis cohort's, over 1 to the threshold of persons";
inline constexpr std::string_view kRouteCostOfFewRows = "a cost over 1 to the threshold of person-years with a cost";
inline constexpr std::string_view kRouteCostSumOfFew =
    "a sum of masked costs of one line of a table over 1 to the threshold of persons with a cost";
inline constexpr std::string_view kRouteCostLineUnchecked =
    "the sums of masked costs of one line of a table, which the audit could not all ask within its bound of work";
inline constexpr std::string_view kRouteShareCount = "a printed share of a shown count: the count it stands for";
inline constexpr std::string_view kRouteShareRest = "a printed share of a shown count: the rest of that count";

// Whether the cross reads the table of this file name (its counts are person-years, or persons
// of a year).
bool counts_person_years(std::string_view file_name);
// Whether the cross reads the costs of the table of this file name; the cross takes a table that
// does either.
bool shows_person_year_costs(std::string_view file_name);

// The cross of the given tables, every count of theirs placed in it, with the implied counts of
// 1 to `min_cell`.
PersonYearCross person_year_cross(std::span<const PersonYearTable> tables, std::uint64_t min_cell);

}  // namespace pipeline_runner
