/*
 * Turns command-line text into enum values and back into lists of names, for two options. Three
 * templates do the work, and the public functions only supply the value list of their enum.
 * Parsing first lets the command-line library check the raw text against the names from that list,
 * then looks the text up in the same list.
 */
#include "analysis_core/option_enums.hpp"

#include "platform/text/text.hpp"

namespace analysis_core {

namespace {

template <typename E>
std::optional<E> from_name(std::span<const E> values, std::string_view name, bool ignore_case) {
  // The exact pass runs over the whole list first, so an exact match wins over an earlier name
  // that differs only in case. With ignore_case, "Unit" fails here and matches "unit" in the
  // second pass.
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
  // Works on a copy, so the caller's option keeps its own kind, delimiter and values.
  if (option) arg = *option;
  arg.kind = platform::cli::ValueKind::Choice;
  // Without a delimiter the raw text is checked as one value, as the lookup below treats it.
  arg.value_delimiter.reset();
  arg.possible_values = names_of(values);
  if (auto err = platform::cli::validate_value(command, command.name, arg, raw)) return std::unexpected(*err);
  // The dereference needs validate_value to accept only text that from_name finds under the same
  // ignore_case; otherwise the optional is empty and this is undefined behaviour.
  return *from_name(values, raw, arg.ignore_case);
}

}  // namespace

std::vector<std::string> cohort_source_mode_names() { return names_of(cohort_source_mode_values()); }

std::vector<std::string> tariff_profile_names() { return names_of(tariff_profile_values()); }

std::optional<CohortSourceMode> cohort_source_mode_from_name(std::string_view name, bool ignore_case) noexcept {
  return from_name(cohort_source_mode_values(), name, ignore_case);
}

std::optional<TariffProfile> tariff_profile_from_name(std::string_view name, bool ignore_case) noexcept {
  return from_name(tariff_profile_values(), name, ignore_case);
}

std::expected<CohortSourceMode, platform::cli::Error> parse_cohort_source_mode(const platform::cli::Command& command,
                                                                               const platform::cli::Arg* option,
                                                                               std::string_view raw) {
  return parse_enum(command, option, raw, cohort_source_mode_values());
}

std::expected<TariffProfile, platform::cli::Error> parse_tariff_profile(const platform::cli::Command& command,
                                                                        const platform::cli::Arg* option,
                                                                        std::string_view raw) {
  return parse_enum(command, option, raw, tariff_profile_values());
}

}  // namespace analysis_core
