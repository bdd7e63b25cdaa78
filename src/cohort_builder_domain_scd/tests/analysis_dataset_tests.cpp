// The analysis dataset: the join of the panel with the cohort, the follow-up filter, the
// counters and the coverage; cost metrics, cost validation and gap rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/person_year_costs.hpp"
#include "fixture.hpp"

namespace scd = cohort_builder_domain_scd;
namespace dm = cohort_builder_domain;
using fixture::Child;
using fixture::ymd;

namespace {

// The join spelled out as the rules state it, on owned rows, to check the indexed one against.
struct Reference {
  // In the order the dataset must produce: panel order, then cohort order for a panel row that
  // joins twice.
  std::vector<dm::AnalysisRow> rows;
  std::map<std::pair<std::string, std::string>, dm::ComponentCoverageRow> coverage;
  // The expected values of matched_component_rows, missing_context_rows and
  // skipped_follow_up_rows.
  std::uint64_t matched = 0, missing_context = 0, skipped = 0;
};

// Scans all cohort rows of a person for every panel row and works only with maps and sets. It is
// slow but plain enough to check against the rules by eye, and it shares no indexing with the
// builder under test.
Reference reference_join(const std::vector<dm::ComponentPanelRow>& panel,
                         const std::vector<dm::AnalysisCohortRow>& cohort, const scd::AnalysisDatasetOptions& o) {
  Reference ref;
  // With either side empty nothing is counted, not even panel rows without a cohort row.
  if (panel.empty() || cohort.empty()) return ref;
  // The last cohort row of a person wins here, while contexts keeps them all in cohort order. The
  // first supplies the person's censor date and most output fields, the second the entries that
  // can join.
  std::map<std::string, std::size_t> registered;
  std::map<std::string, std::vector<std::size_t>> contexts;
  for (std::size_t r = 0; r < cohort.size(); ++r) {
    registered[cohort[r].person_id] = r;
    contexts[cohort[r].person_id].push_back(r);
  }
  auto year = [](dm::Date d) { return int(d.year()); };
  auto entry = [&](std::size_t c) { return year(cohort[c].index_date); };
  // The last year of follow-up: the censor year from the person's last row, else the configured
  // end year, else the entry's own index year. It can lie before the entry year, and then no year
  // is kept.
  auto exit = [&](std::size_t c) {
    const auto& reg = cohort[registered[cohort[c].person_id]];
    if (reg.censor_date) return year(*reg.censor_date);
    return o.end_year ? *o.end_year : entry(c);
  };
  std::map<std::pair<std::string, std::string>, std::pair<int, int>> ranges;
  // The availability of a measure is by default the span from its first to its last panel year,
  // taken over all panel rows, even those of persons outside the cohort.
  for (const auto& p : panel) {
    auto [it, fresh] = ranges.try_emplace({p.component, p.metric}, p.year, p.year);
    it->second.first = std::min(it->second.first, p.year);
    it->second.second = std::max(it->second.second, p.year);
  }
  // An override replaces the observed span. One for a measure without rows adds an unused range,
  // because coverage below is built from observed measures only.
  for (const auto& ov : o.availability_overrides) ranges[{ov.component, ov.metric}] = {ov.start_year, ov.end_year};
  // Sets, so several rows of one person, year and measure count as one observed person-year.
  std::map<std::pair<std::string, std::string>, std::set<std::tuple<std::string, std::string, int>>> observed;
  // With the filter off every year is kept, yet coverage still uses the follow-up years.
  auto keeps = [&](std::size_t c, int y) { return !o.follow_up_filter || (entry(c) <= y && y <= exit(c)); };
  for (const auto& p : panel) {
    auto it = contexts.find(p.person_id);
    if (it == contexts.end()) {
      ++ref.missing_context;
      continue;
    }
    // Per exposure group of the person: the group's first entry that keeps the year, else a skip.
    std::vector<std::size_t> joined;
    for (bool group : {true, false}) {
      bool has_group = false;
      std::optional<std::size_t> first;
      for (std::size_t c : it->second) {
        if (cohort[c].exposed != group) continue;
        has_group = true;
        // Only the first keeping entry of a group is taken, so a child in several snapshots does
        // not have its cost counted once per snapshot.
        if (!first && keeps(c, p.year)) first = c;
      }
      if (first)
        joined.push_back(*first);
      else if (has_group)
        ++ref.skipped;
    }
    // The loop above visited the exposed group first, which need not be the order of the cohort.
    std::sort(joined.begin(), joined.end());  // cohort order
    for (std::size_t c : joined) {
      // Rows combine two sources: the entry gives the group and index date, the person's last row
      // the other cohort fields.
      const auto& reg = cohort[registered[p.person_id]];
      ref.rows.push_back(dm::to_analysis_row(
          {&cohort[c], &reg, cohort[c].exposed ? "exposed" : "unexposed", p.component, p.metric, p.year, p.value}));
      ++ref.matched;
      observed[{p.component, p.metric}].insert({cohort[c].person_id, p.person_id, p.year});
    }
  }
  // Expected: every (person, year) of the range that some entry's follow-up holds, once.
  std::set<std::pair<std::string, int>> followed;
  // A set of person and year, so overlapping entries do not count a year twice. Where the exit
  // lies before the entry the inner loop does not run.
  for (std::size_t c = 0; c < cohort.size(); ++c) {
    for (int y = entry(c); y <= exit(c); ++y) followed.insert({cohort[c].person_id, y});
  }
  for (const auto& [key, set] : observed) {
    // A range whose start lies after its end holds no year, so expected stays 0, and the rate is
    // then set to 0 rather than divided.
    auto [start, end] = ranges.at(key);
    std::uint64_t expected = 0;
    for (const auto& [person, y] : followed) expected += start <= y && y <= end ? 1 : 0;
    ref.coverage[key] = {key.first, key.second, expected, set.size(),
                         expected == 0 ? 0.0 : static_cast<double>(set.size()) / static_cast<double>(expected)};
  }
  return ref;
}

// Builds the dataset and the reference from the same input and compares rows, counters and
// coverage, then reads the rows again through the cursor.
void expect_matches_reference(const std::vector<dm::ComponentPanelRow>& rows,
                              const std::vector<dm::AnalysisCohortRow>& cohort, const scd::AnalysisDatasetOptions& o) {
  const dm::ComponentPanel panel = fixture::panel(rows);
  const scd::AnalysisDataset d = scd::build_analysis_dataset(panel, cohort, o);
  const Reference ref = reference_join(rows, cohort, o);
  // Guards against an empty comparison: the data must really contain joined rows, persons outside
  // the cohort and, with the filter on, skipped years. Otherwise two empty results would agree and
  // prove nothing.
  EXPECT_GT(ref.matched, 0u);
  EXPECT_GT(ref.missing_context, 0u);
  if (o.follow_up_filter) {
    EXPECT_GT(ref.skipped, 0u);
  }
  EXPECT_EQ(d.materialize_rows(), ref.rows);
  EXPECT_EQ(d.matched_component_rows, ref.matched);
  EXPECT_EQ(d.missing_context_rows, ref.missing_context);
  EXPECT_EQ(d.skipped_follow_up_rows, ref.skipped);
  EXPECT_EQ(d.missing_cohort_rows, 0u);
  EXPECT_EQ(d.total_component_rows, rows.empty() || cohort.empty() ? 0u : rows.size());
  std::map<std::pair<std::string, std::string>, dm::ComponentCoverageRow> coverage;
  for (const auto& c : d.coverage) coverage[{c.component, c.metric}] = c;
  // A map would hide a measure listed twice, so the sizes are compared before the contents.
  EXPECT_EQ(coverage.size(), d.coverage.size());  // one row per measure
  EXPECT_EQ(coverage, ref.coverage);

  // The cursor gives the same rows as the visit, in the same order.
  std::vector<dm::AnalysisRow> pulled;
  // The cursor is a second way through the same join, so it is held to the same rows and the same
  // order.
  auto cursor = d.cursor();
  dm::AnalysisRowView v;
  while (cursor.next(v)) pulled.push_back(dm::to_analysis_row(v));
  EXPECT_EQ(pulled, ref.rows);
}

// Runs three fixed seeds, each with the filter off and on and with and without an end year, so
// twelve comparisons. The trace names the failing combination.
TEST(AnalysisDataset, MatchesTheRowByRowJoinOnRandomData) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const auto data = fixture::random_data(seed, 300);
    for (bool filter : {false, true}) {
      for (std::optional<std::int32_t> end : {std::optional<std::int32_t>(), std::optional<std::int32_t>(2020)}) {
        scd::AnalysisDatasetOptions o;
        o.follow_up_filter = filter;
        o.end_year = end;
        // Both sides get the same overrides, so this also compares how the replaced ranges act on
        // the coverage.
        o.availability_overrides = {{"lmdb", "volume", 2012, 2016}, {"no_rows", "cost", 2010, 2011}};
        SCOPED_TRACE(testing::Message() << "seed " << seed << " filter " << filter << " end " << end.value_or(0));
        expect_matches_reference(data.panel_rows, data.cohort, o);
      }
    }
  }
}

TEST(AnalysisDataset, EmptyInputsGiveNothing) {
  const std::vector<dm::ComponentPanelRow> rows{{"A", 2015, "lmdb", "dispenses", 1.0}};
  const auto cohort = fixture::cohort({{"A"}});
  const dm::ComponentPanel empty_panel;
  const dm::ComponentPanel panel = fixture::panel(rows);
  // An empty panel with a cohort, then a panel with an empty cohort: both must give zero counters,
  // although the second has a panel row.
  for (const auto& d :
       {scd::build_analysis_dataset(empty_panel, cohort, {}), scd::build_analysis_dataset(panel, {}, {})}) {
    EXPECT_TRUE(d.empty());
    EXPECT_TRUE(d.coverage.empty());
    EXPECT_EQ(d.total_component_rows + d.matched_component_rows + d.missing_context_rows + d.skipped_follow_up_rows,
              0u);
    EXPECT_TRUE(d.materialize_rows().empty());
  }
  // A default-constructed dataset, never built from anything, must also answer like an empty one.
  const scd::AnalysisDataset none;
  EXPECT_TRUE(none.materialize_rows().empty());
  EXPECT_EQ(none.panel().size(), 0u);
}

// Moves the censor date and end year around a fixed panel to pin which years the filter keeps, and
// checks that the expected person-years follow the follow-up window rather than the filter.
TEST(AnalysisDataset, FollowUpWindows) {
  // Panel years 2013 to 2018 of one child with index date in 2015.
  struct Case {
    const char* what;
    bool filter;
    std::optional<dm::Date> censor;
    std::optional<std::int32_t> end_year;
    std::vector<int> kept_years;
    std::uint64_t expected;  // person-years of the measure (available 2013-2018)
  };
  const std::vector<int> all{2013, 2014, 2015, 2016, 2017, 2018};
  // In the first case all six years are kept but only 2015 to 2017 lie in follow-up, so 3 are
  // expected. In the last the window runs to 2030, but the measure ends in 2018, which leaves 4.
  const Case cases[] = {
      {"filter off keeps every year", false, std::nullopt, 2017, all, 3},
      {"no censor: index year to end year", true, std::nullopt, 2017, {2015, 2016, 2017}, 3},
      {"no censor, no end year: the index year alone", true, std::nullopt, std::nullopt, {2015}, 1},
      {"censored in the index year", true, ymd(2015, 12, 31), 2024, {2015}, 1},
      {"censored before the index year: nothing", true, ymd(2014, 5, 5), 2024, {}, 0},
      {"censor year beyond the panel", true, ymd(2030, 1, 1), std::nullopt, {2015, 2016, 2017, 2018}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<dm::ComponentPanelRow> rows;
    for (int y : all) rows.push_back({"A", y, "proxy_lpr", "proxy_cost", 10.0});
    const auto cohort = fixture::cohort({fixture::Child("A").with_censor(c.censor)});
    const dm::ComponentPanel panel = fixture::panel(rows);
    scd::AnalysisDatasetOptions o;
    o.follow_up_filter = c.filter;
    o.end_year = c.end_year;
    const auto d = scd::build_analysis_dataset(panel, cohort, o);
    std::vector<int> years;
    for (const auto& r : d.materialize_rows()) years.push_back(r.year);
    EXPECT_EQ(years, c.kept_years);
    // One child in one group, so each panel row is either kept or skipped: with three years kept
    // the other three are skipped.
    EXPECT_EQ(d.skipped_follow_up_rows, all.size() - c.kept_years.size());
    EXPECT_EQ(d.total_component_rows, d.matched_component_rows + d.missing_context_rows + d.skipped_follow_up_rows);
    // Coverage lists only measures with a joined row, so with every year filtered out there is no
    // row at all rather than one with a rate of 0.
    if (c.kept_years.empty()) {
      EXPECT_TRUE(d.coverage.empty());
    } else {
      ASSERT_EQ(d.coverage.size(), 1u);
      EXPECT_EQ(d.coverage[0].expected_person_years, c.expected);
      EXPECT_EQ(d.coverage[0].observed_person_years, c.kept_years.size());
    }
  }
}

// A year counts as abroad only if it lies wholly between two residence periods; a single day here
// at either end is enough to keep it.
TEST(AnalysisDataset, YearsWhollyAbroadBetweenResidencePeriods) {
  using P = dm::ResidencePeriodRow;
  struct Case {
    const char* what;
    std::vector<P> periods;
    std::vector<std::int32_t> abroad;
  };
  // In the fourth shape, once sorted, the gap from 2012-05-05 to 2014-01-01 leaves 2013 and the
  // one from 2016-12-31 to 2019-03-01 leaves 2017 and 2018. After the last period nothing is
  // listed, so leaving for good gives no years.
  const Case cases[] = {
      {"one open period", {{"A", std::nullopt, std::nullopt}}, {}},
      {"abroad from mid-2017 to mid-2020",
       {{"A", std::nullopt, ymd(2017, 6, 20)}, {"A", ymd(2020, 6, 9), std::nullopt}},
       {2018, 2019}},
      {"back the next year: every year has a day here",
       {{"A", std::nullopt, ymd(2017, 6, 20)}, {"A", ymd(2018, 1, 2), std::nullopt}},
       {}},
      {"back in the same year", {{"A", std::nullopt, ymd(2017, 2, 1)}, {"A", ymd(2017, 9, 1), std::nullopt}}, {}},
      {"periods out of order, two spells abroad",
       {{"A", ymd(2019, 3, 1), std::nullopt},
        {"A", std::nullopt, ymd(2012, 5, 5)},
        {"A", ymd(2014, 1, 1), ymd(2016, 12, 31)}},
       {2013, 2017, 2018}},
      {"left for good", {{"A", std::nullopt, ymd(2015, 1, 1)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<const P*> refs;
    for (const P& p : c.periods) refs.push_back(&p);
    EXPECT_EQ(scd::years_wholly_abroad(refs), c.abroad);
  }
}

// A child abroad from 2017-06-20 to 2020-06-09 has no follow-up in 2018 and 2019: no year at risk,
// no expected person-year, and with the filter its cost rows of those years do not join. Another
// child's periods do not touch it.
TEST(AnalysisDataset, YearsWhollyAbroadAreNoFollowUp) {
  // The gaps of B and Z cover 2017 to 2020 in full. If their rows leaked into A's, then 2017 and
  // 2020 would vanish from its years at risk.
  const std::vector<dm::ResidencePeriodRow> residence{{"A", std::nullopt, ymd(2017, 6, 20)},
                                                      {"A", ymd(2020, 6, 9), std::nullopt},
                                                      {"B", std::nullopt, ymd(2016, 1, 1)},
                                                      {"B", ymd(2021, 1, 1), std::nullopt},
                                                      {"Z", std::nullopt, ymd(2016, 1, 1)},
                                                      {"Z", ymd(2021, 1, 1), std::nullopt}};
  std::vector<dm::ComponentPanelRow> rows;
  // 2018 has a cost row although A is abroad that year, while 2017 is a year at risk without one.
  // Together they separate follow-up from the presence of costs.
  for (int y : {2015, 2016, 2018, 2020, 2021}) rows.push_back({"A", y, "proxy_lpr", "proxy_cost", 10.0});
  const dm::ComponentPanel panel = fixture::panel(rows);
  const auto cohort = fixture::cohort({fixture::Child("A")});
  for (const bool filter : {false, true}) {
    SCOPED_TRACE(filter ? "filter on" : "filter off");
    scd::AnalysisDatasetOptions o;
    o.follow_up_filter = filter;
    o.end_year = 2021;
    o.residence = residence;
    const auto d = scd::build_analysis_dataset(panel, cohort, o);
    std::vector<int> at_risk;
    d.for_each_year_at_risk(0u, [&](std::int32_t y) { at_risk.push_back(y); });
    // 2015 to 2021 without 2018 and 2019. The filter makes no difference here, nor to the 5
    // expected person-years below.
    EXPECT_EQ(at_risk, (std::vector<int>{2015, 2016, 2017, 2020, 2021}));
    EXPECT_TRUE(d.abroad(0u, 2018));
    ASSERT_EQ(d.coverage.size(), 1u);
    EXPECT_EQ(d.coverage[0].expected_person_years, 5u);
    std::vector<int> years;
    for (const auto& r : d.materialize_rows()) years.push_back(r.year);
    // The filter changes only the joined rows: the cost of 2018 is dropped and counted as skipped
    // when it is on, and kept when it is off.
    EXPECT_EQ(years, filter ? (std::vector<int>{2015, 2016, 2020, 2021}) : (std::vector<int>{2015, 2016, 2018, 2020, 2021}));
    EXPECT_EQ(d.skipped_follow_up_rows, filter ? 1u : 0u);
  }
}

// Puts the same child into the cohort several times and checks that rows, coverage, model-ready
// costs and annual totals still hold each panel cost once per exposure group.
TEST(AnalysisDataset, AChildInSeveralSnapshotsCountsEachCostOnce) {
  // Child A's panel: 2014 to 2021, each year a proxy_lpr cost and a dispense count; 2016 has a
  // second cost. An unexposed child's snapshots have index dates at each year's end; an exposed
  // child's all carry its first SCD date.
  auto unexposed = [](int year) { return Child("A").with_index(ymd(year, 12, 31)); };
  auto exposed = [] { return Child("A").with_index(ymd(2016, 3, 1)).with_exposed(true); };
  // Snapshots with index dates at the end of 2014, 2015 and so on, n in all.
  auto snapshots = [&](int n) {
    std::vector<Child> out;
    for (int s = 0; s < n; ++s) out.push_back(unexposed(2014 + s));
    return out;
  };
  std::vector<dm::ComponentPanelRow> rows;
  // The child's true cost per year, against which the outputs are held: 100 in 2014 up to 107 in
  // 2021, with 102.5 in 2016 from its second cost.
  std::map<int, double> cost_of_year;
  for (int y = 2014; y <= 2021; ++y) {
    rows.push_back({"A", y, "proxy_lpr", "proxy_cost", 100.0 + (y - 2014)});
    rows.push_back({"A", y, "lmdb", "dispenses", 1.0});
    cost_of_year[y] = 100.0 + (y - 2014);
  }
  rows.push_back({"A", 2016, "proxy_lmdb", "proxy_cost", 0.5});
  cost_of_year[2016] += 0.5;

  struct Case {
    const char* what;
    std::vector<Child> children;
    bool filter;
    std::optional<std::int32_t> end_year;
    // The proxy_lpr rows in order, each as year, group letter and the index year of its entry.
    const char* joined;
    // Counts rows of every component. The panel has 17 rows, two a year and a third in 2016, so
    // losing 2020 and 2021 skips 4, and losing 2016 to 2021 skips 13.
    std::uint64_t skipped;
    std::uint64_t expected;  // person-years of proxy_lpr / proxy_cost (panel range 2014-2021)
  };
  const std::string all_from_2014 = "2014u2014 2015u2014 2016u2014 2017u2014 2018u2014 2019u2014 2020u2014 2021u2014";
  // Without an end year or censor date an entry covers its index year alone, so six snapshots keep
  // 2014 to 2019, each through its own entry. With an end year the first snapshot covers
  // everything and the later ones add nothing. In the mixed case both groups join from 2016 on, so
  // those years appear twice.
  const std::vector<Case> cases = {
      {"one snapshot", snapshots(1), true, 2021, all_from_2014.c_str(), 0, 8},
      {"three snapshots: the first keeps every year", snapshots(3), true, 2021, all_from_2014.c_str(), 0, 8},
      {"six snapshots", snapshots(6), true, 2021, all_from_2014.c_str(), 0, 8},
      {"six snapshots, filter off", snapshots(6), false, 2021, all_from_2014.c_str(), 0, 8},
      {"six snapshots without an end year: each year its own snapshot", snapshots(6), true, std::nullopt,
       "2014u2014 2015u2015 2016u2016 2017u2017 2018u2018 2019u2019", 4, 6},
      {"six snapshots of an exposed child", std::vector<Child>(6, exposed()), true, 2021,
       "2016e2016 2017e2016 2018e2016 2019e2016 2020e2016 2021e2016", 4, 6},
      {"six snapshots of an exposed child, filter off", std::vector<Child>(6, exposed()), false, 2021,
       "2014e2016 2015e2016 2016e2016 2017e2016 2018e2016 2019e2016 2020e2016 2021e2016", 0, 6},
      {"censored before a later snapshot",
       {unexposed(2014).with_censor(ymd(2015, 6, 1)), unexposed(2015).with_censor(ymd(2015, 6, 1)),
        unexposed(2016).with_censor(ymd(2015, 6, 1))},
       true,
       2021,
       "2014u2014 2015u2014",
       13,
       2},
      {"hand-built: an exposed and an unexposed entry",
       {unexposed(2014), exposed(), unexposed(2015)},
       true,
       2021,
       "2014u2014 2015u2014 2016u2014 2016e2016 2017u2014 2017e2016 2018u2014 2018e2016 2019u2014 2019e2016 "
       "2020u2014 2020e2016 2021u2014 2021e2016",
       4,
       8},
  };
  const dm::ComponentPanel panel = fixture::panel(rows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cohort = fixture::cohort(c.children);
    scd::AnalysisDatasetOptions o;
    o.follow_up_filter = c.filter;
    o.end_year = c.end_year;
    const auto d = scd::build_analysis_dataset(panel, cohort, o);
    const auto out = d.materialize_rows();

    std::string joined;
    std::map<std::pair<std::string, int>, double> cost_of_row_year;  // (group, year)
    for (const auto& r : out) {
      // Has to stand before the component test below, which would otherwise drop the extra
      // proxy_lmdb cost of 2016 from the sum.
      if (scd::is_cost_metric(r.metric)) cost_of_row_year[{r.exposure_group, r.year}] += r.value;
      if (r.component != "proxy_lpr") continue;
      if (!joined.empty()) joined += ' ';
      // Builds marks such as "2016e2016": the year of the row, the first letter of its group, and
      // the index year of the entry it joined.
      joined += fmt::format("{}{}{}", r.year, r.exposure_group[0], int(r.index_date.year()));
    }
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(d.matched_component_rows, out.size());
    EXPECT_EQ(d.skipped_follow_up_rows, c.skipped);
    const bool one_group = std::all_of(c.children.begin(), c.children.end(),
                                       [&](const Child& k) { return k.exposed == c.children[0].exposed; });
    // The sum holds for a single group only. In the mixed case the 17 panel rows give 30 matched
    // and 4 skipped, 34 outcomes in all.
    if (one_group) {
      EXPECT_EQ(d.total_component_rows, d.matched_component_rows + d.skipped_follow_up_rows);
    }
    const auto coverage = std::find_if(d.coverage.begin(), d.coverage.end(), [](const auto& r) {
      return r.component == "proxy_lpr" && r.metric == "proxy_cost";
    });
    // Fatal, because the iterator is dereferenced on the next line.
    ASSERT_NE(coverage, d.coverage.end());
    EXPECT_EQ(coverage->expected_person_years, c.expected);

    // Every model-ready row holds the year's panel costs of the child, once.
    const auto model_ready = scd::build_model_ready_costs(d);
    ASSERT_TRUE(model_ready);
    // Every year at risk has a cost here, so no zero rows are added and the table has exactly one
    // row per group and year with costs.
    EXPECT_EQ(model_ready->size(), cost_of_row_year.size());
    for (std::size_t i = 0; i < model_ready->size(); ++i) {
      const auto& key = model_ready->key(i);
      double total = 0.0;
      for (const auto& [column, value] : model_ready->row(i).costs) total += value;
      // Exact comparison of doubles is fine: whole numbers and the added 0.5 are represented
      // without rounding.
      EXPECT_EQ(total, cost_of_year.at(key.year)) << key.exposure_group << " " << key.year;
      EXPECT_EQ(cost_of_row_year.at({key.exposure_group, key.year}), total);
    }
    // The "analysis" annual totals: the year's costs once per exposure group of the child.
    const auto tables = scd::build_descriptive_tables(d, o);
    for (const auto& a : tables.annual) {
      if (a.cohort_type != "analysis") continue;
      // Each contains gives 0 or 1, so the factor is the number of groups with costs that year. In
      // the mixed case 2018 totals 104 * 2 = 208.
      const double groups =
          cost_of_row_year.contains({"exposed", a.year}) + cost_of_row_year.contains({"unexposed", a.year});
      EXPECT_EQ(a.total_cost, cost_of_year.at(a.year) * groups) << a.year;
      // The child is one person even in a year when both of its groups carry costs.
      EXPECT_EQ(a.persons, 1u);
    }
  }
}

// Shows which cohort row supplies which field when a person occurs twice, and that two joined
// groups are still one observed person-year.
TEST(AnalysisDataset, APersonInTwoCohortRowsHasTwoGroupsAndOnePersonYear) {
  const auto cohort = fixture::cohort({
      fixture::Child("A").with_index(ymd(2014, 2, 2)).with_exposed(true).with_sex(1),
      fixture::Child("B").with_index(ymd(2015, 1, 1)),
      fixture::Child("A").with_index(ymd(2016, 3, 3)).with_exposed(false).with_sex(2),
  });
  // Z is in no cohort row and becomes the one missing context. A's two rows are kept apart to show
  // that the output follows panel order and is not grouped by person.
  const std::vector<dm::ComponentPanelRow> rows{{"A", 2016, "lmdb", "dispenses", 1.0},
                                                {"Z", 2016, "lmdb", "dispenses", 5.0},
                                                {"B", 2015, "lmdb", "dispenses", 2.0},
                                                {"A", 2016, "lmdb", "dispenses", 3.0}};
  const dm::ComponentPanel panel = fixture::panel(rows);
  const auto d = scd::build_analysis_dataset(panel, cohort, {});
  const auto out = d.materialize_rows();
  // Each of A's two panel rows joins both of its entries, B's joins one and Z's none: 2 + 0 + 1 +
  // 2.
  ASSERT_EQ(out.size(), 5u);
  // Panel order, then the person's cohort rows in cohort order.
  EXPECT_EQ(out[0].exposure_group, "exposed");
  EXPECT_EQ(out[0].index_date, ymd(2014, 2, 2));  // the entry's own index date
  EXPECT_EQ(out[0].sex, 2);                       // every other field from the later row
  // The group comes from the entry but this flag from the person's last row, so a row of the
  // exposed group can carry false here.
  EXPECT_FALSE(out[0].exposed);
  EXPECT_EQ(out[1].exposure_group, "unexposed");
  EXPECT_EQ(out[1].index_date, ymd(2016, 3, 3));
  EXPECT_EQ(out[2].person_id, "B");
  EXPECT_EQ(out[2].group_id, "B");
  EXPECT_EQ(out[2].index_person_id, "B");
  EXPECT_EQ(out[3].value, 3.0);
  EXPECT_EQ(d.missing_context_rows, 1u);
  ASSERT_EQ(d.coverage.size(), 1u);
  EXPECT_EQ(d.coverage[0].observed_person_years, 2u);  // A 2016 once, B 2015
}

// Overrides change only what is expected, never what is observed, so a rate can exceed 1 or be 0
// despite joined rows.
TEST(AnalysisDataset, CoverageWithOverrides) {
  const auto cohort = fixture::cohort(
      {fixture::Child("A").with_index(ymd(2015, 1, 1)), fixture::Child("B").with_index(ymd(2016, 1, 1))});
  const std::vector<dm::ComponentPanelRow> rows{
      {"A", 2015, "lmdb", "volume", 1.0},          {"A", 2015, "lmdb", "volume", 2.0},  // one person-year
      {"A", 2016, "lmdb", "volume", 1.0},          {"B", 2016, "lmdb", "volume", 1.0},
      {"A", 2012, "proxy_lpr", "proxy_cost", 1.0}, {"B", 2016, "hospital_drugs", "adm_price", 4.0}};
  const dm::ComponentPanel panel = fixture::panel(rows);
  scd::AnalysisDatasetOptions o;
  // Gives A follow-up from 2015 to 2018 and B from 2016 to 2018.
  o.end_year = 2018;
  o.availability_overrides = {{"lmdb", "volume", 2016, 2016},               // replaced: expected A 2016 + B 2016
                              {"proxy_lpr", "proxy_cost", 2019, 2020},      // after follow-up: expected 0
                              {"hospital_drugs", "adm_price", 2017, 2016},  // start > end: expected 0
                              {"never", "cost", 2015, 2018}};               // no rows: no coverage row
  const auto d = scd::build_analysis_dataset(panel, cohort, o);
  // Four overrides but three rows, because a measure without joined rows gets none. For lmdb
  // volume the persons and years observed are A 2015, A 2016 and B 2016 against 2 expected, hence
  // 3 / 2 = 1.5.
  ASSERT_EQ(d.coverage.size(), 3u);
  // In the order of each measure's first row.
  EXPECT_EQ(d.coverage[0], (dm::ComponentCoverageRow{"lmdb", "volume", 2, 3, 1.5}));  // rate may exceed 1
  // The 2012 row lies before A's index year and still counts as observed, while the overridden
  // range 2019 to 2020 starts after follow-up ends, so the rate is 0 and not a division by zero.
  EXPECT_EQ(d.coverage[1], (dm::ComponentCoverageRow{"proxy_lpr", "proxy_cost", 0, 1, 0.0}));
  EXPECT_EQ(d.coverage[2], (dm::ComponentCoverageRow{"hospital_drugs", "adm_price", 0, 1, 0.0}));
}

// Sets each field to a value of its own and looks for it in the options, then checks what an
// untouched configuration gives.
TEST(AnalysisDataset, OptionsFromTheConfiguration) {
  study_config::PipelineConfig config;
  config.report.descriptive_bootstrap = study_config::DescriptiveBootstrapConfig{200, 7};
  config.components.availability_overrides = {{"lmdb", "volume", 2010, 2012}};
  // The opposite of the default checked below, so an option that was not carried over would show.
  config.components.follow_up_filter = false;
  // Cleared on purpose: an absent end year must stay absent and not fall back to the default of
  // 2024.
  config.study.data_end_year = std::nullopt;
  config.models.calibration_age_bands = {"0-9", "10+"};
  const auto o = scd::analysis_dataset_options(config);
  EXPECT_EQ(o.descriptive_bootstrap, config.report.descriptive_bootstrap);
  EXPECT_EQ(o.availability_overrides, config.components.availability_overrides);
  EXPECT_EQ(o.age_bands, config.models.calibration_age_bands);
  EXPECT_EQ(o.end_year, std::nullopt);
  EXPECT_FALSE(o.follow_up_filter);
  EXPECT_TRUE(scd::analysis_dataset_options(study_config::PipelineConfig{}).follow_up_filter);
  EXPECT_EQ(scd::analysis_dataset_options(study_config::PipelineConfig{}).end_year, 2024);
}

// The test is for a substring, ignoring ASCII case, so "pricey" and "Total_Costs" pass as well. A
// gap as in "co st" or a cut word as in "pric" does not.
TEST(CostMetrics, NamesContainingPriceOrCost) {
  for (const char* yes : {"proxy_cost", "total_cost", "Price", "COST", "adm_price", "Total_Costs", "pricey"}) {
    EXPECT_TRUE(scd::is_cost_metric(yes)) << yes;
  }
  for (const char* no : {"proxy_index", "dispenses", "contacts", "co st", "pric", ""}) {
    EXPECT_FALSE(scd::is_cost_metric(no)) << no;
  }
  EXPECT_FALSE(scd::is_cost_metric("c\xc3\xb3st"));  // non-ASCII letters stay as they are
}

// One row per cost measure with analysis rows, and the treatment of negative zero and NaN in each
// statistic.
TEST(CostValidation, PerCostMeasure) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto cohort = fixture::cohort({{"A"}});
  const std::vector<dm::ComponentPanelRow> rows{{"A", 2015, "proxy_lpr", "proxy_cost", 0.0},
                                                {"A", 2015, "lmdb", "dispenses", 3.0},  // not a cost
                                                {"A", 2015, "proxy_lpr", "proxy_cost", -0.0},
                                                {"A", 2015, "hospital_drugs", "adm_price", 2.0},
                                                {"A", 2015, "hospital_drugs", "adm_price", nan},
                                                {"A", 2015, "hospital_drugs", "adm_price", 4.0},
                                                {"A", 2015, "x", "cost", nan},
                                                {"B", 2015, "y", "cost", 1.0}};  // B: no analysis row
  const dm::ComponentPanel panel = fixture::panel(rows);
  const auto d = scd::build_analysis_dataset(panel, cohort, {});
  const auto v = scd::build_cost_validation(d);
  // The measures of proxy_lpr, hospital_drugs and x, in the order of their first rows. The
  // dispenses are no cost, and y occurs only for a child outside the cohort.
  ASSERT_EQ(v.size(), 3u);
  // Both 0.0 and -0.0 count as zero, so none of the two rows is non-zero and the share of zeros is
  // 1.0.
  EXPECT_EQ(v[0], (dm::CostValidationRow{"proxy_lpr", "proxy_cost", 2, 0, 2, 0.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(v[1].component, "hospital_drugs");
  EXPECT_EQ(v[1].total_rows, 3u);
  EXPECT_EQ(v[1].nonzero_rows, 3u);  // NaN is not zero
  // A single NaN makes the mean NaN, while the minimum and maximum pass over it and report 2 and 4
  // from the remaining values.
  EXPECT_TRUE(std::isnan(v[1].mean_value));
  EXPECT_EQ(v[1].min_value, 2.0);
  EXPECT_EQ(v[1].max_value, 4.0);
  // Without a single number the minimum is above the maximum, which callers can tell apart from
  // any real range.
  EXPECT_EQ(v[2].min_value, inf);  // NaN values only
  EXPECT_EQ(v[2].max_value, -inf);
  // The only value is NaN, and that is not counted as a zero.
  EXPECT_EQ(v[2].zero_share, 0.0);

  const std::vector<dm::ComponentPanelRow> no_costs{{"A", 2015, "lmdb", "dispenses", 3.0}};
  const dm::ComponentPanel none = fixture::panel(no_costs);
  // A dataset that has rows but no cost measure gives an empty list, not rows of zeros.
  EXPECT_TRUE(scd::build_cost_validation(scd::build_analysis_dataset(none, cohort, {})).empty());
}

// The difference is the first value minus the second and the ratio the first over the second: 10 -
// 4 = 6 and 10 / 4 = 2.5.
TEST(GapRow, DifferenceAndRatio) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(scd::gap_row("full", 2015, "total_cost", 10.0, 4.0),
            (dm::DescriptiveGapRow{"full", 2015, "total_cost", 10.0, 4.0, 6.0, 2.5}));
  // A zero denominator of either sign gives a ratio of 0 instead of infinity, so here 0 does not
  // mean that the first value was 0.
  EXPECT_EQ(scd::gap_row("full", 2015, "m", 10.0, 0.0).ratio, 0.0);
  EXPECT_EQ(scd::gap_row("full", 2015, "m", 10.0, -0.0).ratio, 0.0);
  // NaN is not taken for zero, so it carries through to the ratio.
  EXPECT_TRUE(std::isnan(scd::gap_row("full", 2015, "m", 10.0, nan).ratio));
}

}  // namespace
