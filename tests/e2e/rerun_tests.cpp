// Reruns into a used output tree give what a clean run of the same delivery and configuration
// gives (scripts/compare_runs.sh: the same tables and the same file paths): after the delivery
// was regenerated or lost a file, after outputs were deleted, after a configuration that reads
// fewer files or drops a cost source, and after a run killed under a changed configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "support/tree_snapshot.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Writes the folder's own delivery "demo-data/" (replacing one there) with `seed`.
void write_delivery(const fs::path& dir, int seed) {
  fs::remove_all(dir / "demo-data");
  const ProgramRun generated = run_program(E2E_SYNTH_REGISTERS,
                                           {"--out", "demo-data", "--persons", "2000", "--formats", "sas7bdat,csv",
                                            "--seed", std::to_string(seed), "--quiet"},
                                           dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
}

// The program's outputs in `dir`: the stage folders with the release folder beside them.
constexpr const char* kOutputFolders[] = {"demo-output"};

// Moves the used outputs aside, runs `args` afresh in `dir` and compares both trees folder by
// folder; the moved copies are removed afterwards, so `dir` holds the clean run's outputs.
void expect_same_as_clean_run(const fs::path& dir, const std::vector<std::string>& args, const std::string& what) {
  for (const char* folder : kOutputFolders) {
    if (fs::exists(dir / folder)) fs::rename(dir / folder, dir / (std::string("used-") + folder));
  }
  const ProgramRun clean = cli(args, dir);
  ASSERT_EQ(clean.status, 0) << what << "\n" << clean.err;
  for (const char* folder : kOutputFolders) {
    const fs::path used = dir / (std::string("used-") + folder);
    ASSERT_TRUE(fs::exists(used)) << what << ": " << folder;
    const ProgramRun compared = run_program(
        "bash", {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh", used.string(), (dir / folder).string()},
        dir);
    EXPECT_EQ(compared.status, 0) << what << ": " << folder << "\n" << compared.out << compared.err;
    fs::remove_all(used);
  }
}

// The one file named `name` under `root`, as a path relative to `dir`.
fs::path find_output(const fs::path& root, const std::string& name) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() == name) return e.path();
  }
  ADD_FAILURE() << name << " not found under " << root;
  return root / name;
}

TEST(RerunEndToEnd, AChangedDeliveryIsReadAgainByTheStepsThatReadIt) {
  const fs::path dir = scratch_dir("rerun_delivery");
  write_delivery(dir, 17);
  const std::vector<std::string> run_all = {"run-all", E2E_DEMO_CONFIG};
  ProgramRun run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;

  // Unchanged: both stages resume.
  run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("[prematch] resumed"));
  EXPECT_THAT(run.out, HasSubstr("[analysis] resumed"));

  // The delivery written again with another seed.
  write_delivery(dir, 18);
  run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("resumed")));
  EXPECT_THAT(run.err, HasSubstr("Running cohort_base step again: its input files changed since it completed."));
  expect_same_as_clean_run(dir, run_all, "another seed");

  // One prescription year file gone, with stage resume on and then off (step resume alone).
  fs::remove(dir / "demo-data/sas7bdat/LMDB2019.sas7bdat");
  run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, Not(HasSubstr("[prematch] resumed")));
  expect_same_as_clean_run(dir, run_all, "one LMDB file deleted");

  const std::vector<std::string> no_stage_resume = {"run-all", E2E_DEMO_CONFIG, "--no-resume-stages"};
  fs::remove(dir / "demo-data/sas7bdat/LMDB2020.sas7bdat");
  run = cli(no_stage_resume, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_same_as_clean_run(dir, no_stage_resume, "one LMDB file deleted, no stage resume");
}

TEST(RerunEndToEnd, ADeletedOutputIsWrittenAgain) {
  const fs::path dir = scratch_dir("rerun_missing");
  write_delivery(dir, 17);
  const std::vector<std::string> run_all = {"run-all", E2E_DEMO_CONFIG};
  ProgramRun run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path prematch = dir / "demo-output/prematch";
  const fs::path analysis = dir / "demo-output/analysis";
  const std::vector<fs::path> deleted = {
      find_output(prematch, "lmdb_usage.arrow"), find_output(prematch, "lpr_unified_contacts.arrow"),
      find_output(prematch, "qc_summary.csv"), find_output(analysis, "analysis_dataset.arrow"),
      find_output(analysis, "descriptive_annual_by_scd.csv")};
  for (const fs::path& file : deleted) {
    ASSERT_TRUE(fs::remove(file)) << file;
    run = cli(run_all, dir);
    ASSERT_EQ(run.status, 0) << file << "\n" << run.err;
    EXPECT_TRUE(fs::is_regular_file(file)) << file;
  }
  expect_same_as_clean_run(dir, run_all, "outputs deleted one by one");
}

// The demo configuration with the BEF snapshots of 2019 only, written into `dir`.
fs::path one_snapshot_config(const fs::path& dir) {
  const fs::path path = dir / "one_snapshot.toml";
  write_text(path, e2e::demo_config_with({{"source_path = \"demo-data/sas7bdat/BEF*.sas7bdat\"",
                                           "source_path = \"demo-data/sas7bdat/BEF20191231.sas7bdat\""}}));
  return path;
}

TEST(RerunEndToEnd, AConfigurationReadingFewerFilesLeavesNoTableOfTheEarlierOne) {
  const fs::path dir = scratch_dir("rerun_fewer_files");
  write_delivery(dir, 17);
  ASSERT_TRUE(fs::exists(dir / "demo-data/sas7bdat/BEF20191231.sas7bdat"));
  const std::string one = one_snapshot_config(dir).string();
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(fs::exists(find_output(dir / "demo-output/prematch", "bef_snapshots.csv")));

  run = cli({"prematch", one}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_same_as_clean_run(dir, {"prematch", one}, "one BEF snapshot after all eight");
}

// The demo configuration without its [components.hospital_drugs] section, written into `dir`.
fs::path no_hospital_drugs_config(const fs::path& dir) {
  std::string text = read_text(E2E_DEMO_CONFIG);
  const auto at = text.find("[components.hospital_drugs]\n");
  const auto end = at == std::string::npos ? at : text.find("\n\n", at);
  EXPECT_NE(end, std::string::npos);
  if (end != std::string::npos) text.erase(at, end + 2 - at);
  const fs::path path = dir / "no_hospital_drugs.toml";
  write_text(path, text);
  return path;
}

TEST(RerunEndToEnd, ACostSourceDroppedFromTheConfigurationLeavesNoTableOfItsOwn) {
  const fs::path dir = scratch_dir("rerun_dropped_source");
  write_delivery(dir, 17);
  const std::string without = no_hospital_drugs_config(dir).string();
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path usage = find_output(dir / "demo-output/prematch", "hospital_drugs_usage.arrow");

  run = cli({"prematch", without}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(usage));
  expect_same_as_clean_run(dir, {"prematch", without}, "hospital drugs dropped after a run with them");
}

TEST(RerunEndToEnd, ARunKilledUnderAChangedConfigurationIsFinishedByTheNextRun) {
  const fs::path dir = scratch_dir("rerun_killed");
  write_delivery(dir, 17);
  const std::string one = one_snapshot_config(dir).string();
  ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(kill_when_logged({"run-all", one}, dir, "step{step=hospital_drugs}"));
  run = cli({"run-all", one}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_same_as_clean_run(dir, {"run-all", one}, "killed under a changed configuration");
}

TEST(RerunEndToEnd, AFailedAnalysisLeavesNoReleaseCopyOfAnOlderOne) {
  const fs::path dir = scratch_dir("rerun_failed_analysis");
  write_delivery(dir, 17);
  ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path ready = dir / "demo-output/handoff/dst/ready";
  ASSERT_TRUE(fs::exists(ready / "analysis"));
  ASSERT_TRUE(fs::exists(ready / "prematch"));

  run = cli({"run-all", E2E_DEMO_CONFIG, "--no-resume-stages", "--analysis-arg=--match-ratios", "--analysis-arg=bogus"},
            dir);
  EXPECT_NE(run.status, 0);
  EXPECT_FALSE(fs::exists(ready / "analysis"));
  EXPECT_FALSE(fs::exists(dir / "demo-output/handoff/dst/review/analysis"));
  EXPECT_FALSE(fs::is_empty(ready / "prematch"));  // the prematch stage's current copies stay
  EXPECT_THAT(run.err, HasSubstr("Removed this stage's earlier release copies"));
}

// A file put at the top of the release areas by hand (or an earlier version's flat copy) is no
// stage's: the next run removes it, so ready/ holds what a clean run releases, not a per-person
// table that nobody screened. A folder there that no screening wrote (a completed stage folder of
// another configuration, a user's folder) is another matter: a prematch rerun removes nothing of
// it, and says so.
TEST(RerunEndToEnd, AnEntryOfNoStageInTheReleaseAreasIsGoneAfterTheNextRun) {
  const fs::path dir = scratch_dir("rerun_planted_release_entry");
  write_delivery(dir, 19);
  const std::vector<std::string> run_all = {"run-all", E2E_DEMO_CONFIG};
  ProgramRun run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path release = dir / "demo-output/handoff/dst";
  write_text(release / "ready/cohort_table.csv", "pnr,birth_date\n0101010101,2010-01-01\n");
  write_text(release / "ready/exports__table1_manuscript.csv", "variable,exposed\nsex,3\n");
  fs::create_directories(release / "review/old_stage");
  write_text(release / "review/old_stage/notes.csv", "n\n2\n");
  // A completed analysis stage folder of another configuration, with its lock and release folder.
  const fs::path foreign = release / "ready/x";
  for (const char* file : {".varnak_output", "analysis_manifest.json", "core/analysis_dataset.arrow",
                           "exports/table1_manuscript.csv", "handoff/dst/ready/exports__table1_manuscript.csv"}) {
    write_text(foreign / file, std::string("kept: ") + file + "\n");
  }
  const auto kept = tree_snapshot(release / "ready/x");
  const auto kept_review = tree_snapshot(release / "review/old_stage");

  run = cli({"prematch", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(release / "ready/cohort_table.csv"));
  EXPECT_FALSE(fs::exists(release / "ready/exports__table1_manuscript.csv"));
  expect_tree_kept(kept, tree_snapshot(release / "ready/x"));
  expect_tree_kept(kept_review, tree_snapshot(release / "review/old_stage"));
  EXPECT_THAT(run.err, HasSubstr("Release folder entry left in place: demo-output/handoff/dst/ready/x (it is a stage "
                                 "or output folder)"));
  EXPECT_THAT(run.err, HasSubstr("Release folder entry left in place: demo-output/handoff/dst/review/old_stage (no "
                                 "screening wrote it: it has no owner record)"));
  fs::remove_all(release / "ready/x");
  fs::remove_all(release / "review/old_stage");
  expect_same_as_clean_run(dir, run_all, "planted release entries");
}

}  // namespace
}  // namespace e2e
