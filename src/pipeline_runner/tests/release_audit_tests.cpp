// The audit of the released counts taken together: ranges of masked counts under every relation
// among them, found by an integer program, and further counts masked until none from 1 to the
// threshold is given back.
#include "pipeline_runner/release/audit.hpp"
#include "pipeline_runner/release/disclosure_check.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "stage_support.hpp"
#include "support/scratch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

using stage_test::expect_nothing_given_back;
using stage_test::screen_stage;
using stage_test::Screened;

// Tables of one stage screened together, and texts each one's ready copy holds.
struct StageCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::size_t, std::string>> masked;  // (file, text its ready copy holds)
};

void expect_masked(const std::vector<StageCase>& cases, const std::string& scratch) {
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const StageCase& c = cases[k];
    SCOPED_TRACE(c.name);
    const Screened s = screen_stage(scratch_dir(fmt::format("{}_{}", scratch, k)), c.files);
    for (const auto& [file, text] : c.masked) {
      EXPECT_NE(s.copies[file].find(text), std::string::npos) << text << "\n" << s.copies[file];
    }
    EXPECT_FALSE(s.audited.empty());
    expect_nothing_given_back(s.audited);
  }
}

}  // namespace

// Small systems whose answers are known by hand. Two relations together pin counts that neither
// pins alone; a zero is taken as known (a note can tell it), so the count beside it comes back;
// a count no table shows (a difference of two shown counts) is given back like a masked one.
TEST(ReleaseAudit, RangesOfMaskedCountsUnderTheRelations) {
  struct Case {
    const char* name;
    std::vector<AuditCell> cells;
    std::vector<AuditRelation> relations;
    std::vector<AuditDerived> derived;
    std::vector<AuditFinding> expected;  // derived, index, value, low, high, given back
  };
  const Case cases[] = {
      {"x + y = 3 and x + 2y = 4 pin both",
       {{2, true}, {1, true}, {3, false}, {4, false}},
       {{{{0, 1}, {1, 1}, {2, -1}}, "a"}, {{{0, 1}, {1, 2}, {3, -1}}, "b"}},
       {},
       {{false, 0, 2, 2, 2, true}, {false, 1, 1, 1, 1, true}}},
      {"one relation leaves two unknowns open",
       {{2, true}, {1, true}, {3, false}},
       {{{{0, 1}, {1, 1}, {2, -1}}, "a"}},
       {},
       {{false, 0, 2, 0, 3, false}, {false, 1, 1, 0, 3, false}}},
      {"a masked zero is known: the count beside it comes back",
       {{0, true}, {3, true}, {3, false}},
       {{{{0, 1}, {1, 1}, {2, -1}}, "a"}},
       {},
       {{false, 1, 3, 3, 3, true}}},
      {"a count of 6 is no target; the 3 beside it stays open",
       {{6, true}, {3, true}, {9, false}},
       {{{{0, 1}, {1, 1}, {2, -1}}, "a"}},
       {},
       {{false, 1, 3, 0, 9, false}}},
      {"a difference of two shown counts is given back",
       {{51, false}, {48, false}},
       {},
       {{{{0, 1}, {1, -1}}, "pre less post"}},
       {{true, 0, 3, 3, 3, true}}},
      {"the ratios in use bound the matched by their controls: 2 to 3 controls each, 6 controls",
       {{2, true}, {6, false}},
       {{{{1, 1}, {0, -2}}, "at least", true}, {{{0, 3}, {1, -1}}, "at most", true}},
       {},
       {{false, 0, 2, 2, 3, true}}},
      {"a difference with a masked term tied to another masked count stays open",
       {{51, false}, {48, true}, {132, true}, {180, false}},
       {{{{1, 1}, {2, 1}, {3, -1}}, "categories"}},
       {{{{0, 1}, {1, -1}}, "pre less post"}},
       {{true, 0, 3, 0, 51, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = audit_counts(c.cells, c.relations, c.derived, 5);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(found->size(), c.expected.size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      const AuditFinding& f = (*found)[i];
      const AuditFinding& e = c.expected[i];
      EXPECT_EQ(f.derived, e.derived) << i;
      EXPECT_EQ(f.index, e.index) << i;
      EXPECT_NEAR(f.value, e.value, 1e-9) << i;
      EXPECT_NEAR(f.low, e.low, 1e-6) << i;
      EXPECT_NEAR(f.high, e.high, 1e-6) << i;
      EXPECT_EQ(f.given_back, e.given_back) << i;
    }
  }
}

// What every reader of the released tables knows, each fact on a system where it alone gives a
// count back, and the same system without it. A masked count of a table that shows its zeros is
// at least 1: three masked calibration bins sharing 5 rows are 1 to 3 each. A listed stratum
// holds someone: two strata sharing the 2 children of their margin have one each. A printed
// share bounds its denominator: 121 matched 1:4 printed as 0.716 of the eligible make them 169,
// and less the 168 matched shown, the unmatched child is 1. A count shown in two places is one:
// Table 1 shows the 80 the flow masks, so 80 + 267 - 343 gives the dual-role 4 back.
TEST(ReleaseAudit, WhatEveryReaderKnows) {
  struct Case {
    const char* name;
    std::vector<AuditCell> cells;
    std::vector<AuditRelation> relations;
    std::size_t asked;  // the count whose range is compared
    double low_with, high_with;
    double low_without, high_without;
    bool (*without)(std::vector<AuditCell>&, std::vector<AuditRelation>&);
  };
  const Case cases[] = {
      {"a masked count of ours is at least 1",
       {{1, true, true}, {1, true, true}, {3, true, true}, {7335, false}, {7340, false}},
       {{{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, -1}}, "bins"}},
       2,
       1,
       3,
       0,
       5,
       [](std::vector<AuditCell>& cells, std::vector<AuditRelation>&) {
         for (AuditCell& c : cells) c.at_least_one = false;
         return true;
       }},
      {"a listed stratum holds someone",
       {{1, true}, {1, true}, {2, false}},
       {{{{0, 1}, {1, 1}, {2, -1}}, "strata"}, {{{0, 1}}, "listed", true, -1.0}, {{{1, 1}}, "listed", true, -1.0}},
       0,
       1,
       1,
       0,
       2,
       [](std::vector<AuditCell>&, std::vector<AuditRelation>& relations) {
         relations.resize(1);
         return true;
       }},
      {"a printed share bounds its denominator",
       {{169, true, true}, {168, false}, {1, true, true}, {121, false}},
       {{{{0, 1}, {1, -1}, {2, -1}}, "eligible"},
        {{{3, 1}, {0, -0.7155}}, "share", true},
        {{{0, 0.7165}, {3, -1}}, "share", true}},
       2,
       1,
       1,
       1,
       platform::lp::kInfinity,
       [](std::vector<AuditCell>&, std::vector<AuditRelation>& relations) {
         relations.resize(1);
         return true;
       }},
      {"a count shown in two places is one",
       {{80, true, true}, {80, false}, {267, false}, {343, false}, {4, true, true}},
       {{{{0, 1}, {1, -1}}, "twins"}, {{{0, 1}, {2, 1}, {3, -1}, {4, -1}}, "flow"}},
       4,
       4,
       4,
       1,
       platform::lp::kInfinity,
       [](std::vector<AuditCell>&, std::vector<AuditRelation>& relations) {
         relations.erase(relations.begin());
         return true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AuditCell> cells = c.cells;
    std::vector<AuditRelation> relations = c.relations;
    for (const bool with : {true, false}) {
      if (!with) c.without(cells, relations);
      const auto found = audit_counts(cells, relations, {}, 5);
      ASSERT_TRUE(found) << found.error().to_string();
      const auto at = std::ranges::find(*found, c.asked, &AuditFinding::index);
      ASSERT_NE(at, found->end());
      EXPECT_NEAR(at->low, with ? c.low_with : c.low_without, 1e-6) << with;
      if (std::isinf(with ? c.high_with : c.high_without)) {
        EXPECT_TRUE(std::isinf(at->high)) << with;
      } else {
        EXPECT_NEAR(at->high, with ? c.high_with : c.high_without, 1e-6) << with;
      }
      EXPECT_EQ(at->given_back, with) << with;
    }
  }
}

// The flow diagram's episodes less its unique children are the dual-role children: 180 + 637 -
// 813 gives the masked 4 back, which no rule of a single table sees. The audit masks the fewest
// persons that open it again, and the implementation table's role-switchers, the same children,
// stay masked with it.
TEST(ReleaseAudit, TheMatchingArithmeticIsAudited) {
  const std::string flow =
      "step,count,note\n"
      "source_cohort_index_episodes,2000,All\n"
      "source_cohort_unique_children,1800,\n"
      "eligible_exposed_children,200,Primary\n"
      "matched_exposed_children,180,Any\n"
      "unmatched_exposed_children,20,\n"
      "matched_controls_selected,637,\n"
      "matched_index_episodes_exposed,180,Post\n"
      "matched_index_episodes_unexposed,637,Post\n"
      "matched_unique_children,813,Unique\n"
      "municipality_tier_matched_exposed,170,\n"
      "region_fallback_matched_exposed,10,\n"
      "dual_role_children,4,Both\n";
  const Screened s =
      screen_stage(scratch_dir("release_audit_flow"), {{"supplemental/matching_flow_diagram_counts.csv", flow}});
  ASSERT_EQ(s.copies.size(), 1u);
  EXPECT_NE(s.copies[0].find("dual_role_children,***"), std::string::npos) << s.copies[0];
  // One of the three other terms is masked too.
  const bool opened = s.copies[0].find("matched_index_episodes_exposed,***") != std::string::npos ||
                      s.copies[0].find("matched_index_episodes_unexposed,***") != std::string::npos ||
                      s.copies[0].find("matched_unique_children,***") != std::string::npos;
  EXPECT_TRUE(opened) << s.copies[0];
  EXPECT_FALSE(s.audited.empty());
  expect_nothing_given_back(s.audited);
}

// Table S1's pre-match share of the exposed pins the pre-match count; Table 1 shows the matched
// count; the difference, 3 unmatched exposed of a category, is shown by no table but given back
// all the same. The audit masks one of the two: the pre-match share, shown in one place only, costs
// a reader less than the matched count that Table S1 shows again after matching.
TEST(ReleaseAudit, PreMatchLessMatchedIsACountToo) {
  const std::string categorical =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
      "parity,1,treated,false,48,180,0.26666666666666666,0.01\n"
      "parity,1,control,false,170,637,0.2668759811616955,0.0\n"
      "parity,2,treated,false,132,180,0.7333333333333333,-0.01\n"
      "parity,2,control,false,467,637,0.7331240188383046,0.0\n";
  const std::string s1 =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n"
      "parity,1,categorical,0.3,0.255,0.1,0.26687598116169547,0.26666666666666666,0.01,,\n"
      "parity,2,categorical,0.7,0.745,-0.1,0.7331240188383046,0.7333333333333333,-0.01,,\n";
  const Screened s = screen_stage(
      scratch_dir("release_audit_pre_post"),
      {{"supplemental/table1_categorical.csv", categorical}, {"supplemental/table_s1_balance_pre_post.csv", s1}});
  ASSERT_EQ(s.copies.size(), 2u);
  EXPECT_NE(s.copies[0].find("parity,1,treated,false,48,"), std::string::npos) << s.copies[0];
  EXPECT_NE(s.copies[1].find("parity,1,categorical,***,***,"), std::string::npos) << s.copies[1];
  const auto derived = std::ranges::find_if(s.audited, [](const AuditedCount& a) { return !a.route.empty(); });
  ASSERT_NE(derived, s.audited.end());
  expect_nothing_given_back(s.audited);
}

// Table S1's shares before matching are read as a reader has them: intervals at 3 decimals over the
// pre-match exposed, whom Table S3 shows as its matched and unmatched (180 + 20). A variable's
// categories share out that group: parity 3's 0.9 of 200 leaves 20 for parities 1 and 2, of whom
// Table 1 matched 9 and 8, so their unmatched (1 and 2) come back. The audit masks a share.
TEST(ReleaseAudit, TableS1SharesBeforeMatchingAreIntervalsOverThePreMatchGroup) {
  const std::string categorical =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
      "parity,1,treated,false,9,180,0.05,0.01\n"
      "parity,1,control,false,30,600,0.05,0.0\n"
      "parity,2,treated,false,8,180,0.044444444444444446,0.01\n"
      "parity,2,control,false,27,600,0.045,0.0\n"
      "parity,3,treated,false,163,180,0.9055555555555556,-0.01\n"
      "parity,3,control,false,543,600,0.905,0.0\n";
  const std::string s1 =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n"
      "parity,1,categorical,0.05,0.05,0.0,0.05,0.05,0.0,,\n"
      "parity,2,categorical,0.05,0.05,0.0,0.045,0.044444444444444446,0.0,,\n"
      "parity,3,categorical,0.9,0.9,0.0,0.905,0.9055555555555556,0.0,,\n";
  const std::string s3 =
      "section,variable,category,group,statistic,value\n"
      "categorical,index_year,2016,matched_exposed,count,180.0\n"
      "categorical,index_year,2016,matched_exposed,denominator,180.0\n"
      "categorical,index_year,2016,unmatched_exposed,count,20.0\n"
      "categorical,index_year,2016,unmatched_exposed,denominator,20.0\n";
  const Screened s = screen_stage(scratch_dir("release_audit_s1_before"),
                                  {{"supplemental/table1_categorical.csv", categorical},
                                   {"supplemental/table_s1_balance_pre_post.csv", s1},
                                   {"supplemental/table_s3_matched_vs_unmatched_exposed.csv", s3}});
  // Either a pre-match share goes, or the pre-match group's size (its unmatched part, the smaller).
  const bool opened = s.copies[1].find("parity,1,categorical,0.05,***,") != std::string::npos ||
                      s.copies[1].find("parity,2,categorical,0.05,***,") != std::string::npos ||
                      s.copies[1].find("parity,3,categorical,0.9,***,") != std::string::npos ||
                      s.copies[2].find("unmatched_exposed,denominator,***") != std::string::npos;
  EXPECT_TRUE(opened) << s.copies[1] << s.copies[2];
  const auto unmatched = std::ranges::count_if(s.audited, [](const AuditedCount& a) { return !a.route.empty(); });
  EXPECT_GE(unmatched, 2);
  expect_nothing_given_back(s.audited);
}

// The outcome QC's strata split Table 1's matched exposed of a municipality by sex: with the 10
// of Table 1 and the 6 boys shown, the 4 girls come back. They are masked with a second count, and
// nothing the audit looks at is given back.
TEST(ReleaseAudit, TheOutcomeStrataAddUpToTableOne) {
  const std::string categorical =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
      "municipality,461,treated,false,10,30,0.3333333333333333,0.01\n"
      "municipality,461,control,false,35,100,0.35,0.0\n"
      "municipality,561,treated,false,20,30,0.6666666666666666,-0.01\n"
      "municipality,561,control,false,65,100,0.65,0.0\n";
  const std::string strata =
      "strata_key,total_cases,matched_cases,unmatched_cases,match_rate\n"
      "sex=female|municipality=461,4,4,0,1.0\n"
      "sex=male|municipality=461,6,6,0,1.0\n"
      "sex=female|municipality=561,9,9,0,1.0\n"
      "sex=male|municipality=561,11,11,0,1.0\n";
  const Screened s = screen_stage(
      scratch_dir("release_audit_strata"),
      {{"supplemental/table1_categorical.csv", categorical}, {"diagnostics/matching_outcome_qc.csv", strata}});
  ASSERT_EQ(s.copies.size(), 2u);
  // No one unmatched is no one: the 0 stays.
  EXPECT_NE(s.copies[1].find("sex=female|municipality=461,***,***,0,***"), std::string::npos) << s.copies[1];
  EXPECT_EQ(s.copies[1].find("sex=male|municipality=461,6,6,"), std::string::npos) << s.copies[1];
  expect_nothing_given_back(s.audited);

  // The reviewer of the masked table reads each audited count's range where the table's reasons
  // are: one line per count, the range as the audit found it.
  const fs::path out = scratch_dir("release_audit_strata_reasons");
  write_text(out / "supplemental/table1_categorical.csv", categorical);
  write_text(out / "diagnostics/matching_outcome_qc.csv", strata);
  const std::vector<fs::path> paths = {out / "supplemental/table1_categorical.csv",
                                       out / "diagnostics/matching_outcome_qc.csv"};
  const StageScreen stage(paths, 5);
  const ExportCheckRecord rec = classify_export_file(paths[1], out, study_config::DstExportConfig{}, &stage);
  EXPECT_EQ(rec.status, ExportStatus::review);
  std::size_t lines = 0;
  for (const AuditedCount& a : stage.audited()) {
    if (a.file.filename() != "matching_outcome_qc.csv") continue;
    ++lines;
    const std::string line = fmt::format("{} column '{}', record {}: between {} and {} given", kAuditedPrefix, a.column,
                                         a.record, std::round(a.low), std::round(a.high));
    EXPECT_TRUE(std::ranges::any_of(rec.reasons, [&](const std::string& r) { return r.starts_with(line); }))
        << line << "\n"
        << fmt::format("{}", fmt::join(rec.reasons, "\n"));
  }
  EXPECT_GT(lines, 0u);

  // The disclosure report lists the same ranges, per table.
  const auto rows = disclosure_report_rows(out, out / "handoff/dst", 5);
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto row =
      std::ranges::find(*rows, std::string("diagnostics/matching_outcome_qc.csv"), &DisclosureReportRow::file);
  ASSERT_NE(row, rows->end());
  ASSERT_TRUE(row->audited_ranges.has_value());
  for (const AuditedCount& a : stage.audited()) {
    if (a.file.filename() != "matching_outcome_qc.csv") continue;
    const std::string range =
        fmt::format("column '{}', record {}: {} to {}", a.column, a.record, std::round(a.low), std::round(a.high));
    EXPECT_NE(row->audited_ranges->find(range), std::string::npos) << range << "\n" << *row->audited_ranges;
  }
}

// Each declared relation on a fixture where it alone gives a small count back: the audit masks a
// further count the relation ties to it, which no rule of a single table would.
TEST(ReleaseAudit, EachDeclaredRelationIsAudited) {
  const std::string implementation_head = "metric,count,percentage,value,note\n";
  const std::string s2_head =
      "index_year,region,eligible_exposed,matched_exposed,unmatched_exposed,matched_controls,"
      "matched_share_of_eligible,achieved_controls_per_matched_exposed\n";
  const std::vector<StageCase> cases = {
      {"the matched by ratio add up to all matched, their controls to the controls selected",
       {{"exports/matching_implementation.csv", implementation_head + "Eligible exposed children,50,,,\n"
                                                                      "Matched exposed (any ratio),40,,,\n"
                                                                      "Matched 1:4,0,,,\n"
                                                                      "Matched 1:3,37,,,\n"
                                                                      "Matched 1:2,3,,,\n"
                                                                      "Matched 1:1,0,,,\n"
                                                                      "Unmatched exposed,10,,,\n"
                                                                      "Total matched controls selected,117,,,\n"
                                                                      "Matched pairs,117,,,\n"}},
       {{0, "Matched 1:2,***"}, {0, "Matched 1:3,***"}, {0, "Matched 1:4,0,"}}},
      {"an index year and region's eligible are its matched and unmatched",
       {{"supplemental/table_s2_matching_by_index_year_region.csv",
         s2_head + "2016,1081,12,9,3,27,,\n2016,1082,40,30,10,90,,\n"}},
       {{0, "2016,1081,12,***,***,27,"}}},
      {"an index year and region's controls lie within the ratios in use times its matched",
       {{"exports/matching_implementation.csv", implementation_head + "Eligible exposed children,43,,,\n"
                                                                      "Matched exposed (any ratio),33,,,\n"
                                                                      "Matched 1:4,0,,,\n"
                                                                      "Matched 1:3,0,,,\n"
                                                                      "Matched 1:2,33,,,\n"
                                                                      "Matched 1:1,0,,,\n"
                                                                      "Unmatched exposed,10,,,\n"
                                                                      "Total matched controls selected,66,,,\n"
                                                                      "Matched pairs,66,,,\n"},
        {"supplemental/table_s2_matching_by_index_year_region.csv",
         s2_head + "2016,1081,3,3,0,6,,\n2016,1082,40,30,10,60,,\n"}},
       {{1, "2016,1081,***,***,0,***,"}}},
  };
  expect_masked(cases, "release_audit_relation");
}

// Each fact every reader of the released tables has, on a stage where it alone gives a masked
// count back: the further cell the audit masks.
TEST(ReleaseAudit, EachFactOfTheReaderIsAudited) {
  const std::string implementation =
      "metric,count,percentage,value,note\n"
      "Eligible exposed children,169,1.0,,\n"
      "Matched exposed (any ratio),168,0.9940828402366864,,\n"
      "Matched 1:4,121,0.7159763313609467,,\n"
      "Matched 1:3,40,0.23668639053254437,,\n"
      "Matched 1:2,7,0.04142011834319527,,\n"
      "Matched 1:1,0,0.0,,\n"
      "Unmatched exposed,1,0.005917159763313609,,\n"
      "Unmatched: no eligible controls,1,0.005917159763313609,,\n"
      "Unmatched: fewer eligible controls than the smallest ratio,0,0.0,,\n"
      "Total matched controls selected,618,,,\n"
      "Matched pairs,618,,,\n"
      "Mean achieved controls per exposed,,,3.6785714285714284,\n"
      "Median achieved controls per exposed,,,4.0,\n"
      "Municipality-tier matched exposed,86,0.5119047619047619,,\n"
      "Region-fallback matched exposed,82,0.4880952380952381,,\n"
      "Municipality-tier matched pairs,316,,,\n"
      "Region-fallback matched pairs,302,,,\n"
      "Role-switchers (primary cohort),0,0.0,,\n"
      "Dual-role children,0,0.0,,\n";
  const std::string bins_head = "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate\n";
  std::string bins = bins_head;
  for (int b = 0; b < 10; ++b) {
    const int n = b == 3 || b == 4 ? 1 : b == 5 ? 3 : b == 9 ? 7335 : 0;
    bins += fmt::format("{},{:.1f},{:.1f},{},{},{}\n", b, b / 10.0, (b + 1) / 10.0, n, n ? 0.1 * b + 0.05 : 0.0,
                        n ? 1.0 : 0.0);
  }
  const std::string flow =
      "step,count,note\n"
      "eligible_exposed_children,90,\n"
      "matched_exposed_children,80,\n"
      "unmatched_exposed_children,10,\n"
      "matched_controls_selected,267,\n"
      "matched_index_episodes_exposed,80,\n"
      "matched_index_episodes_unexposed,267,\n"
      "matched_unique_children,343,\n"
      "dual_role_children,4,\n";
  const std::string categorical =
      "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
      "sex,sex_1,treated,false,41,80,0.5125,0.01\n"
      "sex,sex_1,control,false,136,267,0.5093632958801498,0.0\n"
      "sex,sex_2,treated,false,39,80,0.4875,-0.01\n"
      "sex,sex_2,control,false,131,267,0.49063670411985016,0.0\n";
  const std::vector<StageCase> cases = {
      // Rows used less the shown bin leave 5 rows for three masked bins: each is 1 to 3.
      {"a masked count of ours is at least 1",
       {{"diagnostics/model_mtp_summary.csv", "metric,value\nrows_used_for_mtp,7340\n"},
        {"diagnostics/model_mtp_calibration_bins.csv", bins}},
       {{1, "9,0.9,1.0,***,"}}},
      // 86 of the masked matched printed as 0.512 make them 168; less the 169 eligible shown, the
      // masked unmatched child is 1. The share goes.
      {"a printed share bounds its denominator",
       {{"exports/matching_implementation.csv", implementation}},
       {{0, "Municipality-tier matched exposed,86,***,"}}},
      // The flow masks the dual-role 4. The 80 matched episodes, the fewest persons that would open
      // them again, are Table 1's treated group, shown beside each of its categories: masked in
      // the flow alone they protect nothing, and masked in every place they are still the sum of
      // the categories shown. The unique children go instead.
      {"a count shown in several places is one",
       {{"exports/matching_flow_diagram_counts.csv", flow}, {"supplemental/table1_categorical.csv", categorical}},
       {{0, "matched_index_episodes_exposed,80,"},
        {0, "matched_unique_children,***,"},
        {0, "dual_role_children,***,"},
        {1, "sex,sex_1,treated,false,41,80,"},
        {1, "sex,sex_2,treated,false,39,80,"}}},
  };
  expect_masked(cases, "release_audit_fact");
}
