// LPR3 contact and diagnosis file pairs: the same contacts delivered as SAS7BDAT (ReadStat, SAS
// date-times), as Parquet with TIMESTAMP columns and as Parquet with date-time texts (DuckDB).
#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contacts.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"

#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::SasCol;
using ingest_test::SasRow;
using ingest_test::ymd;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// The time of day defaults to midnight, which is also what a contact gets when only its date is
// known.
DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return DateTime{ymd(y, m, d), std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss}};
}

// A SAS date-time counts seconds where a SAS date counts days from the same origin, so the day
// count is multiplied by 86400 and the time of day added. For 14:07:09 that adds 50400 + 420 + 9 =
// 50829 seconds.
double sas_seconds(const DateTime& t) {
  return sas_days(static_cast<int>(t.date.year()), static_cast<unsigned>(t.date.month()),
                  static_cast<unsigned>(t.date.day())) *
             86400.0 +
         static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(t.time_of_day).count());
}

// One contact as the fixture files hold it.
struct Contact {
  string key;
  string course;
  string person;
  // The dates are present in each fixture contact, while the date-times below may be absent; the
  // readers then have to look to the KONTAKT file or fall back on the date.
  std::chrono::year_month_day start_date;
  std::chrono::year_month_day end_date;
  optional<DateTime> start;
  optional<DateTime> end;
  string priority;
  string unit;
};

// One row of the second file of the pair, joined to a contact by key. Several rows may share a
// key, and a key may have no contact.
struct Kontakt {
  string key;
  optional<DateTime> start;
  optional<DateTime> end;
  // Written to INDBERETNINGSSYSTEM; the other system column of the file gets the fixed text OLD,
  // so a reader that picks the wrong one is noticed.
  string system;
};

// The tests refer to these rows by position, so add new ones at the end and adjust the counts. K1
// is complete, K2 lacks its start date-time, the third has a blank key, K3 starts in 2018 and ends
// in 2019, and K4 has no person.
const std::vector<Contact> kContacts = {
    {"K1", "F1", "P1", ymd(2019, 3, 5), ymd(2019, 3, 6), at(2019, 3, 5, 14, 7, 9), at(2019, 3, 6, 10), "ATA1", "D1"},
    {"K2", "F1", "P1", ymd(2019, 4, 1), ymd(2019, 4, 1), nullopt, at(2019, 4, 1, 12), "ATA3", "D1"},
    {"  ", "F9", "P1", ymd(2019, 4, 1), ymd(2019, 4, 1), nullopt, nullopt, "ATA3", "D2"},
    {"K3", "F3", "P2", ymd(2018, 12, 31), ymd(2019, 1, 2), nullopt, nullopt, "ATA1", "D2"},
    {"K4", "F4", "", ymd(2019, 5, 5), ymd(2019, 5, 5), nullopt, nullopt, "ATA3", "D2"},
};
// K2 occurs twice to show which row is used, K9 matches no contact, and the last row has an empty
// key. K3 and K4 are left without a row here.
const std::vector<Kontakt> kKontakt = {
    {"K1", at(2019, 3, 5, 14), at(2019, 3, 6, 9), "A"},
    {"K2", at(2019, 4, 1, 8), nullopt, "X"},
    {"K2", at(2019, 4, 1, 8, 30), at(2019, 4, 1, 11), "Y"},
    {"K9", nullopt, nullopt, "Z"},
    {"", nullopt, nullopt, "Z"},
};

// The order must follow the cells pushed in write_sas_pair, since a row is a plain list without
// column names.
const std::vector<SasCol> kKontakterCols = {{"DW_EK_KONTAKT", true, 8},
                                            {"DW_EK_FORLOEB", true, 8},
                                            {"CPR", true, 10},
                                            {"DATO_START", false, 8, "DATE9"},
                                            {"DATO_SLUT", false, 8, "DATE9"},
                                            {"DATOTIDSPUNKT_START", false, 8, "DATETIME20"},
                                            {"DATOTIDSPUNKT_SLUT", false, 8, "DATETIME20"},
                                            {"PRIORITET", true, 6},
                                            {"SORENHED_ANS", true, 6}};
const std::vector<SasCol> kKontaktCols = {{"DW_EK_KONTAKT", true, 8},
                                          {"KONT_STARTTIDSPUNKT", false, 8, "DATETIME20"},
                                          {"KONT_SLUTTIDSPUNKT", false, 8, "DATETIME20"},
                                          {"LPRINDBERETNINGSSYSTEM", true, 4},
                                          {"INDBERETNINGSSYSTEM", true, 4}};

// An absent date-time becomes a SAS missing value, not zero, which would be a real moment.
ingest_test::SasCellValue sas_dt(const optional<DateTime>& t) {
  if (!t) return Missing{};
  return sas_seconds(*t);
}
double sas_date(std::chrono::year_month_day d) {
  return sas_days(static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
}

// Returns void because the ASSERT macros need it. A failed assertion leaves this function only,
// and the caller carries on.
void write_sas_pair(const std::filesystem::path& kontakter, const std::filesystem::path& kontakt) {
  std::vector<SasRow> rows;
  for (const Contact& c : kContacts) {
    rows.push_back({c.key, c.course, c.person, sas_date(c.start_date), sas_date(c.end_date), sas_dt(c.start),
                    sas_dt(c.end), c.priority, c.unit});
  }
  ASSERT_TRUE(ingest_test::write_sas(kontakter, kKontakterCols, rows));
  rows.clear();
  for (const Kontakt& k : kKontakt) rows.push_back({k.key, sas_dt(k.start), sas_dt(k.end), string("OLD"), k.system});
  ASSERT_TRUE(ingest_test::write_sas(kontakt, kKontaktCols, rows));
}

// Adds quotes without escaping, so the fixture texts must not contain a single quote. An empty key
// or person becomes an empty string, not NULL, as in the SAS rows.
string sql_text(const string& s) { return "'" + s + "'"; }
// The NULL is cast so that a missing value has the same column type as its neighbours, timestamp
// or text.
string sql_dt(const optional<DateTime>& t, bool as_timestamp) {
  if (!t) return as_timestamp ? "NULL::TIMESTAMP" : "NULL::VARCHAR";
  // The time is split from one count of seconds: 50829 gives 50829 / 3600 = 14, 50829 / 60 % 60 =
  // 7 and 50829 % 60 = 9, hence 14:07:09.
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t->time_of_day).count();
  const string text =
      fmt::format("{:%Y-%m-%d} {:02}:{:02}:{:02}", std::chrono::sys_days{t->date}, s / 3600, s / 60 % 60, s % 60);
  return as_timestamp ? "TIMESTAMP '" + text + "'" : "'" + text + "'";
}
string sql_date(std::chrono::year_month_day d) { return fmt::format("DATE '{:%Y-%m-%d}'", std::chrono::sys_days{d}); }

// The two Parquet files of the pair, date-times as TIMESTAMP columns or as texts.
std::vector<std::pair<std::filesystem::path, string>> parquet_pair(const std::filesystem::path& kontakter,
                                                                   const std::filesystem::path& kontakt,
                                                                   bool timestamps) {
  // Both files are written as one VALUES list; the comma goes before each tuple but the first.
  string values;
  for (const Contact& c : kContacts) {
    if (!values.empty()) values += ", ";
    values += fmt::format("({}, {}, {}, {}, {}, {}, {}, {}, {})", sql_text(c.key), sql_text(c.course),
                          sql_text(c.person), sql_date(c.start_date), sql_date(c.end_date), sql_dt(c.start, timestamps),
                          sql_dt(c.end, timestamps), sql_text(c.priority), sql_text(c.unit));
  }
  string kvalues;
  for (const Kontakt& k : kKontakt) {
    if (!kvalues.empty()) kvalues += ", ";
    kvalues += fmt::format("({}, {}, {}, 'OLD', {})", sql_text(k.key), sql_dt(k.start, timestamps),
                           sql_dt(k.end, timestamps), sql_text(k.system));
  }
  // The names in t(...) are bound by position, so they must stay in the order of the formatted
  // values above.
  return {{kontakter, "SELECT * FROM (VALUES " + values +
                          ") t(DW_EK_KONTAKT, DW_EK_FORLOEB, CPR, DATO_START, DATO_SLUT, DATOTIDSPUNKT_START, "
                          "DATOTIDSPUNKT_SLUT, PRIORITET, SORENHED_ANS)"},
          {kontakt, "SELECT * FROM (VALUES " + kvalues +
                        ") t(DW_EK_KONTAKT, KONT_STARTTIDSPUNKT, KONT_SLUTTIDSPUNKT, LPRINDBERETNINGSSYSTEM, "
                        "INDBERETNINGSSYSTEM)"}};
}

// Start, end and system are passed in rather than taken from the fixture contact, because the
// reader may have filled them from the KONTAKT row; the other members are copied unchanged.
cbi::Lpr3ContactRow expected_row(const Contact& c, optional<DateTime> start, optional<DateTime> end,
                                 optional<string> system) {
  cbi::Lpr3ContactRow r;
  r.contact_id = c.key;
  r.person_id = c.person;
  r.course_id = c.course;
  r.priority = c.priority;
  r.unit_answering = c.unit;
  r.kontakt_reporting_system = std::move(system);
  r.start_date = c.start_date;
  r.end_date = c.end_date;
  r.start_datetime = start;
  r.end_datetime = end;
  return r;
}

// Has the same name as the helper in the LPR2 tests; the unnamed namespace keeps the two apart
// when they are linked into one program.
template <class T>
string error_of(const cbi::LprResult<T>& got) {
  return got ? string("<no error>") : got.error().to_string();
}

struct Forms {
  std::filesystem::path dir;
  // A label for failure messages, then the paths in the order the readers take them: KONTAKTER
  // first, KONTAKT second.
  std::vector<std::pair<string, std::pair<std::filesystem::path, std::filesystem::path>>> pairs;
};

// The files are written once, on the first call, and shared by the tests of this process, which
// must therefore only read them.
const Forms& forms() {
  static const Forms f = [] {
    Forms out;
    out.dir = ingest_test::scratch("lpr3_pairs");
    write_sas_pair(out.dir / "KONTAKTER_2019.sas7bdat", out.dir / "KONTAKT_2019.sas7bdat");
    auto a = parquet_pair(out.dir / "KONTAKTER_ts.parquet", out.dir / "KONTAKT_ts.parquet", true);
    auto b = parquet_pair(out.dir / "KONTAKTER_txt.parquet", out.dir / "KONTAKT_txt.parquet", false);
    // The two Parquet pairs are joined into one list so that a single write_parquet call makes the
    // four files.
    a.insert(a.end(), b.begin(), b.end());
    ingest_test::write_parquet(a);
    // The SAS pair has to stay first: the column error test takes it as pairs[0].
    out.pairs = {{"sas7bdat", {out.dir / "KONTAKTER_2019.sas7bdat", out.dir / "KONTAKT_2019.sas7bdat"}},
                 {"parquet timestamps", {out.dir / "KONTAKTER_ts.parquet", out.dir / "KONTAKT_ts.parquet"}},
                 {"parquet texts", {out.dir / "KONTAKTER_txt.parquet", out.dir / "KONTAKT_txt.parquet"}}};
    return out;
  }();
  return f;
}

}  // namespace

TEST(Lpr3Contacts, EveryFormGivesTheSameRowsAndTimes) {
  // The contact's own date-times win and KONTAKT fills the gaps. K1 keeps 14:07:09 and 10:00
  // although KONTAKT says 14:00 and 9:00; K2 takes its start of 8:30 from there but keeps its end
  // of 12:00 instead of 11:00. The contact with the blank key is dropped, and K3 and K4 have no
  // KONTAKT row, so their date-times and system stay empty.
  const std::vector<cbi::Lpr3ContactRow> want = {
      expected_row(kContacts[0], at(2019, 3, 5, 14, 7, 9), at(2019, 3, 6, 10), "A"),
      expected_row(kContacts[1], at(2019, 4, 1, 8, 30), at(2019, 4, 1, 12), "Y"),  // the later KONTAKT row
      expected_row(kContacts[3], nullopt, nullopt, nullopt),
      expected_row(kContacts[4], nullopt, nullopt, nullopt),
  };
  for (const auto& [form, pair] : forms().pairs) {
    auto got = cbi::read_lpr3_contacts(pair.first, pair.second, nullptr);
    ASSERT_TRUE(got) << form << ": " << error_of(got);
    EXPECT_EQ(got->rows, want) << form;
    EXPECT_EQ(got->selected_contacts, 4u) << form;
    // Rows are counted here, not keys: one for K1 and two for K2. With the two unmatched ones, K9
    // and the empty key, this adds up to the five KONTAKT rows.
    EXPECT_EQ(got->kontakt_rows_matched, 3u) << form;
    // K3 and K4 were selected but found no KONTAKT row.
    EXPECT_EQ(got->kontakt_keys_missing, 2u) << form;
    EXPECT_EQ(got->kontakt_rows_unmatched, 2u) << form;
  }
}

TEST(Lpr3Contacts, FilterByPersonAndYear) {
  const cbi::PersonIdSet persons{"P1", "P2"};
  // The limits cover 2019 alone. K3 runs from 31 December 2018 to 2 January 2019 and is still left
  // out, so the start date decides the year.
  const cbi::LprRowFilter filter{2019, 2019, nullopt, nullopt, &persons, nullptr};
  for (const auto& [form, pair] : forms().pairs) {
    auto got = cbi::read_lpr3_contacts(pair.first, pair.second, &filter);
    ASSERT_TRUE(got) << form << ": " << error_of(got);
    ASSERT_EQ(got->rows.size(), 2u) << form;  // K3 is dated 2018, K4 has no person
    EXPECT_EQ(got->rows[0].contact_id, "K1");
    EXPECT_EQ(got->rows[1].contact_id, "K2");
    EXPECT_EQ(got->selected_contacts, 2u);
    // The counts match the unfiltered read because K1 and K2, the contacts that have KONTAKT rows,
    // are both still selected.
    EXPECT_EQ(got->kontakt_rows_unmatched, 2u);
    EXPECT_EQ(got->kontakt_rows_matched, 3u);
  }
}

TEST(Lpr3Contacts, NoSelectedKeyLeavesTheKontaktFileUnopened) {
  // An empty person set selects nobody, while a null pointer in the filter would set no limit on
  // persons.
  const cbi::PersonIdSet nobody;
  const cbi::LprRowFilter filter{nullopt, nullopt, nullopt, nullopt, &nobody, nullptr};
  for (const auto& [form, pair] : forms().pairs) {
    // This path does not exist, so a reader that opened it would fail. It keeps the extension of
    // the real file, as otherwise the pair would be refused for mixing formats.
    const auto absent = pair.second.parent_path() / ("absent_" + pair.second.filename().string());
    auto got = cbi::read_lpr3_contacts(pair.first, absent, &filter);
    ASSERT_TRUE(got) << form << ": " << error_of(got);
    EXPECT_TRUE(got->rows.empty());
    // The counters are unsigned, so a sum of zero shows in one check that the four are zero.
    EXPECT_EQ(
        got->selected_contacts + got->kontakt_rows_matched + got->kontakt_keys_missing + got->kontakt_rows_unmatched,
        0u);
    {
      // The streaming reader must take the same shortcut: with no contact selected it succeeds
      // with no contact ids.
      cbi::DepartmentContactStats stats = cbi::new_department_contact_stats(false);
      auto summary = cbi::read_lpr3_contact_stats(pair.first, absent, filter, stats, cbi::ContactAttributionSettings{});
      ASSERT_TRUE(summary) << error_of(summary);
      EXPECT_TRUE(summary->contact_ids.empty());
    }
  }
}

TEST(Lpr3Contacts, ColumnAndFormErrors) {
  const auto dir = ingest_test::scratch("lpr3_errors");
  ASSERT_TRUE(ingest_test::write_sas(dir / "nocpr.sas7bdat", {{"DW_EK_KONTAKT", true, 8}}, {{string("K1")}}));
  // Lacks the person as well as the key, yet the error names the key alone: a KONTAKTER file is
  // checked for DW_EK_KONTAKT before CPR.
  ASSERT_TRUE(ingest_test::write_sas(dir / "nothing.sas7bdat", {{"X", true, 8}}, {{string("K1")}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "nokey.sas7bdat", {{"KONT_STARTTIDSPUNKT", false, 8}}, {{1.0}}));
  const auto& sas = forms().pairs[0].second;
  EXPECT_EQ(error_of(cbi::read_lpr3_contacts(dir / "nocpr.sas7bdat", sas.second, nullptr)),
            R"(missing required columns in LPR3_KONTAKTER: ["CPR"])");
  EXPECT_EQ(error_of(cbi::read_lpr3_contacts(dir / "nothing.sas7bdat", sas.second, nullptr)),
            R"(missing required columns in LPR3_KONTAKTER: ["DW_EK_KONTAKT"])");
  // A sound first file with some selected contact is needed here, because the KONTAKT file is not
  // opened when there is none.
  EXPECT_EQ(error_of(cbi::read_lpr3_contacts(sas.first, dir / "nokey.sas7bdat", nullptr)),
            R"(missing required columns in LPR3_KONTAKT: ["DW_EK_KONTAKT"])");
  // Neither file exists, so the refusal comes from the extensions alone, before a file is opened.
  // The mixed case of ".Parquet" is recognised too.
  EXPECT_EQ(error_of(cbi::read_lpr3_contacts(dir / "a.sas7bdat", dir / "b.Parquet", nullptr)),
            "I/O error: mixed LPR3 contact file formats are not supported: " + (dir / "a.sas7bdat").string() + " and " +
                (dir / "b.Parquet").string());
  auto unopened = cbi::read_lpr3_contacts(dir / "absent.sas7bdat", sas.second, nullptr);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().kind(), cbi::LprReaderError::Kind::SasAtPath);
}

// Patient types can be assigned in two ways: from the rows in memory at once, or in two passes
// over the files, the first gathering department statistics and the second assigning types with
// them. For each form, and with the data-driven setting off and on, both must agree.
TEST(Lpr3Contacts, StreamingAttributionMatchesTheBatchForm) {
  cbi::ContactAttributionSettings settings;
  // One code is in lower case while the fixture has ATA1, so both ways have to treat the
  // difference alike.
  settings.acute_codes = {"ata1"};
  settings.elective_codes = {"ATA3"};
  for (bool data_driven : {false, true}) {
    settings.data_driven = data_driven;
    for (const auto& [form, pair] : forms().pairs) {
      auto extract = cbi::read_lpr3_contacts(pair.first, pair.second, nullptr);
      ASSERT_TRUE(extract) << error_of(extract);
      const auto batch = cbi::assign_lpr3_patient_types(extract->rows, settings);

      // The statistics are created anew for each form; carrying them over would count the same
      // contacts again. The first pass must fill them before the second one reads them.
      cbi::DepartmentContactStats stats = cbi::new_department_contact_stats(data_driven);
      auto summary = cbi::read_lpr3_contact_stats(pair.first, pair.second, cbi::LprRowFilter{}, stats, settings);
      ASSERT_TRUE(summary) << error_of(summary);
      // K4 has no person and the blank key is no contact, so three ids remain.
      EXPECT_EQ(summary->contact_ids, (cbi::LprTextSet{"K1", "K2", "K3"})) << form;
      std::vector<LprContact> contacts;
      ASSERT_TRUE(
          cbi::read_lpr3_contacts_unified(pair.first, pair.second, cbi::LprRowFilter{}, settings, stats, contacts));
      // The unified readers test every row with the empty filter, which drops the row without a person.
      ASSERT_EQ(contacts.size(), 3u) << form;
      for (const LprContact& c : contacts) {
        // The batch result also covers K4, which the streaming read drops; at() throws if a
        // streamed contact were unknown to the batch.
        EXPECT_EQ(c.patient_type, batch.at(c.contact_id)) << form << " " << c.contact_id;
        EXPECT_EQ(c.source, LprSource::Contacts);
      }
      EXPECT_EQ(contacts[0].start, at(2019, 3, 5, 14, 7, 9));
      // The course comes from DW_EK_FORLOEB.
      EXPECT_EQ(contacts[0].source_episode_id, string("F1"));
      // The third contact is K3, as the row with the blank key before it is gone.
      EXPECT_EQ(contacts[2].start, at(2018, 12, 31));  // no date-time: midnight of DATO_START
    }
  }
}

// A diagnosis pair is two files with different columns whose rows are returned in one list,
// DIAGNOSER first. The SAS and Parquet pairs hold the same three rows and must give the same
// result.
TEST(Lpr3Diagnoses, PairsInBothFormsWithKeyLimit) {
  const auto dir = ingest_test::scratch("lpr3_diagnoses");
  auto text = [](string n) { return SasCol{std::move(n), true, 16}; };
  std::vector<SasCol> diagnoser;
  // The order of the names is that of the cells in the rows below.
  for (const char* n : {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
                        "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
    diagnoser.push_back(text(n));
  }
  std::vector<SasCol> diagnose;
  for (const char* n : {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE",
                        "SENERE_AFKRAEFTET"}) {
    diagnose.push_back(text(n));
  }
  ASSERT_TRUE(ingest_test::write_sas(dir / "DIAGNOSER_2019.sas7bdat", diagnoser,
                                     {{string("K1"), string("DE109"), string("A"), string("Aktion"), string("LPR3"),
                                       string("Nej"), string("p"), string("q")},
                                      {string("K2"), string("DJ45"), string("B"), string("Bi"), string("LPR3"),
                                       string("Ja"), string("p"), string("q")}}));
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "DIAGNOSE_2019.sas7bdat", diagnose,
      {{string("K1"), string("TUL1"), string("+"), string("DE109"), string("A"), string("Nej")}}));
  // Without its last two columns, the parent code and parent type, this file must be refused even
  // though it has no rows.
  ASSERT_TRUE(ingest_test::write_sas(dir / "short.sas7bdat", {diagnoser.begin(), diagnoser.end() - 2}, {}));
  ingest_test::write_parquet(
      {{dir / "DIAGNOSER.parquet",
        "SELECT 'K1' AS DW_EK_KONTAKT, 'DE109' AS DIAGNOSEKODE, 'A' AS DIAGNOSETYPE, 'Aktion' AS DIAGNOSETYPE_TEKST, "
        "'LPR3' AS LPRINDBERETNINGSSYSTEM, 'Nej' AS SENERE_AFKRAEFTET, 'p' AS DIAGNOSEKODE_PARENT, 'q' AS "
        "DIAGNOSETYPE_PARENT "
        "UNION ALL SELECT 'K2', 'DJ45', 'B', 'Bi', 'LPR3', 'Ja', 'p', 'q'"},
       {dir / "DIAGNOSE.parquet",
        "SELECT 'K1' AS DW_EK_KONTAKT, 'TUL1' AS DIAG_KODE, '+' AS DIAG_KODE_TYPE, 'DE109' AS DIAG_PARENT_KODE, "
        "'A' AS DIAG_PARENT_KODE_TYPE, 'Nej' AS SENERE_AFKRAEFTET"}});
  // The two sources fill the row differently. By position, the DIAGNOSE row has its parent code
  // DE109 where DIAGNOSER has the type A, no type text, and its own type + where DIAGNOSER has the
  // system LPR3. The parent values p and q of DIAGNOSER appear nowhere in the result, although
  // their columns are required.
  const std::vector<cbi::Lpr3DiagnosisRow> k1 = {
      {"K1", "DE109", "DIAGNOSER", string("A"), string("Aktion"), string("LPR3"), string("Nej")},
      {"K1", "TUL1", "DIAGNOSE", string("DE109"), nullopt, string("+"), string("Nej")},
  };
  const cbi::LprTextSet keys{"K1"};
  const cbi::LprTextSet none;
  for (const auto& [diagnoser_path, diagnose_path] :
       {std::pair{dir / "DIAGNOSER_2019.sas7bdat", dir / "DIAGNOSE_2019.sas7bdat"},
        std::pair{dir / "DIAGNOSER.parquet", dir / "DIAGNOSE.parquet"}}) {
    auto limited = cbi::read_lpr3_diagnoses(diagnoser_path, diagnose_path, &keys);
    ASSERT_TRUE(limited) << error_of(limited);
    EXPECT_EQ(*limited, k1) << diagnoser_path;
    auto all = cbi::read_lpr3_diagnoses(diagnoser_path, diagnose_path, nullptr);
    ASSERT_TRUE(all);
    // K1 and K2 from DIAGNOSER, then K1 from DIAGNOSE.
    EXPECT_EQ(all->size(), 3u);
    // A diagnosis later disproved is returned with its mark, not filtered out; leaving it out is
    // up to the caller.
    EXPECT_EQ((*all)[1].later_disproved, string("Ja"));
    // As with the LPR2 diagnoses, an empty key set means no rows, whereas the null pointer above
    // means no limit.
    EXPECT_TRUE(cbi::read_lpr3_diagnoses(diagnoser_path, diagnose_path, &none).value().empty());
  }
  EXPECT_EQ(error_of(cbi::read_lpr3_diagnoses(dir / "short.sas7bdat", dir / "DIAGNOSE_2019.sas7bdat", nullptr)),
            R"(missing required columns in LPR3_DIAGNOSER: ["DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"])");
  // Both files exist and can be read on their own, so the refusal is due to the mix of forms
  // alone.
  EXPECT_EQ(error_of(cbi::read_lpr3_diagnoses(dir / "DIAGNOSER.parquet", dir / "DIAGNOSE_2019.sas7bdat", nullptr)),
            "I/O error: mixed LPR3 diagnosis file formats are not supported: " + (dir / "DIAGNOSER.parquet").string() +
                " and " + (dir / "DIAGNOSE_2019.sas7bdat").string());
}
