#pragma once
// The optional person, year and age restriction that callers hand to the hospital-contact and
// prescription readers, and the age in whole years that the age bounds test. The filter only
// borrows the person set and the birth-date map: they belong to the caller and must outlive it.
#include "cohort_builder_common/utils.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cohort_builder_ingest {

using cohort_builder_common::BirthDateMap;
using cohort_builder_common::PersonIdSet;

struct LprReadFilter {
  std::optional<std::int32_t> first_year;  // inclusive bounds on the calendar year
  std::optional<std::int32_t> last_year;
  std::optional<std::int32_t> min_age;  // inclusive bounds on the age in whole years
  std::optional<std::int32_t> max_age;
  const PersonIdSet* persons = nullptr;       // absent when null; an empty set admits nobody
  const BirthDateMap* birth_dates = nullptr;  // absent when null
};

// The row filter of the hospital-drug and primary-sector sources: the study's data years and
// ages, and the cohort's persons and birth dates when the source is restricted to the cohort.
struct CostSourceRowFilter {
  std::optional<std::int32_t> data_start_year;
  std::optional<std::int32_t> data_end_year;
  std::optional<std::int32_t> data_min_age;
  std::optional<std::int32_t> data_max_age;
  const PersonIdSet* cohort_person_ids = nullptr;  // absent when null; an empty set admits nobody
  const BirthDateMap* birth_dates = nullptr;       // absent when null
};

// The year formed by the first four ASCII digits of the text (other characters skipped); none
// with fewer than four.
constexpr std::optional<std::int32_t> first_four_digits_year(std::string_view text) noexcept {
  std::int32_t year = 0;
  int digits = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    year = year * 10 + (c - '0');
    if (++digits == 4) return year;
  }
  return std::nullopt;
}

// The difference of the years, less one when the date's month and day come before those of the
// birth date (month first, then day).
constexpr std::int32_t age_in_whole_years(std::chrono::year_month_day birth, std::chrono::year_month_day at) noexcept {
  std::int32_t age = static_cast<std::int32_t>(at.year()) - static_cast<std::int32_t>(birth.year());
  const unsigned at_month = static_cast<unsigned>(at.month());
  const unsigned birth_month = static_cast<unsigned>(birth.month());
  if (at_month < birth_month ||
      (at_month == birth_month && static_cast<unsigned>(at.day()) < static_cast<unsigned>(birth.day()))) {
    --age;
  }
  return age;
}

// True when the age is inside the bounds that are given.
constexpr bool age_within(std::int32_t age, std::optional<std::int32_t> min_age,
                          std::optional<std::int32_t> max_age) noexcept {
  return !(min_age && age < *min_age) && !(max_age && age > *max_age);
}

}  // namespace cohort_builder_ingest
