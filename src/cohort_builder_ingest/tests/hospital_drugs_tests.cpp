// The hospital-drug register and lookup: cell conversions, column resolution, the row filter, the
// usage accumulator, the readers over SAS7BDAT (ReadStat) and CSV files, and the step's tables.
#include <gtest/gtest.h>

#include <cmath>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"
#include "fixtures.hpp"
#include "study_config/resolved_config.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::ymd;
using sas7bdat::SasValue;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Stores its own copy of the characters, so the cell stays valid after the argument is gone.
SasValue text(std::string_view t) { return sas7bdat::SasText::owned(std::string(t)); }

// Seconds are counted from 1970-01-01, not from the SAS epoch of 1960: 2019-03-14 is day 17969, so
// 17969 * 86400 = 1552521600.
sas7bdat::SasDateTime midnight(int y, unsigned m, unsigned d) {
  const auto day = std::chrono::sys_days{ymd(y, m, d)};
  return sas7bdat::SasDateTime{day.time_since_epoch().count() * 86400, 0};
}

// Numbers the columns by their position in the list, as a real file's columns are, so an index in
// a projection test points at the name in that place.
std::vector<sas7bdat::SasColumn> columns_named(std::initializer_list<const char*> names) {
  std::vector<sas7bdat::SasColumn> out;
  for (const char* n : names) {
    sas7bdat::SasColumn c;
    c.index = static_cast<std::uint32_t>(out.size());
    c.name = n;
    out.push_back(c);
  }
  return out;
}

// The date goes into the order start and the other two dates stay absent, so the event date is
// exactly the one given. The ATC defaults to a present value, so a record counts as missing its
// ATC only where a test says so.
cbi::HospitalDrugRecord record(string cpr, optional<std::chrono::year_month_day> date, optional<string> product,
                               optional<double> price, optional<string> atc = string("L01")) {
  cbi::HospitalDrugRecord r;
  r.V_CPR = std::move(cpr);
  r.D_ORD_START = date;
  r.C_VARENUMMER = std::move(product);
  r.AMGROS_ADM_PRIS = price;
  r.C_ATC = std::move(atc);
  return r;
}

}  // namespace

TEST(HospitalDrugCells, TextDateAndPriceOfEveryCellKind) {
  struct TextCase {
    SasValue cell;
    optional<string> want;
  };
  // Numbers are written in plain decimal without an exponent: 1e20 in full, while 1e-17 comes out
  // as 0 and its negative keeps the sign. Text keeps its blanks. Dates and date-times share one
  // form with an unpadded hour, and a time of 30600 seconds and 250000000 nanoseconds becomes
  // 8:30:00.25 with trailing zeros cut.
  const TextCase texts[] = {
      {sas7bdat::SasMissing{}, nullopt},
      {12.5, "12.5"},
      {3.0, "3"},
      {1e-17, "0"},
      {-1e-17, "-0"},
      {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"},
      {std::int32_t{-42}, "-42"},
      {std::int64_t{101010}, "101010"},
      {text("  A01 "), "  A01 "},
      {sas7bdat::SasDate{midnight(2019, 3, 14)}, "2019-03-14 0:00:00.0 +00:00:00"},
      {midnight(2019, 3, 14), "2019-03-14 0:00:00.0 +00:00:00"},
      {sas7bdat::SasTime{8 * 3600 + 30 * 60, 250000000}, "8:30:00.25"},
  };
  for (const auto& c : texts) EXPECT_EQ(cbi::drug_value_to_text(c.cell), c.want) << c.want.value_or("none");

  struct DateCase {
    SasValue cell;
    optional<std::chrono::year_month_day> want;
  };
  // Numbers are days since 1960-01-01: 0 is that day, -1 the day before, and 21622.9 loses its
  // fraction and gives 2019-03-14. Text must start with year, month and day parted by hyphens or
  // slashes; what follows the day is ignored. Infinity and a bare time of day have no date.
  const DateCase dates[] = {
      {0.0, ymd(1960, 1, 1)},
      {std::int32_t{-1}, ymd(1959, 12, 31)},
      {21622.9, ymd(2019, 3, 14)},
      {text("2019-03-14T08:00"), ymd(2019, 3, 14)},
      {text("2019/03/14 10:22"), ymd(2019, 3, 14)},
      {text("14.03.2019"), nullopt},
      {text("201903"), nullopt},
      {std::numeric_limits<double>::infinity(), nullopt},
      {midnight(2019, 3, 14), ymd(2019, 3, 14)},
      {sas7bdat::SasTime{60, 0}, nullopt},
  };
  for (const auto& c : dates) EXPECT_EQ(cbi::drug_value_to_date(c.cell), c.want);

  struct PriceCase {
    SasValue cell;
    optional<double> want;
  };
  // A decimal comma is read as a point and outer blanks are dropped, but a thousands point
  // together with a comma is refused, not guessed at. A date cell is never a price.
  const PriceCase prices[] = {
      {text("12,50"), 12.5},
      {text(" 7 "), 7.0},
      {text("1.234,50"), nullopt},
      {text("abc"), nullopt},
      {text(""), nullopt},
      {std::int64_t{3}, 3.0},
      {2.25, 2.25},
      {sas7bdat::SasDate{}, nullopt},
      {text("-1e2"), -100.0},
  };
  for (const auto& c : prices) EXPECT_EQ(cbi::drug_value_to_price(c.cell), c.want);
  // The parser itself accepts the word Infinity, so code that sums its results can meet a value
  // that is not finite.
  EXPECT_TRUE(std::isinf(*cbi::parse_decimal_comma("Infinity")));
}

TEST(HospitalDrugColumns, CandidatesCaseAndTheFirstMissingField) {
  // Matching ignores case, yet the resolved names keep the file's own spelling. The eight names
  // come back in field order: person, admission, contact start, order start, order end, ATC,
  // product, price.
  auto resolved = cbi::resolve_hospital_drug_columns(
      columns_named({"cpr", "Adm_Id", "D_KontaktStart", "D_ORDSTART", "D_ORD_END", "atc_kode", "vnr", "Adm_Pris"}));
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  EXPECT_EQ(resolved->names, (std::array<string, 8>{"cpr", "Adm_Id", "D_KontaktStart", "D_ORDSTART", "D_ORD_END",
                                                    "atc_kode", "vnr", "Adm_Pris"}));

  // CPR comes first in the file but V_CPR is chosen: the order of the candidates decides, not the
  // order of the columns.
  auto preferred =
      cbi::resolve_hospital_drug_columns(columns_named({"CPR", "V_CPR", "K_ADM_ID", "D_KONTAKT_START", "D_ORD_START",
                                                        "D_ORD_SLUT", "C_ATC", "C_VARENUMMER", "AMGROS_ADM_PRIS"}));
  ASSERT_TRUE(preferred);
  EXPECT_EQ(preferred->names[0], "V_CPR");

  // The resolver knows only column names; the path is added to its error afterwards by
  // with_file_context.
  auto no_atc = cbi::resolve_hospital_drug_columns(columns_named(
      {"V_CPR", "K_ADM_ID", "D_KONTAKT_START", "D_ORD_START", "D_ORD_SLUT", "C_VARENUMMER", "AMGROS_ADM_PRIS"}));
  ASSERT_FALSE(no_atc);
  EXPECT_EQ(cbi::with_file_context(no_atc.error(), "/d/f.sas7bdat").to_string(),
            "missing required lookup column: C_ATC; file=/d/f.sas7bdat");
  // K_ADM_ID and C_ATC are both absent, and the error names the one that comes first in field
  // order.
  auto two_missing = cbi::resolve_hospital_drug_columns(
      columns_named({"V_CPR", "D_KONTAKT_START", "D_ORD_START", "D_ORD_SLUT", "C_VARENUMMER", "AMGROS_ADM_PRIS"}));
  ASSERT_FALSE(two_missing);
  EXPECT_EQ(two_missing.error().to_string(), "missing required lookup column: K_ADM_ID");

  const auto cols = columns_named({"A", "B"});
  // With two columns the valid indexes are 0 and 1. The message gives both the bad index, 5, and
  // its place in the projection, 1, counted from 0.
  const std::size_t out_of_range[] = {0, 5};
  EXPECT_EQ(
      cbi::with_file_context(cbi::check_required_projection(cols, out_of_range, "T").error(), "p").to_string(),
      "invalid projection for T: projection index 5 at position 1 is out of bounds (2 columns available); file=p");
  // Indexes need not ascend, but none may occur twice; the repeated one is reported with its
  // column name.
  const std::size_t twice[] = {1, 0, 1};
  EXPECT_EQ(cbi::check_required_projection(cols, twice, "T").error().to_string(),
            "invalid projection for T: duplicate projection index 1 (B) in required columns");
}

TEST(HospitalDrugLookupColumns, CandidateOrderDiffersFromTheRegister) {
  using Role = cbi::HospitalDrugLookupRole;
  auto lower = cbi::resolve_hospital_drug_lookup_columns(columns_named({"vnr", "atc5_kode", "navn"}));
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, (std::vector<cbi::HospitalDrugLookupColumn>{
                        {Role::product_code, "vnr"}, {Role::atc, "atc5_kode"}, {Role::name, "navn"}}));
  // VNR and ATC_KODE are chosen though VARENUMMER and ATC stand before them. No name column is
  // present, and the result simply has no entry for that role.
  auto both = cbi::resolve_hospital_drug_lookup_columns(columns_named({"VARENUMMER", "ATC", "VNR", "ATC_KODE"}));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<cbi::HospitalDrugLookupColumn>{{Role::product_code, "VNR"}, {Role::atc, "ATC_KODE"}}));
  // The two headers are equal once blanks and case are ignored, so the earlier column is used, and
  // its name is returned with the leading blank intact.
  auto first_of_equal = cbi::resolve_hospital_drug_lookup_columns(columns_named({" c_varenummer", "C_VARENUMMER"}));
  ASSERT_TRUE(first_of_equal);
  EXPECT_EQ((*first_of_equal)[0].name, " c_varenummer");
  // The product code is the one role whose absence is an error here; ATC alone is not enough for a
  // lookup.
  auto none = cbi::resolve_hospital_drug_lookup_columns(columns_named({"ATC"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "missing required lookup column: C_VARENUMMER");
}

TEST(HospitalDrugFilter, PersonYearsAndAgeAtTheEvent) {
  // The trailing blank in `B ` is deliberate: cohort membership compares the text as stored, so
  // `B` without it is not found.
  cbi::PersonIdSet cohort{"A", "B "};
  cbi::PersonIdSet empty;
  cbi::BirthDateMap births{{"A", ymd(2001, 5, 10)}};
  // The filter's members are, in order, first and last year, lowest and highest age, cohort and
  // birth dates. An absent bound or null pointer switches that check off, so each filter here
  // tests one rule.
  cbi::HospitalDrugRowFilter years{2019, 2020, nullopt, nullopt, nullptr, nullptr};
  cbi::HospitalDrugRowFilter ages{nullopt, nullopt, 0, 17, nullptr, &births};
  cbi::HospitalDrugRowFilter in_cohort{nullopt, nullopt, nullopt, nullopt, &cohort, nullptr};
  cbi::HospitalDrugRowFilter nobody{nullopt, nullopt, nullopt, nullopt, &empty, nullptr};

  // The contact starts in 2018 and the order ends in 2019. The contact start is taken as the event
  // date, so a filter from 2019 on must drop the record.
  cbi::HospitalDrugRecord contact_first = record("A", nullopt, "1", 1.0);
  contact_first.D_KONTAKT_START = ymd(2018, 12, 31);
  contact_first.D_ORD_SLUT = ymd(2019, 1, 2);
  struct Case {
    const char* what;
    const cbi::HospitalDrugRowFilter& filter;
    cbi::HospitalDrugRecord rec;
    bool keep;
  };
  // Born on 2001-05-10, person A is 17 on 2019-05-09 and 18 a day later, so the upper age of 17
  // includes the first and excludes the second. A record lacking the date or birth date that a
  // check needs passes that check, but a blank person is always refused. An empty cohort differs
  // from a null one: it admits nobody.
  const Case cases[] = {
      {"contact start before the order end", years, contact_first, false},
      {"no date passes the years", years, record("A", nullopt, "1", 1.0), true},
      {"blank person", years, record("  ", ymd(2019, 1, 1), "1", 1.0), false},
      {"age 17", ages, record("A", ymd(2019, 5, 9), "1", 1.0), true},
      {"age 18", ages, record("A", ymd(2019, 5, 10), "1", 1.0), false},
      {"no birth date", ages, record("Z", ymd(2019, 5, 10), "1", 1.0), true},
      {"in the cohort", in_cohort, record("B ", ymd(2019, 5, 10), "1", 1.0), true},
      {"cohort texts are exact", in_cohort, record("B", ymd(2019, 5, 10), "1", 1.0), false},
      {"an empty cohort admits nobody", nobody, record("A", ymd(2019, 5, 10), "1", 1.0), false},
  };
  for (const Case& c : cases) EXPECT_EQ(cbi::keep_hospital_drug_record(c.filter, c.rec), c.keep) << c.what;
}

TEST(HospitalDrugAccumulator, CountersPersonYearsProductsAndAtc) {
  // The blank in ` P3` matters: record codes are trimmed before the search and lookup codes are
  // not, so ` P1 ` finds P1 while P3 finds nothing.
  const std::vector<cbi::HospitalDrugLookup> lookup{
      {"P1", string("L01XC"), string("One")}, {"P2", nullopt, string("Two")}, {" P3", string("X"), nullopt}};
  // Takes the lookup by address, so the vector has to outlive the accumulator.
  cbi::HospitalDrugAccumulator acc = cbi::new_hospital_drug_accumulator(&lookup);
  cbi::add_hospital_drug_record(acc, record("  ", ymd(2019, 1, 1), "P1", 5.0));             // missing person only
  cbi::add_hospital_drug_record(acc, record("A", nullopt, string(" "), nullopt, nullopt));  // no date
  cbi::add_hospital_drug_record(acc, record("A", ymd(0, 6, 1), "P1", 9.0));                 // year 0
  cbi::add_hospital_drug_record(acc, record("A", ymd(2019, 2, 1), " P1 ", 10.5));
  cbi::add_hospital_drug_record(acc, record("A", ymd(2019, 3, 1), "P2", nullopt));
  cbi::add_hospital_drug_record(acc, record("A", ymd(2019, 4, 1), "P3", 1.5, string(" ")));  // " P3" never matches
  cbi::add_hospital_drug_record(acc, record("A", ymd(2019, 5, 1), string(" "), 4.0));        // no product totals
  cbi::add_hospital_drug_record(acc, record("B", ymd(2020, 5, 1), "P1", 2.0));
  cbi::HospitalDrugSummary s = cbi::finish_hospital_drug_accumulator(std::move(acc));
  // All eight records are counted, even those that add to no total. The blank person stops at its
  // own counter, so the missing ATC and product counts come from the later records only.
  EXPECT_EQ(s.records, 8u);
  EXPECT_EQ(s.missing_person, 1u);
  EXPECT_EQ(s.missing_dates, 1u);
  EXPECT_EQ(s.missing_atc, 2u);
  EXPECT_EQ(s.missing_product_code, 2u);
  // Person A in 2019 has 10.5 + 0 + 1.5 + 4.0 = 16.0 over four dispenses. A missing price still
  // counts as a dispense, and so does a blank product. The year 0 record is left out although it
  // is not counted as missing a date.
  EXPECT_EQ(s.usage_rows, (std::vector<cbi::HospitalDrugUsageRow>{{"A", 2019, 4, 16.0}, {"B", 2020, 1, 2.0}}));
  ASSERT_TRUE(s.product_rows && s.atc_rows);
  // Shares are taken of 14.0 = 10.5 + 2.0 + 1.5, the cost of records with a product code, so the
  // 4.0 without one is not in the divisor. P1's 9.0 in year 0 is left out too. Rows run from
  // highest to lowest cost.
  EXPECT_EQ(*s.product_rows,
            (std::vector<cbi::HospitalDrugProductRow>{{"P1", string("L01XC"), string("One"), 2, 12.5, 12.5 / 14.0},
                                                      {"P3", nullopt, nullopt, 1, 1.5, 1.5 / 14.0},
                                                      {"P2", nullopt, string("Two"), 1, 0.0, 0.0}}));
  // The ATC is the lookup's, not the record's L01. UNKNOWN gathers P2, whose lookup row has no
  // ATC, and P3, which has no lookup row: two dispenses and 1.5 in cost.
  EXPECT_EQ(*s.atc_rows,
            (std::vector<cbi::HospitalDrugAtcRow>{{"L01XC", 2, 12.5, 12.5 / 14.0}, {"UNKNOWN", 2, 1.5, 1.5 / 14.0}}));

  // Without a lookup: no product or ATC rows at all; with an empty one every ATC is UNKNOWN.
  cbi::HospitalDrugAccumulator bare = cbi::new_hospital_drug_accumulator(nullptr);
  cbi::add_hospital_drug_record(bare, record("A", ymd(2019, 2, 1), "P1", nullopt));
  cbi::HospitalDrugSummary no_lookup = cbi::finish_hospital_drug_accumulator(std::move(bare));
  EXPECT_FALSE(no_lookup.product_rows);
  EXPECT_FALSE(no_lookup.atc_rows);
  const std::vector<cbi::HospitalDrugLookup> none;
  cbi::HospitalDrugAccumulator empty = cbi::new_hospital_drug_accumulator(&none);
  cbi::add_hospital_drug_record(empty, record("A", ymd(2019, 2, 1), "P1", nullopt));
  cbi::HospitalDrugSummary empty_lookup = cbi::finish_hospital_drug_accumulator(std::move(empty));
  // With a total cost of zero the share is 0.0, not the result of dividing zero by zero.
  EXPECT_EQ(*empty_lookup.product_rows,
            (std::vector<cbi::HospitalDrugProductRow>{{"P1", nullopt, nullopt, 1, 0.0, 0.0}}));
  EXPECT_EQ(*empty_lookup.atc_rows, (std::vector<cbi::HospitalDrugAtcRow>{{"UNKNOWN", 1, 0.0, 0.0}}));
}

TEST(HospitalDrugAccumulator, MergeAddsAndDispensesSaturate) {
  cbi::HospitalDrugAccumulator a = cbi::new_hospital_drug_accumulator(nullptr);
  cbi::HospitalDrugAccumulator b = cbi::new_hospital_drug_accumulator(nullptr);
  cbi::add_hospital_drug_record(a, record("A", ymd(2019, 1, 1), "P", 5.0));
  cbi::add_hospital_drug_record(b, record("A", ymd(2019, 7, 1), "P", 5.0));
  cbi::add_hospital_drug_record(b, record("C", ymd(2018, 7, 1), "P", nullopt));
  // Sets the count to the 32-bit maximum by hand, since reaching it through records would take
  // billions of calls.
  b.person_years.at({"A", 2019}).dispenses = 4294967295u;
  cbi::merge_hospital_drug_accumulators(a, std::move(b));
  cbi::HospitalDrugSummary s = cbi::finish_hospital_drug_accumulator(std::move(a));
  // One more dispense leaves the count at its maximum instead of wrapping to 0, while the costs
  // still add to 10.0. Person C exists only in `b` and is carried over.
  EXPECT_EQ(s.usage_rows,
            (std::vector<cbi::HospitalDrugUsageRow>{{"A", 2019, 4294967295u, 10.0}, {"C", 2018, 1, 0.0}}));
  // The record count is the sum 1 + 2 and is kept apart from the dispenses, so the altered count
  // does not show in it.
  EXPECT_EQ(s.records, 3u);
}

namespace {

const std::vector<ingest_test::SasCol>& kRegister = ingest_test::kHospitalDrugColumns;

ingest_test::SasRow sas_row(string cpr, double day, string product, ingest_test::SasCellValue price) {
  return ingest_test::hospital_drug_row(std::move(cpr), day, std::move(product), std::move(price));
}

// Clears the study's first and last data year so that no year limit drops rows. Without a lookup
// argument the lookup path is left as the section has it by default.
study_config::PipelineConfig drugs_config(const std::filesystem::path& source, bool csv,
                                          optional<std::filesystem::path> lookup = nullopt) {
  study_config::PipelineConfig config;
  config.study.data_start_year = nullopt;
  config.study.data_end_year = nullopt;
  study_config::HospitalDrugsComponentConfig section;
  section.source_path = source.string();
  section.source_format = csv ? study_config::RegisterSourceFormat::Csv : study_config::RegisterSourceFormat::Sas7bdat;
  if (lookup) section.lookup_path = lookup->string();
  config.components.hospital_drugs = section;
  return config;
}

// Adds up the rows of all record batches, since a table may be split over several. A file that
// cannot be read gives 0 but also fails the test, so it cannot pass for an empty table.
std::size_t arrow_rows(const std::filesystem::path& path) {
  auto file = cbi::read_arrow_ipc_batches(path);
  EXPECT_TRUE(file) << (file ? "" : file.error());
  if (!file) return 0;
  std::size_t n = 0;
  for (std::size_t b = 0; b < file->num_batches(); ++b) n += static_cast<std::size_t>(file->read_batch(b)->num_rows);
  return n;
}

}  // namespace

TEST(HospitalDrugsStep, SasFilesInParallelWithALookupAndItsTables) {
  auto dir = ingest_test::scratch("hd_step_sas");
  ASSERT_TRUE(ingest_test::write_sas(dir / "HD2019.sas7bdat", kRegister,
                                     {sas_row("0101010001", sas_days(2019, 3, 1), "P1", 10.5),
                                      sas_row("0101010002", sas_days(2019, 4, 1), "P2", Missing{})}));
  auto text_price = kRegister;  // a price stored as text, with a decimal comma
  // Position 7 is the price column in the shared column list; this replaces its definition and
  // must follow any change in that list's order.
  text_price[7] = {"AMGROS_ADM_PRIS", true, 8};
  // The first row is dated 2019 inside the 2020 file, so totals must go by the dispensing date and
  // be joined across files.
  ASSERT_TRUE(ingest_test::write_sas(dir / "HD2020.sas7bdat", text_price,
                                     {sas_row("0101010001", sas_days(2019, 12, 30), "P1", string("2,5")),
                                      sas_row("0101010001", sas_days(2020, 1, 2), "P9", string("1"))}));
  // Covers the awkward lookup rows: a repeated product code, a blank one, and a product with an
  // empty ATC and no name.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LAEGEMIDDEL.sas7bdat",
                                     {{"VARENUMMER", true, 6}, {"ATC", true, 8}, {"NAVN", true, 10}},
                                     {{string("P1"), string("L01XC"), string("One")},
                                      {string("P1"), string("L01XC"), string("Again")},
                                      {string("  "), string("X"), string("Blank")},
                                      {string("P2"), string(""), Missing{}}}));
  const auto out = dir / "out";
  // The pattern HD* leaves the lookup file out of the register's files although it lies in the
  // same folder.
  auto result = cbi::run_hospital_drugs_step(drugs_config(dir / "HD*.sas7bdat", false, dir / "LAEGEMIDDEL.sas7bdat"),
                                             out, nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(*result);
  const cbi::HospitalDrugStepResult& r = **result;
  EXPECT_EQ(r.outputs, std::vector<string>{"hospital_drugs_usage.arrow"});
  // The first person's 2019 row joins both files: 10.5 from the number column and 2.5 from the
  // text `2,5` give 13.0 over two dispenses.
  EXPECT_EQ(r.usage_rows,
            (std::vector<cbi::HospitalDrugUsageRow>{
                {"0101010001", 2019, 2, 13.0}, {"0101010001", 2020, 1, 1.0}, {"0101010002", 2019, 1, 0.0}}));
  EXPECT_EQ(r.person_years, 3u);
  EXPECT_EQ(r.records, 4u);
  ASSERT_TRUE(r.lookup_rows);
  EXPECT_EQ(r.lookup_rows->size(), 3u);  // the blank product code is dropped
  ASSERT_TRUE(r.atc_rows);
  // P9 has no lookup row and goes to UNKNOWN, while P2 is found there with an empty ATC text and
  // gets a group of its own under the empty name. The shares are of 13.0 + 1.0 + 0.0 = 14.0.
  EXPECT_EQ(*r.atc_rows, (std::vector<cbi::HospitalDrugAtcRow>{
                             {"L01XC", 2, 13.0, 13.0 / 14.0}, {"UNKNOWN", 1, 1.0, 1.0 / 14.0}, {"", 1, 0.0, 0.0}}));
  EXPECT_EQ(arrow_rows(out / "core" / "hospital_drugs_usage.arrow"), 3u);

  auto lookup = cbi::write_hospital_drug_lookup_step(out, r.lookup_rows);
  ASSERT_TRUE(lookup && *lookup);
  // The repeated P1 is kept as a row and counted once as a duplicate. P2 accounts for both the
  // missing ATC and the missing name, so an empty ATC counts as missing here even though it forms
  // a group in the ATC table.
  EXPECT_EQ((*lookup)->total_rows, 3u);
  EXPECT_EQ((*lookup)->duplicate_product_code, 1u);
  EXPECT_EQ((*lookup)->missing_atc, 1u);
  EXPECT_EQ((*lookup)->missing_name, 1u);
  auto products = cbi::write_hospital_drug_products_step(out, r.product_rows);
  ASSERT_TRUE(products && *products);
  // One row each for P1, P2 and P9: products come from the register's records, so P9 is there
  // without a lookup row.
  EXPECT_EQ((*products)->total_rows, 3u);
  auto atc = cbi::write_hospital_drug_atc_step(out, r.atc_rows);
  ASSERT_TRUE(atc && *atc);
  EXPECT_EQ((*atc)->outputs, std::vector<string>{"hospital_drug_atc.arrow"});
  // No rows: the table is still rewritten, so the earlier table does not pass for this one.
  auto none = cbi::write_hospital_drug_products_step(out, std::vector<cbi::HospitalDrugProductRow>{});
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->total_rows, 0u);
  EXPECT_EQ(arrow_rows(out / "core" / "hospital_drug_products.arrow"), 0u);
  // Absent rows mean that no lookup was in use: the step succeeds with no result, unlike an empty
  // list, which does produce a table.
  auto absent = cbi::write_hospital_drug_atc_step(out, std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(HospitalDrugsStep, FailuresAndNothingToDo) {
  auto dir = ingest_test::scratch("hd_step_fail");
  ASSERT_TRUE(ingest_test::write_sas(dir / "HD1.sas7bdat", kRegister, {sas_row("A", sas_days(2019, 3, 1), "P1", 1.0)}));
  auto no_product = kRegister;
  // Position 6 is the product code column; its new name matches no candidate, so this file fails
  // while HD1 can be read.
  no_product[6].name = "SOMETHING";
  ASSERT_TRUE(
      ingest_test::write_sas(dir / "HD2.sas7bdat", no_product, {sas_row("A", sas_days(2019, 3, 1), "P1", 1.0)}));
  const auto out = dir / "out";
  auto failed = cbi::run_hospital_drugs_step(drugs_config(dir / "HD*.sas7bdat", false), out, nullptr, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "failed to read hospital drugs: missing required lookup column: C_VARENUMMER; file=" +
                (dir / "HD2.sas7bdat").string());
  // One unreadable file fails the whole step, and nothing is written from the file that was
  // readable.
  EXPECT_FALSE(std::filesystem::exists(out));

  // A blank source path means the component is not in use: the step succeeds without a result and
  // does no work.
  auto blank = drugs_config("  ", false);
  auto nothing = cbi::run_hospital_drugs_step(blank, out, nullptr, nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  // A pattern that matches no file is different from a blank path: the step runs and still writes
  // its usage table, with zero rows.
  auto no_files =
      cbi::run_hospital_drugs_step(drugs_config(dir / "NONE*.sas7bdat", false, "   "), out, nullptr, nullptr);
  ASSERT_TRUE(no_files && *no_files);
  EXPECT_EQ((*no_files)->person_years, 0u);
  EXPECT_FALSE((*no_files)->lookup_rows);  // a blank lookup path is no lookup
  EXPECT_EQ(arrow_rows(out / "core" / "hospital_drugs_usage.arrow"), 0u);
}

// A CSV register and its CSV lookup are found as every register's files are: below the roots of
// base_paths, where the input check found them, never at the same path below the working folder
// (here files that do not read). A path list naming several CSV files is refused naming the key.
TEST(HospitalDrugsStep, CsvFilesAreReadBelowTheRoots) {
  // Made absolute before the working folder changes, so that every path built from it still points
  // to the same place afterwards.
  const auto dir = std::filesystem::absolute(ingest_test::scratch("hd_step_csv_roots"));
  const auto root = dir / "root";
  const auto work = dir / "work";
  ingest_test::write_text(root / "hd.csv",
                          "C_ATC,V_CPR,D_ORD_START,AMGROS_ADM_PRIS,C_VARENUMMER\nL01,0101010001,2019-03-01,10.5,P1\n");
  ingest_test::write_text(root / "lookup.csv", "product_code,atc,name\nP1,L01XC,One\n");
  // These two share the names of the real files but lack needed columns, so reading either of them
  // by mistake fails the step instead of giving a wrong result quietly.
  ingest_test::write_text(work / "hd.csv", "v_cpr,C_ATC\nA,L01\n");
  ingest_test::write_text(work / "lookup.csv", "no,such,columns\n");
  const InDir in_work(work);
  auto config = drugs_config("hd.csv", true, std::filesystem::path("lookup.csv"));
  // The root takes effect through resolve_pipeline_config, which is why this test resolves the
  // config before running the step and the others pass theirs directly.
  config.base_paths = {root.string()};
  auto result =
      cbi::run_hospital_drugs_step(study_config::resolve_pipeline_config(config), dir / "out", nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ((**result).usage_rows, (std::vector<cbi::HospitalDrugUsageRow>{{"0101010001", 2019, 1, 10.5}}));
  EXPECT_EQ(*(**result).lookup_rows, (std::vector<cbi::HospitalDrugLookup>{{"P1", string("L01XC"), string("One")}}));

  // Now the pattern matches both hd.csv and lookup.csv, which makes the two files named in the
  // error.
  config.components.hospital_drugs->source_path = "*.csv";
  auto several =
      cbi::run_hospital_drugs_step(study_config::resolve_pipeline_config(config), dir / "out", nullptr, nullptr);
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().to_string(),
            "invalid path for components.hospital_drugs.source_path: '*.csv' names 2 CSV files; a CSV file is read "
            "as one file");
}

TEST(HospitalDrugsStep, CsvSourceAndLookup) {
  auto dir = ingest_test::scratch("hd_step_csv");
  // Columns stand in another order than the record's, some are left out and `extra` is unknown;
  // none of this may matter. The last row has neither date, product nor ATC.
  ingest_test::write_text(dir / "hd.csv",
                          "C_ATC,V_CPR,D_ORD_START,AMGROS_ADM_PRIS,C_VARENUMMER,extra\n"
                          "L01,0101010001,2019-03-01,10.5,P1,x\n"
                          "L01,0101010001,2019-05-01,,P1,x\n"
                          ",0101010002,,1,,x\n");
  // The quoted name holds a comma that must not split the field, and the row with a blank product
  // code must be dropped.
  ingest_test::write_text(dir / "lookup.csv", "product_code,atc,name,extra\nP1,L01XC,\"One, 5 mg\",z\n  ,X,Y,z\n");
  auto config = drugs_config(dir / "hd.csv", true, dir / "lookup.csv");
  auto result = cbi::run_hospital_drugs_step(config, dir / "out", nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().to_string();
  const cbi::HospitalDrugStepResult& r = **result;
  // The row without a price still counts as a dispense, giving 2 dispenses and 10.5. The undated
  // row's price of 1 reaches no total and only raises the missing date count.
  EXPECT_EQ(r.usage_rows, (std::vector<cbi::HospitalDrugUsageRow>{{"0101010001", 2019, 2, 10.5}}));
  EXPECT_EQ(r.missing_dates, 1u);
  EXPECT_EQ(*r.lookup_rows, (std::vector<cbi::HospitalDrugLookup>{{"P1", string("L01XC"), string("One, 5 mg")}}));
  // P1 carries the whole cost, so its share is 10.5 / 10.5 = 1.0.
  EXPECT_EQ(*r.product_rows,
            (std::vector<cbi::HospitalDrugProductRow>{{"P1", string("L01XC"), string("One, 5 mg"), 2, 10.5, 1.0}}));

  // A CSV price takes a decimal point only; a lower-case header misses V_CPR.
  struct Bad {
    const char* text;
    const char* needle;
  };
  // Stricter than the SAS path in two ways: there the price text `2,5` is accepted and column
  // names match in any case. The needle `field 1` is the second column, as fields count from 0.
  const Bad bads[] = {{"V_CPR,AMGROS_ADM_PRIS\nA,\"12,50\"\n", "field 1"},
                      {"v_cpr,C_ATC\nA,L01\n", "missing field `V_CPR`"},
                      {"V_CPR,D_ORD_START\nA,14.03.2019\n", "invalid date"},
                      {"V_CPR,C_ATC,C_ATC\nA,L01,L02\n", "duplicate field `C_ATC`"}};
  for (const Bad& b : bads) {
    ingest_test::write_text(dir / "bad.csv", b.text);
    auto bad = cbi::run_hospital_drugs_step(drugs_config(dir / "bad.csv", true), dir / "out_bad", nullptr, nullptr);
    ASSERT_FALSE(bad) << b.text;
    const string message = bad.error().to_string();
    // A position of 0 means the message starts with this text: the step's label, then the path,
    // then the reader's own message.
    EXPECT_EQ(message.rfind("failed to read hospital drugs: " + (dir / "bad.csv").string() + ": csv read error: ", 0),
              0u)
        << message;
    EXPECT_NE(message.find(b.needle), string::npos) << message;
  }
  auto missing = cbi::run_hospital_drugs_step(drugs_config(dir / "nope.csv", true), dir / "out_bad", nullptr, nullptr);
  ASSERT_FALSE(missing);
  // A file that cannot be opened is an I/O error with its own wording, without the step's label
  // that decoding failures carry.
  EXPECT_EQ(missing.error().kind(), study_config::RegisterLoadError::Kind::Io);
  EXPECT_EQ(missing.error().to_string(),
            "failed to read " + (dir / "nope.csv").string() + ": No such file or directory (os error 2)");

  // An empty lookup list still gives the (empty) lookup table and the UNKNOWN ATC row.
  ingest_test::write_text(dir / "empty_lookup.csv", "product_code,atc,name\n");
  auto with_empty = cbi::run_hospital_drugs_step(drugs_config(dir / "hd.csv", true, dir / "empty_lookup.csv"),
                                                 dir / "out2", nullptr, nullptr);
  ASSERT_TRUE(with_empty && *with_empty);
  auto table = cbi::write_hospital_drug_lookup_step(dir / "out2", (*with_empty)->lookup_rows);
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->total_rows, 0u);
  // With no rows the CSV copy is a completely empty file, without even a header line, while the
  // table itself is still written.
  EXPECT_EQ(ingest_test::read_text(dir / "out2" / "diagnostics" / "hospital_drug_lookup.csv"), "");
  // Every product is unknown to an empty lookup, so both P1 dispenses and the full 10.5 fall to
  // UNKNOWN with a share of 1.0.
  EXPECT_EQ(*(*with_empty)->atc_rows, (std::vector<cbi::HospitalDrugAtcRow>{{"UNKNOWN", 2, 10.5, 1.0}}));
}
