// Every key of the configuration, changed alone, changes the configuration digest of exactly the
// steps that read it (and of the steps reading from those), so that a reused step never stands for
// a configuration it was not built under.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest_flow/pipeline_steps.hpp"
#include "study_config/config_reader.hpp"
#include "study_config/toml_tree.hpp"

namespace {

using study_config::PipelineConfig;
using study_config::TomlEntry;
using study_config::TomlKind;
using study_config::TomlNode;

// Every table written, its required keys given, so that any key can be changed by itself.
constexpr std::string_view kEveryTable = R"(
base_path = "/data"
base_paths = ["/data"]
[pipeline]
[orchestrator]
[analysis]
[study]
[population_files]
[cohort]
[cohort.bef]
source_path = "bef"
[cohort.vnds]
source_path = "vnds"
[cohort.dod]
source_path = "dod"
[cohort.dodsaars]
source_path = "dodsaars"
[cohort.dodsaasg]
source_path = "dodsaasg"
[cohort.akm]
source_path = "akm"
[cohort.uddf]
source_path = "uddf"
[cohort.mfr]
source_path = "mfr"
[missingness]
[outcomes]
[outcomes.winsorize]
enabled = false
p = 0.99
[components.prescriptions]
source_path = "lmdb"
[components.lpr]
lpr2_admissions_path = "adm"
lpr2_visits_path = "visits"
lpr3_kontakter_path = "kontakter"
lpr3_kontakt_path = "kontakt"
[components.hospital_drugs]
source_path = "drugs"
[components.primary_sector]
sssy_path = "sssy"
[components.proxy]
[components.proxy.lpr_weights]
inpatient = 1.0
emergency = 1.0
outpatient = 1.0
acute_outpatient = 1.0
elective_outpatient = 1.0
unknown = 1.0
bed_day = 1.0
contact = 1.0
[components.proxy.lmdb_weights]
dispenses = 1.0
atc_distinct = 1.0
volume = 1.0
[components.proxy.primary_sector_weights]
contacts = 1.0
services = 1.0
[models]
[models.regularization]
type = "none"
lambda = 0.0
alpha = 0.0
exclude_intercept = false
[models.per_component]
[report]
[report.typst]
enabled = false
template_path = "plots.typ"
[report.typst.inputs]
[report.descriptive_bootstrap]
iterations = 10
[report.dst_export]
)";

TomlNode scalar(TomlKind kind) {
  TomlNode n;
  n.kind = kind;
  return n;
}
TomlNode boolean(bool b) {
  TomlNode n = scalar(TomlKind::Boolean);
  n.boolean = b;
  return n;
}
TomlNode integer(std::int64_t i) {
  TomlNode n = scalar(TomlKind::Integer);
  n.integer = i;
  return n;
}
TomlNode floating(double d) {
  TomlNode n = scalar(TomlKind::Float);
  n.floating = d;
  return n;
}
TomlNode text(std::string s) {
  TomlNode n = scalar(TomlKind::String);
  n.text = std::move(s);
  return n;
}
TomlNode array(std::vector<TomlNode> items) {
  TomlNode n = scalar(TomlKind::Array);
  n.items = std::move(items);
  return n;
}
// A table of the entries, given in ascending key order.
TomlNode table(std::vector<std::pair<std::string, TomlNode>> entries) {
  TomlNode n = scalar(TomlKind::Table);
  for (auto& [key, value] : entries) n.entries.push_back(TomlEntry{key, {}, std::move(value)});
  return n;
}

// Values tried in turn until one reads and differs from the key's value in the base.
std::vector<TomlNode> candidates() {
  std::vector<TomlNode> out = {boolean(true), boolean(false), integer(3), integer(7), floating(0.37), text("changed")};
  for (const char* variant : {"csv", "parquet", "sas7bdat", "files", "disabled", "md"}) out.push_back(text(variant));
  out.push_back(array({text("changed")}));
  out.push_back(array({text("md")}));
  out.push_back(array({integer(4)}));
  out.push_back(array({floating(1.7)}));
  out.push_back(array({table({{"component", text("lmdb")},
                              {"end_year", integer(2020)},
                              {"metric", text("cost")},
                              {"start_year", integer(2015)}})}));
  return out;
}

// Sets the value at the dotted path, making tables on the way; entries stay in key order.
void set_at(TomlNode& table, std::string_view path, const TomlNode& value) {
  const std::size_t dot = path.find('.');
  const std::string key(path.substr(0, dot));
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const TomlEntry& e, const std::string& k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) {
    it = table.entries.insert(it, TomlEntry{key, {}, scalar(TomlKind::Table)});
  }
  if (dot == std::string_view::npos) {
    it->value = value;
  } else {
    set_at(it->value, path.substr(dot + 1), value);
  }
}

bool covers(std::string_view declared, std::string_view key) {
  return key == declared || (key.size() > declared.size() && key.starts_with(declared) && key[declared.size()] == '.');
}

std::set<std::string> steps_reading(std::string_view key) {
  std::set<std::string> out;
  for (std::string_view step : ingest_flow::kPipelineStepNames) {
    for (std::string_view path : ingest_flow::step_config_key_paths(step)) {
      if (covers(path, key)) out.emplace(step);
    }
  }
  return out;
}

// The configuration of `doc` with the value at `key` alone changed, by the first candidate that
// reads and gives the key another value; none when no candidate does.
std::optional<PipelineConfig> changed_alone(const TomlNode& doc, const PipelineConfig& base, const std::string& key) {
  const std::string_view one[] = {key};
  const std::string before = study_config::config_values_digest(base, one);
  for (const TomlNode& value : candidates()) {
    TomlNode edited = doc;
    set_at(edited, key, value);
    auto read = study_config::deserialize_pipeline_config_value(edited);
    if (read && study_config::config_values_digest(*read, one) != before) return std::move(*read);
  }
  return std::nullopt;
}

TEST(StepConfigKeys, ChangingAnyKeyRerunsExactlyTheStepsReadingIt) {
  auto doc = study_config::parse_toml(kEveryTable);
  ASSERT_TRUE(doc) << doc.error().message;
  auto base = study_config::deserialize_pipeline_config_value(*doc);
  ASSERT_TRUE(base) << base.error().message;

  const std::vector<std::string> keys = study_config::config_key_paths();
  ASSERT_FALSE(keys.empty());
  std::vector<std::string> unchangeable;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // Under some step's declaration, or declared as read by none: a key added without either fails here.
    const std::set<std::string> expected = steps_reading(key);
    const auto none = ingest_flow::config_key_paths_read_by_no_step();
    const bool declared_unread = std::ranges::any_of(none, [&](std::string_view p) { return covers(p, key); });
    EXPECT_TRUE(!expected.empty() || declared_unread) << key << " is read by no declared step";

    const std::optional<PipelineConfig> changed = changed_alone(*doc, *base, key);
    if (!changed) {
      unchangeable.push_back(key);
      continue;
    }
    std::set<std::string> rerun;
    for (std::string_view step : ingest_flow::kPipelineStepNames) {
      if (ingest_flow::step_config_digest(*changed, step) != ingest_flow::step_config_digest(*base, step)) {
        rerun.emplace(step);
      }
    }
    EXPECT_EQ(rerun, expected);
  }
  // Every key took another value (so the walk above checked it).
  EXPECT_EQ(unchangeable, std::vector<std::string>{});
}

// The settings a stage records key by key (what the prematch steps read): every key changed alone
// changes its own entry and no other when one of the steps reads it, and no entry when none does.
TEST(StepConfigKeys, EachSettingARunRecordsNamesItsOwnKey) {
  auto doc = study_config::parse_toml(kEveryTable);
  ASSERT_TRUE(doc) << doc.error().message;
  auto base = study_config::deserialize_pipeline_config_value(*doc);
  ASSERT_TRUE(base) << base.error().message;
  const std::vector<std::string> prematch = {"population", "cohort_base", "lpr",    "scd",
                                             "vnds",       "dod",         "cohort", "components"};
  const auto recorded = ingest_flow::step_settings_digests(*base, prematch);
  const auto recorded_keys = [&] {
    std::set<std::string> keys;
    for (const auto& [key, digest] : recorded) keys.insert(key);
    return keys;
  }();
  for (const char* key : {"cohort.age_at_dx_max", "components.prescriptions.atc_levels", "study.data_start_year",
                          "base_path", "components.lpr.lpr2_admissions_path"}) {
    EXPECT_TRUE(recorded_keys.contains(key)) << key;
  }
  for (const char* key : {"analysis.match_ratios", "models.cv_folds", "report.output_dir", "pipeline.steps"}) {
    EXPECT_FALSE(recorded_keys.contains(key)) << key;
  }
  for (const std::string& key : study_config::config_key_paths()) {
    SCOPED_TRACE(key);
    const std::optional<PipelineConfig> changed = changed_alone(*doc, *base, key);
    if (!changed) continue;  // the walk above fails for such a key
    const auto now = ingest_flow::step_settings_digests(*changed, prematch);
    ASSERT_EQ(now.size(), recorded.size());
    std::set<std::string> differing;
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].first, recorded[i].first);
      if (now[i].second != recorded[i].second) differing.insert(now[i].first);
    }
    EXPECT_EQ(differing, recorded_keys.contains(key) ? std::set<std::string>{key} : std::set<std::string>{});
  }
}

// What each of these settings changes reaches the steps named, whatever the declarations say.
TEST(StepConfigKeys, SettingsReachTheStepsThatUseThem) {
  struct Case {
    const char* key;
    std::vector<std::string> must_rerun;
    std::vector<std::string> must_stay;
  };
  const std::vector<Case> cases = {
      // The cohort table is derived from the cost components' results.
      {"components.proxy.enabled", {"cohort", "analysis", "models", "prescriptions", "primary_sector"}, {"lpr"}},
      {"components.proxy.include_raw_metrics", {"cohort", "analysis", "models"}, {"cohort_base", "scd"}},
      {"components.primary_sector.ssko_qc_only", {"primary_sector", "cohort", "analysis"}, {"lpr", "vnds"}},
      {"components.lpr.lpr2_admissions_path", {"lpr", "scd", "cohort", "analysis"}, {"cohort_base", "dod"}},
      {"cohort.bef.source_path", {"population", "cohort_base", "lpr", "cohort", "models"}, {}},
      {"report.descriptive_bootstrap.iterations", {"analysis", "models"}, {"cohort"}},
      {"report.formats", {"analysis", "models"}, {"cohort"}},
      {"models.calibration_age_bands", {"analysis", "models"}, {"cohort"}},
      {"report.include_tables", {}, {"population", "cohort", "analysis", "models"}},
      {"orchestrator.prematch_max_retries", {}, {"cohort", "analysis"}},
  };
  for (const Case& c : cases) {
    const std::set<std::string> rerun = steps_reading(c.key);
    for (const std::string& step : c.must_rerun) EXPECT_TRUE(rerun.contains(step)) << c.key << " -> " << step;
    for (const std::string& step : c.must_stay) EXPECT_FALSE(rerun.contains(step)) << c.key << " -/-> " << step;
  }
}

}  // namespace
