#pragma once
// Small scalar helpers shared by the fits.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace semicontinuous_models {

// 1 / (1 + e^−x) for x ≥ 0 and e^x / (e^x + 1) below, so neither branch overflows.
inline double stable_logistic(double x) noexcept {
  if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
  const double e = std::exp(x);
  return e / (e + 1.0);
}

// ln(1 + e^x), kept finite for large x: −ln p of a logit row with p = 1 / (1 + e^x).
inline double softplus(double x) noexcept { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// IEEE 754 totalOrder as an integer key: −NaN < −∞ < … < −0 < +0 < … < +∞ < +NaN.
inline std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

inline bool total_order_less(double a, double b) noexcept { return total_order_key(a) < total_order_key(b); }

}  // namespace semicontinuous_models
