/*
 * Reduces the matched cohort to Table 1 statistics and lays them out as CSV rows, and does the
 * same for the supplementary tables S3 and S4. Cohort rows first become named columns,
 * study_table1 computes the group summaries from these, and the helpers here turn the summaries
 * into display text. Group labels and columns are parallel to the cohort rows, so both must be
 * built from the same span in the same order. Target folders are created before the first file is
 * written, and a failed step returns at once, leaving the files already written. Failed statistics
 * are reported as configuration errors, failed writes as I/O errors.
 */
#include "pipeline_runner/analysis/table1_reports.hpp"

#include "artifact_registry/artifact_names.hpp"
#include "pipeline_runner/analysis/report_files.hpp"
#include "study_table1/table1_files.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace pipeline_runner::analysis {

namespace artifact_names = artifact_registry::names;

namespace {

using artifact_registry::ArtifactLayout;
using study_table1::Table1Error;

// The order here is the row order of the manuscript table. A name that the configured Table 1 did
// not summarise is skipped, so the list may name more than a run has.
constexpr std::array<std::string_view, 5> kManuscriptContinuous = {
    "age_at_index_months", "maternal_age_birth", "preindex_util_total_rate", "preindex_hosp_days_rate",
    "baseline_observed_person_years"};
// These follow the continuous variables in the manuscript. The catalogue accepts index_year as a
// continuous column too, but the manuscript shows it by category only.
constexpr std::array<std::string_view, 15> kManuscriptCategorical = {"index_year",
                                                                     "sex",
                                                                     "region",
                                                                     "gest_age_cat",
                                                                     "birth_weight_cat",
                                                                     "parity_cat",
                                                                     "multiple_birth",
                                                                     "maternal_age_birth_group",
                                                                     "apgar_cat",
                                                                     "parent_education_group",
                                                                     "parent_socio_group",
                                                                     "cohabitation_group",
                                                                     "ethnicity_group",
                                                                     "truncated_lookback_flag",
                                                                     "resident_eligible"};

constexpr std::string_view kAppendix = "Appendix A.4 (Covariate Operational Table)";

// Shortest decimal, no exponent, no fraction for whole numbers (1234 for 1234.0).
std::string count_text(double v) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 decimals. 400 characters hold both.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  // to_chars writes no terminating zero, so the text is bounded by the returned end pointer.
  return std::string(buf, end);
}

// "NA" means that the result has no row for the group, which differs from a group counted as 0.
std::string group_size_text(std::optional<double> v) { return v ? count_text(*v) : std::string("NA"); }

// Keeps only the message of the error. It serves the write calls; a failed build_table1 is
// reported as a configuration error instead.
RegisterLoadError table1_error_as_io_error(const Table1Error& e) {
  return RegisterLoadError::io_other(study_table1::table1_error_message(e));
}

Loaded<void> from_table1(std::expected<void, Table1Error> r) {
  if (!r) return std::unexpected(table1_error_as_io_error(r.error()));
  return {};
}

}  // namespace

// A mean of 3.5 with a deviation of 1.25 gives "3.50 (1.25)". Without a deviation only "3.50" is
// left, and without a mean the deviation is ignored and the cell is "NA".
std::string format_mean_sd(std::optional<double> mean, std::optional<double> sd) {
  if (!mean) return "NA";
  if (sd) return fmt::format("{:.2f} ({:.2f})", *mean, *sd);
  return fmt::format("{:.2f}", *mean);
}

// The bracket needs both quartiles: 2, 1 and 4 give "2.00 [1.00, 4.00]", but with either quartile
// absent the cell is just "2.00".
std::string format_median_iqr(std::optional<double> median, std::optional<double> q1, std::optional<double> q3) {
  if (!median) return "NA";
  if (q1 && q3) return fmt::format("{:.2f} [{:.2f}, {:.2f}]", *median, *q1, *q3);
  return fmt::format("{:.2f}", *median);
}

// The first row of the group decides. A categorical row carries the size as its denominator; with
// continuous rows only, the size is the sum of values and gaps, so 95 present and 5 missing give
// 100.
std::optional<double> table1_group_size(const Table1Result& result, std::string_view group) {
  for (const auto& r : result.categorical) {
    if (r.group == group) return r.denominator;
  }
  for (const auto& r : result.continuous) {
    if (r.group == group) return static_cast<double>(r.n_non_missing + r.n_missing);
  }
  return std::nullopt;
}

// Builds the episode count first, then the continuous and then the categorical variables, each in
// the order of the lists above. Both the manuscript file and the S4 crosswalk are made from these
// rows, so a change here alters both.
std::vector<Table1ManuscriptRow> table1_manuscript_rows(const Table1Result& result) {
  std::vector<Table1ManuscriptRow> out;
  out.push_back({"cohort_composition_and_index_timing", "index_episodes", "",
                 group_size_text(table1_group_size(result, "treated")),
                 group_size_text(table1_group_size(result, "control")), std::nullopt, "count",
                 "Post-match index-episode count"});
  // The four maps hold pointers and views into `result`, which must stay unchanged while they are
  // in use.
  const auto cont_c = continuous_rows_of_group(result.continuous, "control");
  const auto cont_t = continuous_rows_of_group(result.continuous, "treated");
  const auto cat_c = categorical_rows_of_group(result.categorical, "control");
  const auto cat_t = categorical_rows_of_group(result.categorical, "treated");
  // An SMD that could not be given stays empty; turning it into 0 would read as perfect balance.
  auto abs_smd = [](const std::optional<double>& smd) {
    return smd ? std::optional<double>(std::fabs(*smd)) : std::nullopt;
  };
  for (std::string_view variable : kManuscriptContinuous) {
    auto t = cont_t.find(variable);
    auto c = cont_c.find(variable);
    // A row compares two groups, so a variable summarised for just one of them is left out.
    if (t == cont_t.end() || c == cont_c.end()) continue;
    const ContinuousSummaryRow& tr = *t->second;
    const ContinuousSummaryRow& cr = *c->second;
    const std::string domain(table1_variable_domain(variable));
    out.push_back({domain, std::string(variable), "", format_mean_sd(tr.mean, tr.std_dev),
                   format_mean_sd(cr.mean, cr.std_dev), abs_smd(tr.smd_vs_reference), "mean_sd",
                   fmt::format("n_non_missing exposed={}, matched_unexposed={}", tr.n_non_missing, cr.n_non_missing)});
    // The two utilization rates get a second row with median and quartiles. Its SMD is empty
    // because the SMD belongs to the means and already stands in the row before.
    if (variable == "preindex_util_total_rate" || variable == "preindex_hosp_days_rate") {
      out.push_back({domain, std::string(variable), "", format_median_iqr(tr.median, tr.q1, tr.q3),
                     format_median_iqr(cr.median, cr.q1, cr.q3), std::nullopt, "median_iqr",
                     "Skewed utilization metric"});
    }
  }
  // A count of 12 with a proportion of 0.25 gives "12 (25.0%)"; without a proportion the cell is
  // the bare count.
  auto cell = [](const CategoricalSummaryRow& r) {
    if (r.proportion) return fmt::format("{} ({:.1f}%)", count_text(r.count), 100.0 * *r.proportion);
    return count_text(r.count);
  };
  for (std::string_view variable : kManuscriptCategorical) {
    const std::string domain(table1_variable_domain(variable));
    // The treated categories in byte order: the map is ordered by (variable, category).
    for (auto it = cat_t.lower_bound({variable, std::string_view{}}); it != cat_t.end() && it->first.first == variable;
         ++it) {
      // The loop walks the treated group's categories, and a category is written only if the
      // control group has a row for it as well.
      auto c = cat_c.find(it->first);
      if (c == cat_c.end()) continue;
      out.push_back({domain, std::string(variable), std::string(it->first.second), cell(*it->second), cell(*c->second),
                     abs_smd(it->second->smd_vs_reference), "n_pct", std::nullopt});
    }
  }
  return out;
}

Loaded<void> write_table1_outputs(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                  std::span<const CohortRowRef> matched_rows, bool nothing_matched) {
  const study_config::Table1Config settings = study_config::table1_settings(config);
  if (!settings.enabled) return {};
  // No matched rows and no word that matching came up empty: return before any folder is made, so
  // that no empty table suggests a result.
  if (matched_rows.empty() && !nothing_matched) return {};
  const std::filesystem::path continuous_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kTable1ContinuousCsv);
  const std::filesystem::path categorical_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kTable1CategoricalCsv);
  const std::filesystem::path presentation_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kTable1PresentationCsv);
  const std::filesystem::path manuscript_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kTable1ManuscriptCsv);
  // All four folders are made before the first file, so a folder that can't be created ends the
  // step with no table written.
  for (const auto* p : {&continuous_path, &categorical_path, &presentation_path, &manuscript_path}) {
    if (auto r = create_parent(*p); !r) return r;
  }
  if (matched_rows.empty()) {
    // Matching formed no pair: nothing to summarise, and the manuscript says so.
    if (auto r = from_table1(study_table1::write_continuous_summary_csv({}, continuous_path)); !r) return r;
    if (auto r = from_table1(study_table1::write_categorical_summary_csv({}, categorical_path)); !r) return r;
    if (auto r = from_table1(study_table1::write_table1_presentation_csv({}, presentation_path)); !r) return r;
    // The sizes are given as the text "0", since without any rows table1_group_size would yield
    // "NA".
    const std::vector<Table1ManuscriptRow> zero{{"cohort_composition_and_index_timing", "index_episodes", "", "0", "0",
                                                 std::nullopt, "count",
                                                 "Post-match index-episode count (matching formed no pair)"}};
    return write_rows(zero, manuscript_path);
  }
  auto columns = table1_columns(matched_rows, settings);
  if (!columns) return std::unexpected(columns.error());
  // None of the configured variables has a value in these rows. The folders exist by now, but no
  // file is written.
  if (columns->empty()) return {};
  study_table1::Table1Input input;
  // Label i belongs to value i of every column, as both are built from matched_rows in its order.
  input.groups = table1_group_labels(matched_rows);
  input.continuous = std::move(columns->continuous);
  input.categorical = std::move(columns->categorical);
  auto result = study_table1::build_table1(input, table1_options(settings));
  if (!result) {
    // The key "analysis.table1" separates this failure from the same computation done for S1 and
    // S3, which report under keys of their own.
    return std::unexpected(
        RegisterLoadError::invalid_config("analysis.table1", study_table1::table1_error_message(result.error())));
  }
  if (auto r = from_table1(study_table1::write_continuous_summary_csv(result->continuous, continuous_path)); !r)
    return r;
  if (auto r = from_table1(study_table1::write_categorical_summary_csv(result->categorical, categorical_path)); !r) {
    return r;
  }
  if (auto r = from_table1(study_table1::write_table1_presentation_csv(study_table1::table1_presentation_rows(*result),
                                                                       presentation_path));
      !r) {
    return r;
  }
  return write_rows(table1_manuscript_rows(*result), manuscript_path);
}

// Lists each manuscript variable once, at its first appearance. The set is needed because a
// variable has one row per category, and the utilization rates have both a mean and a median row.
std::vector<Table1CrosswalkRow> crosswalk_rows_from_manuscript(const Table1Result& result) {
  std::vector<Table1CrosswalkRow> out;
  std::set<std::string> seen;
  for (const auto& row : table1_manuscript_rows(result)) {
    // The episode count describes the table itself and has no entry in the variable catalogue, so
    // it gets no crosswalk row.
    if (row.variable == "index_episodes") continue;
    if (seen.insert(row.variable).second) out.push_back({row.variable, row.variable, std::string(kAppendix)});
  }
  return out;
}

// Follows the settings as they stand and removes no repeats: index_year configured both as
// continuous and as categorical gets two rows.
std::vector<Table1CrosswalkRow> crosswalk_rows_from_config(const study_config::Table1Config& settings) {
  std::vector<Table1CrosswalkRow> out;
  for (const auto& n : settings.continuous_columns) out.push_back({n, n, std::string(kAppendix)});
  for (const auto& n : settings.categorical_columns) out.push_back({n, n, std::string(kAppendix)});
  return out;
}

namespace {

// The categories of `all` (the whole cohort's column) that no exposed child has get their rows in
// Table S3 too, with 0 children in each group: a category missing from the table would tell the
// 0 that Table 1 hides.
void add_absent_categories(std::vector<study_reporting::MatchedVsUnmatchedExposedRow>& s3,
                           const study_table1::CategoricalColumn& all, std::string_view missing_label) {
  // Starts with every category of the whole cohort; those already in S3 are struck out below. A
  // code beyond the levels marks a missing value and counts under the missing label.
  std::set<std::string> categories;
  for (std::uint32_t code : all.codes) {
    categories.insert(code < all.levels.size() ? all.levels[code] : std::string(missing_label));
  }
  // Each group's size, from the rows the variable has.
  std::map<std::string, double> sizes;
  // Becomes the position just after the variable's last row, so that the added rows join its block
  // and don't land at the end of the table.
  std::size_t last = s3.size();
  for (std::size_t i = 0; i < s3.size(); ++i) {
    const auto& r = s3[i];
    if (r.section != "categorical" || r.variable != all.name) continue;
    last = i + 1;
    if (r.category) categories.erase(*r.category);
    if (r.statistic == "denominator" && r.value) sizes.emplace(r.group, *r.value);
  }
  // With no known group size there is no denominator to give, so nothing is added. This also
  // covers a variable without any rows in S3.
  if (categories.empty() || sizes.empty()) return;
  std::vector<study_reporting::MatchedVsUnmatchedExposedRow> added;
  for (const std::string& category : categories) {
    for (const auto& [group, size] : sizes) {
      // Each absent category gets four rows per group, so two categories and two groups add 16
      // rows. The SMD is left empty because no value was computed for it.
      for (const auto& [statistic, value] : {std::pair<std::string_view, std::optional<double>>{"count", 0.0},
                                             {"denominator", size},
                                             {"proportion", 0.0},
                                             {"smd_vs_reference", std::nullopt}}) {
        added.push_back({"categorical", all.name, category, group, std::string(statistic), value});
      }
    }
  }
  s3.insert(s3.begin() + static_cast<std::ptrdiff_t>(last), added.begin(), added.end());
}

}  // namespace

// S3 compares exposed children with each other, by whether they were matched; S4 depends on the
// matched rows alone. The two share only the early return and the folder creation.
Loaded<void> write_supplementary_tables_s3_s4(const study_config::PipelineConfig& config,
                                              const std::filesystem::path& dir, std::span<const CohortRowRef> rows,
                                              std::span<const CohortRowRef> matched_rows,
                                              const varnak_policy::PolicyMatchingResult& matching) {
  if (rows.empty()) return {};
  const auto s3_path =
      scoped_path(config, dir, ArtifactLayout::supplemental, artifact_names::kTableS3MatchedVsUnmatchedExposedCsv);
  const auto s4_path =
      scoped_path(config, dir, ArtifactLayout::exports, artifact_names::kTableS4Table1VariableCrosswalkCsv);
  if (auto r = create_parent(s3_path); !r) return r;
  if (auto r = create_parent(s4_path); !r) return r;

  std::vector<study_reporting::MatchedVsUnmatchedExposedRow> s3;
  const std::vector<CohortRowRef> exposed = primary_exposed_rows(rows);
  std::vector<std::string_view> labels;
  labels.reserve(exposed.size());
  for (const auto& r : exposed) labels.push_back(matched_status_label(r, matching.matched_exposed_ids));
  // A comparison needs both statuses. If all exposed children were matched, or none, S3 is still
  // written but holds no data rows.
  const bool two_groups =
      !labels.empty() && std::any_of(labels.begin(), labels.end(), [&](std::string_view l) { return l != labels[0]; });
  if (two_groups) {
    study_table1::Table1Input input;
    // These variables are fixed here and don't follow the configured Table 1 columns. The columns
    // are built from `exposed`, the same rows as the labels, and a variable without any value
    // among them is dropped.
    for (std::string_view name : {"age_at_index_months", "preindex_util_total_rate", "preindex_hosp_days_rate"}) {
      auto c = table1_continuous_column(exposed, name);
      if (!c) return std::unexpected(c.error());
      if (*c) input.continuous.push_back(std::move(**c));
    }
    for (std::string_view name : {"index_year", "sex", "region", "parent_education_group", "parent_socio_group",
                                  "diagnosis_group", "severity", "truncated_lookback_flag"}) {
      auto c = table1_categorical_column(exposed, name);
      if (!c) return std::unexpected(c.error());
      if (*c) input.categorical.push_back(std::move(**c));
    }
    if (!input.continuous.empty() || !input.categorical.empty()) {
      // The labels are moved out here and not read again; the rest of the function works from
      // `input` and `s3`.
      input.groups = std::move(labels);
      study_table1::Table1Options options;
      options.reference_group = "matched_exposed";
      options.include_missing_categorical = true;
      // add_absent_categories must be given this same label. With another one, the missing
      // category would look absent and get a second set of rows holding zeros.
      options.missing_label = "(missing)";
      auto result = study_table1::build_table1(input, options);
      if (!result) {
        return std::unexpected(RegisterLoadError::invalid_config("analysis.table1_s3",
                                                                 study_table1::table1_error_message(result.error())));
      }
      for (auto& p : study_table1::table1_presentation_rows(*result)) {
        s3.push_back({std::move(p.section), std::move(p.variable), std::move(p.category), std::move(p.group),
                      std::move(p.statistic), p.value});
      }
      // Looks at `rows`, the whole cohort, to find categories that the exposed children lack.
      // input.categorical supplies the names, so it has to outlive build_table1 unmoved.
      for (const auto& column : input.categorical) {
        auto all = table1_categorical_column(rows, column.name);
        if (!all) return std::unexpected(all.error());
        if (*all) add_absent_categories(s3, **all, options.missing_label);
      }
    }
  }
  if (auto r = write_rows(s3, s3_path); !r) return r;

  const study_config::Table1Config settings = study_config::table1_settings(config);
  // Table 1 is summarised anew from the matched rows, without looking at settings.enabled. An
  // empty result is no error: it selects the crosswalk built from the configured names.
  auto summary = summarize_table1_subset(matched_rows, settings);
  if (!summary) return std::unexpected(summary.error());
  const auto s4 = *summary ? crosswalk_rows_from_manuscript(**summary) : crosswalk_rows_from_config(settings);
  return write_rows(s4, s4_path);
}

}  // namespace pipeline_runner::analysis
