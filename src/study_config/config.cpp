/*
 * Supplies the default configuration values, derives a few facts from a loaded configuration and
 * checks its limits. The derived facts are whether the cohort is built, which years of files are
 * wanted and what label the analysis variant carries. settings_problem runs its checks in a fixed
 * order and returns the text of the first refusal, or nothing when all pass. The table of count
 * bounds serves both that check and bounded_setting_keys, so a row added there reaches both. The
 * configuration is only read, never changed.
 */
#include "study_config/config.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

// Both bounds of a band are inclusive, so "0-4" and "5-9" meet without gap or overlap. Together
// the bands cover ages 0 to 24; an age of 25 falls in none.
std::vector<std::string> default_calibration_age_bands() { return {"0-4", "5-9", "10-14", "15-19", "20-24"}; }

std::vector<std::string> default_calibration_groups() {
  return {"overall", "age_band", "age_band_sex", "severity", "diagnosis", "exposure", "sex"};
}

std::vector<std::string> default_outcome_components() {
  return {"Healthcare", "Pharmaceuticals", "Rehabilitation", "MunicipalServices", "SocialBenefits", "ProductivityLoss"};
}

std::string default_dst_export_output_dir() { return "handoff/dst"; }

// The empty braces here and in the functions below leave each value to the type's own defaults, so
// a default is changed in the type. Where a section has two functions, as the cohort has, both
// give the same value.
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
  // A configuration without a pipeline section counts as build mode.
  return !config.pipeline || config.pipeline->cohort_source == CohortSourceMode::Build;
}

const char* cohort_source_mode_name(const PipelineConfig& config) { return is_build_mode(config) ? "build" : "files"; }

// Starts from the data years and only ever widens them. With data years 2005 to 2018, a baseline
// from 2000 and a follow-up to 2020, the window is 2000 to 2020.
YearWindow file_year_window(const StudyConfig& study) {
  YearWindow w{study.data_start_year, study.data_end_year};
  auto widen_start = [&](const std::optional<std::int32_t>& y) {
    // An absent year changes nothing, and a year that is present fills an empty start. The start
    // stays empty only when the data, baseline and follow-up starts are all absent.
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

// Names a run by what differs from the engine's defaults, in the fixed order tariff, primary,
// expanded. If the tariff is standard and the ages 8 and 12 both differ from theirs, the label is
// "p8__e12".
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
  // Values are compared, not merely looked for: a default written out in the configuration gives
  // the same label as one left out.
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

namespace {

// One bounded count: its key, where its value is (none: its section is not written) and its bound.
struct CountBound {
  std::string_view key;
  // A plain function pointer keeps the table constexpr; lambdas without captures convert to it.
  std::optional<std::uint64_t> (*value)(const PipelineConfig&);
  std::uint64_t min = 0;
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Appended directly after the refused number, so a text that is not empty must bring its own
  // separator, as "; " does below.
  std::string_view why;  // what the bound protects, after the refusal
};

// Makes one plain function per member, which fits CountBound::value. A missing section and an
// unset member both come back as nothing, and the check skips both.
template <std::optional<std::uint64_t> OrchestratorConfig::*Member>
std::optional<std::uint64_t> orchestrator_value(const PipelineConfig& c) {
  return c.orchestrator ? (*c.orchestrator).*Member : std::nullopt;
}

// The order of the rows decides which refusal is reported when several counts are out of bounds. A
// minimum of 0 never refuses an unsigned count, and the largest 64-bit value as maximum never does
// either, so each row here limits one side only.
constexpr CountBound kCountBounds[] = {
    {"orchestrator.prematch_max_retries", &orchestrator_value<&OrchestratorConfig::prematch_max_retries>, 0,
     kMaxStageRetries, ""},
    {"orchestrator.prematch_retry_backoff_ms", &orchestrator_value<&OrchestratorConfig::prematch_retry_backoff_ms>, 0,
     kMaxRetryBackoffMs, ""},
    {"orchestrator.analysis_max_retries", &orchestrator_value<&OrchestratorConfig::analysis_max_retries>, 0,
     kMaxStageRetries, ""},
    {"orchestrator.analysis_retry_backoff_ms", &orchestrator_value<&OrchestratorConfig::analysis_retry_backoff_ms>, 0,
     kMaxRetryBackoffMs, ""},
    {"models.cv_folds", [](const PipelineConfig& c) { return std::optional<std::uint64_t>(c.models.cv_folds); },
     kMinCrossValidationFolds, std::numeric_limits<std::uint64_t>::max(),
     "; cross-validation fits each model on all folds but one"},
    {"report.descriptive_bootstrap.iterations",
     [](const PipelineConfig& c) {
       // Without the bootstrap section there is no count to judge; a configured 0 is accepted.
       return c.report.descriptive_bootstrap ? std::optional<std::uint64_t>(c.report.descriptive_bootstrap->iterations)
                                             : std::nullopt;
     },
     0, kMaxBootstrapIterations, "; every table group keeps one mean per resample"},
};

// The configured value of an [analysis] key as the engine check judges it.
template <class Value>
std::optional<std::string> engine_key_problem(std::string_view key, EngineCheck check, const Value& value) {
  // The type of the key picks the branch at compile time. A value of any other type yields no
  // problem, so a check on a new type needs its own branch here.
  if constexpr (std::is_same_v<Value, std::optional<std::int32_t>>) {
    if (!value) return std::nullopt;
    // Widened to 64 bits for the check, while the message prints the value as configured.
    if (auto reason = engine_check_refusal(check, std::int64_t{*value})) {
      return fmt::format("invalid config for analysis.{}: {}, got {}", key, *reason, *value);
    }
  } else if constexpr (std::is_same_v<Value, std::vector<std::uint64_t>>) {
    if (auto reason = engine_check_refusal(check, std::span<const std::uint64_t>(value))) {
      return fmt::format("invalid config for analysis.{}: {}, got [{}]", key, *reason, fmt::join(value, ", "));
    }
  }
  return std::nullopt;
}

}  // namespace

// Expects nothing of the configuration beforehand: each optional section or value is tested before
// it is read, and one that is absent is not refused.
std::optional<std::string> settings_problem(const PipelineConfig& config) {
  for (const CountBound& b : kCountBounds) {
    const std::optional<std::uint64_t> v = b.value(config);
    if (!v) continue;
    if (*v > b.max) return fmt::format("invalid config for {}: must be at most {}, got {}{}", b.key, b.max, *v, b.why);
    if (*v < b.min) return fmt::format("invalid config for {}: must be at least {}, got {}{}", b.key, b.min, *v, b.why);
  }
  // A window whose milliseconds a signed 64-bit count cannot hold (a negative one is taken as 0).
  if (config.components.lpr && config.components.lpr->stitch_window_hours) {
    const std::int64_t hours = *config.components.lpr->stitch_window_hours;
    // Compared with both signed limits instead of through an absolute value, which would overflow
    // for the smallest 64-bit number. An hour is 3,600,000 milliseconds, so a signed 64-bit count
    // ends near 2.56 trillion hours.
    if (hours > kMaxStitchWindowHours || hours < -kMaxStitchWindowHours) {
      return fmt::format(
          "invalid config for components.lpr.stitch_window_hours: must lie within -{0} and {0} hours, got {1}; the "
          "window is counted in milliseconds",
          kMaxStitchWindowHours, hours);
    }
  }
  const StudyConfig& study = config.study;
  // Judged only when both years are set. Equal years pass, since 2010 to 2010 still holds one year
  // of data.
  if (study.data_start_year && study.data_end_year && *study.data_start_year > *study.data_end_year) {
    return fmt::format(
        "invalid config for study.data_start_year: {} is after study.data_end_year ({}); no year of data would be "
        "read",
        *study.data_start_year, *study.data_end_year);
  }
  // The engine's own checks, named by the key that gives the value rather than by the engine's
  // option, and made before the prematch stage rather than after it.
  std::optional<std::string> refused;
  if (config.analysis) {
    for_each_engine_setting([&](const auto& row) {
      using Row = std::remove_cvref_t<decltype(row)>;
      // Decided at compile time, so that Row::key_member is used only for rows that have a
      // configuration key.
      if constexpr (Row::has_key) {
        // The walk goes on after a refusal, so this test keeps the first one from being
        // overwritten by a later row.
        if (refused || row.check == EngineCheck::None) return;
        refused = engine_key_problem(row.key, row.check, (*config.analysis).*Row::key_member);
      }
    });
  }
  return refused;
}

// Lists the key of every row, whether or not its section is configured. The views point at string
// literals and stay valid after the return.
std::vector<std::string_view> bounded_setting_keys() {
  std::vector<std::string_view> keys;
  for (const CountBound& b : kCountBounds) keys.push_back(b.key);
  return keys;
}

}  // namespace study_config
