#pragma once
// Report-ready statistics of the two-tier match: controls per matched exposed person (mean,
// median, frequency table), birth-date distance of the pairs per tier, and the balance after
// matching per tier. Tier labels: "municipality" and "region_fallback".
#include "study_reporting/csv/matching_rows.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnak_policy {

// ratio, exposed_cases, share_of_matched_cases.
using RatioDistributionRow = study_reporting::MatchingRatioDistributionRow;
// tier, n_pairs, mean_days, median_days, p90_days, min_days, max_days.
using TierBirthDateDistanceRow = study_reporting::MatchingTierBirthDateDistanceCsvRow;

struct TierBalanceRow {
  std::string tier;
  std::string covariate;
  std::string metric_type;  // the balance row's type
  double smd_after = 0.0;
  bool exceeds_smd_0_10_after = false;  // |smd_after| > 0.1; false for NaN
  bool operator==(const TierBalanceRow&) const = default;
};

struct ControlsPerMatchedExposed {
  double mean = 0.0;
  double median = 0.0;
  std::vector<RatioDistributionRow> distribution;  // ascending by ratio
};

// `counts` holds one count of controls per matched exposed person, in any order.
ControlsPerMatchedExposed controls_per_matched_exposed(std::uint64_t pairs, std::uint64_t matched_exposed,
                                                       std::vector<std::uint64_t> counts);

// Absent for an empty list. The 90th percentile is the nearest rank: the ceil(0.9 n)-th smallest.
std::optional<TierBirthDateDistanceRow> summarize_tier_birth_date_distance(std::string_view tier,
                                                                           std::span<const std::int64_t> distances);

// Appends one row per balance row, in order.
void tier_balance_rows(std::string_view tier, std::span<const study_reporting::MatchingBalanceRow> balance,
                       std::vector<TierBalanceRow>& out);

}  // namespace varnak_policy
