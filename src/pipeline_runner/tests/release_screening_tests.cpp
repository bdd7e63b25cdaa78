#include "artifact_registry/artifact_registry.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/folder.hpp"
#include "pipeline_runner/release/screening.hpp"

#include "hostile_fixtures.hpp"
#include "orchestrator_core/manifests.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

using namespace pipeline_runner;
namespace fs = std::filesystem;

namespace {

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory() || artifact_registry::is_run_housekeeping_file(e.path().filename().native())) continue;
    out.insert(fs::relative(e.path(), dir).string());
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// No header of a ready table names an identifier, and no count-like cell in it is small.
void expect_releasable(const fs::path& file, std::uint64_t min_cell) {
  auto table = ScreenedTable::open(file);
  ASSERT_TRUE(table) << file;
  platform::csv::Record record;
  ASSERT_TRUE((*table)->next(record).value_or(false)) << file;
  std::vector<bool> count_like;
  for (std::size_t i = 0; i < record.size(); ++i) {
    EXPECT_FALSE(is_identifier_column(record[i])) << file << ": " << record[i];
    count_like.push_back(is_count_like_column(record[i]));
  }
  while ((*table)->next(record).value_or(false)) {
    for (std::size_t i = 0; i < record.size() && i < count_like.size(); ++i) {
      EXPECT_FALSE(count_like[i] && is_small_cell_value(record[i], min_cell)) << file << " line " << record.line;
    }
  }
}

}  // namespace

TEST(ReleaseScreening, CheckTableCopiesAndCounts) {
  const fs::path out = scratch_dir("screening_table") / "out";
  write_text(out / "a.csv", "year,n\n2019,10\n");
  write_text(out / "b.csv", "year,n\n2019,3\n");
  write_text(out / "c.json", "{}");
  const std::string header =
      "path,size_bytes,extension,status,parsed,reasons,summary_ready,summary_review,summary_block,copied_ready,"
      "copied_ready_masked,copied_review";
  const std::string masked = "Masked ready copy written: count-like values <= 5 replaced with '***'.";
  const std::string small = "count-like column 'n' has small-cell values (<= 5)";
  struct Case {
    bool include_ready;
    bool include_review;
    std::string summary;
    std::string b_reasons;
    std::set<std::string> copies;
  };
  const Case cases[] = {
      {true, true, "1,1,1,2,1,1", small + " | " + masked, {"ready/a.csv", "ready/b.csv", "review/b.csv"}},
      {true, false, "1,1,1,2,1,0", small + " | " + masked, {"ready/a.csv", "ready/b.csv"}},
      {false, false, "1,1,1,0,0,0", small, {}},
      {false, true, "1,1,1,0,0,1", small, {"review/b.csv"}},
  };
  for (const auto& c : cases) {
    study_config::DstExportConfig config;
    config.include_ready = c.include_ready;
    config.include_review = c.include_review;
    const fs::path check = out / "diagnostics" / "dst_export_check.csv";
    auto s = screen_export_outputs(out, check, config);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_TRUE(s->has_value());
    EXPECT_EQ((*s)->export_dir, out / "handoff/dst");
    EXPECT_EQ(read_text(check),
              header + "\n__summary__,,,,,," + c.summary +
                  "\na.csv,15,.csv,ready,true,,,,,,,\nb.csv,14,.csv,review,true," + c.b_reasons +
                  ",,,,,,\nc.json,2,.json,block,false,Disallowed file extension for DST hjemtag.,,,,,,\n");
    EXPECT_EQ(files_below(out / "handoff/dst"), c.copies) << c.include_ready << c.include_review;
    if (c.include_ready && c.include_review) {
      EXPECT_EQ(read_text(out / "handoff/dst/ready/a.csv"), "year,n\n2019,10\n");
      EXPECT_EQ(read_text(out / "handoff/dst/ready/b.csv"), "year,n\n2019,***\n");
      EXPECT_EQ(read_text(out / "handoff/dst/review/b.csv"), "year,n\n2019,3\n");
    }
  }

  // Switched off: nothing is touched, not even an earlier run's folder and table.
  study_config::DstExportConfig off;
  off.enabled = false;
  off.output_dir = "core";
  auto none = screen_export_outputs(out, out / "diagnostics" / "dst_export_check.csv", off);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(files_below(out / "handoff/dst"), std::set<std::string>{"review/b.csv"});

  // A tree with no candidates: the header and a summary of zeros.
  const fs::path empty = scratch_dir("screening_empty");
  ASSERT_TRUE(screen_export_outputs(empty, empty / "diagnostics/dst_export_check.csv", {}));
  EXPECT_EQ(read_text(empty / "diagnostics/dst_export_check.csv"), header + "\n__summary__,,,,,,0,0,0,0,0,0\n");
}

TEST(ReleaseScreening, WalkLeavesOutItsOwnFolderAndListsLinks) {
  const fs::path root = scratch_dir("screening_walk");
  const fs::path out = root / "out";
  write_text(out / "core" / "t.csv", "year,n\n2019,10\n");
  write_text(out / "Disclosure" / "skipped.csv", "x\n");
  write_text(out / "core" / "SAFE_DOWNLOAD" / "skipped.csv", "x\n");
  write_text(out / "diagnostics" / "DST_Export_Check.CSV", "x\n");
  write_text(out / "disclosure.pdf", "a file named like the skipped folder\n");
  write_text(out / "handoff" / "dst" / "ready" / "stale.csv", "old\n");  // an earlier run's copy
  write_text(out / "handoff" / "dst" / std::string(artifact_registry::kOutputFolderMarkerFileName), "");
  write_text(out / "handoff" / "note.txt", "year\n2019\n");
  write_text(root / "elsewhere" / "inner.csv", "pnr\n1\n");
  fs::create_directory_symlink(root / "elsewhere", out / "core" / "dirlink");
  study_config::DstExportConfig config;
  auto s = screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", config);
  ASSERT_TRUE(s) << s.error().to_string();
  std::vector<std::string> paths;
  for (const auto& r : (*s)->records) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"core/dirlink", "core/t.csv", "disclosure.pdf", "handoff/note.txt"}));
  EXPECT_EQ((*s)->records[0].status, ExportStatus::block);
  EXPECT_EQ(files_below(out / "handoff/dst"),
            (std::set<std::string>{"ready/core__t.csv", "ready/disclosure.pdf", "ready/handoff__note.txt"}));
}

// A copy whose file cannot be written (a name too long for the folder, a release folder that is
// read-only or full) leaves the release short of what the check table lists: the record says why
// and the screening fails, naming the copy; the check table is written all the same.
TEST(ReleaseScreening, ACopyThatCannotBeWrittenFailsTheScreening) {
  const fs::path out = scratch_dir("screening_copy_failure");
  // Each component fits a file name, the flattened name of both does not.
  const std::string a(200, 'a'), b(200, 'b');
  write_text(out / a / (b + ".pdf"), "pdf");
  write_text(out / "t.csv", "year,n\n2019,10\n");
  auto s = screen_export_outputs(out, out / "check.csv", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "I/O error: the release copy of " + a + "/" + b + ".pdf could not be written to " +
                (out / "handoff/dst").string() +
                "/ready (I/O error: File name too long (os error 36)); the release folder does not hold what the "
                "check table lists");
  const std::string table = read_text(out / "check.csv");
  EXPECT_NE(table.find(a + "/" + b +
                       ".pdf,3,.pdf,review,false,Copy to ready failed (I/O error: File name too long (os error 36)); "
                       "manual review required."),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("\nt.csv,15,.csv,ready,true"), std::string::npos) << table;
}

TEST(ReleaseScreening, AFailedCheckTableIsNamedAndLeavesNoReleaseCopy) {
  // Files may not grow past 200 bytes (as on a full disk, the write fails; the signal that would
  // end the process is ignored): the small table's ready copy is written, the large one's is not,
  // and then the check table itself cannot be written. That runs in a child process of its own.
  const fs::path out = scratch_dir("screening_full_disk");
  write_text(out / "core" / "a.csv", "year,n\n2019,10\n");
  write_text(out / "core" / "big.csv", "year,n\n" + std::string(600, '7') + ",10\n");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto s = screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", {});
    const std::string said = s ? std::string("screened") : s.error().to_string();
    const ssize_t n = ::write(pipe_fds[1], said.data(), said.size());
    ::_exit(n == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(said.find("failed to write " + (out / "diagnostics/dst_export_check.csv").string() + ": "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("File too large (os error 27)"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(out / "diagnostics/dst_export_check.csv"));
  EXPECT_EQ(files_below(out / "handoff/dst"), std::set<std::string>{});
}

TEST(ReleaseScreening, HostileTreeLeavesEverythingOutsideTheReleaseFolderAlone) {
  const fs::path root = scratch_dir("screening_hostile");
  const fs::path run = root / "run1";
  const fs::path stage = run / "prematch";
  const fs::path release = run / "handoff" / "dst";
  write_text(root / "outside" / "secret.csv", "pnr,year\n0101011234,2019\n");
  write_text(root / "outside" / "dir" / "keep.csv", "year,n\n2019,1\n");
  write_text(run / "notes" / "scratch.csv", "year,n\n2019,1\n");  // not a stage directory: not screened

  write_text(stage / "core" / "cohort.csv", "pnr,birth_date\n0101011234,2001-01-01\n");
  write_text(stage / "diagnostics" / "qc_summary.csv", "source,key,value,label\nbef,records,3000,\n");
  write_text(stage / "exports" / "counts.csv", "year,n\n2019,100\n2020,3\n");
  write_text(stage / "exports" / "late.csv", hostile::small_cell_after(6000));
  write_text(stage / "exports" / "decimal.csv", "year;antal;mean_cost\n2019;2,0;3,5\n2020;40;1,0\n");
  write_text(stage / "exports" / "ragged.csv", "year,n\n2019,3\n2020,3,1\n");
  write_text(stage / "exports" / "report.md", "# report\n");  // not a format the release procedure takes
  write_text(stage / "core" / "model.json", "{}");
  hostile::write_person_table(stage / "exports" / "persons.csv", 20u << 20);
  hostile::make_fifo(stage / "exports" / "x.csv");
  fs::create_symlink(root / "outside" / "secret.csv", stage / "exports" / "link.csv");
  fs::create_directory_symlink(root / "outside" / "dir", stage / "exports" / "dirlink");
  // An earlier analysis run's folder: the analysis stage's to screen, not this one's.
  write_text(run / "analysis" / "core" / "summary.csv", "group,n\na,50\n");
  write_text(run / "analysis" / std::string(artifact_registry::kOutputFolderMarkerFileName), "");

  // An earlier run's folder: stale copies of this stage, a link planted among them, the analysis
  // stage's copies, and a file of the user's.
  write_text(release / std::string(artifact_registry::kOutputFolderMarkerFileName), "");
  write_text(release / "ready" / "prematch" / "stale.csv", "old\n");
  write_text(release / "review" / "prematch" / "stale.csv", "old\n");
  write_text(release / "ready" / "analysis" / "core__summary.csv", "group,n\na,50\n");
  fs::create_directory_symlink(root / "outside" / "dir", release / "ready" / "prematch" / "escape");
  write_text(release / "notes.txt", "kept\n");

  const auto before = tree_snapshot(root, release);
  study_config::PipelineConfig config;
  auto written = write_dst_export_check(config, stage);
  ASSERT_TRUE(written) << written.error().to_string();
  auto after = tree_snapshot(root, release);
  const fs::path check = stage / "diagnostics" / "dst_export_check.csv";
  ASSERT_EQ(after.erase(check.string()), 1u);
  expect_tree_kept(before, after);  // nothing outside the release folder changed, links and targets included
  EXPECT_EQ(read_text(release / "notes.txt"), "kept\n");

  const std::set<std::string> ready = files_below(release / "ready");
  EXPECT_EQ(ready, (std::set<std::string>{"analysis/core__summary.csv", "prematch/diagnostics__qc_summary.csv",
                                          "prematch/exports__counts.csv", "prematch/exports__decimal.csv",
                                          "prematch/exports__late.csv"}));
  for (const auto& f : ready) {
    if (f.ends_with(".csv")) {
      expect_releasable(release / "ready" / f, 5);
    }
  }
  EXPECT_EQ(read_text(release / "ready/prematch/exports__decimal.csv"),
            "year;antal;mean_cost\n2019;***;3,5\n2020;40;1,0\n");
  EXPECT_EQ(files_below(release / "review"),
            (std::set<std::string>{"prematch/exports__counts.csv", "prematch/exports__decimal.csv",
                                   "prematch/exports__late.csv", "prematch/exports__ragged.csv"}));

  const auto rows = lines_of(read_text(check));
  const auto row_of = [&](const std::string& path) {
    for (const auto& line : rows) {
      if (line.starts_with(path + ",")) return line;
    }
    return std::string("missing: ") + path;
  };
  EXPECT_EQ(rows[1], "__summary__,,,,,,1,4,7,4,3,4");
  EXPECT_EQ(row_of("analysis/core/summary.csv"), "missing: analysis/core/summary.csv");
  EXPECT_EQ(row_of("prematch/exports/x.csv"),
            "prematch/exports/x.csv,0,.csv,block,false,Not a regular file; blocked from automated export copy.,,,,,,");
  EXPECT_TRUE(row_of("prematch/exports/persons.csv").find("Possible identifier columns: pnr") != std::string::npos);
  EXPECT_TRUE(row_of("prematch/exports/ragged.csv").find("Masking failed (CSV error: ") != std::string::npos);
  EXPECT_TRUE(row_of("prematch/exports/link.csv").find(",block,") != std::string::npos);
  EXPECT_TRUE(row_of("prematch/exports/dirlink").find(",block,") != std::string::npos);
  EXPECT_EQ(row_of("notes/scratch.csv"), "missing: notes/scratch.csv");
}

TEST(ReleaseScreening, OnlyAFolderTheProgramMadeIsEmptied) {
  const fs::path out = scratch_dir("screening_marker") / "out";
  write_text(out / "core" / "t.csv", "year,n\n2019,10\n");
  const fs::path release = out / "handoff" / "dst";
  const fs::path marker = release / std::string(artifact_registry::kOutputFolderMarkerFileName);
  // A user's folder: refused with every file left as it was.
  write_text(release / "ready" / "previous_release.csv", "year,n\n2018,40\n");
  write_text(release / "review" / "pending.csv", "year,n\n2018,2\n");
  const auto before = tree_snapshot(out);
  auto refused = screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid config for dst_export.output_dir: release folder " +
                                             release.string() + " holds files this program did not write (" +
                                             (release / "ready").string() +
                                             "); nothing was removed; choose a new or empty folder");
  expect_tree_kept(before, tree_snapshot(out));

  // An empty folder becomes the program's; a new one too, and the next screening empties it.
  fs::remove_all(release);
  fs::create_directories(release);
  ASSERT_TRUE(screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", {}));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(files_below(release), (std::set<std::string>{"ready/core__t.csv"}));
  fs::remove_all(release);
  fs::remove(out / "core" / "t.csv");
  write_text(out / "core" / "u.csv", "year,n\n2019,10\n");
  ASSERT_TRUE(screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", {}));
  ASSERT_TRUE(screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", {}));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(files_below(release), (std::set<std::string>{"ready/core__u.csv"}));
}

TEST(ReleaseScreening, ReleaseFoldersThatAreRefused) {
  const fs::path root = scratch_dir("screening_refused");
  const fs::path out = root / "out";
  write_text(out / "core" / "t.csv", "year,n\n2019,10\n");
  write_text(out / "core" / "ready" / "mine.csv", "year,n\n2019,10\n");
  write_text(out / "diagnostics" / "review" / "mine.csv", "year,n\n2019,10\n");
  write_text(root / "outside" / "ready" / "keep.csv", "kept\n");
  fs::create_directory_symlink(root / "outside", out / "linked");
  fs::create_directories(out / "real");
  fs::create_directory_symlink(root / "outside", out / "real" / "dst");
  write_text(out / "plain", "a file where the folder would be\n");

  struct Case {
    const char* folder;
    std::string error;
  };
  const std::string prefix = "invalid config for dst_export.output_dir: ";
  const Case cases[] = {
      {"core", prefix + "must not be a stage or layout directory of the outputs: " + (out / "core").string()},
      {" diagnostics ",
       prefix + "must not be a stage or layout directory of the outputs: " + (out / "diagnostics").string()},
      {"..", prefix + "must not be absolute and must not contain '..'"},
      {"../out", prefix + "must not be absolute and must not contain '..'"},
      {".", prefix + "must not resolve to output_dir itself"},
      {"", prefix + "must be a non-empty relative path inside output_dir"},
      {"linked/dst", prefix + "must not pass through a symbolic link: " + (out / "linked").string()},
      {"real/dst", prefix + "must not pass through a symbolic link: " + (out / "real/dst").string()},
      {"plain", "I/O error: failed to create " + (out / "plain").string() + ": Not a directory (os error 20)"},
      {"plain/dst", "I/O error: failed to create " + (out / "plain").string() + ": Not a directory (os error 20)"},
  };
  const auto before = tree_snapshot(root);
  for (const auto& c : cases) {
    study_config::DstExportConfig config;
    config.output_dir = c.folder;
    auto r = screen_export_outputs(out, out / "diagnostics/dst_export_check.csv", config);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().to_string(), c.error) << c.folder;
  }
  expect_tree_kept(before, tree_snapshot(root));
}

TEST(ReleaseScreening, EachStageScreensAndReplacesOnlyItsOwnCopies) {
  const fs::path run = scratch_dir("screening_stages");
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  write_text(run / "prematch" / marker, "");
  write_text(run / "analysis" / marker, "");
  write_text(run / "prematch/exports/p.csv", "year,mean\n2019,2\n");
  write_text(run / "analysis/exports/a.csv", "year,mean\n2019,3\n");
  // Earlier runs' copies of the check tables and reports never count as outputs.
  write_text(run / "prematch/diagnostics/disclosure_report.csv", "file,status\nx,exported\n");
  EXPECT_EQ(export_stage_dirs(run, run / "prematch"), std::vector<fs::path>{run / "prematch"});
  EXPECT_EQ(export_stage_dirs(run / "out", run / "out"), std::vector<fs::path>{run / "out"});

  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const fs::path release = run / "handoff/dst";
  for (const char* stage : {"analysis", "prematch"}) {
    ASSERT_TRUE(write_dst_export_check(config, run / stage)) << stage;
  }
  EXPECT_EQ(files_below(release / "ready"),
            (std::set<std::string>{"analysis/exports__a.csv", "prematch/exports__p.csv"}));
  const std::string check = read_text(run / "prematch/diagnostics/dst_export_check.csv");
  EXPECT_EQ(check.find("analysis/"), std::string::npos) << check;
  EXPECT_EQ(check.find("disclosure_report"), std::string::npos) << check;

  // The prematch stage again, now writing another table: the analysis copies stay.
  fs::remove(run / "prematch/exports/p.csv");
  write_text(run / "prematch/exports/q.csv", "year,mean\n2019,2\n");
  ASSERT_TRUE(write_dst_export_check(config, run / "prematch"));
  EXPECT_EQ(files_below(release / "ready"),
            (std::set<std::string>{"analysis/exports__a.csv", "prematch/exports__q.csv"}));

  // A failed analysis withdraws its copies, and only its own.
  withdraw_stage_release_copies(config, run / "analysis");
  EXPECT_EQ(files_below(release / "ready"), (std::set<std::string>{"prematch/exports__q.csv"}));
  withdraw_stage_release_copies(config, run / "analysis");  // nothing left: no harm
  // Not through a planted link, and not in a folder the program did not make.
  const fs::path outside = scratch_dir("screening_stages_outside");
  write_text(outside / "keep/exports/k.csv", "k\n");
  fs::create_directory_symlink(outside / "keep", release / "ready/analysis");
  withdraw_stage_release_copies(config, run / "analysis");
  EXPECT_TRUE(fs::exists(outside / "keep/exports/k.csv"));
  fs::remove(release / "ready/analysis");
  fs::remove(release / marker);
  withdraw_stage_release_copies(config, run / "prematch");
  EXPECT_EQ(files_below(release / "ready"), (std::set<std::string>{"prematch/exports__q.csv"}));
}

// An entry of the release folder belongs to one stage folder. A run of another tree whose stage
// folder maps to it is refused naming both while that stage folder is there, and a completed
// stage resumes only while its entry holds what its check table lists: no copy the table does not
// list, none written after the table, and no other stage folder's record.
TEST(ReleaseEntries, EachBelongsToOneStageFolderAndAResumeChecksIt) {
  const fs::path run = scratch_dir("release_entries");
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  for (const char* stage : {"prematch", "analysis", "prematch_outputs", "analysis_outputs"}) {
    write_text(run / stage / marker, "");
    write_text(run / stage / "exports" / (std::string(stage) + ".csv"), "year,n\n2019,100\n");
  }
  write_text(run / "analysis/exports/small.csv", "year,n\n2019,2\n");  // masked ready copy and review copy
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const fs::path release = run / "handoff/dst";
  const std::vector<fs::path> a = {run / "prematch", run / "analysis"};
  const std::vector<fs::path> b = {run / "prematch_outputs", run / "analysis_outputs"};
  ASSERT_TRUE(write_dst_export_check(config, run / "analysis"));
  EXPECT_EQ(read_release_entry_owner(run, "handoff/dst", "analysis"), release_owner_text(run / "analysis"));
  EXPECT_EQ(read_text(release / ".varnak_release_entry.analysis"), fs::canonical(run / "analysis").string() + "\n");
  EXPECT_EQ(release_entry_changed(config, run / "analysis"), std::nullopt);
  EXPECT_EQ(files_below(release),
            (std::set<std::string>{"ready/analysis/exports__analysis.csv", "ready/analysis/exports__small.csv",
                                   "review/analysis/exports__small.csv"}));

  // The other tree: refused while the analysis folder is there, naming both; its own tree is not.
  const std::vector<NamedOutputFolder> b_stages = {{run / "prematch_outputs", "report.output_dir"},
                                                   {run / "analysis_outputs", "analysis.output_dir"}};
  EXPECT_EQ(
      release_entry_of_another_tree(config, b_stages, b),
      "invalid config for report.dst_export.output_dir: the release entry " + (release / "ready/analysis").string() +
          " holds the copies of " + fs::canonical(run / "analysis").string() +
          ", a stage folder of another output tree; analysis.output_dir = " + (run / "analysis_outputs").string() +
          " would put its copies in their place, and either tree would hand over the other's tables: choose "
          "another release folder, or move or remove " +
          fs::canonical(run / "analysis").string());
  EXPECT_EQ(release_entry_of_another_tree(config,
                                          std::vector<NamedOutputFolder>{{run / "analysis", "analysis.output_dir"}}, a),
            std::nullopt);
  config.report.dst_export.enabled = false;
  EXPECT_EQ(release_entry_of_another_tree(config, b_stages, b), std::nullopt);
  config.report.dst_export.enabled = true;

  // A file put there by hand, or a listed copy written again after the table, is not the entry
  // the check table lists.
  write_text(release / "ready/analysis/extra.csv", "year,n\n2019,100\n");
  EXPECT_EQ(release_entry_changed(config, run / "analysis"),
            "its release folder " + release.string() +
                " holds ready/analysis/extra.csv, which its check table does "
                "not list");
  fs::remove(release / "ready/analysis/extra.csv");
  const fs::path copy = release / "ready/analysis/exports__analysis.csv";
  fs::last_write_time(copy,
                      fs::last_write_time(run / "analysis/diagnostics/dst_export_check.csv") + std::chrono::seconds(5));
  EXPECT_EQ(release_entry_changed(config, run / "analysis"),
            "its release copy " + copy.string() + " was written after its check table");

  // The other tree ran after all (its analysis folder was the entry's when it ran): the first
  // tree's resume finds its entry rewritten; with the first tree's analysis folder gone, the other
  // tree is no longer refused.
  fs::remove_all(run / "analysis");
  EXPECT_EQ(release_entry_of_another_tree(config, b_stages, b), std::nullopt);
  write_text(run / "analysis" / marker, "");
  write_text(run / "analysis/exports/analysis.csv", "year,n\n2019,100\n");
  ASSERT_TRUE(write_dst_export_check(config, run / "analysis"));
  ASSERT_TRUE(write_dst_export_check(config, run / "analysis_outputs"));
  EXPECT_EQ(release_entry_changed(config, run / "analysis"),
            "its release entry " + (release / "ready/analysis").string() + " was written for " +
                fs::canonical(run / "analysis_outputs").string());
  EXPECT_EQ(release_entry_changed(config, run / "analysis_outputs"), std::nullopt);

  // A release folder of an earlier version has no records: its entries are judged by their copies.
  fs::remove(release / ".varnak_release_entry.analysis");
  EXPECT_EQ(release_entry_changed(config, run / "analysis_outputs"), std::nullopt);
  EXPECT_NE(release_entry_changed(config, run / "analysis"), std::nullopt);
}

namespace {

// Writes the completed stage manifest of `stage_dir` ("prematch" or "analysis" kind) recording
// `settings`, or none.
void write_completed_manifest(const fs::path& stage_dir, bool analysis,
                              const std::optional<std::vector<orchestrator_core::SettingStamp>>& settings,
                              orchestrator_core::StageStatus status = orchestrator_core::StageStatus::completed) {
  if (analysis) {
    orchestrator_core::AnalysisStageManifest m;
    m.envelope.status = status;
    if (settings) m.settings_sha256.emplace(*settings);
    ASSERT_FALSE(orchestrator_core::write_stage_manifest_json(orchestrator_core::analysis_manifest_file(stage_dir), m));
  } else {
    orchestrator_core::PrematchStageManifest m;
    m.envelope.status = status;
    if (settings) m.settings_sha256.emplace(*settings);
    ASSERT_FALSE(orchestrator_core::write_stage_manifest_json(orchestrator_core::prematch_manifest_file(stage_dir), m));
  }
}

}  // namespace

// The copies of the tree's other stage stay in the release folder only while that stage's
// completed manifest records the release settings in force: a stage that runs or resumes under
// others withdraws them, ready and review, naming the keys (or why none are known) and the stage
// to run again, and leaves its own entry and another output tree's alone. That stage's resume test
// then finds its copies missing.
TEST(ReleaseEntries, TheOtherStagesCopiesStayOnlyUnderTheSettingsInForce) {
  const fs::path run = scratch_dir("release_other_settings");
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  for (const char* stage : {"prematch", "analysis", "elsewhere/analysis"}) write_text(run / stage / marker, "");
  write_text(run / "prematch/exports/p.csv", "year,n\n2019,100\n");
  write_text(run / "analysis/exports/a.csv", "year,n\n2019,100\n");
  write_text(run / "analysis/exports/small.csv", "year,n\n2019,2\n");  // masked ready copy and review copy
  study_config::PipelineConfig screened;
  screened.report.dst_export.enabled = true;
  screened.report.dst_export.output_dir = "handoff/dst";
  const fs::path release = run / "handoff/dst";
  const std::vector<fs::path> tree = {run / "prematch", run / "analysis"};
  const std::set<std::string> analysis_copies = {"ready/analysis/exports__a.csv", "ready/analysis/exports__small.csv",
                                                 "review/analysis/exports__small.csv"};
  const std::set<std::string> prematch_copies = {"ready/prematch/exports__p.csv"};
  std::vector<orchestrator_core::SettingStamp> with_steps = {{"study.name", "0"}};
  for (const auto& stamp : release_settings(screened)) with_steps.push_back(stamp);
  ASSERT_TRUE(write_dst_export_check(screened, run / "prematch"));
  write_completed_manifest(run / "prematch", false, with_steps);

  struct Case {
    const char* name;
    std::function<void(study_config::PipelineConfig&)> in_force;
    std::function<void()> change;  // to the analysis folder's manifest or the entry's owner record
    std::string why;               // empty: the copies stay
  };
  const std::string analysis_manifest_dir = (run / "analysis").string();
  const Case cases[] = {
      {"the settings in force", [](auto&) {}, [] {}, ""},
      {"a raised threshold", [](auto& c) { c.report.dst_export.min_cell_count = 10; }, [] {},
       "report.dst_export.min_cell_count"},
      {"the export off", [](auto& c) { c.report.dst_export.enabled = false; }, [] {}, "report.dst_export.enabled"},
      {"two settings",
       [](auto& c) {
         c.report.dst_export.min_cell_count = 3;
         c.report.dst_export.include_review = false;
       },
       [] {}, "report.dst_export.include_review, report.dst_export.min_cell_count"},
      {"a manifest of an earlier version", [](auto&) {},
       [&] { write_completed_manifest(run / "analysis", true, std::nullopt); },
       "none recorded by a completed stage manifest in " + analysis_manifest_dir},
      {"a manifest of a failed run", [](auto&) {},
       [&] {
         write_completed_manifest(run / "analysis", true, release_settings(screened),
                                  orchestrator_core::StageStatus::failed);
       },
       "none recorded by a completed stage manifest in " + analysis_manifest_dir},
      {"no manifest", [](auto&) {}, [&] { fs::remove(orchestrator_core::analysis_manifest_file(run / "analysis")); },
       "none recorded by a completed stage manifest in " + analysis_manifest_dir},
      // A deleted owner record (a resume writes it again): the tree's folder of the entry vouches.
      {"no owner record", [](auto&) {}, [&] { fs::remove(release / ".varnak_release_entry.analysis"); }, ""},
      {"an owner folder that is gone", [](auto&) {},
       [&] { write_text(release / ".varnak_release_entry.analysis", (run / "gone").string() + "\n"); },
       "none recorded: the stage folder " + (run / "gone").string() + " that wrote them is gone"},
      // Another output tree's copies follow its own configuration.
      {"another tree's entry", [](auto& c) { c.report.dst_export.min_cell_count = 10; },
       [&] {
         write_text(release / ".varnak_release_entry.analysis",
                    fs::canonical(run / "elsewhere/analysis").string() + "\n");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_dst_export_check(screened, run / "analysis"));
    write_completed_manifest(run / "analysis", true, release_settings(screened));
    ASSERT_EQ(files_below(release), [&] {
      auto all = prematch_copies;
      all.insert(analysis_copies.begin(), analysis_copies.end());
      return all;
    }());
    c.change();
    study_config::PipelineConfig config = screened;
    c.in_force(config);
    LogCapture log;
    const auto withdrawn =
        withdraw_release_copies_screened_otherwise(config, run / "prematch", tree, "`analyze` or `run-all`");
    ASSERT_TRUE(withdrawn) << withdrawn.error();
    EXPECT_EQ(*withdrawn, !c.why.empty());
    if (c.why.empty()) {
      EXPECT_EQ(log.text(), "");
      EXPECT_EQ(files_below(release).size(), analysis_copies.size() + prematch_copies.size());
      continue;
    }
    EXPECT_EQ(log.text(), "T  WARN The release copies in " + (release / "ready/analysis").string() + " and " +
                              (release / "review/analysis").string() + " were screened under other release settings (" +
                              c.why + "): withdrawn; run `analyze` or `run-all` again\n");
    EXPECT_EQ(files_below(release), prematch_copies);
    // Nothing left to withdraw: no second word.
    log.clear();
    EXPECT_EQ(withdraw_release_copies_screened_otherwise(config, run / "prematch", tree, "`analyze`"), false);
    EXPECT_EQ(log.text(), "");
  }

  // The analysis stage withdraws the prematch stage's copies alike, by the release settings among
  // the settings its manifest records; the stage that resumes after a withdrawal does not.
  ASSERT_TRUE(write_dst_export_check(screened, run / "analysis"));
  write_completed_manifest(run / "analysis", true, release_settings(screened));
  study_config::PipelineConfig raised = screened;
  raised.report.dst_export.min_cell_count = 10;
  {
    LogCapture log;
    EXPECT_EQ(withdraw_release_copies_screened_otherwise(raised, run / "analysis", tree, "`prematch` or `run-all`"),
              true);
    EXPECT_NE(log.text().find("(report.dst_export.min_cell_count): withdrawn; run `prematch` or `run-all` again\n"),
              std::string::npos)
        << log.text();
  }
  EXPECT_EQ(files_below(release), analysis_copies);
  EXPECT_EQ(release_entry_changed(screened, run / "prematch"),
            "its release copy " + (release / "ready/prematch/exports__p.csv").string() +
                ", which its check table lists, is missing");
  EXPECT_EQ(release_entry_changed(screened, run / "analysis"), std::nullopt);
  // An area the configuration leaves out is no copy missing.
  study_config::PipelineConfig ready_only = screened;
  ready_only.report.dst_export.include_review = false;
  ASSERT_TRUE(write_dst_export_check(ready_only, run / "analysis"));
  EXPECT_EQ(release_entry_changed(ready_only, run / "analysis"), std::nullopt);
  fs::remove(release / "ready/analysis/exports__small.csv");
  EXPECT_EQ(release_entry_changed(ready_only, run / "analysis"),
            "its release copy " + (release / "ready/analysis/exports__small.csv").string() +
                ", which its check table lists, is missing");
}

// Where the prematch folder is the release base its copies lie flat in the areas: withdrawing
// them leaves the analysis stage's entry folder there.
TEST(ReleaseEntries, CopiesLyingFlatAreWithdrawnWithoutTheEntriesBesideThem) {
  const fs::path run = scratch_dir("release_other_settings_flat");
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  write_text(run / "out" / marker, "");
  write_text(run / "out/analysis" / marker, "");
  write_text(run / "out/exports/p.csv", "year,n\n2019,100\n");
  write_text(run / "out/analysis/exports/a.csv", "year,n\n2019,100\n");
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const std::vector<fs::path> tree = {run / "out", run / "out/analysis"};
  for (const fs::path& stage : tree) ASSERT_TRUE(write_dst_export_check(config, stage));
  write_completed_manifest(run / "out", false, release_settings(config));
  write_completed_manifest(run / "out/analysis", true, release_settings(config));
  const fs::path release = run / "out/handoff/dst";
  EXPECT_EQ(files_below(release), (std::set<std::string>{"ready/exports__p.csv", "ready/analysis/exports__a.csv"}));
  config.report.dst_export.min_cell_count = 10;
  LogCapture log;
  EXPECT_EQ(withdraw_release_copies_screened_otherwise(config, run / "out/analysis", tree, "`prematch`"), true);
  EXPECT_EQ(log.text(), "T  WARN The release copies in " + (release / "ready").string() +
                            " and review were screened under other release settings "
                            "(report.dst_export.min_cell_count): withdrawn; run `prematch` again\n");
  EXPECT_EQ(files_below(release), (std::set<std::string>{"ready/analysis/exports__a.csv"}));
}

// The other stage's copies are withdrawn wherever its own release folder lies: an analysis
// folder outside the prematch tree keeps them in a release folder beside it, one nested in the
// prematch folder keeps them below that folder. Either stage, run under a raised threshold,
// withdraws the other's with the warning the shared release folder gives.
TEST(ReleaseEntries, TheOtherStagesCopiesAreWithdrawnWhereverItsReleaseFolderLies) {
  struct Case {
    const char* layout;
    std::string prematch;  // below the case's folder
    std::string analysis;
    std::string prematch_release;
    std::string analysis_release;
  };
  const Case cases[] = {
      {"outside", "demo/prematch", "alt/analysis", "demo/handoff/dst", "alt/handoff/dst"},
      {"nested", "out/prematch", "out/prematch/analysis", "out/handoff/dst", "out/prematch/handoff/dst"},
  };
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const fs::path run = scratch_dir(std::string("release_elsewhere_") + c.layout);
    const fs::path prematch = run / c.prematch;
    const fs::path analysis = run / c.analysis;
    for (const fs::path& stage : {prematch, analysis}) write_text(stage / marker, "");
    write_text(prematch / "exports/p.csv", "year,n\n2019,100\n");
    write_text(analysis / "exports/a.csv", "year,n\n2019,100\n");
    study_config::PipelineConfig screened;
    screened.report.dst_export.enabled = true;
    screened.report.dst_export.output_dir = "handoff/dst";
    const std::vector<fs::path> tree = {prematch, analysis};
    const auto screen_both = [&] {
      for (const fs::path& stage : tree) ASSERT_TRUE(write_dst_export_check(screened, stage));
      write_completed_manifest(prematch, false, release_settings(screened));
      write_completed_manifest(analysis, true, release_settings(screened));
    };
    const fs::path prematch_release = run / c.prematch_release;
    const fs::path analysis_release = run / c.analysis_release;
    const std::set<std::string> prematch_copies = {"ready/prematch/exports__p.csv"};
    const std::set<std::string> analysis_copies = {"ready/analysis/exports__a.csv"};
    screen_both();
    ASSERT_EQ(files_below(prematch_release), prematch_copies);
    ASSERT_EQ(files_below(analysis_release), analysis_copies);

    study_config::PipelineConfig raised = screened;
    raised.report.dst_export.min_cell_count = 10;
    const auto withdrawn_text = [](const fs::path& release, const char* entry, const char* rerun) {
      return "T  WARN The release copies in " + (release / "ready" / entry).string() + " and " +
             (release / "review" / entry).string() +
             " were screened under other release settings (report.dst_export.min_cell_count): withdrawn; run " + rerun +
             " again\n";
    };
    {
      LogCapture log;
      EXPECT_EQ(withdraw_release_copies_screened_otherwise(raised, prematch, tree, "`analyze` or `run-all`"), true);
      EXPECT_EQ(log.text(), withdrawn_text(analysis_release, "analysis", "`analyze` or `run-all`"));
      EXPECT_EQ(files_below(analysis_release), std::set<std::string>{});
      EXPECT_EQ(files_below(prematch_release), prematch_copies);
      EXPECT_EQ(release_entry_changed(screened, analysis),
                "its release copy " + (analysis_release / "ready/analysis/exports__a.csv").string() +
                    ", which its check table lists, is missing");
    }
    screen_both();
    {
      LogCapture log;
      EXPECT_EQ(withdraw_release_copies_screened_otherwise(raised, analysis, tree, "`prematch` or `run-all`"), true);
      EXPECT_EQ(log.text(), withdrawn_text(prematch_release, "prematch", "`prematch` or `run-all`"));
      EXPECT_EQ(files_below(prematch_release), std::set<std::string>{});
      EXPECT_EQ(files_below(analysis_release), analysis_copies);
    }
    // Under the settings they were screened under, both stay.
    screen_both();
    for (const fs::path& stage : tree) {
      EXPECT_EQ(withdraw_release_copies_screened_otherwise(screened, stage, tree, "`run-all`"), false);
    }
    EXPECT_EQ(files_below(prematch_release), prematch_copies);
    EXPECT_EQ(files_below(analysis_release), analysis_copies);
  }
}

// A release folder reached through a link below its base is refused before any stage runs, as
// the screening would refuse it after the stage ran.
TEST(ReleaseEntries, AReleaseFolderThroughALinkIsRefusedUpFront) {
  const fs::path run = scratch_dir("release_through_link");
  const fs::path elsewhere = scratch_dir("release_through_link_target");
  fs::create_directories(run / "prematch");
  fs::create_directory_symlink(elsewhere, run / "handoff");
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  EXPECT_EQ(
      release_folder_through_link(config, run / "prematch"),
      "invalid config for dst_export.output_dir: must not pass through a symbolic link: " + (run / "handoff").string());
  config.report.dst_export.output_dir = "release";
  EXPECT_EQ(release_folder_through_link(config, run / "prematch"), std::nullopt);
  config.report.dst_export.output_dir = "handoff/dst";
  config.report.dst_export.enabled = false;
  EXPECT_EQ(release_folder_through_link(config, run / "prematch"), std::nullopt);
}

namespace {

// Every file below the release folders ("handoff/dst") under `run`, relative to it, the markers
// left out.
std::set<std::string> released_files(const fs::path& run) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(run)) {
    const std::string relative = fs::relative(e.path(), run).string();
    if (!e.is_regular_file() || relative.find("handoff/dst/") == std::string::npos) continue;
    if (artifact_registry::is_run_housekeeping_file(e.path().filename().native())) continue;
    out.insert(relative);
  }
  return out;
}

// The paths the check table of `stage` lists, and each ready row's copy below `release` exists.
std::vector<std::string> checked_paths(const fs::path& stage, const fs::path& release) {
  std::vector<std::string> paths;
  for (const std::string& line : lines_of(read_text(stage / "diagnostics/dst_export_check.csv"))) {
    const std::string path = line.substr(0, line.find(','));
    if (path == "path" || path == "__summary__") continue;
    paths.push_back(path);
    if (line.find(",ready,") != std::string::npos) {
      EXPECT_TRUE(fs::exists(release / classify_output_path("ready", path))) << "listed as copied: " << path;
    }
  }
  return paths;
}

}  // namespace

// Whatever the layout, a rerun keeps every stage's release copies: stage folders named as the
// program names them, a stage folder that is the release base with the analysis inside it, custom
// names (each stage then has a release folder of its own), and the analysis folder above the
// prematch folder. Each stage screens only its own folder, a resumed stage removes only what no
// configured stage wrote, and every ready row of a check table has its copy.
TEST(ReleaseFolderLayouts, EveryStagesCopiesOutliveARerun) {
  struct Layout {
    const char* name;
    std::string prematch;  // the stage folders, relative to the run folder
    std::string analysis;
    std::string prematch_release;  // their release folders
    std::string analysis_release;
    std::set<std::string> released;
  };
  const Layout layouts[] = {
      {"named stages",
       "prematch",
       "analysis",
       "handoff/dst",
       "handoff/dst",
       {"handoff/dst/ready/prematch/exports__p.csv", "handoff/dst/ready/analysis/exports__a.csv"}},
      {"stage folder is the base",
       "out",
       "out/analysis",
       "out/handoff/dst",
       "out/handoff/dst",
       {"out/handoff/dst/ready/exports__p.csv", "out/handoff/dst/ready/analysis/exports__a.csv"}},
      {"custom names",
       "out/pm",
       "out/an",
       "out/pm/handoff/dst",
       "out/an/handoff/dst",
       {"out/pm/handoff/dst/ready/exports__p.csv", "out/an/handoff/dst/ready/exports__a.csv"}},
      {"analysis above prematch",
       "out/prematch",
       "out",
       "out/handoff/dst",
       "out/handoff/dst",
       {"out/handoff/dst/ready/prematch/exports__p.csv", "out/handoff/dst/ready/exports__a.csv"}},
  };
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path run = scratch_dir(std::string("release_layout_") + layout.name);
    const fs::path prematch = run / layout.prematch;
    const fs::path analysis = run / layout.analysis;
    const std::vector<fs::path> tree = {prematch, analysis};
    write_text(prematch / marker, "");
    write_text(analysis / marker, "");
    write_text(prematch / "exports/p.csv", "year,n\n2019,100\n");
    write_text(analysis / "exports/a.csv", "year,n\n2019,200\n");
    const auto screen = [&](const fs::path& stage) {
      ASSERT_TRUE(write_dst_export_check(config, stage));
      remove_stageless_release_entries(config, stage, tree);
    };
    const auto resume = [&](const fs::path& stage) { remove_stageless_release_entries(config, stage, tree); };

    screen(prematch);
    screen(analysis);
    EXPECT_EQ(released_files(run), layout.released);
    EXPECT_EQ(checked_paths(prematch, run / layout.prematch_release).size(), 1u);
    EXPECT_EQ(checked_paths(analysis, run / layout.analysis_release).size(), 1u);
    // Each entry is its stage folder's, and holds what its check table lists.
    EXPECT_EQ(release_entry_changed(config, prematch), std::nullopt);
    EXPECT_EQ(release_entry_changed(config, analysis), std::nullopt);
    EXPECT_EQ(
        release_entry_of_another_tree(config, std::vector<NamedOutputFolder>{{prematch, "report.output_dir"}}, tree),
        std::nullopt);

    // Both stages resume, then each screens again: nothing of either goes.
    resume(prematch);
    resume(analysis);
    EXPECT_EQ(released_files(run), layout.released);
    screen(prematch);
    screen(analysis);
    EXPECT_EQ(released_files(run), layout.released);
    checked_paths(prematch, run / layout.prematch_release);
    checked_paths(analysis, run / layout.analysis_release);

    // The copies of a stage folder no longer configured (an entry its owner record names) go on a
    // resume, a file put there by hand on the next screening; a folder no screening wrote stays.
    for (const std::string& release : {layout.prematch_release, layout.analysis_release}) {
      write_text(run / release / "ready/old_stage/exports__x.csv", "year,n\n2019,300\n");
      write_text(run / release / ".varnak_release_entry.old_stage", (run / "gone").string() + "\n");
      write_text(run / release / "review/by_hand.csv", "year,n\n2019,1\n");
      write_text(run / release / "review/users_folder/notes.csv", "n\n2\n");
    }
    resume(prematch);
    resume(analysis);
    EXPECT_FALSE(fs::exists(run / layout.prematch_release / "ready/old_stage"));
    EXPECT_FALSE(fs::exists(run / layout.analysis_release / "ready/old_stage"));
    screen(prematch);
    screen(analysis);
    for (const std::string& release : std::set<std::string>{layout.prematch_release, layout.analysis_release}) {
      EXPECT_EQ(read_text(run / release / "review/users_folder/notes.csv"), "n\n2\n");
      fs::remove_all(run / release / "review/users_folder");
    }
    EXPECT_EQ(released_files(run), layout.released);
  }
}

// A stage removes from the release folder only what a screening wrote: a stage folder or a
// user's folder in the areas, and a folder or link inside the stage's own entry, stay (said in a
// warning); an entry that is a stage folder, or an owner record that is no file, refuses the
// screening (and the run, before any stage) with nothing removed; a resume writes a missing owner
// record again.
TEST(ReleaseEntries, OnlyWhatAScreeningWroteIsRemoved) {
  const fs::path run = scratch_dir("release_entries_kept");
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  for (const char* stage : {"prematch", "analysis"}) {
    write_text(run / stage / marker, "");
    write_text(run / stage / "exports" / (std::string(stage) + ".csv"), "year,n\n2019,100\n");
  }
  study_config::PipelineConfig config;
  config.report.dst_export.enabled = true;
  config.report.dst_export.output_dir = "handoff/dst";
  const fs::path release = run / "handoff/dst";
  const std::vector<fs::path> tree = {run / "prematch", run / "analysis"};
  ASSERT_TRUE(write_dst_export_check(config, run / "prematch"));
  ASSERT_TRUE(write_dst_export_check(config, run / "analysis"));

  // A completed stage folder of another configuration in ready/, a user's folder in review/, a
  // folder inside the prematch stage's entry.
  write_text(release / "ready/x" / marker, "");
  write_text(release / "ready/x/analysis_manifest.json", "{}");
  write_text(release / "ready/x/core/analysis_dataset.arrow", "rows");
  write_text(release / "review/mine/notes.csv", "n\n2\n");
  write_text(release / "ready/prematch/kept/notes.csv", "n\n3\n");
  const auto planted = [&] {
    auto all = tree_snapshot(release / "ready/x");
    all.merge(tree_snapshot(release / "review/mine"));
    all.merge(tree_snapshot(release / "ready/prematch/kept"));
    return all;
  };
  const auto before_runs = planted();
  const auto kept = [&] { return planted() == before_runs; };
  remove_stageless_release_entries(config, run / "prematch", tree);
  EXPECT_TRUE(kept());
  ASSERT_TRUE(write_dst_export_check(config, run / "prematch"));
  EXPECT_TRUE(kept());
  EXPECT_TRUE(fs::exists(release / "ready/prematch/exports__prematch.csv"));
  withdraw_stage_release_copies(config, run / "prematch");
  EXPECT_TRUE(kept());
  EXPECT_FALSE(fs::exists(release / "ready/prematch/exports__prematch.csv"));
  fs::remove_all(release / "ready/prematch/kept");

  // The analysis stage's entry made a stage folder: refused up front and by the screening.
  write_text(release / "ready/analysis" / marker, "");
  const auto before = tree_snapshot(release);
  EXPECT_EQ(release_entry_problem(config, run / "analysis"),
            "invalid config for report.dst_export.output_dir: the release entry " +
                (release / "ready/analysis").string() +
                " is a stage or output folder, not the screening's; nothing was removed: move it, or choose another "
                "release folder");
  auto refused = write_dst_export_check(config, run / "analysis");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid config for dst_export.output_dir: the release entry " +
                                             (release / "ready/analysis").string() +
                                             " is a stage or output folder, not the screening's; nothing was removed: "
                                             "move it, or choose another release folder");
  expect_tree_kept(before, tree_snapshot(release));
  fs::remove(release / "ready/analysis" / marker);

  // An owner record that is a folder.
  fs::remove(release / ".varnak_release_entry.analysis");
  fs::create_directories(release / ".varnak_release_entry.analysis");
  EXPECT_EQ(release_entry_problem(config, run / "analysis"),
            "invalid config for report.dst_export.output_dir: the release entry's owner record " +
                (release / ".varnak_release_entry.analysis").string() +
                " is a folder, not the file the screening writes; nothing was removed: remove it and run again");
  fs::remove(release / ".varnak_release_entry.analysis");
  EXPECT_EQ(release_entry_problem(config, run / "analysis"), std::nullopt);

  // A resume writes the deleted record again, so that no other tree can take the entry.
  restore_release_entry_owner(config, run / "analysis");
  EXPECT_EQ(read_release_entry_owner(run, "handoff/dst", "analysis"), release_owner_text(run / "analysis"));
}

TEST(ReleaseScreening, MaskedCopiesHideCountsInLongTablesTextsAndShares) {
  const fs::path out = scratch_dir("screening_long_tables");
  write_text(out / "exports/presentation.csv",
             "variable,category,group,statistic,value\n"
             "sex,female,treated,proportion,0.0625\n"
             "sex,female,treated,count,2.0\n"
             "sex,male,treated,count,30.0\n"
             "sex,male,treated,proportion,0.9375\n"
             "age,,treated,mean,3.0\n");
  write_text(out / "exports/manuscript.csv",
             "variable,exposed,matched_unexposed,statistic,notes\n"
             "sex,2 (6.2%),40 (41.2%),n_pct,Matched 1:4\n"
             "age,1.44 (1.63),1.50 (1.70),mean_sd,\"n_non_missing exposed=3, matched_unexposed=97\"\n");
  write_text(out / "exports/plain.csv", "year,mean_cost\n2019,2\n");
  const fs::path check = out / "diagnostics/dst_export_check.csv";
  auto s = screen_export_outputs(out, check, {});
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(read_text(out / "handoff/dst/ready/exports__presentation.csv"),
            "variable,category,group,statistic,value\n"
            "sex,female,treated,proportion,***\n"
            "sex,female,treated,count,***\n"
            "sex,male,treated,count,30.0\n"
            "sex,male,treated,proportion,0.9375\n"
            "age,,treated,mean,3.0\n");
  EXPECT_EQ(read_text(out / "handoff/dst/ready/exports__manuscript.csv"),
            "variable,exposed,matched_unexposed,statistic,notes\n"
            "sex,***,40 (41.2%),n_pct,Matched 1:4\n"
            "age,1.44 (1.63),1.50 (1.70),mean_sd,\"n_non_missing exposed=***, matched_unexposed=97\"\n");
  EXPECT_EQ(read_text(out / "handoff/dst/ready/exports__plain.csv"), "year,mean_cost\n2019,2\n");
  EXPECT_EQ(read_text(out / "handoff/dst/review/exports__presentation.csv"),
            read_text(out / "exports/presentation.csv"));
  const std::string table = read_text(check);
  EXPECT_NE(table.find("exports/manuscript.csv,"), std::string::npos);
  EXPECT_NE(table.find("count-like column 'exposed' has small-cell values (<= 5) | count-like column 'notes' has "
                       "small-cell values (<= 5) | Masked ready copy written"),
            std::string::npos)
      << table;
}
