/*
 * Writes small CSV texts to scratch files and checks what the report readers make of them. Most
 * tests go through two helpers: one reads leniently and returns the rows that were kept, the other
 * reads strictly and returns the error text. Together they pin down how columns are found by
 * header name, which cell texts a number, flag or optional field accepts, and which position an
 * error reports. The last test defines its own row type to check alternative header names and
 * reading from a file that is already open.
 */
#include "platform/csv_rows/read_csv_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"
#include "study_reporting/csv/register_rows.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace study_reporting;
using namespace platform::csv_rows;
using namespace study_reporting::testing;
namespace fs = std::filesystem;

namespace {

// Returns a path and not an open file, because the read functions under test open the file
// themselves.
fs::path table(const std::string& name, const std::string& text) {
  const auto path = scratch("read_" + name) / "t.csv";
  put(path, text);
  return path;
}

// A file that can't be read and a table whose rows were all dropped would both come back as an
// empty list. The expectation inside tells them apart, and it is non-fatal so that the calling
// test goes on.
template <class Row>
std::vector<Row> lenient(const std::string& text) {
  auto rows = read_report_rows_lenient<Row>(table("lenient", text));
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<Row>{});
}

// An unexpected success is reported together with the input text and gives an empty string, so
// that error() is called only on a result without a value.
template <class Row>
std::string strict_error(const std::string& text) {
  auto rows = read_report_rows_strict<Row>(table("strict", text));
  EXPECT_FALSE(rows.has_value()) << text;
  return rows ? std::string() : rows.error().message;
}

// The header line is 71 bytes long with its line break, so the first data record starts at byte
// offset 71. The expected messages below build on this number.
const std::string kFitHeader = "component,source,model,total_rows,rows_used,rmse,mae,rmsle,r2,deviance\n";

}  // namespace

// Without a data record even the strict read succeeds with an empty list, whether the header is
// complete or absent. A column that is missing or named twice is reported at a record, as the
// "record 1" messages in StrictErrorTexts show.
TEST(ReadReportRows, EmptyFilesAndHeaderOnly) {
  for (const std::string text : {"", "\n\n", "metric,value\n", "metric,value"}) {
    EXPECT_TRUE(lenient<CohortDiagnosticCsvRow>(text).empty()) << text;
    const auto strict = read_report_rows_strict<CohortDiagnosticCsvRow>(table("empty", text));
    ASSERT_TRUE(strict.has_value()) << text;
    EXPECT_TRUE(strict->empty());
  }
}

TEST(ReadReportRows, ColumnsByHeaderNameInAnyOrder) {
  const std::vector<QcMetricCsvRow> expected = {{"vnds", "rows", 12.0}, {"dod", "a,b", 0.5}};
  // All four texts must give the same two rows. They vary the column order, add columns that the
  // row type doesn't know, end lines with CR LF, put an empty line between records, and write 0.5
  // as 5e-1 and 12.0 as 12.
  const std::string texts[] = {
      "source,key,value\nvnds,rows,12.0\ndod,\"a,b\",0.5\n",
      "value,key,source\n12.0,rows,vnds\n0.5,\"a,b\",dod\n",
      "x,source,y,key,value,label\n1,vnds,2,rows,12,\n1,dod,2,\"a,b\",0.5,snap\n",
      "source,key,value,label\r\nvnds,rows,12.0,\r\n\r\ndod,\"a,b\",5e-1,x\r\n",
  };
  for (const auto& text : texts) EXPECT_EQ(lenient<QcMetricCsvRow>(text), expected) << text;
}

TEST(ReadReportRows, CellParsingRules) {
  // Rows that a cell rejects are left out; the others stay in file order.
  const auto rows = lenient<DescriptiveGapCsvRow>(
      "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n"
      "full,2014,total_cost,1,2,3,NaN\n"          // integer in a float cell, NaN
      "full,2015,total_cost,inf,-inf,-1e3,0.5\n"  // infinities
      "full,2016, x,1,2,3,4\n"                    // text keeps its space
      "full,2017,m, 1,2,3,4\n"                    // a float after a space
      "full,2018,m,,2,3,4\n"                      // empty float
      "full,2019.0,m,1,2,3,4\n"                   // decimal point in an integer
      "full,,m,1,2,3,4\n"                         // empty integer
      "full,0x7E0,m,1,2,3,4\n"                    // hexadecimal year
      "full,-2147483649,m,1,2,3,4\n"              // out of range
      ",2020,\"\",1,2,3,4\n");                    // empty texts
  // Ten records go in and five stay: 2014, 2015, the 2016 row with " x", the hexadecimal year and
  // 2020. The indexes below count kept rows, not lines of the text.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].year, 2014);
  EXPECT_EQ(rows[0].exposed_value, 1.0);
  // NaN is unequal to itself, so a plain comparison would fail even after a correct read.
  EXPECT_TRUE(std::isnan(rows[0].ratio));
  EXPECT_EQ(rows[1].exposed_value, std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[1].unexposed_value, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[1].diff, -1000.0);
  EXPECT_EQ(rows[2].metric, " x");
  // This is the hexadecimal row: 0x7E0 = 7*256 + 14*16 = 2016. It moves up to index 3 because the
  // rows for 2017, 2018, 2019.0 and the empty year are left out.
  EXPECT_EQ(rows[3].year, 2016);
  // An unquoted empty cell and a quoted "" both read as an empty text, which a text column
  // accepts, while number columns reject an empty cell.
  EXPECT_EQ(rows[4].cohort_type, "");
  EXPECT_EQ(rows[4].metric, "");
}

// Header names must match exactly, including case and spaces. In the lenient mode a header that
// lacks a required column still gives a list, but an empty one, since no record can fill the row.
TEST(ReadReportRows, HeaderFaultsDropEveryRow) {
  // Eight cells match the eight names in each header below, and a digit is valid in every column,
  // so the header alone can be the reason that the row is dropped.
  const std::string bodies = "1,2,3,4,5,6,7,8\n";
  const std::string cases[] = {
      "model,subgroup_type,subgroup,N,mean_observed,mean_predicted,mean_abs_error,mean_rel_error\n",   // capital N
      "model,subgroup_type,subgroup, n,mean_observed,mean_predicted,mean_abs_error,mean_rel_error\n",  // leading space
      "model,subgroup_type,subgroup,n,n,mean_observed,mean_predicted,mean_abs_error\n",  // n twice, one column gone
  };
  for (const auto& header : cases) EXPECT_TRUE(lenient<ModelCalibrationCsvRow>(header + bodies).empty()) << header;
}

// The good row at the end shows that reading resumes after three bad records in a row. The byte
// 0xFF can't occur in UTF-8, so that record fails on its text, not on its length.
TEST(ReadReportRows, LenientReadSkipsBadRecordsAndGoesOn) {
  const auto rows = lenient<CohortDiagnosticCsvRow>(
      "metric,value\n"
      "total,10\n"
      "extra,1,2\n"  // one cell too many
      "short\n"      // one too few
      "bad\xFF,3\n"  // not UTF-8
      "missing_severity,2\n");
  EXPECT_EQ(rows, (std::vector<CohortDiagnosticCsvRow>{{"total", 10.0}, {"missing_severity", 2.0}}));
}

// A path that can't be read gives no list at all, which callers can tell from the empty list of a
// table without rows. The numbers 21 and 2 are the Linux error codes for a directory and for a
// missing file, so the expected texts depend on the platform.
TEST(ReadReportRows, UnopenablePathsGiveNoList) {
  const auto dir = scratch("unopenable");
  EXPECT_FALSE(read_report_rows_lenient<QcMetricCsvRow>(dir).has_value());
  EXPECT_FALSE(read_report_rows_lenient<QcMetricCsvRow>(dir / "absent.csv").has_value());
  EXPECT_EQ(read_report_rows_strict<QcMetricCsvRow>(dir).error().message, "Is a directory (os error 21)");
  EXPECT_EQ(read_report_rows_strict<QcMetricCsvRow>(dir / "absent.csv").error().message,
            "No such file or directory (os error 2)");
}

TEST(ReadReportRows, StrictErrorTexts) {
  struct Case {
    std::string name, text, message;
  };
  const std::string good = "lpr,cv,two_part,10,9,1.5,1,0.5,0.25,7\n";
  const std::vector<Case> cases = {
      {"third data row one cell short", kFitHeader + good + good + "lpr,cv,tweedie,10,9,1.5,1,0.5,0.25\n",
       "CSV error: record 3 (line: 4, byte: 147): found record with 9 fields, but the previous record has 10 fields"},
      {"one cell too many after an empty line", kFitHeader + "\n" + good.substr(0, good.size() - 1) + ",x\n",
       "CSV error: record 1 (line: 3, byte: 72): found record with 11 fields, but the previous record has 10 fields"},
      {"missing column", "component,source,model,total_rows,rows_used,rmse,mae,rmsle,deviance\nlpr,cv,m,1,1,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 68): missing field `r2`"},
      {"column named twice", "component,source,model,total_rows,rows_used,rmse,mae,rmsle,r2,r2\n" + good,
       "CSV deserialize error: record 1 (line: 2, byte: 65): duplicate field `r2`"},
      {"invalid float", kFitHeader + "lpr,cv,m,10,9,abc,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 71): field 5: invalid float literal"},
      {"empty float", kFitHeader + "lpr,cv,m,10,9,,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 71): field 5: cannot parse float from empty string"},
      {"empty integer", kFitHeader + "lpr,cv,m,,9,1,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 71): field 3: cannot parse integer from empty string"},
      {"negative count", kFitHeader + "lpr,cv,m,-1,9,1,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 71): field 3: invalid digit found in string"},
      {"count too large", kFitHeader + "lpr,cv,m,18446744073709551616,9,1,1,1,1,1\n",
       "CSV deserialize error: record 1 (line: 2, byte: 71): field 3: number too large to fit in target type"},
      {"not UTF-8", kFitHeader + "lpr,c\xC3v,m,10,9,1,1,1,1,1\n",
       "CSV parse error: record 1 (line 2, field: 1, byte: 71): invalid utf-8: invalid UTF-8 in field 1 near byte "
       "index 1"},
      {"a quoted line break moves the line count", kFitHeader + "\"l\npr\",cv,m,1,1,1,1,1,1,1\nx,cv,m,1,1,1,1,1,1\n",
       "CSV error: record 2 (line: 4, byte: 97): found record with 9 fields, but the previous record has 10 fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_error<ModelComponentFitRow>(c.text), c.message) << c.name;
}

// The counterpart of the error cases: unusual cells that the strict read must accept. A count may
// be hexadecimal (0x10 is 16) or carry a plus sign, a float may be infinite or NaN, and a quoted
// comma stays inside its cell.
TEST(ReadReportRows, StrictReadOfModelComponentFits) {
  const auto rows = read_report_rows_strict<ModelComponentFitRow>(
      table("fits", kFitHeader + "\"lpr, total\",cv,two_part,0x10,+3,1.5,1,0.5,-inf,NaN\n"));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].component, "lpr, total");
  EXPECT_EQ((*rows)[0].total_rows, 16u);
  EXPECT_EQ((*rows)[0].rows_used, 3u);
  EXPECT_EQ((*rows)[0].r2, -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan((*rows)[0].deviance));
}

// Outer white space and case are ignored, and white space includes the no-break space (bytes C2
// A0) and the tab. Any other text is false and not an error, so "2" and "on" are false, and so is
// "tru e", whose inner space stays. An absent text counts as false too.
TEST(LenientBool, Texts) {
  for (const char* t : {"1", "t", "y", "yes", "true", "TRUE", " YES ", "True", "\xC2\xA0y\t"}) {
    EXPECT_TRUE(deserialize_lenient_bool(std::string_view(t))) << t;
  }
  for (const char* t : {"", "0", "false", "no", "on", "2", "yess", "tru e"}) {
    EXPECT_FALSE(deserialize_lenient_bool(std::string_view(t))) << t;
  }
  EXPECT_FALSE(deserialize_lenient_bool(std::nullopt));
}

// In this row type neither flags nor columns can make a record fail by being empty or absent,
// which differs from the row types with required columns above.
TEST(CohortTableCensoring, DefaultsLenientFlagsAndDuplicates) {
  const auto rows = lenient<CohortTableCensoringCsvRow>(
      "person_id,exposed,unexposed,eligible_resident,death_date,emigration_date,censor_reason,extra\n"
      "a, TRUE ,no,Yes,2014-01-01,,Death,x\n"
      "b,,false,2,,2015-02-03,Emigration,y\n");
  ASSERT_EQ(rows.size(), 2u);
  // " TRUE " and "Yes" pass the lenient flag rules and "no" doesn't. In the second row the empty
  // cell and "2" give false. The column named extra is ignored.
  EXPECT_EQ(rows[0], (CohortTableCensoringCsvRow{"a", true, false, true, "2014-01-01", "", "Death"}));
  EXPECT_EQ(rows[1], (CohortTableCensoringCsvRow{"b", false, false, false, "", "2015-02-03", "Emigration"}));

  // The header names none of the columns of this row type, yet each of the two records still gives
  // a row, with all members at their defaults.
  const auto bare = lenient<CohortTableCensoringCsvRow>("index_date\n2014-01-01\n2014-01-02\n");
  EXPECT_EQ(bare, std::vector<CohortTableCensoringCsvRow>(2));

  // Optional columns don't excuse a repeated one: even with equal values in both cells the lenient
  // read drops the row and the strict read names the column.
  EXPECT_TRUE(lenient<CohortTableCensoringCsvRow>("exposed,person_id,exposed\ntrue,p,true\n").empty());
  EXPECT_EQ(strict_error<CohortTableCensoringCsvRow>("exposed,person_id,exposed\ntrue,p,true\n"),
            "CSV deserialize error: record 1 (line: 2, byte: 26): duplicate field `exposed`");
}

TEST(BefSnapshotQcReading, RequiredAndOptionalFields) {
  const std::string header =
      "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,missing_birth_date,"
      "missing_sex,sex_code_1,sex_code_2,sex_other,age_min,age_max,age_mean,missing_age,household_size_min,"
      "household_size_max,household_size_mean,missing_family_id,missing_mother_id,missing_father_id,"
      "overlap_prev_n,overlap_prev_pct_of_prev,overlap_prev_pct_of_current\n";
  const auto rows = lenient<BefSnapshotQc>(
      header +
      "bef2014.sas7bdat,2014-12-31,+12,0,0,0,0,0,6,6,0,-3,0x1F,NaN,0,1,4,2.5,0,0,0,,,\n"  // overlap absent
      "bef2015.sas7bdat,2015-12-31,12,0,0,0,0,0,6,6,0,,,inf,12,,,,0,0,0,10,83.3,90.0\n"   // ages absent
      "bad.sas7bdat,2016-12-31,12.0,0,0,0,0,0,6,6,0,,,,0,,,,0,0,0,,,\n"                   // 12.0 count
      "bad.sas7bdat,2016-12-31,-1,0,0,0,0,0,6,6,0,,,,0,,,,0,0,0,,,\n"                     // -1 count
      "bad.sas7bdat,2016-12-31,,0,0,0,0,0,6,6,0,,,,0,,,,0,0,0,,,\n"                       // empty count
      "bad.sas7bdat,2016-12-31,1,0,0,0,0,0,6,6,0,,3.0,,0,,,,0,0,0,,,\n");                 // 3.0 in an i32
  // The four "bad" rows each break one number cell. A count must be a whole, non-negative number
  // and may not be empty, and an optional integer may be empty but not 3.0.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].records, 12u);
  EXPECT_EQ(rows[0].age_min, -3);
  // 0x1F is 16 + 15 = 31, so optional integers take the same hexadecimal form as required ones.
  EXPECT_EQ(rows[0].age_max, 31);
  // The cell text NaN is a value that is present, in contrast to an empty cell, which leaves the
  // optional absent.
  EXPECT_TRUE(std::isnan(*rows[0].age_mean));
  EXPECT_FALSE(rows[0].overlap_prev_n.has_value());
  EXPECT_FALSE(rows[0].overlap_prev_pct_of_current.has_value());
  EXPECT_FALSE(rows[1].age_min.has_value());
  EXPECT_EQ(rows[1].age_mean, std::numeric_limits<double>::infinity());
  EXPECT_EQ(rows[1].overlap_prev_n, 10u);

  // Without the overlap columns every row reads, with the overlap fields absent.
  const std::string without_overlap = header.substr(0, header.find(",overlap_prev_n")) + "\n";
  // The header is cut at the comma before overlap_prev_n, which leaves 21 columns, and the record
  // has 21 cells to match. With a different count it would be dropped for its length and prove
  // nothing about the absent columns.
  const auto trimmed = lenient<BefSnapshotQc>(without_overlap + "f,2014-12-31,1,0,0,0,0,0,1,0,0,,,,1,,,,0,0,0\n");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_FALSE(trimmed[0].overlap_prev_pct_of_prev.has_value());

  // Without missing_father_id no row reads, and the error names it.
  const std::string without_father =
      "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,"
      "missing_birth_date,missing_sex,sex_code_1,sex_code_2,sex_other,missing_age,"
      "missing_family_id,missing_mother_id\nf,d,1,0,0,0,0,0,1,0,0,1,0,0\n";
  // This header also lacks the age limits, the household sizes and the overlap columns. The error
  // passes over them and names missing_father_id, because the others are optional.
  EXPECT_TRUE(lenient<BefSnapshotQc>(without_father).empty());
  EXPECT_EQ(strict_error<BefSnapshotQc>(without_father),
            "CSV deserialize error: record 1 (line: 2, byte: 188): missing field `missing_father_id`");
}

TEST(ReaderRowTypes, ColumnsTheRunSummaryNeeds) {
  // The QC summary reads the same with or without its label column.
  EXPECT_EQ(lenient<QcMetricCsvRow>("source,key,value,label\ns,k,1.0,x\n"),
            lenient<QcMetricCsvRow>("source,key,value\ns,k,1.0\n"));
  // Table 1 reads without section and is_weighted, and keeps a formatted value as text.
  EXPECT_EQ(lenient<Table1CsvRow>("section,variable,category,group,is_weighted,statistic,value\n"
                                  "s,age,all,exposed,false,n (%),12 (3.4%)\n"),
            (std::vector<Table1CsvRow>{{"age", "all", "exposed", "n (%)", "12 (3.4%)"}}));
  // An unread column may be empty; a read one may not.
  const auto annual = lenient<DescriptiveAnnualCsvRow>(
      "cohort_type,year,group,persons,person_years,total_cost,mean_cost\n"
      "full,2014,scd,3,5,100.0,\n"
      "full,2015,scd,3,5,,20.0\n");
  // The second record is gone because total_cost is read and empty there. In the first, mean_cost
  // is empty but not read. The last two members stay absent since the header has no columns for
  // them.
  EXPECT_EQ(annual, (std::vector<DescriptiveAnnualCsvRow>{{"full", 2014, "scd", 3.0, 5.0, 100.0, {}, {}}}));
  // The sampler's calibration bins: hexadecimal and plus-signed counts.
  const auto bins = lenient<MtpCalibrationBinCsvRow>(
      "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate\n"
      "0,0,0.1,0x10,0.05,0.04\n1,0.1,0.2,+3,0.15,0.1\n2,0.2,0.3,-1,0.25,0.3\n");
  // The third bin is left out because a count can't be negative.
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_EQ(bins[0].count, 16u);
  EXPECT_EQ(bins[1].count, 3u);
  // A posterior row with an empty quantile is left out.
  EXPECT_EQ(lenient<MtpPosteriorParamCsvRow>("parameter,mean,std_dev,q025,q50,q975\nb0,1,0.1,0.8,,1.2\n"
                                             "b1,2,0.2,1.6,2,2.4\n"),
            (std::vector<MtpPosteriorParamCsvRow>{{"b1", 2, 0.2, 1.6, 2, 2.4}}));
  // A "Metric" header fills nothing.
  EXPECT_TRUE(lenient<MtpSummaryCsvRow>("Metric,value\na,b\n").empty());
}

namespace {

// A row type whose columns accept further header names.
struct AliasedRow {
  std::string id;
  std::optional<std::int32_t> n;
  // EXPECT_EQ on vectors of rows needs this comparison.
  bool operator==(const AliasedRow&) const = default;
};

// Both names stand for the same column as PNR, so a header may use one of the three but not two at
// once.
constexpr std::string_view kIdAliases[] = {"PERSON_ID", "CPR"};

}  // namespace

// The specialisation stands outside the unnamed namespace because a template can be specialised
// only in a namespace that encloses it. It must also come before the first read of AliasedRow,
// which would otherwise use the general template.
template <>
struct platform::csv_rows::CsvRowDescriptor<AliasedRow> {
  static constexpr std::string_view type_name = "AliasedRow";
  // The tuple ties header names to members. The first name given to a column is the one that error
  // messages use, even when the file has an alias.
  static constexpr auto columns =
      std::tuple{column("PNR", &AliasedRow::id).also_named(kIdAliases), column("N", &AliasedRow::n)};
};

TEST(ReadReportRows, AliasesAndAlreadyOpenFiles) {
  EXPECT_EQ(lenient<AliasedRow>("CPR,N\n7,1\n"), (std::vector<AliasedRow>{{"7", 1}}));
  EXPECT_EQ(lenient<AliasedRow>("N,PERSON_ID\n,8\n"), (std::vector<AliasedRow>{{"8", std::nullopt}}));
  // PNR and CPR lead to the same member, so the second one is a duplicate although the header
  // texts differ.
  EXPECT_EQ(strict_error<AliasedRow>("PNR,CPR,N\n1,2,3\n"),
            "CSV deserialize error: record 1 (line: 2, byte: 10): duplicate field `PNR`");
  // Case counts here as well: "pnr" matches neither the main name nor an alias, and the required
  // id is then missing.
  EXPECT_EQ(strict_error<AliasedRow>("pnr,N\n1,2\n"),
            "CSV deserialize error: record 1 (line: 2, byte: 6): missing field `PNR`");

  // The caller opens the file and hands it over by move, so the variable must not be read from
  // afterwards. Rows arrive one at a time through the callback instead of as a list, and the
  // result tells only whether the read succeeded.
  auto file = platform::csv::FileSource::open(table("open", "PNR,N\n5,0x10\n"));
  ASSERT_TRUE(file);
  std::vector<AliasedRow> rows;
  auto read =
      visit_report_rows<AliasedRow>(std::move(*file), ReadMode::strict, [&](AliasedRow&& r) { rows.push_back(r); });
  ASSERT_TRUE(read);
  EXPECT_EQ(rows, (std::vector<AliasedRow>{{"5", 16}}));
}
