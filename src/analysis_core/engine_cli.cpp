#include "analysis_core/engine_cli.hpp"

#include "analysis_core/engine_args.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>

namespace analysis_core {

namespace cli = platform::cli;

namespace {

using cli::Arg;
using cli::ValueKind;

// Default texts are rendered once per process and reused.
const std::vector<std::string>& discount_rate_default_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (double d : CliArgs{}.discount_rates) out.push_back(platform::text::float_plain_text(d));
    return out;
  }();
  return texts;
}

Arg opt(std::string id, ValueKind kind) {
  std::string long_name = id;
  for (auto& c : long_name) {
    if (c == '_') c = '-';
  }
  std::string value_name = platform::text::to_ascii_upper(id);
  return Arg::option(std::move(id), std::move(long_name), std::move(value_name)).with_kind(kind);
}

template <typename T>
std::string text(T v) {
  return fmt::format("{}", v);
}

// Matching cannot run with these values; refusing them here keeps a run from succeeding with
// no pairs and saying nothing. The report has the parser's form for an invalid value.
std::optional<cli::Error> refused_matching_value(const cli::Matches& m, const CliArgs& a) {
  auto refuse = [&](std::string_view id, std::string_view value, std::string_view reason) {
    const cli::Command command = analysis_cli_command();
    return cli::make_error(command, m.usage_name(), cli::ErrorKind::ValueValidation,
                           fmt::format("invalid value '{}' for '{}': {}", value, command.find_arg(id)->display(),
                                       reason));
  };
  if (a.match_caliper_days < 0)
    return refuse("match_caliper_days", text(a.match_caliper_days), "must not be negative");
  // The largest ratio comes first once the list is ordered; zero there means no ratio at all.
  if (!a.match_ratios.empty() && *std::max_element(a.match_ratios.begin(), a.match_ratios.end()) == 0)
    return refuse("match_ratios", fmt::format("{}", fmt::join(m.values("match_ratios"), ",")),
                  "the first ratio must be at least 1");
  return std::nullopt;
}

}  // namespace

cli::Command analysis_cli_command() {
  const CliArgs d;
  cli::Command c;
  c.name = "analysis_core";
  c.about = "Run descriptive cohort analyses from Arrow/CSV pipeline outputs.";
  std::vector<std::string> ratio_defaults;
  for (auto r : d.match_ratios) ratio_defaults.push_back(text(r));
  c.arg(opt("input_dir", ValueKind::Path).with_defaults({"."}))
      .arg(opt("output_dir", ValueKind::Path))
      .arg(opt("cohort_source", ValueKind::Choice)
               .with_choices(cohort_source_mode_names())
               .with_defaults({std::string(cli_name(d.cohort_source))}))
      .arg(opt("safe_export_dir", ValueKind::Path))
      .arg(opt("disclosure_min_cell", ValueKind::Size).with_defaults({text(d.disclosure_min_cell)}))
      .arg(Arg::flag("skip_disclosure_check", "skip-disclosure-check"))
      .arg(opt("top_n_atc", ValueKind::Size).with_defaults({text(d.top_n_atc)}))
      .arg(opt("min_year", ValueKind::I32))
      .arg(opt("max_year", ValueKind::I32))
      .arg(opt("primary_max_age_dx", ValueKind::I32).with_defaults({text(d.primary_max_age_dx)}))
      .arg(opt("expanded_max_age_dx", ValueKind::I32).with_defaults({text(d.expanded_max_age_dx)}))
      .arg(opt("exposure_start_year", ValueKind::I32).with_defaults({text(d.exposure_start_year)}))
      .arg(opt("exposure_end_year", ValueKind::I32).with_defaults({text(d.exposure_end_year)}))
      .arg(opt("cumulative_entry_end_year", ValueKind::I32).with_defaults({text(d.cumulative_entry_end_year)}))
      .arg(opt("follow_up_years", ValueKind::I32).with_defaults({text(d.follow_up_years)}))
      .arg(opt("match_caliper_days", ValueKind::I32).with_defaults({text(d.match_caliper_days)}))
      .arg(opt("match_ratios", ValueKind::Size).repeatable().with_delimiter(',').with_defaults(ratio_defaults))
      .arg(opt("bootstrap_iter", ValueKind::Size).with_defaults({text(d.bootstrap_iter)}))
      .arg(opt("bootstrap_seed", ValueKind::Size).with_defaults({text(d.bootstrap_seed)}))
      .arg(opt("discount_rates", ValueKind::F64).repeatable().with_delimiter(',').with_defaults(
          discount_rate_default_texts()))
      .arg(opt("tariff_profile", ValueKind::Choice)
               .with_choices(tariff_profile_names())
               .with_defaults({std::string(cli_name(d.tariff_profile))}))
      .arg(opt("lpr_episode_weight", ValueKind::F64))
      .arg(opt("lpr_contact_weight", ValueKind::F64))
      .arg(opt("lmdb_dispense_weight", ValueKind::F64))
      .arg(opt("lmdb_package_weight", ValueKind::F64))
      .arg(opt("primary_contact_weight", ValueKind::F64))
      .arg(opt("primary_service_weight", ValueKind::F64))
      .arg(opt("log_file", ValueKind::Path))
      .arg(opt("log_level", ValueKind::Text));
  return c;
}

std::expected<CliArgs, cli::Error> analysis_cli_args_from_matches(const cli::Matches& m) {
  auto missing = [&](std::string_view id) {
    return cli::make_error(analysis_cli_command(), m.usage_name(), cli::ErrorKind::MissingRequiredArgument,
                           fmt::format("the following required argument was not provided: {}", id));
  };
  CliArgs a;
  auto path_of = [&](std::string_view id) -> std::optional<std::filesystem::path> {
    auto v = m.value(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  };

  auto input = path_of("input_dir");
  if (!input) return std::unexpected(missing("input_dir"));
  a.input_dir = *input;
  a.output_dir = path_of("output_dir");
  {
    auto v = m.value("cohort_source");
    if (!v) return std::unexpected(missing("cohort_source"));
    a.cohort_source = *cohort_source_mode_from_name(*v);
  }
  a.safe_export_dir = path_of("safe_export_dir");
  // Required sizes and integers: present through their defaults.
  struct SizeField {
    const char* id;
    std::uint64_t* dst;
  };
  for (const SizeField f : {SizeField{"disclosure_min_cell", &a.disclosure_min_cell}, SizeField{"top_n_atc", &a.top_n_atc},
                            SizeField{"bootstrap_iter", &a.bootstrap_iter},
                            SizeField{"bootstrap_seed", &a.bootstrap_seed}}) {
    auto v = m.size(f.id);
    if (!v) return std::unexpected(missing(f.id));
    *f.dst = *v;
  }
  a.skip_disclosure_check = m.flag("skip_disclosure_check");
  a.min_year = m.i32("min_year");
  a.max_year = m.i32("max_year");
  struct IntField {
    const char* id;
    std::int32_t* dst;
  };
  for (const IntField f : {IntField{"primary_max_age_dx", &a.primary_max_age_dx},
                           IntField{"expanded_max_age_dx", &a.expanded_max_age_dx},
                           IntField{"exposure_start_year", &a.exposure_start_year},
                           IntField{"exposure_end_year", &a.exposure_end_year},
                           IntField{"cumulative_entry_end_year", &a.cumulative_entry_end_year},
                           IntField{"follow_up_years", &a.follow_up_years},
                           IntField{"match_caliper_days", &a.match_caliper_days}}) {
    auto v = m.i32(f.id);
    if (!v) return std::unexpected(missing(f.id));
    *f.dst = *v;
  }
  a.match_ratios = m.sizes("match_ratios");
  if (auto refused = refused_matching_value(m, a)) return std::unexpected(std::move(*refused));
  a.discount_rates = m.f64s("discount_rates");
  {
    auto v = m.value("tariff_profile");
    if (!v) return std::unexpected(missing("tariff_profile"));
    a.tariff_profile = *tariff_profile_from_name(*v);
  }
  a.lpr_episode_weight = m.f64("lpr_episode_weight");
  a.lpr_contact_weight = m.f64("lpr_contact_weight");
  a.lmdb_dispense_weight = m.f64("lmdb_dispense_weight");
  a.lmdb_package_weight = m.f64("lmdb_package_weight");
  a.primary_contact_weight = m.f64("primary_contact_weight");
  a.primary_service_weight = m.f64("primary_service_weight");
  a.log_file = path_of("log_file");
  a.log_level = m.value("log_level");
  return a;
}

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
  if (auto reserved = find_reserved_analysis_argument(forwarded)) return std::unexpected(*reserved);
  std::vector<std::string> argv = build_analysis_argv(input_dir, output_dir, forwarded);
  argv.insert(argv.begin(), std::string(program));
  return parse_analysis_args(argv);
}

}  // namespace analysis_core
