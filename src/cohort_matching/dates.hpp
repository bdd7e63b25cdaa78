#pragma once
// The calendar arithmetic of matching: day numbers, whole-day distances and the addition of
// calendar months with the day kept to the end of the target month.
#include <chrono>
#include <cstdint>
#include <optional>

namespace cohort_matching {

// Days of the proleptic Gregorian calendar with 0001-01-01 as day 1. Only differences and
// order matter to the engine.
inline std::int32_t day_number(std::chrono::year_month_day date) noexcept {
  constexpr std::int32_t kDayOneBeforeEpoch = 719163;  // 1970-01-01 is day 719163
  return static_cast<std::int32_t>(std::chrono::sys_days(date).time_since_epoch().count()) + kDayOneBeforeEpoch;
}

// Whole days between two dates, without sign.
inline std::int64_t day_distance(std::chrono::year_month_day a, std::chrono::year_month_day b) noexcept {
  const std::int64_t d = std::int64_t{day_number(a)} - std::int64_t{day_number(b)};
  return d < 0 ? -d : d;
}

// `date` moved forward by `months` calendar months; a day past the end of the target month
// becomes its last day. Absent when the target year cannot be represented.
inline std::optional<std::chrono::year_month_day> add_months_clamped(std::chrono::year_month_day date,
                                                                     std::int64_t months) noexcept {
  using namespace std::chrono;
  const std::int64_t month_index =
      std::int64_t{static_cast<int>(date.year())} * 12 + (static_cast<unsigned>(date.month()) - 1) + months;
  std::int64_t year = month_index / 12;
  std::int64_t month0 = month_index % 12;
  if (month0 < 0) {
    month0 += 12;
    --year;
  }
  if (year < static_cast<int>(std::chrono::year::min()) || year > static_cast<int>(std::chrono::year::max()))
    return std::nullopt;
  const year_month ym{std::chrono::year{static_cast<int>(year)}, month{static_cast<unsigned>(month0 + 1)}};
  const day last = year_month_day_last{ym.year(), month_day_last{ym.month()}}.day();
  return year_month_day{ym.year(), ym.month(), date.day() < last ? date.day() : last};
}

}  // namespace cohort_matching
