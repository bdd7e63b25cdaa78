// Output folders in drive form ("E:/...") on a host without drives: refused with a message that
// names the path, and never created as a relative folder named "E:".
#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/manifests.hpp"
#include "platform/files/drive_path.hpp"
#include "platform/files/files.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

TEST(DriveFormPaths, RecognisedByTheLeadingLetterAndColon) {
  // A letter and a colon are enough: the bare "E:" and "Z:relative", which has no slash, both
  // count, as does a lower-case letter.
  for (const char* p : {"E:/workdata/604391/outputs", "e:\\data", "E:", "Z:relative"}) {
    EXPECT_TRUE(platform::files::is_drive_form_path(p)) << p;
  }
  // The colon must come second, after a letter. "/E:/x" and "out/E:" have it too late, and "1:/x"
  // starts with a digit.
  for (const char* p : {"", "E", "/E:/x", "out/E:", "demo-output/prematch", "1:/x", "::x"}) {
    EXPECT_FALSE(platform::files::is_drive_form_path(p)) << p;
  }
}

TEST(DriveFormPaths, NothingIsCreatedAndTheStageErrorNamesThePath) {
  const fs::path dir = scratch_dir("drive_form");
  const InDir in(dir);
  const std::string out = "E:/workdata/604391/varnak/outputs/prematch";

  const auto err = orchestrator_core::drive_form_output_dir_error(out, "prematch");
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("prematch output directory " + out + " is a drive path"), std::string::npos) << *err;
  EXPECT_FALSE(orchestrator_core::drive_form_output_dir_error("demo-output/prematch", "prematch"));

  // This call hands back nothing to inspect, so only the check at the end of the test shows
  // whether it created anything.
  orchestrator_core::append_orchestrator_log(out, "prematch:start");
  EXPECT_FALSE(platform::files::create_parent_dirs(fs::path(out) / "core/cohort_base.arrow"));
  EXPECT_FALSE(platform::files::write_atomic(fs::path(out) / "run_manifest.json", "{}"));
  // On a POSIX host the text is an ordinary relative path whose first part is "E:", so a folder
  // made by one of the calls above would appear here.
  EXPECT_FALSE(fs::exists(dir / "E:"));
}
