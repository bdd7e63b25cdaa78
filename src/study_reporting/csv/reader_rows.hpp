/*
 * Defines plain row structs and, for each, a CsvRowDescriptor specialization that lets the generic
 * CSV code fill it. A descriptor's columns tuple pairs a header text with the member that takes
 * the cell, so the header text is the only link between a file and a struct. The aliased tables
 * get no descriptor here, as they reuse their writing row types. The three Mtp descriptors also
 * return a release_table(), which tells the release screening what kind of figure each column or
 * metric is. Its entries refer to columns and metrics by name, so renaming one means changing each
 * string that repeats it.
 */
#pragma once
// Row types that the run report reads report tables back into. Each holds only the columns its
// reader uses; columns are matched by header name, so written tables may carry more.
#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"
#include "study_reporting/csv/domain_rows.hpp"
#include "study_reporting/csv/model_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace study_reporting {

// Tables whose reader takes every written column, as written, read back with the writing row type:
// "descriptive_gap_by_scd.csv", "descriptive_component_gap_by_scd.csv", "model_fit_in_sample.csv" and
// "model_fit_cv_ranking.csv", "model_fit_information_criteria.csv", "model_fit_calibration.csv".
using DescriptiveGapCsvRow = cohort_builder_domain::DescriptiveGapRow;
using DescriptiveComponentGapCsvRow = cohort_builder_domain::DescriptiveComponentGapRow;
using ModelFitCsvRow = ModelFitRow;
using ModelInformationCriteriaCsvRow = ModelInformationCriteriaRow;
using ModelCalibrationCsvRow = ModelCalibrationRow;

// From "cohort_diagnostics.csv".
struct CohortDiagnosticCsvRow {
  std::string metric;
  // The writing type, CohortDiagnosticRow, holds this as std::uint64_t. As a double, a whole count
  // stays exact up to 2^53 (9007199254740992), far above any number of persons.
  double value = 0.0;
  // Memberwise comparison, with doubles compared exactly: 0.1 + 0.2 does not equal 0.3, and a row
  // holding NaN does not equal itself.
  bool operator==(const CohortDiagnosticCsvRow&) const = default;
};

// From "qc_summary.csv".
struct QcMetricCsvRow {
  std::string source;
  std::string key;
  double value = 0.0;
  bool operator==(const QcMetricCsvRow&) const = default;
};

// From "table1_presentation.csv"; value stays text (a formatted statistic).
struct Table1CsvRow {
  std::string variable;
  std::string category;
  std::string group;
  std::string statistic;
  std::string value;
  bool operator==(const Table1CsvRow&) const = default;
};

// From "descriptive_annual_by_scd.csv".
struct DescriptiveAnnualCsvRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string group;
  double persons = 0.0;
  double person_years = 0.0;
  double total_cost = 0.0;
  // The bootstrap limits of the mean cost, kept as text (the release may have masked them); both
  // absent when no bootstrap ran.
  std::optional<std::string> mean_cost_ci_low;
  // Optional text keeps an absent limit apart from a masked one. Code that needs a number must
  // first test for presence and then allow for text that does not parse.
  std::optional<std::string> mean_cost_ci_high;
  bool operator==(const DescriptiveAnnualCsvRow&) const = default;
};

// The censoring columns of "cohort_table.csv", and of "cohort_censoring.csv" (which has no
// exposure flags). Every column may be missing (flags false, texts empty); flags are read
// leniently; dates stay text.
struct CohortTableCensoringCsvRow {
  // Empty when the column is missing, in which case all rows share the same empty id; check for
  // that before using it as a key.
  std::string person_id;
  // False stands both for a false cell and for a missing column, and the row cannot tell the two
  // apart. In a row from "cohort_censoring.csv" both exposure flags are false, which says nothing
  // about the person's exposure.
  bool exposed = false;
  bool unexposed = false;
  bool eligible_resident = false;
  std::string death_date;
  std::string emigration_date;
  std::string censor_reason;
  bool operator==(const CohortTableCensoringCsvRow&) const = default;
};

// From "model_mtp_summary.csv".
struct MtpSummaryCsvRow {
  std::string metric;
  // Text because the metrics mix words with numbers: the descriptor below lists "status" and
  // "error" beside "rows_used_for_mtp". Look at metric before parsing.
  std::string value;
  bool operator==(const MtpSummaryCsvRow&) const = default;
};

// From "model_mtp_posterior_params.csv".
struct MtpPosteriorParamCsvRow {
  std::string parameter;
  double mean = 0.0;
  double std_dev = 0.0;
  double q025 = 0.0;
  double q50 = 0.0;
  double q975 = 0.0;
  bool operator==(const MtpPosteriorParamCsvRow&) const = default;
};

// From "model_mtp_calibration_bins.csv".
struct MtpCalibrationBinCsvRow {
  std::uint64_t bin_index = 0;
  double lower = 0.0;
  double upper = 0.0;
  std::uint64_t count = 0;
  double mean_predicted_probability = 0.0;
  // A share of count, so the two together give back a number of rows: count 40 and rate 0.25 mean
  // 10 rows with a cost. The descriptor declares that tie for the release screening.
  double observed_positive_rate = 0.0;
  bool operator==(const MtpCalibrationBinCsvRow&) const = default;
};

}  // namespace study_reporting

namespace platform::csv_rows {

// The specializations stand in platform::csv_rows because C++ requires an explicit specialization
// to be declared in a namespace that encloses the primary template. Each must also be visible
// before the first use that would instantiate it, so code that reads these rows has to include
// this header.
template <>
struct CsvRowDescriptor<study_reporting::CohortDiagnosticCsvRow> {
  using R = study_reporting::CohortDiagnosticCsvRow;
  // Written by hand; the compiler does not tie this text to the struct, so renaming the type means
  // changing it here too.
  static constexpr std::string_view type_name = "study_reporting::CohortDiagnosticCsvRow";
  // A tuple rather than an array, since the entries point to members of different types
  // (std::string and double here).
  static constexpr auto columns = std::tuple{column("metric", &R::metric), column("value", &R::value)};
};

template <>
struct CsvRowDescriptor<study_reporting::QcMetricCsvRow> {
  using R = study_reporting::QcMetricCsvRow;
  static constexpr std::string_view type_name = "study_reporting::QcMetricCsvRow";
  static constexpr auto columns =
      std::tuple{column("source", &R::source), column("key", &R::key), column("value", &R::value)};
};

template <>
struct CsvRowDescriptor<study_reporting::Table1CsvRow> {
  using R = study_reporting::Table1CsvRow;
  static constexpr std::string_view type_name = "study_reporting::Table1CsvRow";
  // All five members are std::string, so swapping two member pointers would still compile and put
  // the cells in the wrong fields. Check each header against its member when editing.
  static constexpr auto columns =
      std::tuple{column("variable", &R::variable), column("category", &R::category), column("group", &R::group),
                 column("statistic", &R::statistic), column("value", &R::value)};
};

template <>
struct CsvRowDescriptor<study_reporting::DescriptiveAnnualCsvRow> {
  using R = study_reporting::DescriptiveAnnualCsvRow;
  static constexpr std::string_view type_name = "study_reporting::DescriptiveAnnualCsvRow";
  static constexpr auto columns = std::tuple{column("cohort_type", &R::cohort_type),
                                             column("year", &R::year),
                                             column("group", &R::group),
                                             column("persons", &R::persons),
                                             column("person_years", &R::person_years),
                                             column("total_cost", &R::total_cost),
                                             column("mean_cost_ci_low", &R::mean_cost_ci_low),
                                             column("mean_cost_ci_high", &R::mean_cost_ci_high)};
};

template <>
struct CsvRowDescriptor<study_reporting::CohortTableCensoringCsvRow> {
  using R = study_reporting::CohortTableCensoringCsvRow;
  static constexpr std::string_view type_name = "study_reporting::CohortTableCensoringCsvRow";
  // Presence::defaulted on each column is what lets one type read both tables:
  // "cohort_censoring.csv" has no "exposed" or "unexposed", and those members keep their false.
  // The price is that a header renamed on the writing side gives default values here, not an
  // error. LenientBool is named explicitly for the three flags; the text columns use the default
  // handling of their member type.
  static constexpr auto columns =
      std::tuple{column("person_id", &R::person_id, Presence::defaulted),
                 column<LenientBool>("exposed", &R::exposed, Presence::defaulted),
                 column<LenientBool>("unexposed", &R::unexposed, Presence::defaulted),
                 column<LenientBool>("eligible_resident", &R::eligible_resident, Presence::defaulted),
                 column("death_date", &R::death_date, Presence::defaulted),
                 column("emigration_date", &R::emigration_date, Presence::defaulted),
                 column("censor_reason", &R::censor_reason, Presence::defaulted)};
};

template <>
struct CsvRowDescriptor<study_reporting::MtpSummaryCsvRow> {
  using R = study_reporting::MtpSummaryCsvRow;
  static constexpr std::string_view type_name = "study_reporting::MtpSummaryCsvRow";
  static constexpr auto columns = std::tuple{column("metric", &R::metric), column("value", &R::value)};
  // One measure per row: the fit's row counts are counts; draws, iterations and acceptance
  // rates count no persons; a zero share of all rows used hides no small count.
  static constexpr ReleaseColumn release_columns[] = {release::label("metric"), release::value("value")};
  // Gives the kind of the "value" cell by the row's metric, as that one column holds counts,
  // shares and settings alike. A cell of 312 is a count in the "family_groups" row but not in the
  // "retained_draws" row. Shares name the row with their denominator, because the two together
  // give back a count: 0.6 of 500 rows is 300. A metric added to the table needs an entry here; no
  // undeclared_statistic is set for the others.
  static constexpr ReleaseColumn release_statistics[] = {
      release::other("status"),
      release::other("attempt_label"),
      release::other("error"),
      release::total("rows_used_for_mtp"),
      release::other("feature_count_for_mtp"),
      release::other("family_random_effects"),
      release::count("family_groups"),
      release::count("rows_with_bef_family_id"),
      release::count("rows_with_person_fallback_family_id"),
      release::share_of_count("zero_share_for_mtp", "rows_used_for_mtp"),
      release::other("iterations_completed"),
      release::other("retained_draws"),
      release::other("posterior_draws"),
      release::other("convergence"),
      release::other("acceptance_alpha"),
      release::other("acceptance_beta"),
      release::other("acceptance_random_effects"),
      release::other("acceptance_kappa"),
      release::other("acceptance_omega_sq"),
      release::other("posterior_draw_count"),
      release::model_quantity("kappa_mean"),
      release::model_quantity("omega_sq_mean"),
      release::share_of_count("ppc_observed_zero_rate", "rows_used_for_mtp"),
      release::model_quantity("ppc_predicted_zero_rate_mean"),
      release::cost_figure(release::mean_per("ppc_observed_mean", "rows_used_for_mtp")),
      release::cost_companion(release::model_quantity("ppc_predicted_mean")),
      release::model_quantity("ppc_brier_mean")};
  // The two parts of "rows_used_for_mtp", spelled as in release_statistics.
  static constexpr std::string_view release_family_rows[] = {"rows_with_bef_family_id",
                                                             "rows_with_person_fallback_family_id"};
  // States that the parts add up to the total, so that they can be judged together. With 500 rows
  // used and 460 with a family id, the fallback count must be 40, so masking that one number alone
  // would not hide it.
  static constexpr ReleaseSum release_sums[] = {{"rows_used_for_mtp", release_family_rows, {}}};
  // Designated initializers must follow the order in which ReleaseTable declares its members;
  // those left out keep their defaults. statistic_column names the column whose text selects an
  // entry of release_statistics.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = release_statistics,
            .statistic_column = "metric",
            .sums = release_sums};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::MtpPosteriorParamCsvRow> {
  using R = study_reporting::MtpPosteriorParamCsvRow;
  static constexpr std::string_view type_name = "study_reporting::MtpPosteriorParamCsvRow";
  static constexpr auto columns =
      std::tuple{column("parameter", &R::parameter), column("mean", &R::mean), column("std_dev", &R::std_dev),
                 column("q025", &R::q025),           column("q50", &R::q50),   column("q975", &R::q975)};
  // Posterior summaries of the model's coefficients: statistics, no count among them.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("parameter"),     release::model_quantity("mean"), release::model_quantity("std_dev"),
      release::model_quantity("q025"), release::model_quantity("q50"),  release::model_quantity("q975")};
  // Columns alone are enough here: each column holds the same kind of figure in all rows, so there
  // is no metric to look up.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MtpCalibrationBinCsvRow> {
  using R = study_reporting::MtpCalibrationBinCsvRow;
  static constexpr std::string_view type_name = "study_reporting::MtpCalibrationBinCsvRow";
  static constexpr auto columns = std::tuple{column("bin_index", &R::bin_index),
                                             column("lower", &R::lower),
                                             column("upper", &R::upper),
                                             column("count", &R::count),
                                             column("mean_predicted_probability", &R::mean_predicted_probability),
                                             column("observed_positive_rate", &R::observed_positive_rate)};
  // The bins split the rows used like categories; a bin's observed rate is the share of its rows
  // with a cost.
  static constexpr ReleaseColumn release_columns[] = {release::label("bin_index"),
                                                      release::other("lower"),
                                                      release::other("upper"),
                                                      release::count("count"),
                                                      release::model_quantity("mean_predicted_probability"),
                                                      release::share_of_count("observed_positive_rate", "count")};
  // category_column marks the rows as parts of one whole, which matters when a count is masked. If
  // 500 rows fall into three bins and 300 and 196 are shown, the third must be 4.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "bin_index"}; }
};

}  // namespace platform::csv_rows
