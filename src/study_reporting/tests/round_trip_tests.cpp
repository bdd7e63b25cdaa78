// Every row type written by the generic writer reads back equal with its own columns, and the
// report tables read back into the reader row types the run report uses.
#include "platform/csv_rows/read_csv_rows.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"
#include "study_reporting/csv/register_rows.hpp"
#include "study_reporting/csv/tables.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace study_reporting;
using namespace platform::csv_rows;
using namespace study_reporting::testing;
using namespace std::chrono;
namespace dom = cohort_builder_domain;
namespace cens = cohort_builder_censoring;

namespace {

// Sample values per member type; variant 0 takes the awkward values (quotes, separators, line
// breaks, extremes), variant 1 the plain ones and leaves every optional member absent.
template <class T>
struct Sample;

// The awkward text needs quoting for its comma, quotes and CR LF, and it ends in two spaces that a
// trimming reader would lose. The column number makes the texts of a row differ, so two swapped
// text columns can't compare equal.
template <>
struct Sample<std::string> {
  static std::string get(int variant, std::size_t col) {
    return variant == 0 ? "c" + std::to_string(col) + ", \"q\"\r\n\xC3\xB8  " : "plain" + std::to_string(col);
  }
};
// Columns 0, 3, 6 and so on get infinity, the others a multiple of 0.1. Such products often have
// no short decimal form: 0.1 * 7 is 0.7000000000000001, so the writer must give enough digits to
// get the same double back. NaN is left out because it would make equal rows compare unequal.
template <>
struct Sample<double> {
  static double get(int variant, std::size_t col) {
    if (variant == 0) return col % 3 == 0 ? std::numeric_limits<double>::infinity() : 0.1 * static_cast<double>(col);
    return -1.5e-7 * static_cast<double>(col + 1);
  }
};
// The limits of the type itself catch a reader or writer that goes through a narrower type. For
// unsigned types the lower limit is 0, for a 32-bit signed one it is -2147483648.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Sample<T> {
  static T get(int variant, std::size_t) {
    return variant == 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
};
// Neighbouring columns alternate and the variant flips them: column 0 is true in variant 0 and
// false in variant 1. Each flag column is thus tested with both values.
template <>
struct Sample<bool> {
  static bool get(int variant, std::size_t col) { return (col + static_cast<std::size_t>(variant)) % 2 == 0; }
};
// The remainder keeps the day between 1 and 28, which exists in every month; column 30 gives day
// 3. The year -1 checks that a signed year survives the text form.
template <>
struct Sample<year_month_day> {
  static year_month_day get(int variant, std::size_t col) {
    return variant == 0 ? year{-1} / March / day{static_cast<unsigned>(col % 28 + 1)}
                        : 2014y / December / day{static_cast<unsigned>(col % 28 + 1)};
  }
};
// Takes the last and the first value of the enum. The cast assumes that the values run from 0
// without gaps, in step with the list of names: with three names the last value is 2.
template <NamedEnum E>
struct Sample<E> {
  static E get(int variant, std::size_t) {
    return variant == 0 ? static_cast<E>(variant_names(E{}).size() - 1) : static_cast<E>(0);
  }
};
// A present value comes from the sample of the inner type, so an optional text is as awkward as a
// plain one.
template <class T>
struct Sample<std::optional<T>> {
  static std::optional<T> get(int variant, std::size_t col) {
    if (variant == 1) return std::nullopt;
    return Sample<T>::get(variant, col);
  }
};

// Fills a row through its column descriptor, so the test needs no code for single row types. The
// comma fold runs from left to right, which gives the first column number 0, the next 1 and so on.
// A member without a column keeps the value from Row{}, and a member type without a Sample
// specialisation doesn't compile.
template <class Row>
Row sample_row(int variant) {
  Row row{};
  std::size_t col = 0;
  std::apply(
      [&](const auto&... c) {
        ((row.*(c.member) = Sample<typename std::remove_cvref_t<decltype(c)>::member_type>::get(variant, col++)), ...);
      },
      CsvRowDescriptor<Row>::columns);
  return row;
}

// The fixture holds no state. It exists to carry the row type into the typed test.
template <class Row>
class RoundTrip : public ::testing::Test {};

using RowTypes = ::testing::Types<
    // written with write_csv_rows
    MatchingBalanceRow, MatchingOutcomeQcRow, dom::CostValidationRow, dom::ComponentCoverageRow, Table1CrosswalkRow,
    MatchingLovePlotRow, Table1ManuscriptRow, Table1PrePostBalanceRow, MatchingImplementationRow,
    MatchingTierBalanceCsvRow, MatchingOverlapQuantileRow, MatchingFlowDiagramCountRow, MatchedVsUnmatchedExposedRow,
    MatchingRatioDistributionRow, MatchingIndexYearDistributionRow, MatchingTierBirthDateDistanceCsvRow,
    TableS2MatchingByIndexYearRegionRow, dom::DescriptiveGapRow, dom::DescriptiveAnnualRow, dom::DescriptiveAgeBandRow,
    dom::DescriptiveComponentRow, dom::DescriptiveAnnualSexRow, dom::DescriptiveComponentGapRow,
    cens::CohortCensoringRow, BefSnapshotQc, BefSnapshotSummary, HospitalDrugLookupRow, dom::DodRecord,
    dom::VndsCodeCount, dom::VndsPersonSummary, dom::DodsaarsRecord, dom::CohortTableRow, ScdUnmappedCodeRow,
    ModelFitRow, QcSummaryRow, TweedieRankingRow, ModelCalibrationRow, ModelCoefficientRow, ModelComponentFitRow,
    ModelInformationCriteriaRow,
    // written by their own writers or by other components in the same dialect
    CohortDiagnosticRow, DodsaasgCsvRow, DisclosureReportRow,
    // reader row types of their own
    CohortDiagnosticCsvRow, QcMetricCsvRow, Table1CsvRow, DescriptiveAnnualCsvRow, CohortTableCensoringCsvRow,
    MtpSummaryCsvRow, MtpPosteriorParamCsvRow, MtpCalibrationBinCsvRow>;
// Runs the typed test once for each type in the list. A new row type is covered only after it has
// been added there.
TYPED_TEST_SUITE(RoundTrip, RowTypes);

}  // namespace

// Writes three sample rows and reads them back with the same row type. This shows that writer and
// reader agree with each other, not that the file has a certain text.
TYPED_TEST(RoundTrip, WrittenRowsReadBackEqual) {
  using Row = TypeParam;
  // The plain row stands between two awkward ones, so the reader has to find the record boundary
  // after quoted line breaks and must not carry optional values over from the row before.
  const std::vector<Row> rows = {sample_row<Row>(0), sample_row<Row>(1), sample_row<Row>(0)};
  const auto path = scratch("round_trip") / "t.csv";
  ASSERT_TRUE(write_csv_rows(rows, path).has_value());
  // The strict read is used because a lenient one would drop a rejected row without saying why,
  // while the strict error names the record and the cause.
  const auto back = read_report_rows_strict<Row>(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, rows) << CsvRowDescriptor<Row>::type_name;

  // Header names are distinct, so a written table never reads as a duplicate column.
  const auto names = column_names<Row>();
  // A set drops repeated names, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
}

// Covers the row types of the first group in the list above. The typed tests are registered under
// names such as RoundTrip/0, so this plain test can share the suite name.
TEST(RoundTrip, FortyRowTypesWithTheirQualifiedNames) {
  const std::set<std::string_view> names = {CsvRowDescriptor<MatchingBalanceRow>::type_name,
                                            CsvRowDescriptor<MatchingOutcomeQcRow>::type_name,
                                            CsvRowDescriptor<dom::CostValidationRow>::type_name,
                                            CsvRowDescriptor<dom::ComponentCoverageRow>::type_name,
                                            CsvRowDescriptor<Table1CrosswalkRow>::type_name,
                                            CsvRowDescriptor<MatchingLovePlotRow>::type_name,
                                            CsvRowDescriptor<Table1ManuscriptRow>::type_name,
                                            CsvRowDescriptor<Table1PrePostBalanceRow>::type_name,
                                            CsvRowDescriptor<MatchingImplementationRow>::type_name,
                                            CsvRowDescriptor<MatchingTierBalanceCsvRow>::type_name,
                                            CsvRowDescriptor<MatchingOverlapQuantileRow>::type_name,
                                            CsvRowDescriptor<MatchingFlowDiagramCountRow>::type_name,
                                            CsvRowDescriptor<MatchedVsUnmatchedExposedRow>::type_name,
                                            CsvRowDescriptor<MatchingRatioDistributionRow>::type_name,
                                            CsvRowDescriptor<MatchingIndexYearDistributionRow>::type_name,
                                            CsvRowDescriptor<MatchingTierBirthDateDistanceCsvRow>::type_name,
                                            CsvRowDescriptor<TableS2MatchingByIndexYearRegionRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveGapRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveAnnualRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveAgeBandRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveComponentRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveAnnualSexRow>::type_name,
                                            CsvRowDescriptor<dom::DescriptiveComponentGapRow>::type_name,
                                            CsvRowDescriptor<cens::CohortCensoringRow>::type_name,
                                            CsvRowDescriptor<BefSnapshotQc>::type_name,
                                            CsvRowDescriptor<BefSnapshotSummary>::type_name,
                                            CsvRowDescriptor<HospitalDrugLookupRow>::type_name,
                                            CsvRowDescriptor<dom::DodRecord>::type_name,
                                            CsvRowDescriptor<dom::VndsCodeCount>::type_name,
                                            CsvRowDescriptor<dom::VndsPersonSummary>::type_name,
                                            CsvRowDescriptor<dom::DodsaarsRecord>::type_name,
                                            CsvRowDescriptor<dom::CohortTableRow>::type_name,
                                            CsvRowDescriptor<ScdUnmappedCodeRow>::type_name,
                                            CsvRowDescriptor<ModelFitRow>::type_name,
                                            CsvRowDescriptor<QcSummaryRow>::type_name,
                                            CsvRowDescriptor<TweedieRankingRow>::type_name,
                                            CsvRowDescriptor<ModelCalibrationRow>::type_name,
                                            CsvRowDescriptor<ModelCoefficientRow>::type_name,
                                            CsvRowDescriptor<ModelComponentFitRow>::type_name,
                                            CsvRowDescriptor<ModelInformationCriteriaRow>::type_name};
  // Two descriptors with the same type name would collapse into one entry and bring the size below
  // 40, for instance after a descriptor was copied and its name left as it was.
  EXPECT_EQ(names.size(), 40u);
}

// Here the type that writes and the type that reads are different, so a column renamed on one side
// alone shows up. The files are read leniently, and a read that gives no list compares unequal to
// the expected one.
TEST(ReadBackByReaderTypes, ReportTablesIntoTheRunSummaryRows) {
  const auto dir = scratch("read_back");
  // Cohort diagnostics: written as unsigned counts, read as floats.
  ASSERT_TRUE(write_cohort_diagnostics_csv(CohortDiagnostics{7, 1, 2, 3, 0}, dir / "cohort_diagnostics.csv"));
  // The single struct becomes five records of metric and value, in the order of its members: 7 is
  // the total, and the final 0 is still written as a row and not skipped.
  EXPECT_EQ(read_report_rows_lenient<CohortDiagnosticCsvRow>(dir / "cohort_diagnostics.csv"),
            (std::vector<CohortDiagnosticCsvRow>{{"total", 7.0},
                                                 {"missing_diagnosis_group", 1.0},
                                                 {"missing_severity", 2.0},
                                                 {"missing_exposure_date", 3.0},
                                                 {"truncated_baseline", 0.0}}));
  // QC summary without its label.
  ASSERT_TRUE(write_csv_rows(std::vector<QcSummaryRow>{{"lpr", "contacts", 12.0, "2014"}}, dir / "qc.csv"));
  // The written file has a fourth column holding "2014", which the reader type doesn't know and
  // passes over by name.
  EXPECT_EQ(read_report_rows_lenient<QcMetricCsvRow>(dir / "qc.csv"),
            (std::vector<QcMetricCsvRow>{{"lpr", "contacts", 12.0}}));
  // Descriptive annual rows: unsigned persons read as floats, empty interval cells as absent
  // limits, written limits as their text.
  dom::DescriptiveAnnualRow annual{"full", 2014, "scd", 3, 5, 100.0, 20.0, 33.3, 10.0, 0.25, {}, {}, {}, {}, 2, 1};
  // The copy differs from the first row in the two interval limits alone, so any difference
  // between the two rows read back comes from those cells.
  dom::DescriptiveAnnualRow with_interval = annual;
  with_interval.mean_cost_ci_low = 12.5;
  with_interval.mean_cost_ci_high = 31.25;
  ASSERT_TRUE(write_csv_rows(std::vector{annual, with_interval}, dir / "annual.csv"));
  // The limits come back as the texts in the file, "12.5" and "31.25", and not as numbers. The
  // other members of the written row, such as the mean cost of 20.0, have no place in the reader
  // type and are ignored.
  EXPECT_EQ(read_report_rows_lenient<DescriptiveAnnualCsvRow>(dir / "annual.csv"),
            (std::vector<DescriptiveAnnualCsvRow>{{"full", 2014, "scd", 3.0, 5.0, 100.0, {}, {}},
                                                  {"full", 2014, "scd", 3.0, 5.0, 100.0, "12.5", "31.25"}}));
  // Gap rows with a not-a-number ratio.
  ASSERT_TRUE(write_csv_rows(std::vector<dom::DescriptiveGapRow>{{"analysis", 2015, "total_cost", 5.0, 0.0, 5.0,
                                                                  std::numeric_limits<double>::quiet_NaN()}},
                             dir / "gap.csv"));
  const auto gap = read_report_rows_lenient<DescriptiveGapCsvRow>(dir / "gap.csv");
  // The size is asked for only if the read gave a list. The row is then checked by member, since
  // its NaN ratio would make a comparison of whole rows fail.
  ASSERT_TRUE(gap && gap->size() == 1);
  EXPECT_TRUE(std::isnan((*gap)[0].ratio));
  // Model fits and calibration.
  ASSERT_TRUE(write_csv_rows(std::vector<ModelFitRow>{{"two_part", 1.0, 0.5, 0.25, 0.1, 12.0}}, dir / "fit.csv"));
  EXPECT_EQ(read_report_rows_lenient<ModelFitCsvRow>(dir / "fit.csv"),
            (std::vector<ModelFitCsvRow>{{"two_part", 1.0, 0.5, 0.25, 0.1, 12.0}}));
  ASSERT_TRUE(
      write_csv_rows(std::vector<ModelCalibrationRow>{{"m", "overall", "all", 10, 1, 2, 3, 4}}, dir / "cal.csv"));
  EXPECT_EQ(read_report_rows_lenient<ModelCalibrationCsvRow>(dir / "cal.csv"),
            (std::vector<ModelCalibrationCsvRow>{{"m", "overall", "all", 10, 1, 2, 3, 4}}));
  // The cohort table's censoring columns.
  const dom::CohortTableRow person{"p",
                                   std::nullopt,
                                   2014y / January / 1,
                                   std::nullopt,
                                   std::nullopt,
                                   2016y / May / 2,
                                   2016y / May / 2,
                                   false,
                                   true,
                                   true,
                                   true,
                                   cens::CensorReason::Emigration,
                                   dom::SeverityMarker::Low,
                                   3};
  ASSERT_TRUE(write_csv_rows(std::vector{person}, dir / "cohort_table.csv"));
  // The absent death date is written as an empty cell and read back as an empty text. Dates come
  // back as text with two-digit months and days, so 2 May 2016 is "2016-05-02", and the censoring
  // reason comes back as its name.
  EXPECT_EQ(read_report_rows_lenient<CohortTableCensoringCsvRow>(dir / "cohort_table.csv"),
            (std::vector<CohortTableCensoringCsvRow>{{"p", true, false, true, "", "2016-05-02", "Emigration"}}));
  // The same columns of "cohort_censoring.csv", which has no exposure flags.
  const cens::CohortCensoringRow censored{
      "q", 2014y / January / 1, false, 2015y / June / 3, std::nullopt, 2015y / June / 3, cens::CensorReason::Death};
  ASSERT_TRUE(write_csv_rows(std::vector{censored}, dir / "cohort_censoring.csv"));
  // Both exposure flags are false because their columns are absent, not because the file says so.
  // A caller can't tell the two cases apart from the row. The absent emigration date gives an
  // empty text.
  EXPECT_EQ(read_report_rows_lenient<CohortTableCensoringCsvRow>(dir / "cohort_censoring.csv"),
            (std::vector<CohortTableCensoringCsvRow>{{"q", false, false, false, "2015-06-03", "", "Death"}}));
}
