#pragma once
// The engine's resolved settings: the parsed options with their derived defaults (output and
// safe-export directories, ordered match ratios, the tariff profile's names and weights).
#include "analysis_core/option_enums.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace analysis_core {

// The parsed engine options, one field per option in the order of the command line, with the
// defaults of the engine settings table (study_config/engine_settings.hpp).
using CliArgs = study_config::EngineOptions;

// The six cost weights in the order episode, contact, dispense, package, primary contact,
// primary service.
struct TariffWeights {
  double lpr_episode_weight;
  double lpr_contact_weight;
  double lmdb_dispense_weight;
  double lmdb_package_weight;
  double primary_contact_weight;
  double primary_service_weight;
};

struct TariffProfileInfo {
  std::string_view name;  // "dkk_proxy_v1", "unit"
  std::string_view description;
  TariffWeights defaults;
};
const TariffProfileInfo& tariff_profile_info(TariffProfile profile) noexcept;

// The resolved settings; a default-constructed record holds the engine's defaults where it has
// them (the directories stay empty, the lists and weights unresolved).
struct AnalysisSettings {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  CohortSourceMode cohort_source = study_config::engine_defaults().cohort_source;
  std::filesystem::path safe_export_dir;
  std::uint64_t disclosure_min_cell = study_config::engine_defaults().disclosure_min_cell;
  bool run_disclosure_check = true;
  std::uint64_t top_n_atc = study_config::engine_defaults().top_n_atc;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::int32_t min_age_dx = 0;
  std::int32_t primary_max_age_dx = study_config::engine_defaults().primary_max_age_dx;
  std::int32_t expanded_max_age_dx = study_config::engine_defaults().expanded_max_age_dx;
  std::int32_t exposure_start_year = study_config::engine_defaults().exposure_start_year;
  std::int32_t exposure_end_year = study_config::engine_defaults().exposure_end_year;
  std::int32_t cumulative_entry_end_year = study_config::engine_defaults().cumulative_entry_end_year;
  std::int32_t follow_up_years = study_config::engine_defaults().follow_up_years;
  std::int32_t match_caliper_days = study_config::engine_defaults().match_caliper_days;
  std::vector<std::uint64_t> match_ratios;  // descending, no duplicates, never empty
  std::uint64_t bootstrap_iter = study_config::engine_defaults().bootstrap_iter;
  std::uint64_t bootstrap_seed = study_config::engine_defaults().bootstrap_seed;
  std::vector<double> discount_rates;  // as given, never empty
  std::string tariff_profile;
  std::string tariff_profile_description;
  double lpr_episode_weight = 0;
  double lpr_contact_weight = 0;
  double lmdb_dispense_weight = 0;
  double lmdb_package_weight = 0;
  double primary_contact_weight = 0;
  double primary_service_weight = 0;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> log_level;
};

// Never fails; validates nothing (year order, zero weights and ratios pass unchanged).
AnalysisSettings resolve_analysis_settings(CliArgs args);

}  // namespace analysis_core
