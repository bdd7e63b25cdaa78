// Text readings of register cells and the Parquet cell getters, on columns built in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "cohort_builder_ingest/text_cells.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace col = platform::columnar;
using ingest_test::ymd;
using std::nullopt;
using std::optional;

// Reading an integer from text has three possible results here: a rounded number, a number clamped
// to the int32 limits, or no value. Text that isn't a number gives no value, not an error and not
// 0.
TEST(TextCells, LenientIntegers) {
  struct Case {
    std::string_view text;
    optional<std::int32_t> want;
  };
  // Halves round away from zero: "4.5" gives 5, where rounding to even would give 4, and "-4.5"
  // gives -5. Out-of-range numbers and infinities clamp, so "99999999999" becomes 2147483647.
  // Surrounding spaces, a leading plus and an exponent are accepted; a decimal comma, a lone sign
  // and a hex prefix are not.
  for (const Case& c : std::vector<Case>{{"12", 12},
                                         {"+12", 12},
                                         {" 42 ", 42},
                                         {"12.5", 13},
                                         {"-12.5", -13},
                                         {"4.5", 5},
                                         {"-4.5", -5},
                                         {"1e3", 1000},
                                         {"99999999999", 2147483647},
                                         {"-99999999999", -2147483648},
                                         {"inf", 2147483647},
                                         {"-Infinity", -2147483648},
                                         {"2147483647", 2147483647},
                                         {"-2147483648", -2147483648},
                                         // Not-a-number is no value, so it can never pass an age test as age 0.
                                         {"nan", nullopt},
                                         {"NaN", nullopt},
                                         {"12,5", nullopt},
                                         {"abc", nullopt},
                                         {"", nullopt},
                                         {"  ", nullopt},
                                         {"+", nullopt},
                                         {"0x10", nullopt}}) {
    // The comparison is between optionals, so an empty result does not equal a result holding 0.
    // The quotes in the message make blank inputs visible.
    EXPECT_EQ(cbi::parse_lenient_i32(c.text), c.want) << "'" << c.text << "'";
  }
}

// Letters map to codes in either case, M to 1 and F to 2, while a number passes through as it is.
// "3" therefore yields 3, and a caller can't assume that a present code is 1 or 2.
TEST(TextCells, SexCodes) {
  struct Case {
    std::string_view text;
    optional<std::int32_t> want;
  };
  for (const Case& c : std::vector<Case>{{"M", 1},
                                         {"m", 1},
                                         {" m ", 1},
                                         {"1", 1},
                                         {"F", 2},
                                         {"f", 2},
                                         {"2", 2},
                                         {"K", nullopt},
                                         {"", nullopt},
                                         {"3", 3},
                                         {"mm", nullopt}}) {
    EXPECT_EQ(cbi::parse_sex_code(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(TextCells, DateLayouts) {
  struct Case {
    std::string_view text;
    optional<std::chrono::year_month_day> want;
  };
  // The year must come first, and the parts may be split by dashes, slashes or nothing. A time of
  // day is dropped from the result but must still be a complete, valid HH:MM:SS: "24:00:00", a
  // missing seconds part, a fraction or a trailing "Z" rejects the whole text. The calendar is
  // checked too, so 2019-02-30 fails while the leap day 2024-02-29 passes.
  for (const Case& c : std::vector<Case>{
           {"2019-07-04", ymd(2019, 7, 4)},
           {"2019/07/04", ymd(2019, 7, 4)},
           {"20190704", ymd(2019, 7, 4)},
           {"2019-07-04 13:05:00", ymd(2019, 7, 4)},
           {"2019-07-04T13:05:00", ymd(2019, 7, 4)},
           {" 2019-01-05 ", ymd(2019, 1, 5)},
           {"2015-3-1", ymd(2015, 3, 1)},
           {"+2019-07-04", ymd(2019, 7, 4)},
           {"04-07-2019", nullopt},
           {"2019-07-04T13:05:00Z", nullopt},
           {"2019-07-04 13:05:00.5", nullopt},
           {"2019-07-04 13:05", nullopt},
           {"2019-07-04 24:00:00", nullopt},
           {"2019-13-01", nullopt},
           {"2019-02-30", nullopt},
           {"2024-02-29", ymd(2024, 2, 29)},
           {"", nullopt},
           {"20190", nullopt},
       }) {
    EXPECT_EQ(cbi::parse_date_text(c.text), c.want) << "'" << c.text << "'";
  }
}

TEST(TextCells, DatesFromIntegers) {
  struct Case {
    std::int64_t value;
    optional<std::chrono::year_month_day> want;
  };
  // A bare year stands for 1 January of that year, and eight digits are read as year, month, day.
  // The neighbours 1899 and 2101 fall outside the accepted years, and the six digits of 190001 fit
  // neither form. The last value is 4294969196, whose low 32 bits are 1900; the expected date is
  // the one for 1900.
  for (const Case& c : std::vector<Case>{{2015, ymd(2015, 1, 1)},
                                         {20150302, ymd(2015, 3, 2)},
                                         {20151302, nullopt},
                                         {20150230, nullopt},
                                         {19, nullopt},
                                         {0, nullopt},
                                         {1899, nullopt},
                                         {2101, nullopt},
                                         {190001, nullopt},
                                         {(std::int64_t{1} << 32) + 1900, ymd(1900, 1, 1)}}) {
    EXPECT_EQ(cbi::date_from_integer(c.value), c.want) << c.value;
  }
}

namespace {

// A cell result has two layers: the outer one holds an error or a success, the inner one a value
// or nothing. Both must be filled here. If either is not, the failure is recorded and T{} is
// returned, so the test runs on without dereferencing an empty result.
template <class T>
T value_of(const cbi::CellResult<T>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? **r : T{};
}

// Passes just for a successful read of a cell without a value. An error also fails the check,
// which keeps "no value" and "could not convert" apart in the tests below.
template <class T>
void expect_none(const cbi::CellResult<T>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  EXPECT_TRUE(r && !r->has_value());
}

// Returns an empty string when the read unexpectedly succeeded, so the caller's comparison with
// the expected message fails as well.
template <class T>
std::string error_of(const cbi::CellResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().to_string();
}

}  // namespace

TEST(ParquetGetters, IntegersFromEveryType) {
  using ingest_test::fixed;
  // Integer columns don't clamp: 3000000000 is above 2147483647 and gives no value. The float and
  // text columns further down turn too large a number into the limit instead.
  auto i64 = fixed<std::int64_t>(col::DataType::int64(), {7, 3'000'000'000, std::nullopt});
  EXPECT_EQ(value_of(cbi::parquet_get_i32(i64, 0)), 7);
  expect_none(cbi::parquet_get_i32(i64, 1));
  expect_none(cbi::parquet_get_i32(i64, 2));

  auto u64 = fixed<std::uint64_t>(col::DataType::uint64(), {2147483647u, 3'000'000'000u});
  EXPECT_EQ(value_of(cbi::parquet_get_i32(u64, 0)), 2147483647);
  expect_none(cbi::parquet_get_i32(u64, 1));
  // 2147483648 is one past the int32 maximum, and a plain cast would turn it into a negative
  // number.
  auto u32 = fixed<std::uint32_t>(col::DataType::uint32(), {2147483648u});
  expect_none(cbi::parquet_get_i32(u32, 0));

  // Doubles follow the same rules as text: halves go away from zero, so -2.5 gives -3, and 1e12
  // clamps to the maximum.
  auto f64 = fixed<double>(col::DataType::float64(), {2.5, -2.5, 1e12, std::nan(""), -1e12});
  EXPECT_EQ(value_of(cbi::parquet_get_i32(f64, 0)), 3);
  EXPECT_EQ(value_of(cbi::parquet_get_i32(f64, 1)), -3);
  EXPECT_EQ(value_of(cbi::parquet_get_i32(f64, 2)), 2147483647);
  expect_none(cbi::parquet_get_i32(f64, 3));  // NaN is no value, not 0
  EXPECT_EQ(value_of(cbi::parquet_get_i32(f64, 4)), -2147483648);
  auto f32 = fixed<float>(col::DataType::float32(), {std::nanf("")});
  expect_none(cbi::parquet_get_i32(f32, 0));

  auto flags = ingest_test::booleans({true, false});
  EXPECT_EQ(value_of(cbi::parquet_get_i32(flags, 0)), 1);
  EXPECT_EQ(value_of(cbi::parquet_get_i32(flags, 1)), 0);

  // These cells give the same results as parse_lenient_i32 does for such text, including no value
  // for a cell of blanks.
  auto text = ingest_test::strings({" 42 ", "4.5", "-4.5", "abc", "NaN", "99999999999", "   "});
  EXPECT_EQ(value_of(cbi::parquet_get_i32(text, 0)), 42);
  EXPECT_EQ(value_of(cbi::parquet_get_i32(text, 1)), 5);
  EXPECT_EQ(value_of(cbi::parquet_get_i32(text, 2)), -5);
  expect_none(cbi::parquet_get_i32(text, 3));
  expect_none(cbi::parquet_get_i32(text, 4));
  EXPECT_EQ(value_of(cbi::parquet_get_i32(text, 5)), 2147483647);
  expect_none(cbi::parquet_get_i32(text, 6));
}

TEST(ParquetGetters, UnsupportedTypesFailEveryConvertingGetter) {
  using ingest_test::fixed;
  auto i16 = fixed<std::int16_t>(col::DataType::int16(), {5, std::nullopt});
  const std::string want = "unsupported parquet column type for string conversion: Int16";
  // The three getters report the same message, so the words "string conversion" also appear when a
  // date or an integer was asked for.
  EXPECT_EQ(error_of(cbi::parquet_get_string(i16, 0)), want);
  EXPECT_EQ(error_of(cbi::parquet_get_date(i16, 0)), want);
  EXPECT_EQ(error_of(cbi::parquet_get_i32(i16, 0)), want);
  expect_none(cbi::parquet_get_string(i16, 1));  // a null cell is no value, whatever the type

  // The bytes are a readable "x", yet the column is refused: the declared type decides, not the
  // content.
  auto bin = ingest_test::strings({"x"}, col::DataType::binary());
  EXPECT_EQ(error_of(cbi::parquet_get_string(bin, 0)), "unsupported parquet column type for string conversion: Binary");
  // The f64 and year getters take a batch, a column position and a row, unlike the getters above,
  // which take the column itself.
  auto b = ingest_test::batch({{"b", bin}});
  EXPECT_FALSE(cbi::parquet_get_f64(b, 0, 0).has_value());
  EXPECT_FALSE(cbi::parquet_get_year(b, 0, 0).has_value());
  EXPECT_FALSE(cbi::parquet_getters_cannot_fail(bin));
}

TEST(ParquetGetters, Dates) {
  using ingest_test::fixed;
  // Integer cells are read as in date_from_integer: a year or an eight-digit date. Month 13 and
  // the number 19 give no value rather than an error.
  auto i32 = fixed<std::int32_t>(col::DataType::int32(), {2015, 20150302, 20151302, 19});
  EXPECT_EQ(value_of(cbi::parquet_get_date(i32, 0)), ymd(2015, 1, 1));
  EXPECT_EQ(value_of(cbi::parquet_get_date(i32, 1)), ymd(2015, 3, 2));
  expect_none(cbi::parquet_get_date(i32, 2));
  expect_none(cbi::parquet_get_date(i32, 3));

  auto i64 = fixed<std::int64_t>(col::DataType::int64(), {(std::int64_t{1} << 32) + 1900});
  EXPECT_EQ(value_of(cbi::parquet_get_date(i64, 0)), ymd(1900, 1, 1));
  auto u64 = fixed<std::uint64_t>(col::DataType::uint64(), {std::numeric_limits<std::uint64_t>::max()});
  expect_none(cbi::parquet_get_date(u64, 0));

  // One millisecond before the epoch belongs to the previous day. The division into days must
  // round down; truncating toward zero would give 1970-01-01.
  auto ms = fixed<std::int64_t>(col::DataType::timestamp(col::TimeUnit::Millisecond), {-1});
  EXPECT_EQ(value_of(cbi::parquet_get_date(ms, 0)), ymd(1969, 12, 31));
  // 2020-06-30 23:30 UTC in a column declared for a zone east of UTC: still the UTC date.
  auto s = fixed<std::int64_t>(col::DataType::timestamp(col::TimeUnit::Second, "Europe/Copenhagen"), {1593559800});
  // Local time in Copenhagen is then 01:30 on 1 July, so applying the column's zone would move the
  // date by a day.
  EXPECT_EQ(value_of(cbi::parquet_get_date(s, 0)), ymd(2020, 6, 30));
  // Even the smallest 64-bit nanosecond count lies in 1677, well within the calendar, which is why
  // nanoseconds are missing from the error table below.
  auto ns = fixed<std::int64_t>(col::DataType::timestamp(col::TimeUnit::Nanosecond),
                                {std::numeric_limits<std::int64_t>::min()});
  EXPECT_EQ(value_of(cbi::parquet_get_date(ns, 0)), ymd(1677, 9, 21));

  struct Bad {
    col::DataType type;
    std::string text;
  };
  // The largest 64-bit count in these units lies far beyond the last year that std::chrono::year
  // can hold. The date and string getters both fail with a message naming the unit.
  for (const Bad& bad : std::vector<Bad>{
           {col::DataType::date64(), "invalid parquet date64 value"},
           {col::DataType::timestamp(col::TimeUnit::Second), "invalid parquet timestamp(second) value"},
           {col::DataType::timestamp(col::TimeUnit::Millisecond), "invalid parquet timestamp(millis) value"},
           {col::DataType::timestamp(col::TimeUnit::Microsecond), "invalid parquet timestamp(micros) value"}}) {
    auto a = fixed<std::int64_t>(bad.type, {std::numeric_limits<std::int64_t>::max()});
    EXPECT_EQ(error_of(cbi::parquet_get_date(a, 0)), bad.text);
    EXPECT_EQ(error_of(cbi::parquet_get_string(a, 0)), bad.text);
  }
  // A Date32 beyond the calendar is no date; as text it is the unsupported-type error.
  auto far = fixed<std::int32_t>(col::DataType::date32(), {std::numeric_limits<std::int32_t>::max(), 0});
  expect_none(cbi::parquet_get_date(far, 0));
  EXPECT_EQ(error_of(cbi::parquet_get_string(far, 0)), "unsupported parquet column type for string conversion: Date32");
  EXPECT_EQ(value_of(cbi::parquet_get_string(far, 1)), "1970-01-01");

  auto text = ingest_test::strings({"2019/07/04", "04-07-2019"});
  EXPECT_EQ(value_of(cbi::parquet_get_date(text, 0)), ymd(2019, 7, 4));
  expect_none(cbi::parquet_get_date(text, 1));
}

TEST(ParquetGetters, Texts) {
  using ingest_test::fixed;
  // Doubles are written without an exponent and without a trailing ".0", so 30.0 reads like the
  // integer 30. NaN becomes the text "NaN" here, whereas the integer getter treats it as no value.
  auto f64 = fixed<double>(col::DataType::float64(), {30.0, 2.5e-7, 1e21, std::nan(""), -0.0, -INFINITY});
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 0)), "30");
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 1)), "0.00000025");
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 2)), "1000000000000000000000");
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 3)), "NaN");
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 4)), "-0");
  EXPECT_EQ(value_of(cbi::parquet_get_string(f64, 5)), "-inf");
  // The float must be formatted at its own precision. Widened to double first, 0.1f would print as
  // 0.10000000149011612.
  auto f32 = fixed<float>(col::DataType::float32(), {0.1f});
  EXPECT_EQ(value_of(cbi::parquet_get_string(f32, 0)), "0.1");
  auto flags = ingest_test::booleans({true});
  EXPECT_EQ(value_of(cbi::parquet_get_string(flags, 0)), "true");
  auto i64 = fixed<std::int64_t>(col::DataType::int64(), {-120});
  EXPECT_EQ(value_of(cbi::parquet_get_string(i64, 0)), "-120");
  // The first term is midnight on 2015-03-01 UTC in milliseconds and the second adds one hour,
  // which the date text drops.
  auto d64 = fixed<std::int64_t>(col::DataType::date64(), {1425168000000 + 3600000});
  EXPECT_EQ(value_of(cbi::parquet_get_string(d64, 0)), "2015-03-01");

  // Text is trimmed first, so a cell of blanks, an empty cell and a null all end up as no value.
  auto text = ingest_test::strings({" a b ", "  ", "", std::nullopt});
  EXPECT_EQ(value_of(cbi::parquet_get_string(text, 0)), "a b");
  expect_none(cbi::parquet_get_string(text, 1));
  expect_none(cbi::parquet_get_string(text, 2));
  expect_none(cbi::parquet_get_string(text, 3));
  auto large = ingest_test::strings({" x"}, col::DataType::large_utf8());
  EXPECT_EQ(value_of(cbi::parquet_get_string(large, 0)), "x");
  // The second list holds keys into the first. Row 0 has key 1 and reads " 202 ", trimmed; row 1
  // has key 0 and reads "101"; a null key is a null cell.
  auto dict = ingest_test::dictionary_strings({"101", " 202 "}, {1, 0, std::nullopt});
  EXPECT_EQ(value_of(cbi::parquet_get_string(dict, 0)), "202");
  EXPECT_EQ(value_of(cbi::parquet_get_i32(dict, 1)), 101);
  expect_none(cbi::parquet_get_string(dict, 2));
}

TEST(ParquetGetters, FloatsAndYears) {
  using ingest_test::fixed;
  using namespace std::chrono;
  const auto days_1850_05_01 = static_cast<std::int32_t>(sys_days{year{1850} / May / 1}.time_since_epoch().count());
  // The checks below address columns by position: 0 is "f", 1 is "t", 2 is "d" and 3 is "i".
  auto b = ingest_test::batch({
      {"f", fixed<double>(col::DataType::float64(), {2015.0, 2015.5, 1850.0})},
      {"t", ingest_test::strings({"2015", "1,5", " 2.5e3 "})},
      {"d", fixed<std::int32_t>(col::DataType::date32(), {days_1850_05_01, 0, 0})},
      {"i", fixed<std::int32_t>(col::DataType::int32(), {7, 1899, 21001231})},
  });
  EXPECT_EQ(value_of(cbi::parquet_get_year(b, 0, 0)), 2015);
  // Fractions round to the nearest year with halves going up, so 2015.5 becomes 2016.
  EXPECT_EQ(value_of(cbi::parquet_get_year(b, 0, 1)), 2016);
  expect_none(cbi::parquet_get_year(b, 0, 2));
  EXPECT_EQ(value_of(cbi::parquet_get_year(b, 1, 0)), 2015);
  // The year 1850 is accepted from a real date column, though the number 1850.0 was refused above:
  // the lower limit applies to numbers read as years, not to Date32 cells.
  EXPECT_EQ(value_of(cbi::parquet_get_year(b, 2, 0)), 1850);
  expect_none(cbi::parquet_get_year(b, 3, 1));
  // 21001231 is an eight-digit date, and its year 2100 is the last one accepted.
  EXPECT_EQ(value_of(cbi::parquet_get_year(b, 3, 2)), 2100);

  EXPECT_EQ(value_of(cbi::parquet_get_f64(b, 3, 0)), 7.0);
  expect_none(cbi::parquet_get_f64(b, 1, 1));  // a decimal comma does not read
  EXPECT_EQ(value_of(cbi::parquet_get_f64(b, 1, 2)), 2500.0);
}

TEST(ParquetGetters, ColumnPositionsByNormalisedName) {
  // Normalising ignores case and outer spaces, so the first two names share one key and the
  // duplicate rule must choose between them.
  std::vector<std::string> names{"pnr", "PNR ", "Koen"};
  // The lambda takes its argument by reference because the view it returns points into that
  // string; a by-value parameter would leave the view dangling.
  auto index = cbi::build_name_map(
      names, [](const std::string& n) { return std::string_view(n); }, cbi::DuplicateNames::last_wins);
  std::vector<std::string_view> wanted{" Pnr", "KOEN", "ALDER"};
  // Positions come back in the order of the wanted names, with an empty entry for a name that
  // isn't found, so the result lines up with the request.
  auto got = cbi::lookup_column_positions(index, wanted);
  // An ASSERT stops the test here on a wrong size, before the indexing below could run past the
  // end.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], 1u);  // the later of 'pnr' and 'PNR ' wins
  EXPECT_EQ(got[1], 2u);
  EXPECT_EQ(got[2], nullopt);
}
