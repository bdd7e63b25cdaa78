// Failures say what failed: an output folder that cannot be made, a file that cannot grow (as a
// full disk would refuse it) and a model table that cannot be written are named with what was
// being done; only the configuration file's own read failure says "failed to read config file".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The demo configuration with its two output folders moved.
void write_config(const fs::path& path, const std::string& prematch_dir, const std::string& analysis_dir) {
  std::string text = read_text(E2E_DEMO_CONFIG);
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"demo-output/prematch\"", prematch_dir},
                                 std::pair<std::string, std::string>{"\"demo-output/analysis\"", analysis_dir}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  write_text(path, text);
}

TEST(Errors, AnOutputFolderThatCannotBeMadeIsNamed) {
  const fs::path dir = folder_with_delivery("errors_blocked");
  write_text(dir / "blocker", "a file where a folder would go");
  write_config(dir / "blocked.toml", "\"blocker/prematch\"", "\"blocker/analysis\"");
  ProgramRun run = cli({"prematch", "blocked.toml"}, dir);
  EXPECT_EQ(run.status, 1);
  // The tree's lock is taken first, in the stages' common folder.
  EXPECT_THAT(run.err, HasSubstr("failed to create blocker: Not a directory (os error 20)"));
  EXPECT_THAT(run.err, Not(HasSubstr("failed to read config file")));

  run = cli({"analyze", "blocked.toml", "--analysis-input-dir", "demo-output/none"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("failed to create blocker: Not a directory (os error 20)"));
  EXPECT_THAT(run.err, Not(HasSubstr("failed to read config file")));
}

TEST(Errors, AFileThatCannotGrowIsNamedWithTheWrite) {
  const fs::path dir = folder_with_delivery("errors_file_size");
  // Files may not grow past 100 blocks, and the signal that would end the program is ignored, so
  // a write fails as on a full disk.
  const ShellRun run = run_shell("cd " + shell_quote(dir.string()) + " && NO_COLOR=1 sh -c " +
                                 shell_quote("trap '' XFSZ; ulimit -f 100; exec " + shell_quote(E2E_VARNAK_CLI) +
                                             " prematch " + shell_quote(E2E_DEMO_CONFIG)) +
                                 " 2>&1");
  EXPECT_NE(run.status, 0);
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\[execution\\] Prematch pipeline failed: failed to write "
                                                    "demo-output/prematch/[^ ]+: File too large \\(os error 27\\)")))
      << run.out.substr(run.out.size() > 3000 ? run.out.size() - 3000 : 0);
  EXPECT_THAT(run.out, Not(HasSubstr("failed to read config file")));
}

// The model tables of an analysis folder (the model-fit and Bayesian tables, the comparison
// text), by path.
std::map<std::string, std::string> model_tables(const fs::path& analysis) {
  std::map<std::string, std::string> out;
  for (const char* folder : {"diagnostics", "exports"}) {
    for (const auto& e : fs::directory_iterator(analysis / folder)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with("model_") && !name.starts_with("model_ready")) {
        out[std::string(folder) + "/" + name] = read_text(e.path());
      }
    }
  }
  return out;
}

// A model table that cannot be written (a folder where it goes) is no model that failed to fit:
// the analysis fails naming the file, in its manifest and log, and the next run, with the folder
// gone, writes the tables of a clean run instead of resuming the gap.
TEST(Errors, AModelTableThatCannotBeWrittenFailsTheAnalysisNamingIt) {
  const fs::path dir = folder_with_delivery("errors_model_tables");
  ProgramRun run = cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path analysis = dir / "demo-output/analysis";
  const auto clean = model_tables(analysis);
  ASSERT_GE(clean.size(), 12u);
  for (const char* table : {"diagnostics/model_fit_calibration.csv", "diagnostics/model_mtp_summary.csv"}) {
    SCOPED_TRACE(table);
    ASSERT_TRUE(clean.contains(table));
    fs::remove(analysis / table);
    fs::create_directory(analysis / table);
    run = cli({"analyze", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
    EXPECT_EQ(run.status, 1);
    const std::string named =
        "In-process analysis failed: failed to write demo-output/analysis/" + std::string(table) + ": Is a directory";
    EXPECT_THAT(run.err, HasSubstr(named));
    EXPECT_THAT(run.out, Not(HasSubstr("[analysis] done")));
    EXPECT_THAT(run.err, Not(HasSubstr("no cost model fitted")));
    const Json manifest = Json::parse(read_text(analysis / "analysis_manifest.json"));
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_THAT(manifest["error"]["message"].get<std::string>(), HasSubstr(named));
    EXPECT_THAT(read_text(analysis / "orchestrator.log"), HasSubstr(named));

    fs::remove(analysis / table);
    run = cli({"analyze", E2E_DEMO_CONFIG}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("[analysis] done"));
    EXPECT_EQ(model_tables(analysis), clean);
  }
}

}  // namespace
}  // namespace e2e
