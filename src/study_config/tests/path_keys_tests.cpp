// The one table of path settings that the checks before a run read (path_keys.hpp) against the
// configuration's own record descriptions: every key a description declares as a path is in the
// table, and each one written in a file reaches the check with its value. A path key added to a
// description and forgotten in the table fails here, as does a path key declared as plain text.
#include "path_test_support.hpp"
#include "study_config/config_reader.hpp"
#include "study_config/loader.hpp"
#include "study_config/path_keys.hpp"
#include "study_config/resolved_config.hpp"
#include "study_config/source_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace sc = study_config;

bool described(const std::vector<sc::ConfigPathKey>& keys, std::string_view key) {
  return std::ranges::any_of(keys, [&](const sc::ConfigPathKey& k) { return k.key == key; });
}

TEST(PathKeys, TheTableHoldsEveryPathKeyOfTheDescriptionsOnce) {
  const std::vector<sc::ConfigPathKey> keys = sc::config_path_keys();
  const std::vector<std::string_view> table = sc::path_setting_keys();
  for (const sc::ConfigPathKey& k : keys) {
    EXPECT_EQ(std::ranges::count(table, std::string_view(k.key)), 1)
        << k.key << " names a path: it belongs in the table";
  }
  for (std::string_view key : table) EXPECT_TRUE(described(keys, key)) << key << " is no path key of the descriptions";
  EXPECT_EQ(table.size(), keys.size());
  // The keys the users met unchecked: the MFR and SYSI registers, the population files, the lookup.
  for (const char* key :
       {"cohort.mfr.source_path", "components.primary_sector.sysi_path", "population_files.population1",
        "population_files.relation_pop2", "population_files.public_stats_csv", "components.hospital_drugs.lookup_path",
        "report.output_dir", "report.dst_export.output_dir", "analysis.log_file", "base_paths"}) {
    EXPECT_TRUE(described(keys, key)) << key;
  }
}

// A key named as paths are named is declared as a path.
TEST(PathKeys, KeysNamedLikePathsAreDeclaredAsPaths) {
  const std::vector<sc::ConfigPathKey> keys = sc::config_path_keys();
  for (const std::string& key : sc::config_key_paths()) {
    const std::string_view last = std::string_view(key).substr(key.rfind('.') + 1);
    const bool path_name = last.ends_with("_path") || last.ends_with("_paths") || last.ends_with("_dir") ||
                           last.ends_with("_file") || last.ends_with("_csv");
    if (path_name) {
      EXPECT_TRUE(described(keys, key)) << key;
    }
  }
}

// A configuration that writes every path key of the descriptions, each with a value of its own:
// the table gives each key its value, so the control-character check sees them all.
TEST(PathKeys, EveryWrittenPathKeyReachesTheTableWithItsValue) {
  std::string toml = "report.typst.enabled = true\n";
  for (const sc::ConfigPathKey& k : sc::config_path_keys()) {
    const std::string value = "\"v/" + k.key + "\"";
    toml += k.key + " = " + (k.list ? "[" + value + "]" : value) + "\n";
  }
  auto config = sc::parse_pipeline_config_toml(toml);
  ASSERT_TRUE(config) << config.error().to_string() << toml;
  const std::vector<sc::PathSettingValue> values = sc::path_setting_values(*config);
  for (const sc::ConfigPathKey& k : sc::config_path_keys()) {
    const bool found = std::ranges::any_of(
        values, [&](const sc::PathSettingValue& v) { return v.key == k.key && v.value == "v/" + k.key; });
    EXPECT_TRUE(found) << k.key;
  }
  EXPECT_EQ(values.size(), sc::config_path_keys().size());
}

// Every path key placed once, by one rule, walked from the table: a register key's value (the
// reference counts among them) names its file below the roots of base_paths, never the file of the
// same path below the working folder, which names it without roots; against a relative base_path
// it is placed once, below the working folder. The resolution leaves every other path key (the
// roots, the output folders, the Typst and analysis paths, read where they are written) as written.
TEST(PathKeys, EveryPathKeyIsPlacedOnceWithBasePathsAndWithout) {
  const sc::testing_support::EnvVar no_listing("VARNAK_CATALOG_FILES", nullptr);
  const std::filesystem::path dir = std::filesystem::absolute(sc::testing_support::scratch("path_key_placement"));
  const std::filesystem::path root = dir / "root";
  const std::filesystem::path work = dir / "work";
  std::filesystem::create_directories(work);
  const InDir in_work(work);

  // Every path key but the roots written, a register key as a file of its reader's form.
  std::string toml = "report.typst.enabled = true\n";
  for (const sc::ConfigPathKey& k : sc::config_path_keys()) {
    if (k.key == "base_path" || k.key == "base_paths") continue;
    const std::string value = "\"p/" + k.key + "\"";
    toml += k.key + " = " + (k.list ? "[" + value + "]" : value) + "\n";
  }
  auto written = sc::parse_pipeline_config_toml(toml);
  ASSERT_TRUE(written) << written.error().to_string();
  for (const sc::SourceKey& k : sc::source_keys()) {
    const std::string form(sc::split_trimmed(sc::reader_forms(k, *written), ",").front());
    *k.text(*written) += "." + form;
    // The same path below the root, below the working folder and below the relative base.
    const std::string file = *k.value(*written);
    for (const std::filesystem::path& under : {root, work, work / "base"})
      sc::testing_support::write_file(under / file);
  }

  struct Setup {
    const char* what;
    std::optional<std::string> base_path;
    std::vector<std::string> base_paths;
    std::filesystem::path below;  // where a register key's file is found; empty: the working folder, as written
  };
  const Setup setups[] = {
      {"base_paths", std::nullopt, {root.string()}, root},
      {"no roots", std::nullopt, {}, {}},
      {"relative base_path", "base", {}, std::filesystem::current_path() / "base"},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.what);
    sc::PipelineConfig loaded = *written;
    loaded.base_path = setup.base_path;
    loaded.base_paths = setup.base_paths;
    const sc::PipelineConfig resolved = sc::resolve_pipeline_config(loaded);
    const std::vector<sc::PathSettingValue> before = sc::path_setting_values(loaded);
    const std::vector<sc::PathSettingValue> after = sc::path_setting_values(resolved);
    ASSERT_EQ(before.size(), after.size());
    std::size_t registers = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const std::string& key = before[i].key;
      ASSERT_EQ(after[i].key, key);
      const sc::SourceKey* source = sc::find_source_key(key);
      if (!source) {
        EXPECT_EQ(after[i].value, before[i].value) << key;
        continue;
      }
      ++registers;
      const std::string file = setup.below.empty() ? before[i].value : (setup.below / before[i].value).string();
      auto files = sc::source_key_files(resolved, *source);
      ASSERT_TRUE(files) << key << ": " << files.error().text;
      EXPECT_EQ(files->read, std::vector<std::string>{file}) << key;
      // Placed once: found the same again from the placed value.
      auto again = sc::source_key_files(sc::resolve_pipeline_config(resolved), *source);
      ASSERT_TRUE(again) << key;
      EXPECT_EQ(again->read, files->read) << key;
    }
    EXPECT_EQ(registers, sc::source_keys().size());
  }
}

}  // namespace
