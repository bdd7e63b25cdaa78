#pragma once
// The model design: the person-year rows of the model-ready cost table as named numeric
// columns. Levels of the seven categorical covariates are collected once over all rows and
// sorted byte-wise; the first level of each is the reference and gets no column.
//
// Columns, in order: "intercept", "exposed", "sex_male", "sex_other" (sex code 2 is the
// reference), "birth_year", "birth_year_missing", "age_at_index", "age_missing", then
// "region_", "severity_", "diagnosis_", "cohabitation_", "ethnicity_", "parent_education_",
// "parent_socio_" each followed by every level after the first, then (when switched on)
// "exposed_x_age", "exposed_x_severity_{level}" and "exposed_x_diagnosis_{level}".
#include "cohort_builder_domain/analysis_rows.hpp"
#include "study_config/config.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::ModelReadyCostTable;
using cohort_builder_domain::PersonYearCostRowView;

// The categorical covariates in design order.
enum class Covariate : std::size_t {
  Region,
  Severity,
  Diagnosis,
  Cohabitation,
  Ethnicity,
  ParentEducation,
  ParentSocio,
};
inline constexpr std::size_t kCovariateCount = 7;

// The column prefix of a covariate ("region_", ..., "parent_socio_").
std::string_view covariate_prefix(Covariate c) noexcept;
// The row's text of a covariate, "unknown" when absent.
std::string_view covariate_text(const PersonYearCostRowView& row, Covariate c) noexcept;

struct DesignLevels {
  // Distinct texts per covariate in design order (region, severity, diagnosis, cohabitation,
  // ethnicity, parent education, parent socio), each sorted byte-wise.
  std::array<std::vector<std::string>, kCovariateCount> levels;
  double mean_birth_year = 0.0;
  double mean_age_at_index = 0.0;
  bool include_exposed_age_interaction = false;
  bool include_exposed_severity_interactions = false;
  bool include_exposed_diagnosis_interactions = false;

  const std::vector<std::string>& of(Covariate c) const noexcept { return levels[static_cast<std::size_t>(c)]; }
};

// Over every row of the table (also rows a caller skips later); the switches from the models
// section. A row's covariates are those of its person's cohort row; its index date is that of
// its group.
DesignLevels collect_design_levels(const ModelReadyCostTable& rows, const study_config::PipelineConfig& config);

std::vector<std::string> build_feature_names(const DesignLevels& levels);

// The row's design values, as many as build_feature_names gives names.
std::vector<double> build_design_row(const DesignLevels& levels, const PersonYearCostRowView& row);

// The design row without allocation: out holds one slot per feature name.
void write_design_row(const DesignLevels& levels, const PersonYearCostRowView& row, std::span<double> out);

// The row's value of a cluster column: "group_id", "index_person_id", "person_id",
// "family_id", "mother_id", "father_id" (absent ids give none); any other name gives none.
std::optional<std::string_view> cluster_value_for_record(const PersonYearCostRowView& row, std::string_view column);

}  // namespace analysis_core
