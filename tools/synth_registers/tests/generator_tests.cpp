/*
 * Runs the generator end to end into scratch folders and checks the files it leaves there. The
 * Delivery tests share one generated folder and its parsed manifest, made once for the suite and
 * only read afterwards, so they can run in any order. They pick files through the manifest's
 * register, form and variant fields or by fixed path, read them back as tables and compare them
 * with each other and with truth/persons.csv. The two Generator tests make their own folders,
 * because they compare several runs and check what a second run into the same folder does.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

#include "support/scratch.hpp"
#include "synth_registers/dates.hpp"
#include "synth_registers/generator.hpp"
#include "synth_registers/tests/readback.hpp"

namespace synth_registers {
namespace {

namespace fs = std::filesystem;
using testing::read_csv;
using testing::read_sas;
using testing::SasTable;

// The tests below depend on these years: with lpr3_from at 2019, the LPR_ADM and LPR_DIAG files
// are read for 2016 to 2018 and the KONTAKTER and DIAGNOSE files for 2019 and 2020. Changing the
// range means changing the fixed file names too.
GeneratorOptions small_options(const fs::path& out, std::uint64_t persons) {
  GeneratorOptions o;
  o.out = out;
  o.seed = 99;
  o.population.persons = persons;
  o.settings.first_year = 2016;
  o.settings.last_year = 2020;
  o.settings.lpr3_from = 2019;
  o.forms = {Form::Sas7bdat, Form::Csv};
  o.quiet = true;
  return o;
}

// One delivery shared by the tests below: SAS7BDAT and CSV forms and every damaged variant.
class Delivery : public ::testing::Test {
 protected:
  // Runs once before the first Delivery test. The path and the manifest live behind static
  // pointers until TearDownTestSuite deletes them, so a test must not change either.
  static void SetUpTestSuite() {
    root_ = new fs::path(scratch_dir("delivery") / "registers");
    GeneratorOptions o = small_options(*root_, 1500);
    // With the whole list of damage kinds switched on, one run yields the normal files and the
    // copies under damaged/ that DamagedCopiesShowTheirDamage opens.
    o.damaged.assign(std::begin(kAllDamage), std::end(kAllDamage));
    auto done = generate(o);
    ASSERT_TRUE(done.has_value()) << done.error();
    // The manifest can be parsed only after generate has returned, since it is part of that run's
    // output.
    manifest_ = new nlohmann::json(nlohmann::json::parse(read_text(*root_ / "manifest.json")));
  }
  static void TearDownTestSuite() {
    delete manifest_;
    delete root_;
  }

  // Reads a SAS file by its path relative to the delivery folder. A failed read is recorded as a
  // test failure with the readstat text, and the caller goes on with an empty table.
  static SasTable sas(const std::string& relative) {
    std::string error;
    auto t = read_sas(*root_ / relative, &error);
    EXPECT_TRUE(t.has_value()) << relative << ": " << error;
    return t ? *t : SasTable{};
  }
  // Values of one text column over every SAS file of a register in the normal delivery.
  static std::vector<std::string> column_values(const std::string& reg, const std::string& column) {
    std::vector<std::string> out;
    for (const auto& e : (*manifest_)["files"]) {
      // Damaged copies carry the same register name as the normal file, so without the variant
      // test their blanked or orphaned keys would mix into the values.
      if (e["register"] != reg || e["form"] != "sas7bdat" || e["variant"] != "normal") continue;
      const SasTable t = sas(e["path"]);
      // The dereference needs the column to exist and to hold text in each row; text returns a
      // null pointer otherwise. Duplicates are kept, which lets a caller compare the count with
      // that of a set.
      for (std::size_t r = 0; r < t.rows.size(); ++r) out.push_back(*t.text(r, column));
    }
    return out;
  }

  static fs::path* root_;
  static nlohmann::json* manifest_;
};
fs::path* Delivery::root_ = nullptr;
nlohmann::json* Delivery::manifest_ = nullptr;

TEST_F(Delivery, ManifestListsEveryFileWithItsRowCount) {
  std::set<std::string> listed;
  for (const auto& e : (*manifest_)["files"]) {
    const std::string path = e["path"];
    listed.insert(path);
    ASSERT_TRUE(fs::exists(*root_ / path)) << path;
    // A truncated file is only checked for being there, as its content no longer has to match the
    // row count.
    if (e["variant"] == "truncated") continue;
    if (e["form"] == "sas7bdat") {
      const SasTable t = sas(path);
      EXPECT_EQ(static_cast<long long>(t.rows.size()), e["rows"].get<long long>()) << path;
      EXPECT_EQ(t.columns.size(), e["columns"].size()) << path;
    } else {
      EXPECT_EQ(static_cast<long long>(read_csv(*root_ / path).rows.size()), e["rows"].get<long long>()) << path;
    }
  }
  std::set<std::string> on_disk;
  for (const auto& f : fs::recursive_directory_iterator(*root_)) {
    // The manifest does not list itself, so it is left out before the two sets are compared.
    if (f.is_regular_file() && f.path().filename() != "manifest.json") {
      on_disk.insert(fs::relative(f.path(), *root_).generic_string());
    }
  }
  // Equality works both ways: a listed file that is absent and a written file that is not listed
  // both fail here.
  EXPECT_EQ(listed, on_disk);
  // The set comparison would also pass if a register were absent from both the manifest and the
  // disk, so some names are fixed here. LPR_ADM2018 and KONTAKTER_2019 stand on either side of the
  // 2019 change.
  for (const char* expected :
       {"sas7bdat/BEF201612.sas7bdat", "sas7bdat/BEF20171231.sas7bdat", "csv/BEF201612.csv",
        "sas7bdat/LPR_ADM2018.sas7bdat", "sas7bdat/KONTAKTER_2019.sas7bdat", "sas7bdat/DIAGNOSE_2020.sas7bdat",
        "csv/INDBERETNINGMEDPRIS.csv", "csv/public_population_counts.csv", "truth/persons.csv",
        "sas7bdat/SYSI2016.sas7bdat", "sas7bdat/SSSY2017.sas7bdat", "sas7bdat/RELATIONSTABEL_POP4.sas7bdat"}) {
    EXPECT_TRUE(listed.contains(expected)) << expected;
  }
}

// Compares the two forms row by row at the same index, so both must hold their rows in the same
// order as well as with the same values.
TEST_F(Delivery, SasAndCsvFormsHoldTheSameRows) {
  const SasTable lmdb = sas("sas7bdat/LMDB2017.sas7bdat");
  const auto csv = read_csv(*root_ / "csv/LMDB2017.csv");
  ASSERT_EQ(lmdb.rows.size(), csv.rows.size());
  // Keeps the loop from passing on a nearly empty file.
  ASSERT_GT(csv.rows.size(), 100u);
  bool danish_letters = false;
  for (std::size_t r = 0; r < csv.rows.size(); ++r) {
    EXPECT_EQ(*lmdb.text(r, "PNR"), csv.rows[r][csv.column("PNR")]);
    EXPECT_EQ(*lmdb.text(r, "ATC"), csv.rows[r][csv.column("ATC")]);
    EXPECT_EQ(*lmdb.text(r, "INDO"), csv.rows[r][csv.column("INDO")]);
    // One æ anywhere in INDO is enough. It shows that the text comparison above covered letters
    // outside ASCII, which take a different path through the character-set conversion.
    danish_letters = danish_letters || lmdb.text(r, "INDO")->find("æ") != std::string::npos;
    // SAS counts days from 1960, the CSV form writes the date.
    const auto ymd = ymd_of(static_cast<Day>(*lmdb.number(r, "EKSD") - kSasEpochOffsetDays));
    EXPECT_EQ(fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day())),
              csv.rows[r][csv.column("EKSD")]);
  }
  EXPECT_TRUE(danish_letters);

  const SasTable bef = sas("sas7bdat/BEF20171231.sas7bdat");
  const auto bef_csv = read_csv(*root_ / "csv/BEF20171231.csv");
  ASSERT_EQ(bef.rows.size(), bef_csv.rows.size());
  for (std::size_t r = 0; r < bef.rows.size(); ++r) {
    // The CSV form of this register has other column names than the SAS form, and sex is written
    // as a letter: KOEN 1 is M, another value is F.
    EXPECT_EQ(*bef.text(r, "PNR"), bef_csv.rows[r][bef_csv.column("person_id")]);
    EXPECT_EQ(*bef.number(r, "KOEN") == 1 ? "M" : "F", bef_csv.rows[r][bef_csv.column("sex")]);
    EXPECT_EQ(*bef.text(r, "E_FAELLE_ID"), bef_csv.rows[r][bef_csv.column("cohabiting_partner_id")]);
  }
}

TEST_F(Delivery, FilesOfOneRegisterAgreeWithEachOther) {
  const auto adm = column_values("LPR2_ADM", "RECNUM");
  const std::set<std::string> admissions(adm.begin(), adm.end());
  // The set drops duplicates, so equal sizes mean that no RECNUM occurs twice among the
  // admissions.
  EXPECT_EQ(admissions.size(), adm.size());
  for (const auto& r : column_values("LPR2_BES", "RECNUM")) EXPECT_TRUE(admissions.contains(r)) << r;
  for (const auto& r : column_values("LPR2_DIAG", "RECNUM")) EXPECT_TRUE(admissions.contains(r)) << r;

  const auto kontakter = column_values("LPR3_KONTAKTER", "DW_EK_KONTAKT");
  const std::set<std::string> contacts(kontakter.begin(), kontakter.end());
  const auto kontakt = column_values("LPR3_KONTAKT", "DW_EK_KONTAKT");
  // Both registers must cover the same contacts. They are compared as sets, so order and repeated
  // keys play no part.
  EXPECT_EQ(std::set<std::string>(kontakt.begin(), kontakt.end()), contacts);
  for (const auto& k : column_values("LPR3_DIAGNOSER", "DW_EK_KONTAKT")) EXPECT_TRUE(contacts.contains(k)) << k;
  for (const auto& k : column_values("LPR3_DIAGNOSE", "DW_EK_KONTAKT")) EXPECT_TRUE(contacts.contains(k)) << k;
  for (const auto& code : column_values("LPR3_DIAGNOSER", "DIAGNOSEKODE")) EXPECT_EQ(code.front(), 'D') << code;
  for (const auto& code : column_values("LPR2_DIAG", "C_DIAG")) EXPECT_EQ(code.front(), 'D') << code;

  // Every person in the registers is one of the generated persons, and a child's birth row
  // names its mother.
  const auto truth = read_csv(*root_ / "truth/persons.csv");
  std::map<std::string, std::vector<std::string>> persons;
  // The first column of truth/persons.csv is the person number, which serves as the key for the
  // lookups below.
  for (const auto& row : truth.rows) persons[row[0]] = row;
  for (const auto& p : column_values("BEF", "PNR")) EXPECT_TRUE(persons.contains(p)) << p;
  for (const auto& e : (*manifest_)["files"]) {
    // The files are walked here rather than through column_values because the child and the mother
    // must come from the same row.
    if (e["register"] != "MFR" || e["form"] != "sas7bdat" || e["variant"] != "normal") continue;
    const SasTable t = sas(e["path"]);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      const auto it = persons.find(*t.text(r, "CPR_BARN"));
      // This has to stop the test, since the iterator is dereferenced on the next lines.
      ASSERT_NE(it, persons.end());
      EXPECT_EQ(it->second[truth.column("role")], "child");
      EXPECT_EQ(it->second[truth.column("mother_pnr")], *t.text(r, "CPR_MODER"));
    }
  }

  // A child's recorded severe chronic disease shows in the patient register on that day.
  std::set<std::string> lpr_codes;
  for (const auto& c : column_values("LPR2_DIAG", "C_DIAG")) lpr_codes.insert(c);
  for (const auto& c : column_values("LPR3_DIAGNOSER", "DIAGNOSEKODE")) lpr_codes.insert(c);
  std::size_t recorded = 0;
  for (const auto& row : truth.rows) {
    // An empty scd_first_recorded means there is nothing to look for in the registers. Counting
    // the others makes sure that the loop tested something.
    if (row[truth.column("scd_first_recorded")].empty()) continue;
    ++recorded;
    EXPECT_TRUE(lpr_codes.contains(row[truth.column("scd_code")])) << row[0];
  }
  EXPECT_GT(recorded, 0u);
}

TEST_F(Delivery, SasFilesMixCharacterSetsAndCompression) {
  std::set<std::string> layouts;
  for (const auto& e : (*manifest_)["files"]) {
    if (e["form"] != "sas7bdat" || e["variant"] != "normal") continue;
    layouts.insert(e["encoding"].get<std::string>() + "/" + e["compression"].get<std::string>());
  }
  // Exact equality asks for each of the four pairs at least once over the normal files, and for no
  // fifth pair.
  EXPECT_EQ(layouts, (std::set<std::string>{"utf-8/none", "utf-8/rle", "windows-1252/none", "windows-1252/rle"}));
}

TEST_F(Delivery, DamagedCopiesShowTheirDamage) {
  const SasTable missing = sas("damaged/missing-columns/sas7bdat/BEF201612.sas7bdat");
  // SIZE_MAX is what column returns for a name it does not find. FOED_DAG must still be there,
  // which shows that the file lost its identifier and not its whole layout.
  EXPECT_EQ(missing.column("PNR"), SIZE_MAX);
  EXPECT_NE(missing.column("FOED_DAG"), SIZE_MAX);
  EXPECT_EQ(sas("damaged/missing-columns/sas7bdat/KONTAKTER_2019.sas7bdat").column("CPR"), SIZE_MAX);
  EXPECT_EQ(read_csv(*root_ / "damaged/missing-columns/csv/LMDB2016.csv").column("PNR"), SIZE_MAX);

  const SasTable blank = sas("damaged/blank-ids/sas7bdat/BEF201612.sas7bdat");
  std::size_t blanks = 0;
  for (std::size_t r = 0; r < blank.rows.size(); ++r)
    blanks += blank.text(r, "PNR")->find_first_not_of(' ') == std::string::npos;
  EXPECT_GT(blanks, 0u);

  const SasTable dates = sas("damaged/bad-dates/sas7bdat/BEF201612.sas7bdat");
  std::size_t bad = 0;
  for (std::size_t r = 0; r < dates.rows.size(); ++r) {
    const auto v = dates.number(r, "FOED_DAG");
    // A missing value gives nullopt and is not counted. The writer's bad dates start at 9.0e15 in
    // size, far beyond the limit of 1e9 days, while a real date such as 2019-03-14 is 21622.
    bad += v && (*v > 1e9 || *v < -1e9);
  }
  EXPECT_GT(bad, 0u);
  const auto bad_csv = read_csv(*root_ / "damaged/bad-dates/csv/LMDB2016.csv");
  std::size_t bad_texts = 0;
  for (const auto& row : bad_csv.rows) {
    const std::string& d = row[bad_csv.column("EKSD")];
    // The length is tested first so that the indexing and substr stay in range. Comparing text
    // works for month and day because both have two digits. 20191345 fails on its length and
    // 31-12-2019 on the missing dash at index 4.
    bad_texts += !(d.size() == 10 && d[4] == '-' && d[7] == '-' && d.substr(5, 2) <= "12" && d.substr(8, 2) <= "28");
  }
  EXPECT_GT(bad_texts, 0u);

  std::string error;
  // A cut SAS file must be refused by the parser. A cut CSV file can still be split into lines, so
  // there the size is compared with the normal copy.
  EXPECT_FALSE(read_sas(*root_ / "damaged/truncated/sas7bdat/BEF201612.sas7bdat", &error).has_value());
  EXPECT_LT(fs::file_size(*root_ / "damaged/truncated/csv/LMDB2016.csv"), fs::file_size(*root_ / "csv/LMDB2016.csv"));

  // Inconsistent copies: diagnoses and visits of admissions that do not exist, a DIAGNOSER file
  // without its partner, a product number the lookup does not know.
  std::set<std::string> admissions;
  // The admissions of the three years are collected before any diagnosis is looked up, so a
  // diagnosis filed under another year than its admission does not count as an orphan.
  for (int y = 2016; y <= 2018; ++y) {
    const SasTable t = sas(fmt::format("damaged/inconsistent/sas7bdat/LPR_ADM{}.sas7bdat", y));
    for (std::size_t r = 0; r < t.rows.size(); ++r) admissions.insert(*t.text(r, "RECNUM"));
  }
  std::size_t orphans = 0;
  for (int y = 2016; y <= 2018; ++y) {
    const SasTable t = sas(fmt::format("damaged/inconsistent/sas7bdat/LPR_DIAG{}.sas7bdat", y));
    for (std::size_t r = 0; r < t.rows.size(); ++r) orphans += !admissions.contains(*t.text(r, "RECNUM"));
  }
  EXPECT_GT(orphans, 0u);
  EXPECT_TRUE(fs::exists(*root_ / "damaged/inconsistent/sas7bdat/DIAGNOSER_2020_EFTERLEVERANCE.sas7bdat"));
  // The commas on both sides make this match a whole field and not part of a longer number.
  EXPECT_NE(read_text(*root_ / "damaged/inconsistent/csv/INDBERETNINGMEDPRIS.csv").find(",899999,"), std::string::npos);
}

// Two runs that differ only in folder and thread count must agree byte for byte, which means that
// no value may depend on which thread drew it or in what order.
TEST(Generator, EqualOptionsGiveByteIdenticalFilesWhateverTheThreads) {
  const fs::path dir = scratch_dir("determinism");
  GeneratorOptions a = small_options(dir / "one", 400);
  a.threads = 1;
  a.damaged = {Damage::BlankIds};
  // b is copied after the threads and the damage of a are set, so just the two fields changed
  // below differ.
  GeneratorOptions b = a;
  b.out = dir / "four";
  b.threads = 4;
  ASSERT_TRUE(generate(a).has_value());
  ASSERT_TRUE(generate(b).has_value());
  std::size_t compared = 0;
  // The walk includes manifest.json, so the manifest must not contain the output folder, the
  // thread count or the time of the run.
  for (const auto& f : fs::recursive_directory_iterator(a.out)) {
    if (!f.is_regular_file()) continue;
    const fs::path rel = fs::relative(f.path(), a.out);
    ASSERT_TRUE(fs::exists(b.out / rel)) << rel;
    EXPECT_EQ(read_text(f.path()), read_text(b.out / rel)) << rel;
    ++compared;
  }
  // Guards against a walk that found few files and so compared almost nothing.
  EXPECT_GT(compared, 50u);
  GeneratorOptions c = a;
  c.out = dir / "other_seed";
  // The counterpart to the equality above: with another seed the same file must come out
  // different.
  c.seed = 100;
  ASSERT_TRUE(generate(c).has_value());
  EXPECT_NE(read_text(a.out / "sas7bdat/BEF201612.sas7bdat"), read_text(c.out / "sas7bdat/BEF201612.sas7bdat"));
}

TEST(Generator, ReplacesOnlyItsOwnOutput) {
  const fs::path dir = scratch_dir("replace");
  const fs::path foreign = dir / "foreign";
  fs::create_directories(foreign);
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // generate looks at the folder.
  std::ofstream(foreign / "notes.txt") << "keep me";
  auto refused = generate(small_options(foreign, 50));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("refusing to replace"), std::string::npos);
  // The refusal must come before anything is deleted, so the content is checked as well as the
  // error.
  EXPECT_EQ(read_text(foreign / "notes.txt"), "keep me");

  const fs::path own = dir / "own";
  ASSERT_TRUE(generate(small_options(own, 50)).has_value());
  // The second run differs in two visible ways: without the SAS form, a leftover sas7bdat folder
  // would give away a merge, and the count of 60 shows that the manifest is the new one.
  GeneratorOptions again = small_options(own, 60);
  again.forms = {Form::Csv};
  ASSERT_TRUE(generate(again).has_value());
  EXPECT_FALSE(fs::exists(own / "sas7bdat"));  // the earlier output is gone, not mixed in
  const auto m = nlohmann::json::parse(read_text(own / "manifest.json"));
  EXPECT_EQ(m["persons"], 60);
}

}  // namespace
}  // namespace synth_registers
