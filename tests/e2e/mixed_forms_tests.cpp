// A register pattern never passes a matched file over without a word: BEF snapshots delivered
// partly as SAS7BDAT and partly as CSV are refused before anything is written, every year in both
// forms reads the SAS7BDAT years as a clean run does (the CSV copies named in one warning), and a
// snapshot file whose name carries no date is warned about and counted. Running out of memory
// before the first stage ends the command with status 1 and a word, never by std::terminate.
// The cases link files of the shared delivery into a scratch folder; no delivery of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The shared delivery's BEF snapshots of one form ("sas7bdat", "csv"), by file name, in name order.
std::vector<fs::path> bef_files(const std::string& form) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(data(form))) {
    if (e.path().filename().string().starts_with("BEF")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A folder that sees the shared delivery as "demo-data/" and holds "mix/", into which `link` puts
// links to the delivery's files, and "p.toml": the demo configuration reading BEF as "mix/BEF*".
template <class Link>
fs::path mixed_folder(const std::string& name, Link link) {
  const fs::path dir = folder_with_delivery("mixed_forms_" + name);
  fs::create_directories(dir / "mix");
  link(dir / "mix");
  write_text(dir / "p.toml", demo_config_with({{"source_path = \"demo-data/sas7bdat/BEF*.sas7bdat\"",
                                                "source_path = \"mix/BEF*\""}}));
  return dir;
}

// Every regular file below `dir` with the extension `ext` (".csv").
std::vector<fs::path> files_with(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ext) out.push_back(e.path());
  }
  return out;
}

// The QC summary's rows of `source` and `key` as (label, value).
std::vector<std::pair<std::string, std::string>> qc_rows(const fs::path& out, const std::string& source,
                                                         const std::string& key) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& row : csv_table(out / "diagnostics/qc_summary.csv")) {
    if (row.at("source") == source && row.at("key") == key) rows.emplace_back(row.at("label"), row.at("value"));
  }
  return rows;
}

// BEF 2014-2017 as SAS7BDAT and 2018-2021 as CSV: read as the pattern's SAS7BDAT files alone, the
// cohort would lose half its snapshots. The stage is refused before any step writes, naming the
// key, a CSV file and that BEF is not read from CSV.
TEST(MixedForms, LaterYearsInAnotherFormAreRefusedBeforeAnythingIsWritten) {
  const std::vector<fs::path> sas = bef_files("sas7bdat");
  const std::vector<fs::path> csv = bef_files("csv");
  ASSERT_EQ(sas.size(), 8u);
  ASSERT_EQ(csv.size(), 8u);
  const fs::path dir = mixed_folder("later_years_csv", [&](const fs::path& mix) {
    for (std::size_t i = 0; i < 4; ++i) fs::create_symlink(sas[i], mix / sas[i].filename());
    for (std::size_t i = 4; i < 8; ++i) fs::create_symlink(csv[i], mix / csv[i].filename());
  });
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("Prematch pipeline failed: invalid path for cohort.bef.source_path: "
                                 "configured='mix/BEF*' matched 4 file(s) of another form than the .sas7bdat, .parquet "
                                 "files it reads, without a file of the same name among those: mix/" +
                                 csv[4].filename().string()));
  EXPECT_THAT(run.err, HasSubstr("; they are .csv files, a form this register is not read from"));
  EXPECT_THAT(files_with(dir / "demo-output", ".csv"), ::testing::IsEmpty());
  EXPECT_THAT(files_with(dir / "demo-output", ".arrow"), ::testing::IsEmpty());
  EXPECT_EQ(Json::parse(read_text(dir / "demo-output/prematch/prematch_manifest.json"))["status"], "failed");
}

// Every year in both forms: the SAS7BDAT snapshots are read, the CSV copies passed over with one
// warning that counts them, and every table equals the shared clean run's (scripts/compare_runs.sh:
// each .arrow, .csv and .md file byte for byte, manifests and logs by their paths only; the
// configurations differ only in the BEF pattern, which no table shows).
TEST(MixedForms, EveryYearInBothFormsReadsAsACleanRun) {
  const fs::path dir = mixed_folder("both_forms", [](const fs::path& mix) {
    for (const char* form : {"sas7bdat", "csv"}) {
      for (const fs::path& f : bef_files(form)) fs::create_symlink(f, mix / f.filename());
    }
  });
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string warning =
      "cohort.bef.source_path: 8 matched file(s) of another form (.csv) passed over, each beside a file of the same "
      "name that is read (.sas7bdat)";
  EXPECT_THAT(run.err, HasSubstr(warning));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  const ProgramRun compared =
      run_program("bash",
                  {std::string(VARNAK_SOURCE_DIR) + "/scripts/compare_runs.sh", (dir / "demo-output/prematch").string(),
                   fs::absolute(shared_prematch_output()).string()},
                  dir);
  EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

// A snapshot renamed without its date ("BEF_backup") is no snapshot: it is passed over, named in a
// warning that says why and counted in the QC summary; the other snapshots are read.
TEST(MixedForms, ASnapshotWithoutADateInItsNameIsWarnedAndCounted) {
  const std::vector<fs::path> sas = bef_files("sas7bdat");
  ASSERT_EQ(sas.size(), 8u);
  const fs::path dir = mixed_folder("undated", [&](const fs::path& mix) {
    for (std::size_t i = 0; i < sas.size(); ++i) {
      fs::create_symlink(sas[i], mix / (i == 2 ? fs::path("BEF_backup.sas7bdat") : sas[i].filename()));
    }
  });
  const ProgramRun run = cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string warning = "BEF file mix/BEF_backup.sas7bdat is not read: its name carries no snapshot date";
  EXPECT_THAT(run.err, HasSubstr(warning));
  EXPECT_EQ(run.err.find(warning), run.err.rfind(warning));
  const fs::path out = dir / "demo-output/prematch";
  EXPECT_EQ(qc_rows(out, "bef", "undated_file"),
            (std::vector<std::pair<std::string, std::string>>{{"mix/BEF_backup.sas7bdat", "1.0"}}));
  // Seven snapshots read, the renamed one not among them.
  const auto snapshots = csv_table(out / "diagnostics/bef_snapshot_qc.csv");
  EXPECT_EQ(snapshots.size(), 7u);
  for (const auto& row : snapshots) EXPECT_NE(row.at("filename"), "BEF_backup.sas7bdat");
}

// Out of memory before the first stage (while the configuration's SAS catalog listings are read)
// ends the command with status 1 and "out of memory" on standard error and in its log, with nothing
// written, never by std::terminate.
TEST(MixedForms, OutOfMemoryBeforeTheFirstStageEndsWithStatusOne) {
  const fs::path dir = folder_with_delivery("mixed_forms_out_of_memory");
  for (const char* command : {"prematch", "run-all"}) {
    SCOPED_TRACE(command);
    const ProgramRun run =
        run_program(E2E_VARNAK_CLI, {command, E2E_DEMO_CONFIG}, dir,
                    {{"NO_COLOR", "1"}, {"VARNAK_TEST_HOOK_BAD_ALLOC", "catalog_listings"}});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string failure = std::string(command) + " failed: out of memory (std::bad_alloc)";
    EXPECT_THAT(run.err, HasSubstr("ERROR " + failure + "\n"));
    EXPECT_TRUE(run.err.ends_with(failure + "\n")) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("terminate called")));
    EXPECT_FALSE(fs::exists(dir / "demo-output")) << "nothing is written";
  }
}

}  // namespace
}  // namespace e2e
