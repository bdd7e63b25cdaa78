#pragma once
// The entry of the study's exposure matching: analysis-cohort rows in, pairs and every count and
// table the matching reports need out. Called once per analysis run.
#include "cohort_builder_domain/analysis_rows.hpp"
#include "varnak_policy/tier_statistics.hpp"
#include "varnak_policy/tiers.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace varnak_policy {

// One pair of the final match with the date its anchor is anchored on.
struct MatchedPairAnchorDate {
  std::string anchor_id;
  std::string control_id;
  Date anchor_date{};
  bool operator==(const MatchedPairAnchorDate&) const = default;
};

// Unmatched eligible exposed children who had `eligible_controls` eligible controls in the last
// tier that considered them, fewer than the smallest ratio of the schedule.
struct TooFewControls {
  std::uint64_t eligible_controls = 0;
  std::uint64_t children = 0;
  bool operator==(const TooFewControls&) const = default;
};

// Owns all its texts; nothing refers back to the rows or the settings.
struct PolicyMatchingResult {
  std::vector<RatioDistributionRow> ratio_distribution;
  std::vector<MatchedPairAnchorDate> matched_pair_anchor_dates;  // first tier's pairs, then the fallback's
  std::vector<std::string> matched_exposed_ids;                  // distinct, ascending bytes
  std::vector<std::string> selected_control_ids;                 // distinct, ascending bytes
  std::vector<MatchingOutcomeQcRow> strata_rows;
  std::vector<MatchingBalanceRow> balance_rows;
  std::vector<TierBalanceRow> tier_balance_rows;
  std::vector<TierBirthDateDistanceRow> tier_distance_rows;
  std::uint64_t eligible_exposed = 0;
  std::uint64_t matched_exposed = 0;
  std::uint64_t unmatched_exposed = 0;
  std::uint64_t matched_controls_selected = 0;
  std::uint64_t matched_pairs = 0;
  double mean_controls_per_matched_exposed = 0.0;
  double median_controls_per_matched_exposed = 0.0;
  std::uint64_t municipality_tier_matched_exposed = 0;
  std::uint64_t region_fallback_matched_exposed = 0;
  std::uint64_t municipality_tier_pairs = 0;
  std::uint64_t region_fallback_pairs = 0;
  std::uint64_t dual_role_children = 0;  // matched exposed and drawn as a control
  std::uint64_t role_switchers = 0;      // the same count under the reports' second label
  // Why the unmatched exposed children are unmatched: no eligible control after the fallback,
  // or some but fewer than `smallest_ratio` (ascending by their number). The two add up to
  // `unmatched_exposed`.
  std::uint64_t unmatched_no_eligible_controls = 0;
  std::vector<TooFewControls> unmatched_too_few_controls;
  std::uint64_t smallest_ratio = 0;  // of the ratio schedule; 0 when it takes any number
};

// One person per distinct person_id (its first row), in the rows' order, matched in two tiers
// with `primary_max_age_dx` as the anchor age limit; the row's death and emigration dates end
// the person's service as a control, and outside its `residence` periods (when it has any) it
// serves as none. Never fails: missing values make a person default or unmatchable. Equal rows
// and settings give equal results whatever the thread count.
PolicyMatchingResult run_policy_matching(std::span<const cohort_builder_domain::AnalysisCohortRow> rows,
                                         const EngineSettings& settings,
                                         std::span<const cohort_builder_domain::ResidencePeriodRow> residence = {});

}  // namespace varnak_policy
