#pragma once
// The row filters of the drug and primary-care cost sources. Prescriptions take the hospital-
// contact readers' LprReadFilter (years, ages, persons, birth dates); the hospital-drug and
// primary-sector sources take CostSourceRowFilter, the same restriction under the study
// configuration's names. Filters only borrow the person set and the birth-date map: they belong
// to the caller and must outlive the filter.
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cohort_builder_ingest {

using cohort_builder_common::BirthDateMap;
using cohort_builder_common::PersonIdSet;

struct CostSourceRowFilter {
  std::optional<std::int32_t> data_start_year;  // inclusive bounds on the calendar year
  std::optional<std::int32_t> data_end_year;
  std::optional<std::int32_t> data_min_age;  // inclusive bounds on the age in whole years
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

// True when the age is inside the bounds that are given.
constexpr bool age_within(std::int32_t age, std::optional<std::int32_t> min_age,
                          std::optional<std::int32_t> max_age) noexcept {
  return !(min_age && age < *min_age) && !(max_age && age > *max_age);
}

}  // namespace cohort_builder_ingest
