// Loading the configuration file: read failures, UTF-8, and the positioned error display.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "study_config/loader.hpp"

namespace sc = study_config;
namespace fs = std::filesystem;

namespace {

fs::path scratch() {
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  fs::path dir = fs::path(tmp ? tmp : "/tmp") / "loader";
  fs::create_directories(dir);
  return dir;
}

fs::path write_file(const std::string& name, const std::string& bytes) {
  const fs::path p = scratch() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

std::string load_error(const fs::path& p) {
  auto r = sc::load_pipeline_config(p);
  if (r) return "(loaded)";
  return r.error().to_string();
}

TEST(Loader, ReadFailuresNameTheFileAndTheSystemError) {
  const fs::path missing = scratch() / "no_such.toml";
  EXPECT_EQ(load_error(missing), "Failed to load config " + missing.string() +
                                     ": failed to read config file: No such file or directory (os error 2)");
  EXPECT_EQ(load_error(scratch()), "Failed to load config " + scratch().string() +
                                       ": failed to read config file: Is a directory (os error 21)");

  const fs::path latin1 = write_file("latin1.toml", "[study]\nname = 'K\xF8ge'\n");
  EXPECT_EQ(load_error(latin1), "Failed to load config " + latin1.string() +
                                    ": failed to read config file: stream did not contain valid UTF-8");

  // A path that is not UTF-8 is shown with U+FFFD in its place.
  const fs::path odd = scratch() / "caf\xE9.toml";
  EXPECT_EQ(load_error(odd), "Failed to load config " + (scratch() / "caf\xEF\xBF\xBD.toml").string() +
                                 ": failed to read config file: No such file or directory (os error 2)");
}

TEST(Loader, EmptyAndValidFilesLoad) {
  auto empty = sc::load_pipeline_config(write_file("empty.toml", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, sc::PipelineConfig{});

  auto bom = sc::load_pipeline_config(write_file("bom.toml", "\xEF\xBB\xBF[study]\r\nname = 'x'\r\n"));
  ASSERT_TRUE(bom) << bom.error().to_string();
  EXPECT_EQ(bom->study.name, "x");
}

TEST(Loader, PositionedErrorAsTheUserSeesIt) {
  write_file("run.toml", "[study]\nprice_year = 2015.5\n");
  const fs::path old = fs::current_path();
  fs::current_path(scratch());
  const std::string text = load_error("run.toml");
  fs::current_path(old);
  EXPECT_EQ(text,
            "Failed to load config run.toml: failed to parse TOML: TOML parse error at line 2, column 14\n"
            "  |\n"
            "2 | price_year = 2015.5\n"
            "  |              ^^^^^^\n"
            "invalid type: floating point `2015.5`, expected i32\n");

  const fs::path dup = write_file("dup.toml", "[study]\nname = 'a'\nname = 'b'\n");
  const std::string dup_text = load_error(dup);
  EXPECT_NE(dup_text.find(": failed to parse TOML: TOML parse error at line 3, column "), std::string::npos)
      << dup_text;
  EXPECT_TRUE(dup_text.ends_with("\nduplicate key\n")) << dup_text;
}

std::string display(const std::string& doc) {
  auto r = sc::parse_pipeline_config_toml(doc);
  return r ? "(loaded)" : r.error().to_string();
}

TEST(ErrorDisplay, LinesColumnsAndCarets) {
  struct Case {
    std::string doc;
    std::string expected;
  };
  const std::string twelve_lines = std::string(11, '\n') + "[study]\nprice_year = 'x'\n";
  const Case cases[] = {
      // Two-digit line numbers widen the gutter.
      {twelve_lines,
       "TOML parse error at line 13, column 14\n"
       "   |\n"
       "13 | price_year = 'x'\n"
       "   |              ^^^\n"
       "invalid type: string \"x\", expected i32\n"},
      // Columns count characters, carets count bytes.
      {"[study]\nname = 'æ'\nprice_year = 'ø'\n",
       "TOML parse error at line 3, column 14\n"
       "  |\n"
       "3 | price_year = 'ø'\n"
       "  |              ^^^^\n"
       "invalid type: string \"ø\", expected i32\n"},
      {"[analysis]\ninput_dir = 'æøå'\nbad_key = 1\n",
       "TOML parse error at line 3, column 1\n"
       "  |\n"
       "3 | bad_key = 1\n"
       "  | ^^^^^^^\n"
       "unknown field `bad_key`, expected one of `input_dir`, `output_dir`, `safe_export_dir`, "
       "`disclosure_min_cell`, `run_disclosure_check`, `top_n_atc`, `min_year`, `max_year`, `primary_max_age_dx`, "
       "`expanded_max_age_dx`, `exposure_start_year`, `exposure_end_year`, `cumulative_entry_end_year`, "
       "`follow_up_years`, `match_caliper_days`, `match_ratios`, `bootstrap_iter`, `bootstrap_seed`, "
       "`discount_rates`, `tariff_profile`, `lpr_episode_weight`, `lpr_contact_weight`, `lmdb_dispense_weight`, "
       "`lmdb_package_weight`, `primary_contact_weight`, `primary_service_weight`, `table1`, `log_file`, "
       "`log_level`\n"},
      // A missing key is shown at the table it is missing from; carets stop at the line's end.
      {"x = 1\n[cohort.dod]\nsource_format = 'csv'\n",
       "TOML parse error at line 2, column 1\n"
       "  |\n"
       "2 | [cohort.dod]\n"
       "  | ^^^^^^^^^^^^\n"
       "missing field `source_path`\n"},
      {"[components]\nlpr = { lpr2_admissions_path = 'a',\n  lpr2_visits_path = 'v' }\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | lpr = { lpr2_admissions_path = 'a',\n"
       "  |       ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "missing field `lpr3_kontakter_path`\n"},
      // A list element is shown by itself; an array-form length error at the array.
      {"[pipeline]\nsteps = ['cohort', 3]\n",
       "TOML parse error at line 2, column 20\n"
       "  |\n"
       "2 | steps = ['cohort', 3]\n"
       "  |                    ^\n"
       "invalid type: integer `3`, expected a string\n"},
      {"[cohort]\ndod = []\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | dod = []\n"
       "  |       ^^\n"
       "invalid length 0, expected struct DodConfig with 2 elements\n"},
      // Interaction keys are judged after the table and shown at [models] itself.
      {"[models]\ncv_folds = 3\nauto_interactions = 'yes'\n",
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [models]\n"
       "  | ^^^^^^^^\n"
       "invalid type: string \"yes\", expected a boolean\n"},
      // A negative number where a key takes none names the key: a list element shows no key of its
      // own on its line.
      {"[analysis]\nmatch_ratios = [-1]\n",
       "TOML parse error at line 2, column 17\n"
       "  |\n"
       "2 | match_ratios = [-1]\n"
       "  |                 ^^\n"
       "invalid value: integer `-1`, expected usize; `analysis.match_ratios` cannot be negative\n"},
      {"[orchestrator]\nprematch_max_retries = -3\n",
       "TOML parse error at line 2, column 24\n"
       "  |\n"
       "2 | prematch_max_retries = -3\n"
       "  |                        ^^\n"
       "invalid value: integer `-3`, expected usize; `orchestrator.prematch_max_retries` cannot be negative\n"},
      // Out of range the other way is no negative: the message stays the reader's.
      {"[cohort]\nbaseline_years = 300\n",
       "TOML parse error at line 2, column 18\n"
       "  |\n"
       "2 | baseline_years = 300\n"
       "  |                  ^^^\n"
       "invalid value: integer `300`, expected u8\n"},
      // A variant key in the one-entry table form is shown at the key.
      {"[pipeline]\ncohort_source = { bild = {} }\n",
       "TOML parse error at line 2, column 19\n"
       "  |\n"
       "2 | cohort_source = { bild = {} }\n"
       "  |                   ^^^^\n"
       "unknown variant `bild`, expected `files` or `build`\n"},
      // Syntax errors show the parser's position, at least one caret.
      {"[study]\nname =\n",
       "TOML parse error at line 2, column 7\n"
       "  |\n"
       "2 | name =\n"
       "  |       ^\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const std::string text = display(c.doc);
    if (c.expected.ends_with("|       ^\n")) {
      EXPECT_TRUE(text.starts_with(c.expected)) << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

TEST(ErrorDisplay, WithoutPositionShowsTheKeyPath) {
  sc::TomlError e{"missing field `p`", std::nullopt, {"outcomes", "winsorize"}, std::string("x")};
  EXPECT_EQ(e.to_string(), "missing field `p`\nin `outcomes.winsorize`\n");
  e.keys.clear();
  EXPECT_EQ(e.to_string(), "missing field `p`\n");
  // A position without the document falls back to the same form.
  sc::TomlError no_doc{"m", sc::Span{0, 1}, {"a"}, std::nullopt};
  EXPECT_EQ(no_doc.to_string(), "m\nin `a`\n");
  // An offset at the very end counts one column past the last character.
  sc::TomlError end{"m", sc::Span{5, 5}, {}, std::string("ab\ncd")};
  EXPECT_EQ(end.to_string(), "TOML parse error at line 2, column 3\n  |\n2 | cd\n  |   ^\nm\n");
}

}  // namespace
