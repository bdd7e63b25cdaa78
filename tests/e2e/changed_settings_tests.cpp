// A completed tree reused under a changed setting, or a hand-off edited behind the program's back,
// never passes for a clean run: each case is compared with a clean run of the same configuration
// (scripts/compare_runs.sh), and the delivery is checked unchanged by its canaries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.hpp"
#include "support/canaries.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Writes the folder's own delivery "demo-data/" with the demo's seed.
void write_delivery(const fs::path& dir) {
  const ProgramRun generated = run_program(
      E2E_SYNTH_REGISTERS,
      {"--out", "demo-data", "--persons", "2000", "--formats", "sas7bdat,csv", "--seed", "17", "--quiet"}, dir);
  ASSERT_EQ(generated.status, 0) << generated.err;
}

// Runs `args` afresh beside the used "demo-output" (moved aside) and compares the two trees, or
// only their `folders`; the clean run's outputs stay.
void expect_same_as_clean_run(const fs::path& dir, const std::vector<std::string>& args, const std::string& what,
                              const std::vector<std::string>& folders = {"."}) {
  const fs::path used = dir / "used-demo-output";
  fs::remove_all(used);
  fs::rename(dir / "demo-output", used);
  const ProgramRun clean = cli(args, dir);
  ASSERT_EQ(clean.status, 0) << what << "\n" << clean.err;
  for (const std::string& folder : folders) {
    const ProgramRun compared = run_program("bash",
                                            {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh",
                                             (used / folder).string(), (dir / "demo-output" / folder).string()},
                                            dir);
    EXPECT_EQ(compared.status, 0) << what << ": " << folder << "\n" << compared.out << compared.err;
  }
  fs::remove_all(used);
}

fs::path config_file(const fs::path& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& edits) {
  const fs::path path = dir / name;
  write_text(path, demo_config_with(edits));
  return path;
}

bool any_file_named(const fs::path& root, const std::string& name) {
  if (!fs::exists(root)) return false;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == name) return true;
  }
  return false;
}

// Settings the cohort step reads through the cost components: written into a completed tree, the
// rerun's tables are a clean run's (the cohort table among them), and with the proxy off its
// usage table is gone.
TEST(ChangedSettingsEndToEnd, ACostComponentSettingReachesTheCohortTable) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> edit;
  };
  const std::vector<Case> cases = {
      {"proxy_off", {"[components.proxy]\nenabled = true", "[components.proxy]\nenabled = false"}},
      {"raw_metrics", {"include_raw_metrics = false", "include_raw_metrics = true"}},
      {"ssko_all", {"ssko_qc_only = true", "ssko_qc_only = false"}},
  };
  const fs::path dir = scratch_dir("changed_component_settings");
  write_delivery(dir);
  const auto delivery = canaries(dir / "demo-data");
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string baseline = read_text(dir / "demo-output/prematch/core/cohort_analysis.arrow");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string changed = config_file(dir, std::string(c.name) + ".toml", {c.edit}).string();
    run = cli({"prematch", changed}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Running cohort step again"));
    if (std::string(c.name) == "proxy_off") {
      EXPECT_FALSE(any_file_named(dir / "demo-output", "lpr_proxy_usage.arrow"));
    }
    expect_same_as_clean_run(dir, {"prematch", changed}, c.name);
    // Back to the demo's settings for the next case.
    run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_text(dir / "demo-output/prematch/core/cohort_analysis.arrow"), baseline);
  }
  expect_canaries_kept(delivery, canaries(dir / "demo-data"));
}

// A hand-off table changed after the prematch stage completed (one byte flipped in place, or the
// file replaced by another copy) stops the analysis before it writes anything; after the prematch
// stage ran again the analysis reads it.
TEST(ChangedSettingsEndToEnd, TheAnalysisRefusesAHandOffTableChangedSinceThePrematchRun) {
  const fs::path dir = scratch_dir("changed_handoff");
  write_delivery(dir);
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path table = dir / "demo-output/prematch/core/cohort_analysis.arrow";
  const std::string original = read_text(table);
  ASSERT_GT(original.size(), 100u);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string flipped = original;
  flipped[original.size() / 2] = static_cast<char>(flipped[original.size() / 2] ^ 0x01);
  const std::vector<Case> cases = {{"one byte flipped", flipped}, {"replaced by a copy", original}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir / "replacement.arrow";
    write_text(copy, c.bytes);
    fs::rename(copy, table);
    const auto prematch = canaries(dir / "demo-output/prematch");
    run = cli({"analyze", E2E_DEMO_CONFIG}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Hand-off table " + table.lexically_relative(dir).string()));
    EXPECT_THAT(run.err, HasSubstr("rerun the prematch stage"));
    EXPECT_FALSE(fs::exists(dir / "demo-output/analysis/analysis_manifest.json"));
    expect_canaries_kept(prematch, canaries(dir / "demo-output/prematch"));
  }

  run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_text(table), original);
  run = cli({"analyze", E2E_DEMO_CONFIG}, dir);
  EXPECT_EQ(run.status, 0) << run.err;

  // A setting the prematch steps read, changed after the hand-off was made: the analysis refuses
  // it, naming the keys, before it writes anything.
  struct Changed {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits;
    std::string keys;
  };
  const std::vector<Changed> changed = {
      {"age_at_dx_max", {{"age_at_dx_max = 5", "age_at_dx_max = 3"}}, "cohort.age_at_dx_max"},
      {"two_settings",
       {{"atc_levels = [1, 3]", "atc_levels = [1]"}, {"data_end_year = 2021", "data_end_year = 2020"}},
       "study.data_end_year, components.prescriptions.atc_levels"},
  };
  for (const Changed& c : changed) {
    SCOPED_TRACE(c.name);
    const std::string config = config_file(dir, std::string(c.name) + ".toml", c.edits).string();
    const auto before = canaries(dir / "demo-output");
    run = cli({"analyze", config}, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "The hand-off in demo-output/prematch was made under other settings: " + c.keys +
                           " changed since its prematch stage ran (\"prematch_manifest.json\" records each setting it "
                           "read); run `prematch` or `run-all` again with this configuration\n");
    expect_canaries_kept(before, canaries(dir / "demo-output"));
  }

  // The release threshold raised after the prematch stage screened its copies: the analysis, whose
  // audit takes those copies as shown, does not run under it (the release would keep counts the
  // threshold hides) until the prematch stage has screened them again.
  const std::string raised =
      config_file(dir, "min_cell_10.toml",
                  {{"output_dir = \"handoff/dst\"", "output_dir = \"handoff/dst\"\nmin_cell_count = 10"}})
          .string();
  const auto before = canaries(dir / "demo-output");
  run = cli({"analyze", raised}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      run.err,
      "The release copies of the prematch stage in demo-output/prematch were screened under other release "
      "settings: report.dst_export.min_cell_count changed since its prematch stage ran (\"prematch_manifest.json\" "
      "records each setting it read); run `prematch` or `run-all` again with this configuration, which screens "
      "them again\n");
  expect_canaries_kept(before, canaries(dir / "demo-output"));
  run = cli({"prematch", raised}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Skipping cohort_base step via resume manifest."));
  // The analysis copies screened at the old threshold are withdrawn with the prematch stage's
  // screening at the new one; the analysis under it writes a clean run's.
  EXPECT_THAT(run.err, HasSubstr("The release copies in demo-output/handoff/dst/ready/analysis and "
                                 "demo-output/handoff/dst/review/analysis were screened under other release settings "
                                 "(report.dst_export.min_cell_count): withdrawn; run `analyze` or `run-all` again\n"));
  const fs::path release = dir / "demo-output/handoff/dst";
  for (const char* entry : {"ready/analysis", "review/analysis"}) {
    EXPECT_TRUE(!fs::exists(release / entry) || fs::is_empty(release / entry)) << entry;
  }
  EXPECT_FALSE(fs::is_empty(release / "ready/prematch"));

  // The prematch manifest as an earlier version wrote it, without the release settings: the
  // analysis names them as not recorded, and the prematch stage runs (its steps reused) rather
  // than resume, so that the analysis then runs.
  const fs::path manifest_file = dir / "demo-output/prematch/prematch_manifest.json";
  auto manifest = nlohmann::json::parse(read_text(manifest_file));
  auto& settings = manifest["settings_sha256"];
  for (auto it = settings.begin(); it != settings.end();) {
    it = it.key().starts_with("report.dst_export.") ? settings.erase(it) : std::next(it);
  }
  write_text(manifest_file, manifest.dump(2));
  run = cli({"analyze", raised}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("were screened under unrecorded release settings: report.dst_export."));
  EXPECT_THAT(run.err, HasSubstr(" were not recorded by the prematch stage that made them"));
  run = cli({"prematch", raised}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string prematch_err = run.err;
  EXPECT_THAT(run.out, HasSubstr("[prematch] done"));
  EXPECT_THAT(run.err, HasSubstr("Skipping cohort_base step via resume manifest."));
  run = cli({"analyze", raised}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the release's threshold is set: the disclosure report's stays at its default of 5, and
  // each stage says that the two differ.
  const std::string differ =
      "analysis.disclosure_min_cell = 5 and report.dst_export.min_cell_count = 10 differ: the disclosure report "
      "judges small cells at 5, the release copies mask counts of 1 to 10";
  EXPECT_THAT(run.err, HasSubstr(differ));
  EXPECT_THAT(prematch_err, HasSubstr(differ));
  expect_same_as_clean_run(dir, {"run-all", raised}, "min_cell_count raised between the stages",
                           {"handoff/dst/ready/analysis", "handoff/dst/review/analysis"});
}

// The release export or the Markdown format switched off after a full run: nothing the earlier
// run wrote for it is left, in the stage folders or the release folder.
TEST(ChangedSettingsEndToEnd, ASwitchedOffExportOrFormatLeavesNoEarlierOutputOfIt) {
  const fs::path dir = scratch_dir("changed_release_settings");
  write_delivery(dir);
  const std::vector<std::string> run_all = {"run-all", E2E_DEMO_CONFIG};
  ProgramRun run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path release = dir / "demo-output/handoff/dst";
  ASSERT_FALSE(fs::is_empty(release / "ready"));
  ASSERT_TRUE(any_file_named(dir / "demo-output", "report.md"));
  ASSERT_TRUE(any_file_named(dir / "demo-output", "model_fit_tables.md"));

  const std::string no_markdown =
      config_file(dir, "csv_only.toml", {{"formats = [\"csv\", \"md\"]", "formats = [\"csv\"]"}}).string();
  run = cli({"run-all", no_markdown}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"report.md", "model_fit_tables.md", "analysis__report.md", "exports__report.md"}) {
    EXPECT_FALSE(any_file_named(dir / "demo-output", name)) << name;
  }
  EXPECT_THAT(read_text(dir / "demo-output/analysis/diagnostics/dst_export_check.csv"),
              ::testing::Not(HasSubstr(".md,")));
  expect_same_as_clean_run(dir, {"run-all", no_markdown}, "Markdown off after a run with it");

  run = cli(run_all, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string no_export =
      config_file(dir, "no_export.toml",
                  {{"[report.dst_export]\nenabled = true", "[report.dst_export]\nenabled = false"}})
          .string();
  run = cli({"run-all", no_export}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& e : fs::recursive_directory_iterator(release)) {
    EXPECT_TRUE(!e.is_regular_file() || e.path().parent_path() == release) << e.path();
  }
  EXPECT_FALSE(any_file_named(dir / "demo-output", "dst_export_check.csv"));
  // The emptied release folder keeps its mark; a clean run without the export makes none.
  expect_same_as_clean_run(dir, {"run-all", no_export}, "export off after a run with it", {"prematch", "analysis"});
}

// An analysis that writes no release copies is not held to the release settings the prematch
// copies were screened under: after a run with the export on, a sensitivity analysis into its own
// folder with the export off (and another model setting) runs on the same prematch folder, and the
// release folder is left as it was.
TEST(ChangedSettingsEndToEnd, AnAnalysisWithTheExportOffRunsOnAReleasedPrematchFolder) {
  const fs::path dir = folder_with_delivery("analysis_export_off");
  ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path release = dir / "demo-output/handoff/dst";
  const auto released = canaries(release);
  const auto prematch = canaries(dir / "demo-output/prematch");
  const std::string sensitivity =
      config_file(dir, "sensitivity.toml",
                  {{"[report.dst_export]\nenabled = true", "[report.dst_export]\nenabled = false"},
                   {"output_dir = \"demo-output/analysis\"", "output_dir = \"sensitivity-output/analysis\""},
                   {"[analysis]\n",
                    "[models.regularization]\ntype = \"none\"\nlambda = 0.0\nalpha = 0.0\nexclude_intercept = true\n\n"
                    "[analysis]\n"}})
          .string();
  run = cli({"analyze", sensitivity}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("[analysis] done"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("withdrawn")));
  expect_canaries_kept(released, canaries(release));
  EXPECT_EQ(canaries(release).size(), released.size());
  expect_canaries_kept(prematch, canaries(dir / "demo-output/prematch"));
  EXPECT_TRUE(fs::exists(dir / "sensitivity-output/analysis/diagnostics/model_fit_in_sample.csv"));
  EXPECT_FALSE(any_file_named(dir / "sensitivity-output", "dst_export_check.csv"));
  EXPECT_FALSE(fs::exists(dir / "sensitivity-output/handoff"));
}

// A threshold raised before the prematch stage alone withdraws the analysis copies screened at the
// old one in every layout, as in the standard one: with the analysis folder outside the prematch
// tree (its release folder beside it) and nested in the prematch folder (its release folder below
// that folder). The warning names them and the stage to run; the next `analyze` writes a clean
// run's copies.
TEST(ChangedSettingsEndToEnd, ARaisedThresholdWithdrawsTheAnalysisCopiesInEveryLayout) {
  struct Case {
    const char* layout;
    std::string analysis;
    std::string release;  // the analysis folder's
  };
  const Case cases[] = {
      {"outside", "alt-output/analysis", "alt-output/handoff/dst"},
      {"nested", "demo-output/prematch/analysis", "demo-output/prematch/handoff/dst"},
  };
  const std::pair<std::string, std::string> raised = {"output_dir = \"handoff/dst\"",
                                                      "output_dir = \"handoff/dst\"\nmin_cell_count = 10"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const std::pair<std::string, std::string> layout = {"output_dir = \"demo-output/analysis\"",
                                                        "output_dir = \"" + c.analysis + "\""};
    const fs::path dir = folder_with_delivery(std::string("raised_threshold_") + c.layout);
    const std::string at_5 = config_file(dir, "min_cell_5.toml", {layout}).string();
    const std::string at_10 = config_file(dir, "min_cell_10.toml", {layout, raised}).string();
    ProgramRun run = cli({"run-all", at_5}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    const fs::path release = dir / c.release;
    ASSERT_FALSE(fs::is_empty(release / "ready/analysis"));

    run = cli({"prematch", at_10}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err,
                HasSubstr("The release copies in " + c.release + "/ready/analysis and " + c.release +
                          "/review/analysis were screened under other release settings "
                          "(report.dst_export.min_cell_count): withdrawn; run `analyze` or `run-all` again\n"));
    for (const char* entry : {"ready/analysis", "review/analysis"}) {
      EXPECT_TRUE(!fs::exists(release / entry) || fs::is_empty(release / entry)) << entry;
    }
    EXPECT_FALSE(fs::is_empty(dir / "demo-output/handoff/dst/ready/prematch"));

    run = cli({"analyze", at_10}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("[analysis] done"));
    const fs::path clean = folder_with_delivery(std::string("raised_threshold_clean_") + c.layout);
    const std::string clean_at_10 = config_file(clean, "min_cell_10.toml", {layout, raised}).string();
    ASSERT_EQ(cli({"run-all", clean_at_10}, clean).status, 0);
    for (const char* entry : {"ready/analysis", "review/analysis"}) {
      const ProgramRun compared = run_program("bash",
                                              {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh",
                                               (release / entry).string(), (clean / c.release / entry).string()},
                                              dir);
      EXPECT_EQ(compared.status, 0) << entry << "\n" << compared.out << compared.err;
    }
  }
}

}  // namespace
}  // namespace e2e
