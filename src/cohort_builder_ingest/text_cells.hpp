#pragma once
// Lenient readings of register cells given as text (CSV fields, Parquet text columns): integers
// that may be written as decimals, sex codes given as letters, and dates in the few layouts the
// registers use. None of them fails: text that does not read gives no value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cohort_builder_ingest {

// Trimmed; a decimal integer with an optional sign within 32 bits, else a decimal floating-point
// number (fraction, exponent, inf, infinity) rounded half away from zero and saturated to the
// 32-bit range. Not-a-number, a decimal comma and empty text give no value.
std::optional<std::int32_t> parse_lenient_i32(std::string_view text) noexcept;

// Rounded half away from zero and saturated to the 32-bit range; not-a-number gives no value.
std::optional<std::int32_t> rounded_i32(double x) noexcept;

// Trimmed; the single letter m or M is 1, f or F is 2, anything else as parse_lenient_i32.
std::optional<std::int32_t> parse_sex_code(std::string_view text) noexcept;

// Trimmed; the first of "%Y-%m-%d", "%Y/%m/%d", "%Y%m%d", "%Y-%m-%d %H:%M:%S" and
// "%Y-%m-%dT%H:%M:%S" that matches the whole text. %Y is up to four digits, or any number after
// an explicit sign; the other fields one or two digits. A time part must be a valid time of day
// and is dropped. No match, or an impossible date: no value.
std::optional<std::chrono::year_month_day> parse_date_text(std::string_view text) noexcept;

// The BEF reader's name for the same reading.
inline std::optional<std::chrono::year_month_day> parse_bef_date(std::string_view text) noexcept {
  return parse_date_text(text);
}

// An integer cell as a date: a value whose low 32 bits, read as a signed number, lie in
// 1900..2100 is 1 January of that year; else a value in 19000101..21001231 is read as YYYYMMDD
// (an impossible month or day gives no value); anything else gives no value.
std::optional<std::chrono::year_month_day> date_from_integer(std::int64_t value) noexcept;

// A calendar date when the year lies within the range of std::chrono::year and the month and
// day make a real date.
std::optional<std::chrono::year_month_day> make_date(std::int64_t year, unsigned month, unsigned day) noexcept;

// sys_days of a day count since 1970-01-01, when it lies within the calendar range.
std::optional<std::chrono::sys_days> days_since_epoch(std::int64_t days) noexcept;

}  // namespace cohort_builder_ingest
