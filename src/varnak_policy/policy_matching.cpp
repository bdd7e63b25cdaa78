/*
 * Turns cohort rows into one person each, has them matched in two tiers, and condenses the tier
 * output into the result's counts and tables. Data flows one way: first rows, persons, tier
 * output, result. Later figures build on earlier ones, so the unmatched split needs the eligible
 * and matched counts, and the dual-role count needs the sorted id lists. Tables are moved out of
 * the tier output last, after they have been read.
 */
#include "varnak_policy/policy_matching.hpp"

#include "cohort_matching/text_numbering.hpp"
#include "varnak_policy/parallel_array.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace varnak_policy {

namespace {

// The set has no fixed iteration order; sorting makes the list reproducible and allows the binary
// search for dual roles.
std::vector<std::string> sorted_ids(const TextSet& ids) {
  std::vector<std::string> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

PolicyMatchingResult run_policy_matching(std::span<const cohort_builder_domain::AnalysisCohortRow> rows,
                                         const EngineSettings& settings,
                                         std::span<const cohort_builder_domain::ResidencePeriodRow> residence) {
  PolicyMatchingResult result;
  if (rows.empty()) return result;

  // The first row of each person, in the rows' order: the engine sees the cohort's order, so
  // equal seeds draw equal controls on every run.
  std::vector<std::size_t> first_rows;
  {
    cohort_matching::TextNumbering seen(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto position = static_cast<std::uint32_t>(first_rows.size());
      // The proposed number exceeds those already given, so getting it back marks a new person. A
      // repeated id returns its earlier, smaller number and the row is skipped.
      if (seen.number(rows[i].person_id, position) == position) first_rows.push_back(i);
    }
  }
  const ParallelArray<PolicyPerson> persons(
      first_rows.size(), [&](PolicyPerson& p, std::size_t k) { p = person_from_cohort_row(rows[first_rows[k]]); });

  std::unordered_map<std::string_view, Date> anchor_dates;
  for (const auto& p : persons.span()) {
    if (p.anchor_date) anchor_dates.emplace(p.person_id, *p.anchor_date);
  }

  // Death and emigration end a child's service as a control; few children have either.
  ExitDateLookup exit_dates;
  // Goes through first rows only, so exits on a person's later rows have no effect, in line with
  // how the persons were built.
  for (const std::size_t i : first_rows) {
    const auto& row = rows[i];
    if (row.death_date || row.emigration_date)
      exit_dates.emplace(row.person_id, ExitDates{row.death_date, row.emigration_date});
  }

  TieredMatchOutput tiers =
      match_in_tiers(persons.span(), exit_dates, settings, settings.primary_max_age_dx, absences_by_person(residence));

  result.matched_pairs = tiers.pairs.size();
  std::unordered_map<std::string_view, std::uint64_t> controls_per_anchor;
  for (const TierPair& pair : tiers.pairs) {
    // A pair whose anchor has no date is left out of the dated list but still counts towards its
    // anchor's controls.
    if (auto at = anchor_dates.find(pair.anchor_id); at != anchor_dates.end())
      result.matched_pair_anchor_dates.push_back({pair.anchor_id, pair.control_id, at->second});
    ++controls_per_anchor[pair.anchor_id];
  }
  result.matched_exposed = tiers.matched_anchor_ids.size();
  result.matched_controls_selected = tiers.control_ids.size();
  result.municipality_tier_matched_exposed = tiers.municipality_tier_anchor_ids.size();
  result.region_fallback_matched_exposed = tiers.region_fallback_anchor_ids.size();
  result.municipality_tier_pairs = tiers.municipality_tier_pairs;
  result.region_fallback_pairs = tiers.region_fallback_pairs;

  std::vector<std::uint64_t> counts;
  counts.reserve(controls_per_anchor.size());
  // The hash map yields the counts in arbitrary order, so nothing after this may depend on their
  // sequence.
  for (const auto& [id, n] : controls_per_anchor) counts.push_back(n);
  ControlsPerMatchedExposed per_exposed =
      controls_per_matched_exposed(result.matched_pairs, result.matched_exposed, std::move(counts));
  result.mean_controls_per_matched_exposed = per_exposed.mean;
  result.median_controls_per_matched_exposed = per_exposed.median;
  result.ratio_distribution = std::move(per_exposed.distribution);

  // The total comes from the stratum row keyed "all"; without such a row it stays 0.
  for (const auto& row : tiers.strata_rows) {
    if (row.strata_key == "all") {
      result.eligible_exposed = row.total_cases;
      break;
    }
  }
  // The counts are unsigned, so the comparison keeps a smaller eligible total from wrapping round
  // to a huge number.
  result.unmatched_exposed =
      result.eligible_exposed > result.matched_exposed ? result.eligible_exposed - result.matched_exposed : 0;

  result.smallest_ratio = tiers.smallest_ratio;
  // An ordered map, so the rows come out ascending by number of eligible controls. Anchors with 0
  // are skipped and fall into the remainder computed below: with 5 unmatched and 2 counted here, 3
  // had none.
  std::map<std::uint64_t, std::uint64_t> too_few;
  for (const auto& anchor : tiers.unmatched_anchors) {
    if (anchor.eligible > 0) ++too_few[anchor.eligible];
  }
  std::uint64_t with_some = 0;
  for (const auto& [eligible, children] : too_few) {
    result.unmatched_too_few_controls.push_back({eligible, children});
    with_some += children;
  }
  // Anchors of a refused tier were never considered: they count as having had none.
  result.unmatched_no_eligible_controls =
      result.unmatched_exposed > with_some ? result.unmatched_exposed - with_some : 0;

  result.matched_exposed_ids = sorted_ids(tiers.matched_anchor_ids);
  result.selected_control_ids = sorted_ids(tiers.control_ids);
  for (const auto& id : result.matched_exposed_ids) {
    // Both lists are distinct, so each child with both roles is counted once.
    if (std::binary_search(result.selected_control_ids.begin(), result.selected_control_ids.end(), id))
      ++result.dual_role_children;
  }
  result.role_switchers = result.dual_role_children;

  tier_balance_rows("municipality", tiers.municipality_tier_balance_rows, result.tier_balance_rows);
  tier_balance_rows("region_fallback", tiers.region_fallback_balance_rows, result.tier_balance_rows);
  // A tier without distances yields no row at all, so this table can hold zero, one or two rows.
  if (auto row = summarize_tier_birth_date_distance("municipality", tiers.municipality_tier_distances))
    result.tier_distance_rows.push_back(std::move(*row));
  if (auto row = summarize_tier_birth_date_distance("region_fallback", tiers.region_fallback_distances))
    result.tier_distance_rows.push_back(std::move(*row));

  result.strata_rows = std::move(tiers.strata_rows);
  result.balance_rows = std::move(tiers.balance_rows);
  return result;
}

}  // namespace varnak_policy
