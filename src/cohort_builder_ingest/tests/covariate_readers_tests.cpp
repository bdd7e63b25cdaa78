// Labour-market, education and birth readers over CSV, Parquet (DuckDB) and SAS7BDAT (ReadStat).
#include <gtest/gtest.h>

#include "cohort_builder_ingest/covariate_readers.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::sas_days;
using std::nullopt;
using std::string;

namespace {

// Records with only their person and year; every other field absent.
template <typename R>
R record_of(std::string person, std::int32_t year) {
  // Value-initialised, so every optional starts absent; comparing a whole record with one built
  // here also proves that the reader left the other fields empty.
  R r{};
  // Picks the member spelling at compile time: the AKM and UDDF records have PNR and YEAR, the MFR
  // record person_id and year. The branch not taken is discarded because `r` depends on the
  // template parameter.
  if constexpr (requires { r.PNR; }) {
    r.PNR = std::move(person);
    r.YEAR = year;
  } else {
    r.person_id = std::move(person);
    r.year = year;
  }
  return r;
}

// Lets every record through, so a row missing from a result was dropped by the reader itself and
// not by the predicate.
template <class R>
bool keep_all(const R&) {
  return true;
}

// Writes to the same in.csv on each call, replacing the earlier text, so one source must be read
// to its end before the next is opened in the same folder.
platform::csv::FileSource open_csv(const std::filesystem::path& dir, const string& text) {
  auto path = dir / "in.csv";
  ingest_test::write_text(path, text);
  return std::move(*platform::csv::FileSource::open(path));
}

// Gives a fixed text on success, so a test that expects a failure shows a readable mismatch
// instead of asking a successful result for its error.
template <class R, class E>
string error_of(const std::expected<std::vector<R>, E>& got) {
  return got ? string("<no error>") : got.error().to_string();
}

}  // namespace

TEST(AkmReader, CsvHeadersAndFields) {
  auto dir = ingest_test::scratch("akm_csv");
  // The header mixes names that are accepted with names that are passed over: SOCIO02 and AARSLON
  // fill fields, while INDUSTRY_CODE and ANNUAL_WAGE are ignored in CSV, though the SAS and
  // Parquet readers do take them.
  auto got = cbi::read_akm_csv(open_csv(dir,
                                        "PERSON_ID,YEAR,SOCIO02,INDUSTRY_CODE,ANNUAL_WAGE,AARSLON\n"
                                        " 1 ,2019,310,x,1,2.5\n"
                                        ",0x7E3,,,,\n"),
                               keep_all<cbi::AkmCsvRecord>);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // The person keeps its blanks, `x` is not taken as the industry, and the wage is AARSLON's 2.5,
  // not ANNUAL_WAGE's 1.
  EXPECT_EQ((*got)[0], (cbi::AkmCsvRecord{" 1 ", 2019, string("310"), nullopt, 2.5, nullopt}));
  // An empty person is kept as empty text, not skipped, and the year may be hexadecimal: 0x7E3 is
  // 7*256 + 14*16 + 3 = 2019. Empty optional cells are absent.
  EXPECT_EQ((*got)[1], (cbi::AkmCsvRecord{"", 2019, nullopt, nullopt, nullopt, nullopt}));

  struct Case {
    string csv;
    string error_part;  // "" when the read succeeds with no records
  };
  // Two accepted names for one field clash, and that is reported even where YEAR is missing too
  // (second case). Names are case-sensitive, numbers are not trimmed, and `NA` is not an absent
  // value. Field numbers count from 0, so YEAR in the second column is field 1. The last case has
  // no data rows and succeeds, so missing columns only matter once there is a record to decode.
  for (const Case& c : std::vector<Case>{
           {"PNR,PERSON_ID,YEAR\n1,2,2019\n", "duplicate field `PNR`"},
           {"PNR,SOCIO_STATUS,SOCIO\n1,2,3\n", "duplicate field `SOCIO_STATUS`"},
           {"pnr,YEAR\n1,2019\n", "missing field `PNR`"},
           {"PNR\n1\n", "missing field `YEAR`"},
           {"PNR,YEAR\n1, 2019\n", "field 1: invalid digit found in string"},
           {"PNR,YEAR,AARSLON\n1,2019,NA\n", "field 2: invalid float literal"},
           {"PNR,YEAR\n1,2019,3\n", "found record with 3 fields"},
           {"pnr,foo\n", ""},
       }) {
    auto r = cbi::read_akm_csv(open_csv(dir, c.csv), keep_all<cbi::AkmCsvRecord>);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.csv << r.error().to_string();
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_FALSE(r) << c.csv;
    // The prefix is checked apart from the detail, since each failure must carry the reader's own
    // label whatever the cause.
    EXPECT_TRUE(r.error().to_string().starts_with("csv read error: ")) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.error_part), string::npos) << r.error().to_string();
  }
}

TEST(AkmReader, YearFromColumnOrFileNameInParquetAndSas) {
  auto dir = ingest_test::scratch("akm_year");
  // The lower-case `pnr` must still be found, the padded person must be trimmed, and the row with
  // a blank person must vanish. In the last row empty texts and a missing wage must all become
  // absent.
  ASSERT_TRUE(ingest_test::write_sas(dir / "akm2019.sas7bdat",
                                     {{"pnr", true, 6},
                                      {"SOCIO", true, 4},
                                      {"SOCIO02", true, 4},
                                      {"SENR", true, 4},
                                      {"INDUSTRY_CODE", true, 4},
                                      {"ANNUAL_WAGE"}},
                                     {{string(" 1 "), string("a"), string("b"), string("s"), string("i"), 100.5},
                                      {string("  "), string("a"), string("b"), string("s"), string("i"), 1.0},
                                      {string("2"), string(""), string("c"), string(""), string(""), Missing{}}}));
  // The same bytes under a name without a year: only the file name differs, so the failure below
  // can come from nothing else.
  std::filesystem::copy_file(dir / "akm2019.sas7bdat", dir / "akm.sas7bdat");
  ASSERT_TRUE(ingest_test::write_sas(dir / "akm_year_2019.sas7bdat", {{"PNR", true, 4}, {"YEAR"}},
                                     {{string("1"), Missing{}}, {string("2"), 2011.0}}));
  // Mirrors the SAS files row by row, with NULL where those have empty text or a missing number,
  // so one expected list serves both formats.
  ingest_test::write_parquet({
      {dir / "akm2019.parquet",
       "SELECT * FROM (VALUES (' 1 ', 'a', 'b', 's', 'i', 100.5::DOUBLE), ('  ', 'a', 'b', 's', 'i', 1::DOUBLE), "
       "('2', NULL, 'c', NULL, NULL, NULL)) t(pnr, SOCIO, SOCIO02, SENR, INDUSTRY_CODE, ANNUAL_WAGE)"},
      {dir / "akm.parquet", "SELECT 1 AS PNR"},
      {dir / "akm_year_2019.parquet", "SELECT * FROM (VALUES ('1', NULL), ('2', 2011)) t(PNR, YEAR)"},
  });
  // SOCIO02's `b` is chosen over SOCIO's `a` although SOCIO comes first in the file, and the SENR
  // value `s` shows up in no field. The year is taken from the file name.
  const std::vector<cbi::AkmCsvRecord> want{{"1", 2019, string("b"), string("i"), 100.5, nullopt},
                                            {"2", 2019, string("c"), nullopt, nullopt, nullopt}};
  for (const string ext : {".sas7bdat", ".parquet"}) {
    SCOPED_TRACE(ext);
    // Both readers return the same type, which lets one conditional expression choose between them
    // by extension.
    const auto read = [&](const string& stem) {
      return ext == ".parquet" ? cbi::read_akm_parquet(dir / (stem + ext), keep_all<cbi::AkmCsvRecord>)
                               : cbi::read_akm_sas(dir / (stem + ext), keep_all<cbi::AkmCsvRecord>);
    };
    auto named = read("akm2019");
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_EQ(*named, want);
    EXPECT_EQ(error_of(read("akm")), "missing required AKM column: YEAR (or inferable file year)");
    // A year column wins; its empty cell skips the row even though the name holds a year.
    auto with_column = read("akm_year_2019");
    ASSERT_TRUE(with_column);
    // Only person 2 is left; were the name used as a fallback for single cells, person 1 would
    // appear with 2019.
    ASSERT_EQ(with_column->size(), 1u);
    EXPECT_EQ((*with_column)[0].YEAR, 2011);
  }
}

TEST(UddfReader, YearRule) {
  auto dir = ingest_test::scratch("uddf_year");
  // The two dates lie in different years, so the year of a result shows which of them was used.
  const double from = sas_days(2010, 8, 1), to = sas_days(2013, 6, 30);
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "uddf2005.sas7bdat",
      {{"PNR", true, 4}, {"YEAR"}, {"HF_VFRA", false, 8, "DATE9"}, {"HF_VTIL", false, 8, "DATE9"}, {"HFAUDD", true, 4}},
      {{string("a"), 1850.0, from, to, string("10")},
       {string("b"), 1850.0, Missing{}, to, string("")},
       {string("c"), Missing{}, Missing{}, Missing{}, string("")},
       {string("d"), 2001.0, from, to, string("")}}));
  // Without a year in the name the last fallback is gone, which affects only the row that has no
  // other source.
  std::filesystem::copy_file(dir / "uddf2005.sas7bdat", dir / "uddf.sas7bdat");
  // The start is a DATE and the end is text, once as 20130630 and once as 2013-06-30, so the year
  // must come out of all three forms.
  ingest_test::write_parquet({
      {dir / "uddf2005.parquet",
       "SELECT * FROM (VALUES ('a', 1850, DATE '2010-08-01', '20130630', '10'), ('b', 1850, NULL, '2013-06-30', NULL), "
       "('c', NULL, NULL, NULL, NULL), ('d', 2001, DATE '2010-08-01', '20130630', NULL)) t(PNR, YEAR, HF_VFRA, "
       "HF_VTIL, HFAUDD)"},
  });
  std::filesystem::copy_file(dir / "uddf2005.parquet", dir / "uddf.parquet");
  for (const string ext : {".sas7bdat", ".parquet"}) {
    SCOPED_TRACE(ext);
    const auto read = [&](const string& stem) {
      return ext == ".parquet" ? cbi::read_uddf_parquet(dir / (stem + ext), keep_all<cbi::UddfCsvRecord>)
                               : cbi::read_uddf_sas(dir / (stem + ext), keep_all<cbi::UddfCsvRecord>);
    };
    auto named = read("uddf2005");
    ASSERT_TRUE(named) << named.error().to_string();
    std::vector<std::pair<string, int>> years;
    for (const auto& r : *named) years.emplace_back(r.PNR, r.YEAR);
    // One row for each step of the fallback: `a` has the unusable year 1850 and takes the start
    // date's 2010; `b` has no start and takes the end date's 2013; `c` has nothing and takes 2005
    // from the file name; `d` keeps its own 2001 although both dates are present.
    EXPECT_EQ(years, (std::vector<std::pair<string, int>>{{"a", 2010}, {"b", 2013}, {"c", 2005}, {"d", 2001}}));
    EXPECT_EQ((*named)[0].UDD_LEVEL, "10");
    auto unnamed = read("uddf");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->size(), 3u);  // c has no year at all and is skipped
  }
  // An end date alone is enough as year source, even stored as text and with neither a YEAR column
  // nor a year in the name.
  ASSERT_TRUE(ingest_test::write_sas(dir / "only_to.sas7bdat", {{"PNR", true, 4}, {"HF_VTIL", true, 10}},
                                     {{string("a"), string("20130630")}}));
  auto only_to = cbi::read_uddf_sas(dir / "only_to.sas7bdat", keep_all<cbi::UddfCsvRecord>);
  ASSERT_TRUE(only_to);
  EXPECT_EQ((*only_to)[0].YEAR, 2013);
  ASSERT_TRUE(ingest_test::write_sas(dir / "only_pnr.sas7bdat", {{"PNR", true, 4}}, {{string("a")}}));
  EXPECT_EQ(error_of(cbi::read_uddf_sas(dir / "only_pnr.sas7bdat", keep_all<cbi::UddfCsvRecord>)),
            "missing required UDDF column: YEAR or HF_VFRA/HF_VTIL (or inferable file year)");
  // Both the person and every year source are absent here; the person is the one reported.
  ASSERT_TRUE(ingest_test::write_sas(dir / "nothing.sas7bdat", {{"X", true, 4}}, {{string("a")}}));
  EXPECT_EQ(error_of(cbi::read_uddf_sas(dir / "nothing.sas7bdat", keep_all<cbi::UddfCsvRecord>)),
            "missing required UDDF column: PNR");
}

TEST(MfrReader, CandidatesGestationAndForms) {
  auto dir = ingest_test::scratch("mfr");
  // Each row sets competing columns against each other: mother and child number, two Apgar scores,
  // and days against weeks. The last row has a mother but a blank child number, and it must be
  // dropped, not filed under the mother.
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "mfr2015.sas7bdat",
      {{"CPR_MODER", true, 4},
       {"CPR_BARN", true, 4},
       {"APGARSCORE"},
       {"APGARSCORE_EFTER5MINUTTER"},
       {"GESTATIONSALDER_DAGE"},
       {"GESTATIONSALDER_UGER"},
       {"GESTATIONSALDER_DAGE_EFTER_UGER"},
       {"LIVE_BIRTHS"},
       {"MULTIPLE_BIRTH_NUMBER"}},
      {{string("m"), string("c1"), 5.0, 9.0, 275.0, 30.0, Missing{}, 2.0, 1.0},
       {string("m"), string("c2"), Missing{}, Missing{}, 0.0, 39.0, 9.0, Missing{}, 1.0},
       {string("m"), string(" "), Missing{}, Missing{}, Missing{}, Missing{}, Missing{}, Missing{}, 1.0}}));
  ingest_test::write_parquet(
      {{dir / "mfr2015.parquet",
        "SELECT * FROM (VALUES ('m', 'c1', 5, 9, 275, 30, NULL, 2, 1), ('m', 'c2', NULL, NULL, 0, 39, 9, NULL, 1),"
        " ('m', ' ', NULL, NULL, NULL, NULL, NULL, NULL, 1)) t(CPR_MODER, CPR_BARN, APGARSCORE,"
        " APGARSCORE_EFTER5MINUTTER, GESTATIONSALDER_DAGE, GESTATIONSALDER_UGER,"
        " GESTATIONSALDER_DAGE_EFTER_UGER, LIVE_BIRTHS, MULTIPLE_BIRTH_NUMBER)"},
       {dir / "mfr.parquet", "SELECT 1 AS V"}});
  // The child's number is the person, the five-minute score 9 is used and not the 5, and 275 days
  // win over 30 weeks (210 days). MULTIPLE_BIRTH_NUMBER is 1 in the file, yet
  // multiple_birth_number stays absent.
  auto first = record_of<cbi::MfrRecord>("c1", 2015);
  first.apgar_score_5min = 9;
  first.gestational_age_days = 275;
  first.births_count = 2;
  auto second = record_of<cbi::MfrRecord>("c2", 2015);
  // Zero days count as unknown, so the weeks are used: 39*7 = 273, plus 9 extra days capped at 6,
  // gives 279.
  second.gestational_age_days = 279;
  for (const auto& got : {cbi::read_mfr_sas(dir / "mfr2015.sas7bdat", keep_all<cbi::MfrRecord>),
                          cbi::read_mfr_parquet(dir / "mfr2015.parquet", keep_all<cbi::MfrRecord>)}) {
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, (std::vector<cbi::MfrRecord>{first, second}));
  }
  // Without a person column the person is named, even without a year source.
  EXPECT_EQ(error_of(cbi::read_mfr_parquet(dir / "mfr.parquet", keep_all<cbi::MfrRecord>)),
            "missing required MFR column: CPR_BARN");

  // CSV: every accepted name is an equal alternative; two of one field are an error.
  auto csv =
      cbi::read_mfr_csv(open_csv(dir,
                                 "CPR_MODER,FOEDSELSAAR,MULTIPLE_BIRTH_NUMBER,LIVE_BIRTHS,GESTATIONSALDER_UGER,PARITY\n"
                                 "m1,0x7DF,2,7,39,\n"),
                        keep_all<cbi::MfrRecord>);
  ASSERT_TRUE(csv) << csv.error().to_string();
  // With no child column the mother's number becomes the person, and 0x7DF is 2015. Here
  // MULTIPLE_BIRTH_NUMBER does fill its field while LIVE_BIRTHS 7 is ignored, the reverse of the
  // SAS and Parquet readers.
  auto from_csv = record_of<cbi::MfrRecord>("m1", 2015);
  from_csv.multiple_birth_number = 2;
  from_csv.gestational_age_days = 273;
  EXPECT_EQ(*csv, std::vector<cbi::MfrRecord>{from_csv});
  // The same pair of columns that SAS and Parquet settle by preference is an error in CSV,
  // reported under the field's name PNR and not under either header.
  EXPECT_NE(error_of(cbi::read_mfr_csv(open_csv(dir, "CPR_BARN,CPR_MODER,YEAR\na,b,2015\n"), keep_all<cbi::MfrRecord>))
                .find("duplicate field `PNR`"),
            string::npos);
  EXPECT_NE(error_of(cbi::read_mfr_csv(open_csv(dir, "cpr_barn,YEAR\na,2015\n"), keep_all<cbi::MfrRecord>))
                .find("missing field `PNR`"),
            string::npos);
  EXPECT_NE(error_of(cbi::read_mfr_csv(open_csv(dir, "PNR,YEAR,PARITY\na,2015,NA\n"), keep_all<cbi::MfrRecord>))
                .find("csv read error"),
            string::npos);
}

TEST(MfrReader, GestationalAge) {
  using O = std::optional<std::int32_t>;
  struct Case {
    O days, weeks, extra, want;
  };
  // Positive days are taken as they are; otherwise positive weeks times 7 plus the extra days,
  // held to 0..6: 9 counts as 6 and -2 as 0. Extra days without usable weeks give nothing. The
  // last case would be 2,800,000,006 and stops at the largest 32-bit value instead of wrapping.
  for (const Case& c : std::vector<Case>{{275, 30, 1, 275},
                                         {0, 39, 4, 277},
                                         {nullopt, 39, 9, 279},
                                         {nullopt, 39, nullopt, 273},
                                         {nullopt, 39, -2, 273},
                                         {nullopt, 0, 3, nullopt},
                                         {-5, nullopt, 3, nullopt},
                                         {nullopt, 400'000'000, 6, 2147483647}}) {
    EXPECT_EQ(cbi::gestational_age_days(c.days, c.weeks, c.extra), c.want);
  }
}

TEST(CovariateReaders, KeepPredicatesAndTheFirstFailure) {
  auto dir = ingest_test::scratch("covariate_keep");
  cbi::PersonIdSet persons{"1", "2"};
  // The filter is given the address of `persons`, so the set stays in scope for as long as `keep`
  // is used.
  auto keep = cbi::filter_akm_by_year_span({2010, 2012, &persons});
  auto got = cbi::read_akm_csv(open_csv(dir, "PNR,YEAR\n1,2009\n1,2010\n2,2012\n3,2011\n,2011\n2,2013\n"), keep);
  ASSERT_TRUE(got);
  // Both bounds are inclusive: 2010 and 2012 stay, 2009 and 2013 go. Person 3 is not in the set
  // and the empty person is refused.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1], record_of<cbi::AkmCsvRecord>("2", 2012));
  // Absent bounds and a null set mean no limit, so even the year 1800 passes.
  EXPECT_TRUE(
      cbi::filter_mfr_by_year_span({std::nullopt, std::nullopt, nullptr})(record_of<cbi::MfrRecord>("x", 1800)));
  // A blank person is refused even by a filter with no limits at all.
  EXPECT_FALSE(
      cbi::filter_uddf_by_year_span({std::nullopt, std::nullopt, nullptr})(record_of<cbi::UddfCsvRecord>(" ", 2000)));

  // A Parquet cell of a type no getter reads ends the read with its text and no records.
  ingest_test::write_parquet({{dir / "akm2019.parquet", "SELECT * FROM (VALUES ('1', 'x'::BLOB)) t(PNR, SOCIO)"}});
  EXPECT_EQ(error_of(cbi::read_akm_parquet(dir / "akm2019.parquet", keep_all<cbi::AkmCsvRecord>)),
            "parquet read error: unsupported parquet column type for string conversion: Binary");
  auto missing = dir / "none.sas7bdat";
  // Only the start of the message is compared, because the rest describes the cause in the words
  // of the layer below.
  EXPECT_TRUE(error_of(cbi::read_mfr_sas(missing, keep_all<cbi::MfrRecord>))
                  .starts_with("sas7bdat error at " + missing.string() + ": "));
  EXPECT_TRUE(error_of(cbi::read_akm_parquet(dir / "none.parquet", keep_all<cbi::AkmCsvRecord>))
                  .starts_with("parquet read error: "));
}
