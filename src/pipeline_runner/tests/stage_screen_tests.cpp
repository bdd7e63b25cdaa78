// The tables of one stage screened together: a count hidden in one table is hidden wherever
// the stage shows it again or shows the counts it adds up with, in the masked copy, the
// classification and the disclosure report alike; a variant's tables link only to each other.
#include "pipeline_runner/release/disclosure_check.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

const std::string kFlow =
    "step,count,note\n"
    "eligible_exposed_children,40,\n"
    "matched_exposed_children,30,\n"
    "unmatched_exposed_children,10,\n"
    "matched_controls_selected,92,\n"
    "municipality_tier_matched_exposed,27,\n"
    "region_fallback_matched_exposed,3,\n"
    "dual_role_children,9,\n";

// 8 children got four controls, 16 three, 6 two, none one: 92 controls.
const std::string kImplementation =
    "metric,count,percentage,value,note\n"
    "Eligible exposed children,40,1.0,,\n"
    "Matched exposed (any ratio),30,0.75,,\n"
    "Matched 1:4,8,0.2,,\n"
    "Matched 1:3,16,0.4,,\n"
    "Matched 1:2,6,0.15,,\n"
    "Matched 1:1,0,0.0,,\n"
    "Unmatched exposed,10,0.25,,\n"
    "Total matched controls selected,92,,,\n"
    "Matched pairs,92,,,\n"
    "Municipality-tier matched exposed,27,0.9,,\n"
    "Region-fallback matched exposed,3,0.1,,\n";

// No row for a ratio no child got.
const std::string kRatios =
    "ratio,exposed_cases,share_of_matched_cases\n"
    "2,6,0.2\n"
    "3,16,0.5333333333333333\n"
    "4,8,0.26666666666666666\n";

// The text with each `from` replaced by its `to`.
std::string replaced(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> changes) {
  for (const auto& [from, to] : changes) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// The cells of a line of a table without quoted cells.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> out(1);
  for (const char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// The stage of `files` judged together, and the ready copy it makes of `relative` below `out`.
std::string ready_copy(const fs::path& out, const std::vector<fs::path>& files, const fs::path& relative) {
  const StageScreen stage(files, 5);
  auto masked = write_masked_ready_copy(out, out / "handoff", relative, 5, &stage);
  EXPECT_TRUE(masked && *masked) << relative;
  std::string name = relative.parent_path().string();
  std::ranges::replace(name, '/', '_');
  return read_text(out / "handoff/ready" / (name + "__" + relative.filename().string()));
}

}  // namespace

TEST(StageScreen, ACountHiddenInOneTableIsHiddenInEveryTableThatGivesItBack) {
  const fs::path out = scratch_dir("stage_screen");
  const fs::path release = out / "handoff";
  write_text(out / "exports/matching_flow_diagram_counts.csv", kFlow);
  write_text(out / "exports/matching_implementation.csv", kImplementation);
  write_text(out / "exports/matching_ratio_distribution.csv", kRatios);
  // Another variant's flow diagram, with no other table in its folder.
  write_text(out / "exports/other/matching_flow_diagram_counts.csv", kFlow);

  const std::vector<fs::path> files = {
      out / "exports/matching_flow_diagram_counts.csv", out / "exports/matching_implementation.csv",
      out / "exports/matching_ratio_distribution.csv", out / "exports/other/matching_flow_diagram_counts.csv"};
  const StageScreen stage(files, 5);
  for (const fs::path& f : files) {
    const fs::path relative = fs::relative(f, out);
    auto masked = write_masked_ready_copy(out, release, relative, 5, &stage);
    ASSERT_TRUE(masked) << masked.error().to_string();
    // The ratios no child got are no one: the distribution hides nothing.
    const bool ratios = relative.filename() == "matching_ratio_distribution.csv";
    ASSERT_EQ(*masked, !ratios) << relative;
    const ExportCheckRecord rec = classify_export_file(f, out, study_config::DstExportConfig{}, &stage);
    EXPECT_EQ(rec.status, ratios ? ExportStatus::ready : ExportStatus::review) << relative;
  }
  const auto ready = [&](const std::string& name) { return read_text(release / "ready" / name); };

  // The region tier's 3 is small; the flow diagram and the matched total would give it back
  // through the municipality tier, which the implementation table hides: so does the flow.
  EXPECT_EQ(ready("exports__matching_flow_diagram_counts.csv"),
            replaced(kFlow, {{"tier_matched_exposed,27", "tier_matched_exposed,***"},
                             {"fallback_matched_exposed,3", "fallback_matched_exposed,***"}}));
  // The other variant's flow alone: its tiers add up to its matched children, which it shows.
  EXPECT_EQ(ready("exports_other__matching_flow_diagram_counts.csv"),
            replaced(kFlow, {{"tier_matched_exposed,27", "tier_matched_exposed,***"},
                             {"fallback_matched_exposed,3", "fallback_matched_exposed,***"}}));
  // No child matched 1:1 is no one: the ratios stay, nothing large is hidden to keep the 0.
  EXPECT_EQ(ready("exports__matching_implementation.csv"),
            "metric,count,percentage,value,note\n"
            "Eligible exposed children,40,1.0,,\n"
            "Matched exposed (any ratio),30,0.75,,\n"
            "Matched 1:4,8,0.2,,\n"
            "Matched 1:3,16,0.4,,\n"
            "Matched 1:2,6,0.15,,\n"
            "Matched 1:1,0,0.0,,\n"
            "Unmatched exposed,10,0.25,,\n"
            "Total matched controls selected,92,,,\n"
            "Matched pairs,92,,,\n"
            "Municipality-tier matched exposed,***,***,,\n"
            "Region-fallback matched exposed,***,***,,\n");

  // The disclosure report judges the stage the same way.
  auto rows = disclosure_report_rows(out, release, 5);
  ASSERT_TRUE(rows);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"exports/matching_flow_diagram_counts.csv", 2},
      {"exports/matching_implementation.csv", 4},
      {"exports/matching_ratio_distribution.csv", 0},
      {"exports/other/matching_flow_diagram_counts.csv", 2}};
  for (const auto& [file, cells] : expected) {
    const auto row = std::ranges::find(*rows, file, &DisclosureReportRow::file);
    ASSERT_NE(row, rows->end()) << file;
    EXPECT_EQ(row->masked_cells, cells) << file;
  }
}

// A declared link that does not hold on the stage's numbers hides nothing: the tables disagree,
// so neither gives the other's counts back.
TEST(StageScreen, ALinkThatDoesNotHoldIsNotUsed) {
  const fs::path out = scratch_dir("stage_screen_unlinked");
  write_text(out / "exports/matching_flow_diagram_counts.csv",
             replaced(kFlow, {{"tier_matched_exposed,27", "tier_matched_exposed,26"}}));
  write_text(out / "exports/matching_implementation.csv", kImplementation);
  const std::vector<fs::path> files = {out / "exports/matching_flow_diagram_counts.csv",
                                       out / "exports/matching_implementation.csv"};
  const StageScreen stage(files, 5);
  // The audit's ranges may be noted for the reviewer; nothing is hidden or at risk.
  const StageHides* hides = stage.hides_of(files[0]);
  if (hides != nullptr) {
    EXPECT_TRUE(hides->steps.empty());
    EXPECT_TRUE(hides->at_risk.empty());
  }
}

// The release screening and the disclosure report ask the same audit of a stage: a second
// screening of the same tables gives the first one's answer, but not once a table or the
// threshold changed.
TEST(StageScreen, AScreeningAgainFollowsTheTablesAndTheThreshold) {
  const fs::path out = scratch_dir("stage_screen_again");
  const std::vector<fs::path> files = {out / "exports/matching_flow_diagram_counts.csv",
                                       out / "exports/matching_implementation.csv"};
  // What the stage hides in the flow diagram beyond its own rules: the municipality tier.
  const auto hidden = [&](std::uint64_t min_cell) {
    const StageScreen stage(files, min_cell);
    const StageHides* hides = stage.hides_of(files[0]);
    return hides == nullptr ? std::size_t{0} : hides->steps.size();
  };
  write_text(files[0], kFlow);
  write_text(files[1], kImplementation);
  EXPECT_EQ(hidden(5), 1u);
  EXPECT_EQ(hidden(5), 1u);
  // The region tier's 3 is above a threshold of 2.
  EXPECT_EQ(hidden(2), 0u);
  write_text(files[0], replaced(kFlow, {{"tier_matched_exposed,27", "tier_matched_exposed,24"},
                                        {"fallback_matched_exposed,3", "fallback_matched_exposed,6"}}));
  write_text(files[1],
             replaced(kImplementation,
                      {{"Municipality-tier matched exposed,27,0.9", "Municipality-tier matched exposed,24,0.8"},
                       {"Region-fallback matched exposed,3,0.1", "Region-fallback matched exposed,6,0.2"}}));
  EXPECT_EQ(hidden(5), 0u);
  write_text(files[0], kFlow);
  write_text(files[1], kImplementation);
  EXPECT_EQ(hidden(5), 1u);
}

// Table S1's matched proportions are counts of Table 1's group sizes: 10 and 6 of 16 are not
// small, though alone the shares (5/8, 3/8) could be 5 and 3 of 8, and are hidden. Before
// matching 16 and 15 of 31, so 6 and 9 unmatched: none small either.
TEST(StageScreen, TableS1TakesItsGroupSizesFromTable1) {
  const fs::path out = scratch_dir("stage_screen_s1");
  const std::string s1 =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n"
      "sex,female,categorical,0.51,0.5161290322580645,0.0,0.5,0.625,0.2,,\n"
      "sex,male,categorical,0.49,0.4838709677419355,0.0,0.5,0.375,-0.2,,\n";
  const std::string table1 =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
      "sex,female,treated,false,10,16,0.625,0.2\n"
      "sex,female,control,false,20,40,0.5,0.0\n"
      "sex,male,treated,false,6,16,0.375,-0.2\n"
      "sex,male,control,false,20,40,0.5,0.0\n";
  write_text(out / "supplemental/table_s1_balance_pre_post.csv", s1);
  write_text(out / "supplemental/table1_categorical.csv", table1);
  write_text(out / "supplemental/alone/table_s1_balance_pre_post.csv", s1);
  const std::vector<fs::path> files = {out / "supplemental/table_s1_balance_pre_post.csv",
                                       out / "supplemental/table1_categorical.csv",
                                       out / "supplemental/alone/table_s1_balance_pre_post.csv"};
  const StageScreen stage(files, 5);
  const study_config::DstExportConfig config;
  EXPECT_EQ(classify_export_file(files[0], out, config, &stage).status, ExportStatus::ready);
  EXPECT_EQ(classify_export_file(files[1], out, config, &stage).status, ExportStatus::ready);
  EXPECT_EQ(classify_export_file(files[2], out, config, &stage).status, ExportStatus::review);
}

// Before matching 13 of 30 exposed children were female (Table S1); Table S3 splits them into 10
// matched and 3 unmatched. The 3 is hidden, so the 10 must go too, and with it the other sex's
// matched count, which the matched group's size would give back.
TEST(StageScreen, TheExposedBeforeMatchingAreTheMatchedAndTheUnmatched) {
  const fs::path out = scratch_dir("stage_screen_s3");
  write_text(out / "supplemental/table_s1_balance_pre_post.csv",
             "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
             "variance_ratio_pre,variance_ratio_post\n"
             "sex,female,categorical,0.51,0.43333333333333335,0.0,0.5,0.5,0.0,,\n"
             "sex,male,categorical,0.49,0.5666666666666667,0.0,0.5,0.5,0.0,,\n");
  std::string s3 = "section,variable,category,group,statistic,value\n";
  for (const auto& [category, group, count, size] :
       {std::tuple{"female", "matched_exposed", 10, 20}, std::tuple{"female", "unmatched_exposed", 3, 10},
        std::tuple{"male", "matched_exposed", 10, 20}, std::tuple{"male", "unmatched_exposed", 7, 10}}) {
    const std::string lead = std::string("categorical,sex,") + category + "," + group + ",";
    s3 += lead + "count," + std::to_string(count) + ".0\n" + lead + "denominator," + std::to_string(size) + ".0\n";
  }
  const fs::path relative = "supplemental/table_s3_matched_vs_unmatched_exposed.csv";
  write_text(out / relative, s3);
  EXPECT_EQ(ready_copy(out, {out / "supplemental/table_s1_balance_pre_post.csv", out / relative}, relative),
            "section,variable,category,group,statistic,value\n"
            "categorical,sex,female,matched_exposed,count,***\n"
            "categorical,sex,female,matched_exposed,denominator,20.0\n"
            "categorical,sex,female,unmatched_exposed,count,***\n"
            "categorical,sex,female,unmatched_exposed,denominator,10.0\n"
            "categorical,sex,male,matched_exposed,count,***\n"
            "categorical,sex,male,matched_exposed,denominator,20.0\n"
            "categorical,sex,male,unmatched_exposed,count,***\n"
            "categorical,sex,male,unmatched_exposed,denominator,10.0\n");
}

// A few children miss a value, so Table 1 and Table S3 hide their numbers with a value (the group
// sizes give them back); the overlap quantiles' n, the same number (after matching) or the sum of
// S3's (before), goes too, and the quantiles themselves stay.
TEST(StageScreen, NumbersWithAValueGoWhereverTheyAreShown) {
  const fs::path out = scratch_dir("stage_screen_overlap");
  write_text(out / "supplemental/table1_continuous.csv",
             "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
             "age,treated,false,120,3,10.5,2.5,10.0,8.0,12.0,0.1\n"
             "age,control,false,60,10,10.0,2.0,10.0,8.0,12.0,0.0\n");
  std::string s3 = "section,variable,category,group,statistic,value\n";
  for (const auto& [group, n, missing] :
       {std::tuple{"matched_exposed", 120, 3}, std::tuple{"unmatched_exposed", 190, 2}}) {
    const std::string lead = std::string("continuous,age,,") + group + ",";
    s3 += lead + "n_non_missing," + std::to_string(n) + ".0\n" + lead + "n_missing," + std::to_string(missing) +
          ".0\n" + lead + "mean,10.0\n";
  }
  write_text(out / "supplemental/table_s3_matched_vs_unmatched_exposed.csv", s3);
  const fs::path relative = "supplemental/matching_overlap_quantiles.csv";
  write_text(out / relative,
             "variable,stage,group,percentile,value,n\n"
             "age,post_match,exposed,50.0,10.0,120\n"
             "age,post_match,unexposed,50.0,10.0,60\n"
             "age,pre_match,exposed,50.0,10.0,310\n");
  const std::vector<fs::path> files = {out / "supplemental/table1_continuous.csv",
                                       out / "supplemental/table_s3_matched_vs_unmatched_exposed.csv", out / relative};
  EXPECT_EQ(ready_copy(out, files, relative),
            "variable,stage,group,percentile,value,n\n"
            "age,post_match,exposed,50.0,10.0,***\n"
            "age,post_match,unexposed,50.0,10.0,60\n"
            "age,pre_match,exposed,50.0,10.0,***\n");
}

// The love plot draws Table S1's SMDs: a twin hidden in one and shown in the other protects
// nothing, so each is hidden in both or in neither. Age misses a value for 2 treated children
// (Table 1), so the love plot hides its SMDs, and Table S1 hides the same; 2 of 16 girls after
// matching hide Table S1's matched SMDs of sex, and the love plot's largest over the categories.
TEST(StageScreen, TwinSmdsAreHiddenInBothTablesOrNeither) {
  const fs::path out = scratch_dir("stage_screen_love");
  write_text(out / "supplemental/table1_continuous.csv",
             "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
             "age,treated,false,30,2,10.5,2.5,10.0,8.0,12.0,0.05\n"
             "age,control,false,90,0,10.0,2.0,10.0,8.0,12.0,0.0\n");
  write_text(out / "supplemental/table_s1_balance_pre_post.csv",
             "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
             "variance_ratio_pre,variance_ratio_post\n"
             "age,,continuous,50.0,51.0,0.1,50.5,51.0,0.05,1.1,1.0\n"
             "weight,,continuous,3.4,3.5,0.2,3.4,3.45,0.07,1.2,1.1\n"
             "sex,female,categorical,0.51,0.5161290322580645,0.03,0.5106382978723404,0.875,0.8,,\n"
             "sex,male,categorical,0.49,0.4838709677419355,-0.03,0.48936170212765956,0.125,-0.8,,\n");
  write_text(out / "exports/matching_love_plot.csv",
             "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,"
             "abs_smd_after,abs_ks_before,abs_ks_after,exceeds_smd_0_10_after\n"
             "child,1,age,Age,numeric,0.1,0.05,0.1,0.05,,,false\n"
             "child,1,weight,Weight,numeric,0.2,0.07,0.2,0.07,,,false\n"
             "child,1,sex,Sex,categorical_max_abs_diff,0.03,0.8,0.03,0.8,,,true\n");
  const std::vector<fs::path> files = {out / "supplemental/table1_continuous.csv",
                                       out / "supplemental/table_s1_balance_pre_post.csv",
                                       out / "exports/matching_love_plot.csv"};
  const std::string s1 = ready_copy(out, files, "supplemental/table_s1_balance_pre_post.csv");
  const std::string love = ready_copy(out, files, "exports/matching_love_plot.csv");
  // (variable, phase) -> hidden, in each table.
  std::map<std::pair<std::string, std::string>, bool> in_s1;
  std::map<std::pair<std::string, std::string>, bool> in_love;
  std::istringstream s1_lines(s1);
  std::string line;
  std::getline(s1_lines, line);
  while (std::getline(s1_lines, line)) {
    const auto cells = split_csv(line);
    in_s1[{cells[0], "pre"}] = in_s1[{cells[0], "pre"}] || cells[5] == "***";
    in_s1[{cells[0], "post"}] = in_s1[{cells[0], "post"}] || cells[8] == "***";
  }
  std::istringstream love_lines(love);
  std::getline(love_lines, line);
  while (std::getline(love_lines, line)) {
    const auto cells = split_csv(line);
    EXPECT_EQ(cells[5] == "***", cells[7] == "***") << line;
    EXPECT_EQ(cells[6] == "***", cells[8] == "***") << line;
    in_love[{cells[2], "pre"}] = cells[5] == "***";
    in_love[{cells[2], "post"}] = cells[6] == "***";
  }
  EXPECT_EQ(in_s1, in_love) << s1 << love;
  const std::map<std::pair<std::string, std::string>, bool> expected = {
      {{"age", "pre"}, true},    {{"age", "post"}, true},  {{"sex", "pre"}, true},
      {{"sex", "post"}, true},   {{"weight", "pre"}, false}, {{"weight", "post"}, false}};
  EXPECT_EQ(in_love, expected) << love;
}
