// Matching end to end, on the shared delivery and on one of another seed: every control the
// analysis stage draws is at risk on its anchor's date (born on or before it; living in the
// country then; not dead, emigrated or exposed by then), and the eligible exposed children are
// those of the unchanged eligibility rule. On the shared delivery with a child who arrives just
// after an anchor's date and one abroad then, two controls that anchor would otherwise draw,
// neither is drawn. The stage writes no pair list, so the pairs are drawn again in process from
// the cohort the stage read, with the settings it resolved; that this is the stage's own match
// is checked against its matching tables. The dates are checked against "cohort_analysis.arrow"
// as apache-arrow reads it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "pipeline_runner/analysis/report_driver.hpp"
#include "pipeline_runner/analysis_inputs.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/text/number_text.hpp"
#include "study_config/loader.hpp"

namespace e2e {
namespace {

using Days = std::chrono::sys_days;

// The fields of a child's first cohort row (the row matching reads), as day counts.
struct ChildDates {
  std::optional<long long> birth, death, emigration, anchor;  // anchor: first SCD date, else exposure
  bool exposed = false;                                       // exposed flag or SCD case
};

std::optional<long long> day_of(const Json& v) {
  return v.is_null() ? std::nullopt : std::optional<long long>(v.get<long long>());
}

std::map<std::string, ChildDates> first_rows(const fs::path& cohort_file) {
  auto cols = columns_of(arrow_js::dump(cohort_file));
  std::map<std::string, ChildDates> out;
  for (std::size_t i = 0; i < cols["person_id"].size(); ++i) {
    ChildDates d;
    d.birth = day_of(cols["birth_date"][i]);
    d.death = day_of(cols["death_date"][i]);
    d.emigration = day_of(cols["emigration_date"][i]);
    d.anchor = day_of(cols["scd_first_date"][i]);
    if (!d.anchor) d.anchor = day_of(cols["exposure_date"][i]);
    const auto& flag = cols["exposed"][i];
    const auto& scd = cols["scd_is_case"][i];
    d.exposed = (flag.is_boolean() && flag.get<bool>()) || (scd.is_boolean() && scd.get<bool>());
    out.emplace(cols["person_id"][i].get<std::string>(), d);
  }
  return out;
}

// A child's residence periods as day counts, open ends absent ("residence_periods.arrow").
struct Stay {
  std::optional<long long> from, until;
};

std::map<std::string, std::vector<Stay>> residence_of(const fs::path& file) {
  auto cols = columns_of(arrow_js::dump(file));
  std::map<std::string, std::vector<Stay>> out;
  for (std::size_t i = 0; i < cols["person_id"].size(); ++i) {
    out[cols["person_id"][i].get<std::string>()].push_back(
        {day_of(cols["resident_from"][i]), day_of(cols["resident_until"][i])});
  }
  return out;
}

// No periods: here throughout.
bool lives_here(const std::map<std::string, std::vector<Stay>>& residence, const std::string& id, long long day) {
  const auto at = residence.find(id);
  if (at == residence.end()) return true;
  return std::ranges::any_of(
      at->second, [&](const Stay& s) { return (!s.from || *s.from <= day) && (!s.until || day < *s.until); });
}

long long day_number(std::chrono::year_month_day d) { return Days(d).time_since_epoch().count(); }

std::map<std::string, std::string> column_by(const fs::path& csv, const std::string& key, const std::string& value) {
  std::map<std::string, std::string> out;
  for (const auto& r : csv_table(csv)) out[r.at(key)] = r.at(value);
  return out;
}

int year_of(long long day) { return int(std::chrono::year_month_day(Days(std::chrono::days(day))).year()); }

// The analysis output `out` of a run over the prematch output `prematch`; the stage's pairs,
// drawn again, go to `drawn` when given.
void expect_controls_at_risk(const fs::path& prematch, const fs::path& out,
                             std::vector<varnak_policy::MatchedPairAnchorDate>* drawn = nullptr) {
  // The youngest matched control is born by its index date.
  std::size_t ages = 0;
  for (const auto& r : csv_table(out / "supplemental/matching_overlap_quantiles.csv")) {
    if (r.at("variable") != "age_at_index_months" || r.at("stage") != "post_match") continue;
    EXPECT_GE(std::stod(r.at("value")), 0.0) << r.at("group") << " at percentile " << r.at("percentile");
    ages += r.at("group") == "unexposed";
  }
  EXPECT_EQ(ages, 21u) << "no matched controls' ages";

  auto config = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  ASSERT_TRUE(config);
  auto settings = pipeline_runner::configured_analysis_settings(*config, out);
  ASSERT_TRUE(settings) << settings.error().to_string();
  const auto children = first_rows(prematch / "core/cohort_analysis.arrow");
  const auto residence = residence_of(prematch / "core/residence_periods.arrow");

  // The eligible exposed children, by the eligibility rule: exposed, an anchor date at an age
  // (whole days over 365) within the limits and in the exposure years. Leaving the population
  // has no say.
  std::uint64_t eligible = 0;
  for (const auto& [id, c] : children) {
    if (!c.exposed || !c.birth || !c.anchor || *c.anchor < *c.birth) continue;
    const long long age = (*c.anchor - *c.birth) / 365;
    const int year = year_of(*c.anchor);
    eligible += age >= settings->min_age_dx && age <= settings->primary_max_age_dx &&
                year >= settings->exposure_start_year && year <= settings->exposure_end_year;
  }
  const auto flow = column_by(out / "exports/matching_flow_diagram_counts.csv", "step", "count");
  EXPECT_EQ(flow.at("eligible_exposed_children"), std::to_string(eligible));
  ASSERT_GE(eligible, 10u);

  // The stage's match, drawn again.
  auto inputs = pipeline_runner::load_analysis_inputs(prematch);
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  auto matching = pipeline_runner::analysis::run_analysis_matching(*config, out, inputs->analysis_cohort_rows,
                                                                   inputs->residence_periods, {});
  ASSERT_TRUE(matching) << matching.error().to_string();
  const auto& m = *matching;
  const auto counts = column_by(out / "exports/matching_implementation.csv", "metric", "count");
  EXPECT_EQ(counts.at("Eligible exposed children"), std::to_string(m.eligible_exposed));
  EXPECT_EQ(counts.at("Matched exposed (any ratio)"), std::to_string(m.matched_exposed));
  EXPECT_EQ(counts.at("Total matched controls selected"), std::to_string(m.matched_controls_selected));
  EXPECT_EQ(counts.at("Municipality-tier matched pairs"), std::to_string(m.municipality_tier_pairs));
  EXPECT_EQ(counts.at("Region-fallback matched pairs"), std::to_string(m.region_fallback_pairs));
  ASSERT_GE(m.matched_pair_anchor_dates.size(), 10u);

  for (const auto& pair : m.matched_pair_anchor_dates) {
    const long long day = Days(pair.anchor_date).time_since_epoch().count();
    const ChildDates& c = children.at(pair.control_id);
    const std::string what = pair.anchor_id + " / " + pair.control_id;
    ASSERT_TRUE(c.birth) << what;
    EXPECT_LE(*c.birth, day) << "control born after its anchor's date: " << what;
    EXPECT_GT(c.death.value_or(day + 1), day) << "control dead by its anchor's date: " << what;
    EXPECT_GT(c.emigration.value_or(day + 1), day) << "control emigrated by its anchor's date: " << what;
    const long long exposed_on = c.exposed ? c.anchor.value_or(day + 1) : day + 1;
    EXPECT_GT(exposed_on, day) << "control exposed by its anchor's date: " << what;
    EXPECT_TRUE(lives_here(residence, pair.control_id, day))
        << "control not living here on its anchor's date: " << what;
  }
  if (drawn) *drawn = m.matched_pair_anchor_dates;
}

TEST(Matching, ControlsAreAtRiskOnTheAnchorDateOnTheSharedDelivery) {
  const fs::path prematch = shared_prematch_output();
  ASSERT_TRUE(fs::exists(prematch / "core/cohort_analysis.arrow"));
  const fs::path dir = prematch.parent_path().parent_path();
  const ProgramRun run =
      cli({"analyze", E2E_DEMO_CONFIG, "--analysis-output-dir", "demo-output/analysis_matching_e2e"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_controls_at_risk(prematch, dir / "demo-output/analysis_matching_e2e");
}

TEST(Matching, ControlsAreAtRiskOnTheAnchorDateOnADeliveryOfAnotherSeed) {
  const fs::path dir = scratch_dir("matching_other_seed");
  const ProgramRun generated =
      run_program(E2E_SYNTH_REGISTERS,
                  {"--out", "demo-data", "--persons", "3000", "--formats", "sas7bdat", "--seed", "31", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
  const ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_controls_at_risk(dir / "demo-output/prematch", dir / "demo-output/analysis");
}

TEST(Matching, NeitherAChildNotYetArrivedNorOneAbroadIsDrawn) {
  // Today's match on the shared delivery without residence periods: an anchor with two controls
  // who have no migration events, the second indexed after the anchor's date.
  const fs::path shared = shared_prematch_output();
  auto config = study_config::load_pipeline_config(E2E_DEMO_CONFIG);
  ASSERT_TRUE(config);
  auto inputs = pipeline_runner::load_analysis_inputs(shared);
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  const fs::path dir = folder_with_delivery("matching_residence");
  const auto unaware = [&](const pipeline_runner::AnalysisInputs& in) {
    auto m = pipeline_runner::analysis::run_analysis_matching(*config, dir, in.analysis_cohort_rows, {}, {});
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? m->matched_pair_anchor_dates : std::vector<varnak_policy::MatchedPairAnchorDate>{};
  };
  std::set<std::string> migrants;
  for (const auto& r : inputs->residence_periods) migrants.insert(r.person_id);
  std::map<std::string, long long> first_index;
  for (const auto& r : inputs->analysis_cohort_rows) first_index.try_emplace(r.person_id, day_number(r.index_date));
  std::map<std::pair<std::string, long long>, std::vector<std::string>> controls_of;
  for (const auto& p : unaware(*inputs)) {
    if (!migrants.contains(p.control_id)) controls_of[{p.anchor_id, day_number(p.anchor_date)}].push_back(p.control_id);
  }
  std::string anchor, arriving, abroad;
  long long day = 0;
  for (const auto& [key, controls] : controls_of) {
    if (controls.size() < 2) continue;
    const auto later =
        std::ranges::find_if(controls, [&](const std::string& c) { return first_index.at(c) > key.second + 1; });
    if (later == controls.end()) continue;
    std::tie(anchor, day) = key;
    abroad = *later;
    arriving = controls[later == controls.begin() ? 1 : 0];
    break;
  }
  ASSERT_FALSE(anchor.empty()) << "no anchor with two controls to move";

  // The delivery's migrations read from its CSV files, and three more: `arriving` comes to the
  // country the day after the anchor's date, `abroad` leaves the day before and returns the day
  // after, both before its own index date, so its cohort row keeps no emigration date.
  const auto text_of = [](long long d) {
    return platform::text::date_text(std::chrono::year_month_day(Days(std::chrono::days(d))));
  };
  write_text(dir / "fixture/vnds.csv", fmt::format("PNR,CPRTJEK,CPRTYPE,HAEND_DATO,INDUD_KODE,INDUD_LAND\n"
                                                   "{0},1,1,{3},I,5100\n{1},1,1,{2},U,5100\n{1},1,1,{3},I,5100\n",
                                                   arriving, abroad, text_of(day - 1), text_of(day + 1)));
  const fs::path config_path = dir / "residence.toml";
  write_text(config_path, demo_config_with({{"source_path = \"demo-data/sas7bdat/VNDS*.sas7bdat\"",
                                             "source_path = \"demo-data/csv/VNDS*.csv;fixture/vnds.csv\"\n"
                                             "source_format = \"csv\""}}));
  const ProgramRun run = cli({"run-all", config_path.string()}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path prematch = dir / "demo-output/prematch";

  const auto residence = residence_of(prematch / "core/residence_periods.arrow");
  ASSERT_TRUE(residence.contains(arriving) && residence.contains(abroad));
  EXPECT_EQ(residence.at(arriving).size(), 1u);
  EXPECT_EQ(residence.at(arriving)[0].from, day + 1);
  EXPECT_FALSE(residence.at(arriving)[0].until);
  ASSERT_EQ(residence.at(abroad).size(), 2u);
  EXPECT_EQ(residence.at(abroad)[0].until, day - 1);
  EXPECT_EQ(residence.at(abroad)[1].from, day + 1);

  // Without the residence periods both would still be drawn; the stage draws neither.
  auto moved = pipeline_runner::load_analysis_inputs(prematch);
  ASSERT_TRUE(moved) << moved.error().to_string();
  const auto before = unaware(*moved);
  for (const std::string& control : {arriving, abroad}) {
    EXPECT_TRUE(std::ranges::any_of(before, [&](const auto& p) {
      return p.anchor_id == anchor && p.control_id == control;
    })) << control;
  }
  std::vector<varnak_policy::MatchedPairAnchorDate> drawn;
  expect_controls_at_risk(prematch, dir / "demo-output/analysis", &drawn);
  for (const auto& p : drawn) {
    if (p.anchor_id != anchor) continue;
    EXPECT_NE(p.control_id, arriving);
    EXPECT_NE(p.control_id, abroad);
  }
}

}  // namespace
}  // namespace e2e
