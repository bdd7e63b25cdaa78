// The stages run by the real program: plans, status lines, manifests, orchestrator log lines,
// retries, resume and the input checks.
#include "orchestrator_core/manifests.hpp"
#include "run_binary.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace fs = std::filesystem;
namespace oc = orchestrator_core;

namespace {

// The tables the analysis stage needs, in the order in which the manifest and the "Missing
// required" message list them. Both are compared word for word, so the order matters, and one test
// relies on residence_periods being last.
const std::vector<std::string> kHandoff = {"core/cohort_base.arrow", "core/scd_results.arrow",
                                           "core/cohort_analysis.arrow", "core/component_panel.arrow",
                                           "core/residence_periods.arrow"};

// Keeps the tester's own environment out of the results: output without colour, no default
// configuration for run-all, and a fixed host name that the manifest check expects.
const std::map<std::string, std::optional<std::string>> kEnv = {
    {"NO_COLOR", "1"}, {"VARNAK_RUN_ALL_CONFIG", std::nullopt}, {"HOSTNAME", "testhost"}};

// A study folder with a configuration in files mode writing to out/prematch.
struct Study {
  // The working directory of the program in each run, which is why messages and plans show
  // relative paths such as "out/prematch".
  fs::path dir;
  explicit Study(const std::string& name, const std::string& extra = "") : dir(scratch_dir(name)) {
    write_config(extra);
  }
  // Writes the whole file anew, so settings from an earlier call are gone unless passed again. The
  // files-mode [pipeline] table is added just when `extra` has none, since TOML forbids defining a
  // table twice. `extra` must end with a newline, or the added header would join its last line.
  void write_config(const std::string& extra) const {
    write_text(dir / "p.toml",
               "[study]\nname = \"demo\"\n\n[report]\noutput_dir = \"out/prematch\"\n\n" + extra +
                   (extra.find("[pipeline]") == std::string::npos ? "[pipeline]\ncohort_source = \"files\"\n" : ""));
  }
  // The tables exist; the three the analysis stage reads are real tables without rows.
  void plant_handoff(const fs::path& out = "out/prematch") const {
    // The placeholder text goes into all five files first and the real tables then replace three
    // of them. In the other order the loop would overwrite the real ones. The cohort_base and
    // scd_results files keep the placeholder.
    for (const auto& f : kHandoff) write_text(dir / out / f, "arrow");
    // A failing ASSERT returns from this helper and not from the calling test, which goes on with
    // an incomplete hand-off and a recorded failure.
    ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow({}, dir / out / "core/cohort_analysis.arrow"));
    ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(
        std::span<const cohort_builder_domain::ComponentPanelRow>{}, dir / out / "core/component_panel.arrow"));
    ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow({}, dir / out / "core/residence_periods.arrow"));
  }
  ProgramRun run(const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = kEnv) const {
    // emplace leaves a key that is already there alone, so a caller's value wins over the default.
    // Passing {"NO_COLOR", ""} thus keeps the empty value and still gets the other two variables.
    for (const auto& [k, v] : kEnv) env.emplace(k, v);
    return run_varnak_cli(args, dir, env);
  }
  // The texts of the orchestrator log lines, without their time stamps.
  std::vector<std::string> log(const fs::path& out = "out/prematch") const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(dir / out / "orchestrator.log"));
    for (std::string line; std::getline(in, line);) {
      // Each line must open with a time stamp of digits in brackets, so this helper suits logs
      // whose messages stay on one line.
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d+\] )"))) << line;
      lines.push_back(line.substr(line.find("] ") + 2));
    }
    return lines;
  }
};

// The manifests record paths with symbolic links resolved, so the expected paths are resolved too.
// The path must exist, or fs::canonical throws.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

}  // namespace

TEST(PrematchStage, PrintPlanRunsNothing) {
  // The configuration asks for the "models" step alone, yet the plan below lists the eight steps
  // that the prematch stage runs.
  Study s("plan", "[pipeline]\ncohort_source = \"files\"\nsteps = [\"models\"]\n");
  const ProgramRun run = s.run({"prematch", "p.toml", "--print-plan"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Prematch plan:\n"
            "  config: p.toml\n"
            "  output_dir: out/prematch\n"
            "  steps: population, cohort_base, lpr, scd, vnds, dod, cohort, components\n"
            "  resume_stages: true\n"
            "  action: execute forced prematch pipeline\n");
  // A plan leaves no manifest, so it cannot be mistaken for a finished stage. It is still written
  // to the log, as the next checks show.
  EXPECT_FALSE(fs::exists(s.dir / "out/prematch/prematch_manifest.json"));
  const auto log = s.log();
  ASSERT_EQ(log.size(), 3u);
  // The two resume values are logged apart: the one in effect, and the one from the command line
  // alone.
  EXPECT_EQ(log[0], "prematch:start config=p.toml print_plan=true resume_stages=true cli_resume_stages=true");
  EXPECT_EQ(log[1], "prematch:print-plan");
  EXPECT_EQ(log[2].rfind("prematch:stage-report attempts=1 duration_ms=", 0), 0u);

  // Resuming needs the consent of both sides. Here the command line turns it off, and below the
  // configuration does so without any flag.
  const ProgramRun no_resume = s.run({"prematch", "p.toml", "--print-plan", "--no-resume-stages"});
  EXPECT_NE(no_resume.out.find("  resume_stages: false\n  action: execute forced prematch pipeline\n"),
            std::string::npos);
  Study off("plan_off", "[orchestrator]\nresume_prematch_stage = false\n\n");
  EXPECT_NE(off.run({"prematch", "p.toml", "--print-plan"}).out.find("  resume_stages: false\n"), std::string::npos);
}

TEST(PrematchStage, RunResumeAndRerunAfterAChange) {
  Study s("resume");
  s.plant_handoff();
  const ProgramRun first = s.run({"prematch", "p.toml"});
  ASSERT_EQ(first.status, 0) << first.err;
  // regex_match must cover the whole output, so an extra line would fail the check. The duration
  // alone may vary.
  EXPECT_TRUE(std::regex_match(
      first.out,
      std::regex(R"(\[prematch\] start\n\[prematch\] done \(study=demo, duration_ms=\d+, outputs=out/prematch\)\n)")))
      << first.out;
  auto manifest = oc::read_prematch_manifest(s.dir / "out/prematch/prematch_manifest.json").value().value();
  EXPECT_EQ(manifest.envelope.status, oc::StageStatus::completed);
  EXPECT_EQ(manifest.config_path, canonical_text(s.dir / "p.toml"));
  EXPECT_EQ(manifest.source_mode, "files");
  EXPECT_EQ(manifest.profile_id, "default");
  EXPECT_EQ(manifest.run_manifest_path, canonical_text(s.dir / "out/prematch/run_manifest.json"));
  // The manifest keeps the list of tables this run promised, which later runs check before
  // resuming.
  EXPECT_EQ(manifest.required_analysis_inputs, kHandoff);
  EXPECT_EQ(manifest.envelope.execution.attempts, 1u);
  // Without retry settings a single attempt is allowed.
  EXPECT_EQ(manifest.envelope.execution.total_allowed_attempts, 1u);
  EXPECT_EQ(manifest.envelope.host->hostname, "testhost");
  EXPECT_TRUE(fs::exists(s.dir / "out/prematch/run_manifest.json"));

  // Nothing changed since the first run, so the stage is resumed and its status line names the
  // manifest in place of a duration.
  const ProgramRun second = s.run({"prematch", "p.toml"});
  EXPECT_EQ(second.out,
            "[prematch] start\n[prematch] resumed (manifest=prematch_manifest.json, outputs=out/prematch)\n");
  const ProgramRun plan = s.run({"prematch", "p.toml", "--print-plan"});
  // With a completed manifest in place the plan announces the resume it would make, where the
  // earlier plan test got "execute".
  EXPECT_NE(plan.out.find("  action: resume from out/prematch/prematch_manifest.json\n"), std::string::npos);

  // The edit adds a comment and changes no setting, yet the stage runs again: the resume check
  // notices any change to the file's text.
  s.write_config("# edited\n");
  const ProgramRun third = s.run({"prematch", "p.toml"});
  EXPECT_NE(third.out.find("[prematch] done"), std::string::npos);
  // The file is the same as in the run before, so the flag alone causes this run.
  const ProgramRun forced = s.run({"prematch", "p.toml", "--no-resume-stages"});
  EXPECT_NE(forced.out.find("[prematch] done"), std::string::npos);

  const auto log = s.log();
  std::vector<std::string> events;
  for (const auto& l : log) events.push_back(l.substr(0, l.find(' ')));
  // Five runs with three events each. The rerun after the edit goes straight from start to
  // completed, without a "prematch:rerun" line like the one expected in the next test.
  EXPECT_EQ(events, (std::vector<std::string>{"prematch:start", "prematch:completed", "prematch:stage-report",
                                              "prematch:start", "prematch:resumed", "prematch:stage-report",
                                              "prematch:start", "prematch:print-plan", "prematch:stage-report",
                                              "prematch:start", "prematch:completed", "prematch:stage-report",
                                              "prematch:start", "prematch:completed", "prematch:stage-report"}));
  // The events come in threes, so index 4 is the middle line of the second run and index 1 below
  // that of the first.
  EXPECT_EQ(log[4], "prematch:resumed manifest=out/prematch/prematch_manifest.json");
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex(R"(prematch:completed manifest=out/prematch/prematch_manifest.json duration_ms=\d+)")));
}

TEST(PrematchStage, AnEarlierRunWithoutATableTheAnalysisNowReadsIsNotResumed) {
  Study s("resume_missing_table");
  s.plant_handoff();
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  // The stage manifest of a version that handed over fewer tables, and the table not there.
  const fs::path manifest = s.dir / "out/prematch/prematch_manifest.json";
  std::string text = read_text(manifest);
  // The text starts with the comma that follows the entry before it, so cutting it out leaves
  // valid JSON. This works because the table is the last in the list, and it depends on the
  // manifest's line breaks and indentation, which the next check guards.
  const std::string listed = ",\n    \"core/residence_periods.arrow\"";
  ASSERT_NE(text.find(listed), std::string::npos) << text;
  text.erase(text.find(listed), listed.size());
  write_text(manifest, text);
  // Both changes are needed. The manifest's shortened list is now satisfied by the files present,
  // so the gap shows up just when the tables the analysis reads today are checked.
  fs::remove(s.dir / "out/prematch/core/residence_periods.arrow");

  // What counts is the decision not to resume. The exit status is left unchecked, as the table is
  // still missing for a run in files mode.
  const ProgramRun again = s.run({"prematch", "p.toml"});
  EXPECT_EQ(again.out.find("[prematch] resumed"), std::string::npos) << again.out;
  const auto log = s.log();
  EXPECT_NE(std::ranges::find(log, "prematch:rerun reason=missing core/residence_periods.arrow"), log.end());
}

TEST(PrematchStage, FailingAttemptsAreRetriedThenReported) {
  // Two retries allow three attempts, with two pauses of 20 ms between them. The source pattern
  // matches no file, so each attempt fails alike.
  Study s("retries",
          "[orchestrator]\nprematch_max_retries = 2\nprematch_retry_backoff_ms = 20\n\n"
          "[pipeline]\ncohort_source = \"build\"\n\n[cohort.bef]\nsource_path = \"no_such_dir/*.sas7bdat\"\n");
  const ProgramRun run = s.run({"prematch", "p.toml"});
  EXPECT_EQ(run.status, 1);
  // The message ends at "roots=" with nothing after it, as no roots are configured.
  const std::string message =
      "Prematch pipeline failed: invalid path for cohort.bef.source_path: no matching files for "
      "configured='no_such_dir/*.sas7bdat', resolved='no_such_dir/*.sas7bdat', roots=";
  // The expression starts with a newline because the attempts' own ERROR events come before the
  // stage's closing line.
  EXPECT_TRUE(std::regex_search(
      run.err,
      std::regex(
          R"(\n\[stage:prematch attempts=3 total_allowed_attempts=3 max_retries=2 retry_backoff_ms=20 duration_ms=\d+\] \[execution\] )")))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("[execution] " + message + "\n")) << run.err;
  // The ERROR event of each attempt, without colour under NO_COLOR.
  EXPECT_NE(run.err.find("ERROR " + message), std::string::npos);
  // The escape character starts each colour sequence, so its absence shows that the output has no
  // colour.
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);

  const auto log = s.log();
  // Three attempts log a start and a failure each, and one closing line follows: 3 x 2 + 1 = 7.
  ASSERT_EQ(log.size(), 7u);
  for (int i = 0; i < 3; ++i) {
    // Attempt i fills the places 2i and 2i + 1, so starts stand at 0, 2 and 4 and failures at 1, 3
    // and 5.
    EXPECT_EQ(log[2 * i].rfind("prematch:start", 0), 0u);
    // The message holds characters that mean something in a regular expression. The inner
    // replacement puts a backslash before each, turning "*.sas" into "\*\.sas", so that the text
    // is matched literally.
    EXPECT_TRUE(std::regex_match(log[2 * i + 1],
                                 std::regex("prematch:failed kind=execution duration_ms=\\d+ error=" +
                                            std::regex_replace(message, std::regex(R"([\[\]().*/])"), R"(\$&)"))))
        << log[2 * i + 1];
  }
  EXPECT_EQ(log[6].rfind("prematch:stage-error attempts=3 total_allowed_attempts=3 duration_ms=", 0), 0u);
  EXPECT_TRUE(log[6].ends_with(" max_retries=2 retry_backoff_ms=20 kind=execution error=" + message));
  auto m = oc::read_prematch_manifest(s.dir / "out/prematch/prematch_manifest.json").value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::failed);
  EXPECT_EQ(m.envelope.error->message, message);
  EXPECT_EQ(m.envelope.execution.attempts, 3u);
  // The two pauses of 20 ms count towards the stage's duration.
  EXPECT_GE(*m.envelope.execution.duration_ms, 40u);

  // Colour stays on with an empty NO_COLOR; with progress off the events go to standard output.
  const ProgramRun coloured = s.run({"prematch", "p.toml"}, {{"NO_COLOR", ""}});
  // The sequence for red, the level name and the reset: the level is coloured by itself.
  EXPECT_NE(coloured.err.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
  // With progress off and the level at "info", standard output also carries the event that
  // describes the start of the stage.
  Study quiet("retries_quiet",
              "[pipeline]\ncohort_source = \"build\"\nprogress = false\nlog_level = \"info\"\n\n"
              "[cohort.bef]\nsource_path = \"no_such_dir/*.sas7bdat\"\n");
  const ProgramRun q = quiet.run({"prematch", "p.toml"});
  EXPECT_NE(q.out.find(" INFO Prematch stage started: config=p.toml output_dir=out/prematch print_plan=false "
                       "resume_stages=true cli_resume_stages=true\n"),
            std::string::npos)
      << q.out;
  EXPECT_NE(q.out.find("ERROR Prematch pipeline failed: "), std::string::npos);
}

TEST(PrematchStage, ConfigurationProblems) {
  Study s("config_problems");
  // The table header is not closed, so the file is not valid TOML. The good p.toml stays beside it
  // for the second half of the test.
  write_text(s.dir / "broken.toml", "[report\n");
  const ProgramRun broken = s.run({"prematch", "broken.toml"});
  EXPECT_EQ(broken.status, 1);
  // The error opens the output without a stage prefix, because no stage has started.
  EXPECT_EQ(broken.err.rfind("Failed to load config broken.toml: failed to parse TOML: ", 0), 0u);
  // The output directory is known just from a loaded configuration, so a failed load leaves no
  // folder and no log behind.
  EXPECT_FALSE(fs::exists(s.dir / "out"));
  // An output directory that does not exist yet is created by the first log line.
  const ProgramRun plan = s.run({"prematch", "p.toml", "--print-plan"});
  EXPECT_EQ(plan.status, 0);
  EXPECT_TRUE(fs::exists(s.dir / "out/prematch/orchestrator.log"));
}

TEST(AnalysisStage, RefusalsBeforeTheRunner) {
  Study s("analysis_refusals", "[orchestrator]\nanalysis_max_retries = 1\n\n");
  // Hand-off tables missing: validation failure on every attempt.
  const ProgramRun missing = s.run({"analyze", "p.toml"});
  EXPECT_EQ(missing.status, 1);
  // Two starts appear because a validation failure is retried like any other, although nothing
  // changes between the attempts.
  EXPECT_EQ(missing.out, "[analysis] start\n[analysis] start\n");
  // The tables are reported together in one message, each by its name in the hand-off and by the
  // path that was looked up, so a user can mend them in one go.
  const std::string expected_message =
      "Missing required analysis inputs in out/prematch: core/cohort_base.arrow "
      "(out/prematch/core/cohort_base.arrow), core/scd_results.arrow "
      "(out/prematch/core/scd_results.arrow), core/cohort_analysis.arrow "
      "(out/prematch/core/cohort_analysis.arrow), core/component_panel.arrow "
      "(out/prematch/core/component_panel.arrow), core/residence_periods.arrow "
      "(out/prematch/core/residence_periods.arrow)";
  EXPECT_TRUE(missing.err.ends_with("[validation] " + expected_message + "\n")) << missing.err;
  EXPECT_NE(missing.err.find("[stage:analysis attempts=2 total_allowed_attempts=2 max_retries=1"), std::string::npos);
  auto log = s.log("out/analysis");
  // Two attempts with a start and a failure each, then the closing line: 2 x 2 + 1 = 5.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0],
            "analysis:start config=p.toml input=out/prematch output=out/analysis mode=in-process "
            "print_plan=false resume_stages=true cli_resume_stages=true");
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex("analysis:failed kind=validation duration_ms=\\d+ error=Missing required .*")));
  EXPECT_EQ(log[4].rfind("analysis:stage-error attempts=2 total_allowed_attempts=2", 0), 0u);
  // Unlike a configuration error, this refusal happens inside the stage and so leaves a failed
  // manifest.
  auto m = oc::read_analysis_manifest(s.dir / "out/analysis/analysis_manifest.json").value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::failed);
  EXPECT_EQ(m.envelope.error->kind, oc::StageFailureKind::validation);
  EXPECT_EQ(m.command_bin, "in_process::analysis_core");

  // A reserved argument: refused before parsing, recorded with the forwarded list.
  s.plant_handoff();
  // The argument would compete with the output directory that the program passes to the engine
  // itself, so it is refused instead of forwarded.
  const ProgramRun reserved = s.run({"analyze", "p.toml", "--analysis-arg=--output-dir=x", "--no-resume-stages"});
  EXPECT_EQ(reserved.status, 1);
  EXPECT_TRUE(reserved.err.ends_with(
      "[validation] Reserved analysis argument '--output-dir=x' cannot be forwarded. Use orchestrator options or "
      "config for input/output directories.\n"));
  m = oc::read_analysis_manifest(s.dir / "out/analysis/analysis_manifest.json").value().value();
  // No engine command was built, so a marker takes the place of its name. The arguments recorded
  // are the forwarded ones followed by the log file option, without the usual directory options.
  EXPECT_EQ(m.command_bin, "invalid_analysis_args");
  EXPECT_EQ(m.command_args, (std::vector<std::string>{"--output-dir=x", "--log-file", "out/analysis/analysis.log"}));

  // An option the engine does not know: the parser's report is the message.
  const ProgramRun unknown = s.run({"analyze", "p.toml", "--analysis-arg=--bogus"});
  EXPECT_EQ(unknown.status, 1);
  // The text of the engine's own parser comes through unchanged, usage included, under the kind
  // "validation".
  EXPECT_NE(unknown.err.find("[validation] error: unexpected argument '--bogus' found\n"), std::string::npos);
  EXPECT_NE(unknown.err.find("Usage: analysis_core [OPTIONS]"), std::string::npos);

  // A forwarded help request prints the engine's help and ends with status 0 before the stage
  // starts: no manifest is written (the last one stays as it was), no attempt, no log line.
  const std::string manifest_before = read_text(s.dir / "out/analysis/analysis_manifest.json");
  // Both files are read before the help request and compared as whole texts afterwards, so a
  // single added log line would be noticed.
  const std::string log_before = read_text(s.dir / "out/analysis/orchestrator.log");
  const ProgramRun help = s.run({"analyze", "p.toml", "--analysis-arg=--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Run descriptive cohort analyses from Arrow/CSV pipeline outputs.")) << help.out;
  EXPECT_NE(help.out.find("Usage: analysis_core [OPTIONS]"), std::string::npos);
  EXPECT_EQ(read_text(s.dir / "out/analysis/analysis_manifest.json"), manifest_before);
  EXPECT_EQ(read_text(s.dir / "out/analysis/orchestrator.log"), log_before);
}

// The analysis runs only under the release settings the prematch stage ran under, since its audit
// takes that stage's ready copies as shown: a raised threshold is refused, naming it, until the
// prematch stage has run under it; so is a manifest of an earlier version that recorded no release
// settings, naming them as not recorded rather than changed, until the prematch stage, which does
// not resume on such a manifest, ran again. A setting only the analysis reads is no reason.
TEST(AnalysisStage, RefusedUnderOtherReleaseSettingsThanThePrematchStageRanUnder) {
  Study s("analysis_release_settings");
  s.plant_handoff();
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  // "enabled = true" repeats the default. The refusal below names min_cell_count alone as changed.
  const std::string raised = "[report.dst_export]\nenabled = true\nmin_cell_count = 10\n\n";
  s.write_config(raised);
  ProgramRun run = s.run({"analyze", "p.toml"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("The release copies of the prematch stage in out/prematch were screened under other release "
                         "settings: report.dst_export.min_cell_count changed since its prematch stage ran "
                         "(\"prematch_manifest.json\" records each setting it read); run `prematch` or `run-all` "
                         "again with this configuration, which screens them again\n"),
            std::string::npos)
      << run.err;
  // This refusal comes before the stage begins, so unlike missing tables it leaves no analysis
  // manifest.
  EXPECT_FALSE(fs::exists(s.dir / "out/analysis/analysis_manifest.json"));

  // The prematch stage runs under the raised threshold, which brings its recorded settings into
  // line with the configuration.
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  // The file differs from the one the prematch stage ran under, but just in a setting the analysis
  // reads. The check compares the recorded settings one by one, so it lets this change pass.
  s.write_config(raised + "[analysis]\nmatch_ratios = [1, 2]\n\n");
  run = s.run({"analyze", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;

  // The manifest as an earlier version wrote it under this configuration: the steps' settings
  // without the release settings.
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  const fs::path path = s.dir / "out/prematch/prematch_manifest.json";
  // Kept unchanged as the reference: it serves as the source of the edited copy and later as the
  // expected result of the new run.
  const auto complete = oc::read_prematch_manifest(path).value().value();
  ASSERT_TRUE(complete.settings_sha256);
  auto earlier = complete;
  const auto recorded = std::erase_if(*earlier.settings_sha256, [](const oc::SettingStamp& stamp) {
    return stamp.key.starts_with("report.dst_export.");
  });
  // Makes sure that the prefix really matched recorded keys. If nothing had been erased, the
  // manifest would still be complete and the test would prove nothing.
  EXPECT_GE(recorded, 2u);
  // The function reports a problem through its result, so an empty result means the manifest was
  // written.
  ASSERT_FALSE(oc::write_stage_manifest_json(path, earlier));
  run = s.run({"analyze", "p.toml"});
  EXPECT_EQ(run.status, 1);
  const std::string unrecorded_start =
      "The release copies of the prematch stage in out/prematch were screened under unrecorded release settings: "
      "report.dst_export.";
  // The keys between the two fixed parts are a list of their own, so the start and the end are
  // looked for separately and the threshold's key by itself.
  const std::string unrecorded_end =
      " were not recorded by the prematch stage that made them (its \"prematch_manifest.json\" is an earlier "
      "version's); run `prematch` or `run-all` again with this configuration, which screens them again\n";
  EXPECT_NE(run.err.find(unrecorded_start), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(unrecorded_end), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("report.dst_export.min_cell_count"), std::string::npos) << run.err;
  // A setting that was not recorded cannot be said to have changed, so the other wording must not
  // appear.
  EXPECT_EQ(run.err.find("changed since"), std::string::npos) << run.err;

  // A step's setting changed besides: the hand-off is refused, the unrecorded keys named apart.
  auto renamed = earlier;
  // Searches by the key of each stamp and yields a position inside the vector, so the assignment
  // below changes the copied manifest in place.
  const auto name = std::ranges::find(*renamed.settings_sha256, "study.name", &oc::SettingStamp::key);
  ASSERT_NE(name, renamed.settings_sha256->end());
  // This text cannot equal a computed digest, so the setting counts as changed.
  name->sha256 = "another";
  ASSERT_FALSE(oc::write_stage_manifest_json(path, renamed));
  run = s.run({"analyze", "p.toml"});
  EXPECT_EQ(run.status, 1);
  // The message speaks of the hand-off and no longer of the release copies, since a setting behind
  // the tables themselves differs. It names the changed key first and the unrecorded ones after
  // it.
  EXPECT_NE(run.err.find("The hand-off in out/prematch was made under other settings: study.name changed since its "
                         "prematch stage ran (\"prematch_manifest.json\" records each setting it read), and "
                         "report.dst_export."),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" were not recorded by the prematch stage that made it; run `prematch` or `run-all` again "
                         "with this configuration\n"),
            std::string::npos)
      << run.err;

  // What the refusal says works: the prematch stage runs rather than resume, records the release
  // settings, and the analysis runs.
  ASSERT_FALSE(oc::write_stage_manifest_json(path, earlier));
  // The manifest without release settings was just put back, so study.name matches again and the
  // unrecorded settings alone keep the stage from resuming.
  run = s.run({"prematch", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] done"), std::string::npos) << run.out;
  // The configuration is the same as when the reference was made, so the new run must record the
  // same stamps.
  EXPECT_EQ(oc::read_prematch_manifest(path).value().value().settings_sha256, complete.settings_sha256);
  run = s.run({"analyze", "p.toml"});
  EXPECT_EQ(run.status, 0) << run.err;
}

// A completed stage resumes only while its manifest records the release settings in force: one
// that records other release settings, or none (an earlier version's manifest, with or without the
// steps' settings), runs again saying why, and records them. With the export off the analysis
// keeps no copies and resumes all the same; the prematch stage runs, since `analyze` refuses it.
TEST(PrematchStage, AManifestWithoutTheReleaseSettingsInForceRunsTheStageAgain) {
  using Settings = std::optional<std::vector<oc::SettingStamp>>;
  // One way to damage the recorded settings and the reason that the log must then give. The name
  // also ends the study folder's name, so the cases do not share files.
  struct Case {
    std::string name;
    std::function<void(Settings&)> edit;
    std::string reason;
  };
  // Used by two cases: settings without the release keys and a manifest with no settings at all
  // are reported alike.
  const std::string none = "its stage manifest records no release settings (an earlier version's)";
  const Case cases[] = {
      {"unrecorded",
       [](Settings& s) {
         std::erase_if(*s, [](const oc::SettingStamp& stamp) { return stamp.key.starts_with("report.dst_export."); });
       },
       none},
      {"no_settings", [](Settings& s) { s.reset(); }, none},
      {"other",
       [](Settings& s) {
         const auto threshold = std::ranges::find(*s, "report.dst_export.min_cell_count", &oc::SettingStamp::key);
         // If the key is not recorded the edit does nothing. The stage would then resume, and the
         // check for "done" below would fail.
         if (threshold != s->end()) threshold->sha256 = "another";
       },
       "its stage manifest records other release settings (report.dst_export.min_cell_count)"},
  };
  // Edits the settings the stage manifest in `out` records, and gives back what it recorded.
  const auto edit_manifest = [](const fs::path& out, const std::function<void(Settings&)>& edit) {
    Settings before;
    // The two stages have different manifest types and file names, so the folder's name decides
    // which is read and written back.
    if (out.filename() == "prematch") {
      auto m = oc::read_prematch_manifest(out / "prematch_manifest.json").value().value();
      before = m.settings_sha256;
      edit(m.settings_sha256);
      EXPECT_FALSE(oc::write_stage_manifest_json(out / "prematch_manifest.json", m));
    } else {
      auto m = oc::read_analysis_manifest(out / "analysis_manifest.json").value().value();
      before = m.settings_sha256;
      edit(m.settings_sha256);
      EXPECT_FALSE(oc::write_stage_manifest_json(out / "analysis_manifest.json", m));
    }
    // The stage had to record settings in the first place. Otherwise the comparison after the
    // rerun could match one empty value with another.
    EXPECT_TRUE(before);
    return before;
  };
  // Reads back what a stage recorded, choosing the manifest by folder name as above.
  const auto settings_of = [](const fs::path& out) {
    if (out.filename() == "prematch") {
      return oc::read_prematch_manifest(out / "prematch_manifest.json").value().value().settings_sha256;
    }
    return oc::read_analysis_manifest(out / "analysis_manifest.json").value().value().settings_sha256;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Study s("release_settings_resume_" + c.name);
    s.plant_handoff();
    // Both stages complete first, so that each has a manifest from which it would resume if it
    // were left alone.
    ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
    ASSERT_EQ(s.run({"analyze", "p.toml"}).status, 0);
    // The analysis first: a prematch stage that ran changes the hand-off the analysis read.
    struct Stage {
      std::string command, folder;
    };
    for (const Stage& stage : {Stage{"analyze", "analysis"}, Stage{"prematch", "prematch"}}) {
      const fs::path out = s.dir / "out" / stage.folder;
      // Keeps the settings as they were before the damage, to be compared with what the rerun
      // writes.
      const Settings recorded = edit_manifest(out, c.edit);
      const ProgramRun run = s.run({stage.command, "p.toml"});
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("[" + stage.folder + "] done"), std::string::npos) << run.out;
      const auto log = s.log(fs::path("out") / stage.folder);
      // The whole log line is compared, so the reason must match to the letter.
      EXPECT_NE(std::ranges::find(log, stage.folder + ":rerun reason=" + c.reason), log.end());
      // The rerun repairs the manifest. On the first pass this also gives the prematch run of the
      // second pass an analysis manifest in good order.
      EXPECT_EQ(settings_of(out), recorded);
      // The configuration never changed, so neither run may take the release copies away.
      EXPECT_EQ(run.err.find("withdrawn"), std::string::npos) << run.err;
    }
  }

  Study off("release_settings_resume_off", "[report.dst_export]\nenabled = false\n\n");
  off.plant_handoff();
  ASSERT_EQ(off.run({"prematch", "p.toml"}).status, 0);
  ASSERT_EQ(off.run({"analyze", "p.toml"}).status, 0);
  // The first case removes just the release settings, and the steps' settings stay. The analysis
  // then resumes, while the same edit to the prematch manifest makes that stage run.
  edit_manifest(off.dir / "out/analysis", cases[0].edit);
  EXPECT_NE(off.run({"analyze", "p.toml"}).out.find("[analysis] resumed"), std::string::npos);
  edit_manifest(off.dir / "out/prematch", cases[0].edit);
  EXPECT_NE(off.run({"prematch", "p.toml"}).out.find("[prematch] done"), std::string::npos);
  EXPECT_EQ(off.run({"analyze", "p.toml"}).status, 0);
}

// An analysis with the export off writes no release copies: the release settings the prematch
// copies were screened under are nothing to it. It is refused neither for settings that changed
// since nor for a manifest that records none (the end-to-end tests show the prematch copies kept);
// a setting the prematch steps read still refuses it.
TEST(AnalysisStage, WithTheExportOffTheReleaseSettingsAreNoneOfItsConcern) {
  Study s("analysis_without_release");
  s.plant_handoff();
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  const fs::path path = s.dir / "out/prematch/prematch_manifest.json";
  const auto complete = oc::read_prematch_manifest(path).value().value();
  ASSERT_TRUE(complete.settings_sha256);
  auto earlier = complete;
  // The second manifest lacks the release settings but keeps the steps' settings, which must still
  // be compared.
  std::erase_if(*earlier.settings_sha256,
                [](const oc::SettingStamp& stamp) { return stamp.key.starts_with("report.dst_export."); });

  // Two things change at once: the export goes off and the threshold goes up. The raised threshold
  // would cause a refusal if the export were still on.
  s.write_config("[report.dst_export]\nenabled = false\nmin_cell_count = 10\n\n");
  struct Case {
    const char* what;
    // A reference to one of the two manifests above, which must outlive the cases.
    const oc::PrematchStageManifest& manifest;
  };
  const Case cases[] = {{"settings changed since", complete}, {"none recorded", earlier}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(oc::write_stage_manifest_json(path, c.manifest));
    // A separate output folder keeps these runs apart from the usual analysis directory.
    const ProgramRun run = s.run({"analyze", "p.toml", "--analysis-output-dir=out/sensitivity"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("[analysis] done"), std::string::npos) << run.out;
    // Leaves the second case no finished analysis to resume, so "done" shows that it really ran.
    fs::remove_all(s.dir / "out/sensitivity");
  }

  // Starts from the complete manifest, so the changed study name is the one difference in what the
  // steps read.
  auto renamed = complete;
  const auto name = std::ranges::find(*renamed.settings_sha256, "study.name", &oc::SettingStamp::key);
  ASSERT_NE(name, renamed.settings_sha256->end());
  name->sha256 = "another";
  ASSERT_FALSE(oc::write_stage_manifest_json(path, renamed));
  const ProgramRun run = s.run({"analyze", "p.toml", "--analysis-output-dir=out/sensitivity"});
  EXPECT_EQ(run.status, 1);
  // The whole of standard error is compared. The threshold differs from the recorded one as well,
  // but with the export off the message must name study.name alone.
  EXPECT_EQ(run.err,
            "The hand-off in out/prematch was made under other settings: study.name changed since its prematch stage "
            "ran (\"prematch_manifest.json\" records each setting it read); run `prematch` or `run-all` again with "
            "this configuration\n");
}

// The analysis stage's release copies follow the release settings in force whichever stage runs:
// a prematch stage that resumes, or runs under a raised threshold, withdraws those screened under
// others (warning which stage to run again), and the analysis that would have resumed runs again.
TEST(PrematchStage, TheAnalysisReleaseCopiesFollowTheSettingsInForce) {
  Study s("other_stage_release_settings");
  s.plant_handoff();
  ASSERT_EQ(s.run({"prematch", "p.toml"}).status, 0);
  ASSERT_EQ(s.run({"analyze", "p.toml"}).status, 0);
  const fs::path copies = s.dir / "out/handoff/dst/ready/analysis";
  // Lists the file names in the folder of ready copies, or nothing when the folder is gone. They
  // are sorted because a directory iterator gives no fixed order.
  const auto analysis_copies = [&] {
    std::vector<std::string> names;
    if (fs::exists(copies)) {
      for (const auto& e : fs::directory_iterator(copies)) names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  };
  const std::vector<std::string> screened = analysis_copies();
  // Without copies to begin with, the later checks for their removal would pass for nothing.
  ASSERT_FALSE(screened.empty());
  // Expected in both parts below: the warning names the two folders, the setting that differs and
  // the command that brings the copies back.
  const std::string withdrawn =
      "WARN The release copies in out/handoff/dst/ready/analysis and out/handoff/dst/review/analysis were screened "
      "under other release settings (report.dst_export.min_cell_count): withdrawn; run `analyze` or `run-all` "
      "again\n";

  // The analysis manifest says its copies were screened at another threshold: a prematch stage
  // that resumes withdraws them, and the analysis runs again rather than resume without them.
  const fs::path path = s.dir / "out/analysis/analysis_manifest.json";
  auto manifest = oc::read_analysis_manifest(path).value().value();
  ASSERT_TRUE(manifest.settings_sha256);
  const auto threshold =
      std::ranges::find(*manifest.settings_sha256, "report.dst_export.min_cell_count", &oc::SettingStamp::key);
  ASSERT_NE(threshold, manifest.settings_sha256->end());
  // Changes the analysis manifest alone. The configuration and the prematch manifest stay as they
  // were, so the prematch stage can still resume.
  threshold->sha256 = "another";
  ASSERT_FALSE(oc::write_stage_manifest_json(path, manifest));
  ProgramRun run = s.run({"prematch", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The withdrawal does not depend on the stage doing its work: it happens although the stage
  // resumes.
  EXPECT_NE(run.out.find("[prematch] resumed"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(withdrawn), std::string::npos) << run.err;
  EXPECT_EQ(analysis_copies(), std::vector<std::string>{});
  run = s.run({"analyze", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The configuration matches again, but the copies are gone, so a resume would leave the study
  // without them.
  EXPECT_NE(run.out.find("[analysis] done"), std::string::npos) << run.out;
  // Compares the names of the files and not their content.
  EXPECT_EQ(analysis_copies(), screened);

  // A raised threshold: the prematch stage runs under it and withdraws them too.
  s.write_config("[report.dst_export]\nenabled = true\nmin_cell_count = 10\n\n");
  run = s.run({"prematch", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The threshold is one of the settings the prematch stage records, so the raised value makes it
  // run in full.
  EXPECT_NE(run.out.find("[prematch] done"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find(withdrawn), std::string::npos) << run.err;
  EXPECT_EQ(analysis_copies(), std::vector<std::string>{});
  // Runs under the raised threshold and records it, so both manifests now agree with the
  // configuration.
  ASSERT_EQ(s.run({"analyze", "p.toml"}).status, 0);
  EXPECT_EQ(analysis_copies(), screened);
  run = s.run({"run-all", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  // With the two stages in agreement a run-all finds nothing to withdraw.
  EXPECT_EQ(run.err.find("withdrawn"), std::string::npos) << run.err;
}

TEST(AnalysisStage, PlanRunAndResume) {
  Study s("analysis_run", "[analysis]\nmatch_ratios = [1, 2]\nsafe_export_dir = \"safe dir\"\n\n");
  // The plan is asked for before any table exists, which shows that planning does not check the
  // inputs.
  const ProgramRun plan = s.run({"analyze", "p.toml", "--print-plan", "--analysis-arg=--min-year=2010"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // The action line can be pasted into a shell, so values with a space or a comma are quoted.
  // Options from the configuration come first, then the forwarded argument, and the log file
  // option stands last.
  EXPECT_EQ(plan.out,
            "Analysis plan:\n"
            "  config: p.toml\n"
            "  input_dir: out/prematch\n"
            "  output_dir: out/analysis\n"
            "  mode: in-process\n"
            "  resume_stages: true\n"
            "  action: execute in-process analysis_core --input-dir out/prematch --output-dir out/analysis "
            "--safe-export-dir 'safe dir' --match-ratios '1,2' --min-year=2010 --log-file out/analysis/analysis.log\n");
  EXPECT_FALSE(fs::exists(s.dir / "out/analysis/analysis_manifest.json"));

  s.plant_handoff();
  // Placed in the prematch output to show that the analysis stage carries this file over into its
  // own diagnostics folder.
  write_text(s.dir / "out/prematch/diagnostics/qc_summary.csv", "metric,value\na,1\n");
  const ProgramRun run = s.run({"analyze", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::regex_match(
      run.out, std::regex(R"(\[analysis\] start\n\[analysis\] done \(duration_ms=\d+, outputs=out/analysis\)\n)")))
      << run.out;
  EXPECT_EQ(read_text(s.dir / "out/analysis/diagnostics/qc_summary.csv"), "metric,value\na,1\n");
  EXPECT_TRUE(fs::exists(s.dir / "out/analysis/run_manifest.json"));
  auto m = oc::read_analysis_manifest(s.dir / "out/analysis/analysis_manifest.json").value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::completed);
  EXPECT_EQ(m.input_dir, canonical_text(s.dir / "out/prematch"));
  // A plain analyze run records no prematch manifest. The prematch stage has not even run here:
  // the planted tables are enough.
  EXPECT_FALSE(m.prematch_manifest_path);
  EXPECT_EQ(m.command_args.front(), "--input-dir");

  // The forwarded year option was part of the plan alone, so this run has the same arguments as
  // the completed one and resumes.
  const ProgramRun again = s.run({"analyze", "p.toml"});
  EXPECT_EQ(again.out,
            "[analysis] start\n[analysis] resumed (manifest=analysis_manifest.json, outputs=out/analysis)\n");
  // The forwarded arguments are part of what must match, so a new one makes the stage run again
  // although files and configuration are the same.
  const ProgramRun other_args = s.run({"analyze", "p.toml", "--analysis-arg=--top-n-atc=3"});
  EXPECT_NE(other_args.out.find("[analysis] done"), std::string::npos);

  // An unreadable manifest stops a resuming run, but is not read without resume.
  write_text(s.dir / "out/analysis/analysis_manifest.json", "{");
  // A manifest that is there but cannot be parsed is an error and not treated as missing, so the
  // run stops instead of quietly starting afresh.
  const ProgramRun unreadable = s.run({"analyze", "p.toml"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("[io] Failed to inspect analysis resume manifest: Failed to parse manifest "),
            std::string::npos);
  // It says how to get past it.
  EXPECT_NE(unreadable.err.find("; pass --no-resume-stages (or set orchestrator.resume_analysis_stage = false) to "
                                "run the stage afresh, which writes a new manifest"),
            std::string::npos)
      << unreadable.err;
  // Follows the advice of the message: without resume the broken manifest is not inspected, and
  // the run succeeds.
  EXPECT_EQ(s.run({"analyze", "p.toml", "--no-resume-stages"}).status, 0);
}

TEST(AnalysisStage, ForwardedDisclosureOptionsReachTheDisclosureCheck) {
  // The engine's default threshold is 5; the forwarded engine options change it for the
  // disclosure check as they do for the engine.
  Study s("analysis_disclosure");
  s.plant_handoff();
  // The single count is 3, which lies below the default threshold of 5 and above some of the
  // forwarded ones, so the verdict shows which threshold was in force.
  write_text(s.dir / "out/prematch/diagnostics/qc_summary.csv", "metric,n\na,3\n");
  const fs::path report = s.dir / "out/analysis/diagnostics/disclosure_report.csv";
  // Finds the report's line for the one file of interest. The comma in the prefix ends the file
  // name, and the fallback text equals no expected verdict, so a missing line fails the
  // comparison.
  auto qc_verdict = [&] {
    std::istringstream in(read_text(report));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("diagnostics/qc_summary.csv,")) return line;
    }
    return std::string("(no line)");
  };

  struct Case {
    // Given as the user would type them. An engine option and its value may be forwarded as one
    // argument or as two, and the third case uses two.
    std::vector<std::string> forwarded;
    std::string verdict;  // "" when no report is written
  };
  // The last column is the threshold used and the fourth the number of masked cells. With 5 or 4
  // the count of 3 is too small, so one cell is masked. With 2 or 1 it passes, the masked number
  // is 0 and the file is marked as plainly exported.
  const Case cases[] = {
      {{}, "diagnostics/qc_summary.csv,exported_masked,,1,,,5"},
      {{"--analysis-arg=--disclosure-min-cell=2"}, "diagnostics/qc_summary.csv,exported,,0,,,2"},
      {{"--analysis-arg=--disclosure-min-cell", "--analysis-arg", "1"}, "diagnostics/qc_summary.csv,exported,,0,,,1"},
      {{"--analysis-arg=--disclosure-min-cell=4"}, "diagnostics/qc_summary.csv,exported_masked,,1,,,4"},
      {{"--analysis-arg=--skip-disclosure-check"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.forwarded));
    // A report left by the case before would hide that the last case writes none.
    fs::remove(report);
    // Resuming is turned off so that the engine runs for each case.
    std::vector<std::string> args = {"analyze", "p.toml", "--no-resume-stages"};
    args.insert(args.end(), c.forwarded.begin(), c.forwarded.end());
    const ProgramRun run = s.run(args);
    ASSERT_EQ(run.status, 0) << run.err;
    if (c.verdict.empty()) {
      EXPECT_FALSE(fs::exists(report));
    } else {
      EXPECT_EQ(qc_verdict(), c.verdict);
    }
  }
}

TEST(RunAll, BothStagesInOneProcess) {
  Study s("run_all");
  const ProgramRun plan = s.run({"run-all", "p.toml", "--print-plan"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // A result of 0 means that the output starts with the prematch plan, so the two plans come in
  // the order of the stages.
  EXPECT_EQ(plan.out.find("Prematch plan:\n"), 0u);
  EXPECT_NE(plan.out.find("Analysis plan:\n  config: p.toml\n  input_dir: out/prematch\n  output_dir: out/analysis\n"),
            std::string::npos);
  // The configuration was named on the command line, so the notice about an implicit one must not
  // appear.
  EXPECT_EQ(plan.out.find("implicit"), std::string::npos);

  // Without the hand-off the prematch stage fails and the analysis stage never starts.
  const ProgramRun failed = s.run({"run-all", "p.toml"});
  EXPECT_EQ(failed.status, 1);
  // The whole output is one line: the failed stage prints no "done", and no "[analysis] start"
  // follows it.
  EXPECT_EQ(failed.out, "[prematch] start\n");
  EXPECT_EQ(failed.err.find("Friendly help"), std::string::npos);

  s.plant_handoff();
  const ProgramRun run = s.run({"run-all", "p.toml"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[prematch] done"), std::string::npos);
  EXPECT_NE(run.out.find("[analysis] done"), std::string::npos);
  auto a = oc::read_analysis_manifest(s.dir / "out/analysis/analysis_manifest.json").value().value();
  // A run-all links the analysis to the prematch manifest it followed, where a plain analyze run
  // leaves this field empty. The difference is what keeps the last run of this test from resuming.
  EXPECT_EQ(a.prematch_manifest_path, canonical_text(s.dir / "out/prematch/prematch_manifest.json"));

  // Each stage decides by itself whether to resume. Here both do, and the whole output consists of
  // their four status lines.
  const ProgramRun again = s.run({"run-all", "p.toml"});
  EXPECT_EQ(again.out,
            "[prematch] start\n[prematch] resumed (manifest=prematch_manifest.json, outputs=out/prematch)\n"
            "[analysis] start\n[analysis] resumed (manifest=analysis_manifest.json, outputs=out/analysis)\n");
  // A run-all manifest does not resume a plain analyze run of the same directories.
  EXPECT_NE(s.run({"analyze", "p.toml"}).out.find("[analysis] done"), std::string::npos);
}

TEST(RunAll, ImplicitConfigurationNoticeAndFriendlyHelp) {
  // The source pattern matches nothing, so the prematch stage fails. The friendly help is printed
  // just for a failed run with an implicit configuration.
  Study s("run_all_implicit",
          "[pipeline]\ncohort_source = \"build\"\n\n[cohort.bef]\nsource_path = \"no_such_dir/*.sas7bdat\"\n");
  const std::string config = (s.dir / "p.toml").string();
  // The value given here takes the place of the entry that unsets this variable for the other
  // runs.
  const ProgramRun run = s.run({"run-all"}, {{"VARNAK_RUN_ALL_CONFIG", config}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find("No config provided. Using canonical default config: " + config + "\n"), 0u) << run.out;
  EXPECT_NE(run.out.find("run-all is using implicit config: " + config +
                         "\nTip: pass an explicit config path to avoid environment-specific defaults.\n"),
            std::string::npos);
  EXPECT_NE(run.err.find("no matching files for configured='no_such_dir/*.sas7bdat'"), std::string::npos);
  // The help follows the error after a blank line, so the real reason for the failure still comes
  // first.
  EXPECT_NE(run.err.find("\n\nFriendly help:\n- The implicit default config is often server-specific and may not "
                         "exist on local machines.\n- Active config: " +
                         config + "\n- Local quickstart:\n"),
            std::string::npos);
  // The quickstart names programs and files this project really has.
  EXPECT_NE(run.err.find("build/tools/synth_registers/synth_registers --out demo-data"), std::string::npos);
  EXPECT_NE(run.err.find("varnak_cli run-all config/demo.toml\n"), std::string::npos);
  // Ties the help text to the source tree: if the demo configuration or the tool's folder is
  // moved, this test fails until the text is brought up to date.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VARNAK_SOURCE_DIR) / "config" / "demo.toml"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(VARNAK_SOURCE_DIR) / "tools" / "synth_registers"));
  EXPECT_TRUE(
      run.err.ends_with("- Optional: pin a default config for run-all via env var:\n"
                        "export VARNAK_RUN_ALL_CONFIG=/path/to/pipeline.toml\n"));

  // With the path on the command line: no notice, no friendly help.
  const ProgramRun explicit_run = s.run({"run-all", "p.toml"});
  // The same configuration fails in the same way, so the missing notice and help are due to the
  // explicit path alone.
  EXPECT_EQ(explicit_run.status, 1);
  EXPECT_EQ(explicit_run.out, "[prematch] start\n");
  EXPECT_EQ(explicit_run.err.find("Friendly help"), std::string::npos);
}

// The built-in preset that run-all writes when no configuration is found goes when the run ends:
// runs leave no preset files behind in the temporary folder.
TEST(RunAll, TheBuiltInPresetGoesWithTheRun) {
  Study s("run_all_preset");
  // A temporary folder of its own, so that a file found there at the end can come from this run
  // alone.
  const fs::path tmp = s.dir / "tmp";
  fs::create_directories(tmp);
  // The two root variables name folders that the test does not create, and the two output
  // variables keep the results inside the study folder.
  const ProgramRun run = s.run({"run-all"}, {{"TMPDIR", tmp.string()},
                                             {"VARNAK_POPC_ROOT", (s.dir / "no_popc").string()},
                                             {"VARNAK_EXTERNAL_ROOT", (s.dir / "no_external").string()},
                                             {"VARNAK_PREMATCH_OUTPUT_DIR", "preset_out/prematch"},
                                             {"VARNAK_ANALYSIS_OUTPUT_DIR", "preset_out/analysis"}});
  EXPECT_EQ(run.status, 1) << run.out;
  // Shows that the preset really was written to the private folder. Without this, an empty folder
  // at the end would prove nothing. The rest of the file name varies and is not checked.
  EXPECT_NE(run.out.find("No config provided. Using default varnak preset config: " + tmp.string() +
                         "/varnak_default_preset_"),
            std::string::npos)
      << run.out;
  // The run ended with status 1, so the preset is removed after a failure too.
  EXPECT_TRUE(fs::is_empty(tmp));
}

namespace {

// Age bands that cannot be parsed are named once, when the configuration is loaded, however many
// stages load it.
TEST(RunAll, UnparseableAgeBandsAreNamedOnce) {
  // Of the three bands "0-4" and "10+" have the accepted forms and "5 to 9" has neither, so the
  // warning names that one alone.
  Study s("age_band_warning", "[models]\ncalibration_age_bands = [\"0-4\", \"5 to 9\", \"10+\"]\n\n");
  s.plant_handoff();
  const ProgramRun run = s.run({"run-all", "p.toml"});
  // A band that cannot be parsed is ignored with a warning and does not fail the run.
  ASSERT_EQ(run.status, 0) << run.err;
  // The streams are joined so that a repeat is found whichever of them carries it.
  const std::string all = run.out + run.err;
  const std::string warning =
      "WARN models.calibration_age_bands: ignoring age bands that cannot be parsed (expected \"lower-upper\" or "
      "\"lower+\"): \"5 to 9\"\n";
  const std::size_t first = all.find(warning);
  ASSERT_NE(first, std::string::npos) << all;
  // The second search starts one character after the first hit, so it finds just a further copy of
  // the warning. A run-all goes through both stages, which is where a repeat would come from.
  EXPECT_EQ(all.find(warning, first + 1), std::string::npos) << all;
}

}  // namespace
