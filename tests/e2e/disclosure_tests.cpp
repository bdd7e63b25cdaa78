// The release screening and the disclosure check as the prematch stage runs them, on an output
// tree planted with hostile files: nothing outside the release folder changes, nothing
// person-level and no small count reaches the ready area, and a release folder that would empty
// the outputs is refused.
#include "e2e_support.hpp"
#include "support/tree_snapshot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using e2e::Json;

// The folder name is pasted between the quotes as it stands, so a name holding a quote or a
// backslash would change the TOML around it. The old text has to match the demo config's own line
// for the replacement to mean anything.
std::string demo_config_with_release_folder(const std::string& folder) {
  return e2e::demo_config_with({{"output_dir = \"handoff/dst\"", "output_dir = \"" + folder + "\""}});
}

// Lists everything that is not a directory, fifos included, as paths relative to `dir`. A link to
// a directory is neither listed nor entered: is_directory() looks through the link, and the
// iterator does not follow links by default. A missing `dir` throws.
std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

// Plain splitting that knows no quotes, so a quoted field holding the delimiter comes apart. The
// result starts with one empty cell: an empty line gives one cell and "a,,b" gives three. Carriage
// returns are dropped wherever they stand, so CRLF files read like LF files.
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
  // The whole file is read into memory, and the header is taken from the first line alone; the
  // rows below are judged by position against it.
  std::istringstream in(read_text(file));
  std::string line;
  ASSERT_TRUE(std::getline(in, line)) << file;
  // The delimiter is the candidate found most often in the header. For "year;antal" the comma
  // scores 0, the semicolon 1 and the rest 0, so the semicolon wins. Ties go to the later
  // candidate; a header with none of them ends on '|', which leaves the line as one cell, as a
  // one-column table needs.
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
    // The lambda takes an unsigned char because std::tolower is undefined for negative values,
    // which plain char gives for bytes above 127 on many platforms.
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    // "pnr" and "cpr" are refused anywhere in a name, but "id" only as the whole name or after an
    // underscore, so that a column such as "incidence" is not taken for an identifier.
    EXPECT_TRUE(h.find("pnr") == std::string::npos && h.find("cpr") == std::string::npos && h != "id" &&
                !h.ends_with("_id"))
        << file << ": " << h;
    // One flag for each header column in header order; the rows below use the same index, so each
    // header name has to push exactly one flag.
    counts.push_back(h == "n" || h == "antal" || h == "count" || h.ends_with("_count") || h.starts_with("n_"));
  }
  while (std::getline(in, line)) {
    const auto cells = split(line, delimiter);
    // Both bounds are needed: a short row has fewer cells than the header, and a long one has
    // cells without a flag, which are left out.
    for (std::size_t i = 0; i < cells.size() && i < counts.size(); ++i) {
      if (!counts[i] || cells[i] == "***") continue;
      std::string number = cells[i];
      // A decimal comma becomes a point so that "3,0" is read as 3 and not passed over as text. In
      // a comma-separated file no cell still holds a comma after the split, so nothing else
      // changes there.
      std::replace(number.begin(), number.end(), ',', '.');
      char* end = nullptr;
      // A cell counts as a number only when strtod consumes it to its end: "3 persons" stops early
      // and an empty cell consumes nothing, and both pass.
      const double v = std::strtod(number.c_str(), &end);
      // A zero is no one: only 1 to 5 persons are a small count.
      EXPECT_FALSE(end != number.c_str() && *end == '\0' && v >= 1 && v <= 5) << file << ": " << line;
    }
  }
}

// Plants the hostile outputs in the stage directory and around it.
void plant(const fs::path& dir) {
  // The demo's output folder is laid out by hand before the program runs, so the run meets these
  // files as if they were already its own. The files under `outside` are reached only through the
  // two links made at the end.
  const fs::path stage = dir / "demo-output/prematch";
  const fs::path outside = dir / "outside";
  // The folders of an earlier run (they carry the program's marker), into which these were put.
  write_text(stage / ".varnak_output", "");
  write_text(dir / "demo-output/handoff/dst/.varnak_output", "");
  // The target of the link planted in the exports below. It has a person-level header, so its
  // content must not show up in the release under the link's name.
  write_text(outside / "secret.csv", "pnr,year\n0101011234,2019\n");
  write_text(outside / "kept/keep.csv", "year,n\n2019,1\n");
  std::string persons = "pnr,year,n\n";
  // Rows are added until the text reaches 20 MiB (20u << 20 is 20971520 bytes). At 18 bytes a row
  // that is about 1.17 million rows, and the first column keeps its ten digits throughout.
  for (std::uint64_t i = 0; persons.size() < (20u << 20); ++i) persons += std::to_string(1000000000 + i) + ",2019,1\n";
  write_text(stage / "exports/persons.csv", persons);
  std::string late = "year,n\n";
  // The only small count stands in the last row, behind 8000 harmless ones. A screening that
  // judged the table by its first rows would let the 2 through.
  for (int i = 0; i < 8000; ++i) late += "2019,100\n";
  late += "2020,2\n";
  write_text(stage / "exports/late.csv", late);
  // A semicolon table with a decimal comma: "3,0" is the count 3 and has to be masked, while 50
  // has to stay. Read with a comma as delimiter, the cell would fall apart.
  write_text(stage / "exports/decimal.csv", "year;antal\n2019;3,0\n2020;50\n");
  // The second record has three fields under a header of two, so its columns cannot be matched to
  // names and neither 1 nor 5 can be assigned to `n`.
  write_text(stage / "exports/ragged.csv", "year,n\n2019,3\n2020,1,5\n");
  // Opening a fifo for reading blocks until a writer comes, so a program that opens x.csv without
  // looking at its type would hang here. The call makes no parent folders, so it comes after the
  // files written into exports. A failed ASSERT leaves only this function, not the calling test.
  ASSERT_EQ(::mkfifo((stage / "exports/x.csv").c_str(), 0600), 0);
  fs::create_symlink(outside / "secret.csv", stage / "exports/link.csv");
  fs::create_directories(dir / "demo-output/handoff/dst/ready");
  // A link inside the ready area to a folder outside. If clearing or filling `ready` followed it,
  // kept/keep.csv would be deleted or changed, which the snapshot of `outside` would show.
  fs::create_directory_symlink(outside / "kept", dir / "demo-output/handoff/dst/ready/escape");
}

TEST(Disclosure, HostileOutputsAreScreenedWithoutHarm) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_hostile");
  plant(dir);
  const fs::path release = dir / "demo-output/handoff/dst";
  // Both snapshots are taken after planting and before the run; taken later, they would already
  // contain whatever the run had changed.
  const auto before = tree_snapshot(dir / "outside");
  const auto stage_before = tree_snapshot(dir / "demo-output/prematch/exports");

  const ProgramRun run = e2e::cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  expect_tree_kept(before, tree_snapshot(dir / "outside"));
  // The last argument lets new files pass, since the stage writes exports of its own beside the
  // planted ones. For `outside`, one line up, the strict form is used: nothing may be added there
  // either.
  expect_tree_kept(stage_before, tree_snapshot(dir / "demo-output/prematch/exports"), false);

  // Ready holds masked copies with no small count left, and nothing person-level.
  const std::set<std::string> ready = files_below(release / "ready");
  // A release copy's name joins the path below the stage with "__": exports/persons.csv would
  // become prematch/exports__persons.csv. These names must be absent whatever the reason:
  // person-level, a link, a fifo or unreadable records.
  for (const char* name : {"prematch/exports__persons.csv", "prematch/exports__link.csv", "prematch/exports__x.csv",
                           "prematch/exports__ragged.csv", "escape/keep.csv"}) {
    EXPECT_EQ(ready.count(name), 0u) << name;
  }
  // Compared as a whole text, so the copy has to keep the semicolon, the header, the row order and
  // the 50, with only the small count replaced.
  EXPECT_EQ(read_text(release / "ready/prematch/exports__decimal.csv"), "year;antal\n2019;***\n2020;50\n");
  const std::string late = read_text(release / "ready/prematch/exports__late.csv");
  EXPECT_TRUE(late.ends_with("2019,100\n2020,***\n"));
  // Runs over whatever csv files reached ready, the stage's own tables included, not only the
  // planted ones.
  for (const auto& f : ready) {
    if (f.ends_with(".csv")) expect_no_person_or_small_count(release / "ready" / f);
  }
  // The two refusals differ: the person-level table may not even go to the review folder, while
  // the ragged one is placed there for a person to look at.
  EXPECT_FALSE(fs::exists(release / "review/prematch/exports__persons.csv"));
  EXPECT_TRUE(fs::exists(release / "review/prematch/exports__ragged.csv"));

  const std::string report = read_text(dir / "demo-output/prematch/diagnostics/disclosure_report.csv");
  for (const char* row : {"exports/decimal.csv,exported_masked,,1,,,5\n", "exports/late.csv,exported_masked,,1,,,5\n",
                          "exports/persons.csv,blocked_individual_level,pnr,0,,,5\n",
                          "exports/x.csv,blocked_unreadable,not a regular file,0,,,5\n",
                          "exports/ragged.csv,blocked_unreadable,\"the record on line 3 has 3 fields, the header row "
                          "has 2\",0,,,5\n"}) {
    EXPECT_NE(report.find(row), std::string::npos) << row << report;
  }
  // The link is passed over without a word: it must have no row in the report, not even a blocked
  // one.
  EXPECT_EQ(report.find("exports/link.csv"), std::string::npos) << report;
  // The screening's check table is written before the report but never handed over.
  ASSERT_TRUE(fs::exists(dir / "demo-output/prematch/diagnostics/dst_export_check.csv"));
  EXPECT_EQ(report.find("dst_export_check.csv"), std::string::npos) << report;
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
// In the long tables the number stands in a `value` column and the row's `statistic` tells what it
// is, so these are names of statistics and not of columns.
const std::set<std::string> kCountStatistics = {"count", "n_non_missing", "n_missing", "denominator"};

// The counts a ready table shows: (where, number) for every count place that is not masked.
std::vector<std::pair<std::string, double>> shown_counts(const fs::path& table) {
  std::vector<std::pair<std::string, double>> out;
  // The whole text has to be a number. The mask "***", an empty cell and text with anything after
  // the digits give none, so a masked cell never counts as shown.
  const auto number = [](const std::string& text) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return v;
  };
  // Reads the count at the start of a text cell: "12 (3.4%)" and "12/40" both give 12. Digits
  // followed by a point, as in "12.5", give none, so a mean or a percentage is not mistaken for a
  // count.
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
      // Wide tables: the column's name alone decides. A row can add places here and again by its
      // statistic below.
      if (kCountColumns.contains(column)) {
        if (auto v = number(cell)) out.emplace_back(where + " " + column, *v);
      }
    }
    // Tables without a `statistic` column are finished at this point; the rest of the loop is for
    // the long tables and the manuscript table.
    const auto statistic = row.find("statistic");
    if (statistic == row.end()) continue;
    // In the manuscript table the two groups are columns, and the row's statistic says how a cell
    // is read: a bare number for "count", the leading integer for "n_pct". Other statistics are no
    // counts and are left out.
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
          // A hit is taken only at the start of the note or after a space; the search then goes on
          // one character further, so a skipped hit does not end it.
          if (at > 0 && notes[at - 1] != ' ') continue;  // "matched_unexposed=" also ends in "exposed="
          if (auto v = leading_integer(notes.substr(at + std::strlen(key)))) out.emplace_back(where + " notes", *v);
        }
      }
    } else if (kCountStatistics.contains(statistic->second) && row.contains("value")) {
      // The `value` of a long table's row is reported under the statistic's name, since the column
      // name would say nothing in a failure message.
      if (auto v = number(row.at("value"))) out.emplace_back(where + " " + statistic->second, *v);
    }
  }
  return out;
}

// One run-all of the demo, shared by the tests that only read its release.
// The start of the reason of a table of ours held back whole, masked for the most part.
const std::string kSparsePrefix = "small-cell masking hides more than half of the count cells";

const fs::path& run_all_folder() { return e2e::shared_run_all().dir; }

TEST(Disclosure, ReadyTablesOfARunShowNoSmallCount) {
  const fs::path dir = run_all_folder();
  ASSERT_TRUE(fs::exists(dir / "demo-output/handoff/dst/ready"));
  const fs::path ready = dir / "demo-output/handoff/dst/ready";
  std::size_t tables = 0;
  std::size_t counts = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ready)) {
    // Tables without rows are written as empty files; they are neither parsed nor counted, so they
    // cannot help to reach the minimum numbers below.
    if (entry.path().extension() != ".csv" || fs::file_size(entry.path()) == 0) continue;
    ++tables;
    for (const auto& [where, v] : shown_counts(entry.path())) {
      ++counts;
      EXPECT_FALSE(v >= 1 && v <= 5) << where << " shows " << v;  // a zero is no one
    }
  }
  // Keep these lower limits: with an empty release, or if shown_counts stopped recognising the
  // columns, the loop above would find nothing wrong and the test would pass without having
  // checked anything.
  EXPECT_GT(tables, 20u);
  EXPECT_GT(counts, 100u);

  // Table 1's presentation and manuscript tables hold small counts: they reach ready only as
  // masked copies, the originals going to review; masked for the most part, not at all.
  const auto check = e2e::csv_table(dir / "demo-output/analysis/diagnostics/dst_export_check.csv");
  for (const char* table : {"analysis/exports/table1_presentation.csv", "analysis/exports/table1_manuscript.csv"}) {
    // The check table names a table by its path in the outputs ("analysis/exports/..."), while the
    // ready copy is looked up further down under the joined name "analysis/exports__...".
    const auto row = std::ranges::find_if(check, [&](const auto& r) { return r.at("path") == table; });
    ASSERT_NE(row, check.end()) << table;
    EXPECT_EQ(row->at("status"), "review") << table;
    const bool masked_copy = row->at("reasons").find("Masked ready copy written") != std::string::npos;
    const bool whole = row->at("reasons").find(kSparsePrefix) != std::string::npos;
    // Unequal booleans mean that exactly one of them holds: the reasons tell either of a masked
    // copy or of a table held back whole, never both and never neither.
    EXPECT_NE(masked_copy, whole) << row->at("reasons");
    // The words in the check table have to agree with the disk: the ready file exists exactly when
    // the reasons say that a masked copy was written.
    EXPECT_EQ(fs::exists(ready / ("analysis/exports__" + fs::path(table).filename().string())), masked_copy) << table;
  }
}

TEST(Disclosure, ReleaseFolderThatWouldEmptyTheOutputsFailsTheStage) {
  const fs::path dir = e2e::folder_with_delivery("disclosure_refused");
  // An earlier run's folder (it carries the program's marker) with files of the user's added.
  write_text(dir / "demo-output/prematch/.varnak_output", "");
  // One file where the stage keeps its own outputs and one in a `ready` subfolder. With "prematch"
  // as the release folder, emptying that folder's ready area would take the second one away.
  write_text(dir / "demo-output/prematch/core/mine.csv", "year,n\n2019,10\n");
  write_text(dir / "demo-output/prematch/ready/mine.csv", "year,n\n2019,10\n");
  // Taken once, before either case, so the comparison at the end covers both refused runs
  // together. The hostile config is written beside demo-output and not in it, so it does not enter
  // the snapshot.
  const auto before = tree_snapshot(dir / "demo-output");
  struct Case {
    const char* folder;
    const char* message;
  };
  // The two ways of naming the outputs themselves: a stage directory by its name, and a path that
  // climbs with "..". Each has its own message, so a case refused for the wrong reason fails.
  for (const Case c : {Case{"prematch", "must not be a stage or layout directory of the outputs: demo-output/prematch"},
                       Case{"..", "must not be absolute and must not contain '..'"}}) {
    write_text(dir / "hostile.toml", demo_config_with_release_folder(c.folder));
    const ProgramRun run = e2e::cli({"prematch", "hostile.toml"}, dir);
    // A refusal is an ordinary failure with status 1 and a message that names the config key; a
    // crash or another status does not pass.
    EXPECT_EQ(run.status, 1) << c.folder;
    EXPECT_NE(run.err.find(std::string("invalid config for dst_export.output_dir: ") + c.message), std::string::npos)
        << run.err;
  }
  // The planted outputs are all there, unchanged; the stage's own new files do not count.
  expect_tree_kept(before, tree_snapshot(dir / "demo-output"), false);
}

// What a disclosure reviewer tries on the release, written here apart from the screening: every
// masked count is sought back from what stays beside it (the share times the group size, the SMD
// formula over every pair of counts, the complements within a variable, rows that add up).

using Table = std::vector<std::map<std::string, std::string>>;
const std::string kMask = "***";

// The tables named `name` below `root`: a ready copy's name ends with "__" and the name.
std::vector<fs::path> tables_named(const fs::path& root, const std::string& name) {
  // A missing `root` gives an empty list, where the iterator would throw. Several matches are
  // possible, for instance the same name in two folders, so callers look at the size before they
  // use the first.
  std::vector<fs::path> found;
  if (!fs::exists(root)) return found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string f = it->path().filename().string();
    // The "__" has to stand before the name: "exports__table1_categorical.csv" matches
    // "table1_categorical.csv", while a longer table name with the same ending does not.
    if (it->is_regular_file() && (f == name || f.ends_with("__" + name))) found.push_back(it->path());
  }
  return found;
}

// None for the mask, for an empty text and for a number with anything behind it. Unlike count_of
// below, it never reads only a part of the cell.
std::optional<double> number_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// False for an empty cell as well as for a masked one. Where the two differ, the caller has to
// test for empty itself, as the share checks near the end do.
bool shown(const std::string& text) { return !text.empty() && text != kMask; }

std::string lines_of(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\n";
  return out;
}

// One category of one group as the release shows it.
struct Shown {
  std::string variable;
  std::string category;
  std::string group;          // "treated" or "control"
  std::optional<long> count;  // none: masked
  // None when the group size is itself masked or not given; the checks that subtract from it or
  // divide by it are then left out.
  std::optional<long> group_size;
  // Set when the share stands in a cell of its own. With the count masked, that alone is reported
  // as a way back.
  bool share_shown = false;
  std::optional<double> smd;  // the category's treated-vs-control SMD, on the treated entry
  // Without the sign, a difference fits in both directions, so the search must compare absolute
  // values or it would miss solutions.
  bool absolute = false;      // the SMD is written without its sign
};

// The difference of the two shares over the root of their mean variance. For 0.1 and 0.2 the mean
// variance is (0.09 + 0.16) / 2 = 0.125, which gives -0.1 / 0.354 = -0.283. When both shares are 0
// or 1 there is no variance and the result is NaN.
double categorical_smd(double pt, double pc) {
  const double pooled = (pt * (1 - pt) + pc * (1 - pc)) / 2;
  return pooled > 0 ? (pt - pc) / std::sqrt(pooled) : std::nan("");
}

// Every way a masked count of `cells` comes back, as texts naming the table and the cell.
std::vector<std::string> recoveries(const std::string& table, const std::vector<Shown>& cells, std::size_t& masked) {
  std::vector<std::string> found;
  const auto where = [&](const Shown& c) { return table + " " + c.variable + "=" + c.category + " " + c.group; };
  // Two views of the same cells: a family is all categories of one variable within one group, a
  // pair is one category across the groups. They hold pointers into `cells`, which must not change
  // while they are in use.
  std::map<std::pair<std::string, std::string>, std::vector<const Shown*>> families;
  std::map<std::pair<std::string, std::string>, std::map<std::string, const Shown*>> pairs;
  for (const Shown& c : cells) {
    // Adds to the caller's total rather than setting it, so one counter runs through all the
    // tables.
    if (!c.count) ++masked;
    if (!c.count && c.share_shown) found.push_back(where(c) + ": share x group size");
    families[{c.variable, c.group}].push_back(&c);
    pairs[{c.variable, c.category}][c.group] = &c;
  }
  for (const auto& [key, members] : families) {
    std::size_t hidden = 0;
    // The group size comes from the family's first member. The -1 stands for an unknown size; the
    // check that uses `rest` asks for the size as well, so that value decides nothing.
    long rest = members.front()->group_size.value_or(-1);
    for (const Shown* m : members) {
      if (!m->count) {
        ++hidden;
      } else {
        rest -= *m->count;
      }
    }
    // With one hidden category the others give it away: in a group of 40 with 20 and 17 shown, the
    // masked one is 3. It is reported even when the group size is not shown here, because the size
    // may stand in another table.
    if (members.size() >= 2 && hidden == 1)
      found.push_back(table + " " + key.first + " " + key.second + ": complement");
    // When the shown counts already use up the group size, every hidden one must be 0, however
    // many there are: 40 less 25 and 15 leaves nothing for the rest.
    if (hidden >= 1 && members.front()->group_size && rest == 0) {
      found.push_back(table + " " + key.first + " " + key.second + ": complement leaves zero");
    }
  }
  for (const auto& [key, groups] : pairs) {
    const auto t = groups.find("treated");
    const auto c = groups.find("control");
    if (t == groups.end() || c == groups.end()) continue;
    const Shown& tr = *t->second;
    const Shown& co = *c->second;
    // The search needs something hidden, an SMD and both group sizes; lacking any of these, there
    // is no equation to solve.
    if ((tr.count && co.count) || !tr.smd || !tr.group_size || !co.group_size) continue;
    std::size_t solutions = 0;
    // A shown count makes its loop run once, with that value; a masked one runs from 0 to the
    // group size. With both hidden the work is the product of the two sizes plus one each.
    for (long kt = tr.count.value_or(0); kt <= tr.count.value_or(*tr.group_size); ++kt) {
      for (long kc = co.count.value_or(0); kc <= co.count.value_or(*co.group_size); ++kc) {
        double smd = categorical_smd(static_cast<double>(kt) / static_cast<double>(*tr.group_size),
                                     static_cast<double>(kc) / static_cast<double>(*co.group_size));
        if (tr.absolute) smd = std::fabs(smd);
        // The tolerance only absorbs floating-point error and grows with SMDs above 1. A NaN from
        // categorical_smd fails the comparison, so a pair without variance is no solution.
        if (std::fabs(smd - *tr.smd) <= 1e-12 * std::max(1.0, std::fabs(*tr.smd))) ++solutions;
      }
    }
    // Only a single fitting pair is reported. With two or more the reader cannot tell which is
    // true, and with none the shown number singles out no pair.
    if (solutions == 1) found.push_back(where(tr) + ": SMD over every pair of counts");
  }
  return found;
}

// Takes the digits at the start and ignores what follows: "12 (3.4%)" gives 12 and "3.0" gives 3.
// A mask, an empty cell and a text that starts with anything but a digit, a minus sign included,
// give none. Too many digits for a long make std::stol throw.
std::optional<long> count_of(const std::string& text) {
  if (!shown(text)) return std::nullopt;
  std::size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  if (n == 0) return std::nullopt;
  return std::stol(text.substr(0, n));
}

// The label columns of a ready copy equal its original's, record by record.
void expect_labels_kept(const Table& ready, const Table& original, std::initializer_list<const char*> labels,
                        const std::string& name) {
  // The tests read ready[i] and original[i] as the same record, so masking may neither drop nor
  // reorder rows. A column missing from either table throws in at().
  ASSERT_EQ(ready.size(), original.size()) << name;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    for (const char* l : labels) EXPECT_EQ(ready[i].at(l), original[i].at(l)) << name << " record " << i << " " << l;
  }
}

TEST(Disclosure, NoMaskedCountComesBackFromTheReadyRelease) {
  const fs::path out = run_all_folder() / "demo-output";
  const fs::path ready_root = out / "handoff/dst/ready";
  ASSERT_TRUE(fs::exists(ready_root));
  // The ready copy of a table and its original, from the stage that wrote it.
  const auto both = [&](const std::string& name) -> std::optional<std::pair<Table, Table>> {
    for (const char* stage : {"analysis", "prematch"}) {
      if (!fs::exists(ready_root / stage)) continue;
      const auto r = tables_named(ready_root / stage, name);
      const auto o = tables_named(out / stage, name);
      EXPECT_LE(r.size(), 1u) << name;
      // A table masked for the most part goes to review whole: no ready copy to read.
      if (r.empty() && !tables_named(out / "handoff/dst/review" / stage, name).empty()) continue;
      // Reached when the table is in ready, or is in neither ready nor review. An original that
      // was left out of both therefore fails here instead of silently going unchecked.
      EXPECT_EQ(o.size(), r.size()) << name;
      if (r.size() == 1 && o.size() == 1) return std::pair{e2e::csv_table(r.front()), e2e::csv_table(o.front())};
    }
    return std::nullopt;
  };
  // Each finding is collected as a text and judged once at the end, so that one run shows all the
  // ways back and not just the first.
  std::vector<std::string> found;
  std::size_t masked = 0;
  // The same counts in the forms of Table 1 and in Table S1: a count masked in one form and shown in
  // another is given back by the other.
  std::map<std::string, std::vector<Shown>> forms;

  // Table 1's categories, its long form, its manuscript form and Table S1's matched columns.
  const auto categorical = both("table1_categorical.csv");
  // This table is required, unlike the later ones: the group sizes read from it serve the
  // continuous rows, Table S1 and the overlap quantiles.
  ASSERT_TRUE(categorical);
  std::map<std::string, long> group_size;
  {
    const auto& [ready, original] = *categorical;
    expect_labels_kept(ready, original, {"variable", "category", "group"}, "table1_categorical");
    std::vector<Shown> cells;
    std::map<std::pair<std::string, std::string>, std::optional<double>> smd;
    // The SMDs are gathered in a pass of their own, keyed by category, before the cells are built,
    // so the result does not hang on the order of the rows.
    for (const auto& r : ready) {
      if (r.at("group") == "treated" && shown(r.at("smd_vs_reference"))) {
        smd[{r.at("variable"), r.at("category")}] = number_of(r.at("smd_vs_reference"));
      }
    }
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const auto& r = ready[i];
      Shown c{r.at("variable"),
              r.at("category"),
              r.at("group"),
              count_of(r.at("count")),
              count_of(r.at("denominator")),
              shown(r.at("proportion")),
              std::nullopt,
              false};
      // Only the treated entry carries the SMD, which is where recoveries looks for it. A category
      // without a shown SMD gets an empty one from the map, and its search is skipped.
      if (c.group == "treated") c.smd = smd[{c.variable, c.category}];
      if (c.group_size) group_size[c.group] = *c.group_size;
      // A share is masked only with its count.
      EXPECT_TRUE(shown(r.at("proportion")) || !shown(original[i].at("proportion")) || !c.count)
          << "table1_categorical record " << i << ": a share masked beside a shown count";
      cells.push_back(std::move(c));
    }
    for (auto& f : recoveries("table1_categorical", cells, masked)) found.push_back(std::move(f));
    forms["table1_categorical"] = cells;
  }
  // Must stand here, while only this table has been counted: the later tables add to `masked`, and
  // the check would no longer say anything about Table 1's categories.
  EXPECT_GT(masked, 0u) << "the demo's Table 1 holds small counts: the test must see masked cells";

  // Continuous rows: the persons with a value and those without add up to the group size.
  const auto continuous_counts = [&](const std::string& table, const std::string& variable, const std::string& group,
                                     const std::string& n, const std::string& missing, const std::string& n_before,
                                     const std::string& mean, const std::string& mean_before) {
    const auto with_value = count_of(n);
    const auto without = count_of(missing);
    // An empty cell counts as masked here too, because count_of gives none for both.
    masked += (with_value ? 0 : 1) + (without ? 0 : 1);
    const std::string where = table + " " + variable + " " + group;
    if (group_size.contains(group) && (with_value.has_value() != without.has_value())) {
      // One of the two shown is enough to find the other: with a group of 200 and 197 persons with
      // a value, the masked number of missing is 3. When both are hidden or both shown, the
      // subtraction gives nothing new.
      found.push_back(where + ": the group size less the shown one of n_non_missing and n_missing");
    }
    // Statistics over 100 persons or more stay (over fewer, the mean tells the count among those
    // near it and goes with a hidden count).
    if (count_of(n_before).value_or(0) >= 100 && shown(mean_before) && !shown(mean)) {
      ADD_FAILURE() << where << ": the mean masked over " << n_before << " persons";
    }
    // The two counts enter the comparison between forms as made-up categories starting with '#'.
    // Each form has to use the same two names, or a count masked in one table and shown in another
    // would not be put side by side.
    forms[table].push_back({variable, "#n_non_missing", group, with_value, std::nullopt, false, std::nullopt, false});
    forms[table].push_back({variable, "#n_missing", group, without, std::nullopt, false, std::nullopt, false});
  };
  if (const auto continuous = both("table1_continuous.csv")) {
    const auto& [ready, original] = *continuous;
    expect_labels_kept(ready, original, {"variable", "group"}, "table1_continuous");
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const auto& r = ready[i];
      continuous_counts("table1_continuous", r.at("variable"), r.at("group"), r.at("n_non_missing"), r.at("n_missing"),
                        original[i].at("n_non_missing"), r.at("mean"), original[i].at("mean"));
    }
  }

  if (const auto presentation = both("table1_presentation.csv")) {
    const auto& [ready, original] = *presentation;
    expect_labels_kept(ready, original, {"section", "variable", "category", "group", "statistic"},
                       "table1_presentation");
    // This table has one row for each statistic, so its rows are first gathered back into one unit
    // per variable, category and group.
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, std::string>> units;
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::pair<std::string, std::string>>> measures;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const auto& r = ready[i];
      if (r.at("section") == "categorical") {
        units[{r.at("variable"), r.at("category"), r.at("group")}][r.at("statistic")] = r.at("value");
      } else {
        // The value is kept with its original, because continuous_counts decides by the original
        // count whether the mean was allowed to disappear.
        measures[{r.at("variable"), r.at("group")}][r.at("statistic")] = {r.at("value"), original[i].at("value")};
      }
    }
    // The map is not const because m[...] creates missing statistics as empty texts, which then
    // read as not shown.
    for (auto& [key, m] : measures) {
      continuous_counts("table1_presentation", key.first, key.second, m["n_non_missing"].first, m["n_missing"].first,
                        m["n_non_missing"].second, m["mean"].first, m["mean"].second);
    }
    std::vector<Shown> cells;
    for (const auto& [key, stats] : units) {
      const auto& [variable, category, group] = key;
      Shown c{variable,     category, group, std::nullopt, std::nullopt, shown(stats.at("proportion")),
              std::nullopt, false};
      // number_of is dereferenced without a test: a shown cell must be a number here. Rounding
      // takes the long table's value back to a whole count.
      if (shown(stats.at("count"))) c.count = std::lround(*number_of(stats.at("count")));
      if (shown(stats.at("denominator"))) c.group_size = std::lround(*number_of(stats.at("denominator")));
      if (group == "treated" && shown(stats.at("smd_vs_reference"))) c.smd = number_of(stats.at("smd_vs_reference"));
      cells.push_back(std::move(c));
    }
    for (auto& f : recoveries("table1_presentation", cells, masked)) found.push_back(std::move(f));
    // Appended, not assigned: continuous_counts has already put the '#' entries under this name,
    // and an assignment would throw them away.
    forms["table1_presentation"].insert(forms["table1_presentation"].end(), cells.begin(), cells.end());
  }

  if (const auto manuscript = both("table1_manuscript.csv")) {
    const auto& [ready, original] = *manuscript;
    expect_labels_kept(ready, original, {"domain", "variable", "category", "statistic"}, "table1_manuscript");
    std::optional<long> exposed_n;
    std::optional<long> unexposed_n;
    // The group sizes stand in a row of their own, so they are looked up in a first pass; the rows
    // that need them may come before it.
    for (const auto& r : ready) {
      if (r.at("variable") == "index_episodes") {
        exposed_n = count_of(r.at("exposed"));
        unexposed_n = count_of(r.at("matched_unexposed"));
      }
    }
    std::vector<Shown> cells;
    std::vector<Shown> notes;
    for (const auto& r : ready) {
      if (r.at("statistic") == "mean_sd") {
        // "n_non_missing exposed=E, matched_unexposed=C": with the index episodes, the missing.
        const std::string& note = r.at("notes");
        // The first hit is the exposed group only because it is written first:
        // "matched_unexposed=" also contains "exposed=". With the order turned round, both numbers
        // would come from the same place.
        const std::size_t e = note.find("exposed=");
        const std::size_t u = note.find("matched_unexposed=");
        ASSERT_TRUE(e != std::string::npos && u != std::string::npos) << note;
        // The 8 and the 18 below are the lengths of the two keys. From "n_non_missing exposed=197,
        // matched_unexposed=788" this cuts "197" up to the comma, and the next line takes "788".
        const auto exposed = count_of(note.substr(e + 8, note.find(',', e) - e - 8));
        const auto unexposed = count_of(note.substr(u + 18));
        for (const auto& [n, size, group] :
             {std::tuple{exposed, exposed_n, "treated"}, std::tuple{unexposed, unexposed_n, "control"}}) {
          if (!n) ++masked;
          // The missing persons are not printed in this form, but 200 index episodes less 197 with
          // a value tells of 3. A difference of 0 or above 5 is no small count and is not
          // reported.
          if (n && size && *size - *n >= 1 && *size - *n <= 5) {
            found.push_back("table1_manuscript " + r.at("variable") + " " + group +
                            ": the index episodes less n_non_missing");
          }
          notes.push_back({r.at("variable"), "#n_non_missing", group, n, std::nullopt, false, std::nullopt, false});
        }
      }
      if (r.at("statistic") != "n_pct") continue;
      // No share has a column of its own in this form, so share_shown stays false. The SMD is read
      // from `absolute_smd`, hence the `true` at the end, which makes recoveries compare without
      // signs.
      Shown t{r.at("variable"),
              r.at("category"),
              "treated",
              count_of(r.at("exposed")),
              exposed_n,
              false,
              shown(r.at("absolute_smd")) ? number_of(r.at("absolute_smd")) : std::nullopt,
              true};
      Shown c{r.at("variable"), r.at("category"),
              "control",        count_of(r.at("matched_unexposed")),
              unexposed_n,      false,
              std::nullopt,     true};
      cells.push_back(std::move(t));
      cells.push_back(std::move(c));
    }
    for (auto& f : recoveries("table1_manuscript", cells, masked)) found.push_back(std::move(f));
    // Here the assignment is right, since nothing has been stored under this name yet; the counts
    // from the notes are appended after it.
    forms["table1_manuscript"] = cells;
    forms["table1_manuscript"].insert(forms["table1_manuscript"].end(), notes.begin(), notes.end());
  }

  if (const auto s1 = both("table_s1_balance_pre_post.csv")) {
    const auto& [ready, original] = *s1;
    expect_labels_kept(ready, original, {"variable", "category", "metric_type"}, "table_s1_balance_pre_post");
    // The matched groups' sizes are those Table 1 shows.
    std::vector<Shown> cells;
    for (const auto& r : ready) {
      if (r.at("metric_type") != "categorical") continue;
      for (const auto& [column, group] : {std::pair{"treated_post", "treated"}, std::pair{"control_post", "control"}}) {
        Shown c{r.at("variable"), r.at("category"), group, std::nullopt, std::nullopt, false, std::nullopt, false};
        if (group_size.contains(group)) c.group_size = group_size.at(group);
        const std::string& p = r.at(column);
        // An empty cell is no category of this group. A shown share without a group size cannot be
        // turned into a count and is left out, while a masked one is still kept as hidden.
        if (p.empty() || (shown(p) && !c.group_size)) continue;
        // Table S1 gives shares only, and share times group size gives the count back: 0.125 of
        // 200 is 25. That is how it can betray a count that Table 1 masks.
        if (shown(p)) c.count = std::lround(*number_of(p) * static_cast<double>(*c.group_size));
        if (std::string(group) == "treated" && shown(r.at("smd_post"))) c.smd = number_of(r.at("smd_post"));
        cells.push_back(std::move(c));
      }
    }
    for (auto& f : recoveries("table_s1_balance_pre_post", cells, masked)) found.push_back(std::move(f));
    forms["table_s1_balance_pre_post"] = cells;
  }

  {
    // Each count by its variable, category and group, with what each form shows of it. The forms
    // have to spell these three alike to meet under one key.
    std::map<std::tuple<std::string, std::string, std::string>, std::map<std::string, std::optional<long>>> counts;
    for (const auto& [form, cells] : forms) {
      for (const Shown& c : cells) counts[{c.variable, c.category, c.group}][form] = c.count;
    }
    for (const auto& [key, by_form] : counts) {
      // One form that hides the count and one that shows it are enough. The shown values are not
      // compared with each other here.
      const auto hidden = std::ranges::find_if(by_form, [](const auto& f) { return !f.second; });
      const auto open = std::ranges::find_if(by_form, [](const auto& f) { return f.second.has_value(); });
      if (hidden != by_form.end() && open != by_form.end()) {
        found.push_back(std::get<0>(key) + "=" + std::get<1>(key) + " " + std::get<2>(key) + ": masked in " +
                        hidden->first + ", shown in " + open->first);
      }
    }
  }

  // Matching: the ratio rows add up to the matched exposed, weighted to the controls and pairs;
  // the tiers add up to the matched exposed and pairs. Only sums that hold in the original count.
  std::optional<long> matched_pairs;
  if (const auto implementation = both("matching_implementation.csv")) {
    const auto& [ready, original] = *implementation;
    expect_labels_kept(ready, original, {"metric"}, "matching_implementation");
    std::map<std::string, std::optional<long>> shown_count;
    std::map<std::string, long> truth;
    for (std::size_t i = 0; i < ready.size(); ++i) {
      const std::string& metric = ready[i].at("metric");
      shown_count[metric] = count_of(ready[i].at("count"));
      // Metrics without a number in the original stay out of `truth`; sums that use them are
      // dropped later, and their empty cells are not counted as masked.
      if (const auto t = count_of(original[i].at("count"))) truth[metric] = *t;
      EXPECT_TRUE(shown(ready[i].at("percentage")) || !shown(original[i].at("percentage")) || !shown_count[metric])
          << "matching_implementation " << metric << ": a share masked beside a shown count";
      if (!shown_count[metric] && truth.contains(metric)) ++masked;
    }
    matched_pairs = shown_count["Matched pairs"];
    // The ratio distribution has a row for each ratio some child got: a ratio without one is
    // known to have none, hidden or not.
    if (const auto ratios = both("matching_ratio_distribution.csv")) {
      for (const char* k : {"1", "2", "3", "4"}) {
        if (std::ranges::none_of(ratios->second, [&](const auto& r) { return r.at("ratio") == k; })) {
          // Stored as a shown 0, so the search below treats the row as known and does not try
          // values for it.
          shown_count[std::string("Matched 1:") + k] = 0;
        }
      }
    }
    // An equation: the total equals its parts, each multiplied by its weight.
    struct Sum {
      std::string total;
      std::vector<std::pair<std::string, long>> parts;
    };
    // The weight is the number of controls for each exposed child: 10 children matched 1:4 add 10
    // to the matched exposed but 40 to the controls and pairs.
    const std::vector<std::pair<std::string, long>> ratios = {
        {"Matched 1:4", 4}, {"Matched 1:3", 3}, {"Matched 1:2", 2}, {"Matched 1:1", 1}};
    std::vector<std::pair<std::string, long>> ones;
    for (const auto& [m, w] : ratios) ones.emplace_back(m, 1);
    std::vector<Sum> sums = {
        {"Matched exposed (any ratio)", ones},
        {"Total matched controls selected", ratios},
        {"Matched pairs", ratios},
        {"Eligible exposed children", {{"Matched exposed (any ratio)", 1}, {"Unmatched exposed", 1}}},
        {"Matched exposed (any ratio)",
         {{"Municipality-tier matched exposed", 1}, {"Region-fallback matched exposed", 1}}},
        {"Matched pairs", {{"Municipality-tier matched pairs", 1}, {"Region-fallback matched pairs", 1}}}};
    // Drops the sums with a row the original lacks, those that do not hold in the original, and
    // those whose total is masked, as they have no known right side. It also ensures that the
    // shown_count.at() calls below find their rows.
    std::erase_if(sums, [&](const Sum& s) {
      if (!truth.contains(s.total)) return true;
      long sum = 0;
      for (const auto& [m, w] : s.parts) {
        if (!truth.contains(m)) return true;
        sum += w * truth.at(m);
      }
      return sum != truth.at(s.total) || !shown_count.at(s.total);
    });
    // Every assignment of the masked rows that keeps the sums sharing them: a row with one value in
    // all is given back. Each masked row lies between 0 and the smallest total it adds to.
    std::vector<bool> done(sums.size(), false);
    // Sums sharing a masked row are solved together, because two can fix what neither does alone.
    // If a + b = 5 and 2a + b = 7, the first allows six pairs and the second four, but only a = 2,
    // b = 3 satisfies both.
    for (std::size_t first = 0; first < sums.size(); ++first) {
      if (done[first]) continue;
      std::vector<const Sum*> group;
      std::vector<std::string> unknown;
      const auto masked_parts = [&](const Sum& s) {
        std::vector<std::string> out;
        for (const auto& [m, w] : s.parts) {
          if (!shown_count.at(m)) out.push_back(m);
        }
        return out;
      };
      for (const auto& m : masked_parts(sums[first])) unknown.push_back(m);
      group.push_back(&sums[first]);
      done[first] = true;
      // Repeats until a pass adds nothing: a sum taken in late can bring a new unknown that ties
      // in a sum passed over earlier.
      for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t i = 0; i < sums.size(); ++i) {
          if (done[i]) continue;
          const auto parts = masked_parts(sums[i]);
          if (std::ranges::none_of(
                  parts, [&](const std::string& m) { return std::ranges::find(unknown, m) != unknown.end(); })) {
            continue;
          }
          for (const auto& m : parts) {
            if (std::ranges::find(unknown, m) == unknown.end()) unknown.push_back(m);
          }
          group.push_back(&sums[i]);
          done[i] = grew = true;
        }
      }
      // All rows of this sum are shown, so there is nothing to give back.
      if (unknown.empty()) continue;
      std::vector<long> bound(unknown.size(), std::numeric_limits<long>::max());
      for (const Sum* s : group) {
        for (const auto& [m, w] : s->parts) {
          const auto at = std::ranges::find(unknown, m);
          if (at == unknown.end()) continue;
          auto& b = bound[static_cast<std::size_t>(at - unknown.begin())];
          // Whole-number division gives the largest count that still fits: with a total of 41 and
          // a weight of 4, at most 10 children. Each unknown comes from a sum of this group, so
          // each gets a finite bound.
          b = std::min(b, *shown_count.at(s->total) / w);
        }
      }
      // The number of assignments to try, kept as a double because the product of several bounds
      // could overflow a long.
      double work = 1;
      for (long b : bound) work *= static_cast<double>(b + 1);
      // Stops the test with a message rather than letting it run for hours when more rows are
      // masked than the search can handle.
      ASSERT_LE(work, 5e7) << "matching_implementation: too many masked rows to try by hand";
      std::map<std::string, std::set<long>> values;
      std::vector<long> v(unknown.size(), 0);
      const auto value_of = [&](const std::string& m) {
        const auto at = std::ranges::find(unknown, m);
        return at == unknown.end() ? *shown_count.at(m) : v[static_cast<std::size_t>(at - unknown.begin())];
      };
      // Tries the values of one unknown after another and calls itself for the next. The lambda
      // receives itself as `self`, since it cannot name itself inside its own body.
      const auto walk = [&](auto&& self, std::size_t k) -> void {
        if (k == unknown.size()) {
          for (const Sum* s : group) {
            long sum = 0;
            for (const auto& [m, w] : s->parts) sum += w * value_of(m);
            // One broken sum rejects this assignment alone; the search goes on with the next
            // values.
            if (sum != *shown_count.at(s->total)) return;
          }
          for (std::size_t i = 0; i < unknown.size(); ++i) values[unknown[i]].insert(v[i]);
          return;
        }
        for (v[k] = 0; v[k] <= bound[k]; ++v[k]) self(self, k + 1);
      };
      walk(walk, 0);
      // A row is given back when it has the same value in every assignment that fits. The true
      // counts are among those assignments, so that single value is the hidden one.
      for (const auto& [m, seen] : values) {
        if (seen.size() == 1) found.push_back("matching_implementation " + m + ": rows that add up");
      }
    }
  }

  if (const auto tiers = both("matching_tier_birth_date_distance.csv")) {
    const auto& [ready, original] = *tiers;
    expect_labels_kept(ready, original, {"tier"}, "matching_tier_birth_date_distance");
    std::size_t hidden = 0;
    for (const auto& r : ready) {
      if (shown(r.at("n_pairs"))) continue;
      ++hidden;
      ++masked;
      // A tier with a masked count must hide its distances too: over a handful of pairs the mean,
      // the median and the extremes describe single pairs.
      for (const char* c : {"mean_days", "median_days", "p90_days", "min_days", "max_days"}) {
        if (shown(r.at(c))) found.push_back("matching_tier_birth_date_distance " + r.at("tier") + ": " + c + " shown");
      }
    }
    // With the matched pairs shown in the other table, a single hidden tier is that total less the
    // shown tiers. Two hidden tiers leave only their sum.
    if (hidden == 1 && ready.size() >= 2 && matched_pairs) {
      found.push_back("matching_tier_birth_date_distance: the other tiers and the matched pairs");
    }
  }

  if (const auto ageband = both("descriptive_ageband_by_scd.csv")) {
    const auto& [ready, original] = *ageband;
    expect_labels_kept(ready, original, {"cohort_type", "year", "group", "age_band"}, "descriptive_ageband_by_scd");
    std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::size_t, std::size_t>> bands;
    for (const auto& r : ready) {
      // References into the map, so the increments below stay there: first the number of bands in
      // the group-year, then how many of them are hidden.
      auto& [all, hidden] = bands[{r.at("cohort_type"), r.at("year"), r.at("group")}];
      ++all;
      if (shown(r.at("person_years"))) continue;
      ++hidden;
      ++masked;
      // The mean is the total over the person-years: a total of 50000 with a mean of 12500 gives
      // back 4. Hiding either of the two closes this way.
      if (shown(r.at("total_cost")) && shown(r.at("mean_cost"))) {
        found.push_back("descriptive_ageband_by_scd: total / mean gives the person-years back");
      }
    }
    for (const auto& [key, n] : bands) {
      // One hidden band among several can be had from the group-year's total, should that be
      // known; a second hidden one prevents it. A group-year with a single band has no neighbours
      // to subtract.
      if (n.first >= 2 && n.second == 1) found.push_back("descriptive_ageband_by_scd: one band hidden in a group-year");
    }
  }

  // Before matching, a category's exposed are its matched and its unmatched exposed (Table S3).
  if (const auto s3 = both("table_s3_matched_vs_unmatched_exposed.csv")) {
    std::map<std::pair<std::string, std::string>, std::map<std::string, std::optional<long>>> groups;
    std::map<std::string, long> sizes;
    for (const auto& r : s3->first) {
      if (r.at("section") != "categorical") continue;
      if (r.at("statistic") == "count")
        groups[{r.at("variable"), r.at("category")}][r.at("group")] = count_of(r.at("value"));
      if (r.at("statistic") == "denominator" && count_of(r.at("value")))
        sizes[r.at("group")] = *count_of(r.at("value"));
    }
    const auto s1 = both("table_s1_balance_pre_post.csv");
    // Both group sizes have to be shown, since their sum is what turns Table S1's share before
    // matching into a number of persons.
    if (s1 && sizes.size() == 2) {
      for (const auto& r : s1->first) {
        if (r.at("metric_type") != "categorical" || !shown(r.at("treated_pre"))) continue;
        const auto& g = groups[{r.at("variable"), r.at("category")}];
        // Exactly one of the two groups is hidden. If the share 0.1 of 500 exposed gives 50 and
        // the matched ones are shown as 47, the unmatched are 3.
        if (g.size() == 2 && (g.begin()->second.has_value() != std::next(g.begin())->second.has_value())) {
          found.push_back("table_s3 " + r.at("variable") + "=" + r.at("category") +
                          ": Table S1's exposed before matching less the other group");
        }
      }
    }
  }

  // The overlap quantiles are taken over the persons with a value: with the group's size, their
  // number tells the missing ones, which Table 1 and Table S3 mask when few.
  if (const auto overlap = both("matching_overlap_quantiles.csv")) {
    std::map<std::string, long> sizes = {{"post_match exposed", group_size["treated"]},
                                         {"post_match unexposed", group_size["control"]}};
    if (const auto s3 = both("table_s3_matched_vs_unmatched_exposed.csv")) {
      std::map<std::string, long> exposed;
      // Reads the originals, not the ready copy, so the check works with the true group size even
      // where the release masks a denominator.
      for (const auto& r : s3->second) {
        if (r.at("section") == "categorical" && r.at("statistic") == "denominator") {
          exposed[r.at("group")] = *count_of(r.at("value"));
        }
      }
      if (exposed.size() == 2) sizes["pre_match exposed"] = exposed["matched_exposed"] + exposed["unmatched_exposed"];
    }
    for (const auto& r : overlap->first) {
      const auto n = count_of(r.at("n"));
      const auto size = sizes.find(r.at("stage") + " " + r.at("group"));
      // A group of 200 with quantiles over 197 persons tells of 3 without a value. Where no size
      // is known the row is passed over.
      if (n && size != sizes.end() && size->second - *n >= 1 && size->second - *n <= 5) {
        found.push_back("matching_overlap_quantiles " + r.at("variable") + " " + r.at("stage") + " " + r.at("group") +
                        ": the group size less n");
      }
    }
  }

  // Across the matching tables: the same counts, and counts adding up to others. A ratio without
  // a row in the ratio distribution is a ratio with no children, shown as such.
  {
    struct Count {
      // What the release shows, and below it what the original says. The first decides whether a
      // reader can calculate, the second whether a link really holds.
      std::optional<long> shown;
      std::optional<long> truth;
    };
    std::map<std::string, Count> counts;
    // Puts one column of a table into `counts` under the names the callback makes. The prefix in
    // each name keeps tables with equal labels apart; rows that get the same name overwrite one
    // another.
    const auto take = [&](const std::string& table, const std::string& column,
                          const std::function<std::string(const std::map<std::string, std::string>&)>& name) {
      const auto t = both(table);
      if (!t) return;
      for (std::size_t i = 0; i < t->first.size(); ++i) {
        counts[name(t->first[i])] = {count_of(t->first[i].at(column)), count_of(t->second[i].at(column))};
      }
    };
    take("matching_flow_diagram_counts.csv", "count", [](const auto& r) { return "flow " + r.at("step"); });
    take("matching_implementation.csv", "count", [](const auto& r) { return "implementation " + r.at("metric"); });
    take("matching_tier_birth_date_distance.csv", "n_pairs", [](const auto& r) { return "tier " + r.at("tier"); });
    take("matching_index_year_distribution.csv", "count",
         [](const auto& r) { return "year " + r.at("stage") + " " + r.at("group") + " " + r.at("index_year"); });
    take("matching_ratio_distribution.csv", "exposed_cases", [](const auto& r) { return "ratio " + r.at("ratio"); });
    std::set<std::string> ratio_rows;
    if (const auto ratios = both("matching_ratio_distribution.csv")) {
      for (const auto& r : ratios->first) ratio_rows.insert(r.at("ratio"));
      // try_emplace leaves a ratio that has a row untouched and adds the others as a shown 0 that
      // is also the true count.
      for (const char* k : {"1", "2", "3", "4"}) counts.try_emplace(std::string("ratio ") + k, Count{0, 0});
    }
    std::set<std::string> years;
    std::set<std::string> by_region;
    for (const char* column : {"eligible_exposed", "matched_exposed", "unmatched_exposed", "matched_controls"}) {
      // The callback does more than name the count: it also collects the years and the year-region
      // pairs from which the links further down are built, so these calls have to come first.
      take("table_s2_matching_by_index_year_region.csv", column, [&](const auto& r) {
        years.insert(r.at("index_year"));
        by_region.insert(r.at("index_year") + " " + r.at("region"));
        return std::string("region ") + column + " " + r.at("index_year") + " " + r.at("region");
      });
    }
    // The total equals the sum of its parts. A link with a single part says that two tables show
    // the same number, so masking it in one only is reported.
    struct Link {
      std::string total;
      std::vector<std::string> parts;
    };
    std::vector<Link> links = {
        {"flow eligible_exposed_children", {"implementation Eligible exposed children"}},
        {"flow matched_exposed_children", {"implementation Matched exposed (any ratio)"}},
        {"flow unmatched_exposed_children", {"implementation Unmatched exposed"}},
        {"flow matched_controls_selected", {"implementation Total matched controls selected"}},
        {"flow municipality_tier_matched_exposed", {"implementation Municipality-tier matched exposed"}},
        {"flow region_fallback_matched_exposed", {"implementation Region-fallback matched exposed"}},
        {"flow dual_role_children", {"implementation Dual-role children"}},
        {"implementation Municipality-tier matched pairs", {"tier municipality"}},
        {"implementation Region-fallback matched pairs", {"tier region_fallback"}},
        {"flow matched_exposed_children",
         {"flow municipality_tier_matched_exposed", "flow region_fallback_matched_exposed"}},
    };
    for (const char* k : {"1", "2", "3", "4"}) {
      const std::string ratio = std::string("ratio ") + k;
      const std::string metric = std::string("implementation Matched 1:") + k;
      // A ratio without a row: its count is known (above), hidden or not.
      if (counts.contains(ratio) && counts.contains(metric) && !ratio_rows.contains(k)) {
        counts[metric].shown = 0;
      }
      links.push_back({metric, {ratio}});
    }
    for (const auto& [column, flow] : {std::pair{"eligible_exposed", "eligible_exposed_children"},
                                       std::pair{"matched_exposed", "matched_exposed_children"},
                                       std::pair{"unmatched_exposed", "unmatched_exposed_children"},
                                       std::pair{"matched_controls", "matched_controls_selected"}}) {
      // Each year-region cell of Table S2 is a part of the flow diagram's total for the same
      // group.
      Link all{std::string("flow ") + flow, {}};
      for (const std::string& yr : by_region) all.parts.push_back(std::string("region ") + column + " " + yr);
      links.push_back(std::move(all));
    }
    for (const std::string& y : years) {
      for (const auto& [group, column] :
           {std::pair{"exposed", "matched_exposed"}, std::pair{"unexposed", "matched_controls"}}) {
        Link year{std::string("year post_match ") + group + " " + y, {}};
        for (const std::string& yr : by_region) {
          // The space after the year makes the prefix cover the whole year field, so one year
          // cannot match another that merely begins with the same digits.
          if (yr.starts_with(y + " ")) year.parts.push_back(std::string("region ") + column + " " + yr);
        }
        links.push_back(std::move(year));
      }
    }
    for (const Link& l : links) {
      if (!counts.contains(l.total) || !counts[l.total].truth) continue;
      long truth = *counts[l.total].truth;
      // The shown total less the shown parts. With a masked total this starts from 0 and means
      // nothing, but it is then not used.
      long rest = counts[l.total].shown.value_or(0);
      std::size_t hidden = 0;
      bool complete = true;
      for (const std::string& p : l.parts) {
        if (!counts.contains(p) || !counts[p].truth) {
          complete = false;
          break;
        }
        truth -= *counts[p].truth;
        if (counts[p].shown) {
          rest -= *counts[p].shown;
        } else {
          ++hidden;
        }
      }
      // Only links that hold in the original tables count.
      if (!complete || truth != 0) continue;
      const bool total_shown = counts[l.total].shown.has_value();
      // Three ways back: a shown total with one hidden part, by subtraction; a shown total with
      // several hidden parts and nothing left over, which makes them all 0; and a hidden total
      // whose parts are all shown, by adding up.
      if ((total_shown && (hidden == 1 || (hidden >= 2 && rest == 0))) || (!total_shown && hidden == 0)) {
        found.push_back(l.total + " = " + std::to_string(l.parts.size()) + " count(s): a hidden count follows");
      }
    }
  }

  // Shares of counts that are not small stay.
  if (const auto ratios = both("matching_ratio_distribution.csv")) {
    for (const auto& r : ratios->first) {
      // A guard against masking too much: a share may be hidden only along with its count. An
      // empty share is no masked one and passes.
      EXPECT_TRUE(shown(r.at("share_of_matched_cases")) || !shown(r.at("exposed_cases")) ||
                  r.at("share_of_matched_cases").empty())
          << "matching_ratio_distribution ratio " << r.at("ratio");
    }
  }
  if (const auto costs = both("cost_validation.csv")) {
    for (const auto& r : costs->first) {
      // The zero share follows from both counts, so it may be hidden as soon as either of them is.
      EXPECT_TRUE(shown(r.at("zero_share")) || !shown(r.at("zero_rows")) || !shown(r.at("nonzero_rows")) ||
                  r.at("zero_share").empty())
          << "cost_validation " << r.at("component") << " " << r.at("metric");
    }
  }
  if (const auto mtp = both("model_mtp_summary.csv")) {
    for (const auto& r : mtp->first) {
      if (r.at("metric") == "zero_share_for_mtp" || r.at("metric").starts_with("ppc_")) {
        // These values have to stay readable in the release, so here the mask itself is the
        // failure.
        EXPECT_NE(r.at("value"), kMask) << "model_mtp_summary " << r.at("metric");
      }
    }
  }

  EXPECT_TRUE(found.empty()) << masked << " masked counts; given back:\n" << lines_of(found);
}


// The routes the screening of single tables missed, checked on the demo's release: balance
// statistics of a variable with a masked count, the QC summary's counts by any name, tables of
// ours without a declaration, statistics printed to more digits than a publication shows, and
// plots drawn from the unmasked tables. The share of masked cells per table goes to the output.
TEST(Disclosure, TheReleaseShowsNoRouteBackAndStatisticsAtPublicationPrecision) {
  const fs::path out = run_all_folder() / "demo-output";
  const fs::path ready_root = out / "handoff/dst/ready";
  ASSERT_TRUE(fs::exists(ready_root));
  std::vector<std::string> found;

  // Every ready table: shares, SMDs and KS distances to 3 decimals, other statistics to 2; no
  // number has more than 3.
  for (const auto& entry : fs::recursive_directory_iterator(ready_root)) {
    if (entry.path().extension() != ".csv" || fs::file_size(entry.path()) == 0) continue;
    const Table table = e2e::csv_table(entry.path());
    std::size_t cells = 0;
    std::size_t hidden = 0;
    // The sampler's acceptance rates are no statistics of persons' values: written in full.
    for (const auto& r : table) {
      // Decided for a whole row by its metric; the cells still enter the masked share, they are
      // only exempt from the limit on decimals.
      const bool sampler = r.contains("metric") && r.at("metric").starts_with("acceptance_");
      for (const auto& [column, text] : r) {
        ++cells;
        if (text == kMask) ++hidden;
        if (sampler) continue;
        const std::size_t point = text.find('.');
        // Only numbers with a decimal point are measured. Text, whole numbers and exponent
        // notation are passed over, since in the last the digits of the exponent would be counted
        // as decimals.
        if (!number_of(text) || point == std::string::npos || text.find_first_of("eE") != std::string::npos) continue;
        // The characters behind the point: "0.1234" has 6 in all with the point at position 1, so
        // 6 - 1 - 1 = 4, one too many. The same limit of 3 holds for all columns here.
        if (text.size() - point - 1 > 3) {
          found.push_back(fs::relative(entry.path(), ready_root).string() + " " + column + ": " + text);
        }
      }
    }
    std::cout << "masked share " << fs::relative(entry.path(), ready_root).string() << ": " << hidden << " of "
              << cells << "\n";
  }

  // The balance tables' statistics of a variable stay only when none of its counts is masked.
  const auto ready_named = [&](const std::string& name) -> std::optional<Table> {
    const auto r = tables_named(ready_root / "analysis", name);
    // Anything but a single match gives none, and the checks that need the table are then skipped.
    if (r.size() != 1) return std::nullopt;
    return e2e::csv_table(r.front());
  };
  // Variables with at least one masked count in either of the two Table 1 files. One masked
  // category is enough to hide the balance statistics of the whole variable.
  std::set<std::string> masked_variables;
  if (const auto categorical = ready_named("table1_categorical.csv")) {
    for (const auto& r : *categorical) {
      if (r.at("count") == kMask) masked_variables.insert(r.at("variable"));
    }
  }
  if (const auto continuous = ready_named("table1_continuous.csv")) {
    for (const auto& r : *continuous) {
      if (r.at("n_non_missing") == kMask || r.at("n_missing") == kMask) masked_variables.insert(r.at("variable"));
    }
  }
  // Without a masked variable the loop below would skip each row and prove nothing.
  EXPECT_FALSE(masked_variables.empty()) << "the demo's Table 1 holds small counts";
  for (const char* name : {"matching_love_plot.csv", "matching_balance.csv", "matching_tier_balance.csv"}) {
    const auto table = ready_named(name);
    if (!table) continue;
    for (const auto& r : *table) {
      if (!masked_variables.contains(r.at("covariate"))) continue;
      for (const char* column : {"smd_before", "smd_after", "abs_smd_before", "abs_smd_after", "abs_ks_before",
                                 "abs_ks_after"}) {
        // The tables do not have to carry all six columns, so a missing one is passed over before
        // at() could throw on it.
        if (r.contains(column) && shown(r.at(column))) {
          found.push_back(std::string(name) + " " + r.at("covariate") + " " + column + " beside a masked count");
        }
      }
    }
  }

  // The QC summary's counts, whatever their key's name.
  for (const char* stage : {"prematch", "analysis"}) {
    for (const auto& path : tables_named(ready_root / stage, "qc_summary.csv")) {
      for (const auto& r : e2e::csv_table(path)) {
        const std::string& key = r.at("key");
        // Keys whose values are no counts of persons: a state, a message, a date and percentages.
        // A percentage between 1 and 5 would otherwise be taken for a small count.
        if (key == "status" || key == "error" || key == "reference_date" || key.starts_with("overlap_prev_pct")) {
          continue;
        }
        const auto v = number_of(r.at("value"));
        if (v && *v >= 1 && *v <= 5) found.push_back(std::string("qc_summary ") + r.at("source") + "," + key);
      }
    }
  }

  // Every table of ours that is not blocked is declared; the plots go to review, never to ready.
  for (const char* stage : {"prematch", "analysis"}) {
    for (const auto& r : e2e::csv_table(out / stage / "diagnostics/dst_export_check.csv")) {
      const std::string& reasons = r.at("reasons");
      if (reasons.find("without a release declaration") != std::string::npos) {
        // A table of ours that nobody has declared must be blocked outright; review is not enough.
        EXPECT_EQ(r.at("status"), "block") << r.at("path");
      }
      if (reasons.find("Plots drawn from the unmasked tables") != std::string::npos) {
        EXPECT_EQ(r.at("status"), "review") << r.at("path");
      }
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(ready_root)) {
    // Looks at the files themselves, so a plot that slipped into ready is found whatever the check
    // table says about it.
    EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
  }

  EXPECT_TRUE(found.empty()) << "given back or too precise:\n" << lines_of(found);
}

}  // namespace
