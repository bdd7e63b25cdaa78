// The run report reads the stage's configuration file a second time. Both reads go through the
// one reader of study_config; this table runs each case through the stage's first load and
// through the report's second read and requires the same configuration or the same error.
#include "pipeline_runner/run_report/run_summary.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "study_config/loader.hpp"
#include "support/scratch.hpp"

namespace pipeline_runner::run_report {
namespace {

namespace fs = std::filesystem;
using study_config::PipelineConfig;
using ::testing::HasSubstr;

// A row is either accepted or refused by both reads. An accepted file sets `check`, a refused one
// passes nullptr there and fills `error`.
struct Case {
  std::string_view name;
  std::string_view toml;
  // Called on the second read's result only. That is enough, because the test first requires both
  // configurations to be equal.
  std::function<void(const PipelineConfig&)> check;  // for a file both reads accept
  // Its emptiness decides which branch the test takes. A refused row needs a non-empty text here,
  // or the test would expect both reads to succeed and then call the null `check`.
  std::string_view error = {};                       // for a file both refuse: part of the message
};

const Case kCases[] = {
    {"empty file", "",
     [](const PipelineConfig& c) {
       // An optional section that is not written stays unset, unlike the other sections looked at
       // here, which get defaults.
       EXPECT_FALSE(c.analysis);
       EXPECT_EQ(c.cohort.baseline_years, 5);
       EXPECT_TRUE(c.cohort.require_full_baseline);
       // This year comes from the section being absent. Once [study] is written without the key,
       // the next case finds no year at all.
       EXPECT_EQ(c.study.data_start_year, 1994);
       // True only while [components] is absent. A written [components] without the key gives
       // false, as a later case requires.
       EXPECT_TRUE(c.components.follow_up_filter);
       EXPECT_EQ(c.models.model_selection_metric, "rmse");
       EXPECT_EQ(c.models.auto_interaction.interaction_min_group_size, 200u);
       EXPECT_EQ(c.models.per_component.max_components, 10u);
       EXPECT_TRUE(c.report.dst_export.enabled);
     }},
    {"study with only a name", "[study]\nname = \"x\"\n",
     [](const PipelineConfig& c) {
       EXPECT_EQ(c.study.name, "x");
       // Defaults do not mix: a written section fills its missing keys field by field, so the 1994
       // of an absent [study] does not carry over, while price_year still comes out as 2015.
       EXPECT_FALSE(c.study.data_start_year);
       EXPECT_EQ(c.study.price_year, 2015);
     }},
    {"study as an empty array", "study = []\n",
     [](const PipelineConfig& c) {
       // An array is read as the fields in order, and an empty one leaves each to its own default.
       // The name falls back to a text, the year to nothing.
       EXPECT_EQ(c.study.name, "varnak");
       EXPECT_FALSE(c.study.data_end_year);
     }},
    {"components without follow_up_filter", "[components]\n",
     [](const PipelineConfig& c) { EXPECT_FALSE(c.components.follow_up_filter); }},
    {"models written empty", "[models]\n",
     [](const PipelineConfig& c) {
       // An absent [models] gives "rmse" and 200, a written one gives the empty text and 0.
       // Merging the two kinds of default would change what existing files mean.
       EXPECT_EQ(c.models.model_selection_metric, "");
       EXPECT_EQ(c.models.auto_interaction.interaction_min_group_size, 0u);
       // Still 10, because [models.per_component] itself is not written. The next case writes it
       // without this key and gets 0.
       EXPECT_EQ(c.models.per_component.max_components, 10u);
       EXPECT_EQ(c.models.primary, "two_part");
     }},
    {"per_component with only enabled", "[models.per_component]\nenabled = true\n",
     [](const PipelineConfig& c) { EXPECT_EQ(c.models.per_component.max_components, 0u); }},
    {"misspelt models key is dropped", "[models]\nauto_interaction = true\n",
     [](const PipelineConfig& c) { EXPECT_FALSE(c.models.auto_interaction.auto_interactions); }},
    {"dst_export written without enabled", "[report.dst_export]\noutput_dir = \"x\"\n",
     [](const PipelineConfig& c) { EXPECT_FALSE(c.report.dst_export.enabled); }},
    {"proxy with only enabled", "[components.proxy]\nenabled = true\n",
     [](const PipelineConfig& c) {
       // ASSERT, since the line below dereferences the optional. Inside this lambda it leaves only
       // the lambda, so the table's loop goes on.
       ASSERT_TRUE(c.components.proxy);
       // Leaving the whole weight table out is accepted and gives this default. Writing only part
       // of it is refused, as the "partial weight table" row shows.
       EXPECT_DOUBLE_EQ(c.components.proxy->lpr_weights.inpatient, 3.0);
     }},
    {"winsorize array with an integer p", "[outcomes]\nwinsorize = [true, 1]\n",
     [](const PipelineConfig& c) {
       EXPECT_TRUE(c.outcomes.winsorize.enabled);
       // The file holds the integer 1, which has to be accepted where a fraction is stored.
       EXPECT_DOUBLE_EQ(c.outcomes.winsorize.p, 1.0);
     }},
    {"analysis settings the report prints", "[analysis]\nmatch_ratios = [2, 4]\nfollow_up_years = 7\n",
     [](const PipelineConfig& c) {
       ASSERT_TRUE(c.analysis);
       EXPECT_EQ(c.analysis->follow_up_years, 7);
     }},
    {"unknown analysis key", "[analysis]\nmatch_ratio = [1]\n", nullptr,
     "unknown field `match_ratio`, expected one of `input_dir`, `output_dir`"},
    {"unknown population_files key by case", "[population_files]\nPopulation1 = \"x\"\n", nullptr,
     "unknown field `Population1`, expected one of `base_source`"},
    {"baseline_years beyond u8", "[cohort]\nbaseline_years = 300\n", nullptr,
     "invalid value: integer `300`, expected u8"},
    {"bef without source_path", "[cohort.bef]\nsource_format = \"csv\"\n", nullptr, "missing field `source_path`"},
    {"lpr as a two-element array", "[components]\nlpr = [\"a\", \"b\"]\n", nullptr,
     "invalid length 3, expected struct LprComponentConfig with 18 elements"},
    {"models as an array", "models = [1]\n", nullptr, "invalid type: sequence, expected struct ModelsConfig"},
    {"unknown report format", "[report]\nformats = [\"csv\", \"pdf\"]\n", nullptr,
     "unknown variant `pdf`, expected `csv` or `md`"},
    {"unknown background format", "[cohort.akm]\nsource_path = \"a\"\nsource_format = \"xlsx\"\n", nullptr,
     "unknown variant `xlsx`, expected one of `sas7bdat`, `csv`, `parquet`"},
    {"key written twice", "[study]\nname = \"a\"\nname = \"b\"\n", nullptr, "duplicate key"},
    {"overflowing integer under an unknown key", "unknown = 123456789012345678901234567890123456789012\n", nullptr,
     "integer number overflowed"},
    {"two faulty sections report analysis first", "[report]\nformats = 1\n[analysis]\nbogus = 1\n", nullptr,
     "unknown field `bogus`"},
    {"partial weight table", "[components.proxy.lpr_weights]\ninpatient = 3\n", nullptr, "missing field `emergency`"},
    {"date where a text is wanted", "[cohort.bef]\nsource_path = \"b\"\nreference_date = 2020-01-01\n", nullptr,
     "invalid type: map, expected a string"},
    {"typst without enabled", "[report.typst]\ntemplate_path = \"t\"\n", nullptr, "missing field `enabled`"},
    {"cohort_source in capitals", "[pipeline]\ncohort_source = \"Build\"\n", nullptr,
     "unknown variant `Build`, expected `files` or `build`"},
    {"integer for a boolean", "[components]\nfollow_up_filter = 1\n", nullptr,
     "invalid type: integer `1`, expected a boolean"},
    {"second override lacks end_year",
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 2000\nend_year = 2001\n"
     "[[components.availability_overrides]]\ncomponent = \"a\"\nmetric = \"m\"\nstart_year = 2000\n",
     nullptr, "missing field `end_year`"},
};

// An ASSERT that fails in the loop body ends the whole test, so the rows after the failing one are
// not run. The trace names the row it stopped at.
TEST(ConfigReread, BothReadsAcceptAndRefuseAlike) {
  const fs::path dir = scratch_dir("config_reread_equivalence");
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / fmt::format("case{}.toml", index++);
    write_text(path, c.toml);

    auto first = study_config::load_pipeline_config(path);
    // The digest is taken from the very text just written, so the second read passes its check for
    // a changed file and reaches the parser, which is what the rows compare.
    auto second = reread_stage_config(
        StageManifestPaths{std::nullopt, path.string(), platform::digest::sha256_hex(c.toml), std::nullopt});

    if (!c.error.empty()) {
      ASSERT_FALSE(first);
      ASSERT_FALSE(second);
      // The second read can also fail with ConfigChanged or ConfigUnavailable. Requiring the TOML
      // alternative makes sure the refusal comes from the file's content.
      const auto* toml_error = std::get_if<study_config::TomlError>(&second.error());
      ASSERT_NE(toml_error, nullptr);
      EXPECT_THAT(toml_error->to_string(), HasSubstr(c.error));
      // The first load wraps the same display text.
      EXPECT_THAT(first.error().to_string(), HasSubstr(toml_error->to_string()));
      // Refused rows have a null `check`, and neither result holds a configuration to compare.
      continue;
    }
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second);
    // Compares whole configurations, so a difference in a field that no `check` looks at fails
    // here too.
    EXPECT_EQ(*first, *second);
    c.check(*second);
  }
}

TEST(ConfigReread, ChangedOrMissingFile) {
  const fs::path dir = scratch_dir("config_reread_changed");
  const fs::path path = dir / "pipeline.toml";
  write_text(path, "[study]\nname = \"edited\"\n");
  // The file is valid TOML, so only the digest, taken from another text, can cause the refusal.
  auto changed =
      reread_stage_config({std::nullopt, path.string(), platform::digest::sha256_hex("original"), std::nullopt});
  ASSERT_FALSE(changed);
  const auto* c = std::get_if<ConfigChanged>(&changed.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->path, path.string());
  EXPECT_THAT(config_changed_error(*c).to_string(), HasSubstr(path.string() + " changed during the run"));

  // Without a recorded digest (an older manifest) the file is read as it is.
  EXPECT_TRUE(reread_stage_config({std::nullopt, path.string(), std::nullopt, std::nullopt}));
  // With no digest given, the error can come only from the path, which was never written.
  auto missing = reread_stage_config({std::nullopt, (dir / "gone.toml").string(), std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(std::holds_alternative<ConfigUnavailable>(missing.error()));
}

}  // namespace
}  // namespace pipeline_runner::run_report
