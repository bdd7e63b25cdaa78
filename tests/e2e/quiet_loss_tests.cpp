// Nothing read is lost without a word: one prematch run of the shared delivery with several
// registers damaged at once, each loss named per file in a warning and counted in the QC summary,
// the run going on. The hospital-drug CSV without its price, MFR CSV files without PARITET (parity
// then read from the earlier births), LPR_BES files with blank RECNUMs, DIAGNOSER files with blank
// DW_EK_KONTAKTs, and a blank birth year in an MFR CSV file and in an MFR Parquet file: dropped and
// counted alike, where the CSV form once failed the stage. LPR_BES, LPR_DIAG and DIAGNOSER files
// also hold rows whose key links to nothing (an admission or contact no file has): counted
// exactly, while the rows of admissions and contacts the study's scope leaves out stay unsaid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kCsvBlankYear = 2016;
constexpr int kParquetBlankYear = 2017;

// Rows k = 1, 2, ... of a file blanked where k % 9 == 5: how many of `rows`.
std::int64_t blanked(std::int64_t rows) { return rows >= 5 ? (rows - 5) / 9 + 1 : 0; }
// Rows k of a file whose key links to nothing where k % 9 == 7: how many of `rows`.
std::int64_t orphaned(std::int64_t rows) { return rows >= 7 ? (rows - 7) / 9 + 1 : 0; }

std::int64_t rows_of(const std::string& relative) {
  for (const auto& e : delivery_manifest()["files"]) {
    if (e["path"].get<std::string>().ends_with(relative)) return e["rows"].get<std::int64_t>();
  }
  ADD_FAILURE() << relative << " not in the delivery";
  return 0;
}

std::vector<std::string> delivered(const std::string& form, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : files(form)) {
    const std::string name = fs::path(e["path"].get<std::string>()).filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every ninth row's `column` blanked (rows 5, 14, 23, ... counted from 1), the others as read;
// with `orphan`, every ninth row from the seventh on keyed to nothing ("X" before its key).
std::string blank_every_ninth(const std::string& column, const std::string& blank, bool orphan = false) {
  const std::string orphaned = orphan ? " WHEN (row_number() OVER ()) % 9 = 7 THEN 'X' || " + column : "";
  return "SELECT * REPLACE (CASE WHEN (row_number() OVER ()) % 9 = 5 THEN " + blank + orphaned + " ELSE " + column +
         " END AS " + column + ") FROM {from}";
}

struct QuietRun {
  fs::path dir;
  ProgramRun run;
  std::vector<std::map<std::string, std::string>> qc;
  std::vector<std::string> mfr_csv;  // the damaged copies, as the configuration names them
  std::vector<std::string> visits;
  std::vector<std::string> diagnoser;
  std::vector<std::string> diagnoses;  // LPR_DIAG
};

// The folder: the delivery's three forms linked, the damaged copies in "demo-data/quiet/".
const QuietRun& quiet_run() {
  static const QuietRun shared = [] {
    QuietRun r;
    r.dir = scratch_dir("quiet_loss");
    const fs::path quiet = r.dir / "demo-data/quiet";
    fs::create_directories(quiet);
    for (const char* form : {"sas7bdat", "csv", "parquet"}) {
      fs::create_directory_symlink(data(form), r.dir / "demo-data" / form);
    }
    fs::copy_file(data("csv/INDBERETNINGMEDPRIS.csv"), quiet / "INDBERETNINGMEDPRIS.csv");
    drop_csv_column(quiet / "INDBERETNINGMEDPRIS.csv", "AMGROS_ADM_PRIS");
    // MFR: every year as CSV without PARITET but one as Parquet, one CSV year with blank years.
    std::vector<ParquetCopy> copies;
    const std::string parquet_year = "MFR" + std::to_string(kParquetBlankYear);
    for (const std::string& name : delivered("csv", "MFR")) {
      if (name.starts_with(parquet_year)) continue;
      fs::copy_file(data("csv/" + name), quiet / name);
      drop_csv_column(quiet / name, "PARITET");
      r.mfr_csv.push_back("demo-data/quiet/" + name);
    }
    rewrite_csv_column(
        quiet / ("MFR" + std::to_string(kCsvBlankYear) + ".csv"), "FOEDSELSAAR",
        [](std::size_t row, std::string_view cell) { return row % 9 == 4 ? std::string() : std::string(cell); });
    copies.push_back({data("parquet/" + parquet_year + ".parquet"), quiet / (parquet_year + ".parquet"),
                      blank_every_ninth("YEAR", "NULL")});
    for (const std::string& name : delivered("parquet", "LPR_BES")) {
      copies.push_back({data("parquet/" + name), quiet / name, blank_every_ninth("RECNUM", "''", true)});
      r.visits.push_back("demo-data/quiet/" + name);
    }
    for (const std::string& name : delivered("parquet", "LPR_DIAG")) {
      copies.push_back({data("parquet/" + name), quiet / name,
                        "SELECT * REPLACE (CASE WHEN (row_number() OVER ()) % 9 = 7 THEN 'X' || RECNUM ELSE RECNUM "
                        "END AS RECNUM) FROM {from}"});
      r.diagnoses.push_back("demo-data/quiet/" + name);
    }
    for (const std::string& name : delivered("parquet", "DIAGNOSER_")) {
      copies.push_back({data("parquet/" + name), quiet / name, blank_every_ninth("DW_EK_KONTAKT", "'   '", true)});
      r.diagnoser.push_back("demo-data/quiet/" + name);
    }
    write_parquet_copies(copies);
    write_text(r.dir / "q.toml",
               demo_config_with(
                   {{"source_path = \"demo-data/sas7bdat/MFR*.sas7bdat\"", "source_path = \"demo-data/quiet/MFR*\""},
                    {"source_path = \"demo-data/sas7bdat/INDBERETNINGMEDPRIS*.sas7bdat\"",
                     "source_format = \"csv\"\nsource_path = \"demo-data/quiet/INDBERETNINGMEDPRIS.csv\""},
                    {"lookup_path = \"demo-data/sas7bdat/LAEGEMIDDEL.sas7bdat\"",
                     "lookup_path = \"demo-data/csv/LAEGEMIDDEL.csv\""},
                    {"\"demo-data/sas7bdat/LPR_BES*.sas7bdat\"", "\"demo-data/quiet/LPR_BES*.parquet\""},
                    {"\"demo-data/sas7bdat/LPR_DIAG*.sas7bdat\"", "\"demo-data/quiet/LPR_DIAG*.parquet\""},
                    {"\"demo-data/sas7bdat/DIAGNOSER_*.sas7bdat\"", "\"demo-data/quiet/DIAGNOSER_*.parquet\""},
                    {"\"demo-data/sas7bdat/DIAGNOSE_*.sas7bdat\"", "\"demo-data/parquet/DIAGNOSE_*.parquet\""}}));
    r.run = cli({"prematch", "q.toml"}, r.dir);
    if (r.run.status == 0) r.qc = csv_table(r.dir / "demo-output/prematch/diagnostics/qc_summary.csv");
    return r;
  }();
  return shared;
}

// The QC summary's value of (source, key, file), or "" when it has no such row.
std::string qc_value(const QuietRun& r, const std::string& source, const std::string& key, const std::string& file) {
  for (const auto& row : r.qc) {
    if (row.at("source") == source && row.at("key") == key && row.at("label") == file) return row.at("value");
  }
  return "";
}

// The warning is in the run's log exactly once.
void expect_warned_once(const QuietRun& r, const std::string& warning) {
  EXPECT_NE(r.run.err.find(warning), std::string::npos) << warning;
  EXPECT_EQ(r.run.err.find(warning), r.run.err.rfind(warning)) << warning;
}

}  // namespace

TEST(QuietLoss, TheRunGoesOnNamingEachDamagedFile) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  ASSERT_FALSE(r.qc.empty());
}

// Without its price every hospital-drug cost is 0: the file is named with what it lacks.
TEST(QuietLoss, AHospitalDrugCsvWithoutItsPriceIsNamed) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  const std::string file = "demo-data/quiet/INDBERETNINGMEDPRIS.csv";
  expect_warned_once(r, "Hospital drugs file " + file +
                            " lacks columns its results depend on: no AMGROS_ADM_PRIS: no price, so every "
                            "hospital-drug cost is 0 (missing_column_amgros_adm_pris)");
  EXPECT_EQ(qc_value(r, "hospital_drugs", "missing_column_amgros_adm_pris", file), "1.0");
}

// Without PARITET a birth's parity is its earlier births plus one, which a first birth lacks.
TEST(QuietLoss, AnMfrFileWithoutParityIsNamedWithTheColumnReadInItsPlace) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  std::vector<std::string> counted;
  for (const auto& row : r.qc) {
    if (row.at("source") == "mfr" && row.at("key") == "fallback_column_parity") counted.push_back(row.at("label"));
  }
  ASSERT_FALSE(counted.empty());
  for (const std::string& file : counted) {
    EXPECT_THAT(r.mfr_csv, ::testing::Contains(file));
    EXPECT_EQ(qc_value(r, "mfr", "fallback_column_parity", file), "1.0");
    expect_warned_once(r, "MFR file " + file +
                              " lacks columns its results depend on: no PARITY, TIDLIGEREFOEDSLER_I_DANMARK read in "
                              "its place");
  }
  // The Parquet year keeps its PARITY.
  EXPECT_EQ(qc_value(r, "mfr", "fallback_column_parity",
                     "demo-data/quiet/MFR" + std::to_string(kParquetBlankYear) + ".parquet"),
            "");
}

// A blank birth year places a birth nowhere: the CSV and the Parquet form both drop the row and
// count it, naming the file.
TEST(QuietLoss, ABlankMfrYearIsDroppedAndCountedInCsvAndParquetAlike) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  for (const auto& [year, form] :
       {std::pair{kCsvBlankYear, std::string("csv")}, std::pair{kParquetBlankYear, std::string("parquet")}}) {
    SCOPED_TRACE(form);
    const std::string name = "MFR" + std::to_string(year) + "." + form;
    const std::string file = "demo-data/quiet/" + name;
    const std::int64_t n = blanked(rows_of(form + "/" + name));
    ASSERT_GT(n, 0);
    EXPECT_EQ(qc_value(r, "mfr", "missing_year", file), std::to_string(n) + ".0");
    expect_warned_once(
        r, "MFR file " + file + ": " + std::to_string(n) + " row(s) dropped for a blank YEAR (missing_year)");
  }
}

// Rows whose record key is blank link to nothing: counted per file, in the QC summary's rows of
// the lpr step.
TEST(QuietLoss, LprRowsWithABlankKeyAreCountedPerFile) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  struct Damaged {
    const std::vector<std::string>& files;
    std::string label;
    std::string key;
    std::string column;
  };
  for (const Damaged& d : {Damaged{r.visits, "LPR2 visits", "missing_recnum", "RECNUM"},
                           Damaged{r.diagnoser, "LPR3 DIAGNOSER", "missing_dw_ek_kontakt", "DW_EK_KONTAKT"}}) {
    ASSERT_FALSE(d.files.empty()) << d.label;
    for (const std::string& file : d.files) {
      SCOPED_TRACE(file);
      const std::int64_t n = blanked(rows_of("parquet/" + fs::path(file).filename().string()));
      ASSERT_GT(n, 0);
      EXPECT_EQ(qc_value(r, "lpr", d.key, file), std::to_string(n) + ".0");
      expect_warned_once(r, d.label + " file " + file + ": " + std::to_string(n) + " row(s) dropped for a blank " +
                                d.column + " (" + d.key + ")");
    }
  }
  EXPECT_THAT(r.run.err, Not(HasSubstr("LPR3 DIAGNOSE file")));  // their partners are whole
}

// A visit or diagnosis whose key no admission or contact read has is lost: counted per file,
// exactly the rows keyed to nothing; the rows of the persons the cohort leaves out, whose
// admissions and contacts the scope leaves out too, are filtered, and no other file says a word.
TEST(QuietLoss, LprRowsLinkingToNothingReadAreCountedPerFile) {
  const QuietRun& r = quiet_run();
  ASSERT_EQ(r.run.status, 0) << r.run.err;
  struct Damaged {
    const std::vector<std::string>& files;
    std::string label;
    std::string column;
    std::string linked_to;
    bool blanks;  // the file's blank keys are said first, in the same warning
  };
  std::size_t named = 0;
  for (const Damaged& d : {Damaged{r.visits, "LPR2 visits", "RECNUM", "admission", true},
                           Damaged{r.diagnoses, "LPR2 diagnoses", "RECNUM", "admission", false},
                           Damaged{r.diagnoser, "LPR3 DIAGNOSER", "DW_EK_KONTAKT", "contact", true}}) {
    ASSERT_FALSE(d.files.empty()) << d.label;
    const std::string key = d.column == "RECNUM" ? "unlinked_recnum" : "unlinked_dw_ek_kontakt";
    for (const std::string& file : d.files) {
      SCOPED_TRACE(file);
      const std::int64_t rows = rows_of("parquet/" + fs::path(file).filename().string());
      const std::int64_t n = orphaned(rows);
      ASSERT_GT(n, 0);
      EXPECT_EQ(qc_value(r, "lpr", key, file), std::to_string(n) + ".0");
      const std::string blanks = d.blanks ? std::to_string(blanked(rows)) + " row(s) dropped for a blank " + d.column +
                                                " (missing_" + key.substr(9) + "), "
                                          : "";
      expect_warned_once(r, d.label + " file " + file + ": " + blanks + std::to_string(n) + " row(s) dropped for a " +
                                d.column + " that links to no " + d.linked_to + " read (" + key + ")");
      ++named;
    }
  }
  std::size_t rows = 0;
  for (const auto& row : r.qc) rows += row.at("key").starts_with("unlinked_") ? 1 : 0;
  EXPECT_EQ(rows, named);
}

}  // namespace e2e
