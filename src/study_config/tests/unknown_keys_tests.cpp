// Keys and sections the readers pass over: listed with their line and the nearest known name,
// warned about once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "study_config/loader.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

namespace sc = study_config;
namespace fs = std::filesystem;

namespace {

std::vector<sc::UnknownConfigKey> unknown_of(const std::string& text) {
  std::vector<sc::UnknownConfigKey> keys;
  auto config = sc::parse_pipeline_config_toml(text, &keys);
  EXPECT_TRUE(config) << config.error().to_string();
  return keys;
}

}  // namespace

TEST(UnknownConfigKeys, ListedWithLineAndNearestKnownName) {
  const std::string text =
      "[study]\n"                   // 1
      "name = 'x'\n"                // 2
      "data_strat_year = 2014\n"    // 3
      "\n"                          // 4
      "[reprot]\n"                  // 5
      "output_dir = 'elsewhere'\n"  // 6
      "[cohort.BEF]\n"              // 7
      "source_path = 'a'\n"         // 8
      "[models]\n"                  // 9
      "auto_interaction = true\n"   // 10 (held, matches no flattened key)
      "auto_interactions = true\n"  // 11 (a flattened key: known)
      "[components.lpr]\n"          // 12
      "lpr2_admissions_path = 'a'\n"
      "lpr2_visits_path = 'b'\n"
      "lpr3_kontakter_path = 'c'\n"
      "lpr3_kontakt_path = 'd'\n"
      "acute_code = ['x']\n"  // 17
      "[pipeline]\n"
      "Steps = ['all']\n";  // 19
  const std::vector<sc::UnknownConfigKey> expected = {
      {"study.data_strat_year", 3, false, "data_start_year"},
      {"reprot", 5, true, "report"},
      {"cohort.BEF", 7, true, "bef"},
      {"models.auto_interaction", 10, false, "auto_interactions"},
      {"components.lpr.acute_code", 17, false, "acute_codes"},
      {"pipeline.Steps", 19, false, "steps"},
  };
  EXPECT_EQ(unknown_of(text), expected);
  // Known keys only, and the reader's private key for a date-time in a record's place: nothing.
  EXPECT_TRUE(unknown_of("orchestrator = 1979-05-27\n").empty());
  EXPECT_TRUE(unknown_of("[study]\nname = 'x'\n[report]\noutput_dir = 'o'\n").empty());
  // Without a list nothing is collected, and loading works as before.
  EXPECT_TRUE(sc::parse_pipeline_config_toml(text));
}

TEST(UnknownConfigKeys, NearestNameIgnoresLetterCaseAndPrefersTheFirstAmongEquals) {
  constexpr std::string_view names[] = {"report", "models", "study"};
  EXPECT_EQ(sc::nearest_name("Study", names), "study");
  EXPECT_EQ(sc::nearest_name("reprot", names), "report");  // a swap of neighbours costs one
  EXPECT_EQ(sc::nearest_name("zzzzzz", names), "report");
  EXPECT_FALSE(sc::nearest_name("x", {}));
}

TEST(UnknownConfigKeys, WarnedOncePerProcessNamingFileAndLine) {
  const fs::path file = scratch_dir("unknown_keys") / "p.toml";
  write_text(file, "[studdy]\nname = 'x'\n[study]\nnmae = 'y'\n");
  std::vector<sc::UnknownConfigKey> keys;
  ASSERT_TRUE(sc::load_pipeline_config(file, &keys));
  LogCapture log;
  sc::warn_unknown_config_keys(file, keys);
  sc::warn_unknown_config_keys(file, keys);  // a second load of the same run
  const std::string f = file.string();
  EXPECT_EQ(log.text(),
            "T  WARN " + f + ":1: unknown configuration section `studdy` is ignored; did you mean `study`?\n" +
                "T  WARN " + f + ":4: unknown configuration key `study.nmae` is ignored; did you mean `name`?\n");
}
