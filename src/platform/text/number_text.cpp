/*
 * Converts doubles, dates and integers to text and back. Float output starts from shortest_digits,
 * which reduces a finite value to a sign, its significant digits and the place of the decimal
 * point; the two formatters differ only in how they lay these out. The format functions write into
 * a caller's buffer and return a length without a terminating null, and thin wrappers turn that
 * into strings. The parsers accept a text only as a whole and report a failure through their
 * return value.
 */
#include "platform/text/number_text.hpp"

#include "platform/text/text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace platform::text {

ShortestDigits shortest_digits(double value) noexcept {
  ShortestDigits d;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss.
  d.negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    d.digits[0] = '0';
    d.count = 1;
    d.point = 1;
    return d;
  }
  // Shortest round-trip scientific text, e.g. "1.2345e+02" or "5e-324".
  char buf[40];
  // Without a precision to_chars writes the fewest digits that read back as the same double.
  const auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.count++] = *p;
    ++p;
  }
  // Exponent: 'e', sign, digits.
  int exponent = 0;
  bool exp_negative = false;
  if (p < end) ++p;
  if (p < end && (*p == '-' || *p == '+')) exp_negative = *p++ == '-';
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (exp_negative) exponent = -exponent;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  // Scientific text has one digit before its point, while here the point stands before the first
  // digit, hence the extra one: 1.2345e+02 gives 3.
  d.point = exponent + 1;
  return d;
}

// Chooses plain or exponent notation by the place of the point; a finite value written plainly has
// a fraction, even if it is just ".0". The buffer must hold kFloatTextCapacity bytes, as the
// exponent is written with that as its limit.
std::size_t format_float_shortest(double value, char* out) noexcept {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-inf", 4);
      return 4;
    }
    std::memcpy(out, "inf", 3);
    return 3;
  }
  const ShortestDigits d = shortest_digits(value);
  char* o = out;
  if (d.negative) *o++ = '-';
  // Zero is handled after the sign, so -0.0 becomes "-0.0".
  if (value == 0.0) {
    std::memcpy(o, "0.0", 3);
    return static_cast<std::size_t>(o - out) + 3;
  }
  const int n = d.count;
  const int p = d.point;
  // Whole numbers of up to 16 digits: 1e15 has n = 1 and p = 16 and gets 15 zeros and ".0", while
  // 1e16 has p = 17 and becomes "1e16".
  if (p >= n && p <= 16) {
    std::memcpy(o, d.digits, static_cast<std::size_t>(n));
    o += n;
    for (int i = n; i < p; ++i) *o++ = '0';
    *o++ = '.';
    *o++ = '0';
  } else if (p > 0 && p <= 16) {
    // The point falls inside the digits: 12345 with p = 3 is split into "123" and "45".
    std::memcpy(o, d.digits, static_cast<std::size_t>(p));
    o += p;
    *o++ = '.';
    std::memcpy(o, d.digits + p, static_cast<std::size_t>(n - p));
    o += n - p;
  } else if (p > -5 && p <= 0) {
    *o++ = '0';
    *o++ = '.';
    // Small values get -p zeros after the point. 0.00001 has p = -4 and is still written plainly,
    // while 0.000001 has p = -5 and becomes "1e-6".
    for (int i = 0; i < -p; ++i) *o++ = '0';
    std::memcpy(o, d.digits, static_cast<std::size_t>(n));
    o += n;
  } else {
    *o++ = d.digits[0];
    // A single digit takes no point, giving "5e-324" and not "5.e-324".
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, d.digits + 1, static_cast<std::size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'e';
    // One less than p, because one digit now stands before the point. to_chars adds no plus sign
    // and no leading zeros.
    o = std::to_chars(o, out + kFloatTextCapacity, p - 1).ptr;
  }
  return static_cast<std::size_t>(o - out);
}

void append_float_shortest(std::string& out, double value) {
  char buf[kFloatTextCapacity];
  out.append(buf, format_float_shortest(value, buf));
}

std::string float_shortest_text(double value) {
  std::string s;
  append_float_shortest(s, value);
  return s;
}

// Never uses an exponent, so the length grows with the magnitude: 1e20 is written as a 1 and 20
// zeros. Whole numbers carry no ".0", and negative zero gives "-0".
std::string float_plain_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(value);
  std::string out;
  if (d.negative) out += '-';
  if (value == 0.0) return out + "0";
  const int n = d.count;
  const int p = d.point;
  if (p >= n) {
    out.append(d.digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(p - n), '0');
  } else if (p > 0) {
    out.append(d.digits, static_cast<std::size_t>(p));
    out += '.';
    out.append(d.digits + p, static_cast<std::size_t>(n - p));
  } else {
    // 0.05 has p = -1, so one zero goes between "0." and the digit 5.
    out += "0.";
    out.append(static_cast<std::size_t>(-p), '0');
    out.append(d.digits, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes the year with at least four digits, then month and day with two each. The date is not
// checked for validity here.
std::size_t format_date(std::chrono::year_month_day date, char* out) noexcept {
  const int year = static_cast<int>(date.year());
  const unsigned month = static_cast<unsigned>(date.month());
  const unsigned day = static_cast<unsigned>(date.day());
  char* o = out;
  unsigned magnitude = static_cast<unsigned>(year < 0 ? -year : year);
  // Years outside 0 to 9999 carry a sign: 12345 becomes "+12345" and -5 becomes "-0005".
  // parse_date insists on the same rule.
  if (year < 0 || year > 9999) *o++ = year < 0 ? '-' : '+';
  char digits[12];
  char* dend = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  // Pads the digits only; the sign is already written and does not count towards the four.
  for (auto len = dend - digits; len < 4; ++len) *o++ = '0';
  std::memcpy(o, digits, static_cast<std::size_t>(dend - digits));
  o += dend - digits;
  *o++ = '-';
  *o++ = static_cast<char>('0' + month / 10 % 10);
  *o++ = static_cast<char>('0' + month % 10);
  *o++ = '-';
  *o++ = static_cast<char>('0' + day / 10 % 10);
  *o++ = static_cast<char>('0' + day % 10);
  return static_cast<std::size_t>(o - out);
}

std::string date_text(std::chrono::year_month_day date) {
  char buf[kDateTextCapacity];
  return std::string(buf, format_date(date, buf));
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True for empty text as well, so a caller that needs digits must check the length itself.
bool all_digits(std::string_view s) noexcept {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Needs two characters already known to be digits.
int two_digits(std::string_view s) noexcept { return (s[0] - '0') * 10 + (s[1] - '0'); }

}  // namespace

// Reads the form that format_date writes and returns nothing for any text it rejects. The sign is
// taken off first, so that the first dash found is the one after the year.
std::optional<std::chrono::year_month_day> parse_date(std::string_view text) noexcept {
  bool has_sign = false;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    has_sign = true;
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto dash = text.find('-');
  // After the year come exactly six characters, "-MM-DD". This test must precede the fixed offsets
  // below, which would otherwise run past the end.
  if (dash == std::string_view::npos || text.size() != dash + 6) return std::nullopt;
  const std::string_view year_text = text.substr(0, dash);
  const std::string_view month_text = text.substr(dash + 1, 2);
  const std::string_view day_text = text.substr(dash + 4, 2);
  if (text[dash + 3] != '-' || !all_digits(year_text) || !all_digits(month_text) || !all_digits(day_text)) {
    return std::nullopt;
  }
  // Unsigned years have exactly four digits and signed ones four to six. The upper limit also
  // keeps the sum below within an int.
  if (year_text.size() < 4 || (!has_sign && year_text.size() != 4) || year_text.size() > 6) return std::nullopt;
  int year = 0;
  for (char c : year_text) year = year * 10 + (c - '0');
  if (negative) year = -year;
  // Sign exactly when the year lies outside 0..9999, as format_date writes it.
  if (has_sign != (year < 0 || year > 9999)) return std::nullopt;
  // The range that std::chrono::year can represent; it has to be checked before the date is built.
  if (year < -32767 || year > 32767) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(two_digits(month_text))},
                                         std::chrono::day{static_cast<unsigned>(two_digits(day_text))}};
  // Rejects days missing from the calendar, such as 2023-02-29.
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string_view number_error_text(NumberError error) noexcept {
  switch (error) {
    case NumberError::empty_float:
      return "cannot parse float from empty string";
    case NumberError::invalid_float:
      return "invalid float literal";
    case NumberError::empty_integer:
      return "cannot parse integer from empty string";
    case NumberError::invalid_digit:
      return "invalid digit found in string";
    case NumberError::too_large:
      return "number too large to fit in target type";
    case NumberError::too_small:
      return "number too small to fit in target type";
  }
  return "invalid number";
}

// Checks the whole grammar by hand before from_chars converts the text, and gathers on the way
// what is needed to settle a result out of range. Values too large become infinity and values too
// small become zero; neither is an error.
std::expected<double, NumberError> parse_float(std::string_view text) noexcept {
  if (text.empty()) return std::unexpected(NumberError::empty_float);
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    // from_chars accepts no leading plus, so either sign is removed here and a minus is applied at
    // the end.
    body.remove_prefix(1);
  }
  if (body.empty()) return std::unexpected(NumberError::invalid_float);
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(body, "nan")) {
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  }
  // digits* [ '.' digits* ] [ (e|E) [+-] digits+ ], at least one mantissa digit.
  std::size_t i = 0;
  int int_digits = 0;     // integer digits after leading zeros
  int leading_zeros = 0;  // fraction zeros before the first non-zero digit
  bool seen_nonzero = false;
  std::size_t mantissa_digits = 0;
  for (; i < body.size() && is_digit(body[i]); ++i, ++mantissa_digits) {
    if (body[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    for (; i < body.size() && is_digit(body[i]); ++i, ++mantissa_digits) {
      if (!seen_nonzero && body[i] == '0') ++leading_zeros;
      if (body[i] != '0') seen_nonzero = true;
    }
  }
  // Rejects "." and ".e5", while "5." and ".5" pass with one digit each.
  if (mantissa_digits == 0) return std::unexpected(NumberError::invalid_float);
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    // An exponent mark needs something after it: "1e" and "1e+" stop here, and "1ex" fails at the
    // check for leftover characters.
    if (i == body.size()) return std::unexpected(NumberError::invalid_float);
    for (; i < body.size() && is_digit(body[i]); ++i) {
      // Further digits are consumed but no longer added, so the exponent stays below ten billion
      // and cannot overflow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return std::unexpected(NumberError::invalid_float);

  double value = 0.0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit decides between overflow and underflow.
    const long long leading = int_digits > 0 ? int_digits : -leading_zeros;
    // For "1e400" the sum is 400 + 1, so the result is infinity. For "0.001e-400" it is -400 - 2,
    // so the result is zero.
    value = (exponent + leading > 0) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::unexpected(NumberError::invalid_float);
  }
  // Applied last, so "-0" gives -0.0 and "-1e400" gives negative infinity.
  return negative ? -value : value;
}

// Builds the value digit by digit in T itself, checking each step for overflow. Hexadecimal needs
// allow_hex and a lowercase "0x" at the very start; after a sign the x counts as an invalid digit.
template <std::integral T>
std::expected<T, NumberError> parse_integer(std::string_view text, bool allow_hex) noexcept {
  if (text.empty()) return std::unexpected(NumberError::empty_integer);
  unsigned radix = 10;
  bool negative = false;
  std::string_view digits = text;
  if (allow_hex && text.starts_with("0x")) {
    radix = 16;
    digits = text.substr(2);
    if (digits.empty()) return std::unexpected(NumberError::empty_integer);
  } else if (text.front() == '+' || text.front() == '-') {
    // A sign alone is an invalid digit, not an empty integer.
    if (text.size() == 1) return std::unexpected(NumberError::invalid_digit);
    if (text.front() == '-') {
      // Unsigned types refuse any minus, even in "-0".
      if constexpr (std::is_unsigned_v<T>) return std::unexpected(NumberError::invalid_digit);
      negative = true;
    }
    digits = text.substr(1);
  }
  T result = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::unexpected(NumberError::invalid_digit);
    }
    // Overflow is reported as soon as it occurs: "300x" read as uint8_t is too large before the x
    // is seen.
    const NumberError overflow = negative ? NumberError::too_small : NumberError::too_large;
    if (__builtin_mul_overflow(result, static_cast<T>(radix), &result)) return std::unexpected(overflow);
    if (negative) {
      // Negative numbers are built downwards, because the smallest value has no positive
      // counterpart: "-128" as int8_t goes from -12 to -120 and then to -128.
      if (__builtin_sub_overflow(result, static_cast<T>(d), &result)) return std::unexpected(overflow);
    } else {
      if (__builtin_add_overflow(result, static_cast<T>(d), &result)) return std::unexpected(overflow);
    }
  }
  return result;
}

// The template's body is in this source file, so other source files can link only to the types
// instantiated here.
template std::expected<std::int8_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::int16_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::int32_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::int64_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::uint8_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::uint16_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::uint32_t, NumberError> parse_integer(std::string_view, bool) noexcept;
template std::expected<std::uint64_t, NumberError> parse_integer(std::string_view, bool) noexcept;

}  // namespace platform::text
