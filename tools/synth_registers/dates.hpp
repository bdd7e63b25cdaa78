#pragma once
// Civil dates as day numbers (days since 1970-01-01), the unit the generator works in.
#include <chrono>
#include <cstdint>

namespace synth_registers {

using Day = std::int32_t;

inline Day day_of(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return static_cast<Day>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count());
}

inline std::chrono::year_month_day ymd_of(Day d) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{d}}};
}

inline int year_of(Day d) { return static_cast<int>(ymd_of(d).year()); }

inline Day first_day(int y) { return day_of(y, 1, 1); }
inline Day last_day(int y) { return day_of(y, 12, 31); }

// Completed years from birth to `at` (the birthday counts on its day; 29 February birthdays
// count on 1 March in common years).
inline int age_at(Day birth, Day at) {
  const auto b = ymd_of(birth);
  const auto a = ymd_of(at);
  int age = static_cast<int>(a.year()) - static_cast<int>(b.year());
  const unsigned bm = static_cast<unsigned>(b.month());
  const unsigned am = static_cast<unsigned>(a.month());
  if (am < bm || (am == bm && static_cast<unsigned>(a.day()) < static_cast<unsigned>(b.day()))) --age;
  return age;
}

// The same calendar day `years` later (29 February becomes 28 February in a common year).
inline Day add_years(Day d, int years) {
  using namespace std::chrono;
  auto v = ymd_of(d);
  auto shifted = year_month_day{v.year() + std::chrono::years{years}, v.month(), v.day()};
  if (!shifted.ok()) shifted = year_month_day{shifted.year(), shifted.month(), day{28}};
  return static_cast<Day>(sys_days{shifted}.time_since_epoch().count());
}

// Days from 1970-01-01 to 1960-01-01 (negative): SAS counts dates from 1960.
inline constexpr std::int64_t kSasEpochOffsetDays = 3653;

}  // namespace synth_registers
