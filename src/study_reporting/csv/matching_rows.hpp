/*
 * Declares the rows of the matching, balance and disclosure tables and describes them to the CSV
 * layer. Plain structs in study_reporting come first; then platform::csv_rows is reopened, because
 * specialisations of its template belong there, and header names are paired with the fields.
 * Except for the disclosure report, each descriptor also states what its columns hold and how rows
 * add up, so that a count hidden in one place is not given back by a sum, share or mean in
 * another. These statements refer to columns and rows by text, so a renamed header or metric has
 * to change wherever it is named.
 */
#pragma once
// Rows of the matching diagnostics, the manuscript Table 1, the supplementary tables S1 to S4 and
// the disclosure report.
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"
#include "study_reporting/csv/summary_statistics.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace study_reporting {

// "matching_flow_diagram_counts.csv".
struct MatchingFlowDiagramCountRow {
  std::string step;
  // Starts at zero so that a row built from its step alone has a defined count; the other plain
  // numbers below have starting values for the same reason.
  std::uint64_t count = 0;
  // An empty optional and an optional that holds an empty text are different values and compare
  // unequal.
  std::optional<std::string> note;
  // The defaulted comparison covers every member, including fields added later. Doubles are
  // compared exactly, so in the rows below that have them a NaN makes a row unequal even to its
  // own copy.
  bool operator==(const MatchingFlowDiagramCountRow&) const = default;
};

// "matching_implementation.csv": each measure fills only the columns that apply to it.
struct MatchingImplementationRow {
  // Works as the row's key: the sums, ratios and percentages in the descriptor refer to rows by
  // this text, so the wording has to be the same there to the letter.
  std::string metric;
  // Empty and zero differ: empty says that the measure has no count, zero that it counted nothing.
  std::optional<std::uint64_t> count;
  std::optional<double> percentage;
  // Has room for a fractional result, such as a mean, which the integer count could not hold.
  std::optional<double> value;
  std::optional<std::string> note;
  bool operator==(const MatchingImplementationRow&) const = default;
};

// "matching_ratio_distribution.csv".
struct MatchingRatioDistributionRow {
  // Controls per exposed child, so 4 stands for 1:4.
  std::uint64_t ratio = 0;
  std::uint64_t exposed_cases = 0;
  // The denominator is the sum of exposed_cases over the rows, which no column holds. With 60, 15,
  // 10 and 5 cases the first row's share is 60 of 90, two thirds.
  double share_of_matched_cases = 0.0;
  bool operator==(const MatchingRatioDistributionRow&) const = default;
};

// "matching_index_year_distribution.csv".
struct MatchingIndexYearDistributionRow {
  std::string stage;  // "pre_match" or "post_match"
  std::string group;  // "exposed" or "unexposed"
  std::int32_t index_year = 0;
  std::uint64_t count = 0;
  // The shares add up to one whole within a stage and group, not over the table: 30 episodes in
  // one year and 70 in another, same stage and group, give 30 and 70 of 100.
  double share_within_stage_group = 0.0;
  bool operator==(const MatchingIndexYearDistributionRow&) const = default;
};

// "matching_overlap_quantiles.csv".
struct MatchingOverlapQuantileRow {
  std::string variable;
  std::string stage;
  std::string group;
  // Runs from 0 to 100, where 0 stands for the smallest value and 100 for the largest.
  double percentile = 0.0;
  double value = 0.0;
  std::uint64_t n = 0;
  bool operator==(const MatchingOverlapQuantileRow&) const = default;
};

// "matching_balance.csv".
struct MatchingBalanceRow {
  std::string covariate;
  std::string type;
  double smd_before = 0.0;
  double smd_after = 0.0;
  bool operator==(const MatchingBalanceRow&) const = default;
};

// "matching_love_plot.csv".
struct MatchingLovePlotRow {
  std::string domain;
  // A number beside the domain's text, so that the rows can be sorted in an order other than the
  // alphabetical one.
  std::uint64_t domain_order = 0;
  std::string covariate;
  std::string covariate_label;
  std::string metric_type;
  // Empty where the SMD is undefined (Table S1 leaves it empty): 0.0 would read as balance.
  std::optional<double> smd_before;
  std::optional<double> smd_after;
  // The sign of an SMD tells which group is higher, its size how far apart the groups are. The
  // size alone is kept here, so -0.12 and 0.12 both read 0.12.
  std::optional<double> abs_smd_before;
  std::optional<double> abs_smd_after;
  // A KS distance is the largest gap between two distribution functions. It lies between 0 and 1
  // and has no sign, so there is no signed column beside it.
  std::optional<double> abs_ks_before;
  std::optional<double> abs_ks_after;
  // A bool has no empty state, and false is also the starting value. Whether there was an SMD to
  // compare is told by abs_smd_after.
  bool exceeds_smd_0_10_after = false;
  bool operator==(const MatchingLovePlotRow&) const = default;
};

// "matching_tier_balance.csv".
struct MatchingTierBalanceCsvRow {
  std::string tier;
  std::string covariate;
  std::string metric_type;
  double smd_after = 0.0;
  double abs_smd_after = 0.0;
  bool exceeds_smd_0_10_after = false;
  bool operator==(const MatchingTierBalanceCsvRow&) const = default;
};

// "matching_tier_birth_date_distance.csv": distances in days, possibly negative.
struct MatchingTierBirthDateDistanceCsvRow {
  std::string tier;
  // The number of pairs behind the distances in this row. A distance of zero days is a real result
  // and also the fields' starting value, so zeros mean something only when n_pairs is above zero.
  std::uint64_t n_pairs = 0;
  double mean_days = 0.0;
  double median_days = 0.0;
  double p90_days = 0.0;
  // One actual pair's distance, hence whole days, while the mean and the median can fall between
  // days. It is the lowest signed value and not the one nearest to zero: of -12, 3 and 20 it is
  // -12.
  std::int64_t min_days = 0;
  std::int64_t max_days = 0;
  bool operator==(const MatchingTierBirthDateDistanceCsvRow&) const = default;
};

// "matching_outcome_qc.csv".
struct MatchingOutcomeQcRow {
  std::string strata_key;
  std::uint64_t total_cases = 0;
  std::uint64_t matched_cases = 0;
  std::uint64_t unmatched_cases = 0;
  // The matched cases over all cases of the stratum: 24 matched of 25 give 24/25.
  double match_rate = 0.0;
  bool operator==(const MatchingOutcomeQcRow&) const = default;
};

// "table_s2_matching_by_index_year_region.csv".
struct TableS2MatchingByIndexYearRegionRow {
  std::int32_t index_year = 0;
  std::string region;
  std::uint64_t eligible_exposed = 0;
  std::uint64_t matched_exposed = 0;
  std::uint64_t unmatched_exposed = 0;
  std::uint64_t matched_controls = 0;
  // Optional because a year and region can be listed for its matched children alone; with
  // eligible_exposed at 0 the share has no denominator.
  std::optional<double> matched_share_of_eligible;
  // 63 controls for 18 matched exposed children give 3.5. With no matched exposed child there is
  // nothing to divide by, and the field can stay empty.
  std::optional<double> achieved_controls_per_matched_exposed;
  bool operator==(const TableS2MatchingByIndexYearRegionRow&) const = default;
};

// "table1_manuscript.csv": exposed and matched_unexposed are texts prepared by the Table 1 builder.
struct Table1ManuscriptRow {
  std::string domain;
  std::string variable;
  std::string category;
  // A text because the cell's form follows the row's statistic: a count with its percentage puts
  // two numbers into one cell. A new form needs an entry in the descriptor's release_statistics as
  // well.
  std::string exposed;
  std::string matched_unexposed;
  // Numeric, unlike the two cells before it, and optional so that a missing SMD is not mistaken
  // for 0.0, which would mean that the groups agree.
  std::optional<double> absolute_smd;
  std::string statistic;
  std::optional<std::string> notes;
  bool operator==(const Table1ManuscriptRow&) const = default;
};

// "table_s1_balance_pre_post.csv".
struct Table1PrePostBalanceRow {
  std::string variable;
  std::string category;
  std::string metric_type;
  // In a categorical row this is a proportion, in a continuous row a statistic, and the same goes
  // for the other three group columns. The metric_type decides, so the numbers cannot be read
  // without it.
  std::optional<double> control_pre;
  std::optional<double> treated_pre;
  std::optional<double> smd_pre;
  std::optional<double> control_post;
  std::optional<double> treated_post;
  std::optional<double> smd_post;
  // Equal spread in both groups gives 1 here, whereas a balanced SMD is 0; the two need different
  // limits.
  std::optional<double> variance_ratio_pre;
  std::optional<double> variance_ratio_post;
  bool operator==(const Table1PrePostBalanceRow&) const = default;
};

// "table_s3_matched_vs_unmatched_exposed.csv".
struct MatchedVsUnmatchedExposedRow {
  std::string section;
  std::string variable;
  // Can be left empty, unlike the plain text category of the Table 1 rows, so code that handles
  // both has to treat a missing category and an empty text separately.
  std::optional<std::string> category;
  // Each row holds one group's value, while Table 1 sets its groups side by side. To compare the
  // groups, rows with the same section, variable, category and statistic have to be paired.
  std::string group;
  std::string statistic;
  std::optional<double> value;
  bool operator==(const MatchedVsUnmatchedExposedRow&) const = default;
};

// "table_s4_table1_variable_crosswalk.csv".
struct Table1CrosswalkRow {
  std::string table1_row_label;
  std::string analysis_variable_name;
  std::string protocol_appendix_reference;
  bool operator==(const Table1CrosswalkRow&) const = default;
};

// "disclosure_report.csv": status "exported", "exported_masked" or "blocked_individual_level".
struct DisclosureReportRow {
  std::string file;
  std::string status;
  std::optional<std::string> blocked_reason;
  std::uint64_t masked_cells = 0;
  std::optional<std::string> output_file;
  // Per masked count of 1 to the threshold, and per count the tables show only by difference:
  // the range the audit of the released tables taken together leaves it, "; "-separated.
  std::optional<std::string> audited_ranges;
  // The small-cell threshold the verdict used (the engine's disclosure_min_cell).
  std::uint64_t small_cell_threshold = 0;
  bool operator==(const DisclosureReportRow&) const = default;
};

}  // namespace study_reporting

namespace platform::csv_rows {

template <>
struct CsvRowDescriptor<study_reporting::MatchingFlowDiagramCountRow> {
  using R = study_reporting::MatchingFlowDiagramCountRow;
  // Literal text that differs from the struct's C++ name: this one speaks of
  // pipeline_runner::runner::analysis, some below of study_reporting::report::types. Neither
  // follows a change of namespace or of struct name.
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingFlowDiagramCountRow";
  static constexpr auto columns =
      std::tuple{column("step", &R::step), column("count", &R::count), column("note", &R::note)};
  // The step identifies the row and is a label. The note is free text, neither a label nor a
  // figure, and gets the kind other.
  static constexpr ReleaseColumn release_columns[] = {release::label("step"), release::count("count"),
                                                      release::other("note")};
  // No category column is set, so the counts of the steps are not declared to add up to a whole.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingImplementationRow> {
  using R = study_reporting::MatchingImplementationRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingImplementationRow";
  static constexpr auto columns =
      std::tuple{column("metric", &R::metric), column("count", &R::count), column("percentage", &R::percentage),
                 column("value", &R::value), column("note", &R::note)};
  // The percentage uses share_of_row because its denominator is the count of another row and not a
  // column of the same one. Which row that is differs by metric and is set in release_percentages.
  static constexpr ReleaseColumn release_columns[] = {release::label("metric"), release::count("count"),
                                                      release::share_of_row("percentage", "count"),
                                                      release::statistic("value"), release::other("note")};
  // The rows that add up to others: exposed children by outcome, by ratio and by tier, the
  // unmatched ones by reason; the controls and pairs of each ratio.
  static constexpr std::string_view release_outcomes[] = {"Matched exposed (any ratio)", "Unmatched exposed"};
  // These two divide the unmatched exposed: of 10 unmatched children, 7 without an eligible
  // control leave 3 with too few.
  static constexpr std::string_view release_unmatched_reasons[] = {
      "Unmatched: no eligible controls", "Unmatched: fewer eligible controls than the smallest ratio"};
  // Stands in step with release_ratio_weights: the first text belongs to the first weight, and so
  // on. A ratio that is added, dropped or moved has to be treated alike in both arrays.
  static constexpr std::string_view release_ratios[] = {"Matched 1:4", "Matched 1:3", "Matched 1:2", "Matched 1:1"};
  // The ratio rows count exposed children, and the weight turns a child into its controls. With
  // 60, 15, 10 and 5 children at 1:4 down to 1:1 there are 90 children, but 60*4 + 15*3 + 10*2 +
  // 5*1 = 310 controls.
  static constexpr std::uint32_t release_ratio_weights[] = {4, 3, 2, 1};
  // A second split of the same matched exposed children, beside the one by ratio: the 90 may also
  // be 80 in the municipality tier and 10 in the region fallback.
  static constexpr std::string_view release_tier_exposed[] = {"Municipality-tier matched exposed",
                                                              "Region-fallback matched exposed"};
  // These rows count pairs already, so they add up to the matched pairs without weights.
  static constexpr std::string_view release_tier_pairs[] = {"Municipality-tier matched pairs",
                                                            "Region-fallback matched pairs"};
  // An entry names a total, its parts and their weights; empty weights mean a plain sum. The sums
  // form a chain: eligible children split into matched and unmatched, and each of those splits
  // again, so a small reason could be reached from the top. A total stands twice where two splits
  // lead to it, as 90 is both 60 + 15 + 10 + 5 by ratio and 80 + 10 by tier. The arrays of parts
  // must be declared above this one, since a static member's initialiser can use only members
  // already declared.
  static constexpr ReleaseSum release_sums[] = {
      {"Eligible exposed children", release_outcomes, {}},
      {"Unmatched exposed", release_unmatched_reasons, {}},
      {"Matched exposed (any ratio)", release_ratios, {}},
      {"Total matched controls selected", release_ratios, release_ratio_weights},
      {"Matched pairs", release_ratios, release_ratio_weights},
      {"Matched exposed (any ratio)", release_tier_exposed, {}},
      {"Matched pairs", release_tier_pairs, {}}};
  // The mean number of controls is the controls over the matched exposed: with one of them shown,
  // it gives the other back.
  static constexpr std::string_view release_mean_controls_of[] = {"Matched exposed (any ratio)",
                                                                  "Total matched controls selected", "Matched pairs"};
  // The controls and the pairs are both declared above as the same weighted sum of the ratio rows,
  // so either can stand over the matched exposed. 310 over 90 gives about 3.44, and that mean
  // times 90 leads back to 310.
  static constexpr ReleaseRatio release_ratios_of_rows[] = {
      {"Mean achieved controls per exposed", release_mean_controls_of}};
  // The percentages are of the eligible exposed, those of the tiers and roles of the matched.
  static constexpr std::string_view release_eligible = "Eligible exposed children";
  // Both denominators are row texts in the metric column and have to match it exactly. They are
  // named once here because the list below repeats them.
  static constexpr std::string_view release_matched = "Matched exposed (any ratio)";
  // The ratio rows add up to the matched children, yet their percentages are of the eligible ones:
  // with 120 eligible, 60 children at 1:4 are one half and not 60 of 90. If the calculation of a
  // percentage changes its base, the entry here has to follow. Role-switchers and dual-role
  // children have a percentage but take part in no sum above, so they are not declared as a split
  // of the matched children.
  static constexpr ReleaseShareOf release_percentages[] = {
      {"Matched exposed (any ratio)", release_eligible},
      {"Matched 1:4", release_eligible},
      {"Matched 1:3", release_eligible},
      {"Matched 1:2", release_eligible},
      {"Matched 1:1", release_eligible},
      {"Unmatched exposed", release_eligible},
      {"Unmatched: no eligible controls", release_eligible},
      {"Unmatched: fewer eligible controls than the smallest ratio", release_eligible},
      {"Municipality-tier matched exposed", release_matched},
      {"Region-fallback matched exposed", release_matched},
      {"Role-switchers (primary cohort)", release_matched},
      {"Dual-role children", release_matched}};
  // The three lists cover three ways back to a hidden count: by subtraction from a total, through
  // the mean number of controls, and through a percentage with its base. A new metric row that is
  // tied to others by one of these needs an entry in the matching list.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .sums = release_sums,
            .ratios = release_ratios_of_rows,
            .shares_of_rows = release_percentages};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingRatioDistributionRow> {
  using R = study_reporting::MatchingRatioDistributionRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingRatioDistributionRow";
  static constexpr auto columns = std::tuple{column("ratio", &R::ratio), column("exposed_cases", &R::exposed_cases),
                                             column("share_of_matched_cases", &R::share_of_matched_cases)};
  // The ratios split the matched exposed children like categories.
  static constexpr ReleaseColumn release_columns[] = {release::label("ratio"), release::count("exposed_cases"),
                                                      release::share_of_sum("share_of_matched_cases", "exposed_cases")};
  // The ratio as category makes the counts parts of one whole. The share is tied to the same
  // column, both as numerator and as the sum below it: beside a total of 90, a share of one
  // eighteenth would give away a hidden 5.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "ratio"}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingIndexYearDistributionRow> {
  using R = study_reporting::MatchingIndexYearDistributionRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingIndexYearDistributionRow";
  static constexpr auto columns =
      std::tuple{column("stage", &R::stage), column("group", &R::group), column("index_year", &R::index_year),
                 column("count", &R::count), column("share_within_stage_group", &R::share_within_stage_group)};
  // Here share_of_sum takes its denominator from count, added up over the years; the table has no
  // column for the sum of a stage and group.
  static constexpr ReleaseColumn release_columns[] = {release::label("stage"), release::label("group"),
                                                      release::label("index_year"), release::count("count"),
                                                      release::share_of_sum("share_within_stage_group", "count")};
  // A year is listed only where some index episode falls.
  static constexpr std::string_view release_listed[] = {"count"};
  // The years are the categories and stage is only a label. Because a year without episodes has no
  // row, the mere presence of a row tells that its count is at least 1, even when the number is
  // hidden; naming count as listed states this.
  static constexpr ReleaseTable release_table() {
    return {
        .columns = release_columns, .group_column = "group", .category_column = "index_year", .listed = release_listed};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingOverlapQuantileRow> {
  using R = study_reporting::MatchingOverlapQuantileRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingOverlapQuantileRow";
  static constexpr auto columns =
      std::tuple{column("variable", &R::variable),     column("stage", &R::stage), column("group", &R::group),
                 column("percentile", &R::percentile), column("value", &R::value), column("n", &R::n)};
  // Each quantile lies between two of the n persons' values (those at 0 and 100 are the youngest
  // and oldest child's own age, the lowest and highest child's own rate).
  static constexpr ReleaseColumn release_columns[] = {
      release::label("variable"),
      release::label("stage"),
      release::label("group"),
      release::label("percentile"),
      release::quantile_over("value", "n", platform::csv_rows::QuantileRule::interpolated),
      release::count("n")};
  // Each row has its own quantile, so the percentile column says which one it is; the birth date
  // distances fix theirs in the column's kind instead. With interpolation the value need not be
  // any person's own: percentile 50 of four values lies between the second and the third.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns, .group_column = "group", .percentile_column = "percentile"};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingBalanceRow> {
  using R = study_reporting::MatchingBalanceRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::MatchingBalanceRow";
  static constexpr auto columns = std::tuple{column("covariate", &R::covariate), column("type", &R::type),
                                             column("smd_before", &R::smd_before), column("smd_after", &R::smd_after)};
  // The SMDs compare the groups of their covariate; hidden with a hidden count of it elsewhere.
  static constexpr ReleaseColumn release_columns[] = {release::label("covariate"), release::label("type"),
                                                      release::comparing("smd_before", "pre"),
                                                      release::comparing("smd_after", "post")};
  // The table has no count column that an SMD could lean on. The stages "pre" and "post" in the
  // columns above are the only link to the counts of other tables.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingLovePlotRow> {
  using R = study_reporting::MatchingLovePlotRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingLovePlotRow";
  static constexpr auto columns = std::tuple{column("domain", &R::domain),
                                             column("domain_order", &R::domain_order),
                                             column("covariate", &R::covariate),
                                             column("covariate_label", &R::covariate_label),
                                             column("metric_type", &R::metric_type),
                                             column("smd_before", &R::smd_before),
                                             column("smd_after", &R::smd_after),
                                             column("abs_smd_before", &R::abs_smd_before),
                                             column("abs_smd_after", &R::abs_smd_after),
                                             column("abs_ks_before", &R::abs_ks_before),
                                             column("abs_ks_after", &R::abs_ks_after),
                                             column("exceeds_smd_0_10_after", &R::exceeds_smd_0_10_after)};
  // Each row's largest |SMD| and KS distance over its variable's categories: hidden with a hidden
  // count of the variable elsewhere.
  static constexpr ReleaseColumn release_columns[] = {release::label("domain"),
                                                      release::label("domain_order"),
                                                      release::label("covariate"),
                                                      release::label("covariate_label"),
                                                      release::label("metric_type"),
                                                      release::comparing("smd_before", "pre"),
                                                      release::comparing("smd_after", "post"),
                                                      release::comparing("abs_smd_before", "pre"),
                                                      release::comparing("abs_smd_after", "post"),
                                                      release::comparing("abs_ks_before", "pre"),
                                                      release::comparing("abs_ks_after", "post"),
                                                      release::comparing("exceeds_smd_0_10_after", "post")};
  // The flag is a comparing column although it is only true or false: it tells on which side of
  // the limit the SMD lies, so it would still say something about a hidden one. Before and after
  // are kept apart by stage, so each column goes with the counts of its own side.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingTierBalanceCsvRow> {
  using R = study_reporting::MatchingTierBalanceCsvRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchingTierBalanceCsvRow";
  static constexpr auto columns = std::tuple{column("tier", &R::tier),
                                             column("covariate", &R::covariate),
                                             column("metric_type", &R::metric_type),
                                             column("smd_after", &R::smd_after),
                                             column("abs_smd_after", &R::abs_smd_after),
                                             column("exceeds_smd_0_10_after", &R::exceeds_smd_0_10_after)};
  // A tier's SMDs compare its pairs: hidden with the tier's pair count or a count of the covariate.
  static constexpr ReleaseColumn release_columns[] = {release::label("tier"),
                                                      release::label("covariate"),
                                                      release::label("metric_type"),
                                                      release::comparing("smd_after", "post"),
                                                      release::comparing("abs_smd_after", "post"),
                                                      release::comparing("exceeds_smd_0_10_after", "post")};
  // The figures are all of the stage "post", since a tier describes pairs and pairs exist only
  // after matching.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingTierBirthDateDistanceCsvRow> {
  using R = study_reporting::MatchingTierBirthDateDistanceCsvRow;
  static constexpr std::string_view type_name =
      "pipeline_runner::runner::analysis::MatchingTierBirthDateDistanceCsvRow";
  // The two quantiles follow different rules. With 25 pairs the median is the 13th distance in
  // order, and the nearest rank for 0.9 is the 23rd, as 22.5 is rounded up. A change to how
  // p90_days is calculated has to be carried over to its rule in release_columns.
  static constexpr auto columns = std::tuple{column("tier", &R::tier),           column("n_pairs", &R::n_pairs),
                                             column("mean_days", &R::mean_days), column("median_days", &R::median_days),
                                             column("p90_days", &R::p90_days),   column("min_days", &R::min_days),
                                             column("max_days", &R::max_days)};
  // The distances summarise the tier's pairs; the smallest and largest are one pair's own.
  // The tiers split all matched pairs, a count the release shows, like categories.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("tier"),
      release::count("n_pairs"),
      release::mean_per("mean_days", "n_pairs"),
      release::quantile_over("median_days", "n_pairs", platform::csv_rows::QuantileRule::middle),
      release::quantile_over("p90_days", "n_pairs", platform::csv_rows::QuantileRule::nearest_rank, 0.9),
      release::own_value("min_days"),
      release::own_value("max_days")};
  // The tiers as categories make the pair counts parts of one whole: when 310 pairs are shown
  // elsewhere and one tier has 300, the other has 10.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "tier"}; }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchingOutcomeQcRow> {
  using R = study_reporting::MatchingOutcomeQcRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::MatchingOutcomeQcRow";
  static constexpr auto columns =
      std::tuple{column("strata_key", &R::strata_key), column("total_cases", &R::total_cases),
                 column("matched_cases", &R::matched_cases), column("unmatched_cases", &R::unmatched_cases),
                 column("match_rate", &R::match_rate)};
  // The total is declared apart from its two parts, and the rate names matched_cases as its
  // numerator. With 25 cases and a rate of 24/25, a hidden single unmatched case would follow at
  // once, so the four columns have to be judged together.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("strata_key"), release::total("total_cases"), release::count("matched_cases"),
      release::count("unmatched_cases"), release::share("match_rate", "matched_cases")};
  // A stratum is listed only where some exposed child falls.
  static constexpr std::string_view release_listed[] = {"total_cases"};
  // A stratum with no exposed child has no row, so a listed stratum has at least 1 in total_cases
  // whatever is hidden. The strata_key is a plain label: the strata are not declared as categories
  // of a sum.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .listed = release_listed}; }
};

template <>
struct CsvRowDescriptor<study_reporting::TableS2MatchingByIndexYearRegionRow> {
  using R = study_reporting::TableS2MatchingByIndexYearRegionRow;
  static constexpr std::string_view type_name =
      "pipeline_runner::runner::analysis::TableS2MatchingByIndexYearRegionRow";
  static constexpr auto columns =
      std::tuple{column("index_year", &R::index_year),
                 column("region", &R::region),
                 column("eligible_exposed", &R::eligible_exposed),
                 column("matched_exposed", &R::matched_exposed),
                 column("unmatched_exposed", &R::unmatched_exposed),
                 column("matched_controls", &R::matched_controls),
                 column("matched_share_of_eligible", &R::matched_share_of_eligible),
                 column("achieved_controls_per_matched_exposed", &R::achieved_controls_per_matched_exposed)};
  // The matched and unmatched exposed add up to eligible_exposed; the controls are a count outside
  // that sum. The last two columns both name matched_exposed, but in opposite roles: with 20
  // eligible, 18 matched and 63 controls it is the numerator of 18/20 and the denominator of 63/18
  // = 3.5.
  static constexpr ReleaseColumn release_columns[] = {
      release::label("index_year"),
      release::label("region"),
      release::total("eligible_exposed"),
      release::count("matched_exposed"),
      release::count("unmatched_exposed"),
      release::count("matched_controls"),
      release::share("matched_share_of_eligible", "matched_exposed"),
      release::ratio_of("achieved_controls_per_matched_exposed", "matched_exposed")};
  // An index year and region is listed only where some eligible exposed or matched child falls.
  static constexpr std::string_view release_listed[] = {"eligible_exposed", "matched_exposed", "matched_controls"};
  // Each of the three counts can bring a row into the table, so a row may show 0 eligible children
  // and be there for its matched ones. The list also means that two visible zeros tell that the
  // third count is at least 1.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .listed = release_listed}; }
};

template <>
struct CsvRowDescriptor<study_reporting::Table1ManuscriptRow> {
  using R = study_reporting::Table1ManuscriptRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::Table1ManuscriptRow";
  static constexpr auto columns = std::tuple{column("domain", &R::domain),
                                             column("variable", &R::variable),
                                             column("category", &R::category),
                                             column("exposed", &R::exposed),
                                             column("matched_unexposed", &R::matched_unexposed),
                                             column("absolute_smd", &R::absolute_smd),
                                             column("statistic", &R::statistic),
                                             column("notes", &R::notes)};
  // The groups stand side by side; each row's statistic says what their cells hold ("n (p%)"
  // texts count persons). The notes count each group's persons with a value ("exposed=30" of the
  // 32 index episodes): the two missing are given back unless the 30 is hidden too.
  static constexpr ReleaseColumn release_columns[] = {release::label("domain"),
                                                      release::label("variable"),
                                                      release::label("category"),
                                                      release::value("exposed", "exposed"),
                                                      release::value("matched_unexposed", "matched_unexposed"),
                                                      release::comparing("absolute_smd"),
                                                      release::label("statistic"),
                                                      release::counts_of_groups("notes")};
  // The names are values of the statistic column, not headers: each gives the kind of the two
  // group cells in rows with that statistic. The mean has its number of persons in no numeric
  // column, hence kCountElsewhere.
  static constexpr ReleaseColumn release_statistics[] = {release::total("count"), release::count_with_percent("n_pct"),
                                                         release::mean_per("mean_sd", kCountElsewhere),
                                                         release::statistic("median_iqr")};
  // statistic_column connects the rows with release_statistics; the value() columns by themselves
  // say only whose cell it is. The groups are columns here, so there is no group_column, and
  // category makes the rows of a variable parts of one whole.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = release_statistics,
            .statistic_column = "statistic",
            .category_column = "category"};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::Table1PrePostBalanceRow> {
  using R = study_reporting::Table1PrePostBalanceRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::Table1PrePostBalanceRow";
  static constexpr auto columns = std::tuple{column("variable", &R::variable),
                                             column("category", &R::category),
                                             column("metric_type", &R::metric_type),
                                             column("control_pre", &R::control_pre),
                                             column("treated_pre", &R::treated_pre),
                                             column("smd_pre", &R::smd_pre),
                                             column("control_post", &R::control_post),
                                             column("treated_post", &R::treated_post),
                                             column("smd_post", &R::smd_post),
                                             column("variance_ratio_pre", &R::variance_ratio_pre),
                                             column("variance_ratio_post", &R::variance_ratio_post)};
  // A categorical row's proportions are fractions of the four groups' sizes, shown elsewhere:
  // screened as the counts they stand for.
  static constexpr ReleaseColumn release_columns[] = {release::label("variable"),
                                                      release::label("category"),
                                                      release::label("metric_type"),
                                                      release::value("control_pre", "control_pre", "pre"),
                                                      release::value("treated_pre", "treated_pre", "pre"),
                                                      release::comparing("smd_pre", "pre"),
                                                      release::value("control_post", "control_post", "post"),
                                                      release::value("treated_post", "treated_post", "post"),
                                                      release::comparing("smd_post", "post"),
                                                      release::comparing("variance_ratio_pre", "pre"),
                                                      release::comparing("variance_ratio_post", "post")};
  // A proportion leads back to a count once the group's size is known: 0.15 in a treated group of
  // 20 is 3 persons. So categorical rows are a share of the group size, while continuous rows are
  // plain statistics with no count to recover.
  static constexpr ReleaseColumn release_statistics[] = {
      release::share("categorical", platform::csv_rows::kGroupSizeBase), release::statistic("continuous")};
  // metric_type has the part here that statistic has in Table 1: it picks the kind of the control
  // and treated cells. Each of those columns already names its group and stage, so no group column
  // is set.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = release_statistics,
            .statistic_column = "metric_type",
            .category_column = "category"};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::MatchedVsUnmatchedExposedRow> {
  using R = study_reporting::MatchedVsUnmatchedExposedRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::MatchedVsUnmatchedExposedRow";
  static constexpr auto columns =
      std::tuple{column("section", &R::section), column("variable", &R::variable),   column("category", &R::category),
                 column("group", &R::group),     column("statistic", &R::statistic), column("value", &R::value)};
  // value() names neither group nor stage, because one column serves all groups and the row's own
  // group column says whose value it is.
  static constexpr ReleaseColumn release_columns[] = {release::label("section"),   release::label("variable"),
                                                      release::label("category"),  release::label("group"),
                                                      release::label("statistic"), release::value("value")};
  // The kinds come from the shared kSummaryStatistics and not from a list in this descriptor. A
  // new text in the statistic column therefore needs its entry in summary_statistics.hpp.
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = study_reporting::kSummaryStatistics,
            .statistic_column = "statistic",
            .group_column = "group",
            .category_column = "category"};
  }
};

template <>
struct CsvRowDescriptor<study_reporting::Table1CrosswalkRow> {
  using R = study_reporting::Table1CrosswalkRow;
  static constexpr std::string_view type_name = "pipeline_runner::runner::analysis::Table1CrosswalkRow";
  static constexpr auto columns = std::tuple{column("table1_row_label", &R::table1_row_label),
                                             column("analysis_variable_name", &R::analysis_variable_name),
                                             column("protocol_appendix_reference", &R::protocol_appendix_reference)};
  // Names of Table 1's rows, their variables and where the protocol defines them.
  static constexpr ReleaseColumn release_columns[] = {release::label("table1_row_label"),
                                                      release::label("analysis_variable_name"),
                                                      release::other("protocol_appendix_reference")};
  // With no figure in any column there is nothing to add up or divide, so the list of columns is
  // the whole declaration.
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::DisclosureReportRow> {
  using R = study_reporting::DisclosureReportRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::DisclosureReportRow";
  // No release kinds follow: the rows speak of files, and masked_cells counts table cells, not
  // persons. The threshold stands in each row, so a file's verdict can be read together with the
  // limit it was based on.
  static constexpr auto columns = std::tuple{column("file", &R::file),
                                             column("status", &R::status),
                                             column("blocked_reason", &R::blocked_reason),
                                             column("masked_cells", &R::masked_cells),
                                             column("output_file", &R::output_file),
                                             column("audited_ranges", &R::audited_ranges),
                                             column("small_cell_threshold", &R::small_cell_threshold)};
};

}  // namespace platform::csv_rows
