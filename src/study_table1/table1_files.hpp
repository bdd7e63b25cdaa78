#pragma once
// Table 1 results as files: the long presentation table (one statistic per row, numbers not
// formatted text) and the three CSV writers of the continuous, categorical and presentation
// rows. Writers need the parent folder to exist (the callers create it); an empty list writes
// an empty file without a header line.
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"
#include "study_reporting/csv/summary_statistics.hpp"
#include "study_table1/table1.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace study_table1 {

struct Table1PresentationRow {
  std::string section;  // "continuous" or "categorical"
  std::string variable;
  std::optional<std::string> category;
  std::string group;
  bool is_weighted = false;
  std::string statistic;
  std::optional<double> value;
  bool operator==(const Table1PresentationRow&) const = default;
};

// Per continuous row eight rows (n_non_missing, n_missing, mean, std_dev, median, q1, q3,
// smd_vs_reference), then per categorical row four (count, denominator, proportion,
// smd_vs_reference); nothing filtered, full precision.
std::vector<Table1PresentationRow> table1_presentation_rows(const Table1Result& result);

// Csv when the file cannot be created (also when its folder is missing) or a row fails; Io when
// the final write-out fails.
std::expected<void, Table1Error> write_continuous_summary_csv(std::span<const ContinuousSummaryRow> rows,
                                                              const std::filesystem::path& path);
std::expected<void, Table1Error> write_categorical_summary_csv(std::span<const CategoricalSummaryRow> rows,
                                                               const std::filesystem::path& path);
std::expected<void, Table1Error> write_table1_presentation_csv(std::span<const Table1PresentationRow> rows,
                                                               const std::filesystem::path& path);

}  // namespace study_table1

namespace platform::csv_rows {

template <>
struct CsvRowDescriptor<study_table1::ContinuousSummaryRow> {
  using R = study_table1::ContinuousSummaryRow;
  static constexpr std::string_view type_name = "study_table1::ContinuousSummaryRow";
  static constexpr auto columns = std::tuple{column("variable", &R::variable),
                                             column("group", &R::group),
                                             column("is_weighted", &R::is_weighted),
                                             column("n_non_missing", &R::n_non_missing),
                                             column("n_missing", &R::n_missing),
                                             column("mean", &R::mean),
                                             column("std_dev", &R::std_dev),
                                             column("median", &R::median),
                                             column("q1", &R::q1),
                                             column("q3", &R::q3),
                                             column("smd_vs_reference", &R::smd_vs_reference)};
  // What the release may show: counts of the group's persons, statistics over them (the quartiles
  // at the nearest rank).
  static constexpr QuantileRule kNearestRank = QuantileRule::nearest_rank;
  static constexpr ReleaseColumn release_columns[] = {
      release::label("variable"),
      release::label("group"),
      release::other("is_weighted"),
      release::count("n_non_missing"),
      release::missing_count("n_missing"),
      release::statistic_over("mean", "n_non_missing"),
      release::statistic_over("std_dev", "n_non_missing"),
      release::quantile_over("median", "n_non_missing", kNearestRank, 0.5),
      release::quantile_over("q1", "n_non_missing", kNearestRank, 0.25),
      release::quantile_over("q3", "n_non_missing", kNearestRank, 0.75),
      release::comparing("smd_vs_reference")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .group_column = "group"}; }
};

template <>
struct CsvRowDescriptor<study_table1::CategoricalSummaryRow> {
  using R = study_table1::CategoricalSummaryRow;
  static constexpr std::string_view type_name = "study_table1::CategoricalSummaryRow";
  static constexpr auto columns =
      std::tuple{column("variable", &R::variable),     column("category", &R::category),
                 column("group", &R::group),           column("is_weighted", &R::is_weighted),
                 column("count", &R::count),           column("denominator", &R::denominator),
                 column("proportion", &R::proportion), column("smd_vs_reference", &R::smd_vs_reference)};
  // The categories of a variable add up to the group's size, the denominator.
  static constexpr ReleaseColumn release_columns[] = {release::label("variable"),
                                                      release::label("category"),
                                                      release::label("group"),
                                                      release::other("is_weighted"),
                                                      release::count("count"),
                                                      release::total("denominator"),
                                                      release::share("proportion", "count"),
                                                      release::comparing("smd_vs_reference")};
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns, .group_column = "group", .category_column = "category"};
  }
};

template <>
struct CsvRowDescriptor<study_table1::Table1PresentationRow> {
  using R = study_table1::Table1PresentationRow;
  static constexpr std::string_view type_name = "study_table1::Table1PresentationRow";
  static constexpr auto columns = std::tuple{
      column("section", &R::section), column("variable", &R::variable),       column("category", &R::category),
      column("group", &R::group),     column("is_weighted", &R::is_weighted), column("statistic", &R::statistic),
      column("value", &R::value)};
  static constexpr ReleaseColumn release_columns[] = {
      release::label("section"),     release::label("variable"),  release::label("category"), release::label("group"),
      release::other("is_weighted"), release::label("statistic"), release::value("value")};
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = study_reporting::kSummaryStatistics,
            .statistic_column = "statistic",
            .group_column = "group",
            .category_column = "category"};
  }
};

}  // namespace platform::csv_rows
