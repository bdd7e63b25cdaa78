// What the released tables give back together beyond their counts: costs added up across the cost
// tables, a share of a count no column shows times its count, a mean beside masked rows whose
// total other tables hold, a variable and its bands, and the statistics of a small group whose
// count only a table held back whole shows. Each on a stage where it alone gives something back.
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/line_sums.hpp"
#include "pipeline_runner/release/money_audit.hpp"
#include "pipeline_runner/release/person_years.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "pipeline_runner/release/table_screen.hpp"
#include "platform/lp/lp.hpp"
#include "stage_support.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

using stage_test::kAnnualHead;
using stage_test::kCalibrationHead;
using stage_test::kComponentHead;
using stage_test::kQcHead;

const std::string kValidationHead =
    "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share\n";
const std::string kBinsHead = "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate\n";

// An annual row of `persons` whose costs add up to `total`.
std::string annual(const char* cohort, int year, const char* group, int persons, double total, double share,
                   int with_cost, const char* differing = "") {
  return fmt::format("{},{},{},{},{},{},{},{},{},{},,,,,{},{}\n", cohort, year, group, persons, persons, total,
                     total / persons, total / persons, total / persons, share, with_cost, differing);
}

std::string calibration(const char* type, const char* subgroup, int n, double mean) {
  return fmt::format("m,{},{},{},{},{},{},0.5\n", type, subgroup, n, mean, mean * 1.01, mean * 0.2);
}

// The analysis cohort of 2014: 300 children without SCD costing 3,000, and 8 with SCD costing 23,944 (5
// of them with a cost); the model calibration's overall and exposure rows over the same children.
constexpr double kScdCost = 23944.0;
constexpr double kOtherCost = 3000.0;
std::string scd_year_annual() {
  const double all = kOtherCost + kScdCost;
  return kAnnualHead + annual("analysis", 2014, "non_scd", 300, kOtherCost, kOtherCost / all, 290) +
         annual("analysis", 2014, "scd", 8, kScdCost, kScdCost / all, 5);
}
std::string scd_year_calibration() {
  return kCalibrationHead + calibration("overall", "all", 308, (kOtherCost + kScdCost) / 308) +
         calibration("exposure", "exposed", 8, kScdCost / 8) + calibration("exposure", "unexposed", 300, 10);
}

// The fields of one line of a comma-separated text (no quoted fields in these tables).
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// The fields of the line of `copy` that begins with `prefix`.
std::vector<std::string> line_of(const std::string& copy, const std::string& prefix) {
  std::stringstream in(copy);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) return fields_of(line);
  }
  ADD_FAILURE() << "no line " << prefix << " in\n" << copy;
  return {};
}

// Cost validation's hospital drugs over the analysis cohort's 149 person-years with their rows, beside
// the prematch stage's released QC summary of 150 (1 lies outside), and the component table whose
// hospital-drug totals add up to 149 x 1,000.00.
struct MeanBesideRows {
  std::string qc;
  ReleasedTable released;
  std::vector<std::pair<std::string, std::string>> files;
};
MeanBesideRows mean_beside_rows(const fs::path& root) {
  MeanBesideRows out;
  out.qc = kQcHead + "hospital_drugs,records,900.0,\nhospital_drugs,person_years,150.0,\n";
  out.released = stage_test::released_prematch_table(root, "diagnostics/qc_summary.csv", out.qc);
  // Each component's costs by group, as the component table shows them (its share of the group's).
  std::string components = kComponentHead;
  for (const auto& [group, persons, drugs, medicines, contacts] :
       {std::tuple("scd", 20, 100000.0, 8000.0, 10000.0), std::tuple("non_scd", 1000, 49000.0, 4500.0, 5200.0)}) {
    const double all = drugs + medicines + contacts;
    for (const auto& [component, cost] :
         {std::pair("hospital_drugs", drugs), std::pair("proxy_lmdb", medicines), std::pair("proxy_lpr", contacts)}) {
      components += fmt::format("analysis,2014,{},{},{},{},{},{},\n", group, component, cost, cost / all,
                                cost / persons, persons);
    }
  }
  out.files = {{"diagnostics/cost_validation.csv",
                kValidationHead + "hospital_drugs,adm_price,149,149,0,1000.0,10.0,5000.0,0.0\n"
                                  "proxy_lmdb,proxy_cost,800,800,0,15.625,1.25,17.75,0.0\n"
                                  "proxy_lpr,proxy_cost,600,600,0,25.333333333333332,1.0,31.0,0.0\n"},
               {"exports/descriptive_component_by_scd.csv", components},
               {"diagnostics/qc_summary.csv", out.qc}};
  return out;
}

// Every masked cost over few persons keeps a range reaching 10 % below and above its value.
void expect_costs_kept_unknown(const std::vector<AuditedCost>& costs) {
  for (const AuditedCost& c : costs) {
    EXPECT_FALSE(c.at_risk) << c.file << " " << c.record << " " << c.route;
    EXPECT_LE(c.low, 0.9 * c.value + 1e-6) << c.file << " " << c.record << " " << c.route;
    EXPECT_GE(c.high, 1.1 * c.value - 1e-6) << c.file << " " << c.record << " " << c.route;
  }
}

}  // namespace

// The SCD group's costs of 2014 stand on 5 persons with a cost: its annual row and, as their
// complement, the other group's go. The model calibration's rows give both back, the analysis
// cohort's total (overall) less the other group's (unexposed), and the exposed rows' mean gives it
// at once: the audit masks calibration rows until the total keeps a range of 10 % either side.
TEST(ReleaseCosts, CostsAddedUpAcrossTablesKeepAMaskedTotalUnknown) {
  const fs::path out = scratch_dir("release_costs_across_tables");
  const stage_test::Screened s =
      stage_test::screen_stage(out, {{"exports/descriptive_annual_by_scd.csv", scd_year_annual()},
                                     {"diagnostics/model_fit_calibration.csv", scd_year_calibration()}});
  EXPECT_EQ(line_of(s.copies[0], "analysis,2014,scd")[5], "***") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[0], "analysis,2014,non_scd")[5], "***") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[1], "m,exposure,exposed")[4], "***") << s.copies[1];
  const bool overall = line_of(s.copies[1], "m,overall,all")[4] == "***";
  const bool unexposed = line_of(s.copies[1], "m,exposure,unexposed")[4] == "***";
  EXPECT_TRUE(overall || unexposed) << s.copies[1];
  ASSERT_EQ(s.costs.size(), 1u);
  EXPECT_EQ(s.costs[0].route, kRouteCostOfFew);
  EXPECT_EQ(s.costs[0].value, kScdCost);
  expect_costs_kept_unknown(s.costs);
}

// The full cohort of 2017 has 3 persons the analysis cohort has not: its costs less the analysis
// cohort's are theirs. The component rows of both cohorts add up to each cohort's costs, so the
// audit keeps a component row of each back until that difference keeps its range.
TEST(ReleaseCosts, TheFullCohortLessTheAnalysisCohortStaysUnknown) {
  struct Group {
    const char* cohort;
    const char* group;
    int persons;
    double lpr;
    double lmdb;
    const char* differing;
  };
  const std::vector<Group> groups = {{"full", "non_scd", 856, 1785.0, 7187.35, "3"},
                                     {"full", "scd", 29, 4000.0, 5000.0, "0"},
                                     {"analysis", "non_scd", 853, 1780.0, 7173.35, ""},
                                     {"analysis", "scd", 29, 4000.0, 5000.0, ""}};
  std::string annual_rows = kAnnualHead;
  std::string component_rows = kComponentHead;
  for (const Group& g : groups) {
    const double total = g.lpr + g.lmdb;
    double year = 0.0;
    for (const Group& other : groups) {
      if (std::string_view(other.cohort) == g.cohort) year += other.lpr + other.lmdb;
    }
    annual_rows += annual(g.cohort, 2017, g.group, g.persons, total, total / year, g.persons - 6, g.differing);
    for (const auto& [component, cost] : {std::pair("proxy_lpr", g.lpr), std::pair("proxy_lmdb", g.lmdb)}) {
      component_rows += fmt::format("{},2017,{},{},{},{},{},{},{}\n", g.cohort, g.group, component, cost, cost / total,
                                    cost / g.persons, g.persons - 6, g.differing);
    }
  }
  const fs::path out = scratch_dir("release_costs_full_less_analysis");
  const stage_test::Screened s =
      stage_test::screen_stage(out, {{"exports/descriptive_annual_by_scd.csv", annual_rows},
                                     {"exports/descriptive_component_by_scd.csv", component_rows}});
  // The non-SCD group's difference (19), and its components' (5 and 14).
  std::vector<double> values;
  for (const AuditedCost& c : s.costs) {
    EXPECT_EQ(c.route, kRouteCostFullLessAnalysis);
    values.push_back(std::round(c.value * 100.0) / 100.0);
  }
  std::ranges::sort(values);
  EXPECT_EQ(values, (std::vector<double>{5.0, 14.0, 19.0}));
  expect_costs_kept_unknown(s.costs);
}

// A calibration bin of 6 model rows at an observed rate of 0.833: 5 with a cost and 1 without. The
// rate goes, and the check table says why.
TEST(ReleaseShares, AShareOfACountNoColumnShowsIsTheCountItStandsFor) {
  const fs::path out = scratch_dir("release_costs_bin_rate");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"diagnostics/model_mtp_calibration_bins.csv",
       kBinsHead + "0,0.0,0.5,0,0.0,0.0\n1,0.5,0.9,6,0.8,0.8333333333333334\n2,0.9,1.0,994,0.95,0.95\n"},
      {"diagnostics/model_mtp_summary.csv", "metric,value\nstatus,success\nrows_used_for_mtp,1000\n"}};
  const stage_test::Screened s = stage_test::screen_stage(out, files);
  EXPECT_EQ(line_of(s.copies[0], "1,0.5,0.9")[5], "***") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[0], "2,0.9,1.0")[5], "0.95") << s.copies[0];
  stage_test::expect_nothing_given_back(s.audited);
  std::vector<fs::path> paths;
  for (const auto& [relative, text] : files) paths.push_back(out / relative);
  const StageScreen stage(paths, 5, {}, out);
  const StageHides* hides = stage.hides_of(out / files[0].first);
  ASSERT_NE(hides, nullptr);
  const std::string reason =
      "column 'observed_positive_rate' is a share of the count in column 'count': masked where the count it stands "
      "for, or the rest of that count, is a small-cell count (<= 5)";
  const std::vector<std::string> header = {
      "bin_index", "lower", "upper", "count", "mean_predicted_probability", "observed_positive_rate"};
  TableScreen screen(header, 5, "model_mtp_calibration_bins.csv", hides);
  stage_test::for_each_record(out / files[0].first, [&](const platform::csv::Record& r) { screen.add(r); });
  const auto reasons = screen.small_cell_reasons();
  EXPECT_NE(std::ranges::find(reasons, reason), reasons.end()) << fmt::format("{}", fmt::join(reasons, "\n"));
}

// Cost validation masks the hospital drugs' person-years of the analysis cohort (149), since the
// prematch stage's released QC summary shows 150 for the source: 1 person-year lies outside. The
// mean beside the masked rows gives them back with the component table's total (149,000 /
// 1,000.00), so the mean goes too.
TEST(ReleaseCosts, AMeanBesideMaskedRowsGoesWhereOtherTablesHoldItsTotal) {
  const fs::path root = scratch_dir("release_costs_mean_rows");
  const MeanBesideRows stage = mean_beside_rows(root);
  const stage_test::Screened s =
      stage_test::screen_stage(root / "analysis", stage.files, std::span(&stage.released, 1));
  const auto validation = line_of(s.copies[0], "hospital_drugs,adm_price");
  ASSERT_EQ(validation.size(), 9u);
  EXPECT_EQ(validation[2], "***") << s.copies[0];
  EXPECT_EQ(validation[5], "***") << s.copies[0];
  stage_test::expect_nothing_given_back(s.audited);
}

// The exposed children's maternal age misses for 7 (n_missing), and its band misses for the same 7:
// a band's "(missing)" is its variable's missing count, and the other bands add up to those with a
// value (182). The band "lt20" (2) goes, and with it more than its complement within the bands.
TEST(ReleaseVariables, AVariableAndItsBandsAreOneVariable) {
  const fs::path out = scratch_dir("release_bands");
  std::string categorical = "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n";
  const std::vector<std::pair<const char*, int>> treated = {
      {"(missing)", 7}, {"20_24", 50}, {"25_29", 60}, {"30_34", 40}, {"35_39", 20}, {"40_plus", 10}, {"lt20", 2}};
  const std::vector<std::pair<const char*, int>> control = {
      {"(missing)", 20}, {"20_24", 150}, {"25_29", 180}, {"30_34", 120}, {"35_39", 60}, {"40_plus", 30}, {"lt20", 40}};
  for (const auto& [group, rows, size] : {std::tuple("treated", &treated, 189), std::tuple("control", &control, 600)}) {
    for (const auto& [category, n] : *rows) {
      categorical += fmt::format("maternal_age_birth_group,{},{},false,{}.0,{}.0,{},{}\n", category, group, n, size,
                                 double(n) / size, group == std::string("treated") ? "0.1" : "0.0");
    }
  }
  const stage_test::Screened s = stage_test::screen_stage(
      out, {{"supplemental/table1_continuous.csv",
             "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
             "maternal_age_birth,treated,false,182,7,30.1,5.2,30.0,27.0,34.0,0.05\n"
             "maternal_age_birth,control,false,580,20,30.0,5.0,30.0,27.0,34.0,0.0\n"},
            {"supplemental/table1_categorical.csv", categorical}});
  const auto continuous = line_of(s.copies[0], "maternal_age_birth,treated");
  ASSERT_EQ(continuous.size(), 11u);
  // The missing count is one count in both forms: masked in both or in neither.
  const bool missing_masked = line_of(s.copies[1], "maternal_age_birth_group,(missing),treated")[4] == "***";
  EXPECT_EQ(continuous[4] == "***", missing_masked) << s.copies[0] << s.copies[1];
  // lt20 does not follow from those with a value less the other bands shown.
  EXPECT_EQ(line_of(s.copies[1], "maternal_age_birth_group,lt20,treated")[4], "***") << s.copies[1];
  int masked = continuous[3] == "***" ? 1 : 0;
  for (const auto& [category, n] : treated) {
    if (std::string_view(category) != "(missing)" &&
        line_of(s.copies[1], fmt::format("maternal_age_birth_group,{},treated", category))[4] == "***") {
      ++masked;
    }
  }
  EXPECT_GE(masked, 2) << s.copies[0] << s.copies[1];
  stage_test::expect_nothing_given_back(s.audited);
}

// 6 exposed children are matched, and only the implementation table shows that count; but its
// ratios and tiers of few children mask most of its counts, so it goes to review whole and no
// reader sees the group's size. The balance after matching over those 6 goes, and the love plot's
// distances after matching too, though it draws Table S1's SMDs.
TEST(ReleaseVariables, StatisticsOfASmallGroupGoWhenNoReleasedTableShowsItsSize) {
  const fs::path out = scratch_dir("release_small_group_statistics");
  std::string implementation = "metric,count,percentage,value,note\n";
  for (const auto& [metric, count] :
       {std::pair("Eligible exposed children", 6), std::pair("Matched exposed (any ratio)", 6),
        std::pair("Matched 1:1", 2), std::pair("Matched 1:2", 2), std::pair("Matched 1:3", 1),
        std::pair("Matched 1:4", 1), std::pair("Unmatched exposed", 0),
        std::pair("Total matched controls selected", 13), std::pair("Matched pairs", 13),
        std::pair("Municipality-tier matched exposed", 3), std::pair("Region-fallback matched exposed", 3)}) {
    implementation += fmt::format("{},{},,,\n", metric, count);
  }
  const stage_test::Screened s = stage_test::screen_stage(
      out, {{"exports/matching_implementation.csv", implementation},
            {"supplemental/matching_balance.csv",
             "covariate,type,smd_before,smd_after\nbirth_year,numeric,-0.38,-0.07\nsex,categorical_max_abs_diff,0.12,0."
             "03\n"},
            {"supplemental/table_s1_balance_pre_post.csv",
             "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
             "variance_ratio_pre,variance_ratio_post\n"
             "age,,continuous,50.0,51.0,0.1,50.5,51.0,0.05,1.1,1.0\n"},
            {"exports/matching_love_plot.csv",
             "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,"
             "abs_smd_after,abs_ks_before,abs_ks_after,exceeds_smd_0_10_after\n"
             "child,1,age,Age,numeric,0.1,0.05,0.1,0.05,0.2,0.25,false\n"}});
  // The implementation table's count of the matched shows in its cells, but the table does not leave.
  EXPECT_EQ(line_of(s.copies[0], "Matched exposed (any ratio)")[1], "6") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[1], "birth_year")[3], "***") << s.copies[1];
  EXPECT_EQ(line_of(s.copies[1], "sex")[3], "***") << s.copies[1];
  EXPECT_EQ(line_of(s.copies[3], "child,1,age")[10], "***") << s.copies[3];
}

// Which variables the same children have a value of comes from how the catalogue takes them: the
// ages at the index date and the birth year from the birth date, the band of the mother's age
// from her age.
TEST(ReleaseVariables, TheCatalogueTellsWhichVariablesTheSameChildrenHave) {
  const auto pairs = analysis::table1_variables_of_same_children();
  for (const auto& expected :
       {std::pair<std::string_view, std::string_view>("age_at_index_years", "age_at_index_months"),
        {"age_at_index_years", "birth_year"},
        {"maternal_age_birth", "maternal_age_birth_group"}}) {
    EXPECT_NE(std::ranges::find(pairs, expected), pairs.end()) << expected.first << " " << expected.second;
  }
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(a, "parity_cat") << b;
    EXPECT_NE(b, "parity_cat") << a;
  }
}

// ---- what the audit cannot place does not leave -------------------------------------------------

namespace {

// A year's components of one group's costs, as the component table shows them: each component's
// total, its share of the group's, its mean over the group's persons and its persons with a cost.
struct ComponentCost {
  int year;
  const char* group;
  const char* component;
  double cost;
  int with_cost;
};
std::string component_rows(const std::vector<ComponentCost>& costs, int scd_persons, int other_persons) {
  std::string out = kComponentHead;
  for (const ComponentCost& c : costs) {
    double group = 0.0;
    for (const ComponentCost& d : costs) {
      if (d.year == c.year && std::string_view(d.group) == c.group) group += d.cost;
    }
    const int persons = std::string_view(c.group) == "scd" ? scd_persons : other_persons;
    out += fmt::format("analysis,{},{},{},{},{},{},{},\n", c.year, c.group, c.component, c.cost, c.cost / group,
                       c.cost / persons, c.with_cost);
  }
  return out;
}

bool has_line_starting(const std::vector<std::string>& lines, std::string_view start) {
  return std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(start); });
}

}  // namespace

// The treated group of a variable is one child: its sample standard deviation does not exist and
// is empty. Masked with the group's count, it is written as the mask, so the empty cell does not say
// "one". The control group's shows as it was.
TEST(ReleaseFailsClosed, AnEmptyStatisticOfAMaskedGroupIsMasked) {
  const std::string head =
      "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n";
  const fs::path out = scratch_dir("release_empty_statistic");
  const stage_test::Screened s =
      stage_test::screen_stage(out, {{"supplemental/table1_continuous.csv",
                                      head + "age_at_index_years,control,false,40,0,1.9,0.25,1.85,1.7,2.1,0.0\n"
                                             "age_at_index_years,treated,false,1,0,1.9000684462696784,,1.9,1.9,1.9,\n"
                                             "birth_weight_g,control,false,38,2,3412.5,410.2,3400,3150,3700,0.0\n"
                                             "birth_weight_g,treated,false,1,0,3300,,3300,3300,3300,\n"}});
  for (const char* variable : {"age_at_index_years,treated", "birth_weight_g,treated"}) {
    const auto row = line_of(s.copies[0], variable);
    ASSERT_EQ(row.size(), 11u) << s.copies[0];
    EXPECT_EQ(row[3], "***") << s.copies[0];
    for (std::size_t column = 5; column <= 9; ++column) EXPECT_EQ(row[column], "***") << column << "\n" << s.copies[0];
  }
  EXPECT_EQ(line_of(s.copies[0], "age_at_index_years,control")[6], "0.25") << s.copies[0];
}

// The SCD group's costs of 2014 stand on 5 persons with a cost. Besides the overall and exposure
// rows, the model calibration shows its sexes and age bands: each split adds up to the analysis
// cohort's cost as the overall row does, so masking the overall row alone leaves the total (and,
// less the unexposed row, the SCD group's cost) to a reader. The audit relates every one of them.
TEST(ReleaseFailsClosed, TheCalibrationsSubgroupsAddUpToItsOverallRow) {
  const fs::path out = scratch_dir("release_calibration_subgroups");
  const stage_test::Screened s = stage_test::screen_stage(
      out, {{"exports/descriptive_annual_by_scd.csv", scd_year_annual()},
            {"diagnostics/model_fit_calibration.csv",
             scd_year_calibration() + calibration("sex", "female", 150, 13500.0 / 150) +
                 calibration("sex", "male", 158, 13444.0 / 158) + calibration("age_band", "0-4", 200, 100.0) +
                 calibration("age_band", "5-9", 108, 6944.0 / 108)}});
  const auto masked = [&](const char* prefix) { return line_of(s.copies[1], prefix)[4] == "***"; };
  EXPECT_TRUE(masked("m,exposure,exposed")) << s.copies[1];
  // The analysis cohort's cost comes from the overall row, the sexes or the age bands; less the
  // unexposed row it is the SCD group's.
  if (!masked("m,exposure,unexposed")) {
    EXPECT_TRUE(masked("m,overall,all")) << s.copies[1];
    EXPECT_TRUE(masked("m,sex,female") || masked("m,sex,male")) << s.copies[1];
    EXPECT_TRUE(masked("m,age_band,0-4") || masked("m,age_band,5-9")) << s.copies[1];
  }
  EXPECT_TRUE(s.at_risk[1].empty()) << fmt::format("{}", fmt::join(s.at_risk[1], "\n"));
  ASSERT_FALSE(s.costs.empty());
  expect_costs_kept_unknown(s.costs);
}

// The SCD group's hospital drugs of 2018 (1 person with a cost) and 2019 (3) are both masked, and
// each alone could be anything up to their sum; but cost validation's rows times its mean give the
// analysis cohort's hospital-drug cost, and less the cells shown (SCD 2020, the other group's
// years) the two masked cells add up to 39,000 exactly: a cost over 4 persons. The audit masks more
// until that sum keeps its range too.
TEST(ReleaseFailsClosed, TwoMaskedCellsOfALineAreACostOverTheirPersonsTogether) {
  std::vector<ComponentCost> costs;
  const std::tuple<int, double, int> scd_drugs[] = {{2018, 9000.0, 1}, {2019, 30000.0, 3}, {2020, 50000.0, 20}};
  for (const auto& [year, cost, with_cost] : scd_drugs) {
    costs.push_back({year, "scd", "hospital_drugs", cost, with_cost});
    costs.push_back({year, "scd", "proxy_lpr", 500.0 + 100.0 * (year - 2018), 20});
    costs.push_back({year, "non_scd", "hospital_drugs", 2000.0, 30});
    costs.push_back({year, "non_scd", "proxy_lpr", 3000.0, 400});
  }
  const fs::path out = scratch_dir("release_line_sums");
  const stage_test::Screened s = stage_test::screen_stage(
      out, {{"exports/descriptive_component_by_scd.csv", component_rows(costs, 20, 400)},
            {"diagnostics/cost_validation.csv",
             kValidationHead + fmt::format("hospital_drugs,adm_price,114,114,0,{},10.0,5000.0,0.0\n", 95000.0 / 114) +
                 fmt::format("proxy_lpr,proxy_cost,1260,1260,0,{},1.0,31.0,0.0\n", 10800.0 / 1260)}});
  EXPECT_EQ(line_of(s.copies[0], "analysis,2018,scd,hospital_drugs")[4], "***") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[0], "analysis,2019,scd,hospital_drugs")[4], "***") << s.copies[0];
  const auto sum = std::ranges::find_if(s.costs, [](const AuditedCost& c) {
    return c.route == kRouteCostSumOfFew && std::fabs(c.value - 39000.0) < 1e-6;
  });
  ASSERT_NE(sum, s.costs.end());
  EXPECT_EQ(sum->persons, 4.0);
  EXPECT_EQ(sum->with_records.size(), 1u);
  expect_costs_kept_unknown(s.costs);
  // Something beside the two cells went for it, and the check table names the sum.
  EXPECT_TRUE(has_line_starting(s.cost_reasons[0], "a sum of masked costs over 4 persons") ||
              has_line_starting(s.cost_reasons[1], "a sum of masked costs over 4 persons"))
      << fmt::format("{}\n{}", fmt::join(s.cost_reasons[0], "\n"), fmt::join(s.cost_reasons[1], "\n"));
}

namespace {

// The SCD group's hospital drugs of eight years, each year over one person with a cost (masked),
// five years of 10,000 and three of 500; the other group's shown; cost validation's mean over all
// their person-years, which gives the masked line's sum, 51,500, from the shown years.
std::vector<std::pair<std::string, std::string>> five_large_years_of_eight() {
  std::vector<ComponentCost> costs;
  double total = 0.0;
  for (int year = 2014; year <= 2021; ++year) {
    const bool small = year == 2015 || year == 2018 || year == 2020;
    costs.push_back({year, "scd", "hospital_drugs", small ? 500.0 : 10000.0, 1});
    costs.push_back({year, "non_scd", "hospital_drugs", 2000.0, 30});
    total += (small ? 500.0 : 10000.0) + 2000.0;
  }
  return {{"exports/descriptive_component_by_scd.csv", component_rows(costs, 20, 400)},
          {"diagnostics/cost_validation.csv",
           kValidationHead + fmt::format("hospital_drugs,adm_price,248,248,0,{},10.0,5000.0,0.0\n", total / 248)}};
}

}  // namespace

// The five large years together stand on 5 persons with a cost, and the other tables hold their
// sum within 3 % of its value (the line's sum less the three small years, which may be 0). Asked
// the fewest cells first, within a budget of subsets, the pairs and threes of eight cells used it
// all up and this sum was never asked: it is found now, and something beside the cells goes for it.
TEST(ReleaseFailsClosed, EverySumOfALineOverFewPersonsIsAskedHoweverManyCellsItHas) {
  const fs::path out = scratch_dir("release_five_of_eight");
  const stage_test::Screened s = stage_test::screen_stage(out, five_large_years_of_eight());
  for (const char* year : {"2014", "2016", "2017", "2019", "2021"}) {
    EXPECT_EQ(line_of(s.copies[0], std::string("analysis,") + year + ",scd,hospital_drugs")[4], "***") << s.copies[0];
  }
  const auto sum = std::ranges::find_if(s.costs, [](const AuditedCost& c) {
    return c.route == kRouteCostSumOfFew && std::fabs(c.value - 50000.0) < 1e-6;
  });
  ASSERT_NE(sum, s.costs.end());
  EXPECT_EQ(sum->persons, 5.0);
  EXPECT_EQ(sum->with_records.size(), 4u);
  expect_costs_kept_unknown(s.costs);
  EXPECT_TRUE(has_line_starting(s.cost_reasons[0], "a sum of masked costs over 5 persons") ||
              has_line_starting(s.cost_reasons[1], "a sum of masked costs over 5 persons"))
      << fmt::format("{}\n{}", fmt::join(s.cost_reasons[0], "\n"), fmt::join(s.cost_reasons[1], "\n"));
}

// The model calibration's sexes have all its rows between them (200 + 108 = 308, the overall row's
// n): a reader knows no child of another sex is in the analysis cohort, so nobody else's costs hide
// in it, and the sexes' rows times their means give its whole cost, 26,000, as the overall row does.
// Less the other group's shown costs, that is the SCD group's hospital drugs of one person. Masking
// the overall row leaves the sexes holding it: one of them goes too.
TEST(ReleaseFailsClosed, CountsThatLeaveACellNoOneLeaveItNoCostEither) {
  const std::vector<ComponentCost> costs = {{2014, "scd", "hospital_drugs", 21000.0, 1},
                                            {2014, "non_scd", "hospital_drugs", 2000.0, 30},
                                            {2014, "non_scd", "proxy_lpr", 3000.0, 290}};
  const fs::path out = scratch_dir("release_sexes_leave_no_one_else");
  const stage_test::Screened s = stage_test::screen_stage(
      out, {{"exports/descriptive_component_by_scd.csv", component_rows(costs, 8, 300)},
            {"diagnostics/model_fit_calibration.csv",
             kCalibrationHead + calibration("overall", "all", 308, 26000.0 / 308) +
                 calibration("sex", "female", 200, 20000.0 / 200) + calibration("sex", "male", 108, 6000.0 / 108)}});
  EXPECT_EQ(line_of(s.copies[0], "analysis,2014,scd,hospital_drugs")[4], "***") << s.copies[0];
  EXPECT_EQ(line_of(s.copies[1], "m,overall,all")[4], "***") << s.copies[1];
  const bool female = line_of(s.copies[1], "m,sex,female")[4] == "***";
  const bool male = line_of(s.copies[1], "m,sex,male")[4] == "***";
  EXPECT_TRUE(female || male) << s.copies[1];
  ASSERT_EQ(s.costs.size(), 1u);
  EXPECT_EQ(s.costs[0].value, 21000.0);
  expect_costs_kept_unknown(s.costs);
}

// A line whose sums the audit cannot all ask within its bound of work is never taken as
// protected: one more figure goes, and where the line still cannot be asked, the tables holding it
// go to review whole, saying why.
TEST(ReleaseFailsClosed, ALineTheAuditCannotAskWithinItsBoundGoesToReview) {
  const fs::path out = scratch_dir("release_line_unchecked");
  limit_line_work(1);
  const stage_test::Screened s = stage_test::screen_stage(out, five_large_years_of_eight());
  limit_line_work(0);
  const std::string reason = std::string(kReasonCostAtRisk) + ": a line of masked costs over 8 persons";
  bool named = false;
  for (const auto& reasons : s.at_risk) {
    for (const std::string& r : reasons) {
      named =
          named || (r.starts_with(reason) &&
                    r.find("the audit could not ask every sum of it within its bound of work") != std::string::npos);
    }
  }
  EXPECT_TRUE(named) << fmt::format("{}\n{}", fmt::join(s.at_risk[0], "\n"), fmt::join(s.at_risk[1], "\n"));
  const auto line =
      std::ranges::find_if(s.costs, [](const AuditedCost& c) { return c.route == kRouteCostLineUnchecked; });
  ASSERT_NE(line, s.costs.end());
  EXPECT_TRUE(line->at_risk);
  EXPECT_TRUE(has_line_starting(s.cost_reasons[0],
                                "a line of masked costs over 8 persons whose sums the audit could "
                                "not all ask within its bound of work: masked") ||
              has_line_starting(s.cost_reasons[1],
                                "a line of masked costs over 8 persons whose sums the audit could "
                                "not all ask within its bound of work: masked"))
      << fmt::format("{}\n{}", fmt::join(s.cost_reasons[0], "\n"), fmt::join(s.cost_reasons[1], "\n"));
}

namespace {

// The annual table of two years, the SCD group's 2014 costs on 5 persons with a cost, and the
// calibration's overall and exposure rows over the same person-years.
std::vector<std::pair<std::string, std::string>> annual_and_calibration() {
  const double scd = 23944.0;
  const double other = 3000.0;
  return {{"exports/descriptive_annual_by_scd.csv",
           kAnnualHead + annual("analysis", 2014, "non_scd", 300, other, other / (other + scd), 290) +
               annual("analysis", 2014, "scd", 8, scd, scd / (other + scd), 5) +
               annual("analysis", 2015, "non_scd", 310, 3100.0, 3100.0 / 43100.0, 300) +
               annual("analysis", 2015, "scd", 20, 40000.0, 40000.0 / 43100.0, 20)},
          {"diagnostics/model_fit_calibration.csv", kCalibrationHead + calibration("overall", "all", 638, 70044.0 / 638) +
                                                        calibration("exposure", "exposed", 28, 63944.0 / 28) +
                                                        calibration("exposure", "unexposed", 610, 10)}};
}

}  // namespace

// The solver gives no answer on whether the annual table's costs fit the others: that proves nothing
// either way, so the table is not set apart as one whose costs do not fit, and released unaudited,
// but goes to review whole, saying why. Its masked SCD total is still protected in what is
// released. Out of memory inside the solver is no answer at all: the screening stops.
TEST(ReleaseFailsClosed, ACostProgramWithoutAnAnswerSendsItsTableToReview) {
  const std::vector<std::pair<std::string, std::string>> files = annual_and_calibration();
  // The first scaled program is the annual table's fit, and the plainer asking of it.
  platform::lp::fail_next_solves(2, platform::lp::SolveFailure::solver, true);
  const stage_test::Screened s = stage_test::screen_stage(scratch_dir("release_cost_no_answer"), files);
  platform::lp::fail_next_solves(0);
  ASSERT_EQ(s.at_risk[0].size(), 1u) << fmt::format("{}", fmt::join(s.at_risk[0], "\n"));
  EXPECT_EQ(s.at_risk[0][0], std::string(kReasonCostUnrelated) +
                                 " (column 'total_cost', record 3: the solver gave no answer on its costs)");
  EXPECT_TRUE(s.at_risk[1].empty()) << fmt::format("{}", fmt::join(s.at_risk[1], "\n"));
  ASSERT_FALSE(s.costs.empty());
  expect_costs_kept_unknown(s.costs);

  const fs::path again = scratch_dir("release_cost_out_of_memory");
  std::vector<fs::path> paths;
  for (const auto& [relative, text] : files) {
    write_text(again / relative, text);
    paths.push_back(again / relative);
  }
  platform::lp::fail_next_solves(1, platform::lp::SolveFailure::out_of_memory, true);
  EXPECT_THROW(StageScreen(paths, 5, {}, again), std::bad_alloc);
  platform::lp::fail_next_solves(0);
}

// Every program the solver is given runs past its iteration limit: no fit of the counts or costs to
// the cross-classification and no range is answered. Nothing is taken as fitting or protected: the
// counts' and the costs' tables go to review whole, saying that the audit cannot relate them.
TEST(ReleaseFailsClosed, ProgramsPastTheirIterationLimitSendTheirTablesToReview) {
  const std::vector<std::pair<std::string, std::string>> files = annual_and_calibration();
  platform::lp::limit_iterations(1);
  const stage_test::Screened s = stage_test::screen_stage(scratch_dir("release_iteration_limit"), files);
  platform::lp::limit_iterations(0);
  for (std::size_t t = 0; t < files.size(); ++t) {
    EXPECT_TRUE(std::ranges::find(s.at_risk[t], kReasonCountUnrelated) != s.at_risk[t].end())
        << t << ": " << fmt::format("{}", fmt::join(s.at_risk[t], "\n"));
  }
  // The annual table shows its costs to a release without its counts audited: they are not related
  // either. (The calibration goes to review for its counts; its costs need no relating then.)
  EXPECT_TRUE(has_line_starting(s.at_risk[0], kReasonCostUnrelated)) << fmt::format("{}", fmt::join(s.at_risk[0], "\n"));
}

// Cost validation masks the hospital drugs' person-years of the analysis cohort (149): the prematch
// stage's released QC summary shows 150 for the source, 1 lying outside. Its mean beside them gives
// them back with the component table's total (149,000 / 1,000.00). Here the audit of the counts is
// told nothing of it (the solver gave no answer when it asked, before any masking); the release as
// it stands afterwards still pins the count, so the mean goes with it.
TEST(ReleaseFailsClosed, AMeanGoesWhereTheReleasedCostsPinItsMaskedCount) {
  const fs::path root = scratch_dir("release_mean_final_state");
  const MeanBesideRows stage = mean_beside_rows(root);
  // Two scaled programs fit the two cost tables; the next, the first the counts ask of the costs (the
  // hospital drugs' total without their mean), fails, asked plainly too.
  platform::lp::fail_next_solves(2, platform::lp::SolveFailure::solver, true, 2);
  const stage_test::Screened s =
      stage_test::screen_stage(root / "analysis", stage.files, std::span(&stage.released, 1));
  platform::lp::fail_next_solves(0);
  const auto validation = line_of(s.copies[0], "hospital_drugs,adm_price");
  ASSERT_EQ(validation.size(), 9u);
  EXPECT_EQ(validation[2], "***") << s.copies[0];
  EXPECT_EQ(validation[5], "***") << s.copies[0];
  EXPECT_TRUE(has_line_starting(s.cost_reasons[0],
                                "a mean over a count no released table shows, which the other tables' costs put "
                                "between 149.00 and 149.00"))
      << fmt::format("{}", fmt::join(s.cost_reasons[0], "\n"));
}

// The sex table lists the full cohort's non-SCD children of 2020 as girls and boys only: no one has
// another sex, so no cost lies there, and its two totals add up to the group's. With the analysis
// cohort's total and the shown components, the full cohort's proxy_lmdb cost beyond the analysis
// cohort's (3.75 over 3 persons) would be held to at most 3.75; the audit knows the empty sexes cost
// nothing, and masks until that cost keeps its range.
TEST(ReleaseFailsClosed, PersonYearsNoRowListsCostNothing) {
  const std::string sex_head =
      "cohort_type,year,group,sex,persons,person_years,total_cost,mean_cost,mean_cost_per_person,median_cost,"
      "share_of_total,mean_cost_ci_low,mean_cost_ci_high,mean_cost_per_person_ci_low,mean_cost_per_person_ci_high,"
      "persons_with_cost,persons_differing_from_analysis\n";
  const auto sex_row = [](const char* cohort, const char* sex, int persons, double total, double group,
                          const char* differing) {
    const double share = total / group;
    return fmt::format("{},2020,non_scd,{},{},{},{},{},{},8.5,{},,,,,{},{}\n", cohort, sex, persons, persons, total,
                       total / persons, total / persons, share, persons - 3, differing);
  };
  std::string components = kComponentHead;
  for (const auto& [cohort, drugs, medicines, contacts, primary] :
       {std::tuple("full", 582.34, 1856.5, 2710.0, 6616.5), std::tuple("analysis", 582.34, 1852.75, 2667.5, 6558.5)}) {
    const double all = drugs + medicines + contacts + primary;
    const int persons = std::string_view(cohort) == "full" ? 1178 : 1163;
    const bool full = std::string_view(cohort) == "full";
    for (const auto& [component, cost, with_cost, differing] :
         {std::tuple("hospital_drugs", drugs, 60, "0"), std::tuple("proxy_lmdb", medicines, 818, "3"),
          std::tuple("proxy_lpr", contacts, 722, "9"), std::tuple("proxy_primary_sector", primary, 1090, "10")}) {
      components += fmt::format("{},2020,non_scd,{},{},{},{},{},{}\n", cohort, component, cost, cost / all,
                                cost / persons, with_cost, full ? differing : "");
    }
  }
  const stage_test::Screened s = stage_test::screen_stage(
      scratch_dir("release_empty_sexes"),
      {{"exports/descriptive_annual_sex_by_scd.csv", sex_head + sex_row("full", "female", 545, 5476.98, 11765.34, "9") +
                                                         sex_row("full", "male", 633, 6288.36, 11765.34, "6") +
                                                         sex_row("analysis", "female", 536, 5414.98, 11661.09, "") +
                                                         sex_row("analysis", "male", 627, 6246.11, 11661.09, "")},
       {"exports/descriptive_component_by_scd.csv", components}});
  const auto medicines = std::ranges::find_if(s.costs, [](const AuditedCost& c) {
    return c.route == kRouteCostFullLessAnalysis && std::fabs(c.value - 3.75) < 1e-6;
  });
  ASSERT_NE(medicines, s.costs.end());
  for (const auto& reasons : s.at_risk) EXPECT_TRUE(reasons.empty()) << fmt::format("{}", fmt::join(reasons, "\n"));
  // A sex, or a component beside the one it holds, goes.
  const auto masked = [&](std::size_t file, const char* prefix, std::size_t column) {
    return line_of(s.copies[file], prefix)[column] == "***";
  };
  EXPECT_TRUE(masked(0, "full,2020,non_scd,female", 6) || masked(0, "full,2020,non_scd,male", 6) ||
              masked(1, "full,2020,non_scd,proxy_lpr", 4) || masked(1, "full,2020,non_scd,proxy_primary_sector", 4))
      << s.copies[0] << s.copies[1];
  expect_costs_kept_unknown(s.costs);
}

// The analysis cohort's SCD children of 0-4 years in 2015 cost 124,831.81 over 5 persons, at most
// what the full cohort's children of that band cost. Two routes show that bound, each alone: the
// full cohort's band, and its year less its other band. No one figure opens it; the audit masks
// one after another until the two together do, rather than holding the table back whole.
TEST(ReleaseFailsClosed, ACostHeldByTwoRoutesIsOpenedByMaskingBoth) {
  const std::string band_head =
      "cohort_type,year,group,age_band,person_years,total_cost,mean_cost,persons_with_cost,"
      "persons_differing_from_analysis\n";
  const auto band = [](const char* cohort, const char* age, int persons, double total, const char* differing) {
    return fmt::format("{},2015,scd,{},{},{},{},{},{}\n", cohort, age, persons, total, total / persons, persons,
                       differing);
  };
  const stage_test::Screened s = stage_test::screen_stage(
      scratch_dir("release_two_routes"),
      {{"exports/descriptive_ageband_by_scd.csv",
        band_head + band("full", "0-4", 16, 124980.31, "11") + band("full", "5-9", 8, 123379.27, "0") +
            band("analysis", "0-4", 5, 124831.81, "") + band("analysis", "5-9", 8, 123379.27, "")},
       {"exports/descriptive_annual_by_scd.csv", kAnnualHead +
                                                     annual("full", 2015, "scd", 24, 248359.58, 1.0, 24, "11") +
                                                     annual("analysis", 2015, "scd", 13, 248211.08, 1.0, 13)}});
  for (const auto& reasons : s.at_risk) EXPECT_TRUE(reasons.empty()) << fmt::format("{}", fmt::join(reasons, "\n"));
  const auto band_cost = std::ranges::find_if(s.costs, [](const AuditedCost& c) {
    return c.route == kRouteCostOfFew && std::fabs(c.value - 124831.81) < 1e-6;
  });
  ASSERT_NE(band_cost, s.costs.end());
  expect_costs_kept_unknown(s.costs);
  EXPECT_EQ(line_of(s.copies[0], "full,2015,scd,0-4")[5], "***") << s.copies[0];
}
