// Damaged inputs, one per case, on a small delivery: each is an error naming the file or key, or a
// named QC count with exactly one warning naming the file, and nothing else changes in the QC
// summary or on standard error. Every case runs against the same configuration (LMDB, hospital
// drugs and AKM read from CSV copies in the case's own "in/" folder; VNDS, DOD or the primary
// sector too where a case says so), and a clean run of that configuration is the baseline the case
// is compared with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_support.hpp"
#include "support/run_program.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// 400 persons in SAS7BDAT and CSV.
const fs::path& delivery() {
  static const fs::path dir = e2e::written_delivery("bad_input_delivery", "data",
                                                    {"--persons", "400", "--formats", "sas7bdat,csv", "--seed", "31"});
  return dir;
}

// The demo configuration with LMDB, hospital drugs (and their lookup, without lookup_format) and
// AKM read from CSV files in "in/", then `edits`.
std::string case_config(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"source_path = \"demo-data/sas7bdat/LMDB*.sas7bdat\"",
       "source_format = \"csv\"\nsource_path = \"in/LMDB*.csv\""},
      {"source_path = \"demo-data/sas7bdat/INDBERETNINGMEDPRIS*.sas7bdat\"",
       "source_format = \"csv\"\nsource_path = \"in/INDBERETNINGMEDPRIS.csv\""},
      {"lookup_path = \"demo-data/sas7bdat/LAEGEMIDDEL.sas7bdat\"", "lookup_path = \"in/LAEGEMIDDEL.csv\""},
      {"source_path = \"demo-data/sas7bdat/AKM*.sas7bdat\"", "source_format = \"csv\"\nsource_path = \"in/AKM*.csv\""}};
  all.insert(all.end(), edits.begin(), edits.end());
  return e2e::demo_config_with(all);
}

using Edits = std::vector<std::pair<std::string, std::string>>;

// The same with VNDS, DOD or the primary-sector sources read from their CSV copies in "in/".
const Edits kVndsCsv = {
    {"source_path = \"demo-data/sas7bdat/VNDS*.sas7bdat\"", "source_format = \"csv\"\nsource_path = \"in/VNDS*.csv\""}};
const Edits kDodCsv = {{"source_path = \"demo-data/sas7bdat/DOD[0-9]*.sas7bdat\"",
                        "source_format = \"csv\"\nsource_path = \"in/DOD[0-9]*.csv\""}};
const Edits kPrimarySectorCsv = {
    {"sssy_path = \"demo-data/sas7bdat/SSSY*.sas7bdat\"", "source_format = \"csv\"\nsssy_path = \"in/SSSY*.csv\""},
    {"sysi_path = \"demo-data/sas7bdat/SYSI*.sas7bdat\"", "sysi_path = \"in/SYSI*.csv\""},
    {"ssko_path = \"demo-data/sas7bdat/SSKO*.sas7bdat\"", "ssko_path = \"in/SSKO*.csv\""}};

// A folder of its own: the delivery as "demo-data/", copies of the CSV files in "in/" and the
// configuration "p.toml".
fs::path case_folder(const std::string& name, const Edits& edits = {}) {
  const fs::path dir = scratch_dir("bad_input_" + name);
  fs::create_directory_symlink(delivery(), dir / "demo-data");
  fs::create_directories(dir / "in");
  for (const auto& e : fs::directory_iterator(delivery() / "csv")) {
    const std::string file = e.path().filename().string();
    for (const char* prefix :
         {"LMDB", "INDBERETNINGMEDPRIS", "LAEGEMIDDEL", "AKM", "VNDS", "DOD", "SSSY", "SYSI", "SSKO"}) {
      if (file.starts_with(prefix)) {
        fs::copy_file(e.path(), dir / "in" / file);
        break;
      }
    }
  }
  write_text(dir / "p.toml", case_config(edits));
  return dir;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The warning lines of standard error, without the time stamp in front of the level.
std::multiset<std::string> warnings_of(const std::string& err) {
  std::multiset<std::string> out;
  for (const std::string& line : lines_of(err)) {
    const auto at = line.find(" WARN ");
    if (at != std::string::npos) out.insert(line.substr(at));
  }
  return out;
}

// The QC summary's rows as (source, key, label); the values are left out (they may move).
using QcKey = std::tuple<std::string, std::string, std::string>;
std::multiset<QcKey> qc_rows(const fs::path& output) {
  std::multiset<QcKey> out;
  for (const auto& row : e2e::csv_table(output / "diagnostics/qc_summary.csv")) {
    out.insert({row.at("source"), row.at("key"), row.count("label") ? row.at("label") : ""});
  }
  return out;
}

std::string qc_value(const fs::path& output, const std::string& source, const std::string& key) {
  for (const auto& row : e2e::csv_table(output / "diagnostics/qc_summary.csv")) {
    if (row.at("source") == source && row.at("key") == key) return row.at("value") + "|" + row.at("label");
  }
  return "";
}

template <class T>
std::multiset<T> added(const std::multiset<T>& now, const std::multiset<T>& before) {
  std::multiset<T> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(out, out.end()));
  return out;
}

struct Baseline {
  std::multiset<std::string> warnings;
  std::multiset<QcKey> qc;
};

// A clean run of the configuration with `edits`, once per set of edits.
const Baseline& baseline(const Edits& edits = {}) {
  static std::map<Edits, Baseline> done;
  const auto known = done.find(edits);
  if (known != done.end()) return known->second;
  const fs::path dir = case_folder("baseline_" + std::to_string(done.size()), edits);
  const ProgramRun run = e2e::cli({"prematch", "p.toml"}, dir);
  EXPECT_EQ(run.status, 0) << run.err;
  return done.emplace(edits, Baseline{warnings_of(run.err), qc_rows(dir / "demo-output/prematch")}).first->second;
}

// Changes one CSV file line by line: `edit(line_number, fields_header, line)` (line 0 is the
// header). Fields are split on commas outside quotes.
std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::string join_fields(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out;
}

// Sets `column` of the data rows chosen by `pick(row index)` with `change(cell)`; the number of
// rows changed.
std::size_t edit_column(const fs::path& file, const std::string& column, const std::function<bool(std::size_t)>& pick,
                        const std::function<std::string(const std::string&)>& change) {
  const std::vector<std::string> lines = lines_of(read_text(file));
  const std::vector<std::string> header = split_fields(lines.at(0));
  const auto col = static_cast<std::size_t>(std::find(header.begin(), header.end(), column) - header.begin());
  EXPECT_LT(col, header.size()) << column;
  std::string out = lines[0] + "\n";
  std::size_t changed = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields = split_fields(lines[i]);
    if (col < fields.size() && pick(i - 1)) {
      const std::string before = fields[col];
      fields[col] = change(before);
      changed += fields[col] != before ? 1 : 0;
    }
    out += join_fields(fields) + "\n";
  }
  write_text(file, out);
  return changed;
}

// The middle one of the files in "in/" whose name starts with `prefix` and then, when
// `digit_next`, a digit.
std::string middle_file(const fs::path& dir, const std::string& prefix, bool digit_next = false) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "in")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (digit_next && (name.size() <= prefix.size() || name[prefix.size()] < '0' || name[prefix.size()] > '9'))
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names.at(names.size() / 2);
}

// The largest of those files: one with records, also where a small delivery leaves some years'
// files with a header alone (no deaths in a year among a few hundred persons).
std::string fullest_file(const fs::path& dir, const std::string& prefix, bool digit_next) {
  std::string best;
  std::uintmax_t size = 0;
  for (const auto& e : fs::directory_iterator(dir / "in")) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    if (digit_next && (name.size() <= prefix.size() || name[prefix.size()] < '0' || name[prefix.size()] > '9'))
      continue;
    if (e.file_size() > size || (e.file_size() == size && name < best)) {
      best = name;
      size = e.file_size();
    }
  }
  EXPECT_FALSE(best.empty()) << prefix;
  return best;
}

std::string first_lmdb(const fs::path& dir) { return middle_file(dir, "LMDB"); }
std::string first_akm(const fs::path& dir) { return middle_file(dir, "AKM"); }

void make_zero_bytes(const fs::path& file) { write_text(file, ""); }
void keep_header_only(const fs::path& file) { write_text(file, lines_of(read_text(file)).at(0) + "\n"); }

// A run that must stop: exit 1 and the error naming `what`.
void expect_refused(const ProgramRun& run, const std::string& what) {
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr(what));
}

// A run that must go on: exit 0, exactly `qc` new QC rows and one new warning holding `warning`,
// against a clean run of the configuration with `edits`.
void expect_counted(const ProgramRun& run, const fs::path& dir, const std::multiset<QcKey>& qc,
                    const std::string& warning, const Edits& edits = {}) {
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(added(qc_rows(dir / "demo-output/prematch"), baseline(edits).qc), qc);
  const auto warned = added(warnings_of(run.err), baseline(edits).warnings);
  ASSERT_EQ(warned.size(), 1u) << run.err;
  EXPECT_THAT(*warned.begin(), HasSubstr(warning));
}

// The registers read from CSV only in the cases below: each with the configuration that reads it
// so, and the files of the source ("DOD" then a digit keeps the cause-of-death registers out).
struct CsvSource {
  std::string name;   // the QC source
  std::string label;  // the register in the warning
  Edits edits;
  std::string prefix;
  bool digit_next = false;
};
const std::vector<CsvSource>& csv_sources() {
  static const std::vector<CsvSource> sources = {{"vnds", "VNDS", kVndsCsv, "VNDS", false},
                                                 {"dod", "DOD", kDodCsv, "DOD", true},
                                                 {"sysi", "sysi", kPrimarySectorCsv, "SYSI", false}};
  return sources;
}

TEST(BadInputFiles, AZeroByteRegisterFileIsAnErrorNamingIt) {
  {
    const fs::path dir = case_folder("lmdb_zero");
    const std::string file = first_lmdb(dir);
    make_zero_bytes(dir / "in" / file);
    expect_refused(e2e::cli({"prematch", "p.toml"}, dir), "in/" + file + ": the file is empty (0 bytes)");
  }
  {
    const fs::path dir = case_folder("drugs_zero");
    make_zero_bytes(dir / "in/INDBERETNINGMEDPRIS.csv");
    expect_refused(e2e::cli({"prematch", "p.toml"}, dir), "in/INDBERETNINGMEDPRIS.csv: the file is empty (0 bytes)");
  }
  {
    // A covariate register that does not read fails the stage as the others do: going on would
    // leave its covariate missing for every child.
    const fs::path dir = case_folder("akm_zero");
    const std::string file = first_akm(dir);
    make_zero_bytes(dir / "in" / file);
    expect_refused(e2e::cli({"prematch", "p.toml"}, dir),
                   "failed to read AKM baseline covariates: in/" + file + ": the file is empty (0 bytes)");
  }
  for (const CsvSource& c : csv_sources()) {
    const fs::path dir = case_folder(c.name + "_zero", c.edits);
    const std::string file = middle_file(dir, c.prefix, c.digit_next);
    make_zero_bytes(dir / "in" / file);
    expect_refused(e2e::cli({"prematch", "p.toml"}, dir), "in/" + file + ": the file is empty (0 bytes)");
  }
}

TEST(BadInputFiles, AHeaderOnlyFileIsReadAsEmptyNamedOnce) {
  {
    const fs::path dir = case_folder("lmdb_header");
    const std::string file = first_lmdb(dir);
    keep_header_only(dir / "in" / file);
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir, {{"lmdb", "empty_file", "in/" + file}},
                   "LMDB file in/" + file + " has no records");
  }
  {
    const fs::path dir = case_folder("drugs_header");
    keep_header_only(dir / "in/INDBERETNINGMEDPRIS.csv");
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir,
                   {{"hospital_drugs", "empty_file", "in/INDBERETNINGMEDPRIS.csv"}},
                   "Hospital drugs file in/INDBERETNINGMEDPRIS.csv has no records");
  }
  {
    const fs::path dir = case_folder("akm_header");
    const std::string file = first_akm(dir);
    keep_header_only(dir / "in" / file);
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir, {{"akm", "empty_file", "in/" + file}},
                   "AKM file in/" + file + " has no records");
  }
  for (const CsvSource& c : csv_sources()) {
    const fs::path dir = case_folder(c.name + "_header", c.edits);
    std::string file = fullest_file(dir, c.prefix, c.digit_next);
    if (lines_of(read_text(dir / "in" / file)).size() > 1) {
      keep_header_only(dir / "in" / file);
    } else {
      // The small delivery has no record of this register at all (no deaths among 400 persons):
      // a second file of another year, with the header alone.
      const std::string copy = c.prefix + "2020.csv";
      fs::copy_file(dir / "in" / file, dir / "in" / copy);
      file = copy;
    }
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir, {{c.name, "empty_file", "in/" + file}},
                   c.label + " file in/" + file + " has no records", c.edits);
  }
}

TEST(BadInputFiles, AnOptionalPatternMatchingNothingIsSkippedNamingIt) {
  const fs::path dir =
      case_folder("mfr_nothing", {{"demo-data/sas7bdat/MFR*.sas7bdat", "demo-data/sas7bdat/NO_MFR*.sas7bdat"}});
  const ProgramRun run = e2e::cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/prematch";
  EXPECT_EQ(qc_value(out, "mfr", "status"), "0.0|skipped");
  EXPECT_EQ(added(qc_rows(out), baseline().qc), (std::multiset<QcKey>{{"mfr", "status", "skipped"}}));
  const auto warned = added(warnings_of(run.err), baseline().warnings);
  ASSERT_EQ(warned.size(), 1u) << run.err;
  EXPECT_THAT(*warned.begin(), HasSubstr("MFR source_path demo-data/sas7bdat/NO_MFR*.sas7bdat matches no file"));

  // A primary-sector source too: its status says so, never "ok".
  const fs::path sysi =
      case_folder("sysi_nothing", {{"demo-data/sas7bdat/SYSI*.sas7bdat", "demo-data/sas7bdat/NO_SYSI*.sas7bdat"}});
  expect_counted(e2e::cli({"prematch", "p.toml"}, sysi), sysi, {{"sysi", "status", "skipped"}},
                 "sysi path demo-data/sas7bdat/NO_SYSI*.sas7bdat matches no file; sysi is skipped");
  EXPECT_EQ(qc_value(sysi / "demo-output/prematch", "sysi", "status"), "0.0|skipped");
}

TEST(BadInputFiles, InvalidRowsAreCountedPerFileAndNamedOnce) {
  {
    // Dispensings dated after the delivery's last year (2021).
    const fs::path dir = case_folder("lmdb_dates");
    const std::string file = first_lmdb(dir);
    const std::size_t changed = edit_column(
        dir / "in" / file, "EKSD", [](std::size_t i) { return i % 7 == 0; },
        [](const std::string& cell) { return "2031" + cell.substr(4); });
    ASSERT_GT(changed, 0u);
    const ProgramRun run = e2e::cli({"prematch", "p.toml"}, dir);
    expect_counted(run, dir, {{"lmdb", "invalid_date", "in/" + file}}, "LMDB file in/" + file + ": ");
    const fs::path out = dir / "demo-output/prematch";
    for (const auto& row : e2e::csv_table(out / "diagnostics/qc_summary.csv")) {
      if (row.at("key") == "invalid_date" && row.at("label") == "in/" + file) {
        EXPECT_EQ(std::stod(row.at("value")), static_cast<double>(changed));
      }
    }
  }
  {
    // A person number with a letter.
    const fs::path dir = case_folder("lmdb_pnr");
    const std::string file = first_lmdb(dir);
    const std::size_t changed = edit_column(
        dir / "in" / file, "PNR", [](std::size_t i) { return i % 5 == 0; },
        [](const std::string& cell) { return "X" + cell.substr(1); });
    ASSERT_GT(changed, 0u);
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir, {{"lmdb", "invalid_person_id", "in/" + file}},
                   "row(s) dropped for a person number that is not 10 digits (invalid_person_id)");
  }
  {
    // AKM rows with a letter in the person number, and rows of a year after the delivery's last:
    // both keys in one warning for the file.
    const fs::path dir = case_folder("akm_rows");
    const std::string file = first_akm(dir);
    const std::size_t letters = edit_column(
        dir / "in" / file, "PNR", [](std::size_t i) { return i % 5 == 0; },
        [](const std::string& cell) { return "X" + cell.substr(1); });
    const std::size_t years = edit_column(
        dir / "in" / file, "YEAR", [](std::size_t i) { return i % 5 == 1; },
        [](const std::string&) { return std::string("2031"); });
    ASSERT_GT(letters, 0u);
    ASSERT_GT(years, 0u);
    expect_counted(e2e::cli({"prematch", "p.toml"}, dir), dir,
                   {{"akm", "invalid_person_id", "in/" + file}, {"akm", "invalid_date", "in/" + file}},
                   "AKM file in/" + file + ": ");
    const fs::path out = dir / "demo-output/prematch";
    EXPECT_EQ(qc_value(out, "akm", "invalid_person_id"), std::to_string(letters) + ".0|in/" + file);
    EXPECT_EQ(qc_value(out, "akm", "invalid_date"), std::to_string(years) + ".0|in/" + file);
  }
}

TEST(BadInputFiles, AResumedRunReportsTheCountsOfTheRunItResumes) {
  // Counts of several steps (an empty AKM and VNDS file, an unmatched primary-sector source, LMDB
  // rows without a person number); then the stage again, its steps resumed where they can be:
  // the QC summary is the same.
  Edits edits = kVndsCsv;
  edits.emplace_back("demo-data/sas7bdat/SYSI*.sas7bdat", "demo-data/sas7bdat/NO_SYSI*.sas7bdat");
  const fs::path dir = case_folder("resumed", edits);
  keep_header_only(dir / "in" / first_akm(dir));
  keep_header_only(dir / "in" / middle_file(dir, "VNDS"));
  ASSERT_GT(edit_column(
                dir / "in" / first_lmdb(dir), "PNR", [](std::size_t i) { return i % 5 == 0; },
                [](const std::string& cell) { return "X" + cell.substr(1); }),
            0u);
  ProgramRun run = e2e::cli({"prematch", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path qc = dir / "demo-output/prematch/diagnostics/qc_summary.csv";
  const std::string fresh = read_text(qc);
  for (const char* row : {"akm,empty_file,", "vnds,empty_file,", "sysi,status,", "lmdb,invalid_person_id,"}) {
    EXPECT_THAT(fresh, HasSubstr(row));
  }
  run = e2e::cli({"prematch", "p.toml", "--no-resume-stages"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("via resume manifest."));
  EXPECT_EQ(read_text(qc), fresh);
}

TEST(BadInputFiles, NegativeHospitalDrugPricesAreCountedAndTheModelFailureNamedLast) {
  const fs::path dir = case_folder("drugs_negative");
  const std::size_t changed = edit_column(
      dir / "in/INDBERETNINGMEDPRIS.csv", "AMGROS_ADM_PRIS", [](std::size_t) { return true; },
      [](const std::string& cell) { return cell.empty() || cell == "0" ? cell : std::string("-1000000"); });
  ASSERT_GT(changed, 0u);
  const ProgramRun run = e2e::cli({"run-all", "p.toml"}, dir);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path out = dir / "demo-output/prematch";
  EXPECT_EQ(added(qc_rows(out), baseline().qc),
            (std::multiset<QcKey>{{"hospital_drugs", "negative_amount", "in/INDBERETNINGMEDPRIS.csv"}}));
  EXPECT_EQ(qc_value(out, "hospital_drugs", "negative_amount"),
            std::to_string(changed) + ".0|in/INDBERETNINGMEDPRIS.csv");
  EXPECT_THAT(run.err, HasSubstr("Hospital drugs file in/INDBERETNINGMEDPRIS.csv: " + std::to_string(changed) +
                                 " row(s) kept with a negative amount (negative_amount)"));
  // The analysis still writes its tables and report, and says last why no model was fitted.
  EXPECT_THAT(run.out, HasSubstr("[analysis] done"));
  EXPECT_TRUE(fs::exists(dir / "demo-output/analysis/exports/report.md"));
  const std::vector<std::string> err_lines = lines_of(run.err);
  ASSERT_FALSE(err_lines.empty());
  EXPECT_THAT(err_lines.back(), ::testing::StartsWith("no cost model fitted: "));
  EXPECT_THAT(err_lines.back(), HasSubstr("outcome contains negative values"));
}

// The hospital-drug step reads a CSV register as one file: a path list naming several is refused
// before anything is written, naming the key and the files.
TEST(BadInputFiles, TheCsvHospitalDrugPathIsOneFile) {
  // Without lookup_format the lookup is read as CSV like the register: the baseline runs.
  ASSERT_FALSE(baseline().qc.empty());
  const fs::path dir =
      case_folder("drugs_pattern", {{"source_path = \"in/INDBERETNINGMEDPRIS.csv\"",
                                     "source_path = \"in/INDBERETNINGMEDPRIS.csv;in/LAEGEMIDDEL.csv\""}});
  const ProgramRun run = e2e::cli({"prematch", "p.toml"}, dir);
  expect_refused(run, "components.hospital_drugs.source_path");
  EXPECT_THAT(run.err, HasSubstr("names 2 files"));
  EXPECT_THAT(run.err, HasSubstr("in/LAEGEMIDDEL.csv"));
  EXPECT_FALSE(fs::exists(dir / "demo-output/prematch/diagnostics/qc_summary.csv"));
}

}  // namespace
