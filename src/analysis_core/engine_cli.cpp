/*
 * Turns the engine's argument list into settings by walking one table of option rows several
 * times. engine_args makes parser options from the rows, cli::parse matches the arguments against
 * them, analysis_cli_args_from_matches copies the matches into CliArgs, and refused_value then
 * applies the rows' checks before the settings are resolved. Definition and reading share the
 * table, so a new row needs a field type that read_field handles, or the build fails. Forwarded
 * arguments take the same path once reserved options are refused and the directories put in front.
 */
#include "analysis_core/engine_cli.hpp"

#include "analysis_core/engine_args.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <concepts>
#include <optional>
#include <type_traits>
#include <vector>

namespace analysis_core {

namespace cli = platform::cli;

namespace {

using cli::Arg;
using cli::ValueKind;
using study_config::EngineCheck;
using study_config::EngineValue;

template <class T>
struct is_list : std::false_type {};
template <class T>
struct is_list<std::vector<T>> : std::true_type {};
// Arrays count as lists as well, so a row may hold its default in a std::array while the field it
// fills is a vector.
template <class T, std::size_t N>
struct is_list<std::array<T, N>> : std::true_type {};

// The type of the field a row's option fills.
template <class Row>
using OptionField = std::remove_cvref_t<decltype(std::declval<CliArgs&>().*Row::option_member)>;

// Size and U64 share one parser kind, as do Directory and Path. Switch rows don't get here,
// because engine_arg turns them into flags first. Leaving out a default label lets the compiler
// warn when a new EngineValue is not handled.
ValueKind value_kind(EngineValue value) {
  switch (value) {
    case EngineValue::Directory:
    case EngineValue::Path:
      return ValueKind::Path;
    case EngineValue::Choice:
      return ValueKind::Choice;
    case EngineValue::Size:
    case EngineValue::U64:
      return ValueKind::Size;
    case EngineValue::I32:
      return ValueKind::I32;
    case EngineValue::F64:
      return ValueKind::F64;
    case EngineValue::Text:
    case EngineValue::Switch:
    case EngineValue::Table:
      break;
  }
  return ValueKind::Text;
}

// A default as help shows it and as the parser reads it back when the option is absent.
std::string default_text(double v) { return platform::text::float_plain_text(v); }
std::string default_text(std::string_view v) { return std::string(v); }
std::string default_text(CohortSourceMode v) { return std::string(cli_name(v)); }
std::string default_text(TariffProfile v) { return std::string(cli_name(v)); }
template <std::integral T>
std::string default_text(T v) {
  return fmt::format("{}", v);
}

// The parser takes defaults as a list of texts, so a single value becomes a list of one, while a
// list default of 1 and 5 becomes "1" and "5".
template <class Default>
std::vector<std::string> default_texts(const Default& value) {
  if constexpr (is_list<Default>::value) {
    std::vector<std::string> out;
    for (const auto& v : value) out.push_back(default_text(v));
    return out;
  } else {
    return {default_text(value)};
  }
}

// The type_identity argument carries no data and merely selects the overload by field type. A
// further enum for a Choice row needs an overload of both choice_names and choice_value, and of
// default_text if the row has a default.
std::vector<std::string> choice_names(std::type_identity<CohortSourceMode>) { return cohort_source_mode_names(); }
std::vector<std::string> choice_names(std::type_identity<TariffProfile>) { return tariff_profile_names(); }
std::optional<CohortSourceMode> choice_value(std::type_identity<CohortSourceMode>, std::string_view name) {
  return cohort_source_mode_from_name(name);
}
std::optional<TariffProfile> choice_value(std::type_identity<TariffProfile>, std::string_view name) {
  return tariff_profile_from_name(name);
}

// The option of a row: long name and value name from its identifier, value kind, possible values
// and defaults from the row. No option has a help text of its own.
template <class Row>
Arg engine_arg(const Row& row) {
  std::string id(row.option);
  // engine_flag returns the name with its leading dashes, which the parser option is given
  // without: "input_dir" becomes "--input-dir" and then "input-dir". The identifier keeps its
  // underscore and is the key that read_field looks up later.
  std::string long_name = study_config::engine_flag(row.option).substr(2);
  if constexpr (Row::value == EngineValue::Switch) {
    return Arg::flag(std::move(id), std::move(long_name));
  } else {
    using Field = OptionField<Row>;
    std::string value_name = platform::text::to_ascii_upper(id);
    Arg arg = Arg::option(std::move(id), std::move(long_name), std::move(value_name)).with_kind(value_kind(Row::value));
    if constexpr (Row::value == EngineValue::Choice) arg.with_choices(choice_names(std::type_identity<Field>{}));
    // A list option may be repeated and may also hold several values at once, so 1,2 in one
    // occurrence and 3 in another are three values.
    if constexpr (is_list<Field>::value) arg.repeatable().with_delimiter(',');
    if constexpr (Row::has_default) arg.with_defaults(default_texts(row.default_value));
    return arg;
  }
}

// The options in table order, built once: their default texts are formed on first use and kept.
const std::vector<Arg>& engine_args() {
  static const std::vector<Arg> args = [] {
    std::vector<Arg> out;
    study_config::for_each_engine_setting([&](const auto& row) {
      // The compile-time test keeps engine_arg from being instantiated for rows that have no
      // option.
      if constexpr (std::remove_cvref_t<decltype(row)>::has_option) out.push_back(engine_arg(row));
    });
    return out;
  }();
  return args;
}

// Reads a row's field back from the matches; the name of a field without value, or nothing.
template <class Row>
std::optional<std::string_view> read_field(const cli::Matches& m, const Row& row, CliArgs& a) {
  using Field = OptionField<Row>;
  Field& field = a.*Row::option_member;
  const std::string_view id = row.option;
  // Fields that are neither optional nor lists have a value through their defaults.
  auto required = [&](auto value) -> std::optional<std::string_view> {
    // Returning the identifier reports the field as missing; the caller builds the error from it.
    if (!value) return id;
    field = Field(*value);
    return std::nullopt;
  };
  if constexpr (std::is_same_v<Field, bool>) {
    field = m.flag(id);
  } else if constexpr (std::is_same_v<Field, std::filesystem::path>) {
    return required(m.value(id));
  } else if constexpr (std::is_same_v<Field, std::optional<std::filesystem::path>>) {
    auto v = m.value(id);
    // An absent value is no error for the optional fields: they end up empty and the row is not
    // reported as missing.
    field = v ? std::optional<std::filesystem::path>(*v) : std::nullopt;
  } else if constexpr (std::is_enum_v<Field>) {
    auto v = m.value(id);
    if (!v) return id;
    // The dereference relies on the parser having accepted only names from choice_names, so
    // choice_value must know each name listed there.
    field = *choice_value(std::type_identity<Field>{}, *v);
  } else if constexpr (std::is_same_v<Field, std::uint64_t>) {
    return required(m.size(id));
  } else if constexpr (std::is_same_v<Field, std::int32_t>) {
    return required(m.i32(id));
  } else if constexpr (std::is_same_v<Field, std::optional<std::int32_t>>) {
    field = m.i32(id);
  } else if constexpr (std::is_same_v<Field, std::optional<double>>) {
    field = m.f64(id);
  } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
    field = m.value(id);
  } else if constexpr (std::is_same_v<Field, std::vector<std::uint64_t>>) {
    field = m.sizes(id);
  } else if constexpr (std::is_same_v<Field, std::vector<double>>) {
    field = m.f64s(id);
  } else {
    // The condition depends on Field, so it fails just when a row's type reaches this branch, not
    // whenever the template is parsed.
    static_assert(!sizeof(Field), "an engine option of a kind the command line does not read");
  }
  return std::nullopt;
}

// The rows' checks. Matching cannot run with the values they refuse; refusing them here keeps a
// run from succeeding with no pairs and saying nothing. The report has the parser's form for an
// invalid value.
std::optional<cli::Error> refused_value(const cli::Matches& m, const CliArgs& a) {
  std::optional<cli::Error> refused;
  auto refuse = [&](std::string_view id, std::string_view value, std::string_view reason) {
    // The command is rebuilt here because the report needs the option's display form, and this
    // happens only when a value is refused.
    const cli::Command command = analysis_cli_command();
    refused =
        cli::make_error(command, m.usage_name(), cli::ErrorKind::ValueValidation,
                        fmt::format("invalid value '{}' for '{}': {}", value, command.find_arg(id)->display(), reason));
  };
  study_config::for_each_engine_setting([&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (Row::has_option) {
      using Field = OptionField<Row>;
      // The return leaves this row's visit, not the walk. Once a refusal is stored the later rows
      // do nothing, so the first refused row in table order is the one reported.
      if (refused || row.check == EngineCheck::None) return;
      const Field& field = a.*Row::option_member;
      if constexpr (std::is_same_v<Field, std::vector<std::uint64_t>>) {
        // A list is shown as given: every value of every occurrence.
        if (auto reason = study_config::engine_check_refusal(row.check, field)) {
          refuse(row.option, fmt::format("{}", fmt::join(m.values(row.option), ",")), *reason);
        }
      } else if constexpr (std::is_same_v<Field, std::int32_t>) {
        // A single number is shown as parsed, not as typed.
        if (auto reason = study_config::engine_check_refusal(row.check, field)) {
          refuse(row.option, fmt::format("{}", field), *reason);
        }
      }
    }
  });
  return refused;
}

// The checks judge signed integers and lists of counts only.
constexpr bool checks_have_known_kinds() {
  bool known = true;
  study_config::for_each_engine_setting([&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (Row::has_option) {
      using Field = OptionField<Row>;
      if (row.check != EngineCheck::None && !std::is_same_v<Field, std::vector<std::uint64_t>> &&
          !std::is_same_v<Field, std::int32_t>) {
        known = false;
      }
    }
  });
  return known;
}
// refused_value has branches for two field types and would pass over a check on another type
// without a word. Evaluating the table at compile time turns such a row into a build error.
static_assert(checks_have_known_kinds());

}  // namespace

cli::Command analysis_cli_command() {
  cli::Command c;
  c.name = "analysis_core";
  c.about = "Run descriptive cohort analyses from Arrow/CSV pipeline outputs.";
  c.args = engine_args();
  return c;
}

// Expects matches from a parse of analysis_cli_command(), since fields are looked up by that
// command's identifiers.
std::expected<CliArgs, cli::Error> analysis_cli_args_from_matches(const cli::Matches& m) {
  CliArgs a;
  std::optional<std::string_view> missing;
  study_config::for_each_engine_setting([&](const auto& row) {
    if constexpr (std::remove_cvref_t<decltype(row)>::has_option) {
      // After the first missing field no more are read; the half-filled CliArgs is then dropped
      // with the error.
      if (!missing) missing = read_field(m, row, a);
    }
  });
  if (missing) {
    return std::unexpected(
        cli::make_error(analysis_cli_command(), m.usage_name(), cli::ErrorKind::MissingRequiredArgument,
                        fmt::format("the following required argument was not provided: {}", *missing)));
  }
  // The checks judge the values in `a`, so they have to come after all fields are read.
  if (auto refused = refused_value(m, a)) return std::unexpected(std::move(*refused));
  return a;
}

// Parser rejections lose their trailing line breaks through `render`, while a help page is passed
// on unchanged for printing. Help arrives as a parse error, so it must be told apart before the
// rejection is rendered.
std::expected<AnalysisSettings, AnalysisArgsError> parse_analysis_args(std::span<const std::string> args) {
  auto render = [](const cli::Error& e) {
    std::string t = e.text();
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  auto matches = cli::parse(analysis_cli_command(), args);
  if (!matches) {
    if (matches.error().is_help())
      return std::unexpected(AnalysisArgsError(AnalysisArgsError::Kind::HelpRequested, matches.error().text()));
    return std::unexpected(render(matches.error()));
  }
  auto parsed = analysis_cli_args_from_matches(*matches);
  if (!parsed) return std::unexpected(render(parsed.error()));
  return resolve_analysis_settings(std::move(*parsed));
}

std::expected<AnalysisSettings, AnalysisArgsError> analysis_settings_from_forwarded_args(
    std::string_view program, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    std::span<const std::string> forwarded) {
  // Refusal comes before the list is built, because afterwards a forwarded directory option would
  // look the same as the ones placed in front.
  if (auto reserved = find_reserved_analysis_argument(forwarded)) return std::unexpected(*reserved);
  std::vector<std::string> argv = build_analysis_argv(input_dir, output_dir, forwarded);
  // The parser takes its first element as the program name, which build_analysis_argv does not
  // supply. The list becomes program, the two directory options with their values, then the
  // forwarded arguments.
  argv.insert(argv.begin(), std::string(program));
  return parse_analysis_args(argv);
}

}  // namespace analysis_core
