// The screening of the tables this program writes, judged by their declarations: small counts
// hidden with what was computed from them, further counts hidden until no sum gives one back,
// labels and unrelated shares kept.
#include "pipeline_runner/release/disclosure_check.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/table_screen.hpp"
#include "screen_support.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

using screen_test::reason;
using screen_test::Screened;

// Both passes over a table of the given file name.
Screened screen_table(const std::string& file, const std::string& text, std::uint64_t min_cell = 5) {
  // The file name selects the declaration the table is judged by, so the same text under another
  // name can be masked differently. The helper takes it last, after the threshold.
  return screen_test::screen_csv(text, min_cell, file);
}

}  // namespace

// With the threshold of 5, counts from 1 to 5 are hidden and 0 stays. A further count goes when a
// total would give the small one back: in the first case 16 - 7 - 8 = 1 returns the treated of
// 2014, so the 7 of 2015 is hidden as well, being the smaller of the two left. The 8 may then
// stay, since it only tells that the hidden two add up to 8.
TEST(DeclaredScreen, WhatOurTablesHide) {
  struct Case {
    const char* name;
    const char* file;
    // In the weighted case, a + b = 30 - 12 - 8 = 10 and 4a + 3b = 67 - 2*12 - 8 = 35 give a = b =
    // 5. With the 1:1 row's c hidden too, a + b + c = 18 and 4a + 3b + c = 43 leave several
    // answers, such as 3, 8, 7 or 7, 2, 9 beside the true 5, 5, 8.
    std::string table;
    // The data rows alone, without the header, their cells joined by "|". A comma would not do as
    // the separator, because the manuscript form's notes contain commas themselves.
    std::string masked;
    // The expected reasons in order, empty where nothing is hidden. Cells that go only because
    // their count went add none: the first case hides proportions and SMDs, yet lists just the
    // count column.
    std::vector<std::string> reasons;
  };
  // The masked copy writes shown shares and SMDs to 3 decimals, other statistics to 2.
  const Case cases[] = {
      {"Table 1 categories: a small count hides its proportion and its category's SMD in both groups; the "
       "smallest other category of the group is hidden with it, so the denominator gives neither back (a "
       "two-category variable loses both); labels and denominators stay",
       "table1_categorical.csv",
       "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
       "index_year,2014,treated,false,1,16,0.0625,-0.1\n"
       "index_year,2014,control,false,20,47,0.4255,0.0\n"
       "index_year,2015,treated,false,7,16,0.4375,0.2\n"
       "index_year,2015,control,false,2,47,0.0426,0.0\n"
       "index_year,2016,treated,false,8,16,0.5,0.05\n"
       "index_year,2016,control,false,25,47,0.5319,0.0\n"
       "cohabiting,yes,treated,false,14,16,0.875,0.3\n"
       "cohabiting,yes,control,false,44,47,0.9362,0.0\n"
       "cohabiting,no,treated,false,2,16,0.125,-0.3\n"
       "cohabiting,no,control,false,3,47,0.0638,0.0\n",
       "index_year|2014|treated|false|***|16|***|***\n"
       "index_year|2014|control|false|***|47|***|***\n"
       "index_year|2015|treated|false|***|16|***|***\n"
       "index_year|2015|control|false|***|47|***|***\n"
       "index_year|2016|treated|false|8|16|0.5|0.05\n"
       "index_year|2016|control|false|25|47|0.532|0.0\n"
       "cohabiting|yes|treated|false|***|16|***|***\n"
       "cohabiting|yes|control|false|***|47|***|***\n"
       "cohabiting|no|treated|false|***|16|***|***\n"
       "cohabiting|no|control|false|***|47|***|***\n",
       {reason("count")}},
      {"weighted sums: 1:4 and 1:3 hidden are given back by a + b = 10 and 4a + 3b = 35, so the smallest "
       "ratio row shown joins them; a hidden tier follows from the other tier and the matched total, so that "
       "tier is hidden too; percentages go with their counts only",
       "matching_implementation.csv",
       "metric,count,percentage,value,note\n"
       "Eligible exposed children,40,100.0,,\n"
       "Matched exposed (any ratio),30,75.0,,\n"
       "Matched 1:4,5,12.5,,\n"
       "Matched 1:3,5,12.5,,\n"
       "Matched 1:2,12,30.0,,\n"
       "Matched 1:1,8,20.0,,\n"
       "Unmatched exposed,10,25.0,,\n"
       "Total matched controls selected,67,,,\n"
       "Matched pairs,67,,,\n"
       "Mean achieved controls per exposed,,,2.23,\n"
       "Municipality-tier matched exposed,25,83.3,,\n"
       "Region-fallback matched exposed,5,16.7,,\n",
       "Eligible exposed children|40|100.0||\n"
       "Matched exposed (any ratio)|30|75.0||\n"
       "Matched 1:4|***|***||\n"
       "Matched 1:3|***|***||\n"
       "Matched 1:2|12|30.0||\n"
       "Matched 1:1|***|***||\n"
       "Unmatched exposed|10|25.0||\n"
       "Total matched controls selected|67|||\n"
       "Matched pairs|67|||\n"
       "Mean achieved controls per exposed|||2.23|\n"
       "Municipality-tier matched exposed|***|***||\n"
       "Region-fallback matched exposed|***|***||\n",
       {reason("count")}},
      {"a tier of 2 pairs hides its distances (its min and max are children's own), and the other tier with "
       "it, since the tiers add up to the matched pairs; the other tier's 90th percentile of 40 pairs has only 4 "
       "above it",
       "matching_tier_birth_date_distance.csv",
       "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
       "municipality,40,20.5,18.0,50.0,0.0,88.0\n"
       "region,2,30.0,30.0,41.0,19.0,41.0\n",
       "municipality|***|***|***|***|***|***\n"
       "region|***|***|***|***|***|***\n",
       // Both of its two counts masked: the table goes to review whole.
       {reason("n_pairs"), sparse_table_reason(2, 2), quantile_reason("p90_days", 5)}},
      {"the manuscript form: category labels stay, the count texts of the exposed go together, the absolute "
       "SMD with them; a note's count goes when it is small or leaves 1 to 5 missing of the index episodes (none "
       "missing is no one), and the group's mean text and the SMD go only when it was small",
       "table1_manuscript.csv",
       "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
       "cohort_composition_and_index_timing,index_episodes,,16,47,,count,Post-match index-episode count\n"
       "family,parity_cat,1,3 (18.8%),20 (42.6%),0.5,n_pct,\n"
       "family,parity_cat,2,13 (81.2%),27 (57.4%),0.5,n_pct,\n"
       "child,age_at_index_months,,50.00 (3.00),51.00 (2.00),0.4,mean_sd,"
       "\"n_non_missing exposed=14, matched_unexposed=40\"\n"
       "child,weight,,4.00 (1.00),4.10 (1.00),0.1,mean_sd,\"n_non_missing exposed=3, matched_unexposed=47\"\n",
       "cohort_composition_and_index_timing|index_episodes||16|47||count|Post-match index-episode count\n"
       "family|parity_cat|1|***|20 (42.6%)|***|n_pct|\n"
       "family|parity_cat|2|***|27 (57.4%)|***|n_pct|\n"
       "child|age_at_index_months||***|51.00 (2.00)|***|mean_sd|"
       "n_non_missing exposed=***, matched_unexposed=40\n"
       "child|weight||***|4.10 (1.00)|***|mean_sd|n_non_missing exposed=***, matched_unexposed=47\n",
       {reason("exposed"), reason("notes")}},
      {"zeros are no one and stay; two hidden categories the group size leaves at 2 between them may each be 0, "
       "so the shown category stays, in the manuscript form by the index-episode row",
       "table1_manuscript.csv",
       "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
       "cohort_composition_and_index_timing,index_episodes,,18,53,,count,Post-match index-episode count\n"
       "p,apgar_cat,0_3,0 (0.0%),1 (1.9%),0.19,n_pct,\n"
       "p,apgar_cat,4_6,0 (0.0%),1 (1.9%),0.19,n_pct,\n"
       "p,apgar_cat,7_10,18 (100.0%),51 (96.2%),0.34,n_pct,\n",
       "cohort_composition_and_index_timing|index_episodes||18|53||count|Post-match index-episode count\n"
       "p|apgar_cat|0_3|0 (0.0%)|***|***|n_pct|\n"
       "p|apgar_cat|4_6|0 (0.0%)|***|***|n_pct|\n"
       "p|apgar_cat|7_10|18 (100.0%)|51 (96.2%)|0.34|n_pct|\n",
       {reason("matched_unexposed")}},
      {"person-years that count children are counts: a band of 4 hides its costs, and the smallest other band "
       "of the group and year with it",
       "descriptive_ageband_by_scd.csv",
       "cohort_type,year,group,age_band,person_years,total_cost,mean_cost,persons_with_cost,"
       "persons_differing_from_analysis\n"
       "full,2020,scd,5-9,30,300000.0,10000.0,30,0\n"
       "full,2020,scd,10-14,4,93843.24,23460.81,4,0\n"
       "full,2020,scd,15-17,25,50000.0,2000.0,25,0\n"
       "full,2020,non_scd,10-14,300,3000.0,10.0,280,0\n",
       "full|2020|scd|5-9|30|300000.0|10000.0|***|***\n"
       "full|2020|scd|10-14|***|***|***|***|***\n"
       "full|2020|scd|15-17|***|***|***|***|***\n"
       "full|2020|non_scd|10-14|300|3000.0|10.0|***|***\n",
       {reason("person_years")}},
      {"shares beside counts that are not small stay",
       "matching_ratio_distribution.csv",
       "ratio,exposed_cases,share_of_matched_cases\n"
       "4,12,0.375\n"
       "3,6,0.1875\n"
       "2,14,0.4375\n",
       "4|12|0.375\n"
       "3|6|0.188\n"
       "2|14|0.438\n",
       {}},
      {"rows with and without cost add up to all rows: a small zero count hides the other count of its row "
       "and the zero share; the mean over all rows stays; another row keeps its zero share; the smallest and "
       "largest values, one person-year's own cost, never leave",
       "cost_validation.csv",
       "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share\n"
       "lpr,cost,100,60,40,10.0,0.0,90.0,0.4\n"
       "lmdb,cost,100,97,3,12.0,0.0,80.0,0.03\n",
       "lpr|cost|100|60|40|10.0|***|***|0.4\n"
       "lmdb|cost|100|***|***|12.0|***|***|***\n",
       {reason("nonzero_rows"), reason("zero_rows")}},
      {"a long table of single measures: the small fallback count and the count that gives it back are "
       "hidden; zero shares and rates stay",
       "model_mtp_summary.csv",
       "metric,value\n"
       "status,success\n"
       "rows_used_for_mtp,500\n"
       "family_groups,200\n"
       "rows_with_bef_family_id,497\n"
       "rows_with_person_fallback_family_id,3\n"
       "zero_share_for_mtp,0.4\n"
       "retained_draws,4\n"
       "ppc_observed_zero_rate,0.41\n"
       "ppc_predicted_zero_rate_mean,0.4\n",
       "status|success\n"
       "rows_used_for_mtp|500\n"
       "family_groups|200\n"
       "rows_with_bef_family_id|***\n"
       "rows_with_person_fallback_family_id|***\n"
       "zero_share_for_mtp|0.4\n"
       "retained_draws|4\n"
       "ppc_observed_zero_rate|0.41\n"
       "ppc_predicted_zero_rate_mean|0.4\n",
       {reason("value")}},
      {"Table S1: proportions are screened as the counts of the group sizes they are fractions of (2 of 16 "
       "after matching); the phase's SMD goes with them, the other phase and the continuous rows stay",
       "table_s1_balance_pre_post.csv",
       "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
       "variance_ratio_pre,variance_ratio_post\n"
       "age,,continuous,50.0,51.0,0.1,50.5,51.0,0.05,1.1,1.0\n"
       "sex,female,categorical,0.51,0.5161290322580645,0.03,0.5106382978723404,0.875,0.8,,\n"
       "sex,male,categorical,0.49,0.4838709677419355,-0.03,0.48936170212765956,0.125,-0.8,,\n",
       "age||continuous|50.0|51.0|0.1|50.5|51.0|0.05|1.1|1.0\n"
       "sex|female|categorical|0.51|0.516|0.03|0.511|***|***||***\n"
       "sex|male|categorical|0.49|0.484|-0.03|0.489|***|***||***\n",
       {reason("treated_post")}},
      {"a table under one of our names with other columns is judged by the general rules",
       "table1_categorical.csv",
       "year,n,share\n"
       "2019,3,0.1\n"
       "2020,30,0.9\n",
       "2019|***|***\n"
       "2020|30|0.9\n",
       {reason("n")}},
  };
  for (const Case& c : cases) {
    // Runs at the default threshold of 5, which the expected texts and the quantile reasons of the
    // table rely on.
    const Screened s = screen_table(c.file, c.table);
    // EXPECT rather than ASSERT, so one wrong table does not keep the later ones from being
    // judged. The name printed on failure states the rule that the case stands for.
    EXPECT_EQ(s.masked, c.masked) << c.name;
    EXPECT_EQ(s.reasons, c.reasons) << c.name;
  }
}

namespace {

// One category's counts in both groups. The four builders below write the same values in four
// layouts, so a difference in what gets hidden can come only from how a layout is judged.
struct Category {
  std::string variable;
  std::string category;
  int treated;
  int control;
};

// The Table 1 forms of one set of categories, over 16 treated and 47 control children.
std::string categorical_form(const std::vector<Category>& cats) {
  // This layout carries the group size in each row as the denominator, 16 or 47, which is what
  // makes a hidden category computable from the shown ones.
  std::string t = "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n";
  for (const Category& c : cats) {
    // Dividing by 16.0 keeps the fraction; to_string then writes six decimals, so 1 of 16 becomes
    // 0.062500. The SMD is a fixed filler, as only the hidden counts are compared.
    t += c.variable + "," + c.category + ",treated,false," + std::to_string(c.treated) + ",16," +
         std::to_string(c.treated / 16.0) + ",0.1\n";
    t += c.variable + "," + c.category + ",control,false," + std::to_string(c.control) + ",47," +
         std::to_string(c.control / 47.0) + ",0.0\n";
  }
  return t;
}

// The long layout: each count, denominator, proportion and SMD has a row of its own, so the screen
// has to tie four rows together by variable, category and group before it can judge a count.
std::string presentation_form(const std::vector<Category>& cats) {
  std::string t = "section,variable,category,group,is_weighted,statistic,value\n";
  for (const Category& c : cats) {
    // Treated comes before control, as in the other row-wise layout. Each tuple pairs the count
    // with the size of its own group, 16 or 47, so the two cannot be mixed up in the rows below.
    for (const auto& [group, n, size] : {std::tuple{"treated", c.treated, 16}, std::tuple{"control", c.control, 47}}) {
      const std::string lead = "categorical," + c.variable + "," + c.category + "," + group + ",false,";
      // Counts are written with a decimal, "7.0", because the value column holds fractions too.
      // They still have to be recognised as counts.
      t += lead + "count," + std::to_string(n) + ".0\n";
      t += lead + "denominator," + std::to_string(size) + ".0\n";
      // The cast is needed: 7 / 16 on two ints would be 0, and each proportion below one would be
      // lost.
      t += lead + "proportion," + std::to_string(n / static_cast<double>(size)) + "\n";
      t += lead + "smd_vs_reference,0.1\n";
    }
  }
  return t;
}

// Count and percentage share one text cell here, and both groups stand in one row, so hiding a
// count takes its percentage along.
std::string manuscript_form(const std::vector<Category>& cats) {
  std::string t = "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n";
  // The only place where this layout shows the group sizes. Without the row there would be no
  // total from which a hidden category could be worked out, and the further counts would have no
  // reason to go.
  t += "cohort_composition_and_index_timing,index_episodes,,16,47,,count,Post-match index-episode count\n";
  for (const Category& c : cats) {
    // The percentage is the same filler for every count and does not follow from it, so what is
    // hidden in this layout has to come from the count.
    t += "d," + c.variable + "," + c.category + "," + std::to_string(c.treated) + " (1.0%)," +
         std::to_string(c.control) + " (1.0%),0.1,n_pct,\n";
  }
  return t;
}

// The layout without any counts: only proportions of the two groups after matching. The screen has
// to turn 0.0625 back into 1 of 16 before it can find it small.
std::string s1_form(const std::vector<Category>& cats) {
  std::string t =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n";
  for (const Category& c : cats) {
    char buf[200];
    // 17 significant digits bring a double back exactly, so 2/47 can still be recognised as a
    // fraction of its group. The control comes before the treated here, the reverse of the order
    // in Category. The columns before matching are a constant 0.5, as the test reads only those
    // after it.
    std::snprintf(buf, sizeof buf, "%s,%s,categorical,0.5,0.5,0.0,%.17g,%.17g,0.1,,\n", c.variable.c_str(),
                  c.category.c_str(), c.control / 47.0, c.treated / 16.0);
    t += buf;
  }
  return t;
}

}  // namespace

TEST(DeclaredScreen, TheFormsOfTable1HideTheSameCounts) {
  // The rows cover the kinds of choice the screen makes. parity_cat has two categories, so the
  // treated 3 takes the 13 with it, while its control counts, 20 and 27, stay. In region the
  // treated 4 needs one more, and north and south tie at 6: every layout has to settle on the same
  // one, north.
  const std::vector<Category> cats = {
      {"index_year", "2014", 1, 2}, {"index_year", "2015", 7, 20}, {"index_year", "2016", 8, 25},
      {"parity_cat", "1", 3, 20},   {"parity_cat", "2", 13, 27},   {"region", "north", 6, 9},
      {"region", "south", 6, 30},   {"region", "east", 4, 5},
  };
  // (variable, category, group) of every hidden count, per form.
  using Hidden = std::set<std::tuple<std::string, std::string, std::string>>;
  // Collected as a set, so the order in which a layout lists its rows does not matter, only which
  // counts are hidden.
  Hidden categorical;
  for (const auto& r : screen_table("table1_categorical.csv", categorical_form(cats)).rows) {
    if (r[4] == "***") categorical.insert({r[0], r[1], r[2]});
  }
  Hidden presentation;
  for (const auto& r : screen_table("table1_presentation.csv", presentation_form(cats)).rows) {
    // The statistic has to be checked too: proportion and SMD rows of a hidden count are masked in
    // the same value column and would otherwise pass for hidden counts.
    if (r[5] == "count" && r[6] == "***") presentation.insert({r[1], r[2], r[3]});
  }
  Hidden manuscript;
  for (const auto& r : screen_table("table1_manuscript.csv", manuscript_form(cats)).rows) {
    // This layout calls the groups exposed and matched_unexposed; they are stored under the names
    // of the others so that the sets can be compared. Were the index-episode row masked, it would
    // enter the set with an empty category and fail the comparison.
    if (r[3] == "***") manuscript.insert({r[1], r[2], "treated"});
    if (r[4] == "***") manuscript.insert({r[1], r[2], "control"});
  }
  Hidden s1;
  for (const auto& r : screen_table("table_s1_balance_pre_post.csv", s1_form(cats)).rows) {
    // Column 7 is treated_post and column 6 is control_post, following the order the builder
    // writes.
    if (r[7] == "***") s1.insert({r[0], r[1], "treated"});
    if (r[6] == "***") s1.insert({r[0], r[1], "control"});
  }
  // The control of region shows that 5 still counts as small: east's 5 goes, and north's 9, the
  // smaller of the other two, goes with it.
  const Hidden expected = {
      {"index_year", "2014", "treated"}, {"index_year", "2015", "treated"}, {"index_year", "2014", "control"},
      {"index_year", "2015", "control"}, {"parity_cat", "1", "treated"},    {"parity_cat", "2", "treated"},
      {"region", "east", "treated"},     {"region", "north", "treated"},    {"region", "east", "control"},
      {"region", "north", "control"},
  };
  // Each layout is held to the same written-out set rather than to another layout, so a mistake
  // common to all four is still noticed.
  EXPECT_EQ(categorical, expected);
  EXPECT_EQ(presentation, expected);
  EXPECT_EQ(manuscript, expected);
  EXPECT_EQ(s1, expected);
}

// A missing count and the count beside it add up to the group size the release shows: hiding
// one hides the other in every form, and the statistics over the persons with a value stay
// unless those persons are few.
TEST(DeclaredScreen, AMissingCountIsNotGivenBackByTheGroupSize) {
  // `n` is the number of persons with a value. With `missing` it adds up to the group size, 32
  // treated or 100 control, which is the sum that could give a hidden one back.
  struct Continuous {
    std::string variable;
    std::string group;
    int n;
    int missing;
  };
  // The order matters: each treated row is directly followed by the control row of the same
  // variable, which the manuscript builder below relies on.
  const std::vector<Continuous> rows = {{"maternal_age", "treated", 30, 2}, {"maternal_age", "control", 100, 0},
                                        {"util", "treated", 3, 29},         {"util", "control", 80, 20},
                                        {"weight", "treated", 20, 12},      {"weight", "control", 90, 10}};
  std::string continuous =
      "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,"
      "smd_vs_reference\n";
  std::string presentation = "section,variable,category,group,is_weighted,statistic,value\n";
  std::string manuscript =
      "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
      "cohort_composition_and_index_timing,index_episodes,,32,100,,count,index episodes\n";
  for (const Continuous& r : rows) {
    continuous += r.variable + "," + r.group + ",false," + std::to_string(r.n) + "," + std::to_string(r.missing) +
                  ",10.5,2.5,10.0,8.0,12.0,0.25\n";
    const std::string lead = "continuous," + r.variable + ",," + r.group + ",false,";
    // Only part of the statistics is written here, enough to compare the counts and the means with
    // the other layouts.
    presentation += lead + "n_non_missing," + std::to_string(r.n) + ".0\n" + lead + "n_missing," +
                    std::to_string(r.missing) + ".0\n" + lead + "mean,10.5\n" + lead + "smd_vs_reference,0.25\n";
    if (r.group == "treated") {
      // Reads the next element for the control of the same variable. A treated row at the end of
      // the list, or one followed by another variable, would read past the end or mix two
      // variables.
      const Continuous& c = *(&r + 1);
      manuscript += "d," + r.variable +
                    ",,10.50 (2.50),10.50 (2.50),0.25,mean_sd,\"n_non_missing exposed=" + std::to_string(r.n) +
                    ", matched_unexposed=" + std::to_string(c.n) + "\"\n";
    }
  }
  // (variable, group) of every hidden n_non_missing, and of every hidden mean.
  using Hidden = std::set<std::pair<std::string, std::string>>;
  // The index is the layout: 0 for the continuous table, 1 for the presentation and 2 for the
  // manuscript form. The failure messages at the end use the same numbers.
  Hidden counts[3];
  Hidden means[3];
  const Screened c = screen_table("table1_continuous.csv", continuous);
  for (const auto& r : c.rows) {
    if (r[3] == "***") counts[0].insert({r[0], r[1]});
    if (r[5] == "***") means[0].insert({r[0], r[1]});
    // None missing is no one: the control's 0 and its 100 with a value stay.
    EXPECT_EQ(r[4] == "***", (r[0] == "maternal_age" || r[0] == "util") && r[1] == "treated")
        << r[0] << " " << r[1] << ": n_missing";
  }
  // The lower quartile of weight's 20 treated is the 5th value: 4 below it.
  EXPECT_EQ(c.reasons,
            (std::vector<std::string>{reason("n_non_missing"), reason("n_missing"), quantile_reason("q1", 5)}));
  for (const auto& r : screen_table("table1_presentation.csv", presentation).rows) {
    if (r[5] == "n_non_missing" && r[6] == "***") counts[1].insert({r[1], r[3]});
    if (r[5] == "mean" && r[6] == "***") means[1].insert({r[1], r[3]});
  }
  for (const auto& r : screen_table("table1_manuscript.csv", manuscript).rows) {
    // The index-episode row has to be skipped: its note has no "exposed=", so find would return
    // npos, and adding the length would wrap round to a meaningless position.
    if (r[6] != "mean_sd") continue;
    // "n_non_missing exposed=E, matched_unexposed=C"
    const std::string& note = r[7];
    // 8 is the length of "exposed=". The same text also ends "matched_unexposed=", so the search
    // finds the right one only because the exposed count comes first in the note.
    const std::size_t e = note.find("exposed=") + 8;
    // 18 is the length of "matched_unexposed=". This count ends the note, so its text is simply
    // all that follows, while the exposed count has to be cut at the comma.
    const std::size_t u = note.find("matched_unexposed=") + 18;
    if (note.substr(e, note.find(',', e) - e) == "***") counts[2].insert({r[1], "treated"});
    if (note.substr(u) == "***") counts[2].insert({r[1], "control"});
    if (r[3] == "***") means[2].insert({r[1], "treated"});
    if (r[4] == "***") means[2].insert({r[1], "control"});
  }
  // Util's 3 is small itself; maternal_age's 30 goes because of the 2 missing. Weight's 20 stays
  // in both sets, and so does its mean, although its lower quartile is hidden in the continuous
  // table.
  const Hidden expected_counts = {{"maternal_age", "treated"}, {"util", "treated"}};
  // 30 persons with a value: few counts near 30 fit their mean, so it goes with the hidden 30.
  const Hidden expected_means = {{"maternal_age", "treated"}, {"util", "treated"}};
  for (int form = 0; form < 3; ++form) {
    EXPECT_EQ(counts[form], expected_counts) << "form " << form;
    EXPECT_EQ(means[form], expected_means) << "form " << form;
  }
}

// The classification, the masked copy and the disclosure report find our table by its file name
// wherever it lies: Table S1, released unmasked before, goes to review with its masked copy.
TEST(DeclaredScreen, ScreeningMaskedCopyAndReportKnowTableS1) {
  const fs::path dir = scratch_dir("declared_s1");
  const fs::path out = dir / "out";
  // The release folder lies inside the output folder, so the masked copy ends up below the tree
  // that the report is asked about.
  const fs::path release = dir / "out/handoff";
  const std::string table =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n"
      "sex,female,categorical,0.51,0.5161290322580645,0.03,0.5106382978723404,0.875,0.8,,\n"
      "sex,male,categorical,0.49,0.4838709677419355,-0.03,0.48936170212765956,0.125,-0.8,,\n";
  const fs::path relative = "supplemental/main/table_s1_balance_pre_post.csv";
  write_text(out / relative, table);

  // The default export settings are used, so the review status has to come from the table itself:
  // 0.125 of 16 treated is 2 children.
  const ExportCheckRecord rec = classify_export_file(out / relative, out, study_config::DstExportConfig{});
  EXPECT_EQ(rec.status, ExportStatus::review);
  EXPECT_EQ(rec.reasons, std::vector<std::string>{reason("treated_post")});

  // Has to run before the report, whose row is expected to find the file exported as masked.
  auto masked = write_masked_ready_copy(out, release, relative, 5);
  ASSERT_TRUE(masked) << masked.error().to_string();
  EXPECT_TRUE(*masked);
  // The folders of the relative path are joined by "_" and set off from the file name by "__", so
  // all copies can lie in one folder. Empty cells of the phase before matching stay empty, while
  // the empty variance ratio after it is written as ***, since it belongs to the hidden group.
  EXPECT_EQ(read_text(release / "ready/supplemental_main__table_s1_balance_pre_post.csv"),
            "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
            "variance_ratio_pre,variance_ratio_post\n"
            "sex,female,categorical,0.51,0.516,0.03,0.511,***,***,,***\n"
            "sex,male,categorical,0.49,0.484,-0.03,0.489,***,***,,***\n");

  auto rows = disclosure_report_rows(out, release, 5);
  ASSERT_TRUE(rows);
  // One row only: the copy in the release folder must not be reported as a second table.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().file, "supplemental/main/table_s1_balance_pre_post.csv");
  EXPECT_EQ(rows->front().status, "exported_masked");
  // Three cells in each of the two rows: treated_post, smd_post and variance_ratio_post. The last
  // was empty before and counts all the same.
  EXPECT_EQ(rows->front().masked_cells, 6u);
}

// A quantile shows only where the threshold's number of values lie below the lowest value it is
// made of and as many above the highest: an interpolated percentile of 12 children's ages (only
// the median, of the 6th and 7th, has 5 either side), a nearest-rank 90th percentile of 8 pairs
// (the largest) and of 60 (the 54th: 6 above), a middle value, the quartiles at the nearest rank.
TEST(DeclaredScreen, AQuantileShowsOnlyWithTheThresholdsValuesEitherSide) {
  std::string overlap = "variable,stage,group,percentile,value,n\n";
  std::string expected;
  // Every fifth percentile from 0 to 100, 21 rows in all, of which just one may stay. The
  // neighbours of the median show how tight the rule is: the 45th lies between the 5th and 6th
  // value, with 4 below, and the 55th between the 7th and 8th, with 4 above.
  for (int p = 0; p <= 100; p += 5) {
    const std::string lead = fmt::format("age_at_index_months,post_match,exposed,{}.0,", p);
    // The values rise with the percentile and have two decimals, so 100.25 also shows that the
    // masked copy does not round a shown quantile any further.
    overlap += lead + fmt::format("{}.25", 2 * p) + ",12\n";
    expected += "age_at_index_months|post_match|exposed|" + fmt::format("{}.0|", p) +
                (p == 50 ? std::string("100.25") : std::string("***")) + "|12\n";
  }
  const Screened quantiles = screen_table("matching_overlap_quantiles.csv", overlap);
  EXPECT_EQ(quantiles.masked, expected);
  // The reason is given once for the column, not once for each of the 20 hidden rows.
  EXPECT_EQ(quantiles.reasons, std::vector<std::string>{quantile_reason("value", 5)});

  // Both tiers have more pairs than the threshold, so the counts and means stay and only the
  // quantile rule and the extremes are at work.
  const Screened tiers = screen_table("matching_tier_birth_date_distance.csv",
                                      "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
                                      "municipality,8,20.5,22.0,29.0,3,29\n"
                                      "region_fallback,60,23.25,24.0,30.0,0,41\n");
  // The median of 8 pairs lies between the 4th and 5th, with 3 on either side, so it goes too. The
  // smallest and largest distance go even for 60 pairs, because each is a single pair's own value
  // whatever the size of the tier.
  EXPECT_EQ(tiers.masked,
            "municipality|8|20.5|***|***|***|***\n"
            "region_fallback|60|23.25|24.0|30.0|***|***\n");

  // Nobody is missing in either group, so no count is hidden here and each masked cell is due to
  // the quantile rule alone.
  const Screened continuous =
      screen_table("table1_continuous.csv",
                   "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
                   "age,treated,false,11,0,10.5,2.5,10.0,8.0,12.0,0.25\n"
                   "age,control,false,24,0,10.0,2.5,10.0,8.0,12.0,0.0\n");
  // Of 11 values the median is the 6th (5 either side), the quartiles the 3rd and the 9th; of 24
  // the quartiles are the 6th and the 18th.
  EXPECT_EQ(continuous.masked,
            "age|treated|false|11|0|10.5|2.5|10.0|***|***|0.25\n"
            "age|control|false|24|0|10.0|2.5|10.0|8.0|12.0|0.0\n");
}
