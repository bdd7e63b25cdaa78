// Every kind of reading error, as TOML snippets with the exact message and key path they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "study_config/loader.hpp"

namespace sc = study_config;

namespace {

// One document that must be refused, with the error it must give. The first two members are bare
// pointers, so a case owns no text: string literals live for the whole run, but a text put
// together at run time must sit in a named variable that outlives the call to expect_cases.
struct Case {
  const char* toml;
  // The whole message is compared, so quoting, list order and element counts are part of what
  // callers see. A change of wording in the reader has to be repeated here.
  const char* message;
  // The path runs from the outermost table inwards. It holds no array index, so the bad second
  // element of `base_paths = ['a', true]` gives just {"base_paths"}. A missing or unknown field is
  // named in the message, and the path then stops at the table concerned. The path is empty when
  // the text could not be parsed in the first place.
  std::vector<std::string> keys;
};

// The tail of the unknown-field message for [analysis]. The order of the keys is part of the
// compared text and is not alphabetical, so a key added to the section must be put here at the
// place where the reader lists it. The pieces are joined by the compiler; the space closing a
// piece keeps ", " whole across the break.
const char* const kAnalysisKeys =
    "expected one of `input_dir`, `output_dir`, `safe_export_dir`, `disclosure_min_cell`, "
    "`run_disclosure_check`, `top_n_atc`, `min_year`, `max_year`, `primary_max_age_dx`, "
    "`expanded_max_age_dx`, `exposure_start_year`, `exposure_end_year`, `cumulative_entry_end_year`, "
    "`follow_up_years`, `match_caliper_days`, `match_ratios`, `bootstrap_iter`, `bootstrap_seed`, "
    "`discount_rates`, `tariff_profile`, `lpr_episode_weight`, `lpr_contact_weight`, "
    "`lmdb_dispense_weight`, `lmdb_package_weight`, `primary_contact_weight`, `primary_service_weight`, "
    "`table1`, `log_file`, `log_level`";

// The same tail for [population_files]. The numbered populations are spelled without an
// underscore, which is why `population_1` is refused further down.
const char* const kPopulationKeys =
    "expected one of `base_source`, `population1`, `population2`, `population3`, `population4`, "
    "`relation_pop2`, `relation_pop4`, `public_stats_csv`, `public_stats_year`, `universe_mode`, "
    "`universe_populations`, `include_relation_ids`";

// The result is a temporary string. Callers store it in a local variable before taking c_str(),
// because a pointer into the temporary would dangle as soon as the statement that made it ends.
std::string unknown_analysis(const std::string& key) { return "unknown field `" + key + "`, " + kAnalysisKeys; }
std::string unknown_population(const std::string& key) { return "unknown field `" + key + "`, " + kPopulationKeys; }

// Runs a table of failing documents. The ASSERT in the loop leaves only this function: if a
// document is accepted by mistake, the cases after it in the same table are skipped, while the
// calling test carries on. A wrong message or path is only an EXPECT, so later cases still run.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Failures in this loop are reported at the same few source lines whichever case caused them,
    // so the trace adds the TOML text that tells the cases apart.
    SCOPED_TRACE(c.toml);
    auto r = sc::parse_pipeline_config_toml(c.toml);
    // Must stop here on success, since the lines below read the error, and a result that holds a
    // value has none.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().keys, c.keys);
    // Only the presence of a position is checked, and that includes errors about a field that is
    // not there at all. What the position covers is checked once, at the end of
    // IntegersBeyondSigned64Bits.
    EXPECT_TRUE(r.error().span.has_value());
  }
}

// These errors arise while the text is parsed, before any section is read. That is why the key
// path is empty even when the fault lies inside a named section such as [study], and why keys that
// would otherwise be ignored can fail too.
TEST(ReaderErrors, ParserErrors) {
  // Three ways to define something twice are covered: a repeated key, a table header opened again,
  // and a header for a table already written inline. In the last one `bef = { ... }` is closed by
  // its brace, so [cohort.bef] cannot add to it. For floats the limit is that of a double, about
  // 1.8e308, so -2.5e308 is already too large.
  expect_cases({
      {"a = 1\na = 2\n", "duplicate key", {}},
      {"[study]\nname = 'a'\n[study]\nprice_year = 1\n", "duplicate key", {}},
      {"[study]\nname = 'a'\nname = 'b'\n", "duplicate key", {}},
      {"[cohort]\nbef = { source_path = 'x' }\n[cohort.bef]\n", "duplicate key", {}},
      // Literals beyond every 128-bit integer and beyond the float range, under ignored keys too.
      {"[orchestrator]\nx = 999999999999999999999999999999999999999999\n", "integer number overflowed", {}},
      {"unknown = [1, -999999999999999999999999999999999999999999]\n", "integer number overflowed", {}},
      {"x = 1e400\n", "floating-point number overflowed", {}},
      {"x = { y = [-2.5e308] }\n", "floating-point number overflowed", {}},
  });
}

// Integers the parser cannot hold in 64 signed bits are still values: unsigned 64-bit keys and
// floats take those up to 18446744073709551615, other integer keys refuse them as out of range,
// and beyond that (within 128 bits) every number key refuses them as of the wrong kind.
TEST(ReaderErrors, IntegersBeyondSigned64Bits) {
  // The literals sit just past each limit. 9223372036854775808 is 2^63: it still fits 64 unsigned
  // bits, so for a u8 it is a bad value. 18446744073709551616 is 2^64 and is described as i128, as
  // is -2^63 - 1 on the negative side. 2^127 no longer fits i128 and becomes u128. The [models]
  // row shows that an unknown key there is refused for such a number, with only the section in the
  // path.
  expect_cases({
      {"[cohort]\nbaseline_years = 9223372036854775808\n",
       "invalid value: integer `9223372036854775808`, expected u8",
       {"cohort", "baseline_years"}},
      {"[study]\nprice_year = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as i128, expected i32",
       {"study", "price_year"}},
      {"[analysis]\nmin_year = -9223372036854775809\n",
       "invalid type: integer `-9223372036854775809` as i128, expected i32",
       {"analysis", "min_year"}},
      {"[analysis]\nbootstrap_seed = 170141183460469231731687303715884105728\n",
       "invalid type: integer `170141183460469231731687303715884105728` as u128, expected u64",
       {"analysis", "bootstrap_seed"}},
      {"[models]\nbig = 18446744073709551616\n",
       "invalid type: integer `18446744073709551616` as i128, expected any value",
       {"models"}},
  });

  // The accepting side of the same limits. Numbers wider than 64 bits pass under ignored keys,
  // both at the root and in [cohort], where `notes` holds the very 2^64 that [models] refuses
  // above. 0xFFFF_FFFF_FFFF_FFFF is 18446744073709551615, the largest unsigned 64-bit value, and
  // `p` is a float written as an integer above 2^63.
  auto r = sc::parse_pipeline_config_toml(
      "ignored = [18446744073709551615, -9223372036854775809, 0x1_0000_0000_0000_0000]\n"
      "[orchestrator]\nprematch_retry_backoff_ms = 0xFFFF_FFFF_FFFF_FFFF\n"
      "[models]\ninteraction_min_group_size = 18446744073709551615\n"
      "[outcomes.winsorize]\nenabled = true\np = 10000000000000000000\n"
      "[cohort]\nnotes = 18446744073709551616\n");
  // The values below are read through r, so a refused document must end the test here. The
  // streamed text then shows which key was refused.
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->orchestrator->prematch_retry_backoff_ms, 18446744073709551615u);
  // The key is written directly under [models] but lands in the nested auto_interaction group. The
  // TOML layout and the C++ layout differ at this point.
  EXPECT_EQ(r->models.auto_interaction.interaction_min_group_size, 18446744073709551615u);
  // 10^19 can be held exactly by a double, so turning the integer into a float loses nothing here.
  EXPECT_DOUBLE_EQ(r->outcomes.winsorize.p, 1e19);

  // The error points at the literal as written.
  const std::string doc = "[cohort]\nage_at_dx_min = 9223372036854775808\n";
  // The document is kept in a named string because the span is used below to cut the literal back
  // out of the same text.
  auto e = sc::parse_pipeline_config_toml(doc);
  ASSERT_FALSE(e);
  ASSERT_TRUE(e.error().span);
  // The span is half open and counts from the start of the document. "[cohort]" with its line feed
  // takes 9 characters and "age_at_dx_min = " takes 16, so the literal begins at 25; it has 19
  // digits, so the end is 44. A span covering the key or the whole line would fail here.
  EXPECT_EQ(doc.substr(e.error().span->begin, e.error().span->end - e.error().span->begin), "9223372036854775808");
}

// Two families of message recur in this and the following tests. "invalid type" means the wrong
// kind of value, such as 2.5 for a whole number, while "invalid value" means the right kind
// outside its range, such as -3 for an unsigned one. A section may also be written as an array,
// whose elements are taken by position.
TEST(ReaderErrors, RootAndOrchestrator) {
  // With `orchestrator = [1]` the 1 goes to the first field, a boolean, and the path stays at the
  // section because a position has no key. `[[orchestrator]]` is an array holding one table, so
  // that table meets the same boolean. In the last two rows both values are wrong:
  // analysis_max_retries sorts before prematch_max_retries, so -2 is reported, and `analysis`
  // sorts before `study`, so "y" is.
  expect_cases({
      {"orchestrator = 5", "invalid type: integer `5`, expected struct OrchestratorConfig", {"orchestrator"}},
      {"study = 5", "invalid type: integer `5`, expected struct StudyConfig", {"study"}},
      {"base_path = 1", "invalid type: integer `1`, expected a string", {"base_path"}},
      {"base_paths = 'x'", "invalid type: string \"x\", expected a sequence", {"base_paths"}},
      {"base_paths = ['a', true]", "invalid type: boolean `true`, expected a string", {"base_paths"}},
      {"[orchestrator]\nresume_prematch_stage = 1",
       "invalid type: integer `1`, expected a boolean",
       {"orchestrator", "resume_prematch_stage"}},
      {"[orchestrator]\nprematch_max_retries = -3",
       "invalid value: integer `-3`, expected usize",
       {"orchestrator", "prematch_max_retries"}},
      {"[orchestrator]\nprematch_max_retries = 2.5",
       "invalid type: floating point `2.5`, expected usize",
       {"orchestrator", "prematch_max_retries"}},
      {"[orchestrator]\nanalysis_retry_backoff_ms = [500]",
       "invalid type: sequence, expected u64",
       {"orchestrator", "analysis_retry_backoff_ms"}},
      {"[orchestrator]\nanalysis_retry_backoff_ms = -5",
       "invalid value: integer `-5`, expected u64",
       {"orchestrator", "analysis_retry_backoff_ms"}},
      {"orchestrator = [1]", "invalid type: integer `1`, expected a boolean", {"orchestrator"}},
      {"[[orchestrator]]\n", "invalid type: map, expected a boolean", {"orchestrator"}},
      // Keys are read in ascending byte order, whatever their order in the file.
      {"[orchestrator]\nprematch_max_retries = -1\nanalysis_max_retries = -2",
       "invalid value: integer `-2`, expected usize",
       {"orchestrator", "analysis_max_retries"}},
      {"[study]\nprice_year = 'x'\n[analysis]\nmin_year = 'y'",
       "invalid type: string \"y\", expected i32",
       {"analysis", "min_year"}},
  });
}

// How the value found is written in a message. A section given a scalar is always a type error, so
// `study` serves to show each kind. Integers come out in decimal without separators, so 0x1F is 31
// and -1_000 is -1000. Floats come out without an exponent and with a fraction, so 1e20 ends in
// ".0" and 1.5e-7 is 0.00000015; the sign of -0.0 is kept.
TEST(ReaderErrors, FoundValueDescriptions) {
  expect_cases({
      {"study = 2.0", "invalid type: floating point `2.0`, expected struct StudyConfig", {"study"}},
      {"study = 1e20",
       "invalid type: floating point `100000000000000000000.0`, expected struct StudyConfig",
       {"study"}},
      {"study = 1.5e-7", "invalid type: floating point `0.00000015`, expected struct StudyConfig", {"study"}},
      {"study = -0.0", "invalid type: floating point `-0.0`, expected struct StudyConfig", {"study"}},
      {"study = inf", "invalid type: floating point `inf`, expected struct StudyConfig", {"study"}},
      {"study = -inf", "invalid type: floating point `-inf`, expected struct StudyConfig", {"study"}},
      {"study = nan", "invalid type: floating point `NaN`, expected struct StudyConfig", {"study"}},
      {"study = 0x1F", "invalid type: integer `31`, expected struct StudyConfig", {"study"}},
      {"study = -1_000", "invalid type: integer `-1000`, expected struct StudyConfig", {"study"}},
      {"study = false", "invalid type: boolean `false`, expected struct StudyConfig", {"study"}},
      {R"(study = "a\"b\\c\td\u0001")",
       R"(invalid type: string "a\"b\\c\td\u{1}", expected struct StudyConfig)",
       {"study"}},
      {"study = '''x\ny'''", "invalid type: string \"x\\ny\", expected struct StudyConfig", {"study"}},
      {"study = 'æø'", "invalid type: string \"æø\", expected struct StudyConfig", {"study"}},
  });
}

// No conversion between kinds takes place for whole numbers: 2015.0 is refused although it has no
// fraction, and a quoted year is refused although it holds digits. 3000000000 is an integer but
// exceeds 2147483647, so it is a bad value and not a bad type.
TEST(ReaderErrors, StudySection) {
  // In the row with two faults `name` is reported although it stands second in the file, since it
  // sorts before `price_year`. In the array row 'x' fills the first field and 2015.5 meets the
  // second, an i32, so the path has no field name.
  expect_cases({
      {"[study]\nprice_year = 2015.0", "invalid type: floating point `2015.0`, expected i32", {"study", "price_year"}},
      {"[study]\nprice_year = 3000000000",
       "invalid value: integer `3000000000`, expected i32",
       {"study", "price_year"}},
      {"[study]\ndata_start_year = '1994'",
       "invalid type: string \"1994\", expected i32",
       {"study", "data_start_year"}},
      {"[study]\ndiscount_rate = 'x'", "invalid type: string \"x\", expected f64", {"study", "discount_rate"}},
      {"[study]\nprice_year = 'x'\nname = 5", "invalid type: integer `5`, expected a string", {"study", "name"}},
      {"study = ['x', 2015.5]", "invalid type: floating point `2015.5`, expected i32", {"study"}},
  });
}

// Variant names are matched exactly: neither another case nor a trailing space is forgiven. An
// enumeration given a value that is neither string nor table has its own wording, "wanted string
// or table", in place of the usual "invalid type".
TEST(ReaderErrors, PipelineSection) {
  // A TOML time or date counts as a map where a string is expected, so an unquoted 07:32:00 for
  // log_level is reported as a map. In the row with two faults cohort_source sorts before steps
  // and is reported first. For `[[pipeline]]` the single table is offered to the first field,
  // which wants a sequence.
  expect_cases({
      {"pipeline = 5", "invalid type: integer `5`, expected struct PipelineRunConfig", {"pipeline"}},
      {"[pipeline]\ncohort_source = 'Build'",
       "unknown variant `Build`, expected `files` or `build`",
       {"pipeline", "cohort_source"}},
      {"[pipeline]\ncohort_source = 'build '",
       "unknown variant `build `, expected `files` or `build`",
       {"pipeline", "cohort_source"}},
      {"[pipeline]\ncohort_source = true", "wanted string or table", {"pipeline", "cohort_source"}},
      {"[pipeline]\ncohort_source = 1979-05-27", "wanted string or table", {"pipeline", "cohort_source"}},
      {"[pipeline]\ncohort_source = ['build']", "wanted string or table", {"pipeline", "cohort_source"}},
      {"[pipeline]\nsteps = 'cohort'", "invalid type: string \"cohort\", expected a sequence", {"pipeline", "steps"}},
      {"[pipeline]\nsteps = ['cohort', 3]", "invalid type: integer `3`, expected a string", {"pipeline", "steps"}},
      {"[pipeline]\nlog_level = 07:32:00", "invalid type: map, expected a string", {"pipeline", "log_level"}},
      {"[pipeline]\nprogress = 'yes'", "invalid type: string \"yes\", expected a boolean", {"pipeline", "progress"}},
      {"[pipeline]\nsteps = 1\ncohort_source = 'x'",
       "unknown variant `x`, expected `files` or `build`",
       {"pipeline", "cohort_source"}},
      {"[[pipeline]]\n", "invalid type: map, expected a sequence", {"pipeline"}},
  });
}

// The forms an enumeration value can take. Besides a string, a table with exactly one entry is
// considered, where the key names the variant and the value must be empty. The cases walk through
// what can go wrong: the kind of value, the number of entries, the name, and the content.
TEST(ReaderErrors, EnumerationForms) {
  // The required source_path is present so that the value under test is the only fault in the
  // document. The text ends right after the equals sign, ready for a value to be appended.
  const std::string key = "[components.prescriptions]\nsource_path = 'p'\nsource_format = ";
  // The path is the same for every case: a key inside the table form, such as `csv` in `{ csv =
  // 'x' }`, is not added to it.
  const std::vector<std::string> keys = {"components", "prescriptions", "source_format"};
  // Only what varies is listed. The text before the value and the key path are shared, so a full
  // Case is put together from these further down.
  struct E {
    const char* value;
    const char* message;
  };
  // `{}` and the table with two entries fail on the count, `{ CSV = {} }` on the name, which is
  // case-sensitive here too, and `{ csv = { a = 1 } }` on the content. An array as content has its
  // own message, "expected empty array", while a scalar is named by its kind.
  const E cases[] = {
      {"'CSV'", "unknown variant `CSV`, expected `sas7bdat` or `csv`"},
      {"'Sas7bdat'", "unknown variant `Sas7bdat`, expected `sas7bdat` or `csv`"},
      {"' csv'", "unknown variant ` csv`, expected `sas7bdat` or `csv`"},
      {"'parquet'", "unknown variant `parquet`, expected `sas7bdat` or `csv`"},
      {"1", "wanted string or table"},
      {"1.5", "wanted string or table"},
      {"true", "wanted string or table"},
      {"[]", "wanted string or table"},
      {"1979-05-27", "wanted string or table"},
      {"{}", "wanted exactly 1 element, found 0 elements"},
      {"{ csv = {}, sas7bdat = {} }", "wanted exactly 1 element, more than 1 element"},
      {"{ CSV = {} }", "unknown variant `CSV`, expected `sas7bdat` or `csv`"},
      {"{ csv = { a = 1 } }", "expected empty table"},
      {"{ csv = [1] }", "expected empty array"},
      {"{ csv = 'x' }", "expected table, found string"},
      {"{ csv = 1 }", "expected table, found integer"},
      {"{ csv = 1.5 }", "expected table, found float"},
      {"{ csv = true }", "expected table, found boolean"},
      {"{ csv = 1979-05-27 }", "expected table, found datetime"},
  };
  std::vector<Case> all;
  // Owns the joined documents for as long as the cases point at them, so it must live until
  // expect_cases has returned.
  std::vector<std::string> texts;
  for (const E& e : cases) texts.push_back(key + e.value);
  // The pointers are taken in a second loop, once texts has its final size. Taking them while it
  // still grows would be wrong: growth can move the strings, and a short string keeps its
  // characters inside the object, so an earlier c_str() would then point at freed memory. The
  // index pairs each text with the message of the same row.
  for (std::size_t i = 0; i < texts.size(); ++i) all.push_back({texts[i].c_str(), cases[i].message, keys});
  expect_cases(all);
}

// Unlike the root or [cohort], this section refuses keys it does not know. The unknown key appears
// in the message and not in the path, which stops at {"analysis"}.
TEST(ReaderErrors, AnalysisAndTable1) {
  // These strings are locals because the cases below keep only c_str() pointers to them, which
  // must stay valid until expect_cases returns.
  const std::string bootstrap_iterations = unknown_analysis("bootstrap_iterations");
  // Unknown keys take part in the byte order of reading. `aaa` sorts before bootstrap_iter and is
  // reported, whereas `zeta` sorts after it, so there the bad -1 is found first.
  const std::string aaa = unknown_analysis("aaa");
  // A valid key of [study] is still unknown here: each section knows only its own keys.
  const std::string price_year = unknown_analysis("price_year");
  // A TOML date is presented to the reader as a table with this single key. A section that refuses
  // unknown keys therefore reports the key itself, while a table that ignores them reports its
  // first missing required field, as `dod = 1979-05-27` does in CohortAndRegisters.
  const std::string datetime = unknown_analysis("$__toml_private_datetime");
  // An error inside a nested table extends the path, as in {"analysis", "table1", "enabled"}. The
  // array forms do not: in `analysis = ['in', 5]` the 5 meets the second field, a string, and only
  // the section is named. An element of a list such as match_ratios is reported under the key of
  // the list.
  expect_cases({
      {"[analysis]\nbootstrap_iterations = 1\ninput_dir = 'in'", bootstrap_iterations.c_str(), {"analysis"}},
      {"[analysis]\nprice_year = 2015", price_year.c_str(), {"analysis"}},
      {"[analysis]\nzeta = 1\nbootstrap_iter = -1",
       "invalid value: integer `-1`, expected usize",
       {"analysis", "bootstrap_iter"}},
      {"[analysis]\naaa = 1\nbootstrap_iter = -1", aaa.c_str(), {"analysis"}},
      {"analysis = 1979-05-27", datetime.c_str(), {"analysis"}},
      {"analysis = 5", "invalid type: integer `5`, expected struct AnalysisConfig", {"analysis"}},
      {"[[analysis]]\n", "invalid type: map, expected a string", {"analysis"}},
      {"[analysis]\ndisclosure_min_cell = 2.5",
       "invalid type: floating point `2.5`, expected usize",
       {"analysis", "disclosure_min_cell"}},
      {"[analysis]\nbootstrap_seed = -1", "invalid value: integer `-1`, expected u64", {"analysis", "bootstrap_seed"}},
      {"[analysis]\nmin_year = 3000000000",
       "invalid value: integer `3000000000`, expected i32",
       {"analysis", "min_year"}},
      {"[analysis]\nmin_year = 2010.0",
       "invalid type: floating point `2010.0`, expected i32",
       {"analysis", "min_year"}},
      {"[analysis]\nmatch_ratios = 4", "invalid type: integer `4`, expected a sequence", {"analysis", "match_ratios"}},
      {"[analysis]\nmatch_ratios = [1, -1]",
       "invalid value: integer `-1`, expected usize",
       {"analysis", "match_ratios"}},
      {"[analysis]\ndiscount_rates = [0.03, 'x']",
       "invalid type: string \"x\", expected f64",
       {"analysis", "discount_rates"}},
      {"[analysis]\nrun_disclosure_check = 'true'",
       "invalid type: string \"true\", expected a boolean",
       {"analysis", "run_disclosure_check"}},
      {"[analysis]\nlpr_episode_weight = '1'",
       "invalid type: string \"1\", expected f64",
       {"analysis", "lpr_episode_weight"}},
      {"analysis = ['in', 5]", "invalid type: integer `5`, expected a string", {"analysis"}},
      {"[analysis]\ntable1 = 5", "invalid type: integer `5`, expected struct Table1Config", {"analysis", "table1"}},
      {"[analysis.table1]\nenabled = 'false'",
       "invalid type: string \"false\", expected a boolean",
       {"analysis", "table1", "enabled"}},
      {"[analysis.table1]\ncontinuous_columns = ['age_at_index_years', 5]",
       "invalid type: integer `5`, expected a string",
       {"analysis", "table1", "continuous_columns"}},
      {"[[analysis.table1]]\n", "invalid type: map, expected a boolean", {"analysis", "table1"}},
  });
}

// The second section that refuses unknown keys. Its base_source is an enumeration, so these cases
// also fix which of two faults wins when a bad variant and an unknown key occur together.
TEST(ReaderErrors, PopulationFiles) {
  const std::string foo = unknown_population("foo");
  // `aaa` sorts before base_source and hides its bad variant. With `zzz` in its place the variant
  // is read first and is the one reported.
  const std::string aaa = unknown_population("aaa");
  // A sub-table counts as an unknown field like any scalar; what it contains does not matter for
  // the message.
  const std::string sub = unknown_population("sub");
  // population1 is accepted beside it, since '1' sorts before '_' and is read first without error.
  // The misspelt key then ends the reading.
  const std::string population_1 = unknown_population("population_1");
  const std::string datetime = unknown_population("$__toml_private_datetime");
  // 2147483648 is 2^31, one more than an i32 can hold. In the array form 'x' falls to the first
  // field, base_source, so the message is that of the enumeration while the path names only the
  // section.
  expect_cases({
      {"[population_files]\nfoo = 1", foo.c_str(), {"population_files"}},
      {"[population_files]\npopulation_1 = 'x'\npopulation1 = 'y'", population_1.c_str(), {"population_files"}},
      {"[population_files.sub]\nx = 1", sub.c_str(), {"population_files"}},
      {"population_files = 1979-05-27", datetime.c_str(), {"population_files"}},
      {"[population_files]\nbase_source = 'none'",
       "unknown variant `none`, expected `population_files` or `disabled`",
       {"population_files", "base_source"}},
      {"[population_files]\nbase_source = 'Disabled'",
       "unknown variant `Disabled`, expected `population_files` or `disabled`",
       {"population_files", "base_source"}},
      {"[population_files]\nbase_source = 'x'\naaa = 1", aaa.c_str(), {"population_files"}},
      {"[population_files]\nbase_source = 'x'\nzzz = 1",
       "unknown variant `x`, expected `population_files` or `disabled`",
       {"population_files", "base_source"}},
      {"[population_files]\npublic_stats_year = 2147483648",
       "invalid value: integer `2147483648`, expected i32",
       {"population_files", "public_stats_year"}},
      {"[population_files]\npublic_stats_year = '2020'",
       "invalid type: string \"2020\", expected i32",
       {"population_files", "public_stats_year"}},
      {"[population_files]\nuniverse_populations = 'a'",
       "invalid type: string \"a\", expected a sequence",
       {"population_files", "universe_populations"}},
      {"[population_files]\ninclude_relation_ids = 1",
       "invalid type: integer `1`, expected a boolean",
       {"population_files", "include_relation_ids"}},
      {"population_files = ['x']",
       "unknown variant `x`, expected `population_files` or `disabled`",
       {"population_files"}},
      {"population_files = 'x'",
       "invalid type: string \"x\", expected struct PopulationFilesConfig",
       {"population_files"}},
  });
}

// The register tables ignore keys they do not know, so `Source_Path` is no error in itself: the
// spelling with capitals simply leaves source_path missing. Missing fields are looked for after
// the present keys have been read, so a bad value is reported even when a required key is absent
// as well.
TEST(ReaderErrors, CohortAndRegisters) {
  // In the [cohort.bef] row with source_format 1 and an unquoted date, reference_date sorts first
  // and gives the error. With two variants the message joins them by "or"; akm also takes parquet,
  // and three give the "expected one of" list. An empty array fails at position 0 and states how
  // many fields the table has, 5 for bef and 2 for dod. In the long cohort array the seventh value
  // is the first to meet a register table.
  expect_cases({
      {"cohort = 'x'", "invalid type: string \"x\", expected struct CohortConfig", {"cohort"}},
      {"[cohort]\nage_at_dx_max = 256", "invalid value: integer `256`, expected u8", {"cohort", "age_at_dx_max"}},
      {"[cohort]\nage_at_dx_max = -1", "invalid value: integer `-1`, expected u8", {"cohort", "age_at_dx_max"}},
      {"[cohort]\nage_at_dx_max = 5.0", "invalid type: floating point `5.0`, expected u8", {"cohort", "age_at_dx_max"}},
      {"[cohort]\nexposure_definition = 1",
       "invalid type: integer `1`, expected a string",
       {"cohort", "exposure_definition"}},
      {"[cohort]\nbef = {}", "missing field `source_path`", {"cohort", "bef"}},
      {"[cohort]\nbef = 1", "invalid type: integer `1`, expected struct BefConfig", {"cohort", "bef"}},
      {"[cohort]\nakm = true",
       "invalid type: boolean `true`, expected struct BackgroundRegisterConfig",
       {"cohort", "akm"}},
      {"cohort = ['x', 'y', 1, 2, 3, false, 's']", "invalid type: string \"s\", expected struct BefConfig", {"cohort"}},
      {"[cohort.bef]\nsource_format = 'xlsx'\nreference_date = '2020-01-01'",
       "unknown variant `xlsx`, expected `sas7bdat` or `csv`",
       {"cohort", "bef", "source_format"}},
      {"[cohort.bef]\nsnapshot_overlap_qc = true\nparallel_snapshots = false",
       "missing field `source_path`",
       {"cohort", "bef"}},
      {"[cohort.bef]\nSource_Path = 'x'", "missing field `source_path`", {"cohort", "bef"}},
      {"[cohort.bef]\nsource_path = 'x'\nsource_format = 1\nreference_date = 2020-01-01",
       "invalid type: map, expected a string",
       {"cohort", "bef", "reference_date"}},
      {"[cohort.akm]\nsource_path = 'x'\nsource_format = 'xlsx'",
       "unknown variant `xlsx`, expected one of `sas7bdat`, `csv`, `parquet`",
       {"cohort", "akm", "source_format"}},
      {"[cohort.dod]\nsource_path = 'x'\nsource_format = 'parquet'",
       "unknown variant `parquet`, expected `sas7bdat` or `csv`",
       {"cohort", "dod", "source_format"}},
      {"[cohort.vnds]\nsource_path = 'x'\nimmigration_codes = 'I'",
       "invalid type: string \"I\", expected a sequence",
       {"cohort", "vnds", "immigration_codes"}},
      {"[cohort.vnds]\nsource_path = 'x'\nemigration_codes = ['U', 1]",
       "invalid type: integer `1`, expected a string",
       {"cohort", "vnds", "emigration_codes"}},
      {"[cohort]\ndod = 1979-05-27", "missing field `source_path`", {"cohort", "dod"}},
      {"[cohort]\ndod = []", "invalid length 0, expected struct DodConfig with 2 elements", {"cohort", "dod"}},
      {"[cohort]\nbef = []", "invalid length 0, expected struct BefConfig with 5 elements", {"cohort", "bef"}},
      {"[cohort]\nvnds = []", "invalid length 0, expected struct VndsConfig with 5 elements", {"cohort", "vnds"}},
      {"[cohort]\ndodsaars = []",
       "invalid length 0, expected struct DodsaarsConfig with 2 elements",
       {"cohort", "dodsaars"}},
      {"[cohort]\ndodsaasg = []",
       "invalid length 0, expected struct DodsaasgConfig with 2 elements",
       {"cohort", "dodsaasg"}},
      {"[cohort]\nmfr = []",
       "invalid length 0, expected struct BackgroundRegisterConfig with 2 elements",
       {"cohort", "mfr"}},
      {"[[cohort.bef]]\nsource_path = 'x'", "invalid type: map, expected a string", {"cohort", "bef"}},
  });
}

// Both winsorize keys are required once the table exists. An empty table names `enabled`, the
// first of them, and only when that is given is `p` named.
TEST(ReaderErrors, MissingnessAndOutcomes) {
  // In `outcomes = [['A'], [true]]` the second element is winsorize, itself in array form: it has
  // `enabled` but no `p`, hence length 1 of 2, and the path does not go beyond the section. In the
  // row with two keys allow_partial_history sorts before parent_missing_strategy, so the 'yes' is
  // reported.
  expect_cases({
      {"[outcomes.winsorize]\nenabled = true", "missing field `p`", {"outcomes", "winsorize"}},
      {"[outcomes.winsorize]\n", "missing field `enabled`", {"outcomes", "winsorize"}},
      {"[outcomes]\nwinsorize = 'x'",
       "invalid type: string \"x\", expected struct WinsorizeConfig",
       {"outcomes", "winsorize"}},
      {"[outcomes]\nwinsorize = []",
       "invalid length 0, expected struct WinsorizeConfig with 2 elements",
       {"outcomes", "winsorize"}},
      {"outcomes = [['A'], [true]]", "invalid length 1, expected struct WinsorizeConfig with 2 elements", {"outcomes"}},
      {"[outcomes]\ncomponents = [1]", "invalid type: integer `1`, expected a string", {"outcomes", "components"}},
      {"[missingness]\nmunicipal_services_available_from = 2147483648",
       "invalid value: integer `2147483648`, expected i32",
       {"missingness", "municipal_services_available_from"}},
      {"[missingness]\nparent_missing_strategy = 1\nallow_partial_history = 'yes'",
       "invalid type: string \"yes\", expected a boolean",
       {"missingness", "allow_partial_history"}},
      {"missingness = 1", "invalid type: integer `1`, expected struct MissingnessConfig", {"missingness"}},
  });
}

// Here a list holds tables, so an error inside an element can name a field after the key of the
// list, as with start_year. Which element failed cannot be told from the path, only from the span.
TEST(ReaderErrors, ComponentsAndSources) {
  // The first override row lacks both metric and end_year, and metric is the one named. Of the
  // three overrides only the middle one lacks `component`, and the path is the same as if it were
  // the only one. An override written as an array needs four values, so ['lpr', 'contacts', 2010]
  // fails at length 3. For prescriptions, atc_levels sorts before source_format, so 300 is
  // reported and not the bad variant.
  expect_cases({
      {"components = 1", "invalid type: integer `1`, expected struct ComponentsConfig", {"components"}},
      {"[components]\nfollow_up_filter = 1",
       "invalid type: integer `1`, expected a boolean",
       {"components", "follow_up_filter"}},
      {"[components]\nfollow_up_filter = 'true'",
       "invalid type: string \"true\", expected a boolean",
       {"components", "follow_up_filter"}},
      {"[components]\navailability_overrides = { component = 'x' }",
       "invalid type: map, expected a sequence",
       {"components", "availability_overrides"}},
      {"[components]\navailability_overrides = ['x']",
       "invalid type: string \"x\", expected struct ComponentAvailabilityOverride",
       {"components", "availability_overrides"}},
      {"[components]\navailability_overrides = [1979-05-27]",
       "missing field `component`",
       {"components", "availability_overrides"}},
      {"[[components.availability_overrides]]\ncomponent = 'lpr'\nstart_year = 2010\n",
       "missing field `metric`",
       {"components", "availability_overrides"}},
      {"[[components.availability_overrides]]\ncomponent = 'a'\nmetric = 'm'\nstart_year = 1\nend_year = 2\n"
       "[[components.availability_overrides]]\nmetric = 'm'\nstart_year = 1\nend_year = 2\n"
       "[[components.availability_overrides]]\ncomponent = 'c'\nmetric = 'm'\nstart_year = 1\nend_year = 2\n",
       "missing field `component`",
       {"components", "availability_overrides"}},
      {"[components]\navailability_overrides = [['lpr', 'contacts', 2010]]",
       "invalid length 3, expected struct ComponentAvailabilityOverride with 4 elements",
       {"components", "availability_overrides"}},
      {"[[components.availability_overrides]]\ncomponent = 'a'\nmetric = 'm'\nstart_year = 3000000000\nend_year = 2",
       "invalid value: integer `3000000000`, expected i32",
       {"components", "availability_overrides", "start_year"}},
      {"[[components.availability_overrides]]\ncomponent = 'a'\nmetric = 'm'\nstart_year = 2.5\nend_year = 2",
       "invalid type: floating point `2.5`, expected i32",
       {"components", "availability_overrides", "start_year"}},
      {"[components.prescriptions]\nemit_cost_placeholder = true",
       "missing field `source_path`",
       {"components", "prescriptions"}},
      {"[components.prescriptions]\nsource_format = 'x'",
       "unknown variant `x`, expected `sas7bdat` or `csv`",
       {"components", "prescriptions", "source_format"}},
      {"[components.prescriptions]\nsource_path = 'p'\natc_levels = [256]",
       "invalid value: integer `256`, expected u8",
       {"components", "prescriptions", "atc_levels"}},
      {"[components.prescriptions]\nsource_format = 'x'\natc_levels = [300]",
       "invalid value: integer `300`, expected u8",
       {"components", "prescriptions", "atc_levels"}},
      {"[components.prescriptions]\nSource_Path = 'p'", "missing field `source_path`", {"components", "prescriptions"}},
      {"[components]\nprescriptions = []",
       "invalid length 0, expected struct PrescriptionComponentConfig with 4 elements",
       {"components", "prescriptions"}},
      {"[components]\nhospital_drugs = []",
       "invalid length 0, expected struct HospitalDrugsComponentConfig with 4 elements",
       {"components", "hospital_drugs"}},
      {"[components]\nprimary_sector = []",
       "invalid length 0, expected struct PrimarySectorComponentConfig with 5 elements",
       {"components", "primary_sector"}},
      {"[components.hospital_drugs]\n", "missing field `source_path`", {"components", "hospital_drugs"}},
      {"[components.hospital_drugs]\nsource_path = 'p'\nlookup_format = 'CSV'",
       "unknown variant `CSV`, expected `sas7bdat` or `csv`",
       {"components", "hospital_drugs", "lookup_format"}},
      {"[components.primary_sector]\nsysi_path = 's'", "missing field `sssy_path`", {"components", "primary_sector"}},
      {"[components]\nprimary_sector = 1979-05-27", "missing field `sssy_path`", {"components", "primary_sector"}},
      {"[components]\nprescriptions = 1979-05-27", "missing field `source_path`", {"components", "prescriptions"}},
  });
}

// The four paths checked first are required, and the proxy weight tables need every weight once
// they are present. The wrongly typed lpr values are mostly given without those paths: they are
// reported all the same, because the check for missing keys comes after the values.
TEST(ReaderErrors, LprAndProxy) {
  // `['a', 'b']` and `['a', 'b', 'c']` both give length 3: the third position may be left out, so
  // the first gap that matters is the fourth. With four values it is the fifth. For the weights
  // whole numbers serve as floats, so [3, 1.5, 1, 1, 1, 1, 0.5] fails only for having seven values
  // out of eight. `Inpatient` with a capital does not count as `inpatient`.
  expect_cases({
      {"[components.lpr]\nlpr2_visits_path = 'v'\nlpr3_kontakter_path = 'k'\nlpr3_kontakt_path = 'c'",
       "missing field `lpr2_admissions_path`",
       {"components", "lpr"}},
      {"[components.lpr]\nlpr2_admissions_path = 'a'\nlpr3_kontakter_path = 'k'",
       "missing field `lpr2_visits_path`",
       {"components", "lpr"}},
      {"[components.lpr]\nlpr2_admissions_path = 'a'\nlpr2_visits_path = 'v'\nlpr3_kontakt_path = 'c'",
       "missing field `lpr3_kontakter_path`",
       {"components", "lpr"}},
      // The array form fails at the position of the first required key it lacks.
      {"[components]\nlpr = []",
       "invalid length 0, expected struct LprComponentConfig with 18 elements",
       {"components", "lpr"}},
      {"[components]\nlpr = ['a']",
       "invalid length 1, expected struct LprComponentConfig with 18 elements",
       {"components", "lpr"}},
      {"[components]\nlpr = ['a', 'b']",
       "invalid length 3, expected struct LprComponentConfig with 18 elements",
       {"components", "lpr"}},
      {"[components]\nlpr = ['a', 'b', 'c']",
       "invalid length 3, expected struct LprComponentConfig with 18 elements",
       {"components", "lpr"}},
      {"[components]\nlpr = ['a', 'b', 'c', 'd']",
       "invalid length 4, expected struct LprComponentConfig with 18 elements",
       {"components", "lpr"}},
      {"[components]\nlpr = 1979-05-27", "missing field `lpr2_admissions_path`", {"components", "lpr"}},
      {"[components]\nlpr = 'x'",
       "invalid type: string \"x\", expected struct LprComponentConfig",
       {"components", "lpr"}},
      {"[components]\nlpr = ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']",
       "invalid type: string \"h\", expected a sequence",
       {"components", "lpr"}},
      {"[components.lpr]\nlpr2_admissions_path = 'a'\nlpr2_visits_path = 'v'\nlpr3_kontakter_path = 'k'\n"
       "lpr3_kontakt_path = 'c'\nstitch_partitions = -1",
       "invalid value: integer `-1`, expected usize",
       {"components", "lpr", "stitch_partitions"}},
      {"[components.lpr]\nstitch_window_hours = 1.5",
       "invalid type: floating point `1.5`, expected i64",
       {"components", "lpr", "stitch_window_hours"}},
      {"[components.lpr]\nacute_codes = 'A'",
       "invalid type: string \"A\", expected a sequence",
       {"components", "lpr", "acute_codes"}},
      {"[components.lpr]\nacute_codes = [1]",
       "invalid type: integer `1`, expected a string",
       {"components", "lpr", "acute_codes"}},
      {"[components.lpr]\nscd_allow_outpatient = 'true'",
       "invalid type: string \"true\", expected a boolean",
       {"components", "lpr", "scd_allow_outpatient"}},
      {"[components.lpr]\nelective_threshold = 'x'",
       "invalid type: string \"x\", expected f64",
       {"components", "lpr", "elective_threshold"}},
      {"[components.proxy]\nenabled = 1",
       "invalid type: integer `1`, expected a boolean",
       {"components", "proxy", "enabled"}},
      {"[components]\nproxy = 'x'", "invalid type: string \"x\", expected struct ProxyConfig", {"components", "proxy"}},
      {"[components.proxy.lpr_weights]\ninpatient = 2.0",
       "missing field `emergency`",
       {"components", "proxy", "lpr_weights"}},
      {"[components.proxy.lpr_weights]\nInpatient = 2.0\nemergency = 1\noutpatient = 1\nacute_outpatient = 1\n"
       "elective_outpatient = 1\nunknown = 1\nbed_day = 1\ncontact = 1",
       "missing field `inpatient`",
       {"components", "proxy", "lpr_weights"}},
      {"[components.proxy]\nlpr_weights = [3, 1.5, 1, 1, 1, 1, 0.5]",
       "invalid length 7, expected struct LprProxyWeights with 8 elements",
       {"components", "proxy", "lpr_weights"}},
      {"[components.proxy]\nlmdb_weights = { dispenses = 1.0, atc_distinct = 0.25 }",
       "missing field `volume`",
       {"components", "proxy", "lmdb_weights"}},
      {"[components.proxy]\nlmdb_weights = []",
       "invalid length 0, expected struct LmdbProxyWeights with 3 elements",
       {"components", "proxy", "lmdb_weights"}},
      {"[components.proxy]\nprimary_sector_weights = [1]",
       "invalid length 1, expected struct PrimarySectorProxyWeights with 2 elements",
       {"components", "proxy", "primary_sector_weights"}},
      {"[components.proxy]\nlpr_weights = 1979-05-27",
       "missing field `inpatient`",
       {"components", "proxy", "lpr_weights"}},
      {"[components.proxy]\nlmdb_weights = 1979-05-27",
       "missing field `dispenses`",
       {"components", "proxy", "lmdb_weights"}},
      {"[components.proxy]\nprimary_sector_weights = 1979-05-27",
       "missing field `contacts`",
       {"components", "proxy", "primary_sector_weights"}},
      {"[components.proxy]\nprimary_sector_weights = { contacts = 'x', services = 1 }",
       "invalid type: string \"x\", expected f64",
       {"components", "proxy", "primary_sector_weights", "contacts"}},
      {"[components.proxy]\nlpr_weights = true",
       "invalid type: boolean `true`, expected struct LprProxyWeights",
       {"components", "proxy", "lpr_weights"}},
  });
}

// This section has no array form. `models = []` and `[[models]]` are refused as a sequence
// outright, where other sections would have taken the elements by position.
TEST(ReaderErrors, ModelsSection) {
  // Its sub-tables do take arrays: ['ridge', 0.1] fills two of the four regularization fields and
  // fails at the third, while ['ridge', 'high'] already fails on the second value, a float. In the
  // last row cv_folds stands at the end of the file and is still the one reported; in the row
  // before it, include_exposed_age_interaction is reported ahead of interaction_error_threshold
  // although it is written after it.
  expect_cases({
      {"models = []", "invalid type: sequence, expected struct ModelsConfig", {"models"}},
      {"[[models]]\n", "invalid type: sequence, expected struct ModelsConfig", {"models"}},
      {"models = 'two_part'", "invalid type: string \"two_part\", expected struct ModelsConfig", {"models"}},
      {"[models]\ncv_folds = 2.5", "invalid type: floating point `2.5`, expected usize", {"models", "cv_folds"}},
      {"[models]\ncv_folds = -1", "invalid value: integer `-1`, expected usize", {"models", "cv_folds"}},
      {"[models]\ncalibration_min_group_size = -1",
       "invalid value: integer `-1`, expected usize",
       {"models", "calibration_min_group_size"}},
      {"[models]\ncandidates = 'two_part'",
       "invalid type: string \"two_part\", expected a sequence",
       {"models", "candidates"}},
      {"[models]\ntweedie_powers = [1.5, 'x']",
       "invalid type: string \"x\", expected f64",
       {"models", "tweedie_powers"}},
      {"[models]\ncluster = 1", "invalid type: integer `1`, expected a string", {"models", "cluster"}},
      {"[models]\nrobust_se = 'yes'", "invalid type: string \"yes\", expected a boolean", {"models", "robust_se"}},
      {"[models.regularization]\ntype = 'ridge'", "missing field `lambda`", {"models", "regularization"}},
      {"[models.regularization]\n", "missing field `type`", {"models", "regularization"}},
      {"[models]\nregularization = 1979-05-27", "missing field `type`", {"models", "regularization"}},
      {"[models]\nregularization = ['ridge', 0.1]",
       "invalid length 2, expected struct RegularizationConfig with 4 elements",
       {"models", "regularization"}},
      {"[models]\nregularization = ['ridge', 'high']",
       "invalid type: string \"high\", expected f64",
       {"models", "regularization"}},
      {"[models]\nregularization = 'ridge'",
       "invalid type: string \"ridge\", expected struct RegularizationConfig",
       {"models", "regularization"}},
      {"[models]\nper_component = 'x'",
       "invalid type: string \"x\", expected struct PerComponentConfig",
       {"models", "per_component"}},
      {"[models.per_component]\nmax_components = -1",
       "invalid value: integer `-1`, expected usize",
       {"models", "per_component", "max_components"}},
      // The interaction keys are read after the thirteen own keys and name only the section.
      {"[models]\ninclude_exposed_age_interaction = 1", "invalid type: integer `1`, expected a boolean", {"models"}},
      {"[models]\nauto_interactions = 1", "invalid type: integer `1`, expected a boolean", {"models"}},
      {"[models]\nauto_interactions = { on = true }", "invalid type: map, expected a boolean", {"models"}},
      {"[models]\ninteraction_error_threshold = '0.1'", "invalid type: string \"0.1\", expected f64", {"models"}},
      {"[models]\ninteraction_error_metric = 1", "invalid type: integer `1`, expected a string", {"models"}},
      {"[models]\ninteraction_min_group_size = -5", "invalid value: integer `-5`, expected usize", {"models"}},
      {"[models]\ninteraction_min_group_size = 2.5", "invalid type: floating point `2.5`, expected usize", {"models"}},
      {"[models]\ninteraction_error_threshold = 'high'\ninclude_exposed_age_interaction = 1",
       "invalid type: integer `1`, expected a boolean",
       {"models"}},
      {"[models]\ninclude_exposed_age_interaction = 1\ninteraction_error_threshold = 'high'\ncv_folds = -1",
       "invalid value: integer `-1`, expected usize",
       {"models", "cv_folds"}},
  });
}

// The elements of `formats` are enumerations, so a number in the list gives "wanted string or
// table" and an empty table gives the count message, both under the key of the list.
TEST(ReaderErrors, ReportSections) {
  // typst needs `enabled` and `template_path`, named in that order; a key called `template` is
  // ignored and does not stand in for the latter. The bad `annual` is reported although neither
  // required key is given, because the nested table is read before missing keys are looked for.
  // The last row gives seven of eight values, the seventh an empty list, and fails at length 7.
  expect_cases({
      {"report = 1", "invalid type: integer `1`, expected struct ReportConfig", {"report"}},
      {"[report]\nformats = ['CSV']", "unknown variant `CSV`, expected `csv` or `md`", {"report", "formats"}},
      {"[report]\nformats = ['csv ']", "unknown variant `csv `, expected `csv` or `md`", {"report", "formats"}},
      {"[report]\nformats = [1]", "wanted string or table", {"report", "formats"}},
      {"[report]\nformats = [{}]", "wanted exactly 1 element, found 0 elements", {"report", "formats"}},
      {"[report]\nformats = 'csv'", "invalid type: string \"csv\", expected a sequence", {"report", "formats"}},
      {"[report]\ninclude_recommendations = 'no'",
       "invalid type: string \"no\", expected a boolean",
       {"report", "include_recommendations"}},
      {"[report]\noutput_dir = 1", "invalid type: integer `1`, expected a string", {"report", "output_dir"}},
      {"[report.dst_export]\nmin_cell_count = 2.5",
       "invalid type: floating point `2.5`, expected usize",
       {"report", "dst_export", "min_cell_count"}},
      {"[report.dst_export]\nmin_cell_count = -1",
       "invalid value: integer `-1`, expected usize",
       {"report", "dst_export", "min_cell_count"}},
      {"[report.dst_export]\nmax_parse_mb = 'x'",
       "invalid type: string \"x\", expected f64",
       {"report", "dst_export", "max_parse_mb"}},
      {"[report]\ndst_export = 1",
       "invalid type: integer `1`, expected struct DstExportConfig",
       {"report", "dst_export"}},
      {"[report.descriptive_bootstrap]\nseed = 1", "missing field `iterations`", {"report", "descriptive_bootstrap"}},
      {"[report.descriptive_bootstrap]\niterations = -1",
       "invalid value: integer `-1`, expected usize",
       {"report", "descriptive_bootstrap", "iterations"}},
      {"[report.descriptive_bootstrap]\niterations = 1\nseed = -1",
       "invalid value: integer `-1`, expected u64",
       {"report", "descriptive_bootstrap", "seed"}},
      {"[report]\ndescriptive_bootstrap = [1]",
       "invalid length 1, expected struct DescriptiveBootstrapConfig with 2 elements",
       {"report", "descriptive_bootstrap"}},
      {"[report]\ndescriptive_bootstrap = 1979-05-27",
       "missing field `iterations`",
       {"report", "descriptive_bootstrap"}},
      {"[report]\ndescriptive_bootstrap = 'x'",
       "invalid type: string \"x\", expected struct DescriptiveBootstrapConfig",
       {"report", "descriptive_bootstrap"}},
      {"[report.typst]\nenabled = false", "missing field `template_path`", {"report", "typst"}},
      {"[report.typst]\n", "missing field `enabled`", {"report", "typst"}},
      {"[report.typst]\ntemplate_path = 't'", "missing field `enabled`", {"report", "typst"}},
      {"[report.typst]\nenabled = true\ntemplate = 't'", "missing field `template_path`", {"report", "typst"}},
      {"[report]\ntypst = 1979-05-27", "missing field `enabled`", {"report", "typst"}},
      {"[report]\ntypst = 'x'", "invalid type: string \"x\", expected struct TypstConfig", {"report", "typst"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\nsnapshot_year = 3000000000",
       "invalid value: integer `3000000000`, expected i32",
       {"report", "typst", "snapshot_year"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\nsnapshot_year = '2020'",
       "invalid type: string \"2020\", expected i32",
       {"report", "typst", "snapshot_year"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\nfont_paths = 'f'",
       "invalid type: string \"f\", expected a sequence",
       {"report", "typst", "font_paths"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\nfont_paths = [1]",
       "invalid type: integer `1`, expected a string",
       {"report", "typst", "font_paths"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\ninputs = []",
       "invalid length 0, expected struct TypstInputConfig with 7 elements",
       {"report", "typst", "inputs"}},
      {"[report.typst]\nenabled = true\ntemplate_path = 't'\ninputs = 1",
       "invalid type: integer `1`, expected struct TypstInputConfig",
       {"report", "typst", "inputs"}},
      {"[report.typst.inputs]\nannual = 1",
       "invalid type: integer `1`, expected a string",
       {"report", "typst", "inputs", "annual"}},
      {"[report]\ntypst = [true, 't', 'o', 'c', 2020, 'r', []]",
       "invalid length 7, expected struct TypstConfig with 8 elements",
       {"report", "typst"}},
  });
}

}  // namespace
