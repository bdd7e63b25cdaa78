/*
 * Converts decoded SAS values to dates, integers, doubles and text. Each converter branches on the
 * type the value holds and gives none for a type it does not take, such as a missing value; the
 * overloads for optional values pass none through. The view functions return text that may lie in
 * the caller's buffer, in the value's own bytes or in a literal, so value and buffer must outlive
 * the view, and the buffer alone is not the result. The string functions wrap them and return an
 * owned copy.
 */
#include "cohort_builder_ingest/sas_value_utils.hpp"

#include "cohort_builder_ingest/text_cells.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace cohort_builder_ingest {

using namespace std::chrono;
using sas7bdat::SasDate;
using sas7bdat::SasDateTime;
using sas7bdat::SasMissing;
using sas7bdat::SasText;
using sas7bdat::SasTime;

namespace {

// 1960-01-01 is 3653 days before 1970-01-01.
constexpr std::int64_t kSasEpochDays = -3653;

// SAS counts days from 1960-01-01: day 0 becomes -3653, and day 21915 becomes 18262, which is
// 2020-01-01. The limit of 2^40 either way keeps the addition from overflowing; days_since_epoch
// then decides whether the day can be represented.
std::optional<year_month_day> date_from_sas_days(std::int64_t days) noexcept {
  if (days < -(std::int64_t{1} << 40) || days > (std::int64_t{1} << 40)) return std::nullopt;
  auto d = days_since_epoch(days + kSasEpochDays);
  if (!d) return std::nullopt;
  return year_month_day{*d};
}

// The limits are exclusive and lie one beyond the integer range, because truncation goes towards
// zero: 2147483647.9 still gives 2147483647 and -2147483648.9 gives -2147483648. The test must
// precede the cast, which is undefined for values that do not fit.
std::optional<std::int32_t> truncated_i32(double x) noexcept {
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::nullopt;  // NaN fails too
  return static_cast<std::int32_t>(std::trunc(x));
}

// Out of range is none, not a wrapped number: 2147483648 does not turn into -2147483648.
std::optional<std::int32_t> i64_to_i32(std::int64_t v) noexcept {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Number texts are formed on the stack and then copied into the buffer, so a short one (most
// register values) fits the buffer's own small storage and costs no heap allocation.
std::string_view write_int(std::string& buffer, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room.
  char text[24];
  auto r = std::to_chars(text, text + sizeof text, v);
  buffer.assign(text, r.ptr);
  return buffer;
}

// Shortest digits that read back as x, positional.
std::string_view write_plain(std::string& buffer, double x) {
  // Infinity and NaN come back as literals and leave the buffer as it was.
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (std::isnan(x)) return "NaN";
  // Positional form can be long: the largest double has 309 digits and the smallest needs over 320
  // decimals. Both fit in 400.
  char text[400];
  auto r = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed);
  buffer.assign(text, r.ptr);
  return buffer;
}

std::string_view write_number(std::string& buffer, double x) {
  if (std::isfinite(x) && std::fabs(x - std::trunc(x)) < 0x1p-52) {
    char text[400];
    auto r = std::to_chars(text, text + sizeof text, x, std::chars_format::fixed, 0);
    buffer.assign(text, r.ptr);
    return buffer;
  }
  return write_plain(buffer, x);
}

// "2019-03-05 13:05:09.25 +00:00:00".
std::string_view write_date_time(std::string& buffer, const SasDateTime& v) {
  const year_month_day d = v.date();
  const std::int64_t s = v.seconds_of_day();
  const int y = static_cast<int>(d.year());
  char fraction[10];
  // Pads to nine digits, then drops trailing zeros but keeps at least one digit: 250000000 gives
  // "25", 5000000 gives "005" and 0 gives "0". The array has room for nine digits and the
  // terminator.
  std::snprintf(fraction, sizeof fraction, "%09u", v.nanos);
  int digits = 9;
  while (digits > 1 && fraction[digits - 1] == '0') --digits;
  fraction[digits] = '\0';
  buffer.resize(64);
  // The sign is written apart from the year because %04d counts a minus in its width: year -44
  // comes out as "-0044", not "-044". The hour is not padded, so 32709 seconds gives "9:05:09".
  const int n = std::snprintf(buffer.data(), buffer.size(), "%s%04d-%02u-%02u %lld:%02lld:%02lld.%s +00:00:00",
                              y < 0 ? "-" : "", y < 0 ? -y : y, static_cast<unsigned>(d.month()),
                              static_cast<unsigned>(d.day()), static_cast<long long>(s / 3600),
                              static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60), fraction);
  // The buffer stays 64 characters long, so only this view marks where the text ends.
  return std::string_view(buffer.data(), static_cast<std::size_t>(n));
}

// "-1d2h3m4s5ms6µs7ns", "0s".
std::string_view write_duration(std::string& buffer, const SasTime& t) {
  // One sign covers the whole duration and both fields are then read as magnitudes, so seconds and
  // nanos must not have opposite signs.
  const bool negative = t.seconds < 0 || t.nanos < 0;
  // Negating in unsigned arithmetic stays defined even for the smallest 64-bit value, where a
  // signed negation would overflow.
  const std::uint64_t secs =
      negative ? 0 - static_cast<std::uint64_t>(t.seconds) : static_cast<std::uint64_t>(t.seconds);
  const std::uint32_t nanos = static_cast<std::uint32_t>(t.nanos < 0 ? -static_cast<std::int64_t>(t.nanos) : t.nanos);
  buffer.clear();
  if (secs == 0 && nanos == 0) {
    buffer = "0s";
    return buffer;
  }
  if (negative) buffer += '-';
  // Zero parts are left out: 3661 seconds gives "1h1m1s" and 86400 gives just "1d". The all-zero
  // case is handled above, since it would leave no text.
  const auto part = [&](std::uint64_t v, std::string_view unit) {
    if (v == 0) return;
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    buffer.append(b, r.ptr);
    buffer += unit;
  };
  part(secs / 86400, "d");
  part(secs / 3600 % 24, "h");
  part(secs / 60 % 60, "m");
  part(secs % 60, "s");
  part(nanos / 1000000, "ms");
  part(nanos / 1000 % 1000, "\u00b5s");
  part(nanos % 1000, "ns");
  return buffer;
}

std::optional<double> parse_decimal(std::string_view text) noexcept {
  auto v = platform::text::parse_float(platform::text::trim(text));
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// Takes the first eight ASCII digits as year, month and day and skips everything between them:
// "2019-03-05" and "20190305 12:00" both give 5 March 2019. "2019-3-5" has only six digits and
// gives none. Month and day are passed to make_date without a range check here.
std::optional<year_month_day> parse_yyyymmdd_digits(std::string_view text) noexcept {
  const std::string_view t = platform::text::trim(text);
  if (t.empty()) return std::nullopt;
  int digits[8];
  int n = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      digits[n++] = c - '0';
      if (n == 8) break;
    }
  }
  if (n < 8) return std::nullopt;
  const int y = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  const unsigned m = static_cast<unsigned>(digits[4] * 10 + digits[5]);
  const unsigned d = static_cast<unsigned>(digits[6] * 10 + digits[7]);
  return make_date(y, m, d);
}

// A number counts as SAS days, with a fraction of a day cut towards zero, while text is read as
// calendar digits. So the number 20190305 and the text "20190305" do not mean the same day. A
// date-time loses its time of day.
std::optional<year_month_day> sas_value_to_date(const SasValue& value) noexcept {
  return std::visit(
      [](const auto& v) -> std::optional<year_month_day> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return std::nullopt;
          const double t = std::trunc(v);
          // Keeps the cast within the 64-bit range, whose upper end is about 9.22e18.
          if (!(t >= -9.2e18 && t <= 9.2e18)) return std::nullopt;
          return date_from_sas_days(static_cast<std::int64_t>(t));
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return date_from_sas_days(v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          return parse_yyyymmdd_digits(v.view());
        } else if constexpr (std::is_same_v<T, SasDate> || std::is_same_v<T, SasDateTime>) {
          return v.date();
        } else {
          return std::nullopt;
        }
      },
      value);
}

// Tells whether a cell holds something, not whether it converts: the text "abc" is given although
// sas_value_to_i32 makes nothing of it. This lets a caller tell an empty cell from an unreadable
// one.
bool sas_value_given(const SasValue& value) noexcept {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, sas7bdat::SasMissing>) {
          return false;
        } else if constexpr (std::is_same_v<T, double>) {
          return !std::isnan(v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          return !platform::text::trim(v.view()).empty();
        } else {
          return true;
        }
      },
      value);
}

std::optional<year_month_day> sas_value_to_date(const std::optional<SasValue>& value) noexcept {
  return value ? sas_value_to_date(*value) : std::nullopt;
}

// Doubles are truncated, so 2019.9 gives 2019, but text must parse as an integer in its own right.
// Dates, date-times and times give none.
std::optional<std::int32_t> sas_value_to_i32(const SasValue& value) noexcept {
  return std::visit(
      [](const auto& v) -> std::optional<std::int32_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return truncated_i32(v);
        } else if constexpr (std::is_same_v<T, std::int32_t>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return i64_to_i32(v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          auto n = platform::text::parse_integer<std::int32_t>(platform::text::trim(v.view()));
          if (!n) return std::nullopt;
          return *n;
        } else {
          return std::nullopt;
        }
      },
      value);
}

std::optional<std::int32_t> sas_value_to_i32(const std::optional<SasValue>& value) noexcept {
  return value ? sas_value_to_i32(*value) : std::nullopt;
}

// Differs from sas_value_to_i32 only for text, which may carry decimals with a point or a comma:
// "12,7" becomes 12.7 and then 12.
std::optional<std::int32_t> sas_value_to_i32_truncated(const SasValue& value) noexcept {
  if (const auto* text = std::get_if<SasText>(&value)) {
    const std::string_view t = platform::text::trim(text->view());
    // The length limit is the size of the stack buffer below, which avoids an allocation in this
    // noexcept function.
    if (t.empty() || t.size() > 512) return std::nullopt;
    char buf[512];
    // Every comma is taken as a decimal sign, never as a thousands separator: "1,234" gives 1.
    for (std::size_t i = 0; i < t.size(); ++i) buf[i] = t[i] == ',' ? '.' : t[i];
    auto v = platform::text::parse_float(std::string_view(buf, t.size()));
    if (!v) return std::nullopt;
    return truncated_i32(*v);
  }
  return sas_value_to_i32(value);
}

std::optional<std::int32_t> sas_value_to_i32_truncated(const std::optional<SasValue>& value) noexcept {
  return value ? sas_value_to_i32_truncated(*value) : std::nullopt;
}

// A double passes unchanged, NaN and infinity included, so a result is not necessarily finite.
// Integers beyond 2^53 may be rounded.
std::optional<double> sas_value_to_f64(const SasValue& value) noexcept {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          return parse_decimal(v.view());
        } else {
          return std::nullopt;
        }
      },
      value);
}

// The widest of the text forms: text comes back untrimmed, even when blank, and only a missing
// value gives none.
std::optional<std::string_view> sas_value_text_view(const SasValue& value, std::string& buffer) {
  return std::visit(
      [&](const auto& v) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return write_number(buffer, v);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return write_int(buffer, v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          return v.view();
        } else if constexpr (std::is_same_v<T, SasDateTime>) {
          return write_date_time(buffer, v);
        } else if constexpr (std::is_same_v<T, SasDate>) {
          // A date goes through the date-time form, so its text carries a time of day and offset
          // as well.
          return write_date_time(buffer, v.value);
        } else if constexpr (std::is_same_v<T, SasTime>) {
          return write_duration(buffer, v);
        } else {
          return std::nullopt;
        }
      },
      value);
}

// Unlike sas_value_text_view, this trims text, treats blank text as none, refuses dates and times,
// and writes numbers with write_plain, so a tiny fraction is not cut to "0".
std::optional<std::string_view> sas_optional_text_view(const SasValue& value, std::string& buffer) {
  return std::visit(
      [&](const auto& v) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          return write_plain(buffer, v);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return write_int(buffer, v);
        } else if constexpr (std::is_same_v<T, SasText>) {
          const std::string_view t = platform::text::trim(v.view());
          if (t.empty()) return std::nullopt;
          return t;
        } else {
          return std::nullopt;
        }
      },
      value);
}

// The copy is needed because the buffer ends with this call.
std::optional<std::string> sas_value_to_string(const SasValue& value) {
  std::string buffer;
  auto view = sas_value_text_view(value, buffer);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string> sas_value_to_string(const std::optional<SasValue>& value) {
  return value ? sas_value_to_string(*value) : std::nullopt;
}

// Trimming serves only the test: "  " gives none, but " A1 " is returned with its spaces.
std::optional<std::string_view> sas_nonblank_text_view(const SasValue& value, std::string& buffer) {
  if (const auto* text = std::get_if<SasText>(&value)) {
    if (platform::text::trim(text->view()).empty()) return std::nullopt;
    return text->view();
  }
  // Dates and times must be turned away here, since sas_value_text_view would render them. A
  // missing value passes this test and gets its none from that function.
  if (std::holds_alternative<SasDate>(value) || std::holds_alternative<SasDateTime>(value) ||
      std::holds_alternative<SasTime>(value)) {
    return std::nullopt;
  }
  return sas_value_text_view(value, buffer);
}

std::optional<std::string> sas_value_to_nonblank_text(const SasValue& value) {
  std::string buffer;
  auto view = sas_nonblank_text_view(value, buffer);
  if (!view) return std::nullopt;
  return std::string(*view);
}

std::optional<std::string> sas_value_to_nonblank_text(const std::optional<SasValue>& value) {
  return value ? sas_value_to_nonblank_text(*value) : std::nullopt;
}

}  // namespace cohort_builder_ingest
