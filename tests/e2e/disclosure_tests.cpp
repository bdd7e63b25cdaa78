// The release screening and the disclosure check as the prematch stage runs them, on an output
// tree planted with hostile files: nothing outside the release folder changes, nothing
// person-level and no small count reaches the ready area, and a release folder that would empty
// the outputs is refused.
#include "e2e_support.hpp"
#include "support/tree_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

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

std::vector<std::string> split(const std::string& line, char delimiter) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == delimiter) {
      out.emplace_back();
    } else if (c != '\r') {
      out.back() += c;
    }
  }
  return out;
}

// A check of its own, not the screening's rules: no ready table names a person in its header,
// and no count column of one holds a number from 0 to 5.
void expect_no_person_or_small_count(const fs::path& file) {
  if (fs::file_size(file) == 0) return;  // a table without rows is written without a header
  std::istringstream in(read_text(file));
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << file;
  char delimiter = ',';
  std::size_t most = 0;
  for (char c : {',', ';', '\t', '|'}) {
    const auto n = static_cast<std::size_t>(std::count(line.begin(), line.end(), c));
    if (n >= most) {
      most = n;
      delimiter = c;
    }
  }
  const std::vector<std::string> header = split(line, delimiter);
  std::vector<bool> counts;
  for (std::string h : header) {
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(h.find("pnr") == std::string::npos && h.find("cpr") == std::string::npos && h != "id" &&
                !h.ends_with("_id"))
        << file << ": " << h;
    counts.push_back(h == "n" || h == "antal" || h == "count" || h.ends_with("_count") || h.starts_with("n_"));
  }
  while (std::getline(in, line)) {
    const auto cells = split(line, delimiter);
    for (std::size_t i = 0; i < cells.size() && i < counts.size(); ++i) {
      if (!counts[i] || cells[i] == "***") continue;
      std::string number = cells[i];
      std::replace(number.begin(), number.end(), ',', '.');
      char* end = nullptr;
      const double v = std::strtod(number.c_str(), &end);
      EXPECT_FALSE(end != number.c_str() && *end == '\0' && v >= 0 && v <= 5) << file << ": " << line;
    }
  }
}

// Plants the hostile outputs in the stage directory and around it.
void plant(const fs::path& dir) {
  const fs::path stage = dir / "demo-output/prematch";
  const fs::path outside = dir / "outside";
  // The folders of an earlier run (they carry the program's marker), into which these were put.
  write_text(stage / ".varnak_output", "");
  write_text(dir / "demo-output/handoff/dst/.varnak_output", "");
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
  expect_tree_kept(before, tree_snapshot(dir / "outside"));
  expect_tree_kept(stage_before, tree_snapshot(dir / "demo-output/prematch/exports"), false);

  // Ready holds masked copies with no small count left, and nothing person-level.
  const std::set<std::string> ready = files_below(release / "ready");
  for (const char* name : {"prematch/exports__persons.csv", "prematch/exports__link.csv", "prematch/exports__x.csv",
                           "prematch/exports__ragged.csv", "escape/keep.csv"}) {
    EXPECT_EQ(ready.count(name), 0u) << name;
  }
  EXPECT_EQ(read_text(release / "ready/prematch/exports__decimal.csv"), "year;antal\n2019;***\n2020;50\n");
  const std::string late = read_text(release / "ready/prematch/exports__late.csv");
  EXPECT_TRUE(late.ends_with("2019,100\n2020,***\n"));
  for (const auto& f : ready) {
    if (f.ends_with(".csv")) expect_no_person_or_small_count(release / "ready" / f);
  }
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

// Where our own tables hold counts of persons, listed here rather than taken from the screening's
// rules: count columns by name, the count statistics of the long tables, and the counts written
// inside the manuscript table's texts.
const std::set<std::string> kCountColumns = {"count",
                                             "n",
                                             "n_pairs",
                                             "n_non_missing",
                                             "n_missing",
                                             "persons",
                                             "records",
                                             "exposed_cases",
                                             "total_cases",
                                             "matched_cases",
                                             "unmatched_cases",
                                             "eligible_exposed",
                                             "matched_exposed",
                                             "unmatched_exposed",
                                             "matched_controls",
                                             "total_rows",
                                             "nonzero_rows",
                                             "zero_rows",
                                             "unique_persons",
                                             "missing_persons",
                                             "duplicate_persons",
                                             "relation_rows",
                                             "register_rows"};
const std::set<std::string> kCountStatistics = {"count", "n_non_missing", "n_missing", "denominator"};

// The counts a ready table shows: (where, number) for every count place that is not masked.
std::vector<std::pair<std::string, double>> shown_counts(const fs::path& table) {
  std::vector<std::pair<std::string, double>> out;
  const auto number = [](const std::string& text) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return v;
  };
  const auto leading_integer = [](const std::string& text) -> std::optional<double> {
    std::size_t n = 0;
    while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
    if (n == 0 || (n < text.size() && text[n] != ' ' && text[n] != '/')) return std::nullopt;
    return std::stod(text.substr(0, n));
  };
  const std::string name = table.filename().string();
  std::size_t line = 1;
  for (const auto& row : e2e::csv_table(table)) {
    ++line;
    const std::string where = name + " line " + std::to_string(line);
    for (const auto& [column, cell] : row) {
      if (kCountColumns.contains(column)) {
        if (auto v = number(cell)) out.emplace_back(where + " " + column, *v);
      }
    }
    const auto statistic = row.find("statistic");
    if (statistic == row.end()) continue;
    if (name.ends_with("table1_manuscript.csv")) {
      for (const char* column : {"exposed", "matched_unexposed"}) {
        const std::string& cell = row.at(column);
        if (statistic->second == "count") {
          if (auto v = number(cell)) out.emplace_back(where + " " + column, *v);
        } else if (statistic->second == "n_pct") {
          if (auto v = leading_integer(cell)) out.emplace_back(where + " " + column, *v);
        }
      }
      const std::string& notes = row.at("notes");
      for (const char* key : {"exposed=", "matched_unexposed="}) {
        for (auto at = notes.find(key); at != std::string::npos; at = notes.find(key, at + 1)) {
          if (at > 0 && notes[at - 1] != ' ') continue;  // "matched_unexposed=" also ends in "exposed="
          if (auto v = leading_integer(notes.substr(at + std::strlen(key)))) out.emplace_back(where + " notes", *v);
        }
      }
    } else if (kCountStatistics.contains(statistic->second) && row.contains("value")) {
      if (auto v = number(row.at("value"))) out.emplace_back(where + " " + statistic->second, *v);
    }
  }
  return out;
}

TEST(Disclosure, ReadyTablesOfARunShowNoSmallCount) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_ready");
  const ProgramRun run = e2e::cli({"run-all", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path ready = dir / "demo-output/handoff/dst/ready";
  std::size_t tables = 0;
  std::size_t counts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ready)) {
    if (entry.path().extension() != ".csv" || fs::file_size(entry.path()) == 0) continue;
    ++tables;
    for (const auto& [where, v] : shown_counts(entry.path())) {
      ++counts;
      EXPECT_FALSE(v >= 0 && v <= 5) << where << " shows " << v;
    }
  }
  EXPECT_GT(tables, 20u);
  EXPECT_GT(counts, 100u);

  // Table 1's presentation and manuscript tables hold small counts: they reach ready only as
  // masked copies, the originals going to review.
  const auto check = e2e::csv_table(dir / "demo-output/analysis/diagnostics/dst_export_check.csv");
  for (const char* table : {"analysis/exports/table1_presentation.csv", "analysis/exports/table1_manuscript.csv"}) {
    const auto row = std::ranges::find_if(check, [&](const auto& r) { return r.at("path") == table; });
    ASSERT_NE(row, check.end()) << table;
    EXPECT_EQ(row->at("status"), "review") << table;
    EXPECT_NE(row->at("reasons").find("Masked ready copy written"), std::string::npos) << row->at("reasons");
  }
}

TEST(Disclosure, ReleaseFolderThatWouldEmptyTheOutputsFailsTheStage) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_refused");
  // An earlier run's folder (it carries the program's marker) with files of the user's added.
  write_text(dir / "demo-output/prematch/.varnak_output", "");
  write_text(dir / "demo-output/prematch/core/mine.csv", "year,n\n2019,10\n");
  write_text(dir / "demo-output/prematch/ready/mine.csv", "year,n\n2019,10\n");
  const auto before = tree_snapshot(dir / "demo-output");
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
  // The planted outputs are all there, unchanged; the stage's own new files do not count.
  expect_tree_kept(before, tree_snapshot(dir / "demo-output"), false);
}

}  // namespace
