// The output folder is the program's own. Runs pointed at the registers, at a folder above them,
// at a user's folder or at an empty setting are refused before anything is written; text with a
// person number and register files among the outputs never reach the release folder; an
// absolute output folder renders the plots; a stop signal during model fitting ends the analysis
// at once, with no table written after it, and a second signal of either kind ends the process.
// Registers and users' files are checked by size, modification time and SHA-256.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "support/canaries.hpp"
#include "support/tree_snapshot.hpp"

namespace e2e {
namespace {

using Edits = std::vector<std::pair<std::string, std::string>>;

// A folder that sees the shared delivery as "demo-data/", with the demo configuration changed by
// `edits` (each text replaced everywhere) in "p.toml".
fs::path run_folder(const std::string& name, const Edits& edits = {}, const std::string& extra = "") {
  const fs::path dir = folder_with_delivery("output_folder_" + name);
  std::string config = read_text(E2E_DEMO_CONFIG);
  for (const auto& [from, to] : edits) {
    EXPECT_NE(config.find(from), std::string::npos) << from;
    config = replaced(config, from, to);
  }
  write_text(dir / "p.toml", config + extra);
  return dir;
}

const fs::path& delivery() {
  static const fs::path dir = run_dir() / "demo-data";
  return dir;
}

// A user's folder as users have them: an earlier release they keep, files waiting for review, a
// temporary file of another program in a subfolder, and their own log.
void make_users_folder(const fs::path& user) {
  write_text(user / "handoff/dst/ready/previous_release.csv", "year,n\n2018,40\n");
  write_text(user / "handoff/dst/review/pending.csv", "year,n\n2018,2\n");
  write_text(user / "notes/thesis.tmp.999999.1", "chapter 3, unsaved\n");
  write_text(user / "orchestrator.log", "my own notes\n");
}

}  // namespace

// Plots switched on with a template of no consequence: settings are refused before it is read.
const std::string kPlots = "\n[report.typst]\nenabled = true\ntemplate_path = \"plots.typ\"\n";

TEST(OutputFolder, RefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    Edits edits;
    std::vector<std::string> args;
    std::string error;
    std::function<void(const fs::path&)> setup = {};
    std::string extra = {};  // appended to the configuration
  };
  const std::string own = "; choose a folder of its own\n";
  const std::string foreign = "; choose a new or empty folder, or one an earlier run of this program wrote\n";
  const Case cases[] = {
      {"register_folder",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"demo-data/sas7bdat\""}},
       {"prematch", "p.toml"},
       "Output folder demo-data/sas7bdat holds input files (demo-data/sas7bdat/POPULATION1.sas7bdat)" + own},
      {"analysis_into_registers",
       {},
       {"analyze", "p.toml", "--analysis-output-dir", "demo-data/csv"},
       "Output folder demo-data/csv holds input files (demo-data/csv/public_population_counts.csv)" + own},
      {"above_registers",
       {{"demo-data/", "proj/registers/"}, {"output_dir = \"demo-output/prematch\"", "output_dir = \"proj\""}},
       {"run-all", "p.toml"},
       "Output folder proj holds input files (proj/registers/sas7bdat/POPULATION1.sas7bdat)" + own,
       [](const fs::path& dir) {
         fs::create_directories(dir / "proj");
         fs::create_directory_symlink(delivery(), dir / "proj/registers");
       }},
      {"users_folder",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"user\""}},
       {"prematch", "p.toml"},
       "Output folder user holds files this program did not write (user/handoff/dst/ready/previous_release.csv)" +
           foreign,
       [](const fs::path& dir) { make_users_folder(dir / "user"); }},
      {"users_release_folder",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"user/prematch\""}},
       {"prematch", "p.toml"},
       "Output folder user/handoff/dst holds files this program did not write "
       "(user/handoff/dst/ready/previous_release.csv)" +
           foreign,
       [](const fs::path& dir) { make_users_folder(dir / "user"); }},
      {"empty_setting",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"\""}},
       {"prematch", "p.toml"},
       "invalid config for report.output_dir: must not be empty; name the folder for this stage's outputs\n"},
      // Refused before the prematch stage of a run-all, not only when the analysis ranks.
      {"deviance_metric",
       {},
       {"run-all", "p.toml"},
       "invalid config for models.model_selection_metric: \"deviance\" does not compare across models (each "
       "Tweedie power has its own deviance, the two-part and lognormal rows hold the mean squared error); use "
       "\"rmse\", \"mae\", \"rmsle\" or \"r2\"\n",
       {},
       "\n[models]\nmodel_selection_source = \"cv\"\nmodel_selection_metric = \"deviance\"\n"},
      // The plot PDF is written nowhere but inside its stage folder: not onto a register file, not
      // above the output tree.
      {"plots_onto_a_register_file",
       {},
       {"run-all", "p.toml"},
       "invalid config for report.typst.output_path: '../../demo-data/sas7bdat/LMDB2016.sas7bdat' lies inside the "
       "register folder demo-data/sas7bdat; the program writes nothing into the delivery, name a file inside the "
       "stage folder\n",
       {},
       kPlots + "output_path = \"../../demo-data/sas7bdat/LMDB2016.sas7bdat\"\n"},
      {"plots_above_the_tree",
       {},
       {"run-all", "p.toml"},
       "invalid config for report.typst.output_path: must name a file inside the stage folder demo-output/prematch, "
       "got '../../plots.pdf'\n",
       {},
       kPlots + "output_path = \"../../plots.pdf\"\n"},
      // Counts that allocate by their value are bounded.
      {"bootstrap_beyond_memory",
       {},
       {"run-all", "p.toml"},
       "invalid config for report.descriptive_bootstrap.iterations: must be at most 100000, got 100000000000; every "
       "table group keeps one mean per resample\n",
       {},
       "\n[report.descriptive_bootstrap]\niterations = 100000000000\n"},
      // Settings that can never work, named by their key before the prematch stage.
      {"one_fold",
       {},
       {"run-all", "p.toml"},
       "invalid config for models.cv_folds: must be at least 2, got 0; cross-validation fits each model on all folds "
       "but one\n",
       {},
       "\n[models]\ncv_folds = 0\n"},
      {"data_years_reversed",
       {{"data_start_year = 2014", "data_start_year = 2030"}},
       {"run-all", "p.toml"},
       "invalid config for study.data_start_year: 2030 is after study.data_end_year (2021); no year of data would "
       "be read\n"},
      {"no_match_ratio",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/analysis\"\nmatch_ratios = [0]"}},
       {"run-all", "p.toml"},
       "invalid config for analysis.match_ratios: the first ratio must be at least 1, got [0]\n"},
      {"plots_without_their_tables",
       {{"formats = [\"csv\", \"md\"]", "formats = [\"md\"]"}},
       {"run-all", "p.toml"},
       "invalid config for report.formats: the Typst plots of report.typst read the descriptive tables, which are "
       "written only with \"csv\" among the formats; add \"csv\" to report.formats, or name the tables in "
       "report.typst.inputs (annual, components, agebands)\n",
       {},
       "\n" + read_text(fs::path(VARNAK_SOURCE_DIR) / "config/demo_plots.toml")},
      {"inpatient_only_without_contact_types",
       {{"scd_allow_outpatient = true", "scd_allow_outpatient = false"}},
       {"run-all", "p.toml"},
       "invalid config for components.lpr.scd_inpatient_contact_types: inpatient-only SCD classification requires "
       "non-empty scd_inpatient_contact_types (or set scd_allow_outpatient=true)\n"},
      // No stage folder in a release folder of the run, whose ready/ and review/ the screening
      // empties and hands over, and no folder nor name beyond the system's limits.
      {"analysis_in_ready",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/handoff/dst/ready/x\""}},
       {"run-all", "p.toml"},
       "invalid config for analysis.output_dir: the stage folder demo-output/handoff/dst/ready/x lies inside the "
       "release folder demo-output/handoff/dst (report.dst_export.output_dir of the stage folder "
       "demo-output/prematch), "
       "whose ready/ and review/ the release screening empties and hands over: choose a folder outside it\n"},
      {"prematch_in_review",
       {{"\"demo-output/prematch\"", "\"demo-output/handoff/dst/review/x\""}},
       {"prematch", "p.toml"},
       "invalid config for report.output_dir: the stage folder demo-output/handoff/dst/review/x lies inside the "
       "release folder demo-output/handoff/dst (report.dst_export.output_dir of the stage folder "
       "demo-output/analysis), "
       "whose ready/ and review/ the release screening empties and hands over: choose a folder outside it\n"},
      {"analysis_is_the_release_folder",
       {},
       {"analyze", "p.toml", "--analysis-output-dir", "demo-output/handoff/dst"},
       "invalid config for --analysis-output-dir: the stage folder demo-output/handoff/dst is the release folder "
       "demo-output/handoff/dst (report.dst_export.output_dir of the stage folder demo-output/prematch), whose ready/ "
       "and review/ the release screening empties and hands over: choose a folder outside it\n"},
      {"analysis_name_beyond_the_limit",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/" + std::string(300, 'a') + "\""}},
       {"run-all", "p.toml"},
       "invalid config for analysis.output_dir: demo-output/" + std::string(300, 'a') +
           " has a name of 300 bytes; the file system allows at most 255 bytes for a file or folder name: choose a "
           "shorter name\n"},
      // Settings met only by a step or a report otherwise, after a stage wrote its files: the
      // release folder's setting is checked with the export off too.
      {"release_folder_blank_with_the_export_off",
       {{"enabled = true\noutput_dir = \"handoff/dst\"", "enabled = false\noutput_dir = \" \""}},
       {"run-all", "p.toml"},
       "invalid config for dst_export.output_dir: must be a non-empty relative path inside output_dir\n"},
      {"unknown_universe_label",
       {{"universe_mode = \"population1\"", "universe_populations = [\"pop1\", \"popX\"]"}},
       {"run-all", "p.toml"},
       "invalid config for population_files.universe_populations: unknown universe population labels: popX\n"},
      {"unknown_table1_column",
       {},
       {"run-all", "p.toml"},
       "invalid config for analysis.table1.categorical_columns: unknown Table 1 categorical column 'shoe_size'\n",
       {},
       "\n[analysis.table1]\ncategorical_columns = [\"sex\", \"shoe_size\"]\n"},
      {"release_owner_record_a_folder",
       {},
       {"run-all", "p.toml"},
       "invalid config for report.dst_export.output_dir: the release entry's owner record "
       "demo-output/handoff/dst/.varnak_release_entry.prematch is a folder, not the file the screening writes; nothing "
       "was removed: remove it and run again\n",
       [](const fs::path& dir) {
         write_text(dir / "demo-output/handoff/dst/.varnak_output", "");
         fs::create_directories(dir / "demo-output/handoff/dst/.varnak_release_entry.prematch");
       }},
      // A line break in a folder would be read as a list separator: "out;x" is no folder anyone
      // configured.
      {"newline_in_the_analysis_folder",
       {{"output_dir = \"demo-output/analysis\"", "output_dir = \"demo-output/analysis\\nx\""}},
       {"run-all", "p.toml"},
       "invalid path for analysis.output_dir: path contains control characters (likely from unescaped backslashes in "
       "TOML). Use single quotes or forward slashes.\n"},
  };
  const auto registers = canaries(delivery());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = run_folder(c.name, c.edits, c.extra);
    if (c.setup) c.setup(dir);
    const auto before = folder_snapshot(dir);
    const auto users = fs::exists(dir / "user") ? canaries(dir / "user") : std::map<std::string, Canary>{};
    const ProgramRun run = cli(c.args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
    expect_tree_kept(before, folder_snapshot(dir));  // no lock, no log, no folder
    if (!users.empty()) expect_canaries_kept(users, canaries(dir / "user"));
  }
  expect_canaries_kept(registers, canaries(delivery()));
}

// A run whose stage folder is new inside a user's folder leaves every file of the user's alone:
// the cleanup of temporary files keeps to its own names in its own folders, and the user's log is
// not appended to.
TEST(OutputFolder, AUsersFilesBesideANewStageFolderAreUntouched) {
  const fs::path dir =
      run_folder("users_files_kept", {{"output_dir = \"demo-output/prematch\"", "output_dir = \"user/prematch\""},
                                      {"output_dir = \"handoff/dst\"", "output_dir = \"release\""}});
  make_users_folder(dir / "user");
  const auto users = canaries(dir / "user");
  const auto registers = canaries(delivery());
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_canaries_kept(users, canaries(dir / "user"));
  expect_canaries_kept(registers, canaries(delivery()));
  EXPECT_TRUE(fs::exists(dir / "user/prematch/core/cohort_base.arrow"));
  EXPECT_TRUE(fs::exists(dir / "user/prematch/orchestrator.log"));
  EXPECT_TRUE(fs::exists(dir / "user/release/ready"));
}

// An earlier run's folder, absolute, into which a user put notes naming a person and a copy of a
// register: the analysis with the demo's plot configuration renders the PDF and keeps both files
// out of the release folder, unchanged.
TEST(OutputFolder, AbsoluteFolderRendersPlotsAndBlocksNotesAndRegisterFiles) {
  const fs::path dir =
      run_folder("absolute", {}, "\n" + read_text(fs::path(VARNAK_SOURCE_DIR) / "config/demo_plots.toml"));
  fs::create_directories(dir / "config/typst");
  fs::copy_file(fs::path(VARNAK_SOURCE_DIR) / "config/typst/descriptive_plots.typ",
                dir / "config/typst/descriptive_plots.typ");
  const fs::path out = fs::absolute(dir / "abs/analysis");
  ASSERT_TRUE(out.is_absolute());
  write_text(out / ".varnak_output", "an earlier run's folder\n");
  write_text(out / "exports/patient_notes.txt",
             "Notes on the cohort\nCall Anne Hansen, 010180-1234, about her visits\n");
  fs::copy_file(delivery() / "sas7bdat/BEF202012.sas7bdat", out / "exports/BEF202012.sas7bdat");
  const auto users = canaries(out / "exports");
  const auto registers = canaries(delivery());

  const char* path = std::getenv("PATH");
  const ProgramRun run =
      run_program(E2E_VARNAK_CLI,
                  {"analyze", "p.toml", "--analysis-input-dir", fs::absolute(shared_prematch_output()).string(),
                   "--analysis-output-dir", out.string()},
                  dir,
                  {{"NO_COLOR", "1"},
                   {"PATH", std::string(VARNAK_SOURCE_DIR) + "/tools/typst:" + (path ? path : "/usr/bin:/bin")}});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_text(out / "exports/descriptive_plots.pdf").substr(0, 5), "%PDF-");

  std::map<std::string, std::map<std::string, std::string>> checked;
  for (auto& row : csv_table(out / "diagnostics/dst_export_check.csv")) checked[row["path"]] = row;
  ASSERT_TRUE(checked.contains("analysis/exports/patient_notes.txt"));
  EXPECT_EQ(checked["analysis/exports/patient_notes.txt"]["status"], "block");
  EXPECT_EQ(checked["analysis/exports/patient_notes.txt"]["reasons"], "Person number in line 2; blocked from release.");
  EXPECT_EQ(checked["analysis/exports/BEF202012.sas7bdat"]["status"], "block");
  // The plots read the tables before the release masks them: a person reviews them.
  EXPECT_EQ(checked["analysis/exports/descriptive_plots.pdf"]["status"], "review");
  EXPECT_EQ(checked["analysis/exports/descriptive_plots.pdf"]["reasons"],
            "Plots drawn from the unmasked tables; manual review required.");
  std::size_t released = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "abs/handoff/dst")) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("patient_notes"), std::string::npos) << e.path();
    EXPECT_EQ(name.find("sas7bdat"), std::string::npos) << e.path();
    released += e.is_regular_file() ? 1 : 0;
  }
  EXPECT_GT(released, 5u);
  expect_canaries_kept(users, canaries(out / "exports"));
  expect_canaries_kept(registers, canaries(delivery()));
}

namespace {

// The files of a release folder's "ready" and "review", by path below it, with their contents.
std::map<std::string, std::string> release_areas(const fs::path& release) {
  std::map<std::string, std::string> out;
  for (const char* area : {"ready", "review"}) {
    if (!fs::exists(release / area)) continue;
    for (const auto& [path, content] : tree_snapshot(release / area)) {
      out[fs::path(path).lexically_relative(release).string()] = content;
    }
  }
  return out;
}

// Every row of a stage's check table that puts its file in "ready" or "review" has that copy;
// returns the rows' paths.
std::vector<std::string> expect_listed_copies(const fs::path& stage, const fs::path& release) {
  std::vector<std::string> paths;
  for (auto& row : csv_table(stage / "diagnostics/dst_export_check.csv")) {
    if (row["path"] == "__summary__") continue;
    paths.push_back(row["path"]);
    const std::string& status = row["status"];
    if (status != "ready" && status != "review") continue;
    EXPECT_TRUE(fs::exists(release / pipeline_runner::classify_output_path(status, row["path"])))
        << stage << " lists as copied: " << row["path"];
  }
  return paths;
}

}  // namespace

// A rerun with nothing changed keeps every release copy, whatever the stage folders are called
// and wherever they lie: custom names (each stage then releases into a folder of its own) and the
// analysis folder above the prematch folder. Each stage screens its own folder only. In the same
// trees, a second tree inside a stage folder is refused, and an edited QC summary of the prematch
// stage is refused by the analysis; neither writes anything.
TEST(OutputFolder, ARerunKeepsEveryReleaseCopyWhateverTheLayout) {
  struct Layout {
    const char* name;
    std::string prematch;
    std::string analysis;
    std::vector<std::string> releases;
  };
  const Layout layouts[] = {
      {"custom_names", "out/pm", "out/an", {"out/pm/handoff/dst", "out/an/handoff/dst"}},
      {"analysis_above", "out/prematch", "out", {"out/handoff/dst"}},
  };
  const auto registers = canaries(delivery());
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const Edits edits = {{"\"demo-output/prematch\"", "\"" + layout.prematch + "\""},
                         {"\"demo-output/analysis\"", "\"" + layout.analysis + "\""}};
    const fs::path dir = run_folder(std::string("layout_") + layout.name, edits);
    ProgramRun run = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::map<std::string, std::string>> first;
    for (const std::string& release : layout.releases) {
      first[release] = release_areas(dir / release);
      EXPECT_GT(first[release].size(), 4u) << release;
    }
    // The analysis above screens none of the prematch folder's files.
    for (const std::string& path : expect_listed_copies(dir / layout.analysis, dir / layout.releases.back())) {
      EXPECT_FALSE(path.starts_with("prematch/")) << path;
    }
    expect_listed_copies(dir / layout.prematch, dir / layout.releases.front());

    run = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[analysis] resumed"), std::string::npos) << run.out;
    for (const std::string& release : layout.releases) {
      const auto second = release_areas(dir / release);
      EXPECT_EQ(second.size(), first[release].size()) << release;
      EXPECT_TRUE(second == first[release]) << release;
    }
    expect_listed_copies(dir / layout.prematch, dir / layout.releases.front());
    expect_listed_copies(dir / layout.analysis, dir / layout.releases.back());

    const auto tree = tree_snapshot(dir / "out");
    // A second tree whose stage folders lie inside this one's prematch folder.
    write_text(dir / "nested.toml",
               replaced(replaced(read_text(dir / "p.toml"), "\"" + layout.prematch + "\"",
                                 "\"" + layout.prematch + "/sub/prematch\""),
                        "\"" + layout.analysis + "\"", "\"" + layout.prematch + "/sub/analysis\""));
    run = cli({"run-all", "nested.toml"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("invalid config for report.output_dir: output folder " + layout.prematch +
                           "/sub/prematch lies inside " + fs::absolute(dir / layout.prematch).string() +
                           ", an output folder of another output tree"),
              std::string::npos)
        << run.err;
    expect_tree_kept(tree, tree_snapshot(dir / "out"));

    // The QC summary the analysis copies and quotes, edited after the prematch stage completed.
    const fs::path qc = dir / layout.prematch / "diagnostics/qc_summary.csv";
    write_text(qc, read_text(qc) + "bef,edited,1,by hand\n");
    const auto edited = tree_snapshot(dir / "out");
    run = cli({"analyze", "p.toml"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Hand-off table " + layout.prematch +
                           "/diagnostics/qc_summary.csv is not the one the prematch stage wrote"),
              std::string::npos)
        << run.err;
    expect_tree_kept(edited, tree_snapshot(dir / "out"));
  }
  expect_canaries_kept(registers, canaries(delivery()));
}

namespace {

struct Signalled {
  int wait_status = 0;
  std::string err;
  bool marker_seen = false;
  std::chrono::milliseconds latency{0};  // from the first signal to the end of the process
  fs::file_time_type signalled_at;       // on the file system's clock
};

// Runs varnak_cli in `cwd` and, once its standard error shows `marker`, sends `signals` one after
// the other; then waits for it to end.
Signalled signal_when_logged(const std::vector<std::string>& args, const fs::path& cwd, const std::string& marker,
                             const std::vector<int>& signals) {
  Signalled out;
  std::chrono::steady_clock::time_point sent;
  ActedRun run = run_acting_on_log(args, cwd, marker, [&](pid_t pid) {
    out.signalled_at = fs::file_time_type::clock::now();
    sent = std::chrono::steady_clock::now();
    for (int s : signals) ::kill(pid, s);
  });
  out.wait_status = run.status;
  out.err = std::move(run.err);
  out.marker_seen = run.acted;
  if (out.marker_seen) {
    out.latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  }
  return out;
}

constexpr const char* kFittingStarted = "Fitting cost models on";

}  // namespace

// SIGTERM once model fitting has started (on the shared delivery's hand-off): the stage fails
// with the signal, and nothing but the stage's own record is written after it.
TEST(StopSignals, TermDuringModelFittingEndsTheStageWithNoTableAfterIt) {
  const fs::path dir = run_folder("term_in_fitting");
  const fs::path out = dir / "out/analysis";
  const fs::path handoff = fs::absolute(shared_prematch_output());
  const auto registers = canaries(delivery());
  const auto handoff_canaries = canaries(handoff / "core");
  const Signalled run = signal_when_logged(
      {"analyze", "p.toml", "--analysis-input-dir", handoff.string(), "--analysis-output-dir", "out/analysis"}, dir,
      kFittingStarted, {SIGTERM});
  ASSERT_TRUE(run.marker_seen) << run.err;
  ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.wait_status), 1);
  EXPECT_NE(run.err.find("interrupted by signal 15"), std::string::npos) << run.err;
  std::cout << "[ latency  ] SIGTERM during model fitting to exit: " << run.latency.count() << " ms\n";
  EXPECT_LT(run.latency, std::chrono::seconds(10));

  const Json manifest = Json::parse(read_text(out / "analysis_manifest.json"));
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["error"]["kind"], "external");
  EXPECT_EQ(manifest["error"]["message"], "interrupted by signal 15");
  // Written after the signal: the stage's record only.
  for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
    if (!e.is_regular_file() || e.last_write_time() <= run.signalled_at) continue;
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "analysis_manifest.json" || name == "orchestrator.log") << e.path();
  }
  EXPECT_FALSE(fs::exists(out / "diagnostics/model_fit_coefficients.csv"));
  EXPECT_FALSE(fs::exists(out / "exports/report.md"));
  expect_canaries_kept(registers, canaries(delivery()));
  expect_canaries_kept(handoff_canaries, canaries(handoff / "core"));
}

// INT, then TERM while the stage winds down: the second signal ends the process at once.
TEST(StopSignals, ASecondSignalOfTheOtherKindEndsTheProcess) {
  const fs::path dir = run_folder("int_then_term");
  const Signalled run =
      signal_when_logged({"analyze", "p.toml", "--analysis-input-dir", fs::absolute(shared_prematch_output()).string(),
                          "--analysis-output-dir", "out/analysis"},
                         dir, kFittingStarted, {SIGINT, SIGTERM});
  ASSERT_TRUE(run.marker_seen) << run.err;
  ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.err;
  // The first signal's handler gives both their default action back; whichever arrives second
  // ends the process (the kernel delivers SIGINT first when both are pending).
  EXPECT_TRUE(WTERMSIG(run.wait_status) == SIGTERM || WTERMSIG(run.wait_status) == SIGINT);
  EXPECT_LT(run.latency, std::chrono::seconds(2));
}

}  // namespace e2e
