#pragma once
// A stage's tables screened together, as the release screening does, for the audit's tests: the
// ready copy each gets, and what the audit of the released counts found.
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pipeline_runner::stage_test {

struct Screened {
  std::vector<std::string> copies;  // the ready copies, in the order given (the table itself when unmasked)
  std::vector<AuditedCount> audited;
};

// Writes each (path below `out`, text), screens them together with the other stage's `released`
// copies, and writes each one's masked ready copy.
inline Screened screen_stage(const std::filesystem::path& out,
                             const std::vector<std::pair<std::string, std::string>>& files,
                             std::span<const ReleasedTable> released = {}) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  for (const auto& [relative, text] : files) {
    write_text(out / relative, text);
    paths.push_back(out / relative);
  }
  const StageScreen stage(paths, 5, released, out);
  Screened s;
  s.audited = stage.audited();
  for (const auto& [relative, text] : files) {
    const std::string name = fs::path(relative).parent_path().string() + "__" + fs::path(relative).filename().string();
    auto masked = write_masked_ready_copy(out, out / "handoff", relative, 5, &stage);
    s.copies.push_back(masked && *masked ? read_text(out / "handoff/ready" / name) : text);
  }
  return s;
}

// Every count the audit looked at keeps a range that reaches 0 or passes the threshold.
inline void expect_nothing_given_back(const std::vector<AuditedCount>& audited) {
  for (const AuditedCount& a : audited) {
    EXPECT_FALSE(a.at_risk) << a.file << " " << a.record << " " << a.column << " " << a.route;
    EXPECT_TRUE(a.low < 0.5 || a.high > 5.5)
        << a.file << " " << a.record << " " << a.column << " " << a.route << ": [" << a.low << ", " << a.high << "]";
  }
}

}  // namespace pipeline_runner::stage_test
