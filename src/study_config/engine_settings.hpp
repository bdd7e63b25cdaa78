#pragma once
// The analysis engine's settings, each declared once, as one row of `kEngineSettings`: its
// [analysis] key, its engine option, the kind of its value, its default and the check the engine
// makes on it. The [analysis] reading (config_reader.cpp), the engine's command line
// (analysis_core/engine_cli.cpp), the forwarding of [analysis] to the engine
// (pipeline_runner/output_layout.cpp) and the run summary's settings all walk this table, so a
// setting's name and default are written nowhere else. The engine's options have no help text of
// their own (the help page shows their names, value names and defaults), so a row holds none.
//
// Use: `for_each_engine_setting(f)` calls f with every row in table order, which is the order of
// the engine's options and of the [analysis] keys; a row's static members say which fields it
// binds. `engine_defaults()` gives every default as the engine's parsed options hold them.
#include "study_config/config.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace study_config {

// The values of --tariff-profile, in the order of their command-line names "dkk-proxy-v1", "unit".
enum class TariffProfile : std::uint8_t { DkkProxyV1, Unit };

// The command-line names of the engine's enumerated values: "files", "build"; "dkk-proxy-v1", "unit".
std::string_view cli_name(CohortSourceMode value) noexcept;
std::string_view cli_name(TariffProfile value) noexcept;
// Every value in declaration order.
std::span<const CohortSourceMode> cohort_source_mode_values() noexcept;
std::span<const TariffProfile> tariff_profile_values() noexcept;

// The engine's options as its command line gives them, one field per option in the order of the
// command line. A default-constructed record holds the defaults of kEngineSettings; an optional
// field has none.
struct EngineOptions {
  EngineOptions();

  std::filesystem::path input_dir;
  std::optional<std::filesystem::path> output_dir;
  CohortSourceMode cohort_source;
  std::optional<std::filesystem::path> safe_export_dir;
  std::uint64_t disclosure_min_cell;
  bool skip_disclosure_check = false;
  std::uint64_t top_n_atc;
  std::optional<std::int32_t> min_year;
  std::optional<std::int32_t> max_year;
  std::int32_t primary_max_age_dx;
  std::int32_t expanded_max_age_dx;
  std::int32_t exposure_start_year;
  std::int32_t exposure_end_year;
  std::int32_t cumulative_entry_end_year;
  std::int32_t follow_up_years;
  std::int32_t match_caliper_days;
  std::vector<std::uint64_t> match_ratios;
  std::uint64_t bootstrap_iter;
  std::uint64_t bootstrap_seed;
  std::vector<double> discount_rates;
  TariffProfile tariff_profile;
  std::optional<double> lpr_episode_weight;
  std::optional<double> lpr_contact_weight;
  std::optional<double> lmdb_dispense_weight;
  std::optional<double> lmdb_package_weight;
  std::optional<double> primary_contact_weight;
  std::optional<double> primary_service_weight;
  std::optional<std::filesystem::path> log_file;
  std::optional<std::string> log_level;
};

// The defaults, built once.
const EngineOptions& engine_defaults();

// What a setting's value is. A list is a setting whose fields are lists of such values: repeatable
// on the command line, each occurrence split at ",", and forwarded as one value joined with ",".
enum class EngineValue : std::uint8_t {
  Directory,  // a path that decides where the stage reads or writes: the key chooses the directory,
              // and the option is never forwarded (reserved among the forwarded arguments)
  Path,       // a path; the key's text is forwarded resolved against the base path
  Text,       // any text, the empty text included
  Choice,     // one of the enumeration's command-line names; the key's text is forwarded as written
  Size,       // an unsigned 64-bit count; the file's errors call it "usize"
  U64,        // an unsigned 64-bit number; the file's errors call it "u64"
  I32,        // a signed 32-bit integer
  F64,        // a 64-bit float
  Switch,     // an option without a value whose key says the opposite: false gives the option
  Table,      // a table of [analysis] that is no engine option
};

// A check the engine makes on a parsed value; a refused value is reported in the command-line
// parser's form for an invalid value, with the reason below.
enum class EngineCheck : std::uint8_t {
  None,
  NotNegative,        // "must not be negative"
  LargestAtLeastOne,  // a list's largest value, its first once ordered: "the first ratio must be at least 1"
};

// The reason a value is refused, or nothing.
std::optional<std::string_view> engine_check_refusal(EngineCheck check, std::int64_t value);
std::optional<std::string_view> engine_check_refusal(EngineCheck check, std::span<const std::uint64_t> values);

// "--" and the identifier with '-' for '_': the option as written on the command line.
std::string engine_flag(std::string_view option);

struct NoDefault {};

// One row. OptionMember is the field of EngineOptions (nullptr: no engine option), KeyMember the
// field of AnalysisConfig (nullptr: no [analysis] key), Default the default's literal type (an
// std::array for a list; NoDefault for an optional option, a switch and a row without option).
template <EngineValue V, auto OptionMember, auto KeyMember, class Default = NoDefault>
struct EngineSetting {
  static constexpr EngineValue value = V;
  static constexpr auto option_member = OptionMember;
  static constexpr auto key_member = KeyMember;
  static constexpr bool has_option = !std::is_null_pointer_v<decltype(OptionMember)>;
  static constexpr bool has_key = !std::is_null_pointer_v<decltype(KeyMember)>;
  static constexpr bool has_default = !std::is_same_v<Default, NoDefault>;

  std::string_view option;  // the option's identifier, "" without option
  std::string_view key;     // the [analysis] key, "" without key
  Default default_value{};
  EngineCheck check = EngineCheck::None;
};

// A row whose option and key share the name `name` (where the row has them).
template <EngineValue V, auto OptionMember, auto KeyMember, class Default = NoDefault>
constexpr EngineSetting<V, OptionMember, KeyMember, Default> engine_setting(std::string_view name, Default value = {},
                                                                            EngineCheck check = EngineCheck::None) {
  using S = EngineSetting<V, OptionMember, KeyMember, Default>;
  return {S::has_option ? name : std::string_view(), S::has_key ? name : std::string_view(), value, check};
}

// A switch: the option `option`, set by writing the key `key` as false.
template <auto OptionMember, auto KeyMember>
constexpr EngineSetting<EngineValue::Switch, OptionMember, KeyMember> engine_switch(std::string_view option,
                                                                                    std::string_view key) {
  return {option, key};
}

// The rows, written with short names for the two records and the value kinds.
namespace engine_rows {
using O = EngineOptions;
using A = AnalysisConfig;
using enum EngineValue;
using enum EngineCheck;

// The 29 options of the engine's command line and the 29 keys of [analysis], in their order.
inline constexpr std::tuple kEngineSettings{
    engine_setting<Directory, &O::input_dir, &A::input_dir>("input_dir", std::string_view(".")),
    engine_setting<Directory, &O::output_dir, &A::output_dir>("output_dir"),
    engine_setting<Choice, &O::cohort_source, nullptr>("cohort_source", CohortSourceMode::Files),
    engine_setting<Path, &O::safe_export_dir, &A::safe_export_dir>("safe_export_dir"),
    engine_setting<Size, &O::disclosure_min_cell, &A::disclosure_min_cell>("disclosure_min_cell", std::uint64_t{5}),
    engine_switch<&O::skip_disclosure_check, &A::run_disclosure_check>("skip_disclosure_check", "run_disclosure_check"),
    engine_setting<Size, &O::top_n_atc, &A::top_n_atc>("top_n_atc", std::uint64_t{12}),
    engine_setting<I32, &O::min_year, &A::min_year>("min_year"),
    engine_setting<I32, &O::max_year, &A::max_year>("max_year"),
    engine_setting<I32, &O::primary_max_age_dx, &A::primary_max_age_dx>("primary_max_age_dx", std::int32_t{5}),
    engine_setting<I32, &O::expanded_max_age_dx, &A::expanded_max_age_dx>("expanded_max_age_dx", std::int32_t{17}),
    engine_setting<I32, &O::exposure_start_year, &A::exposure_start_year>("exposure_start_year", std::int32_t{2001}),
    engine_setting<I32, &O::exposure_end_year, &A::exposure_end_year>("exposure_end_year", std::int32_t{2024}),
    engine_setting<I32, &O::cumulative_entry_end_year, &A::cumulative_entry_end_year>("cumulative_entry_end_year",
                                                                                      std::int32_t{2014}),
    engine_setting<I32, &O::follow_up_years, &A::follow_up_years>("follow_up_years", std::int32_t{10}),
    engine_setting<I32, &O::match_caliper_days, &A::match_caliper_days>("match_caliper_days", std::int32_t{31},
                                                                        NotNegative),
    engine_setting<Size, &O::match_ratios, &A::match_ratios>("match_ratios", std::array<std::uint64_t, 3>{4, 3, 2},
                                                             LargestAtLeastOne),
    engine_setting<Size, &O::bootstrap_iter, &A::bootstrap_iter>("bootstrap_iter", std::uint64_t{200}),
    engine_setting<U64, &O::bootstrap_seed, &A::bootstrap_seed>("bootstrap_seed", std::uint64_t{42}),
    engine_setting<F64, &O::discount_rates, &A::discount_rates>("discount_rates",
                                                                std::array<double, 3>{0.0, 0.03, 0.05}),
    engine_setting<Choice, &O::tariff_profile, &A::tariff_profile>("tariff_profile", TariffProfile::DkkProxyV1),
    engine_setting<F64, &O::lpr_episode_weight, &A::lpr_episode_weight>("lpr_episode_weight"),
    engine_setting<F64, &O::lpr_contact_weight, &A::lpr_contact_weight>("lpr_contact_weight"),
    engine_setting<F64, &O::lmdb_dispense_weight, &A::lmdb_dispense_weight>("lmdb_dispense_weight"),
    engine_setting<F64, &O::lmdb_package_weight, &A::lmdb_package_weight>("lmdb_package_weight"),
    engine_setting<F64, &O::primary_contact_weight, &A::primary_contact_weight>("primary_contact_weight"),
    engine_setting<F64, &O::primary_service_weight, &A::primary_service_weight>("primary_service_weight"),
    engine_setting<Table, nullptr, &A::table1>("table1"),
    engine_setting<Path, &O::log_file, &A::log_file>("log_file"),
    engine_setting<Text, &O::log_level, &A::log_level>("log_level"),
};

}  // namespace engine_rows

using engine_rows::kEngineSettings;

// Calls f(row) for every row, in table order.
template <class F>
constexpr void for_each_engine_setting(F&& f) {
  std::apply([&f](const auto&... row) { (f(row), ...); }, kEngineSettings);
}

// The row of an engine option, by its field of EngineOptions; a field no row binds does not compile.
template <auto OptionMember>
constexpr const auto& engine_setting_of() {
  constexpr std::size_t index = [] {
    std::size_t i = 0;
    std::size_t found = std::tuple_size_v<decltype(kEngineSettings)>;
    for_each_engine_setting([&](const auto& row) {
      using S = std::remove_cvref_t<decltype(row)>;
      if constexpr (S::has_option &&
                    std::is_same_v<std::remove_cv_t<decltype(S::option_member)>, decltype(OptionMember)>) {
        if (S::option_member == OptionMember) found = i;
      }
      ++i;
    });
    return found;
  }();
  static_assert(index < std::tuple_size_v<decltype(kEngineSettings)>, "no engine setting binds this field");
  return std::get<index>(kEngineSettings);
}

// The value the engine takes for an option when the [analysis] section is all it is given: the
// key's value when the file sets it (a list when not empty), else the default. For the options
// whose key holds their own kind of value (numbers and lists).
template <auto OptionMember>
auto configured_engine_value(const PipelineConfig& config) {
  using S = std::remove_cvref_t<decltype(engine_setting_of<OptionMember>())>;
  static_assert(S::has_key, "the option has no [analysis] key");
  using Value = std::remove_cvref_t<decltype(engine_defaults().*OptionMember)>;
  Value value = engine_defaults().*OptionMember;
  if (config.analysis) {
    const auto& written = (*config.analysis).*S::key_member;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(written)>, Value>) {
      if (!written.empty()) value = written;
    } else if (written) {
      value = *written;
    }
  }
  return value;
}

}  // namespace study_config
