// The release screening and the disclosure check as the prematch stage runs them, on an output
// tree planted with hostile files: nothing outside the release folder changes, nothing
// person-level and no small count reaches the ready area, and a release folder that would empty
// the outputs is refused.
#include "e2e_support.hpp"
#include "support/tree_snapshot.hpp"

#include <set>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

std::string demo_config_with_release_folder(const std::string& folder) {
  std::string text = read_text(E2E_DEMO_CONFIG);
  const std::string from = "output_dir = \"handoff/dst\"";
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  text.replace(at, from.size(), "output_dir = \"" + folder + "\"");
  return text;
}

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Plants the hostile outputs in the stage directory and around it.
void plant(const fs::path& dir) {
  const fs::path stage = dir / "demo-output/prematch";
  const fs::path outside = dir / "outside";
  write_text(outside / "secret.csv", "pnr,year\n0101011234,2019\n");
  write_text(outside / "kept/keep.csv", "year,n\n2019,1\n");
  std::string persons = "pnr,year,n\n";
  for (std::uint64_t i = 0; persons.size() < (20u << 20); ++i) persons += std::to_string(1000000000 + i) + ",2019,1\n";
  write_text(stage / "exports/persons.csv", persons);
  std::string late = "year,n\n";
  for (int i = 0; i < 8000; ++i) late += "2019,100\n";
  late += "2020,2\n";
  write_text(stage / "exports/late.csv", late);
  write_text(stage / "exports/decimal.csv", "year;antal\n2019;3,0\n2020;50\n");
  write_text(stage / "exports/ragged.csv", "year,n\n2019,3\n2020,1,5\n");
  ASSERT_EQ(::mkfifo((stage / "exports/x.csv").c_str(), 0600), 0);
  fs::create_symlink(outside / "secret.csv", stage / "exports/link.csv");
  fs::create_directories(dir / "demo-output/handoff/dst/ready");
  fs::create_directory_symlink(outside / "kept", dir / "demo-output/handoff/dst/ready/escape");
}

TEST(Disclosure, HostileOutputsAreScreenedWithoutHarm) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_hostile");
  plant(dir);
  const fs::path release = dir / "demo-output/handoff/dst";
  const auto before = tree_snapshot(dir / "outside");
  const auto stage_before = tree_snapshot(dir / "demo-output/prematch/exports");

  const ProgramRun run = e2e::cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(tree_snapshot(dir / "outside"), before);
  EXPECT_EQ(tree_snapshot(dir / "demo-output/prematch/exports"), stage_before);

  // Ready holds masked copies with no small count left, and nothing person-level.
  const std::set<std::string> ready = files_below(release / "ready");
  for (const char* name : {"prematch/exports__persons.csv", "prematch/exports__link.csv", "prematch/exports__x.csv",
                           "prematch/exports__ragged.csv", "escape/keep.csv"}) {
    EXPECT_EQ(ready.count(name), 0u) << name;
  }
  EXPECT_EQ(read_text(release / "ready/prematch/exports__decimal.csv"), "year;antal\n2019;***\n2020;50\n");
  const std::string late = read_text(release / "ready/prematch/exports__late.csv");
  EXPECT_TRUE(late.ends_with("2019,100\n2020,***\n"));
  EXPECT_FALSE(fs::exists(release / "review/prematch/exports__persons.csv"));
  EXPECT_TRUE(fs::exists(release / "review/prematch/exports__ragged.csv"));

  const std::string report = read_text(dir / "demo-output/prematch/diagnostics/disclosure_report.csv");
  for (const char* row : {"exports/decimal.csv,exported_masked,,1,\n", "exports/late.csv,exported_masked,,1,\n",
                          "exports/persons.csv,blocked_individual_level,pnr,0,\n",
                          "exports/x.csv,blocked_unreadable,not a regular file,0,\n",
                          "exports/ragged.csv,blocked_unreadable,\"the record on line 3 has 3 fields, the header row "
                          "has 2\",0,\n"}) {
    EXPECT_NE(report.find(row), std::string::npos) << row << report;
  }
  EXPECT_EQ(report.find("exports/link.csv"), std::string::npos) << report;
}

TEST(Disclosure, ReleaseFolderThatWouldEmptyTheOutputsFailsTheStage) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_refused");
  write_text(dir / "demo-output/prematch/core/mine.csv", "year,n\n2019,10\n");
  write_text(dir / "demo-output/prematch/ready/mine.csv", "year,n\n2019,10\n");
  const auto before = tree_snapshot(dir / "demo-output", dir / "demo-output/prematch/diagnostics");
  struct Case {
    const char* folder;
    const char* message;
  };
  for (const Case c : {Case{"prematch", "must not be a stage or layout directory of the outputs: demo-output/prematch"},
                       Case{"..", "must not be absolute and must not contain '..'"}}) {
    write_text(dir / "hostile.toml", demo_config_with_release_folder(c.folder));
    const ProgramRun run = e2e::cli({"prematch", "hostile.toml"}, dir);
    EXPECT_EQ(run.status, 1) << c.folder;
    EXPECT_NE(run.err.find(std::string("invalid config for dst_export.output_dir: ") + c.message), std::string::npos)
        << run.err;
  }
  auto after = tree_snapshot(dir / "demo-output", dir / "demo-output/prematch/diagnostics");
  // Only the stage's own records of the failed runs are new.
  for (const char* written : {"orchestrator.log", "prematch_manifest.json", "run_manifest.json"}) {
    after.erase((dir / "demo-output/prematch" / written).string());
  }
  EXPECT_EQ(after, before);
}

}  // namespace
