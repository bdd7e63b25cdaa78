// A run's own housekeeping files (the output tree's lock, the output folder marker, writers'
// temporary files) are neither release candidates nor outputs.
#include "pipeline_runner/release_screening.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(HousekeepingFiles, NeverScreenedForRelease) {
  const fs::path base = scratch_dir("housekeeping_screening");
  write_text(base / ".varnak.lock", "pid=1 host=h\n");
  write_text(base / "prematch" / ".varnak_output", "marker\n");
  write_text(base / "prematch" / "diagnostics" / "qc_summary.csv", "source,key,value,label\n");
  write_text(base / "prematch" / "diagnostics" / "qc_summary.csv.tmp.4242.0", "partial");
  write_text(base / "prematch" / "core" / ".cohort_base.arrow.part.tmp.4242.1", "part");
  const fs::path roots[] = {base};
  auto candidates = pipeline_runner::collect_export_candidates(
      roots, base / "handoff" / "dst", base / "prematch" / "diagnostics" / "dst_export_check.csv");
  ASSERT_TRUE(candidates);
  EXPECT_EQ(*candidates, std::vector<fs::path>{base / "prematch" / "diagnostics" / "qc_summary.csv"});
}
