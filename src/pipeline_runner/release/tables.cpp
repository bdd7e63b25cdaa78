// The tables this program writes, found by file name, with what their columns hold.
#include "artifact_registry/artifact_names.hpp"
#include "cohort_builder_ingest/population_io.hpp"
#include "pipeline_runner/release/declared_screen.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"
#include "study_reporting/csv/reader_rows.hpp"
#include "study_reporting/csv/register_rows.hpp"
#include "study_table1/table1_files.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace pipeline_runner {

namespace {

namespace names = artifact_registry::names;
using platform::csv_rows::CsvRowDescriptor;
using platform::csv_rows::ReleaseTable;

// One entry of the list below. Name and declaration are kept side by side so that a lookup can
// settle on the file name first and compare the columns afterwards. The view must point at
// characters that live as long as the program, as the name constants do.
struct KnownTable {
  std::string_view file;  // the file name; a descriptive stem is completed with ".csv"
  // False means the file must be called exactly `file`. True means `file` is only the beginning
  // and names_file expects the ending as well, so a true flag on a name that already ends in
  // ".csv" would match only "x.csv.csv".
  bool stem = false;
  // Held by value, so that known_release_table can hand out a copy and an entry needs nothing but
  // itself at compile time.
  ReleaseTable table;
};

// The declaration names every column the row descriptor writes, in its order.
template <class Row>
constexpr bool declares_every_column() {
  // Both lists are constants, so the comparison runs entirely in the compiler and costs nothing at
  // run time. It is positional: a row that writes "a,b" and is declared as "b,a" fails at i = 0,
  // although the same names are present.
  constexpr auto written = platform::csv_rows::column_names<Row>();
  constexpr ReleaseTable table = CsvRowDescriptor<Row>::release_table();
  // The lengths must agree before the loop indexes both lists by the same i. A declaration one
  // column short would otherwise be read past its end, and one with an extra column would pass
  // unnoticed.
  if (written.size() != table.columns.size()) return false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != table.columns[i].name) return false;
  }
  return true;
}

// Builds an entry from the row type alone, so the list below cannot pair a table with another
// row's declaration by a slip in a second argument. Only the file name is chosen by hand, and it
// has to be the file those rows are written to.
template <class Row>
constexpr KnownTable known(std::string_view file, bool stem = false) {
  // A column added, renamed or moved in the row descriptor stops the build until its release
  // declaration follows. Without this the header comparison in known_release_table would fail at
  // run time, and the table would quietly fall back to the general rules.
  static_assert(declares_every_column<Row>(), "a release declaration must list the table's columns in order");
  return {file, stem, CsvRowDescriptor<Row>::release_table()};
}

// To add a table, add one line here. One row type may stand behind several files, as ModelFitRow
// does for the in-sample, the CV summary and the CV ranking tables. A file name should appear
// once, since a lookup settles on the first entry whose name matches, whether or not its columns
// fit. The entries passing true are the descriptive tables, named by stem.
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
    known<study_reporting::MatchingBalanceRow>(names::kMatchingBalanceCsv),
    known<study_reporting::MatchingLovePlotRow>(names::kMatchingLovePlotCsv),
    known<study_reporting::MatchingTierBalanceCsvRow>(names::kMatchingTierBalanceCsv),
    known<study_reporting::QcSummaryRow>(names::kQcSummaryCsv),
    known<study_reporting::MtpSummaryCsvRow>(names::kModelMtpSummaryCsv),
    known<study_reporting::MtpCalibrationBinCsvRow>(names::kModelMtpCalibrationBinsCsv),
    known<cohort_builder_domain::CostValidationRow>(names::kCostValidationCsv),
    known<cohort_builder_domain::DescriptiveAnnualRow>(names::kDescriptiveAnnualByScd, true),
    known<cohort_builder_domain::DescriptiveAnnualSexRow>(names::kDescriptiveAnnualSexByScd, true),
    known<cohort_builder_domain::DescriptiveComponentRow>(names::kDescriptiveComponentByScd, true),
    known<cohort_builder_domain::DescriptiveAgeBandRow>(names::kDescriptiveAgebandByScd, true),
    known<cohort_builder_domain::DescriptiveGapRow>(names::kDescriptiveGapByScd, true),
    known<cohort_builder_domain::DescriptiveComponentGapRow>(names::kDescriptiveComponentGapByScd, true),
    known<study_reporting::Table1CrosswalkRow>(names::kTableS4Table1VariableCrosswalkCsv),
    known<study_reporting::CohortDiagnosticRow>(names::kCohortDiagnosticsCsv),
    known<cohort_builder_domain::ComponentCoverageRow>(names::kComponentCoverageCsv),
    known<study_reporting::ModelFitRow>(names::kModelFitInSampleCsv),
    known<study_reporting::ModelFitRow>(names::kModelFitCvSummaryCsv),
    known<study_reporting::ModelFitRow>(names::kModelFitCvRankingCsv),
    known<study_reporting::ModelInformationCriteriaRow>(names::kModelFitInformationCriteriaCsv),
    known<study_reporting::ModelInformationCriteriaRow>(names::kModelFitTweedieIcCsv),
    known<study_reporting::TweedieRankingRow>(names::kModelFitTweedieCvRankingCsv),
    known<study_reporting::ModelCalibrationRow>(names::kModelFitCalibrationCsv),
    known<study_reporting::ModelCoefficientRow>(names::kModelFitCoefficientsCsv),
    known<study_reporting::ModelComponentFitRow>(names::kModelFitComponentsCsv),
    known<study_reporting::MtpConvergenceRow>(names::kModelMtpConvergenceCsv),
    known<study_reporting::MtpPosteriorParamCsvRow>(names::kModelMtpPosteriorParamsCsv),
    known<study_reporting::BefSnapshotSummary>(names::kBefSnapshotsCsv),
    known<study_reporting::HospitalDrugLookupRow>(names::kHospitalDrugLookupCsv),
    known<cohort_builder_ingest::PopulationQcRow>(names::kPopulationQcCsv),
    known<study_reporting::ScdUnmappedCodeRow>(names::kScdUnmappedCodesCsv),
    known<cohort_builder_domain::VndsCodeCount>(names::kVndsUnmappedCodesCsv),
};

// These short names are the file part of the selectors below. A selector reads as file, column
// holding the number, then "column=value" conditions joined by semicolons that pick the rows. The
// flow's rows are picked by their "step".
constexpr std::string_view kFlow = names::kMatchingFlowDiagramCountsCsv;
// Rows of this table are picked by the text of their "metric" cell, capitals and punctuation
// included, for example "Matched 1:1". The compiler does not check these texts here, so a label
// changed in the writer has to be changed in every selector that uses it.
constexpr std::string_view kImplementation = names::kMatchingImplementationCsv;
// The count column here is "exposed_cases", one row per ratio. It counts exposed children and not
// controls: 5 in the row ratio=3 stands for 15 controls.
constexpr std::string_view kRatios = names::kMatchingRatioDistributionCsv;
// Counts pairs and not children, so its "n_pairs" is linked to the implementation table's matched
// pairs of a tier, and not to that tier's matched exposed.
constexpr std::string_view kTiers = names::kMatchingTierBirthDateDistanceCsv;
// Holds the index years both before and after matching, so each selector on it names a stage.
// Without the stage the pre_match and post_match rows of a year would be taken together. Its
// groups are called "exposed" and "unexposed", where Table 1 says "treated" and "control".
constexpr std::string_view kYears = names::kMatchingIndexYearDistributionCsv;
// Like the index years, this table uses "exposed" and "unexposed" and has a pre_match and a
// post_match stage. Links to Table 1 therefore spell the group out on both sides and do not pair
// it with a star.
constexpr std::string_view kOverlap = names::kMatchingOverlapQuantilesCsv;
// One row per index year and region with all four counts side by side. It can therefore be added
// up over both keys, over one of them, or read within a single row, and the links below use all
// three ways.
constexpr std::string_view kByRegion = names::kTableS2MatchingByIndexYearRegionCsv;
// The reference for category counts: most of Table 1's other forms are tied to this table and not
// to one another. Its "denominator" column repeats the group's size in the categories' rows, which
// is why that size also appears among the twins below.
constexpr std::string_view kCategorical = names::kTable1CategoricalCsv;
// Supplies two kinds of cells to the links: the counts "n_non_missing" and "n_missing", which
// enter sums, and the means, medians and SMDs, which other tables only repeat.
constexpr std::string_view kContinuous = names::kTable1ContinuousCsv;
// A long table: the number is in "value", and "section" and "statistic" say what it is. A selector
// has to give both, or it would take a denominator or a mean for a count.
constexpr std::string_view kPresentation = names::kTable1PresentationCsv;
// One row per variable or category and statistic, with the groups as columns. The group is
// therefore chosen by the column ("exposed" or "matched_unexposed") and not by a condition, and a
// cell can hold a composed text such as the n_pct form.
constexpr std::string_view kManuscript = names::kTable1ManuscriptCsv;
// The same column means different things by row: "treated_post" is a count where metric_type is
// categorical and a mean where it is continuous. Links that concern only one of the two must name
// the metric_type.
constexpr std::string_view kPrePost = names::kTableS1BalancePrePostCsv;
// Splits the exposed into "matched_exposed" and "unmatched_exposed". Leaving the group out of a
// selector takes both, which is how the rows add up to the exposed before matching: 12 matched and
// 5 unmatched give 17 in Table S1.
constexpr std::string_view kMatchedVsUnmatched = names::kTableS3MatchedVsUnmatchedExposedCsv;
// Mixes figures from several sources in one "value" column, so source and key are both needed to
// name a figure. The snapshot rows also carry a label that keeps one snapshot's persons apart from
// another's.
constexpr std::string_view kQcSummary = names::kQcSummaryCsv;
// Calls a variable "covariate", and names its row kinds "numeric" and "categorical_max_abs_diff"
// where Table S1 says "continuous" and "categorical". The links between the two translate these
// words.
constexpr std::string_view kLove = names::kMatchingLovePlotCsv;

// The descriptive tables' files: their names' stems with ".csv".
constexpr std::string_view kAnnual = "descriptive_annual_by_scd.csv";
// Written out in full because a string_view can only point at existing characters and cannot
// append an ending to a stem. The rules need the complete file name.
constexpr std::string_view kAnnualBySex = "descriptive_annual_sex_by_scd.csv";
constexpr std::string_view kAgeBands = "descriptive_ageband_by_scd.csv";
constexpr std::string_view kComponents = "descriptive_component_by_scd.csv";
constexpr std::string_view kGap = "descriptive_gap_by_scd.csv";
constexpr std::string_view kComponentGap = "descriptive_component_gap_by_scd.csv";
// Ties the literals above to the stems they repeat: renaming a stem constant stops the build
// instead of leaving rules that name a file nobody writes. The ending ".csv" is the one names_file
// expects.
static_assert(kAnnual.starts_with(names::kDescriptiveAnnualByScd) &&
              kAnnualBySex.starts_with(names::kDescriptiveAnnualSexByScd) &&
              kAgeBands.starts_with(names::kDescriptiveAgebandByScd) &&
              kComponents.starts_with(names::kDescriptiveComponentByScd) &&
              kGap.starts_with(names::kDescriptiveGapByScd) &&
              kComponentGap.starts_with(names::kDescriptiveComponentGapByScd));

// Each pair is a total and the rows that add up to it; a pair with one row on each side is an
// equality. With a total of 12 and parts 9 and 3, hiding only the 3 gives it back as 12 - 9. A
// star stands for the same value on both sides, even under different column names (category=* with
// region=*). In the outcome QC's keys, % takes the municipality and ? runs over the sexes. A
// column left out of the conditions is summed over.
constexpr StageSum kStageSums[] = {
    // The flow diagram and the implementation table count the same children.
    {{kFlow, "count", "step=eligible_exposed_children"},
     {kImplementation, "count", "metric=Eligible exposed children"}},
    {{kFlow, "count", "step=matched_exposed_children"},
     {kImplementation, "count", "metric=Matched exposed (any ratio)"}},
    {{kFlow, "count", "step=unmatched_exposed_children"}, {kImplementation, "count", "metric=Unmatched exposed"}},
    {{kFlow, "count", "step=matched_controls_selected"},
     {kImplementation, "count", "metric=Total matched controls selected"}},
    {{kFlow, "count", "step=municipality_tier_matched_exposed"},
     {kImplementation, "count", "metric=Municipality-tier matched exposed"}},
    {{kFlow, "count", "step=region_fallback_matched_exposed"},
     {kImplementation, "count", "metric=Region-fallback matched exposed"}},
    {{kFlow, "count", "step=dual_role_children"}, {kImplementation, "count", "metric=Dual-role children"}},
    // The ratio distribution has a row per ratio the implementation table counts.
    {{kImplementation, "count", "metric=Matched 1:1"}, {kRatios, "exposed_cases", "ratio=1"}},
    {{kImplementation, "count", "metric=Matched 1:2"}, {kRatios, "exposed_cases", "ratio=2"}},
    {{kImplementation, "count", "metric=Matched 1:3"}, {kRatios, "exposed_cases", "ratio=3"}},
    {{kImplementation, "count", "metric=Matched 1:4"}, {kRatios, "exposed_cases", "ratio=4"}},
    {{kImplementation, "count", "metric=Municipality-tier matched pairs"}, {kTiers, "n_pairs", "tier=municipality"}},
    {{kImplementation, "count", "metric=Region-fallback matched pairs"}, {kTiers, "n_pairs", "tier=region_fallback"}},
    // The index years and regions add up to the flow's totals and to each index year's count.
    {{kFlow, "count", "step=eligible_exposed_children"}, {kByRegion, "eligible_exposed", ""}},
    {{kFlow, "count", "step=matched_exposed_children"}, {kByRegion, "matched_exposed", ""}},
    {{kFlow, "count", "step=unmatched_exposed_children"}, {kByRegion, "unmatched_exposed", ""}},
    {{kFlow, "count", "step=matched_controls_selected"}, {kByRegion, "matched_controls", ""}},
    {{kYears, "count", "stage=post_match;group=exposed;index_year=*"}, {kByRegion, "matched_exposed", "index_year=*"}},
    {{kYears, "count", "stage=post_match;group=unexposed;index_year=*"},
     {kByRegion, "matched_controls", "index_year=*"}},
    // The index years after matching split each group's episodes.
    {{kFlow, "count", "step=matched_index_episodes_exposed"}, {kYears, "count", "stage=post_match;group=exposed"}},
    {{kFlow, "count", "step=matched_index_episodes_unexposed"}, {kYears, "count", "stage=post_match;group=unexposed"}},
    // The outcome QC's strata add up to its "all" row.
    {{names::kMatchingOutcomeQcCsv, "total_cases", "strata_key=all"},
     {names::kMatchingOutcomeQcCsv, "total_cases", "strata_key=sex*"}},
    {{names::kMatchingOutcomeQcCsv, "matched_cases", "strata_key=all"},
     {names::kMatchingOutcomeQcCsv, "matched_cases", "strata_key=sex*"}},
    {{names::kMatchingOutcomeQcCsv, "unmatched_cases", "strata_key=all"},
     {names::kMatchingOutcomeQcCsv, "unmatched_cases", "strata_key=sex*"}},
    // The outcome QC's strata split Table 1's matched exposed of a municipality by sex.
    {{kCategorical, "count", "variable=municipality;group=treated;category=*"},
     {names::kMatchingOutcomeQcCsv, "matched_cases", "strata_key=sex=?|municipality=%"}},
    {{kPrePost, "treated_pre", "metric_type=categorical;variable=municipality;category=*"},
     {names::kMatchingOutcomeQcCsv, "total_cases", "strata_key=sex=?|municipality=%"}},
    // Table 1 and Table S1 count the regions again, over every index year.
    {{kCategorical, "count", "variable=region;group=treated;category=*"}, {kByRegion, "matched_exposed", "region=*"}},
    {{kCategorical, "count", "variable=region;group=control;category=*"}, {kByRegion, "matched_controls", "region=*"}},
    {{kPrePost, "treated_pre", "metric_type=categorical;variable=region;category=*"},
     {kByRegion, "eligible_exposed", "region=*"}},
    // Table 1 counts the matched index years again, and its forms and the matched exposed of
    // Table S3 hold its counts once more.
    {{kYears, "count", "stage=post_match;group=exposed;index_year=*"},
     {kCategorical, "count", "variable=index_year;group=treated;category=*"}},
    {{kYears, "count", "stage=post_match;group=unexposed;index_year=*"},
     {kCategorical, "count", "variable=index_year;group=control;category=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=*"},
     {kPresentation, "value", "section=categorical;statistic=count;variable=*;category=*;group=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=treated"},
     {kManuscript, "exposed", "statistic=n_pct;variable=*;category=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=control"},
     {kManuscript, "matched_unexposed", "statistic=n_pct;variable=*;category=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=treated"},
     {kPrePost, "treated_post", "metric_type=categorical;variable=*;category=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=control"},
     {kPrePost, "control_post", "metric_type=categorical;variable=*;category=*"}},
    {{kCategorical, "count", "variable=*;category=*;group=treated"},
     {kMatchedVsUnmatched, "value", "section=categorical;statistic=count;group=matched_exposed;variable=*;category=*"}},
    // Before matching, the exposed of a category are the matched and the unmatched ones of Table
    // S3, and the index years those of the distribution.
    {{kPrePost, "treated_pre", "metric_type=categorical;variable=*;category=*"},
     {kMatchedVsUnmatched, "value", "section=categorical;statistic=count;variable=*;category=*"}},
    {{kYears, "count", "stage=pre_match;group=exposed;index_year=*"},
     {kPrePost, "treated_pre", "metric_type=categorical;variable=index_year;category=*"}},
    {{kYears, "count", "stage=pre_match;group=unexposed;index_year=*"},
     {kPrePost, "control_pre", "metric_type=categorical;variable=index_year;category=*"}},
    // The overlap quantiles are taken over the persons with a value.
    {{kOverlap, "n", "variable=*;stage=post_match;group=exposed"},
     {kContinuous, "n_non_missing", "variable=*;group=treated"}},
    {{kOverlap, "n", "variable=*;stage=post_match;group=unexposed"},
     {kContinuous, "n_non_missing", "variable=*;group=control"}},
    {{kOverlap, "n", "variable=*;stage=pre_match;group=exposed"},
     {kMatchedVsUnmatched, "value", "section=continuous;statistic=n_non_missing;variable=*"}},
    {{kContinuous, "n_non_missing", "variable=*;group=*"},
     {kPresentation, "value", "section=continuous;statistic=n_non_missing;variable=*;group=*"}},
    {{kContinuous, "n_missing", "variable=*;group=*"},
     {kPresentation, "value", "section=continuous;statistic=n_missing;variable=*;group=*"}},
    {{kContinuous, "n_non_missing", "variable=*;group=treated"},
     {kMatchedVsUnmatched, "value", "section=continuous;statistic=n_non_missing;group=matched_exposed;variable=*"}},
    {{kContinuous, "n_missing", "variable=*;group=treated"},
     {kMatchedVsUnmatched, "value", "section=continuous;statistic=n_missing;group=matched_exposed;variable=*"}},
    // A BEF snapshot's persons by sex add up to its records.
    {{kQcSummary, "value", "source=bef_snapshot;key=records;label=*"},
     {kQcSummary, "value", "source=bef_snapshot;key=sex_*;label=*"}},
};

// The manuscript form of Table 1 repeats the continuous summaries: each group's persons with a
// value in its notes, means and medians in the groups' cells, the SMD; Table S1's matched groups
// are Table 1's.
constexpr StageRepeat kStageRepeats[] = {
    {{kContinuous, "n_non_missing", "variable=*;group=treated"},
     {kManuscript, "notes", "statistic=mean_sd;variable=*"},
     "exposed"},
    {{kContinuous, "n_non_missing", "variable=*;group=control"},
     {kManuscript, "notes", "statistic=mean_sd;variable=*"},
     "matched_unexposed"},
    {{kContinuous, "mean", "variable=*;group=treated"}, {kManuscript, "exposed", "statistic=mean_sd;variable=*"}},
    {{kContinuous, "mean", "variable=*;group=control"},
     {kManuscript, "matched_unexposed", "statistic=mean_sd;variable=*"}},
    {{kContinuous, "median", "variable=*;group=treated"}, {kManuscript, "exposed", "statistic=median_iqr;variable=*"}},
    {{kContinuous, "median", "variable=*;group=control"},
     {kManuscript, "matched_unexposed", "statistic=median_iqr;variable=*"}},
    {{kContinuous, "smd_vs_reference", "variable=*;group=treated"},
     {kManuscript, "absolute_smd", "statistic=mean_sd;variable=*"}},
    {{kContinuous, "mean", "variable=*;group=treated"},
     {kPrePost, "treated_post", "metric_type=continuous;variable=*"}},
    {{kContinuous, "mean", "variable=*;group=control"},
     {kPrePost, "control_post", "metric_type=continuous;variable=*"}},
    {{kContinuous, "smd_vs_reference", "variable=*;group=treated"},
     {kPrePost, "smd_post", "metric_type=continuous;variable=*"}},
    {{kContinuous, "smd_vs_reference", "variable=*;group=treated"},
     {kPrePost, "variance_ratio_post", "metric_type=continuous;variable=*"}},
    // The gap tables set the groups' costs side by side: a hidden one goes there too, with the
    // difference and ratio that give it back from the other group's.
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "exposed_value", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "unexposed_value", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "total_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=total_cost"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "exposed_value", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "unexposed_value", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=mean_cost_per_person_year"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=scd"},
     {kGap, "exposed_value", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "unexposed_value", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "diff", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kAnnual, "mean_cost_per_person", "cohort_type=*;year=*;group=non_scd"},
     {kGap, "ratio", "cohort_type=*;year=*;metric=mean_cost_per_person"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=scd;component=*"},
     {kComponentGap, "exposed_total", "cohort_type=*;year=*;component=*"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=scd;component=*"},
     {kComponentGap, "diff", "cohort_type=*;year=*;component=*"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=scd;component=*"},
     {kComponentGap, "ratio", "cohort_type=*;year=*;component=*"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=non_scd;component=*"},
     {kComponentGap, "unexposed_total", "cohort_type=*;year=*;component=*"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=non_scd;component=*"},
     {kComponentGap, "diff", "cohort_type=*;year=*;component=*"}},
    {{kComponents, "total_cost", "cohort_type=*;year=*;group=non_scd;component=*"},
     {kComponentGap, "ratio", "cohort_type=*;year=*;component=*"}},
    // The love plot draws Table S1's SMDs (a categorical variable's largest over its categories):
    // one twin hidden and the other shown protects nothing, so a hidden one goes in both.
    {{kPrePost, "smd_pre", "metric_type=continuous;variable=*"},
     {kLove, "smd_before", "metric_type=numeric;covariate=*"}},
    {{kPrePost, "smd_pre", "metric_type=continuous;variable=*"},
     {kLove, "abs_smd_before", "metric_type=numeric;covariate=*"}},
    {{kPrePost, "smd_post", "metric_type=continuous;variable=*"},
     {kLove, "smd_after", "metric_type=numeric;covariate=*"}},
    {{kPrePost, "smd_post", "metric_type=continuous;variable=*"},
     {kLove, "abs_smd_after", "metric_type=numeric;covariate=*"}},
    {{kPrePost, "smd_pre", "metric_type=categorical;variable=*"},
     {kLove, "smd_before", "metric_type=categorical_max_abs_diff;covariate=*"}},
    {{kPrePost, "smd_pre", "metric_type=categorical;variable=*"},
     {kLove, "abs_smd_before", "metric_type=categorical_max_abs_diff;covariate=*"}},
    {{kPrePost, "smd_post", "metric_type=categorical;variable=*"},
     {kLove, "smd_after", "metric_type=categorical_max_abs_diff;covariate=*"}},
    {{kPrePost, "smd_post", "metric_type=categorical;variable=*"},
     {kLove, "abs_smd_after", "metric_type=categorical_max_abs_diff;covariate=*"}},
    {{kLove, "smd_before", "metric_type=numeric;covariate=*"},
     {kPrePost, "smd_pre", "metric_type=continuous;variable=*"}},
    {{kLove, "smd_after", "metric_type=numeric;covariate=*"},
     {kPrePost, "smd_post", "metric_type=continuous;variable=*"}},
    {{kLove, "smd_before", "metric_type=categorical_max_abs_diff;covariate=*"},
     {kPrePost, "smd_pre", "metric_type=categorical;variable=*"}},
    {{kLove, "smd_after", "metric_type=categorical_max_abs_diff;covariate=*"},
     {kPrePost, "smd_post", "metric_type=categorical;variable=*"}},
};

// Compares names exactly, case included, and expects no folder part. An entry with a full name
// needs equality; a stem takes the longer path below.
bool names_file(const KnownTable& t, std::string_view file_name) {
  if (!t.stem) return file_name == t.file;
  // The 4 is the length of ".csv". Fixing the total length first leaves no room for anything
  // between stem and ending: for the 22 characters of "descriptive_gap_by_scd" only a name of 26
  // can match, so "descriptive_gap_by_scd_old.csv" is refused although it begins and ends
  // correctly.
  return file_name.size() == t.file.size() + 4 && file_name.starts_with(t.file) && file_name.ends_with(".csv");
}

// The counts of a Table 1 variable, before and after matching, by the variable's name: an SMD or
// KS distance of the variable compares these groups.
constexpr StageCounts kVariableCounts[] = {
    {kCategorical, "count", "variable=*"},
    {kContinuous, "n_non_missing", "variable=*"},
    {kContinuous, "n_missing", "variable=*"},
    {kPrePost, "treated_pre", "metric_type=categorical;variable=*"},
    {kPrePost, "control_pre", "metric_type=categorical;variable=*"},
    {kPrePost, "treated_post", "metric_type=categorical;variable=*"},
    {kPrePost, "control_post", "metric_type=categorical;variable=*"},
    {kMatchedVsUnmatched, "value", "variable=*"},
    {kOverlap, "n", "variable=*"},
};
// The star is filled from the tier of the balance row being judged, so a row of the municipality
// tier is compared with that tier's pairs and not with those of the region fallback.
constexpr StageCounts kTierPairs[] = {{kTiers, "n_pairs", "tier=*"}};

// Says which counts a balance row's statistics rest on: the named column gives the value that
// fills the star in the counts' conditions. The tier balance table is listed twice because its
// rows carry two keys, a covariate and a tier, and a small count under either concerns the row.
constexpr StageStatistics kStageStatistics[] = {
    {names::kMatchingLovePlotCsv, "covariate", kVariableCounts},
    {names::kMatchingBalanceCsv, "covariate", kVariableCounts},
    {names::kMatchingTierBalanceCsv, "covariate", kVariableCounts},
    {names::kMatchingTierBalanceCsv, "tier", kTierPairs},
};

// The balance after matching compares the matched exposed children (of each tier, in the tier
// table) with their controls; before matching, the eligible exposed with every other child.
constexpr std::string_view kAfterMatching[] = {"smd_after", "abs_smd_after", "exceeds_smd_0_10_after"};
// Shorter than the list after matching, which has the column "exceeds_smd_0_10_after" as well.
// That flag is derived from the SMD and would still tell on which side of the limit a hidden one
// lies.
constexpr std::string_view kBeforeMatching[] = {"smd_before", "abs_smd_before"};
// The love plot's Kolmogorov-Smirnov distances are its own, whichever table its SMDs come from;
// Table S1's after matching compare Table 1's groups.
constexpr std::string_view kKsAfterMatching[] = {"abs_ks_after"};
// Kept apart from the SMD columns because the love plot's SMD entries below depend on whether
// Table S1 has rows, while the distances hold in either case. Joining the lists would make the
// distances follow the same exception.
constexpr std::string_view kKsBeforeMatching[] = {"abs_ks_before"};
// Table S1's own column names for the measures after matching. The variance ratio goes with the
// SMD since it compares the same two groups.
constexpr std::string_view kS1AfterMatching[] = {"smd_post", "variance_ratio_post"};
// Only rows of this table are narrowed by a tier in the group statistics below; the other tables
// there leave the key column and its value empty and are taken whole.
constexpr std::string_view kTierBalance = names::kMatchingTierBalanceCsv;
// The places of the counts of those groups.
constexpr StageCounts kMunicipalityTierGroup[] = {
    {kFlow, "count", "step=municipality_tier_matched_exposed"},
    {kImplementation, "count", "metric=Municipality-tier matched exposed"}};
// The same number appears in the flow and in the implementation table, and both places are listed
// so that the group is recognised as small from whichever table is at hand.
constexpr StageCounts kRegionTierGroup[] = {{kFlow, "count", "step=region_fallback_matched_exposed"},
                                            {kImplementation, "count", "metric=Region-fallback matched exposed"}};
// Lists children and index episodes together, although the two numbers need not agree. Either of
// them being small is a reason to look at the statistics of this group.
constexpr StageCounts kMatchedGroup[] = {{kFlow, "count", "step=matched_exposed_children"},
                                         {kFlow, "count", "step=matched_index_episodes_exposed"},
                                         {kImplementation, "count", "metric=Matched exposed (any ratio)"},
                                         {names::kMatchingOutcomeQcCsv, "matched_cases", "strata_key=all"}};
// "Matched pairs" belongs here because every pair has one selected control, the equality that
// kPairs states below. A change to that equality has to be made in both places.
constexpr StageCounts kControlsGroup[] = {{kFlow, "count", "step=matched_controls_selected"},
                                          {kFlow, "count", "step=matched_index_episodes_unexposed"},
                                          {kImplementation, "count", "metric=Total matched controls selected"},
                                          {kImplementation, "count", "metric=Matched pairs"}};
// The group before matching, and so at least as large as the matched group: eligible is matched
// plus unmatched. A small matched group therefore says nothing by itself about the statistics
// before matching, which is why these use a list of their own.
constexpr StageCounts kEligibleGroup[] = {{kFlow, "count", "step=eligible_exposed_children"},
                                          {kImplementation, "count", "metric=Eligible exposed children"},
                                          {names::kMatchingOutcomeQcCsv, "total_cases", "strata_key=all"}};
// The love plot draws the balance table's measures unless Table S1 has rows to draw instead.
constexpr StageGroupStatistics kStageGroupStatistics[] = {
    {kTierBalance, "tier", "municipality", kAfterMatching, kMunicipalityTierGroup,
     "the municipality tier's matched exposed children"},
    {kTierBalance, "tier", "region_fallback", kAfterMatching, kRegionTierGroup,
     "the region fallback tier's matched exposed children"},
    {names::kMatchingBalanceCsv, "", "", kAfterMatching, kMatchedGroup, "the matched exposed children"},
    {names::kMatchingBalanceCsv, "", "", kAfterMatching, kControlsGroup, "the matched controls"},
    {names::kMatchingBalanceCsv, "", "", kBeforeMatching, kEligibleGroup, "the eligible exposed children"},
    {kLove, "", "", kAfterMatching, kMatchedGroup, "the matched exposed children", kPrePost},
    {kLove, "", "", kAfterMatching, kControlsGroup, "the matched controls", kPrePost},
    {kLove, "", "", kBeforeMatching, kEligibleGroup, "the eligible exposed children", kPrePost},
    {kLove, "", "", kKsAfterMatching, kMatchedGroup, "the matched exposed children"},
    {kLove, "", "", kKsAfterMatching, kControlsGroup, "the matched controls"},
    {kLove, "", "", kKsBeforeMatching, kEligibleGroup, "the eligible exposed children"},
    {kPrePost, "", "", kS1AfterMatching, kMatchedGroup, "the matched exposed children"},
    {kPrePost, "", "", kS1AfterMatching, kControlsGroup, "the matched controls"},
};

// Table S1's matched groups are Table 1's; before matching, its exposed are Table S3's matched and
// unmatched exposed (where they are its index episodes: a child with two exposed episodes counts
// twice before matching, once in Table S3, and the link does not hold), and its controls the index
// episodes of every index year.
constexpr StageCounts kTreatedAfter[] = {{kCategorical, "denominator", "group=treated"}};
// The control column of Table S1 after matching is measured against the size Table 1 prints as its
// denominator for the same group.
constexpr StageCounts kControlAfter[] = {{kCategorical, "denominator", "group=control"}};
// Two places that are added, not two copies of one number: with 40 matched and 10 unmatched
// exposed the group before matching is 50. Dropping either line would make the group look too
// small.
constexpr StageCounts kTreatedBefore[] = {
    {kMatchedVsUnmatched, "value", "section=categorical;statistic=denominator;group=matched_exposed"},
    {kMatchedVsUnmatched, "value", "section=categorical;statistic=denominator;group=unmatched_exposed"}};
// No index year is given, so the years are added up. The stage has to be given, or the controls
// after matching would be added to those before it.
constexpr StageCounts kControlBefore[] = {{kYears, "count", "stage=pre_match;group=unexposed"}};
// A known group size makes a variable's categories solvable: in a group of 50 with categories 30
// and 17 shown, the hidden third one is 3. These entries supply that size for each of Table S1's
// four group columns, from tables that print it or whose rows add up to it.
constexpr StageGroupSize kStageGroupSizes[] = {
    {{kPrePost, "treated_post", ""}, kTreatedAfter},
    {{kPrePost, "control_post", ""}, kControlAfter},
    {{kPrePost, "treated_pre", ""}, kTreatedBefore, false, true},
    {{kPrePost, "control_pre", ""}, kControlBefore, true, true},
};

// The arithmetic of the matching tables, and the counts the tables show by difference only.
constexpr StageTerm kFlowEpisodes[] = {
    {{kFlow, "count", "step=matched_index_episodes_exposed"}, 1.0},
    {{kFlow, "count", "step=matched_index_episodes_unexposed"}, 1.0},
    {{kFlow, "count", "step=matched_unique_children"}, -1.0},
    {{kFlow, "count", "step=dual_role_children"}, -1.0},
};
// Weights of 1 and -1 that come to zero state an equality: if one of the two rows is hidden and
// the other shown, the hidden number can simply be read off.
constexpr StageTerm kRoleSwitchers[] = {
    {{kImplementation, "count", "metric=Role-switchers (primary cohort)"}, 1.0},
    {{kImplementation, "count", "metric=Dual-role children"}, -1.0},
};
// The last term carries -1 so that the whole comes to zero: 20 + 8 + 4 + 2 - 34 = 0. With a single
// term hidden the other four give it back, so one hidden cell here needs a second one beside it.
constexpr StageTerm kMatchedByRatio[] = {
    {{kImplementation, "count", "metric=Matched 1:1"}, 1.0},
    {{kImplementation, "count", "metric=Matched 1:2"}, 1.0},
    {{kImplementation, "count", "metric=Matched 1:3"}, 1.0},
    {{kImplementation, "count", "metric=Matched 1:4"}, 1.0},
    {{kImplementation, "count", "metric=Matched exposed (any ratio)"}, -1.0},
};
// The weight is the number of controls each exposed child has at that ratio: 20, 8, 4 and 2
// children give 20 + 16 + 12 + 8 = 56 controls. Together with kMatchedByRatio this makes two
// equations over the same four counts, so hiding two of them is not enough: the two equations
// solve for both.
constexpr StageTerm kControlsByRatio[] = {
    {{kImplementation, "count", "metric=Matched 1:1"}, 1.0},
    {{kImplementation, "count", "metric=Matched 1:2"}, 2.0},
    {{kImplementation, "count", "metric=Matched 1:3"}, 3.0},
    {{kImplementation, "count", "metric=Matched 1:4"}, 4.0},
    {{kImplementation, "count", "metric=Total matched controls selected"}, -1.0},
};
// Links the two names the implementation table uses for one number. It also carries what is known
// about the selected controls, through kControlsByRatio, over to the pairs.
constexpr StageTerm kPairs[] = {
    {{kImplementation, "count", "metric=Matched pairs"}, 1.0},
    {{kImplementation, "count", "metric=Total matched controls selected"}, -1.0},
};
// With 50 eligible and 46 matched, the unmatched are 4 whether or not their own cell is hidden.
// The flow's copies of these three counts are joined to this table in kStageSums, so the relation
// is stated once.
constexpr StageTerm kEligible[] = {
    {{kImplementation, "count", "metric=Eligible exposed children"}, 1.0},
    {{kImplementation, "count", "metric=Matched exposed (any ratio)"}, -1.0},
    {{kImplementation, "count", "metric=Unmatched exposed"}, -1.0},
};
// Both stars are filled alike in all three terms, so this is one equation for each index year and
// region and not one over the whole table. The totals over years and regions are separate links in
// kStageSums.
constexpr StageTerm kS2Row[] = {
    {{kByRegion, "eligible_exposed", "index_year=*;region=*"}, 1.0},
    {{kByRegion, "matched_exposed", "index_year=*;region=*"}, -1.0},
    {{kByRegion, "unmatched_exposed", "index_year=*;region=*"}, -1.0},
};
// Before matching less after it: the unmatched exposed of a category, for every variable.
constexpr StageTerm kUnmatchedOfCategory[] = {
    {{kPrePost, "treated_pre", "metric_type=categorical;variable=*;category=*"}, 1.0},
    {{kCategorical, "count", "variable=*;category=*;group=treated"}, -1.0},
};

// A variable's persons with and without a value make up the group.
constexpr StageTerm kTreatedWithAndWithoutValue[] = {
    {{kContinuous, "n_non_missing", "variable=*;group=treated"}, 1.0},
    {{kContinuous, "n_missing", "variable=*;group=treated"}, 1.0},
    {{kFlow, "count", "step=matched_index_episodes_exposed"}, -1.0},
};
// For 100 control episodes with 97 values, the 3 missing ones follow from the group's size in the
// flow. There is one such equation per variable, and all of them share that last term.
constexpr StageTerm kControlWithAndWithoutValue[] = {
    {{kContinuous, "n_non_missing", "variable=*;group=control"}, 1.0},
    {{kContinuous, "n_missing", "variable=*;group=control"}, 1.0},
    {{kFlow, "count", "step=matched_index_episodes_unexposed"}, -1.0},
};

// Events and the persons they belong to: every person counted has an event, and a re-entry or a
// second emigration is never a person's first, so the persons with either are at most the events
// beyond the first of each person (a person with both has at least two such).
constexpr StageTerm kEventsOfPersons[] = {
    {{kQcSummary, "value", "source=vnds;key=events"}, 1.0},
    {{kQcSummary, "value", "source=vnds;key=people"}, -1.0},
};
// The terms come to zero or more, not to exactly zero. With 20 events of 15 persons and 3
// re-entries, the second emigrations are at most 20 - 15 - 3 = 2, so a hidden figure can be
// confined to a small range without being given back exactly.
constexpr StageTerm kLaterEvents[] = {
    {{kQcSummary, "value", "source=vnds;key=events"}, 1.0},
    {{kQcSummary, "value", "source=vnds;key=people"}, -1.0},
    {{kQcSummary, "value", "source=vnds;key=reentries"}, -1.0},
    {{kQcSummary, "value", "source=vnds;key=multiple_emigrations"}, -1.0},
};
// Bounds one count by another: if 4 persons are counted in total, a hidden number of re-entries is
// known to lie between 0 and 4. In the other direction, a shown 4 says that there are at least 4
// persons.
constexpr StageTerm kReentrants[] = {
    {{kQcSummary, "value", "source=vnds;key=people"}, 1.0},
    {{kQcSummary, "value", "source=vnds;key=reentries"}, -1.0},
};
// The same bound for second emigrations. It is stated apart from kLaterEvents because it holds
// without the number of events, and so still narrows the figure when that number is hidden.
constexpr StageTerm kEmigrants[] = {
    {{kQcSummary, "value", "source=vnds;key=people"}, 1.0},
    {{kQcSummary, "value", "source=vnds;key=multiple_emigrations"}, -1.0},
};
// A person may have several diagnoses, so the difference can be large but not negative: 6
// diagnoses in all mean at most 6 persons.
constexpr StageTerm kDiagnosesOfPersons[] = {
    {{kQcSummary, "value", "source=scd_summary;key=total_diagnoses"}, 1.0},
    {{kQcSummary, "value", "source=scd_summary;key=scd_people"}, -1.0},
};

// Weighted terms with the sentence that states why they hold. The entries ending in "false, true"
// are inequalities whose terms come to zero or more. The entry with a single true is a difference
// that is itself a count of persons: 17 before matching less 14 after it shows 3 unmatched, though
// neither number is small. The others come to exactly zero. A new relation needs the flags that
// fit its kind, or an upper bound would be read as an equality.
constexpr StageRelation kStageRelations[] = {
    {kEventsOfPersons, "every person with a migration has a migration event", false, true},
    {kLaterEvents, "re-entries and second emigrations are events beyond each person's first", false, true},
    {kReentrants, "the persons with a re-entry are persons with a migration", false, true},
    {kEmigrants, "the persons with a second emigration are persons with a migration", false, true},
    {kDiagnosesOfPersons, "every SCD person has an SCD diagnosis", false, true},
    {kFlowEpisodes, "the matched episodes less the unique children: the dual-role children"},
    {kRoleSwitchers, "the role-switchers are the dual-role children"},
    {kMatchedByRatio, "the matched exposed by ratio add up to all matched"},
    {kControlsByRatio, "the controls of each ratio add up to the controls selected"},
    {kPairs, "the matched pairs are the controls selected"},
    {kEligible, "the eligible exposed are the matched and the unmatched"},
    {kS2Row, "an index year and region's eligible exposed are its matched and unmatched"},
    {kUnmatchedOfCategory, "pre-match less matched exposed of a category: its unmatched exposed", true},
    {kTreatedWithAndWithoutValue, "a variable's matched exposed with and without a value are all of them"},
    {kControlWithAndWithoutValue, "a variable's matched controls with and without a value are all of them"},
};

// Each group's size after matching, shown beside every category of Table 1's forms and Table S3,
// on the manuscript's first row and in the flow; and the exposed children of the outcome QC's
// "all" row, the flow's.
constexpr StageCounts kTreatedGroupSize[] = {
    {kFlow, "count", "step=matched_index_episodes_exposed"},
    {kCategorical, "denominator", "group=treated"},
    {kPresentation, "value", "section=categorical;statistic=denominator;group=treated"},
    {kManuscript, "exposed", "statistic=count;variable=index_episodes"},
    {kMatchedVsUnmatched, "value", "section=categorical;statistic=denominator;group=matched_exposed"},
};
// One place fewer than the exposed group has, because Table S3 compares only exposed with exposed
// and shows no controls. The manuscript picks the group by column, the other places by a
// condition.
constexpr StageCounts kControlGroupSize[] = {
    {kFlow, "count", "step=matched_index_episodes_unexposed"},
    {kCategorical, "denominator", "group=control"},
    {kPresentation, "value", "section=categorical;statistic=denominator;group=control"},
    {kManuscript, "matched_unexposed", "statistic=count;variable=index_episodes"},
};
// A set with a single selector is still a set: the selector matches the denominator beside every
// category in Table S3, and one of them left visible would show what the others hide.
constexpr StageCounts kUnmatchedGroupSize[] = {
    {kMatchedVsUnmatched, "value", "section=categorical;statistic=denominator;group=unmatched_exposed"},
};
// The implementation table's copy of this number is not listed, since kStageSums already ties it
// to the flow's.
constexpr StageCounts kEligibleChildren[] = {
    {kFlow, "count", "step=eligible_exposed_children"},
    {names::kMatchingOutcomeQcCsv, "total_cases", "strata_key=all"},
};
// Children, not episodes: the flow's "matched_index_episodes_exposed" belongs to
// kTreatedGroupSize. The sets stay apart because twins must hold the same number.
constexpr StageCounts kMatchedChildren[] = {
    {kFlow, "count", "step=matched_exposed_children"},
    {names::kMatchingOutcomeQcCsv, "matched_cases", "strata_key=all"},
};
// Completes the three figures of the outcome QC's "all" row, each with its own copy in the flow.
constexpr StageCounts kUnmatchedChildren[] = {
    {kFlow, "count", "step=unmatched_exposed_children"},
    {names::kMatchingOutcomeQcCsv, "unmatched_cases", "strata_key=all"},
};
// Every place within one set shows the same number, so hiding it in one place works only if it is
// hidden in all of them. Two numbers that merely happen to agree in some data must not share a
// set, or hiding one would needlessly hide the other.
constexpr StageTwins kStageTwins[] = {
    {kTreatedGroupSize}, {kControlGroupSize}, {kUnmatchedGroupSize},
    {kEligibleChildren}, {kMatchedChildren},  {kUnmatchedChildren},
};

// Show which ratios occur at all. A ratio with no exposed children cannot contribute controls in a
// region, and leaving it out tightens the bound below.
constexpr StageCounts kRatioCounts[] = {
    {kImplementation, "count", "metric=Matched 1:1"},
    {kImplementation, "count", "metric=Matched 1:2"},
    {kImplementation, "count", "metric=Matched 1:3"},
    {kImplementation, "count", "metric=Matched 1:4"},
};

// Controls and matched exposed of a row limit each other through the ratios. If 1:1 to 1:3 occur,
// 6 controls mean 2 to 6 matched exposed; if only 1:2 occurs they mean exactly 3, and a hidden 3
// is given back by its neighbour. The bound is taken within one index year and region, while the
// ratio counts cover the whole matching.
constexpr StageRatioBound kStageRatioBounds[] = {
    {{kByRegion, "matched_controls", "index_year=*;region=*"},
     {kByRegion, "matched_exposed", "index_year=*;region=*"},
     kRatioCounts,
     "an index year and region's controls lie within the ratios in use times its matched exposed"},
};

}  // namespace

// These functions are the only way to the rules from outside this file. The arrays have static
// storage, so the spans stay valid for the whole run, copy nothing and may be read from several
// threads.
std::span<const StageRelation> stage_relations() { return kStageRelations; }
std::span<const StageRatioBound> stage_ratio_bounds() { return kStageRatioBounds; }
std::span<const StageTwins> stage_twins() { return kStageTwins; }
std::span<const StageSum> stage_sums() { return kStageSums; }
std::span<const StageGroupSize> stage_group_sizes() { return kStageGroupSizes; }
std::span<const StageStatistics> stage_statistics() { return kStageStatistics; }
std::span<const StageGroupStatistics> stage_group_statistics() { return kStageGroupStatistics; }
std::span<const StageRepeat> stage_repeats() { return kStageRepeats; }

// Lists all declared tables for a caller that wants to go through them instead of asking for one.
// The descriptive tables appear under their stem, without ".csv", and the flag that says so is not
// passed on, so use known_release_table to find a table by its real file name.
std::span<const KnownReleaseTable> known_release_tables() {
  // The static vector is built on the first call and kept, because the returned span only points
  // into it; a local one would be gone on return. The language makes this first initialisation
  // happen once even when threads call together.
  static const std::vector<KnownReleaseTable> tables = [] {
    std::vector<KnownReleaseTable> out;
    for (const KnownTable& t : kKnownTables) out.push_back({t.file, t.table});
    return out;
  }();
  return tables;
}

// A table counts as ours only if the name and the whole header agree. An empty result means that
// no declaration applies, either because the name is unknown or because the columns differ; the
// caller cannot tell these two apart. The declaration comes back as a copy.
std::optional<platform::csv_rows::ReleaseTable> known_release_table(std::string_view file_name,
                                                                    std::span<const std::string> header) {
  // The names are tried in list order. This is a plain scan over a few dozen entries, and headers
  // are compared for the matching name only.
  for (const KnownTable& t : kKnownTables) {
    if (!names_file(t, file_name)) continue;
    // A table of that name with other columns is not ours as declared: the general rules judge it.
    if (!std::ranges::equal(
            t.table.columns, header,
            [](const platform::csv_rows::ReleaseColumn& c, const std::string& h) { return c.name == h; })) {
      // Ends the search instead of going on, since the name has already decided which declaration
      // could apply. The comparison covers length, order and exact text: an extra column, two
      // columns swapped or a capital letter changed all lead here.
      return std::nullopt;
    }
    return t.table;
  }
  // No entry has this name. This is the ordinary case for a table that comes from elsewhere, and
  // not an error.
  return std::nullopt;
}

}  // namespace pipeline_runner
