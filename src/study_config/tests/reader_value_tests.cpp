// Values read from configuration snippets: map and array forms, absent keys and absent sections,
// date-times in place of sections, ignored keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "study_config/loader.hpp"

namespace sc = study_config;

namespace {

using Strings = std::vector<std::string>;

// Returns the parsed configuration by value. When parsing fails it records a test failure carrying
// the text and the error, then returns a default configuration, so the calling test runs on and
// its later checks compare against defaults.
sc::PipelineConfig load(const std::string& text) {
  auto r = sc::parse_pipeline_config_toml(text);
  if (!r) {
    // ADD_FAILURE is the non-fatal form. FAIL and the ASSERT macros return without a value, so
    // they do not compile in a function that returns a configuration.
    ADD_FAILURE() << text << "\n" << r.error().to_string();
    return {};
  }
  return std::move(*r);
}

// Every text in `same` reads to the same configuration as the first one.
void expect_same(const std::vector<std::string>& same) {
  // The first text is both the reference and a member of the loop, so it is also parsed a second
  // time and compared with itself. The list must not be empty, because front() is called on it.
  // Texts that all failed to parse would compare equal, but load has then already failed the test
  // for each of them.
  const sc::PipelineConfig first = load(same.front());
  for (const std::string& text : same) {
    // Adds the text to each failure message in this pass, since the comparison alone would not say
    // which form differed.
    SCOPED_TRACE(text);
    EXPECT_EQ(load(text), first);
  }
}

TEST(RootTable, EmptyFileGivesEveryAbsentValue) {
  const sc::PipelineConfig c = load("");
  // The default member values and the default functions checked below have to agree. A default
  // changed in only one of the two places fails one of these checks.
  EXPECT_EQ(c, sc::PipelineConfig{});
  EXPECT_FALSE(c.base_path);
  EXPECT_TRUE(c.base_paths.empty());
  EXPECT_FALSE(c.pipeline || c.orchestrator || c.analysis || c.population_files);
  EXPECT_EQ(c.study, sc::study_config_default());
  EXPECT_EQ(c.cohort, sc::default_cohort_section());
  EXPECT_EQ(c.missingness, sc::default_missingness_section());
  EXPECT_EQ(c.outcomes, sc::default_outcomes_section());
  EXPECT_EQ(c.models, sc::default_models_section());
  EXPECT_EQ(c.report, sc::default_report_section());
  // The follow-up filter is on here only because no components table was written; writing one,
  // even empty, turns it off, as the ComponentsSection tests show.
  EXPECT_TRUE(c.components.follow_up_filter);
  EXPECT_FALSE(c.components.lpr || c.components.proxy || c.components.prescriptions);
}

TEST(RootTable, KeysAndMisspeltSections) {
  const sc::PipelineConfig c = load("base_path = 'x'\nbase_paths = ['a', 'b']\n");
  EXPECT_EQ(c.base_path, "x");
  EXPECT_EQ(c.base_paths, (Strings{"a", "b"}));
  // Unknown root keys, with anything under them, are skipped.
  expect_same({"", "[studies]\nname = 'x'\n", "[Study]\nname = 5\n",
               "studdy = { a = [[1, 'x'], { b = { c = 1979-05-27 } }] }\n", "[piepline]\nsteps = 1\n"});
  // Dotted keys, inline tables and headers reach the readers as the same table.
  expect_same({"[study]\nname = 'n'\nprice_year = 2000\n", "study = { name = 'n', price_year = 2000 }\n",
               "study.name = 'n'\nstudy.price_year = 2000\n"});
}

TEST(StudySection, WrittenTableLeavesTheDataYearsUnset) {
  // An empty table is not the same case as an absent one. The root test compares the absent
  // section with study_config_default(), while here each key falls back on its own and both data
  // years stay without a value.
  const sc::StudyConfig empty = load("[study]\n").study;
  EXPECT_EQ(empty.name, "varnak");
  EXPECT_EQ(empty.price_year, 2015);
  EXPECT_DOUBLE_EQ(empty.discount_rate, 0.03);
  EXPECT_FALSE(empty.data_start_year || empty.data_end_year);
  // With no year set in the section, the window equals a default YearWindow.
  EXPECT_EQ(sc::file_year_window(empty), (sc::YearWindow{}));

  const sc::StudyConfig start = load("[study]\ndata_start_year = 2000\n").study;
  EXPECT_EQ(start.data_start_year, 2000);
  EXPECT_FALSE(start.data_end_year);

  // In the array form position replaces the key name. One element fills the name, and the keys
  // after it take the values they would have if left out of a table.
  const sc::StudyConfig arr = load("study = ['cohort-a']\n").study;
  EXPECT_EQ(arr.name, "cohort-a");
  EXPECT_FALSE(arr.data_start_year);

  // Eleven positions are read and the twelfth element is dropped, though it is a table. The order
  // of the keys is therefore part of the format: moving one would change the meaning of existing
  // arrays. The integer 1 in third place is read as the rate 1.0.
  const sc::StudyConfig twelve =
      load("study = ['x', 2016, 1, 2000, 2020, 1995, 1999, 2001, 2030, -1, 17, { anything = 'ignored' }]\n").study;
  EXPECT_EQ(twelve.price_year, 2016);
  EXPECT_DOUBLE_EQ(twelve.discount_rate, 1.0);
  EXPECT_EQ(twelve.data_min_age, -1);
  EXPECT_EQ(twelve.data_max_age, 17);
  // The section holds six years: 2000, 2020, 1995, 1999, 2001 and 2030. The window runs from the
  // smallest, 1995, to the largest, 2030, which here is wider than the 2000 to 2020 pair.
  EXPECT_EQ(sc::file_year_window(twelve), (sc::YearWindow{1995, 2030}));

  // Reading does not check ranges or the order of years. A zero rate, a negative price year and an
  // end before the start are kept as written. The capitalised Name is an unknown key, so the name
  // keeps its default.
  const sc::StudyConfig odd = load(
                                  "[study]\ndiscount_rate = 0\nprice_year = -5\ndata_start_year = 2020\n"
                                  "data_end_year = 2000\nName = 'ignored'\n")
                                  .study;
  EXPECT_DOUBLE_EQ(odd.discount_rate, 0.0);
  EXPECT_EQ(odd.price_year, -5);
  EXPECT_EQ(odd.name, "varnak");
  EXPECT_EQ(odd.data_end_year, 2000);

  // An empty array, a local date and a local time in place of the table all read as a table with
  // no keys, not as an absent section.
  expect_same({"[study]\n", "study = []\n", "study = 1979-05-27\n", "study = 07:32:00\n"});
}

TEST(OrchestratorSection, EveryKeyUnsetUnlessWritten) {
  const sc::PipelineConfig empty = load("[orchestrator]\n");
  // Fatal on purpose, because the next line dereferences the optional. Presence of the section is
  // itself information: a written empty section gives a value, an absent one gives none.
  ASSERT_TRUE(empty.orchestrator);
  EXPECT_EQ(*empty.orchestrator, sc::OrchestratorConfig{});
  EXPECT_FALSE(load("").orchestrator);
  // The last text holds two near misses, one with a capital and one with hyphens. Neither matches
  // prematch_max_retries, so the section stays as if empty.
  expect_same({"[orchestrator]\n", "orchestrator = []\n", "orchestrator = 1979-05-27T07:32:00Z\n",
               "[orchestrator]\nPrematch_max_retries = 3\nprematch-max-retries = 3\n"});

  // Zero and false are written values, distinct from unset. Comparing the field with 0u or false
  // passes only if a value is present, whereas EXPECT_FALSE on an optional would also pass for an
  // empty one. The section is copied out of the temporary configuration; a reference into it would
  // dangle after this statement.
  const sc::OrchestratorConfig zero = *load(
                                           "[orchestrator]\nprematch_max_retries = 0\nresume_prematch_stage = false\n"
                                           "analysis_retry_backoff_ms = 0x7FFFFFFFFFFFFFFF\n")
                                           .orchestrator;
  EXPECT_EQ(zero.prematch_max_retries, 0u);
  EXPECT_EQ(zero.resume_prematch_stage, false);
  // 0x7FFFFFFFFFFFFFFF is 2^63 - 1, the largest signed 64-bit integer, so the top of the TOML
  // integer range must arrive without loss.
  EXPECT_EQ(zero.analysis_retry_backoff_ms, 9223372036854775807u);

  const sc::OrchestratorConfig one = *load("orchestrator = [true]\n").orchestrator;
  EXPECT_EQ(one.resume_prematch_stage, true);
  // An optional tests false only when it is empty, so this shows that the missing second element
  // left the key unset.
  EXPECT_FALSE(one.resume_analysis_stage);

  // Six keys take the first six elements in order; the string and the table after them are dropped
  // without regard to their type.
  const sc::OrchestratorConfig eight = *load("orchestrator = [true, false, 3, 1000, 2, 500, 'x', {}]\n").orchestrator;
  EXPECT_EQ(eight, (sc::OrchestratorConfig{true, false, 3, 1000, 2, 500}));
}

TEST(PipelineSection, OmittedKeysAndEnumerationForms) {
  const sc::PipelineConfig empty = load("[pipeline]\n");
  ASSERT_TRUE(empty.pipeline);
  EXPECT_EQ(*empty.pipeline, sc::PipelineRunConfig{});
  EXPECT_TRUE(empty.pipeline->resume_from_manifest);
  EXPECT_EQ(empty.pipeline->cohort_source, sc::CohortSourceMode::Build);
  EXPECT_TRUE(sc::is_build_mode(empty));
  // An enumeration value may be a plain string or a table with the value as its one key and an
  // empty table or array under it. Build is also the default, so these forms equal the empty
  // section. The key step is unknown, the real one being steps.
  expect_same({"[pipeline]\n", "pipeline = []\n", "pipeline = 1979-05-27\n", "[pipeline]\nstep = ['x']\n",
               "[pipeline]\ncohort_source = { build = {} }\n", "[pipeline]\ncohort_source = { build = [] }\n"});

  // Step names are stored as given and are not matched against a list of known steps, so
  // no_such_step survives the reading.
  const sc::PipelineConfig files = load(
      "[pipeline]\ncohort_source = 'files'\nprogress = false\n"
      "steps = ['all', 'no_such_step']\nforce_steps = ['lpr']\n");
  EXPECT_FALSE(sc::is_build_mode(files));
  EXPECT_STREQ(sc::cohort_source_mode_name(files), "files");
  EXPECT_EQ(files.pipeline->progress, false);
  EXPECT_EQ(files.pipeline->steps, (Strings{"all", "no_such_step"}));
  EXPECT_EQ(files.pipeline->force_steps, Strings{"lpr"});

  // The first, second, fourth, fifth and sixth elements are checked by name below. The sixth is a
  // string enumeration inside an array, and the seventh element is dropped.
  const sc::PipelineRunConfig arr =
      *load("pipeline = [['population'], false, [], true, 'info', 'files', 'seventh']\n").pipeline;
  EXPECT_EQ(arr.steps, Strings{"population"});
  EXPECT_FALSE(arr.resume_from_manifest);
  EXPECT_EQ(arr.progress, true);
  EXPECT_EQ(arr.log_level, "info");
  EXPECT_EQ(arr.cohort_source, sc::CohortSourceMode::Files);
}

TEST(AnalysisSection, AbsentKeysTakeTheSectionDefault) {
  // An empty array or a date for table1 gives the same result as leaving the key out, so the
  // nested section falls back to its defaults just as the outer one does.
  expect_same({"[analysis]\n", "analysis = []\n", "[analysis]\ntable1 = 1979-05-27\n", "[analysis]\ntable1 = []\n"});
  EXPECT_EQ(*load("[analysis]\n").analysis, sc::analysis_config_default());
  EXPECT_FALSE(load("").analysis);

  // Values are kept as written: the repeated ratio 4 stays, the unknown profile name stays, and
  // min_year -5 stands above max_year -10. The rate list mixes an integer with floats, and its 0
  // becomes 0.0.
  const sc::AnalysisConfig a = *load(
                                    "[analysis]\nlpr_episode_weight = 22000\ndiscount_rates = [0, 0.03, 0.05]\n"
                                    "match_ratios = [4, 4, 2]\ntariff_profile = 'no-such-profile'\n"
                                    "log_level = 'whatever'\ndisclosure_min_cell = 0\nmin_year = -5\n"
                                    "max_year = -10\n")
                                    .analysis;
  EXPECT_EQ(a.lpr_episode_weight, 22000.0);
  EXPECT_EQ(a.discount_rates, (std::vector<double>{0.0, 0.03, 0.05}));
  EXPECT_EQ(a.match_ratios, (std::vector<std::uint64_t>{4, 4, 2}));
  EXPECT_EQ(a.tariff_profile, "no-such-profile");
  EXPECT_EQ(a.log_level, "whatever");
  EXPECT_EQ(a.disclosure_min_cell, 0u);
  EXPECT_EQ(a.min_year, -5);
  // The label joins its parts with two underscores: tariff_ plus the profile name, then p plus
  // primary_max_age_dx, so unit and 4 give tariff_unit__p4.
  EXPECT_EQ(sc::analysis_variant_label(load("[analysis]\ntariff_profile = 'unit'\nprimary_max_age_dx = 4\n")),
            "tariff_unit__p4");

  // Two elements reach only the input and output directories; the third position, safe_export_dir,
  // stays unset.
  const sc::AnalysisConfig arr = *load("analysis = ['in', 'out']\n").analysis;
  EXPECT_EQ(arr.input_dir, "in");
  EXPECT_EQ(arr.output_dir, "out");
  EXPECT_FALSE(arr.safe_export_dir);

  // 29 elements fill every key; two more are dropped unread.
  const sc::AnalysisConfig full =
      *load(
           "analysis = ['i', 'o', 's', 1, false, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, [1, 2], 12, 13, [0.5], 'unit', "
           "1, 2, 3, 4, 5, 6, [false], 'log.txt', 'info', 'x', { y = 1 }]\n")
           .analysis;
  EXPECT_EQ(full.run_disclosure_check, false);
  // Counting from one, the caliper is element 15, the seed 18, the service weight 26, table1 27
  // and the log level 29. Most neighbouring numbers differ, so a key that shifts by one place
  // shows up in these checks.
  EXPECT_EQ(full.match_caliper_days, 11);
  EXPECT_EQ(full.bootstrap_seed, 13u);
  EXPECT_EQ(full.primary_service_weight, 6.0);
  // The inner array [false] is positional too. Its single element fills enabled, and the remaining
  // table1 keys take their defaults.
  EXPECT_FALSE(full.table1.enabled);
  EXPECT_EQ(full.table1.missing_label, "(missing)");
  EXPECT_EQ(full.log_level, "info");
}

TEST(Table1Section, WrittenListsReplaceTheDefaults) {
  // A partly written table changes only the keys it names. The expected value starts from the full
  // default and alters one field, so a change to another default needs no edit here.
  const sc::Table1Config only = load("[analysis.table1]\nenabled = false\ntitle = 'skipped'\n").analysis->table1;
  EXPECT_FALSE(only.enabled);
  sc::Table1Config expected = sc::table1_config_default();
  expected.enabled = false;
  EXPECT_EQ(only, expected);

  // A written list replaces the default list instead of adding to it, even when empty, and
  // duplicates stay. An empty string counts as a written value. The capitalised Enabled is
  // ignored, which leaves enabled at true.
  const sc::Table1Config t = load(
                                 "[analysis.table1]\ncontinuous_columns = []\ncategorical_columns = ['sex', 'sex']\n"
                                 "reference_group = ''\nmissing_label = ''\nEnabled = false\n")
                                 .analysis->table1;
  EXPECT_TRUE(t.enabled);
  EXPECT_TRUE(t.continuous_columns.empty());
  EXPECT_EQ(t.categorical_columns, (Strings{"sex", "sex"}));
  EXPECT_EQ(t.reference_group, "");
  EXPECT_EQ(t.missing_label, "");

  // Six positions are read: the second is the reference group, the third
  // include_missing_categorical and the sixth the categorical columns. The seventh element is
  // dropped.
  const sc::Table1Config seven =
      load("[analysis]\ntable1 = [true, 'case', false, 'NA', ['a'], ['b'], 'extra']\n").analysis->table1;
  EXPECT_EQ(seven.reference_group, "case");
  EXPECT_FALSE(seven.include_missing_categorical);
  EXPECT_EQ(seven.categorical_columns, Strings{"b"});
}

TEST(PopulationFilesSection, WrittenSectionHasItsOwnAbsentValues) {
  EXPECT_FALSE(load("").population_files);
  // Writing the default base source or an empty universe list gives the same result as leaving the
  // key out.
  expect_same({"[population_files]\n", "population_files = []\n",
               "[population_files]\nbase_source = 'population_files'\n",
               "[population_files]\nuniverse_populations = []\n"});
  EXPECT_EQ(*load("[population_files]\n").population_files, sc::PopulationFilesConfig{});

  // The enumeration reads the same as a string, as a one-key table and as the first array element.
  // The check below pins the shared result to Disabled, since equal texts alone could all be wrong
  // together.
  expect_same({"[population_files]\nbase_source = 'disabled'\n",
               "[population_files]\nbase_source = { disabled = {} }\n", "population_files = ['disabled']\n"});
  EXPECT_EQ(load("population_files = ['disabled']\n").population_files->base_source,
            sc::PopulationBaseSource::Disabled);

  // The fifth element is population4, the ninth the statistics year, the eleventh the universe
  // list and the twelfth the relation flag. The year is 2147483647, the largest signed 32-bit
  // value.
  const sc::PopulationFilesConfig p =
      *load(
           "population_files = ['disabled', 'p1', 'p2', 'p3', 'p4', 'r2', 'r4', 'stats.csv', 2147483647, "
           "'mode', ['a', 'a'], true, 13, 'fourteen']\n")
           .population_files;
  EXPECT_EQ(p.population4, "p4");
  EXPECT_EQ(p.public_stats_year, 2147483647);
  EXPECT_EQ(p.universe_populations, (Strings{"a", "a"}));
  EXPECT_TRUE(p.include_relation_ids);
}

TEST(CohortSection, ScalarsFromTheSectionDefaultRegistersUnset) {
  // Unlike components, an empty cohort table equals an absent one. The subtable [cohort.BEF] is an
  // unknown key because of its capitals, so bef stays unset and its path is never read.
  expect_same({"", "[cohort]\n", "cohort = []\n", "cohort = 1979-05-27\n",
               "[cohort]\nbaseline_year = 1\n[cohort.BEF]\nsource_path = 'ignored'\n[cohort.extra]\nx = 1\n"});

  // The minimum age 7 above the maximum 2 is kept, as reading does not compare the two. The empty
  // exposure definition replaces the default, while the unwritten severity threshold keeps it.
  const sc::CohortConfig c = load(
                                 "[cohort]\nrequire_full_baseline = false\nage_at_dx_min = 7\n"
                                 "age_at_dx_max = 2\nbaseline_years = 255\nexposure_definition = ''\n")
                                 .cohort;
  EXPECT_FALSE(c.require_full_baseline);
  EXPECT_EQ(c.age_at_dx_min, 7);
  EXPECT_EQ(c.age_at_dx_max, 2);
  EXPECT_EQ(c.baseline_years, 255);
  EXPECT_EQ(c.exposure_definition, "");
  EXPECT_EQ(c.severity_threshold, "moderate");

  // The six scalars come before the registers in array order, so an array of six leaves every
  // register unset. The fifth element, 3, is the number of baseline years.
  const sc::CohortConfig arr = load("cohort = ['x', 'y', 1, 2, 3, false]\n").cohort;
  EXPECT_EQ(arr.exposure_definition, "x");
  EXPECT_EQ(arr.baseline_years, 3);
  EXPECT_FALSE(arr.bef);

  // Elements 7 to 14 are the eight registers, each an array of its own with the source path first
  // and the format second. Element 11 is dodsaasg and gives s2; the fifteenth is dropped.
  const sc::CohortConfig fifteen = load(
                                       "cohort = ['x', 'y', 1, 2, 3, false, ['b'], ['v'], ['d'], ['s1'], ['s2'], "
                                       "['a', 'parquet'], ['u'], ['m', 'csv'], 'ignored']\n")
                                       .cohort;
  // Stops the test before the dereferences below if a register is missing.
  ASSERT_TRUE(fifteen.bef && fifteen.vnds && fifteen.dod && fifteen.dodsaars && fifteen.dodsaasg && fifteen.akm &&
              fifteen.uddf && fifteen.mfr);
  EXPECT_EQ(fifteen.akm->source_format, sc::BackgroundRegisterSourceFormat::Parquet);
  EXPECT_EQ(fifteen.mfr->source_format, sc::BackgroundRegisterSourceFormat::Csv);
  EXPECT_EQ(fifteen.dodsaasg->source_path, "s2");
}

TEST(RegisterSections, AbsentKeysAndArrayForm) {
  // Left out, the format of bef, vnds and dod is Sas7bdat. The akm and uddf registers use a
  // separate enumeration, BackgroundRegisterSourceFormat, so the two format types cannot be
  // swapped in these checks.
  const sc::CohortConfig c = load(
                                 "[cohort.bef]\nsource_path = 'bef/*.sas7bdat'\n"
                                 "[cohort.vnds]\nsource_path = 'v'\n"
                                 "[cohort.dod]\nsource_path = 'd'\n"
                                 "[cohort.akm]\nsource_path = 'a'\nsource_format = 'parquet'\n"
                                 "[cohort.uddf]\nsource_path = ''\nsource_format = { csv = {} }\n")
                                 .cohort;
  EXPECT_EQ(*c.bef, (sc::BefConfig{"bef/*.sas7bdat", sc::RegisterSourceFormat::Sas7bdat, std::nullopt, false, true}));
  EXPECT_EQ(*c.vnds, (sc::VndsConfig{"v", sc::RegisterSourceFormat::Sas7bdat, {}, {}, false}));
  EXPECT_EQ(c.dod->source_format, sc::RegisterSourceFormat::Sas7bdat);
  EXPECT_EQ(c.akm->source_format, sc::BackgroundRegisterSourceFormat::Parquet);
  EXPECT_EQ(c.uddf->source_path, "");
  EXPECT_EQ(c.uddf->source_format, sc::BackgroundRegisterSourceFormat::Csv);
  EXPECT_FALSE(c.mfr || c.dodsaars);

  // The reference date is held as text and is not parsed as a date here, so a string that is no
  // date is kept.
  const sc::BefConfig bef = *load("[cohort.bef]\nsource_path = 'p'\nreference_date = 'not a date'\n").cohort.bef;
  EXPECT_EQ(bef.reference_date, "not a date");

  // Writing sas7bdat, the default, changes nothing; a third element is dropped, and Source_Format
  // with capitals is not read, so its csv has no effect.
  expect_same({"[cohort]\ndod = ['p']\n", "[cohort]\ndod = ['p', 'sas7bdat', 'dropped']\n",
               "[cohort.dod]\nsource_path = 'p'\nSource_Format = 'csv'\n"});
  const sc::BefConfig two = *load("[cohort]\nbef = ['p', 'csv']\n").cohort.bef;
  EXPECT_EQ(two, (sc::BefConfig{"p", sc::RegisterSourceFormat::Csv, std::nullopt, false, true}));
  // The third element is the list of immigration codes, kept with its duplicate, and the fifth is
  // allow_reentry. The empty fourth list holds a place so that true lands on the flag.
  const sc::VndsConfig v = *load("[cohort]\nvnds = ['p', 'csv', ['I', 'I'], [], true]\n").cohort.vnds;
  EXPECT_EQ(v.immigration_codes, (Strings{"I", "I"}));
  EXPECT_TRUE(v.allow_reentry);
}

TEST(MissingnessAndOutcomes, WrittenTablesTakeTheSectionDefault) {
  // Both tables give the same values whether absent, empty or replaced by a date. Components with
  // a capital and winsorise with an s are unknown keys, so the default list and the default
  // winsorizing remain.
  expect_same({"", "[outcomes]\n[missingness]\n", "outcomes = []\nmissingness = []\n",
               "outcomes = 1979-05-27\nmissingness = 1979-05-27\n", "[outcomes]\nComponents = []\nwinsorise = 1\n"});

  // An explicit empty component list clears the default, which has six entries as the size check
  // further down shows. The winsorize table is not written and keeps false and 0.99.
  const sc::PipelineConfig c = load(
      "[missingness]\ncoverage_gaps = 'anything at all'\n"
      "municipal_services_available_from = 2147483647\n"
      "[outcomes]\ncomponents = []\n");
  EXPECT_EQ(c.missingness.coverage_gaps, "anything at all");
  EXPECT_EQ(c.missingness.parent_missing_strategy, "category");
  EXPECT_TRUE(c.missingness.allow_partial_history);
  EXPECT_EQ(c.missingness.municipal_services_available_from, 2147483647);
  EXPECT_TRUE(c.outcomes.components.empty());
  EXPECT_EQ(c.outcomes.winsorize, (sc::WinsorizeConfig{false, 0.99}));

  // The header for the subtable creates outcomes implicitly, and the component list still takes
  // its default. The integer 1 is read as 1.0.
  const sc::PipelineConfig w = load("[outcomes.winsorize]\nenabled = true\np = 1\n");
  EXPECT_EQ(w.outcomes.winsorize, (sc::WinsorizeConfig{true, 1.0}));
  EXPECT_EQ(w.outcomes.components.size(), 6u);

  // Arrays nest: the outer one gives components then winsorize, the inner one gives enabled then
  // p. Surplus elements are dropped at the inner level too.
  const sc::OutcomesConfig arr = load("outcomes = [[], [true, 0.95, 'dropped']]\n").outcomes;
  EXPECT_TRUE(arr.components.empty());
  EXPECT_EQ(arr.winsorize, (sc::WinsorizeConfig{true, 0.95}));

  const sc::MissingnessConfig m = load("missingness = ['x']\n").missingness;
  EXPECT_EQ(m.parent_missing_strategy, "x");
  EXPECT_EQ(m.covariate_missing_strategy, "indicator");
}

TEST(ComponentsSection, WrittenTableTurnsTheFollowUpFilterOff) {
  EXPECT_TRUE(load("").components.follow_up_filter);
  // Any written form of the section gives the same result, with the filter off. Only the exact key
  // follow_up_filter can turn it on again; the capitalised spelling is ignored.
  expect_same({"[components]\n", "components = []\n", "components = 1979-05-27\n",
               "[components]\nFollow_Up_Filter = true\navailability_overrides = []\n"});
  EXPECT_FALSE(load("[components]\n").components.follow_up_filter);

  // The forms can be mixed: the outer array places the table in first position, prescriptions, and
  // the table inside is read by key name.
  const sc::ComponentsConfig c = load("components = [{ source_path = 'p' }]\n").components;
  ASSERT_TRUE(c.prescriptions);
  EXPECT_EQ(c.prescriptions->source_path, "p");
  EXPECT_FALSE(c.follow_up_filter || c.lpr);

  // The first five elements are the cost sources and the proxy, and the sixth is the filter. The
  // empty array in fifth place makes the proxy present with its default values, not absent.
  const sc::ComponentsConfig eight =
      load("components = [['p'], ['a', 'b', 'c', 'd', 'e'], ['h'], ['s'], [], true, [], 'eighth']\n").components;
  EXPECT_TRUE(eight.prescriptions && eight.lpr && eight.hospital_drugs && eight.primary_sector);
  EXPECT_EQ(eight.proxy, sc::ProxyConfig{});
  EXPECT_TRUE(eight.follow_up_filter);
}

TEST(ComponentsSection, AvailabilityOverrides) {
  // Each double-bracket header adds one entry, in file order. Two entries for the same component
  // and metric are both kept, not merged, and an end year before the start year stands.
  const sc::ComponentsConfig c =
      load(
          "[[components.availability_overrides]]\ncomponent = 'lpr'\nmetric = 'contacts'\nstart_year = 2010\n"
          "end_year = 2005\nnote = 'ignored'\n"
          "[[components.availability_overrides]]\ncomponent = 'lpr'\nmetric = 'contacts'\nstart_year = -5\n"
          "end_year = 2012\n")
          .components;
  ASSERT_EQ(c.availability_overrides.size(), 2u);
  EXPECT_EQ(c.availability_overrides[0], (sc::ComponentAvailabilityOverride{"lpr", "contacts", 2010, 2005}));
  EXPECT_EQ(c.availability_overrides[1].start_year, -5);
  // Writing only the overrides still creates the components table, so the filter goes off here as
  // well.
  EXPECT_FALSE(c.follow_up_filter);

  const sc::ComponentsConfig arr =
      load("[components]\navailability_overrides = [['lpr', 'contacts', 2010, 2012, 'x']]\n").components;
  EXPECT_EQ(arr.availability_overrides,
            (std::vector<sc::ComponentAvailabilityOverride>{{"lpr", "contacts", 2010, 2012}}));
}

TEST(CostSourceSections, AbsentKeysAndArrayForm) {
  // An empty source path is kept as a written value. The format of the lookup stays unset although
  // both the lookup path and the source format are given: it is not copied from the source format.
  const sc::ComponentsConfig c = load(
                                     "[components.prescriptions]\nsource_path = ''\n"
                                     "[components.primary_sector]\nsssy_path = 's'\n"
                                     "[components.hospital_drugs]\nsource_path = 'h'\nsource_format = 'csv'\n"
                                     "lookup_path = 'l'\n")
                                     .components;
  EXPECT_EQ(*c.prescriptions, (sc::PrescriptionComponentConfig{"", sc::RegisterSourceFormat::Sas7bdat, {}, false}));
  EXPECT_EQ(*c.primary_sector, (sc::PrimarySectorComponentConfig{"s", std::nullopt, std::nullopt, true,
                                                                 sc::RegisterSourceFormat::Sas7bdat}));
  EXPECT_EQ(c.hospital_drugs->lookup_path, "l");
  EXPECT_FALSE(c.hospital_drugs->lookup_format);

  EXPECT_EQ(load("[components.prescriptions]\nsource_path = 'p'\natc_levels = [1, 3, 3]\n")
                .components.prescriptions->atc_levels,
            (std::vector<std::uint8_t>{1, 3, 3}));
  // An empty level list equals an omitted one, and the table and array forms agree.
  expect_same({"[components.prescriptions]\nsource_path = 'p'\n", "[components]\nprescriptions = ['p']\n",
               "[components.prescriptions]\nsource_path = 'p'\natc_levels = []\n"});
  const sc::HospitalDrugsComponentConfig h =
      *load("[components]\nhospital_drugs = ['p', 'csv', 'l', 'csv', 'extra']\n").components.hospital_drugs;
  EXPECT_EQ(h,
            (sc::HospitalDrugsComponentConfig{"p", sc::RegisterSourceFormat::Csv, "l", sc::RegisterSourceFormat::Csv}));
}

TEST(LprSection, RequiredPathsAndDefaults) {
  // The text ends inside the [components.lpr] table with a line break, so the second case below
  // can append more keys to the same table. An added header would end it.
  const char* paths =
      "[components.lpr]\nlpr2_admissions_path = 'a'\nlpr2_visits_path = 'v'\nlpr3_kontakter_path = 'k'\n"
      "lpr3_kontakt_path = 'c'\n";
  sc::LprComponentConfig expected;
  expected.lpr2_admissions_path = "a";
  expected.lpr2_visits_path = "v";
  expected.lpr3_kontakter_path = "k";
  expected.lpr3_kontakt_path = "c";
  EXPECT_EQ(*load(paths).components.lpr, expected);
  // The misspelt stitch_window_hour is skipped, so the window stays -6. Zero partitions and the
  // negative window are stored as given, and the integer 5 becomes 5.0.
  const sc::LprComponentConfig more =
      *load(std::string(paths) +
            "stitch_window_hours = -6\nelective_threshold = 5\nstitch_partitions = 0\n"
            "department_field = 'Referring'\nacute_codes = []\nstitch_window_hour = 1\n")
           .components.lpr;
  EXPECT_EQ(more.stitch_window_hours, -6);
  EXPECT_EQ(more.elective_threshold, 5.0);
  EXPECT_EQ(more.stitch_partitions, 0u);
  EXPECT_EQ(more.department_field, "Referring");
  EXPECT_FALSE(more.acute_threshold);

  // Array order differs from the list of paths above: lpr2_diagnoses_path, which the table form
  // could omit, holds third place. An array therefore needs five elements to reach
  // lpr3_kontakt_path.
  const sc::LprComponentConfig five = *load("[components]\nlpr = ['a', 'b', 'c', 'd', 'e']\n").components.lpr;
  EXPECT_EQ(five.lpr2_diagnoses_path, "c");
  EXPECT_EQ(five.lpr3_kontakt_path, "e");
  EXPECT_FALSE(five.lpr3_diagnoser_path);
}

TEST(ProxySection, WeightTablesAreAllOrNothing) {
  const sc::ProxyConfig defaults{};
  // An empty table, an empty array, a date and an unknown key all give a present proxy section
  // with its default values.
  expect_same({"[components.proxy]\n", "[components]\nproxy = []\n", "[components]\nproxy = 1979-05-27\n",
               "[components.proxy]\nunlisted = 1\n"});
  EXPECT_EQ(*load("[components.proxy]\n").components.proxy, defaults);

  const sc::ProxyConfig on = *load("[components.proxy]\nenabled = true\n").components.proxy;
  EXPECT_TRUE(on.enabled);
  EXPECT_FALSE(on.include_raw_metrics);
  // The weight tables are not written here, so each of the three comes whole from its defaults.
  EXPECT_EQ(on.lpr_weights, (sc::LprProxyWeights{3.0, 1.5, 1.0, 1.0, 1.0, 1.0, 0.5, 0.0}));
  EXPECT_EQ(on.lmdb_weights, (sc::LmdbProxyWeights{1.0, 0.25, 0.0}));
  EXPECT_EQ(on.primary_sector_weights, (sc::PrimarySectorProxyWeights{1.0, 0.5}));

  // The third element is itself an array of eight weights, whose ninth number is dropped. The lmdb
  // weights are beyond the end of the outer array and keep their defaults.
  const sc::ProxyConfig arr =
      *load("[components]\nproxy = [true, false, [1, 1, 1, 1, 1, 1, 1, 1, 9]]\n").components.proxy;
  EXPECT_EQ(arr.lpr_weights, (sc::LprProxyWeights{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(arr.lmdb_weights, defaults.lmdb_weights);

  // Each written weight table lists all of its weights, two and three here. Zero and negative
  // weights are stored unchanged, and creating the proxy through its subtables leaves enabled at
  // false.
  const sc::ProxyConfig w = *load(
                                 "[components.proxy.primary_sector_weights]\ncontacts = 2\nservices = -1\n"
                                 "[components.proxy.lmdb_weights]\ndispenses = 0\natc_distinct = 0\nvolume = 0\n")
                                 .components.proxy;
  EXPECT_EQ(w.primary_sector_weights, (sc::PrimarySectorProxyWeights{2.0, -1.0}));
  EXPECT_EQ(w.lmdb_weights, (sc::LmdbProxyWeights{0, 0, 0}));
  EXPECT_FALSE(w.enabled);
}

TEST(ModelsSection, WrittenTableDiffersFromAbsentInFiveValues) {
  const sc::ModelsConfig absent = load("").models;
  EXPECT_EQ(absent, sc::default_models_section());
  // Writing [models], even with no keys, makes the selection source and metric empty and the
  // interaction threshold, metric and group size zero or empty. Values outside those named below
  // still come from the section default, so the expected value starts from it.
  const sc::ModelsConfig empty = load("[models]\n").models;
  sc::ModelsConfig expected = sc::default_models_section();
  expected.model_selection_source = "";
  expected.model_selection_metric = "";
  expected.auto_interaction = sc::AutoInteractionConfig{false, 0.0, "", 0};
  EXPECT_EQ(empty, expected);
  // The interaction settings are flat keys under [models], so a [models.interaction] table is
  // unknown. The plural, singular and capitalised near misses are skipped as well.
  expect_same({"[models]\n", "models = 1979-05-27\n", "[models]\nnotes = 1\nPrimary = 'tweedie'\n",
               "[models]\ninclude_exposed_age_interactions = true\ninclude_exposed_severity_interaction = true\n"
               "Auto_Interactions = true\n[models.interaction]\nx = 1\n",
               "[models]\ninteraction_error_metric = ''\n"});

  const sc::ModelsConfig autoi = load("[models]\nauto_interactions = true\n").models;
  EXPECT_EQ(autoi.auto_interaction, (sc::AutoInteractionConfig{true, 0.0, "", 0}));

  // The interaction keys may stand anywhere among the others.
  expect_same({"[models]\ncv_folds = 3\ninclude_exposed_age_interaction = true\ninteraction_error_threshold = 1\n",
               "[models]\ninteraction_error_threshold = 1.0\ncv_folds = 3\ninclude_exposed_age_interaction = true\n",
               "models = { include_exposed_age_interaction = true, cv_folds = 3, interaction_error_threshold = 1 }\n"});
  // The flat keys fill two structures: the age switch goes to interaction, the threshold and group
  // size to auto_interaction. The group size is 2^63 - 1, the largest TOML integer, and must not
  // be cut.
  const sc::ModelsConfig inter =
      load(
          "[models]\ninclude_exposed_age_interaction = true\ninteraction_error_threshold = 1\n"
          "interaction_min_group_size = 9223372036854775807\n")
          .models;
  EXPECT_TRUE(inter.interaction.include_exposed_age_interaction);
  EXPECT_EQ(inter.auto_interaction.interaction_error_threshold, 1.0);
  EXPECT_EQ(inter.auto_interaction.interaction_min_group_size, 9223372036854775807u);
}

TEST(ModelsSection, SubTablesAndLists) {
  // Empty lists and the empty cluster string replace the defaults, and repeated age bands stay.
  // The regularization table is not written and keeps its default.
  const sc::ModelsConfig m = load(
                                 "[models]\ncandidates = []\ncalibration_groups = []\n"
                                 "calibration_age_bands = ['0-4', '0-4']\ncluster = ''\ntweedie_powers = [1, 2]\n"
                                 "[models.per_component]\nenabled = true\n")
                                 .models;
  EXPECT_TRUE(m.candidates.empty());
  EXPECT_TRUE(m.calibration_groups.empty());
  EXPECT_EQ(m.calibration_age_bands, (Strings{"0-4", "0-4"}));
  EXPECT_EQ(m.cluster, "");
  EXPECT_EQ(m.tweedie_powers, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(m.per_component, (sc::PerComponentConfig{true, 0}));
  EXPECT_EQ(m.regularization, sc::RegularizationConfig{});

  // The second per_component value is 10 only while per_component itself is not written. Once it
  // is written in any form, even as an empty array or a date, a missing second value becomes 0.
  EXPECT_EQ(load("[models]\n").models.per_component, (sc::PerComponentConfig{false, 10}));
  EXPECT_EQ(load("[models]\nper_component = [true]\n").models.per_component, (sc::PerComponentConfig{true, 0}));
  EXPECT_EQ(load("[models]\nper_component = []\n").models.per_component, (sc::PerComponentConfig{false, 0}));
  EXPECT_EQ(load("[models]\nper_component = 1979-05-27\n").models.per_component, (sc::PerComponentConfig{false, 0}));
  EXPECT_EQ(load("[models]\nregularization = ['ridge', 1, 0.5, false, 'extra']\n").models.regularization,
            (sc::RegularizationConfig{"ridge", 1.0, 0.5, false}));
}

TEST(ReportSection, ExportScreeningDependsOnWhetherItsTableIsWritten) {
  expect_same({"", "[report]\n", "report = []\n", "report = 1979-05-27\n", "[report]\ninclude_table = false\n"});

  // With dst_export not written, screening stays enabled even though the report table is written.
  const sc::ReportConfig only_dir = load("[report]\noutput_dir = 'out'\n").report;
  EXPECT_EQ(only_dir.output_dir, "out");
  EXPECT_TRUE(only_dir.dst_export.enabled);

  // Writing the table without its enabled key turns screening off but leaves the other values at
  // their defaults, so the expected value is the default with one field changed. The same holds
  // for an empty array and a date.
  sc::DstExportConfig off = sc::dst_export_config_default();
  off.enabled = false;
  EXPECT_EQ(load("[report.dst_export]\n").report.dst_export, off);
  EXPECT_EQ(load("[report]\ndst_export = []\n").report.dst_export, off);
  EXPECT_EQ(load("[report]\ndst_export = 1979-05-27\n").report.dst_export, off);
  EXPECT_TRUE(load("[report]\ndst_export = [true]\n").report.dst_export.enabled);
  // Setting limits does not switch screening on; enabled has to be written as well. The directory
  // still comes from the default.
  const sc::DstExportConfig d = load("[report.dst_export]\nmin_cell_count = 10\nmax_parse_mb = 3\n").report.dst_export;
  EXPECT_FALSE(d.enabled);
  EXPECT_EQ(d.min_cell_count, 10u);
  EXPECT_EQ(d.max_parse_mb, 3.0);
  EXPECT_EQ(d.output_dir, "handoff/dst");

  EXPECT_TRUE(load("[report]\nformats = []\n").report.formats.empty());
  // String and table forms of the enumeration may be mixed in one list. Order is kept and the
  // second md is not removed.
  EXPECT_EQ(load("[report]\nformats = ['md', 'csv', { md = {} }]\n").report.formats,
            (std::vector<sc::ReportFormat>{sc::ReportFormat::Md, sc::ReportFormat::Csv, sc::ReportFormat::Md}));

  // Zero iterations is kept as written, and the second value stays unset until it is given, as 7
  // is in the array below.
  const sc::ReportConfig b = load("[report.descriptive_bootstrap]\niterations = 0\n").report;
  EXPECT_EQ(b.descriptive_bootstrap, (sc::DescriptiveBootstrapConfig{0, std::nullopt}));
  EXPECT_EQ(load("[report]\ndescriptive_bootstrap = [100, 7, 'extra']\n").report.descriptive_bootstrap,
            (sc::DescriptiveBootstrapConfig{100, 7}));
}

TEST(TypstSection, RequiredKeysAndFullArrayForm) {
  const sc::TypstConfig t = *load("[report.typst]\nenabled = false\ntemplate_path = 't.typ'\n").report.typst;
  sc::TypstConfig expected;
  expected.template_path = "t.typ";
  EXPECT_EQ(t, expected);

  // The empty font list is a written value: the optional is present and holds no entries, which
  // differs from leaving the key out. The inputs table sets one path and leaves the rest at their
  // defaults.
  const sc::TypstConfig more = *load(
                                    "[report.typst]\nenabled = true\ntemplate_path = 't'\nsnapshot_year = -1\n"
                                    "font_paths = []\n[report.typst.inputs]\nlove_plot = 'l.csv'\n")
                                    .report.typst;
  EXPECT_EQ(more.snapshot_year, -1);
  ASSERT_TRUE(more.font_paths);
  EXPECT_TRUE(more.font_paths->empty());
  ASSERT_TRUE(more.inputs);
  sc::TypstInputConfig love;
  love.love_plot = "l.csv";
  EXPECT_EQ(*more.inputs, love);
  EXPECT_EQ(*load("[report.typst]\nenabled = true\ntemplate_path = 't'\ninputs = {}\n").report.typst->inputs,
            sc::TypstInputConfig{});

  // Eight positions are read and the ninth is dropped. The seventh is the font list and the eighth
  // the inputs array, whose sixth element is component_gaps.
  const sc::TypstConfig arr =
      *load("[report]\ntypst = [true, 't', 'o', 'c', 2020, 'r', ['f'], ['1', '2', '3', '4', '5', '6', '7'], 'ninth']\n")
           .report.typst;
  EXPECT_EQ(arr.output_path, "o");
  EXPECT_EQ(arr.snapshot_year, 2020);
  EXPECT_EQ(arr.font_paths, Strings{"f"});
  EXPECT_EQ(arr.inputs->component_gaps, "6");
}

}  // namespace
