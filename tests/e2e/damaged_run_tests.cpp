// Damaged input and half-finished runs are errors, never a success with wrong or stale tables: a
// damaged SAS7BDAT file, a covariate register that does not read, an unfinished prematch folder
// read by the analysis, outputs of a switched-off feature, same-size edits of recorded outputs, a
// FIFO among the register files and a killed cohort-base build. Each rerun that must succeed is
// compared with a clean run of the same configuration (scripts/compare_runs.sh).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "platform/files/files.hpp"
#include "sas7bdat/reader.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Edits = std::vector<std::pair<std::string, std::string>>;

// 600 persons in every form, with blank-identifier, truncated and id-less copies under "damaged/".
const fs::path& delivery() {
  static const fs::path dir =
      e2e::written_delivery("damaged_run_delivery", "data",
                            {"--persons", "600", "--formats", "sas7bdat,csv,parquet", "--damaged",
                             "blank-ids,truncated,missing-columns", "--seed", "41"});
  return dir;
}

Json read_json(const fs::path& path) { return Json::parse(read_text(path)); }

const Json& manifest() {
  static const Json m = Json::parse(read_text(delivery() / "manifest.json"));
  return m;
}

// The delivery's entry of `relative` ("sas7bdat/BEF20191231.sas7bdat").
Json entry_of(const std::string& relative) {
  for (const auto& e : manifest()["files"]) {
    if (e["path"].get<std::string>().ends_with(relative)) return e;
  }
  ADD_FAILURE() << relative << " not in the delivery";
  return Json::object();
}

// A folder of its own with "demo-data/" mirroring the delivery file by file (links), the files
// `own` (relative to the delivery) copied so that a case may damage them, and "p.toml": the demo
// configuration with `edits`.
fs::path case_folder(const std::string& name, const Edits& edits = {}, const std::vector<std::string>& own = {}) {
  const fs::path dir = scratch_dir("damaged_run_" + name);
  for (auto it = fs::recursive_directory_iterator(delivery()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = fs::relative(it->path(), delivery());
    const fs::path target = dir / "demo-data" / relative;
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (std::find(own.begin(), own.end(), relative.generic_string()) != own.end()) {
      fs::copy_file(it->path(), target);
    } else {
      fs::create_symlink(it->path(), target);
    }
  }
  write_text(dir / "p.toml", demo_config_with(edits));
  return dir;
}

// Moves the outputs aside, runs `args` afresh and compares the trees (or only their `folders`);
// `dir` then holds the clean run's outputs.
void expect_same_as_clean_run(const fs::path& dir, const std::vector<std::string>& args, const std::string& what,
                              const std::vector<std::string>& folders = {""}) {
  fs::rename(dir / "demo-output", dir / "used-output");
  const ProgramRun clean = cli(args, dir);
  ASSERT_EQ(clean.status, 0) << what << "\n" << clean.err;
  for (const std::string& folder : folders) {
    const ProgramRun compared = run_program(
        "bash",
        {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh", (dir / "used-output" / folder).string(),
         (dir / "demo-output" / folder).string()},
        dir);
    EXPECT_EQ(compared.status, 0) << what << " " << folder << "\n" << compared.out << compared.err;
  }
  fs::remove_all(dir / "used-output");
}

// Every regular file below `dir` whose name contains `part`.
std::vector<std::string> files_named(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().filename().string().find(part) != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// The same bytes with one byte in the middle changed, written back over the file at a later time.
void edit_keeping_size(const fs::path& file) {
  std::string bytes = read_text(file);
  ASSERT_FALSE(bytes.empty()) << file;
  char& c = bytes[bytes.size() / 2];
  c = static_cast<char>(c == 'x' ? 'y' : 'x');
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(),
                                                                            static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(fs::file_size(file), bytes.size());
}

// Opens the FIFO for writing once the program has opened it for reading; -1 after two minutes.
int wait_for_reader(const fs::path& fifo) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

TEST(DamagedRun, ADamagedSasFileFailsNamingTheFileAndTheRowCounts) {
  // The largest BEF snapshot of each compression, one page in its middle overwritten with zeros
  // (the size kept): the rows of that page are gone, and the read says so.
  for (const std::string compression : {"rle", "none"}) {
    SCOPED_TRACE(compression);
    std::string relative;
    std::int64_t rows = 0;
    for (const auto& e : manifest()["files"]) {
      const std::string path = e["path"];
      if (e["form"] != "sas7bdat" || path.find("damaged/") != std::string::npos ||
          path.find("BEF") == std::string::npos || e.value("compression", "") != compression) {
        continue;
      }
      if (e["rows"].get<std::int64_t>() > rows) {
        rows = e["rows"].get<std::int64_t>();
        relative = path;
      }
    }
    ASSERT_FALSE(relative.empty()) << "no BEF file with compression " << compression;
    const fs::path dir = case_folder("sas_" + compression, {}, {relative});
    const fs::path file = dir / "demo-data" / relative;
    auto reader = sas7bdat::SasReader::open(file);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const auto& header = reader->metadata().header;
    ASSERT_GE(header.page_count, 3u);
    const std::uint64_t at = header.header_size + header.page_count / 2 * header.page_size;
    std::fstream(file, std::ios::binary | std::ios::in | std::ios::out)
        .seekp(static_cast<std::streamoff>(at))
        .write(std::string(4096, '\0').data(), 4096);

    const ProgramRun run = cli({"prematch", "p.toml"}, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(fs::path(relative).filename().string()));
    EXPECT_THAT(run.err, HasSubstr("expected " + std::to_string(rows) + " rows in file, found "));
    EXPECT_EQ(read_json(dir / "demo-output/prematch/prematch_manifest.json")["status"], "failed");
  }
}

TEST(DamagedRun, ACovariateRegisterThatDoesNotReadFailsThePrematch) {
  const fs::path dir = case_folder("akm_truncated", {{"source_path = \"demo-data/sas7bdat/AKM*.sas7bdat\"",
                                                      "source_path = \"demo-data/damaged/truncated/sas7bdat/AKM*.sas7bdat\""}});
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("failed to read AKM baseline covariates: demo-data/damaged/truncated/sas7bdat/AKM"));
  EXPECT_FALSE(fs::exists(dir / "demo-output/prematch/core/cohort_analysis.arrow"));
}

// A register file without its person column, or cut short, fails the stage naming the file, in
// each reader and form: the population tables ("missing required column: CPR" among them), BEF,
// the migrations, LPR2 and the LPR3 pairs, the primary sector and the covariates.
TEST(DamagedRun, EveryRegisterReadErrorNamesTheFile) {
  struct Case {
    const char* configured;   // the demo configuration's pattern, replaced
    std::string damaged;      // by this one (relative to "demo-data/damaged/")
    std::string named;        // what standard error must hold
    std::string format = {};  // the register's source_format for another form than SAS7BDAT
  };
  const std::string failed = "Prematch pipeline failed: ";
  const std::vector<Case> cases = {
      {"POPULATION1.sas7bdat", "missing-columns/sas7bdat/POPULATION1.sas7bdat",
       failed + "failed to read population files: demo-data/damaged/missing-columns/sas7bdat/POPULATION1.sas7bdat: "
                "missing required column: CPR\n"},
      {"POPULATION1.sas7bdat", "missing-columns/parquet/POPULATION1.parquet",
       failed + "failed to read population files: demo-data/damaged/missing-columns/parquet/POPULATION1.parquet: "
                "missing required column: CPR\n"},
      {"BEF*.sas7bdat", "missing-columns/parquet/BEF*.parquet",
       failed + "failed to read BEF Parquet: demo-data/damaged/missing-columns/parquet/BEF"},
      {"VNDS*.sas7bdat", "truncated/sas7bdat/VNDS*.sas7bdat",
       failed + "failed to read VNDS SAS7BDAT: sas7bdat error at demo-data/damaged/truncated/sas7bdat/VNDS"},
      {"LPR_ADM*.sas7bdat", "truncated/sas7bdat/LPR_ADM*.sas7bdat",
       failed + "failed to read LPR SAS7BDAT: sas7bdat error at demo-data/damaged/truncated/sas7bdat/LPR_ADM"},
      {"KONTAKTER_*.sas7bdat", "missing-columns/sas7bdat/KONTAKTER_*.sas7bdat",
       failed + "failed to read LPR SAS7BDAT: demo-data/damaged/missing-columns/sas7bdat/KONTAKTER_"},
      {"SSSY*.sas7bdat", "missing-columns/sas7bdat/SSSY*.sas7bdat",
       failed + "failed to read primary sector: demo-data/damaged/missing-columns/sas7bdat/SSSY"},
      {"UDDF*.sas7bdat", "missing-columns/parquet/UDDF*.parquet",
       failed + "failed to read UDDF baseline covariates: demo-data/damaged/missing-columns/parquet/UDDF", "parquet"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.damaged);
    const std::string from = std::string("\"demo-data/sas7bdat/") + c.configured + "\"";
    std::string to = "\"demo-data/damaged/" + c.damaged + "\"";
    Edits edits = {{from, to}};
    if (!c.format.empty())
      edits = {{"source_path = " + from, "source_format = \"" + c.format + "\"\nsource_path = " + to}};
    const fs::path dir = case_folder("named_" + std::to_string(i), edits);
    const ProgramRun run = cli({"prematch", "p.toml"}, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.named));
  }
}

// The reference population counts (population_files.public_stats_csv) with a byte that is no
// UTF-8: the stage fails naming the file, like any register.
TEST(DamagedRun, AReferenceCountsFileThatDoesNotReadIsNamed) {
  const std::string counts = "csv/public_population_counts.csv";
  const fs::path dir = case_folder("public_counts", {}, {counts});
  const fs::path file = dir / "demo-data" / counts;
  std::string text = read_text(file);
  const auto second_line = text.find('\n') + 1;
  ASSERT_GT(second_line, 1u);
  text.insert(second_line, "\xff");
  write_text(file, text);
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Prematch pipeline failed: failed to read demo-data/" + counts +
                                 ": CSV parse error: record 1 (line 2, "));
  EXPECT_THAT(run.err, HasSubstr("invalid utf-8"));
}

TEST(DamagedRun, RowsWithABlankPersonNumberAreCountedNamingEachFile) {
  const fs::path dir =
      case_folder("blank_ids", {{"source_path = \"demo-data/sas7bdat/BEF*.sas7bdat\"",
                                 "source_path = \"demo-data/damaged/blank-ids/sas7bdat/BEF*.sas7bdat\""},
                                {"source_path = \"demo-data/sas7bdat/LMDB*.sas7bdat\"",
                                 "source_path = \"demo-data/damaged/blank-ids/sas7bdat/LMDB*.sas7bdat\""},
                                {"source_path = \"demo-data/sas7bdat/VNDS*.sas7bdat\"",
                                 "source_path = \"demo-data/damaged/blank-ids/sas7bdat/VNDS*.sas7bdat\""},
                                {"source_path = \"demo-data/sas7bdat/MFR*.sas7bdat\"",
                                 "source_path = \"demo-data/damaged/blank-ids/sas7bdat/MFR*.sas7bdat\""},
                                {"\"demo-data/sas7bdat/LPR_ADM*.sas7bdat\"",
                                 "\"demo-data/damaged/blank-ids/sas7bdat/LPR_ADM*.sas7bdat\""}});
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/prematch";
  // The generator blanks every ninth row (rows 4, 13, 22, ... of each file).
  const auto blanked = [](std::int64_t rows) { return rows > 4 ? (rows - 5) / 9 + 1 : 0; };
  const auto snapshots = csv_table(out / "diagnostics/bef_snapshot_qc.csv");
  ASSERT_FALSE(snapshots.empty());
  for (const auto& row : snapshots) {
    const Json e = entry_of("blank-ids/sas7bdat/" + row.at("filename"));
    EXPECT_EQ(row.at("missing_pnr"), std::to_string(blanked(e["rows"].get<std::int64_t>()))) << row.at("filename");
    EXPECT_THAT(run.err, HasSubstr(row.at("filename") + ": " + std::to_string(blanked(e["rows"].get<std::int64_t>())) +
                                   " row(s) dropped for a blank person number (missing_pnr)"));
  }
  std::string lmdb_missing;
  for (const auto& row : csv_table(out / "diagnostics/qc_summary.csv")) {
    if (row.at("source") == "lmdb" && row.at("key") == "missing_person") lmdb_missing = row.at("value");
  }
  EXPECT_NE(lmdb_missing, "");
  EXPECT_NE(lmdb_missing, "0.0");
  EXPECT_THAT(run.err, HasSubstr("row(s) dropped for a blank person number (missing_person)"));
  // The migrations, the births and the LPR2 admissions count theirs per file read, as many as the
  // file's blanked rows, before any filter; each file is named once.
  std::map<std::string, int> files_counted;
  for (const auto& row : csv_table(out / "diagnostics/qc_summary.csv")) {
    if (row.at("key") != "missing_person" || row.at("label").empty()) continue;
    const std::string& file = row.at("label");
    const std::int64_t rows = entry_of(file.substr(std::string("demo-data/damaged/").size()))["rows"].get<std::int64_t>();
    EXPECT_EQ(row.at("value"), std::to_string(blanked(rows)) + ".0") << file;
    const std::string warning = file + ": " + std::to_string(blanked(rows)) +
                                " row(s) dropped for a blank person number (missing_person)";
    EXPECT_NE(run.err.find(warning), std::string::npos) << warning;
    EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << warning;
    ++files_counted[row.at("source")];
  }
  for (const char* source : {"lmdb", "vnds", "mfr", "lpr"}) EXPECT_GT(files_counted[source], 0) << source;
}

// A register pattern that names only files of another form than its source_format would read
// as nothing (no migrations, no deaths): the stage is refused before any step writes, naming the
// key and the files' form and, where one reads them, the setting to use.
TEST(DamagedRun, APatternOfFilesOfAnotherFormThanItsSettingIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string from;
    std::string to;
    std::string named;
  };
  const std::string refused = "Prematch pipeline failed: invalid path for ";
  const std::vector<Case> cases = {
      {"demo-data/sas7bdat/VNDS*.sas7bdat", "demo-data/csv/VNDS*.csv",
       refused + "cohort.vnds.source_path: no matching files for configured='demo-data/csv/VNDS*.csv'"},
      {"demo-data/sas7bdat/DOD[0-9]*.sas7bdat", "demo-data/csv/DOD[0-9]*.csv",
       refused + "cohort.dod.source_path: no matching files for configured='demo-data/csv/DOD[0-9]*.csv'"},
      // BEF has no CSV reader: the form is named, no setting offered.
      {"demo-data/sas7bdat/BEF*.sas7bdat", "demo-data/csv/BEF*.csv",
       refused + "cohort.bef.source_path: no matching files for configured='demo-data/csv/BEF*.csv'"},
  };
  const std::vector<std::string> tails = {
      "1 file(s) matched, none with the extension .sas7bdat; cohort.vnds.source_format = \"csv\" would read them\n",
      "1 file(s) matched, none with the extension .sas7bdat; cohort.dod.source_format = \"csv\" would read them\n",
      "file(s) matched, none with the extension .sas7bdat, .parquet; they are .csv files, a form this register is not "
      "read from\n"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.to);
    const fs::path dir = case_folder("other_form_" + std::to_string(i), {{"\"" + c.from + "\"", "\"" + c.to + "\""}});
    const ProgramRun run = cli({"prematch", "p.toml"}, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.named));
    EXPECT_THAT(run.err, HasSubstr(tails[i]));
    // Only the stage's own record of the failure: no step wrote a table.
    EXPECT_THAT(files_named(dir / "demo-output", ".csv"), ::testing::IsEmpty());
    EXPECT_THAT(files_named(dir / "demo-output", ".arrow"), ::testing::IsEmpty());
    EXPECT_EQ(read_json(dir / "demo-output/prematch/prematch_manifest.json")["status"], "failed");
  }
}

// An MFR file without the child's person column is read through the mother's CPR_MODER, as the
// register's readers allow: the run completes, and each such file is named once with the
// columns and counted in the QC summary, in both forms that carry the mother's column.
TEST(DamagedRun, AnMfrFileReadThroughTheMothersColumnIsNamedAndCounted) {
  for (const std::string form : {"sas7bdat", "parquet"}) {
    SCOPED_TRACE(form);
    const std::string pattern = "demo-data/damaged/missing-columns/" + form + "/MFR*." + form;
    Edits edits = {{"source_path = \"demo-data/sas7bdat/MFR*.sas7bdat\"", "source_path = \"" + pattern + "\""}};
    if (form == "parquet") edits[0].second = "source_format = \"parquet\"\n" + edits[0].second;
    const fs::path dir = case_folder("mfr_mother_" + form, edits);
    const ProgramRun run = cli({"prematch", "p.toml"}, dir);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> counted;
    for (const auto& row : csv_table(dir / "demo-output/prematch/diagnostics/qc_summary.csv")) {
      if (row.at("source") != "mfr" || row.at("key") != "fallback_column_cpr_barn") continue;
      EXPECT_EQ(row.at("value"), "1.0");
      counted.push_back(row.at("label"));
    }
    ASSERT_FALSE(counted.empty());
    for (const std::string& file : counted) {
      const std::string warning =
          "MFR file " + file + " lacks columns its results depend on: no CPR_BARN, CPR_MODER read in its place";
      EXPECT_NE(run.err.find(warning), std::string::npos) << warning;
      EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << warning;
    }
  }
}

// An LMDB CSV extract without its ATC column: ATC is an optional column of the register, so the
// files are read, but each is named once with what the prescriptions lose, counted in the QC
// summary, and its dispensings count as missing_atc.
TEST(DamagedRun, AnLmdbFileWithoutItsAtcColumnIsNamedAndCounted) {
  std::vector<std::string> own;
  for (const auto& e : manifest()["files"]) {
    if (e["form"] == "csv" && e["register"] == "LMDB" && e["variant"] == "normal") own.push_back(e["path"]);
  }
  ASSERT_FALSE(own.empty());
  const fs::path dir = case_folder("lmdb_without_atc",
                                   {{"source_path = \"demo-data/sas7bdat/LMDB*.sas7bdat\"",
                                     "source_format = \"csv\"\nsource_path = \"demo-data/csv/LMDB*.csv\""}},
                                   own);
  for (const std::string& f : own) drop_csv_column(dir / "demo-data" / f, "ATC");
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> values;
  std::vector<std::string> counted;
  for (const auto& row : csv_table(dir / "demo-output/prematch/diagnostics/qc_summary.csv")) {
    if (row.at("source") != "lmdb") continue;
    if (row.at("key") == "missing_column_atc") {
      EXPECT_EQ(row.at("value"), "1.0");
      counted.push_back(row.at("label"));
    } else {
      values[row.at("key")] = row.at("value");
    }
  }
  EXPECT_EQ(counted.size(), own.size());
  for (const std::string& file : counted) {
    const std::string warning = "LMDB file " + file + " lacks columns its results depend on: no ATC: ";
    EXPECT_NE(run.err.find(warning), std::string::npos) << warning;
    EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << warning;
  }
  EXPECT_NE(values["records"], "0.0");
  EXPECT_EQ(values["missing_atc"], values["records"]);
}

TEST(DamagedRun, ABlankRegisterPathIsRefusedNamingTheKey) {
  struct Case {
    std::string from, to, key;
  };
  for (const Case& c : {Case{"lpr3_kontakter_path = \"demo-data/sas7bdat/KONTAKTER_*.sas7bdat\"",
                             "lpr3_kontakter_path = \"  \"", "components.lpr.lpr3_kontakter_path"},
                        Case{"source_path = \"demo-data/sas7bdat/LMDB*.sas7bdat\"", "source_path = \"\"",
                             "components.prescriptions.source_path"},
                        Case{"source_path = \"demo-data/sas7bdat/BEF*.sas7bdat\"", "source_path = \" \"",
                             "cohort.bef.source_path"}}) {
    SCOPED_TRACE(c.key);
    const fs::path dir = case_folder("blank_" + c.key, {{c.from, c.to}});
    const ProgramRun run = cli({"prematch", "p.toml"}, dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("invalid config for " + c.key + ": the path is blank"));
    EXPECT_FALSE(fs::exists(dir / "demo-output/prematch/core"));
  }
}

TEST(DamagedRun, AFifoAmongTheRegisterFilesIsRefusedAtOnce) {
  struct Case {
    std::string name;
    Edits edits;
    std::string fifo;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"bef", {}, "sas7bdat/BEF20991231.sas7bdat", "cohort.bef.source_path"},
      {"lmdb_csv",
       {{"source_path = \"demo-data/sas7bdat/LMDB*.sas7bdat\"",
         "source_format = \"csv\"\nsource_path = \"demo-data/csv/LMDB*.csv\""}},
       "csv/LMDB2099.csv",
       "components.prescriptions.source_path"},
      {"akm_parquet",
       {{"source_path = \"demo-data/sas7bdat/AKM*.sas7bdat\"",
         "source_format = \"parquet\"\nsource_path = \"demo-data/parquet/AKM*.parquet\""}},
       "parquet/AKM2099.parquet",
       "cohort.akm.source_path"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_folder("fifo_" + c.name, c.edits);
    const fs::path fifo = dir / "demo-data" / c.fifo;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Run in the background: a read of the FIFO would wait for ever.
    const StartedCli run = start_cli({"prematch", "p.toml"}, dir);
    ASSERT_GT(run.pid, 0);
    std::string err;
    char buf[4096];
    for (ssize_t got; (got = ::read(run.stderr_fd, buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(got));
    ::close(run.stderr_fd);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
    EXPECT_THAT(err, HasSubstr("invalid path for " + c.key + ": '"));
    EXPECT_THAT(err, HasSubstr(c.fifo + "' is a FIFO (named pipe); a register file must be a regular file"));
  }
}

TEST(DamagedRun, TheAnalysisReadsNoUnfinishedPrematchFolder) {
  const fs::path dir = case_folder("unfinished");
  ASSERT_EQ(cli({"prematch", "p.toml"}, dir).status, 0);
  // A rerun under a changed configuration, killed while it rebuilds: its manifest stays running.
  std::string config = read_text(dir / "p.toml");
  const std::string from = "elective_codes = [\"ALDA10\", \"ATA3\"]";
  ASSERT_NE(config.find(from), std::string::npos);
  config.replace(config.find(from), from.size(), "elective_codes = [\"ALDA10\"]");
  write_text(dir / "p.toml", config);
  ASSERT_TRUE(kill_when_logged({"prematch", "p.toml"}, dir, "Running lpr step again"));
  ASSERT_EQ(read_json(dir / "demo-output/prematch/prematch_manifest.json")["status"], "running");

  const ProgramRun analysis = cli({"analyze", "p.toml"}, dir);
  EXPECT_EQ(analysis.status, 1) << analysis.err;
  EXPECT_THAT(analysis.err, HasSubstr("Prematch output folder demo-output/prematch is not ready for the analysis: its "
                                      "stage manifest \"prematch_manifest.json\" is \"running\""));
  EXPECT_FALSE(fs::exists(dir / "demo-output/analysis"));  // nothing written

  // A reader started while a prematch run rewrites the folder is refused too, whatever folder it
  // writes to; the prematch run is then not disturbed.
  config = read_text(dir / "p.toml");
  const std::string counts = "demo-data/csv/public_population_counts.csv";
  ASSERT_NE(config.find(counts), std::string::npos);
  config.replace(config.find(counts), counts.size(), "stats/counts.csv");
  write_text(dir / "p.toml", config);
  fs::create_directories(dir / "stats");
  ASSERT_EQ(::mkfifo((dir / "stats/counts.csv").c_str(), 0600), 0);
  const StartedProgram writer = start_program(E2E_VARNAK_CLI, {"prematch", "p.toml"}, dir, {{"NO_COLOR", "1"}});
  const int fifo = wait_for_reader(dir / "stats/counts.csv");
  ASSERT_GE(fifo, 0);
  const ProgramRun reader = cli({"analyze", "p.toml", "--analysis-output-dir", "elsewhere/analysis"}, dir);
  EXPECT_EQ(reader.status, 1) << reader.err;
  EXPECT_THAT(reader.err, HasSubstr("demo-output/prematch"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  const std::string text = read_text(delivery() / "csv/public_population_counts.csv");
  EXPECT_EQ(::write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fifo);
  const ProgramRun written = finish_program(writer);
  EXPECT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(cli({"analyze", "p.toml", "--analysis-output-dir", "elsewhere/analysis"}, dir).status, 0);
}

TEST(DamagedRun, ASwitchedOffFeatureLeavesNoEarlierOutputBehind) {
  struct Case {
    std::string name;
    Edits edits;
    std::vector<std::string> gone;  // parts of file names no output may carry afterwards
  };
  const std::vector<Case> cases = {
      {"table1",
       {{"[analysis]\n", "[analysis.table1]\nenabled = false\n\n[analysis]\n"}},
       {"table1_continuous", "table1_categorical", "table1_presentation", "table1_manuscript"}},
      {"disclosure", {{"[analysis]\n", "[analysis]\nrun_disclosure_check = false\n"}}, {"disclosure_report.csv"}},
      {"release",
       {{"[report.dst_export]\nenabled = true", "[report.dst_export]\nenabled = false"}},
       {"dst_export_check.csv", "__"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_folder("switched_off_" + c.name);
    ASSERT_EQ(cli({"run-all", "p.toml"}, dir).status, 0);
    for (const std::string& part : c.gone) ASSERT_FALSE(files_named(dir / "demo-output", part).empty()) << part;
    write_text(dir / "p.toml", demo_config_with(c.edits));
    const ProgramRun rerun = cli({"run-all", "p.toml"}, dir);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    for (const std::string& part : c.gone) {
      EXPECT_THAT(files_named(dir / "demo-output", part), ::testing::IsEmpty()) << part;
    }
    if (c.name == "table1") {
      EXPECT_THAT(read_text(dir / "demo-output/analysis/exports/report.md"), Not(HasSubstr("table1_presentation")));
    }
    // The release folder itself (its marker) stays when the export is off: only the stage folders
    // are compared.
    expect_same_as_clean_run(dir, {"run-all", "p.toml"}, c.name, {"prematch", "analysis"});
  }
}

TEST(DamagedRun, ASameSizeEditOfARecordedOutputIsRebuilt) {
  const fs::path dir = case_folder("same_size");
  const std::vector<std::string> run_all = {"run-all", "p.toml"};
  ASSERT_EQ(cli(run_all, dir).status, 0);
  const fs::path table = dir / "demo-output/analysis/exports/table1_presentation.csv";
  const fs::path handoff = dir / "demo-output/prematch/core/cohort_analysis.arrow";
  for (const fs::path& file : {table, handoff}) {
    SCOPED_TRACE(file.filename().string());
    const std::string before = read_text(file);
    edit_keeping_size(file);
    const ProgramRun rerun = cli(run_all, dir);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_THAT(rerun.out, Not(HasSubstr("[analysis] resumed")));
    EXPECT_EQ(read_text(file), before);
  }
  expect_same_as_clean_run(dir, run_all, "same-size edits");
}

TEST(DamagedRun, AKilledCohortBaseBuildLeavesNothingAfterTheRerun) {
  const fs::path dir = case_folder("killed_cohort_base");
  ASSERT_TRUE(kill_when_logged({"prematch", "p.toml"}, dir, "Building cohort base snapshot (parallel)"));
  const ProgramRun rerun = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_THAT(files_named(dir / "demo-output", ".tmp."), ::testing::IsEmpty());
  expect_same_as_clean_run(dir, {"prematch", "p.toml"}, "killed cohort-base build");
}

}  // namespace
}  // namespace e2e
