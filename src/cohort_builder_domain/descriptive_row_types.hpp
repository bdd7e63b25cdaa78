#pragma once
// Rows of the six descriptive cost tables by SCD status and of the two cost-input checks.
#include <cstdint>
#include <optional>
#include <string>

namespace cohort_builder_domain {

// "descriptive_annual_by_scd.csv": one row per cohort type, year and group.
struct DescriptiveAnnualRow {
  std::string cohort_type;  // "full" or "analysis"
  std::int32_t year = 0;
  std::string group;  // "scd" or "non_scd"
  std::uint64_t persons = 0;
  std::uint64_t person_years = 0;
  double total_cost = 0.0;
  double mean_cost = 0.0;
  double mean_cost_per_person = 0.0;
  double median_cost = 0.0;
  double share_of_total = 0.0;
  std::optional<double> mean_cost_ci_low;  // bootstrap limits, absent without a bootstrap
  std::optional<double> mean_cost_ci_high;
  std::optional<double> mean_cost_per_person_ci_low;
  std::optional<double> mean_cost_per_person_ci_high;
  // Persons with a non-zero cost in the row, and ("full" rows only) persons whose cost in the
  // row is not what the "analysis" cohort's same row holds: the release screening needs both to
  // know how many persons stand behind a cost it shows, and never releases them.
  std::uint64_t persons_with_cost = 0;
  std::optional<std::uint64_t> persons_differing_from_analysis;
  bool operator==(const DescriptiveAnnualRow&) const = default;
};

// "descriptive_annual_sex_by_scd.csv": the annual columns with sex after group.
struct DescriptiveAnnualSexRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string group;
  std::string sex;
  std::uint64_t persons = 0;
  std::uint64_t person_years = 0;
  double total_cost = 0.0;
  double mean_cost = 0.0;
  double mean_cost_per_person = 0.0;
  double median_cost = 0.0;
  double share_of_total = 0.0;
  std::optional<double> mean_cost_ci_low;
  std::optional<double> mean_cost_ci_high;
  std::optional<double> mean_cost_per_person_ci_low;
  std::optional<double> mean_cost_per_person_ci_high;
  // Persons with a non-zero cost in the row, and ("full" rows only) persons whose cost in the
  // row is not what the "analysis" cohort's same row holds: the release screening needs both to
  // know how many persons stand behind a cost it shows, and never releases them.
  std::uint64_t persons_with_cost = 0;
  std::optional<std::uint64_t> persons_differing_from_analysis;
  bool operator==(const DescriptiveAnnualSexRow&) const = default;
};

// "descriptive_component_by_scd.csv".
struct DescriptiveComponentRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string group;
  std::string component;
  double total_cost = 0.0;
  double share_of_group = 0.0;
  double mean_cost = 0.0;
  // Persons with a non-zero cost in the row, and ("full" rows only) persons whose cost in the
  // row is not what the "analysis" cohort's same row holds: the release screening needs both to
  // know how many persons stand behind a cost it shows, and never releases them.
  std::uint64_t persons_with_cost = 0;
  std::optional<std::uint64_t> persons_differing_from_analysis;
  bool operator==(const DescriptiveComponentRow&) const = default;
};

// "descriptive_ageband_by_scd.csv".
struct DescriptiveAgeBandRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string group;
  std::string age_band;
  std::uint64_t person_years = 0;
  double total_cost = 0.0;
  double mean_cost = 0.0;
  // Persons with a non-zero cost in the row, and ("full" rows only) persons whose cost in the
  // row is not what the "analysis" cohort's same row holds: the release screening needs both to
  // know how many persons stand behind a cost it shows, and never releases them.
  std::uint64_t persons_with_cost = 0;
  std::optional<std::uint64_t> persons_differing_from_analysis;
  bool operator==(const DescriptiveAgeBandRow&) const = default;
};

// "descriptive_gap_by_scd.csv": SCD against non-SCD per cohort type, year and metric.
struct DescriptiveGapRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string metric;
  double exposed_value = 0.0;
  double unexposed_value = 0.0;
  double diff = 0.0;
  double ratio = 0.0;
  bool operator==(const DescriptiveGapRow&) const = default;
};

// "descriptive_component_gap_by_scd.csv".
struct DescriptiveComponentGapRow {
  std::string cohort_type;
  std::int32_t year = 0;
  std::string component;
  double exposed_total = 0.0;
  double unexposed_total = 0.0;
  double diff = 0.0;
  double ratio = 0.0;
  bool operator==(const DescriptiveComponentGapRow&) const = default;
};

// "cost_validation.csv": value distribution of one cost measure (component and metric).
struct CostValidationRow {
  std::string component;
  std::string metric;
  std::uint64_t total_rows = 0;
  std::uint64_t nonzero_rows = 0;
  std::uint64_t zero_rows = 0;
  double mean_value = 0.0;
  double min_value = 0.0;
  double max_value = 0.0;
  double zero_share = 0.0;
  bool operator==(const CostValidationRow&) const = default;
};

// "component_coverage.csv": observed against expected person-years of one cost measure.
struct ComponentCoverageRow {
  std::string component;
  std::string metric;
  std::uint64_t expected_person_years = 0;
  std::uint64_t observed_person_years = 0;
  double coverage_rate = 0.0;
  bool operator==(const ComponentCoverageRow&) const = default;
};

}  // namespace cohort_builder_domain
