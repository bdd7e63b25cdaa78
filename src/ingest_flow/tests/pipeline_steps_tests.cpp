// Step selection with resume from the run manifest, the step plan and the hand-off check.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ingest_flow/pipeline_steps.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
using ingest_flow::PipelineConfig;

PipelineConfig with_steps(std::vector<std::string> steps, const fs::path& out = "unused-output") {
  PipelineConfig c;
  c.pipeline.emplace();
  c.pipeline->steps = std::move(steps);
  c.report.output_dir = out.string();
  return c;
}

// A manifest entry as the run-manifest writer stores it.
std::string entry(const std::string& name, const std::string& status, const std::string& outputs_json) {
  return "{\"name\": \"" + name + "\", \"requested\": true, \"status\": \"" + status + "\"" +
         (outputs_json.empty() ? std::string() : ", \"outputs\": " + outputs_json) + "}";
}

// The entry with a "counters" member after its others.
std::string with_counters(const std::string& entry_json, const std::string& counters_json) {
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
  for (auto step : ingest_flow::kPipelineStepNames) EXPECT_TRUE(ingest_flow::step_requested(none, step)) << step;
  EXPECT_TRUE(ingest_flow::step_requested(with_steps({}), "models"));
  EXPECT_TRUE(ingest_flow::step_requested(with_steps({"ALL"}), "dod"));

  const auto some = with_steps({"Cohort_Base", " lpr", "unknown_step"});
  EXPECT_TRUE(ingest_flow::step_requested(some, "cohort_base"));
  EXPECT_FALSE(ingest_flow::step_requested(some, "lpr"));
  EXPECT_FALSE(ingest_flow::step_requested(some, "population"));
  EXPECT_TRUE(ingest_flow::step_requested(some, "unknown_step"));  // any text is asked the same way
}

TEST(StepSkippedViaResume, FollowsTheFirstCompletedEntryWithExistingOutputs) {
  const fs::path out = scratch_dir("resume_cases");
  write_text(out / "core/cohort_base.arrow", "x");
  write_text(out / "diagnostics/population_qc.csv", "x");
  fs::create_directories(out / "core/a_folder.arrow");
  const std::string absolute = (out / "core/cohort_base.arrow").string();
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
  const auto config = with_steps({"all"}, out);
  struct Case {
    std::string step;
    bool skipped;
  };
  for (const Case& c : std::vector<Case>{{"population", true},
                                         {"cohort_base", true},
                                         {"COHORT_BASE", true},
                                         {"lpr", false},
                                         {"scd", false},          // no outputs listed
                                         {"vnds", false},         // no outputs key
                                         {"dod", false},          // an output is gone
                                         {"cohort", false},       // a folder is no output
                                         {"components", false},   // only the first entry counts
                                         {"models", false}}) {    // not in the manifest
    EXPECT_EQ(ingest_flow::step_skipped_via_resume(config, c.step), c.skipped) << c.step;
    EXPECT_EQ(ingest_flow::step_should_run(config, c.step), !c.skipped) << c.step;
  }

  // Turned off by the settings, before the manifest is read.
  auto forced = config;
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
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(no_pipeline, "population"));

  // A step that is not requested is never asked about resume.
  auto only_lpr = with_steps({"lpr"}, out);
  EXPECT_FALSE(ingest_flow::step_should_run(only_lpr, "population"));
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(only_lpr, "lpr"));

  // The output folder is taken trimmed.
  auto blanks = with_steps({}, "  " + out.string() + " \t");
  EXPECT_TRUE(ingest_flow::step_skipped_via_resume(blanks, "population"));

  // The entries of the skippable requested steps, in plan order, from one reading.
  std::vector<std::string> names;
  for (const auto& e : ingest_flow::resumable_steps(config)) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"population", "cohort_base"}));
  EXPECT_TRUE(ingest_flow::resumable_steps(only_lpr).empty());
  EXPECT_TRUE(ingest_flow::resumable_steps(off).empty());
  ASSERT_EQ(ingest_flow::resumable_steps(with_steps({"cohort_base"}, out)).size(), 1u);
}

TEST(StepSkippedViaResume, AnUnusableManifestSkipsNothing) {
  const std::string good = entry("population", "completed", R"(["diagnostics/population_qc.csv"])");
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
  write_text(out / "run_manifest.json", "{\"steps\": [" + good + "], \"extra\": {\"steps\": 1}}");
  ASSERT_TRUE(ingest_flow::step_skipped_via_resume(config, "population"));
  for (const auto& body : bodies) {
    write_text(out / "run_manifest.json", body);
    EXPECT_FALSE(ingest_flow::read_resume_manifest(body).has_value()) << body;
    EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population")) << body;
  }
  fs::remove(out / "run_manifest.json");
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population"));
  fs::create_directory(out / "run_manifest.json");
  EXPECT_FALSE(ingest_flow::step_skipped_via_resume(config, "population"));
}

TEST(ResumeManifestReading, KeepsWhatResumeNeeds) {
  auto m = ingest_flow::read_resume_manifest(
      R"({"steps": [{"name": "a", "status": "completed", "requested": true, "outputs": ["x", "/abs/y"],
                      "config_sha256": "ab", "counters": {"lpr": {"contacts": 3, "episodes": 0}, "scd_qc": {}}},
                     {"status": "not_requested", "name": "b"}], "files": [1, 2]}  )");
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->steps.size(), 2u);
  const ingest_flow::StepCounters counters = {{"lpr", {{"contacts", 3}, {"episodes", 0}}}, {"scd_qc", {}}};
  EXPECT_EQ(m->steps[0], (ingest_flow::ResumeManifestStep{"a", "completed", {"x", "/abs/y"}, counters}));
  EXPECT_EQ(m->steps[1], (ingest_flow::ResumeManifestStep{"b", "not_requested", {}, {}}));
  auto empty = ingest_flow::read_resume_manifest("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->steps.empty());
}

TEST(StepPlan, ListsRequestedEnabledAndResumedSteps) {
  const fs::path out = scratch_dir("plan");
  write_text(out / "core/cohort_base.arrow", "x");
  write_manifest(out, {entry("cohort_base", "completed", R"(["core/cohort_base.arrow"])")});
  ingest_flow_testing::CapturedLog log;
  ingest_flow::log_step_plan(with_steps({"Cohort_Base", "lpr", "nonsense"}, out));
  PipelineConfig none;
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
  const std::vector<Case> cases = {
      {{"cohort_base"}, {population, drugs, prescriptions, primary}},
      {{"HOSPITAL_DRUGS"}, {population, prescriptions, primary}},
      {{"components", "population"}, {}},
      {{"All"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    PipelineConfig config = sources;
    config.pipeline.emplace();
    config.pipeline->steps = c.steps;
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
  auto all_missing = ingest_flow::check_handoff_artifacts(dir);
  ASSERT_FALSE(all_missing);
  EXPECT_EQ(all_missing.error().to_string(),
            "invalid path for prematch_handoff_artifacts: missing required handoff artifacts in " + dir.string() +
                ": " + core + "/cohort_base.arrow, " + core + "/scd_results.arrow, " + core +
                "/cohort_analysis.arrow, " + core + "/component_panel.arrow");

  // Bare names at the top of the folder count; a folder with a table's name does not.
  write_text(dir / "cohort_base.arrow", "x");
  write_text(dir / "core/cohort_analysis.arrow", "x");
  write_text(dir / "component_panel.arrow", "x");
  fs::create_directories(dir / "core/scd_results.arrow");
  auto one_missing = ingest_flow::check_handoff_artifacts(dir);
  ASSERT_FALSE(one_missing);
  EXPECT_EQ(one_missing.error().to_string(),
            "invalid path for prematch_handoff_artifacts: missing required handoff artifacts in " + dir.string() +
                ": " + core + "/scd_results.arrow");
  write_text(dir / "scd_results.arrow", "x");
  EXPECT_TRUE(ingest_flow::check_handoff_artifacts(dir));
  EXPECT_EQ(ingest_flow::find_handoff_table(dir, "scd_results.arrow"), dir / "scd_results.arrow");
  EXPECT_EQ(ingest_flow::find_handoff_table(dir, "cohort_analysis.arrow"), dir / "core/cohort_analysis.arrow");
}

}  // namespace
