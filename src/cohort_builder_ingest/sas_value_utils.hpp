#pragma once
// Conversions of decoded SAS7BDAT cells into register field types: dates (numbers count days
// from 1960-01-01, text must hold eight digits YYYYMMDD), 32-bit integers, 64-bit floats and
// texts, with the fixed text forms of numbers, dates and durations. None of them fails: a cell
// that does not suit gives no value.
#include "sas7bdat/reader.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cohort_builder_ingest {

using sas7bdat::SasValue;

// Date cells give their date; Float is truncated toward zero and Int32/Int64 taken as days since
// 1960-01-01; text through parse_yyyymmdd_digits. Missing, Time and unrepresentable dates: none.
std::optional<std::chrono::year_month_day> sas_value_to_date(const SasValue& value) noexcept;
std::optional<std::chrono::year_month_day> sas_value_to_date(const std::optional<SasValue>& value) noexcept;

// True when the cell holds something (not missing, not a not-a-number float, not blank text): a
// date cell that holds something and gives no date is an invalid date, not a missing one.
bool sas_value_given(const SasValue& value) noexcept;

// Float truncated toward zero when -2147483649 < x < 2147483648; Int32; Int64 within 32 bits;
// text trimmed holding an optional sign and decimal digits within 32 bits. Else none.
std::optional<std::int32_t> sas_value_to_i32(const SasValue& value) noexcept;
std::optional<std::int32_t> sas_value_to_i32(const std::optional<SasValue>& value) noexcept;

// As sas_value_to_i32 for numbers; text is trimmed, every comma read as a decimal point, then
// read as a decimal floating-point number and truncated ("12,7" gives 12).
std::optional<std::int32_t> sas_value_to_i32_truncated(const SasValue& value) noexcept;
std::optional<std::int32_t> sas_value_to_i32_truncated(const std::optional<SasValue>& value) noexcept;

// Float; Int32 and Int64 widened; text trimmed and read as a decimal floating-point number.
std::optional<double> sas_value_to_f64(const SasValue& value) noexcept;

// Every kind rendered: numbers as number text, text unchanged (blank included), dates and
// date-times as "2019-03-05 0:00:00.0 +00:00:00", times as durations ("8h30m", "0s").
std::optional<std::string> sas_value_to_string(const SasValue& value);
std::optional<std::string> sas_value_to_string(const std::optional<SasValue>& value);

// Numbers as number text; text unchanged unless blank after trimming (then none); temporal
// kinds none.
std::optional<std::string> sas_value_to_nonblank_text(const SasValue& value);
std::optional<std::string> sas_value_to_nonblank_text(const std::optional<SasValue>& value);
// The same text without an owned copy (in buffer or in the value).
std::optional<std::string_view> sas_nonblank_text_view(const SasValue& value, std::string& buffer);

// Floats in the plain form always ("3", "0.00000000000000001"), integers decimal, text trimmed
// (none when empty after trimming); temporal kinds none. The text lies in buffer or in the value.
std::optional<std::string_view> sas_optional_text_view(const SasValue& value, std::string& buffer);

// The text of sas_value_to_string without an owned copy (in buffer or in the value).
std::optional<std::string_view> sas_value_text_view(const SasValue& value, std::string& buffer);

// The ASCII digits of the text, in order.
std::string digits_only(std::string_view text);

// Trimmed text whose first eight ASCII digits (other characters skipped) make YYYYMMDD; further
// digits are ignored. Fewer than eight digits or an impossible date: none.
std::optional<std::chrono::year_month_day> parse_yyyymmdd_digits(std::string_view text) noexcept;

}  // namespace cohort_builder_ingest
