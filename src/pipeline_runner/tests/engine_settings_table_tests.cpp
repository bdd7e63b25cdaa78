// Every row of the engine settings table, one at a time: its [analysis] key is read from a
// configuration text, forwarded to the engine and parsed back by the engine's command line into
// its own option and no other; the run summary reports the rows it prints and their defaults.
#include "analysis_core/engine_args.hpp"
#include "analysis_core/engine_cli.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/run_report/run_summary.hpp"
#include "platform/cli/cli.hpp"
#include "study_config/engine_settings.hpp"
#include "study_config/loader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <set>

namespace {

namespace fs = std::filesystem;
namespace sc = study_config;
using sc::EngineOptions;
using sc::EngineValue;
using sc::TariffProfile;

// A value other than the default, of the option's own type.
template <class F>
F changed(const F& d) {
  if constexpr (std::is_same_v<F, bool>) {
    return !d;
  } else if constexpr (std::is_same_v<F, std::uint64_t>) {
    return d + 7;
  } else if constexpr (std::is_same_v<F, std::int32_t>) {
    return d + 3;
  } else if constexpr (std::is_same_v<F, std::optional<std::int32_t>>) {
    return 1999;
  } else if constexpr (std::is_same_v<F, std::optional<double>>) {
    return 0.25;
  } else if constexpr (std::is_same_v<F, std::vector<std::uint64_t>>) {
    return F{9, 1};
  } else if constexpr (std::is_same_v<F, std::vector<double>>) {
    return F{0.25, 0.5};
  } else if constexpr (std::is_same_v<F, TariffProfile>) {
    return d == TariffProfile::Unit ? TariffProfile::DkkProxyV1 : TariffProfile::Unit;
  } else if constexpr (std::is_same_v<F, std::optional<fs::path>>) {
    return fs::path("x/y.txt");
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    return std::string("debug");
  } else {
    static_assert(!sizeof(F), "an option type this test does not know");
  }
}

// The TOML text of the key that gives the option `value` (a switch's key says the opposite).
template <class F>
std::string toml_text(const F& value) {
  if constexpr (std::is_same_v<F, bool>) {
    return value ? "false" : "true";
  } else if constexpr (std::is_same_v<F, TariffProfile>) {
    return fmt::format("'{}'", sc::cli_name(value));
  } else if constexpr (std::is_same_v<F, std::optional<fs::path>>) {
    return fmt::format("'{}'", value->generic_string());
  } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
    return fmt::format("'{}'", *value);
  } else if constexpr (requires { value.begin(); }) {
    return fmt::format("[{}]", fmt::join(value, ", "));
  } else if constexpr (requires { *value; }) {
    return fmt::format("{}", *value);
  } else {
    return fmt::format("{}", value);
  }
}

// The engine's options after the stage forwards `config`'s [analysis] section.
std::optional<EngineOptions> engine_options_of(const sc::PipelineConfig& config) {
  const pipeline_runner::AnalysisInvocation plan =
      pipeline_runner::plan_in_process_analysis(config, fs::path("in"), fs::path("out"), {});
  std::vector<std::string> argv = analysis_core::build_analysis_argv(plan.input_dir, plan.output_dir, plan.args);
  argv.insert(argv.begin(), "analysis_core");
  auto matches = platform::cli::parse(analysis_core::analysis_cli_command(), argv);
  if (!matches) {
    ADD_FAILURE() << fmt::format("{}", fmt::join(argv, " ")) << "\n" << matches.error().text();
    return std::nullopt;
  }
  auto options = analysis_core::analysis_cli_args_from_matches(*matches);
  if (!options) {
    ADD_FAILURE() << options.error().text();
    return std::nullopt;
  }
  return std::move(*options);
}

// The options every run has: the stage's directories and its log file.
EngineOptions stage_defaults() {
  EngineOptions o;
  o.input_dir = "in";
  o.output_dir = fs::path("out");
  o.log_file = fs::path("out/analysis.log");
  return o;
}

// Names of the rows whose option differs between a and b.
std::set<std::string> differing_options(const EngineOptions& a, const EngineOptions& b) {
  std::set<std::string> out;
  sc::for_each_engine_setting([&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (Row::has_option) {
      if (!(a.*Row::option_member == b.*Row::option_member)) out.emplace(row.option);
    }
  });
  return out;
}

TEST(EngineSettingsTable, EveryKeyReachesItsOwnEngineOptionAndNoOther) {
  std::size_t walked = 0;
  sc::for_each_engine_setting([&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    if constexpr (Row::has_key && Row::has_option && Row::value != EngineValue::Directory) {
      ++walked;
      SCOPED_TRACE(std::string(row.key));
      using Field = std::remove_cvref_t<decltype(std::declval<EngineOptions&>().*Row::option_member)>;
      const Field value = changed(stage_defaults().*Row::option_member);
      const std::string text = fmt::format("[analysis]\n{} = {}\n", row.key, toml_text(value));
      auto config = sc::parse_pipeline_config_toml(text);
      ASSERT_TRUE(config) << text << config.error().to_string();
      ASSERT_TRUE(config->analysis);
      // The reader sets the key, and only it.
      sc::AnalysisConfig only_this = sc::AnalysisConfig{};
      only_this.*Row::key_member = (*config->analysis).*Row::key_member;
      EXPECT_EQ(*config->analysis, only_this);
      EXPECT_NE((*config->analysis).*Row::key_member, sc::AnalysisConfig{}.*Row::key_member);

      const auto options = engine_options_of(*config);
      ASSERT_TRUE(options);
      EXPECT_TRUE((*options).*Row::option_member == value) << text;
      EXPECT_EQ(differing_options(*options, stage_defaults()), std::set<std::string>{std::string(row.option)});

      // The option as written on the engine's command line, and its default in the help.
      const platform::cli::Command command = analysis_core::analysis_cli_command();
      const platform::cli::Arg* arg = command.find_arg(row.option);
      ASSERT_TRUE(arg);
      EXPECT_EQ("--" + arg->long_name, sc::engine_flag(row.option));
    }
  });
  // Every row but the two directories, cohort_source (no key) and table1 (no option).
  EXPECT_EQ(walked, std::tuple_size_v<decltype(sc::kEngineSettings)> - 4);
}

TEST(EngineSettingsTable, AnEmptySectionGivesTheTableDefaults) {
  auto config = sc::parse_pipeline_config_toml("[analysis]\n");
  ASSERT_TRUE(config);
  const auto options = engine_options_of(*config);
  ASSERT_TRUE(options);
  EXPECT_EQ(differing_options(*options, stage_defaults()), std::set<std::string>{});
  // The table's defaults are the literal values users know from the documentation.
  const EngineOptions& d = sc::engine_defaults();
  EXPECT_EQ(d.input_dir, fs::path("."));
  EXPECT_EQ(d.disclosure_min_cell, 5u);
  EXPECT_EQ(d.match_caliper_days, 31);
  EXPECT_EQ(d.match_ratios, (std::vector<std::uint64_t>{4, 3, 2}));
  EXPECT_EQ(d.discount_rates, (std::vector<double>{0.0, 0.03, 0.05}));
  EXPECT_EQ(d.tariff_profile, TariffProfile::DkkProxyV1);
  EXPECT_FALSE(d.skip_disclosure_check);
  EXPECT_FALSE(d.min_year || d.lpr_episode_weight || d.log_file || d.log_level);
}

TEST(EngineSettingsTable, TheRunSummaryReportsItsRowsFromTheSameTable) {
  using pipeline_runner::run_report::reported_settings;
  using pipeline_runner::run_report::RunSummarySettings;
  const EngineOptions& d = sc::engine_defaults();
  const RunSummarySettings unset = reported_settings(sc::PipelineConfig{});
  EXPECT_EQ(unset.match_ratios, d.match_ratios);
  // The bootstrap count is the descriptive tables' own, not an engine option.
  EXPECT_EQ(unset.bootstrap_iterations, std::nullopt);
  EXPECT_EQ(unset.follow_up_years, d.follow_up_years);
  EXPECT_EQ(unset.match_caliper_days, d.match_caliper_days);

  // Each printed row follows its key; no other key moves the summary.
  struct Case {
    std::string_view key;
    std::string text;
    RunSummarySettings expected;
  };
  auto with = [&](auto fill) {
    RunSummarySettings s = unset;
    fill(s);
    return s;
  };
  const Case cases[] = {
      {"match_ratios", "[1, 3, 3]", with([](RunSummarySettings& s) {
         s.match_ratios = {3, 1};
       })},
      {"bootstrap_iter", "17", unset},
      {"follow_up_years", "4", with([](RunSummarySettings& s) { s.follow_up_years = 4; })},
      {"match_caliper_days", "0", with([](RunSummarySettings& s) { s.match_caliper_days = 0; })},
      {"bootstrap_seed", "7", unset},
      {"disclosure_min_cell", "9", unset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    auto config = sc::parse_pipeline_config_toml(fmt::format("[analysis]\n{} = {}\n", c.key, c.text));
    ASSERT_TRUE(config);
    EXPECT_EQ(reported_settings(*config), c.expected);
  }
  auto config = sc::parse_pipeline_config_toml("[report.descriptive_bootstrap]\niterations = 17\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(reported_settings(*config), with([](RunSummarySettings& s) { s.bootstrap_iterations = 17; }));
}

}  // namespace
