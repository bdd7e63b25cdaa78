// Runs that cannot corrupt each other, resume what the configuration built, stop cleanly on a
// signal, and bad input that is counted and named. Each case runs the real program on a small
// delivery of its own (with damaged copies) in a folder of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "support/run_program.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// 600 persons in every form, with damaged copies (dates that are no dates, repeated BEF rows).
const fs::path& small_delivery() {
  static const fs::path dir = e2e::written_delivery(
      "run_safety_delivery", "data",
      {"--persons", "600", "--formats", "sas7bdat,csv,parquet", "--damaged", "bad-dates,inconsistent", "--seed", "23"});
  return dir;
}

// A folder that sees the small delivery as "demo-data/", with the demo configuration changed by
// `edits` (each text replaced once) in "p.toml".
fs::path run_folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits = {}) {
  const fs::path dir = scratch_dir("run_safety_" + name);
  fs::create_directory_symlink(small_delivery(), dir / "demo-data");
  std::string config = read_text(E2E_DEMO_CONFIG);
  for (const auto& [from, to] : edits) {
    const auto at = config.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) config.replace(at, from.size(), to);
  }
  write_text(dir / "p.toml", config);
  return dir;
}

ProgramRun cli(const std::vector<std::string>& args, const fs::path& cwd) { return e2e::cli(args, cwd); }

StartedProgram start_cli(const std::vector<std::string>& args, const fs::path& cwd) {
  return start_program(E2E_VARNAK_CLI, args, cwd, {{"NO_COLOR", "1"}});
}

// Opens the FIFO for writing once the program has opened it for reading (it then waits there,
// inside the step reading that file); -1 after `timeout`.
int wait_for_reader(const fs::path& fifo, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// Waits until a thread of the program is blocked opening a FIFO (it waits there for a writer,
// inside the step reading that file); false after `timeout`.
bool wait_in_fifo_open(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      if (read_text(task.path() / "wchan") == "wait_for_partner") return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void write_all(int fd, const std::string& text) {
  ::fcntl(fd, F_SETFL, 0);  // blocking from here on
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Every file below `dir` whose name has a writer's temporary form.
std::vector<std::string> temporary_files(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

Json read_json(const fs::path& path) { return Json::parse(read_text(path)); }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The QC summary's value for (source, key), with its label; none when the row is missing.
std::optional<std::pair<double, std::string>> qc_value(const fs::path& output, const std::string& source,
                                                       const std::string& key) {
  std::optional<std::pair<double, std::string>> found;
  const std::string text = read_text(output / "diagnostics/qc_summary.csv");
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    const std::string head = source + "," + key + ",";
    if (line.rfind(head, 0) != 0) continue;
    const std::string rest = line.substr(head.size());
    const auto comma = rest.find(',');
    found = {std::stod(rest.substr(0, comma)), comma == std::string::npos ? "" : rest.substr(comma + 1)};
  }
  return found;
}

std::string host_name() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

}  // namespace

TEST(RunSafety, ASecondRunIntoTheSameTreeEndsAtOnceAndChangesNothing) {
  const fs::path dir = run_folder("concurrent", {{"demo-data/csv/public_population_counts.csv", "stats/counts.csv"}});
  fs::create_directories(dir / "stats");
  ASSERT_EQ(::mkfifo((dir / "stats/counts.csv").c_str(), 0600), 0);

  // The first run waits inside its population step, holding the tree.
  const StartedProgram first = start_cli({"prematch", "p.toml"}, dir);
  const int fifo = wait_for_reader(dir / "stats/counts.csv");
  ASSERT_GE(fifo, 0) << "the first run never read the reference counts";

  auto snapshot = [&] {
    auto tree = tree_snapshot(dir, dir / "demo-data");
    std::erase_if(tree, [](const auto& e) { return e.first.find("/.run_") != std::string::npos; });
    return tree;
  };
  const auto before = snapshot();
  for (const char* command : {"prematch", "run-all"}) {
    const ProgramRun second = cli({command, "p.toml"}, dir);
    EXPECT_EQ(second.status, 1) << command;
    EXPECT_EQ(second.out, "") << command;
    EXPECT_EQ(second.err, "Output folder demo-output is in use by another run (pid " + std::to_string(first.pid) +
                              ", host " + host_name() + "); lock file demo-output/.varnak.lock\n")
        << command;
    expect_tree_kept(before, snapshot());
  }

  write_all(fifo, read_text(small_delivery() / "csv/public_population_counts.csv"));
  ::close(fifo);
  const ProgramRun done = finish_program(first);
  ASSERT_EQ(done.status, 0) << done.err;
  const fs::path out = dir / "demo-output/prematch";
  EXPECT_EQ(read_json(out / "prematch_manifest.json")["status"], "completed");
  EXPECT_FALSE(e2e::cohort_persons(out).empty());  // the table opens whole in apache-arrow
  // The lock file is the run's own: never in the inventory.
  for (const auto& f : read_json(out / "run_manifest.json")["files"]) {
    EXPECT_EQ(f["path"].get<std::string>().find(".varnak.lock"), std::string::npos);
  }
}

TEST(RunSafety, AStopSignalDuringAStepFailsTheStageCleanly) {
  struct Case {
    int signal;
    const char* command;
  };
  for (const Case c : {Case{SIGTERM, "prematch"}, Case{SIGINT, "run-all"}}) {
    SCOPED_TRACE(c.command);
    // The reference counts are a FIFO (a register file may not be one): the population step
    // waits on it. Retries are allowed, and must not happen.
    const fs::path dir = run_folder(std::string("signal_") + c.command,
                                    {{"demo-data/csv/public_population_counts.csv", "stats/counts.csv"},
                                     {"prematch_max_retries = 0", "prematch_max_retries = 2"}});
    fs::create_directories(dir / "stats");
    ASSERT_EQ(::mkfifo((dir / "stats/counts.csv").c_str(), 0600), 0);
    const StartedProgram run = start_cli({c.command, "p.toml"}, dir);
    ASSERT_TRUE(wait_in_fifo_open(run.pid)) << "the run never reached the population step";
    // The signal arrives while the step waits; the open goes on waiting after the handler ran.
    ASSERT_EQ(::kill(run.pid, c.signal), 0);
    const int fifo = wait_for_reader(dir / "stats/counts.csv");
    ASSERT_GE(fifo, 0);
    ::close(fifo);  // the file then fails to read: the stage reports the signal, not that
    const ProgramRun done = finish_program(run);

    const std::string message = "interrupted by signal " + std::to_string(c.signal);
    EXPECT_EQ(done.status, 1) << done.err;
    EXPECT_NE(done.err.find("attempts=1 total_allowed_attempts=3"), std::string::npos) << done.err;
    EXPECT_NE(done.err.find("[external] " + message), std::string::npos) << done.err;
    const fs::path out = dir / "demo-output/prematch";
    const Json manifest = read_json(out / "prematch_manifest.json");
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["error"]["kind"], "external");
    EXPECT_EQ(manifest["error"]["message"], message);
    const std::string log = read_text(out / "orchestrator.log");
    EXPECT_EQ(count_of(log, "prematch:start"), 1u) << log;
    EXPECT_EQ(count_of(log, "prematch:failed kind=external"), 1u) << log;
    EXPECT_EQ(count_of(log, "prematch:stage-error attempts=1"), 1u) << log;
    EXPECT_TRUE(temporary_files(dir / "demo-output").empty());
    EXPECT_FALSE(fs::exists(dir / "demo-output/analysis"));  // run-all did not start the analysis
  }
}

TEST(RunSafety, TemporaryFilesOfAKilledRunAreGoneAfterTheNextRun) {
  const fs::path dir = run_folder("killed", {{"demo-data/csv/public_population_counts.csv", "stats/counts.csv"}});
  fs::create_directories(dir / "stats");
  ASSERT_EQ(::mkfifo((dir / "stats/counts.csv").c_str(), 0600), 0);
  const StartedProgram killed = start_cli({"prematch", "p.toml"}, dir);
  const int fifo = wait_for_reader(dir / "stats/counts.csv");
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  ::close(fifo);
  (void)finish_program(killed);

  // What its writers would have left, under its (now ended) process id.
  const fs::path out = dir / "demo-output/prematch";
  const std::string pid = std::to_string(killed.pid);
  const std::vector<fs::path> leftovers = {out / ("core/cohort_base.arrow.tmp." + pid + ".0"),
                                           out / ("core/.cohort_base.arrow.part.tmp." + pid + ".2"),
                                           out / ("diagnostics/qc_summary.csv.tmp." + pid + ".7")};
  for (const auto& p : leftovers) write_text(p, "half written");
  // A running process's temporary file is not touched.
  const fs::path alive = out / "core/other.csv.tmp.1.0";
  write_text(alive, "x");

  fs::remove(dir / "stats/counts.csv");
  fs::copy_file(small_delivery() / "csv/public_population_counts.csv", dir / "stats/counts.csv");
  const ProgramRun rerun = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(rerun.status, 0) << rerun.err;  // the killed run left no lock behind
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(alive));
  for (const auto& f : read_json(out / "run_manifest.json")["files"]) {
    EXPECT_EQ(f["path"].get<std::string>().find(".tmp."), std::string::npos) << f["path"];
  }
}

TEST(RunSafety, AChangedConfigurationRebuildsWhatReadsItAndEqualsAFreshRun) {
  const std::pair<std::string, std::string> change = {"elective_codes = [\"ALDA10\", \"ATA3\"]",
                                                      "elective_codes = [\"ALDA10\"]"};
  const fs::path dir = run_folder("changed");
  ASSERT_EQ(cli({"prematch", "p.toml"}, dir).status, 0);
  std::string config = read_text(dir / "p.toml");
  config.replace(config.find(change.first), change.first.size(), change.second);
  write_text(dir / "p.toml", config);
  const ProgramRun rerun = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  // The cohort base reads no LPR setting and is reused; the LPR tables are rebuilt, once said why.
  EXPECT_NE(rerun.err.find("Skipping cohort_base step via resume manifest."), std::string::npos) << rerun.err;
  EXPECT_EQ(count_of(rerun.err, "Running lpr step again: the configuration it reads changed since it completed."), 1u)
      << rerun.err;

  const fs::path fresh = run_folder("changed_fresh", {change});
  ASSERT_EQ(cli({"prematch", "p.toml"}, fresh).status, 0);
  std::size_t compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(fresh / "demo-output/prematch/core")) {
    if (!e.is_regular_file()) continue;
    const fs::path relative = fs::relative(e.path(), fresh / "demo-output/prematch");
    EXPECT_EQ(read_text(dir / "demo-output/prematch" / relative), read_text(e.path())) << relative;
    ++compared;
  }
  EXPECT_GE(compared, 4u);
}

TEST(RunSafety, TheAnalysisStageRunsAgainWhenTheHandOffChanged) {
  const fs::path dir = run_folder("handoff");
  ASSERT_EQ(cli({"run-all", "p.toml"}, dir).status, 0);
  const ProgramRun again = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("[analysis] resumed"), std::string::npos) << again.out;

  // The same bytes written anew: another table as far as either stage can tell.
  const fs::path table = dir / "demo-output/prematch/core/component_panel.arrow";
  const std::string bytes = read_text(table);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  fs::remove(table);
  write_text(table, bytes);
  const ProgramRun after = cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(after.status, 0) << after.err;
  // The prematch stage writes the table again (the file is not the one its run recorded), and
  // the analysis reads the new one.
  EXPECT_EQ(after.out.find("[prematch] resumed"), std::string::npos) << after.out;
  EXPECT_EQ(after.out.find("[analysis] resumed"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("[analysis] done"), std::string::npos) << after.out;
  const Json manifest = read_json(dir / "demo-output/analysis/analysis_manifest.json");
  // The hand-off tables, then the diagnostics the analysis takes over.
  EXPECT_EQ(manifest["analysis_inputs"].size(), 7u);
  EXPECT_EQ(manifest["analysis_inputs"][3]["path"], "core/component_panel.arrow");
  EXPECT_EQ(manifest["analysis_inputs"][4]["path"], "core/residence_periods.arrow");
  EXPECT_EQ(manifest["analysis_inputs"][5]["path"], "diagnostics/qc_summary.csv");
  EXPECT_EQ(manifest["analysis_inputs"][6]["path"], "diagnostics/cohort_diagnostics.csv");
}

TEST(BadInput, EachFaultIsCountedInTheQcTablesAndNamedOnce) {
  // Birth dates as text that is no date (Parquet), repeated persons (SAS), migration and death
  // dates that are no dates (SAS). (An AKM file that does not read fails the stage: see the
  // damaged-run tests.)
  const fs::path dir =
      run_folder("bad_input",
                 {{"demo-data/sas7bdat/BEF*.sas7bdat", "demo-data/damaged/bad-dates/parquet/BEF*.parquet"},
                  {"demo-data/sas7bdat/VNDS*.sas7bdat", "demo-data/damaged/bad-dates/sas7bdat/VNDS*.sas7bdat"},
                  {"demo-data/sas7bdat/DOD[0-9]*.sas7bdat", "demo-data/damaged/bad-dates/sas7bdat/DOD[0-9]*.sas7bdat"}});
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/prematch";

  // Every snapshot's implausible birth dates, and a warning naming each such file once.
  std::size_t snapshots = 0;
  for (const auto& e : fs::directory_iterator(small_delivery() / "damaged/bad-dates/parquet")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("BEF", 0) != 0) continue;
    ++snapshots;
    EXPECT_EQ(count_of(run.err, "BEF snapshot " + name + ": "), 1u) << name;
  }
  ASSERT_GT(snapshots, 0u);
  const std::string qc = read_text(out / "diagnostics/bef_snapshot_qc.csv");
  EXPECT_NE(qc.find("duplicate_person_rows,implausible_birth_date"), std::string::npos) << qc;
  const auto implausible = qc_value(out, "bef_snapshot", "implausible_birth_date");
  ASSERT_TRUE(implausible);
  EXPECT_GT(implausible->first, 0.0);

  // Migration dates that are no dates: counted, the file named once. (The damaged death rows of
  // this small delivery concern no cohort person; the death register has its key all the same.)
  const auto vnds_invalid = qc_value(out, "vnds", "invalid_date");
  ASSERT_TRUE(vnds_invalid);
  EXPECT_GT(vnds_invalid->first, 0.0);
  EXPECT_EQ(count_of(run.err, "VNDS file demo-data/damaged/bad-dates/sas7bdat/VNDS"), 1u) << run.err;
  EXPECT_TRUE(qc_value(out, "dod", "invalid_date"));
  EXPECT_EQ(qc_value(out, "akm", "status")->second, "ok");
}

TEST(BadInput, RepeatedPersonsInASnapshotAreCountedAndTheSnapshotNamed) {
  const fs::path dir =
      run_folder("repeated_persons",
                 {{"demo-data/sas7bdat/BEF*.sas7bdat", "demo-data/damaged/inconsistent/sas7bdat/BEF*.sas7bdat"}});
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/prematch";
  const std::string qc = read_text(out / "diagnostics/qc_summary.csv");
  std::size_t named = 0;
  for (const auto& e : fs::directory_iterator(small_delivery() / "damaged/inconsistent/sas7bdat")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("BEF", 0) != 0) continue;
    const std::size_t warnings = count_of(run.err, "BEF snapshot " + name + ": duplicate_person_rows=");
    EXPECT_LE(warnings, 1u) << name;
    named += warnings;
  }
  EXPECT_GT(named, 0u) << run.err;
  // One QC row per snapshot; as many with a count as snapshots were named.
  std::size_t rows = 0;
  std::size_t counted = 0;
  for (auto at = qc.find("\nbef_snapshot,duplicate_person_rows,"); at != std::string::npos;
       at = qc.find("\nbef_snapshot,duplicate_person_rows,", at + 1)) {
    ++rows;
    counted += qc.compare(at + 36, 4, "0.0,") != 0 ? 1 : 0;
  }
  EXPECT_GE(rows, named);
  EXPECT_EQ(counted, named) << qc;
}

TEST(BadInput, MisspeltKeysAndSectionsAreNamedOnceEachWithASuggestion) {
  const fs::path dir = run_folder("misspelt", {{"data_start_year = 2014", "data_strat_year = 2014"},
                                               {"[report]\noutput_dir", "[reprot]\noutput_dir"}});
  // run-all loads the file for both stages; each misspelling is named once in the run.
  const ProgramRun run = cli({"run-all", "p.toml", "--print-plan"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string config = read_text(dir / "p.toml");
  auto line_of = [&](const std::string& text) {
    return std::to_string(1 + std::count(config.begin(), config.begin() + static_cast<long>(config.find(text)), '\n'));
  };
  EXPECT_EQ(count_of(run.err, "p.toml:" + line_of("data_strat_year") +
                                  ": unknown configuration key `study.data_strat_year` is ignored; did you mean "
                                  "`data_start_year`?"),
            1u)
      << run.err;
  EXPECT_EQ(count_of(run.err, "p.toml:" + line_of("[reprot]") +
                                  ": unknown configuration section `reprot` is ignored; did you mean `report`?"),
            1u)
      << run.err;
  EXPECT_EQ(count_of(run.err, "unknown configuration"), 2u) << run.err;
}

namespace {

// Waits for a started program at most `limit`; a program still running then is killed, and its
// status is -2.
ProgramRun finish_within(const StartedProgram& started, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  while (::waitpid(started.pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(started.pid, SIGKILL);
      (void)finish_program(started);
      ProgramRun hung;
      hung.status = -2;
      return hung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ProgramRun run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = read_text(started.out_file);
  run.err = read_text(started.err_file);
  fs::remove(started.out_file);
  fs::remove(started.err_file);
  return run;
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

// Running out of memory is never a result: a failed allocation inside the Bayesian chain's first
// attempt (no smaller attempt stands in for it) or inside the release screening (its copies
// written) fails the analysis stage as out of memory, with status 1, a "failed" manifest and the
// reason logged, and leaves no release copy of the analysis; the next plain run does the stage
// afresh rather than resume.
TEST(RunSafety, OutOfMemoryFailsTheStage) {
  const fs::path dir = run_folder("out_of_memory");
  ASSERT_EQ(cli({"prematch", "p.toml"}, dir).status, 0);
  const fs::path out = dir / "demo-output/analysis";
  const fs::path release = dir / "demo-output/handoff/dst";
  const std::size_t prematch_copies = files_in(release / "ready/prematch");
  ASSERT_GT(prematch_copies, 0u);
  const std::string reason = "In-process analysis failed: out of memory (std::bad_alloc)";
  for (const char* point : {"mtp_subject_proposals", "release_screening"}) {
    SCOPED_TRACE(point);
    // The attempt's failure lines of "orchestrator.log", which every run appends to.
    const auto failure_lines = [&] {
      std::vector<std::string> lines;
      std::istringstream log(fs::exists(out / "orchestrator.log") ? read_text(out / "orchestrator.log") : "");
      for (std::string line; std::getline(log, line);) {
        if (line.find("] analysis:failed ") != std::string::npos) lines.push_back(line);
      }
      return lines;
    };
    const std::size_t failed_before = failure_lines().size();
    // The stage runs afresh: the case before left a completed one.
    const ProgramRun run = run_program(E2E_VARNAK_CLI, {"analyze", "p.toml", "--no-resume-stages"}, dir,
                                       {{"NO_COLOR", "1"}, {"VARNAK_TEST_HOOK_BAD_ALLOC", point}});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "[analysis] start\n");
    EXPECT_NE(run.err.find("ERROR " + reason + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("[internal] " + reason + "\n")) << run.err;
    const Json manifest = read_json(out / "analysis_manifest.json");
    EXPECT_EQ(manifest["status"], "failed");
    EXPECT_EQ(manifest["error"]["kind"], "internal");
    EXPECT_EQ(manifest["error"]["message"], reason);
    const auto failed = failure_lines();
    ASSERT_EQ(failed.size(), failed_before + 1);
    EXPECT_NE(failed.back().find("analysis:failed kind=internal duration_ms="), std::string::npos) << failed.back();
    EXPECT_TRUE(failed.back().ends_with(" error=" + reason)) << failed.back();
    EXPECT_EQ(files_in(release / "ready/analysis") + files_in(release / "review/analysis"), 0u);
    EXPECT_EQ(files_in(release / "ready/prematch"), prematch_copies);
    if (std::string_view(point) == "mtp_subject_proposals") {
      // No smaller attempt ran in its place, and no table of one stands.
      EXPECT_EQ(run.err.find("Bayesian two-part attempt"), std::string::npos) << run.err;
      EXPECT_FALSE(fs::exists(out / "diagnostics/model_mtp_summary.csv"));
    }

    const ProgramRun rerun = cli({"analyze", "p.toml"}, dir);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("[analysis] done"), std::string::npos) << rerun.out;
    EXPECT_EQ(read_json(out / "analysis_manifest.json")["status"], "completed");
    EXPECT_GT(files_in(release / "ready/analysis"), 0u);
  }
}

// A SAS catalog listing that does not read is named in the run's log, once, with why, and passed
// over: one that is not UTF-8, and one that is a FIFO, which is not opened (a FIFO without a
// writer would hold the run in its open).
TEST(BadInput, ACatalogListingThatDoesNotReadIsNamedInTheLog) {
  const fs::path dir = run_folder("catalog_listings");
  write_text(dir / "latin1.txt", "E:/rawdata/BEF\xF8.sas7bdat\n");
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  const std::string listings = (dir / "latin1.txt").string() + ";" + (dir / "fifo.txt").string();
  const StartedProgram started = start_program(E2E_VARNAK_CLI, {"run-all", "p.toml"}, dir,
                                               {{"NO_COLOR", "1"}, {"VARNAK_CATALOG_FILES", listings}});
  const ProgramRun run = finish_within(started, std::chrono::seconds(600));
  ASSERT_NE(run.status, -2) << "the run hung";
  ASSERT_EQ(run.status, 0) << run.err;
  const auto named = [&](const fs::path& listing, const std::string& why) {
    return count_of(run.err, " WARN SAS catalog listing " + listing.string() + " not read: " + why +
                                 "; the register files it lists are not placed through it\n");
  };
  EXPECT_EQ(named(dir / "latin1.txt", "not UTF-8 text (a byte that is no UTF-8 at offset 14)"), 1u) << run.err;
  EXPECT_EQ(named(dir / "fifo.txt", "not a regular file but a FIFO"), 1u) << run.err;
}
