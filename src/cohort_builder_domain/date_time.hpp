#pragma once
// A calendar date with a time of day, without time zone (register date-times).
#include <chrono>
#include <compare>

namespace cohort_builder_domain {

struct DateTime {
  std::chrono::year_month_day date{};
  std::chrono::nanoseconds time_of_day{0};  // since midnight: [0, 24h)

  friend bool operator==(const DateTime&, const DateTime&) = default;
  friend auto operator<=>(const DateTime& a, const DateTime& b) {
    if (auto c = std::chrono::sys_days(a.date) <=> std::chrono::sys_days(b.date); c != 0) return c;
    return a.time_of_day <=> b.time_of_day;
  }
};

// Midnight of a date.
inline DateTime at_midnight(std::chrono::year_month_day date) { return DateTime{date, std::chrono::nanoseconds{0}}; }

}  // namespace cohort_builder_domain
