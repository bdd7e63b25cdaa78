#include "orchestrator_core/log_setup.hpp"

#include "platform/logging/logging.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace orchestrator_core;
namespace fs = std::filesystem;

TEST(OrchestratorLog, AppendsTimestampedLines) {
  const fs::path dir = scratch_dir("append") / "new" / "out";
  append_orchestrator_log(dir, "prematch:start config=a");
  append_orchestrator_log(dir, "two\nlines");
  const std::string text = read_text(dir / "orchestrator.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] prematch:start config=a\n\[\d+\] two\nlines\n)"))) << text;

  // Where the directory cannot be created nothing happens and nothing is reported.
  const fs::path base = scratch_dir("blocked");
  write_text(base / "file", "x");
  append_orchestrator_log(base / "file" / "out", "lost");
  EXPECT_FALSE(fs::exists(base / "file" / "out"));
}

TEST(LoggingSetUp, OnlyTheFirstCallTakesEffect) {
  init_logging(false, "warn");
  EXPECT_TRUE(platform::logging::enabled(platform::logging::Level::Warn, "varnak_cli::prematch_stage"));
  EXPECT_FALSE(platform::logging::enabled(platform::logging::Level::Info, "varnak_cli::prematch_stage"));
  init_logging(true, "trace");
  EXPECT_FALSE(platform::logging::enabled(platform::logging::Level::Info, "varnak_cli::prematch_stage"));
}
