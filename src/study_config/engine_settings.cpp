/*
 * Fills EngineOptions with its defaults and checks values against the per-setting rules, driven by
 * the rows that for_each_engine_setting visits. One pass over the rows at compile time proves that
 * required options have defaults; the constructor makes a second pass to copy those defaults in.
 * The remaining functions turn enum values and option names into command-line text.
 */
#include "study_config/engine_settings.hpp"

#include <algorithm>

namespace study_config {

namespace {

constexpr CohortSourceMode kCohortSourceModes[] = {CohortSourceMode::Files, CohortSourceMode::Build};
constexpr TariffProfile kTariffProfiles[] = {TariffProfile::DkkProxyV1, TariffProfile::Unit};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A field without a default would be left unset by the constructor: only an optional option and
// the switch may go without.
constexpr bool every_required_option_has_a_default() {
  bool ok = true;
  for_each_engine_setting([&](const auto& row) {
    using S = std::remove_cvref_t<decltype(row)>;
    // Rows without an option are skipped at compile time, so their option_member is never named.
    if constexpr (S::has_option) {
      using Field = std::remove_cvref_t<decltype(std::declval<EngineOptions&>().*S::option_member)>;
      if (!is_optional<Field>::value && S::value != EngineValue::Switch && !S::has_default) ok = false;
    }
  });
  return ok;
}
static_assert(every_required_option_has_a_default());

template <class Field, class Default>
void set_default(Field& field, const Default& value) {
  // A container field is filled element by element, so the default may be of another type, such as
  // a string_view for a std::string; other fields, optionals included, take plain assignment.
  if constexpr (requires {
                  value.size();
                  field.assign(value.begin(), value.end());
                }) {
    field.assign(value.begin(), value.end());
  } else {
    field = value;
  }
}

}  // namespace

std::string_view cli_name(CohortSourceMode value) noexcept {
  // Every value other than Files yields "build", so a new enumerator needs its own branch here.
  return value == CohortSourceMode::Files ? "files" : "build";
}

std::string_view cli_name(TariffProfile value) noexcept {
  return value == TariffProfile::DkkProxyV1 ? "dkk-proxy-v1" : "unit";
}

std::span<const CohortSourceMode> cohort_source_mode_values() noexcept { return kCohortSourceModes; }
std::span<const TariffProfile> tariff_profile_values() noexcept { return kTariffProfiles; }

EngineOptions::EngineOptions() {
  for_each_engine_setting([this](const auto& row) {
    using S = std::remove_cvref_t<decltype(row)>;
    if constexpr (S::has_option && S::has_default) set_default(this->*S::option_member, row.default_value);
  });
}

const EngineOptions& engine_defaults() {
  // Built once, on the first call; later callers share the same object.
  static const EngineOptions defaults;
  return defaults;
}

std::optional<std::string_view> engine_check_refusal(EngineCheck check, std::int64_t value) {
  if (check == EngineCheck::NotNegative && value < 0) return "must not be negative";
  return std::nullopt;
}

std::optional<std::string_view> engine_check_refusal(EngineCheck check, std::span<const std::uint64_t> values) {
  // The values are unsigned, so a maximum of 0 means all are 0: {0, 0} is refused, while {0, 3}
  // and an empty list pass. The empty test must come first, since max_element would return end().
  if (check == EngineCheck::LargestAtLeastOne && !values.empty() &&
      *std::max_element(values.begin(), values.end()) == 0) {
    return "the first ratio must be at least 1";
  }
  return std::nullopt;
}

std::string engine_flag(std::string_view option) {
  std::string flag = "--";
  flag += option;
  // Turns "cell_count" into "--cell-count".
  std::replace(flag.begin(), flag.end(), '_', '-');
  return flag;
}

}  // namespace study_config
