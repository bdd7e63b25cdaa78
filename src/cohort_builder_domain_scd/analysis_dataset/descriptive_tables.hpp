#pragma once
// Descriptive cost tables by SCD status, in two passes: "full" over every cost measure of the
// component panel whose person is in the analysis cohort, and "analysis" over the cost rows of
// the analysis dataset. Each pass sums costs per person and year and yields six tables: annual
// statistics per group ("scd" when the cohort row's scd_is_case is true, else "non_scd"), the
// same by sex, totals per component, person-years and costs per age band, and the SCD against
// non-SCD gaps of the annual values and of the component totals. In both passes every person-year
// at risk (each year from entry to exit of the union of the person's cohort entries) is a
// person-year of its cell, with a total of 0 when it has no cost row.
//
// The person-year totals of a pass are kept in the order in which each first occurs (panel
// order, and the dataset's row order in the "analysis" pass), so their sums and the values a
// seeded bootstrap draws are the same on every run. The bootstrap cells are computed in
// parallel, each with a generator of its own, with the same result whatever the thread count.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"

namespace cohort_builder_domain_scd {

using cohort_builder_domain::DescriptiveAgeBandRow;
using cohort_builder_domain::DescriptiveAnnualRow;
using cohort_builder_domain::DescriptiveAnnualSexRow;
using cohort_builder_domain::DescriptiveComponentGapRow;
using cohort_builder_domain::DescriptiveComponentRow;

// Every list holds the rows of the "full" pass followed by those of the "analysis" pass.
struct DescriptiveTables {
  std::vector<DescriptiveAnnualRow> annual;
  std::vector<DescriptiveComponentRow> component;
  std::vector<DescriptiveAgeBandRow> age_band;
  std::vector<DescriptiveGapRow> gap;
  std::vector<DescriptiveAnnualSexRow> annual_sex;
  std::vector<DescriptiveComponentGapRow> component_gap;

  std::uint64_t total_rows() const noexcept {
    return annual.size() + component.size() + age_band.size() + gap.size() + annual_sex.size() + component_gap.size();
  }
  bool operator==(const DescriptiveTables&) const = default;
};

// Both passes over the dataset's panel, cohort and rows. Of the options only
// descriptive_bootstrap and age_bands are read; age band texts that do not parse are left out
// (the configuration load names them in a warning).
DescriptiveTables build_descriptive_tables(const AnalysisDataset& dataset, const AnalysisDatasetOptions& options);
DescriptiveTables build_descriptive_tables_with_config(const AnalysisDataset& dataset,
                                                       const study_config::PipelineConfig& config);

// The statistics of one cell of person-year totals.
struct GroupCostStats {
  std::uint64_t n = 0;
  double total = 0.0;
  double mean = 0.0;             // total / n, 0 when n is 0
  double mean_per_person = 0.0;  // total / persons, 0 when persons is 0
  double median = 0.0;
  double share_of_total = 0.0;   // total / denominator, 0 when the denominator is 0
  std::optional<double> ci_low;  // percentile bootstrap interval of the mean
  std::optional<double> ci_high;
  bool operator==(const GroupCostStats&) const = default;
};

// With bootstrap settings of at least 2 iterations and at least one value: B resamples of n
// indices drawn with replacement from a ChaCha12 generator of this call alone (seeded with the
// configured seed, else from the operating system's random source), and the means at sorted
// positions min(floor(B * 25 / 1000), B - 1) and min(max(floor(B * 975 / 1000) - 1, 0), B - 1).
GroupCostStats group_cost_stats(std::span<const double> values, std::uint64_t persons, double denominator,
                                const std::optional<study_config::DescriptiveBootstrapConfig>& bootstrap);

}  // namespace cohort_builder_domain_scd
