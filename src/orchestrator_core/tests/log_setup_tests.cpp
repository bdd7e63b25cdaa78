#include "orchestrator_core/log_setup.hpp"
#include "orchestrator_core/output_folder.hpp"

#include "platform/logging/logging.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace orchestrator_core;
namespace fs = std::filesystem;

TEST(OrchestratorLog, AppendsTimestampedLinesInAFolderOfTheProgramsOwnOnly) {
  const fs::path dir = scratch_dir("append") / "new" / "out";
  // Not yet the program's folder: nothing is created or written.
  append_orchestrator_log(dir, "lost");
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(claim_output_folder(dir), std::nullopt);
  append_orchestrator_log(dir, "prematch:start config=a");
  append_orchestrator_log(dir, "two\nlines");
  const std::string text = read_text(dir / "orchestrator.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] prematch:start config=a\n\[\d+\] two\nlines\n)"))) << text;

  // A user's own log in a folder the program did not make is left as it is.
  const fs::path user = scratch_dir("user_log");
  write_text(user / "orchestrator.log", "my notes\n");
  append_orchestrator_log(user, "prematch:start");
  EXPECT_EQ(read_text(user / "orchestrator.log"), "my notes\n");

  // Where the directory does not exist nothing happens and nothing is reported.
  const fs::path base = scratch_dir("blocked");
  write_text(base / "file", "x");
  append_orchestrator_log(base / "file" / "out", "lost");
  EXPECT_FALSE(fs::exists(base / "file" / "out"));
}

// A log that is a second name of another file (a register, say) is not appended to, and is named
// before a run writes anything.
TEST(OrchestratorLog, NeverAppendsToAFileWithAnotherName) {
  const fs::path dir = scratch_dir("linked_log") / "out";
  ASSERT_EQ(claim_output_folder(dir), std::nullopt);
  write_text(dir.parent_path() / "POPULATION2.sas7bdat", "register bytes");
  fs::create_hard_link(dir.parent_path() / "POPULATION2.sas7bdat", dir / "orchestrator.log");
  EXPECT_EQ(linked_orchestrator_log(dir), hard_linked_refusal(dir / "orchestrator.log", 2));
  append_orchestrator_log(dir, "prematch:start");
  EXPECT_EQ(read_text(dir.parent_path() / "POPULATION2.sas7bdat"), "register bytes");
  fs::remove(dir / "orchestrator.log");
  EXPECT_EQ(linked_orchestrator_log(dir), std::nullopt);
  append_orchestrator_log(dir, "prematch:start");
  EXPECT_NE(read_text(dir / "orchestrator.log").find("prematch:start"), std::string::npos);
}

TEST(LoggingSetUp, OnlyTheFirstCallTakesEffect) {
  init_logging(false, "warn");
  EXPECT_TRUE(platform::logging::enabled(platform::logging::Level::Warn, "varnak_cli::prematch_stage"));
  EXPECT_FALSE(platform::logging::enabled(platform::logging::Level::Info, "varnak_cli::prematch_stage"));
  init_logging(true, "trace");
  EXPECT_FALSE(platform::logging::enabled(platform::logging::Level::Info, "varnak_cli::prematch_stage"));
}
