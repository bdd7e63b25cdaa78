// A delivery whose release audit asks the solver hard questions (seed 6006, 3,000 persons): its
// run-all of the demo configuration once searched for minutes and then died inside the solver,
// leaving the analysis stage "running". It ends now with status 0 and a completed stage, with
// the release on and off (the disclosure report's audit runs either way).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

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

}  // namespace
}  // namespace e2e
