#pragma once
// The engine options whose value is one of a fixed set of names: --cohort-source and
// --tariff-profile. Each enum has its values in declaration order and one command-line name per
// value; matching is exact and case-sensitive unless the option asks to ignore case.
#include "platform/cli/cli.hpp"
#include "study_config/engine_settings.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

// The enumerations, their values in declaration order (files, build / dkk-proxy-v1, unit) and
// their command-line names are the engine settings' own.
using study_config::cli_name;
using study_config::cohort_source_mode_values;
using study_config::CohortSourceMode;
using study_config::tariff_profile_values;
using study_config::TariffProfile;

// The possible values of an option, in declaration order.
std::vector<std::string> cohort_source_mode_names();
std::vector<std::string> tariff_profile_names();

// The value a name stands for, given that the parser accepted it (exact match first, then
// ASCII case-insensitive for options that ignore case).
std::optional<CohortSourceMode> cohort_source_mode_from_name(std::string_view name, bool ignore_case = false) noexcept;
std::optional<TariffProfile> tariff_profile_from_name(std::string_view name, bool ignore_case = false) noexcept;

// Parses one raw value for `option` (or, without an option, a value reported with "..." in
// place of the option) and returns the enum value or the parser's invalid-value report.
std::expected<CohortSourceMode, platform::cli::Error> parse_cohort_source_mode(const platform::cli::Command& command,
                                                                               const platform::cli::Arg* option,
                                                                               std::string_view raw);
std::expected<TariffProfile, platform::cli::Error> parse_tariff_profile(const platform::cli::Command& command,
                                                                        const platform::cli::Arg* option,
                                                                        std::string_view raw);

}  // namespace analysis_core
