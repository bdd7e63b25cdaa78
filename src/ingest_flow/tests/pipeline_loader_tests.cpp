// The ordered prematch loader: which steps run, which are skipped via the run manifest, and
// what it says about them.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
using ingest_flow::PipelineConfig;

// Runs the prematch loader against scratch folders with no register sources configured, so what it
// did shows in the log and in the returned results. A run manifest written into the output folder
// beforehand is what makes steps skippable; its digests come from a default PipelineConfig, which
// the configurations used here match because they differ only in the step list and the output
// folder. The log has to be captured before the loader is called, since the skip messages are read
// back from it.
const std::vector<std::string> kStageSteps = {"population", "cohort_base", "lpr",    "scd",
                                              "vnds",       "dod",         "cohort", "components"};

PipelineConfig config_for(const fs::path& out, std::vector<std::string> steps) {
  PipelineConfig c;
  c.pipeline.emplace();
  c.pipeline->steps = std::move(steps);
  c.report.output_dir = out.string();
  return c;
}

// A run manifest that marks every step completed with one existing output each, under the
// configuration of these tests (whose differences lie outside every step's sections).
void mark_all_completed(const fs::path& out) {
  // Each output is written before the manifest names it, because a completed entry whose output is
  // missing does not count for resume.
  std::string steps;
  for (auto name : ingest_flow::kPipelineStepNames) {
    const std::string output = "diagnostics/" + std::string(name) + ".done";
    write_text(out / output, "x");
    steps += (steps.empty() ? "" : ", ");
    steps += "{\"name\": \"" + std::string(name) + "\", \"status\": \"completed\", \"outputs\": [\"" + output +
             "\"], \"config_sha256\": \"" + ingest_flow::step_config_digest(PipelineConfig{}, name) +
             "\", \"inputs_sha256\": \"" + ingest_flow::step_inputs_digest(PipelineConfig{}, name) + "\"}";
  }
  write_text(out / "run_manifest.json", "{\"steps\": [" + steps + "]}");
}

std::vector<std::string> skip_lines(const ingest_flow_testing::CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    // Filters on the shared tail of the message, so other log lines do not disturb the comparison.
    if (line.find("via resume manifest") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(PrematchLoader, ResumedStepsAreNamedOnlyWhereNothingNeedsThem) {
  const fs::path out = scratch_dir("loader_resume");
  mark_all_completed(out);
  struct Case {
    std::vector<std::string> steps;
    std::vector<std::string> skipped;
  };
  // The manifest marks every step completed, so a step without an expected line was not announced
  // as skipped: lpr alone gives none, while vnds alone is named.
  const std::vector<Case> cases = {
      // population still runs for cohort_base; vnds and dod run again for the cohort step.
      {kStageSteps,
       {" INFO Skipping cohort_base step via resume manifest.", " INFO Skipping scd step via resume manifest."}},
      {{"vnds"}, {" INFO Skipping vnds step via resume manifest."}},
      {{"dod", "analysis"}, {}},
      {{"population"}, {" INFO Skipping population step via resume manifest."}},
      {{"lpr"}, {}},
  };
  for (const Case& c : cases) {
    // A new capture per case keeps the lines of one step list out of the next comparison.
    ingest_flow_testing::CapturedLog log;
    auto results = ingest_flow::run_prematch_steps(config_for(out, c.steps), out);
    ASSERT_TRUE(results) << results.error().to_string();
    EXPECT_EQ(skip_lines(log), c.skipped) << c.steps.front();
  }
}

TEST(PrematchLoader, AStopSignalEndsItBeforeTheNextStep) {
  const fs::path out = scratch_dir("loader_stopped");
  platform::interrupt::set_interrupt_signal(SIGINT);
  auto results = ingest_flow::run_prematch_steps(config_for(out, kStageSteps), out);
  // Set back before the first ASSERT, which returns from the test on failure and would leave the
  // signal set for the tests after it.
  platform::interrupt::set_interrupt_signal(0);
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().kind(), study_config::RegisterLoadError::Kind::Interrupted);
  // SIGINT has the number 2, which is what the message prints.
  EXPECT_EQ(results.error().to_string(), "interrupted by signal 2");
}

TEST(PrematchLoader, NothingToDoWithoutSourcesGivesEmptyResults) {
  const fs::path out = scratch_dir("loader_empty");
  ingest_flow_testing::CapturedLog log;
  auto results = ingest_flow::run_prematch_steps(config_for(out, kStageSteps), out);
  // Missing sources are no error: the call succeeds and the absence shows in the empty members.
  ASSERT_TRUE(results) << results.error().to_string();
  EXPECT_FALSE(results->population);
  EXPECT_FALSE(results->cohort_base);
  EXPECT_TRUE(results->components.component_panel.empty());
  // No manifest was written to this folder, so no step can be reported as resumed.
  EXPECT_TRUE(skip_lines(log).empty());
}

}  // namespace
