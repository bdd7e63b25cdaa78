// The release step of an analysis stage on the tables a run wrote:
//   release_audit_bench <output tree> <scratch folder> [audit|screening] [min cell count]
// Copies the CSV tables of the tree's "prematch" and "analysis" stage folders and the prematch
// stage's ready copies into the scratch folder (the rest of a stage folder does not enter the
// audit), then times either the audit of the analysis stage's tables taken together (`audit`, the
// default) or the whole screening into the release folder followed by the disclosure report
// (`screening`). Prints the wall-clock time, the peak memory and the audit's counts.
//   release_audit_bench <output tree> masked
// Prints, for each CSV table of the tree's two stages, the share of its data cells that its ready
// copy masks, or where it went instead (review whole, or not released).
#include "pipeline_runner/release/disclosure_check.hpp"
#include "pipeline_runner/release/screening.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "platform/csv/csv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/process_stats.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// With the screening of this build, the other stage's released copies enter the audit.
#if __has_include("pipeline_runner/release/person_years.hpp")
constexpr bool kOtherStage = true;
#else
constexpr bool kOtherStage = false;
#endif

void copy_tables(const fs::path& from, const fs::path& to) {
  if (!fs::exists(from)) return;
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    if (!e.is_regular_file() || e.path().extension() != ".csv") continue;
    const fs::path target = to / fs::relative(e.path(), from);
    fs::create_directories(target.parent_path());
    fs::copy_file(e.path(), target, fs::copy_options::overwrite_existing);
  }
}

// The ready copies' masked cells, table by table, as Markdown rows.
int masked_shares(const fs::path& tree) {
  std::uint64_t all_masked = 0;
  std::uint64_t all_cells = 0;
  for (const char* stage : {"prematch", "analysis"}) {
    const fs::path root = tree / stage;
    if (!fs::exists(root)) continue;
    std::vector<fs::path> tables;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().extension() == ".csv") tables.push_back(fs::relative(e.path(), root));
    }
    std::ranges::sort(tables);
    for (const fs::path& relative : tables) {
      std::string flat;
      for (const auto& part : relative) flat += (flat.empty() ? "" : "__") + part.string();
      const fs::path ready = tree / "handoff/dst/ready" / stage / flat;
      const fs::path review = tree / "handoff/dst/review" / stage / flat;
      if (!fs::exists(ready)) {
        fmt::print("| {}/{} | {} |\n", stage, relative.string(), fs::exists(review) ? "review whole" : "not released");
        continue;
      }
      auto source = platform::csv::FileSource::open(ready);
      if (!source) continue;
      platform::csv::RecordReader reader(*source);
      platform::csv::Record record;
      std::uint64_t masked = 0;
      std::uint64_t cells = 0;
      for (bool header = true; reader.next(record).value_or(false); header = false) {
        if (header) continue;
        for (std::size_t i = 0; i < record.size(); ++i) {
          ++cells;
          if (record[i] == "***") ++masked;
        }
      }
      all_masked += masked;
      all_cells += cells;
      fmt::print("| {}/{} | {} of {} ({:.1f} %) |\n", stage, relative.string(), masked, cells,
                 cells == 0 ? 0.0 : 100.0 * double(masked) / double(cells));
    }
  }
  fmt::print("| all ready copies | {} of {} ({:.1f} %) |\n", all_masked, all_cells,
             all_cells == 0 ? 0.0 : 100.0 * double(all_masked) / double(all_cells));
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[2]) == "masked") return masked_shares(argv[1]);
  if (argc < 3) {
    std::fputs("usage: release_audit_bench <output tree> <scratch folder> [audit|screening] [min cell count]\n", stderr);
    return EXIT_FAILURE;
  }
  const fs::path tree = argv[1];
  const fs::path scratch = argv[2];
  const std::string mode = argc > 3 ? argv[3] : "audit";
  // The threshold the run was made with: a tree written at another one is audited at its own.
  const int threshold = argc > 4 ? std::atoi(argv[4]) : 5;
  if (threshold < 1) {
    std::fputs("the min cell count must be a whole number of at least 1\n", stderr);
    return EXIT_FAILURE;
  }
  fs::remove_all(scratch);
  copy_tables(tree / "prematch", scratch / "prematch");
  copy_tables(tree / "analysis", scratch / "analysis");
  copy_tables(tree / "handoff/dst/ready/prematch", scratch / "handoff/dst/ready/prematch");
  // The release folder is the program's own: its marker goes with it (a tree without a prematch
  // stage has no copies that made the folder already).
  fs::create_directories(scratch / "handoff/dst");
  for (const auto& e : fs::directory_iterator(tree / "handoff/dst")) {
    if (e.is_regular_file()) fs::copy_file(e.path(), scratch / "handoff/dst" / e.path().filename());
  }
  fs::remove(scratch / "analysis/diagnostics/dst_export_check.csv");
  fs::remove(scratch / "analysis/diagnostics/disclosure_report.csv");

  const fs::path stage = scratch / "analysis";
  std::vector<fs::path> tables;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    if (e.is_regular_file() && e.path().extension() == ".csv") tables.push_back(e.path());
  }
#if __has_include("pipeline_runner/release/person_years.hpp")
  std::vector<pipeline_runner::ReleasedTable> released;
#else
  struct Released {
    fs::path table;
    fs::path copy;
  };
  std::vector<Released> released;
#endif
  // A tree without a prematch stage (a hand-off written elsewhere) has no copies to take as shown.
  const fs::path prematch = scratch / "prematch";
  for (const auto& e :
       fs::exists(prematch) ? fs::recursive_directory_iterator(prematch) : fs::recursive_directory_iterator()) {
    if (!e.is_regular_file()) continue;
    const fs::path relative = fs::relative(e.path(), prematch);
    const fs::path copy = scratch / "handoff/dst/ready/prematch" /
                          (relative.parent_path().string() + "__" + relative.filename().string());
    if (fs::exists(copy)) released.push_back({e.path(), copy});
  }

  const auto start = Clock::now();
  if (mode == "audit") {
#if __has_include("pipeline_runner/release/person_years.hpp")
    const pipeline_runner::StageScreen audit(tables, threshold, released, stage);
#else
    const pipeline_runner::StageScreen audit(tables, threshold);
#endif
    std::size_t at_risk = 0;
    for (const auto& a : audit.audited()) at_risk += a.at_risk ? 1 : 0;
    fmt::print("audit of {} tables{}: {:.2f} s, {} counts audited, {} at risk\n", tables.size(),
               kOtherStage ? fmt::format(" and {} released by the prematch stage", released.size()) : std::string(),
               bench_support::seconds_since(start), audit.audited().size(), at_risk);
  } else {
    const fs::path stages[] = {stage};
    study_config::DstExportConfig export_config;
    export_config.min_cell_count = static_cast<std::uint64_t>(threshold);
#if __has_include("pipeline_runner/release/person_years.hpp")
    pipeline_runner::ScreeningContext context;
    context.released = released;
    auto screened = pipeline_runner::screen_export_stage_outputs(
        scratch, stages, stage / "diagnostics/dst_export_check.csv", export_config, context);
    auto report = pipeline_runner::disclosure_report_rows(stage, scratch / "handoff/dst", threshold, released);
#else
    auto screened = pipeline_runner::screen_export_stage_outputs(
        scratch, stages, stage / "diagnostics/dst_export_check.csv", export_config);
    auto report = pipeline_runner::disclosure_report_rows(stage, scratch / "handoff/dst", threshold);
#endif
    if (!screened || !*screened || !report) {
      fmt::print(stderr, "screening failed: {}\n",
                 !screened ? screened.error().to_string()
                 : !report ? report.error().to_string()
                           : "switched off");
      return EXIT_FAILURE;
    }
    fmt::print("screening and disclosure report: {:.2f} s, {} files screened, {} ready, {} review\n",
               bench_support::seconds_since(start), (*screened)->records.size(), (*screened)->summary_ready,
               (*screened)->summary_review);
  }
  fmt::print("peak resident memory {:.0f} MB\n", bench_support::peak_rss_mb());
  return EXIT_SUCCESS;
}
