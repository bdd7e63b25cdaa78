/*
 * Pins down the outward behaviour of the analysis engine's command line: defaults, accepted and
 * rejected argument lists, message wording, help text, and how parsed options turn into final
 * settings. Cases that need only settings or rejection text go through the local parse helper;
 * those that need the error object, forwarded directories or a single stage call the library
 * functions directly. Many expected strings are compared exactly, so rewording a message or
 * renaming an option value must be matched here. The tests share no state and can run in any
 * order.
 */
#include "analysis_core/engine_args.hpp"
#include "analysis_core/engine_cli.hpp"
#include "analysis_core/option_enums.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace analysis_core;
namespace fs = std::filesystem;

namespace {

// Settings, or the text of the rejection.
std::expected<AnalysisSettings, std::string> parse(std::vector<std::string> args) {
  // Element 0 stands for the program name, as in argv, so callers list only the options. The
  // vector is taken by value, so the insert changes this copy alone.
  args.insert(args.begin(), "analysis_core");
  auto r = parse_analysis_args(args);
  if (!r) return std::unexpected(r.error().text);
  // *r is an lvalue, so without the move the settings would be copied out of the local result.
  return std::move(*r);
}

// Text without a newline comes back whole: find gives npos, and substr clamps the count to the
// length.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

TEST(EngineCommandLine, DefaultsOfAnEmptyArgumentList) {
  auto s = parse({});
  ASSERT_TRUE(s) << s.error();
  // The other two directories build on this one: "." gives "./analysis", and that gives
  // "./analysis/disclosure".
  EXPECT_EQ(s->input_dir, fs::path("."));
  EXPECT_EQ(s->output_dir, fs::path("./analysis"));
  EXPECT_EQ(s->safe_export_dir, fs::path("./analysis/disclosure"));
  EXPECT_EQ(s->cohort_source, CohortSourceMode::Files);
  EXPECT_EQ(s->disclosure_min_cell, 5u);
  EXPECT_TRUE(s->run_disclosure_check);
  EXPECT_EQ(s->top_n_atc, 12u);
  EXPECT_FALSE(s->min_year || s->max_year);
  EXPECT_EQ(s->min_age_dx, 0);
  EXPECT_EQ(s->primary_max_age_dx, 5);
  EXPECT_EQ(s->expanded_max_age_dx, 17);
  EXPECT_EQ(s->exposure_start_year, 2001);
  EXPECT_EQ(s->exposure_end_year, 2024);
  EXPECT_EQ(s->cumulative_entry_end_year, 2014);
  EXPECT_EQ(s->follow_up_years, 10);
  EXPECT_EQ(s->match_caliper_days, 31);
  EXPECT_EQ(s->match_ratios, (std::vector<std::uint64_t>{4, 3, 2}));
  EXPECT_EQ(s->bootstrap_iter, 200u);
  EXPECT_EQ(s->bootstrap_seed, 42u);
  EXPECT_EQ(s->discount_rates, (std::vector<double>{0, 0.03, 0.05}));
  // Settings hold the profile name with underscores, while the command line takes only the
  // hyphenated dkk-proxy-v1. RejectedArgumentLists shows the underscored form being refused as
  // input.
  EXPECT_EQ(s->tariff_profile, "dkk_proxy_v1");
  EXPECT_EQ(s->tariff_profile_description,
            "Proxy DKK tariffs for placeholder costing (not official reimbursement rates)");
  EXPECT_EQ(s->lpr_episode_weight, 22000);
  EXPECT_EQ(s->primary_service_weight, 125);
  // log_level is tested for presence, not content: an explicit empty value is stored as "", as
  // AcceptedOptions shows.
  EXPECT_FALSE(s->log_file || s->log_level);
}

TEST(EngineCommandLine, AcceptedOptions) {
  // Both lists mix the space form and the = form of passing a value. --match-ratios takes comma
  // lists and may be repeated, whereas a second --min-year rejects the whole list, whatever else
  // in it is valid.
  auto s = parse({"--match-ratios", "2,4", "--match-ratios=4", "--discount-rates", "0.035", "--min-year", "-5",
                  "--bootstrap-seed", "18446744073709551615", "--skip-disclosure-check", "--tariff-profile", "unit",
                  "--lpr-contact-weight", "2", "--cohort-source=build", "--log-level=", "--min-year=2020"});
  EXPECT_FALSE(s);  // --min-year given twice
  s = parse({"--match-ratios", "2,4", "--match-ratios=4,1", "--discount-rates", "0.035", "--min-year", "-5",
             "--bootstrap-seed", "18446744073709551615", "--skip-disclosure-check", "--tariff-profile", "unit",
             "--lpr-contact-weight", "2", "--cohort-source=build", "--log-level=", "--max-year", "2010"});
  ASSERT_TRUE(s) << s.error();
  // The two occurrences add up to 2,4,4,1, which is then sorted from large to small with
  // duplicates dropped: 4,2,1.
  EXPECT_EQ(s->match_ratios, (std::vector<std::uint64_t>{4, 2, 1}));
  EXPECT_EQ(s->discount_rates, std::vector<double>{0.035});
  // After a space, -5 is taken as the value of --min-year and not as an unknown option.
  EXPECT_EQ(s->min_year, -5);
  EXPECT_EQ(s->max_year, 2010);
  // The largest 64-bit unsigned value must arrive exactly; reading it through a signed or floating
  // type would lose it.
  EXPECT_EQ(s->bootstrap_seed, UINT64_MAX);
  EXPECT_FALSE(s->run_disclosure_check);
  EXPECT_EQ(s->tariff_profile, "unit");
  EXPECT_EQ(s->cohort_source, CohortSourceMode::Build);
  // An empty value is legal for this option, unlike --cohort-source= and --input-dir=, which are
  // rejected.
  EXPECT_EQ(s->log_level, "");
  // The unit profile supplies these weights, except lpr_contact_weight, where the explicit 2
  // replaces the profile's 0.
  EXPECT_EQ(s->lpr_episode_weight, 1);
  EXPECT_EQ(s->lpr_contact_weight, 2);
  EXPECT_EQ(s->lmdb_dispense_weight, 1);
  EXPECT_EQ(s->lmdb_package_weight, 0);
  EXPECT_EQ(s->primary_contact_weight, 1);
  EXPECT_EQ(s->primary_service_weight, 0);
}

TEST(EngineCommandLine, RejectedArgumentLists) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Several cases come in pairs that differ in one detail. After a space, the -1 for
  // --disclosure-min-cell is read as an argument of its own, while = binds it as a value that then
  // fails as an unsigned number. --match-caliper-days does take -1 as a value after a space, so
  // that its message can give the reason. Repeated --match-ratios are joined before the check, and
  // the message quotes them as given: 0,0 and 0 become '0,0,0'.
  const Case cases[] = {
      {{"--match-ratios", "4", "3"}, "error: unexpected argument '3' found"},
      {{"--tariff-profile", "dkk_proxy_v1"},
       "error: invalid value 'dkk_proxy_v1' for '--tariff-profile <TARIFF_PROFILE>'"},
      {{"--tariff-profile", "dkk-proxy-v1 "},
       "error: invalid value 'dkk-proxy-v1 ' for '--tariff-profile <TARIFF_PROFILE>'"},
      {{"--cohort-source", "Files"}, "error: invalid value 'Files' for '--cohort-source <COHORT_SOURCE>'"},
      {{"--cohort-source="}, "error: a value is required for '--cohort-source <COHORT_SOURCE>' but none was supplied"},
      {{"--min-year", "3000000000"},
       "error: invalid value '3000000000' for '--min-year <MIN_YEAR>': 3000000000 is not in -2147483648..=2147483647"},
      {{"--disclosure-min-cell", "-1"}, "error: unexpected argument '-1' found"},
      {{"--disclosure-min-cell=-1"},
       "error: invalid value '-1' for '--disclosure-min-cell <DISCLOSURE_MIN_CELL>': invalid digit found in string"},
      {{"--skip-disclosure-check", "--skip-disclosure-check"},
       "error: the argument '--skip-disclosure-check' cannot be used multiple times"},
      {{"--top-n-atc", "1", "--top-n-atc", "2"},
       "error: the argument '--top-n-atc <TOP_N_ATC>' cannot be used multiple times"},
      {{"--output-directory", "x"}, "error: unexpected argument '--output-directory' found"},
      {{"--skip-disclosure-check=yes"},
       "error: unexpected value 'yes' for '--skip-disclosure-check' found; no more were expected"},
      {{"--input-dir="}, "error: a value is required for '--input-dir <INPUT_DIR>' but none was supplied"},
      {{"--match-caliper-days", "-1"},
       "error: invalid value '-1' for '--match-caliper-days <MATCH_CALIPER_DAYS>': must not be negative"},
      {{"--match-ratios", "0"},
       "error: invalid value '0' for '--match-ratios <MATCH_RATIOS>': the first ratio must be at least 1"},
      {{"--match-ratios", "0,0", "--match-ratios=0"},
       "error: invalid value '0,0,0' for '--match-ratios <MATCH_RATIOS>': the first ratio must be at least 1"},
  };
  for (const auto& c : cases) {
    auto s = parse(c.args);
    // Has to be an ASSERT, since reading error() from a result that holds settings is undefined.
    // It also ends the test at the first list that is wrongly accepted.
    ASSERT_FALSE(s) << c.first_line;
    EXPECT_EQ(first_line(s.error()), c.first_line);
    EXPECT_NE(s.error().find("Usage: analysis_core [OPTIONS]"), std::string::npos);
    EXPECT_TRUE(s.error().ends_with("For more information, try '--help'.")) << s.error();
  }
  // Matching can run with a zero caliper and with zeros after a usable ratio.
  auto matching = parse({"--match-caliper-days", "0", "--match-ratios", "0,3"});
  ASSERT_TRUE(matching) << matching.error();
  // The minimum of 1 applies to the first ratio after sorting, not to the first one typed: 0,3
  // becomes 3,0 and passes, while a list of zeros alone does not.
  EXPECT_EQ(matching->match_ratios, (std::vector<std::uint64_t>{3, 0}));
  // The accepted spellings are looked for in the whole text, because the first line of the message
  // does not carry them.
  auto tariff = parse({"--tariff-profile", "dkk_proxy_v1"});
  EXPECT_NE(tariff.error().find("[possible values: dkk-proxy-v1, unit]"), std::string::npos);
  auto empty = parse({"--cohort-source="});
  EXPECT_NE(empty.error().find("[possible values: files, build]"), std::string::npos);
}

TEST(EngineCommandLine, ForwardedArgumentsAndReservedNames) {
  // The harmless --min-year stands first, so the scan has to go past it to reach the reserved
  // name. The underscore spelling counts as reserved too, and the message quotes the argument with
  // its value.
  const std::vector<std::string> reserved = {"--min-year=2010", "--output_dir=x"};
  auto r = analysis_settings_from_forwarded_args("analysis_core", "in", "out", reserved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Reserved analysis argument '--output_dir=x' cannot be forwarded. Use orchestrator options or config for "
            "input/output directories.");
  const std::vector<std::string> ok = {"--min-year=2010"};
  auto s = analysis_settings_from_forwarded_args("analysis_core", "runs/prematch", "runs/out", ok);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->input_dir, fs::path("runs/prematch"));
  EXPECT_EQ(s->output_dir, fs::path("runs/out"));
  // With no explicit export directory, this one follows the forwarded output directory.
  EXPECT_EQ(s->safe_export_dir, fs::path("runs/out/disclosure"));
  EXPECT_EQ(s->min_year, 2010);
}

TEST(EngineCommandLine, HelpComesBackAsAValue) {
  // The engine never ends the process: a help request is returned with the help page.
  for (const char* flag : {"--help", "-h"}) {
    const std::vector<std::string> args = {"--min-year=2010", flag};
    auto r = analysis_settings_from_forwarded_args("analysis_core", "in", "out", args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_help()) << flag;
    // The text must be the complete rendered page, with no error prefix or hint added.
    EXPECT_EQ(r.error().text, platform::cli::render_help(analysis_cli_command(), "analysis_core")) << flag;
  }
  // This call skips the parse helper, so the program name has to be supplied here.
  const std::vector<std::string> bogus = {"analysis_core", "--bogus"};
  auto bad = parse_analysis_args(bogus);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is_help());
  const std::string help = platform::cli::render_help(analysis_cli_command(), "analysis_core");
  EXPECT_NE(help.find("Usage: analysis_core [OPTIONS]"), std::string::npos);
  EXPECT_NE(help.find("[default: files] [possible values: files, build]"), std::string::npos);
  EXPECT_NE(help.find("[default: dkk-proxy-v1] [possible values: dkk-proxy-v1, unit]"), std::string::npos);
  EXPECT_NE(help.find("[default: 0,0.03,0.05]"), std::string::npos);
  EXPECT_NE(help.find("[default: 4,3,2]"), std::string::npos);
  EXPECT_LT(help.find("--input-dir"), help.find("--log-level"));
}

TEST(EngineSettings, DirectoriesRatiosAndWeights) {
  struct DirCase {
    const char* input;
    const char* output;
  };
  // A last component of prematch or prematch_outputs has its prematch part swapped for analysis,
  // and a trailing slash makes no difference. The other inputs get /analysis appended. Matching is
  // case-sensitive and the path is not normalised, so runs/prematch/.. keeps its dots.
  const DirCase dirs[] = {
      {"runs/prematch", "runs/analysis"},
      {"runs/prematch/", "runs/analysis"},
      {"runs/prematch_outputs", "runs/analysis_outputs"},
      {"runs/other", "runs/other/analysis"},
      {"runs/Prematch", "runs/Prematch/analysis"},
      {"prematch", "analysis"},
      {"/prematch", "/analysis"},
      {"/", "/analysis"},
      {"runs/prematch/..", "runs/prematch/../analysis"},
      {".", "./analysis"},
  };
  for (const auto& d : dirs) EXPECT_EQ(default_analysis_output_dir(d.input), fs::path(d.output)) << d.input;

  // Filling the struct by hand skips the command-line checks, so this covers the resolving step
  // alone.
  CliArgs a;
  a.input_dir = "runs/prematch";
  a.match_ratios = {2, 4, 4, 1};
  a.discount_rates = {0.05, 0, 0.05};
  a.safe_export_dir = "/elsewhere";
  a.min_year = 2020;
  a.max_year = 2010;
  AnalysisSettings s = resolve_analysis_settings(a);
  EXPECT_EQ(s.output_dir, fs::path("runs/analysis"));
  EXPECT_EQ(s.safe_export_dir, fs::path("/elsewhere"));
  EXPECT_EQ(s.match_ratios, (std::vector<std::uint64_t>{4, 2, 1}));
  // Unlike the ratios, discount rates keep their order and their duplicates.
  EXPECT_EQ(s.discount_rates, (std::vector<double>{0.05, 0, 0.05}));
  // A minimum year above the maximum passes through this step unchanged.
  EXPECT_EQ(s.min_year, 2020);

  a = CliArgs{};
  a.tariff_profile = TariffProfile::Unit;
  a.lpr_episode_weight = 7;
  // An empty ratio list falls back to the default 4,3,2.
  a.match_ratios.clear();
  s = resolve_analysis_settings(a);
  EXPECT_EQ(s.match_ratios, (std::vector<std::uint64_t>{4, 3, 2}));
  // Only the first weight was set by hand; the other five come from the unit profile.
  EXPECT_EQ((std::vector<double>{s.lpr_episode_weight, s.lpr_contact_weight, s.lmdb_dispense_weight,
                                 s.lmdb_package_weight, s.primary_contact_weight, s.primary_service_weight}),
            (std::vector<double>{7, 0, 1, 0, 1, 0}));
  EXPECT_EQ(s.tariff_profile_description, "Legacy unit-event weights for testing/debug");
  a.output_dir = "out";
  EXPECT_EQ(resolve_analysis_settings(a).safe_export_dir, fs::path("out/disclosure"));
}

TEST(EngineArguments, ArgvAndReservedNames) {
  const std::vector<std::string> fwd = {"--min-year", "2010"};
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, encoded as EF BF BD. The
  // directory options come first and the forwarded arguments follow in their own order.
  EXPECT_EQ(build_analysis_argv("in", "o\xFF", fwd),
            (std::vector<std::string>{"--input-dir", "in", "--output-dir", "o\xEF\xBF\xBD", "--min-year", "2010"}));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> hit;
  };
  // The name is compared as a whole up to any =, so --input-directory is free to forward. With two
  // reserved names, the first in argument order is reported.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--input-directory"}, std::nullopt},
      {{"--input-dir"}, "--input-dir"},
      {{"x", "--input_dir=a"}, "--input_dir=a"},
      {{"--output-dir=foo", "--input-dir"}, "--output-dir=foo"},
      {{"--output_dir"}, "--output_dir"},
  };
  for (const auto& c : cases) {
    auto r = find_reserved_analysis_argument(c.args);
    if (!c.hit) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "Reserved analysis argument '" + *c.hit +
                        "' cannot be forwarded. Use orchestrator options or config for input/output directories.");
    }
  }
}

TEST(OptionEnums, NamesOrderAndParsing) {
  EXPECT_EQ(cohort_source_mode_names(), (std::vector<std::string>{"files", "build"}));
  EXPECT_EQ(tariff_profile_names(), (std::vector<std::string>{"dkk-proxy-v1", "unit"}));
  // Kept as a named local so that it outlives the two pointers looked up from it.
  const platform::cli::Command cmd = analysis_cli_command();
  const platform::cli::Arg* cohort = cmd.find_arg("cohort_source");
  const platform::cli::Arg* tariff = cmd.find_arg("tariff_profile");
  EXPECT_EQ(parse_cohort_source_mode(cmd, cohort, "files").value(), CohortSourceMode::Files);
  EXPECT_EQ(parse_cohort_source_mode(cmd, cohort, "build").value(), CohortSourceMode::Build);
  EXPECT_EQ(parse_tariff_profile(cmd, tariff, "dkk-proxy-v1").value(), TariffProfile::DkkProxyV1);
  EXPECT_EQ(parse_tariff_profile(cmd, tariff, "unit").value(), TariffProfile::Unit);
  // Case, underscores and trailing blanks all count: a name must match exactly unless the argument
  // ignores case.
  for (const char* bad : {"Unit", "dkk_proxy_v1", "unit "}) EXPECT_FALSE(parse_tariff_profile(cmd, tariff, bad)) << bad;

  // With no argument to name, the message puts '...' in place of the option.
  auto anonymous = parse_cohort_source_mode(cmd, nullptr, "Files");
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message(), "invalid value 'Files' for '...'");
  auto empty = parse_cohort_source_mode(cmd, cohort, "");
  ASSERT_FALSE(empty);
  // message() is the bare sentence, without the "error: " prefix or the value list; text() is the
  // full form that includes the list.
  EXPECT_EQ(empty.error().message(), "a value is required for '--cohort-source <COHORT_SOURCE>' but none was supplied");
  EXPECT_NE(empty.error().text().find("[possible values: files, build]"), std::string::npos);

  // A copy, so turning on ignore_case leaves the command's own argument strict.
  platform::cli::Arg lenient = *cohort;
  lenient.ignore_case = true;
  EXPECT_EQ(parse_cohort_source_mode(cmd, &lenient, "BUILD").value(), CohortSourceMode::Build);
}
