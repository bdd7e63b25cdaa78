// What the program reads and where it writes: a register match that leads to no file is refused by
// name, a name that is not UTF-8 is read; no output folder inside the delivery, no write through a
// link in the program's own folders; the plot compiler ends with a killed run; bounded retries
// and messages that name the setting. The delivery and planted folders are checked unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"
#include "support/canaries.hpp"
#include "support/tree_snapshot.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

void write_delivery(const fs::path& dir) {
  const ProgramRun generated =
      run_program(E2E_SYNTH_REGISTERS,
                  {"--out", "demo-data", "--persons", "2000", "--formats", "sas7bdat", "--seed", "17", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
}

fs::path config_file(const fs::path& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& edits) {
  const fs::path path = dir / name;
  write_text(path, demo_config_with(edits));
  return path;
}

// Register matches that lead to no file fail the run naming them, before any step; the
// delivery is left as it was.
TEST(DeliverySafetyEndToEnd, ARegisterMatchThatIsNoFileIsRefusedNamingIt) {
  const fs::path dir = scratch_dir("safety_links");
  write_delivery(dir);
  const fs::path sas = dir / "demo-data/sas7bdat";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // link, target (relative to sas)
    std::string named;
  };
  const std::vector<Case> cases = {
      {"dangling", {{"LMDB_extra.sas7bdat", "LMDB_gone.sas7bdat"}}, "LMDB_extra.sas7bdat"},
      {"loop", {{"LMDB_a.sas7bdat", "LMDB_b.sas7bdat"}, {"LMDB_b.sas7bdat", "LMDB_a.sas7bdat"}}, "LMDB_a.sas7bdat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [link, target] : c.links) fs::create_symlink(target, sas / link);
    const auto delivery = tree_snapshot(dir / "demo-data");
    const ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("invalid path for components.prescriptions.source_path: 'demo-data/sas7bdat/" +
                                   c.named + "' is a symbolic link that leads to no file"));
    EXPECT_FALSE(fs::exists(dir / "demo-output/prematch/core/cohort_base.arrow"));
    expect_tree_kept(delivery, tree_snapshot(dir / "demo-data"));
    for (const auto& [link, target] : c.links) fs::remove(sas / link);
  }
}

// A BEF snapshot whose file name is not UTF-8 is read like the others: the cohort is the one the
// same snapshot gives under its plain name.
TEST(DeliverySafetyEndToEnd, ASnapshotNamedInOtherBytesIsRead) {
  const fs::path dir = scratch_dir("safety_bef_name");
  write_delivery(dir);
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string plain = read_text(dir / "demo-output/prematch/core/cohort_analysis.arrow");
  const auto persons = cohort_persons(dir / "demo-output/prematch");

  fs::remove_all(dir / "demo-output");
  const fs::path sas = dir / "demo-data/sas7bdat";
  fs::rename(sas / "BEF201612.sas7bdat", sas / "BEF201612\xe6.sas7bdat");  // Latin-1 "æ"
  run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(cohort_persons(dir / "demo-output/prematch"), persons);
  EXPECT_EQ(read_text(dir / "demo-output/prematch/core/cohort_analysis.arrow"), plain);
}

// Output and release folders inside the delivery are refused by their keys before anything is
// written; a layout folder linked to a foreign folder is refused naming the link, the foreign
// folder untouched.
TEST(DeliverySafetyEndToEnd, NothingIsWrittenIntoTheDeliveryOrThroughALink) {
  const fs::path dir = scratch_dir("safety_places");
  write_delivery(dir);
  const auto delivery = canaries(dir / "demo-data");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"stage folder",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"demo-data/sas7bdat/out/prematch\""}},
       "invalid config for report.output_dir: output folder demo-data/sas7bdat/out/prematch lies inside the register "
       "folder demo-data/sas7bdat"},
      {"release folder",
       {{"output_dir = \"demo-output/prematch\"", "output_dir = \"demo-data/prematch\""},
        {"output_dir = \"handoff/dst\"", "output_dir = \"sas7bdat/dst\""}},
       "invalid config for report.dst_export.output_dir: output folder demo-data/sas7bdat/dst lies inside the "
       "register folder demo-data/sas7bdat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string config = config_file(dir, "inside.toml", c.edits).string();
    const auto before = tree_snapshot(dir / "demo-data");
    const ProgramRun run = cli({"prematch", config}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.refusal));
    expect_tree_kept(before, tree_snapshot(dir / "demo-data"));
  }

  ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Release folder entry left untouched")));
  const fs::path foreign = dir / "foreign";
  write_text(foreign / "notes.txt", "mine");
  const fs::path diagnostics = dir / "demo-output/analysis/diagnostics";
  fs::remove_all(diagnostics);
  fs::create_directory_symlink(foreign, diagnostics);
  const auto kept = tree_snapshot(foreign);
  run = cli({"analyze", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("holds the symbolic link " + diagnostics.lexically_relative(dir).string()));
  expect_tree_kept(kept, tree_snapshot(foreign));
  expect_canaries_kept(delivery, canaries(dir / "demo-data"));
}

// The registers' folder swapped for another delivery's (two renames) while the prematch stage
// runs, at the point the stage exposes for tests after its cohort base: the stage fails, naming a
// file that changed since a step read it, instead of passing tables of two deliveries for one;
// the rerun reads the new delivery afresh and equals a clean run of it.
TEST(DeliverySafetyEndToEnd, ADeliverySwappedWhileTheStageReadsItFailsTheStage) {
  const fs::path dir = scratch_dir("safety_swapped_delivery");
  for (const auto& [folder, seed] : {std::pair{"delivery_a", "17"}, std::pair{"delivery_b", "29"}}) {
    const ProgramRun generated =
        run_program(E2E_SYNTH_REGISTERS,
                    {"--out", folder, "--persons", "1000", "--formats", "sas7bdat", "--seed", seed, "--quiet"}, dir);
    ASSERT_EQ(generated.status, 0) << generated.err;
  }
  fs::create_directory_symlink(dir / "delivery_a", dir / "demo-data");
  fs::create_directory_symlink(dir / "delivery_b", dir / "incoming");
  const fs::path resume = dir / "resume";
  const ActedRun run = run_acting_on_log(
      {"prematch", E2E_DEMO_CONFIG}, dir, "test hook: paused after the cohort_base step",
      [&](pid_t) {
        fs::rename(dir / "demo-data", dir / "outgoing");
        fs::rename(dir / "incoming", dir / "demo-data");
        write_text(resume, "");
      },
      {{"VARNAK_TEST_HOOK_PAUSE_AFTER_STEP", "cohort_base"}, {"VARNAK_TEST_HOOK_RESUME_FILE", resume.string()}});
  const std::string& err = run.err;
  ASSERT_TRUE(run.acted) << err;
  ASSERT_TRUE(WIFEXITED(run.status)) << err;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << err;
  EXPECT_THAT(err, HasSubstr("Prematch pipeline failed: the delivery changed while it was read: demo-data/"));
  EXPECT_THAT(err, HasSubstr("since the population step read its files; run the stage again, which reads the "
                             "delivery afresh"));
  EXPECT_THAT(read_text(dir / "demo-output/prematch/prematch_manifest.json"), HasSubstr("\"status\": \"failed\""));

  const ProgramRun rerun = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_THAT(rerun.err, ::testing::Not(HasSubstr("step via resume manifest")));  // none stands for the old delivery
  fs::rename(dir / "demo-output", dir / "swapped-demo-output");
  const ProgramRun clean = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(clean.status, 0) << clean.err;
  const ProgramRun compared = run_program("bash",
                                          {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh",
                                           (dir / "demo-output").string(), (dir / "swapped-demo-output").string()},
                                          dir);
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

// A run killed while the plot compiler works takes the compiler with it: no plot appears after
// the run ended, and a rerun without plots holds none, in its folder or for release.
TEST(DeliverySafetyEndToEnd, ThePlotCompilerEndsWithAKilledRun) {
  const fs::path dir = scratch_dir("safety_typst");
  write_delivery(dir);
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  // A compiler that says it started, works a while, then writes its output.
  const fs::path bin = dir / "bin";
  write_text(bin / "typst", "#!/bin/sh\ntouch \"$PWD/typst-started\"\nsleep 3\nprintf '%%PDF-1.7 slow' > \"$3\"\n");
  fs::permissions(bin / "typst", fs::perms::owner_all);
  write_text(dir / "plots.typ", "// template\n");
  std::string text = demo_config_with({});
  text += "\n[report.typst]\nenabled = true\ntemplate_path = \"plots.typ\"\n";
  write_text(dir / "plots.toml", text);

  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  const StartedCli child = start_cli({"analyze", "plots.toml"}, dir);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_GT(child.pid, 0);
  bool started = false;
  for (int i = 0; i < 6000 && !started; ++i) {
    started = fs::exists(dir / "typst-started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.stderr_fd);
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const fs::path pdf = dir / "demo-output/analysis/exports/descriptive_plots.pdf";
  EXPECT_FALSE(fs::exists(pdf));

  run = cli({"analyze", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& e : fs::recursive_directory_iterator(dir / "demo-output")) {
    EXPECT_NE(e.path().filename().string().find("descriptive_plots"), 0u) << e.path();
  }
}

// Retry settings above their bounds and a missing template are refused before any stage runs,
// naming the setting.
TEST(DeliverySafetyEndToEnd, SettingsRefusedBeforeAnyStageNameTheirKey) {
  const fs::path dir = folder_with_delivery("safety_settings");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string appended;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"retries",
       {{"prematch_max_retries = 0", "prematch_max_retries = 18446744073709551615"}},
       "",
       "invalid config for orchestrator.prematch_max_retries: must be at most 100, got 18446744073709551615"},
      {"backoff",
       {{"analysis_max_retries = 0", "analysis_max_retries = 0\nanalysis_retry_backoff_ms = 18446744073709551615"}},
       "",
       "invalid config for orchestrator.analysis_retry_backoff_ms: must be at most 3600000, got 18446744073709551615"},
      {"template",
       {},
       "\n[report.typst]\nenabled = true\ntemplate_path = \"missing/plots.typ\"\n",
       "invalid config for report.typst.template_path: the Typst template missing/plots.typ is not a readable file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(dir / "settings.toml", demo_config_with(c.edits) + c.appended);
    const ProgramRun run = cli({"run-all", "settings.toml"}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr(c.refusal));
    EXPECT_FALSE(fs::exists(dir / "demo-output/prematch/prematch_manifest.json"));
  }
}

// Failures of damaged register files name the file and the form it was read in, and say what is
// wrong with a file cut short or empty.
TEST(DeliverySafetyEndToEnd, ReaderFailuresNameTheFileAndTheForm) {
  const fs::path dir = scratch_dir("safety_messages");
  const ProgramRun generated = run_program(
      E2E_SYNTH_REGISTERS,
      {"--out", "demo-data", "--persons", "2000", "--formats", "sas7bdat,csv", "--seed", "17", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
  const fs::path lmdb = dir / "demo-data/sas7bdat/LMDB2016.sas7bdat";
  const fs::path vnds = dir / "demo-data/csv/VNDS2021.csv";
  const std::string lmdb_bytes = read_text(lmdb);
  const std::string vnds_bytes = read_text(vnds);
  write_text(dir / "vnds_csv.toml",
             demo_config_with({{"source_path = \"demo-data/sas7bdat/VNDS*.sas7bdat\"",
                                "source_path = \"demo-data/csv/VNDS*.csv\"\nsource_format = \"csv\""}}));
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::string config;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"LMDB cut short",
       [&] { write_text(lmdb, lmdb_bytes.substr(0, 700)); },
       E2E_DEMO_CONFIG,
       {"failed to read LMDB SAS7BDAT: sas7bdat error at demo-data/sas7bdat/LMDB2016.sas7bdat: ",
        "(the file ends early: it is truncated or empty)"}},
      {"LMDB empty",
       [&] { write_text(lmdb, ""); },
       E2E_DEMO_CONFIG,
       {"failed to read LMDB SAS7BDAT: demo-data/sas7bdat/LMDB2016.sas7bdat: the file is empty (0 bytes)"}},
      {"VNDS CSV ragged",
       [&] { write_text(vnds, vnds_bytes + "1,2,3,4,5,6,7,8\n"); },
       "vnds_csv.toml",
       {"failed to read VNDS CSV: demo-data/csv/VNDS2021.csv: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const ProgramRun run = cli({"prematch", c.config, "--no-resume-stages"}, dir);
    EXPECT_EQ(run.status, 1);
    for (const std::string& said : c.said) EXPECT_THAT(run.err, HasSubstr(said));
    write_text(lmdb, lmdb_bytes);
    write_text(vnds, vnds_bytes);
  }
}

}  // namespace
}  // namespace e2e
