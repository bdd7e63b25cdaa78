// The primary-sector readers: file-name years, the row accumulation rules per source kind, and
// one file in SAS7BDAT (ReadStat) and CSV form.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/primary_sector_io.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cbi::PrimarySectorKind;
using ingest_test::Missing;
using ingest_test::ymd;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Takes the identifiers first, whereas the record's aggregate order is contacts, services, person,
// period, so the two pairs swap places here. The text arguments are views; the string literals
// passed in this file outlive every record built from them.
cbi::PrimarySectorRecord row(optional<std::string_view> pnr, optional<std::string_view> afrper,
                             optional<double> contacts, optional<double> services) {
  return {contacts, services, pnr, afrper};
}

}  // namespace

TEST(PrimarySectorRows, FileYearsYearsMissingValuesAndAges) {
  // Only the file name counts. The 2005 in the directory of the third path is ignored, and the
  // digits 1234 are not accepted as a year.
  EXPECT_EQ(cbi::primary_sector_file_year("/d/sssy2005.sas7bdat"), 2005);
  EXPECT_EQ(cbi::primary_sector_file_year("/d/v2_sssy2005.csv"), 2005);
  EXPECT_EQ(cbi::primary_sector_file_year("/d2005/x1234.csv"), nullopt);

  // A birthday of 2 July puts the reference date to the test: on 1 July 2005 this person is still
  // 4, a day short of 5.
  cbi::BirthDateMap births{{"A", ymd(2000, 7, 2)}};
  // Fields run first year, last year, lowest age, highest age, cohort, birth dates. The last two
  // are pointers, so the map must outlive the filter.
  const cbi::PrimarySectorRowFilter ages{nullopt, nullopt, 0, 5, nullptr, &births};
  const cbi::PrimarySectorRowFilter none{};
  struct Case {
    const char* what;
    PrimarySectorKind kind;
    const cbi::PrimarySectorRowFilter& filter;
    optional<std::int32_t> file_year;
    cbi::PrimarySectorRecord record;
    // Order after rows_read: missing person, missing year, missing contacts, missing services. The
    // first stays 0 in this table because the accumulate function is called directly, without a
    // reader.
    cbi::PrimarySectorCounters counters;  // rows_read is the reader's
    std::vector<cbi::PrimarySectorUsageRow> rows;
  };
  // A row without a person or a year is counted and yields nothing, while a missing amount is
  // counted and added as 0, so the person-year still appears. The upper age bound is inclusive: 5
  // in 2006 is kept, 6 in 2007 is dropped with no counter raised. A person without a birth date
  // passes the age filter.
  const Case cases[] = {
      {"AFRPER text",
       PrimarySectorKind::sssy,
       none,
       nullopt,
       row("A", "2005-01", 1.0, 2.0),
       {},
       {{"A", 1.0, 2.0, 2005}}},
      {"short AFRPER: file year",
       PrimarySectorKind::sssy,
       none,
       2007,
       row(" A ", "05", 1.0, 2.0),
       {},
       {{"A", 1.0, 2.0, 2007}}},
      {"blank person", PrimarySectorKind::sssy, none, 2007, row("   ", "2005", 1.0, 2.0), {0, 1, 0, 0, 0}, {}},
      {"absent person", PrimarySectorKind::sssy, none, 2007, row(nullopt, "2005", 1.0, 2.0), {0, 1, 0, 0, 0}, {}},
      {"no year", PrimarySectorKind::sssy, none, nullopt, row("A", nullopt, 1.0, 2.0), {0, 0, 1, 0, 0}, {}},
      {"sssy without values",
       PrimarySectorKind::sssy,
       none,
       2005,
       row("A", nullopt, nullopt, nullopt),
       {0, 0, 0, 1, 1},
       {{"A", 0.0, 0.0, 2005}}},
      {"sysi counts only services",
       PrimarySectorKind::sysi,
       none,
       2005,
       row("A", nullopt, nullopt, nullopt),
       {0, 0, 0, 0, 1},
       {{"A", 0.0, 0.0, 2005}}},
      {"ssko counts only contacts",
       PrimarySectorKind::ssko,
       none,
       2005,
       row("A", nullopt, nullopt, nullopt),
       {0, 0, 0, 1, 0},
       {{"A", 0.0, 0.0, 2005}}},
      {"age 4 on 1 July 2005",
       PrimarySectorKind::sssy,
       ages,
       nullopt,
       row("A", "2005", 1.0, 1.0),
       {},
       {{"A", 1.0, 1.0, 2005}}},
      {"age 5 in 2006",
       PrimarySectorKind::sssy,
       ages,
       nullopt,
       row("A", "2006", 1.0, 1.0),
       {},
       {{"A", 1.0, 1.0, 2006}}},
      {"age 6 in 2007", PrimarySectorKind::sssy, ages, nullopt, row("A", "2007", 1.0, 1.0), {}, {}},
      {"no birth date",
       PrimarySectorKind::sssy,
       ages,
       nullopt,
       row("B", "2030", 1.0, 1.0),
       {},
       {{"B", 1.0, 1.0, 2030}}},
  };
  // Counters and map are fresh for each case, so no totals carry over and every expectation stands
  // alone.
  for (const Case& c : cases) {
    cbi::PrimarySectorCounters counters;
    cbi::PrimarySectorUsageMap map;
    cbi::accumulate_primary_sector_record(c.kind, c.filter, c.file_year, counters, map, c.record);
    EXPECT_EQ(counters, c.counters) << c.what;
    EXPECT_EQ(map.take_sorted(), c.rows) << c.what;
  }

  // Person-years sum; output by person (byte order), then year; cohort and years drop silently.
  cbi::PersonIdSet cohort{"10", "2", "100"};
  const cbi::PrimarySectorRowFilter scoped{2005, 2010, nullopt, nullopt, &cohort, nullptr};
  cbi::PrimarySectorCounters counters;
  cbi::PrimarySectorUsageMap map;
  // Person 2 has two rows for 2006: contacts 1.0 + 0.5 = 1.5, and services 1.0 plus a missing
  // value = 1.0, which raises missing_services once. Person 3 is outside the cohort and 2011 is
  // past the last year. Byte order puts "100" before "2".
  for (const auto& r : {row("2", "2006", 1.0, 1.0), row("10", "2006", 1.0, 1.0), row("2", "2005", 2.0, 1.0),
                        row("2", "2006", 0.5, nullopt), row("100", "2006", 1.0, 1.0), row("3", "2006", 1.0, 1.0),
                        row("2", "2011", 1.0, 1.0)}) {
    cbi::accumulate_primary_sector_record(PrimarySectorKind::sssy, scoped, nullopt, counters, map, r);
  }
  EXPECT_EQ(counters.missing_services, 1u);
  EXPECT_EQ(map.take_sorted(),
            (std::vector<cbi::PrimarySectorUsageRow>{
                {"10", 1.0, 1.0, 2006}, {"100", 1.0, 1.0, 2006}, {"2", 2.0, 1.0, 2005}, {"2", 1.5, 1.0, 2006}}));
}

TEST(PrimarySectorFiles, SasAndCsvForms) {
  auto dir = ingest_test::scratch("primary_sector_files");
  const auto sas = dir / "sssy2005.sas7bdat";
  // Row one takes 2005 from the number 200512 and reads " 1,5 " as 1.5, with blanks trimmed and a
  // decimal comma. Row two has no period, so the file year 2005 applies, and its "x" counts as
  // missing contacts. A therefore sums to 1.5 contacts and 2.0 + 1.0 = 3.0 services. Row three's
  // own period, 2006, wins over the file year.
  ASSERT_TRUE(ingest_test::write_sas(
      sas, {{"pnr", true, 10}, {"AFRPER"}, {"KontaktX", true, 8}, {"YDLANT"}, {"SPECIALE", true, 4}},
      {{string("A"), 200512.0, string(" 1,5 "), 2.0, string("80")},
       {string("A"), Missing{}, string("x"), 1.0, string("80")},
       {string("B"), 200601.0, Missing{}, Missing{}, string("80")}}));
  // The replacement has the same eight-byte length, so nothing else in the binary file shifts. The
  // column name now ends in a blank and must still match, as must the lower-case pnr.
  ingest_test::patch_bytes(sas, "KontaktX", "Kontakt ");
  auto read = cbi::read_primary_sector_sas(sas, PrimarySectorKind::sssy, {}, cbi::primary_sector_file_year(sas));
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->rows, (std::vector<cbi::PrimarySectorUsageRow>{{"A", 1.5, 3.0, 2005}, {"B", 0.0, 0.0, 2006}}));
  EXPECT_EQ(read->counters, (cbi::PrimarySectorCounters{3, 0, 0, 2, 1}));

  const auto ssko = dir / "ssko.sas7bdat";  // SAS7BDAT ssko files give no services
  // KONTAKTAGG supplies the contacts for this kind. YDLANT is filled with 5.0 on purpose, so the
  // expected 0.0 shows that the column is not used.
  ASSERT_TRUE(ingest_test::write_sas(ssko, {{"PNR", true, 4}, {"AFRPER", true, 6}, {"KONTAKTAGG"}, {"YDLANT"}},
                                     {{string("A"), string("201203"), 2.0, 5.0}}));
  auto ssko_read = cbi::read_primary_sector_sas(ssko, PrimarySectorKind::ssko, {}, nullopt);
  ASSERT_TRUE(ssko_read);
  EXPECT_EQ(ssko_read->rows, (std::vector<cbi::PrimarySectorUsageRow>{{"A", 2.0, 0.0, 2012}}));

  const auto no_pnr = dir / "nopnr.sas7bdat";
  // A person column under another name is not accepted as a substitute; the whole read fails
  // instead of counting rows without a person.
  ASSERT_TRUE(ingest_test::write_sas(no_pnr, {{"CPR", true, 4}}, {{string("A")}}));
  auto missing = cbi::read_primary_sector_sas(no_pnr, PrimarySectorKind::sssy, {}, nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing required primary care column: PNR");

  // Contacts come from KONTAKT (1.5), not KONTAKTAGG (9), and the extra column is ignored. The
  // first row has no period and takes 2004 from the file name, which this entry point works out
  // itself. The second keeps its own 2003 and so sorts first.
  ingest_test::write_text(dir / "SYSI2004.csv",
                          "PNR,AFRPER,KONTAKTAGG,KONTAKT,YDLANT,other\nA,,9,1.5,2,x\nA,2003-02,,1,,x\n");
  cbi::PrimarySectorRowFilter filter;
  const platform::logging::Span span;
  auto csv = cbi::read_primary_sector_file(dir / "SYSI2004.csv", PrimarySectorKind::sysi,
                                           study_config::PrimarySectorSourceFormat::Csv, filter, span);
  ASSERT_TRUE(csv) << csv.error().to_string();
  EXPECT_EQ(csv->rows, (std::vector<cbi::PrimarySectorUsageRow>{{"A", 1.0, 0.0, 2003}, {"A", 1.5, 2.0, 2004}}));
  EXPECT_EQ(csv->counters, (cbi::PrimarySectorCounters{2, 0, 0, 0, 1}));

  struct Bad {
    const char* text;
    const char* needle;
  };
  // CSV numbers are strict where SAS text is lenient: a word, a decimal comma or a leading blank
  // fails the whole file. Field numbers start at 0, so KONTAKT is field 1. The last two cases fail
  // on the header.
  const Bad bads[] = {{"PNR,KONTAKT\nA,abc\n", "field 1"},
                      {"PNR,KONTAKT\nA,\"1,5\"\n", "field 1"},
                      {"PNR,KONTAKT\nA, 1\n", "field 1"},
                      {"KONTAKT\n1\n", "missing field `PNR`"},
                      {"PNR,PNR\nA,B\n", "duplicate field `PNR`"}};
  for (const Bad& b : bads) {
    ingest_test::write_text(dir / "bad2005.csv", b.text);
    auto bad = cbi::read_primary_sector_file(dir / "bad2005.csv", PrimarySectorKind::sssy,
                                             study_config::PrimarySectorSourceFormat::Csv, filter, span);
    ASSERT_FALSE(bad) << b.text;
    // Searching backwards from position 0 can match only at the start, so the check below is a
    // prefix test.
    const string message = bad.error().to_string();
    // The file is named: one source has many yearly files.
    EXPECT_EQ(
        message.rfind("failed to read primary sector: " + (dir / "bad2005.csv").string() + ": csv read error: ", 0), 0u)
        << message;
    EXPECT_NE(message.find(b.needle), string::npos) << message;
  }
  // A file that cannot be opened gives an Io error with its own wording, without the "primary
  // sector" and "csv read error" prefixes used for bad content.
  auto absent = cbi::read_primary_sector_file(dir / "none.csv", PrimarySectorKind::sssy,
                                              study_config::PrimarySectorSourceFormat::Csv, filter, span);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind(), study_config::RegisterLoadError::Kind::Io);
  EXPECT_EQ(absent.error().to_string(),
            "failed to read " + (dir / "none.csv").string() + ": No such file or directory (os error 2)");
}
