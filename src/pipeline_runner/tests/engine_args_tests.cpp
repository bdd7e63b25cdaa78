/*
 * Pins down what plan_in_process_analysis derives from a configuration, two optional directory
 * overrides and a list of forwarded arguments: the input directory, the output directory and the
 * argument list. The first test follows the directories from their defaults through overrides to
 * configured values, the second the translation of analysis settings into options. No analysis is
 * run; the plan is only compared with expected values. Argument lists are compared whole, so a
 * changed order, spelling or number format fails a test even if the meaning is the same.
 */
#include "pipeline_runner/output_layout.hpp"

#include <gtest/gtest.h>

using namespace pipeline_runner;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {
// The analysis section is assigned before fill runs, because fill receives a reference to the
// object inside it. The report directory matters too: the default log path in the expected lists
// is derived from runs/prematch.
PipelineConfig with_analysis(std::function<void(study_config::AnalysisConfig&)> fill) {
  PipelineConfig c;
  c.report.output_dir = "runs/prematch";
  c.analysis = study_config::AnalysisConfig{};
  fill(*c.analysis);
  return c;
}
}  // namespace

TEST(EngineArgumentList, DirectoriesAndDefaultLogFile) {
  PipelineConfig c;
  c.report.output_dir = "runs/prematch";
  const Args fwd = {"--min-year=2010"};
  // With neither overrides nor analysis settings, the input is the report's output directory and
  // the output is a folder named analysis beside it: runs/prematch gives runs/analysis.
  AnalysisInvocation inv = plan_in_process_analysis(c, std::nullopt, std::nullopt, fwd);
  EXPECT_EQ(inv.input_dir, fs::path("runs/prematch"));
  EXPECT_EQ(inv.output_dir, fs::path("runs/analysis"));
  // A forwarded argument stays one element, exactly as given, while the planner's own option and
  // value are two. The default log file comes after the forwarded arguments.
  EXPECT_EQ(inv.args, (Args{"--min-year=2010", "--log-file", "runs/analysis/analysis.log"}));

  // Explicit directories win over the report's directory, and the default log file moves along
  // with the output directory.
  inv = plan_in_process_analysis(c, fs::path("in"), fs::path("out"), {});
  EXPECT_EQ(inv.input_dir, fs::path("in"));
  EXPECT_EQ(inv.output_dir, fs::path("out"));
  EXPECT_EQ(inv.args, (Args{"--log-file", "out/analysis.log"}));

  // Configured directories are resolved against base_path, but not when base_paths has entries.
  c.analysis = study_config::AnalysisConfig{};
  c.analysis->input_dir = "pre";
  c.analysis->output_dir = "ana";
  c.base_path = "/data";
  inv = plan_in_process_analysis(c, std::nullopt, std::nullopt, {});
  EXPECT_EQ(inv.input_dir, fs::path("/data/pre"));
  EXPECT_EQ(inv.output_dir, fs::path("/data/ana"));
  // base_path is still /data here, so the bare "ana" shows that a single entry in base_paths is
  // enough to switch the prefix off.
  c.base_paths = {"/x"};
  inv = plan_in_process_analysis(c, std::nullopt, std::nullopt, {});
  EXPECT_EQ(inv.output_dir, fs::path("ana"));
  // A directory of blanks counts as set: it is passed on unchanged and does not fall back to
  // runs/prematch. base_paths still has its entry, so no prefix is added either.
  c.analysis->input_dir = "  ";
  c.analysis->output_dir.reset();
  inv = plan_in_process_analysis(c, std::nullopt, std::nullopt, {});
  EXPECT_EQ(inv.input_dir, fs::path("  "));
}

TEST(EngineArgumentList, OptionsFromTheAnalysisSection) {
  // One row of the table: fill changes a fresh analysis section, forwarded is handed to the
  // planner as is, and expected is the complete argument list. The name is printed when a row
  // fails.
  struct Case {
    const char* name;
    std::function<void(study_config::AnalysisConfig&)> fill;
    Args forwarded;
    Args expected;
  };
  // Follows from the report directory that with_analysis sets; changing that directory means
  // changing this path as well.
  const std::string log = "runs/analysis/analysis.log";
  const Case cases[] = {
      {"disclosure_off",
       [](auto& a) { a.run_disclosure_check = false; },
       {},
       {"--skip-disclosure-check", "--log-file", log}},
      {"disclosure_on", [](auto& a) { a.run_disclosure_check = true; }, {}, {"--log-file", log}},
      {"lists",
       [](auto& a) {
         // A list becomes a single comma-separated argument, and 0.0 is written as 0.
         a.match_ratios = {1, 2, 4};
         a.discount_rates = {0.0, 0.03};
       },
       {},
       {"--match-ratios", "1,2,4", "--discount-rates", "0,0.03", "--log-file", log}},
      {"numbers",
       [](auto& a) {
         // Whole-numbered weights lose their decimal point, so 1.0 becomes 1. min_year is assigned
         // last yet expected first, since the order of options does not depend on the order of
         // assignment. Its negative value is passed through as an element of its own.
         a.lpr_episode_weight = 1.0;
         a.lmdb_package_weight = 0.25;
         a.min_year = -5;
       },
       {},
       {"--min-year", "-5", "--lpr-episode-weight", "1", "--lmdb-package-weight", "0.25", "--log-file", log}},
      {"configured_log_file",
       [](auto& a) {
         // A configured log file replaces the default and is used as written, without the output
         // directory in front.
         a.log_file = "my.log";
         a.log_level = "debug";
       },
       {},
       {"--log-file", "my.log", "--log-level", "debug"}},
      {"forwarded_log_file", [](auto&) {}, {"--log-file=x.log"}, {"--log-file=x.log"}},
      {"underscore_is_not_log_file", [](auto&) {}, {"--log_file=x.log"}, {"--log_file=x.log", "--log-file", log}},
      {"set_twice",
       [](auto& a) { a.top_n_atc = 3; },
       {"--top-n-atc=4"},
       {"--top-n-atc", "3", "--top-n-atc=4", "--log-file", log}},
      {"tariff_verbatim",
       [](auto& a) { a.tariff_profile = "dkk_proxy_v1"; },
       {},
       {"--tariff-profile", "dkk_proxy_v1", "--log-file", log}},
  };
  // The rows on forwarded arguments fix two rules. The default log file is left out if
  // --log-file=x.log is forwarded, but not for the spelling --log_file. An option both configured
  // and forwarded appears twice, the configured one first: --top-n-atc 3, then --top-n-atc=4.
  for (const auto& c : cases) {
    auto inv = plan_in_process_analysis(with_analysis(c.fill), std::nullopt, std::nullopt, c.forwarded);
    EXPECT_EQ(inv.args, c.expected) << c.name;
  }

  // Every option, in the fixed order.
  auto inv = plan_in_process_analysis(with_analysis([](study_config::AnalysisConfig& a) {
                                        a.safe_export_dir = "safe";
                                        a.disclosure_min_cell = 5;
                                        // Has to be false for the option to show up: there is only
                                        // a skip flag, and true adds nothing to the list.
                                        a.run_disclosure_check = false;
                                        a.top_n_atc = 12;
                                        a.min_year = 2000;
                                        a.max_year = 2020;
                                        a.primary_max_age_dx = 5;
                                        a.expanded_max_age_dx = 17;
                                        a.exposure_start_year = 2001;
                                        a.exposure_end_year = 2024;
                                        a.cumulative_entry_end_year = 2014;
                                        a.follow_up_years = 10;
                                        a.match_caliper_days = 31;
                                        a.match_ratios = {4};
                                        a.bootstrap_iter = 200;
                                        a.bootstrap_seed = 42;
                                        // Large enough that common number formatting would switch
                                        // to an exponent; the expected text is the full 22 digits.
                                        a.discount_rates = {1e21};
                                        a.tariff_profile = "unit";
                                        a.lpr_episode_weight = 1;
                                        a.lpr_contact_weight = 2;
                                        a.lmdb_dispense_weight = 3;
                                        a.lmdb_package_weight = 4;
                                        a.primary_contact_weight = 5;
                                        a.primary_service_weight = 0.1;
                                        a.log_file = "l.log";
                                        a.log_level = "info";
                                      }),
                                      std::nullopt, std::nullopt, {});
  // A new option needs its place in this list as well as an assignment above. Each value follows
  // its option as a separate element, except for the skip flag, which has none. The configured log
  // file keeps the default one from being added at the end.
  EXPECT_EQ(inv.args, (Args{"--safe-export-dir",
                            "safe",
                            "--disclosure-min-cell",
                            "5",
                            "--skip-disclosure-check",
                            "--top-n-atc",
                            "12",
                            "--min-year",
                            "2000",
                            "--max-year",
                            "2020",
                            "--primary-max-age-dx",
                            "5",
                            "--expanded-max-age-dx",
                            "17",
                            "--exposure-start-year",
                            "2001",
                            "--exposure-end-year",
                            "2024",
                            "--cumulative-entry-end-year",
                            "2014",
                            "--follow-up-years",
                            "10",
                            "--match-caliper-days",
                            "31",
                            "--match-ratios",
                            "4",
                            "--bootstrap-iter",
                            "200",
                            "--bootstrap-seed",
                            "42",
                            "--discount-rates",
                            "1000000000000000000000",
                            "--tariff-profile",
                            "unit",
                            "--lpr-episode-weight",
                            "1",
                            "--lpr-contact-weight",
                            "2",
                            "--lmdb-dispense-weight",
                            "3",
                            "--lmdb-package-weight",
                            "4",
                            "--primary-contact-weight",
                            "5",
                            "--primary-service-weight",
                            "0.1",
                            "--log-file",
                            "l.log",
                            "--log-level",
                            "info"}));
}
