// The configuration model: section defaults, the build-or-files mode, the file-year window and
// the analysis variant label.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "study_config/config.hpp"
#include "study_config/config_reader.hpp"

namespace sc = study_config;

namespace {

// Pins the behaviour of the configuration model to literal expected values: what a section holds
// when nothing is written, and what is derived from it afterwards. The tests build a configuration
// in memory, change a few fields, and compare a derived result such as a mode, a year window, a
// label, a digest or a refusal message. No file is parsed here and no state passes between tests,
// so they can run in any order. Optional sections must be created before a field inside them is
// set. A deliberate change to a default, a bound or a message wording has to be made here as well.
TEST(SectionDefaults, HoldTheValuesOfAnAbsentSection) {
  const sc::StudyConfig study = sc::study_config_default();
  EXPECT_EQ(study.name, "varnak");
  EXPECT_EQ(study.price_year, 2015);
  EXPECT_DOUBLE_EQ(study.discount_rate, 0.03);
  EXPECT_EQ(study.data_start_year, 1994);
  EXPECT_EQ(study.data_end_year, 2024);
  // The year keys are optionals, and an optional in a condition is tested for presence, not for
  // its number. A default of 0 would therefore count as set and fail here.
  EXPECT_FALSE(study.baseline_start_year || study.baseline_end_year || study.followup_start_year ||
               study.followup_end_year || study.data_min_age || study.data_max_age);

  const sc::Table1Config t1 = sc::table1_config_default();
  EXPECT_TRUE(t1.enabled);
  EXPECT_EQ(t1.reference_group, "control");
  EXPECT_EQ(t1.missing_label, "(missing)");
  // ASSERT rather than EXPECT, because front() and back() on an empty vector are undefined; a
  // wrong size ends the test before they are reached.
  ASSERT_EQ(t1.continuous_columns.size(), 6u);
  EXPECT_EQ(t1.continuous_columns.front(), "age_at_index_years");
  EXPECT_EQ(t1.continuous_columns.back(), "baseline_observed_person_years");
  ASSERT_EQ(t1.categorical_columns.size(), 18u);
  EXPECT_EQ(t1.categorical_columns.front(), "index_year");
  EXPECT_EQ(t1.categorical_columns.back(), "resident_eligible");
  // The same defaults are reachable by two routes, on their own and nested in the analysis
  // section. Comparing the whole struct keeps the two from drifting apart.
  EXPECT_EQ(sc::analysis_config_default().table1, t1);

  const sc::ModelsConfig m = sc::default_models_section();
  // Vector equality includes order, so reordering the default candidates fails as surely as adding
  // or dropping one.
  EXPECT_EQ(m.candidates, (std::vector<std::string>{"two_part", "tweedie", "lognormal"}));
  EXPECT_EQ(m.tweedie_powers, (std::vector<double>{1.2, 1.5, 1.8}));
  EXPECT_EQ(m.model_selection_source, "cv");
  EXPECT_EQ(m.model_selection_metric, "rmse");
  EXPECT_EQ(m.calibration_age_bands, (std::vector<std::string>{"0-4", "5-9", "10-14", "15-19", "20-24"}));
  EXPECT_EQ(m.calibration_groups.size(), 7u);
  EXPECT_EQ(m.per_component.max_components, 10u);
  EXPECT_DOUBLE_EQ(m.auto_interaction.interaction_error_threshold, 0.1);
  EXPECT_EQ(m.auto_interaction.interaction_error_metric, "mean_rel_error");
  EXPECT_EQ(m.auto_interaction.interaction_min_group_size, 200u);

  const sc::ReportConfig r = sc::default_report_section();
  EXPECT_EQ(r.formats, (std::vector<sc::ReportFormat>{sc::ReportFormat::Csv, sc::ReportFormat::Md}));
  EXPECT_TRUE(r.dst_export.enabled);
  EXPECT_EQ(r.dst_export.output_dir, "handoff/dst");
  EXPECT_EQ(r.dst_export.min_cell_count, 5u);

  EXPECT_TRUE(sc::default_components_section().follow_up_filter);
  EXPECT_EQ(sc::default_missingness_section().municipal_services_available_from, 2005);
  EXPECT_EQ(sc::default_outcomes_section().components.size(), 6u);
  EXPECT_DOUBLE_EQ(sc::default_outcomes_section().winsorize.p, 0.99);
  EXPECT_EQ(sc::default_cohort_section().age_at_dx_max, 5);
  // These weights are read from a value-initialized struct, not through a section default
  // function, so it is the struct itself that must start at zero.
  EXPECT_DOUBLE_EQ(sc::ProxyConfig{}.lpr_weights.contact, 0.0);
  EXPECT_DOUBLE_EQ(sc::ProxyConfig{}.lmdb_weights.volume, 0.0);
}

TEST(BuildMode, FollowsThePipelineSection) {
  sc::PipelineConfig config;
  EXPECT_TRUE(sc::is_build_mode(config));
  EXPECT_STREQ(sc::cohort_source_mode_name(config), "build");
  // A pipeline section that is present but leaves cohort_source alone still means build mode; the
  // presence of the section alone must not switch the mode.
  config.pipeline = sc::PipelineRunConfig{};
  EXPECT_TRUE(sc::is_build_mode(config));
  config.pipeline->cohort_source = sc::CohortSourceMode::Files;
  EXPECT_FALSE(sc::is_build_mode(config));
  EXPECT_STREQ(sc::cohort_source_mode_name(config), "files");
}

// The window starts at the earliest of the three start years and ends at the latest of the three
// end years, skipping unset ones. With starts 2000, 1995 and 2001 and ends 2020, unset and 2030,
// the result is 1995 to 2030.
TEST(FileYearWindow, TakesTheWidestSpanOfTheYearKeys) {
  using Y = std::optional<std::int32_t>;
  struct Case {
    Y data_start, data_end, baseline_start, baseline_end, followup_start, followup_end;
    sc::YearWindow expected;
  };
  // The two sides are independent: a lone baseline end of 2010 gives a window with an open start,
  // and with no year set both sides stay open.
  const Case cases[] = {
      {1994, 2024, {}, {}, {}, {}, {1994, 2024}},
      {{}, {}, {}, {}, {}, {}, {{}, {}}},
      {2000, 2020, 1995, {}, 2001, 2030, {1995, 2030}},
      {{}, {}, {}, 2010, {}, {}, {{}, 2010}},
      {{}, {}, 2005, {}, 2003, {}, {2003, {}}},
      // start after end is returned unchanged
      {2030, 2000, {}, {}, {}, {}, {2030, 2000}},
  };
  for (const Case& c : cases) {
    sc::StudyConfig s;
    // All six year keys are assigned, unset ones included, so a default year of the section cannot
    // leak into a case that expects an open side.
    s.data_start_year = c.data_start;
    s.data_end_year = c.data_end;
    s.baseline_start_year = c.baseline_start;
    s.baseline_end_year = c.baseline_end;
    s.followup_start_year = c.followup_start;
    s.followup_end_year = c.followup_end;
    EXPECT_EQ(sc::file_year_window(s), c.expected);
  }
}

// The label joins one part per changed setting with a double underscore, in the order tariff,
// primary age, expanded age. A setting left unset or equal to its default (dkk-proxy-v1, 5, 17)
// adds no part, so unit, 5, 17 gives tariff_unit, and with nothing changed the label is default.
TEST(AnalysisVariantLabel, NamesTheChangedSettings) {
  using Y = std::optional<std::int32_t>;
  using T = std::optional<std::string>;
  struct Case {
    T tariff;
    Y primary, expanded;
    const char* expected;
  };
  // The tariff is compared with its default exactly, before any character is replaced: other
  // letter case or a leading space makes it a changed setting. Then spaces, slashes, dots and
  // non-ASCII letters become underscores, while hyphens and letter case stay. The leading space
  // thus gives tariff__dkk-proxy-v1, where the double underscore is no separator.
  const Case cases[] = {
      {{}, {}, {}, "default"},
      {"dkk-proxy-v1", 5, 17, "default"},
      {"unit", {}, {}, "tariff_unit"},
      {{}, 3, {}, "p3"},
      {{}, {}, 12, "e12"},
      {"unit", 4, 15, "tariff_unit__p4__e15"},
      {"unit", 5, 17, "tariff_unit"},
      {{}, 7, 17, "p7"},
      {{}, -1, {}, "p-1"},
      {"DKK-PROXY-V1", {}, {}, "tariff_DKK-PROXY-V1"},
      {" dkk-proxy-v1", {}, {}, "tariff__dkk-proxy-v1"},
      {"dkk proxy/v2", {}, {}, "tariff_dkk_proxy_v2"},
      {"v1.5", {}, {}, "tariff_v1_5"},
      {"", {}, {}, "tariff_"},
      {"t\xC3\xA5rif", {}, {}, "tariff_t_rif"},  // one underscore for a two-byte letter
  };
  for (const Case& c : cases) {
    sc::PipelineConfig config;
    // The section must exist before the next lines write through it; dereferencing an empty
    // optional is undefined.
    config.analysis = sc::AnalysisConfig{};
    config.analysis->tariff_profile = c.tariff;
    config.analysis->primary_max_age_dx = c.primary;
    config.analysis->expanded_max_age_dx = c.expanded;
    EXPECT_EQ(sc::analysis_variant_label(config), c.expected);
  }
  // A configuration with no analysis section at all gets the same label as one whose settings are
  // all at their defaults.
  EXPECT_EQ(sc::analysis_variant_label(sc::PipelineConfig{}), "default");
}

TEST(Table1Settings, ComeFromTheAnalysisSectionWhenPresent) {
  sc::PipelineConfig config;
  EXPECT_EQ(sc::table1_settings(config), sc::table1_config_default());
  config.analysis = sc::AnalysisConfig{};
  // The default is enabled, so turning it off proves that the value comes from the section and not
  // from the fallback.
  config.analysis->table1.enabled = false;
  EXPECT_FALSE(sc::table1_settings(config).enabled);
}

}  // namespace

// The digest stands for the values under the given key paths, so equal values must give equal
// digests however they were reached. Copies of one default configuration are changed step by step,
// and each digest is compared with an earlier one.
TEST(ConfigValuesDigest, FollowsTheValuesUnderItsKeyPathsOnly) {
  using study_config::config_values_digest;
  study_config::PipelineConfig a;
  const std::string_view study[] = {"study"};
  const std::string_view bef[] = {"cohort.bef"};
  const std::string_view lpr_and_study[] = {"components.lpr", "study"};
  const std::string digest = config_values_digest(a, study);
  EXPECT_EQ(digest.size(), 64u);
  // A second call on unchanged input must give the same text, since digests can be compared only
  // if nothing but the input enters them.
  EXPECT_EQ(config_values_digest(a, study), digest);

  study_config::PipelineConfig b = a;
  // Both this change and the next lie outside the study path, so the digest must stay the same
  // until a study value changes.
  b.report.output_dir = "elsewhere";  // outside the paths
  b.cohort.baseline_years = 9;
  EXPECT_EQ(config_values_digest(b, study), digest);
  b.study.data_start_year = 2010;
  EXPECT_NE(config_values_digest(b, study), digest);

  // An absent optional sub-table differs from a written one; its keys count once written.
  study_config::PipelineConfig c = a;
  const std::string no_bef = config_values_digest(c, bef);
  // Creates the sub-table without setting a key. This must already change the digest, or a section
  // written with default values could not be told from one left out.
  c.cohort.bef.emplace();
  const std::string empty_bef = config_values_digest(c, bef);
  EXPECT_NE(empty_bef, no_bef);
  c.cohort.bef->source_path = "BEF*.sas7bdat";
  EXPECT_NE(config_values_digest(c, bef), empty_bef);
  // vnds lies under cohort but not under cohort.bef, so it must not count. With bef removed again
  // the first digest has to return, which shows that no trace of the earlier values remains.
  c.cohort.vnds.emplace();  // a sibling
  c.cohort.bef.reset();
  EXPECT_EQ(config_values_digest(c, bef), no_bef);

  // Several paths: order matters, each counts.
  EXPECT_NE(config_values_digest(a, lpr_and_study), config_values_digest(a, study));
  const std::string_view study_and_lpr[] = {"study", "components.lpr"};
  EXPECT_NE(config_values_digest(a, lpr_and_study), config_values_digest(a, study_and_lpr));
}

// Key by key: every key at or under the paths (a section, or one key), in declaration order, and a
// changed value changes its own key's digest only.
TEST(ConfigValuesDigest, KeyByKeyUnderTheGivenPaths) {
  // The paths are given with report before study, yet the expected keys start with study.name: the
  // result follows declaration order, not the order asked for. The combined digest differs here,
  // as it does depend on the order of its paths.
  const std::string_view paths[] = {"report.dst_export", "study.name"};
  study_config::PipelineConfig a;
  const auto digests = study_config::config_key_digests(a, paths);
  std::vector<std::string> keys;
  for (const auto& [key, digest] : digests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"study.name", "report.dst_export.enabled", "report.dst_export.output_dir",
                                            "report.dst_export.include_ready", "report.dst_export.include_review",
                                            "report.dst_export.max_parse_mb", "report.dst_export.skip_large_arrow_mb",
                                            "report.dst_export.min_cell_count"}));
  study_config::PipelineConfig b = a;
  b.report.dst_export.min_cell_count = 10;
  b.report.output_dir = "elsewhere";  // outside the paths
  const auto changed = study_config::config_key_digests(b, paths);
  // The loop indexes both lists with the same i, so unequal lengths must stop the test first.
  ASSERT_EQ(changed.size(), digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // Compares two truth values, which checks both directions at once: the digest of
    // min_cell_count must differ, and the digests of the other keys must be equal.
    EXPECT_EQ(changed[i].second == digests[i].second, digests[i].first != "report.dst_export.min_cell_count")
        << digests[i].first;
  }
}

// Values that can never work are refused before any stage, naming the key: retry counts and
// pauses that would retry without end or never pause, too few folds, a bootstrap that runs out of
// memory, data years the wrong way round, and [analysis] values the engine refuses.
TEST(SettingsProblems, EachValueThatCanNeverWorkIsNamedByItsKey) {
  using study_config::PipelineConfig;
  // The largest unsigned 64-bit value. Its messages must print all its digits, so a conversion to
  // a signed type on the way would show up as a different number.
  constexpr std::uint64_t kMax = 18446744073709551615u;
  // One setting changed on an otherwise default configuration, with the exact message expected;
  // nullopt means that the value is accepted.
  struct Case {
    const char* what;
    std::function<void(PipelineConfig&)> set;
    std::optional<std::string> problem;
  };
  // Takes a pointer to the member to set, so one helper serves the four retry and pause keys. The
  // returned function captures by value because it runs after this helper has returned; a
  // reference to v would dangle.
  const auto retries = [](auto member, std::uint64_t v) {
    return [member, v](PipelineConfig& c) { c.orchestrator.emplace().*member = v; };
  };
  const auto bootstrap = [](std::uint64_t v) {
    return [v](PipelineConfig& c) { c.report.descriptive_bootstrap = sc::DescriptiveBootstrapConfig{v, 7}; };
  };
  // The limit follows from 3600000 milliseconds in an hour: 2562047788015 hours make
  // 9223372036854000000, which fits below 9223372036854775807, while one hour more makes
  // 9223372036857600000 and does not.
  const auto window = [](std::int64_t hours) {
    return [hours](PipelineConfig& c) { c.components.lpr.emplace().stitch_window_hours = hours; };
  };
  // The cases using this show that a zero is refused in first place but accepted after a 3.
  const auto ratios = [](std::vector<std::uint64_t> v) {
    return [v](PipelineConfig& c) { c.analysis.emplace().match_ratios = v; };
  };
  using O = sc::OrchestratorConfig;
  // Several bounds are tested on both sides, such as a pause of 3600000 accepted and 3600001
  // refused, so an off-by-one in a comparison shows. The smallest signed window is included
  // because negating it overflows, which a check by absolute value would run into.
  const std::vector<Case> cases = {
      {"defaults", [](PipelineConfig&) {}, std::nullopt},
      {"retries at the bound", retries(&O::prematch_max_retries, 100), std::nullopt},
      {"pause at the bound", retries(&O::prematch_retry_backoff_ms, 3'600'000), std::nullopt},
      {"prematch retries", retries(&O::prematch_max_retries, kMax),
       "invalid config for orchestrator.prematch_max_retries: must be at most 100, got 18446744073709551615"},
      {"prematch pause", retries(&O::prematch_retry_backoff_ms, 3'600'001),
       "invalid config for orchestrator.prematch_retry_backoff_ms: must be at most 3600000, got 3600001"},
      {"analysis retries", retries(&O::analysis_max_retries, 101),
       "invalid config for orchestrator.analysis_max_retries: must be at most 100, got 101"},
      {"analysis pause", retries(&O::analysis_retry_backoff_ms, kMax),
       "invalid config for orchestrator.analysis_retry_backoff_ms: must be at most 3600000, got 18446744073709551615"},
      {"no folds", [](PipelineConfig& c) { c.models.cv_folds = 0; },
       "invalid config for models.cv_folds: must be at least 2, got 0; cross-validation fits each model on all folds "
       "but one"},
      {"one fold", [](PipelineConfig& c) { c.models.cv_folds = 1; },
       "invalid config for models.cv_folds: must be at least 2, got 1; cross-validation fits each model on all folds "
       "but one"},
      // More folds than rows may work on a larger delivery: the engine names the key then.
      {"many folds", [](PipelineConfig& c) { c.models.cv_folds = 1'000'000; }, std::nullopt},
      {"bootstrap at the bound", bootstrap(100'000), std::nullopt},
      {"bootstrap beyond memory", bootstrap(100'000'000'000),
       "invalid config for report.descriptive_bootstrap.iterations: must be at most 100000, got 100000000000; every "
       "table group keeps one mean per resample"},
      {"data years reversed",
       [](PipelineConfig& c) {
         // Both years are set so that the case does not lean on the defaults. Equal years are
         // accepted, as the case for one data year shows.
         c.study.data_start_year = 2030;
         c.study.data_end_year = 2021;
       },
       "invalid config for study.data_start_year: 2030 is after study.data_end_year (2021); no year of data would "
       "be read"},
      {"one data year", [](PipelineConfig& c) { c.study.data_start_year = c.study.data_end_year; }, std::nullopt},
      {"no ratio at least 1", ratios({0}),
       "invalid config for analysis.match_ratios: the first ratio must be at least 1, got [0]"},
      {"a ratio at least 1", ratios({3, 0}), std::nullopt},
      {"negative caliper", [](PipelineConfig& c) { c.analysis.emplace().match_caliper_days = -1; },
       "invalid config for analysis.match_caliper_days: must not be negative, got -1"},
      // The stitching counts its window in milliseconds of a signed 64-bit integer.
      {"widest stitching window", window(2'562'047'788'015), std::nullopt},
      {"negative window, taken as 0", window(-2'562'047'788'015), std::nullopt},
      {"stitching window beyond milliseconds", window(2'562'047'788'016),
       "invalid config for components.lpr.stitch_window_hours: must lie within -2562047788015 and 2562047788015 "
       "hours, got 2562047788016; the window is counted in milliseconds"},
      {"largest stitching window", window(std::numeric_limits<std::int64_t>::max()),
       "invalid config for components.lpr.stitch_window_hours: must lie within -2562047788015 and 2562047788015 "
       "hours, got 9223372036854775807; the window is counted in milliseconds"},
      {"smallest stitching window", window(std::numeric_limits<std::int64_t>::min()),
       "invalid config for components.lpr.stitch_window_hours: must lie within -2562047788015 and 2562047788015 "
       "hours, got -9223372036854775808; the window is counted in milliseconds"},
  };
  for (const Case& c : cases) {
    // A fresh configuration per case keeps one refused value from hiding or causing the result of
    // the next.
    PipelineConfig config;
    c.set(config);
    EXPECT_EQ(study_config::settings_problem(config), c.problem) << c.what;
  }
}

// The bounds name keys the reader knows, so a renamed key cannot leave a bound behind.
TEST(SettingsProblems, BoundedKeysAreConfigurationKeys) {
  const std::vector<std::string> keys = sc::config_key_paths();
  // This key is looked up by its literal name, so the check holds whatever the list of bounded
  // keys in the loop below contains.
  EXPECT_NE(std::find(keys.begin(), keys.end(), "components.lpr.stitch_window_hours"), keys.end());
  for (std::string_view key : sc::bounded_setting_keys()) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key;
  }
}
