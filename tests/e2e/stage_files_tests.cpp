// Each stage writes and removes only its own files, and says when it could not. Stage folders lying
// inside each other keep each other's files over reruns; the two stages never share a folder, and
// two configurations never share a release entry; a release copy that cannot be written and a
// stage folder moved away while the stage runs fail the stage, whose rerun equals a clean run;
// every path setting and every bound is refused before any stage writes, naming its key; the lock
// and the logs, the files written in place, are never written through a second name of a
// register. Each case starts from a clean run of its own, compared where it ends with a clean run
// of the demo configuration (scripts/compare_runs.sh).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "support/canaries.hpp"
#include "support/tree_snapshot.hpp"

namespace e2e {
namespace {

using Edits = std::vector<std::pair<std::string, std::string>>;

// The demo configuration with every `from` of `edits` replaced, and `extra` appended.
std::string config_text(const Edits& edits, const std::string& extra = "") {
  std::string config = read_text(E2E_DEMO_CONFIG);
  for (const auto& [from, to] : edits) {
    EXPECT_NE(config.find(from), std::string::npos) << from;
    config = replaced(config, from, to);
  }
  return config + extra;
}

// A folder that sees the shared delivery as "demo-data/", with "p.toml" the demo configuration
// changed by `edits`.
fs::path run_folder(const std::string& name, const Edits& edits = {}, const std::string& extra = "") {
  const fs::path dir = folder_with_delivery("stage_files_" + name);
  write_text(dir / "p.toml", config_text(edits, extra));
  return dir;
}

const fs::path& delivery() {
  static const fs::path dir = run_dir() / "demo-data";
  return dir;
}

// One run-all of the demo configuration, the clean run the cases end equal to.
const fs::path& clean_run() { return shared_run_all_output(); }

// The stage and release folders of `dir`'s "demo-output" hold the tables of the clean run.
void expect_equal_to_clean_run(const fs::path& dir, const std::string& what) {
  for (const char* folder : {"prematch", "analysis", "handoff"}) {
    const ProgramRun compared = run_program("bash",
                                            {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh",
                                             (clean_run() / folder).string(), (dir / "demo-output" / folder).string()},
                                            dir);
    EXPECT_EQ(compared.status, 0) << what << ": " << folder << "\n" << compared.out << compared.err;
  }
}

Json manifest_of(const fs::path& file) { return Json::parse(read_text(file)); }

const std::string kControl =
    ": path contains control characters (likely from unescaped backslashes in TOML). Use single quotes or forward "
    "slashes.\n";

}  // namespace

// Settings that validation can know are refused before any stage runs, with nothing written,
// naming the key: a run-all checks the analysis folder before its prematch stage writes.
TEST(StageFiles, RefusedBeforeAnyStageRuns) {
  struct Case {
    const char* name;
    Edits edits;
    std::vector<std::string> args;
    std::string error;  // the whole standard error, or with `part` a part of it
    std::function<void(const fs::path&)> setup = {};
    std::string extra = {};
    bool part = false;
  };
  const std::string template_path = std::string(VARNAK_SOURCE_DIR) + "/config/typst/descriptive_plots.typ";
  const std::string shared =
      " (report.output_dir = demo-output/prematch); the two stages write files of the same names "
      "(core/component_panel.arrow, "
      "run_manifest.json, the QC summary, the check table, the report) and never share a folder: choose another "
      "analysis folder\n";
  const Case cases[] = {
      {"analysis_is_the_prematch_folder",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/prematch\""}},
       {"run-all", "p.toml"},
       "invalid config for analysis.output_dir: the analysis folder demo-output/prematch is the prematch folder" +
           shared},
      {"analysis_into_the_prematch_folder",
       {},
       {"analyze", "p.toml", "--analysis-output-dir", "demo-output/prematch"},
       "invalid config for --analysis-output-dir: the analysis folder demo-output/prematch is the prematch "
       "folder" +
           shared},
      {"analysis_into_the_folder_it_reads",
       {},
       {"analyze", "p.toml", "--analysis-input-dir", "handoff", "--analysis-output-dir", "handoff"},
       "invalid config for --analysis-output-dir: the analysis folder handoff is the folder it reads the hand-off "
       "from (--analysis-input-dir = handoff); the two stages write files of the same names "
       "(core/component_panel.arrow, run_manifest.json, the QC summary, the check table, the report) and never share "
       "a folder: choose another analysis folder\n"},
      // Windows paths in double-quoted strings: a tab, a line break.
      {"tab_in_the_mfr_path",
       {{"\"demo-data/sas7bdat/MFR*.sas7bdat\"", "\"demo-data\\tsas7bdat/MFR*.sas7bdat\""}},
       {"run-all", "p.toml"},
       "invalid path for cohort.mfr.source_path" + kControl},
      {"tab_in_the_sysi_path",
       {{"\"demo-data/sas7bdat/SYSI*.sas7bdat\"", "\"demo-data\\tsas7bdat/SYSI*.sas7bdat\""}},
       {"run-all", "p.toml"},
       "invalid path for components.primary_sector.sysi_path" + kControl},
      {"line_break_in_population1",
       {{"\"demo-data/sas7bdat/POPULATION1.sas7bdat\"", "\"demo-data\\nsas7bdat/POPULATION1.sas7bdat\""}},
       {"run-all", "p.toml"},
       "invalid path for population_files.population1" + kControl},
      {"line_break_in_the_drug_lookup",
       {{"\"demo-data/sas7bdat/LAEGEMIDDEL.sas7bdat\"", "\"demo-data\\nsas7bdat/LAEGEMIDDEL.sas7bdat\""}},
       {"prematch", "p.toml"},
       "invalid path for components.hospital_drugs.lookup_path" + kControl},
      // The analysis folder inside a stage folder of another tree, the prematch folder new.
      {"analysis_inside_another_tree",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"other/prematch/an\""}},
       {"run-all", "p.toml"},
       "",
       [](const fs::path& dir) {
         write_text(dir / "other/prematch/.varnak_output", "");
         write_text(dir / "other/prematch/orchestrator.log", "[1] prematch:start\n");
       }},
      {"analysis_into_the_working_folder",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \".\""}},
       {"run-all", "p.toml"},
       "Output folder . holds input files (",
       {},
       {},
       true},
      {"release_folder_through_a_link",
       {},
       {"run-all", "p.toml"},
       "invalid config for dst_export.output_dir: must not pass through a symbolic link: demo-output/handoff\n",
       [](const fs::path& dir) {
         fs::create_directories(dir / "elsewhere");
         fs::create_directories(dir / "demo-output");
         fs::create_directory_symlink(dir / "elsewhere", dir / "demo-output/handoff");
       }},
      {"plots_onto_the_exports_folder",
       {},
       {"run-all", "p.toml"},
       "invalid config for report.typst.output_path: must name a file, not the folder exports, got 'exports'\n",
       {},
       "\n[report.typst]\nenabled = true\ntemplate_path = \"" + template_path + "\"\noutput_path = \"exports\"\n"},
      {"stitching_window_beyond_milliseconds",
       {{"scd_allow_outpatient = true", "scd_allow_outpatient = true\nstitch_window_hours = 9223372036854775807"}},
       {"run-all", "p.toml"},
       "invalid config for components.lpr.stitch_window_hours: must lie within -2562047788015 and 2562047788015 "
       "hours, got 9223372036854775807; the window is counted in milliseconds\n"},
      {"negative_match_ratio",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/analysis\"\nmatch_ratios = [-1]"}},
       {"run-all", "p.toml"},
       "invalid value: integer `-1`, expected usize; `analysis.match_ratios` cannot be negative\n",
       {},
       {},
       true},
  };
  const auto registers = canaries(delivery());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = run_folder(c.name, c.edits, c.extra);
    if (c.setup) c.setup(dir);
    const auto before = folder_snapshot(dir);
    const ProgramRun run = cli(c.args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    if (std::string(c.name) == "analysis_inside_another_tree") {
      EXPECT_EQ(run.err, "invalid config for analysis.output_dir: output folder other/prematch/an lies inside " +
                             fs::absolute(dir / "other/prematch").string() +
                             ", an output folder of another output tree; trees inside each other would write into "
                             "and release each other's files, choose a folder outside it\n");
    } else if (c.part) {
      EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, c.error);
    }
    expect_tree_kept(before, folder_snapshot(dir));  // no lock, no log, no folder
  }
  expect_canaries_kept(registers, canaries(delivery()));
}

// The analysis folder above the prematch folder, with either set of names: reruns of the analysis
// afresh never touch a file of the prematch folder (nor its release folder lying inside the
// analysis folder), write the tables of the first run, and the next run-all resumes the prematch
// stage on the untouched hand-off.
TEST(StageFiles, AnAnalysisAboveThePrematchFolderLeavesItsFilesAlone) {
  struct Layout {
    const char* name;
    std::string prematch;
    std::string analysis;
    std::string prematch_release;  // where the prematch stage's copies go, when not inside its folder
  };
  const Layout layouts[] = {
      {"custom_names", "out/an/pm", "out/an", ""},
      {"stage_names", "out/analysis/prematch", "out/analysis", "out/analysis/handoff/dst"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path dir =
        run_folder(std::string("above_") + layout.name, {{"\"demo-output/prematch\"", "\"" + layout.prematch + "\""},
                                                         {"\"demo-output/analysis\"", "\"" + layout.analysis + "\""}});
    ProgramRun run = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto prematch = tree_snapshot(dir / layout.prematch);
    const auto release = layout.prematch_release.empty() ? prematch : tree_snapshot(dir / layout.prematch_release);
    ASSERT_TRUE(prematch.contains((dir / layout.prematch / "diagnostics/qc_summary.csv").string()));
    // The analysis folder as the first run left it, to compare the reruns' tables with.
    const fs::path first = dir / "first_analysis";
    fs::copy(dir / layout.analysis, first, fs::copy_options::recursive);

    for (int rerun = 1; rerun <= 2; ++rerun) {
      SCOPED_TRACE(rerun);
      run = cli({"analyze", "p.toml", "--no-resume-stages"}, dir);
      ASSERT_EQ(run.status, 0) << run.err;
      expect_tree_kept(prematch, tree_snapshot(dir / layout.prematch));
      if (!layout.prematch_release.empty()) expect_tree_kept(release, tree_snapshot(dir / layout.prematch_release));
    }
    const ProgramRun compared = run_program(
        "bash",
        {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh", first.string(), (dir / layout.analysis).string()},
        dir);
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    // The hand-off is the prematch stage's still: a run-all resumes it (the analysis runs again,
    // as an analysis of another command does not resume a run-all's).
    run = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
  }
}

// Two configurations whose stage folders map to the same release entries ("prematch" and
// "prematch_outputs", "analysis" and "analysis_outputs" beside each other): the second is refused
// naming both, with nothing written, and the first one's release stays its own.
TEST(StageFiles, TwoConfigurationsNeverShareAReleaseEntry) {
  const fs::path dir = run_folder("shared_release", {{"\"demo-output/prematch\"", "\"out/prematch\""},
                                                     {"\"demo-output/analysis\"", "\"out/analysis\""}});
  write_text(dir / "b.toml",
             config_text({{"\"demo-output/prematch\"", "\"out/prematch_outputs\""},
                          {"\"demo-output/analysis\"", "\"out/analysis_outputs\""},
                          {"output_dir = \"handoff/dst\"", "output_dir = \"handoff/dst\"\nmin_cell_count = 3"}}));
  ProgramRun run = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // The entries' owner records deleted: a run that resumes both stages writes them again, so the
  // other configuration cannot take the entries.
  const fs::path release = dir / "out/handoff/dst";
  const std::string owners[] = {".varnak_release_entry.prematch", ".varnak_release_entry.analysis"};
  std::vector<std::string> recorded;
  for (const std::string& owner : owners) {
    recorded.push_back(read_text(release / owner));
    fs::remove(release / owner);
  }
  run = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[analysis] resumed"), std::string::npos) << run.out;
  for (std::size_t i = 0; i < std::size(owners); ++i) EXPECT_EQ(read_text(release / owners[i]), recorded[i]);
  const auto first = tree_snapshot(dir / "out/handoff/dst");
  const auto before = folder_snapshot(dir);

  run = cli({"run-all", "b.toml"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "invalid config for report.dst_export.output_dir: the release entry out/handoff/dst/ready/prematch "
            "holds the copies of " +
                fs::canonical(dir / "out/prematch").string() +
                ", a stage folder of another output tree; report.output_dir = out/prematch_outputs would put "
                "its copies in their place, and either tree would hand over the other's tables: choose "
                "another release folder, or move or remove " +
                fs::canonical(dir / "out/prematch").string() + "\n");
  expect_tree_kept(before, folder_snapshot(dir));
  run = cli({"analyze", "b.toml"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("the release entry out/handoff/dst/ready/analysis holds the copies of " +
                         fs::canonical(dir / "out/analysis").string()),
            std::string::npos)
      << run.err;

  run = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[analysis] resumed"), std::string::npos) << run.out;
  expect_tree_kept(first, tree_snapshot(dir / "out/handoff/dst"));
}

// The release folder's areas made read-only (a read-only bind mount, in a mount namespace of the
// run's own): the analysis stage cannot write a single copy and fails, its manifest "failed"; the
// next run-all runs it again, and ends equal to a clean run.
TEST(StageFiles, AReleaseCopyThatCannotBeWrittenFailsTheStage) {
  const fs::path dir = run_folder("read_only_release");
  ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path release = dir / "demo-output/handoff/dst";
  fs::create_directories(release / "ready");
  fs::create_directories(release / "review");
  const std::string mount_read_only =
      "mount --bind \"$1\" \"$1\" && mount -o remount,ro,bind \"$1\" && mount --bind \"$2\" \"$2\" && "
      "mount -o remount,ro,bind \"$2\"";
  const ProgramRun probe = run_program("unshare",
                                       {"-m", "sh", "-c", mount_read_only + " && ! touch \"$1/probe\" 2>/dev/null",
                                        "sh", (release / "ready").string(), (release / "review").string()},
                                       dir);
  if (probe.status != 0) GTEST_SKIP() << "no read-only bind mount here: " << probe.err;
  const auto prematch_copies = tree_snapshot(release / "ready/prematch");

  run = run_program("unshare",
                    {"-m", "sh", "-c", mount_read_only + " && shift 2 && exec \"$@\"", "sh",
                     (release / "ready").string(), (release / "review").string(), E2E_VARNAK_CLI, "analyze", "p.toml"},
                    dir, {{"NO_COLOR", "1"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("In-process analysis failed: the release copy of analysis/"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("could not be written to demo-output/handoff/dst/ready (I/O error: Read-only file system"),
            std::string::npos)
      << run.err;
  const Json manifest = manifest_of(dir / "demo-output/analysis/analysis_manifest.json");
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_FALSE(fs::exists(release / "ready/analysis"));
  expect_tree_kept(prematch_copies, tree_snapshot(release / "ready/prematch"));

  run = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("[analysis] done"), std::string::npos) << run.out;
  expect_equal_to_clean_run(dir, "after a read-only release folder");
}

// The analysis folder moved away, or removed, while model fitting runs: the stage fails, naming a
// table it wrote that is not there, and the next run-all runs it in full and ends equal to a
// clean run.
TEST(StageFiles, AnAnalysisFolderMovedOrRemovedWhileItRunsFailsTheStage) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved");
    const fs::path dir = run_folder(removed ? "removed_while_running" : "moved_while_running");
    const ActedRun killed = run_acting_on_log({"run-all", "p.toml"}, dir, "Fitting cost models on", [&](pid_t) {
      if (removed) {
        fs::remove_all(dir / "demo-output/analysis");
      } else {
        fs::rename(dir / "demo-output/analysis", dir / "moved_analysis");
      }
    });
    const std::string& err = killed.err;
    ASSERT_TRUE(killed.acted) << err;
    ASSERT_TRUE(WIFEXITED(killed.status)) << err;
    EXPECT_EQ(WEXITSTATUS(killed.status), 1) << err;
    EXPECT_NE(err.find("In-process analysis failed: the stage folder demo-output/analysis does not hold what the "
                       "stage wrote (its output core/"),
              std::string::npos)
        << err;
    EXPECT_EQ(manifest_of(dir / "demo-output/analysis/analysis_manifest.json")["status"], "failed");
    EXPECT_FALSE(fs::exists(dir / "demo-output/handoff/dst/ready/analysis"));  // withdrawn

    const ProgramRun run = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[analysis] done"), std::string::npos) << run.out;
    fs::remove_all(dir / "moved_analysis");
    expect_equal_to_clean_run(dir, removed ? "after the analysis folder was removed" : "after it was moved");
  }
}

// A hard link to a register planted as the lock and as each stage's log of a clean run's tree:
// the run is refused naming the file before it writes anything, and the register keeps its bytes.
TEST(StageFiles, AHardLinkToARegisterIsNeverWrittenThrough) {
  const fs::path dir = folder_with_delivery("stage_files_hard_links");
  // The clean run's tree with its times (the hand-off is judged by them).
  const ProgramRun copied = run_program("cp", {"-a", clean_run().string(), (dir / "demo-output").string()}, dir);
  ASSERT_EQ(copied.status, 0) << copied.err;
  write_text(dir / "p.toml", read_text(clean_run().parent_path() / "p.toml"));
  // A register of the run's own, on the file system of its tree (a hard link cannot leave it).
  fs::create_directories(dir / "registers");
  fs::copy_file(delivery() / "sas7bdat/POPULATION2.sas7bdat", dir / "registers/POPULATION2.sas7bdat");
  const auto register_canary = canaries(dir / "registers");
  const std::string refusal_tail =
      " is a hard link (2 names of one file): this program writes it in place and would change the other file too; "
      "remove it and run again\n";
  struct Case {
    const char* planted;
    std::vector<const char*> commands;  // those that write the file
  };
  const Case cases[] = {
      {"demo-output/.varnak.lock", {"run-all", "prematch", "analyze"}},
      {"demo-output/prematch/orchestrator.log", {"run-all", "prematch"}},
      {"demo-output/analysis/orchestrator.log", {"run-all", "analyze"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted);
    const fs::path file = dir / c.planted;
    const std::string kept = fs::exists(file) ? read_text(file) : std::string();
    fs::remove(file);
    fs::create_hard_link(dir / "registers/POPULATION2.sas7bdat", file);
    const auto before = folder_snapshot(dir);
    for (const char* command : c.commands) {
      const ProgramRun run = cli({command, "p.toml"}, dir);
      EXPECT_EQ(run.status, 1) << command;
      EXPECT_EQ(run.err, std::string(c.planted) + refusal_tail) << command;
      expect_tree_kept(before, folder_snapshot(dir));
    }
    expect_canaries_kept(register_canary, canaries(dir / "registers"));
    fs::remove(file);
    if (!kept.empty()) write_text(file, kept);
  }
}

}  // namespace e2e
