// The component panel end to end: "core/component_panel.arrow" of a prematch run on the synthetic
// delivery, opened with the independent Arrow reader, its yearly totals per person and component
// recomputed from the delivery's CSV form for the cohort's persons, and a resumed run's panel
// byte for byte the fresh run's.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_support.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/csv/csv.hpp"
#include "platform/text/number_text.hpp"
#include "support/scratch.hpp"

namespace {

using e2e::cohort_persons;
using e2e::columns_of;
using e2e::each_csv_row;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::string;

constexpr int kFirstYear = 2014;  // the demo configuration's data years
constexpr int kLastYear = 2021;

// (person, year, component, metric)
using Key = std::tuple<string, int, string, string>;

double number(std::string_view text) { return text.empty() ? 0.0 : *platform::text::parse_float(text); }

// The yearly totals the panel must hold for the register sources, from the CSV form: every
// dispensing, hospital-drug dispensing and primary-sector row of the cohort's persons within
// the data years (sysi only where sssy has nothing; ssko is kept for quality control only).
std::map<Key, double> expected_totals(const std::set<string>& persons) {
  std::map<Key, double> out;
  const auto add = [&](const string& person, int year, const char* component, const char* metric, double v) {
    if (year < kFirstYear || year > kLastYear || !persons.contains(person)) return;
    out[{person, year, component, metric}] += v;
  };
  each_csv_row("LMDB", [&](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
    const string person(r[col.at("PNR")]);
    const int year = std::stoi(string(r[col.at("EKSD")].substr(0, 4)));
    add(person, year, "lmdb", "dispenses", 1.0);
    add(person, year, "lmdb", "packages", number(r[col.at("APK")]));
    add(person, year, "lmdb", "volume", number(r[col.at("VOLUME")]));
  });
  each_csv_row("INDBERETNINGMEDPRIS", [&](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
    std::string_view when = r[col.at("D_ORD_START")];
    if (when.empty()) when = r[col.at("D_KONTAKT_START")];
    if (when.empty()) when = r[col.at("D_ORD_SLUT")];
    if (when.empty()) return;
    const string person(r[col.at("V_CPR")]);
    const int year = std::stoi(string(when.substr(0, 4)));
    add(person, year, "hospital_drugs", "dispenses", 1.0);
    add(person, year, "hospital_drugs", "adm_price", number(r[col.at("AMGROS_ADM_PRIS")]));
  });
  std::map<Key, double> sysi;
  const auto primary = [&](std::map<Key, double>& into) {
    return [&](const std::map<string, std::size_t>& col, const platform::csv::Record& r) {
      const string person(r[col.at("PNR")]);
      const int year = std::stoi(string(r[col.at("AFRPER")].substr(0, 4)));
      if (year < kFirstYear || year > kLastYear || !persons.contains(person)) return;
      into[{person, year, "primary_sector", "contacts"}] += number(r[col.at("KONTAKT")]);
      into[{person, year, "primary_sector", "services"}] += number(r[col.at("YDLANT")]);
    };
  };
  each_csv_row("SSSY", primary(out));
  each_csv_row("SYSI", primary(sysi));
  for (const auto& [key, value] : sysi) out.emplace(key, value);  // only person-years sssy lacks
  return out;
}

}  // namespace

TEST(ComponentsEndToEnd, PanelTotalsMatchTheDeliveryForTheCohort) {
  const fs::path out = e2e::shared_prematch_output();
  const auto dumps =
      arrow_js::dump(std::vector<fs::path>{out / "core/component_panel.arrow", out / "core/lpr_proxy_usage.arrow"});
  EXPECT_EQ(arrow_js::fields(dumps[0]), (std::vector<std::tuple<string, string, bool>>{{"person_id", "Utf8", false},
                                                                                       {"year", "Int32", false},
                                                                                       {"component", "Utf8", false},
                                                                                       {"metric", "Utf8", false},
                                                                                       {"value", "Float64", false}}));
  auto panel = columns_of(dumps[0]);
  const std::size_t n = panel["person_id"].size();
  ASSERT_GT(n, 10000u);

  std::map<Key, double> got;
  std::map<Key, std::size_t> seen;
  for (std::size_t r = 0; r < n; ++r) {
    const Key key{panel["person_id"][r].get<string>(), panel["year"][r].get<int>(), panel["component"][r].get<string>(),
                  panel["metric"][r].get<string>()};
    got[key] = panel["value"][r].get<double>();
    ++seen[key];
  }
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1u) << std::get<0>(key) << " " << std::get<2>(key);

  const std::set<string> persons = cohort_persons(out);
  ASSERT_GT(persons.size(), 100u);
  const std::map<Key, double> want = expected_totals(persons);
  std::size_t compared = 0;
  std::set<string> components;
  for (const auto& [key, value] : got) {
    const string& component = std::get<2>(key);
    components.insert(component);
    EXPECT_TRUE(persons.contains(std::get<0>(key))) << std::get<0>(key) << " is not in the cohort";
    if (component != "lmdb" && component != "hospital_drugs" && component != "primary_sector") continue;
    auto it = want.find(key);
    ASSERT_NE(it, want.end()) << std::get<0>(key) << " " << std::get<1>(key) << " " << component << " "
                              << std::get<3>(key);
    EXPECT_NEAR(value, it->second, 1e-9 * (1.0 + std::abs(it->second))) << std::get<0>(key) << " " << component;
    ++compared;
  }
  EXPECT_EQ(compared, want.size());  // and nothing of the delivery is missing from the panel
  EXPECT_EQ(components, (std::set<string>{"hospital_drugs", "lmdb", "primary_sector", "proxy_lmdb", "proxy_lpr",
                                          "proxy_primary_sector"}));

  // The LPR proxy rows are the proxy table's index, and every proxy cost equals its index.
  auto proxy = columns_of(dumps[1]);
  ASSERT_FALSE(proxy["person_id"].empty());
  std::size_t lpr_rows = 0;
  for (std::size_t r = 0; r < proxy["person_id"].size(); ++r) {
    const string person = proxy["person_id"][r];
    const int year = proxy["year"][r];
    EXPECT_DOUBLE_EQ(got.at({person, year, "proxy_lpr", "proxy_index"}), proxy["proxy_index"][r].get<double>());
    ++lpr_rows;
  }
  for (const auto& [key, value] : got) {
    if (std::get<3>(key) != "proxy_cost") continue;
    EXPECT_EQ(value, got.at({std::get<0>(key), std::get<1>(key), std::get<2>(key), "proxy_index"}));
    if (std::get<2>(key) == "proxy_lpr") --lpr_rows;
  }
  EXPECT_EQ(lpr_rows, 0u);
}

TEST(ComponentsEndToEnd, AResumedRunWritesTheFreshRunsPanel) {
  const fs::path dir = e2e::folder_with_delivery("components_resume");
  const fs::path panel = dir / "demo-output/prematch/core/component_panel.arrow";
  const ProgramRun fresh = e2e::cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const string fresh_bytes = read_text(panel);
  // The stage runs again; its steps, components among them, resume from the run manifest.
  const ProgramRun resumed = e2e::cli({"prematch", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_NE(resumed.err.find("Skipping cohort_base step via resume manifest."), string::npos) << resumed.err;
  EXPECT_EQ(read_text(panel), fresh_bytes);
  EXPECT_EQ(read_text(panel), read_text(e2e::shared_prematch_output() / "core/component_panel.arrow"));

  // The manifest lists the panel as the components step's output.
  const Json manifest = Json::parse(read_text(dir / "demo-output/prematch/run_manifest.json"));
  bool listed = false;
  for (const auto& step : manifest["steps"]) {
    if (step["name"] != "components") continue;
    EXPECT_EQ(step["status"], "completed");
    EXPECT_EQ(step["outputs"], Json::array({"core/component_panel.arrow"}));
    listed = true;
  }
  EXPECT_TRUE(listed);
}
