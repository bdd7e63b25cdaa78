/*
 * Checks number and date text mostly with tables of input and expected output, each walked by one
 * loop that prints the failing entry. Formatting and parsing are also tested against each other:
 * float text is read back and compared bit for bit, and date text must parse to the date it came
 * from. Rejected inputs are paired with the exact error where the parser reports one. The last
 * test covers UTF-8 prefix validation from the text helpers.
 */
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace platform::text;
using namespace std::chrono;

// The rows on either side of each limit pin the switch between layouts. With |v| = 0.d1...dn x
// 10^p, 0.00001 has p = -4 and stays positional while 0.000001 has p = -5 and turns into 1e-6;
// 1e15 has p = 16 and stays positional while 1e16 has p = 17.
TEST(FloatShortestText, Layouts) {
  struct Case {
    double value;
    std::string_view text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {250.0, "250.0"},
      {12.34, "12.34"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {1.23456789e28, "1.23456789e28"},
      {9007199254740993.0, "9007199254740992.0"},  // 2^53 + 1 rounds to 2^53
      {1234567890123456.7, "1234567890123456.8"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {0.00000015, "1.5e-7"},
      {-0.00000015, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::lowest(), "-1.7976931348623157e308"},
      {0.30000000000000004, "0.30000000000000004"},
      {12.0, "12.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},  // sign bit set, still no minus
  };
  // Comparing texts instead of values lets the table tell -0.0 from 0.0 and hold NaN, neither of
  // which == on doubles could do.
  for (const auto& c : cases) EXPECT_EQ(float_shortest_text(c.value), c.text) << c.text;
}

TEST(FloatPlainText, NeverExponentNotation) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},          {0.1, "0.1"},        {0.25, "0.25"},       {-5.0, "-5"},
      {0.0, "0"},          {-0.0, "-0"},        {22000.0, "22000"},   {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"}, {0.03, "0.03"},      {123.456, "123.456"}, {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {HUGE_VAL, "inf"},   {-HUGE_VAL, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_plain_text(c.value), c.text) << c.text;
  // Extreme magnitudes must survive without an exponent: 1e300 becomes a 1 followed by 300 zeros,
  // and 5e-324 has 323 zeros between the point and its 5. 0.1 + 0.2 needs all 17 digits to read
  // back as the same value.
  for (double v : {1e300, 5e-324, 0.1 + 0.2}) EXPECT_EQ(parse_float(float_plain_text(v)).value(), v);
}

TEST(FloatShortestText, RoundTripsThroughParseFloat) {
  // A fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns reach all exponents, including subnormals, evenly; a uniform range of
    // values would hardly ever produce tiny numbers.
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are left out because a NaN's payload bits cannot survive being written as
    // "NaN"; the layout table covers them.
    if (!std::isfinite(v)) continue;
    const std::string text = float_shortest_text(v);
    // This guards the fixed buffer size that callers of format_float_shortest rely on.
    ASSERT_LE(text.size(), kFloatTextCapacity);
    const auto back = parse_float(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Comparing bytes is stricter than ==, which would accept 0.0 for -0.0.
    ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << text;
  }
}

TEST(ShortestDigits, DigitsAndPoint) {
  const auto d = shortest_digits(-0.001234);
  // The view takes its length from count, since nothing promises a terminator after the last
  // digit.
  EXPECT_EQ(std::string_view(d.digits, d.count), "1234");
  // 0.001234 = 0.1234 x 10^-2, so the point lies two places left of the first digit.
  EXPECT_EQ(d.point, -2);
  EXPECT_TRUE(d.negative);
  const auto z = shortest_digits(0.0);
  EXPECT_EQ(std::string_view(z.digits, z.count), "0");
  EXPECT_EQ(z.point, 1);
  const auto w = shortest_digits(1e22);
  EXPECT_EQ(std::string_view(w.digits, w.count), "1");
  // 1e22 = 0.1 x 10^23: the point position carries the magnitude and the zeros are not stored as
  // digits.
  EXPECT_EQ(w.point, 23);
}

TEST(DateText, FormatAndParse) {
  struct Case {
    year_month_day date;
    std::string_view text;
  };
  // Year 0 is a leap year in the Gregorian rule, so its 29 February is valid, and -32767 is the
  // smallest year std::chrono::year can hold. The sign appears just outside 0 to 9999.
  const Case cases[] = {
      {2014y / January / 1, "2014-01-01"},     {year{999} / December / 31, "0999-12-31"},
      {year{0} / February / 29, "0000-02-29"}, {year{10000} / January / 1, "+10000-01-01"},
      {year{-1} / March / 15, "-0001-03-15"},  {year{-32767} / January / 1, "-32767-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(date_text(c.date), c.text);
    const auto back = parse_date(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.date);
  }
  // One date has one spelling, so near misses are refused: a sign on a four-digit year, five
  // digits without a sign, missing zero padding, and spaces or digits around the text. 2023-02-29
  // has the right shape but is no real day.
  const std::string_view bad[] = {
      "",           "2014-1-01",   "2014-01-1",   "14-01-01",    "2014/01/01",  "2014-13-01",
      "2023-02-29", "+2014-01-01", "10000-01-01", "2014-01-01 ", " 2014-01-01", "-0001-03-1x",
      "2014-01-010"};
  for (auto b : bad) EXPECT_FALSE(parse_date(b).has_value()) << b;
}

TEST(ParseFloat, AcceptedTexts) {
  struct Case {
    std::string_view text;
    double value;
  };
  // Overflow and underflow are results, not errors: 1e400 reads as infinity and 1e-400 as zero. A
  // zero mantissa stays zero however large the exponent is.
  const Case cases[] = {
      {"0", 0.0},
      {"12", 12.0},
      {"+12", 12.0},
      {"-12.5", -12.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5e-3", -0.0005},
      {"1e5", 1e5},
      {"1E+5", 1e5},
      {"1.e5", 1e5},
      {"0.00001", 1e-5},
      {"1e16", 1e16},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.000e999999999999", 0.0},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"+Infinity", std::numeric_limits<double>::infinity()},
      {"INF", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const auto v = parse_float(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // NaN compares unequal to itself, so these texts need isnan and cannot sit in the table above.
  for (auto t : {"NaN", "nan", "-NAN", "+nan"}) {
    const auto v = parse_float(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
}

TEST(ParseFloat, RejectedTexts) {
  struct Case {
    std::string_view text;
    NumberError error;
  };
  // Only the empty text has its own error; a lone sign or point is an invalid literal. Hexadecimal
  // and "nan(1)" are listed because the C library's strtod would accept them.
  const Case cases[] = {
      {"", NumberError::empty_float},          {" 1", NumberError::invalid_float},
      {"1 ", NumberError::invalid_float},      {"+", NumberError::invalid_float},
      {"-", NumberError::invalid_float},       {".", NumberError::invalid_float},
      {"e5", NumberError::invalid_float},      {"1e", NumberError::invalid_float},
      {"1e+", NumberError::invalid_float},     {"1,5", NumberError::invalid_float},
      {"0x10", NumberError::invalid_float},    {"nan(1)", NumberError::invalid_float},
      {"infinit", NumberError::invalid_float}, {"--1", NumberError::invalid_float},
      {"1.2.3", NumberError::invalid_float},   {"12%", NumberError::invalid_float},
  };
  for (const auto& c : cases) {
    const auto v = parse_float(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  EXPECT_EQ(number_error_text(NumberError::invalid_float), "invalid float literal");
  EXPECT_EQ(number_error_text(NumberError::empty_float), "cannot parse float from empty string");
}

TEST(ParseInteger, SignedAndUnsignedWithHex) {
  EXPECT_EQ(parse_integer<std::int32_t>("-3"), -3);
  EXPECT_EQ(parse_integer<std::int32_t>("+7"), 7);
  EXPECT_EQ(parse_integer<std::int32_t>("007"), 7);
  // The magnitude 2147483648 is one above the positive maximum, so a parser that built the
  // positive value first and then negated it would overflow here.
  EXPECT_EQ(parse_integer<std::int32_t>("-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(parse_integer<std::int32_t>("2147483647"), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(parse_integer<std::int32_t>("0x1F", true), 31);
  EXPECT_EQ(parse_integer<std::int32_t>("0x7fffffff", true), 2147483647);
  EXPECT_EQ(parse_integer<std::uint64_t>("+12"), 12u);
  EXPECT_EQ(parse_integer<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_integer<std::uint64_t>("0x10", true), 16u);
  EXPECT_EQ(parse_integer<std::uint8_t>("255"), 255);

  struct Case {
    std::string_view text;
    bool hex;
    NumberError error;
  };
  // "99999999999x" pins the order of checks: the digits overflow before the bad character is
  // reached, so the answer is too_large. A bare "0x" counts as empty while a bare sign is an
  // invalid digit, and 0xFFFFFFFF is 4294967295, which is too large and does not wrap to -1.
  const Case bad32[] = {
      {"", false, NumberError::empty_integer},         {"+", false, NumberError::invalid_digit},
      {"-", false, NumberError::invalid_digit},        {"3.0", false, NumberError::invalid_digit},
      {" 3", false, NumberError::invalid_digit},       {"1e3", false, NumberError::invalid_digit},
      {"2147483648", false, NumberError::too_large},   {"-2147483649", false, NumberError::too_small},
      {"0x", true, NumberError::empty_integer},        {"0x1G", true, NumberError::invalid_digit},
      {"0x1F", false, NumberError::invalid_digit},     {"0X1F", true, NumberError::invalid_digit},
      {"0xFFFFFFFF", true, NumberError::too_large},    {"0x-1", true, NumberError::invalid_digit},
      {"99999999999x", false, NumberError::too_large},
  };
  for (const auto& c : bad32) {
    const auto v = parse_integer<std::int32_t>(c.text, c.hex);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  // For unsigned types the minus sign itself is the invalid digit, so even "-0" is refused
  // although zero would fit.
  const Case bad_u64[] = {
      {"-1", false, NumberError::invalid_digit},
      {"-0", false, NumberError::invalid_digit},
      {"18446744073709551616", false, NumberError::too_large},
      {"12.0", false, NumberError::invalid_digit},
  };
  for (const auto& c : bad_u64) {
    const auto v = parse_integer<std::uint64_t>(c.text, c.hex);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error(), c.error) << c.text;
  }
  EXPECT_EQ(parse_integer<std::uint8_t>("256").error(), NumberError::too_large);
  EXPECT_EQ(number_error_text(NumberError::too_small), "number too small to fit in target type");
}

TEST(Utf8ValidUpTo, IndexOfFirstBadByte) {
  EXPECT_EQ(utf8_valid_up_to("abc"), 3u);
  // The literal is split because a hex escape takes in as many hex digits as follow, and "c" is
  // one of them.
  EXPECT_EQ(utf8_valid_up_to("ab\xFF"
                             "c"),
            2u);
  // The first two bytes form a whole character; the next two begin a three-byte sequence that
  // never ends, so the valid prefix stops before them, at 2.
  EXPECT_EQ(utf8_valid_up_to("\xC3\xB8\xE2\x82"), 2u);
  EXPECT_EQ(utf8_valid_up_to(""), 0u);
}
