// Deliveries whose release audit asks the solver hard questions. Seed 6006 (3,000 persons): its
// run-all of the demo configuration once searched for minutes and then died inside the solver,
// leaving the analysis stage "running". It ends now with status 0 and a completed stage, with
// the release on and off (the disclosure report's audit runs either way). Seed 8404 (1,000
// persons) at a threshold of 6: a simplex of the audit stalled on a degenerate program and never
// returned, and a stop signal did not reach it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

// The 1,000-person delivery of seed 8404 (SAS7BDAT, 2014-2021), written once per program run.
const fs::path& seed_8404_delivery() {
  static const fs::path delivery =
      written_delivery("delivery_8404", "demo-data",
                       {"--persons", "1000", "--seed", "8404", "--years", "2014-2021", "--formats", "sas7bdat"});
  return delivery;
}

// A folder seeing the seed-8404 delivery, with the demo configuration at a threshold of 6 for both
// the release and the disclosure report as "t6.toml".
fs::path threshold_6_folder(const std::string& name) {
  const fs::path dir = folder_with_delivery(name, seed_8404_delivery());
  write_text(dir / "t6.toml", demo_config_with({{"output_dir = \"handoff/dst\"", "output_dir = \"handoff/dst\"\nmin_cell_count = 6"},
                                                {"[analysis]", "[analysis]\ndisclosure_min_cell = 6"}}));
  return dir;
}

// varnak_cli with `args` in `cwd`, ended by SIGKILL when it has not ended within `limit`: a run
// that hangs fails its test instead of the whole program. `ended`: whether it ended by itself.
ProgramRun run_within(const std::vector<std::string>& args, const fs::path& cwd, std::chrono::seconds limit,
                      bool& ended) {
  const StartedProgram started = start_program(E2E_VARNAK_CLI, args, cwd, {{"NO_COLOR", "1"}});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Ended, but left to finish_program to reap.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == started.pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) ::kill(started.pid, SIGKILL);
  return finish_program(started);
}

TEST(HardAudit, TheDemoConfigurationFinishesWithTheReleaseOnAndOff) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release on" : "release off");
    fs::path dir;
    ProgramRun run;
    if (release) {
      // The release-on run is the one the release attack reads too.
      dir = seed_6006_demo_run().dir;
      run = seed_6006_demo_run().run;
    } else {
      dir = folder_with_delivery("hard_audit_off", seed_6006_delivery());
      run = run_all_as_the_demo(dir, {{"[report.dst_export]\nenabled = true", "[report.dst_export]\nenabled = false"}});
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("Assertion failed"), std::string::npos) << run.out;
    const fs::path analysis = dir / "demo-output/analysis";
    const Json manifest = Json::parse(read_text(analysis / "analysis_manifest.json"));
    EXPECT_EQ(manifest["status"], "completed");
    EXPECT_FALSE(csv_table(analysis / "diagnostics/disclosure_report.csv").empty());
    EXPECT_EQ(fs::exists(dir / "demo-output/handoff/dst/ready/analysis"), release);
  }
}

// The release audit of seed 8404 at a threshold of 6 ends, audited: every simplex of it is bounded by
// a number of iterations, and it finds its answers well within them.
TEST(HardAudit, AProgramTheSimplexStalledOnEndsAudited) {
  const fs::path dir = threshold_6_folder("stalled_simplex");
  bool ended = false;
  const ProgramRun run = run_within({"run-all", "t6.toml"}, dir, std::chrono::seconds(600), ended);
  ASSERT_TRUE(ended) << "the run did not end in 10 minutes";
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path analysis = dir / "demo-output/analysis";
  EXPECT_EQ(Json::parse(read_text(analysis / "analysis_manifest.json"))["status"], "completed");
  EXPECT_TRUE(fs::exists(dir / "demo-output/handoff/dst/ready/analysis"));
  const std::string check = read_text(analysis / "diagnostics/dst_export_check.csv");
  EXPECT_NE(check.find("audited masked count:"), std::string::npos) << check;
  EXPECT_EQ(check.find("the solver gave no answer"), std::string::npos) << check;
  for (const auto& row : csv_table(analysis / "diagnostics/disclosure_report.csv")) {
    EXPECT_EQ(row.at("small_cell_threshold"), "6");
  }
}

// SIGTERM once the analysis stage's release screening has begun: the audit's programs stop where
// they are, the stage fails with the signal within moments, nothing is written after it but the
// stage's own record (no check table, no copy), and the stage has no ready copy.
TEST(HardAudit, ATermDuringTheReleaseScreeningEndsTheStage) {
  const fs::path dir = threshold_6_folder("term_in_screening");
  const ProgramRun prematch = cli({"prematch", "t6.toml"}, dir);
  ASSERT_EQ(prematch.status, 0) << prematch.err;
  // Started here rather than through run_acting_on_log, so that a run that hangs, before or after
  // the signal, is killed after five minutes instead of holding the test program.
  const StartedCli child = start_cli({"analyze", "t6.toml"}, dir);
  ASSERT_GE(child.pid, 0);
  std::atomic<bool> done = false;
  std::thread watchdog([&] {
    for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) ::kill(child.pid, SIGKILL);
  });
  ActedRun run;
  fs::file_time_type signalled_at;
  std::chrono::steady_clock::time_point sent;
  char buf[4096];
  for (ssize_t got; (got = ::read(child.stderr_fd, buf, sizeof buf)) > 0;) {
    run.err.append(buf, static_cast<std::size_t>(got));
    if (!run.acted && run.err.find("Release screening started") != std::string::npos) {
      signalled_at = fs::file_time_type::clock::now();
      sent = std::chrono::steady_clock::now();
      ::kill(child.pid, SIGTERM);
      run.acted = true;
    }
  }
  ::close(child.stderr_fd);
  ::waitpid(child.pid, &run.status, 0);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  done = true;
  watchdog.join();
  ASSERT_TRUE(run.acted) << run.err;
  std::cout << "[ latency  ] SIGTERM during the release screening to exit: " << latency.count() << " ms\n";
  EXPECT_LT(latency, std::chrono::seconds(10));
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), 1) << run.err;
  EXPECT_NE(run.err.find("interrupted by signal 15"), std::string::npos) << run.err;
  const fs::path analysis = dir / "demo-output/analysis";
  const Json manifest = Json::parse(read_text(analysis / "analysis_manifest.json"));
  EXPECT_EQ(manifest["status"], "failed");
  EXPECT_EQ(manifest["error"]["message"], "interrupted by signal 15");
  for (const auto& e : fs::recursive_directory_iterator(dir / "demo-output")) {
    if (!e.is_regular_file() || e.last_write_time() <= signalled_at) continue;
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "analysis_manifest.json" || name == "orchestrator.log") << e.path();
  }
  EXPECT_FALSE(fs::exists(analysis / "diagnostics/dst_export_check.csv"));
  const fs::path ready = dir / "demo-output/handoff/dst/ready/analysis";
  EXPECT_TRUE(!fs::exists(ready) || fs::is_empty(ready));
  EXPECT_TRUE(fs::exists(dir / "demo-output/handoff/dst/ready/prematch"));
}

}  // namespace
}  // namespace e2e
