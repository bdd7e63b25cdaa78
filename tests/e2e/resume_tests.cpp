// A prematch run killed during its components step, then run again: the steps the new run skips
// because the earlier complete run finished them report that run's counts, so the QC summary,
// the cohort diagnostics and the run report equal a fresh run's, and so does the analysis run
// report that follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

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
