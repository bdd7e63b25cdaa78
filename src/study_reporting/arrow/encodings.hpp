#pragma once
// Value encodings shared by every Arrow table: dates as Date32 days, date-times as
// Timestamp(second) seconds, and the compact JSON text of collections.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/date_time.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"

namespace study_reporting::arrow {

// Days from 1970-01-01 (0) to the date; negative before it.
inline std::int32_t date_to_epoch_days(std::chrono::year_month_day date) noexcept {
  return static_cast<std::int32_t>(std::chrono::sys_days(date).time_since_epoch().count());
}
inline std::optional<std::int32_t> date_to_epoch_days(const std::optional<std::chrono::year_month_day>& date) noexcept {
  if (!date) return std::nullopt;
  return date_to_epoch_days(*date);
}

// Days times 86,400 plus the whole seconds since midnight; a fraction of a second is dropped.
inline std::int64_t datetime_to_epoch_seconds(const cohort_builder_domain::DateTime& value) noexcept {
  const std::int64_t days = std::chrono::sys_days(value.date).time_since_epoch().count();
  return days * 86400 + std::chrono::floor<std::chrono::seconds>(value.time_of_day).count();
}
inline std::optional<std::int64_t> datetime_to_epoch_seconds(
    const std::optional<cohort_builder_domain::DateTime>& value) noexcept {
  if (!value) return std::nullopt;
  return datetime_to_epoch_seconds(*value);
}

// A JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r, other characters
// below U+0020 as \u00xx; everything else (solidus, U+007F, non-ASCII) as it is.
void append_json_string(std::string& out, std::string_view text);

// {"key":true,...} in the map's order; "{}" when empty. The append forms write into `out`
// after what it holds; the others return a new text.
void append_disease_categories_json(std::string& out, const std::map<std::string, bool>& categories);
std::string encode_disease_categories_json(const std::map<std::string, bool>& categories);

// ["a","b"] in list order; "[]" when empty.
void append_string_list_json(std::string& out, const std::vector<std::string>& list);
std::string encode_string_list_json(const std::vector<std::string>& list);

// ["Admissions","Contacts"]: the JSON names in list order; "[]" when empty.
void append_episode_sources_json(std::string& out, const std::vector<cohort_builder_domain::LprSource>& sources);
std::string encode_episode_sources_json(const std::vector<cohort_builder_domain::LprSource>& sources);

}  // namespace study_reporting::arrow
