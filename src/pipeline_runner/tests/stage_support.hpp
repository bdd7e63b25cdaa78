#pragma once
// A stage's tables screened together, as the release screening does, for the audit's tests: the
// ready copy each gets, and what the audit of the released counts found.
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pipeline_runner::stage_test {

// The header rows of the cost tables, as the stage writes them.
inline const std::string kAnnualHead =
    "cohort_type,year,group,persons,person_years,total_cost,mean_cost,mean_cost_per_person,median_cost,"
    "share_of_total,mean_cost_ci_low,mean_cost_ci_high,mean_cost_per_person_ci_low,mean_cost_per_person_ci_high,"
    "persons_with_cost,persons_differing_from_analysis\n";
inline const std::string kComponentHead =
    "cohort_type,year,group,component,total_cost,share_of_group,mean_cost,persons_with_cost,"
    "persons_differing_from_analysis\n";
inline const std::string kCalibrationHead =
    "model,subgroup_type,subgroup,n,mean_observed,mean_predicted,mean_abs_error,mean_rel_error\n";
inline const std::string kQcHead = "source,key,value,label\n";

struct Screened {
  std::vector<std::string> copies;  // the ready copies, in the order given (the table itself when unmasked)
  std::vector<AuditedCount> audited;
  std::vector<AuditedCost> costs;
  // By file, in the order given: the reasons that send it to review whole, and those of the figures
  // the audit of the costs masked.
  std::vector<std::vector<std::string>> at_risk;
  std::vector<std::vector<std::string>> cost_reasons;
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
  s.costs = stage.audited_costs();
  for (const auto& [relative, text] : files) {
    const StageHides* hides = stage.hides_of(out / relative);
    s.at_risk.push_back(hides != nullptr ? hides->at_risk : std::vector<std::string>{});
    s.cost_reasons.push_back(hides != nullptr ? hides->costs : std::vector<std::string>{});
    const std::string name = fs::path(relative).parent_path().string() + "__" + fs::path(relative).filename().string();
    auto masked = write_masked_ready_copy(out, out / "handoff", relative, 5, &stage);
    s.copies.push_back(masked && *masked ? read_text(out / "handoff/ready" / name) : text);
  }
  return s;
}

// Calls each(record) for every data record of a table.
template <class Each>
void for_each_record(const std::filesystem::path& path, Each&& each) {
  auto table = ScreenedTable::open(path);
  ASSERT_TRUE(table) << path;
  platform::csv::Record record;
  if (!(*table)->next(record).value_or(false)) return;
  while ((*table)->next(record).value_or(false)) each(record);
}

// One of our tables read as the stage's screening reads it (threshold 5); null when the file is
// not one of ours as declared.
inline std::unique_ptr<DeclaredScreen> declared_screen_of(const std::filesystem::path& path) {
  auto table = ScreenedTable::open(path);
  if (!table) return nullptr;
  platform::csv::Record record;
  if (!(*table)->next(record).value_or(false)) return nullptr;
  std::vector<std::string> header;
  for (std::size_t i = 0; i < record.size(); ++i) header.emplace_back(record[i]);
  const auto declared = known_release_table(path.filename().string(), header);
  if (!declared) return nullptr;
  auto screen = std::make_unique<DeclaredScreen>(*declared, header, 5);
  while ((*table)->next(record).value_or(false)) screen->add(record);
  return screen;
}

// The prematch stage's table `relative` (below `root`/prematch) and its copy in the release's ready
// area, both holding `text`: what the analysis stage takes as shown.
inline ReleasedTable released_prematch_table(const std::filesystem::path& root, const std::string& relative,
                                             const std::string& text) {
  const std::filesystem::path table = root / "prematch" / relative;
  const std::filesystem::path name(relative);
  const std::filesystem::path copy =
      root / "handoff/dst/ready/prematch" / (name.parent_path().string() + "__" + name.filename().string());
  write_text(table, text);
  write_text(copy, text);
  return {table, copy};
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
