// Rows without a person number, a record key or a year are lost to every step, so each reader
// that drops them counts them, and a file read without a column its step's results depend on says
// which. Tables of registers of the same shape: five rows, two with the value and three without
// (an empty cell, blanks only, a missing value), read without a person set.
#include <gtest/gtest.h>

#include <functional>

#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "fixtures.hpp"
#include "support/log_capture.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace cbc = cohort_builder_common;
namespace fs = std::filesystem;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::SasCellValue;
using ingest_test::SasCol;
using ingest_test::SasRow;
using std::string;

namespace {

constexpr const char* kFirst = "0101010101";
constexpr const char* kSecond = "0202020202";

// The five person cells, each followed by the register's other cells.
std::vector<SasRow> five_rows(const SasRow& rest) {
  std::vector<SasRow> rows(5);
  rows[0].emplace_back(string(kFirst));
  rows[1].emplace_back(string());
  rows[2].emplace_back(string("   "));
  rows[3].emplace_back(Missing{});
  rows[4].emplace_back(string(kSecond));
  for (SasRow& row : rows) row.insert(row.end(), rest.begin(), rest.end());
  return rows;
}

// What a reader read of the five rows: the person numbers kept, the rows counted as dropped for
// a blank person number, and how many rows it saw (none: it does not count them).
struct Read {
  std::vector<string> kept;
  std::uint64_t blank = 0;
  std::optional<std::uint64_t> records;
};

template <class Records, class Id>
std::vector<string> ids_of(const Records& records, Id id) {
  std::vector<string> out;
  for (const auto& r : records) out.push_back(id(r));
  return out;
}

template <class Result>
bool read_ok(const Result& got, const fs::path& path) {
  EXPECT_TRUE(got) << path << ": " << got.error().to_string();
  return static_cast<bool>(got);
}

// A vital register's SAS7BDAT file with PNR and one date column.
template <class ReadFn>
Read vital(const fs::path& dir, const string& name, const string& date_column, ReadFn read) {
  const fs::path path = dir / (name + ".sas7bdat");
  if (!ingest_test::write_sas(path, {{"PNR", true, 12}, {date_column, false, 8, "DATE9"}},
                              five_rows({sas_days(2019, 5, 1)})))
    return {};
  cbc::FileChecks checks;
  auto got = read(path, &checks);
  if (!read_ok(got, path)) return {};
  return {ids_of(*got, [](const auto& r) { return r.person_id; }), checks.missing_person, checks.records};
}

// A background register's file: its person column, a year and, for AKM, a status. The records
// it keeps are counted by the caller's keep predicate, not here.
template <class ReadFn, class Id>
Read covariate(const fs::path& path, ReadFn read, Id id) {
  cbc::FileChecks checks;
  auto got = read(path, &checks);
  if (!read_ok(got, path)) return {};
  return {ids_of(*got, id), checks.missing_person, std::nullopt};
}

const cbi::LprRowFilter kOpenFilter{};

}  // namespace

TEST(BlankPersonNumbers, EveryReaderThatDropsThemCountsThem) {
  const fs::path dir = ingest_test::scratch("blank_person_numbers");
  const auto keep_all = [](const auto&) { return true; };
  ingest_test::write_parquet({{dir / "mfr2015.parquet",
                               "SELECT * FROM (VALUES ('0101010101', 2015), (NULL, 2015), ('', 2015), ('   ', 2015), "
                               "('0202020202', 2015)) t(CPR_BARN, YEAR)"}});

  struct Case {
    string name;
    std::function<Read()> read;
  };
  const std::vector<Case> cases = {
      {"VNDS",
       [&] {
         return vital(dir, "vnds", "HAEND_DATO",
                      [](const fs::path& p, cbc::FileChecks* c) { return cbi::read_vnds_sas(p, nullptr, nullptr, c); });
       }},
      {"DOD",
       [&] {
         return vital(dir, "dod", "DODDATO",
                      [](const fs::path& p, cbc::FileChecks* c) { return cbi::read_dod_sas(p, nullptr, nullptr, c); });
       }},
      {"DODSAARS",
       [&] {
         return vital(dir, "dodsaars", "D_DODSDTO", [](const fs::path& p, cbc::FileChecks* c) {
           return cbi::read_dodsaars_sas(p, nullptr, nullptr, c);
         });
       }},
      {"MFR SAS7BDAT",
       [&] {
         const fs::path path = dir / "mfr2015.sas7bdat";
         if (!ingest_test::write_sas(path, {{"CPR_BARN", true, 12}, {"FOEDSELSAAR"}}, five_rows({2015.0})))
           return Read{};
         return covariate(
             path, [&](const fs::path& p, cbc::FileChecks* c) { return cbi::read_mfr_sas(p, keep_all, c); },
             [](const cbi::MfrRecord& r) { return r.person_id; });
       }},
      {"MFR Parquet",
       [&] {
         return covariate(
             dir / "mfr2015.parquet",
             [&](const fs::path& p, cbc::FileChecks* c) { return cbi::read_mfr_parquet(p, keep_all, c); },
             [](const cbi::MfrRecord& r) { return r.person_id; });
       }},
      {"AKM SAS7BDAT",
       [&] {
         const fs::path path = dir / "akm2015.sas7bdat";
         if (!ingest_test::write_sas(path, {{"PNR", true, 12}, {"SOCIO13"}}, five_rows({110.0}))) return Read{};
         return covariate(
             path, [&](const fs::path& p, cbc::FileChecks* c) { return cbi::read_akm_sas(p, keep_all, c); },
             [](const cbi::AkmCsvRecord& r) { return r.PNR; });
       }},
      {"Hospital drugs",
       [&] {
         const fs::path path = dir / "INDBERETNINGMEDPRIS2015.sas7bdat";
         if (!ingest_test::write_sas(path, ingest_test::kHospitalDrugColumns,
                                     five_rows({string("A1"), sas_days(2015, 3, 1), sas_days(2015, 3, 1),
                                                sas_days(2015, 3, 2), string("L04AX04"), string("123456"), 10.0})))
           return Read{};
         const platform::logging::Span span;
         auto got = cbi::read_hospital_drugs_file(path, cbi::HospitalDrugRowFilter{}, nullptr, span);
         if (!read_ok(got, path)) return Read{};
         std::vector<string> kept;
         for (const auto& [key, row] : got->person_years) kept.push_back(key.first);
         EXPECT_EQ(got->missing_person, 3u);  // the source's own counter too
         return Read{kept, got->checks.missing_person, got->checks.records};
       }},
      {"LPR2 admissions",
       [&] {
         const fs::path path = dir / "LPR_ADM2015.sas7bdat";
         if (!ingest_test::write_sas(path,
                                     {{"PNR", true, 12},
                                      {"RECNUM", true, 16},
                                      {"D_INDDTO", false, 8, "DATE9"},
                                      {"D_UDDTO", false, 8, "DATE9"}},
                                     five_rows({string("R1"), sas_days(2015, 3, 1), sas_days(2015, 3, 2)})))
           return Read{};
         cbi::Lpr2AdmissionIndex index;
         std::vector<cbi::LprContact> contacts, courses;
         auto got = cbi::read_lpr2_admissions(path, kOpenFilter, index, contacts, courses);
         if (!read_ok(got, path)) return Read{};
         return Read{ids_of(contacts, [](const cbi::LprContact& c) { return c.person_id; }), got->missing_person,
                     std::nullopt};
       }},
      {"LPR2 visits with a person column",
       [&] {
         const fs::path path = dir / "LPR_BES2015.sas7bdat";
         if (!ingest_test::write_sas(path, {{"PNR", true, 12}, {"RECNUM", true, 16}, {"D_AMBDTO", false, 8, "DATE9"}},
                                     five_rows({string("R1"), sas_days(2015, 3, 1)})))
           return Read{};
         std::vector<cbi::LprContact> contacts;
         cbc::FileChecks checks;
         auto got = cbi::read_lpr2_visits(path, kOpenFilter, {}, contacts, &checks);
         if (!read_ok(got, path)) return Read{};
         return Read{ids_of(contacts, [](const cbi::LprContact& c) { return c.person_id; }), checks.missing_person,
                     std::nullopt};
       }},
      {"LPR3 KONTAKTER",
       [&] {
         const fs::path kontakter = dir / "KONTAKTER_2015.sas7bdat";
         const fs::path kontakt = dir / "KONTAKT_2015.sas7bdat";
         std::vector<SasRow> rows;
         for (const SasRow& row : five_rows({sas_days(2015, 3, 1)})) {
           SasRow keyed;
           keyed.emplace_back(string("K") + std::to_string(rows.size()));
           keyed.insert(keyed.end(), row.begin(), row.end());
           rows.push_back(std::move(keyed));
         }
         if (!ingest_test::write_sas(
                 kontakter, {{"DW_EK_KONTAKT", true, 8}, {"CPR", true, 12}, {"DATO_START", false, 8, "DATE9"}}, rows) ||
             !ingest_test::write_sas(kontakt, {{"DW_EK_KONTAKT", true, 8}}, {{string("K0")}, {string("K4")}}))
           return Read{};
         auto got = cbi::read_lpr3_contacts(kontakter, kontakt, &kOpenFilter);
         if (!read_ok(got, kontakter)) return Read{};
         return Read{ids_of(got->rows, [](const cbi::Lpr3ContactRow& r) { return r.person_id; }), got->missing_person,
                     std::nullopt};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read read = c.read();
    EXPECT_EQ(read.kept, (std::vector<string>{kFirst, kSecond}));
    EXPECT_EQ(read.blank, 3u);
    if (read.records) {
      EXPECT_EQ(*read.records, 5u);  // every row, the dropped ones too
    }
  }
}

namespace {

// The five key cells in a form: two keys, then (between them) an empty cell, blanks and a missing value.
std::vector<SasRow> keyed_rows(const SasRow& before, const SasRow& after) {
  std::vector<SasRow> rows;
  for (const SasRow& person : five_rows({})) {
    const SasCellValue& key = person.front();
    SasRow row = before;
    row.push_back(std::holds_alternative<string>(key) && std::get<string>(key) == kFirst    ? SasCellValue(string("K1"))
                  : std::holds_alternative<string>(key) && std::get<string>(key) == kSecond ? SasCellValue(string("K2"))
                                                                                            : key);
    row.insert(row.end(), after.begin(), after.end());
    rows.push_back(std::move(row));
  }
  return rows;
}
constexpr const char* kKeysSql = "(VALUES ('K1', 0), ('', 1), ('   ', 2), (NULL, 3), ('K2', 4)) k(key, n)";

// What a reader kept of a file whose key is blank in some rows, and what it counted.
struct Dropped {
  std::vector<string> kept;
  std::uint64_t blank = 0;
  std::string_view key_column;
};

Dropped dropped_of(std::vector<string> kept, const cbc::FileChecks& checks) {
  return {std::move(kept), checks.missing_key, checks.key_column};
}

}  // namespace

// Rows dropped for a blank record key (LPR's RECNUM and DW_EK_KONTAKT), a blank year (the
// background registers) or a blank lookup code are counted per file in every form, with the key
// named; a SAS7BDAT or Parquet file holds three such rows, a CSV file its empty cells.
TEST(BlankKeys, EveryReaderCountsTheRowsItDropsForABlankKey) {
  const fs::path dir = ingest_test::scratch("blank_keys");
  const auto keep_all = [](const auto&) { return true; };
  const auto year_rows = [](const string& person) {
    return std::vector<SasRow>{{person, string("2015")},
                               {person, string("")},
                               {person, string("   ")},
                               {person, Missing{}},
                               {person, string("2016")}};
  };
  const string keyed = string("SELECT k.key AS ");
  ingest_test::write_parquet({
      {dir / "LPR_ADM2015.parquet",
       keyed + "RECNUM, '0101010101' AS PNR, DATE '2015-03-01' AS D_INDDTO FROM " + kKeysSql + " ORDER BY n"},
      {dir / "LPR_BES2015.parquet",
       keyed + "RECNUM, '0101010101' AS PNR, DATE '2015-03-01' AS D_AMBDTO FROM " + kKeysSql + " ORDER BY n"},
      {dir / "LPR_DIAG2015.parquet", keyed + "RECNUM, 'DE109' AS C_DIAG FROM " + kKeysSql + " ORDER BY n"},
      {dir / "KONTAKTER_2015.parquet",
       keyed + "DW_EK_KONTAKT, '0101010101' AS CPR, DATE '2015-03-01' AS DATO_START FROM " + kKeysSql + " ORDER BY n"},
      {dir / "KONTAKT_2015.parquet", "SELECT * FROM (VALUES ('K1'), ('K2')) t(DW_EK_KONTAKT)"},
      {dir / "KONTAKTER_2016.parquet",
       "SELECT * FROM (VALUES ('K1', '0101010101'), ('K2', '0101010101')) t(DW_EK_KONTAKT, CPR)"},
      {dir / "KONTAKT_2016.parquet", keyed + "DW_EK_KONTAKT FROM " + kKeysSql + " ORDER BY n"},
      {dir / "DIAGNOSER_2015.parquet",
       keyed +
           "DW_EK_KONTAKT, 'DE109' AS DIAGNOSEKODE, 'A' AS DIAGNOSETYPE, 'a' AS DIAGNOSETYPE_TEKST, 'LPR3' AS "
           "LPRINDBERETNINGSSYSTEM, '0' AS SENERE_AFKRAEFTET, 'x' AS DIAGNOSEKODE_PARENT, 'y' AS "
           "DIAGNOSETYPE_PARENT FROM " +
           kKeysSql + " ORDER BY n"},
      {dir / "DIAGNOSE_2015.parquet",
       keyed +
           "DW_EK_KONTAKT, 'DE109' AS DIAG_KODE, 'A' AS DIAG_KODE_TYPE, 'x' AS DIAG_PARENT_KODE, 'y' AS "
           "DIAG_PARENT_KODE_TYPE, '0' AS SENERE_AFKRAEFTET FROM " +
           kKeysSql + " ORDER BY n"},
      {dir / "mfr2015.parquet",
       "SELECT * FROM (VALUES ('0101010101', 2015), ('0101010101', NULL), "
       "('0101010101', 2016)) t(CPR_BARN, YEAR)"},
      {dir / "akm2015.parquet",
       "SELECT * FROM (VALUES ('0101010101', 2015), ('0101010101', NULL), "
       "('0101010101', 2016)) t(PNR, YEAR)"},
      {dir / "uddf.parquet",
       "SELECT * FROM (VALUES ('0101010101', 2015), ('0101010101', NULL), "
       "('0101010101', 2016)) t(PNR, YEAR)"},
  });
  const auto csv = [&](const string& name, const string& text) {
    ingest_test::write_text(dir / name, text);
    auto file = platform::csv::FileSource::open(dir / name);
    EXPECT_TRUE(file);
    return std::move(*file);
  };
  const auto years = [](const auto& records) {
    std::vector<string> out;
    for (const auto& r : records) {
      if constexpr (requires { r.year; }) {
        out.push_back(std::to_string(r.year));
      } else {
        out.push_back(std::to_string(r.YEAR));
      }
    }
    return out;
  };
  const auto lpr2 = [&](const fs::path& path) {
    cbi::Lpr2AdmissionIndex index;
    std::vector<cbi::LprContact> contacts, courses;
    auto got = cbi::read_lpr2_admissions(path, kOpenFilter, index, contacts, courses);
    if (!read_ok(got, path)) return Dropped{};
    return Dropped{ids_of(contacts, [](const cbi::LprContact& c) { return c.contact_id; }), got->missing_recnum,
                   "RECNUM"};
  };
  const auto visits = [&](const fs::path& path) {
    std::vector<cbi::LprContact> contacts;
    cbc::FileChecks checks;
    if (!read_ok(cbi::read_lpr2_visits(path, kOpenFilter, {}, contacts, &checks), path)) return Dropped{};
    return dropped_of(ids_of(contacts, [](const cbi::LprContact& c) { return c.contact_id; }), checks);
  };
  const auto diagnoses = [&](const fs::path& path) {
    cbc::FileChecks checks;
    auto got = cbi::read_lpr2_diagnoses(path, nullptr, &checks);
    if (!read_ok(got, path)) return Dropped{};
    return dropped_of(ids_of(*got, [](const cbi::Lpr2DiagnosisRow& r) { return r.recnum; }), checks);
  };
  const auto contacts = [&](const fs::path& kontakter, const fs::path& kontakt, bool of_kontakt) {
    auto got = cbi::read_lpr3_contacts(kontakter, kontakt, nullptr);
    if (!read_ok(got, kontakter)) return Dropped{};
    std::vector<string> kept = ids_of(got->rows, [](const cbi::Lpr3ContactRow& r) { return r.contact_id; });
    return dropped_of(std::move(kept), of_kontakt ? got->kontakt_checks : got->kontakter_checks);
  };
  const cbi::LprTextSet both_keys{"K1", "K2"};
  const auto lpr3_diagnoses = [&](const fs::path& diagnoser, const fs::path& diagnose, bool of_diagnose) {
    cbi::Lpr3DiagnosisChecks checks;
    auto got = cbi::read_lpr3_diagnoses(diagnoser, diagnose, &both_keys, &checks);
    if (!read_ok(got, diagnoser)) return Dropped{};
    std::vector<string> kept;
    for (const auto& r : *got) {
      if (r.source_table == (of_diagnose ? "DIAGNOSE" : "DIAGNOSER")) kept.push_back(r.contact_id);
    }
    return dropped_of(std::move(kept), of_diagnose ? checks.diagnose : checks.diagnoser);
  };
  const auto covariate = [&](auto read, const fs::path& path) {
    cbc::FileChecks checks;
    auto got = read(path, &checks);
    if (!read_ok(got, path)) return Dropped{};
    return dropped_of(years(*got), checks);
  };
  // A CSV file of one person's years 2015, blank and 2016.
  const auto csv_years = [&](auto read, const string& name, const string& header) {
    cbc::FileChecks checks;
    auto got = read(csv(name, header + "\n0101010101,2015\n0101010101,\n0101010101,2016\n"), keep_all, &checks);
    if (!read_ok(got, dir / name)) return Dropped{};
    return dropped_of(years(*got), checks);
  };
  const auto lookup = [&](auto got, const cbc::FileChecks& checks, const fs::path& path) {
    if (!read_ok(got, path)) return Dropped{};
    return dropped_of(ids_of(*got, [](const cbi::HospitalDrugLookup& r) { return r.product_code; }), checks);
  };

  struct Case {
    string name;
    std::function<Dropped()> read;
    std::vector<string> kept;
    std::uint64_t blank;
    std::string_view key;
  };
  const std::vector<string> keys{"K1", "K2"};
  const std::vector<string> two_years{"2015", "2016"};
  const SasCol kRecnum{"RECNUM", true, 8};
  const SasCol kKey{"DW_EK_KONTAKT", true, 8};
  const std::vector<Case> cases = {
      {"LPR2 admissions SAS7BDAT",
       [&] {
         const fs::path p = dir / "LPR_ADM2015.sas7bdat";
         if (!ingest_test::write_sas(p, {{"PNR", true, 12}, kRecnum, {"D_INDDTO", false, 8, "DATE9"}, {"D_UDDTO"}},
                                     keyed_rows({string(kFirst)}, {sas_days(2015, 3, 1), Missing{}})))
           return Dropped{};
         return lpr2(p);
       },
       keys, 3, "RECNUM"},
      {"LPR2 admissions Parquet", [&] { return lpr2(dir / "LPR_ADM2015.parquet"); }, keys, 3, "RECNUM"},
      {"LPR2 visits SAS7BDAT",
       [&] {
         const fs::path p = dir / "LPR_BES2015.sas7bdat";
         if (!ingest_test::write_sas(p, {{"PNR", true, 12}, kRecnum, {"D_AMBDTO", false, 8, "DATE9"}},
                                     keyed_rows({string(kFirst)}, {sas_days(2015, 3, 1)})))
           return Dropped{};
         return visits(p);
       },
       keys, 3, "RECNUM"},
      {"LPR2 visits Parquet", [&] { return visits(dir / "LPR_BES2015.parquet"); }, keys, 3, "RECNUM"},
      {"LPR2 diagnoses SAS7BDAT",
       [&] {
         const fs::path p = dir / "LPR_DIAG2015.sas7bdat";
         if (!ingest_test::write_sas(
                 p, {kRecnum, {"C_DIAG", true, 8}, {"C_DIAGTYPE", true, 2}, {"LEVERANCEDATO", false, 8, "DATE9"}},
                 keyed_rows({}, {string("DE109"), string("A"), sas_days(2015, 3, 1)})))
           return Dropped{};
         return diagnoses(p);
       },
       keys, 3, "RECNUM"},
      {"LPR2 diagnoses Parquet", [&] { return diagnoses(dir / "LPR_DIAG2015.parquet"); }, keys, 3, "RECNUM"},
      {"LPR3 KONTAKTER SAS7BDAT",
       [&] {
         const fs::path kontakter = dir / "KONTAKTER_2015.sas7bdat";
         const fs::path kontakt = dir / "KONTAKT_2015.sas7bdat";
         if (!ingest_test::write_sas(kontakter, {kKey, {"CPR", true, 12}}, keyed_rows({}, {string(kFirst)})) ||
             !ingest_test::write_sas(kontakt, {kKey}, {{string("K1")}, {string("K2")}}))
           return Dropped{};
         return contacts(kontakter, kontakt, false);
       },
       keys, 3, "DW_EK_KONTAKT"},
      {"LPR3 KONTAKTER Parquet",
       [&] { return contacts(dir / "KONTAKTER_2015.parquet", dir / "KONTAKT_2015.parquet", false); }, keys, 3,
       "DW_EK_KONTAKT"},
      {"LPR3 KONTAKT SAS7BDAT",
       [&] {
         const fs::path kontakter = dir / "KONTAKTER_2016.sas7bdat";
         const fs::path kontakt = dir / "KONTAKT_2016.sas7bdat";
         if (!ingest_test::write_sas(kontakter, {kKey, {"CPR", true, 12}},
                                     {{string("K1"), string(kFirst)}, {string("K2"), string(kFirst)}}) ||
             !ingest_test::write_sas(kontakt, {kKey}, keyed_rows({}, {})))
           return Dropped{};
         return contacts(kontakter, kontakt, true);
       },
       keys, 3, "DW_EK_KONTAKT"},
      {"LPR3 KONTAKT Parquet",
       [&] { return contacts(dir / "KONTAKTER_2016.parquet", dir / "KONTAKT_2016.parquet", true); }, keys, 3,
       "DW_EK_KONTAKT"},
      {"LPR3 DIAGNOSER and DIAGNOSE SAS7BDAT",
       [&] {
         const fs::path diagnoser = dir / "DIAGNOSER_2015.sas7bdat";
         const fs::path diagnose = dir / "DIAGNOSE_2015.sas7bdat";
         std::vector<SasCol> r_cols{kKey};
         for (const char* c : {"DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
                               "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
           r_cols.push_back({c, true, 8});
         }
         std::vector<SasCol> e_cols{kKey};
         for (const char* c :
              {"DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE", "SENERE_AFKRAEFTET"}) {
           e_cols.push_back({c, true, 8});
         }
         if (!ingest_test::write_sas(diagnoser, r_cols, keyed_rows({}, {string("DE109")})) ||
             !ingest_test::write_sas(diagnose, e_cols, keyed_rows({}, {string("DE109")})))
           return Dropped{};
         const Dropped of_diagnose = lpr3_diagnoses(diagnoser, diagnose, true);
         EXPECT_EQ(of_diagnose.blank, 3u);
         EXPECT_EQ(of_diagnose.kept, keys);
         return lpr3_diagnoses(diagnoser, diagnose, false);
       },
       keys, 3, "DW_EK_KONTAKT"},
      {"LPR3 DIAGNOSER and DIAGNOSE Parquet",
       [&] {
         const fs::path diagnoser = dir / "DIAGNOSER_2015.parquet";
         const fs::path diagnose = dir / "DIAGNOSE_2015.parquet";
         const Dropped of_diagnose = lpr3_diagnoses(diagnoser, diagnose, true);
         EXPECT_EQ(of_diagnose.blank, 3u);
         EXPECT_EQ(of_diagnose.kept, keys);
         return lpr3_diagnoses(diagnoser, diagnose, false);
       },
       keys, 3, "DW_EK_KONTAKT"},
      // A year the birth, labour-market and education registers cannot place a row in: the same
      // outcome in every form (the CSV form failed the file on it).
      {"MFR SAS7BDAT",
       [&] {
         const fs::path p = dir / "mfr2015.sas7bdat";
         if (!ingest_test::write_sas(p, {{"CPR_BARN", true, 12}, {"FOEDSELSAAR", true, 4}}, year_rows(kFirst)))
           return Dropped{};
         return covariate([&](const fs::path& f, cbc::FileChecks* c) { return cbi::read_mfr_sas(f, keep_all, c); }, p);
       },
       two_years, 3, "YEAR"},
      {"MFR Parquet",
       [&] {
         return covariate([&](const fs::path& f, cbc::FileChecks* c) { return cbi::read_mfr_parquet(f, keep_all, c); },
                          dir / "mfr2015.parquet");
       },
       two_years, 1, "YEAR"},
      {"MFR CSV",
       [&] {
         return csv_years([](auto&&... a) { return cbi::read_mfr_csv(std::forward<decltype(a)>(a)...); }, "mfr.csv",
                          "CPR_BARN,FOEDSELSAAR");
       },
       two_years, 1, "YEAR"},
      {"AKM Parquet",
       [&] {
         return covariate([&](const fs::path& f, cbc::FileChecks* c) { return cbi::read_akm_parquet(f, keep_all, c); },
                          dir / "akm2015.parquet");
       },
       two_years, 1, "YEAR"},
      {"AKM CSV",
       [&] {
         return csv_years([](auto&&... a) { return cbi::read_akm_csv(std::forward<decltype(a)>(a)...); }, "akm.csv",
                          "PNR,YEAR");
       },
       two_years, 1, "YEAR"},
      {"UDDF SAS7BDAT without a year in its name",
       [&] {
         const fs::path p = dir / "uddf.sas7bdat";
         if (!ingest_test::write_sas(p, {{"PNR", true, 12}, {"YEAR", true, 4}}, year_rows(kFirst))) return Dropped{};
         return covariate([&](const fs::path& f, cbc::FileChecks* c) { return cbi::read_uddf_sas(f, keep_all, c); }, p);
       },
       two_years, 3, "YEAR"},
      {"UDDF Parquet without a year in its name",
       [&] {
         return covariate([&](const fs::path& f, cbc::FileChecks* c) { return cbi::read_uddf_parquet(f, keep_all, c); },
                          dir / "uddf.parquet");
       },
       two_years, 1, "YEAR"},
      {"UDDF CSV",
       [&] {
         return csv_years([](auto&&... a) { return cbi::read_uddf_csv(std::forward<decltype(a)>(a)...); }, "uddf.csv",
                          "PNR,YEAR");
       },
       two_years, 1, "YEAR"},
      {"hospital drug lookup SAS7BDAT",
       [&] {
         const fs::path p = dir / "LAEGEMIDDEL.sas7bdat";
         if (!ingest_test::write_sas(p, {{"C_VARENUMMER", true, 8}, {"ATC", true, 8}},
                                     keyed_rows({}, {string("L04AX04")})))
           return Dropped{};
         cbc::FileChecks checks;
         return lookup(cbi::read_hospital_drug_lookup_sas(p, &checks), checks, p);
       },
       keys, 3, "C_VARENUMMER"},
      {"hospital drug lookup CSV",
       [&] {
         cbc::FileChecks checks;
         auto got = cbi::read_hospital_drug_lookup_csv(csv("lookup.csv", "product_code,atc\nK1,A\n,B\n   ,C\nK2,D\n"),
                                                       &checks);
         return lookup(std::move(got), checks, dir / "lookup.csv");
       },
       keys, 2, "product_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dropped got = c.read();
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.blank, c.blank);
    EXPECT_EQ(got.key_column, c.key);
  }
}

// The columns a step's results depend on, in each form that reads them: a fallback column is
// named with the column it stands in for, a missing one with what the results lose, and a file
// that has them says nothing.
TEST(ColumnGaps, FilesWithoutAColumnTheirResultsDependOnAreNamed) {
  const fs::path dir = ingest_test::scratch("column_gaps");
  const auto keep_all = [](const auto&) { return true; };
  ingest_test::write_parquet({{dir / "mfr2016.parquet",
                               "SELECT '0101010101' AS CPR_MODER, 2016 AS YEAR, 1 AS PARITY, 280 AS "
                               "GESTATIONAL_AGE_DAYS, 3500 AS BIRTH_WEIGHT_GRAMS, 10 AS APGAR_SCORE_5MIN, 30 AS "
                               "MATERNAL_AGE, 0 AS MULTIPLE_BIRTH_FLAG"}});
  const auto keys = [](const cbc::FileChecks& c) {
    std::vector<string> out;
    for (const auto& g : c.column_gaps) out.push_back(g.key() + (g.instead.empty() ? "" : " <- " + g.instead));
    return out;
  };
  const auto csv = [&](const string& name, const string& text) {
    ingest_test::write_text(dir / name, text);
    auto file = platform::csv::FileSource::open(dir / name);
    EXPECT_TRUE(file);
    return std::move(*file);
  };

  struct Case {
    string name;
    std::function<cbc::FileChecks()> read;
    std::vector<string> gaps;
  };
  const std::vector<Case> cases = {
      // The mother's column stands in for the child's; the birth covariates are all there.
      {"MFR Parquet with CPR_MODER only",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(cbi::read_mfr_parquet(dir / "mfr2016.parquet", keep_all, &c));
         return c;
       },
       {"fallback_column_cpr_barn <- CPR_MODER"}},
      {"MFR CSV with CPR_MODER and no birth weight",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(cbi::read_mfr_csv(csv("mfr_mother.csv",
                                           "CPR_MODER,YEAR,PARITET,GESTATIONSALDER_UGER,APGARSCORE,ALDER_MODER,"
                                           "FLERFOLDSFOEDSEL_BEREGNET\n0101010101,2016,1,40,10,30,0\n"),
                                       keep_all, &c));
         return c;
       },
       {"fallback_column_cpr_barn <- CPR_MODER", "missing_column_birth_weight_grams"}},
      {"MFR CSV with the child's column and every covariate",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(
             cbi::read_mfr_csv(csv("mfr_child.csv",
                                   "CPR_BARN,YEAR,PARITET,TIDLIGEREFOEDSLER_I_DANMARK,FLERFOLDSFOEDSEL_BEREGNET,"
                                   "GESTATIONAL_AGE_DAYS,VAEGT_BARN,APGARSCORE,MATERNAL_AGE\n0101010101,2016,"
                                   "1,0,0,280,3500,10,30\n"),
                               keep_all, &c));
         return c;
       },
       {}},
      // Parity is then the earlier births plus one, which a first birth (none earlier) never has.
      {"MFR CSV with the earlier births but no parity, whatever else is there",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(cbi::read_mfr_csv(csv("mfr_no_parity.csv",
                                           "CPR_BARN,YEAR,TIDLIGEREFOEDSLER_I_DANMARK,FLERFOLDSFOEDSEL_BEREGNET,"
                                           "GESTATIONAL_AGE_DAYS,VAEGT_BARN,APGARSCORE,MATERNAL_AGE\n0101010101,2016,0,"
                                           "0,280,3500,10,30\n"),
                                       keep_all, &c));
         return c;
       },
       {"fallback_column_parity <- TIDLIGEREFOEDSLER_I_DANMARK"}},
      // The price, the ATC code and the order start the CSV form may leave out.
      {"Hospital drugs CSV without its price, ATC code and order start",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(cbi::read_hospital_drug_usage_csv(
             csv("drugs.csv",
                 "V_CPR,K_ADM_ID,D_KONTAKT_START,D_ORD_SLUT,C_VARENUMMER\n0101010101,A1,2016-03-01,2016-03-02,1\n"),
             [](cbi::HospitalDrugRecord&&) {}, &c));
         return c;
       },
       {"fallback_column_d_ord_start <- D_KONTAKT_START", "missing_column_c_atc", "missing_column_amgros_adm_pris"}},
      {"AKM CSV without a status",
       [&] {
         cbc::FileChecks c;
         EXPECT_TRUE(cbi::read_akm_csv(csv("akm.csv", "PNR,YEAR,BRANCHE\n0101010101,2016,x\n"), keep_all, &c));
         return c;
       },
       {"missing_column_socio_status"}},
      {"UDDF SAS7BDAT without a level",
       [&] {
         cbc::FileChecks c;
         const fs::path path = dir / "uddf2016.sas7bdat";
         EXPECT_TRUE(ingest_test::write_sas(path, {{"PNR", true, 12}, {"HF_KILDE", true, 4}},
                                            {{string("0101010101"), string("1")}}));
         EXPECT_TRUE(cbi::read_uddf_sas(path, keep_all, &c));
         return c;
       },
       {"missing_column_udd_level"}},
      {"VNDS SAS7BDAT without dates and codes",
       [&] {
         cbc::FileChecks c;
         const fs::path path = dir / "vnds.sas7bdat";
         EXPECT_TRUE(
             ingest_test::write_sas(path, {{"PNR", true, 12}, {"INDUD_LAND"}}, {{string("0101010101"), 5100.0}}));
         EXPECT_TRUE(cbi::read_vnds_sas(path, nullptr, nullptr, &c));
         return c;
       },
       {"missing_column_haend_dato", "missing_column_indud_kode"}},
      {"BEF SAS7BDAT without the parents",
       [&] {
         const fs::path path = dir / "BEF20161231.sas7bdat";
         EXPECT_TRUE(ingest_test::write_sas(path,
                                            {{"PNR", true, 12},
                                             {"KOEN"},
                                             {"FOED_DAG", false, 8, "DATE9"},
                                             {"CIVST", true, 2},
                                             {"KOM"},
                                             {"REG"},
                                             {"FAMILIE_TYPE"},
                                             {"FAMILIE_ID", true, 12},
                                             {"OPR_LAND"},
                                             {"IE_TYPE"}},
                                            {{string("0101010101"), 1.0}}));
         cbi::BefDroppedIds dropped;
         EXPECT_TRUE(cbi::for_each_bef_record(
             path, std::nullopt, std::nullopt, std::nullopt, nullptr,
             [](cbi::BefRecord&&) -> std::expected<void, cbi::BefReadError> { return {}; }, &dropped));
         cbc::FileChecks c;
         c.column_gaps = dropped.column_gaps;
         return c;
       },
       {"missing_column_mor_id", "missing_column_far_id"}},
      {"DODSAASG SAS7BDAT without its causes",
       [&] {
         cbc::FileChecks c;
         const fs::path path = dir / "dodsaasg.sas7bdat";
         EXPECT_TRUE(ingest_test::write_sas(path, {{"PNR", true, 12}, {"D_DODSDATO", false, 8, "DATE9"}},
                                            {{string("0101010101"), sas_days(2019, 5, 1)}}));
         EXPECT_TRUE(cbi::read_dodsaasg_sas(path, nullptr, nullptr, &c));
         return c;
       },
       {"missing_column_c_dodtilgrundl_acme", "missing_column_c_dod_1a", "missing_column_c_dod_1b",
        "missing_column_c_dod_1c", "missing_column_c_dod_1d", "missing_column_c_dod_21", "missing_column_c_dod_22",
        "missing_column_c_dod_23", "missing_column_c_dod_24", "missing_column_c_dod_25", "missing_column_c_dod_26",
        "missing_column_c_dod_27", "missing_column_c_dod_28"}},
      {"DOD SAS7BDAT without a death date",
       [&] {
         cbc::FileChecks c;
         const fs::path path = dir / "dod.sas7bdat";
         EXPECT_TRUE(ingest_test::write_sas(path, {{"PNR", true, 12}, {"ALDER_HAEND"}}, {{string("0101010101"), 3.0}}));
         EXPECT_TRUE(cbi::read_dod_sas(path, nullptr, nullptr, &c));
         return c;
       },
       {"missing_column_doddato"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys(c.read()), c.gaps);
  }
}

// Rows whose key links to nothing read, and diagnoses without a code, are dropped and counted in
// every form, while a row whose linked row the scope left out is filtered with it, unsaid. Each
// file holds a linked row (R1/K1), one of a row left out (R2/K2), one of nothing read (R3/K3) and,
// for the diagnoses, the linked key with a blank code.
TEST(LinkedKeys, RowsOfNothingReadAndBlankCodesAreCountedInEveryForm) {
  const fs::path dir = ingest_test::scratch("linked_keys");
  const string diagnoser_sql =
      "'A' AS DIAGNOSETYPE, 'a' AS DIAGNOSETYPE_TEKST, 'LPR3' AS LPRINDBERETNINGSSYSTEM, '0' AS SENERE_AFKRAEFTET, 'x' "
      "AS DIAGNOSEKODE_PARENT, 'y' AS DIAGNOSETYPE_PARENT";
  const string diagnose_sql =
      "'A' AS DIAG_KODE_TYPE, 'x' AS DIAG_PARENT_KODE, 'y' AS DIAG_PARENT_KODE_TYPE, '0' AS SENERE_AFKRAEFTET";
  const string codes =
      "(VALUES ('1', 'DE109', 0), ('2', 'DE109', 1), ('3', 'DE109', 2), ('1', '  ', 3)) k(key, code, n)";
  ingest_test::write_parquet({
      {dir / "LPR_BES2015.parquet",
       "SELECT 'R' || k AS RECNUM, DATE '2015-03-01' AS D_AMBDTO FROM (VALUES ('1'), ('2'), ('3')) t(k)"},
      {dir / "LPR_DIAG2015.parquet", "SELECT 'R' || key AS RECNUM, code AS C_DIAG FROM " + codes + " ORDER BY n"},
      {dir / "DIAGNOSER_2019.parquet",
       "SELECT 'K' || key AS DW_EK_KONTAKT, code AS DIAGNOSEKODE, " + diagnoser_sql + " FROM " + codes + " ORDER BY n"},
      {dir / "DIAGNOSE_2019.parquet",
       "SELECT 'K' || key AS DW_EK_KONTAKT, code AS DIAG_KODE, " + diagnose_sql + " FROM " + codes + " ORDER BY n"},
  });
  const auto with_codes = [](const string& prefix, const SasRow& rest) {
    std::vector<SasRow> rows;
    for (const auto& [key, code] : std::vector<std::pair<string, SasCellValue>>{
             {"1", string("DE109")}, {"2", string("DE109")}, {"3", string("DE109")}, {"1", Missing{}}}) {
      SasRow row{string(prefix + key), code};
      row.insert(row.end(), rest.begin(), rest.end());
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto cols = [&](std::initializer_list<const char*> names) {
    std::vector<SasCol> out;
    for (const char* n : names) out.push_back({n, true, 8});
    return out;
  };

  // The admission R1 read (person P1), R2 left out; the contact K1 read, K2 left out.
  cbi::Lpr2AdmissionIndex index;
  index.emplace("R1", cbi::Lpr2AdmissionEntry{"P1", std::nullopt});
  const cbi::LprTextSet admissions{"R1"};
  const cbi::LprTextSet contacts{"K1"};
  cbi::LprKeyDigests admissions_left_out;
  admissions_left_out.add("R2");
  admissions_left_out.seal();
  cbi::LprKeyDigests contacts_left_out;
  contacts_left_out.add("K2");
  contacts_left_out.seal();

  struct Linked {
    std::vector<string> kept;
    std::uint64_t unlinked = 0;
    std::uint64_t blank_codes = 0;
    std::string_view linked_to;
  };
  const auto linked_of = [](std::vector<string> kept, const cbc::FileChecks& c) {
    return Linked{std::move(kept), c.unlinked_key, c.missing_value, c.linked_to};
  };
  const auto visits = [&](const fs::path& path) {
    std::vector<cbi::LprContact> got;
    cbc::FileChecks checks;
    if (!read_ok(cbi::read_lpr2_visits(path, kOpenFilter, index, got, &checks, &admissions_left_out), path)) {
      return Linked{};
    }
    return linked_of(ids_of(got, [](const cbi::LprContact& c) { return c.contact_id; }), checks);
  };
  const auto lpr2_diagnoses = [&](const fs::path& path) {
    cbc::FileChecks checks;
    auto got = cbi::read_lpr2_diagnoses(path, {&admissions, &admissions_left_out}, &checks);
    if (!read_ok(got, path)) return Linked{};
    EXPECT_EQ(checks.value_column, "C_DIAG");
    return linked_of(ids_of(*got, [](const cbi::Lpr2DiagnosisRow& r) { return r.recnum + ":" + r.diagnosis_code; }),
                     checks);
  };
  // Both files of a pair alike; `complete` false: a contact of an unread file cannot be told lost.
  const auto lpr3_diagnoses = [&](const fs::path& diagnoser, const fs::path& diagnose, bool complete) {
    cbi::Lpr3DiagnosisChecks checks;
    auto got = cbi::read_lpr3_diagnoses(diagnoser, diagnose, {&contacts, &contacts_left_out, complete}, &checks);
    if (!read_ok(got, diagnoser)) return Linked{};
    EXPECT_EQ(checks.diagnoser.value_column, "DIAGNOSEKODE");
    EXPECT_EQ(checks.diagnose.value_column, "DIAG_KODE");
    EXPECT_EQ(checks.diagnose.unlinked_key, checks.diagnoser.unlinked_key);
    EXPECT_EQ(checks.diagnose.missing_value, checks.diagnoser.missing_value);
    return linked_of(ids_of(*got, [](const cbi::Lpr3DiagnosisRow& r) { return r.contact_id + ":" + r.source_table; }),
                     checks.diagnoser);
  };
  const auto sas_pair = [&] {
    const fs::path diagnoser = dir / "DIAGNOSER_2019.sas7bdat";
    const fs::path diagnose = dir / "DIAGNOSE_2019.sas7bdat";
    const bool written =
        ingest_test::write_sas(
            diagnoser,
            cols({"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
                  "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}),
            with_codes("K", {string("A"), string("a"), string("L"), string("0"), string("x"), string("y")})) &&
        ingest_test::write_sas(diagnose,
                               cols({"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE",
                                     "DIAG_PARENT_KODE_TYPE", "SENERE_AFKRAEFTET"}),
                               with_codes("K", {string("A"), string("x"), string("y"), string("0")}));
    EXPECT_TRUE(written);
    return std::pair{diagnoser, diagnose};
  };

  struct Case {
    string name;
    std::function<Linked()> read;
    std::vector<string> kept;
    std::uint64_t unlinked;
    std::uint64_t blank_codes;
    std::string_view linked_to;
  };
  const std::vector<string> lpr3_kept{"K1:DIAGNOSER", "K1:DIAGNOSE"};
  const std::vector<Case> cases = {
      {"LPR2 visits without a person SAS7BDAT",
       [&] {
         const fs::path p = dir / "LPR_BES2015.sas7bdat";
         if (!ingest_test::write_sas(p, {{"RECNUM", true, 8}, {"D_AMBDTO", false, 8, "DATE9"}},
                                     {{string("R1"), sas_days(2015, 3, 1)},
                                      {string("R2"), sas_days(2015, 3, 1)},
                                      {string("R3"), sas_days(2015, 3, 1)}}))
           return Linked{};
         return visits(p);
       },
       {"R1"},
       1,
       0,
       "admission"},
      {"LPR2 visits without a person Parquet",
       [&] { return visits(dir / "LPR_BES2015.parquet"); },
       {"R1"},
       1,
       0,
       "admission"},
      {"LPR2 diagnoses SAS7BDAT",
       [&] {
         const fs::path p = dir / "LPR_DIAG2015.sas7bdat";
         if (!ingest_test::write_sas(p, cols({"RECNUM", "C_DIAG", "C_DIAGTYPE", "LEVERANCEDATO"}),
                                     with_codes("R", {string("A"), Missing{}})))
           return Linked{};
         return lpr2_diagnoses(p);
       },
       {"R1:DE109"},
       1,
       1,
       "admission"},
      {"LPR2 diagnoses Parquet",
       [&] { return lpr2_diagnoses(dir / "LPR_DIAG2015.parquet"); },
       {"R1:DE109"},
       1,
       1,
       "admission"},
      {"LPR3 diagnoses SAS7BDAT",
       [&] {
         const auto [diagnoser, diagnose] = sas_pair();
         return lpr3_diagnoses(diagnoser, diagnose, true);
       },
       lpr3_kept, 1, 1, "contact"},
      {"LPR3 diagnoses Parquet",
       [&] { return lpr3_diagnoses(dir / "DIAGNOSER_2019.parquet", dir / "DIAGNOSE_2019.parquet", true); }, lpr3_kept,
       1, 1, "contact"},
      {"LPR3 diagnoses while a KONTAKTER file went unread",
       [&] { return lpr3_diagnoses(dir / "DIAGNOSER_2019.parquet", dir / "DIAGNOSE_2019.parquet", false); }, lpr3_kept,
       0, 1, "contact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Linked got = c.read();
    EXPECT_EQ(got.kept, c.kept);
    EXPECT_EQ(got.unlinked, c.unlinked);
    EXPECT_EQ(got.blank_codes, c.blank_codes);
    EXPECT_EQ(got.linked_to, c.linked_to);
  }
}

// A dispensing whose date places it in no year (year 0 for a hospital drug, a blank or yearless
// EKSD for a prescription) is dropped and counted with its file as an invalid date, in both forms,
// before the cohort filter, as a date after the last year is.
TEST(UnusableDates, DispensingsDatedInNoYearAreCountedPerFile) {
  const fs::path dir = ingest_test::scratch("unusable_dates");
  // The rows a file lost; the columns the small files leave out are another test's.
  const auto counted = [](const cbc::InputFileCounts& counts, const fs::path& file) {
    std::vector<string> out;
    for (const auto& c : counts) {
      if (c.file != file.string() || c.key.find("_column_") != string::npos) continue;
      out.push_back(c.source + "|" + c.key + "|" + std::to_string(c.count));
    }
    return out;
  };
  const auto hospital_drugs = [&](const fs::path& source, bool csv) {
    study_config::PipelineConfig config;
    study_config::HospitalDrugsComponentConfig section;
    section.source_path = source.string();
    section.source_format =
        csv ? study_config::RegisterSourceFormat::Csv : study_config::RegisterSourceFormat::Sas7bdat;
    config.components.hospital_drugs = section;
    auto got = cbi::run_hospital_drugs_step(config, dir / (source.stem().string() + "_out"), nullptr, nullptr);
    EXPECT_TRUE(got && *got) << (got ? "" : got.error().to_string());
    std::vector<string> years;
    if (!got || !*got) return years;
    for (const auto& row : (*got)->usage_rows) years.push_back(row.person_id + ":" + std::to_string(row.year));
    EXPECT_EQ((*got)->records, 1u);  // the year-0 row never reaches the totals
    EXPECT_EQ(counted((*got)->file_counts, source), (std::vector<string>{"hospital_drugs|invalid_date|1"}));
    return years;
  };
  const auto lmdb = [&](const fs::path& pattern, bool csv) {
    cbi::LmdbReaderSettings settings{std::nullopt,
                                     std::nullopt,
                                     pattern.string(),
                                     {1},
                                     csv ? cbi::PrescriptionSourceFormat::Csv : cbi::PrescriptionSourceFormat::Sas7bdat,
                                     false};
    auto got = cbi::read_lmdb_prescriptions({}, settings, cbi::LprReadFilter{});
    EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
    if (!got) return cbc::InputFileCounts{};
    EXPECT_EQ(got->counters.invalid_date, 2u);  // the step's own counter too
    return got->file_counts;
  };

  // Hospital drugs: 2019 and year 0, in each form.
  const fs::path hd_sas = dir / "INDBERETNINGMEDPRIS2019.sas7bdat";
  const auto hd_row = [](double day) { return ingest_test::hospital_drug_row(string(kFirst), day, "1", 10.0); };
  ASSERT_TRUE(ingest_test::write_sas(hd_sas, ingest_test::kHospitalDrugColumns,
                                     {hd_row(sas_days(2019, 3, 1)), hd_row(sas_days(0, 3, 1))}));
  const fs::path hd_csv = dir / "INDBERETNINGMEDPRIS.csv";
  ingest_test::write_text(hd_csv, string("V_CPR,D_ORD_START,AMGROS_ADM_PRIS\n") + kFirst + ",2019-03-01,10\n" + kFirst +
                                      ",0000-03-01,10\n");
  for (const auto& [file, csv] : {std::pair{hd_sas, false}, std::pair{hd_csv, true}}) {
    SCOPED_TRACE(file.filename().string());
    LogCapture log;
    EXPECT_EQ(hospital_drugs(file, csv), (std::vector<string>{string(kFirst) + ":2019"}));
    EXPECT_NE(log.text().find(file.string() + ": 1 row(s) dropped for a date that is no date or lies after the last "
                                              "year (invalid_date)"),
              std::string::npos)
        << log.text();
  }

  // Prescriptions: a dated row, a blank EKSD and a missing one, in each form.
  const fs::path lmdb_dir = dir / "lmdb";
  fs::create_directories(lmdb_dir / "csv");
  ASSERT_TRUE(ingest_test::write_sas(lmdb_dir / "LMDB2019.sas7bdat",
                                     {{"PNR", true, 10}, {"EKSD", true, 10}, {"ATC", true, 8}},
                                     {{string(kFirst), string("2019-03-15"), string("N02")},
                                      {string(kFirst), string("   "), string("N02")},
                                      {string(kFirst), Missing{}, string("N02")}}));
  ingest_test::write_text(lmdb_dir / "csv/LMDB2019.csv", string("PNR,EKSD,ATC\n") + kFirst + ",2019-03-15,N02\n" +
                                                             kFirst + ", ,N02\n" + kFirst + ",,N02\n");
  EXPECT_EQ(counted(lmdb(lmdb_dir / "LMDB*.sas7bdat", false), lmdb_dir / "LMDB2019.sas7bdat"),
            (std::vector<string>{"lmdb|invalid_date|2"}));
  EXPECT_EQ(counted(lmdb(lmdb_dir / "csv/LMDB*.csv", true), lmdb_dir / "csv/LMDB2019.csv"),
            (std::vector<string>{"lmdb|invalid_date|2"}));
}
