/*
 * Decides whether a register row belongs to the study, testing the person first, then the year,
 * then the age. The first failed test drops the row, while an absent bound, date or birth date
 * skips the test that needs it.
 */
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include "platform/text/text.hpp"

namespace cohort_builder_ingest {

using namespace std::chrono;

std::int32_t age_in_whole_years(year_month_day birth, year_month_day date) noexcept {
  std::int32_t age = static_cast<int>(date.year()) - static_cast<int>(birth.year());
  const unsigned dm = static_cast<unsigned>(date.month());
  const unsigned bm = static_cast<unsigned>(birth.month());
  // Born 2000-06-15, a row of 2020-06-14 starts at 20 and drops to 19, since 14 < 15 in the same
  // month; the next day gives 20. A birthday on 29 February counts from 1 March in common years.
  if (dm < bm || (dm == bm && static_cast<unsigned>(date.day()) < static_cast<unsigned>(birth.day()))) --age;
  return age;
}

bool lpr_year_in_scope(const LprRowFilter& filter, std::optional<year_month_day> date) noexcept {
  if (!date) return true;
  const int y = static_cast<int>(date->year());
  if (filter.from_year && y < *filter.from_year) return false;
  if (filter.to_year && y > *filter.to_year) return false;
  return true;
}

bool lpr_row_in_scope(const LprRowFilter& filter, std::string_view person_id,
                      std::optional<year_month_day> date) noexcept {
  if (platform::text::trim(person_id).empty()) return false;
  if (filter.persons != nullptr && !filter.persons->contains(person_id)) return false;
  if (!lpr_year_in_scope(filter, date)) return false;
  if (!filter.min_age && !filter.max_age) return true;
  // Leaving here without a date is what makes dereferencing it for the age below valid.
  if (filter.birth_dates == nullptr || filter.birth_dates->empty() || !date) return true;
  const auto it = filter.birth_dates->find(person_id);
  if (it == filter.birth_dates->end()) return true;
  const std::int32_t age = age_in_whole_years(it->second, *date);
  if (filter.min_age && age < *filter.min_age) return false;
  if (filter.max_age && age > *filter.max_age) return false;
  return true;
}

}  // namespace cohort_builder_ingest
