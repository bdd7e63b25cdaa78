// Rows without a person number are lost to every step, so each reader that drops them counts
// them, and a file read without a column its step's results depend on says which. One table of
// registers of the same shape: five rows, two with a person number and three without (an empty
// cell, blanks only, a missing value), read without a person set.
#include <gtest/gtest.h>

#include <functional>

#include "cohort_builder_ingest/bef_reader.hpp"
#include "cohort_builder_ingest/covariate_readers.hpp"
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace cbc = cohort_builder_common;
namespace fs = std::filesystem;
using ingest_test::Missing;
using ingest_test::sas_days;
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
         if (!ingest_test::write_sas(path,
                                     {{"V_CPR", true, 12},
                                      {"K_ADM_ID", true, 8},
                                      {"D_KONTAKT_START", false, 8, "DATE9"},
                                      {"D_ORD_START", false, 8, "DATE9"},
                                      {"D_ORD_SLUT", false, 8, "DATE9"},
                                      {"C_ATC", true, 8},
                                      {"C_VARENUMMER", true, 8},
                                      {"AMGROS_ADM_PRIS"}},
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
         std::uint64_t blank = 0;
         auto got = cbi::read_lpr2_visits(path, kOpenFilter, {}, contacts, &blank);
         if (!read_ok(got, path)) return Read{};
         return Read{ids_of(contacts, [](const cbi::LprContact& c) { return c.person_id; }), blank, std::nullopt};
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
         EXPECT_TRUE(cbi::read_mfr_csv(csv("mfr_child.csv",
                                           "CPR_BARN,YEAR,TIDLIGEREFOEDSLER_I_DANMARK,GESTATIONAL_AGE_DAYS,VAEGT_BARN,"
                                           "APGARSCORE,MATERNAL_AGE\n0101010101,2016,0,280,3500,10,30\n"),
                                       keep_all, &c));
         return c;
       },
       {}},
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
