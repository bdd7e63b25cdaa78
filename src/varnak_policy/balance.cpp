/*
 * Computes the two balance statistics from value lists that callers have already collected. The
 * numeric path takes each mean first and hands it to the variance, so a list is walked twice. The
 * categorical path tallies both lists in one map and then compares shares label by label. Nothing
 * is kept between calls.
 */
#include "varnak_policy/balance.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace varnak_policy {

namespace {

double saturated(std::size_t n) noexcept { return static_cast<double>(std::min<std::size_t>(n, 4294967295u)); }

// Sample variance around `mean`; 0.0 below two values.
double sample_variance(std::span<const double> v, double mean) {
  if (v.size() < 2) return 0.0;
  double sum = 0.0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return sum / saturated(v.size() - 1);
}

double mean_of(std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / saturated(v.size());
}

}  // namespace

double standardized_mean_difference(std::span<const double> x, std::span<const double> y) {
  if (x.empty() || y.empty()) return 0.0;
  const double mx = mean_of(x);
  const double my = mean_of(y);
  const double vx = sample_variance(x, mx);
  const double vy = sample_variance(y, my);
  constexpr double kHalfMax = 8.988465674311579e307;
  // Variances above kHalfMax are halved before they are added, since their plain sum could
  // overflow to infinity while their mean is still finite.
  const double pooled = (std::abs(vx) > kHalfMax || std::abs(vy) > kHalfMax) ? vx / 2 + vy / 2 : (vx + vy) / 2;
  if (pooled == 0.0) return 0.0;
  const double sd = std::sqrt(pooled);
  if (!std::isfinite(sd)) return 0.0;
  return (mx - my) / sd;
}

double categorical_share_max_abs_diff(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  if (a.empty() && b.empty()) return 0.0;
  // Counts per label: [0] in a, [1] in b.
  std::unordered_map<std::string_view, std::array<std::size_t, 2>> counts;
  for (std::string_view label : a) ++counts[label][0];
  for (std::string_view label : b) ++counts[label][1];
  // An empty list gets the divisor 1, so its shares are 0/1 = 0 and not 0/0.
  const double na = saturated(std::max<std::size_t>(a.size(), 1));
  const double nb = saturated(std::max<std::size_t>(b.size(), 1));
  double largest = 0.0;
  for (const auto& [label, n] : counts) {
    largest = std::max(largest, std::abs(static_cast<double>(n[0]) / na - static_cast<double>(n[1]) / nb));
  }
  return largest;
}

}  // namespace varnak_policy
