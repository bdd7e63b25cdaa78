#include "pipeline_runner/release/disclosure_check.hpp"

#include "hostile_fixtures.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

const std::string kHeader = "file,status,blocked_reason,masked_cells,output_file,audited_ranges,small_cell_threshold\n";

fs::path report_of(const fs::path& stage) { return stage / "diagnostics" / "disclosure_report.csv"; }

// A stage folder with one table of the counts 3 and 1, and a configuration whose threshold is 2.
study_config::PipelineConfig counts_stage(const fs::path& stage) {
  write_text(stage / "core/counts.csv", "year,n\n2019,3\n2020,1\n");
  study_config::PipelineConfig config;
  config.analysis = study_config::analysis_config_default();
  config.analysis->disclosure_min_cell = 2;
  return config;
}

}  // namespace

TEST(DisclosureCheck, VerdictPerTable) {
  const fs::path stage = scratch_dir("disclosure_verdicts") / "out";
  write_text(stage / "core/a.csv", "person_id,year,n\n1,2019,3\n");
  write_text(stage / "core/b.csv", "PNR,cpr,year\n");
  write_text(stage / "core/dup.csv", "pnr,year,pnr\n");
  write_text(stage / "diagnostics/counts.csv", "year,n\n2019,3\n2020,12\n");
  // The release screening's check table never leaves the server: the report does not list it.
  write_text(stage / "diagnostics/dst_export_check.csv", "path,size_bytes\n__summary__,\n");
  write_text(stage / "diagnostics/ragged.csv", "year,n\n2019,3,0\n");
  write_text(stage / "exports/A.csv", "year\n2019\n");
  write_text(stage / "exports/Data.CSV", "year,n\n2019,10\n");
  write_text(stage / "exports/a.csv", "year\n2019\n");
  write_text(stage / "exports/bad.csv", "year,n\n2019,\xff\n");
  write_text(stage / "exports/data.csv.bak", "pnr\n1\n");
  write_text(stage / "exports/late.csv", hostile::small_cell_after(6000));
  // Each masked copy's changed cell counts: the count, the share beside it, the share record.
  write_text(stage / "exports/long.csv",
             "variable,group,statistic,value,pct\nsex,treated,proportion,0.06,\nsex,treated,count,2,6.2\n"
             "sex,control,count,30,50\n");
  write_text(stage / "exports/refs.csv", "year,ref,personnummer\n2019,0101801234,310590-1234\n");
  write_text(stage / "exports/quoted.csv", "year,n\n2019,\"3,0\"\n");
  write_text(stage / "exports/semi.csv", "year;n;mean\n2019;3,0;1,5\n2020;7;2,5\n");
  write_text(stage / "exports/semi_ids.csv", "pnr;year\n1;2019\n");
  write_text(stage / "handoff/dst/ready/in_release.csv", "pnr\n1\n");
  write_text(stage.parent_path() / "outside.csv", "pnr\n1\n");
  fs::create_symlink(stage.parent_path() / "outside.csv", stage / "exports/link.csv");
  fs::create_directory_symlink(stage.parent_path(), stage / "exports/dirlink");
  hostile::make_fifo(stage / "exports/x.csv");

  const study_config::PipelineConfig config;
  auto r = write_disclosure_report(config, stage, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(read_text(report_of(stage)),
            kHeader +
                "core/a.csv,blocked_individual_level,person_id,0,,,5\n"
                "core/b.csv,blocked_individual_level,\"PNR,cpr\",0,,,5\n"
                "core/dup.csv,blocked_individual_level,\"pnr,pnr\",0,,,5\n"
                "diagnostics/counts.csv,exported_masked,,1,,,5\n"
                "diagnostics/ragged.csv,blocked_unreadable,\"the record on line 2 has 3 fields, the header row has "
                "2\",0,,,5\n"
                "exports/A.csv,exported,,0,,,5\n"
                "exports/Data.CSV,exported,,0,,,5\n"
                "exports/a.csv,exported,,0,,,5\n"
                "exports/bad.csv,blocked_unreadable,invalid UTF-8 in field 2 of the record on line 2,0,,,5\n"
                "exports/late.csv,exported_masked,,1,,,5\n"
                "exports/long.csv,exported_masked,,3,,,5\n"
                "exports/quoted.csv,exported_masked,,1,,,5\n"
                "exports/refs.csv,blocked_individual_level,\"ref,personnummer\",0,,,5\n"
                "exports/semi.csv,exported_masked,,1,,,5\n"
                "exports/semi_ids.csv,blocked_individual_level,pnr,0,,,5\n"
                "exports/x.csv,blocked_unreadable,not a regular file,0,,,5\n");

  // The next run's report never lists the earlier report.
  const std::string first = read_text(report_of(stage));
  ASSERT_TRUE(write_disclosure_report(config, stage, std::nullopt));
  EXPECT_EQ(read_text(report_of(stage)), first);
}

// A stage folder of another run inside this one (the prematch folder below the analysis folder)
// is judged by its own run: its tables are not this stage's.
TEST(DisclosureCheck, AnotherStagesFolderInsideIsLeftToItsRun) {
  const fs::path stage = scratch_dir("disclosure_nested") / "analysis";
  write_text(stage / "diagnostics/counts.csv", "year,n\n2019,3\n");
  write_text(stage / "prematch/diagnostics/qc.csv", "year,n\n2019,2\n");
  write_text(stage / "prematch/prematch_manifest.json", "{}");
  const auto rows = disclosure_report_rows(stage, stage / "handoff/dst", 5);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().file, "diagnostics/counts.csv");
}

TEST(DisclosureCheck, SettingsFromTheConfiguration) {
  const fs::path stage = scratch_dir("disclosure_settings") / "prematch";
  study_config::PipelineConfig config = counts_stage(stage);
  ASSERT_TRUE(write_disclosure_report(config, stage, std::nullopt));
  EXPECT_EQ(read_text(report_of(stage)), kHeader + "core/counts.csv,exported_masked,,1,,,2\n");

  // Switched off: nothing read, and the earlier report goes, so that it is not read as this run's.
  config.analysis->run_disclosure_check = false;
  write_text(stage / "core/ragged.csv", "a\n1,2\n");
  ASSERT_TRUE(write_disclosure_report(config, stage, std::nullopt));
  EXPECT_FALSE(fs::exists(report_of(stage)));
  fs::remove(stage / "core/ragged.csv");

  config.analysis->run_disclosure_check = true;
  config.report.dst_export.output_dir = "a/../b";
  auto bad = write_disclosure_report(config, stage, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid config for dst_export.output_dir: must not be absolute and must not contain '..'");

  // No tables: an empty report of zero bytes.
  const fs::path empty = scratch_dir("disclosure_empty");
  write_text(empty / "core/cohort.arrow", "x");
  ASSERT_TRUE(write_disclosure_report(study_config::PipelineConfig{}, empty, std::nullopt));
  EXPECT_EQ(read_text(report_of(empty)), "");
}

TEST(DisclosureCheck, SettingsTheStageRanWith) {
  // The stage's engine settings hold the forwarded engine arguments; they overrule the
  // configuration's own keys.
  const fs::path stage = scratch_dir("disclosure_stage_settings") / "analysis";
  study_config::PipelineConfig config = counts_stage(stage);
  analysis_core::AnalysisSettings settings;
  settings.disclosure_min_cell = 4;
  ASSERT_TRUE(write_disclosure_report(config, stage, settings));
  EXPECT_EQ(read_text(report_of(stage)), kHeader + "core/counts.csv,exported_masked,,2,,,4\n");

  // Switched off by the stage although the configuration has it on: the earlier report goes.
  settings.run_disclosure_check = false;
  ASSERT_TRUE(write_disclosure_report(config, stage, settings));
  EXPECT_FALSE(fs::exists(report_of(stage)));

  // The configuration alone: its own threshold.
  ASSERT_TRUE(write_disclosure_report(config, stage, std::nullopt));
  EXPECT_NE(read_text(report_of(stage)).find("core/counts.csv,exported_masked,,1,,,2\n"), std::string::npos);

  // A configuration the engine refuses fails the check only when the stage has no settings.
  config.analysis->match_caliper_days = -1;
  ASSERT_TRUE(write_disclosure_report(config, stage, settings));
  auto refused = write_disclosure_report(config, stage, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("must not be negative"), std::string::npos);
}
