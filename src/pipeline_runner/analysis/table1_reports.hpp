#pragma once
// Table 1 of the matched cohort in four files ("table1_continuous.csv" and
// "table1_categorical.csv" under supplemental, "table1_presentation.csv" and
// "table1_manuscript.csv" under exports, each in the run's variant folder unless it is
// "default"), and the supplementary tables S3 (matched against unmatched exposed children) and
// S4 (the crosswalk from Table 1 rows to analysis variables).
//
// The statistics are those of study_table1 (see its header for the formulas): the SMD of a
// continuous variable pools the two groups' sample variances, (sd_t² + sd_c²) / 2; the SMD of a
// categorical variable is taken per category and pools p(1 − p) of the two groups' proportions.
// "absolute_smd" of the manuscript table is the absolute value of the treated row's SMD.
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "study_config/config.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pipeline_runner::analysis {

using study_reporting::Table1CrosswalkRow;
using study_reporting::Table1ManuscriptRow;

// Without rows or with Table 1 switched off nothing is written. `nothing_matched`: matching ran
// and formed no pair; then the summaries are written empty and the manuscript holds only the
// episode-count row with 0 and 0, so no one reads the whole cohort as the matched one.
Loaded<void> write_table1_outputs(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                  std::span<const CohortRowRef> matched_rows, bool nothing_matched = false);

std::vector<Table1ManuscriptRow> table1_manuscript_rows(const Table1Result& result);
std::optional<double> table1_group_size(const Table1Result& result, std::string_view group);
std::string format_mean_sd(std::optional<double> mean, std::optional<double> sd);
std::string format_median_iqr(std::optional<double> median, std::optional<double> q1, std::optional<double> q3);

// S3 over the exposed children's primary rows, S4 from the matched cohort's Table 1 (or the
// configured names when that gives nothing). Without cohort rows nothing is written.
Loaded<void> write_supplementary_tables_s3_s4(const study_config::PipelineConfig& config,
                                              const std::filesystem::path& dir, std::span<const CohortRowRef> rows,
                                              std::span<const CohortRowRef> matched_rows,
                                              const varnak_policy::PolicyMatchingResult& matching);

std::vector<Table1CrosswalkRow> crosswalk_rows_from_manuscript(const Table1Result& result);
std::vector<Table1CrosswalkRow> crosswalk_rows_from_config(const study_config::Table1Config& settings);

}  // namespace pipeline_runner::analysis
