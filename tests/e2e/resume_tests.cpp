// A prematch run killed during its components step, then run again: the steps the new run skips
// because the earlier complete run finished them report that run's counts, so the QC summary,
// the cohort diagnostics and the run report equal a fresh run's, and so does the analysis run
// report that follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

// Starts varnak_cli in `cwd` and kills it with SIGKILL as soon as its standard error shows
// `marker`. True when the kill ended it, false when it ended before showing the marker.
bool kill_when_logged(const std::vector<std::string>& args, const fs::path& cwd, const std::string& marker) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("NO_COLOR", "1", 1);
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<std::string> copies = args;
    std::string program = E2E_VARNAK_CLI;
    std::vector<char*> argv{program.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string seen;
  char buf[4096];
  bool killed = false;
  while (true) {
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    seen.append(buf, static_cast<std::size_t>(got));
    if (!killed && seen.find(marker) != std::string::npos) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ResumeEndToEnd, AKilledRunResumedReportsWhatAFreshRunReports) {
  const fs::path dir = folder_with_delivery("resume_killed");
  const fs::path prematch = dir / "demo-output/prematch";
  const fs::path analysis = dir / "demo-output/analysis";
  const char* const kPrematchFiles[] = {"diagnostics/qc_summary.csv", "diagnostics/cohort_diagnostics.csv",
                                        "exports/report.md"};

  // A fresh run and the analysis over it.
  ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> fresh;
  for (const char* f : kPrematchFiles) fresh[f] = read_text(prematch / f);
  run = cli({"analyze", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string fresh_analysis = read_text(analysis / "exports/report.md");

  // The stage runs again, resuming its steps, and is killed once the components step began.
  ASSERT_TRUE(kill_when_logged({"prematch", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir, "step{step=hospital_drugs}"));

  // The run after the kill resumes the steps the complete run finished.
  run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Skipping cohort_base step via resume manifest."));
  EXPECT_THAT(run.err, HasSubstr("Skipping scd step via resume manifest."));
  for (const char* f : kPrematchFiles) EXPECT_EQ(read_text(prematch / f), fresh.at(f)) << f;
  run = cli({"analyze", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_text(analysis / "exports/report.md"), fresh_analysis);

  // The manifest of the resumed run keeps the counts for the run after it.
  const Json manifest = Json::parse(read_text(prematch / "run_manifest.json"));
  for (const auto& step : manifest["steps"]) {
    if (step["status"] == "completed") {
      EXPECT_TRUE(step.contains("counters")) << step["name"];
    } else {
      EXPECT_FALSE(step.contains("counters")) << step["name"];
    }
    if (step["name"] == "lpr") {
      EXPECT_GT(step["counters"]["lpr"]["contacts"].get<std::uint64_t>(), 1000u);
    }
  }
}

}  // namespace
}  // namespace e2e
