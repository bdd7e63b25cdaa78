// Keys and sections the readers pass over: listed with their line and the nearest known name,
// warned about once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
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

// A configuration file `text` loaded and warned about twice, as a run that loads it again does:
// the file's path and the log.
std::pair<std::string, std::string> warnings_of_a_run(const std::string& name, const std::string& text) {
  const fs::path file = scratch_dir(name) / "p.toml";
  write_text(file, text);
  std::vector<sc::UnknownConfigKey> keys;
  EXPECT_TRUE(sc::load_pipeline_config(file, &keys));
  LogCapture log;
  sc::warn_unknown_config_keys(file, keys);
  sc::warn_unknown_config_keys(file, keys);
  return {file.string(), log.text()};
}

// The keys passed over, without the keys left out (tested below).
std::vector<sc::UnknownConfigKey> passed_over(std::vector<sc::UnknownConfigKey> keys) {
  std::erase_if(keys, [](const sc::UnknownConfigKey& k) { return k.taken.has_value() || k.unknown_value.has_value(); });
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
      {"study.data_strat_year", 3, false, "data_start_year", std::nullopt, std::nullopt},
      {"reprot", 5, true, "report", std::nullopt, std::nullopt},
      {"cohort.BEF", 7, true, "bef", std::nullopt, std::nullopt},
      {"models.auto_interaction", 10, false, "auto_interactions", std::nullopt, std::nullopt},
      {"components.lpr.acute_code", 17, false, "acute_codes", std::nullopt, std::nullopt},
      {"pipeline.Steps", 19, false, "steps", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(passed_over(unknown_of(text)), expected);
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
  const auto [f, log] = warnings_of_a_run("unknown_keys", "[studdy]\nname = 'x'\n[study]\nnmae = 'y'\n");
  EXPECT_EQ(log,
            "T  WARN " + f + ":1: unknown configuration section `studdy` is ignored; did you mean `study`?\n" +
                "T  WARN " + f + ":4: unknown configuration key `study.nmae` is ignored; did you mean `name`?\n");
}

TEST(OmittedConfigKeys, AWrittenTableThatLeavesOutAKeyWhoseValueChangesIsNamedWithTheValueTaken) {
  constexpr const char* kFilter = "components.follow_up_filter";
  constexpr const char* kSource = "models.model_selection_source";
  constexpr const char* kMetric = "models.model_selection_metric";
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::size_t>> omitted;  // key and the table's line
  };
  const Case cases[] = {
      {"[study]\nname = 'x'\n", {}},
      {"[components]\nfollow_up_filter = true\n", {}},
      {"[components]\n", {{kFilter, 1}}},
      {"[study]\nname = 'x'\n[components.proxy]\nenabled = true\n", {{kFilter, 3}}},
      {"[models]\n", {{kSource, 1}, {kMetric, 1}}},
      {"[models]\nmodel_selection_source = 'cv'\n", {{kMetric, 1}}},
      {"[models]\nmodel_selection_source = 'cv'\nmodel_selection_metric = 'rmse'\n", {}},
      {"[models]\ncv_folds = 3\n[components]\n", {{kFilter, 3}, {kSource, 1}, {kMetric, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::size_t>> got;
    for (const auto& k : unknown_of(c.text)) {
      if (!k.taken) continue;
      got.emplace_back(k.key, k.line);
    }
    EXPECT_EQ(got, c.omitted);
  }

  // Each warning once per process, naming the key and the value taken.
  const auto [f, log] = warnings_of_a_run("omitted_keys", "[models]\ncv_folds = 3\n[components]\n");
  EXPECT_EQ(log,
            "T  WARN " + f +
                ":3: configuration key `components.follow_up_filter` is not written; taking false: cost rows "
                "outside each child's follow-up are kept (true without a [components] table)\n"
                "T  WARN " +
                f +
                ":1: configuration key `models.model_selection_source` is not written; taking \"\": the "
                "recommendation ranks the in-sample results (\"cv\" without a [models] table)\n"
                "T  WARN " +
                f +
                ":1: configuration key `models.model_selection_metric` is not written; taking \"\": the "
                "recommendation ranks by rmse (\"rmse\" without a [models] table)\n");
}

// A selection key written with a text its reader gives no meaning (a typo, a blank) still ranks
// as the fallback does, and the run says so once, naming the key, the value and the ranking.
TEST(UnknownConfigValues, ASelectionTextWithoutMeaningIsNamedWithWhatItRanksBy) {
  constexpr const char* kSource = "models.model_selection_source";
  constexpr const char* kMetric = "models.model_selection_metric";
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> unknown;  // key and value
  };
  const Case cases[] = {
      {"[models]\nmodel_selection_source = 'cv'\nmodel_selection_metric = 'rmse'\n", {}},
      {"[models]\nmodel_selection_source = 'CV'\nmodel_selection_metric = 'R2'\n", {}},
      {"[models]\nmodel_selection_source = 'in-sample'\nmodel_selection_metric = 'mae'\n", {}},
      {"[models]\nmodel_selection_metric = 'deviance'\n", {}},  // known, and refused by the run
      {"[models]\nmodel_selection_metric = 'rsme'\n", {{kMetric, "rsme"}}},
      {"[models]\nmodel_selection_metric = ' deviance'\n", {{kMetric, " deviance"}}},
      {"[models]\nmodel_selection_source = 'cross'\nmodel_selection_metric = ''\n",
       {{kSource, "cross"}, {kMetric, ""}}},
      {"[study]\nmodel_selection_metric = 'rsme'\n", {}},  // not a key of [study]
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& k : unknown_of(c.text)) {
      if (!k.unknown_value) continue;
      const auto& v = *k.unknown_value;
      got.emplace_back(k.key, v.substr(1, v.find("\": ") - 1));
    }
    EXPECT_EQ(got, c.unknown);
  }

  const auto [f, log] = warnings_of_a_run(
      "unknown_values", "[models]\nmodel_selection_source = 'cv'\nmodel_selection_metric = 'rsme'\n");
  EXPECT_EQ(log, "T  WARN " + f +
                     ":3: configuration key `models.model_selection_metric` has an unknown value \"rsme\": the "
                     "recommendation ranks by rmse (known: \"rmse\", \"mae\", \"rmsle\", \"r2\")\n");
}
