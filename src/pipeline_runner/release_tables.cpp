// The tables this program writes, found by file name, with what their columns hold.
#include "analysis_core/modeling/io/mtp_outputs.hpp"
#include "artifact_registry/artifact_names.hpp"
#include "pipeline_runner/declared_screen.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"
#include "study_table1/table1_files.hpp"

#include <algorithm>
#include <array>

namespace pipeline_runner {

namespace {

namespace names = artifact_registry::names;
using platform::csv_rows::CsvRowDescriptor;
using platform::csv_rows::ReleaseTable;

// One entry of the lookup list: a file name, or the stem of one, paired with the column
// declaration that belongs to it.
struct KnownTable {
  std::string_view file;  // the file name; a descriptive stem is completed with ".csv"
  bool stem = false;
  ReleaseTable table;
};

// The declaration names every column the row descriptor writes, in its order.
template <class Row>
constexpr bool declares_every_column() {
  // Both sides are constants, so the whole comparison runs while compiling and costs nothing in a
  // run.
  constexpr auto written = platform::csv_rows::column_names<Row>();
  constexpr ReleaseTable table = CsvRowDescriptor<Row>::release_table();
  // The lengths must agree before the loop, which indexes both lists with the same counter.
  if (written.size() != table.columns.size()) return false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != table.columns[i].name) return false;
  }
  return true;
}

// Ties a row type to its file name. Going through here, rather than filling a KnownTable by hand,
// is what puts the column check on an entry.
template <class Row>
constexpr KnownTable known(std::string_view file, bool stem = false) {
  // A column added, renamed or moved in the row descriptor but not in its declaration stops the
  // build here.
  static_assert(declares_every_column<Row>(), "a release declaration must list the table's columns in order");
  return {file, stem, CsvRowDescriptor<Row>::release_table()};
}

// The array's length follows from its entries. The search takes the first entry whose name fits,
// so a file name should appear once. The entries passing true give a stem without ".csv"; the
// others give the full name.
constexpr std::array kKnownTables = {
    known<study_table1::ContinuousSummaryRow>(names::kTable1ContinuousCsv),
    known<study_table1::CategoricalSummaryRow>(names::kTable1CategoricalCsv),
    known<study_table1::Table1PresentationRow>(names::kTable1PresentationCsv),
    known<study_reporting::Table1ManuscriptRow>(names::kTable1ManuscriptCsv),
    known<study_reporting::Table1PrePostBalanceRow>(names::kTableS1BalancePrePostCsv),
    known<study_reporting::TableS2MatchingByIndexYearRegionRow>(names::kTableS2MatchingByIndexYearRegionCsv),
    known<study_reporting::MatchedVsUnmatchedExposedRow>(names::kTableS3MatchedVsUnmatchedExposedCsv),
    known<study_reporting::MatchingFlowDiagramCountRow>(names::kMatchingFlowDiagramCountsCsv),
    known<study_reporting::MatchingImplementationRow>(names::kMatchingImplementationCsv),
    known<study_reporting::MatchingRatioDistributionRow>(names::kMatchingRatioDistributionCsv),
    known<study_reporting::MatchingIndexYearDistributionRow>(names::kMatchingIndexYearDistributionCsv),
    known<study_reporting::MatchingOverlapQuantileRow>(names::kMatchingOverlapQuantilesCsv),
    known<study_reporting::MatchingTierBirthDateDistanceCsvRow>(names::kMatchingTierBirthDateDistanceCsv),
    known<study_reporting::MatchingOutcomeQcRow>(names::kMatchingOutcomeQcCsv),
    known<study_reporting::MtpSummaryCsvRow>(analysis_core::kMtpSummaryCsv),
    known<study_reporting::MtpCalibrationBinCsvRow>(analysis_core::kMtpCalibrationBinsCsv),
    known<cohort_builder_domain::CostValidationRow>(names::kCostValidationCsv),
    known<cohort_builder_domain::DescriptiveAnnualRow>(names::kDescriptiveAnnualByScd, true),
    known<cohort_builder_domain::DescriptiveAnnualSexRow>(names::kDescriptiveAnnualSexByScd, true),
    known<cohort_builder_domain::DescriptiveComponentRow>(names::kDescriptiveComponentByScd, true),
    known<cohort_builder_domain::DescriptiveAgeBandRow>(names::kDescriptiveAgebandByScd, true),
    known<cohort_builder_domain::DescriptiveGapRow>(names::kDescriptiveGapByScd, true),
    known<cohort_builder_domain::DescriptiveComponentGapRow>(names::kDescriptiveComponentGapByScd, true),
};

bool names_file(const KnownTable& t, std::string_view file_name) {
  if (!t.stem) return file_name == t.file;
  // The 4 is the length of ".csv". With the stem "abc" only "abc.csv" (3 + 4 = 7 characters) fits;
  // without the length test "abc_old.csv" would pass too, as it has the same start and end.
  return file_name.size() == t.file.size() + 4 && file_name.starts_with(t.file) && file_name.ends_with(".csv");
}

}  // namespace

// Looks the table up by name, then requires the header to match the declared columns in number,
// spelling and order. An unknown name and a differing header both give nullopt, so a caller can't
// tell them apart from the result.
std::optional<platform::csv_rows::ReleaseTable> known_release_table(std::string_view file_name,
                                                                    std::span<const std::string> header) {
  for (const KnownTable& t : kKnownTables) {
    if (!names_file(t, file_name)) continue;
    // A table of that name with other columns is not ours as declared: the general rules judge it.
    if (!std::ranges::equal(
            t.table.columns, header,
            [](const platform::csv_rows::ReleaseColumn& c, const std::string& h) { return c.name == h; })) {
      // The search ends here instead of trying later entries, because the name has already been
      // found.
      return std::nullopt;
    }
    return t.table;
  }
  return std::nullopt;
}

}  // namespace pipeline_runner
