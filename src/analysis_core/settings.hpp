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

// The parsed engine options, one field per option in the order of the command line.
struct CliArgs {
  std::filesystem::path input_dir = ".";
  std::optional<std::filesystem::path> output_dir;
  CohortSourceMode cohort_source = CohortSourceMode::Files;
  std::optional<std::filesystem::path> safe_export_dir;
  std::uint64_t disclosure_min_cell = 5;
  bool skip_disclosure_check = false;
  std::uint64_t top_n_atc = 12;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::int32_t primary_max_age_dx = 5;
  std::int32_t expanded_max_age_dx = 17;
  std::int32_t exposure_start_year = 2001;
  std::int32_t exposure_end_year = 2024;
  std::int32_t cumulative_entry_end_year = 2014;
  std::int32_t follow_up_years = 10;
  std::int32_t match_caliper_days = 31;
  std::vector<std::uint64_t> match_ratios = {4, 3, 2};
  std::uint64_t bootstrap_iter = 200;
  std::uint64_t bootstrap_seed = 42;
  std::vector<double> discount_rates = {0.0, 0.03, 0.05};
  TariffProfile tariff_profile = TariffProfile::DkkProxyV1;
  std::optional<double> lpr_episode_weight;
  std::optional<double> lpr_contact_weight;
  std::optional<double> lmdb_dispense_weight;
  std::optional<double> lmdb_package_weight;
  std::optional<double> primary_contact_weight;
  std::optional<double> primary_service_weight;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> log_level;
};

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
  std::string_view name;         // "dkk_proxy_v1", "unit"
  std::string_view description;
  TariffWeights defaults;
};
const TariffProfileInfo& tariff_profile_info(TariffProfile profile) noexcept;

struct AnalysisSettings {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  CohortSourceMode cohort_source = CohortSourceMode::Files;
  std::filesystem::path safe_export_dir;
  std::uint64_t disclosure_min_cell = 5;
  bool run_disclosure_check = true;
  std::uint64_t top_n_atc = 12;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::int32_t min_age_dx = 0;
  std::int32_t primary_max_age_dx = 5;
  std::int32_t expanded_max_age_dx = 17;
  std::int32_t exposure_start_year = 2001;
  std::int32_t exposure_end_year = 2024;
  std::int32_t cumulative_entry_end_year = 2014;
  std::int32_t follow_up_years = 10;
  std::int32_t match_caliper_days = 31;
  std::vector<std::uint64_t> match_ratios;  // descending, no duplicates, never empty
  std::uint64_t bootstrap_iter = 200;
  std::uint64_t bootstrap_seed = 42;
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
