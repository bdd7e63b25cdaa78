/*
 * Declares plain row structs for the report's CSV tables and, for each of them, a CsvRowDescriptor
 * specialization that describes the type at compile time. A descriptor ties header texts to struct
 * members in columns, and in release_columns gives the same headers, in the same order, a release
 * kind such as label, count or statistic. Nothing here computes or writes anything: the structs
 * are filled elsewhere, and generic code finds the descriptor through the row type. A column
 * therefore lives in three places, the struct, columns and release_columns, which have to change
 * together.
 */
#pragma once
// Rows of the model comparison tables, the Bayesian chain's convergence table and the QC summary
// ("model_fit_*.csv", "model_mtp_convergence.csv", "qc_summary.csv").
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace study_reporting {

// "model_fit_in_sample.csv", "model_fit_cv_summary.csv", "model_fit_cv_ranking.csv".
struct ModelFitRow {
  std::string model;
  // The zero defaults only avoid uninitialised values. An rmse of 0.0 reads as a perfect fit, so a
  // row left partly unfilled looks like a very good result and not like a missing one.
  double rmse = 0.0;
  double mae = 0.0;
  double rmsle = 0.0;
  // May be negative: on held-out data a model can do worse than predicting the mean.
  double r2 = 0.0;
  double deviance = 0.0;
  // Compares member by member and exactly, with no tolerance for rounding. A row holding NaN in a
  // double is unequal even to its own copy, which matters when rows are compared after a round
  // trip through text.
  bool operator==(const ModelFitRow&) const = default;
};

// "model_fit_information_criteria.csv", "model_fit_tweedie_ic.csv".
struct ModelInformationCriteriaRow {
  std::string model;
  // By the standard definitions a higher loglik is better but a lower aic or bic is. For example,
  // a loglik of -100 with 3 parameters gives an aic of 2 * 3 + 200 = 206.
  double loglik = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  bool operator==(const ModelInformationCriteriaRow&) const = default;
};

// "model_fit_tweedie_cv_ranking.csv": one row per Tweedie power tried.
struct TweedieRankingRow {
  // Key of the row although it is a number; the other tables of fit measures are keyed by text.
  double power = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  double rmsle = 0.0;
  double r2 = 0.0;
  double deviance = 0.0;
  double aic = 0.0;
  double bic = 0.0;
  bool operator==(const TweedieRankingRow&) const = default;
};

// "model_fit_calibration.csv": one row per model and subgroup.
struct ModelCalibrationRow {
  std::string model;
  std::string subgroup_type;
  std::string subgroup;
  // Number of rows behind the means of this subgroup; the descriptor refers to it by its header
  // "n".
  std::uint64_t n = 0;
  double mean_observed = 0.0;
  double mean_predicted = 0.0;
  double mean_abs_error = 0.0;
  double mean_rel_error = 0.0;
  bool operator==(const ModelCalibrationRow&) const = default;
};

// "model_fit_coefficients.csv": std_error and z_value are absent where the fit gives none.
struct ModelCoefficientRow {
  std::string model;
  std::string component;
  std::string feature;
  double estimate = 0.0;
  // Empty is not the same as 0.0: two empty values compare equal, while an empty one and 0.0 do
  // not, so absence must not be replaced by a zero.
  std::optional<double> std_error;
  std::optional<double> z_value;
  bool operator==(const ModelCoefficientRow&) const = default;
};

// "model_fit_components.csv"; the run report reads the table back strictly with this same type.
struct ModelComponentFitRow {
  std::string component;
  std::string source;
  std::string model;
  // rows_used counts a part of total_rows and so cannot exceed it. The struct does not check this;
  // the code that fills the row has to keep it.
  std::uint64_t total_rows = 0;
  std::uint64_t rows_used = 0;
  double rmse = 0.0;
  double mae = 0.0;
  double rmsle = 0.0;
  double r2 = 0.0;
  double deviance = 0.0;
  bool operator==(const ModelComponentFitRow&) const = default;
};

// "model_mtp_convergence.csv": one row per stored parameter of the Bayesian two-part chain.
struct MtpConvergenceRow {
  std::string parameter;
  // Values near 1 mean that the draws agree, so the default 0.0 is no sign of convergence but an
  // unfilled field.
  double rhat = 0.0;
  // An estimate and not a tally of draws, hence a double that may have a fractional part.
  double ess_bulk = 0.0;
  bool operator==(const MtpConvergenceRow&) const = default;
};

// "qc_summary.csv": one quality figure; counts are written as numbers (12 as 12.0).
struct QcSummaryRow {
  std::string source;
  std::string key;
  // A double holds whole numbers exactly up to 2^53, so counts below that lose nothing here.
  double value = 0.0;
  // An absent label and an empty string are different values to operator==.
  std::optional<std::string> label;
  bool operator==(const QcSummaryRow&) const = default;
};

}  // namespace study_reporting

namespace platform::csv_rows {

// The specializations stand in the namespace of the primary template, as C++ requires, which is
// why the file has a second namespace block. Each must be visible before code first uses the
// descriptor for its row type.
template <>
struct CsvRowDescriptor<study_reporting::ModelFitRow> {
  using R = study_reporting::ModelFitRow;
  // A literal that is not derived from the C++ type, whose namespace path is shorter. Renaming or
  // moving the struct leaves this text unchanged.
  static constexpr std::string_view type_name = "study_reporting::report::types::ModelFitRow";
  // A tuple and not an array, because the member pointers differ in type (std::string and double
  // here). Renaming a member breaks the build at this point, whereas the header text is
  // independent of the member's name.
  static constexpr auto columns =
      std::tuple{column("model", &R::model), column("rmse", &R::rmse), column("mae", &R::mae),
                 column("rmsle", &R::rmsle), column("r2", &R::r2),     column("deviance", &R::deviance)};
  // Fit measures of each model over all rows used: statistics, no count among them.
  static constexpr ReleaseColumn release_columns[] = {release::label("model"),   release::statistic("rmse"),
                                                      release::statistic("mae"), release::statistic("rmsle"),
                                                      release::statistic("r2"),  release::statistic("deviance")};
  // release_columns has static storage, so a table that refers to it stays valid after the return.
  // Fields of ReleaseTable not named here keep their defaults.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

// The table has no column for the number of rows fitted, so there is no count to declare or to tie
// the three figures to.
template <>
struct CsvRowDescriptor<study_reporting::ModelInformationCriteriaRow> {
  using R = study_reporting::ModelInformationCriteriaRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::ModelInformationCriteriaRow";
  static constexpr auto columns = std::tuple{column("model", &R::model), column("loglik", &R::loglik),
                                             column("aic", &R::aic), column("bic", &R::bic)};
  static constexpr ReleaseColumn release_columns[] = {release::label("model"), release::statistic("loglik"),
                                                      release::statistic("aic"), release::statistic("bic")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::TweedieRankingRow> {
  using R = study_reporting::TweedieRankingRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::TweedieRankingRow";
  static constexpr auto columns = std::tuple{
      column("power", &R::power), column("rmse", &R::rmse),         column("mae", &R::mae), column("rmsle", &R::rmsle),
      column("r2", &R::r2),       column("deviance", &R::deviance), column("aic", &R::aic), column("bic", &R::bic)};
  // The power tried names the row.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("power"),  release::statistic("rmse"),     release::statistic("mae"), release::statistic("rmsle"),
      release::statistic("r2"), release::statistic("deviance"), release::statistic("aic"), release::statistic("bic")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MtpConvergenceRow> {
  using R = study_reporting::MtpConvergenceRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::MtpConvergenceRow";
  static constexpr auto columns =
      std::tuple{column("parameter", &R::parameter), column("rhat", &R::rhat), column("ess_bulk", &R::ess_bulk)};
  // R-hat and effective sample size describe the chain, not persons: statistics.
  static constexpr ReleaseColumn release_columns[] = {release::label("parameter"), release::statistic("rhat"),
                                                      release::statistic("ess_bulk")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

// The second argument of mean_per names the count column a mean belongs to, and must match the
// header "n" exactly. The tie matters because mean and count together give the sum: a
// mean_observed of 250.0 with n = 4 means a total of 1000.0. mean_predicted is declared as a model
// quantity instead and names no count.
template <>
struct CsvRowDescriptor<study_reporting::ModelCalibrationRow> {
  using R = study_reporting::ModelCalibrationRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::ModelCalibrationRow";
  static constexpr auto columns = std::tuple{column("model", &R::model),
                                             column("subgroup_type", &R::subgroup_type),
                                             column("subgroup", &R::subgroup),
                                             column("n", &R::n),
                                             column("mean_observed", &R::mean_observed),
                                             column("mean_predicted", &R::mean_predicted),
                                             column("mean_abs_error", &R::mean_abs_error),
                                             column("mean_rel_error", &R::mean_rel_error)};
  // A subgroup's means are taken over its n rows. The subgroups of one type split all rows like
  // categories, so a hidden n is not given back by the others and the overall row.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("model"),
      release::label("subgroup_type"),
      release::label("subgroup"),
      release::count("n"),
      release::cost_figure(release::mean_per("mean_observed", "n")),
      release::cost_companion(release::model_quantity("mean_predicted")),
      release::cost_companion(release::mean_per("mean_abs_error", "n")),
      release::cost_companion(release::mean_per("mean_rel_error", "n"))};
  // Marks the rows as parts of a whole. With subgroups of 40, 35 and 5 rows, hiding only the 5
  // would not be enough once the overall 80 is known, since 80 - 40 - 35 gives it back.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "subgroup"}; }
};

// The two optional columns get the same kind as estimate; the declaration does not depend on
// whether a row has a value.
template <>
struct CsvRowDescriptor<study_reporting::ModelCoefficientRow> {
  using R = study_reporting::ModelCoefficientRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::ModelCoefficientRow";
  static constexpr auto columns =
      std::tuple{column("model", &R::model),       column("component", &R::component), column("feature", &R::feature),
                 column("estimate", &R::estimate), column("std_error", &R::std_error), column("z_value", &R::z_value)};
  static constexpr ReleaseColumn release_columns[] = {release::label("model"),         release::label("component"),
                                                      release::label("feature"),       release::statistic("estimate"),
                                                      release::statistic("std_error"), release::statistic("z_value")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::ModelComponentFitRow> {
  using R = study_reporting::ModelComponentFitRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::ModelComponentFitRow";
  // These headers serve both writing and reading back, so changing one keeps the two sides in step
  // but no longer matches files written earlier.
  static constexpr auto columns = std::tuple{column("component", &R::component),
                                             column("source", &R::source),
                                             column("model", &R::model),
                                             column("total_rows", &R::total_rows),
                                             column("rows_used", &R::rows_used),
                                             column("rmse", &R::rmse),
                                             column("mae", &R::mae),
                                             column("rmsle", &R::rmsle),
                                             column("r2", &R::r2),
                                             column("deviance", &R::deviance)};
  // The fit measures are taken over the rows used, a part of the component's rows.
  static constexpr ReleaseColumn release_columns[] = {release::label("component"), release::label("source"),
                                                      release::label("model"),     release::total("total_rows"),
                                                      release::count("rows_used"), release::statistic("rmse"),
                                                      release::statistic("mae"),   release::statistic("rmsle"),
                                                      release::statistic("r2"),    release::statistic("deviance")};
  // total_rows and rows_used have different kinds, total and count. Together they also tell how
  // many rows were left out: 1000 and 980 give 20.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

// Unlike the other tables, this one is in long form: what value means depends on the key of its
// row. The column itself is declared only as a value, and the kind is settled per key by
// release_statistics and the fallback in release_table.
template <>
struct CsvRowDescriptor<study_reporting::QcSummaryRow> {
  using R = study_reporting::QcSummaryRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::QcSummaryRow";
  static constexpr auto columns = std::tuple{column("source", &R::source), column("key", &R::key),
                                             column("value", &R::value), column("label", &R::label)};
  // Every key counts rows, records or persons of its source and file, whatever its name, except
  // the status rows, the snapshot's reference date and its overlap shares.
  static constexpr ReleaseColumn release_columns[] = {release::label("source"), release::label("key"),
                                                      release::value("value"), release::label("label")};
  // Lists only the keys that are not counts. The names are texts found in the key column, not
  // headers, and so is "overlap_prev_n", the count to which both shares are tied.
  static constexpr ReleaseColumn release_statistics[] = {
      release::other("status"), release::other("error"), release::other("reference_date"),
      release::share("overlap_prev_pct_of_prev", "overlap_prev_n"),
      release::share("overlap_prev_pct_of_current", "overlap_prev_n")};
  // A key missing from release_statistics falls back to count: "overlap_prev_n" is not listed and
  // is a count, while "overlap_prev_pct_of_prev" is listed and is a share. A new count key thus
  // needs no change here, but a new key of another kind must be added to the list or it is treated
  // as a count. The designated initialisers have to follow the order of ReleaseTable's members.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = release_statistics,
            .statistic_column = "key",
            .undeclared_statistic = ReleaseKind::count};
  }
};

}  // namespace platform::csv_rows
