// The patient-register readers' shared pieces: error texts, date-time conversions of SAS cells,
// digit texts and Parquet cells, the row scope filter and the column routines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_reader_error.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cohort_builder_domain::DateTime;
using ingest_test::ymd;
using sas7bdat::SasValue;
using std::nullopt;
using std::optional;
using std::string;

namespace {

DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return DateTime{ymd(y, m, d), std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss}};
}

// The typed SAS value is built from seconds since 1970, while the bare numbers in the cell tests
// count from 1960. `seconds` is the offset within the day, and the fraction is passed separately
// as nanoseconds.
sas7bdat::SasDateTime sas_datetime(int y, unsigned m, unsigned d, std::int64_t seconds, std::uint32_t nanos) {
  const auto day = std::chrono::sys_days{ymd(y, m, d)};
  return sas7bdat::SasDateTime{
      std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count() + seconds, nanos};
}

}  // namespace

// Pins the exact message texts, including how column names are quoted and joined, so a change of
// wording or escaping shows up here.
TEST(LprReaderError, DisplayTexts) {
  const sas7bdat::SasError sas = sas7bdat::SasError::unsupported("page type 9");
  struct Case {
    cbi::LprReaderError error;
    string text;
  };
  const std::vector<Case> cases = {
      {cbi::LprReaderError::sas(sas), "sas7bdat error: " + sas.to_string()},
      {cbi::LprReaderError::sas_at_path("/data/LPR_ADM2015.sas7bdat", sas),
       "sas7bdat error at /data/LPR_ADM2015.sas7bdat: " + sas.to_string()},
      {cbi::LprReaderError::io("mixed"), "I/O error: mixed"},
      {cbi::LprReaderError::missing_columns("LPR3_KONTAKTER", {"CPR"}),
       R"(missing required columns in LPR3_KONTAKTER: ["CPR"])"},
      {cbi::LprReaderError::missing_columns("LPR3_DIAGNOSE", {"DIAG_KODE", "SENERE_AFKRAEFTET"}),
       R"(missing required columns in LPR3_DIAGNOSE: ["DIAG_KODE", "SENERE_AFKRAEFTET"])"},
      {cbi::LprReaderError::missing_columns("X", {"a\"b\\c\n\x01"}),
       R"(missing required columns in X: ["a\"b\\c\n\u{1}"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(LprDateTimes, SasCells) {
  struct Case {
    optional<SasValue> cell;
    optional<DateTime> want;
  };
  // Bare numbers are seconds since 1960-01-01: 1893456000 is 21915 days of 86400 seconds, which
  // lands on 2020-01-01, and a further 3723 seconds is 01:02:03. Fractions of a second are
  // dropped. Values that are not finite or lie far out of range give no value instead of
  // overflowing, and a time of day without a date gives none either.
  const std::vector<Case> cases = {
      {SasValue{1893456000.7}, at(2020, 1, 1)},
      {SasValue{-86400.0}, at(1959, 12, 31)},
      {SasValue{-0.5}, at(1960, 1, 1)},  // cut toward zero
      {SasValue{std::int32_t{0}}, at(1960, 1, 1)},
      {SasValue{std::int64_t{1893456000 + 3723}}, at(2020, 1, 1, 1, 2, 3)},
      {SasValue{std::numeric_limits<double>::quiet_NaN()}, nullopt},
      {SasValue{std::numeric_limits<double>::infinity()}, nullopt},
      {SasValue{1e300}, nullopt},
      {SasValue{std::numeric_limits<std::int64_t>::min()}, nullopt},
      {SasValue{sas7bdat::SasText::borrowed("2019-03-05 14:07")}, at(2019, 3, 5, 14, 7)},
      {SasValue{sas_datetime(2019, 3, 5, 14 * 3600 + 7 * 60 + 9, 250000000)}, at(2019, 3, 5, 14, 7, 9)},
      {SasValue{sas7bdat::SasDate{sas_datetime(2019, 3, 5, 0, 0)}}, at(2019, 3, 5)},
      {SasValue{sas7bdat::SasTime{3600, 0}}, nullopt},
      {SasValue{sas7bdat::SasMissing{}}, nullopt},
      {nullopt, nullopt},
  };
  // The index is printed on failure because several cells, such as NaN and the missing value, have
  // no useful text of their own.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cbi::lpr_cell_to_datetime(cases[i].cell), cases[i].want) << i;
}

TEST(LprDateTimes, DigitTexts) {
  struct Case {
    string text;
    optional<DateTime> want;
  };
  // Separators are skipped and the number of digits decides what is read. Eight to eleven digits
  // give the date alone, twelve or thirteen add hour and minute, and fourteen or more add seconds,
  // so the `.250` fraction is ignored. Fewer than eight give no value. An impossible date or time,
  // such as 30 February, 24:00 or second 60, rejects the whole text rather than being rolled over
  // or cut to its date.
  const std::vector<Case> cases = {
      {"2019-03-05 14:07", at(2019, 3, 5, 14, 7)},
      {"2019-03-05T14:07:09.250", at(2019, 3, 5, 14, 7, 9)},
      {"  201903051407  ", at(2019, 3, 5, 14, 7)},
      {"2019030514071", at(2019, 3, 5, 14, 7)},  // a 13th digit is ignored
      {"20190305", at(2019, 3, 5)},
      {"20190305140", at(2019, 3, 5)},  // 11 digits: the date alone
      {"2019035", nullopt},
      {"   ", nullopt},
      {"", nullopt},
      {"2019-02-30 10:00", nullopt},
      {"2019-03-05 24:00", nullopt},
      {"2019-03-05 23:60", nullopt},
      {"2019-03-05 23:59:60", nullopt},
      {"2020-02-29 23:59:59", at(2020, 2, 29, 23, 59, 59)},
  };
  for (const Case& c : cases) EXPECT_EQ(cbi::parse_datetime_digits(c.text), c.want) << c.text;
}

TEST(LprDateTimes, ParquetCellsKeepTheTimeOfDay) {
  namespace col = platform::columnar;
  using col::TimeUnit;
  // 2019-03-05 14:07:09 (and a fraction) in each unit, a date before 1970, and null.
  const std::int64_t s = 1551794829;
  struct Case {
    col::Array column;
    std::vector<optional<DateTime>> want;
  };
  // Day 17960 starts at second 1551744000, and the remaining 50829 seconds are 14:07:09.
  // Timestamps round down to the second, so -1 microsecond is 23:59:59 on the last day of 1969,
  // unlike SAS numbers, which are cut toward zero. The UTC label does not shift the time. A text
  // whose time is impossible, `201905032400`, keeps its date here, although the digit parser alone
  // rejects 24:00. The plain integer 20190503 is read as date digits, not as a count of days or
  // seconds.
  const std::vector<Case> cases = {
      {ingest_test::fixed<std::int64_t>(col::DataType::timestamp(TimeUnit::Microsecond),
                                        {s * 1000000 + 250000, -1, nullopt}),
       {at(2019, 3, 5, 14, 7, 9), at(1969, 12, 31, 23, 59, 59), nullopt}},
      {ingest_test::fixed<std::int64_t>(col::DataType::timestamp(TimeUnit::Second), {s}), {at(2019, 3, 5, 14, 7, 9)}},
      {ingest_test::fixed<std::int64_t>(col::DataType::timestamp(TimeUnit::Millisecond, "UTC"), {s * 1000}),
       {at(2019, 3, 5, 14, 7, 9)}},
      {ingest_test::fixed<std::int64_t>(col::DataType::timestamp(TimeUnit::Nanosecond), {s * 1000000000 + 1}),
       {at(2019, 3, 5, 14, 7, 9)}},
      {ingest_test::fixed<std::int32_t>(col::DataType::date32(), {17960}), {at(2019, 3, 5)}},
      {ingest_test::strings({"2019-05-03 14:30:15", "20190503", "201905032400", "2019", "  "}),
       {at(2019, 5, 3, 14, 30, 15), at(2019, 5, 3), at(2019, 5, 3), nullopt, nullopt}},
      {ingest_test::fixed<std::int64_t>(col::DataType::int64(), {20190503}), {at(2019, 5, 3)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (std::size_t r = 0; r < cases[i].want.size(); ++r) {
      auto got = cbi::parquet_cell_datetime(cases[i].column, static_cast<std::int64_t>(r));
      // Success with an empty optional means a null or unreadable cell, while an error means that
      // the read itself failed. The assertion must come before the dereference below.
      ASSERT_TRUE(got) << i << ":" << r << " " << got.error().to_string();
      EXPECT_EQ(*got, cases[i].want[r]) << i << ":" << r;
    }
  }
  // An unsupported column type is an error of kind Io, not a null cell, so a wrong schema cannot
  // pass for missing dates.
  auto binary = cbi::parquet_cell_datetime(ingest_test::strings({"x"}, platform::columnar::DataType::binary()), 0);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind(), cbi::LprReaderError::Kind::Io);
}

TEST(LprRowFilter, ScopeOfOneRow) {
  // The filters below hold pointers to these sets and to the birth dates, so all three must
  // outlive them.
  const cbi::PersonIdSet persons{"P1", " P2", "P3"};
  const cbi::PersonIdSet nobody;
  const cbi::LprBirthDates births{{"P1", ymd(2000, 2, 29)}, {"P3", ymd(2001, 6, 15)}};
  cbi::LprRowFilter none;
  // The positional fields are first and last year, lowest and highest age, the person set and the
  // birth dates. An unset bound or a null pointer turns that test off.
  cbi::LprRowFilter years{2015, 2018, nullopt, nullopt, nullptr, nullptr};
  cbi::LprRowFilter people{nullopt, nullopt, nullopt, nullopt, &persons, nullptr};
  // An empty set is not the same as a null pointer: it still applies the person test and so
  // rejects everyone.
  cbi::LprRowFilter empty_people{nullopt, nullopt, nullopt, nullopt, &nobody, nullptr};
  cbi::LprRowFilter ages{nullopt, nullopt, 0, 17, nullptr, &births};
  struct Case {
    const cbi::LprRowFilter* filter;
    string person;
    optional<std::chrono::year_month_day> date;
    bool keep;
  };
  // A blank person id is dropped even by a filter with no tests set. Both year bounds are
  // inclusive, and a row without a date passes the year and age tests because there is nothing to
  // compare. Age is counted in completed years on the row's date: P3, born 2001-06-15, is 17 on
  // 2019-06-14 and 18 a day later.
  const std::vector<Case> cases = {
      {&none, "  ", nullopt, false},
      {&none, "\u3000", nullopt, false},  // Unicode white space only
      {&none, "X", ymd(1900, 1, 1), true},
      {&people, "P1", nullopt, true},
      {&people, "P4", nullopt, false},
      {&people, "P2", nullopt, false},  // the set holds " P2", looked up untrimmed
      {&people, " P2", nullopt, true},
      {&empty_people, "P1", nullopt, false},
      {&years, "X", ymd(2014, 12, 31), false},
      {&years, "X", ymd(2015, 1, 1), true},
      {&years, "X", ymd(2018, 12, 31), true},
      {&years, "X", ymd(2019, 1, 1), false},
      {&years, "X", nullopt, true},
      {&ages, "P3", ymd(2019, 6, 14), true},   // 17 the day before the 18th birthday
      {&ages, "P3", ymd(2019, 6, 15), false},  // 18
      {&ages, "P3", ymd(2001, 6, 15), true},   // 0
      {&ages, "P3", ymd(2001, 6, 14), false},  // before birth: -1
      {&ages, "P9", ymd(2050, 1, 1), true},    // no birth date: no age test
      {&ages, "P3", nullopt, true},
      {&ages, "P1", ymd(2018, 2, 28), true},  // 17 until 1 March in a common year
      {&ages, "P1", ymd(2018, 3, 1), false},
  };
  // The person id is passed exactly as stored, with no trimming by the caller, which is why `P2`
  // and ` P2` give different results.
  for (const Case& c : cases) {
    EXPECT_EQ(cbi::lpr_row_in_scope(*c.filter, c.person, c.date), c.keep) << c.person;
  }
}

TEST(LprColumns, RequiredNamesAndProjectionLists) {
  // The values are column positions in the table, and they are what the lookups below return.
  const cbi::ColumnNameMap names{{"CPR", 1}, {"DW_EK_KONTAKT", 0}, {"DATO_START", 4}};
  // The requested name is trimmed and compared without regard to case, so it finds CPR at position
  // 1.
  auto found = cbi::require_lpr_column(names, "LPR3_KONTAKTER", "  cpr ");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 1u);
  auto missing = cbi::require_lpr_column(names, "LPR3_KONTAKTER", " prioritet ");
  ASSERT_FALSE(missing);
  // The error quotes the name as it was requested, with its spaces and lower case, not the form
  // used for the lookup.
  EXPECT_EQ(missing.error().to_string(), R"(missing required columns in LPR3_KONTAKTER: [" prioritet "])");

  // Two of the four names are absent. The error must list both, X and Y, rather than stop at the
  // first.
  constexpr std::string_view all[] = {"DW_EK_KONTAKT", "X", "cpr", "Y"};
  auto listed = cbi::resolve_lpr_sas_columns(names, all, "T");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().columns(), (std::vector<string>{"X", "Y"}));
  constexpr std::string_view second[] = {"cpr", "dato_start"};
  // The first list is incomplete, so the second is tried as a whole: `cpr` gives 1 and
  // `dato_start` gives 4. The names found through the first list do not appear in the result.
  auto either = cbi::resolve_lpr_sas_columns_either(names, all, second, "T");
  ASSERT_TRUE(either);
  EXPECT_EQ(*either, (std::vector<std::size_t>{1, 4}));
  constexpr std::string_view neither[] = {"Z"};
  // When both lists fail, the error reports what the first one lacks, X and Y, and does not
  // mention Z.
  auto none = cbi::resolve_lpr_sas_columns_either(names, all, neither, "T");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().columns(), (std::vector<string>{"X", "Y"}));

  // Adding an absent index does nothing, and 3 is already there, so only 0 is added. It goes to
  // the end, because the list keeps insertion order and is not sorted.
  std::vector<std::size_t> projection{3};
  cbi::push_unique_index(projection, nullopt);
  cbi::push_unique_index(projection, 3);
  cbi::push_unique_index(projection, 0);
  EXPECT_EQ(projection, (std::vector<std::size_t>{3, 0}));
}
