// The cohort base step: snapshot reference dates, rows and quality figures, and the single,
// sequential and parallel builds on small BEF snapshots written by ReadStat.
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cohort_builder_ingest/tests/fixtures.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/population/bef_snapshots.hpp"
#include "ingest_flow/population/cohort_base_flow.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ingest_flow;
using namespace std::chrono;

// ---- reference dates -------------------------------------------------------------------------------

TEST(BefReferenceDates, FileNamesGiveDatesNothingOrErrors) {
  // A name has three outcomes: a date, a success without a date, and an error. With the error text
  // empty, the date field decides between the first two.
  struct Case {
    std::string file;
    std::optional<std::string> date;  // none with error empty: the name carries no date
    std::string error;
  };
  const std::string expected_forms = " (expected befYYYY, befYYYYMM, befYYYYMMDD, YYYY, YYYYMM, or YYYYMMDD)";
  // A year alone stands for 1 January and a year with a month for the first of that month.
  // Separators between digits are passed over, so " bef_2019_12 " reads as December 2019. Eight
  // digits must form a real day, which 30 February does not. Some names with digits, such as
  // "extract_v12", merely carry no date, while "12345" is an error.
  const std::vector<Case> cases = {
      {"/d/bef2020.sas7bdat", "2020-01-01", ""},
      {"BEF202003.sas7bdat", "2020-03-01", ""},
      {"bef20201231.sas7bdat", "2020-12-31", ""},
      {"2021.parquet", "2021-01-01", ""},
      {"population_2020.sas7bdat", "2020-01-01", ""},
      {" bef_2019_12 .csv", "2019-12-01", ""},
      {"bef202013.sas7bdat", std::nullopt, "invalid BEF year-month in filename bef202013"},
      {"bef20200230.sas7bdat", std::nullopt, "invalid BEF date in filename bef20200230"},
      {"bef_2020_v2.sas7bdat", std::nullopt, "invalid BEF filename bef_2020_v2" + expected_forms},
      {"12345.csv", std::nullopt, "invalid BEF filename 12345" + expected_forms},
      {"extract_v12.sas7bdat", std::nullopt, ""},
      {"bef.sas7bdat", std::nullopt, ""},
      // A name that is not UTF-8 is read by its bytes, and shown lossily.
      {"BEF\xff"
       "2016.sas7bdat",
       "2016-01-01", ""},
      {"bef\xfe"
       "2016\xff"
       "13.sas7bdat",
       std::nullopt,
       "invalid BEF year-month in filename bef\xef\xbf\xbd"
       "2016\xef\xbf\xbd"
       "13"},
  };
  for (const Case& c : cases) {
    auto got = parse_bef_filename_date(c.file);
    // An expected error is compared in full, since the message has to show the stem of the file
    // name without its folder or extension.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.file;
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << c.file << ": " << got.error();
      EXPECT_EQ(*got, c.date) << c.file;
    }
  }
}

TEST(BefReferenceDates, SnapshotsSortedStablyInsideTheWindow) {
  // The undated notes_v1.csv and the 2014 file outside the window both drop out. The two files
  // dated 2021-01-01 tie, and the one listed first, b/bef2021.csv, has to stay ahead of
  // c/2021.csv.
  const std::vector<std::string> files = {"b/bef2021.csv", "a/bef2019.csv", "notes_v1.csv", "c/2021.csv",
                                          "bef2014.csv"};
  auto snapshots = bef_reference_dates(files, {2015, 2022});
  ASSERT_TRUE(snapshots) << snapshots.error().to_string();
  EXPECT_EQ(*snapshots,
            (std::vector<BefSnapshot>{
                {"a/bef2019.csv", 2019y / 1 / 1}, {"b/bef2021.csv", 2021y / 1 / 1}, {"c/2021.csv", 2021y / 1 / 1}}));
  // One message serves two situations: no name carries a date, or every dated file lies outside
  // the window.
  const std::string none =
      "invalid BEF reference date: no parseable BEF reference dates found in source filenames; expected befYYYY, "
      "befYYYYMM, YYYY, YYYYMM, or YYYYMMDD";
  EXPECT_EQ(bef_reference_dates(std::vector<std::string>{"notes.csv"}, {}).error().to_string(), none);
  EXPECT_EQ(bef_reference_dates(std::vector<std::string>{"bef2014.csv"}, {2015, std::nullopt}).error().to_string(),
            none);
  // One malformed date fails the whole list, even though bef2014.csv beside it is readable.
  EXPECT_EQ(bef_reference_dates(std::vector<std::string>{"bef2014.csv", "bef201413.csv"}, {}).error().to_string(),
            "invalid BEF reference date: invalid BEF year-month in filename bef201413");
  // An empty list is a success with no snapshots, unlike a list in which no file is usable.
  EXPECT_TRUE(bef_reference_dates({}, {})->empty());

  // For a single file the configured date comes first and the file name is the fallback. A
  // configured date that cannot be read is an error and does not fall back to the name, though
  // bef2020 would give one.
  study_config::BefConfig bef;
  EXPECT_EQ(*single_file_reference_date(bef, "bef2020.sas7bdat"), 2020y / 1 / 1);
  EXPECT_EQ(single_file_reference_date(bef, "extract.sas7bdat").error().to_string(),
            "invalid BEF reference date: missing reference_date");
  bef.reference_date = "2019-12-31";
  EXPECT_EQ(*single_file_reference_date(bef, "bef2020.sas7bdat"), 2019y / 12 / 31);
  bef.reference_date = "31-12-2019";
  EXPECT_EQ(single_file_reference_date(bef, "bef2020.sas7bdat").error().to_string(),
            "invalid BEF reference date: 31-12-2019");
}

// ---- rows and quality figures ----------------------------------------------------------------------

BefRecord record(std::string pnr) {
  BefRecord r;
  r.PNR = std::move(pnr);
  return r;
}

TEST(CohortBaseRows, EveryFieldCopiedUnderItsColumn) {
  // Every number, text and date below is different from the others of its kind, so two columns
  // swapped in the mapping would break the comparison. The spaces around the identifier must
  // survive, as copying does not trim.
  BefRecord r = record(" 0101 ");
  r.KOEN = 1, r.ALDER = 2, r.FOED_DAG = 2018y / 3 / 4, r.CIVST = "U", r.KOM = "101", r.REG = "1084";
  r.ANTPERSH = 3, r.ANTBOERNH = 4, r.ANTPERSF = 5, r.ANTBOERNF = 6, r.HUSTYPE = 7, r.FAMILIE_TYPE = 8;
  r.FAMILIE_ID = "F", r.FM_MARK = 9, r.AEGTE_ID = "S", r.SAMBO_ID = "C", r.MOR_ID = "M", r.FAR_ID = "D";
  r.OPR_LAND = 10, r.IE_TYPE = 11, r.STATSB = 12, r.BOP_VFRA = 2018y / 3 / 5, r.CIV_VFRA = 2018y / 3 / 6;
  r.PLADS = 13, r.CPRTJEK = "1", r.CPRTYPE = "0", r.VERSION = 14;
  CohortBaseRow expected;
  expected.person_id = " 0101 ";
  expected.reference_date = 2020y / 12 / 31;
  expected.sex = 1, expected.age = 2, expected.birth_date = 2018y / 3 / 4, expected.civil_status = "U";
  expected.municipality = "101", expected.region = "1084", expected.household_size = 3;
  expected.household_children = 4, expected.family_size = 5, expected.family_children = 6, expected.household_type = 7;
  expected.family_type = 8, expected.family_id = "F", expected.fm_mark = 9, expected.spouse_id = "S";
  expected.cohabiting_partner_id = "C", expected.mother_id = "M", expected.father_id = "D",
  expected.origin_country = 10;
  expected.ie_type = 11, expected.citizenship = 12, expected.residence_from = 2018y / 3 / 5;
  expected.civil_status_from = 2018y / 3 / 6, expected.family_position = 13, expected.cpr_check = "1";
  expected.cpr_type = "0", expected.version = 14;
  EXPECT_EQ(cohort_base_row_from_bef(r, 2020y / 12 / 31), expected);

  // Fields absent from the record stay absent in the row, rather than turning into zeros or empty
  // texts.
  CohortBaseRow bare;
  bare.person_id = "x";
  bare.reference_date = 2020y / 1 / 1;
  EXPECT_EQ(cohort_base_row_from_bef(record("x"), 2020y / 1 / 1), bare);
}

TEST(BefSnapshotQc, CountsMeansAndOverlap) {
  // Figures are gathered record by record and then finalized once, which takes the accumulator by
  // move. The result carries the person set beside the row, and the next snapshot needs that set
  // to work out its overlap.
  BefSnapshotQcAccumulator first;
  for (auto id : {"A", "B", "C"}) accumulate_bef_snapshot_qc(first, record(id), 2019y / 1 / 1);
  FinalizedSnapshotQc one = finalize_bef_snapshot_qc("bef2019.sas7bdat", 2019y / 1 / 1, 3, std::move(first), nullptr);
  // Without a previous person set the overlap is absent and not 0, so a first snapshot cannot be
  // mistaken for one that shares nobody with its predecessor.
  EXPECT_FALSE(one.row.overlap_prev_n);
  EXPECT_FALSE(one.row.overlap_prev_pct_of_prev);
  EXPECT_EQ(one.row.missing_age, 3u);
  // With all three ages missing there is nothing to average, so minimum, maximum and mean stay
  // empty.
  EXPECT_FALSE(one.row.age_min || one.row.age_max || one.row.age_mean);

  BefSnapshotQcAccumulator second;
  std::vector<BefRecord> records;
  // Nine records: six distinct persons, "E" three times and one blank identifier. The assignments
  // below go by index into this list, so changing its order changes the expected figures.
  for (auto id : {"B", "C", "D", "E", "E", "E", "F", "G ", "  "}) records.push_back(record(id));
  // The codes 0 and 9 are neither 1 nor 2 and count as other, not as missing. The remaining five
  // records have no code and are the missing ones.
  records[0].KOEN = 1, records[1].KOEN = 2, records[2].KOEN = 0, records[3].KOEN = 9;
  records[0].ALDER = -2, records[1].ALDER = 4, records[2].ALDER = 7;
  records[0].ANTPERSH = 3, records[1].ANTPERSH = 5;
  // A text of spaces and an empty text both count as missing. That leaves one family identifier
  // and one mother among the nine records, and no father at all.
  records[0].FAMILIE_ID = "  ", records[1].FAMILIE_ID = "f", records[2].MOR_ID = "m", records[3].FAR_ID = "";
  records[4].FOED_DAG = 2018y / 1 / 1;
  records[5].FOED_DAG = 1899y / 12 / 31;    // implausible: before 1900
  records[6].FOED_DAG = 2020y / 1 / 2;      // implausible: after the reference date
  records[7].birth_date_unreadable = true;  // implausible, not missing
  for (const auto& r : records) accumulate_bef_snapshot_qc(second, r, 2020y / 1 / 1);
  // The record count is passed in by the caller and taken as given: 10 here, although nine records
  // were accumulated. The duplicate figure starts from that number.
  FinalizedSnapshotQc two = finalize_bef_snapshot_qc("bef2020.csv", 2020y / 1 / 1, 10, std::move(second), &one.persons);
  BefSnapshotQc expected;
  expected.filename = "bef2020.csv";
  expected.reference_date = "2020-01-01";
  expected.records = 10;
  expected.missing_pnr = 1;
  expected.duplicate_pnr = 3;  // 10 - 1 - 6 persons {B, C, D, E, F, "G "}
  expected.pnr_has_whitespace = 1;
  // Records 0 to 3 and the blank one have no birth date, which makes five. The unreadable date in
  // record 7 is counted as implausible instead, so no record falls under both headings.
  expected.missing_birth_date = 5;
  expected.missing_sex = 5;
  expected.sex_code_1 = 1;
  expected.sex_code_2 = 1;
  expected.sex_other = 2;
  expected.age_min = -2;
  expected.age_max = 7;
  // The mean covers only the ages present: (-2 + 4 + 7) / 3 = 3. The negative age is not filtered
  // out and also becomes the minimum.
  expected.age_mean = 3.0;
  expected.missing_age = 6;
  expected.household_size_min = 3;
  expected.household_size_max = 5;
  expected.household_size_mean = 4.0;
  expected.missing_family_id = 8;
  expected.missing_mother_id = 8;
  expected.missing_father_id = 9;
  // The earlier snapshot held A, B and C, and B and C return. The two shares differ only in their
  // denominator: three earlier persons against six current ones.
  expected.overlap_prev_n = 2;
  expected.overlap_prev_pct_of_prev = 2.0 / 3.0;
  expected.overlap_prev_pct_of_current = 2.0 / 6.0;
  expected.duplicate_person_rows = 4;  // the three rows beyond the first, and E's first
  expected.implausible_birth_date = 3;
  EXPECT_EQ(two.row, expected);
  EXPECT_EQ(two.persons.size(), 6u);
}

// ---- the step ----------------------------------------------------------------------------------------

// A BEF snapshot: person i (the person number i in ten digits) has ALDER i % 8, KOEN 1 or 2, the
// mother "m{i}" and KOM "k{i}".
// `cols` and after them the other columns the cohort reads, whose cells the rows leave missing: a
// snapshot lacking one is named for it.
std::vector<ingest_test::SasCol> with_cohort_columns(std::vector<ingest_test::SasCol> cols) {
  // Added columns go behind the given ones because the cells of a row are matched to columns by
  // position; putting one in front would shift every value. A column the caller already declares
  // keeps the caller's type and width and is not added twice.
  for (ingest_test::SasCol c : std::initializer_list<ingest_test::SasCol>{{"KOEN"},
                                                                          {"FOED_DAG", false, 8, "DATE9"},
                                                                          {"CIVST", true, 2},
                                                                          {"KOM", true, 8},
                                                                          {"REG", true, 8},
                                                                          {"FAMILIE_TYPE"},
                                                                          {"FAMILIE_ID", true, 8},
                                                                          {"MOR_ID", true, 8},
                                                                          {"FAR_ID", true, 8},
                                                                          {"OPR_LAND"},
                                                                          {"IE_TYPE"}}) {
    if (std::ranges::none_of(cols, [&](const ingest_test::SasCol& have) { return have.name == c.name; })) {
      cols.push_back(std::move(c));
    }
  }
  return cols;
}

// Writes the persons from first up to first + persons - 1, so (300, 100) covers 100 to 399. Age
// and sex both follow from the number: person 107 is 107 % 8 = 3 years old and, being odd, has
// KOEN 2. Every kept-row count expected further down rests on this pattern.
void write_snapshot(const fs::path& path, int persons, int first = 0) {
  std::vector<ingest_test::SasRow> rows;
  rows.reserve(static_cast<std::size_t>(persons));
  for (int i = first; i < first + persons; ++i) {
    rows.push_back({fmt::format("{:010}", i), static_cast<double>(i % 8), static_cast<double>(1 + i % 2),
                    fmt::format("k{}", i), fmt::format("m{}", i)});
  }
  ASSERT_TRUE(ingest_test::write_sas(
      path, with_cohort_columns({{"PNR", true, 10}, {"ALDER"}, {"KOEN"}, {"KOM", true, 8}, {"MOR_ID", true, 8}}),
      rows));
}

class CohortBaseStep : public ::testing::Test {
 protected:
  // The three snapshots hold persons 0 to 299 (2019), 100 to 399 (December 2020) and 50 to 349
  // (2018), and the universe of 0 to 999 covers them all. The output folder is named but not
  // created, so a test can tell whether the step made it. The test's name in the folder keeps
  // tests apart.
  void SetUp() override {
    dir = scratch_dir(std::string("cb_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    out = dir / "out";
    write_snapshot(dir / "bef2019.sas7bdat", 300);
    write_snapshot(dir / "bef202012.sas7bdat", 300, 100);
    write_snapshot(dir / "bef2018.sas7bdat", 300, 50);
    for (int i = 0; i < 1000; ++i) universe.insert(fmt::format("{:010}", i));
  }

  // The study years 2019 to 2022 leave the 2018 snapshot outside. Whatever is not set here keeps
  // its default, which includes the parallel build and an age limit that keeps ages 0 to 5.
  PipelineConfig config(const std::string& pattern = "bef*.sas7bdat") const {
    PipelineConfig c;
    c.cohort.bef.emplace();
    c.cohort.bef->source_path = (dir / pattern).string();
    c.study.data_start_year = 2019;
    c.study.data_end_year = 2022;
    return c;
  }

  std::vector<CohortBaseRow> rows() const {
    auto read = read_cohort_base_arrow(out / "core/cohort_base.arrow");
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and an empty list returned, keeping the optional from being dereferenced.
    EXPECT_TRUE(read && *read);
    if (!read || !*read) return {};
    return std::move(**read);
  }

  std::vector<std::int64_t> batch_rows() const {
    auto file = platform::arrow_ipc::read_file(out / "core/cohort_base.arrow");
    std::vector<std::int64_t> sizes;
    // An unreadable file gives an empty list, which then fails the caller's comparison with the
    // expected batch sizes.
    if (file) {
      for (const auto& b : file->batches) sizes.push_back(b.num_rows);
    }
    return sizes;
  }

  // Nothing but the finished tables in the output folder (no part or temporary files).
  std::vector<std::string> files_left() const {
    std::vector<std::string> names;
    if (!fs::exists(out)) return names;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) names.push_back(fs::relative(e.path(), out).string());
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir, out;
  PersonIdSet universe;
};

TEST_F(CohortBaseStep, NothingConfiguredOrNoUniverse) {
  // No BEF configuration, or a path of nothing but spaces, means there is no work: a success
  // holding no result. The blank case passes a null universe and still succeeds, so this is
  // decided before the universe is looked at.
  PipelineConfig none;
  auto nothing = build_cohort_base(none, out, &universe);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  PipelineConfig blank = config();
  blank.cohort.bef->source_path = "  ";
  EXPECT_FALSE(*build_cohort_base(blank, out, nullptr));
  EXPECT_FALSE(fs::exists(out));

  EXPECT_EQ(build_cohort_base(config(), out, nullptr).error().to_string(),
            "invalid config for population_files: cohort_base requires a non-empty population universe; configure "
            "and run population_files first");
  // An empty universe gets a message of its own, apart from the one for a null pointer. Both
  // refusals come before anything is written, as the missing output folder shows.
  PersonIdSet empty;
  EXPECT_EQ(build_cohort_base(config(), out, &empty).error().to_string(),
            "invalid config for population_files: population_files produced an empty universe; cohort_base BEF "
            "enrichment cannot continue");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(CohortBaseStep, ParallelRowsInSnapshotOrderEachInFileOrder) {
  ingest_flow_testing::CapturedLog log;
  PipelineConfig c = config();
  c.cohort.age_at_dx_max = 3;
  // Person 304 has age 304 % 8 = 0 and passes the age limit, so only the universe can keep that
  // person out. Of the two snapshots read, only the one of December 2020 contains the number.
  PersonIdSet without_p304;
  for (std::string_view id : universe) {
    if (id != "0000000304") without_p304.insert(id);
  }
  auto built = build_cohort_base(c, out, &without_p304);
  ASSERT_TRUE(built) << built.error().to_string();
  ASSERT_TRUE(*built);
  // bef2018 lies outside the study years; 2019 and 2020 each keep the ages 0 to 3 of the universe.
  EXPECT_EQ((*built)->outputs,
            (std::vector<std::string>{"cohort_base.arrow", "bef_snapshots.csv", "bef_snapshot_qc.csv"}));
  EXPECT_FALSE((*built)->reference_date);
  // For 2019, 37 full runs of eight give 37 * 4 = 148 persons, and 296 to 299 add four: 152. For
  // 2020, 100 to 103 are too old and 104 to 399 give 148, less person 304: 147.
  std::vector<std::pair<std::string, year_month_day>> expected;
  for (int i = 0; i < 300; ++i) {
    if (i % 8 <= 3) expected.emplace_back(fmt::format("{:010}", i), 2019y / 1 / 1);
  }
  for (int i = 100; i < 400; ++i) {
    if (i % 8 <= 3 && i != 304) expected.emplace_back(fmt::format("{:010}", i), 2020y / 12 / 1);
  }
  std::vector<std::pair<std::string, year_month_day>> got;
  // The order is compared as well as the content: however the parallel reads finish, all 2019 rows
  // must come before those of 2020.
  for (const auto& r : rows()) got.emplace_back(r.person_id, r.reference_date);
  EXPECT_EQ(got, expected);
  EXPECT_EQ((*built)->rows, expected.size());
  EXPECT_EQ(files_left(), (std::vector<std::string>{"core/cohort_base.arrow", "diagnostics/bef_snapshot_qc.csv",
                                                    "diagnostics/bef_snapshots.csv"}));
  const std::string summary = read_text(out / "diagnostics/bef_snapshots.csv");
  const auto in_2019 =
      std::count_if(expected.begin(), expected.end(), [](const auto& e) { return e.second == 2019y / 1 / 1; });
  EXPECT_EQ(in_2019, 152);
  // The records column counts the rows kept after filtering, 152 of the 300 in the file, while the
  // bytes column is the size of the whole source file.
  EXPECT_EQ(summary, fmt::format("filename,reference_date,records,bytes\nbef2019.sas7bdat,2019-01-01,152,{}\n"
                                 "bef202012.sas7bdat,2020-12-01,{},{}\n",
                                 fs::file_size(dir / "bef2019.sas7bdat"), expected.size() - 152,
                                 fs::file_size(dir / "bef202012.sas7bdat")));
  const std::string qc = read_text(out / "diagnostics/bef_snapshot_qc.csv");
  // The figures describe kept rows only. Ages 0 to 3 are equally frequent, so the mean is 1.5 and
  // the sexes split 76 to 76. The 152s further along are columns the snapshot leaves missing, and
  // the empty fields are household size and overlap, which have no value here.
  EXPECT_NE(qc.find("\nbef2019.sas7bdat,2019-01-01,152,0,0,0,152,0,76,76,0,0,3,1.5,0,,,,152,0,152,,,,0,0\n"),
            std::string::npos)
      << qc;
  EXPECT_NE(log.text().find(" INFO BEF files skipped outside study year range skipped=1"), std::string::npos);
  EXPECT_NE(log.text().find(" INFO BEF cohort base source files resolved files=2"), std::string::npos);
}

TEST_F(CohortBaseStep, BuildsAgreeAndBatchesHoldAtMost50000Rows) {
  write_snapshot(dir / "big2020.sas7bdat", 120000);
  write_snapshot(dir / "big2021.sas7bdat", 50000, 7);
  // The fixture's universe ends at 999. Without these insertions nearly all rows of the large
  // snapshots would be filtered out and no batch would fill up.
  for (int i = 0; i < 120000; ++i) universe.insert(fmt::format("{:010}", i));
  PipelineConfig c = config("big*.sas7bdat");
  c.cohort.age_at_dx_max = 7;  // every record is kept

  auto parallel = build_cohort_base(c, out, &universe);
  ASSERT_TRUE(parallel) << parallel.error().to_string();
  // In the parallel build each snapshot begins a batch of its own: 120000 rows split into 50000,
  // 50000 and 20000, and the next file's 50000 follow without topping up the short batch.
  EXPECT_EQ(batch_rows(), (std::vector<std::int64_t>{50000, 50000, 20000, 50000}));
  // The sequential build below writes to the same folder, so the parallel results have to be held
  // in memory before it runs.
  const auto parallel_rows = rows();
  const std::string parallel_qc = read_text(out / "diagnostics/bef_snapshot_qc.csv");

  c.cohort.bef->parallel_snapshots = false;
  auto sequential = build_cohort_base(c, out, &universe);
  ASSERT_TRUE(sequential) << sequential.error().to_string();
  // The same three outputs are listed, but the sequential build names the table last.
  EXPECT_EQ((*sequential)->outputs,
            (std::vector<std::string>{"bef_snapshots.csv", "bef_snapshot_qc.csv", "cohort_base.arrow"}));
  EXPECT_EQ((*sequential)->rows, (*parallel)->rows);
  EXPECT_EQ(rows(), parallel_rows);
  EXPECT_EQ(read_text(out / "diagnostics/bef_snapshot_qc.csv"), parallel_qc);
  // The sequential build fills batches across the snapshot border, so the same 170000 rows give
  // three full batches and a remainder of 20000. The two builds therefore agree in rows, not in
  // file bytes.
  EXPECT_EQ(batch_rows(), (std::vector<std::int64_t>{50000, 50000, 50000, 20000}));
}

TEST_F(CohortBaseStep, SameBytesOnOneThreadAndOnMany) {
  // Seven snapshots, each starting one person later than the year before, give the parallel build
  // several files to work on at once. The highest number is 6 + 19999 = 20005, which the enlarged
  // universe covers.
  for (int y = 2015; y <= 2021; ++y) write_snapshot(dir / fmt::format("many{}.sas7bdat", y), 20000, y - 2015);
  for (int i = 0; i < 20010; ++i) universe.insert(fmt::format("{:010}", i));
  PipelineConfig c = config("many*.sas7bdat");
  c.study.data_start_year = 2015;
  std::string one_thread;
  {
    // The limit holds only while this object lives. The block ends it before the second build,
    // which then runs with the usual number of threads.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    ASSERT_TRUE(build_cohort_base(c, out, &universe));
    one_thread = read_text(out / "core/cohort_base.arrow");
  }
  ASSERT_TRUE(build_cohort_base(c, out, &universe));
  EXPECT_EQ(read_text(out / "core/cohort_base.arrow"), one_thread);
  // Two empty or nearly empty tables would also be equal; the size shows that real data was
  // compared.
  EXPECT_GT(one_thread.size(), 100000u);
}

TEST_F(CohortBaseStep, OneFileOrSequentialWithOverlap) {
  ingest_flow_testing::CapturedLog log;
  PipelineConfig c = config("bef2019.sas7bdat");
  // The configured date takes the place of the 2019-01-01 that the file name would give, and it
  // reaches both the reported result and every row.
  c.cohort.bef->reference_date = "2019-12-31";
  auto single = build_cohort_base(c, out, &universe);
  ASSERT_TRUE(single) << single.error().to_string();
  // Of 300 persons, 37 runs of eight give 37 * 6 = 222, and 296 to 299 add four. A single file
  // yields the table alone, without the two diagnostics files.
  EXPECT_EQ(**single, (CohortBaseOutputs{{"cohort_base.arrow"}, "2019-12-31", 226, {}}));  // ages 0 to 5
  EXPECT_EQ(files_left(), std::vector<std::string>{"core/cohort_base.arrow"});
  EXPECT_EQ(rows().front().reference_date, 2019y / 12 / 31);

  PipelineConfig overlap = config();
  // The overlap needs the person set of the snapshot before, so the step gives up the requested
  // parallel build, says so in the log and reads the files one after another.
  overlap.cohort.bef->snapshot_overlap_qc = true;
  auto sequential = build_cohort_base(overlap, out, &universe);
  ASSERT_TRUE(sequential) << sequential.error().to_string();
  const std::string qc = read_text(out / "diagnostics/bef_snapshot_qc.csv");
  // 2020 keeps persons 100..399 of ages 0 to 5; 2019 kept 0..299: 150 of them are in both.
  EXPECT_NE(qc.find(",,,,0,0\nbef202012.sas7bdat,"), std::string::npos) << qc;
  // Shared persons lie in 100 to 299: 100 and 101, then 24 runs of six from 104 to 295, then 296
  // to 299, so 2 + 144 + 4 = 150. The later snapshot keeps 2 + 222 = 224 persons, the second
  // denominator.
  EXPECT_NE(qc.find(fmt::format(",150,{},{},0,0\n", 150.0 / 226.0, 150.0 / 224.0)), std::string::npos) << qc;
  EXPECT_NE(
      log.text().find(" WARN bef.parallel_snapshots requested but snapshot_overlap_qc=true; running sequentially"),
      std::string::npos);
}

TEST_F(CohortBaseStep, BlankIdentifiersAreCountedAsMissingPerSnapshot) {
  // Rows without a person number cannot join the cohort; they are the snapshot's missing_pnr,
  // warned once naming the file, in the parallel and the sequential build alike.
  const std::vector<ingest_test::SasCol> cols = {{"PNR", true, 10}, {"ALDER"}, {"KOEN"}};
  // An empty text and one of spaces are both blank person numbers, so two of the four rows are
  // dropped.
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef2019.sas7bdat", cols,
                                     {{std::string("0000000001"), 1.0, 1.0},
                                      {std::string(""), 1.0, 1.0},
                                      {std::string("   "), 1.0, 2.0},
                                      {std::string("0000000004"), 1.0, 2.0}}));
  const std::string file = (dir / "bef2019.sas7bdat").string();
  for (const bool parallel : {true, false}) {
    ingest_flow_testing::CapturedLog log;
    PipelineConfig cfg = config();
    cfg.cohort.bef->parallel_snapshots = parallel;
    auto built = build_cohort_base(cfg, out, &universe);
    ASSERT_TRUE(built && *built) << parallel;
    const std::string qc = read_text(out / "diagnostics/bef_snapshot_qc.csv");
    const std::string header = qc.substr(0, qc.find('\n'));
    std::size_t column = 0;
    // The commas before the heading give the column's index, and skipping that many commas in the
    // data row lands on the same column. With three commas ahead, three hops reach the fourth
    // field. This relies on no field holding a comma itself.
    for (std::size_t at = 0; at < header.find("missing_pnr"); ++at) column += header[at] == ',' ? 1 : 0;
    const std::size_t row = qc.find("\nbef2019.sas7bdat,");
    ASSERT_NE(row, std::string::npos) << qc;
    std::size_t field = row + 1;
    for (std::size_t k = 0; k < column; ++k) field = qc.find(',', field) + 1;
    EXPECT_EQ(qc.substr(field, qc.find_first_of(",\n", field) - field), "2") << qc;
    const std::string warning = "BEF file " + file + ": 2 row(s) dropped for a blank person number (missing_pnr)";
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
    // The first and the last occurrence being the same means the warning was logged exactly once,
    // not once for each dropped row.
    EXPECT_EQ(log.text().find(warning), log.text().rfind(warning));
  }
}

TEST_F(CohortBaseStep, IdentifiersThatAreNoPersonNumberAreCountedPerSnapshot) {
  // A letter in the number, and one digit short: both rows are dropped and counted in the file's
  // QC row, whether or not the universe would have kept them; the other snapshots say nothing.
  const std::vector<ingest_test::SasCol> cols =
      with_cohort_columns({{"PNR", true, 10}, {"ALDER"}, {"KOEN"}, {"KOM", true, 8}, {"MOR_ID", true, 8}});
  ASSERT_TRUE(ingest_test::write_sas(dir / "bef2019.sas7bdat", cols,
                                     {{std::string("0000000001"), 1.0, 1.0, std::string("k"), std::string("m")},
                                      {std::string("00000A0002"), 1.0, 1.0, std::string("k"), std::string("m")},
                                      {std::string("000000003"), 1.0, 2.0, std::string("k"), std::string("m")},
                                      {std::string("0000000004"), 1.0, 2.0, std::string("k"), std::string("m")}}));
  // With the malformed number in the universe, only the check of its form can drop the row.
  // Otherwise the universe filter would remove it too and hide a check that does nothing.
  universe.insert("00000A0002");
  const std::string file = (dir / "bef2019.sas7bdat").string();
  // One entry covers both kinds of bad number and carries the count and the full path, so the
  // figure can be traced to its file.
  const cohort_builder_common::InputFileCounts expected = {{"bef", "invalid_person_id", 2, file}};
  struct Case {
    std::string what;
    std::function<void(PipelineConfig&)> change;
  };
  const std::vector<Case> cases = {
      {"parallel", [](PipelineConfig&) {}},
      {"sequential", [](PipelineConfig& c) { c.cohort.bef->parallel_snapshots = false; }},
      {"one file",
       [&](PipelineConfig& c) {
         // The configured date lies in 2019 as well, so the filter by year below works for this
         // case as it does for the two builds over several files.
         c.cohort.bef->source_path = file;
         c.cohort.bef->reference_date = "2019-12-31";
       }},
  };
  for (const Case& c : cases) {
    ingest_flow_testing::CapturedLog log;
    PipelineConfig cfg = config();
    cfg.cohort.age_at_dx_max = 3;
    c.change(cfg);
    auto built = build_cohort_base(cfg, out, &universe);
    ASSERT_TRUE(built && *built) << c.what;
    EXPECT_EQ((*built)->file_counts, expected) << c.what;
    std::vector<std::string> ids;
    for (const auto& r : rows()) {
      // The December 2020 snapshot is in the same table for the first two cases, so its rows are
      // set aside by year.
      if (r.reference_date.year() == 2019y) ids.push_back(r.person_id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"0000000001", "0000000004"})) << c.what;
    const std::string text = log.text();
    const std::string warning =
        "BEF file " + file + ": 2 row(s) dropped for a person number that is not 10 digits (invalid_person_id)";
    EXPECT_NE(text.find(warning), std::string::npos) << c.what << ": " << text;
    // The level stands at the start of the line, so the search goes back from the message to the
    // preceding line break. If the warning is on the first line there is none, and the text is
    // taken from position 0.
    const auto line_start = text.rfind('\n', text.find(warning));
    EXPECT_EQ(text.substr(line_start == std::string::npos ? 0 : line_start + 1, 7), "T  WARN") << c.what;
    EXPECT_EQ(text.find(warning), text.rfind(warning)) << c.what;
    // A snapshot with nothing to report must not be mentioned in a message of this kind at all.
    EXPECT_EQ(text.find("BEF file " + (dir / "bef202012.sas7bdat").string()), std::string::npos) << c.what;
  }
}

// A snapshot among several is dated by its name: a file whose name carries no date (a backup, a
// renamed year) is passed over with a warning naming it and a QC row, in the parallel and the
// sequential build alike. One file alone takes the configured reference_date and is read.
TEST_F(CohortBaseStep, AFileWithoutADateInItsNameIsWarnedAndCounted) {
  // The backup holds persons 500 to 799, all of them in the universe and in none of the dated
  // snapshots, so any row leaking from it would be noticed.
  write_snapshot(dir / "bef_backup.sas7bdat", 300, 500);
  const std::string file = (dir / "bef_backup.sas7bdat").string();
  for (const bool parallel : {true, false}) {
    SCOPED_TRACE(parallel ? "parallel" : "sequential");
    ingest_flow_testing::CapturedLog log("warn");
    PipelineConfig c = config();
    c.cohort.bef->parallel_snapshots = parallel;
    auto built = build_cohort_base(c, out, &universe);
    ASSERT_TRUE(built && *built) << built.error().to_string();
    EXPECT_EQ((*built)->file_counts, (cohort_builder_common::InputFileCounts{{"bef", "undated_file", 1, file}}));
    // The captured lines are compared as a whole list, so any further warning, or this one given
    // twice, fails the test.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{" WARN BEF file " + file +
                                        " is not read: its name carries no snapshot date (befYYYY, befYYYYMM, "
                                        "befYYYYMMDD, YYYY, YYYYMM or YYYYMMDD) (undated_file)"}));
    // Its persons (500 and on) are in no snapshot read.
    for (const auto& r : rows()) EXPECT_LT(r.person_id, "0000000500");
  }
  ingest_flow_testing::CapturedLog log("warn");
  // The pattern now matches this one file, and its configured date makes a date in the name
  // unnecessary. The same file is read with no warning and no count.
  PipelineConfig one = config("bef_backup.sas7bdat");
  one.cohort.bef->reference_date = "2020-12-31";
  auto single = build_cohort_base(one, out, &universe);
  ASSERT_TRUE(single && *single) << single.error().to_string();
  EXPECT_TRUE((*single)->file_counts.empty());
  EXPECT_EQ(log.text(), "");
}

// What a failure leaves behind depends on how far the step got: once the output was begun, the
// earlier table is gone too, while a failure in finding or choosing the files leaves it in place.
TEST_F(CohortBaseStep, AFailedBuildLeavesNoTable) {
  struct Case {
    std::string what;
    std::function<void(PipelineConfig&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The snapshot is named: the source has one file a year.
      {"damaged snapshot, parallel", [](PipelineConfig&) {},
       "failed to read BEF SAS7BDAT: " + (dir / "bef2021.sas7bdat").string() + ": sas7bdat error"},
      {"damaged snapshot, sequential", [](PipelineConfig& c) { c.cohort.bef->parallel_snapshots = false; },
       "failed to read BEF SAS7BDAT: " + (dir / "bef2021.sas7bdat").string() + ": sas7bdat error"},
      {"csv form refused", [](PipelineConfig& c) { c.cohort.bef->source_format = study_config::BefSourceFormat::Csv; },
       "invalid BEF reference date: BEF CSV ingestion not yet implemented"},
      {"no file", [&](PipelineConfig& c) { c.cohort.bef->source_path = (dir / "none*.sas7bdat").string(); },
       "BEF source_path did not match any SAS7BDAT files"},
      {"outside the years", [](PipelineConfig& c) { c.study.data_start_year = 2030, c.study.data_end_year = 2031; },
       "BEF source_path had no files within the study year range"},
  };
  for (const Case& c : cases) {
    // Each case starts from a leftover table, so a build that removes it can be told from one that
    // never touched it.
    write_text(out / "core/cohort_base.arrow", "a table of an earlier run");
    write_snapshot(dir / "bef2021.sas7bdat", 3000);
    // Cutting 3000 bytes off the end damages the snapshot. It has to be written afresh in each
    // round, or the cuts would add up. Its name matches the default pattern and lies within the
    // study years, so the first two cases come upon it.
    fs::resize_file(dir / "bef2021.sas7bdat", fs::file_size(dir / "bef2021.sas7bdat") - 3000);
    PipelineConfig cfg = config();
    c.change(cfg);
    auto built = build_cohort_base(cfg, out, &universe);
    ASSERT_FALSE(built) << c.what;
    // Only the beginning of the message is fixed, which leaves room for further detail after it.
    EXPECT_TRUE(built.error().to_string().starts_with(c.error)) << c.what << ": " << built.error().to_string();
    // The expectation is read from the case's description, so renaming a case that starts with
    // "damaged" or "csv" changes what is checked.
    const bool opened = c.what.starts_with("damaged") || c.what.starts_with("csv");
    EXPECT_EQ(files_left(), opened ? std::vector<std::string>{} : std::vector<std::string>{"core/cohort_base.arrow"})
        << c.what;
  }
}

TEST_F(CohortBaseStep, LoaderHandsTheUniverseOverAndReadsTheCohortBack) {
  PipelineConfig c = config();
  c.pipeline.emplace();
  // Only the cohort_base step is listed, so no universe has been built when it runs. The loader
  // must pass on the step's own error unchanged and write no table.
  c.pipeline->steps = {"cohort_base"};
  c.report.output_dir = out.string();
  ingest_flow_testing::CapturedLog log;
  auto without_population = run_prematch_steps(c, out);
  ASSERT_FALSE(without_population);
  EXPECT_EQ(without_population.error().to_string(),
            "invalid config for population_files: cohort_base requires a non-empty population universe; configure "
            "and run population_files first");
  EXPECT_FALSE(fs::exists(out / "core/cohort_base.arrow"));
}

}  // namespace
