#pragma once
// The matching reports: the headline figures, ratio distribution, outcome by stratum, balance,
// love plot, tier balance and tier birth-date distances straight from the matching result;
// Table S2, the flow-diagram counts, the overlap percentiles and the index-year distribution
// from the cohort and matched rows; and Table S1 (balance before and after matching from the
// Table 1 summaries), whose love plot replaces the matcher's when it has rows.
//
// Balance measures: a continuous variable's SMD is (mean_t − mean_c) / sqrt((sd_t² + sd_c²) / 2)
// with sample SDs; a categorical variable's love-plot value is the largest absolute per-category
// SMD, each category's SMD pooling p(1 − p) of the two proportions. Overlap percentiles
// interpolate linearly between the two nearest sorted values (h = p·(n − 1)); the nearest-rank
// quantiles of Table 1 do not.
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "study_config/config.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <filesystem>
#include <span>
#include <vector>

namespace pipeline_runner::analysis {

using study_reporting::MatchingImplementationRow;
using study_reporting::MatchingIndexYearDistributionRow;
using study_reporting::MatchingLovePlotRow;
using study_reporting::MatchingOverlapQuantileRow;
using study_reporting::Table1PrePostBalanceRow;

// Nothing is written for the empty result of an empty cohort.
Loaded<void> write_matching_implementation_reports(const study_config::PipelineConfig& config,
                                                   const std::filesystem::path& dir,
                                                   const varnak_policy::PolicyMatchingResult& matching);

// Why the unmatched exposed children are unmatched, as the flow diagram's note says it: "No
// eligible controls after fallback" for those with none (and when none is unmatched), then
// "fewer eligible controls ({n}) than the smallest ratio ({r})" per number of controls, joined
// by "; ".
std::string unmatched_reasons_note(const varnak_policy::PolicyMatchingResult& matching);
// The rows of "matching_implementation.csv"; the unmatched exposed children also by reason.
std::vector<MatchingImplementationRow> implementation_rows(const varnak_policy::PolicyMatchingResult& matching);
std::vector<MatchingLovePlotRow> balance_love_plot_rows(std::span<const study_reporting::MatchingBalanceRow> rows);
// Stable: domain order, then |SMD before| descending (NaN equal to anything), then label bytes.
void sort_love_plot_rows(std::vector<MatchingLovePlotRow>& rows);

// Nothing is written when there are no cohort rows. With no matched rows (no pair formed) the
// post-matching figures are zero or absent.
Loaded<void> write_matching_reports(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                    std::span<const CohortRowRef> rows, std::span<const CohortRowRef> matched_rows,
                                    const varnak_policy::PolicyMatchingResult& matching);

// Linear interpolation between the nearest sorted values; `sorted` is ascending and not empty.
double overlap_percentile(std::span<const double> sorted, double percentile);

std::vector<MatchingIndexYearDistributionRow> index_year_distribution_rows(std::span<const CohortRowRef> pre_match,
                                                                           std::span<const CohortRowRef> matched_rows);

// Table S1 and its love plot. With no matched rows the post-matching columns are absent.
Loaded<void> write_table_s1_balance(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                    std::span<const CohortRowRef> rows, std::span<const CohortRowRef> matched_rows,
                                    bool nothing_matched = false);

std::vector<Table1PrePostBalanceRow> build_table_s1_rows(const Table1Result* before, const Table1Result* after);
std::vector<MatchingLovePlotRow> table_s1_love_plot_rows(std::span<const Table1PrePostBalanceRow> rows,
                                                         const DistanceMap& ks_before, const DistanceMap& ks_after);

}  // namespace pipeline_runner::analysis
