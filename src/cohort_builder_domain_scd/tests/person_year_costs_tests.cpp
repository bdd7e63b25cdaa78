// Person-year cost rows: the wide table (every metric) and the model-ready table (costs only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/person_year_costs.hpp"
#include "fixture.hpp"

namespace scd = cohort_builder_domain_scd;
namespace dm = cohort_builder_domain;
using fixture::ymd;

namespace {

// The rows keyed by person-year as the rules state them, over owned analysis rows.
struct Reference {
  std::set<std::string> columns;
  std::map<dm::PersonYearKey, dm::PersonYearCostRow> rows;
};

Reference reference(const std::vector<dm::AnalysisRow>& rows, bool costs_only) {
  Reference ref;
  for (const auto& a : rows) {
    if (costs_only && !scd::is_cost_metric(a.metric)) continue;
    const std::string column = a.component + "_" + a.metric;
    ref.columns.insert(column);
    dm::PersonYearKey key{a.group_id, a.exposure_group, a.index_person_id, a.person_id, a.year};
    auto [it, fresh] = ref.rows.try_emplace(key);
    if (fresh) {
      dm::PersonYearCostRow& r = it->second;
      r.group_id = a.group_id;
      r.exposure_group = a.exposure_group;
      r.index_person_id = a.index_person_id;
      r.person_id = a.person_id;
      r.year = a.year;
      r.index_date = a.index_date;
      r.exposure_date = a.exposure_date;
      r.exposed = a.exposed;
      r.unexposed = a.unexposed;
      r.diagnosis_group = a.diagnosis_group;
      r.severity = a.severity;
      r.baseline_start = a.baseline_start;
      r.baseline_end = a.baseline_end;
      r.sex = a.sex;
      r.birth_date = a.birth_date;
      r.municipality = a.municipality;
      r.region = a.region;
      r.family_id = a.family_id;
      r.mother_id = a.mother_id;
      r.father_id = a.father_id;
      r.cohabitation_group = a.cohabitation_group;
      r.ethnicity_group = a.ethnicity_group;
      r.parent_education_group = a.parent_education_group;
      r.parent_socio_group = a.parent_socio_group;
      r.scd_first_date = a.scd_first_date;
      r.scd_first_chapter = a.scd_first_chapter;
      r.scd_is_case = a.scd_is_case;
      r.censor_date = a.censor_date;
      r.censor_reason = a.censor_reason;
      r.death_date = a.death_date;
      r.emigration_date = a.emigration_date;
      r.is_resident_eligible = a.is_resident_eligible;
    }
    it->second.costs[column] += a.value;
  }
  return ref;
}

// The model-ready table's zero rows, as the rules state them over the cohort: per person and
// exposure group, each year of the union of [index year, exit year] of the group's entries (exit:
// the censor year of the person's last cohort row, else the end year, else the index year) that
// some cost measure's panel rows span and that has no cost row. The row's index date is that of the entry a cost row of the year would join
// (the group's first entry keeping the year; with the filter off the group's first entry), every
// other field the person's last cohort row's.
void add_years_at_risk(Reference& ref, const std::vector<dm::AnalysisCohortRow>& cohort,
                       const std::vector<dm::ComponentPanelRow>& panel, const scd::AnalysisDatasetOptions& o) {
  // The years some cost measure is available: from its first to its last panel year.
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> ranges;
  for (const auto& p : panel) {
    if (!scd::is_cost_metric(p.metric)) continue;
    auto [it, fresh] = ranges.try_emplace({p.component, p.metric}, p.year, p.year);
    it->second = {std::min(it->second.first, p.year), std::max(it->second.second, p.year)};
  }
  auto available = [&](int year) {
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.second.first <= year && year <= r.second.second; });
  };
  std::map<std::string, const dm::AnalysisCohortRow*> last;
  for (const auto& r : cohort) last[r.person_id] = &r;
  for (const auto& [id, person] : last) {
    for (bool exposed : {true, false}) {
      std::map<int, const dm::AnalysisCohortRow*> context_of_year;
      const dm::AnalysisCohortRow* first = nullptr;
      for (const auto& r : cohort) {
        if (r.person_id != id || r.exposed != exposed) continue;
        if (first == nullptr) first = &r;
        const int entry = int(r.index_date.year());
        const int exit = person->censor_date ? int(person->censor_date->year()) : o.end_year.value_or(entry);
        for (int y = entry; y <= exit; ++y) {
          if (available(y)) context_of_year.try_emplace(y, o.follow_up_filter ? &r : first);
        }
      }
      for (const auto& [year, context] : context_of_year) {
        const dm::PersonYearKey key{id, exposed ? "exposed" : "unexposed", id, id, year};
        if (ref.rows.contains(key)) continue;
        // The fields of an analysis row of that entry, year and group.
        const Reference one = reference({dm::to_analysis_row({context, person, key.exposure_group, "", "", year, 0.0})},
                                        false);
        dm::PersonYearCostRow row = one.rows.begin()->second;
        row.costs.clear();
        for (const auto& column : ref.columns) row.costs[column] = 0.0;  // every cell holds 0
        ref.rows.emplace(key, std::move(row));
      }
    }
  }
}

void expect_table_matches(const dm::PersonYearCostTable& table, const Reference& ref) {
  EXPECT_EQ(table.cost_columns(), std::vector<std::string>(ref.columns.begin(), ref.columns.end()));
  ASSERT_EQ(table.size(), ref.rows.size());
  std::size_t i = 0;
  for (const auto& [key, row] : ref.rows) {
    EXPECT_EQ(table.key(i), key) << i;
    EXPECT_EQ(table.row(i), row) << i;
    ++i;
  }
}

TEST(PersonYearCosts, MatchTheRowByRowTablesOnRandomData) {
  for (std::uint32_t seed : {4u, 5u}) {
    const auto data = fixture::random_data(seed, 300);
    const dm::ComponentPanel panel = fixture::panel(data.panel_rows);
    for (bool filter : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " filter " << filter);
      scd::AnalysisDatasetOptions o;
      o.follow_up_filter = filter;
      o.end_year = 2019;
      const auto d = scd::build_analysis_dataset(panel, data.cohort, o);
      const auto rows = d.materialize_rows();
      expect_table_matches(scd::build_wide_analysis_rows(d), reference(rows, false));
      const auto model_ready = scd::build_model_ready_costs(d);
      ASSERT_TRUE(model_ready);
      Reference costs = reference(rows, true);
      const std::size_t with_costs = costs.rows.size();
      add_years_at_risk(costs, data.cohort, data.panel_rows, o);
      EXPECT_GT(costs.rows.size(), with_costs) << "no person-year at risk without costs";
      expect_table_matches(*model_ready, costs);

      // The stream gives the wide table's rows.
      scd::PersonYearRows stream(d, scd::PersonYearMetrics::all);
      const auto wide = scd::build_wide_analysis_rows(d);
      dm::PersonYearCostRowView v;
      std::size_t n = 0;
      while (stream.next(v)) {
        ASSERT_LT(n, wide.size());
        EXPECT_EQ(v.person, wide[n].person);
        EXPECT_EQ(v.context, wide[n].context);
        EXPECT_TRUE(std::equal(v.costs.begin(), v.costs.end(), wide[n].costs.begin()));
        ++n;
      }
      EXPECT_EQ(n, wide.size());
    }
  }
}

TEST(PersonYearCosts, CellsColumnsAndEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto cohort = fixture::cohort({
      fixture::Child("10").with_exposed(true), fixture::Child("9"),
      fixture::Child("10").with_exposed(false),  // same person, other group
  });
  const std::vector<dm::ComponentPanelRow> rows{{"9", 2015, "proxy_lpr", "proxy_cost", 1.5},
                                                {"9", 2015, "proxy_lpr", "proxy_cost", 2.0},  // one cell: 3.5
                                                {"9", 2015, "lmdb", "dispenses", 4.0},
                                                {"10", 2015, "Zeta", "cost", 1.0},  // upper case first
                                                {"10", 2015, "a_b", "c", 1.0},
                                                {"10", 2015, "a", "b_c", 2.0},  // one column "a_b_c"
                                                {"9", 2016, "proxy_lpr", "proxy_cost", nan}};
  const dm::ComponentPanel panel = fixture::panel(rows);
  const auto d = scd::build_analysis_dataset(panel, cohort, {});
  const auto wide = scd::build_wide_analysis_rows(d);
  EXPECT_EQ(wide.cost_columns(),
            (std::vector<std::string>{"Zeta_cost", "a_b_c", "lmdb_dispenses", "proxy_lpr_proxy_cost"}));
  ASSERT_EQ(wide.size(), 4u);
  // Key order: "10" before "9" (bytes), "exposed" before "unexposed".
  EXPECT_EQ(wide.key(0), (dm::PersonYearKey{"10", "exposed", "10", "10", 2015}));
  EXPECT_EQ(wide.key(1), (dm::PersonYearKey{"10", "unexposed", "10", "10", 2015}));
  EXPECT_EQ(wide.key(2), (dm::PersonYearKey{"9", "unexposed", "9", "9", 2015}));
  EXPECT_EQ(wide.row(0).costs, (std::map<std::string, double>{{"Zeta_cost", 1.0}, {"a_b_c", 3.0}}));
  EXPECT_EQ(wide.row(2).costs, (std::map<std::string, double>{{"lmdb_dispenses", 4.0}, {"proxy_lpr_proxy_cost", 3.5}}));
  EXPECT_EQ(wide[2].costs[0], 0.0);  // no value under Zeta_cost: 0
  EXPECT_FALSE(wide[2].has_cost(0));
  EXPECT_TRUE(std::isnan(wide[3].costs[3]));
  EXPECT_EQ(wide[0].index_date(), ymd(2015, 6, 1));

  const auto model_ready = scd::build_model_ready_costs(d);
  ASSERT_TRUE(model_ready);
  EXPECT_EQ(model_ready->cost_columns(), (std::vector<std::string>{"Zeta_cost", "proxy_lpr_proxy_cost"}));
  EXPECT_EQ(model_ready->size(), 4u);

  // Only non-cost metrics: a wide table, no model-ready one. No rows at all: neither.
  const std::vector<dm::ComponentPanelRow> counts{{"9", 2015, "lmdb", "dispenses", 1.0},
                                                  {"9", 2015, "primary_sector", "contacts", 2.0}};
  const dm::ComponentPanel count_panel = fixture::panel(counts);
  const auto counted = scd::build_analysis_dataset(count_panel, cohort, {});
  EXPECT_EQ(scd::build_wide_analysis_rows(counted).size(), 1u);
  EXPECT_FALSE(scd::build_model_ready_costs(counted));
  const scd::AnalysisDataset empty;
  EXPECT_TRUE(scd::build_wide_analysis_rows(empty).empty());
  EXPECT_TRUE(scd::build_wide_analysis_rows(empty).cost_columns().empty());
  EXPECT_FALSE(scd::build_model_ready_costs(empty));
}

}  // namespace

namespace {

TEST(PersonYearCosts, EveryPersonYearAtRiskIsARowWithZeroCostsWhereItHasNone) {
  // A: followed 2015-2019, costs in 2016 and (before its index year) 2013. B: exposed, followed
  // 2016-2017. C: followed 2016-2019 without any panel row. D: censored before its index year. The
  // cost sources have data for 2013-2018, so 2019 is no year at risk.
  const auto cohort = fixture::cohort({
      fixture::Child("A").with_index(ymd(2015, 6, 1)),
      fixture::Child("B").with_index(ymd(2016, 2, 1)).with_exposed(true).with_censor(ymd(2017, 5, 1)).with_scd(true),
      fixture::Child("C").with_index(ymd(2016, 9, 1)),
      fixture::Child("D").with_index(ymd(2015, 1, 1)).with_censor(ymd(2014, 1, 1)),
  });
  const std::vector<dm::ComponentPanelRow> rows{{"A", 2016, "proxy_lpr", "proxy_cost", 10.0},
                                                {"A", 2013, "proxy_lpr", "proxy_cost", 5.0},
                                                {"A", 2017, "lmdb", "dispenses", 3.0},  // not a cost
                                                {"B", 2017, "proxy_lpr", "proxy_cost", 7.0},
                                                {"D", 2015, "proxy_lpr", "proxy_cost", 1.0},
                                                {"X", 2018, "hospital_drugs", "adm_price", 2.0}};
  const dm::ComponentPanel panel = fixture::panel(rows);
  struct Case {
    bool filter;
    std::map<std::string, double> model_ready;  // "{person}{e|u}{year}" to total cost
  };
  const std::map<std::string, double> followed = {{"Au2015", 0}, {"Au2016", 10}, {"Au2017", 0}, {"Au2018", 0},
                                                  {"Be2016", 0},  {"Be2017", 7},  {"Cu2016", 0}, {"Cu2017", 0},
                                                  {"Cu2018", 0}};
  std::map<std::string, double> unfiltered = followed;
  unfiltered["Au2013"] = 5;  // cost rows outside follow-up stay with the filter off
  unfiltered["Du2015"] = 1;
  for (const Case& c : {Case{true, followed}, Case{false, unfiltered}}) {
    SCOPED_TRACE(c.filter ? "filter on" : "filter off");
    scd::AnalysisDatasetOptions o;
    o.follow_up_filter = c.filter;
    o.end_year = 2019;
    const auto d = scd::build_analysis_dataset(panel, cohort, o);
    const auto model_ready = scd::build_model_ready_costs(d);
    ASSERT_TRUE(model_ready);
    std::map<std::string, double> got;
    for (std::size_t i = 0; i < model_ready->size(); ++i) {
      const auto key = model_ready->key(i);
      double total = 0.0;
      for (double v : (*model_ready)[i].costs) total += v;
      got[fmt::format("{}{}{}", key.person_id, key.exposure_group[0], key.year)] = total;
    }
    EXPECT_EQ(got, c.model_ready);
    // The wide table keeps the person-years with rows only.
    EXPECT_EQ(scd::build_wide_analysis_rows(d).size(), c.filter ? 3u : 5u);

    // Both passes of the descriptive tables count the years at risk: every mean per person-year
    // divides by them.
    const auto tables = scd::build_descriptive_tables(d, o);
    std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, double, double>> annual;
    for (const auto& a : tables.annual) {
      annual[fmt::format("{} {} {}", a.cohort_type, a.year, a.group)] = {a.persons, a.person_years, a.total_cost,
                                                                         a.mean_cost};
    }
    EXPECT_EQ(annual.at("analysis 2016 non_scd"), std::make_tuple(2u, 2u, 10.0, 5.0));  // A 10, C 0
    EXPECT_EQ(annual.at("analysis 2016 scd"), std::make_tuple(1u, 1u, 0.0, 0.0));       // B 0
    EXPECT_EQ(annual.at("analysis 2018 non_scd"), std::make_tuple(2u, 2u, 0.0, 0.0));   // A, C
    EXPECT_EQ(annual.at("full 2015 non_scd"), std::make_tuple(2u, 2u, 1.0, 0.5));       // A 0, D 1
    EXPECT_EQ(annual.at("full 2013 non_scd"), std::make_tuple(1u, 1u, 5.0, 5.0));
    EXPECT_EQ(annual.contains("analysis 2013 non_scd"), !c.filter);
    EXPECT_FALSE(annual.contains("analysis 2019 non_scd"));
    for (const auto& a : tables.component) {
      if (a.cohort_type == "analysis" && a.year == 2016 && a.group == "non_scd") {
        EXPECT_EQ(a.mean_cost, 5.0);
      }
    }
  }
}

}  // namespace
