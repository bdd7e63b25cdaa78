// The tables that count children, audited as one cross-classification of the SCD children and
// their pairs: each fact a reader has about them, on a stage where it alone gives a count back;
// the statistics of a masked group; the migration events and the persons they belong to.
#include "pipeline_runner/release/children.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "stage_support.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

using stage_test::expect_nothing_given_back;
using stage_test::screen_stage;
using stage_test::Screened;

bool has(const std::string& copy, const std::string& text) { return copy.find(text) != std::string::npos; }

// 17 matched children: 8 with two controls, 3 with three, 6 with four (49 pairs); the
// municipality tier's 4 children have 11 pairs, the region fallback's 13 have 38. Of the 20
// eligible, 1 had no eligible control and 2 fewer than the smallest ratio, 2.
const std::string kFlow =
    "step,count,note\n"
    "source_cohort_index_episodes,1300,All cohort-analysis rows before matching\n"
    "source_cohort_unique_children,1250,\n"
    "eligible_exposed_children,20,Primary cohort eligibility before matching\n"
    "matched_exposed_children,17,Matched with any control ratio\n"
    "unmatched_exposed_children,3,No eligible controls after fallback; fewer eligible controls (1) than the smallest "
    "ratio (2)\n"
    "matched_controls_selected,49,\n"
    "matched_index_episodes_exposed,17,Post-match exposed index-episodes\n"
    "matched_index_episodes_unexposed,49,Post-match unexposed index-episodes\n"
    "matched_unique_children,66,Unique children in post-match analysis rows\n"
    "municipality_tier_matched_exposed,4,\n"
    "region_fallback_matched_exposed,13,\n"
    "dual_role_children,0,Children represented in both exposed and unexposed roles\n";

const std::string kImplementation =
    "metric,count,percentage,value,note\n"
    "Eligible exposed children,20,1.0,,\n"
    "Matched exposed (any ratio),17,0.85,,\n"
    "Matched 1:4,6,0.3,,\n"
    "Matched 1:3,3,0.15,,\n"
    "Matched 1:2,8,0.4,,\n"
    "Matched 1:1,0,0.0,,\n"
    "Unmatched exposed,3,0.15,,\n"
    "Unmatched: no eligible controls,1,0.05,,No eligible controls after fallback\n"
    "Unmatched: fewer eligible controls than the smallest ratio,2,0.1,,fewer eligible controls (1) than the "
    "smallest ratio (2)\n"
    "Total matched controls selected,49,,,\n"
    "Matched pairs,49,,,\n"
    "Mean achieved controls per exposed,,,2.8823529411764706,\n"
    "Median achieved controls per exposed,,,3.0,\n"
    "Municipality-tier matched exposed,4,0.23529411764705882,,\n"
    "Region-fallback matched exposed,13,0.7647058823529411,,\n"
    "Municipality-tier matched pairs,11,,,\n"
    "Region-fallback matched pairs,38,,,\n"
    "Role-switchers (primary cohort),0,0.0,,Count of matched children observed in both case and control role\n"
    "Dual-role children,0,0.0,,\n";

const std::string kRatios =
    "ratio,exposed_cases,share_of_matched_cases\n"
    "1,0,0.0\n"
    "2,8,0.47058823529411764\n"
    "3,3,0.17647058823529413\n"
    "4,6,0.35294117647058826\n";

const std::string kTiers =
    "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
    "municipality,11,20.8,22.0,30.0,13,30\n"
    "region_fallback,38,23.2,24.0,30.0,3,31\n";

const std::string kQcHead = "source,key,value,label\n";

// The matching tables of one stage, as the analysis writes them.
std::vector<std::pair<std::string, std::string>> matching_tables() {
  return {{"exports/matching_flow_diagram_counts.csv", kFlow},
          {"exports/matching_implementation.csv", kImplementation},
          {"exports/matching_ratio_distribution.csv", kRatios},
          {"exports/matching_tier_birth_date_distance.csv", kTiers}};
}

}  // namespace

// Counts a true model cannot fail to fit, which a faulty one does not (here the flow's matched
// exposed episodes, which the cross takes to be the matched exposed children, one more than those):
// the log says that the audit's model does not fit the run's figures, naming the table and record,
// and the counts are judged without the cross.
TEST(ChildCross, CountsThatDoNotFitAreNamedAsAFaultOfTheModel) {
  auto files = matching_tables();
  const std::string episodes = "matched_index_episodes_exposed,17";
  files[0].second.replace(files[0].second.find(episodes), episodes.size(), "matched_index_episodes_exposed,18");
  const fs::path out = scratch_dir("children_misfit");
  LogCapture log;
  const Screened s = screen_stage(out, files);
  EXPECT_EQ(log.text(), "T  WARN The release audit's model does not fit the run's figures: " +
                            (out / files[0].first).lexically_normal().string() +
                            " (column 'count', record 7): its counts do not fit the other tables'; they are judged "
                            "without them\n");
  EXPECT_TRUE(s.at_risk[0].empty()) << fmt::format("{}", fmt::join(s.at_risk[0], "\n"));
}

// Every matched child has between the smallest (2) and the largest ratio in use (4) of controls, so
// the municipality tier's 11 pairs hold its masked children to 3 to 5: the cross counts a tier's
// pairs as its children's controls, and the audit masks until the 4 can reach 0 or pass 5.
TEST(ChildCross, ATiersPairsHoldItsChildrenWithinTheRatiosInUse) {
  const Screened s = screen_stage(scratch_dir("children_tier_pairs"), matching_tables());
  EXPECT_TRUE(has(s.copies[0], "municipality_tier_matched_exposed,***")) << s.copies[0];
  EXPECT_TRUE(has(s.copies[1], "Municipality-tier matched exposed,***")) << s.copies[1];
  // The tier's pairs, shown in two places, or what gives them: one of them goes.
  EXPECT_TRUE(has(s.copies[1], "Municipality-tier matched pairs,***") || has(s.copies[3], "municipality,***"))
      << s.copies[1] << s.copies[3];
  EXPECT_FALSE(s.audited.empty());
  expect_nothing_given_back(s.audited);

  // The cross itself: a tier's pairs count each child of the tier once per control.
  const fs::path out = scratch_dir("children_tier_pairs_cross");
  const auto files = matching_tables();
  for (const auto& [relative, text] : files) write_text(out / relative, text);
  std::vector<std::unique_ptr<DeclaredScreen>> screens;
  std::vector<CrossTable> tables;
  const std::string names[] = {"matching_flow_diagram_counts.csv", "matching_implementation.csv",
                               "matching_ratio_distribution.csv", "matching_tier_birth_date_distance.csv"};
  for (const auto& [relative, text] : files) {
    auto screen = stage_test::declared_screen_of(out / relative);
    ASSERT_TRUE(screen) << relative;
    screens.push_back(std::move(screen));
  }
  for (std::size_t k = 0; k < screens.size(); ++k) tables.push_back({names[k], screens[k].get()});
  const CountCross cross = child_cross(tables, 5);
  EXPECT_TRUE(cross.apart.empty());
  // The tier's pairs: 11 units over the tier's cells, each cell as often as its ratio.
  const auto pairs = std::ranges::find_if(cross.counts, [&](const CountCross::Count& c) {
    return c.at.table == 3 && tables[3].screen->value_of(c.at.cell) == 11.0;
  });
  ASSERT_NE(pairs, cross.counts.end());
  const auto children = std::ranges::find_if(cross.counts, [&](const CountCross::Count& c) {
    return c.at.table == 0 && tables[0].screen->label_of(c.at.cell, "step") == "municipality_tier_matched_exposed";
  });
  ASSERT_NE(children, cross.counts.end());
  std::vector<std::size_t> once = pairs->sum;
  once.erase(std::unique(once.begin(), once.end()), once.end());
  EXPECT_EQ(once, children->sum);
  // The tier's cell of each ratio, 1 to 4, once per control.
  EXPECT_EQ(children->sum.size(), 4u);
  EXPECT_EQ(pairs->sum.size(), 1u + 2u + 3u + 4u);
}

// The other stage's QC summary shows 22 SCD persons; the matching's 20 eligible are among them, so
// the 2 the matching leaves out come back unless this stage masks more: the other stage's copy
// shows its count whatever this stage does.
TEST(ChildCross, TheOtherStagesScdPersonsHoldTheEligibleChildren) {
  const fs::path root = scratch_dir("children_scd_persons");
  const std::string qc = kQcHead + "scd_summary,total_diagnoses,400.0,\nscd_summary,scd_people,22.0,\n";
  const ReleasedTable released[] = {stage_test::released_prematch_table(root, "diagnostics/qc_summary.csv", qc)};
  auto files = matching_tables();
  files.emplace_back("diagnostics/qc_summary.csv", qc);
  const Screened s = screen_stage(root / "analysis", files, released);
  EXPECT_TRUE(has(s.copies[0], "eligible_exposed_children,***")) << s.copies[0];
  EXPECT_TRUE(has(s.copies[1], "Eligible exposed children,***")) << s.copies[1];
  expect_nothing_given_back(s.audited);
  EXPECT_TRUE(std::ranges::any_of(s.audited, [](const AuditedCount& a) { return a.route == kRouteLeftOut; }));
}

// The municipality tier's 4 children are masked: the tier balance's largest difference of shares
// against the tier's controls, printed to 3 decimals (0.045 = |k/4 - j/11| for no other count of 3
// to 5), goes with them. The region fallback's 130, masked so that the matched less them does not
// give the 4 back, are over 100: theirs stay.
TEST(ChildCross, ABalanceOverAMaskedTierGoesWithIt) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"exports/matching_flow_diagram_counts.csv",
       "step,count,note\n"
       "eligible_exposed_children,150,\n"
       "matched_exposed_children,134,\n"
       "unmatched_exposed_children,16,\n"
       "matched_controls_selected,400,\n"
       "municipality_tier_matched_exposed,4,\n"
       "region_fallback_matched_exposed,130,\n"},
      {"supplemental/matching_tier_balance.csv",
       "tier,covariate,metric_type,smd_after,abs_smd_after,exceeds_smd_0_10_after\n"
       "municipality,sex,categorical_max_abs_diff,0.045454545454545456,0.045454545454545456,false\n"
       "municipality,birth_year,numeric,0.12,0.12,true\n"
       "region_fallback,sex,categorical_max_abs_diff,0.014,0.014,false\n"
       "region_fallback,birth_year,numeric,-0.05,0.05,false\n"}};
  const fs::path out = scratch_dir("children_tier_balance");
  const Screened s = screen_stage(out, files);
  EXPECT_TRUE(has(s.copies[0], "region_fallback_matched_exposed,***")) << s.copies[0];
  EXPECT_EQ(s.copies[1],
            "tier,covariate,metric_type,smd_after,abs_smd_after,exceeds_smd_0_10_after\n"
            "municipality,sex,categorical_max_abs_diff,***,***,***\n"
            "municipality,birth_year,numeric,***,***,***\n"
            "region_fallback,sex,categorical_max_abs_diff,0.014,0.014,false\n"
            "region_fallback,birth_year,numeric,-0.05,0.05,false\n");
  std::vector<fs::path> paths;
  for (const auto& [relative, text] : files) paths.push_back(out / relative);
  const StageScreen stage(paths, 5, {}, out);
  const StageHides* hides = stage.hides_of(out / "supplemental/matching_tier_balance.csv");
  ASSERT_NE(hides, nullptr);
  EXPECT_NE(std::ranges::find(hides->group_statistics,
                              group_statistic_reason("smd_after", "the municipality tier's matched exposed children")),
            hides->group_statistics.end());
}

// 62 migration events of 57 persons: a re-entry is never a person's first event, so the persons
// with one are at most the 5 events beyond each person's first, and a masked 5 comes back unless
// the events or the persons go too.
TEST(ChildCross, EventsHoldThePersonsWithALaterEvent) {
  const Screened s =
      screen_stage(scratch_dir("children_events"),
                   {{"diagnostics/qc_summary.csv", kQcHead + "vnds,events,62.0,\nvnds,people,57.0,\n"
                                                             "vnds,multiple_emigrations,0.0,\nvnds,reentries,5.0,\n"}});
  EXPECT_TRUE(has(s.copies[0], "vnds,reentries,***")) << s.copies[0];
  EXPECT_TRUE(has(s.copies[0], "vnds,events,***") || has(s.copies[0], "vnds,people,***")) << s.copies[0];
  expect_nothing_given_back(s.audited);
  // With more events beyond the first than the threshold, the persons hold nothing back.
  const Screened many =
      screen_stage(scratch_dir("children_events_many"),
                   {{"diagnostics/qc_summary.csv", kQcHead + "vnds,events,80.0,\nvnds,people,57.0,\n"
                                                             "vnds,multiple_emigrations,0.0,\nvnds,reentries,5.0,\n"}});
  EXPECT_TRUE(has(many.copies[0], "vnds,events,80.0")) << many.copies[0];
  EXPECT_TRUE(has(many.copies[0], "vnds,people,57.0")) << many.copies[0];
}
