#pragma once
// Rows of the analysis cohort, of the long analysis dataset and of its wide per-person-year form.
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cohort_builder_domain {

using Date = std::chrono::year_month_day;

// One member of the analysis cohort: the 41 columns of "cohort_analysis.arrow", in order.
struct AnalysisCohortRow {
  std::string person_id;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;  // "High", "Moderate", "Low" or "Unknown"
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<std::string> gest_age_cat;
  std::optional<std::string> birth_weight_cat;
  std::optional<std::string> parity_cat;
  std::optional<std::string> multiple_birth;
  std::optional<std::int32_t> maternal_age_birth;
  std::optional<std::string> maternal_age_birth_group;
  std::optional<std::string> apgar_cat;
  std::optional<double> preindex_util_total_numerator;
  std::optional<double> preindex_hosp_days_numerator;
  std::optional<double> baseline_observed_person_years;
  std::optional<double> preindex_util_total_rate;
  std::optional<double> preindex_hosp_days_rate;
  std::optional<bool> truncated_lookback_flag;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;  // "Death", "Emigration" or "None"
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  bool operator==(const AnalysisCohortRow&) const = default;
};

// One yearly measure of one person in one matched group, with the person's cohort fields: the
// 48 columns of "analysis_dataset.arrow", in order.
struct AnalysisRow {
  std::string group_id;
  std::string exposure_group;  // "exposed" or "unexposed"
  std::string index_person_id;
  std::string person_id;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<std::string> gest_age_cat;
  std::optional<std::string> birth_weight_cat;
  std::optional<std::string> parity_cat;
  std::optional<std::string> multiple_birth;
  std::optional<std::int32_t> maternal_age_birth;
  std::optional<std::string> maternal_age_birth_group;
  std::optional<std::string> apgar_cat;
  std::optional<double> preindex_util_total_numerator;
  std::optional<double> preindex_hosp_days_numerator;
  std::optional<double> baseline_observed_person_years;
  std::optional<double> preindex_util_total_rate;
  std::optional<double> preindex_hosp_days_rate;
  std::optional<bool> truncated_lookback_flag;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  std::string component;
  std::string metric;
  std::int32_t year = 0;
  double value = 0.0;
  bool operator==(const AnalysisRow&) const = default;
};

// The key of one wide row.
struct PersonYearKey {
  std::string group_id;
  std::string exposure_group;
  std::string index_person_id;
  std::string person_id;
  std::int32_t year = 0;
  auto operator<=>(const PersonYearKey&) const = default;
};

// One person-year of the analysis dataset in wide form: the person fields of its first analysis
// row, and per cost column ("{component}_{metric}") the sum of its values. The cost map is
// ordered, so sums taken over it come out the same from run to run.
struct PersonYearCostRow {
  std::string group_id;
  std::string exposure_group;
  std::string index_person_id;
  std::string person_id;
  std::int32_t year = 0;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  std::map<std::string, double> costs;
  bool operator==(const PersonYearCostRow&) const = default;
};

// The wide form of the analysis dataset: every cost column that occurs, each once, in byte
// order, and one row per person-year, ordered by key.
struct PersonYearCostTable {
  std::vector<std::string> cost_columns;
  std::map<PersonYearKey, PersonYearCostRow> rows;
};

}  // namespace cohort_builder_domain
