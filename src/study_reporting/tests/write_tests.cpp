/*
 * Writes tables through the CSV writers and compares the resulting files byte for byte with
 * literal text. The first tests drive the generic row writer with many row types, then with paths
 * and limits that make it fail; the later ones cover the named table writers. Each test works
 * under its own scratch folder name, often planting old content first so that replacement or
 * removal shows up. Results come back as expected values, so a test asserts success or failure
 * before it reads the value or the error.
 */
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/tables.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>
#include <csignal>
#include <limits>
#include <vector>

using namespace study_reporting;
using namespace study_reporting::testing;
using namespace std::chrono;
namespace fs = std::filesystem;
namespace dom = cohort_builder_domain;
namespace cens = cohort_builder_censoring;

namespace {

template <class Row>
std::string written(const std::vector<Row>& rows) {
  // The same folder name serves each call, so the text has to be read back before another call
  // writes its own t.csv there.
  const auto path = scratch("written") / "t.csv";
  const auto result = platform::csv_rows::write_csv_rows(rows, path);
  // ASSERT macros return without a value and so can't be used in a function that returns a string;
  // EXPECT reports the writer's message and lets the read go on.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return slurp(path);
}

}  // namespace

// One table of cases pins down how each kind of cell is spelled. The files are written while the
// vector is being built, so all writing is over before the first comparison.
TEST(WriteCsvRows, CellTextsOfEveryKind) {
  // Used negated below: the expected cell is NaN without a sign, while infinity keeps its minus.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name, text, expected;
  };
  // Initialisers follow the order of the struct fields, which need not be the column order: in the
  // cohort case "chapter, 2" is the second initialiser but the fourth column. Whole doubles keep a
  // ".0" (12.0), whereas integer fields have none (3). Large and small values change form: 1e16
  // and 1e-7 use an exponent, 0.00001 does not. Commas, quotes, newlines and a carriage return
  // cause quoting, with inner quotes doubled; leading spaces and UTF-8 letters do not. Years are
  // padded to four digits and get a sign outside 0 to 9999.
  const std::vector<Case> cases = {
      {"counts written as numbers, absent label",
       written(std::vector<QcSummaryRow>{{"vnds", "rows", 12.0, std::nullopt}, {"dod", "zero", 0.0, "snap"}}),
       "source,key,value,label\nvnds,rows,12.0,\ndod,zero,0.0,snap\n"},
      {"non-finite numbers", written(std::vector<ModelInformationCriteriaRow>{{"m", -inf, inf, -nan}}),
       "model,loglik,aic,bic\nm,-inf,inf,NaN\n"},
      {"absent optional numbers are empty, not 0 or NaN",
       written(std::vector<ModelCoefficientRow>{{"two_part", "lpr", "age", -0.0, std::nullopt, std::nullopt},
                                                {"two_part", "lpr", "sex", 1e16, 0.00001, 1e-7}}),
       "model,component,feature,estimate,std_error,z_value\ntwo_part,lpr,age,-0.0,,\n"
       "two_part,lpr,sex,1e16,0.00001,1e-7\n"},
      {"optional count absent, signed day distances",
       written(std::vector<MatchingImplementationRow>{{"ratio", std::nullopt, 12.5, std::nullopt, "x"}}),
       "metric,count,percentage,value,note\nratio,,12.5,,x\n"},
      {"negative 64-bit distances",
       written(std::vector<MatchingTierBirthDateDistanceCsvRow>{{"tier1", 3, -1.5, 0.0, 2.0, -40, 9}}),
       "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\ntier1,3,-1.5,0.0,2.0,-40,9\n"},
      {"Booleans",
       written(std::vector<MatchingTierBalanceCsvRow>{{"t", "age", "continuous", 0.2, 0.2, true},
                                                      {"t", "sex", "binary", 0.01, 0.01, false}}),
       "tier,covariate,metric_type,smd_after,abs_smd_after,exceeds_smd_0_10_after\n"
       "t,age,continuous,0.2,0.2,true\nt,sex,binary,0.01,0.01,false\n"},
      {"enumerations by variant name, no censoring is None, u8 in full",
       written(std::vector<dom::CohortTableRow>{
           {"p1", std::nullopt, 2014y / January / 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true,
            false, true, true, cens::CensorReason::None, dom::SeverityMarker::Unknown, 0},
           {"p2", "chapter, 2", year{999} / December / 31, 2015y / March / 2, 2016y / April / 3, std::nullopt,
            2016y / April / 3, false, true, false, false, cens::CensorReason::Death, dom::SeverityMarker::High, 255}}),
       "person_id,index_date,exposure_date,diagnosis_group,severity,unexposed,exposed,baseline_complete,"
       "eligible_resident,baseline_years_observed,death_date,emigration_date,censor_date,censor_reason\n"
       "p1,2014-01-01,,,Unknown,true,false,true,true,0,,,,None\n"
       "p2,0999-12-31,2015-03-02,\"chapter, 2\",High,false,true,false,false,255,2016-04-03,,2016-04-03,Death\n"},
      {"signed years outside 0..9999, migration event names",
       written(std::vector<dom::VndsPersonSummary>{{"p", year{10000} / January / 1, dom::MigrationEventType::Unknown,
                                                    year{-1} / March / 15, std::nullopt, false, true}}),
       "person_id,last_event_date,last_event_type,last_immigration,last_emigration,ever_immigrated,ever_emigrated\n"
       "p,+10000-01-01,Unknown,-0001-03-15,,false,true\n"},
      {"quoting only where the text needs it",
       written(std::vector<Table1ManuscriptRow>{
           {"d", "v", "  spaced  ", "12 (3,4%)", "say \"hi\"", std::nullopt, "n (%)", "two\nlines"},
           {"d\r", "\xC3\xA6\xC3\xB8\xC3\xA5", "", "", "", 0.5, "", "x"}}),
       "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
       "d,v,  spaced  ,\"12 (3,4%)\",\"say \"\"hi\"\"\",,n (%),\"two\nlines\"\n"
       "\"d\r\",\xC3\xA6\xC3\xB8\xC3\xA5,,,,0.5,,x\n"},
      {"no rows", written(std::vector<QcSummaryRow>{}), ""},
  };
  // EXPECT keeps going after a mismatch, so one run reports each differing case under its name.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Covers what happens to the target path: old content is replaced, missing folders are made, and
// nothing else is left behind.
TEST(WriteCsvRows, ReplacesTheFileAndCreatesParents) {
  const auto dir = scratch("replace");
  const auto path = dir / "a" / "b" / "qc.csv";
  // The old text is longer than anything written later, so a writer that failed to truncate would
  // leave some of it visible.
  put(path, std::string(10000, 'x'));
  ASSERT_TRUE(platform::csv_rows::write_csv_rows(std::vector<QcSummaryRow>{}, path).has_value());
  EXPECT_TRUE(fs::exists(path));
  // The header comes with the first row, so a table without rows is an empty file, not a lone
  // header line.
  EXPECT_EQ(fs::file_size(path), 0u);
  ASSERT_TRUE(platform::csv_rows::write_csv_rows(std::vector<QcSummaryRow>{{"s", "k", 1.0, std::nullopt}},
                                                 dir / "n1" / "n2" / "x.csv"));
  EXPECT_EQ(slurp(dir / "n1" / "n2" / "x.csv"), "source,key,value,label\ns,k,1.0,\n");

  // A bare file name lands in the current directory.
  const auto cwd = fs::current_path();
  // The working directory belongs to the whole process and must be put back. That is why the write
  // below uses EXPECT: an ASSERT would leave the test before the directory is restored.
  fs::current_path(dir);
  EXPECT_TRUE(platform::csv_rows::write_csv_rows(std::vector<QcSummaryRow>{{"s", "k", 1.0, std::nullopt}}, "bare.csv")
                  .has_value());
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(dir / "bare.csv"));
  EXPECT_EQ(entries(dir), 7u);  // a, a/b, qc.csv, n1, n1/n2, x.csv, bare.csv: no temporary files left
}

// Both failures happen while the target is being prepared, and the message names the path that
// could not be created.
TEST(WriteCsvRows, FailuresBeforeAnyRow) {
  const auto dir = scratch("fail_open");
  // A regular file stands where a folder is needed, so creating "file/sub" fails with ENOTDIR
  // (20). The message names that folder, not t.csv.
  put(dir / "file", "x");
  const auto blocked = platform::csv_rows::write_csv_rows(std::vector<QcSummaryRow>{{"s", "k", 1.0, std::nullopt}},
                                                          dir / "file" / "sub" / "t.csv");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message,
            "failed to create " + (dir / "file" / "sub").string() + ": Not a directory (os error 20)");

  // The name is 304 bytes long, above the usual Linux limit of 255 for one path component, so
  // opening fails with ENAMETOOLONG (36). The table has no rows, which shows that the file is
  // opened even then.
  const auto long_name = dir / (std::string(300, 'n') + ".csv");
  const auto open_failed = platform::csv_rows::write_csv_rows(std::vector<QcSummaryRow>{}, long_name);
  ASSERT_FALSE(open_failed.has_value());
  EXPECT_EQ(open_failed.error().kind, platform::files::IoErrorKind::other);
  EXPECT_EQ(open_failed.error().message,
            "failed to create " + long_name.string() + ": File name too long (os error 36)");
}

// A write that breaks off midway must report the requested path, keep the earlier table and leave
// no partial file beside it.
TEST(WriteCsvRows, FailedRowWriteNamesTheFileAndLeavesTheOldFile) {
  const auto dir = scratch("fail_row");
  const auto path = dir / "qc_summary.csv";
  put(path, "earlier table\n");
  // Each row takes 53 bytes as CSV, so 2000 rows need about 106000 bytes, well past the 20000
  // allowed below.
  std::vector<QcSummaryRow> rows(2000, QcSummaryRow{"bef_snapshot", "records", 123456.0, "snapshot_2014.sas7bdat"});

  // Let the file system refuse to grow any file past 20000 bytes while the table is written.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again without privileges.
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = platform::csv_rows::write_csv_rows(rows, path);
  // The limit is restored before the result is checked, because a failing ASSERT would return and
  // leave the small limit in force for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, platform::files::IoErrorKind::file_too_large);
  EXPECT_EQ(result.error().message, "failed to write " + path.string() + ": File too large (os error 27)");
  EXPECT_EQ(slurp(path), "earlier table\n");
  // Only qc_summary.csv remains, so no temporary file survived the failure.
  EXPECT_EQ(entries(dir), 1u);

  // A record the dialect refuses is no file failure: it names the row type.
  platform::csv::WriteError uneven;
  // With unequal_lengths, found is the size of the refused record and expected that of the one
  // before it; both numbers go into the message.
  uneven.kind = platform::csv::WriteError::Kind::unequal_lengths;
  uneven.found = 3;
  uneven.expected = 2;
  EXPECT_EQ(
      platform::csv_rows::row_write_error(path, "pkg::Row", uneven).message,
      "CSV write error for row type `pkg::Row`: found record with 3 fields, but the previous record has 2 fields");
}

// The result has two layers: the outer one tells whether the operation failed, the inner one
// whether a table was written. Empty input is a success with no table, and it also removes a file
// left from an earlier run so that old figures can't pass for current ones.
TEST(TablesThatExistOnlyWithRows, StaleFileRemovedWhenEmpty) {
  const auto dir = scratch("checks");
  const auto validation = dir / "diagnostics" / "cost_validation.csv";
  put(validation, "component,metric\nold,run\n");
  const auto none = write_cost_validation_csv(dir, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(fs::exists(validation));

  const std::vector<dom::CostValidationRow> rows = {{"lpr", "Unit_Cost", 4, 0, 4, 0.0, 0.0, 0.0, 1.0}};
  const auto some = write_cost_validation_csv(dir, rows);
  ASSERT_TRUE(some.has_value());
  ASSERT_TRUE(some->has_value());
  // The first star unwraps the expected, the second the optional; both were asserted just above.
  EXPECT_EQ(**some, (WrittenTable{{"cost_validation.csv"}, 1}));
  EXPECT_EQ(slurp(validation),
            "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share\n"
            "lpr,Unit_Cost,4,0,4,0.0,0.0,0.0,1.0\n");

  // A row whose counts are all zero is still a row, so the file is written; only an empty list
  // removes it.
  const std::vector<dom::ComponentCoverageRow> coverage = {{"lmdb", "dispenses", 0, 0, 0.0}};
  const auto cov = write_component_coverage_csv(dir, coverage);
  ASSERT_TRUE(cov.has_value() && cov->has_value());
  EXPECT_EQ((*cov)->files, std::vector<std::string>{"component_coverage.csv"});
  EXPECT_EQ(slurp(dir / "diagnostics" / "component_coverage.csv"),
            "component,metric,expected_person_years,observed_person_years,coverage_rate\nlmdb,dispenses,0,0,0.0\n");
  const auto cov_none = write_component_coverage_csv(dir, {});
  ASSERT_TRUE(cov_none.has_value());
  EXPECT_FALSE(cov_none->has_value());
  EXPECT_FALSE(fs::exists(dir / "diagnostics" / "component_coverage.csv"));
}

// The five metrics are written even when all are zero, so unlike the row tables this file has a
// header and content for a default value.
TEST(CohortDiagnosticsCsv, FiveFixedRows) {
  const auto dir = scratch("diagnostics");
  const auto path = dir / "nested" / "cohort_diagnostics.csv";
  put(path, std::string(500, 'z'));
  ASSERT_TRUE(write_cohort_diagnostics_csv(CohortDiagnostics{}, path).has_value());
  EXPECT_EQ(slurp(path),
            "metric,value\ntotal,0\nmissing_diagnosis_group,0\nmissing_severity,0\nmissing_exposure_date,0\n"
            "truncated_baseline,0\n");
  // The largest 64-bit count must come out digit for digit; a detour through double would round
  // it, since doubles are exact only up to 2^53.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_cohort_diagnostics_csv(CohortDiagnostics{max, 1, 2, 3, 4}, path).has_value());
  EXPECT_EQ(slurp(path),
            "metric,value\ntotal,18446744073709551615\nmissing_diagnosis_group,1\nmissing_severity,2\n"
            "missing_exposure_date,3\ntruncated_baseline,4\n");
}

// Several causes share one cell, joined with a bar: {"A", "B"} becomes A|B. A bar already inside a
// cause is copied unchanged and does not lead to quoting, so {"C|D"} gives C|D.
TEST(DodsaasgCsv, OtherCausesJoinedWithBars) {
  const auto dir = scratch("dodsaasg");
  std::vector<dom::DodsaasgRecord> records(3);
  records[0] = {
      "p0", 2010y / May / 4, 2010y / May / 6, "I21", "I21", std::nullopt, std::nullopt, std::nullopt, {}, "101", "0",
      "1"};
  records[1] = {"p1",         std::nullopt, 2011y / June / 1, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, {"A", "B"},       std::nullopt, std::nullopt, std::nullopt};
  records[2] = {"p2",         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt, {"C|D"},      std::nullopt, std::nullopt, std::nullopt};
  const auto path = dir / "dodsaasg_causes.csv";
  ASSERT_TRUE(write_dodsaasg_csv(records, path).has_value());
  EXPECT_EQ(slurp(path),
            "person_id,death_date,status_date,underlying_cause,chain_1a,chain_1b,chain_1c,chain_1d,other_causes,"
            "municipality,cpr_check,cpr_type\n"
            "p0,2010-05-04,2010-05-06,I21,I21,,,,,101,0,1\n"
            "p1,,2011-06-01,,,,,,A|B,,,\n"
            "p2,,,,,,,,C|D,,,\n");
  // No records means no header either, hence a file of zero bytes.
  ASSERT_TRUE(write_dodsaasg_csv({}, path).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
}

// The pairs keep the order they are given in, DQ99 before DA00,1, and are not sorted by code; the
// comma in the second code forces quotes.
TEST(ScdUnmappedCodes, PairsInOrder) {
  const auto path = scratch("scd") / "scd_unmapped_codes.csv";
  const std::vector<std::pair<std::string, std::uint64_t>> codes = {{"DQ99", 3}, {"DA00,1", 1}};
  ASSERT_TRUE(write_scd_unmapped_codes(codes, path).has_value());
  EXPECT_EQ(slurp(path), "code,count\nDQ99,3\n\"DA00,1\",1\n");
}
