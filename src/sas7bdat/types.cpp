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
  if (!std::isfinite(x) || x < -0x1p63 || x >= 0x1p63) return std::nullopt;
  const double whole = std::trunc(x);
  const double frac = x - whole;  // exact
  // Round frac * 1e9 to the nearest integer, ties to even, on the exact product:
  // p + err is the exact product and p - k is exact.
  const double p = frac * 1e9;
  const double err = std::fma(frac, 1e9, -p);
  double k = std::nearbyint(p);
  const double r = p - k;
  if (r == 0.5 && err > 0) {
    k += 1;
  } else if (r == -0.5 && err < 0) {
    k -= 1;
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

namespace {

constexpr std::int64_t days_since_1970(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
      .time_since_epoch()
      .count();
}

constexpr std::int64_t k_min_seconds = days_since_1970(-9999, 1, 1) * 86400;
constexpr std::int64_t k_end_seconds = days_since_1970(10000, 1, 1) * 86400;  // exclusive

}  // namespace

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
  if (seconds < k_min_seconds || seconds >= k_end_seconds) return std::nullopt;
  return SasDateTime{seconds, static_cast<std::uint32_t>(nanos)};
}

}  // namespace sas7bdat
