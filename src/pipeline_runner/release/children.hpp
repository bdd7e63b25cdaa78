#pragma once
// The tables that count children, and the pairs they form, read as margins of one
// cross-classification of the SCD children, so that the audit of the released counts takes every
// relation among them from what they count instead of from a list.
//
// An SCD child (a person the SCD classification counts) is matched, unmatched for want of any
// eligible control, unmatched for fewer eligible controls than the smallest ratio, not eligible
// for matching though in the cohort, or outside the cohort; a matched child has a tier and a
// ratio, its number of controls. Each count a table shows or masks is a sum of the cells of the
// cross: a count of children the children of its cells, a count of pairs (or controls) each
// child's cell once per control, so a tier's pairs lie between its children times the smallest
// and the largest ratio by construction. The strata of the outcome QC cross the matched and the
// unmatched eligible children with the strata's own fields (sex, municipality), in a satellite
// whose cells over each status add up to the root's. The cross is built from the values the
// fields can take (every tier, every ratio the tables list), not from the rows present.
//
// A table is linked to the cross only where its counts fit it on the stage's numbers (the
// matched episodes of a run whose matched cohort rows are not one per matched child stay apart);
// the tables' own rules and the declared links judge it then.
#include "pipeline_runner/release/cross.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace pipeline_runner {

inline constexpr std::string_view kRouteChildren = "a sum over the cells of the children's cross-classification";
inline constexpr std::string_view kRouteLeftOut =
    "the SCD persons less the eligible exposed children: the SCD children the matching leaves out";
inline constexpr std::string_view kRouteNotEligible =
    "Table S3's unmatched exposed less the matching's: the cohort's exposed children not eligible for matching";
inline constexpr std::string_view kRouteChildrenLess = "a count of children less a count of some of them";

// Whether the cross reads the table of this file name (its counts are children or their pairs).
bool counts_children(std::string_view file_name);

// The cross of the given tables, every count of theirs placed in it, with the counts of 1 to
// `min_cell` a count less another inside it gives.
CountCross child_cross(std::span<const CrossTable> tables, std::uint64_t min_cell);

}  // namespace pipeline_runner
