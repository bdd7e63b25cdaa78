// The death and migration steps, their register file readers and the censoring walk, on small
// SAS7BDAT files written by ReadStat and CSV files written here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_ingest/tests/fixtures.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/vital/censoring.hpp"
#include "ingest_flow/vital/dod/dod_step.hpp"
#include "ingest_flow/vital/register_files.hpp"
#include "ingest_flow/vital/vnds/vnds_step.hpp"
#include "study_reporting/arrow/cohort_base.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
namespace iv = ingest_flow::vital;
using cohort_builder_censoring::CensorReason;
using cohort_builder_domain::MigrationEventType;
using cohort_builder_domain::VndsCodeCount;
using cohort_builder_domain::VndsPersonSummary;
using cohort_builder_domain::VndsRecord;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::SasCol;
using ingest_test::SasRow;
using std::nullopt;
using std::string;
using study_config::RegisterLoadError;
using Date = std::chrono::year_month_day;

Date ymd(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// A row's cells are matched to these columns by position, so dod_row must keep the order person,
// date, age. The age column gives only its name and takes the remaining SasCol fields from their
// defaults.
const std::vector<SasCol> kDodCols = {{"PNR", true, 12}, {"DODDATO", false, 8, "DATE9"}, {"ALDER_HAEND"}};
const std::vector<SasCol> kVndsCols = {{"PNR", true, 12}, {"HAEND_DATO", false, 8, "DATE9"}, {"INDUD_KODE", true, 4}};

// ReadStat's writer after the folders it needs.
bool sas_file(const fs::path& path, const std::vector<SasCol>& cols, const std::vector<SasRow>& rows) {
  fs::create_directories(path.parent_path());
  return ingest_test::write_sas(path, cols, rows);
}

// A row without a date also lacks the age, so in the written CSV such a person shows blank fields
// after the identifier ("2,,,,"). A dated row has the age 40.0, which the step writes as 40; the
// expected files below depend on that number.
SasRow dod_row(const string& pnr, std::optional<Date> d) {
  if (!d) return {pnr, Missing{}, Missing{}};
  return {pnr,
          sas_days(static_cast<int>(d->year()), static_cast<unsigned>(d->month()), static_cast<unsigned>(d->day())),
          40.0};
}

// The format left out is the value-initialised enumerator, which the tests use with paths of
// .sas7bdat files. The CSV form has to be passed explicitly, and its path is then a folder rather
// than a file.
study_config::DodConfig dod_section(const fs::path& spec, study_config::RegisterSourceFormat format = {}) {
  return {spec.string(), format};
}

study_config::VndsConfig vnds_section(const fs::path& spec) {
  study_config::VndsConfig v;
  v.source_path = spec.string();
  v.immigration_codes = {"I"};
  v.emigration_codes = {"U"};
  return v;
}

// Sets just the three fields the migration rules are tested on; the rest of the record keeps its
// defaults. An absent code (nullopt) and a blank one (" ") are different inputs here and are
// counted under different names by the unmapped code count.
VndsRecord event(const string& person, std::optional<Date> date, std::optional<string> code) {
  VndsRecord r;
  r.person_id = person;
  r.event_date = date;
  r.event_code = std::move(code);
  return r;
}

// Groups the records by person and keeps the order in which they are listed, without sorting by
// date. Tests rely on this to feed events out of date order and to fix which of two events on the
// same day comes first. A person without records gets no entry at all, which is how the "no
// events" case reaches the code.
iv::MigrationEvents events_of(const std::vector<VndsRecord>& records) {
  iv::MigrationEvents out;
  for (const VndsRecord& r : records) out[r.person_id].push_back(r);
  return out;
}

// Listed in upper case, yet events written "u" are expected to count as emigrations, so the
// comparison with these lists must ignore the case of the letters.
const std::vector<string> kImmigration = {"I"};
const std::vector<string> kEmigration = {"U"};

TEST(RegisterCells, DatesAndIntegersOfTheCsvForm) {
  struct DateCase {
    std::optional<std::string_view> text;
    std::optional<Date> want;
  };
  // Accepted is a year-first date, with dashes or as eight digits, with blanks around it ignored
  // and one-digit months and days allowed. Anything else gives an absent value instead of an
  // error: day-first order, a time after the date, nine digits, or a date such as 2019-02-30 that
  // has the right form but is not in the calendar.
  for (const DateCase& c : std::vector<DateCase>{{"2019-03-07", ymd(2019, 3, 7)},
                                                 {"  20190307 ", ymd(2019, 3, 7)},
                                                 {"2019-3-7", ymd(2019, 3, 7)},
                                                 {"07-03-2019", nullopt},
                                                 {"2019-03-07 10:00:00", nullopt},
                                                 {"2019-02-30", nullopt},
                                                 {"201903071", nullopt},
                                                 {"   ", nullopt},
                                                 {nullopt, nullopt}}) {
    EXPECT_EQ(iv::parse_register_date(c.text), c.want) << c.text.value_or("(absent)");
  }
  struct IntCase {
    std::optional<std::string_view> text;
    std::optional<std::int32_t> want;
  };
  // The limits are those of a 32-bit signed integer: -2147483648 is read, while 2147483648, one
  // above the largest value, is absent and does not wrap round to a negative number. A sign
  // without digits, a fraction and a country code such as DK are absent too.
  for (const IntCase& c : std::vector<IntCase>{{"5100", 5100},
                                               {"  -7 ", -7},
                                               {"+12", 12},
                                               {"-2147483648", INT32_MIN},
                                               {"DK", nullopt},
                                               {"99999999999", nullopt},
                                               {"2147483648", nullopt},
                                               {"-", nullopt},
                                               {"1.5", nullopt},
                                               {"", nullopt}}) {
    EXPECT_EQ(iv::parse_register_int(c.text), c.want) << c.text.value_or("(absent)");
  }
}

TEST(RegisterCsvFiles, RowsFieldsFiltersAndYearWindow) {
  const fs::path dir = scratch_dir("csv_files");
  // Each row shows a separate rule. The second has a blank person number and is dropped. The third
  // keeps the leading blank of " 0101" but reads the blank code as absent and "-7 " as -7. The
  // fourth keeps the blanks inside the quoted " U ", while its day-first date and the DK in a
  // number column become absent without failing the file.
  write_text(dir / "vnds_2001.csv",
             "PNR,HAEND_DATO,INDUD_KODE,INDUD_LAND,CPRTJEK\n"
             "1,2019-03-07,I,5100,\n"
             "   ,2019-03-07,I,5100,\n"
             " 0101,20190307,  ,-7 ,  \n"
             "2,07-03-2019,\" U \",DK,x\n");
  // The year in the file name decides whether a file belongs to the study, here 1994 to 2024, so
  // 2030 is skipped. A name without a year, such as vnds.csv, is read whatever the window is, and
  // notes.txt is passed over because it is no CSV file.
  write_text(dir / "vnds_2030.csv", "PNR\n3\n");
  write_text(dir / "vnds.csv", "INDUD_KODE,PNR\nU,4\n");
  write_text(dir / "notes.txt", "PNR\n5\n");
  study_config::PipelineConfig config;
  config.study.data_start_year = 1994;
  config.study.data_end_year = 2024;

  ingest_flow_testing::CapturedLog log;
  auto got = iv::read_register_csv_files<iv::VndsRegisterFiles>(config, dir.string(), nullptr);
  // One record from vnds.csv and three of the four rows of vnds_2001.csv make the four expected.
  ASSERT_TRUE(got) << got.error().to_string();
  // vnds.csv sorts before vnds_2001.csv; vnds_2030.csv lies after the data years.
  ASSERT_EQ(got->size(), 4u);
  // This file has its columns in another order and lacks the date, so the match proves that
  // columns are found by their header names and that a missing optional column leaves its field
  // absent.
  EXPECT_EQ((*got)[0], (VndsRecord{"4", nullopt, string("U"), nullopt, nullopt, nullopt}));
  EXPECT_EQ((*got)[1], (VndsRecord{"1", ymd(2019, 3, 7), string("I"), 5100, nullopt, nullopt}));
  EXPECT_EQ((*got)[2], (VndsRecord{" 0101", ymd(2019, 3, 7), nullopt, -7, nullopt, nullopt}));
  EXPECT_EQ((*got)[3], (VndsRecord{"2", nullopt, string(" U "), nullopt, string("x"), nullopt}));
  EXPECT_THAT(log.text(), HasSubstr("Skipped VNDS CSV files outside study year range skipped=1"));
  EXPECT_THAT(log.text(), HasSubstr("Reading VNDS CSV file file="));

  // The person filter compares identifiers as written; an empty set keeps nothing.
  const cohort_builder_common::PersonIdSet persons{"0101", " 0101", "4"};
  // The set holds both "0101" and " 0101", but the file has only the second. Two records, not
  // three, therefore show that neither side is trimmed before the comparison.
  auto filtered = iv::read_register_csv_files<iv::VndsRegisterFiles>(config, dir.string(), &persons);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 2u);
  EXPECT_EQ((*filtered)[1].person_id, " 0101");
  const cohort_builder_common::PersonIdSet none;
  // A null pointer and an empty set mean opposite things: null switches the filter off and reads
  // everyone, an empty set matches nobody. Callers must not turn one into the other.
  EXPECT_TRUE(iv::read_register_csv_files<iv::VndsRegisterFiles>(config, dir.string(), &none)->empty());
}

TEST(RegisterCsvFiles, DodColumnsAndFailures) {
  const fs::path dir = scratch_dir("csv_dod");
  // The second row ends in an empty date. It must still give a record, since a person in the death
  // register without a date is kept and counted as a row.
  write_text(dir / "ok" / "dod.csv", "PNR,DODDATO\n1,2019-03-07\n2,\n");
  study_config::PipelineConfig config;
  auto ok = iv::read_register_csv_files<iv::DodRegisterFiles>(config, (dir / "ok").string(), nullptr);
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], (iv::DodRecord{"1", ymd(2019, 3, 7), nullopt, nullopt, nullopt}));
  EXPECT_EQ((*ok)[1], (iv::DodRecord{"2", nullopt, nullopt, nullopt, nullopt}));

  struct Case {
    string name;
    string text;
    string want;
  };
  // Three kinds of fault end the read: no person number column, a fraction in the age, and a row
  // longer than its header. The age column is thus stricter than the country column of the other
  // register, where a value that is no number merely becomes absent.
  for (const Case& c : std::vector<Case>{
           {"no_pnr", "DODDATO\n2019-03-07\n", "missing field `PNR`"},
           {"fraction", "PNR,ALDER_HAEND\n1,12.5\n", "field 1: invalid digit found in string"},
           {"ragged", "PNR,DODDATO\n1,2019-01-01,x\n", "found record with 3 fields"},
       }) {
    const fs::path bad = dir / c.name;
    // This file reads well and sorts before the bad one, so the test shows that one failing file
    // fails the whole read and that the error names b.csv rather than the first file of the
    // folder.
    write_text(bad / "a.csv", "PNR\n1\n");
    write_text(bad / "b.csv", c.text);
    auto got = iv::read_register_csv_files<iv::DodRegisterFiles>(config, bad.string(), nullptr);
    ASSERT_FALSE(got) << c.name;
    // The failing file among several is named, and the form it was read in.
    EXPECT_EQ(got.error().to_string().rfind("failed to read DOD CSV: " + (bad / "b.csv").string() + ": CSV ", 0), 0u)
        << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(c.want), string::npos) << got.error().to_string();
  }
}

TEST(RegisterCsvFiles, DatesThatAreNoDatesAreCountedAndTheirFileNamedOnce) {
  const fs::path dir = scratch_dir("csv_dod_invalid_dates");
  write_text(dir / "dod2019.csv", "PNR,DODDATO\n1,2019-03-07\n2,31-12-2019\n3,\n4,ukendt dato\n");
  write_text(dir / "dod2020.csv", "PNR,DODDATO\n5,20200102\n");
  study_config::PipelineConfig config;
  std::uint64_t invalid = 0;
  // Capturing from "warn" up leaves out the informational line written for each file read, so that
  // the complete list of lines can be compared below.
  ingest_flow_testing::CapturedLog log("warn");
  auto got = iv::read_register_csv_files<iv::DodRegisterFiles>(config, dir.string(), nullptr, &invalid);
  ASSERT_TRUE(got) << got.error().to_string();
  // Rows whose date cannot be read stay in the result: four from the first file and one from the
  // second. An unreadable date costs the date, not the record.
  ASSERT_EQ(got->size(), 5u);
  EXPECT_FALSE((*got)[1].death_date);  // read as absent, as before
  // The two are "31-12-2019", a day-first date, and "ukendt dato", plain text. Person 3 has an
  // empty cell and is left out of the count, and 20200102 in the other file is a valid form, so
  // that file gets no warning.
  EXPECT_EQ(invalid, 2u);              // the blank one is missing, not invalid
  EXPECT_EQ(log.lines(), std::vector<string>{" WARN DOD file " + (dir / "dod2019.csv").string() +
                                             ": 2 date value(s) that are no date were read as missing "
                                             "(invalid_date)"});
}

TEST(RegisterCsvFiles, AZeroByteFileIsRefusedAndAHeaderOnlyFileCountedOnce) {
  const fs::path dir = scratch_dir("csv_vital_empty");
  study_config::PipelineConfig config;
  // The file before the empty one is complete, yet the read must fail: a file of 0 bytes is an
  // error, unlike a file that has its header and no rows, which the second half of the test
  // accepts.
  write_text(dir / "zero" / "dod2019.csv", "PNR,DODDATO\n1,2019-03-07\n");
  write_text(dir / "zero" / "dod2020.csv", "");
  auto refused = iv::read_register_csv_files<iv::DodRegisterFiles>(config, (dir / "zero").string(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string().rfind("failed to read DOD CSV: ", 0), 0u) << refused.error().to_string();
  EXPECT_NE(refused.error().to_string().find((dir / "zero" / "dod2020.csv").string() +
                                             ": the file is empty (0 bytes); a register file has at least a header"),
            string::npos)
      << refused.error().to_string();

  write_text(dir / "header" / "vnds2019.csv", "PNR,HAEND_DATO,INDUD_KODE\n");
  write_text(dir / "header" / "vnds2020.csv", "PNR,HAEND_DATO,INDUD_KODE\n1,2020-01-02,U\n");
  cohort_builder_common::InputFileCounts counts;
  ingest_flow_testing::CapturedLog log("warn");
  // The fourth argument, left null here, is the counter for invalid dates; the fifth collects the
  // findings per file. Leaving the counter out must not disturb the collection of the findings.
  auto read =
      iv::read_register_csv_files<iv::VndsRegisterFiles>(config, (dir / "header").string(), nullptr, nullptr, &counts);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->size(), 1u);
  const string empty = (dir / "header" / "vnds2019.csv").string();
  // The fields are the register, the kind of finding, the count and the file. The second file has
  // a record and adds no entry, so exactly one is expected.
  EXPECT_EQ(counts, (cohort_builder_common::InputFileCounts{{"vnds", "empty_file", 1, empty}}));
  EXPECT_EQ(log.lines(),
            std::vector<string>{" WARN VNDS file " + empty + " has no records and is read as empty (empty_file)"});
}

// Both forms of a register count, per file, the rows dropped for a blank person number and name a
// file without a column the censoring depends on: one QC row each, one warning each per file, a
// clean file says nothing.
TEST(RegisterFiles, BlankPersonNumbersAndMissingColumnsAreCountedPerFileInBothForms) {
  const fs::path dir = scratch_dir("vital_blank_and_columns");
  // Of the four rows, the empty and the blank person number are dropped, leaving persons 1 and 2;
  // with person 3 of the second file that makes the three records expected below. The missing
  // HAEND_DATO column does not fail the read; it leaves the events without dates.
  write_text(dir / "csv" / "vnds2019.csv", "PNR,INDUD_KODE\n1,U\n,I\n  ,U\n2,I\n");
  write_text(dir / "csv" / "vnds2020.csv", "PNR,HAEND_DATO,INDUD_KODE\n3,2020-01-02,U\n");
  // The same four rows as in the CSV file, with an empty and a blank person number in the middle,
  // so that both readers can be held to one set of expected counts.
  ASSERT_TRUE(sas_file(dir / "sas" / "VNDS2019.sas7bdat", {{"PNR", true, 12}, {"INDUD_KODE", true, 2}},
                       {{string("1"), string("U")}, {string(""), string("I")}, {string("   "), string("U")},
                        {string("2"), string("I")}}));
  ASSERT_TRUE(sas_file(dir / "sas" / "VNDS2020.sas7bdat", kVndsCols, {{string("3"), sas_days(2020, 1, 2), string("U")}}));
  study_config::PipelineConfig config;
  struct Case {
    string form;
    // Gives the two readers one signature. They differ in what they are told to read: the CSV
    // reader takes a folder, the SAS reader a file pattern.
    std::function<iv::RegisterRecords<iv::VndsRegisterFiles>(cohort_builder_common::InputFileCounts&)> read;
    string first;  // the file with findings
  };
  const std::vector<Case> cases = {
      {"CSV",
       [&](cohort_builder_common::InputFileCounts& c) {
         return iv::read_register_csv_files<iv::VndsRegisterFiles>(config, (dir / "csv").string(), nullptr, nullptr,
                                                                   &c);
       },
       (dir / "csv" / "vnds2019.csv").string()},
      {"SAS7BDAT",
       [&](cohort_builder_common::InputFileCounts& c) {
         return iv::read_register_files_parallel<iv::VndsRegisterFiles>(
             config, (dir / "sas" / "VNDS*.sas7bdat").string(), nullptr, nullptr, &c);
       },
       (dir / "sas" / "VNDS2019.sas7bdat").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    cohort_builder_common::InputFileCounts counts;
    ingest_flow_testing::CapturedLog log("warn");
    auto read = c.read(counts);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->size(), 3u);
    // The first entry counts rows, two of them, and the second counts the file once for its
    // missing column. The order of the entries is part of the comparison, as is that of the
    // warnings checked below.
    EXPECT_EQ(counts, (cohort_builder_common::InputFileCounts{{"vnds", "missing_person", 2, c.first},
                                                              {"vnds", "missing_column_haend_dato", 1, c.first}}));
    const std::vector<string> lines = log.lines();
    // Both lines must concern the first file; a third line would mean that the complete file of
    // 2020 had been reported as well.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], " WARN VNDS file " + c.first + ": 2 row(s) dropped for a blank person number (missing_person)");
    EXPECT_THAT(lines[1], HasSubstr(" WARN VNDS file " + c.first +
                                    " lacks columns its results depend on: no HAEND_DATO: no event has a date"));
  }
}

TEST(RegisterFilesParallel, FileOrderPersonFilterAndTheFailingFile) {
  const fs::path dir = scratch_dir("parallel_files");
  // Many files so that tasks finish out of order; the result keeps the list order.
  for (int f = 0; f < 12; ++f) {
    std::vector<SasRow> rows;
    // Earlier files are longer: file 0 has 600 rows and file 11 has 50, so later tasks tend to
    // finish first. Identifiers start at 10000 times the file number, and since no file has more
    // than 600 rows, the ranges do not overlap and an identifier tells which file it came from.
    for (int r = 0; r < 50 * (12 - f); ++r) rows.push_back(dod_row(std::to_string(f * 10000 + r), ymd(2020, 1, 1)));
    // The number is padded to two digits so that the order by name equals the order by number;
    // without it DOD10 would sort before DOD2 and the expected list would be wrong.
    ASSERT_TRUE(sas_file(dir / "ok" / fmt::format("DOD{:02}.sas7bdat", f), kDodCols, rows));
  }
  study_config::PipelineConfig config;
  auto all =
      iv::read_register_files_parallel<iv::DodRegisterFiles>(config, (dir / "ok" / "DOD*.sas7bdat").string(), nullptr);
  ASSERT_TRUE(all) << all.error().to_string();
  std::vector<string> want;
  for (int f = 0; f < 12; ++f) {
    for (int r = 0; r < 50 * (12 - f); ++r) want.push_back(std::to_string(f * 10000 + r));
  }
  ASSERT_EQ(all->size(), want.size());
  // Stops at the first difference, since one misplaced file would otherwise report hundreds of
  // mismatches. The size is asserted before the loop, so the index stays within both lists.
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*all)[i].person_id, want[i]) << i;

  const cohort_builder_common::PersonIdSet persons{"5", "110000"};
  auto some =
      iv::read_register_files_parallel<iv::DodRegisterFiles>(config, (dir / "ok" / "DOD*.sas7bdat").string(), &persons);
  ASSERT_TRUE(some);
  // Person 5 is in the first file and person 110000 is the first row of the last one (11 times
  // 10000). The filter must therefore work in files at both ends of the list, and the file order
  // must survive it.
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].person_id, "5");
  EXPECT_EQ((*some)[1].person_id, "110000");

  // No file: an empty list.
  auto nothing =
      iv::read_register_files_parallel<iv::VndsRegisterFiles>(config, (dir / "none*.sas7bdat").string(), nullptr);
  // A pattern that matches no file is a success with no records, not an error, so a caller has to
  // tell the two apart by the size of the result.
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // The second file lacks PNR: the register's kind with the reader's text naming the file, nothing
  // of the first.
  ASSERT_TRUE(sas_file(dir / "bad" / "VNDS1.sas7bdat", kVndsCols, {{string("1"), Missing{}, string("I")}}));
  ASSERT_TRUE(sas_file(dir / "bad" / "VNDS2.sas7bdat", {{"ID", true, 4}}, {{string("1")}}));
  auto bad = iv::read_register_files_parallel<iv::VndsRegisterFiles>(config, (dir / "bad" / "VNDS*.sas7bdat").string(),
                                                                     nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "failed to read VNDS SAS7BDAT: " + (dir / "bad" / "VNDS2.sas7bdat").string() +
                                         ": missing required VNDS column: PNR");
}

TEST(DodStep, DeathDatesOutputsAndCounts) {
  const fs::path dir = scratch_dir("dod_step");
  // Person 1 has three dates, and the earliest, 2019-04-30, stands neither first nor last, so
  // taking the first or the last row would give a wrong death date. Person 2 has no date and tests
  // that such a row is counted without giving a death date.
  ASSERT_TRUE(sas_file(dir / "in" / "DOD2019.sas7bdat", kDodCols,
                       {dod_row("1", ymd(2019, 5, 1)), dod_row("1", ymd(2019, 4, 30)), dod_row("2", nullopt),
                        dod_row("3", ymd(2018, 1, 2)), dod_row("1", ymd(2019, 6, 1))}));
  // Only the identifier and the primary cause are present. The step must write the full set of
  // cause columns all the same and leave the missing ones blank.
  ASSERT_TRUE(sas_file(dir / "in" / "DODSAARS.sas7bdat", {{"PNR", true, 12}, {"C_DOD1", true, 8}},
                       {{string("1"), string("DI219")}, {string("4"), string("DX599")}}));
  const fs::path out = dir / "out";
  study_config::PipelineConfig config;
  config.cohort.dod = dod_section(dir / "in" / "DOD2019.sas7bdat");
  config.cohort.dodsaars = study_config::DodsaarsConfig{(dir / "in" / "DODSAARS.sas7bdat").string(), {}};

  auto got = iv::run_dod_step(config, out, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  const iv::DodStepOutcome& o = **got;
  EXPECT_EQ(o.outputs, (std::vector<string>{"dod_deaths.csv", "dodsaars_causes.csv"}));
  // Counts the rows read, not the persons: three rows of person 1 and one each of persons 2 and 3.
  // The map of death dates has two entries, as it holds one date per person and leaves out person
  // 2.
  EXPECT_EQ(o.total_deaths, 5u);
  EXPECT_EQ(o.total_cause_rows, 2u);
  EXPECT_EQ(o.death_dates, (iv::DeathDates{{"1", ymd(2019, 4, 30)}, {"3", ymd(2018, 1, 2)}}));
  // The file holds the rows as they were read, in file order and with repeated persons; the choice
  // of the earliest date affects the returned map and not this file.
  EXPECT_EQ(read_text(out / "diagnostics" / "dod_deaths.csv"),
            "person_id,death_date,age_at_death,cpr_check,cpr_type\n"
            "1,2019-05-01,40,,\n1,2019-04-30,40,,\n2,,,,\n3,2018-01-02,40,,\n1,2019-06-01,40,,\n");
  EXPECT_EQ(read_text(out / "diagnostics" / "dodsaars_causes.csv"),
            "person_id,death_date,cause_primary,cause_secondary_1,cause_secondary_2,cause_secondary_3,cause_manner,"
            "cpr_check,cpr_type\n1,,DI219,,,,,,\n4,,DX599,,,,,,\n");

  // The person filter reaches the reader.
  const cohort_builder_common::PersonIdSet persons{"3"};
  auto filtered = iv::run_dod_step(config, dir / "out_filtered", &persons);
  ASSERT_TRUE(filtered && filtered->has_value());
  // The filter applies to both registers: person 3 has one death row and does not occur among the
  // causes, which leaves no cause rows.
  EXPECT_EQ((*filtered)->total_deaths, 1u);
  EXPECT_EQ((*filtered)->total_cause_rows, 0u);
}

TEST(DodStep, ConfigurationCases) {
  const fs::path dir = scratch_dir("dod_cases");
  ASSERT_TRUE(sas_file(dir / "in" / "DOD.sas7bdat", kDodCols, {dod_row("1", ymd(2019, 5, 1))}));
  ASSERT_TRUE(sas_file(dir / "in" / "EMPTY.sas7bdat", kDodCols, {}));
  // The person number alone is enough for a cause record, so this file counts as one cause row
  // although no cause is given.
  ASSERT_TRUE(sas_file(dir / "in" / "SAARS.sas7bdat", {{"PNR", true, 12}}, {{string("9")}}));

  // Blank paths count as not configured.
  study_config::PipelineConfig blank;
  // A path of blanks and an empty path are treated alike. With none of the three registers
  // configured the step succeeds with an empty optional, and it must not create its output folder,
  // which is checked last.
  blank.cohort.dod = dod_section("  ");
  blank.cohort.dodsaars = study_config::DodsaarsConfig{" ", {}};
  blank.cohort.dodsaasg = study_config::DodsaasgConfig{"", {}};
  auto nothing = iv::run_dod_step(blank, dir / "blank", nullptr);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_FALSE(fs::exists(dir / "blank"));

  // A source without records writes an empty file and counts nothing.
  study_config::PipelineConfig empty;
  empty.cohort.dod = dod_section(dir / "in" / "EMPTY.sas7bdat");
  auto e = iv::run_dod_step(empty, dir / "empty", nullptr);
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ((*e)->outputs, std::vector<string>{"dod_deaths.csv"});
  EXPECT_EQ((*e)->total_deaths, 0u);
  EXPECT_TRUE((*e)->death_dates.empty());
  // The file exists but has no content, not even the header line. Whatever reads it back has to
  // accept 0 bytes as "no records".
  EXPECT_EQ(read_text(dir / "empty" / "diagnostics" / "dod_deaths.csv"), "");

  // Only the cause-of-death register.
  study_config::PipelineConfig causes;
  causes.cohort.dodsaars = study_config::DodsaarsConfig{(dir / "in" / "SAARS.sas7bdat").string(), {}};
  auto c = iv::run_dod_step(causes, dir / "causes", nullptr);
  ASSERT_TRUE(c && c->has_value());
  // The list names the files of the configured registers only, so no deaths file appears here and
  // the count of deaths stays 0.
  EXPECT_EQ((*c)->outputs, std::vector<string>{"dodsaars_causes.csv"});
  EXPECT_EQ((*c)->total_deaths, 0u);
  EXPECT_EQ((*c)->total_cause_rows, 1u);

  // The cause registers have no CSV form: deaths are written, then the step fails.
  for (const bool saars : {true, false}) {
    study_config::PipelineConfig csv;
    csv.cohort.dod = dod_section(dir / "in" / "DOD.sas7bdat");
    if (saars) {
      // The file x.csv is not created. The expected error speaks of the form and not of a missing
      // file, so the form must be checked before the path is opened.
      csv.cohort.dodsaars = study_config::DodsaarsConfig{"x.csv", study_config::RegisterSourceFormat::Csv};
    } else {
      csv.cohort.dodsaasg = study_config::DodsaasgConfig{"x.csv", study_config::RegisterSourceFormat::Csv};
    }
    const fs::path out = dir / (saars ? "saars_csv" : "saasg_csv");
    auto failed = iv::run_dod_step(csv, out, nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(),
              saars ? "failed to read DODSAARS SAS7BDAT: DODSAARS CSV ingestion not yet implemented"
                    : "failed to read DODSAASG SAS7BDAT: DODSAASG CSV ingestion not yet implemented");
    // Deaths are written before the cause registers are read, so a failed step leaves this file
    // behind. Its presence is therefore no sign that the step completed.
    EXPECT_TRUE(fs::exists(out / "diagnostics" / "dod_deaths.csv"));
  }

  // A file name that cannot be resolved is the I/O kind.
  study_config::PipelineConfig unresolvable;
  // The bracket opens a character class that is not closed, which makes the path an invalid file
  // pattern instead of a pattern without matches; the latter would read as an empty register.
  unresolvable.cohort.dod = dod_section(dir / "in" / "[");
  auto u = iv::run_dod_step(unresolvable, dir / "unresolvable", nullptr);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), RegisterLoadError::Kind::Io);
}

TEST(DodStep, CsvFormOfTheDeathRegister) {
  const fs::path dir = scratch_dir("dod_csv");
  // The two rows use the two accepted date forms and put the later date first. Both must be
  // written with dashes, and 2019-04-02 must be chosen as the death date although it is in the
  // second row.
  write_text(dir / "in" / "DOD2019.csv", "PNR,DODDATO,ALDER_HAEND\n1,20190501,3\n1,2019-04-02,3\n");
  study_config::PipelineConfig config;
  config.cohort.dod = dod_section(dir / "in", study_config::RegisterSourceFormat::Csv);
  auto got = iv::run_dod_step(config, dir / "out", nullptr);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().to_string());
  EXPECT_EQ((*got)->death_dates, (iv::DeathDates{{"1", ymd(2019, 4, 2)}}));
  EXPECT_EQ(read_text(dir / "out" / "diagnostics" / "dod_deaths.csv"),
            "person_id,death_date,age_at_death,cpr_check,cpr_type\n1,2019-05-01,3,,\n1,2019-04-02,3,,\n");
}

TEST(VndsStep, SummariesCodesAndCounts) {
  // One person per case of the migration rules, with codes I (immigration) and U (emigration).
  const std::vector<VndsRecord> records = {
      event("reentry", ymd(2010, 1, 1), "U"),     event("reentry", ymd(2012, 6, 1), "I"),
      event("twice", ymd(2010, 1, 1), "U"),       event("twice", ymd(2011, 1, 1), "u"),
      event("same_day", ymd(2010, 1, 1), "U"),    event("same_day", ymd(2010, 1, 1), "I"),
      event("unlisted", ymd(2010, 1, 1), "U"),    event("unlisted", ymd(2011, 1, 1), "X"),
      event("no_code", ymd(2010, 1, 1), nullopt), event("undated", nullopt, "I"),
      event("late_first", ymd(2015, 1, 1), "I"),  event("late_first", ymd(2014, 1, 1), "U"),
      event("blank", ymd(2016, 1, 1), " "),       event("ties", ymd(2016, 1, 1), "B"),
      event("ties", ymd(2016, 1, 1), "A"),
  };
  const iv::MigrationEvents events = events_of(records);
  // A person's last event is the latest by date, not by position: late_first lists 2015 before
  // 2014 and still ends as an immigrant. For same_day, with both events on one date, the one
  // listed second, the immigration, gives the type. An event without a date counts for nothing
  // here, so undated has not immigrated despite its code I.
  const auto summaries = iv::summarize_vnds_persons(events, kImmigration, kEmigration);
  // Rows are ordered by person, not in the order of the records above. For unlisted, the last
  // event has the code X and the type Unknown, while the emigration of 2010 is still reported: the
  // last event and the last emigration are found independently.
  const std::vector<VndsPersonSummary> want = {
      {"blank", ymd(2016, 1, 1), MigrationEventType::Unknown, nullopt, nullopt, false, false},
      {"late_first", ymd(2015, 1, 1), MigrationEventType::Immigration, ymd(2015, 1, 1), ymd(2014, 1, 1), true, true},
      {"no_code", ymd(2010, 1, 1), MigrationEventType::Unknown, nullopt, nullopt, false, false},
      {"reentry", ymd(2012, 6, 1), MigrationEventType::Immigration, ymd(2012, 6, 1), ymd(2010, 1, 1), true, true},
      {"same_day", ymd(2010, 1, 1), MigrationEventType::Immigration, ymd(2010, 1, 1), ymd(2010, 1, 1), true, true},
      {"ties", ymd(2016, 1, 1), MigrationEventType::Unknown, nullopt, nullopt, false, false},
      {"twice", ymd(2011, 1, 1), MigrationEventType::Emigration, nullopt, ymd(2011, 1, 1), false, true},
      {"undated", nullopt, MigrationEventType::Unknown, nullopt, nullopt, false, false},
      {"unlisted", ymd(2011, 1, 1), MigrationEventType::Unknown, nullopt, ymd(2010, 1, 1), false, true},
  };
  EXPECT_EQ(summaries, want);

  // Equal counts come in code order, whatever the order of persons in the map.
  EXPECT_EQ(iv::count_unmapped_vnds_codes(events, kImmigration, kEmigration),
            (std::vector<VndsCodeCount>{{" ", 1}, {"A", 1}, {"B", 1}, {"MISSING", 1}, {"X", 1}}));
  const iv::MigrationEvents more =
      events_of({event("a", nullopt, "X"), event("b", nullopt, "X"), event("c", nullopt, "Z")});
  // Counts run across persons: X comes from a and b, Z from c. The code with the higher count
  // comes first.
  EXPECT_EQ(iv::count_unmapped_vnds_codes(more, kImmigration, kEmigration),
            (std::vector<VndsCodeCount>{{"X", 2}, {"Z", 1}}));

  // reentry and late_first re-enter; twice emigrates twice; same_day's immigration is not later.
  const auto moves = iv::count_emigration_reentries(events, kImmigration, kEmigration);
  EXPECT_EQ(moves.reentries, 2u);  // reentry, and late_first (read out of date order)
  EXPECT_EQ(moves.multiple_emigrations, 1u);

  // A code on both lists: an immigration in the summary, an emigration in the counts.
  const std::vector<string> both = {"I", "U"};
  const iv::MigrationEvents shared = events_of({event("p", ymd(2010, 1, 1), "U"), event("p", ymd(2011, 1, 1), "I")});
  // U is on both lists and is taken as an immigration, so person p has no emigration at all
  // although one event has that code.
  EXPECT_EQ(iv::summarize_vnds_persons(shared, both, kEmigration)[0].last_emigration, nullopt);
  EXPECT_EQ(iv::count_emigration_reentries(shared, kImmigration, both).multiple_emigrations, 1u);

  // Without code lists every record is other.
  EXPECT_EQ(iv::count_emigration_reentries(events, {}, {}).reentries, 0u);
  // With no listed codes the texts are counted as written, so "U" and "u" are two entries: I, U,
  // u, X, A, B, the blank and MISSING make eight. The comparison with the lists ignores case, but
  // this grouping does not.
  EXPECT_EQ(iv::count_unmapped_vnds_codes(events, {}, {}).size(), 8u);
}

TEST(VndsStep, StepWritesBothFilesAndCounts) {
  const fs::path dir = scratch_dir("vnds_step");
  // Person 2 comes first in the file and again in the fourth row, so the test covers both the
  // sorting of the summary by person and the grouping of rows that are not adjacent.
  ASSERT_TRUE(sas_file(dir / "in" / "VNDS.sas7bdat", kVndsCols,
                       {{string("2"), sas_days(2010, 1, 1), string("U")},
                        {string("1"), sas_days(2010, 1, 1), string("U")},
                        {string("1"), sas_days(2012, 6, 1), string("I")},
                        {string("2"), Missing{}, string("")},
                        {string("3"), sas_days(2011, 1, 1), string("X")}}));
  ASSERT_TRUE(sas_file(dir / "in" / "EMPTY.sas7bdat", kVndsCols, {}));
  study_config::PipelineConfig config;
  config.cohort.vnds = vnds_section(dir / "in" / "VNDS.sas7bdat");
  auto got = iv::run_vnds_step(config, dir / "out", nullptr);
  ASSERT_TRUE(got && got->has_value()) << (got ? "" : got.error().to_string());
  const iv::VndsStepOutcome& o = **got;
  EXPECT_EQ(o.outputs, (std::vector<string>{"vnds_person_summary.csv", "vnds_unmapped_codes.csv"}));
  EXPECT_EQ(o.events, 5u);
  EXPECT_EQ(o.people, 3u);
  EXPECT_EQ(o.unmapped_codes, 2u);
  EXPECT_EQ(o.missing_event_date, 1u);
  // The SAS reader gives an empty text for an empty cell, not an absent value. It must still count
  // as a missing code, and the code file below writes it as an empty code (",1") rather than as
  // MISSING.
  EXPECT_EQ(o.missing_event_code, 1u);
  EXPECT_EQ(o.multiple_emigrations, 0u);
  // Person 1 leaves in 2010 and returns in 2012. Person 2 leaves once and has no dated immigration
  // after it, so the count is 1.
  EXPECT_EQ(o.reentries, 1u);
  // The outcome keeps the undated event too, in file order, because the later censoring walk gets
  // the raw events and not the summary.
  ASSERT_EQ(o.migration_events.at("2").size(), 2u);
  EXPECT_EQ(o.migration_events.at("2")[1].event_code, string(""));
  EXPECT_EQ(
      read_text(dir / "out" / "diagnostics" / "vnds_person_summary.csv"),
      "person_id,last_event_date,last_event_type,last_immigration,last_emigration,ever_immigrated,ever_emigrated\n"
      "1,2012-06-01,Immigration,2012-06-01,2010-01-01,true,true\n"
      "2,2010-01-01,Emigration,,2010-01-01,false,true\n"
      "3,2011-01-01,Unknown,,,false,false\n");
  EXPECT_EQ(read_text(dir / "out" / "diagnostics" / "vnds_unmapped_codes.csv"), "code,count\n,1\nX,1\n");

  // A register without records: both files empty, every count 0.
  config.cohort.vnds = vnds_section(dir / "in" / "EMPTY.sas7bdat");
  auto empty = iv::run_vnds_step(config, dir / "empty", nullptr);
  ASSERT_TRUE(empty && empty->has_value());
  // The counts are unsigned, so a sum of 0 stands for each of them being 0.
  EXPECT_EQ((*empty)->events + (*empty)->people + (*empty)->unmapped_codes, 0u);
  EXPECT_EQ(read_text(dir / "empty" / "diagnostics" / "vnds_person_summary.csv"), "");
  EXPECT_EQ(read_text(dir / "empty" / "diagnostics" / "vnds_unmapped_codes.csv"), "");

  // Not configured.
  config.cohort.vnds = vnds_section(" ");
  auto none = iv::run_vnds_step(config, dir / "none", nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The summary cannot be written (its folder is a file): the code counts are not written.
  config.cohort.vnds = vnds_section(dir / "in" / "VNDS.sas7bdat");
  // Takes the name of the output folder with a plain file, so creating the folder fails. The input
  // is the one that was read successfully above, which leaves the output as the cause of the
  // error.
  write_text(dir / "blocked" / "diagnostics", "a file where the folder should be");
  auto blocked = iv::run_vnds_step(config, dir / "blocked", nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), RegisterLoadError::Kind::Io);
  EXPECT_EQ(blocked.error().to_string(),
            "failed to create " + (dir / "blocked" / "diagnostics").string() + ": Not a directory (os error 20)");
}

TEST(PrematchLoaderVital, StepsRunForTheCohortPersonsAndKeepTheirOutcomes) {
  const fs::path dir = scratch_dir("loader_vital");
  ASSERT_TRUE(
      sas_file(dir / "in" / "DOD.sas7bdat", kDodCols, {dod_row("1", ymd(2019, 5, 1)), dod_row("2", ymd(2019, 1, 1))}));
  ASSERT_TRUE(
      sas_file(dir / "in" / "VNDS.sas7bdat", kVndsCols,
               {{string("2"), sas_days(2010, 1, 1), string("U")}, {string("1"), sas_days(2011, 1, 1), string("I")}}));
  const fs::path out = dir / "out";
  study_config::PipelineConfig config;
  // The pipeline section is optional and empty by default; it has to be created before the list of
  // steps can be set.
  config.pipeline.emplace();
  config.pipeline->steps = {"vnds", "dod"};
  config.cohort.dod = dod_section(dir / "in" / "DOD.sas7bdat");
  config.cohort.vnds = vnds_section(dir / "in" / "VNDS.sas7bdat");

  // Without a cohort base every person is read.
  auto all = ingest_flow::run_prematch_steps(config, out);
  // Both steps must have an outcome here, since the members are optional and the lines below read
  // through them.
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_TRUE(all->vnds && all->dod);
  EXPECT_EQ(all->vnds->people, 2u);
  EXPECT_EQ(all->dod->death_dates.size(), 2u);
  EXPECT_TRUE(fs::exists(out / "diagnostics" / "vnds_person_summary.csv"));

  // With one, only its persons.
  {
    // The loader is told nothing about this file: the same configuration and output folder are
    // used for both runs, and the presence of the cohort base there is what turns on the person
    // filter.
    auto writer = study_reporting::arrow::open_cohort_base_writer(
        artifact_registry::artifact_output_path(out, "cohort_base.arrow"), 10);
    ASSERT_TRUE(writer);
    study_reporting::arrow::CohortBaseRow row;
    row.person_id = "1";
    row.reference_date = ymd(2015, 12, 31);
    ASSERT_TRUE(study_reporting::arrow::push_cohort_base_row(*writer, row));
    // The writer must be finished before the loader runs again, as the loader reads the file it
    // has written. The block also ends the life of the moved-from writer.
    ASSERT_TRUE(study_reporting::arrow::finish_cohort_base_writer(std::move(*writer)));
  }
  auto cohort = ingest_flow::run_prematch_steps(config, out);
  ASSERT_TRUE(cohort) << cohort.error().to_string();
  // Person 2 is in both registers but not in the cohort base, so each step drops from two persons
  // to one. The filter has to reach both steps.
  EXPECT_EQ(cohort->vnds->people, 1u);
  EXPECT_TRUE(cohort->vnds->migration_events.contains("1"));
  EXPECT_EQ(cohort->dod->death_dates, (iv::DeathDates{{"1", ymd(2019, 5, 1)}}));

  // A failing step ends the loader with its error.
  config.cohort.dod = dod_section(dir / "in" / "VNDS.sas7bdat");
  config.cohort.dodsaasg = study_config::DodsaasgConfig{"x", study_config::RegisterSourceFormat::Csv};
  auto failed = ingest_flow::run_prematch_steps(config, out);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RegisterLoadError::Kind::DodsaasgSas);
}

TEST(Censoring, MigrationWalkAndCensoringRows) {
  // Index date 2015-01-01, codes I and U.
  struct Case {
    // Each case gives the events, the death date and the re-entry setting, followed by what the
    // walk and the censoring row must show. The name appears in the trace, so a failure can be
    // tied to its case.
    string name;
    std::vector<VndsRecord> events;
    std::optional<Date> death;
    bool reentry;
    bool eligible;
    // The emigration is what the walk finds, before the death is considered. In "earlier death" it
    // stays 2016-05-01 although the person is censored on 2016-01-01.
    std::optional<Date> emigration;
    // The earlier of death and emigration; on the same day the death is the reason. A death before
    // the index date is taken as well: 2014-06-01 censors a person whose index is 2015-01-01.
    std::optional<Date> censor;
    CensorReason reason;
  };
  // The person is fixed as "p", the key under which the loop below stores the death and looks up
  // the events.
  auto ev = [](std::optional<Date> d, std::optional<string> c) { return event("p", d, std::move(c)); };
  const auto idx = ymd(2015, 1, 1);
  // An emigration before the index makes a person ineligible until an immigration follows; an
  // unlisted code does not count as a return. One on the index day itself censors instead. The
  // setting matters in "out in out" with departures in 2016 and 2018: without re-entry the person
  // is eligible and censored in 2016, with it ineligible and censored in 2018. Departures and
  // returns on one day follow the listed order.
  const std::vector<Case> cases = {
      {"no events", {}, nullopt, false, true, nullopt, nullopt, CensorReason::None},
      {"death only", {}, ymd(2016, 3, 1), false, true, nullopt, ymd(2016, 3, 1), CensorReason::Death},
      {"death before index", {}, ymd(2014, 6, 1), false, true, nullopt, ymd(2014, 6, 1), CensorReason::Death},
      {"emigration",
       {ev(ymd(2016, 5, 1), "U")},
       nullopt,
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"emigration on index", {ev(idx, "U")}, nullopt, false, true, idx, idx, CensorReason::Emigration},
      {"same day death",
       {ev(ymd(2016, 5, 1), "U")},
       ymd(2016, 5, 1),
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Death},
      {"later death",
       {ev(ymd(2016, 5, 1), "U")},
       ymd(2017, 1, 1),
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"earlier death",
       {ev(ymd(2016, 5, 1), "U")},
       ymd(2016, 1, 1),
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 1, 1),
       CensorReason::Death},
      {"abroad", {ev(ymd(2010, 1, 1), "U")}, nullopt, false, false, nullopt, nullopt, CensorReason::None},
      {"back before",
       {ev(ymd(2010, 1, 1), "U"), ev(ymd(2012, 1, 1), "I")},
       nullopt,
       false,
       true,
       nullopt,
       nullopt,
       CensorReason::None},
      {"back after",
       {ev(ymd(2010, 1, 1), "U"), ev(ymd(2016, 1, 1), "I")},
       nullopt,
       false,
       true,
       nullopt,
       nullopt,
       CensorReason::None},
      {"abroad twice",
       {ev(ymd(2010, 1, 1), "U"), ev(ymd(2016, 1, 1), "U")},
       nullopt,
       false,
       false,
       ymd(2016, 1, 1),
       ymd(2016, 1, 1),
       CensorReason::Emigration},
      {"unlisted",
       {ev(ymd(2010, 1, 1), "U"), ev(ymd(2012, 1, 1), "Q")},
       nullopt,
       false,
       false,
       nullopt,
       nullopt,
       CensorReason::None},
      {"out in out",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2017, 1, 1), "I"), ev(ymd(2018, 1, 1), "U")},
       nullopt,
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"out in out re-entry",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2017, 1, 1), "I"), ev(ymd(2018, 1, 1), "U")},
       nullopt,
       true,
       false,
       ymd(2018, 1, 1),
       ymd(2018, 1, 1),
       CensorReason::Emigration},
      {"out in",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2017, 1, 1), "I")},
       nullopt,
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"out in re-entry",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2017, 1, 1), "I")},
       nullopt,
       true,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"same day out in",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2016, 5, 1), "I")},
       nullopt,
       false,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"same day out in re-entry",
       {ev(ymd(2016, 5, 1), "U"), ev(ymd(2016, 5, 1), "I")},
       nullopt,
       true,
       true,
       ymd(2016, 5, 1),
       ymd(2016, 5, 1),
       CensorReason::Emigration},
      {"list order is not date order",
       {ev(ymd(2016, 5, 1), "I"), ev(ymd(2010, 1, 1), "u")},
       nullopt,
       false,
       true,
       nullopt,
       nullopt,
       CensorReason::None},
      {"no date or code",
       {ev(nullopt, "U"), ev(ymd(2016, 1, 1), nullopt)},
       nullopt,
       false,
       true,
       nullopt,
       nullopt,
       CensorReason::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk is tested by itself first and then through the rows built from it, so a failure
    // shows whether the walk or the combination with the death date went wrong.
    const auto walk = iv::walk_migration_events(c.events, idx, kImmigration, kEmigration, c.reentry);
    EXPECT_EQ(walk, (iv::MigrationWalk{c.eligible, c.emigration}));
    iv::DeathDates deaths;
    // A person without a death has no entry in the map; there is no entry with an empty date.
    if (c.death) deaths.emplace("p", *c.death);
    const iv::CensoringPerson person{"p", idx};
    // The span is a view of the single local person, so that variable has to live until the call
    // returns.
    const auto rows = iv::build_censoring_rows(std::span(&person, 1), deaths, events_of(c.events), kImmigration,
                                               kEmigration, c.reentry);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (cohort_builder_censoring::CohortCensoringRow{"p", idx, c.eligible, c.death, c.emigration,
                                                                     c.censor, c.reason}));
  }

  // Empty code lists: only deaths censor. Persons are looked up exactly and kept in order.
  const iv::MigrationEvents events = events_of({event("a", ymd(2016, 1, 1), "U")});
  const iv::DeathDates deaths{{"b", ymd(2016, 2, 1)}};
  // The order is neither that of the identifiers nor that of the maps, so the result must follow
  // this list. The last identifier differs from the second by a leading blank and has neither
  // events nor a death of its own.
  const std::vector<iv::CensoringPerson> persons = {{"b", idx}, {"a", idx}, {" a", idx}};
  const auto rows = iv::build_censoring_rows(persons, deaths, events, {}, {}, false);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].censor_reason, CensorReason::Death);
  EXPECT_EQ(rows[1].person_id, "a");
  EXPECT_EQ(rows[1].censor_reason, CensorReason::None);
  EXPECT_TRUE(rows[1].eligible_resident);
  // The same persons and events with the code lists given: "a" is now censored by the emigration
  // of 2016, which shows that the empty lists caused the earlier result. The entry with the
  // leading blank remains uncensored.
  const auto strict = iv::build_censoring_rows(persons, deaths, events, kImmigration, kEmigration, false);
  EXPECT_EQ(strict[1].censor_reason, CensorReason::Emigration);
  EXPECT_EQ(strict[2].censor_reason, CensorReason::None);
}

}  // namespace

namespace {

TEST(Censoring, ResidencePeriodsFollowArrivalsEmigrationsAndReturns) {
  using Periods = std::vector<iv::ResidencePeriod>;
  struct Case {
    string name;
    std::vector<VndsRecord> events;
    // A period is a start and an end. An absent start means resident from before the first event,
    // an absent end means still resident. An empty list stands for resident throughout and must
    // not be read as absent throughout.
    Periods with_reentry;
    Periods without_reentry;
  };
  auto ev = [](std::optional<Date> d, std::optional<string> c) { return event("p", d, std::move(c)); };
  // The three dates ascend, a before b before c, so the order of events in a case can be read off
  // the letters.
  const auto a = ymd(2016, 5, 1), b = ymd(2017, 1, 1), c = ymd(2018, 1, 1);
  // The first classified event tells the starting state: an emigration implies residence before
  // it, an immigration implies none. So leaving on a and returning on b gives {none, a} and {b,
  // none}; without re-entry the list ends after the first departure. Events are ordered by date,
  // but two on one day keep their listed order: in then out gives {a, a}, out then in gives {none,
  // a} and {a, none}. A sort that reordered equal dates would break these two cases.
  const std::vector<Case> cases = {
      {"no events: here throughout", {}, {}, {}},
      {"only unlisted, undated or uncoded events", {ev(a, "Q"), ev(nullopt, "U"), ev(b, nullopt)}, {}, {}},
      {"arrived", {ev(a, "I")}, {{a, nullopt}}, {{a, nullopt}}},
      {"born here, left", {ev(a, "U")}, {{nullopt, a}}, {{nullopt, a}}},
      {"born here, abroad and back", {ev(a, "U"), ev(b, "I")}, {{nullopt, a}, {b, nullopt}}, {{nullopt, a}}},
      {"arrived, left, back",
       {ev(c, "I"), ev(a, "I"), ev(b, "u")},  // read out of date order
       {{a, b}, {c, nullopt}},
       {{a, b}}},
      {"a second immigration while here changes nothing", {ev(a, "I"), ev(b, "I")}, {{a, nullopt}}, {{a, nullopt}}},
      {"a second emigration while abroad changes nothing",
       {ev(a, "U"), ev(b, "U"), ev(c, "I")},
       {{nullopt, a}, {c, nullopt}},
       {{nullopt, a}}},
      {"arrived and left on one day: never here", {ev(a, "I"), ev(a, "U")}, {{a, a}}, {{a, a}}},
      {"left and back on one day: here that day",
       {ev(a, "U"), ev(a, "I")},
       {{nullopt, a}, {a, nullopt}},
       {{nullopt, a}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The last argument is the re-entry setting. Both values are run on the same events, so the
    // two results can differ only through returns after the first departure.
    EXPECT_EQ(iv::residence_periods(k.events, kImmigration, kEmigration, true), k.with_reentry);
    EXPECT_EQ(iv::residence_periods(k.events, kImmigration, kEmigration, false), k.without_reentry);
  }
  // Without code lists nothing is classified: here throughout.
  EXPECT_TRUE(iv::residence_periods(std::vector<VndsRecord>{ev(a, "I")}, {}, {}, true).empty());
}

}  // namespace
