// The one table of path settings that the checks before a run read (path_keys.hpp) against the
// configuration's own record descriptions: every key a description declares as a path is in the
// table, and each one written in a file reaches the check with its value. A path key added to a
// description and forgotten in the table fails here, as does a path key declared as plain text.
#include "study_config/config_reader.hpp"
#include "study_config/loader.hpp"
#include "study_config/path_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
