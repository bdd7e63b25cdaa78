// Step selection with resume from the run manifest, the step plan and the hand-off check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ingest_flow/pipeline_steps.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"
#include "study_config/source_keys.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
using ingest_flow::PipelineConfig;

// Checks how steps are chosen, when a completed step may be reused from the run manifest, and
// whether the files a stage lists or hands over are in place. The tests write small files and a
// hand-made manifest into a scratch folder, then ask the step functions for a verdict, a reason or
// a log line. Reuse rests on two digests stored with each entry, one of the configuration a step
// reads and one of its input files, so a manifest has to be written with digests that fit the
// configuration under test. Many tests change one thing, check the verdict, and restore it before
// the next change, so their statements depend on order.
PipelineConfig with_steps(std::vector<std::string> steps, const fs::path& out = "unused-output") {
  PipelineConfig c;
  c.pipeline.emplace();
  c.pipeline->steps = std::move(steps);
  c.report.output_dir = out.string();
  return c;
}

// The digest a step records for the configurations of these tests (their differences lie
// outside every step's sections).
std::string current_digest(const std::string& step) { return ingest_flow::step_config_digest(PipelineConfig{}, step); }

// A manifest entry as the run-manifest writer stores it, with the current configuration's digest
// unless another is given ("" leaves the key out).
std::string entry(const std::string& name, const std::string& status, const std::string& outputs_json,
                  std::optional<std::string> digest = std::nullopt) {
  // No argument means the current digest, while an empty string is kept as given. An empty one
  // also leaves out inputs_sha256 below, so such an entry carries neither digest.
  const std::string sha = digest.value_or(current_digest(name));
  return "{\"name\": \"" + name + "\", \"requested\": true, \"status\": \"" + status + "\"" +
         (outputs_json.empty() ? std::string() : ", \"outputs\": " + outputs_json) +
         (sha.empty() ? std::string()
                      : ", \"config_sha256\": \"" + sha + "\", \"inputs_sha256\": \"" +
                            ingest_flow::step_inputs_digest(PipelineConfig{}, name) + "\"") +
         "}";
}

// An Arrow table that opens (one text column, no rows).
void write_table(const fs::path& path) {
  namespace col = platform::columnar;
  // The writer gets a path in a folder such as core, which does not exist yet in a new scratch
  // folder.
  fs::create_directories(path.parent_path());
  auto schema = std::make_shared<const col::Schema>(col::Schema{{col::Field{"person_id", col::DataType::utf8()}}});
  col::StringBuilder b;
  // ASSERT needs a function returning void and leaves only this helper, so the calling test goes
  // on after a failure here.
  ASSERT_TRUE(platform::arrow_ipc::write_file(path, schema, {b.finish()}));
}

// The entry with a "counters" member after its others.
std::string with_counters(const std::string& entry_json, const std::string& counters_json) {
  // Cuts the closing brace, the last character of what entry() returns, then adds the member and a
  // new brace.
  return entry_json.substr(0, entry_json.size() - 1) + ", \"counters\": " + counters_json + "}";
}

void write_manifest(const fs::path& dir, const std::vector<std::string>& entries) {
  std::string steps;
  for (const auto& e : entries) steps += (steps.empty() ? "" : ", ") + e;
  write_text(dir / "run_manifest.json",
             "{\"generated_unix_seconds\": 1, \"study_name\": \"s\", \"steps\": [" + steps + "], \"files\": []}");
}

TEST(StepRequested, ListsNamesAndAllIgnoringLetterCaseButNotBlanks) {
  PipelineConfig none;  // no [pipeline]
  // Without a pipeline section every known step counts as requested; the next line shows the same
  // for an empty list.
  for (auto step : ingest_flow::kPipelineStepNames) EXPECT_TRUE(ingest_flow::step_requested(none, step)) << step;
  EXPECT_TRUE(ingest_flow::step_requested(with_steps({}), "models"));
  EXPECT_TRUE(ingest_flow::step_requested(with_steps({"ALL"}), "dod"));

  const auto some = with_steps({"Cohort_Base", " lpr", "unknown_step"});
  EXPECT_TRUE(ingest_flow::step_requested(some, "cohort_base"));
  // Names are compared without trimming: " lpr" keeps its leading blank and so does not request
  // lpr, while "Cohort_Base" matches cohort_base.
  EXPECT_FALSE(ingest_flow::step_requested(some, "lpr"));
  EXPECT_FALSE(ingest_flow::step_requested(some, "population"));
  EXPECT_TRUE(ingest_flow::step_requested(some, "unknown_step"));  // any text is asked the same way
}

TEST(StepSkippedViaResume, FollowsTheFirstCompletedEntryWithExistingOutputs) {
  const fs::path out = scratch_dir("resume_cases");
  // This has to be a real table, because an Arrow output is opened before its step is reused. The
  // CSV file below only has to exist, so one character is enough.
  write_table(out / "core/cohort_base.arrow");
  write_text(out / "diagnostics/population_qc.csv", "x");
  // A folder carrying the name of a table, used by the cohort entry to show that existence alone
  // is not enough.
  fs::create_directories(out / "core/a_folder.arrow");
  // Outputs may be listed relative to the output folder or as absolute paths; the cohort_base
  // entry lists the same table both ways.
  const std::string absolute = (out / "core/cohort_base.arrow").string();
  // Each entry is valid JSON and differs in one respect from a reusable one. The status
  // "Completed" shows that letter case is ignored, and lpr has a good output but the wrong status.
  // The two components entries are in this order on purpose: the usable one comes second and must
  // not be picked.
  write_manifest(out, {
                          entry("population", "Completed", R"(["diagnostics/population_qc.csv"])"),
                          entry("cohort_base", "completed", R"(["core/cohort_base.arrow", ")" + absolute + R"("])"),
                          entry("lpr", "requested_no_outputs", R"(["core/cohort_base.arrow"])"),
                          entry("scd", "completed", "[]"),
                          entry("vnds", "completed", ""),
                          entry("dod", "completed", R"(["core/missing.csv"])"),
                          entry("cohort", "completed", R"(["core/a_folder.arrow"])"),
                          entry("components", "not_requested", R"([])"),
                          entry("components", "completed", R"(["core/cohort_base.arrow"])"),
                      });
  // Requests everything, so step_should_run must be the exact opposite of the skip answer in the
  // loop below.
  const auto config = with_steps({"all"}, out);
  struct Case {
    std::string step;
    bool skipped;
  };
  for (const Case& c : std::vector<Case>{{"population", true},
                                         {"cohort_base", true},
                                         {"COHORT_BASE", true},
                                         {"lpr", false},
                                         {"scd", false},         // no outputs listed
                                         {"vnds", false},        // no outputs key
                                         {"dod", false},         // an output is gone
                                         {"cohort", false},      // a folder is no output
                                         {"components", false},  // only the first entry counts
                                         {"models", false}}) {   // not in the manifest
    EXPECT_EQ(ingest_flow::step_skipped_via_resume(config, c.step), c.skipped) << c.step;
    EXPECT_EQ(ingest_flow::step_should_run(config, c.step), !c.skipped) << c.step;
  }

  // Turned off by the settings, before the manifest is read.
  auto forced = config;
  // Forced names are matched without regard to letter case, and forcing one step leaves the others
  // resumable.
  forced.pipeline->force_steps = {"Population"};
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(forced, "population"));
  EXPECT_TRUE(ingest_flow::step_skipped_via_resume(forced, "cohort_base"));
  forced.pipeline->force_steps = {"all"};
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(forced, "cohort_base"));
  auto off = config;
  off.pipeline->resume_from_manifest = false;
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(off, "population"));
  PipelineConfig no_pipeline;
  no_pipeline.report.output_dir = out.string();
  // Every step is requested without a pipeline section, but resume is not in force, so population
  // runs in spite of its usable entry.
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(no_pipeline, "population"));

  // A step that is not requested is never asked about resume.
  auto only_lpr = with_steps({"lpr"}, out);
  // The entry for population is reusable, yet the answer is false because the step is not in the
  // list: not running does not imply being resumed.
  EXPECT_FALSE(ingest_flow::step_should_run(only_lpr, "population"));
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(only_lpr, "lpr"));

  // The output folder is taken trimmed.
  auto blanks = with_steps({}, "  " + out.string() + " \t");
  // The empty step list requests population, so only the blanks around the folder name could keep
  // the manifest from being found.
  EXPECT_TRUE(ingest_flow::step_skipped_via_resume(blanks, "population"));

  // The entries of the skippable requested steps, in plan order, from one reading.
  std::vector<std::string> names;
  for (const auto& e : ingest_flow::resumable_steps(config)) names.push_back(e.name);
  // Of the requested steps only these two have a usable first entry, so the list shrinks from all
  // steps to two.
  EXPECT_EQ(names, (std::vector<std::string>{"population", "cohort_base"}));
  // Here lpr is the only requested step and its status is requested_no_outputs, so the reusable
  // entries of other steps must not appear.
  EXPECT_TRUE(ingest_flow::resumable_steps(only_lpr).empty());
  EXPECT_TRUE(ingest_flow::resumable_steps(off).empty());
  ASSERT_EQ(ingest_flow::resumable_steps(with_steps({"cohort_base"}, out)).size(), 1u);
}

TEST(StepResume, ReusesOnlyWhatTheCurrentConfigurationBuilt) {
  using ingest_flow::StepResumeVerdict;
  const fs::path out = scratch_dir("resume_digests");
  write_table(out / "core/cohort_base.arrow");
  write_text(out / "diagnostics/lpr_qc.csv", "x");
  const std::string base = entry("cohort_base", "completed", R"(["core/cohort_base.arrow"])");
  const std::string lpr = entry("lpr", "completed", R"(["diagnostics/lpr_qc.csv"])");
  const auto config = with_steps({"all"}, out);
  // The last argument names the steps already rebuilt in this run; left empty, only the step's own
  // entry, files and digests decide.
  auto verdict = [&](const PipelineConfig& c, const std::string& step, std::vector<std::string> rebuilt = {}) {
    return ingest_flow::check_step_resume(c, step, rebuilt);
  };

  write_manifest(out, {base, lpr});
  // Both entries carry the digests of a default configuration. They fit this one because the step
  // list and the output folder belong to no step's sections.
  EXPECT_EQ(verdict(config, "cohort_base").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(verdict(config, "lpr").verdict, StepResumeVerdict::reusable);
  // A step reading from one rebuilt in this run runs again.
  const auto after_base = verdict(config, "lpr", {"cohort_base"});
  // The entry for lpr is still good in itself; the rebuilt upstream step alone overrules it.
  EXPECT_EQ(after_base.verdict, StepResumeVerdict::upstream_rebuilt);
  EXPECT_EQ(after_base.rerun_reason(), "the cohort_base step it reads from ran again");
  // The dependency runs one way: lpr reads from cohort_base, so a rebuilt lpr does not affect
  // cohort_base.
  EXPECT_EQ(verdict(config, "cohort_base", {"lpr"}).verdict, StepResumeVerdict::reusable);

  // A change in a section a step reads: that step and the steps reading from it run again.
  auto lpr_changed = config;
  // Works on a copy, so each variant differs from the recorded configuration in one section only.
  lpr_changed.components.lpr.emplace();
  lpr_changed.components.lpr->lpr2_admissions_path = "elsewhere/*.sas7bdat";
  EXPECT_EQ(verdict(lpr_changed, "cohort_base").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(verdict(lpr_changed, "lpr").verdict, StepResumeVerdict::config_changed);
  EXPECT_EQ(verdict(lpr_changed, "lpr").rerun_reason(), "the configuration it reads changed since it completed");
  auto years_changed = config;
  // The start year lies in a section that both steps read, so one changed value makes both entries
  // stale.
  years_changed.study.data_start_year = 2001;
  EXPECT_EQ(verdict(years_changed, "cohort_base").verdict, StepResumeVerdict::config_changed);
  EXPECT_EQ(verdict(years_changed, "lpr").verdict, StepResumeVerdict::config_changed);
  auto report_changed = config;  // no step reads [report] or [analysis]
  // Flips the value instead of setting it, so the configuration differs whatever the default is.
  report_changed.report.include_tables = !report_changed.report.include_tables;
  report_changed.analysis.emplace();
  EXPECT_EQ(verdict(report_changed, "cohort_base").verdict, StepResumeVerdict::reusable);

  // A digest of another configuration, or none (a manifest of an earlier version).
  write_manifest(out, {entry("cohort_base", "completed", R"(["core/cohort_base.arrow"])", "0123"),
                       entry("lpr", "completed", R"(["diagnostics/lpr_qc.csv"])", "")});
  EXPECT_EQ(verdict(config, "cohort_base").verdict, StepResumeVerdict::config_changed);
  // The entry for lpr has no digest at all, and that is treated like a digest that differs, such
  // as "0123" above, not as a match.
  EXPECT_EQ(verdict(config, "lpr").verdict, StepResumeVerdict::config_changed);

  // An Arrow output that does not open with its footer (a killed writer, a truncated copy).
  write_manifest(out, {base, lpr});
  // Replaces the valid table with a file that starts like an Arrow file but has no footer. It
  // exists and its digests still fit, so only opening it reveals the damage.
  write_text(out / "core/cohort_base.arrow", "ARROW1\0\0 cut short");
  const auto damaged = verdict(config, "cohort_base");
  EXPECT_EQ(damaged.verdict, StepResumeVerdict::output_unreadable);
  // Finding the text at position 0 means the reason starts with it. The rest is the reader's own
  // error text and is not fixed here; the streamed reason shows it on failure.
  EXPECT_EQ(damaged.rerun_reason().rfind("its output core/cohort_base.arrow does not open: ", 0), 0u)
      << damaged.rerun_reason();
  fs::remove(out / "core/cohort_base.arrow");
  // A missing file gets its own wording, apart from one that exists but does not open.
  EXPECT_EQ(verdict(config, "cohort_base").rerun_reason(), "its output core/cohort_base.arrow is missing");
}

TEST(StepRunPlan, DecidesOnceRemembersRebuiltStepsAndSaysWhy) {
  const fs::path out = scratch_dir("run_plan");
  write_table(out / "core/cohort_base.arrow");
  write_text(out / "diagnostics/lpr_qc.csv", "x");
  write_text(out / "diagnostics/vnds.csv", "x");
  // Only cohort_base has an outdated digest. The entries for lpr and vnds are current, so a rerun
  // of lpr can come only from the rebuilt cohort_base.
  write_manifest(out, {entry("cohort_base", "completed", R"(["core/cohort_base.arrow"])", "old"),
                       entry("lpr", "completed", R"(["diagnostics/lpr_qc.csv"])"),
                       entry("vnds", "completed", R"(["diagnostics/vnds.csv"])")});
  ingest_flow_testing::CapturedLog log("info");
  const PipelineConfig config = with_steps({"cohort_base", "lpr", "vnds", "scd"}, out);
  // The plan keeps its decisions, so the order of the questions matters: cohort_base has to be
  // asked before lpr for the rebuild to be known when lpr is decided.
  ingest_flow::StepRunPlan plan(config);
  EXPECT_TRUE(plan.should_run("cohort_base"));
  // Asked a second time, the plan gives the same answer and logs nothing more, as the two expected
  // log lines further down show.
  EXPECT_TRUE(plan.should_run("cohort_base"));
  EXPECT_TRUE(plan.should_run("lpr"));
  EXPECT_TRUE(plan.should_run("scd"));      // nothing recorded: runs, no reason to give
  EXPECT_FALSE(plan.should_run("models"));  // not requested
  // Steps are listed in the order they were decided. The repeated question adds no duplicate, and
  // models is missing because it was not requested.
  EXPECT_EQ(plan.rebuilt(), (std::vector<std::string>{"cohort_base", "lpr", "scd"}));
  // The step rebuilt for another configuration no longer has a digest on disk (a run ending before
  // its report step must not leave the old digest vouching for new tables); the others keep theirs.
  auto on_disk = ingest_flow::read_resume_manifest(read_text(out / "run_manifest.json"));
  // ASSERT, since the lines below read the manifest through this result and index its steps.
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_FALSE(on_disk->steps[0].config_sha256);
  // The entry for lpr keeps its digest although the step runs again, because it ran for its
  // upstream step and not for a changed configuration.
  EXPECT_EQ(on_disk->steps[1].config_sha256, current_digest("lpr"));
  // Two lines for three rebuilt steps: scd had no entry, so there was no earlier result to explain
  // away.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             " INFO Running cohort_base step again: the configuration it reads changed since it "
                             "completed.",
                             " INFO Running lpr step again: the cohort_base step it reads from ran again."}));
  // Seeded with what the loader rebuilt, as the cohort step's check is.
  const PipelineConfig only_vnds = with_steps({"vnds"}, out);
  ingest_flow::StepRunPlan after(only_vnds, {"population"});
  // The seeded rebuild of population does not reach vnds, so its entry still allows the skip, even
  // after the first plan changed the manifest on disk.
  EXPECT_FALSE(after.should_run("vnds"));
}

TEST(StepSkippedViaResume, AnUnusableManifestSkipsNothing) {
  // This entry is usable by itself and is part of most bodies below, so a reader that kept the
  // good entries of a broken manifest would wrongly skip population.
  const std::string good = entry("population", "completed", R"(["diagnostics/population_qc.csv"])");
  // Each body breaks one rule: no JSON object, text after the end, a repeated key, an entry
  // without a status, or a value of the wrong type. One bad entry refuses the whole manifest, as
  // with the cohort_base entry that has no status beside a good population entry.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[]",
      "{\"steps\": [" + good + "]} trailing",
      "{\"steps\": [" + good + "], \"steps\": []}",
      "{\"steps\": [" + good + ", {\"name\": \"cohort_base\", \"outputs\": []}]}",
      "{\"steps\": [" + good + ", {\"name\": \"lpr\", \"status\": 1}]}",
      "{\"steps\": [{\"name\": \"population\", \"name\": \"population\", \"status\": \"completed\", "
      "\"outputs\": [\"diagnostics/population_qc.csv\"]}]}",
      "{\"steps\": {}}",
      "{\"steps\": [" + entry("population", "completed", "null") + "]}",
      // Counters that are not sections of unsigned counts, or name a section or count twice.
      "{\"steps\": [" + with_counters(good, "[]") + "]}",
      "{\"steps\": [" + with_counters(good, R"({"lpr": 3})") + "]}",
      "{\"steps\": [" + with_counters(good, R"({"lpr": {"contacts": -1}})") + "]}",
      "{\"steps\": [" + with_counters(good, R"({"lpr": {"contacts": 1.5}})") + "]}",
      "{\"steps\": [" + with_counters(good, R"({"lpr": {}, "lpr": {}})") + "]}",
      "{\"steps\": [" + with_counters(good, R"({"lpr": {"contacts": 1, "contacts": 2}})") + "]}",
  };
  const fs::path out = scratch_dir("resume_unusable");
  write_text(out / "diagnostics/population_qc.csv", "x");
  const auto config = with_steps({}, out);
  // The control case: an unknown member is accepted, even with a nested key called "steps", since
  // only a repeat within the same object counts as a duplicate.
  write_text(out / "run_manifest.json", "{\"steps\": [" + good + "], \"extra\": {\"steps\": 1}}");
  // Must hold before the loop means anything; otherwise every body could be refused for a reason
  // that has nothing to do with its defect.
  ASSERT_TRUE(ingest_flow::step_skipped_via_resume(config, "population"));
  for (const auto& body : bodies) {
    write_text(out / "run_manifest.json", body);
    // Checks the reader as well as the skip, so that a body is refused when parsed and not merely
    // found unusable afterwards.
    EXPECT_FALSE(ingest_flow::read_resume_manifest(body).has_value()) << body;
    EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population")) << body;
  }
  fs::remove(out / "run_manifest.json");
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population"));
  // A folder in place of the manifest can be found but not read as a file, and must count as no
  // manifest rather than fail the run.
  fs::create_directory(out / "run_manifest.json");
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population"));
}

TEST(ResumeManifestReading, KeepsWhatResumeNeeds) {
  // The blanks after the closing brace belong to the test: trailing white space is accepted, where
  // other trailing text is refused. The second entry has its keys in another order and leaves out
  // requested and outputs.
  auto m = ingest_flow::read_resume_manifest(
      R"({"steps": [{"name": "a", "status": "completed", "requested": true, "outputs": ["x", "/abs/y"],
                      "config_sha256": "ab", "counters": {"lpr": {"contacts": 3, "episodes": 0}, "scd_qc": {}}},
                     {"status": "not_requested", "name": "b", "inputs_sha256": "cd"}],
          "files": [{"path": "core/x.arrow", "size_bytes": 12, "modified_unix_seconds": 5,
                     "modified_unix_nanos": 5000000007, "producer_step": "a"},
                    {"path": "logs/y.log", "size_bytes": 0, "producer_step": null}]}  )");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->steps.size(), 2u);
  // A count of 0 and a section without counts are both kept, so they stay distinguishable from
  // absent ones.
  const ingest_flow::StepCounters counters = {{"lpr", {{"contacts", 3}, {"episodes", 0}}}, {"scd_qc", {}}};
  EXPECT_EQ(m->steps[0],
            (ingest_flow::ResumeManifestStep{"a", "completed", {"x", "/abs/y"}, "ab", counters, std::nullopt}));
  // A missing outputs key reads as an empty list and a missing config_sha256 as no value. Neither
  // is an error, but such an entry cannot be resumed.
  EXPECT_EQ(m->steps[1], (ingest_flow::ResumeManifestStep{"b", "not_requested", {}, std::nullopt, {}, "cd"}));
  // The time is taken from the nanosecond field: 5000000007 is 5 s and 7 ns, and the separate
  // seconds field adds nothing to the result. A null producer and a missing time both become no
  // value.
  EXPECT_EQ(m->files,
            (std::vector<ingest_flow::ResumeManifestFile>{{"core/x.arrow", 12, 5000000007, "a"},
                                                         {"logs/y.log", 0, std::nullopt, std::nullopt}}));
  // An inventory item must be an object with a size that is not negative, and the inventory itself
  // must be an array; each of these breaks one of those rules.
  for (const char* files : {R"([1])", R"([{"path": "a"}])", R"([{"path": "a", "size_bytes": -1}])", R"({})"}) {
    EXPECT_FALSE(ingest_flow::read_resume_manifest(std::string(R"({"files": )") + files + "}")) << files;
  }
  auto digests = ingest_flow::read_resume_manifest(
      R"({"steps": [{"name": "a", "status": "completed", "config_sha256": "ab"},
                     {"name": "b", "status": "not_requested", "config_sha256": null}]})");
  ASSERT_TRUE(digests) << digests.error();
  EXPECT_EQ(digests->steps[0].config_sha256, "ab");
  // A null digest reads as absent, in contrast to null outputs, which make the whole manifest
  // unreadable.
  EXPECT_FALSE(digests->steps[1].config_sha256);
  // An empty object is a valid manifest without steps; only the skip decision treats it as having
  // nothing to offer.
  auto empty = ingest_flow::read_resume_manifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());
}

// Sets a file's modification time to `seconds` since the epoch (plus `ns`).
void set_mtime(const fs::path& path, long seconds, long ns = 0) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value. AT_FDCWD resolves a relative path against the working directory.
  const struct timespec times[2] = {{seconds, ns}, {seconds, ns}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A delivery of two LMDB files and one LPR file, all dated 1000 s after the epoch, in
// `dir`/delivery, and a configuration reading it with its output folder `dir`/out.
PipelineConfig lmdb_and_lpr_delivery(const fs::path& dir) {
  // The delivery and the output folder lie side by side, so nothing written as output can match a
  // source pattern.
  const fs::path delivery = dir / "delivery";
  write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n1,2\n");
  write_text(delivery / "lmdb/lmdb_2020.csv", "a,b\n3,4\n");
  write_text(delivery / "lpr/adm_2019.csv", "x\n");
  // Fixed times make the digests repeatable: a file that is rewritten with the same text and set
  // to 1000 again is the same file to them.
  for (const char* f : {"lmdb/lmdb_2019.csv", "lmdb/lmdb_2020.csv", "lpr/adm_2019.csv"}) set_mtime(delivery / f, 1000);
  PipelineConfig config = with_steps({}, dir / "out");
  // The two source paths below are relative and are resolved against this folder. One is a pattern
  // and the other names a folder, so both forms are covered.
  config.base_path = delivery.string();
  config.components.prescriptions.emplace().source_path = "lmdb/*.csv";
  config.components.lpr.emplace().lpr2_admissions_path = "lpr";
  return config;
}

TEST(StepInputsDigest, FollowsTheNamesSizesAndTimesOfTheStepsOwnFiles) {
  const fs::path dir = scratch_dir("inputs_digest");
  const fs::path delivery = dir / "delivery";
  const PipelineConfig config = lmdb_and_lpr_delivery(dir);
  // Looks at the files anew on each call, so the same call gives the digest before and after a
  // change.
  const auto digest = [&](std::string_view step) { return ingest_flow::step_inputs_digest(config, step); };

  const std::string prescriptions = digest("prescriptions");
  const std::string components = digest("components");
  const std::string lpr = digest("lpr");
  // The digest of a step without input files is the baseline that the population check below is
  // compared with.
  const std::string nothing = digest("models");  // reads no delivery file
  // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal characters.
  EXPECT_EQ(prescriptions.size(), 64u);
  EXPECT_NE(prescriptions, nothing);
  EXPECT_NE(lpr, prescriptions);
  // Equal digests for scd and lpr mean they read the same files, and also that the step's name is
  // not part of the digest.
  EXPECT_EQ(digest("scd"), lpr);
  EXPECT_EQ(digest("population"), nothing);  // no population files configured

  // Each undo must restore name, size and time exactly, since the loop compares against digests
  // taken before the first change.
  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
  };
  const std::vector<Change> changes = {
      {"a year file deleted", [&] { fs::remove(delivery / "lmdb/lmdb_2020.csv"); },
       [&] {
         // Writing the file again gives it the present time, so the old time has to be set as well
         // before the digest can return to its earlier value.
         write_text(delivery / "lmdb/lmdb_2020.csv", "a,b\n3,4\n");
         set_mtime(delivery / "lmdb/lmdb_2020.csv", 1000);
       }},
      {"another size", [&] { write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n1,22\n"); },
       [&] {
         write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n1,2\n");
         set_mtime(delivery / "lmdb/lmdb_2019.csv", 1000);
       }},
      {"a nanosecond later", [&] { set_mtime(delivery / "lmdb/lmdb_2019.csv", 1000, 1); },
       [&] { set_mtime(delivery / "lmdb/lmdb_2019.csv", 1000); }},
      {"a file added", [&] { write_text(delivery / "lmdb/lmdb_2021.csv", "a\n"); },
       [&] { fs::remove(delivery / "lmdb/lmdb_2021.csv"); }},
  };
  for (const auto& change : changes) {
    change.make();
    // Both prescriptions and components take in the LMDB files and must notice each change, while
    // lpr, checked below, must not.
    EXPECT_NE(digest("prescriptions"), prescriptions) << change.what;
    EXPECT_NE(digest("components"), components) << change.what;
    EXPECT_EQ(digest("lpr"), lpr) << change.what;
    change.undo();
    // Shows that the digest depends on the present state alone, and that the next change starts
    // from the same point.
    EXPECT_EQ(digest("prescriptions"), prescriptions) << change.what;
  }
  // The contents are not read: the same size and time keep the digest.
  write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n9,9\n");
  // The new text "a,b\n9,9\n" has 8 bytes like the old one, so with the time put back to 1000
  // nothing that the digest looks at differs.
  set_mtime(delivery / "lmdb/lmdb_2019.csv", 1000);
  EXPECT_EQ(digest("prescriptions"), prescriptions);

  // A bare name pattern under roots of their own (no single base to resolve it against) is
  // searched for in the whole tree below them: a file turning up in a folder below is seen, of a
  // form read or not.
  PipelineConfig bare = config;
  // Works on a copy, so the relative sources of the first half stay as they were.
  bare.base_paths = {delivery.string()};
  bare.components.lpr->lpr2_admissions_path = "adm_*";
  // Taken before the deeper folder exists, as the reference for both added files and for the state
  // after they are removed.
  const std::string top = ingest_flow::step_inputs_digest(bare, "lpr");
  for (const char* added : {"lpr/deeper/adm_2020.sas7bdat", "lpr/deeper/adm_2021.csv"}) {
    write_text(delivery / added, "x");
    EXPECT_NE(ingest_flow::step_inputs_digest(bare, "lpr"), top) << added;
    // Removes the file but leaves the folder lpr/deeper behind. The digest returning to its first
    // value therefore also shows that an empty folder does not count.
    fs::remove(delivery / added);
  }
  EXPECT_EQ(ingest_flow::step_inputs_digest(bare, "lpr"), top);
}

// What each step read is noted once, before it reads: the digest is of the files as they were
// then, and a file changed, gone or added since is named with the step that read it; a step noted
// twice keeps its first note, and a step not noted has no digest.
TEST(StepInputsRead, NotesEachStepOnceAndNamesTheFileThatChangedSince) {
  const fs::path dir = scratch_dir("inputs_read");
  const fs::path delivery = dir / "delivery";
  const PipelineConfig config = lmdb_and_lpr_delivery(dir);

  ingest_flow::StepInputsRead read;
  // No value, rather than the digest of an empty list, so that a step not noted cannot be mistaken
  // for one that reads no files.
  EXPECT_EQ(read.digest("prescriptions"), std::nullopt);
  read.note(config, "prescriptions");
  read.note(config, "lpr");
  // Computed while the files are still as they were noted, so it can stand for the noted state
  // throughout the loop.
  const std::string noted = ingest_flow::step_inputs_digest(config, "prescriptions");
  EXPECT_EQ(read.digest("prescriptions"), noted);
  // With nothing changed there is no message; the check covers both noted steps.
  EXPECT_EQ(read.changed_file(config), std::nullopt);

  const std::string lmdb = (delivery / "lmdb").string();
  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    // The part of the message that differs between the changes: the file's path and what happened
    // to it.
    std::string named;
  };
  // The three ways a file can differ from the note: same name with another size or time, no longer
  // matched, and newly matched. The "gone" case renames the file instead of deleting it, because a
  // rename keeps the modification time and moving it back needs no further repair.
  const std::vector<Change> changes = {
      {"another size", [&] { write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n1,22\n"); },
       [&] {
         write_text(delivery / "lmdb/lmdb_2019.csv", "a,b\n1,2\n");
         set_mtime(delivery / "lmdb/lmdb_2019.csv", 1000);
       },
       lmdb + "/lmdb_2019.csv has another size or modification time"},
      {"gone", [&] { fs::rename(delivery / "lmdb/lmdb_2020.csv", dir / "aside.csv"); },
       [&] { fs::rename(dir / "aside.csv", delivery / "lmdb/lmdb_2020.csv"); },
       lmdb + "/lmdb_2020.csv is gone or no longer matches"},
      {"added", [&] { write_text(delivery / "lmdb/lmdb_2021.csv", "a\n"); },
       [&] { fs::remove(delivery / "lmdb/lmdb_2021.csv"); }, lmdb + "/lmdb_2021.csv is new"},
  };
  for (const Change& change : changes) {
    change.make();
    // Noted again, the step keeps what it read first.
    read.note(config, "prescriptions");
    // The second note came after the change, so taking it would have hidden the change: both the
    // digest and the comparison below must still rest on the first.
    EXPECT_EQ(read.digest("prescriptions"), noted) << change.what;
    EXPECT_EQ(read.changed_file(config), "the delivery changed while it was read: " + change.named +
                                             " since the prescriptions step read its files")
        << change.what;
    change.undo();
    // The files are compared with the note on each call and no verdict is kept, so undoing a
    // change clears the message.
    EXPECT_EQ(read.changed_file(config), std::nullopt) << change.what;
  }
  // A pipe (the reference counts may be one) has a new time after every read: it is listed by its
  // kind, so that reading it changes nothing.
  ASSERT_EQ(::mkfifo((delivery / "counts.csv").c_str(), 0600), 0);
  // Nothing writes to this pipe, so an ordinary open for reading would block. The note therefore
  // has to get by with what the file system says about it.
  PipelineConfig with_pipe = config;
  with_pipe.population_files.emplace().public_stats_csv = (delivery / "counts.csv").string();
  ingest_flow::StepInputsRead piped;
  piped.note(with_pipe, "population");
  // Stands in for a read by giving the pipe a new time. For a regular file this alone would be
  // reported as a change.
  set_mtime(delivery / "counts.csv", 2000);
  EXPECT_EQ(piped.changed_file(with_pipe), std::nullopt);
}

// A manifest whose steps and inventory are those a run writer stores for `config`.
void write_recorded_run(const fs::path& out, const PipelineConfig& config, const std::vector<std::string>& steps,
                        const std::string& files_json) {
  // The digests are computed from the given configuration and not from a default one as in
  // entry(). The output files themselves are left to the caller, and a missing one makes the step
  // run again.
  std::string entries;
  for (const auto& step : steps) {
    const std::string output = "diagnostics/" + step + ".csv";
    entries += (entries.empty() ? "" : ", ");
    entries += "{\"name\": \"" + step + "\", \"status\": \"completed\", \"outputs\": [\"" + output +
               "\"], \"config_sha256\": \"" + ingest_flow::step_config_digest(config, step) +
               "\", \"inputs_sha256\": \"" + ingest_flow::step_inputs_digest(config, step) + "\"}";
  }
  // The inventory text goes in as it stands, so a test can store sizes or producers that do not
  // fit the files on disk.
  write_text(out / "run_manifest.json", "{\"steps\": [" + entries + "], \"files\": " + files_json + "}");
}

TEST(StepResume, RerunsAStepWhoseInputsChangedOrWhoseInventoryFilesWentAway) {
  using ingest_flow::StepResumeVerdict;
  const fs::path dir = scratch_dir("resume_inputs");
  const fs::path out = dir / "out";
  write_text(dir / "delivery/lmdb_2019.csv", "a\n1\n");
  write_text(dir / "delivery/vnds.csv", "v\n");
  PipelineConfig config = with_steps({"all"}, out);
  config.components.prescriptions.emplace();
  // No base path is set in this test, so the sources are given with their full paths.
  config.components.prescriptions->source_path = (dir / "delivery/lmdb_*.csv").string();
  config.cohort.vnds.emplace();
  config.cohort.vnds->source_path = (dir / "delivery/vnds.csv").string();
  write_text(out / "diagnostics/prescriptions.csv", "x");
  write_text(out / "diagnostics/vnds.csv", "x");
  // Five characters match the size of 5 recorded below. The file is in the inventory but not among
  // the step's outputs, so its size is compared and it does not have to open as a table.
  write_text(out / "core/lmdb_usage.arrow", "12345");
  write_text(out / "diagnostics/qc_summary.csv", "q");
  // The last two items do not fit the disk: the manifest is longer than 3 bytes and logs/run.log
  // does not exist. The run still counts as current further down, so neither is held to its
  // recorded size.
  const std::string files = R"([{"path": "core/lmdb_usage.arrow", "size_bytes": 5, "producer_step": "prescriptions"},
    {"path": "diagnostics/qc_summary.csv", "size_bytes": 1, "producer_step": "analysis"},
    {"path": "run_manifest.json", "size_bytes": 3, "producer_step": "analysis"},
    {"path": "logs/run.log", "size_bytes": 7, "producer_step": null}])";
  write_recorded_run(out, config, {"prescriptions", "vnds"}, files);
  const auto verdict = [&](std::string_view step) { return ingest_flow::check_step_resume(config, step, {}); };
  EXPECT_EQ(verdict("prescriptions").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(verdict("vnds").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out), std::nullopt);

  // A year file deleted: only the step reading it runs again, and says why once.
  fs::remove(dir / "delivery/lmdb_2019.csv");
  // The pattern now matches no file, which gives another digest than the one recorded with a
  // single file.
  EXPECT_EQ(verdict("prescriptions").verdict, StepResumeVerdict::inputs_changed);
  EXPECT_EQ(verdict("vnds").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out),
            "the input files of its prescriptions step changed since it completed");
  {
    // The capture lives in its own block, so it holds only the lines of this plan. One line for
    // two questions shows that the reason is given once.
    ingest_flow_testing::CapturedLog log("info");
    ingest_flow::StepRunPlan plan(config);
    EXPECT_TRUE(plan.should_run("prescriptions"));
    EXPECT_TRUE(plan.should_run("prescriptions"));
    EXPECT_FALSE(plan.should_run("vnds"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               " INFO Running prescriptions step again: its input files changed since it completed."}));
  }
  // The text is the same but the file has a new time, so the recorded digest may no longer fit.
  // The manifest is written anew before prescriptions is checked again.
  write_text(dir / "delivery/lmdb_2019.csv", "a\n1\n");

  // A manifest of an earlier version, without input digests, vouches for no step.
  write_text(out / "run_manifest.json",
             "{\"steps\": [" + entry("vnds", "completed", R"(["diagnostics/vnds.csv"])") + "]}");
  auto old = config;
  // The helper entry() records the digests of a default configuration, so the vnds section has to
  // go for the entry to fit this one.
  old.cohort.vnds.reset();
  // The control case: with both digests present the same step is reusable, so the refusal that
  // follows comes from the missing inputs digest alone.
  EXPECT_EQ(ingest_flow::check_step_resume(old, "vnds", {}).verdict, StepResumeVerdict::reusable);
  write_text(out / "run_manifest.json",
             R"({"steps": [{"name": "vnds", "status": "completed", "outputs": ["diagnostics/vnds.csv"],
                 "config_sha256": ")" +
                 current_digest("vnds") + "\"}]}");
  const auto unrecorded = ingest_flow::check_step_resume(old, "vnds", {});
  // A missing digest shares the verdict of a changed one but has its own reason, since nothing
  // shows that the files differ.
  EXPECT_EQ(unrecorded.verdict, StepResumeVerdict::inputs_changed);
  EXPECT_EQ(unrecorded.rerun_reason(),
            "its input files were not recorded when it completed, or changed while it read them");

  // An inventory file of the step gone or of another size; the manifest itself and files
  // without a producer step are not held to their sizes.
  write_recorded_run(out, config, {"prescriptions", "vnds"}, files);
  // Four bytes where the inventory says 5.
  write_text(out / "core/lmdb_usage.arrow", "1234");
  const auto resized = verdict("prescriptions");
  EXPECT_EQ(resized.verdict, StepResumeVerdict::output_resized);
  EXPECT_EQ(resized.rerun_reason(), "its output core/lmdb_usage.arrow is missing or changed");
  // A file is held against the step named as its producer, so vnds is not affected by a table of
  // prescriptions.
  EXPECT_EQ(verdict("vnds").verdict, StepResumeVerdict::reusable);
  fs::remove(out / "core/lmdb_usage.arrow");
  // A missing inventory file gives the same verdict as a resized one; the wording "missing or
  // changed" covers both.
  EXPECT_EQ(verdict("prescriptions").verdict, StepResumeVerdict::output_resized);
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out),
            "its output core/lmdb_usage.arrow is missing or changed");
  // The size alone is enough to restore it, because this inventory records no modification time.
  write_text(out / "core/lmdb_usage.arrow", "12345");
  // A file of no step of this stage (the report's) still counts for the stage.
  fs::remove(out / "diagnostics/qc_summary.csv");
  // The removed file belongs to analysis, so the check of a single step passes while the check of
  // the whole recorded run below does not.
  EXPECT_EQ(verdict("prescriptions").verdict, StepResumeVerdict::reusable);
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out),
            "its output diagnostics/qc_summary.csv is missing or changed");
  write_text(out / "diagnostics/qc_summary.csv", "q");
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out), std::nullopt);
  // An output a completed step lists that the inventory does not hold (one the run meant to write
  // but never did) is missed as much as one of the inventory.
  fs::remove(out / "diagnostics/vnds.csv");
  // This message names the step because the file is known only from the step's own list of
  // outputs, not from the inventory.
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out),
            "its output diagnostics/vnds.csv of the vnds step is missing");
  write_text(out / "diagnostics/vnds.csv", "x");
  EXPECT_EQ(ingest_flow::recorded_run_outdated(config, out), std::nullopt);
  fs::remove(out / "run_manifest.json");
  // Without a manifest nothing vouches for the folder, so it counts as outdated. Only the presence
  // of a reason is checked, not its wording.
  EXPECT_TRUE(ingest_flow::recorded_run_outdated(config, out));
}

// A key misspelt in a step's list would drop its files from the step's inputs digest unnoticed.
TEST(StepInputs, EveryStepReadsKeysOfTheConfigurationsSourceTable) {
  for (std::string_view step : ingest_flow::kPipelineStepNames) {
    for (std::string_view key : ingest_flow::step_source_keys(step)) {
      // The lookup gives a null pointer for an unknown key, and the message names the step and the
      // key to correct.
      EXPECT_NE(study_config::find_source_key(key), nullptr) << step << ": " << key;
    }
  }
  // The cohort step takes in the whole table, so a source key added to the table must reach its
  // list too.
  EXPECT_EQ(ingest_flow::step_source_keys("cohort").size(), study_config::source_keys().size());
  // The analysis step reads no delivery files itself, so a changed delivery affects it only
  // through the steps before it.
  EXPECT_TRUE(ingest_flow::step_source_keys("analysis").empty());
}

TEST(EarlierStepOutputs, RemovedOnlyInsideAMarkedFolderAndNeverThroughALink) {
  const fs::path dir = scratch_dir("earlier_outputs");
  const fs::path out = dir / "out";
  const fs::path outside = dir / "elsewhere";
  // These two files lie outside the output folder and are the ones that must survive. Each can be
  // reached through at least one path in the manifest.
  write_text(outside / "keep.csv", "k");
  write_text(dir / "sibling.csv", "s");
  write_text(out / "diagnostics/bef_snapshots.csv", "old");
  write_text(out / "diagnostics/bef_snapshot_qc.csv", "old");
  write_text(out / "core/cohort_base.arrow", "old");
  write_text(out / "diagnostics/lpr_qc.csv", "lpr");
  // One link is itself a listed output; the other is a folder on the way to one. Both lead to the
  // same outside file, so following either would delete it.
  fs::create_symlink(outside / "keep.csv", out / "diagnostics/linked.csv");
  fs::create_directory_symlink(outside, out / "linked_folder");
  const std::string abs_keep = (outside / "keep.csv").string();
  // Besides the real table, the cohort_base entry lists two paths through links, one climbing out
  // with "..", an absolute one outside, one that reaches a file of lpr by a detour, and one that
  // does not exist. The inventory adds two files produced by cohort_base that its outputs do not
  // mention.
  write_text(out / "run_manifest.json",
             R"({"steps": [{"name": "cohort_base", "status": "completed",
                  "outputs": ["core/cohort_base.arrow", "diagnostics/linked.csv", "linked_folder/keep.csv",
                              "../sibling.csv", ")" +
                 abs_keep + R"(", "core/../diagnostics/lpr_qc.csv", "core/missing.arrow"]},
                 {"name": "lpr", "status": "completed", "outputs": ["diagnostics/lpr_qc.csv"]}],
                "files": [{"path": "diagnostics/bef_snapshots.csv", "size_bytes": 3, "producer_step": "cohort_base"},
                          {"path": "diagnostics/bef_snapshot_qc.csv", "size_bytes": 3, "producer_step": "cohort_base"},
                          {"path": "diagnostics/lpr_qc.csv", "size_bytes": 3, "producer_step": "lpr"}]})");
  const PipelineConfig config = with_steps({}, out);

  // A folder the program has not marked as its own: nothing is touched.
  EXPECT_TRUE(ingest_flow::remove_earlier_step_outputs(config, "cohort_base").empty());
  // Without the marker the listed table stays, even though the path is a plain one inside the
  // output folder.
  EXPECT_TRUE(fs::exists(out / "core/cohort_base.arrow"));

  // The marker's presence is what counts here; the file is empty.
  write_text(out / ".varnak_output", "");
  // The result holds what was actually removed, from the step's outputs and from the inventory
  // together, in sorted order: bef_snapshot_qc.csv comes before bef_snapshots.csv although the
  // inventory lists them the other way round. The missing and the refused paths do not appear.
  EXPECT_EQ(ingest_flow::remove_earlier_step_outputs(config, "cohort_base"),
            (std::vector<std::string>{"core/cohort_base.arrow", "diagnostics/bef_snapshot_qc.csv",
                                      "diagnostics/bef_snapshots.csv"}));
  EXPECT_FALSE(fs::exists(out / "core/cohort_base.arrow"));
  EXPECT_FALSE(fs::exists(out / "diagnostics/bef_snapshots.csv"));
  EXPECT_TRUE(fs::exists(out / "diagnostics/lpr_qc.csv"));  // another step's, however reached
  // The link itself stays too, not just the file it points to.
  EXPECT_TRUE(fs::is_symlink(out / "diagnostics/linked.csv"));
  EXPECT_EQ(read_text(outside / "keep.csv"), "k");
  EXPECT_EQ(read_text(dir / "sibling.csv"), "s");
}

// A manifest of an earlier version listed the other stage's files too where the stage folders lie
// inside each other (an analysis folder above its prematch folder): none of them is removed, nor
// anything in a release folder lying inside.
TEST(EarlierStepOutputs, NothingBelowAnotherStagesOrTheReleaseFolderIsRemoved) {
  const fs::path an = scratch_dir("earlier_outputs_nested") / "an";
  // All three folders carry a marker, the outer one included, so removal is allowed there in
  // principle and has to stop at the marked folders below it.
  write_text(an / ".varnak_output", "");
  write_text(an / "diagnostics/qc_summary.csv", "own");
  write_text(an / "pm/.varnak_output", "");
  write_text(an / "pm/diagnostics/qc_summary.csv", "prematch's");
  write_text(an / "pm/exports/report.md", "prematch's");
  write_text(an / "handoff/dst/.varnak_output", "");
  write_text(an / "handoff/dst/ready/qc_summary.csv", "a copy");
  // The recorded sizes are right, 10 bytes for "prematch's" and 6 for "a copy", and the producer
  // is the step being cleared. Only the place of the files can keep them from being removed.
  write_text(an / "run_manifest.json",
             R"({"steps": [{"name": "analysis", "status": "completed", "outputs": ["diagnostics/qc_summary.csv"]}],
                "files": [{"path": "pm/diagnostics/qc_summary.csv", "size_bytes": 10, "producer_step": "analysis"},
                          {"path": "pm/exports/report.md", "size_bytes": 10, "producer_step": "analysis"},
                          {"path": "handoff/dst/ready/qc_summary.csv", "size_bytes": 6,
                           "producer_step": "analysis"}]})");
  // The file at the outer level is removed while one with the same name below pm stays, so the
  // decision goes by the full path.
  EXPECT_EQ(ingest_flow::remove_earlier_step_outputs(with_steps({}, an), "analysis"),
            std::vector<std::string>{"diagnostics/qc_summary.csv"});
  EXPECT_EQ(read_text(an / "pm/diagnostics/qc_summary.csv"), "prematch's");
  EXPECT_EQ(read_text(an / "pm/exports/report.md"), "prematch's");
  EXPECT_EQ(read_text(an / "handoff/dst/ready/qc_summary.csv"), "a copy");
}

// A stage completes only when its folder holds what its run manifest lists: a folder moved or
// removed while the stage ran, or an output gone or changed since, is named.
TEST(WrittenOutputs, EveryListedOutputMustBeThereAsWritten) {
  // A folder below the scratch folder, so that it can be removed whole at the end of the test.
  const fs::path out = scratch_dir("written_outputs") / "out";
  write_text(out / "core/analysis_dataset.arrow", "0123456789");
  write_text(out / "diagnostics/qc_summary.csv", "abc");
  // The word struct is needed because a function called stat exists beside the type.
  struct ::stat st {};
  ASSERT_EQ(::stat((out / "diagnostics/qc_summary.csv").c_str(), &st), 0);
  // Seconds are widened to 64 bits before the multiplication, so the product cannot overflow a
  // narrower type. With 5 s and 7 ns this gives 5000000007, the form the inventory stores.
  const std::string nanos = std::to_string(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  // Neither core/never.arrow nor orchestrator.log exists. The first belongs to a step that did not
  // complete and the second has no producer step, so neither may be missed.
  write_text(out / "run_manifest.json",
             R"({"steps": [{"name": "analysis", "status": "completed", "outputs": ["core/analysis_dataset.arrow"]},
                           {"name": "models", "status": "not_requested", "outputs": ["core/never.arrow"]}],
                "files": [{"path": "diagnostics/qc_summary.csv", "size_bytes": 3, "modified_unix_nanos": )" +
                 nanos + R"(, "producer_step": "analysis"},
                          {"path": "orchestrator.log", "size_bytes": 99, "producer_step": null}]})");
  EXPECT_EQ(ingest_flow::written_outputs_missing(out), std::nullopt);
  // Moves the folder away as a whole: the table still exists, but not where the manifest lists it.
  fs::rename(out / "core", out / "core_moved");
  EXPECT_EQ(ingest_flow::written_outputs_missing(out),
            "its output core/analysis_dataset.arrow of the analysis step is missing");
  // A rename leaves the files' own sizes and times alone, so after moving the folder back only the
  // change made next can be the cause of the message.
  fs::rename(out / "core_moved", out / "core");
  write_text(out / "diagnostics/qc_summary.csv", "abcd");
  // Now 4 bytes instead of 3, reported as not as written although the file is there.
  EXPECT_EQ(ingest_flow::written_outputs_missing(out),
            "its output diagnostics/qc_summary.csv is missing or not as written");
  // Takes the manifest away with the outputs, so there is no list left to check against, and that
  // must be an answer of its own rather than a pass.
  fs::remove_all(out);
  const auto gone = ingest_flow::written_outputs_missing(out);
  ASSERT_TRUE(gone);
  // Only the beginning is compared, as the end of the message is the reason the file could not be
  // read.
  EXPECT_EQ(gone->rfind("its run manifest " + (out / "run_manifest.json").string() + " is gone: ", 0), 0u) << *gone;
}

TEST(StepPlan, ListsRequestedEnabledAndResumedSteps) {
  const fs::path out = scratch_dir("plan");
  write_table(out / "core/cohort_base.arrow");
  write_manifest(out, {entry("cohort_base", "completed", R"(["core/cohort_base.arrow"])")});
  ingest_flow_testing::CapturedLog log;
  // The requested list is logged as written, the unknown name included, while the other two use
  // the known step names: "Cohort_Base" appears as cohort_base, and "nonsense" is in neither.
  ingest_flow::log_step_plan(with_steps({"Cohort_Base", "lpr", "nonsense"}, out));
  PipelineConfig none;
  // A configuration without a pipeline section logs an empty requested list but enables every
  // step, in the order in which they run.
  ingest_flow::log_step_plan(none);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0],
            " INFO Pipeline step plan requested=[\"Cohort_Base\", \"lpr\", \"nonsense\"] enabled=[\"lpr\"] "
            "skipped_via_resume=[\"cohort_base\"]");
  EXPECT_EQ(lines[1],
            " INFO Pipeline step plan requested=[] enabled=[\"population\", \"cohort_base\", \"lpr\", \"scd\", "
            "\"prescriptions\", \"hospital_drugs\", \"primary_sector\", \"components\", \"vnds\", \"dod\", "
            "\"cohort\", \"analysis\", \"models\"] skipped_via_resume=[]");
}

TEST(StepPlan, WarnsAboutSourcesWhoseStepsAreNotRequested) {
  // Sources are switched on by the mere presence of their sections; no paths are needed for the
  // warnings.
  PipelineConfig sources;
  sources.population_files.emplace();
  sources.components.hospital_drugs.emplace();
  sources.components.prescriptions.emplace();
  sources.components.primary_sector.emplace();
  const std::string population = " WARN Population files configured but population step is disabled.";
  const std::string drugs = " WARN Hospital drugs configured but components/hospital_drugs steps are disabled.";
  const std::string prescriptions = " WARN Prescriptions configured but components/prescriptions steps are disabled.";
  const std::string primary = " WARN Primary sector configured but components/primary_sector steps are disabled.";
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> warnings;
  };
  // Each component source is covered either by its own step or by components, so HOSPITAL_DRUGS
  // silences one warning and components silences three. The population files need the population
  // step. An empty list requests everything and so warns of nothing.
  const std::vector<Case> cases = {
      {{"cohort_base"}, {population, drugs, prescriptions, primary}},
      {{"HOSPITAL_DRUGS"}, {population, prescriptions, primary}},
      {{"components", "population"}, {}},
      {{"All"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so one step list does not carry over to the next.
    PipelineConfig config = sources;
    config.pipeline.emplace();
    config.pipeline->steps = c.steps;
    // The level keeps the plan line, which is logged as information, out of the comparison.
    ingest_flow_testing::CapturedLog log("warn");
    ingest_flow::log_step_plan(config);
    EXPECT_EQ(log.lines(), c.warnings) << (c.steps.empty() ? "" : c.steps[0]);
  }
  ingest_flow_testing::CapturedLog log("warn");
  ingest_flow::log_step_plan(sources);  // no [pipeline]: everything is requested
  EXPECT_TRUE(log.lines().empty());
}

TEST(HandoffCheck, NamesEveryMissingTableAtItsCorePlace) {
  const fs::path dir = scratch_dir("handoff");
  const std::string core = (dir / "core").string();
  // Nothing has been written yet, so the error names every required table in a fixed order, each
  // at its place in core even though the top of the folder would also do.
  auto all_missing = ingest_flow::check_handoff_artifacts(dir);
  ASSERT_FALSE(all_missing);
  EXPECT_EQ(all_missing.error().to_string(),
            "invalid path for prematch_handoff_artifacts: missing required handoff artifacts in " + dir.string() +
                ": " + core + "/cohort_base.arrow, " + core + "/scd_results.arrow, " + core +
                "/cohort_analysis.arrow, " + core + "/component_panel.arrow, " + core + "/residence_periods.arrow");

  // Bare names at the top of the folder count; a folder with a table's name does not.
  write_text(dir / "cohort_base.arrow", "x");
  // The content is not Arrow data: this check asks whether the files exist and does not open them.
  write_text(dir / "core/cohort_analysis.arrow", "x");
  write_text(dir / "component_panel.arrow", "x");
  write_text(dir / "core/residence_periods.arrow", "x");
  // Leaves scd_results.arrow as the only table missing, since the folder with its name does not
  // count as the table.
  fs::create_directories(dir / "core/scd_results.arrow");
  auto one_missing = ingest_flow::check_handoff_artifacts(dir);
  ASSERT_FALSE(one_missing);
  EXPECT_EQ(one_missing.error().to_string(),
            "invalid path for prematch_handoff_artifacts: missing required handoff artifacts in " + dir.string() +
                ": " + core + "/scd_results.arrow");
  // The table at the top now satisfies the check while the folder of the same name is still in
  // core.
  write_text(dir / "scd_results.arrow", "x");
  EXPECT_TRUE(ingest_flow::check_handoff_artifacts(dir));
  // The lookup passes over that folder and returns the file at the top; the next line shows a
  // table found in core.
  EXPECT_EQ(ingest_flow::find_handoff_table(dir, "scd_results.arrow"), dir / "scd_results.arrow");
  EXPECT_EQ(ingest_flow::find_handoff_table(dir, "cohort_analysis.arrow"), dir / "core/cohort_analysis.arrow");
}

}  // namespace
