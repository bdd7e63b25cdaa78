#pragma once
// Number and date text written and read the same way everywhere: the shortest decimal digits
// that read back exactly (shared by every float layout), the table-cell float layout, calendar
// date text, and strict parsers for floats and integers whose errors carry fixed texts.
// Locale-independent and allocation-free.
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// The shortest digit string d1..dn that reads back as exactly the value, with the decimal point
// position p: |value| = 0.d1...dn x 10^p. No trailing zeros; zero is the single digit "0" with p = 1.
struct ShortestDigits {
  char digits[17];
  int count = 0;
  int point = 0;
  bool negative = false;  // the sign bit, so -0.0 is negative
};

// Only for finite values.
ShortestDigits shortest_digits(double value) noexcept;

// Room any float text below needs.
inline constexpr std::size_t kFloatTextCapacity = 32;

// The table-cell layout: positional for 1e-5 <= |v| < 1e16 with ".0" on whole numbers
// ("1.0", "250.0", "0.00001"), otherwise d[.ddd]e<exp> ("1e16", "1.5e-7"); "0.0" and "-0.0";
// "NaN" for every not-a-number, "inf", "-inf". Writes at most kFloatTextCapacity bytes to out
// and returns the length.
std::size_t format_float_shortest(double value, char* out) noexcept;
void append_float_shortest(std::string& out, double value);
std::string float_shortest_text(double value);

// The plain layout: the shortest digits written out without exponent notation and without a
// fraction on whole numbers ("1", "0.1", "-5", "1000000000000000000000", "0.0000001", "-0");
// "NaN", "inf", "-inf". Used where a number becomes a command-line word.
std::string float_plain_text(double value);

// Room any date text needs.
inline constexpr std::size_t kDateTextCapacity = 16;

// "YYYY-MM-DD" for years 0 to 9999; other years carry a sign and at least four digits
// ("+10000-01-01", "-0001-03-15"). Returns the length.
std::size_t format_date(std::chrono::year_month_day date, char* out) noexcept;
std::string date_text(std::chrono::year_month_day date);

// The exact inverse of format_date: absent for any other text or an impossible date.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) noexcept;

enum class NumberError : std::uint8_t {
  empty_float,    // "cannot parse float from empty string"
  invalid_float,  // "invalid float literal"
  empty_integer,  // "cannot parse integer from empty string"
  invalid_digit,  // "invalid digit found in string"
  too_large,      // "number too large to fit in target type"
  too_small,      // "number too small to fit in target type"
};
std::string_view number_error_text(NumberError error) noexcept;

// Decimal notation with an optional sign, optional fraction and optional exponent, or inf,
// infinity, nan in any letter case with an optional sign. Nothing else, no surrounding spaces.
// Values beyond the float range read as infinity, below it as zero.
std::expected<double, NumberError> parse_float(std::string_view text) noexcept;

// An optional sign ('-' only for signed types) and decimal digits within the type's range.
// With allow_hex, "0x" followed by hexadecimal digits is read as well.
template <std::integral T>
std::expected<T, NumberError> parse_integer(std::string_view text, bool allow_hex = false) noexcept;

extern template std::expected<std::int8_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::int16_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::int32_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::int64_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::uint8_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::uint16_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::uint32_t, NumberError> parse_integer(std::string_view, bool) noexcept;
extern template std::expected<std::uint64_t, NumberError> parse_integer(std::string_view, bool) noexcept;

}  // namespace platform::text
