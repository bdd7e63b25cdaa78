// The commands called in process with their own step implementations: attempts that fail in
// ways the program cannot be made to fail from outside.
#include "orchestrator_core/manifests.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/test_hooks/test_hooks.hpp"
#include "support/scratch.hpp"
#include "varnak_cli/commands.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace fs = std::filesystem;
namespace oc = orchestrator_core;
using namespace varnak_cli;

namespace {

// Reduces the orchestrator log to its event names so that tests can compare the order of events
// without times or details. A line such as "[1700000000] prematch:start config=p.toml" is cut
// after the first "] " and then at the next space, which leaves "prematch:start". A line with no
// space after the event is kept whole, because substr accepts npos as its length.
std::vector<std::string> log_events(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(read_text(dir / "orchestrator.log"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '[') continue;  // a continuation line of a multi-line text
    const std::string text = line.substr(line.find("] ") + 2);
    out.push_back(text.substr(0, text.find(' ')));
  }
  return out;
}

}  // namespace

TEST(Commands, FirstAttemptFailsSecondSucceeds) {
  const fs::path dir = scratch_dir("flaky");
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + (dir / "out").string() + "\"\n");
  int calls = 0;
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.run_prematch_steps =
      [&](const study_config::PipelineConfig&,
          const fs::path&) -> pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs> {
    if (++calls == 1) {
      return std::unexpected(
          study_config::RegisterLoadError::with_text(study_config::RegisterLoadError::Kind::BefSas, "truncated file"));
    }
    return pipeline_runner::PrematchStepOutputs{};
  };
  // The stand-in loader writes no tables for the cohort step to read back.
  services.derive_cohort_inputs = [](const study_config::PipelineConfig&, const fs::path&,
                                     const pipeline_runner::PrematchStepOutputs&) {
    // Empty cohort outputs let the attempt go on to its manifest without a table on disk.
    return pipeline_runner::LoadResult<pipeline_runner::CohortStepOutputs>(pipeline_runner::empty_cohort_outputs());
  };
  // Capturing replaces standard output for the whole process, and googletest allows one capture at
  // a time. It has to be ended before any ASSERT, which could return from the test and leave the
  // capture running into the next one.
  testing::internal::CaptureStdout();
  // The 3 is the number of retries and the 30 the pause between attempts in milliseconds. Three
  // retries after the first attempt make the four allowed attempts checked below.
  auto r = run_prematch_command({dir / "p.toml", false, true, {}}, 3, 30, services);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r->manifest_path, dir / "out" / "prematch_manifest.json");
  // Each attempt logs a start and its outcome, and the stage closes with a single report however
  // many attempts it took.
  EXPECT_EQ(log_events(dir / "out"), (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:start",
                                                               "prematch:completed", "prematch:stage-report"}));
  const std::string log = read_text(dir / "out" / "orchestrator.log");
  // The stage puts its own prefix before the text of the load error. The newline in the searched
  // text shows that nothing follows the error on that line.
  EXPECT_NE(log.find("error=Prematch pipeline failed: failed to read BEF SAS7BDAT: truncated file\n"),
            std::string::npos);
  // The first value() unwraps the result of reading, the second the manifest itself, since a
  // missing file is not a read error. Either one throws when empty, which fails the test.
  auto m = oc::read_prematch_manifest(r->manifest_path).value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::completed);
  EXPECT_EQ(m.envelope.execution.attempts, 2u);
  // There is one pause, between the first attempt and the second, so the duration covers at least
  // 30 ms even if the steps take no time.
  EXPECT_GE(*m.envelope.execution.duration_ms, 30u);  // the pause counts
  EXPECT_EQ(m.envelope.execution.total_allowed_attempts, 4u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the output begins with this text. The duration after it varies and is left out.
  EXPECT_EQ(out.rfind("[prematch] start\n[prematch] start\n[prematch] done (study=varnak, duration_ms=", 0), 0u) << out;
}

// The step breaks the configuration file while the first attempt is running. The retry then fails
// as it loads the file, before it reaches the step or logs a start of its own.
TEST(Commands, ConfigurationThatStopsLoadingBetweenAttempts) {
  const fs::path dir = scratch_dir("vanishing");
  const fs::path config = dir / "p.toml";
  write_text(config, "[report]\noutput_dir = \"" + (dir / "out").string() + "\"\n");
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.run_prematch_steps =
      [&](const study_config::PipelineConfig&,
          const fs::path&) -> pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs> {
    write_text(config, "[report\n");  // the next attempt cannot load it
    // Returning an error here is what brings about the second attempt, the one that meets the
    // broken file.
    return std::unexpected(study_config::RegisterLoadError::io_other("disk gone"));
  };
  testing::internal::CaptureStdout();
  // One retry without a pause: two attempts are allowed and both are used.
  auto r = run_prematch_command({config, false, true, {}}, 1, 0, services);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // The stage's prefix counts both attempts, although the second got no further than loading. The
  // kind that follows it is "config", taken from the last failure and not from the disk error of
  // the first.
  EXPECT_NE(r.error().find("[stage:prematch attempts=2 total_allowed_attempts=2 max_retries=1 retry_backoff_ms=0 "),
            std::string::npos);
  EXPECT_NE(r.error().find("] [config] Failed to load config " + config.string() + ": failed to parse TOML: "),
            std::string::npos)
      << r.error();
  // The second attempt wrote no "failed" line; the first attempt's failed manifest stays.
  EXPECT_EQ(log_events(dir / "out"),
            (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:stage-error"}));
  // The manifest counts two attempts, although the log holds the start and failure of just one.
  auto m = oc::read_prematch_manifest(dir / "out" / "prematch_manifest.json").value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::failed);
  EXPECT_EQ(m.envelope.execution.attempts, 2u);

  // A configuration that does not load in the command runner is reported at once.
  auto early = run_prematch_command({config, false, true, {}}, 5, 1000, services);
  ASSERT_FALSE(early);
  // The message begins at position 0 without a "[stage:" prefix, so the failure came before the
  // retry loop and none of the five retries applied.
  EXPECT_EQ(early.error().rfind("Failed to load config " + config.string() + ": failed to parse TOML: ", 0), 0u);
}

// Checks how command line arguments become a stage request, without running a stage. The separate
// flag passed to both functions becomes cli_resume_stages.
TEST(Commands, RequestsFromTheCommandLine) {
  AnalyzeArgs a;
  a.config = "c.toml";
  a.analysis_args = {"x", "y"};
  a.analysis_input_dir = "in";
  a.print_plan = true;
  AnalysisStageRequest r = analyze_args_from_cli(a, false);
  EXPECT_EQ(r.analysis_args, a.analysis_args);
  EXPECT_EQ(r.analysis_input_dir, fs::path("in"));
  // A directory not given stays an empty optional in the request, so later code can tell "not
  // given" from a chosen path.
  EXPECT_FALSE(r.analysis_output_dir);
  EXPECT_TRUE(r.print_plan);
  EXPECT_FALSE(r.cli_resume_stages);
  EXPECT_FALSE(r.prematch_manifest_path);

  RunAllArgs all;
  all.analysis_output_dir = "o";
  // In a run-all the prematch output folder, here "pre", becomes the analysis input folder.
  r = run_all_to_analyze_args(all, "pre", true);
  EXPECT_EQ(r.analysis_input_dir, fs::path("pre"));
  EXPECT_EQ(r.analysis_output_dir, fs::path("o"));
  EXPECT_TRUE(r.cli_resume_stages);
}

// Stopping must differ from an ordinary failure: three retries are allowed, yet the step may run
// just once. The step sets the signal flag and returns the matching error, as a real step
// interrupted by SIGTERM would.
TEST(Commands, AStopSignalFailsTheAttemptAndEndsTheRetries) {
  const fs::path dir = scratch_dir("stopped");
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + (dir / "out").string() + "\"\n");
  int calls = 0;
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.run_prematch_steps =
      [&](const study_config::PipelineConfig&,
          const fs::path& out) -> pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs> {
    // The file written next carries this process's id in its temporary name, which marks it as
    // this process's own unfinished output. The last check of the test expects it to be gone.
    ++calls;
    // A writer of this process stopped half-way, then the signal.
    write_text(out / "core" / ("cohort_base.arrow.tmp." + std::to_string(::getpid()) + ".0"), "partial");
    platform::interrupt::set_interrupt_signal(SIGTERM);
    return std::unexpected(study_config::RegisterLoadError::interrupted(SIGTERM));
  };
  testing::internal::CaptureStdout();
  auto r = run_prematch_command({dir / "p.toml", false, true, {}}, 3, 0, services);
  (void)testing::internal::GetCapturedStdout();
  // The flag belongs to the process, so it is cleared before the first ASSERT can return. Left
  // set, it would look like a stop request to the tests that run after this one.
  platform::interrupt::set_interrupt_signal(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 1);  // not retried
  // One attempt was made out of 1 + 3 allowed.
  EXPECT_NE(r.error().find("attempts=1 total_allowed_attempts=4"), std::string::npos) << r.error();
  // SIGTERM is signal 15. An interruption is reported as "external", which sets it apart from a
  // failure of the stage's own work.
  EXPECT_NE(r.error().find("[external] interrupted by signal 15"), std::string::npos) << r.error();
  auto m = oc::read_prematch_manifest(dir / "out" / "prematch_manifest.json").value().value();
  EXPECT_EQ(m.envelope.status, oc::StageStatus::failed);
  // The recorded message is exactly this text, without the "Prematch pipeline failed: " prefix
  // that other step failures carry.
  EXPECT_EQ(m.envelope.error, (oc::StageFailure{oc::StageFailureKind::external, "interrupted by signal 15"}));
  EXPECT_EQ(log_events(dir / "out"),
            (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:stage-error"}));
  EXPECT_FALSE(fs::exists(dir / "out" / "core" / ("cohort_base.arrow.tmp." + std::to_string(::getpid()) + ".0")));
}

// A failure thrown inside a stage (a failed allocation among them) ends it as any failure does:
// status 1 through the error, a "failed" manifest naming the reason and the log line.
TEST(Commands, AFailureThrownInsideAStageIsRecordedAsItsFailure) {
  // One set of services serves both halves: the prematch stage meets the throwing steps, the
  // analysis stage the throwing loader. Neither exception may leave its command.
  const fs::path dir = scratch_dir("thrown");
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + (dir / "prematch").string() + "\"\n");
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.run_prematch_steps = [](const study_config::PipelineConfig&, const fs::path&)
      -> pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs> { throw std::bad_alloc(); };
  services.load_analysis_inputs = [](const fs::path&) -> pipeline_runner::LoadResult<pipeline_runner::AnalysisInputs> {
    throw std::bad_alloc();
  };
  testing::internal::CaptureStdout();
  // With no retries the error describes the single attempt.
  auto prematch = run_prematch_command({dir / "p.toml", false, true, {}}, 0, 0, services);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(prematch);
  EXPECT_NE(prematch.error().find("[internal] Prematch pipeline failed: out of memory (std::bad_alloc)"),
            std::string::npos)
      << prematch.error();
  const auto pm = oc::read_prematch_manifest(dir / "prematch/prematch_manifest.json").value().value();
  EXPECT_EQ(pm.envelope.status, oc::StageStatus::failed);
  // The exception's text is recorded in the manifest word for word as in the returned error, apart
  // from the stage prefix and kind.
  EXPECT_EQ(pm.envelope.error, (oc::StageFailure{oc::StageFailureKind::internal,
                                                 "Prematch pipeline failed: out of memory (std::bad_alloc)"}));
  EXPECT_EQ(log_events(dir / "prematch"),
            (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:stage-error"}));

  // The analysis of a hand-off put there by hand.
  fs::remove_all(dir / "prematch");
  for (const std::string& table : required_analysis_inputs()) write_text(dir / "prematch" / table, "arrow");
  AnalysisStageRequest request;
  // No directories are set in the request, so both come from the configuration: the input is its
  // output_dir and the output the neighbouring "analysis" folder.
  request.config = dir / "p.toml";
  testing::internal::CaptureStdout();
  auto analysis = run_analyze_command(request, 0, 0, services);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(analysis);
  EXPECT_NE(analysis.error().find("[internal] In-process analysis failed: out of memory (std::bad_alloc)"),
            std::string::npos)
      << analysis.error();
  const auto am = oc::read_analysis_manifest(dir / "analysis/analysis_manifest.json").value().value();
  EXPECT_EQ(am.envelope.status, oc::StageStatus::failed);
  // The message was checked through the returned error above, so the kind is enough here.
  EXPECT_EQ(am.envelope.error->kind, oc::StageFailureKind::internal);
  EXPECT_EQ(log_events(dir / "analysis"),
            (std::vector<std::string>{"analysis:start", "analysis:failed", "analysis:stage-error"}));
}

// Out of memory outside every stage ends the command with status 1 and a word, never by
// std::terminate: before the first stage (a catalog listing read as the configuration is
// resolved: nothing written), and in a run-all between its stages (the prematch stage completed,
// its log told why the run ended there).
TEST(Commands, OutOfMemoryOutsideTheStagesEndsTheCommandWithStatusOne) {
  const fs::path dir = scratch_dir("out_of_memory_outside");
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + (dir / "out/prematch").string() + "\"\n");
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  // The steps and the cohort step succeed at once, which leaves the hook as the source of the
  // failures checked here.
  services.run_prematch_steps = [](const study_config::PipelineConfig&, const fs::path&) {
    return pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs>(pipeline_runner::PrematchStepOutputs{});
  };
  services.derive_cohort_inputs = [](const study_config::PipelineConfig&, const fs::path&,
                                     const pipeline_runner::PrematchStepOutputs&) {
    return pipeline_runner::LoadResult<pipeline_runner::CohortStepOutputs>(pipeline_runner::empty_cohort_outputs());
  };
  // Arms a simulated failed allocation at a named point for the life of the object. The destructor
  // unsets the variable, so the braces around each case keep one hook from reaching the next case,
  // even if a check in between fails.
  struct Hook {
    explicit Hook(const char* point) {
      ::setenv("VARNAK_TEST_HOOK_BAD_ALLOC", point, 1);
      // The variable has to be set before this call, which readies the hook again within the same
      // process.
      platform::test_hooks::rearm_for_tests();
    }
    ~Hook() { ::unsetenv("VARNAK_TEST_HOOK_BAD_ALLOC"); }
  };
  // Runs the command with both streams captured, gives back its exit status and puts standard
  // error into `err`. Both captures are ended on every call, as the next call starts new ones.
  const auto run = [&](const Cli& cli, std::string& err) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = run_cli(cli, services);
    (void)testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
  };
  std::string err;
  {
    const Hook hook("catalog_listings");
    EXPECT_EQ(run(Cli{PrematchArgs{dir / "p.toml"}}, err), 1);
  }
  // Checking the end of the text allows for other lines before the final message.
  EXPECT_TRUE(err.ends_with("prematch failed: out of memory (std::bad_alloc)\n")) << err;
  // The failure came before the stage opened its output folder, so not even a log file may exist.
  EXPECT_FALSE(fs::exists(dir / "out"));

  {
    const Hook hook("between_stages");
    RunAllArgs args;
    args.config = dir / "p.toml";
    EXPECT_EQ(run(Cli{args}, err), 1);
  }
  EXPECT_TRUE(err.ends_with("run-all failed: out of memory (std::bad_alloc)\n")) << err;
  const auto pm = oc::read_prematch_manifest(dir / "out/prematch/prematch_manifest.json").value().value();
  // The prematch stage had finished when the allocation failed, so its manifest keeps its
  // completed status and can serve a later run.
  EXPECT_EQ(pm.envelope.status, oc::StageStatus::completed);
  // The last event belongs to the run-all and not to a stage. It goes to the prematch log, since
  // the analysis folder does not exist yet.
  EXPECT_EQ(log_events(dir / "out/prematch"),
            (std::vector<std::string>{"prematch:start", "prematch:completed", "prematch:stage-report", "run-all:failed"}));
  EXPECT_NE(read_text(dir / "out/prematch/orchestrator.log")
                .find("run-all:failed kind=internal error=out of memory (std::bad_alloc)\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "out/analysis"));
}

// Ways a stage dies that no value can catch: an abort (a library's failed assertion), a crash,
// and a worker thread's uncaught exception (std::terminate aborts).
struct FatalCase {
  // Becomes part of the scratch folder's name and of the test's name. Googletest accepts just
  // letters, digits and underscores there, and the names must differ from one another.
  const char* name;
  // The number and the name below are what the message must report. They describe the signal that
  // arrives, so an uncaught exception is listed as SIGABRT.
  int signal;
  const char* signal_name;
  // Must not return. If it did, the step would succeed, the process would not exit with status 1
  // and the death test would fail.
  void (*die)();
};

// The suite name ends in "DeathTest" because googletest runs suites named so before the others,
// while few threads exist in the process.
class FatalSignalDeathTest : public testing::TestWithParam<FatalCase> {};

// The stage's failure path as the README promises it, from the signal handler: the manifest
// "failed" with the reason and the retry counts (not retried), the orchestrator log's lines, the
// stage's error line on standard error and status 1. The lock goes with the process: a rerun
// takes it and runs the stage afresh.
TEST_P(FatalSignalDeathTest, InsideAStageLeavesItFailedAndARerunRunsItAfresh) {
  // In this style googletest starts the test program again for the child and runs this test up to
  // the death statement. The set-up lines before EXPECT_EXIT thus run in both processes and must
  // stand being repeated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FatalCase& c = GetParam();
  const fs::path dir = scratch_dir(std::string("fatal_") + c.name);
  const fs::path out = dir / "out";
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + out.string() + "\"\n");
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.run_prematch_steps =
      [die = c.die](const study_config::PipelineConfig&,
                    const fs::path&) -> pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs> {
    die();
    return pipeline_runner::PrematchStepOutputs{};
  };
  // For the crash case this is "Prematch pipeline failed: fatal signal 11 (SIGSEGV)".
  const std::string message =
      std::string("Prematch pipeline failed: fatal signal ") + std::to_string(c.signal) + " (" + c.signal_name + ")";
  // The same message as a regular expression to be found in the child's standard error. Brackets
  // and parentheses are escaped, and the duration may be any number.
  const std::string line =
      "\\[stage:prematch attempts=1 total_allowed_attempts=2 max_retries=1 retry_backoff_ms=0 "
      "duration_ms=[0-9]+\\] \\[internal\\] Prematch pipeline failed: fatal signal " +
      std::to_string(c.signal) + " \\(" + c.signal_name + "\\)";
  // The command runs and dies in the child. Status 1 is required, so the signal handler must end
  // the process by an exit and not let the signal kill it. The parent's memory is unchanged, and
  // the checks below read the files the child left.
  EXPECT_EXIT((void)run_prematch_command({dir / "p.toml", false, true, {}}, 1, 0, services), testing::ExitedWithCode(1),
              line);

  const auto m = oc::read_prematch_manifest(out / "prematch_manifest.json");
  // Tells a manifest that could not be read from one that is not there, and guards the double
  // dereferences below.
  ASSERT_TRUE(m && *m) << (m ? "no manifest" : m.error());
  EXPECT_EQ((*m)->envelope.status, oc::StageStatus::failed);
  EXPECT_EQ((*m)->envelope.error, (oc::StageFailure{oc::StageFailureKind::internal, message}));
  const oc::StageExecutionMetadata& e = (*m)->envelope.execution;
  // One attempt is recorded although a second was allowed: a dying process cannot retry.
  EXPECT_EQ(e.attempts, 1u);
  EXPECT_EQ(e.max_retries, 1u);
  EXPECT_EQ(e.total_allowed_attempts, 2u);
  EXPECT_EQ(e.retry_backoff_ms, 0u);
  // These fields are optional, so their presence is checked before they are dereferenced.
  ASSERT_TRUE(e.started_unix_seconds && e.completed_unix_seconds && e.duration_ms);
  EXPECT_GE(*e.completed_unix_seconds, *e.started_unix_seconds);
  // The bound is ten minutes in milliseconds, wide enough that just a nonsensical duration fails
  // it.
  EXPECT_LT(*e.duration_ms, 600'000u);
  EXPECT_GE((*m)->generated_unix_seconds, *e.started_unix_seconds);
  EXPECT_EQ(log_events(out), (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:stage-error"}));
  const std::string log = read_text(out / "orchestrator.log");
  EXPECT_NE(log.find("prematch:failed kind=internal duration_ms="), std::string::npos) << log;
  EXPECT_NE(log.find(" error=" + message + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("prematch:stage-error attempts=1 total_allowed_attempts=2 duration_ms="), std::string::npos)
      << log;
  // Looks for leftover temporary files beside the manifest and the log. The iterator does not go
  // down into subfolders.
  for (const auto& entry : fs::directory_iterator(out)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }

  // Replaces the deadly step, so the rerun can happen in this process, which survived the child.
  services.run_prematch_steps = [](const study_config::PipelineConfig&, const fs::path&) {
    return pipeline_runner::LoadResult<pipeline_runner::PrematchStepOutputs>(pipeline_runner::PrematchStepOutputs{});
  };
  services.derive_cohort_inputs = [](const study_config::PipelineConfig&, const fs::path&,
                                     const pipeline_runner::PrematchStepOutputs&) {
    return pipeline_runner::LoadResult<pipeline_runner::CohortStepOutputs>(pipeline_runner::empty_cohort_outputs());
  };
  testing::internal::CaptureStdout();
  const auto rerun = run_prematch_command({dir / "p.toml", false, true, {}}, 1, 0, services);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rerun) << rerun.error();
  EXPECT_EQ(oc::read_prematch_manifest(out / "prematch_manifest.json").value().value().envelope.status,
            oc::StageStatus::completed);
  // The log is appended to: the first three events were written by the dead child, the last three
  // by the rerun.
  EXPECT_EQ(log_events(out),
            (std::vector<std::string>{"prematch:start", "prematch:failed", "prematch:stage-error", "prematch:start",
                                      "prematch:completed", "prematch:stage-report"}));
}

void die_by_abort() { std::abort(); }
// Sends the signal directly, which gives the effect of a crash without an invalid memory access.
void die_by_crash() { std::raise(SIGSEGV); }
void die_by_uncaught_exception() {
  // The exception leaves the thread's function, so std::terminate is called on the worker. The
  // join keeps the main thread waiting until the process ends.
  std::thread([] { throw std::runtime_error("lost on a worker"); }).join();
}

// The last argument names each test after its case, giving "abort", "crash" and "terminate" in
// place of plain index numbers. The first and third share a signal but reach it on different
// threads.
INSTANTIATE_TEST_SUITE_P(Ways, FatalSignalDeathTest,
                         testing::Values(FatalCase{"abort", SIGABRT, "SIGABRT", die_by_abort},
                                         FatalCase{"crash", SIGSEGV, "SIGSEGV", die_by_crash},
                                         FatalCase{"terminate", SIGABRT, "SIGABRT", die_by_uncaught_exception}),
                         [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

// The analysis stage records a fatal signal the same way.
TEST(AnalysisDeathTest, AFatalSignalIsRecordedAsTheStagesFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = scratch_dir("fatal_analysis");
  write_text(dir / "p.toml", "[report]\noutput_dir = \"" + (dir / "prematch").string() + "\"\n");
  // The tables must exist for the stage to get as far as its loader, where it dies. Their content
  // is not read.
  for (const std::string& table : required_analysis_inputs()) write_text(dir / "prematch" / table, "arrow");
  pipeline_runner::PipelineServices services = pipeline_runner::default_services();
  services.load_analysis_inputs = [](const fs::path&) -> pipeline_runner::LoadResult<pipeline_runner::AnalysisInputs> {
    // No return statement is needed, as std::abort does not return.
    std::abort();
  };
  AnalysisStageRequest request;
  request.config = dir / "p.toml";
  // SIGABRT is signal 6. With no retries allowed the attempt count is 1, and the other numbers in
  // the prefix are left open.
  EXPECT_EXIT((void)run_analyze_command(request, 0, 0, services), testing::ExitedWithCode(1),
              "\\[stage:analysis attempts=1 .*\\] \\[internal\\] In-process analysis failed: fatal signal 6 "
              "\\(SIGABRT\\)");
  // Read by the parent from what the child's handler wrote before it exited.
  const auto am = oc::read_analysis_manifest(dir / "analysis/analysis_manifest.json").value().value();
  EXPECT_EQ(am.envelope.status, oc::StageStatus::failed);
  EXPECT_EQ(am.envelope.error,
            (oc::StageFailure{oc::StageFailureKind::internal, "In-process analysis failed: fatal signal 6 (SIGABRT)"}));
  EXPECT_EQ(log_events(dir / "analysis"),
            (std::vector<std::string>{"analysis:start", "analysis:failed", "analysis:stage-error"}));
}
