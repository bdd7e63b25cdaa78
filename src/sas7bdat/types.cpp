#include "sas7bdat/types.hpp"

#include <cmath>

namespace sas7bdat {

std::string_view compression_name(SasCompression compression) noexcept {
  switch (compression) {
    case SasCompression::None:
      return "None";
    case SasCompression::Row:
      return "Row";
    case SasCompression::Binary:
      return "Binary";
  }
  return "None";
}

std::optional<SasTime> split_seconds(double x) noexcept {
  // Whole seconds, the common case, need no rounding.
  if (x > -0x1p62 && x < 0x1p62) {
    const auto whole = static_cast<std::int64_t>(x);
    if (static_cast<double>(whole) == x) return SasTime{whole, 0};
  }
  if (!std::isfinite(x) || x < -0x1p63 || x >= 0x1p63) return std::nullopt;
  // Beyond 2^52 every double is whole; below 2^62 the conversion truncates exactly.
  const double whole = (x > -0x1p62 && x < 0x1p62) ? static_cast<double>(static_cast<std::int64_t>(x)) : x;
  const double frac = x - whole;  // exact
  // Round frac * 1e9 to the nearest integer, ties to even, on the exact product: p is the
  // rounded product, and only when it lies exactly halfway does the rounding error decide.
  const double p = frac * 1e9;
  // Nearest, ties to even, without a library call: |p| < 1e9 < 2^52.
  constexpr double k_shift = 0x1p52;
  double k = p >= 0 ? (p + k_shift) - k_shift : (p - k_shift) + k_shift;
  const double r = p - k;  // exact
  if (r == 0.5 || r == -0.5) {
    const double err = std::fma(frac, 1e9, -p);
    if (r == 0.5 && err > 0) k += 1;
    if (r == -0.5 && err < 0) k -= 1;
  }
  auto seconds = static_cast<std::int64_t>(whole);
  auto nanos = static_cast<std::int64_t>(k);
  if (nanos >= 1'000'000'000) {
    if (seconds == INT64_MAX) return std::nullopt;
    seconds += 1;
    nanos -= 1'000'000'000;
  } else if (nanos <= -1'000'000'000) {
    seconds -= 1;  // whole > -2^63 here, so no overflow
    nanos += 1'000'000'000;
  }
  // frac has the sign of whole, so both parts share a sign.
  return SasTime{seconds, static_cast<std::int32_t>(nanos)};
}

std::optional<SasDateTime> sas_epoch_plus_seconds(double x) noexcept {
  auto split = split_seconds(x);
  if (!split) return std::nullopt;
  // Years -9999..9999 span far less than 2^62 seconds, so rejecting large values first keeps
  // the arithmetic below in range.
  constexpr std::int64_t k_limit = std::int64_t{1} << 40;
  if (split->seconds > k_limit || split->seconds < -k_limit) return std::nullopt;
  std::int64_t seconds = split->seconds - k_sas_epoch_offset_seconds;
  std::int64_t nanos = split->nanos;
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  if (seconds < k_min_unix_seconds || seconds >= k_end_unix_seconds) return std::nullopt;
  return SasDateTime{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace sas7bdat
