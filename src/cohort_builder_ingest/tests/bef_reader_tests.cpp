// The BEF reader over its three file forms: CSV written here, SAS7BDAT written by ReadStat and
// Parquet written by DuckDB.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/text_cells.hpp"
#include "fixtures.hpp"
#include "platform/text/text.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::ymd;
using std::nullopt;
using std::string;

namespace cohort_builder_ingest {
// Readable failure output.
inline void PrintTo(const BefRecord& r, std::ostream* os) {
  // An absent value prints as a dash and a text in quotes, so that an absent text and an empty one
  // look different in a failed comparison. The SAS records differ from the others in just that.
  const auto i = [](const std::optional<std::int32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  const auto t = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("-"); };
  const auto d = [](const std::optional<std::chrono::year_month_day>& v) {
    return v ? std::to_string(int(v->year())) + "-" + std::to_string(unsigned(v->month())) + "-" +
                   std::to_string(unsigned(v->day()))
             : std::string("-");
  };
  *os << "{PNR '" << r.PNR << "' KOEN " << i(r.KOEN) << " ALDER " << i(r.ALDER) << " FOED_DAG " << d(r.FOED_DAG)
      << " KOM " << t(r.KOM) << " ANTPERSH " << i(r.ANTPERSH) << " FM_MARK " << i(r.FM_MARK) << " SAMBO_ID "
      << t(r.SAMBO_ID) << " BOP_VFRA " << d(r.BOP_VFRA) << " VERSION " << i(r.VERSION)
      << (r.birth_date_unreadable ? " birth date unreadable" : "") << "}";
}
}  // namespace cohort_builder_ingest

namespace {

// A record with only its person number; every other field absent.
cbi::BefRecord bef_of(std::string pnr) {
  cbi::BefRecord r;
  r.PNR = std::move(pnr);
  return r;
}

// The outcome of one read. On failure the records that reached the sink beforehand stay in the
// list, the error text is set and count stays 0, so a test can see both what was delivered and how
// the read ended.
struct Read {
  std::vector<cbi::BefRecord> records;
  std::optional<string> error;
  std::uint64_t count = 0;
};

// Runs for_each_bef_record with a sink that collects the records, and turns the result into a
// Read. The defaults set no filter: no reference date, no age bounds and a null person set.
// fail_at is the one-based number of the record the sink refuses; 0 refuses none.
Read read_all(const std::filesystem::path& path, std::optional<std::chrono::year_month_day> ref = nullopt,
              std::optional<int> min_age = nullopt, std::optional<int> max_age = nullopt,
              const cbi::PersonIdSet* persons = nullptr, int fail_at = 0) {
  Read out;
  auto got = cbi::for_each_bef_record(path, ref, min_age, max_age, persons,
                                      [&](cbi::BefRecord&& r) -> std::expected<void, cbi::BefReadError> {
                                        // The list size plus one is the number of the record now
                                        // being delivered. With fail_at 3 the first two are stored
                                        // and the third is refused before it is stored.
                                        if (fail_at != 0 && static_cast<int>(out.records.size()) + 1 == fail_at) {
                                          return std::unexpected(cbi::BefReadError::io("sink full"));
                                        }
                                        out.records.push_back(std::move(r));
                                        return {};
                                      });
  // The reader's own count is kept apart from the list, so that tests can check the one against
  // the other.
  if (got)
    out.count = *got;
  else
    out.error = got.error().to_string();
  return out;
}

// Gives the person numbers in delivery order, so comparing the lists also checks the order of the
// records.
std::vector<string> ids(const Read& r) {
  std::vector<string> out;
  for (const auto& rec : r.records) out.push_back(rec.PNR);
  return out;
}

// The same snapshot in the three forms: one full person, a person with letters and decimals,
// a blank identifier and a person with only an identifier.
const char* const kCsv =
    "PNR,KOEN,ALDER,FOED_DAG,KOM,ANTPERSH,FM_MARK,SAMBO_ID,BOP_VFRA,VERSION\n"
    "0101,1,7,2012-05-06,101,3,2,0202,2019-12-31,1\n"
    " 0303 ,2,5.6,2014/01/05, ,-4,,,,\n"
    "  ,1,1,,,,,,,\n"
    "0404,,,,,,,,,\n";

// What the first row must give in each form. BOP_VFRA comes from the text 2019-12-31 in the CSV,
// from the eight digits 20191231 in the SAS file and from a timestamp at 23:59:59 in the Parquet
// file, whose time of day is dropped.
cbi::BefRecord full_person() {
  cbi::BefRecord r;
  r.PNR = "0101";
  r.KOEN = 1;
  r.ALDER = 7;
  r.FOED_DAG = ymd(2012, 5, 6);
  r.KOM = "101";
  r.ANTPERSH = 3;
  r.FM_MARK = 2;
  r.SAMBO_ID = "0202";
  r.BOP_VFRA = ymd(2019, 12, 31);
  r.VERSION = 1;
  return r;
}

// What the second row must give. The age 5.6 in the CSV and Parquet forms is rounded to 6, not cut
// to 5, the blanks around the identifier are trimmed, the blank KOM is absent, and the negative
// household count is kept as it is.
cbi::BefRecord second_person() {
  cbi::BefRecord r;
  r.PNR = "0303";
  r.KOEN = 2;
  r.ALDER = 6;
  r.FOED_DAG = ymd(2014, 1, 5);
  r.ANTPERSH = -4;
  return r;
}

}  // namespace

// Writes one snapshot in three forms under differing column names and expects equal records from
// each. The SAS file names the partner column E_FAELLE_ID, and the Parquet file uses CPR, sex,
// birth_date, household_size and cohabiting_partner_id. The extensions also differ in letter case,
// which must not matter.
TEST(BefReader, SameRecordsFromEveryForm) {
  auto dir = ingest_test::scratch("bef_forms");
  ingest_test::write_text(dir / "bef2019.CSV", kCsv);
  // The last two rows hold fewer cells than there are columns. The cells left out must read as
  // absent numbers and dates and as blank texts.
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "bef2019.sas7bdat",
      {{"PNR", true, 8},
       {"KOEN"},
       {"ALDER"},
       {"FOED_DAG", false, 8, "DATE9"},
       {"KOM", true, 4},
       {"ANTPERSH"},
       {"FM_MARK"},
       {"E_FAELLE_ID", true, 8},
       {"BOP_VFRA", true, 10},
       {"VERSION"}},
      {{string("0101"), 1.0, 7.0, sas_days(2012, 5, 6), string("101"), 3.0, 2.0, string("0202"), string("20191231"),
        1.0},
       {string("0303"), 2.0, 6.0, sas_days(2014, 1, 5), Missing{}, -4.0, Missing{}, Missing{}, Missing{}, Missing{}},
       {string(""), 1.0, 1.0},
       {string("0404")}}));
  ingest_test::write_parquet(
      {{dir / "bef2019.Parquet",
        "SELECT * FROM (VALUES "
        "('0101', 1, 7::DOUBLE, DATE '2012-05-06', '101', 3::BIGINT, 2.0::DOUBLE, '0202', TIMESTAMP '2019-12-31 "
        "23:59:59', 1),"
        "(' 0303', 2, 5.6::DOUBLE, DATE '2014-01-05', ' ', -4::BIGINT, NULL, NULL, NULL, NULL),"
        "('   ', 1, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL),"
        "('0404', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)) "
        "t(CPR, sex, ALDER, birth_date, KOM, household_size, FM_MARK, cohabiting_partner_id, BOP_VFRA, VERSION)"}});
  const std::vector<cbi::BefRecord> want{full_person(), second_person(), bef_of("0404")};
  // SAS7BDAT text cells are never missing: a blank text is an empty value there.
  std::vector<cbi::BefRecord> sas_want = want;
  // The first person has both texts filled in, so the records at 1 and 2 are the ones that differ
  // in this form.
  for (std::size_t i : {1, 2}) {
    sas_want[i].KOM = "";
    sas_want[i].SAMBO_ID = "";
  }
  for (const string name : {"bef2019.CSV", "bef2019.Parquet", "bef2019.sas7bdat"}) {
    SCOPED_TRACE(name);
    Read r = read_all(dir / name);
    ASSERT_FALSE(r.error) << *r.error;
    // Four rows were written; the one with a blank identifier is skipped and not counted.
    EXPECT_EQ(r.count, 3u);
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records, name.ends_with("sas7bdat") ? sas_want : want);
  }
  // The whole-file readers give the same records.
  auto csv =
      cbi::read_bef_csv(*platform::csv::FileSource::open(dir / "bef2019.CSV"), nullopt, nullopt, nullopt, nullptr);
  ASSERT_TRUE(csv);
  EXPECT_EQ(*csv, want);
  auto parquet = cbi::read_bef_parquet(dir / "bef2019.Parquet", nullopt, nullopt, nullopt, nullptr);
  ASSERT_TRUE(parquet);
  EXPECT_EQ(*parquet, want);
}

// A name that ends in neither .csv nor .parquet goes to the SAS reader, even when the content is
// plain CSV. The start of the error text shows which reader was chosen; for bef2019.csv.gz the
// last extension, .gz, decides.
TEST(BefReader, FormFollowsTheExtensionOnly) {
  auto dir = ingest_test::scratch("bef_extension");
  for (const string name : {"bef2019.csv.gz", "bef2019.txt", "bef2019"}) {
    ingest_test::write_text(dir / name, "PNR\n1\n");
    Read r = read_all(dir / name);
    ASSERT_TRUE(r.error) << name;
    EXPECT_TRUE(r.error->starts_with("sas7bdat error at " + (dir / name).string() + ": ")) << *r.error;
  }
}

// Header names are trimmed and matched without regard to letter case, and several names are
// accepted for one field. Each case rewrites the same file and compares both the records and the
// error.
TEST(BefReader, CsvHeaders) {
  auto dir = ingest_test::scratch("bef_csv_headers");
  // An absent error with no wanted records means a read that succeeds and finds nothing, which is
  // not the same as a failed one.
  struct Case {
    string csv;
    std::vector<cbi::BefRecord> want;
    std::optional<string> error;
  };
  cbi::BefRecord only_sex = bef_of("7");
  only_sex.KOEN = 1;
  // In the third case sex is 2 and KOEN is 1 in the same row, so the value 2 shows that the column
  // further left was used.
  cbi::BefRecord from_sex = bef_of("7");
  from_sex.KOEN = 2;
  cbi::BefRecord partner = bef_of("7");
  partner.SAMBO_ID = "8";
  // With semicolons the whole header is one field named "PNR;KOEN", so no identifier column is
  // found. CPRNR is not accepted although CPR is. An empty file lacks the column and fails, while
  // a file with just a header is a valid empty snapshot.
  for (const Case& c : std::vector<Case>{
           {"person_id,sex\n7,m\n", {only_sex}, nullopt},
           {" Person_ID ,Sex\n7, M \n", {only_sex}, nullopt},
           {"sex,KOEN,CPR\n2,1,7\n", {from_sex}, nullopt},  // the leftmost accepted column wins
           {"PNR,cohabiting_id\n7,8\n", {partner}, nullopt},
           {"PNR;KOEN\n7;1\n", {}, "missing required BEF column: PNR"},
           {"CPRNR,KOEN\n7,1\n", {}, "missing required BEF column: PNR"},
           {"", {}, "missing required BEF column: PNR"},
           {"PNR,KOEN\n", {}, nullopt},
       }) {
    auto path = dir / "bef.csv";
    ingest_test::write_text(path, c.csv);
    Read r = read_all(path);
    EXPECT_EQ(r.error, c.error) << c.csv;
    EXPECT_EQ(r.records, c.want) << c.csv;
  }
}

// Each row tries one spelling per field. A cell that cannot be read becomes an absent value and
// the row is still delivered, so all eight records must come back.
TEST(BefReader, CsvValueReadings) {
  auto dir = ingest_test::scratch("bef_csv_values");
  auto path = dir / "bef.csv";
  ingest_test::write_text(path,
                          "PNR,KOEN,ALDER,FOED_DAG\n"
                          "a,M,12,2019-01-05\n"
                          "b,m,+12,2019/01/05\n"
                          "c,F,12.5,20190105\n"
                          "d,K,-12.5,2019-01-05 13:45:00\n"
                          "e,,1e3,2019-01-05T13:45:00\n"
                          "f,1,99999999999,05-01-2019\n"
                          "g,2,nan,2019-01-05 13:45\n"
                          "h,x,\"12,5\",\n");
  Read r = read_all(path);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.records.size(), 8u);
  using O = std::optional<std::int32_t>;
  // Letters are accepted in this form: M or m gives 1 and F gives 2. K, x and an empty cell give
  // none.
  const std::vector<O> sex{1, 1, 2, nullopt, nullopt, 1, 2, nullopt};
  // Halves round away from zero, so 12.5 gives 13 and -12.5 gives -13. 1e3 is read as 1000, and
  // 99999999999 is held at the 32-bit maximum. nan gives none, and so does the quoted "12,5", as a
  // decimal comma is not read here.
  const std::vector<O> age{12, 12, 13, -13, 1000, 2147483647, nullopt, nullopt};
  const auto d = ymd(2019, 1, 5);
  // Dashes, slashes and eight bare digits are read, as is a time with seconds after a blank or a
  // T. The day-first 05-01-2019, the time without seconds and the empty cell give none.
  const std::vector<std::optional<std::chrono::year_month_day>> birth{d, d, d, d, d, nullopt, nullopt, nullopt};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r.records[i].KOEN, sex[i]) << i;
    EXPECT_EQ(r.records[i].ALDER, age[i]) << i;
    EXPECT_EQ(r.records[i].FOED_DAG, birth[i]) << i;
  }
}

TEST(BefReader, CsvFailuresDeliverNothing) {
  auto dir = ingest_test::scratch("bef_csv_failures");
  auto path = dir / "bef.csv";
  // The third data row has one field where the header has two. Two good rows stand before it, yet
  // neither may reach the sink.
  ingest_test::write_text(path, "PNR,KOEN\n1,1\n2,2\n3\n4,1\n");
  Read r = read_all(path);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->starts_with("io error: failed reading BEF CSV row: ")) << *r.error;
  EXPECT_TRUE(r.records.empty());

  Read missing = read_all(dir / "none.csv");
  ASSERT_TRUE(missing.error);
  EXPECT_TRUE(missing.error->starts_with("io error: failed opening BEF CSV " + (dir / "none.csv").string() + ": "))
      << *missing.error;
}

TEST(BefReader, FiltersAndAges) {
  auto dir = ingest_test::scratch("bef_filters");
  auto path = dir / "bef.csv";
  ingest_test::write_text(path,
                          "PNR,ALDER,FOED_DAG\n"
                          "a,6,2018-06-01\n"
                          "b,,2015-01-01\n"
                          "c,,2014-12-31\n"
                          "d,,2014-01-01\n"
                          "e,,\n"
                          " f ,,\n");
  // Ages on 2020-01-01 must lie in 0 to 5. The stated age goes before the birth date: a is dropped
  // for its 6 though born in 2018. b turns 5 that very day and c is also 5, so both stay; d is 6
  // and goes. e and f have neither age nor birth date and are kept.
  Read aged = read_all(path, ymd(2020, 1, 1), 0, 5);
  EXPECT_EQ(ids(aged), (std::vector<string>{"b", "c", "e", "f"}));
  // The file holds " f " with blanks, so the identifier has to be trimmed before it is looked up
  // in the set.
  cbi::PersonIdSet persons{"b", "d", "f"};
  EXPECT_EQ(ids(read_all(path, nullopt, nullopt, nullopt, &persons)), (std::vector<string>{"b", "d", "f"}));
  // An empty set is not the same as a null pointer: null means no person filter, while an empty
  // set keeps nobody and is still a successful read.
  cbi::PersonIdSet empty;
  Read none = read_all(path, nullopt, nullopt, nullopt, &empty);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.count, 0u);

  // Someone born on 29 February is still 4 on 28 February 2021 and becomes 5 on 1 March, as these
  // bounds show from both sides.
  cbi::BefRecord leap = bef_of("x");
  leap.FOED_DAG = ymd(2016, 2, 29);
  EXPECT_TRUE(cbi::bef_record_within_age_range(leap, ymd(2021, 2, 28), nullopt, 4));
  EXPECT_FALSE(cbi::bef_record_within_age_range(leap, ymd(2021, 3, 1), nullopt, 4));
  EXPECT_TRUE(cbi::bef_record_within_age_range(leap, ymd(2021, 3, 1), 5, nullopt));
  EXPECT_TRUE(cbi::bef_record_within_age_range(leap, nullopt, 5, nullopt));  // no reference date: kept
}

// Checks the rules that belong to the SAS form: which column names fill a field, how text cells
// are read as numbers, and that records go to the sink one at a time.
TEST(BefReader, SasColumnsAndStreaming) {
  auto dir = ingest_test::scratch("bef_sas");
  auto path = dir / "bef.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(
      path,
      {{"FMMARK"}, {"FM_MARK"}, {"SAMBO_ID", true, 4}, {"PNR", true, 4}, {"KOEN", true, 2}, {"OPR_LAND", true, 6}},
      {{1.0, 2.0, string("9"), string("a"), string("M"), string("5,7")},
       {1.0, 2.0, string("9"), string("b"), string("2"), string("x")},
       {1.0, 2.0, string("9"), string("c"), string("1"), Missing{}},
       {1.0, 2.0, string("9"), string("d"), string("1"), Missing{}}}));
  Read r = read_all(path);
  ASSERT_FALSE(r.error) << *r.error;
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[0].FM_MARK, 2);         // "FM_MARK" is preferred wherever it stands
  EXPECT_EQ(r.records[0].SAMBO_ID, nullopt);  // only "E_FAELLE_ID" fills it in this form
  EXPECT_EQ(r.records[0].KOEN, nullopt);      // no letters in this form
  EXPECT_EQ(r.records[0].OPR_LAND, 5);        // a decimal comma is read, then truncated
  EXPECT_EQ(r.records[1].KOEN, 2);
  EXPECT_EQ(r.records[1].OPR_LAND, nullopt);

  auto plan = cbi::resolve_bef_sas_columns(*cbi::open_sas_reader(path));
  ASSERT_TRUE(plan);
  // The two lists run in parallel: entry i says which file column fills which field. PNR is column
  // 3 and field 0, KOEN column 4 and field 1, FM_MARK column 1 and field 14, OPR_LAND column 5 and
  // field 19. Columns 0 and 2, FMMARK and SAMBO_ID, are left out of the plan.
  EXPECT_EQ(plan->positions, (std::vector<std::size_t>{3, 4, 1, 5}));
  EXPECT_EQ(plan->fields, (std::vector<std::uint8_t>{0, 1, 14, 19}));

  // A sink that fails on the third record: two were delivered, the error is the result.
  Read failing = read_all(path, nullopt, nullopt, nullopt, nullptr, 3);
  EXPECT_EQ(failing.error, "io error: sink full");
  EXPECT_EQ(ids(failing), (std::vector<string>{"a", "b"}));
}

// The name CPR, accepted in the CSV and Parquet forms, does not count as the identifier in a SAS
// file.
TEST(BefReader, MissingIdentifierColumnInEveryForm) {
  auto dir = ingest_test::scratch("bef_missing_pnr");
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef.sas7bdat", {{"CPR", true, 4}}, {}));
  // "WHERE false" writes a file with columns but no rows, so the check for the identifier column
  // has to work from the schema alone.
  ingest_test::write_parquet({{dir / "bef.parquet", "SELECT 'x' AS KOEN WHERE false"},
                              {dir / "empty.parquet", "SELECT 'x' AS PNR WHERE false"}});
  for (const string name : {"bef.sas7bdat", "bef.parquet"}) {
    Read r = read_all(dir / name);
    EXPECT_EQ(r.error, "missing required BEF column: PNR") << name;
  }
  // With the identifier column there and no rows, the read succeeds with a count of 0.
  Read empty = read_all(dir / "empty.parquet");
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.count, 0u);
}

TEST(BefReader, ParquetCellsThatFailEndTheReadBeforeAnyDelivery) {
  auto dir = ingest_test::scratch("bef_parquet_failures");
  // In both blob files the row of person 2 holds a null, so that row can be read although its
  // column has a type that cannot be converted.
  ingest_test::write_parquet({
      {dir / "blob.parquet", "SELECT * FROM (VALUES ('1', 'a'::BLOB), ('2', NULL), ('3', 'b'::BLOB)) t(PNR, KOM)"},
      {dir / "nan.parquet", "SELECT * FROM (VALUES ('1', 'NaN'::DOUBLE), ('2', 4.0)) t(PNR, ALDER)"},
      {dir / "blob_age.parquet", "SELECT * FROM (VALUES ('1', 'a'::BLOB), ('2', NULL)) t(PNR, ALDER)"},
      {dir / "not_parquet.parquet", "SELECT 1 AS x"},
  });
  Read blob = read_all(dir / "blob.parquet");
  EXPECT_EQ(blob.error, "io error: unsupported parquet column type for string conversion: Binary");
  // The bad cell is in the first row, and nothing may have been delivered when the error comes
  // back.
  EXPECT_TRUE(blob.records.empty());
  // Only the rows that are read can fail: without person 1 and 3 nothing fails.
  cbi::PersonIdSet two{"2"};
  Read filtered = read_all(dir / "blob.parquet", nullopt, nullopt, nullopt, &two);
  EXPECT_FALSE(filtered.error);
  EXPECT_EQ(ids(filtered), (std::vector<string>{"2"}));

  // The same for the age cells, which are tested before the person filter.
  Read blob_age = read_all(dir / "blob_age.parquet", ymd(2020, 1, 1), 0, 5);
  EXPECT_TRUE(blob_age.error);
  EXPECT_TRUE(blob_age.records.empty());
  Read blob_age_two = read_all(dir / "blob_age.parquet", ymd(2020, 1, 1), 0, 5, &two);
  EXPECT_FALSE(blob_age_two.error);
  // Person 2 has no age and no birth date, so the age bounds keep the record, just as they do in
  // the CSV form.
  EXPECT_EQ(ids(blob_age_two), (std::vector<string>{"2"}));

  // A not-a-number age is no age: with age bounds the record is kept by its missing age, not
  // tested as age 0.
  Read nan = read_all(dir / "nan.parquet", ymd(2020, 1, 1), 1, 5);
  ASSERT_FALSE(nan.error);
  // Both rows stay within the bounds 1 to 5: the first because its age is missing, the second
  // because its age is 4.
  ASSERT_EQ(nan.records.size(), 2u);
  EXPECT_EQ(nan.records[0].ALDER, nullopt);

  std::string bytes = ingest_test::read_text(dir / "not_parquet.parquet");
  // A Parquet file ends with a four-byte footer length and the four bytes PAR1. Cutting ten bytes
  // removes both and the last two bytes of the footer itself.
  ingest_test::write_text(dir / "not_parquet.parquet", bytes.substr(0, bytes.size() - 10));
  Read damaged = read_all(dir / "not_parquet.parquet");
  ASSERT_TRUE(damaged.error);
  EXPECT_TRUE(damaged.error->starts_with("io error: ")) << *damaged.error;
}

// A file of three row groups: the filters see every row, the other cells are read for kept rows
// only, and rows come in file order across the row groups.
TEST(BefReader, ParquetStreamsRowGroupByRowGroup) {
  // Each cell is computed from the row number i, so the wanted value of a kept row can be worked
  // out again from its PNR alone.
  auto dir = ingest_test::scratch("bef_parquet_groups");
  const std::filesystem::path path = dir / "bef.parquet";
  ingest_test::write_parquet({{path,
                               "SELECT i::VARCHAR AS PNR, (i % 10)::INTEGER AS ALDER, 'k' || i::VARCHAR AS KOM, "
                               "DATE '2000-01-01' + (i % 7)::INTEGER AS FOED_DAG FROM range(300000) t(i)"}});
  // Persons of the first and last row group only; none of the middle one is kept.
  cbi::PersonIdSet persons;
  std::vector<string> expected;
  for (int i = 0; i < 300000; ++i) {
    // The gap from 100000 to 249999 must span the whole middle row group. DuckDB's default of
    // 122880 rows a group puts that one at rows 122880 to 245759.
    const bool chosen = (i < 100000 || i >= 250000) && i % 97 == 0;
    if (chosen) persons.insert(std::to_string(i));
    // The age is i % 10, so only chosen rows ending in 3 or 4 pass the bounds. Row 194 is a
    // multiple of 97 with age 4 and is expected; row 97 is in the person set but has age 7 and
    // must be dropped.
    if (chosen && i % 10 >= 3 && i % 10 <= 4) expected.push_back(std::to_string(i));
  }
  Read r = read_all(path, ymd(2020, 1, 1), 3, 4, &persons);
  ASSERT_FALSE(r.error) << *r.error;
  EXPECT_EQ(ids(r), expected);
  EXPECT_EQ(r.count, expected.size());
  // A cell taken from the wrong row would show here. For PNR 194 the text must be k194 and, as 194
  // % 7 is 5, the date 2000-01-06.
  for (const auto& rec : r.records) {
    EXPECT_EQ(rec.KOM, "k" + rec.PNR);
    EXPECT_EQ(rec.FOED_DAG, ymd(2000, 1, 1 + static_cast<unsigned>(std::stoi(rec.PNR) % 7)));
  }
  // A sink that stops the read in the last row group.
  Read stopped = read_all(path, ymd(2020, 1, 1), 3, 4, &persons, static_cast<int>(expected.size()));
  EXPECT_EQ(stopped.error, "io error: sink full");
  EXPECT_EQ(stopped.records.size(), expected.size() - 1);
}

// Register-shaped Parquet files of the shared corpus (two independent writers) against the data
// that was given to the writers.
TEST(BefReader, CorpusParquetFiles) {
  const std::filesystem::path corpus = std::filesystem::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet";
  for (const string stem : {"arrowrs_register_v1_snappy", "duckdb_register_snappy"}) {
    SCOPED_TRACE(stem);
    auto got = cbi::read_bef_parquet(corpus / (stem + ".parquet"), nullopt, nullopt, nullopt, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    auto source = platform::csv::FileSource::open(corpus / (stem + ".expected.csv"));
    ASSERT_TRUE(source);
    platform::csv::RecordReader csv(*source);
    platform::csv::Record rec;
    // Reads past the header line. The cells are then taken by position: identifier, birth date,
    // sex and age.
    ASSERT_TRUE(*csv.next(rec));
    std::vector<cbi::BefRecord> want;
    while (*csv.next(rec)) {
      cbi::BefRecord r;
      r.PNR = string(platform::text::trim(rec[0]));
      // The reader skips rows without an identifier, so the wanted list must skip them too, or the
      // two would fall out of step.
      if (r.PNR.empty()) continue;  // the null identifier
      // The expected texts go through the module's own text parsers. Fields not set here stay
      // absent, so the comparison also fails if the reader fills one of them from these files.
      r.FOED_DAG = cbi::parse_date_text(rec[1]);
      r.KOEN = cbi::parse_lenient_i32(rec[2]);
      r.ALDER = cbi::parse_lenient_i32(rec[3]);
      want.push_back(std::move(r));
    }
    // Guards against a comparison of two empty or nearly empty lists, which would pass without
    // testing much.
    EXPECT_GT(want.size(), 1000u);
    EXPECT_EQ(*got, want);
  }

  // 'pnr' and 'PNR ' normalise alike and the later wins; ' Foed_Dag' is the birth date.
  auto names =
      cbi::read_bef_parquet(corpus / "arrowrs_names_normalisation.parquet", nullopt, nullopt, nullopt, nullptr);
  ASSERT_TRUE(names) << names.error().to_string();
  ASSERT_EQ(names->size(), 20u);
  // Here the later of two equal names wins, whereas in the CSV form the leftmost accepted column
  // does.
  EXPECT_EQ((*names)[0].PNR, "last0");
  EXPECT_EQ((*names)[19].FOED_DAG, ymd(1995, 1, 20));
  EXPECT_EQ((*names)[0].KOEN, nullopt);  // 'køn' is no accepted name

  // A Parquet reader finds the schema and the row groups through the footer, so a cut footer fails
  // the whole read. The test checks the kind of the error and not its wording.
  auto damaged = cbi::read_bef_parquet(corpus / "corrupt_truncated_footer.parquet", nullopt, nullopt, nullopt, nullptr);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), cbi::RegisterErrorKind::Io);
}
