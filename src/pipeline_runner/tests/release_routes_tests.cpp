// The routes by which a release gave hidden counts back, each on a small fixture: the matching
// balance tables' SMDs beside a hidden Table 1 count, the QC summary's keys, our tables without a
// declaration, and statistics printed to more digits than a publication needs.
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "screen_support.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

// 4 of 174 matched exposed children are not resident-eligible: a small count Table 1 hides.
const std::string kCategorical =
    "variable,category,group,is_weighted,count,denominator,proportion,smd_vs_reference\n"
    "resident_eligible,yes,treated,false,170,174,0.9770114942528736,0.020651894574405666\n"
    "resident_eligible,yes,control,false,595,611,0.9738134206219312,0.0\n"
    "resident_eligible,no,treated,false,4,174,0.022988505747126436,-0.020651894574405666\n"
    "resident_eligible,no,control,false,16,611,0.026186579378068743,0.0\n"
    "sex,female,treated,false,80,174,0.45977011494252873,0.0123456789\n"
    "sex,female,control,false,290,611,0.47463175122749594,0.0\n"
    "sex,male,treated,false,94,174,0.5402298850574713,-0.0123456789\n"
    "sex,male,control,false,321,611,0.5253682487725041,0.0\n";

const std::string kLovePlot =
    "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,abs_smd_after,"
    "abs_ks_before,abs_ks_after,exceeds_smd_0_10_after\n"
    "Demographics,1,resident_eligible,Resident eligible,categorical,0.05,0.020651894574405666,0.05,"
    "0.020651894574405666,,,false\n"
    "Demographics,1,sex,Sex,categorical,0.1,0.0123456789,0.1,0.0123456789,0.2970859985785359,"
    "0.0123456789,false\n";

const std::string kBalance =
    "covariate,type,smd_before,smd_after\n"
    "resident_eligible,categorical,0.05,0.020651894574405666\n"
    "birth_year,numeric,0.3,0.012345\n";

// The region tier matched 3 pairs, a small count the tier table hides, and with it the
// municipality tier's, which the matched pairs would otherwise give it back from.
const std::string kTiers =
    "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
    "municipality,608,10.5,9.0,30.0,-40,41\n"
    "region_fallback,3,1.0,1.0,2.0,0,2\n";

const std::string kTierBalance =
    "tier,covariate,metric_type,smd_after,abs_smd_after,exceeds_smd_0_10_after\n"
    "municipality,birth_year,numeric,0.0123456,0.0123456,false\n"
    "region_fallback,birth_year,numeric,0.5,0.5,true\n";

std::string csv_of(const std::vector<std::vector<std::string>>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + r[i];
    out += '\n';
  }
  return out;
}

}  // namespace

// A largest |SMD| and KS distance of a variable with a hidden count is hidden with it, in the
// love plot and the balance tables alike; the other variables' statistics stay, at 3 decimals.
TEST(ReleaseRoutes, BalanceStatisticsGoWithAHiddenCountOfTheirVariable) {
  const fs::path out = scratch_dir("release_routes_balance");
  write_text(out / "supplemental/table1_categorical.csv", kCategorical);
  write_text(out / "exports/matching_love_plot.csv", kLovePlot);
  write_text(out / "supplemental/matching_balance.csv", kBalance);
  write_text(out / "supplemental/matching_tier_birth_date_distance.csv", kTiers);
  write_text(out / "supplemental/matching_tier_balance.csv", kTierBalance);
  const std::vector<fs::path> files = {
      out / "supplemental/table1_categorical.csv", out / "exports/matching_love_plot.csv",
      out / "supplemental/matching_balance.csv", out / "supplemental/matching_tier_birth_date_distance.csv",
      out / "supplemental/matching_tier_balance.csv"};
  const StageScreen stage(files, 5);
  const study_config::DstExportConfig config;

  struct Case {
    const char* relative;
    std::string ready;
  };
  const Case cases[] = {
      {"exports/matching_love_plot.csv",
       "domain,domain_order,covariate,covariate_label,metric_type,smd_before,smd_after,abs_smd_before,abs_smd_after,"
       "abs_ks_before,abs_ks_after,exceeds_smd_0_10_after\n"
       "Demographics,1,resident_eligible,Resident eligible,categorical,***,***,***,***,***,***,***\n"
       "Demographics,1,sex,Sex,categorical,0.1,0.012,0.1,0.012,0.297,0.012,false\n"},
      {"supplemental/matching_balance.csv",
       "covariate,type,smd_before,smd_after\n"
       "resident_eligible,categorical,***,***\n"
       "birth_year,numeric,0.3,0.012\n"},
      {"supplemental/matching_tier_balance.csv",
       "tier,covariate,metric_type,smd_after,abs_smd_after,exceeds_smd_0_10_after\n"
       "municipality,birth_year,numeric,***,***,***\n"
       "region_fallback,birth_year,numeric,***,***,***\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const ExportCheckRecord rec = classify_export_file(out / c.relative, out, config, &stage);
    EXPECT_EQ(rec.status, ExportStatus::review);
    ASSERT_FALSE(rec.reasons.empty());
    EXPECT_NE(rec.reasons.front().find("small-cell"), std::string::npos) << rec.reasons.front();
    auto masked = write_masked_ready_copy(out, out / "handoff", c.relative, 5, &stage);
    ASSERT_TRUE(masked && *masked);
    std::string name = fs::path(c.relative).parent_path().string() + "__" + fs::path(c.relative).filename().string();
    EXPECT_EQ(read_text(out / "handoff/ready" / name), c.ready);
  }

  // Alone, without the table that hides the count, nothing in them is small.
  const fs::path alone = scratch_dir("release_routes_balance_alone");
  write_text(alone / "exports/matching_love_plot.csv", kLovePlot);
  const std::vector<fs::path> only = {alone / "exports/matching_love_plot.csv"};
  const StageScreen alone_stage(only, 5);
  EXPECT_EQ(classify_export_file(only[0], alone, config, &alone_stage).status, ExportStatus::ready);
}

// Every key of the QC summary is a count of its source and file, whatever its name: an invalid
// date of 3 is hidden like 3 deaths; status rows and large counts stay.
TEST(ReleaseRoutes, QcSummaryCountsAreDeclaredPerKey) {
  const std::string qc = csv_of({{"source", "key", "value", "label"},
                                 {"dod", "status", "0", "ok"},
                                 {"dod", "total_deaths", "3", ""},
                                 {"dod", "invalid_date", "1200", ""},
                                 {"uddf", "invalid_date", "3", "uddf_2019.csv"},
                                 {"uddf", "invalid_date", "45845", "uddf_2020.csv"},
                                 {"bef_snapshot", "reference_date", "0", "2019-12-31"},
                                 {"bef_snapshot", "overlap_prev_n", "2", "bef_2019.csv"},
                                 {"bef_snapshot", "overlap_prev_pct_of_prev", "0.1", "bef_2019.csv"}});
  const auto s = screen_test::screen_csv(qc, 5, "qc_summary.csv");
  EXPECT_EQ(s.masked,
            "dod|status|0|ok\n"
            "dod|total_deaths|***|\n"
            "dod|invalid_date|1200|\n"
            "uddf|invalid_date|***|uddf_2019.csv\n"
            "uddf|invalid_date|45845|uddf_2020.csv\n"
            "bef_snapshot|reference_date|0|2019-12-31\n"
            "bef_snapshot|overlap_prev_n|***|bef_2019.csv\n"
            "bef_snapshot|overlap_prev_pct_of_prev|***|bef_2019.csv\n");
  EXPECT_EQ(s.masked_cells, 4u);
  // The general rules, which only a name like "deaths" tells a count by, left the date count.
  const auto general = screen_test::screen_csv(qc, 5, "some_summary.csv");
  EXPECT_NE(general.masked.find("uddf|invalid_date|3|"), std::string::npos);
}

// A CSV file named like one of ours whose columns no declaration names goes to review, never to
// ready; a table of another name is judged by the general rules.
TEST(ReleaseRoutes, OurTablesWithoutADeclarationGoToReview) {
  const fs::path out = scratch_dir("release_routes_undeclared");
  const std::string table = "model,subgroup,mean_observed\nlognormal,all,1234.5\n";
  write_text(out / "diagnostics/model_fit_calibration.csv", table);
  write_text(out / "diagnostics/my_notes.csv", table);
  // One of our declared names with columns it does not declare is not ours as declared.
  write_text(out / "supplemental/matching_balance.csv", "covariate,smd\nsex,0.1\n");
  const study_config::DstExportConfig config;
  const auto ours = classify_export_file(out / "diagnostics/model_fit_calibration.csv", out, config, nullptr);
  EXPECT_EQ(ours.status, ExportStatus::review);
  EXPECT_EQ(ours.reasons, std::vector<std::string>{std::string(kReasonUndeclared)});
  const auto renamed = classify_export_file(out / "supplemental/matching_balance.csv", out, config, nullptr);
  EXPECT_EQ(renamed.status, ExportStatus::review);
  EXPECT_EQ(classify_export_file(out / "diagnostics/my_notes.csv", out, config, nullptr).status, ExportStatus::ready);
}

// A ready table of ours leaves with shares, SMDs and KS distances to 3 decimals and means,
// quantiles and costs to 2; counts, labels and short numbers are written as they are. Any other
// table gets no published copy (it is copied unchanged).
TEST(ReleaseRoutes, ReadyTablesOfOursCarryPublicationPrecision) {
  const fs::path out = scratch_dir("release_routes_precision");
  const fs::path relative = "supplemental/matching_index_year_distribution.csv";
  write_text(out / relative,
             "stage,group,index_year,count,share_within_stage_group\n"
             "post_match,exposed,2019,53,0.30459770114942525\n"
             "post_match,exposed,2020,121,0.6954022988505747\n");
  const fs::path quantiles = "supplemental/matching_overlap_quantiles.csv";
  write_text(out / quantiles,
             "variable,stage,group,percentile,value,n\n"
             "maternal_age_birth,post_match,exposed,50.0,30.78488372093023,172\n"
             "maternal_age_birth,post_match,exposed,90.0,-0.001,172\n");
  const fs::path other = "diagnostics/my_notes.csv";
  write_text(out / other, "name,share\na,0.123456\n");
  for (const fs::path& f : {relative, quantiles, other}) {
    auto written = write_published_ready_copy(out, out / "handoff", f, 5);
    ASSERT_TRUE(written) << written.error().to_string();
    EXPECT_EQ(*written, f != other) << f;
  }
  EXPECT_EQ(read_text(out / "handoff/ready/supplemental__matching_index_year_distribution.csv"),
            "stage,group,index_year,count,share_within_stage_group\n"
            "post_match,exposed,2019,53,0.305\n"
            "post_match,exposed,2020,121,0.695\n");
  EXPECT_EQ(read_text(out / "handoff/ready/supplemental__matching_overlap_quantiles.csv"),
            "variable,stage,group,percentile,value,n\n"
            "maternal_age_birth,post_match,exposed,50.0,30.78,172\n"
            "maternal_age_birth,post_match,exposed,90.0,0,172\n");
  EXPECT_FALSE(fs::exists(out / "handoff/ready/diagnostics__my_notes.csv"));
}

// A ratio left empty because its count is 0 would tell the hidden 0: it is hidden with it, and a
// large group's ratio stays (at 2 decimals in the copy).
TEST(ReleaseRoutes, AnEmptyRatioIsHiddenWithItsZeroCount) {
  const std::string s2 =
      "index_year,region,eligible_exposed,matched_exposed,unmatched_exposed,matched_controls,"
      "matched_share_of_eligible,achieved_controls_per_matched_exposed\n"
      "2019,Hovedstaden,214,174,40,611,0.8130841121495327,3.5114942528735633\n"
      "2020,Sjaelland,4,0,4,0,0.0,\n";
  const auto s = screen_test::screen_csv(s2, 5, "table_s2_matching_by_index_year_region.csv");
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[1].back(), "***");
  EXPECT_EQ(s.rows[0].back(), "3.51");
  EXPECT_EQ(s.rows[0][2], "214");
  EXPECT_EQ(s.rows[0][6], "0.813");
}

// In the screening run, an undeclared table of ours with a small count goes to review only: no
// masked copy reaches ready, since nothing says what else in it gives the count back.
namespace {

// The release screening of a stage folder into "handoff/dst" beside it; the release folder.
fs::path screen_stage_folder(const fs::path& stage) {
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  EXPECT_TRUE(write_dst_export_check(config, stage));
  return stage.parent_path() / "handoff/dst";
}

}  // namespace

TEST(ReleaseRoutes, AnUndeclaredTableOfOursGetsNoMaskedCopy) {
  const fs::path stage = scratch_dir("release_routes_undeclared_run") / "prematch";
  write_text(stage / "diagnostics/population_qc.csv", "year,n\n2019,3\n2020,300\n");
  write_text(stage / "exports/my_counts.csv", "year,n\n2019,3\n2020,300\n");
  const fs::path release = screen_stage_folder(stage);
  EXPECT_FALSE(fs::exists(release / "ready/prematch/diagnostics__population_qc.csv"));
  EXPECT_TRUE(fs::exists(release / "review/prematch/diagnostics__population_qc.csv"));
  EXPECT_EQ(read_text(release / "ready/prematch/exports__my_counts.csv"), "year,n\n2019,***\n2020,300\n");
}

// A table of ours more than half of whose count cells are masked goes to review whole: its
// masked copy would show a researcher little and give a reviewer a small system to solve. Here 11
// of the outcome QC's 15 counts are masked (the zeros show).
TEST(ReleaseRoutes, ATableOfOursMaskedForTheMostPartGoesToReviewWhole) {
  const fs::path stage = scratch_dir("release_routes_sparse") / "analysis";
  write_text(stage / "diagnostics/matching_outcome_qc.csv",
             "strata_key,total_cases,matched_cases,unmatched_cases,match_rate\n"
             "sex=female|municipality=101,2,2,0,1.0\n"
             "sex=female|municipality=147,3,0,3,0.0\n"
             "sex=male|municipality=101,1,1,0,1.0\n"
             "sex=male|municipality=147,4,3,1,0.75\n"
             "all,10,6,4,0.6\n");
  const fs::path release = screen_stage_folder(stage);
  EXPECT_FALSE(fs::exists(release / "ready/analysis/diagnostics__matching_outcome_qc.csv"));
  EXPECT_TRUE(fs::exists(release / "review/analysis/diagnostics__matching_outcome_qc.csv"));
  const std::string check = read_text(stage / "diagnostics/dst_export_check.csv");
  EXPECT_NE(check.find(sparse_table_reason(11, 15)), std::string::npos) << check;
  EXPECT_EQ(check.find("Masked ready copy written"), std::string::npos) << check;
}

// A rerun over a release folder with entries of no stage in "ready" and "review" (an earlier
// version's flat copy, a file put there by hand, the entry of a stage folder no longer configured)
// leaves it as a clean run does; the other stage's copies and the folder's own other entries stay,
// and so does a folder no screening wrote.
TEST(ReleaseRoutes, EntriesOfNoStageLeaveTheReleaseAreas) {
  const fs::path run = scratch_dir("release_routes_stale");
  const fs::path stage = run / "prematch";
  const fs::path release = run / "handoff/dst";
  write_text(stage / "exports/counts.csv", "year,n\n2019,100\n2020,3\n");
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const auto below = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(release))
      out.push_back(fs::relative(e.path(), release).string());
    std::ranges::sort(out);
    return out;
  };
  const std::vector<fs::path> tree = {stage, run / "analysis"};
  ASSERT_TRUE(write_dst_export_check(config, stage));
  remove_stageless_release_entries(config, stage, tree);
  const auto clean = below();

  write_text(release / "ready/exports__persons.csv", "pnr,year\n0101011234,2019\n");
  write_text(release / "review/by_hand.csv", "year,n\n2019,1\n");
  write_text(release / "ready/old_stage/exports__counts.csv", "year,n\n2020,3\n");
  write_text(release / ".varnak_release_entry.old_stage", (run / "old_stage").string() + "\n");
  write_text(release / "review/by_hand/notes.csv", "n\n2\n");
  fs::create_directory_symlink(run / "prematch", release / "ready/prematch_link");
  ASSERT_TRUE(write_dst_export_check(config, stage));
  remove_stageless_release_entries(config, stage, tree);
  EXPECT_EQ(read_text(release / "review/by_hand/notes.csv"), "n\n2\n");
  fs::remove_all(release / "review/by_hand");
  fs::remove(release / ".varnak_release_entry.old_stage");
  EXPECT_EQ(below(), clean);
  EXPECT_TRUE(fs::exists(run / "prematch/exports/counts.csv"));  // the link's target is untouched

  // The analysis stage's copies belong to a stage folder of the tree: they stay.
  write_text(release / "ready/analysis/exports__a.csv", "year,mean\n2019,3\n");
  ASSERT_TRUE(write_dst_export_check(config, stage));
  remove_stageless_release_entries(config, stage, tree);
  EXPECT_TRUE(fs::exists(release / "ready/analysis/exports__a.csv"));
  // Once the analysis writes elsewhere, they are no configured stage's.
  remove_stageless_release_entries(config, stage, std::vector<fs::path>{stage, run / "elsewhere/results"});
  EXPECT_FALSE(fs::exists(release / "ready/analysis"));
}

namespace {

// The masked ready copies of `files` (relative to `out`) screened together, by relative path.
std::vector<std::string> masked_copies(const fs::path& out,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<fs::path> paths;
  for (const auto& [relative, text] : files) {
    write_text(out / relative, text);
    paths.push_back(out / relative);
  }
  const StageScreen stage(paths, 5);
  std::vector<std::string> copies;
  for (const auto& [relative, text] : files) {
    const std::string name = fs::path(relative).parent_path().string() + "__" + fs::path(relative).filename().string();
    auto masked = write_masked_ready_copy(out, out / "handoff", relative, 5, &stage);
    copies.push_back(masked && *masked ? read_text(out / "handoff/ready" / name) : std::string("(no masked copy)"));
  }
  return copies;
}

}  // namespace

// 150 of 167 matched exposed children have a pre-index rate; of the unmatched, 13 of 14. The one
// unmatched child without one is hidden, with the 13 beside it, and so the 150 that adds up with
// it to the 163 of the overlap quantiles. The 150 children's mean and quantiles fit every count
// near 150: they stay, as the 150 goes wherever it is repeated (the manuscript's note). The 13's
// mean would tell 13 from the counts near it: it goes. 3 of 167 exposed with a birth weight: that
// small group's mean is hidden, in Table S1 and the manuscript too.
TEST(ReleaseRoutes, LargeGroupsKeepTheirStatisticsAndRepeatsFollowTheHiddenCell) {
  const std::string continuous =
      "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
      "preindex_rate,control,false,91,6,20.455992803047916,17.35560326680365,14.2782,7.5073,27.8634,0.0\n"
      "preindex_rate,treated,false,150,17,33.221839764056305,30.239905229887803,24.0164,9.4964,58.2526,"
      "0.5177939721123818\n"
      "birth_weight,control,false,90,7,3400.5,500.25,3410.0,3100.0,3700.0,0.0\n"
      "birth_weight,treated,false,3,164,3100.333333,450.1,3050.0,3000.0,3200.0,-0.61234\n";
  const std::string s3 =
      "section,variable,category,group,statistic,value\n"
      "continuous,preindex_rate,,matched_exposed,n_non_missing,150.0\n"
      "continuous,preindex_rate,,matched_exposed,n_missing,17.0\n"
      "continuous,preindex_rate,,matched_exposed,mean,33.221839764056305\n"
      "continuous,preindex_rate,,unmatched_exposed,n_non_missing,13.0\n"
      "continuous,preindex_rate,,unmatched_exposed,n_missing,1.0\n"
      "continuous,preindex_rate,,unmatched_exposed,mean,12.5\n";
  const std::string overlap =
      "variable,stage,group,percentile,value,n\n"
      "preindex_rate,pre_match,exposed,50.0,20.25,163\n"
      "preindex_rate,post_match,exposed,50.0,24.0164,150\n"
      "preindex_rate,post_match,unexposed,50.0,14.2782,91\n";
  const std::string manuscript =
      "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
      "c,index_episodes,,167,97,,count,Post-match index-episode count\n"
      "u,preindex_rate,,33.22 (30.24),20.46 (17.36),0.5177939721123818,mean_sd,"
      "\"n_non_missing exposed=150, matched_unexposed=91\"\n"
      "u,preindex_rate,,\"24.02 [9.50, 58.25]\",\"14.28 [7.51, 27.86]\",,median_iqr,Skewed\n"
      "p,birth_weight,,3100.33 (450.10),3400.50 (500.25),0.61234,mean_sd,"
      "\"n_non_missing exposed=3, matched_unexposed=90\"\n";
  const std::string s1 =
      "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
      "variance_ratio_pre,variance_ratio_post\n"
      "preindex_rate,,continuous,20.59,24.66,0.2013,20.455992803047916,33.221839764056305,0.5177939721123818,"
      "3.316,3.036\n"
      "birth_weight,,continuous,3390.1,3200.2,-0.4,3400.5,3100.333333,-0.61234,1.1,0.8\n";
  const auto copies = masked_copies(scratch_dir("release_routes_large_groups"),
                                    {{"supplemental/table1_continuous.csv", continuous},
                                     {"supplemental/table_s3_matched_vs_unmatched_exposed.csv", s3},
                                     {"supplemental/matching_overlap_quantiles.csv", overlap},
                                     {"exports/table1_manuscript.csv", manuscript},
                                     {"supplemental/table_s1_balance_pre_post.csv", s1}});
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[0],
            "variable,group,is_weighted,n_non_missing,n_missing,mean,std_dev,median,q1,q3,smd_vs_reference\n"
            "preindex_rate,control,false,91,6,20.46,17.36,14.28,7.51,27.86,0.0\n"
            "preindex_rate,treated,false,***,***,33.22,30.24,24.02,9.5,58.25,0.518\n"
            "birth_weight,control,false,90,7,3400.5,500.25,3410.0,3100.0,3700.0,***\n"
            "birth_weight,treated,false,***,***,***,***,***,***,***,***\n");
  EXPECT_EQ(copies[2],
            "variable,stage,group,percentile,value,n\n"
            "preindex_rate,pre_match,exposed,50.0,20.25,163\n"
            "preindex_rate,post_match,exposed,50.0,24.02,***\n"
            "preindex_rate,post_match,unexposed,50.0,14.28,91\n");
  EXPECT_EQ(copies[3],
            "domain,variable,category,exposed,matched_unexposed,absolute_smd,statistic,notes\n"
            "c,index_episodes,,167,97,,count,Post-match index-episode count\n"
            "u,preindex_rate,,33.22 (30.24),20.46 (17.36),0.518,mean_sd,"
            "\"n_non_missing exposed=***, matched_unexposed=91\"\n"
            "u,preindex_rate,,\"24.02 [9.50, 58.25]\",\"14.28 [7.51, 27.86]\",,median_iqr,Skewed\n"
            "p,birth_weight,,***,3400.50 (500.25),***,mean_sd,\"n_non_missing exposed=***, matched_unexposed=90\"\n");
  EXPECT_EQ(copies[4],
            "variable,category,metric_type,control_pre,treated_pre,smd_pre,control_post,treated_post,smd_post,"
            "variance_ratio_pre,variance_ratio_post\n"
            "preindex_rate,,continuous,20.59,24.66,0.201,20.46,33.22,0.518,3.316,3.036\n"
            "birth_weight,,continuous,3390.1,3200.2,-0.4,3400.5,***,***,1.1,***\n");
}

// Counts that add up elsewhere and quotients of shown counts. No child unmatched and no ratio of 1
// hide nothing: the mean number of controls per matched child (598 / 3.44 gives 174 back) tells
// only that 0 were unmatched, which is no one. A zero is no one, so the Bayesian model's empty
// calibration bins, a BEF snapshot's 0 of another sex and a cost component's 0 rows without cost
// stay, and nothing large is hidden to keep them. A bin's observed rate over its shown rows gives
// back those with a cost and those without (7 and 1 of 8): that rate goes. The smallest and largest
// values, one row's own, go.
TEST(ReleaseRoutes, DerivedCellsGoWithTheCountsTheyGiveBack) {
  const std::string implementation = csv_of({{"metric", "count", "percentage", "value", "note"},
                                             {"Eligible exposed children", "174", "1.0", "", ""},
                                             {"Matched exposed (any ratio)", "174", "1.0", "", ""},
                                             {"Matched 1:4", "100", "0.5747", "", ""},
                                             {"Matched 1:3", "50", "0.2874", "", ""},
                                             {"Matched 1:2", "24", "0.1379", "", ""},
                                             {"Matched 1:1", "0", "0.0", "", ""},
                                             {"Unmatched exposed", "0", "0.0", "", ""},
                                             {"Total matched controls selected", "598", "", "", ""},
                                             {"Matched pairs", "598", "", "", ""},
                                             {"Mean achieved controls per exposed", "", "", "3.4367816091954024", ""},
                                             {"Median achieved controls per exposed", "", "", "4.0", ""}});
  const std::string summary = csv_of({{"metric", "value"}, {"status", "success"}, {"rows_used_for_mtp", "11814"}});
  const std::string bins =
      csv_of({{"bin_index", "lower", "upper", "count", "mean_predicted_probability", "observed_positive_rate"},
              {"0", "0.0", "0.25", "0", "0.0", "0.0"},
              {"1", "0.25", "0.5", "0", "0.0", "0.0"},
              {"2", "0.5", "0.9", "8", "0.876810276960115", "0.875"},
              {"3", "0.9", "1.0", "11806", "0.9931614385821067", "0.9927155683550737"}});
  const std::string costs =
      csv_of({{"component", "metric", "total_rows", "nonzero_rows", "zero_rows", "mean_value", "min_value", "max_value",
               "zero_share"},
              {"proxy_lmdb", "proxy_cost", "8573", "8573", "0", "2.465502157937711", "1.25", "16.25", "0.0"},
              {"hospital_drugs", "adm_price", "271", "268", "3", "13692.622583025834", "0.0", "69694.77", "0.011"}});
  // A BEF snapshot's persons by sex add up to its records: the 0 of another sex shows, and with it both sexes.
  const std::string qc = csv_of({{"source", "key", "value", "label"},
                                 {"bef_snapshot", "records", "873.0", "BEF2014.sas7bdat"},
                                 {"bef_snapshot", "sex_code_1", "437.0", "BEF2014.sas7bdat"},
                                 {"bef_snapshot", "sex_code_2", "436.0", "BEF2014.sas7bdat"},
                                 {"bef_snapshot", "sex_other", "0.0", "BEF2014.sas7bdat"},
                                 {"bef_snapshot", "records", "900.0", "BEF2015.sas7bdat"},
                                 {"bef_snapshot", "sex_code_1", "450.0", "BEF2015.sas7bdat"},
                                 {"bef_snapshot", "sex_code_2", "440.0", "BEF2015.sas7bdat"},
                                 {"bef_snapshot", "sex_other", "10.0", "BEF2015.sas7bdat"}});
  const auto copies =
      masked_copies(scratch_dir("release_routes_derived"), {{"exports/matching_implementation.csv", implementation},
                                                            {"diagnostics/model_mtp_summary.csv", summary},
                                                            {"diagnostics/model_mtp_calibration_bins.csv", bins},
                                                            {"diagnostics/cost_validation.csv", costs},
                                                            {"diagnostics/qc_summary.csv", qc}});
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[4], "(no masked copy)");
  EXPECT_EQ(copies[0], "(no masked copy)");
  EXPECT_EQ(copies[2],
            "bin_index,lower,upper,count,mean_predicted_probability,observed_positive_rate\n"
            "0,0.0,0.25,0,0.0,0.0\n1,0.25,0.5,0,0.0,0.0\n2,0.5,0.9,8,0.88,***\n3,0.9,1.0,11806,0.99,0.993\n");
  EXPECT_EQ(copies[3],
            "component,metric,total_rows,nonzero_rows,zero_rows,mean_value,min_value,max_value,zero_share\n"
            "proxy_lmdb,proxy_cost,8573,8573,0,2.47,***,***,0.0\n"
            "hospital_drugs,adm_price,271,***,***,13692.62,***,***,***\n");
}

// No person's own cost leaves. The smallest and largest values are one person-year's (or one
// pair's) own, so never released. A cost shown needs more than 5 persons with a cost behind it,
// and a "full" cohort's cost that differs from the "analysis" cohort's in 1 to 5 persons would
// tell their cost by the difference: such a row's magnitudes go, with the smallest other member
// of its family enough persons stand behind (the shares and the annual total give one member back
// from the others), and the gap tables' cells that repeat them or give them back.
TEST(ReleaseRoutes, NoPersonsOwnCostLeaves) {
  const std::string header =
      "cohort_type,year,group,component,total_cost,share_of_group,mean_cost,persons_with_cost,"
      "persons_differing_from_analysis\n";
  const std::string components = header +
                                 "full,2016,non_scd,hospital_drugs,278.84,0.0011,0.1,3,0\n"
                                 "full,2016,non_scd,lmdb,150000.5,0.6,50.1,900,0\n"
                                 "full,2016,non_scd,primary_care,99000.25,0.3989,33.2,700,0\n"
                                 "full,2021,non_scd,hospital_drugs,2974.69,0.01,0.3,40,1\n"
                                 "full,2021,non_scd,lmdb,200000.75,0.6,20.1,800,0\n"
                                 "full,2021,non_scd,primary_care,120000.5,0.39,12.2,600,0\n"
                                 "analysis,2016,non_scd,hospital_drugs,278.84,0.0011,0.1,3,\n"
                                 "analysis,2016,non_scd,lmdb,150000.5,0.6,50.1,900,\n"
                                 "analysis,2016,non_scd,primary_care,99000.25,0.3989,33.2,700,\n"
                                 "analysis,2021,non_scd,hospital_drugs,2880.6,0.01,0.3,40,\n"
                                 "analysis,2021,non_scd,lmdb,200000.75,0.6,20.1,800,\n"
                                 "analysis,2021,non_scd,primary_care,120000.5,0.39,12.2,600,\n";
  const std::string component_gap =
      "cohort_type,year,component,exposed_total,unexposed_total,diff,ratio\n"
      "full,2021,hospital_drugs,5000.5,2974.69,2025.81,1.68\n"
      "full,2021,lmdb,90000.5,200000.75,-110000.25,0.45\n"
      "analysis,2021,hospital_drugs,5000.5,2880.6,2119.9,1.74\n";
  const std::string annual_header =
      "cohort_type,year,group,persons,person_years,total_cost,mean_cost,mean_cost_per_person,median_cost,"
      "share_of_total,mean_cost_ci_low,mean_cost_ci_high,mean_cost_per_person_ci_low,mean_cost_per_person_ci_high,"
      "persons_with_cost,persons_differing_from_analysis\n";
  // 40 SCD children, 4 of them with a cost in 2014: their total, mean and median tell it.
  const std::string annual = annual_header +
                             "analysis,2014,non_scd,900,900,80000.5,88.9,88.9,10.5,0.9,,,,,700,\n"
                             "analysis,2014,scd,40,40,9000.25,225.01,225.01,0.0,0.1,,,,,4,\n"
                             "analysis,2015,non_scd,900,900,80000.5,88.9,88.9,10.5,0.8,,,,,700,\n"
                             "analysis,2015,scd,40,40,20000.25,500.01,500.01,100.0,0.2,,,,,30,\n";
  const std::string gap =
      "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n"
      "analysis,2014,total_cost,9000.25,80000.5,-71000.25,0.11\n"
      "analysis,2015,total_cost,20000.25,80000.5,-60000.25,0.25\n";
  const std::string tiers =
      "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
      "municipality,608,10.5,9.0,30.0,-40,41\n";
  const auto copies = masked_copies(scratch_dir("release_routes_own_costs"),
                                    {{"exports/descriptive_component_by_scd.csv", components},
                                     {"exports/descriptive_component_gap_by_scd.csv", component_gap},
                                     {"exports/descriptive_annual_by_scd.csv", annual},
                                     {"exports/descriptive_gap_by_scd.csv", gap},
                                     {"supplemental/matching_tier_birth_date_distance.csv", tiers}});
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(copies[0], header +
                           "full,2016,non_scd,hospital_drugs,***,***,***,***,***\n"
                           "full,2016,non_scd,lmdb,150000.5,0.6,50.1,***,***\n"
                           "full,2016,non_scd,primary_care,***,***,***,***,***\n"
                           "full,2021,non_scd,hospital_drugs,***,***,***,***,***\n"
                           "full,2021,non_scd,lmdb,200000.75,0.6,20.1,***,***\n"
                           "full,2021,non_scd,primary_care,***,***,***,***,***\n"
                           "analysis,2016,non_scd,hospital_drugs,***,***,***,***,\n"
                           "analysis,2016,non_scd,lmdb,150000.5,0.6,50.1,***,\n"
                           "analysis,2016,non_scd,primary_care,***,***,***,***,\n"
                           "analysis,2021,non_scd,hospital_drugs,2880.6,0.01,0.3,***,\n"
                           "analysis,2021,non_scd,lmdb,200000.75,0.6,20.1,***,\n"
                           "analysis,2021,non_scd,primary_care,120000.5,0.39,12.2,***,\n");
  EXPECT_EQ(copies[1],
            "cohort_type,year,component,exposed_total,unexposed_total,diff,ratio\n"
            "full,2021,hospital_drugs,5000.5,***,***,***\n"
            "full,2021,lmdb,90000.5,200000.75,-110000.25,0.45\n"
            "analysis,2021,hospital_drugs,5000.5,2880.6,2119.9,1.74\n");
  // The 2014 non-SCD costs go so that the year's total does not give the SCD costs back; their
  // median adds up with nothing and stays.
  EXPECT_EQ(copies[2], annual_header +
                           "analysis,2014,non_scd,900,***,***,***,***,10.5,***,,,,,***,\n"
                           "analysis,2014,scd,40,***,***,***,***,***,***,,,,,***,\n"
                           "analysis,2015,non_scd,900,900,80000.5,88.9,88.9,10.5,0.8,,,,,***,\n"
                           "analysis,2015,scd,40,40,20000.25,500.01,500.01,100.0,0.2,,,,,***,\n");
  EXPECT_EQ(copies[3],
            "cohort_type,year,metric,exposed_value,unexposed_value,diff,ratio\n"
            "analysis,2014,total_cost,***,***,***,***\n"
            "analysis,2015,total_cost,20000.25,80000.5,-60000.25,0.25\n");
  EXPECT_EQ(copies[4],
            "tier,n_pairs,mean_days,median_days,p90_days,min_days,max_days\n"
            "municipality,608,10.5,9.0,30.0,***,***\n");
}

// The tables of ours declared last, each on a small fixture: a small count is hidden with what
// gives it back (its unit's statistics and shares, the count its family then determines), labels
// stay, and statistics are written at publication precision.
TEST(ReleaseRoutes, EachTableOfOursIsScreenedByItsDeclaration) {
  struct Case {
    const char* file;
    std::string table;
    std::string masked;
    std::vector<std::string> reasons;
  };
  using screen_test::reason;
  const Case cases[] = {
      {"cohort_diagnostics.csv",
       csv_of({{"metric", "value"},
               {"total", "7942"},
               {"missing_severity", "3"},
               {"missing_exposure_date", "7773"},
               {"some_later_count", "0"}}),
       "total|7942\nmissing_severity|***\nmissing_exposure_date|7773\nsome_later_count|0\n",
       {reason("value")}},
      {"component_coverage.csv",
       csv_of({{"component", "metric", "expected_person_years", "observed_person_years", "coverage_rate"},
               {"lmdb", "dispenses", "11814", "8573", "0.7256644658879295"},
               {"hospital_drugs", "dispenses", "11814", "4", "0.0003385813441679364"}}),
       "lmdb|dispenses|11814|8573|0.726\nhospital_drugs|dispenses|11814|***|***\n",
       {reason("observed_person_years")}},
      // The age bands split all rows: the smallest other band goes with the small one, and the
      // overall row and the other subgroup types keep their means.
      {"model_fit_calibration.csv",
       csv_of({{"model", "subgroup_type", "subgroup", "n", "mean_observed", "mean_predicted", "mean_abs_error",
                "mean_rel_error"},
               {"tweedie p=1.2", "age_band", "0-4", "10875", "285.9155273563219", "286.2", "128.4", "1.8"},
               {"tweedie p=1.2", "age_band", "5-9", "936", "851.4262899786781", "831.5", "480.6", "3.6"},
               {"tweedie p=1.2", "age_band", "10-14", "3", "32128.92", "30000.1", "2128.9", "0.1"},
               {"tweedie p=1.2", "overall", "all", "11814", "330.7932935500255", "330.4", "157.2", "2.0"},
               {"tweedie p=1.2", "sex", "female", "5748", "331.02022964509393", "328.8", "159.3", "1.9"}}),
       "tweedie p=1.2|age_band|0-4|10875|285.92|286.2|128.4|1.8\n"
       "tweedie p=1.2|age_band|5-9|***|***|***|***|***\n"
       "tweedie p=1.2|age_band|10-14|***|***|***|***|***\n"
       "tweedie p=1.2|overall|all|11814|330.79|330.4|157.2|2.0\n"
       "tweedie p=1.2|sex|female|5748|331.02|328.8|159.3|1.9\n",
       {reason("n")}},
      {"model_fit_coefficients.csv",
       csv_of({{"model", "component", "feature", "estimate", "std_error", "z_value"},
               {"two_part", "logit", "exposed", "2.7442350516132485", "0.21600718200628685", "12.704369484961745"},
               {"two_part", "logit", "sex_other", "NaN", "", ""}}),
       "two_part|logit|exposed|2.74|0.22|12.7\ntwo_part|logit|sex_other|NaN||\n",
       {}},
      {"model_fit_cv_summary.csv",
       csv_of({{"model", "rmse", "mae", "rmsle", "r2", "deviance"},
               {"two_part", "1558.7166624550994", "174.01572711931527", "0.8700239770379309", "0.6792519919159362",
                "2449521.030511846"}}),
       "two_part|1558.72|174.02|0.87|0.68|2449521.03\n",
       {}},
      {"model_fit_tweedie_ic.csv",
       csv_of({{"model", "loglik", "aic", "bic"},
               {"tweedie p=1.5", "-49249.148569553276", "98560.29713910655", "98788.98539609043"}}),
       "tweedie p=1.5|-49249.15|98560.3|98788.99\n",
       {}},
      // The power tried names its row: written as it is.
      {"model_fit_tweedie_cv_ranking.csv",
       csv_of({{"power", "rmse", "mae", "rmsle", "r2", "deviance", "aic", "bic"},
               {"1.125", "1452.2255756353775", "3", "0.9090320881959781", "0.7196965499354834", "67724.60201124588",
                "126925.81396466587", "127154.50222164975"}}),
       "1.125|1452.23|3|0.91|0.72|67724.6|126925.81|127154.5\n",
       {}},
      {"model_fit_components.csv",
       csv_of({{"component", "source", "model", "total_rows", "rows_used", "rmse", "mae", "rmsle", "r2", "deviance"},
               {"lmdb", "observed", "two_part", "11814", "11814", "12.3456", "1.2", "0.1", "0.5", "10.0"},
               {"hospital_drugs", "observed", "two_part", "11814", "2", "99.1234", "1.2", "0.1", "0.5", "10.0"}}),
       "lmdb|observed|two_part|11814|11814|12.35|1.2|0.1|0.5|10.0\n"
       "hospital_drugs|observed|two_part|11814|***|***|***|***|***|***\n",
       {reason("rows_used")}},
      {"model_mtp_convergence.csv",
       csv_of({{"parameter", "rhat", "ess_bulk"}, {"alpha[0]", "1.4921734635425552", "2.4528403825486205"}}),
       "alpha[0]|1.49|2.45\n",
       {}},
      {"model_mtp_posterior_params.csv",
       csv_of({{"parameter", "mean", "std_dev", "q025", "q50", "q975"},
               {"alpha[1]", "1.7791942432483971", "0.7853836159726302", "0.7834101611674789", "1.5606951538817357",
                "3.327880226775865"}}),
       "alpha[1]|1.78|0.79|0.78|1.56|3.33\n",
       {}},
      {"table_s4_table1_variable_crosswalk.csv",
       csv_of({{"table1_row_label", "analysis_variable_name", "protocol_appendix_reference"},
               {"index_year", "index_year", "Appendix A.4 (Covariate Operational Table)"}}),
       "index_year|index_year|Appendix A.4 (Covariate Operational Table)\n",
       {}},
      {"bef_snapshots.csv",
       csv_of({{"filename", "reference_date", "records", "bytes"},
               {"BEF201412.sas7bdat", "2014-12-01", "873", "827392"},
               {"BEF201512.sas7bdat", "2015-12-01", "4", "3"}}),
       "BEF201412.sas7bdat|2014-12-01|873|827392\nBEF201512.sas7bdat|2015-12-01|***|3\n",
       {reason("records")}},
      // Product names are labels, whatever numbers they hold.
      {"hospital_drug_lookup.csv",
       csv_of({{"product_code", "atc", "name"}, {"812004", "B02BD02", "\"Advate, 1 (2 ml)\""}}),
       "812004|B02BD02|Advate, 1 (2 ml)\n",
       {}},
      // A file's persons and its rows beyond one per person add up to its rows: with no repeated
      // row hidden, the persons would give it back. Zeros are no one: a file without missing or
      // repeated persons shows whole.
      {"population_qc.csv",
       csv_of({{"source", "total_rows", "unique_persons", "missing_persons", "duplicate_persons", "relation_type",
                "relation_rows", "register_code", "register_rows"},
               {"Population1", "2285", "2285", "0", "0", "", "", "", ""},
               {"Population2", "4300", "4275", "10", "25", "", "", "", ""},
               {"relationstabel_pop2", "6647", "5000", "", "", "", "", "", ""},
               {"relationstabel_pop2", "6647", "5000", "", "", "Father", "2142", "", ""}}),
       "Population1|2285|2285|0|0||||\n"
       "Population2|4300|4275|10|25||||\n"
       "relationstabel_pop2|6647|5000||||||\n"
       "relationstabel_pop2|6647|5000|||Father|2142||\n",
       {}},
      // The codes split the unmapped records, whose number the QC summary shows.
      {"scd_unmapped_codes.csv",
       csv_of({{"code", "count"}, {"DZ380", "1347"}, {"TUL1", "933"}, {"DX999", "2"}, {"DQ200", "1211"}}),
       "DZ380|1347\nTUL1|***\nDX999|***\nDQ200|1211\n",
       {reason("count")}},
      {"vnds_unmapped_codes.csv", csv_of({{"code", "count"}, {"99", "120"}, {"98", "75"}}), "99|120\n98|75\n", {}},
      // The quantiles at 0 and 100 are the youngest and the oldest child's own age, however many
      // children the group has; the median of 150 has 74 below and 75 above, and stays.
      {"matching_overlap_quantiles.csv",
       csv_of({{"variable", "stage", "group", "percentile", "value", "n"},
               {"age_at_index_months", "post_match", "exposed", "0.0", "0.09856262833675565", "150"},
               {"age_at_index_months", "post_match", "exposed", "50.0", "17.806981519507186", "150"},
               {"age_at_index_months", "post_match", "exposed", "100.0", "113.3141683778234", "150"}}),
       "age_at_index_months|post_match|exposed|0.0|***|150\n"
       "age_at_index_months|post_match|exposed|50.0|17.81|150\n"
       "age_at_index_months|post_match|exposed|100.0|***|150\n",
       {quantile_reason("value", 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto s = screen_test::screen_csv(c.table, 5, c.file);
    EXPECT_EQ(s.masked, c.masked);
    EXPECT_EQ(s.reasons, c.reasons);
  }
}

// In a screening run, a declared table of ours without a small count goes to ready at
// publication precision, one with a small count to review with a masked ready copy, and an empty
// table of ours (our writer's form of a table without rows) to ready as it is.
TEST(ReleaseRoutes, DeclaredTablesOfOursReachReady) {
  const fs::path stage = scratch_dir("release_routes_declared_run") / "analysis";
  write_text(stage / "diagnostics/model_mtp_posterior_params.csv",
             "parameter,mean,std_dev,q025,q50,q975\nalpha[0],-290.61117507263407,11.249048350340058,"
             "-314.1663087750486,-286.4811538581465,-281.2116868510727\n");
  write_text(stage / "diagnostics/cohort_diagnostics.csv", "metric,value\ntotal,7942\nmissing_severity,2\n");
  write_text(stage / "diagnostics/vnds_unmapped_codes.csv", "");
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  ASSERT_TRUE(write_dst_export_check(config, stage));
  const fs::path ready = stage.parent_path() / "handoff/dst/ready/analysis";
  const fs::path review = stage.parent_path() / "handoff/dst/review/analysis";
  EXPECT_EQ(read_text(ready / "diagnostics__model_mtp_posterior_params.csv"),
            "parameter,mean,std_dev,q025,q50,q975\nalpha[0],-290.61,11.25,-314.17,-286.48,-281.21\n");
  EXPECT_FALSE(fs::exists(review / "diagnostics__model_mtp_posterior_params.csv"));
  EXPECT_EQ(read_text(ready / "diagnostics__cohort_diagnostics.csv"),
            "metric,value\ntotal,7942\nmissing_severity,***\n");
  EXPECT_TRUE(fs::exists(review / "diagnostics__cohort_diagnostics.csv"));
  EXPECT_TRUE(fs::exists(ready / "diagnostics__vnds_unmapped_codes.csv"));
  EXPECT_EQ(read_text(ready / "diagnostics__vnds_unmapped_codes.csv"), "");
  EXPECT_FALSE(fs::exists(review / "diagnostics__vnds_unmapped_codes.csv"));
}
