/*
 * Turns the raw results of a finished match into figures for reports. The functions share no state
 * and can be called in any order. Two of them sort their own copy of the input and read the median
 * from it through one helper, and the third appends to a list the caller owns, so that one list
 * can gather several tiers.
 */
#include "varnak_policy/tier_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnak_policy {

namespace {

// The middle value of a sorted list, or the mean of the two middle values; 0.0 when empty.
template <class T>
double sorted_median(const std::vector<T>& sorted) {
  const std::size_t n = sorted.size();
  if (n == 0) return 0.0;
  if (n % 2 == 1) return static_cast<double>(sorted[n / 2]);
  return 0.5 * (static_cast<double>(sorted[n / 2 - 1]) + static_cast<double>(sorted[n / 2]));
}

}  // namespace

ControlsPerMatchedExposed controls_per_matched_exposed(std::uint64_t pairs, std::uint64_t matched_exposed,
                                                       std::vector<std::uint64_t> counts) {
  ControlsPerMatchedExposed out;
  // With nobody matched the mean keeps its default of 0.0 instead of dividing by zero.
  if (matched_exposed != 0) out.mean = static_cast<double>(pairs) / static_cast<double>(matched_exposed);
  std::sort(counts.begin(), counts.end());
  out.median = sorted_median(counts);
  // Equal counts are neighbours after the sort, so each run [i, j) becomes one row. Counts {4, 2,
  // 4} with three matched persons give (2, 1, 1/3) and (4, 2, 2/3).
  for (std::size_t i = 0; i < counts.size();) {
    std::size_t j = i;
    while (j < counts.size() && counts[j] == counts[i]) ++j;
    const std::uint64_t cases = j - i;
    const double share = matched_exposed == 0 ? 0.0 : static_cast<double>(cases) / static_cast<double>(matched_exposed);
    out.distribution.push_back({counts[i], cases, share});
    i = j;
  }
  return out;
}

std::optional<TierBirthDateDistanceRow> summarize_tier_birth_date_distance(std::string_view tier,
                                                                           std::span<const std::int64_t> distances) {
  if (distances.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted(distances.begin(), distances.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  double sum = 0.0;
  for (std::int64_t d : sorted) sum += static_cast<double>(d);
  // Nearest rank, turned into an index below: 12 distances give ceil(10.8) = 11, so index 10.
  const double rank = std::ceil(0.9 * static_cast<double>(n));
  std::size_t k = 0;
  // Converting a double that is too large for the integer type is undefined, so the bound is
  // tested before the cast.
  if (rank >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
    k = std::numeric_limits<std::size_t>::max();
  else if (rank > 0.0)
    k = static_cast<std::size_t>(rank);
  const std::size_t position = std::min(k == 0 ? 0 : k - 1, n - 1);
  TierBirthDateDistanceRow row;
  row.tier = std::string(tier);
  row.n_pairs = n;
  row.mean_days = sum / static_cast<double>(n);
  row.median_days = sorted_median(sorted);
  row.p90_days = static_cast<double>(sorted[position]);
  row.min_days = sorted.front();
  row.max_days = sorted.back();
  return row;
}

void tier_balance_rows(std::string_view tier, std::span<const study_reporting::MatchingBalanceRow> balance,
                       std::vector<TierBalanceRow>& out) {
  for (const auto& b : balance)
    out.push_back({std::string(tier), b.covariate, b.type, b.smd_after, std::abs(b.smd_after) > 0.1});
}

}  // namespace varnak_policy
