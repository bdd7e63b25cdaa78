// A run's own housekeeping files (the output tree's lock, the output folder marker, writers'
// temporary files) are neither release candidates nor outputs.
#include "pipeline_runner/release/screening.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(HousekeepingFiles, NeverScreenedForRelease) {
  // A stage folder that is its tree's base holds the lock too.
  const fs::path stage = scratch_dir("housekeeping_screening") / "prematch";
  write_text(stage / ".varnak.lock", "pid=1 host=h\n");
  write_text(stage / ".varnak_output", "marker\n");
  write_text(stage / "diagnostics" / "qc_summary.csv", "source,key,value,label\n");
  write_text(stage / "diagnostics" / "qc_summary.csv.tmp.4242.0", "partial");
  write_text(stage / "core" / ".cohort_base.arrow.part.tmp.4242.1", "part");
  // Stage folders lying inside (the other stage's, another tree's, an earlier version's with its
  // manifest) are screened by their own runs.
  write_text(stage / "analysis" / ".varnak_output", "marker\n");
  write_text(stage / "analysis" / "exports" / "table.csv", "year,n\n2019,100\n");
  write_text(stage / "nested" / "prematch_manifest.json", "{}");
  write_text(stage / "nested" / "diagnostics" / "qc_summary.csv", "source,key,value,label\n");
  const fs::path roots[] = {stage};
  auto candidates = pipeline_runner::collect_export_candidates(roots, stage / "handoff" / "dst",
                                                               stage / "diagnostics" / "dst_export_check.csv");
  ASSERT_TRUE(candidates);
  EXPECT_EQ(*candidates, std::vector<fs::path>{stage / "diagnostics" / "qc_summary.csv"});
}
