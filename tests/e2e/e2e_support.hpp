#pragma once
// Shared by the end-to-end test files of one test program: the synthetic delivery (3,000 persons
// in every form, seed 17), written once per program run, and one prematch run of the demo
// configuration on it, made the first time a test asks for it. Tests that change outputs (resume,
// re-runs, failures) work in folders of their own instead of the shared run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/csv/csv.hpp"
#include "support/run_program.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// `text` with the first `from` replaced by `to`; a `from` it lacks fails the test.
inline void replace_once(std::string& text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The demo configuration with each `from` replaced once by its `to`.
inline std::string demo_config_with(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text = read_text(E2E_DEMO_CONFIG);
  for (const auto& [from, to] : edits) replace_once(text, from, to);
  return text;
}

// The demo configuration reading the CSV register forms wherever it reads a register that has one
// (BEF, LPR and the population files have none).
inline std::string demo_config_with_csv_registers() {
  std::vector<std::pair<std::string, std::string>> edits;
  for (const char* reg : {"VNDS*", "DOD[0-9]*", "AKM*", "UDDF*", "MFR*", "LMDB*"}) {
    edits.emplace_back(std::string("source_path = \"demo-data/sas7bdat/") + reg + ".sas7bdat\"",
                       std::string("source_format = \"csv\"\nsource_path = \"demo-data/csv/") + reg + ".csv\"");
  }
  edits.emplace_back("source_path = \"demo-data/sas7bdat/INDBERETNINGMEDPRIS*.sas7bdat\"",
                     "source_format = \"csv\"\nsource_path = \"demo-data/csv/INDBERETNINGMEDPRIS.csv\"");
  edits.emplace_back("lookup_path = \"demo-data/sas7bdat/LAEGEMIDDEL.sas7bdat\"",
                     "lookup_path = \"demo-data/csv/LAEGEMIDDEL.csv\"");
  edits.emplace_back("sssy_path = \"demo-data/sas7bdat/SSSY*.sas7bdat\"",
                     "source_format = \"csv\"\nsssy_path = \"demo-data/csv/SSSY*.csv\"");
  edits.emplace_back("sysi_path = \"demo-data/sas7bdat/SYSI*.sas7bdat\"", "sysi_path = \"demo-data/csv/SYSI*.csv\"");
  edits.emplace_back("ssko_path = \"demo-data/sas7bdat/SSKO*.sas7bdat\"", "ssko_path = \"demo-data/csv/SSKO*.csv\"");
  return demo_config_with(edits);
}

// A delivery the generator writes, with `options`, into a scratch folder of its own as `out`; the
// delivery's folder. A failure fails the test that asked for it.
inline fs::path written_delivery(const std::string& name, const std::string& out,
                                 const std::vector<std::string>& options) {
  const fs::path d = scratch_dir(name);
  std::vector<std::string> args{"--out", out};
  args.insert(args.end(), options.begin(), options.end());
  args.emplace_back("--quiet");
  const ProgramRun generated = run_program(E2E_SYNTH_REGISTERS, args, d);
  if (generated.status != 0) ADD_FAILURE() << name << ": delivery not written: " << generated.err;
  return d / out;
}

// The folder holding "demo-data/" (the delivery), as config/demo.toml expects it relative to the
// folder the program runs in.
inline const fs::path& run_dir() {
  static const fs::path dir =
      written_delivery("run", "demo-data", {"--persons", "3000", "--formats", "sas7bdat,csv,parquet", "--seed", "17"})
          .parent_path();
  return dir;
}

// The generator's manifest.json: every file written, with its register, form and rows.
inline const Json& delivery_manifest() {
  static const Json manifest = Json::parse(read_text(run_dir() / "demo-data/manifest.json"));
  return manifest;
}

inline std::vector<Json> files(const std::string& form) {
  std::vector<Json> out;
  for (const auto& e : delivery_manifest()["files"]) {
    if (e["form"] == form) out.push_back(e);
  }
  return out;
}

inline fs::path data(const std::string& relative) { return run_dir() / "demo-data" / relative; }

// varnak_cli with `args`, run in `cwd` without colour.
inline ProgramRun cli(const std::vector<std::string>& args, const fs::path& cwd) {
  return run_program(E2E_VARNAK_CLI, args, cwd, {{"NO_COLOR", "1"}});
}

// What a run in `dir` may change: everything but the delivery ("demo-data/") and the files that
// hold the program's standard streams.
inline std::map<std::string, std::string> folder_snapshot(const fs::path& dir) {
  auto tree = tree_snapshot(dir, dir / "demo-data");
  std::erase_if(tree, [](const auto& e) { return e.first.find("/.run_") != std::string::npos; });
  return tree;
}

// A fresh folder that sees the delivery (by default the shared one) as "demo-data/", for runs of
// their own.
inline fs::path folder_with_delivery(const std::string& name, const fs::path& delivery = run_dir() / "demo-data") {
  fs::path dir = scratch_dir(name);
  fs::create_directory_symlink(delivery, dir / "demo-data");
  return dir;
}

// The folder of a delivery of 3,000 persons in SAS7BDAT form, 2014-2021, seed 6006, written once
// per program run: the release audit of its tables asks the solver questions that once took it
// minutes and then aborted the process.
inline const fs::path& seed_6006_delivery() {
  static const fs::path delivery =
      written_delivery("delivery_6006", "demo-data",
                       {"--persons", "3000", "--seed", "6006", "--years", "2014-2021", "--formats", "sas7bdat"});
  return delivery;
}

// varnak_cli with our `typst` first on the PATH, as scripts/demo.sh runs it.
inline ProgramRun cli_with_typst(const std::vector<std::string>& args, const fs::path& cwd) {
  const char* path = std::getenv("PATH");
  return run_program(E2E_VARNAK_CLI, args, cwd,
                     {{"NO_COLOR", "1"},
                      {"PATH", std::string(VARNAK_SOURCE_DIR) + "/tools/typst:" + (path ? path : "/usr/bin:/bin")}});
}

// run-all in `dir` of the demo configuration as scripts/demo.sh joins it (config/demo.toml and
// config/demo_plots.toml, as "demo_run.toml"), each of `edits` replaced once; the Typst template is
// copied beside the delivery, since the plot settings name it relative to the folder the program
// runs in.
inline ProgramRun run_all_as_the_demo(const fs::path& dir,
                                      const std::vector<std::pair<std::string, std::string>>& edits = {}) {
  fs::create_directories(dir / "config/typst");
  fs::copy_file(fs::path(VARNAK_SOURCE_DIR) / "config/typst/descriptive_plots.typ",
                dir / "config/typst/descriptive_plots.typ", fs::copy_options::overwrite_existing);
  std::string config =
      read_text(E2E_DEMO_CONFIG) + "\n" + read_text(fs::path(VARNAK_SOURCE_DIR) / "config/demo_plots.toml");
  for (const auto& [from, to] : edits) replace_once(config, from, to);
  write_text(dir / "demo_run.toml", config);
  return cli_with_typst({"run-all", "demo_run.toml"}, dir);
}

// The release audit reads a run's own tables as margins of its crosses, and every relation it adds
// holds on their numbers: no table of `output` (a run-all's output folder) goes to review because
// its figures do not fit the others, and the run (standard error `err`) does not warn that the
// audit's model does not fit its figures.
inline void expect_the_audits_model_fits(const std::string& name, const fs::path& output, const std::string& err) {
  for (const char* stage : {"prematch", "analysis"}) {
    const fs::path check = output / stage / "diagnostics/dst_export_check.csv";
    ASSERT_TRUE(fs::exists(check)) << name << ": " << check;
    const std::string text = read_text(check);
    EXPECT_EQ(text.find("do not fit"), std::string::npos) << name << ", " << stage << ":\n" << text;
  }
  EXPECT_EQ(err.find("model does not fit the run's figures"), std::string::npos) << name << ":\n" << err;
}

// One run-all of the demo configuration (as scripts/demo.sh joins it) on the seed-6006 delivery,
// made once per program run and shared by the tests that read its outputs: its small matched groups
// are where the release's routes through few children live.
struct SharedRun {
  fs::path dir;
  ProgramRun run;
};
inline const SharedRun& seed_6006_demo_run() {
  static const SharedRun shared = [] {
    const fs::path dir = folder_with_delivery("seed_6006_demo", seed_6006_delivery());
    return SharedRun{dir, run_all_as_the_demo(dir)};
  }();
  return shared;
}

// The output folder of one `prematch config/demo.toml` run on the delivery, shared by the tests
// that only read its outputs. Made once; a failed run fails every test that asks for it.
inline const fs::path& shared_prematch_output() {
  static const fs::path out = [] {
    const fs::path dir = folder_with_delivery("shared_prematch");
    const ProgramRun run = cli({"prematch", E2E_DEMO_CONFIG}, dir);
    if (run.status != 0) ADD_FAILURE() << "shared prematch run failed:\n" << run.err;
    return dir / "demo-output/prematch";
  }();
  return out;
}

// One run-all of the demo configuration (as "p.toml") on the shared delivery, made once and shared
// by the tests that only read its outputs and by the cases that end equal to a clean run. A failed
// run fails every test that asks for it.
inline const SharedRun& shared_run_all() {
  static const SharedRun shared = [] {
    const fs::path dir = folder_with_delivery("shared_run_all");
    write_text(dir / "p.toml", read_text(E2E_DEMO_CONFIG));
    SharedRun made{dir, cli({"run-all", "p.toml"}, dir)};
    if (made.run.status != 0) ADD_FAILURE() << "clean run-all failed:\n" << made.run.err;
    return made;
  }();
  return shared;
}
inline const fs::path& shared_run_all_output() {
  static const fs::path out = shared_run_all().dir / "demo-output";
  return out;
}

// `sql` over a Parquet file `from` (as "{from}") written to `to`, with DuckDB.
struct ParquetCopy {
  fs::path from;
  fs::path to;
  std::string sql;
};
// Every copy, with one start of DuckDB.
inline void write_parquet_copies(const std::vector<ParquetCopy>& copies) {
  if (copies.empty()) return;
  std::string cmd =
      "node " + shell_quote(std::string(VARNAK_SOURCE_DIR) + "/src/cohort_builder_ingest/tests/duckdb_parquet.mjs");
  for (const auto& c : copies) {
    const std::string sql = replaced(c.sql, "{from}", "read_parquet('" + c.from.string() + "')");
    cmd += " " + shell_quote(c.to.string()) + " " + shell_quote(sql);
  }
  const ShellRun ran = run_shell(cmd + " 2>&1");
  ASSERT_EQ(ran.status, 0) << ran.out;
}

// A varnak_cli process started in `cwd` without colour (and with `env` set): its standard output
// discarded, its standard error to be read at `stderr_fd`. The caller closes the descriptor and waits for
// `pid`. pid -1 when the process could not be started.
struct StartedCli {
  pid_t pid = -1;
  int stderr_fd = -1;
};

inline StartedCli start_cli(const std::vector<std::string>& args, const fs::path& cwd,
                            const std::vector<std::pair<std::string, std::string>>& env = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::setenv("NO_COLOR", "1", 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    ::dup2(fds[1], 2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    std::vector<std::string> copies = args;
    std::string program = E2E_VARNAK_CLI;
    std::vector<char*> argv{program.data()};
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// A run of varnak_cli that was acted on while it ran: its wait status, its standard error, and
// whether the action was taken.
struct ActedRun {
  int status = 0;
  std::string err;
  bool acted = false;
};

// Starts varnak_cli in `cwd` (with `env`), calls `act(pid)` once as soon as its standard error
// shows `marker`, and waits for it to end.
template <class Act>
ActedRun run_acting_on_log(const std::vector<std::string>& args, const fs::path& cwd, const std::string& marker,
                           Act act, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  ActedRun run;
  const StartedCli child = start_cli(args, cwd, env);
  if (child.pid < 0) return run;
  char buf[4096];
  while (true) {
    const ssize_t got = ::read(child.stderr_fd, buf, sizeof buf);
    if (got <= 0) break;
    run.err.append(buf, static_cast<std::size_t>(got));
    if (!run.acted && run.err.find(marker) != std::string::npos) {
      act(child.pid);
      run.acted = true;
    }
  }
  ::close(child.stderr_fd);
  ::waitpid(child.pid, &run.status, 0);
  return run;
}

// Starts varnak_cli in `cwd` and kills it with SIGKILL as soon as its standard error shows
// `marker`. True when the kill ended it, false when it ended before showing the marker.
inline bool kill_when_logged(const std::vector<std::string>& args, const fs::path& cwd, const std::string& marker) {
  const ActedRun run = run_acting_on_log(args, cwd, marker, [](pid_t pid) { ::kill(pid, SIGKILL); });
  return run.acted && WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL;
}

// The columns of a table dumped by the Arrow interop tool, by name, over all batches.
inline std::map<std::string, std::vector<Json>> columns_of(const Json& dump) {
  std::map<std::string, std::vector<Json>> out;
  for (const auto& batch : dump["batches"]) {
    for (std::size_t c = 0; c < dump["schema"].size(); ++c) {
      auto& column = out[dump["schema"][c]["name"].get<std::string>()];
      for (const auto& v : batch["columns"][c]["values"]) column.push_back(v);
    }
  }
  return out;
}

// One column of an Arrow IPC file as apache-arrow reads it, each value as text (a number as JSON
// writes it), a null as "".
inline std::vector<std::string> column_texts(const fs::path& file, const std::string& column) {
  const ProgramRun read = run_program(
      "node",
      {std::string(VARNAK_SOURCE_DIR) + "/tests/e2e/lpr_column_text.mjs", E2E_NODE_TOOLS, file.string(), column},
      file.parent_path());
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::string> out;
  if (read.status != 0) return out;
  for (const auto& v : Json::parse(read.out)) {
    out.push_back(v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// The persons of a run's "core/cohort_base.arrow", read with apache-arrow.
inline std::set<std::string> cohort_persons(const fs::path& output) {
  const auto ids = column_texts(output / "core/cohort_base.arrow", "person_id");
  return std::set<std::string>(ids.begin(), ids.end());
}

// Calls on_row(columns by name, record) for every record of the delivery's CSV files whose names
// start with prefix.
template <class OnRow>
void each_csv_row(const std::string& prefix, OnRow on_row) {
  for (const auto& entry : fs::directory_iterator(data("csv"))) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto source = platform::csv::FileSource::open(entry.path());
    ASSERT_TRUE(source) << name;
    platform::csv::RecordReader reader(*source);
    platform::csv::Record header;
    platform::csv::Record record;
    ASSERT_TRUE(reader.next(header).value_or(false)) << name;
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < header.size(); ++i) column[std::string(header[i])] = i;
    while (reader.next(record).value_or(false)) on_row(column, record);
  }
}

// The records of a comma-separated table, each as a map from header to field.
inline std::vector<std::map<std::string, std::string>> csv_table(const fs::path& path) {
  std::vector<std::map<std::string, std::string>> out;
  auto source = platform::csv::FileSource::open(path);
  EXPECT_TRUE(source) << path;
  if (!source) return out;
  platform::csv::RecordReader reader(*source);
  platform::csv::Record header;
  platform::csv::Record record;
  if (!reader.next(header).value_or(false)) return out;
  while (reader.next(record).value_or(false)) {
    auto& row = out.emplace_back();
    for (std::size_t i = 0; i < header.size() && i < record.size(); ++i) row[std::string(header[i])] = record[i];
  }
  return out;
}

// The CSV file with its column `name` rewritten: each record's field replaced by edit(record,
// field) (records counted from 0 after the header), or without `edit` the column dropped from the
// header and every record. Fields are written back quoted where they must be.
inline void rewrite_csv_column(const fs::path& file, const std::string& name,
                               const std::function<std::string(std::size_t, std::string_view)>& edit = {}) {
  std::string out;
  std::optional<std::size_t> column;
  const auto field = [](std::string_view f) {
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(f);
    std::string quoted = "\"";
    for (char c : f) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
  };
  auto source = platform::csv::FileSource::open(file);
  ASSERT_TRUE(source) << file;
  platform::csv::RecordReader reader(*source);
  platform::csv::Record record;
  for (std::size_t row = 0; reader.next(record).value_or(false); ++row) {
    if (!column) {
      for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == name) column = i;
      }
      ASSERT_TRUE(column) << name << " not in " << file;
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < record.size(); ++i) {
      if (i != *column) {
        kept.push_back(field(record[i]));
      } else if (edit) {
        kept.push_back(field(row == 0 ? std::string(record[i]) : edit(row - 1, record[i])));
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "" : ",") + kept[i];
    out += "\n";
  }
  write_text(file, out);
}

// The CSV file without its column `name` (header and every record).
inline void drop_csv_column(const fs::path& file, const std::string& name) { rewrite_csv_column(file, name); }

}  // namespace e2e
