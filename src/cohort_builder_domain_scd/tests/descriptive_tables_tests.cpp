// Descriptive cost tables by SCD status and the group statistics with bootstrap intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/task_arena.h>

#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"
#include "fixture.hpp"
#include "platform/chacha/chacha.hpp"

namespace scd = cohort_builder_domain_scd;
namespace dm = cohort_builder_domain;
using fixture::ymd;
using Boot = std::optional<study_config::DescriptiveBootstrapConfig>;

namespace {

const std::nullopt_t none = std::nullopt;

Boot boot(std::uint64_t iterations, std::optional<std::uint64_t> seed) {
  return study_config::DescriptiveBootstrapConfig{iterations, seed};
}

TEST(GroupCostStats, PlainStatistics) {
  struct Case {
    std::vector<double> values;
    std::uint64_t persons;
    double denominator;
    scd::GroupCostStats expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 4, 20, {4, 10, 2.5, 2.5, 2.5, 0.5, none, none}},
      {{3, 1, 2}, 3, 0, {3, 6, 2, 2, 2, 0, none, none}},  // denominator 0: share 0
      {{5}, 0, 10, {1, 5, 5, 0, 5, 0.5, none, none}},     // no persons: mean per person 0
      {{}, 0, 0, {0, 0, 0, 0, 0, 0, none, none}},
      {{1.5e308, 1.5e308},
       2,
       1,
       {2, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::infinity(), 1.5e308, std::numeric_limits<double>::infinity(), none, none}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scd::group_cost_stats(c.values, c.persons, c.denominator, std::nullopt), c.expected);
  }
  // A NaN denominator divides.
  EXPECT_TRUE(std::isnan(scd::group_cost_stats(std::vector<double>{1.0}, 1, NAN, std::nullopt).share_of_total));
  // Fewer than 2 iterations, or no values: no interval.
  for (std::uint64_t b : {0u, 1u}) {
    const auto s = scd::group_cost_stats(std::vector<double>{1.0, 2.0}, 2, 3, boot(b, 1));
    EXPECT_FALSE(s.ci_low);
    EXPECT_FALSE(s.ci_high);
  }
  EXPECT_FALSE(scd::group_cost_stats(std::vector<double>{}, 0, 0, boot(100, 1)).ci_low);
}

TEST(GroupCostStats, BootstrapDrawsAndPercentileIndexes) {
  const std::vector<double> values{3.0, 17.0, 4.5, 0.0, 120.0, 8.25, 61.0};
  const std::uint64_t n = values.size();
  // B with the 0-based positions of the two bounds among the sorted resample means.
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> table[] = {
      {2, 0, 0}, {3, 0, 1}, {10, 0, 8}, {40, 1, 38}, {100, 2, 96}, {1000, 25, 974}, {2000, 50, 1949}};
  for (auto [b, low, high] : table) {
    // The resamples as the rule states them: B times n uniform indices from one ChaCha12 stream.
    auto rng = platform::chacha::chacha12_from_seed(20240601);
    std::vector<double> means;
    for (std::uint64_t r = 0; r < b; ++r) {
      double sum = 0.0;
      for (std::uint64_t k = 0; k < n; ++k) sum += values[rng.uniform_below(n)];
      means.push_back(sum / static_cast<double>(n));
    }
    std::sort(means.begin(), means.end());
    const auto s = scd::group_cost_stats(values, n, 1.0, boot(b, 20240601));
    EXPECT_EQ(s.ci_low, means[low]) << b;
    EXPECT_EQ(s.ci_high, means[high]) << b;
  }
  // One value: every resample mean is that value.
  const auto one = scd::group_cost_stats(std::vector<double>{7.5}, 1, 1, boot(50, 3));
  EXPECT_EQ(one.ci_low, 7.5);
  EXPECT_EQ(one.ci_high, 7.5);
  // B = 2: both bounds are the smaller mean.
  const auto two = scd::group_cost_stats(values, n, 1, boot(2, 9));
  EXPECT_EQ(two.ci_low, two.ci_high);
  // Unseeded: an interval from the system's random source, within the values' range.
  const auto unseeded = scd::group_cost_stats(values, n, 1, boot(200, std::nullopt));
  ASSERT_TRUE(unseeded.ci_low && unseeded.ci_high);
  EXPECT_LE(*unseeded.ci_low, *unseeded.ci_high);
  EXPECT_GE(*unseeded.ci_low, 0.0);
  EXPECT_LE(*unseeded.ci_high, 120.0);
}

// Four children (one listed twice) and a panel of cost and use rows.
struct Scenario {
  std::vector<dm::AnalysisCohortRow> cohort = fixture::cohort({
      fixture::Child("A").with_exposed(true).with_scd(false).with_sex(2).born(ymd(2005, 12, 31)),  // replaced below
      fixture::Child("B").with_sex(2).born(ymd(2010, 4, 4)),                                       // scd_is_case absent
      fixture::Child("C").with_scd(false),                                                         // no sex, no birth
      fixture::Child("D").with_scd(true).with_sex(7).born(ymd(1990, 1, 1)),
      fixture::Child("E").with_scd(false).with_sex(2).born(ymd(2003, 1, 1)),
      fixture::Child("A").with_exposed(false).with_scd(true).with_sex(1).born(ymd(2005, 12, 31)),  // the registered row
  });
  std::vector<dm::ComponentPanelRow> rows{{"A", 2015, "proxy_lpr", "proxy_cost", 100.0},
                                          {"A", 2015, "proxy_lmdb", "proxy_cost", 50.0},
                                          {"A", 2015, "lmdb", "dispenses", 3.0},
                                          {"B", 2015, "proxy_lpr", "proxy_cost", 20.0},
                                          {"C", 2015, "proxy_lpr", "proxy_cost", 40.0},
                                          {"E", 2015, "proxy_lpr", "proxy_cost", 30.0},
                                          {"D", 2016, "hospital_drugs", "adm_price", 10.0},
                                          {"X", 2015, "proxy_lpr", "proxy_cost", 999.0}};
  dm::ComponentPanel panel = fixture::panel(rows);
};

// `with_cost`, `differing`: the persons with a cost, and ("full" rows) those whose cost the
// "analysis" cohort does not hold alike.
dm::DescriptiveAnnualRow annual(const char* type, int year, const char* group, std::uint64_t n, double total,
                                double median, double share, std::uint64_t with_cost,
                                std::optional<std::uint64_t> differing) {
  const double mean = total / static_cast<double>(n);
  return {type, year, group, n, n, total, mean, mean, median, share, none, none, none, none, with_cost, differing};
}

TEST(DescriptiveTables, BothPassesOfASmallCohort) {
  const Scenario s;
  scd::AnalysisDatasetOptions o;
  o.follow_up_filter = true;
  o.end_year = 2015;
  o.age_bands = study_config::default_calibration_age_bands();
  const auto d = scd::build_analysis_dataset(s.panel, s.cohort, o);
  const auto t = scd::build_descriptive_tables(d, o);

  // "full": group, sex and birth date from A's later row; X is not in the cohort; D's 2016 row
  // counts although it lies after follow-up. "analysis": A's rows count once per exposure group (two),
  // D's 2016 row is filtered out. In both, D's year at risk (2015) without costs is a person-year
  // of 0. The "full" rows come first. A's costs differ between the cohorts (counted twice in the
  // analysis), and so do D's 2016 ones (filtered out of it).
  EXPECT_EQ(t.annual, (std::vector<dm::DescriptiveAnnualRow>{
                          annual("full", 2015, "non_scd", 3, 90, 30, 90.0 / 240, 3, 0),
                          annual("full", 2015, "scd", 2, 150, 75, 150.0 / 240, 1, 1),
                          annual("full", 2016, "scd", 1, 10, 10, 1.0, 1, 1),
                          annual("analysis", 2015, "non_scd", 3, 90, 30, 90.0 / 390, 3, none),
                          annual("analysis", 2015, "scd", 2, 300, 150, 300.0 / 390, 1, none),
                      }));
  EXPECT_EQ(t.gap, (std::vector<dm::DescriptiveGapRow>{
                       {"full", 2015, "mean_cost_per_person", 75, 30, 45, 2.5},
                       {"full", 2015, "mean_cost_per_person_year", 75, 30, 45, 2.5},
                       {"full", 2015, "total_cost", 150, 90, 60, 150.0 / 90},
                       {"analysis", 2015, "mean_cost_per_person", 150, 30, 120, 5},
                       {"analysis", 2015, "mean_cost_per_person_year", 150, 30, 120, 5},
                       {"analysis", 2015, "total_cost", 300, 90, 210, 300.0 / 90},
                   }));
  // Ages: A 10, B 5, C missing, D 26 (outside), E 12; byte order puts "10-14" before "5-9".
  EXPECT_EQ(t.age_band, (std::vector<dm::DescriptiveAgeBandRow>{
                            {"full", 2015, "non_scd", "10-14", 1, 30, 30, 1, 0},
                            {"full", 2015, "non_scd", "5-9", 1, 20, 20, 1, 0},
                            {"full", 2015, "non_scd", "missing", 1, 40, 40, 1, 0},
                            {"full", 2015, "scd", "10-14", 1, 150, 150, 1, 1},
                            {"full", 2015, "scd", "outside", 1, 0, 0, 0, 0},
                            {"full", 2016, "scd", "outside", 1, 10, 10, 1, 1},
                            {"analysis", 2015, "non_scd", "10-14", 1, 30, 30, 1, none},
                            {"analysis", 2015, "non_scd", "5-9", 1, 20, 20, 1, none},
                            {"analysis", 2015, "non_scd", "missing", 1, 40, 40, 1, none},
                            {"analysis", 2015, "scd", "10-14", 1, 300, 300, 1, none},
                            {"analysis", 2015, "scd", "outside", 1, 0, 0, 0, none},
                        }));
  EXPECT_EQ(t.component, (std::vector<dm::DescriptiveComponentRow>{
                             {"full", 2015, "non_scd", "proxy_lpr", 90, 1, 30, 3, 0},
                             {"full", 2015, "scd", "proxy_lmdb", 50, 50.0 / 150, 25, 1, 1},
                             {"full", 2015, "scd", "proxy_lpr", 100, 100.0 / 150, 50, 1, 1},
                             {"full", 2016, "scd", "hospital_drugs", 10, 1, 10, 1, 1},
                             {"analysis", 2015, "non_scd", "proxy_lpr", 90, 1, 30, 3, none},
                             {"analysis", 2015, "scd", "proxy_lmdb", 100, 100.0 / 300, 50, 1, none},
                             {"analysis", 2015, "scd", "proxy_lpr", 200, 200.0 / 300, 100, 1, none},
                         }));
  EXPECT_EQ(t.component_gap, (std::vector<dm::DescriptiveComponentGapRow>{
                                 {"full", 2015, "proxy_lmdb", 50, 0, 50, 0},
                                 {"full", 2015, "proxy_lpr", 100, 90, 10, 100.0 / 90},
                                 {"full", 2016, "hospital_drugs", 10, 0, 10, 0},
                                 {"analysis", 2015, "proxy_lmdb", 100, 0, 100, 0},
                                 {"analysis", 2015, "proxy_lpr", 200, 90, 110, 200.0 / 90},
                             }));
  // By sex: "female" < "male" < "missing" < "other"; shares of the group total.
  ASSERT_EQ(t.annual_sex.size(), 9u);
  const auto& female = t.annual_sex[0];
  EXPECT_EQ(std::tie(female.cohort_type, female.year, female.group, female.sex),
            std::make_tuple("full", 2015, "non_scd", "female"));
  EXPECT_EQ(female.persons, 2u);
  EXPECT_EQ(female.total_cost, 50.0);
  EXPECT_EQ(female.median_cost, 25.0);
  EXPECT_EQ(female.share_of_total, 50.0 / 90);
  EXPECT_EQ(t.annual_sex[1].sex, "missing");
  EXPECT_EQ(t.annual_sex[2].sex, "male");
  EXPECT_EQ(t.annual_sex[2].share_of_total, 1.0);
  EXPECT_EQ(t.annual_sex[3].sex, "other");  // D's year without costs
  EXPECT_EQ(t.annual_sex[3].year, 2015);
  EXPECT_EQ(t.annual_sex[3].total_cost, 0.0);
  EXPECT_EQ(t.annual_sex[4].sex, "other");
  EXPECT_EQ(t.annual_sex[4].year, 2016);
  EXPECT_EQ(t.annual_sex[5].cohort_type, "analysis");
  EXPECT_EQ(t.total_rows(), 5u + 7u + 11u + 6u + 9u + 5u);
}

TEST(DescriptiveTables, AgeBandsAndEmptyInputs) {
  const Scenario s;
  scd::AnalysisDatasetOptions o;
  // Overlapping bands: the first configured one holds the age; texts that do not parse are
  // left out; no band at all puts every known birth date "outside".
  o.age_bands = {"10-30", "0-12", "x-y"};
  const auto d = scd::build_analysis_dataset(s.panel, s.cohort, o);
  const auto t = scd::build_descriptive_tables(d, o);
  std::vector<std::string> labels;
  for (const auto& r : t.age_band) {
    if (r.cohort_type == "full" && r.year == 2015) labels.push_back(r.group + ":" + r.age_band);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"non_scd:0-12", "non_scd:10-30", "non_scd:missing", "scd:10-30"}));
  o.age_bands.clear();
  const auto bare = scd::build_descriptive_tables(d, o);
  for (const auto& r : bare.age_band) EXPECT_TRUE(r.age_band == "outside" || r.age_band == "missing") << r.age_band;

  const dm::ComponentPanel empty;
  const auto nothing = scd::build_descriptive_tables(scd::build_analysis_dataset(empty, s.cohort, o), o);
  EXPECT_EQ(nothing.total_rows(), 0u);
  const auto no_cohort = scd::build_descriptive_tables(scd::build_analysis_dataset(s.panel, {}, o), o);
  EXPECT_EQ(no_cohort.total_rows(), 0u);
}

TEST(DescriptiveTables, SeededBootstrapIsTheSameOnOneThreadAndOnMany) {
  const auto data = fixture::random_data(11, 400);
  const dm::ComponentPanel panel = fixture::panel(data.panel_rows);
  scd::AnalysisDatasetOptions o;
  o.follow_up_filter = true;
  o.end_year = 2020;
  o.age_bands = study_config::default_calibration_age_bands();
  o.descriptive_bootstrap = study_config::DescriptiveBootstrapConfig{200, 42};
  const auto d = scd::build_analysis_dataset(panel, data.cohort, o);
  const auto many = scd::build_descriptive_tables(d, o);
  scd::DescriptiveTables one;
  tbb::task_arena(1).execute([&] { one = scd::build_descriptive_tables(d, o); });
  EXPECT_EQ(one, many);
  EXPECT_EQ(scd::build_descriptive_tables(d, o), many);
  ASSERT_FALSE(many.annual.empty());
  for (const auto& r : many.annual) {
    ASSERT_TRUE(r.mean_cost_ci_low && r.mean_cost_ci_high);
    EXPECT_EQ(r.mean_cost_per_person_ci_low, r.mean_cost_ci_low);
    EXPECT_LE(*r.mean_cost_ci_low, *r.mean_cost_ci_high);
    EXPECT_EQ(r.persons, r.person_years);
  }
  // Every cell draws from its own generator: the same values give the same interval in any cell.
  const auto& first = many.annual.front();
  std::vector<double> probe{1.0, 2.0, 3.0};
  EXPECT_EQ(scd::group_cost_stats(probe, 3, 1, o.descriptive_bootstrap),
            scd::group_cost_stats(probe, 3, 1, o.descriptive_bootstrap));
  EXPECT_TRUE(first.mean_cost_ci_low);
}

}  // namespace
