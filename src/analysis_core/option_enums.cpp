#include "analysis_core/option_enums.hpp"

#include "platform/text/text.hpp"

namespace analysis_core {

namespace {

constexpr CohortSourceMode kCohortSourceModes[] = {CohortSourceMode::Files, CohortSourceMode::Build};
constexpr TariffProfile kTariffProfiles[] = {TariffProfile::DkkProxyV1, TariffProfile::Unit};

template <typename E>
std::optional<E> from_name(std::span<const E> values, std::string_view name, bool ignore_case) {
  for (E v : values) {
    if (cli_name(v) == name) return v;
  }
  if (ignore_case) {
    for (E v : values) {
      if (platform::text::iequals_ascii(cli_name(v), name)) return v;
    }
  }
  return std::nullopt;
}

template <typename E>
std::vector<std::string> names_of(std::span<const E> values) {
  std::vector<std::string> out;
  for (E v : values) out.emplace_back(cli_name(v));
  return out;
}

template <typename E>
std::expected<E, platform::cli::Error> parse_enum(const platform::cli::Command& command,
                                                  const platform::cli::Arg* option, std::string_view raw,
                                                  std::span<const E> values) {
  platform::cli::Arg arg;
  if (option) arg = *option;
  arg.kind = platform::cli::ValueKind::Choice;
  arg.value_delimiter.reset();
  arg.possible_values = names_of(values);
  if (auto err = platform::cli::validate_value(command, command.name, arg, raw)) return std::unexpected(*err);
  return *from_name(values, raw, arg.ignore_case);
}

}  // namespace

std::span<const CohortSourceMode> cohort_source_mode_values() noexcept { return kCohortSourceModes; }
std::span<const TariffProfile> tariff_profile_values() noexcept { return kTariffProfiles; }

std::string_view cli_name(CohortSourceMode value) noexcept {
  return value == CohortSourceMode::Files ? "files" : "build";
}

std::string_view cli_name(TariffProfile value) noexcept {
  return value == TariffProfile::DkkProxyV1 ? "dkk-proxy-v1" : "unit";
}

std::vector<std::string> cohort_source_mode_names() { return names_of<CohortSourceMode>(kCohortSourceModes); }

std::vector<std::string> tariff_profile_names() { return names_of<TariffProfile>(kTariffProfiles); }

std::optional<CohortSourceMode> cohort_source_mode_from_name(std::string_view name, bool ignore_case) noexcept {
  return from_name<CohortSourceMode>(kCohortSourceModes, name, ignore_case);
}

std::optional<TariffProfile> tariff_profile_from_name(std::string_view name, bool ignore_case) noexcept {
  return from_name<TariffProfile>(kTariffProfiles, name, ignore_case);
}

std::expected<CohortSourceMode, platform::cli::Error> parse_cohort_source_mode(const platform::cli::Command& command,
                                                                               const platform::cli::Arg* option,
                                                                               std::string_view raw) {
  return parse_enum<CohortSourceMode>(command, option, raw, kCohortSourceModes);
}

std::expected<TariffProfile, platform::cli::Error> parse_tariff_profile(const platform::cli::Command& command,
                                                                        const platform::cli::Arg* option,
                                                                        std::string_view raw) {
  return parse_enum<TariffProfile>(command, option, raw, kTariffProfiles);
}

}  // namespace analysis_core
