// The analysis stage's record of a failure when its failed manifest cannot be written either: the
// error line must name the manifest, or the folder is left with a manifest that still says
// "running" and nothing says why.
#include "orchestrator_core/manifests.hpp"
#include "support/scratch.hpp"
#include "varnak_cli/analysis_stage/analysis_stage.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
namespace oc = orchestrator_core;

TEST(AnalysisStage, AFailedManifestThatCannotBeWrittenIsNamedInTheErrorLine) {
  const fs::path out = scratch_dir("analysis_failure_manifest");
  const fs::path manifest = oc::analysis_manifest_file(out);
  // A folder where the manifest goes: its write fails whoever runs the test, as on a full disk.
  fs::create_directories(manifest / "held");
  oc::AnalysisManifestContext context;
  context.output_dir = out;
  context.config_path = out / "study.toml";
  context.input_dir = out;
  const std::string release_error = "failed to write " + (out / "diagnostics" / "dst_export_check.csv").string() +
                                    ": No space left on device (os error 28)";
  oc::StageFailure failure{oc::StageFailureKind::io, release_error};
  varnak_cli::write_analysis_failure(context, failure, out, oc::StageExecutionMetadata{});
  EXPECT_TRUE(failure.message.starts_with(release_error + "; Failed to write manifest " + manifest.string() + ": "))
      << failure.message;
  EXPECT_EQ(failure.kind, oc::StageFailureKind::io);
  EXPECT_TRUE(fs::is_directory(manifest / "held"));

  // When the manifest can be written, the failure's text stays as it was and the manifest says
  // "failed".
  fs::remove_all(manifest);
  oc::StageFailure written{oc::StageFailureKind::io, release_error};
  varnak_cli::write_analysis_failure(context, written, out, oc::StageExecutionMetadata{});
  EXPECT_EQ(written.message, release_error);
  const std::string text = read_text(manifest);
  EXPECT_NE(text.find("\"failed\""), std::string::npos) << text;
}
