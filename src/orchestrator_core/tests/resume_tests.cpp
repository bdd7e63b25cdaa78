/*
 * Checks when a stage may be skipped because an earlier run already did the same work. The
 * decision compares the stored stage manifest with what the new run asks for; the prematch lookup
 * also needs the run manifest and hand-off files on disk. That lookup has three outcomes: a
 * manifest path to resume from, an empty result that means run again, and an error for a manifest
 * that cannot be read. The tests start from a state that matches and change one thing at a time,
 * so a refusal can be traced to that change.
 */
#include "orchestrator_core/resume.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

using namespace orchestrator_core;
namespace fs = std::filesystem;

namespace {

// The order counts as well as the names: a request with two steps swapped does not resume.
const std::vector<std::string> kForced = {"population", "cohort_base", "lpr",    "scd",
                                          "vnds",       "dod",         "cohort", "components"};
const std::vector<std::string> kInputs = {"core/cohort_base.arrow", "core/scd_results.arrow",
                                          "core/cohort_analysis.arrow", "core/component_panel.arrow"};

// One finished run on disk together with the request that matches it. The config file lies beside
// the output folder, not in it, so a test can edit or move it without touching the outputs.
struct PrematchRun {
  fs::path dir, out, config;
  PrematchResumeRequest request;
};

// A completed prematch run: config file, run manifest, hand-off files and its stage manifest.
PrematchRun completed_prematch(const std::string& name) {
  PrematchRun r;
  r.dir = scratch_dir(name);
  r.out = r.dir / "out";
  r.config = r.dir / "pipeline.toml";
  write_text(r.config, "[study]\nname = \"x\"\n");
  write_text(r.out / "run_manifest.json", "{}");
  for (const auto& f : kInputs) write_text(r.out / f, "arrow");
  // The request is filled before the manifest context, which copies its digest, source mode and
  // profile from it. That way the stored manifest and the request agree until a test changes one
  // of them.
  r.request = {r.config, digest_config_file(r.config).value(), kForced, "build", "default"};
  PrematchManifestContext ctx{r.out,   r.config, r.request.config_sha256, r.out / "run_manifest.json",
                              kForced, kInputs,  r.request.source_mode,   r.request.profile_id,
                              {},      {}};
  EXPECT_TRUE(write_prematch_manifest(ctx, StageStatus::completed, std::nullopt, {}));
  return r;
}

}  // namespace

TEST(PrematchResume, CompletedRunWithItsFilesResumes) {
  PrematchRun r = completed_prematch("resumes");
  auto found = find_resumable_prematch_manifest(r.out, r.request);
  // This shows only that the lookup had no error. The comparison below also fails if the result is
  // empty.
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, r.out / "prematch_manifest.json");
}

TEST(PrematchResume, AnyDifferenceOrMissingFileRunsAgain) {
  struct Case {
    const char* name;
    // A change may alter the files on disk, the request or both, as the next run would find them.
    std::function<void(PrematchRun&)> change;
  };
  const Case cases[] = {
      {"handoff_deleted", [](PrematchRun& r) { fs::remove(r.out / "core/scd_results.arrow"); }},
      {"run_manifest_deleted", [](PrematchRun& r) { fs::remove(r.out / "run_manifest.json"); }},
      {"config_edited",
       [](PrematchRun& r) {
         // The digest is taken again after the edit, as a new run would do; with the old one the
         // request would still match the stored manifest.
         write_text(r.config, "[study]\nname = \"y\"\n");
         r.request.config_sha256 = digest_config_file(r.config).value();
       }},
      {"config_moved",
       [](PrematchRun& r) {
         // The bytes and so the digest stay the same here: the path alone is enough to refuse the
         // resume.
         fs::rename(r.config, r.dir / "moved.toml");
         r.request.config_path = r.dir / "moved.toml";
       }},
      {"steps_reordered", [](PrematchRun& r) { std::swap(r.request.forced_steps[0], r.request.forced_steps[1]); }},
      {"source_mode_absent_now", [](PrematchRun& r) { r.request.source_mode.reset(); }},
      {"profile_differs", [](PrematchRun& r) { r.request.profile_id = "tariff_unit"; }},
  };
  for (const auto& c : cases) {
    // Each case builds its own completed run, so a file deleted in one case cannot be the reason
    // the next is refused.
    PrematchRun r = completed_prematch(c.name);
    c.change(r);
    auto found = find_resumable_prematch_manifest(r.out, r.request);
    ASSERT_TRUE(found) << c.name;
    // Running again is a normal answer, so the outer result holds a value and only the inner one
    // is empty.
    EXPECT_FALSE(found->has_value()) << c.name;
  }
}

TEST(PrematchResume, StoredKeysThatNeverMatch) {
  PrematchRun r = completed_prematch("stored");
  // The first value() unwraps the read result, the second the optional inside it. The match
  // checked next is the baseline: without it the refusals below would prove nothing.
  auto base = read_prematch_manifest(prematch_manifest_file(r.out)).value().value();
  EXPECT_TRUE(prematch_resume_matches(base, r.request));
  struct Case {
    const char* name;
    std::function<void(PrematchStageManifest&)> change;
    bool matches;
  };
  // These cases change the stored side instead of the request. Only a completed manifest with the
  // current schema and program version counts; the output folder recorded in it is not compared,
  // so that case still matches.
  const Case cases[] = {
      {"sha_null", [](PrematchStageManifest& m) { m.config_sha256.reset(); }, false},
      {"schema_2", [](PrematchStageManifest& m) { m.envelope.manifest_schema_version = 2; }, false},
      {"version", [](PrematchStageManifest& m) { m.envelope.orchestrator_version = "0.1.1"; }, false},
      {"running", [](PrematchStageManifest& m) { m.envelope.status = StageStatus::running; }, false},
      {"failed", [](PrematchStageManifest& m) { m.envelope.status = StageStatus::failed; }, false},
      {"other_output_dir_ignored", [](PrematchStageManifest& m) { m.output_dir = "/elsewhere"; }, true},
  };
  for (const auto& c : cases) {
    PrematchStageManifest m = base;
    c.change(m);
    EXPECT_EQ(prematch_resume_matches(m, r.request), c.matches) << c.name;
  }
  // Both source modes absent count as equal.
  PrematchStageManifest m = base;
  m.source_mode.reset();
  PrematchResumeRequest req = r.request;
  req.source_mode.reset();
  EXPECT_TRUE(prematch_resume_matches(m, req));

  // An unreadable manifest is an error, not a reason to run.
  write_text(prematch_manifest_file(r.out), "{");
  // The broken file gives an error instead of an empty result, so the caller can tell it from a
  // manifest that merely does not match.
  auto err = find_resumable_prematch_manifest(r.out, r.request);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().rfind("Failed to parse manifest ", 0), 0u);
}

TEST(AnalysisResume, ManifestAndHandOffStampsDecide) {
  const fs::path dir = scratch_dir("analysis");
  write_text(dir / "p.toml", "x");
  write_text(dir / "in" / "prematch_manifest.json", "{}");
  const std::vector<std::string> handoff = {"core/cohort_base.arrow", "core/component_panel.arrow"};
  for (const auto& t : handoff) write_text(dir / "in" / t, "table");
  // The prematch manifest path is left unset, which marks a plain analyze run; the run-all cases
  // below set it.
  AnalysisManifestContext ctx;
  ctx.output_dir = dir / "out";
  ctx.config_path = dir / "p.toml";
  ctx.config_sha256 = "d";
  ctx.input_dir = dir / "in";
  ctx.command_bin = "in_process::analysis_core";
  ctx.command_args = {"--input-dir", "in", "--output-dir", "out"};
  ctx.source_mode = "build";
  ctx.profile_id = "default";
  // The stamps are taken after the tables are written and before the manifest, so the manifest
  // stores the state this run read. They follow the order of the list, and "table" gives a size of
  // 5 bytes.
  ctx.analysis_inputs = stamp_handoff_tables(ctx.input_dir, handoff);
  ASSERT_EQ(ctx.analysis_inputs.size(), 2u);
  EXPECT_EQ(ctx.analysis_inputs[1].path, "core/component_panel.arrow");
  EXPECT_EQ(ctx.analysis_inputs[1].size_bytes, 5u);
  ASSERT_TRUE(write_analysis_manifest(ctx, StageStatus::completed, std::nullopt, {}));
  write_text(ctx.output_dir / "exports" / "report.md", "r");
  fs::remove_all(ctx.output_dir / "exports");  // deleted outputs do not matter
  // Kept in memory as the stored side for the cases below, so it stays the plain run's manifest
  // even after the file is overwritten later in the test.
  const AnalysisStageManifest stored = load_analysis_manifest(ctx.output_dir).value().value();
  EXPECT_TRUE(analysis_resume_matches(stored, ctx));

  struct Case {
    const char* name;
    std::function<void(AnalysisManifestContext&)> change;
  };
  // Each case alters one field of the new run. For the hand-off tables a modification time one
  // nanosecond later, a size one byte larger or one stamp fewer is enough to run the analysis
  // again.
  const Case cases[] = {
      {"run_all_prematch_path",
       [&](AnalysisManifestContext& c) { c.prematch_manifest_path = dir / "in" / "prematch_manifest.json"; }},
      {"args_element", [](AnalysisManifestContext& c) { c.command_args[3] = "other"; }},
      {"args_length", [](AnalysisManifestContext& c) { c.command_args.push_back("--skip-disclosure-check"); }},
      {"command_bin", [](AnalysisManifestContext& c) { c.command_bin = "invalid_analysis_args"; }},
      {"digest", [](AnalysisManifestContext& c) { c.config_sha256 = "e"; }},
      {"input_dir", [&](AnalysisManifestContext& c) { c.input_dir = dir; }},
      {"profile", [](AnalysisManifestContext& c) { c.profile_id.reset(); }},
      {"handoff_rewritten", [](AnalysisManifestContext& c) { *c.analysis_inputs[0].modified_unix_nanos += 1; }},
      {"handoff_size", [](AnalysisManifestContext& c) { c.analysis_inputs[1].size_bytes += 1; }},
      {"handoff_missing", [](AnalysisManifestContext& c) { c.analysis_inputs.pop_back(); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    AnalysisManifestContext changed = ctx;
    c.change(changed);
    EXPECT_FALSE(analysis_resume_matches(stored, changed)) << c.name;
  }

  // The reverse: a run-all manifest does not resume a plain analyze run.
  AnalysisManifestContext run_all = ctx;
  run_all.prematch_manifest_path = dir / "in" / "prematch_manifest.json";
  // Written to the same output folder, so it replaces the plain run's manifest and the load below
  // reads the run-all one.
  ASSERT_TRUE(write_analysis_manifest(run_all, StageStatus::completed, std::nullopt, {}));
  const AnalysisStageManifest stored_all = load_analysis_manifest(ctx.output_dir).value().value();
  EXPECT_TRUE(analysis_resume_matches(stored_all, run_all));
  EXPECT_FALSE(analysis_resume_matches(stored_all, ctx));

  // No manifest at all is an empty result, not an error: there is just nothing to resume.
  EXPECT_EQ(load_analysis_manifest(dir / "nowhere").value(), std::nullopt);

  // A manifest of an earlier version, without the stamps, never resumes.
  AnalysisStageManifest unstamped = stored;
  // An absent list is not taken as equal to the current stamps, since nothing then shows which
  // tables the stored run read.
  unstamped.analysis_inputs.reset();
  EXPECT_FALSE(analysis_resume_matches(unstamped, ctx));
}
