// Conversions of decoded SAS7BDAT cells into register field types.
#include <gtest/gtest.h>

#include <cmath>

#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::ymd;
using sas7bdat::SasDate;
using sas7bdat::SasDateTime;
using sas7bdat::SasMissing;
using sas7bdat::SasText;
using sas7bdat::SasTime;
using sas7bdat::SasValue;
using std::nullopt;

namespace {

// Callers pass string literals, whose storage lasts for the whole program, so a cell that merely
// borrows its text stays valid in the case tables.
SasValue text(std::string_view t) { return SasValue{SasText::borrowed(t)}; }
SasValue num(double x) { return SasValue{x}; }

// Midnight of a date plus seconds and nanoseconds, as a SasDateTime.
SasDateTime at(int y, unsigned m, unsigned d, std::int64_t seconds = 0, std::uint32_t nanos = 0) {
  using namespace std::chrono;
  // The type needs its full name here because the variable being declared is also called day and
  // already hides it inside its own initialiser.
  const auto day = sys_days{year{y} / month{m} / std::chrono::day{d}};
  // The count runs from 1970-01-01, the epoch of sys_days, while the plain numbers in the date
  // tests count days from 1960-01-01.
  return SasDateTime{duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + seconds, nanos};
}

}  // namespace

TEST(SasCells, Dates) {
  struct Case {
    SasValue value;
    std::optional<std::chrono::year_month_day> want;
  };
  // Numbers are days since 1960-01-01 with the fraction cut towards zero: 21915.7 becomes 21915,
  // which is 2020-01-01, and -0.5 becomes day 0. Infinite or far too large counts give no date
  // instead of overflowing. For text the digits are gathered and the first eight read as year,
  // month and day, so "2019-3-5" has only six and fails, and "05-03-2019" reads as year 0503,
  // month 20.
  for (const Case& c : std::vector<Case>{
           {num(0.0), ymd(1960, 1, 1)},
           {num(-1.0), ymd(1959, 12, 31)},
           {num(21915.7), ymd(2020, 1, 1)},
           {num(-0.5), ymd(1960, 1, 1)},
           {num(INFINITY), nullopt},
           {num(1e300), nullopt},
           {num(1e15), nullopt},
           {SasValue{std::int32_t{21915}}, ymd(2020, 1, 1)},
           {SasValue{std::int64_t{-21914}}, ymd(1900, 1, 1)},
           {SasValue{std::numeric_limits<std::int64_t>::min()}, nullopt},
           {text("20190305123456"), ymd(2019, 3, 5)},
           {text("2019-03-05"), ymd(2019, 3, 5)},
           {text("x2019/03/05 00:00:00"), ymd(2019, 3, 5)},
           {text("2019-13-01"), nullopt},
           {text("2019-3-5"), nullopt},
           {text("05-03-2019"), nullopt},
           {SasValue{SasDate{at(2019, 3, 5)}}, ymd(2019, 3, 5)},
           {SasValue{at(2019, 3, 5, 86399)}, ymd(2019, 3, 5)},
           {SasValue{SasTime{3600, 0}}, nullopt},
           {SasValue{SasMissing{}}, nullopt},
       }) {
    EXPECT_EQ(cbi::sas_value_to_date(c.value), c.want) << cbi::sas_value_to_string(c.value).value_or("?");
  }
  // The overload for an optional cell passes an absent one on as no date.
  EXPECT_EQ(cbi::sas_value_to_date(std::optional<SasValue>{}), nullopt);
}

TEST(SasCells, YyyymmddDigits) {
  EXPECT_EQ(cbi::parse_yyyymmdd_digits("   "), nullopt);
  EXPECT_EQ(cbi::parse_yyyymmdd_digits("20240229"), ymd(2024, 2, 29));
  // 2023 is not a leap year, so eight well-formed digits are still refused when the calendar has
  // no such day.
  EXPECT_EQ(cbi::parse_yyyymmdd_digits("20230229"), nullopt);
  EXPECT_EQ(cbi::parse_yyyymmdd_digits("d: 2019.03.05!"), ymd(2019, 3, 5));
  EXPECT_EQ(cbi::digits_only("a1\u0663b2"), "12");  // an Arabic-Indic digit is not an ASCII digit
}

TEST(SasCells, Integers) {
  struct Case {
    SasValue value;
    std::optional<std::int32_t> exact;      // sas_value_to_i32
    std::optional<std::int32_t> truncated;  // sas_value_to_i32_truncated
  };
  // The two conversions differ only for text: the exact one wants a whole number, the truncating
  // one also takes a decimal point, a decimal comma or an exponent. For numbers both truncate
  // first and check the range afterwards, so 2147483647.9 still fits and 2147483648.0 does not.
  // Text with both a point and a comma, such as "1.234,5", is refused.
  for (const Case& c : std::vector<Case>{
           {num(2147483647.9), 2147483647, 2147483647},
           {num(2147483648.0), nullopt, nullopt},
           {num(-2147483648.9), -2147483648, -2147483648},
           {num(-2147483649.0), nullopt, nullopt},
           {num(-2.7), -2, -2},
           {num(INFINITY), nullopt, nullopt},
           {SasValue{std::int64_t{3'000'000'000}}, nullopt, nullopt},
           {SasValue{std::int32_t{-17}}, -17, -17},
           {text(" +42 "), 42, 42},
           {text("42.0"), nullopt, 42},
           {text("1e3"), nullopt, 1000},
           {text("12,7"), nullopt, 12},
           {text("-0,5"), nullopt, 0},
           {text("1.234,5"), nullopt, nullopt},
           {text("+"), nullopt, nullopt},
           {text(""), nullopt, nullopt},
           {text("abc"), nullopt, nullopt},
           {SasValue{SasDate{at(2019, 3, 5)}}, nullopt, nullopt},
           {SasValue{SasMissing{}}, nullopt, nullopt},
       }) {
    const std::string shown = cbi::sas_value_to_string(c.value).value_or("?");
    EXPECT_EQ(cbi::sas_value_to_i32(c.value), c.exact) << shown;
    EXPECT_EQ(cbi::sas_value_to_i32_truncated(c.value), c.truncated) << shown;
  }
}

// Three text forms of one cell are compared. The first shows dates and times too, the second gives
// nothing for those and for blank text, and the third also trims and writes very small numbers in
// full, so 1e-17 is "0" in the first two but keeps its 17 decimals in the third.
TEST(SasCells, Texts) {
  struct Case {
    SasValue value;
    std::optional<std::string> any;       // sas_value_to_string
    std::optional<std::string> nonblank;  // sas_value_to_nonblank_text
    std::optional<std::string> optional;  // the slot getters' text
  };
  const std::string tiny = "0.00000000000000001";
  // Hours are not padded, minutes and seconds are, and trailing zeros of the fraction are dropped.
  // Durations list only their non-zero units: 30600 seconds are 8h30m, and -90061 seconds are one
  // day, hour, minute and second with a single leading minus.
  for (const Case& c : std::vector<Case>{
           {num(3.0), "3", "3", "3"},
           {num(2.5), "2.5", "2.5", "2.5"},
           {num(-0.0), "-0", "-0", "-0"},
           {num(1e-17), "0", "0", tiny},
           {num(1e-7), "0.0000001", "0.0000001", "0.0000001"},
           {num(120.0), "120", "120", "120"},
           {num(1e21), "1000000000000000000000", "1000000000000000000000", "1000000000000000000000"},
           {num(-INFINITY), "-inf", "-inf", "-inf"},
           {SasValue{std::int32_t{-17}}, "-17", "-17", "-17"},
           {text("  x"), "  x", "  x", "x"},
           {text("  "), "  ", nullopt, nullopt},
           {SasValue{SasMissing{}}, nullopt, nullopt, nullopt},
           {SasValue{SasDate{at(2019, 3, 5)}}, "2019-03-05 0:00:00.0 +00:00:00", nullopt, nullopt},
           {SasValue{at(2019, 3, 5, 13 * 3600 + 5 * 60 + 9, 250'000'000)}, "2019-03-05 13:05:09.25 +00:00:00", nullopt,
            nullopt},
           {SasValue{at(2019, 3, 5, 0, 5'000'000)}, "2019-03-05 0:00:00.005 +00:00:00", nullopt, nullopt},
           {SasValue{SasTime{0, 0}}, "0s", nullopt, nullopt},
           {SasValue{SasTime{30600, 0}}, "8h30m", nullopt, nullopt},
           {SasValue{SasTime{1, 500'000'000}}, "1s500ms", nullopt, nullopt},
           {SasValue{SasTime{-90061, -1'001'001}}, "-1d1h1m1s1ms1\u00b5s1ns", nullopt, nullopt},
       }) {
    const std::string shown = cbi::sas_value_to_string(c.value).value_or("<none>");
    EXPECT_EQ(cbi::sas_value_to_string(c.value), c.any) << shown;
    EXPECT_EQ(cbi::sas_value_to_nonblank_text(c.value), c.nonblank) << shown;
    // The returned view may point into this buffer, so the buffer has to outlive it; the text is
    // copied into a string for the comparison.
    std::string buffer;
    auto view = cbi::sas_optional_text_view(c.value, buffer);
    EXPECT_EQ(view ? std::optional<std::string>(std::string(*view)) : nullopt, c.optional) << shown;
  }
}

TEST(SasCells, Floats) {
  EXPECT_EQ(cbi::sas_value_to_f64(num(2.5)), 2.5);
  EXPECT_EQ(cbi::sas_value_to_f64(SasValue{std::int64_t{7}}), 7.0);
  EXPECT_EQ(cbi::sas_value_to_f64(text(" 1.5e3 ")), 1500.0);
  EXPECT_TRUE(std::isinf(*cbi::sas_value_to_f64(text("Infinity"))));
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(*cbi::sas_value_to_f64(text("nan"))));
  // A decimal comma is refused for floats, although sas_value_to_i32_truncated reads "12,7" as 12.
  EXPECT_EQ(cbi::sas_value_to_f64(text("1,5")), nullopt);
  EXPECT_EQ(cbi::sas_value_to_f64(SasValue{SasDate{at(2019, 3, 5)}}), nullopt);
}
