#include "study_config/config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text/text.hpp"
#include "study_config/engine_settings.hpp"

namespace study_config {

std::vector<std::string> default_table1_continuous_columns() {
  return {"age_at_index_years",       "age_at_index_months",     "maternal_age_birth",
          "preindex_util_total_rate", "preindex_hosp_days_rate", "baseline_observed_person_years"};
}

std::vector<std::string> default_table1_categorical_columns() {
  return {"index_year",
          "sex",
          "diagnosis_group",
          "severity",
          "municipality",
          "region",
          "cohabitation_group",
          "ethnicity_group",
          "parent_education_group",
          "parent_socio_group",
          "gest_age_cat",
          "birth_weight_cat",
          "parity_cat",
          "multiple_birth",
          "maternal_age_birth_group",
          "apgar_cat",
          "truncated_lookback_flag",
          "resident_eligible"};
}

std::vector<std::string> default_calibration_age_bands() { return {"0-4", "5-9", "10-14", "15-19", "20-24"}; }

std::vector<std::string> default_calibration_groups() {
  return {"overall", "age_band", "age_band_sex", "severity", "diagnosis", "exposure", "sex"};
}

std::vector<std::string> default_outcome_components() {
  return {"Healthcare", "Pharmaceuticals", "Rehabilitation", "MunicipalServices", "SocialBenefits", "ProductivityLoss"};
}

std::string default_dst_export_output_dir() { return "handoff/dst"; }

StudyConfig study_config_default() { return {}; }
AnalysisConfig analysis_config_default() { return {}; }
Table1Config table1_config_default() { return {}; }
CohortConfig default_cohort_section() { return {}; }
CohortConfig cohort_config_default() { return {}; }
MissingnessConfig default_missingness_section() { return {}; }
MissingnessConfig missingness_config_default() { return {}; }
OutcomesConfig default_outcomes_section() { return {}; }
OutcomesConfig outcomes_config_default() { return {}; }
ComponentsConfig default_components_section() { return {}; }
ModelsConfig default_models_section() { return {}; }
ModelsConfig models_config_default() { return {}; }
ReportConfig default_report_section() { return {}; }
ReportConfig report_config_default() { return {}; }
DstExportConfig dst_export_config_default() { return {}; }

bool is_build_mode(const PipelineConfig& config) {
  return !config.pipeline || config.pipeline->cohort_source == CohortSourceMode::Build;
}

const char* cohort_source_mode_name(const PipelineConfig& config) { return is_build_mode(config) ? "build" : "files"; }

YearWindow file_year_window(const StudyConfig& study) {
  YearWindow w{study.data_start_year, study.data_end_year};
  auto widen_start = [&](const std::optional<std::int32_t>& y) {
    if (y) w.start = w.start ? std::min(*w.start, *y) : *y;
  };
  auto widen_end = [&](const std::optional<std::int32_t>& y) {
    if (y) w.end = w.end ? std::max(*w.end, *y) : *y;
  };
  widen_start(study.baseline_start_year);
  widen_end(study.baseline_end_year);
  widen_start(study.followup_start_year);
  widen_end(study.followup_end_year);
  return w;
}

Table1Config table1_settings(const PipelineConfig& config) {
  return config.analysis ? config.analysis->table1 : table1_config_default();
}

std::string analysis_variant_label(const PipelineConfig& config) {
  // The engine's defaults are the standard run.
  const EngineOptions& standard = engine_defaults();
  const std::string_view standard_tariff = cli_name(standard.tariff_profile);
  std::string_view tariff = standard_tariff;
  std::optional<std::int32_t> primary;
  std::optional<std::int32_t> expanded;
  if (config.analysis) {
    if (config.analysis->tariff_profile) tariff = *config.analysis->tariff_profile;
    primary = config.analysis->primary_max_age_dx;
    expanded = config.analysis->expanded_max_age_dx;
  }
  std::vector<std::string> pieces;
  if (tariff != standard_tariff) pieces.push_back("tariff_" + std::string(tariff));
  if (primary && *primary != standard.primary_max_age_dx) pieces.push_back("p" + std::to_string(*primary));
  if (expanded && *expanded != standard.expanded_max_age_dx) {
    pieces.push_back("e" + std::to_string(*expanded));
  }
  if (pieces.empty()) return "default";

  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined += "__";
    joined += pieces[i];
  }
  // One underscore per character (not per byte) that is not an ASCII letter, digit, '-' or '_'.
  return platform::text::ascii_name_text(joined);
}

std::optional<std::string> retry_settings_problem(const PipelineConfig& config) {
  if (!config.orchestrator) return std::nullopt;
  const OrchestratorConfig& o = *config.orchestrator;
  struct Bound {
    std::string_view key;
    const std::optional<std::uint64_t>& value;
    std::uint64_t max;
  };
  const Bound bounds[] = {
      {"prematch_max_retries", o.prematch_max_retries, kMaxStageRetries},
      {"prematch_retry_backoff_ms", o.prematch_retry_backoff_ms, kMaxRetryBackoffMs},
      {"analysis_max_retries", o.analysis_max_retries, kMaxStageRetries},
      {"analysis_retry_backoff_ms", o.analysis_retry_backoff_ms, kMaxRetryBackoffMs},
  };
  for (const Bound& b : bounds) {
    if (b.value && *b.value > b.max) {
      return fmt::format("invalid config for orchestrator.{}: must be at most {}, got {}", b.key, b.max, *b.value);
    }
  }
  return std::nullopt;
}

}  // namespace study_config
