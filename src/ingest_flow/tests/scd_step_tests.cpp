// The SCD candidate records of both register generations (LPR2 join, LPR3 contact and episode
// rules, the rule comparison) and the SCD step over a small delivery: rules, failures, and the
// three tables rewritten by every run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../../cohort_builder_ingest/tests/fixtures.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "ingest_flow/scd/scd_records.hpp"
#include "ingest_flow/scd/scd_step.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace scd = ingest_flow::scd;
namespace lpr = ingest_flow::lpr;
namespace ci = cohort_builder_ingest;
using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using cohort_builder_domain::ScdDiagnosisView;
using ingest_test::sas_days;
using ingest_test::SasCol;
using std::nullopt;
using std::string;
using std::chrono::year_month_day;

year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}
// The last argument is seconds, not minutes: at(2019, 1, 3, 12, 1) is 12:00:01, which lets
// EpisodeRule test one second past an episode's end.
DateTime at(int y, unsigned m, unsigned d, int hh = 0, int ss = 0) {
  return DateTime{ymd(y, m, d), std::chrono::hours{hh} + std::chrono::seconds{ss}};
}

ci::Lpr2DiagnosisRow lpr2_dx(string recnum, string code, std::optional<year_month_day> date) {
  ci::Lpr2DiagnosisRow r;
  r.recnum = std::move(recnum);
  r.diagnosis_code = std::move(code);
  r.diagnosis_date = date;
  return r;
}
ci::Lpr3DiagnosisRow lpr3_dx(string contact, string code) {
  ci::Lpr3DiagnosisRow r;
  r.contact_id = std::move(contact);
  r.diagnosis_code = std::move(code);
  r.source_table = "DIAGNOSER";
  return r;
}
// start_date and start_datetime are set apart because the contact rule prefers the date-time: K1
// in ContactRule has the 1st and the 2nd of January and is dated the 2nd.
ci::Lpr3ContactRow contact_row(string id, string person, std::optional<string> type,
                               std::optional<year_month_day> start_date, std::optional<DateTime> start = nullopt) {
  ci::Lpr3ContactRow r;
  r.contact_id = std::move(id);
  r.person_id = std::move(person);
  r.contact_type = std::move(type);
  r.start_date = start_date;
  r.start_datetime = start;
  return r;
}
LprContact contact(string person, string id, std::optional<DateTime> start) {
  LprContact c;
  c.person_id = std::move(person);
  c.contact_id = std::move(id);
  c.start = start;
  c.source = LprSource::Contacts;
  return c;
}
LprEpisode episode(string person, std::optional<DateTime> start, std::optional<DateTime> end, PatientType type) {
  LprEpisode e;
  e.person_id = std::move(person);
  e.start = start;
  e.end = end;
  e.patient_type = type;
  return e;
}
// The record holds views of person and code, not copies. Pass literals, or strings that outlive it
// and do not move.
ScdDiagnosisView rec(std::string_view person, std::string_view code, std::optional<year_month_day> date) {
  return {person, code, date};
}

// Shows which of six diagnoses become records. Output follows the order of the diagnoses, and a
// diagnosis is dropped when its admission is unknown, its admission has no person, or its code is
// blank.
TEST(ScdRecords, Lpr2JoinedToAdmissions) {
  const std::vector<ci::Lpr2AdmissionRow> admissions = {
      {"P1", "R1", ymd(2010, 1, 1), nullopt},
      {"P2", "R2", ymd(2011, 1, 1), nullopt},
      {"P3", "R2", ymd(2012, 2, 2), nullopt},  // the later admission of R2 decides
      {"  ", "R4", ymd(2013, 1, 1), nullopt},  // blank person: not indexed
  };
  const std::vector<ci::Lpr2DiagnosisRow> diagnoses = {
      lpr2_dx("R1", "DG409", ymd(2010, 6, 6)),  // own date kept
      lpr2_dx("R1", "DQ210", nullopt),          // the admission's date
      lpr2_dx("R9", "DG409", nullopt),          // no admission
      lpr2_dx("R2", "DJ45", nullopt),
      lpr2_dx("R4", "DJ45", nullopt),
      lpr2_dx("R1", " ", nullopt),  // blank code
  };
  // The first two R1 diagnoses, one with its own date and one with the admission's, and R2's,
  // which goes to P3 because the later of the two R2 rows replaces P2.
  const std::vector<ScdDiagnosisView> expected = {
      rec("P1", "DG409", ymd(2010, 6, 6)), rec("P1", "DQ210", ymd(2010, 1, 1)), rec("P3", "DJ45", ymd(2012, 2, 2))};
  EXPECT_EQ(scd::join_lpr2_scd_records(diagnoses, admissions), expected);

  // The cached form takes an index built by the caller. Only R1 is in it, so R2's diagnosis drops
  // out as well and two records remain.
  ci::Lpr2AdmissionIndex index;
  index.emplace("R1", ci::Lpr2AdmissionEntry{"P1", ymd(2010, 1, 1)});
  EXPECT_EQ(scd::lpr2_scd_records_from_cache(diagnoses, index),
            (std::vector<ScdDiagnosisView>{rec("P1", "DG409", ymd(2010, 6, 6)), rec("P1", "DQ210", ymd(2010, 1, 1))}));
  // Even the diagnosis with its own date is dropped here: without the index entry there is no
  // person to give it to.
  EXPECT_TRUE(scd::lpr2_scd_records_from_cache(diagnoses, ci::Lpr2AdmissionIndex{}).empty());
}

// An inpatient-only classification sees the diagnoses of true admissions alone; otherwise a
// course's and an emergency row's diagnoses count as any admission's.
TEST(ScdRecords, Lpr2CoursesCountUnlessOnlyAdmissionsAre) {
  const std::vector<ci::Lpr2AdmissionRow> admissions = {
      {"P1", "R1", ymd(2015, 1, 1), nullopt, ci::Lpr2RowKind::admission},
      {"P2", "R2", ymd(2015, 2, 2), nullopt, ci::Lpr2RowKind::outpatient_course},
      {"P3", "R3", ymd(2015, 3, 3), nullopt, ci::Lpr2RowKind::emergency_room},
  };
  const std::vector<ci::Lpr2DiagnosisRow> diagnoses = {lpr2_dx("R1", "DE109", nullopt), lpr2_dx("R2", "DJ45", nullopt),
                                                       lpr2_dx("R3", "DG409", nullopt)};
  ci::Lpr2AdmissionIndex index;
  // The entry must carry the row kind: the cached form is given no admission rows, so this is all
  // it can filter on.
  for (const auto& a : admissions) index.emplace(a.recnum, ci::Lpr2AdmissionEntry{a.person_id, a.admission_date, a.kind});
  const std::vector<ScdDiagnosisView> all = {rec("P1", "DE109", ymd(2015, 1, 1)), rec("P2", "DJ45", ymd(2015, 2, 2)),
                                             rec("P3", "DG409", ymd(2015, 3, 3))};
  const std::vector<ScdDiagnosisView> admitted = {rec("P1", "DE109", ymd(2015, 1, 1))};
  // The third argument asks for true admissions only and is false when left out. Both forms must
  // agree under both settings, or a run with the cache would classify differently from one
  // without.
  EXPECT_EQ(scd::join_lpr2_scd_records(diagnoses, admissions), all);
  EXPECT_EQ(scd::join_lpr2_scd_records(diagnoses, admissions, true), admitted);
  EXPECT_EQ(scd::lpr2_scd_records_from_cache(diagnoses, index), all);
  EXPECT_EQ(scd::lpr2_scd_records_from_cache(diagnoses, index, true), admitted);
}

TEST(ScdRecords, ContactRule) {
  // Against the listed type INDLAEGGELSE, K1 matches in lower case, K3 with its trailing blank
  // does not, K2 has no type and K5 has another one.
  const std::vector<ci::Lpr3ContactRow> contacts = {
      contact_row("K1", "P1", "indlaeggelse", ymd(2019, 1, 1), at(2019, 1, 2, 23)),  // dated by the date-time
      contact_row("K2", "P1", nullopt, ymd(2019, 2, 1)),
      contact_row("K3", "P2", "INDLAEGGELSE ", ymd(2019, 3, 1)),
      contact_row("K4", "  ", "INDLAEGGELSE", ymd(2019, 4, 1)),  // blank person: not in the map
      contact_row("K5", "P5", "ambulant", ymd(2019, 5, 1)),
  };
  const std::vector<ci::Lpr3DiagnosisRow> diagnoses = {lpr3_dx("K1", "DG409"), lpr3_dx("K2", "DG409"),
                                                       lpr3_dx("K3", "DG409"), lpr3_dx("K4", "DG409"),
                                                       lpr3_dx("K9", "DG409"), lpr3_dx("K5", "DQ210")};
  const std::vector<string> types = {"INDLAEGGELSE"};
  EXPECT_EQ(scd::scd_records_by_contact_type(diagnoses, contacts, scd::scd_contact_type_rule(types, false)),
            (std::vector<ScdDiagnosisView>{rec("P1", "DG409", ymd(2019, 1, 2))}));
  // A listed type decides whatever scd_allow_outpatient says.
  EXPECT_EQ(scd::scd_records_by_contact_type(diagnoses, contacts, scd::scd_contact_type_rule(types, true)).size(), 1u);
  // No types listed: nothing, unless outpatient contacts are allowed; then every mapped contact.
  EXPECT_TRUE(scd::scd_records_by_contact_type(diagnoses, contacts, scd::scd_contact_type_rule({}, false)).empty());
  // Four of the six: K2 without a type and K5 as an outpatient now count, while K4 has no person
  // and K9 no contact row.
  EXPECT_EQ(scd::scd_records_by_contact_type(diagnoses, contacts, scd::scd_contact_type_rule({}, true)),
            (std::vector<ScdDiagnosisView>{rec("P1", "DG409", ymd(2019, 1, 2)), rec("P1", "DG409", ymd(2019, 2, 1)),
                                           rec("P2", "DG409", ymd(2019, 3, 1)), rec("P5", "DQ210", ymd(2019, 5, 1))}));
}

// A diagnosis counts when its contact starts within an inpatient episode of the same person, both
// ends included. The record takes the episode's start date, so K_END of 3 January is dated the
// 1st.
TEST(ScdRecords, EpisodeRule) {
  const std::vector<LprEpisode> episodes = {
      episode("P1", at(2019, 1, 1, 8), at(2019, 1, 3, 12), PatientType::inpatient),
      episode("P1", at(2019, 6, 1), nullopt, PatientType::inpatient),  // no end: ends at its start
      episode("P2", at(2019, 1, 1), at(2019, 1, 2), PatientType::emergency),
      episode("P3", nullopt, at(2019, 1, 2), PatientType::inpatient),  // no start: left out
  };
  const std::vector<LprContact> contacts = {
      contact("P1", "K_END", at(2019, 1, 3, 12)),       // exactly at the end: inside
      contact("P1", "K_AFTER", at(2019, 1, 3, 12, 1)),  // one second later: outside
      contact("P1", "K_BEFORE", at(2018, 12, 31)),      // before every episode
      contact("P1", "K_OPEN", at(2019, 6, 1)),          // at the start of the endless episode
      contact("P1", "K_NOSTART", nullopt),
      contact("P2", "K_EMERGENCY", at(2019, 1, 1, 5)),
      contact("P3", "K_P3", at(2019, 1, 1)),
      contact("P4", "K_P4", at(2019, 1, 1)),  // no episodes at all
  };
  std::vector<ci::Lpr3DiagnosisRow> diagnoses;
  for (const auto& c : contacts) diagnoses.push_back(lpr3_dx(c.contact_id, "DG409"));
  // Two of eight: K_END and K_OPEN. The emergency episode does not count for P2, and P3's episode
  // without a start cannot hold a contact.
  EXPECT_EQ(scd::scd_records_by_inpatient_episode(diagnoses, contacts, episodes),
            (std::vector<ScdDiagnosisView>{rec("P1", "DG409", ymd(2019, 1, 1)), rec("P1", "DG409", ymd(2019, 6, 1))}));
}

TEST(ScdRecords, RuleComparison) {
  // K1 is found by both rules with different dates; K2 twice by the contact rule only.
  const std::vector<ci::Lpr3ContactRow> rows = {contact_row("K1", "P1", "inpat", ymd(2019, 1, 2)),
                                                contact_row("K2", "P2", "inpat", ymd(2019, 1, 2))};
  const std::vector<LprContact> contacts = {contact("P1", "K1", at(2019, 1, 2))};
  const std::vector<LprEpisode> episodes = {episode("P1", at(2019, 1, 1), at(2019, 1, 5), PatientType::inpatient)};
  const std::vector<string> types = {"inpat"};
  const auto rule = scd::scd_contact_type_rule(types, false);
  const std::vector<ci::Lpr3DiagnosisRow> one = {lpr3_dx("K1", "DG409")};
  const std::vector<ci::Lpr3DiagnosisRow> three = {lpr3_dx("K1", "DG409"), lpr3_dx("K2", "DQ210"),
                                                   lpr3_dx("K2", "DQ210")};
  // The numbers are diagnoses, contact-rule records, episode-rule records and disagreements. K1's
  // two records differ in date, the 2nd against the 1st of January, and still do not count as a
  // disagreement.
  EXPECT_EQ(scd::compare_scd_attribution_rules(one, contacts, episodes, rule, rows), (scd::ScdQcSummary{1, 1, 1, 0}));
  // K2 has no unified contact, so the episode rule cannot place it. Its two equal diagnoses give
  // two contact-rule records but a single disagreement.
  EXPECT_EQ(scd::compare_scd_attribution_rules(three, contacts, episodes, rule, rows), (scd::ScdQcSummary{3, 3, 1, 1}));
}

// The record and contact indexes are filled from the pool: where a key is given more than once
// the later row must still win, whatever the thread count. Enough rows for many pool tasks, with
// every key given three times far apart.
TEST(ScdRecords, LaterRowsWinAtAnyThreadCount) {
  constexpr int kKeys = 20000;
  constexpr int kRows = 3 * kKeys;
  // Days stop at 28, so the date is valid in each month. Rows of one key get different dates, and
  // the last row is not always the latest: key 0 has 1 January, 9 September and 17 May, and 17 May
  // must win. Picking the newest date would fail.
  const auto day_of = [](int i) {
    return ymd(2019, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28));
  };
  // Filled completely before any record is made: the records view these strings, and a growing
  // vector would move them. Five digits keep text order equal to number order up to 59999.
  std::vector<string> persons;
  for (int i = 0; i < kRows; ++i) persons.push_back(fmt::format("P{:05}", i));

  std::vector<ci::Lpr2AdmissionRow> admissions;
  std::vector<ci::Lpr3ContactRow> contact_rows;
  for (int i = 0; i < kRows; ++i) {
    admissions.push_back({persons[i], fmt::format("R{}", i % kKeys), day_of(i), nullopt});
    contact_rows.push_back(contact_row(fmt::format("K{}", i % kKeys), persons[i], "INDLAEGGELSE", day_of(i)));
  }
  std::vector<ci::Lpr2DiagnosisRow> lpr2_diagnoses;
  std::vector<ci::Lpr3DiagnosisRow> lpr3_diagnoses;
  std::vector<ScdDiagnosisView> last_row;
  for (int k = 0; k < kKeys; ++k) {
    lpr2_diagnoses.push_back(lpr2_dx(fmt::format("R{}", k), "DG409", nullopt));
    lpr3_diagnoses.push_back(lpr3_dx(fmt::format("K{}", k), "DG409"));
    // The expected winner is the third row of the key: for R5 that is row 40005 with person
    // P40005.
    last_row.push_back(rec(persons[k + 2 * kKeys], "DG409", day_of(k + 2 * kKeys)));
  }

  // Episode rule: one inpatient episode a day long per person; persons sort by number, and the
  // contact identifier D<p mod 3000> recurs, so the person walked last decides.
  constexpr int kEpisodePersons = 10000;
  constexpr int kShared = 3000;
  std::vector<LprContact> contacts;
  std::vector<LprEpisode> episodes;
  for (int p = 0; p < kEpisodePersons; ++p) {
    const year_month_day d = day_of(p);
    // The contact at 01:00 lies inside the person's own episode from 00:00 to 20:00, so every
    // contact qualifies and the shared identifier alone decides.
    episodes.push_back(
        episode(persons[p], DateTime{d, {}}, DateTime{d, std::chrono::hours{20}}, PatientType::inpatient));
    contacts.push_back(contact(persons[p], fmt::format("D{}", p % kShared), DateTime{d, std::chrono::hours{1}}));
  }
  std::vector<ci::Lpr3DiagnosisRow> episode_diagnoses;
  std::vector<ScdDiagnosisView> last_person;
  for (int k = 0; k < kShared; ++k) {
    episode_diagnoses.push_back(lpr3_dx(fmt::format("D{}", k), "DG409"));
    // Steps up to the highest person with this identifier. D0 belongs to 0, 3000, 6000 and 9000,
    // so 9000 wins; D1000 ends at 7000, because 10000 is past the last person.
    int winner = k;
    while (winner + kShared < kEpisodePersons) winner += kShared;
    last_person.push_back(rec(persons[winner], "DG409", day_of(winner)));
  }

  const std::vector<string> types = {"INDLAEGGELSE"};
  const auto rule = scd::scd_contact_type_rule(types, false);
  for (const int threads : {1, 0}) {
    SCOPED_TRACE(threads == 1 ? "one thread" : "every thread");
    // The limit holds while this object lives, so it is declared outside the if and ends with the
    // pass. For 0 it stays empty and sets no limit.
    std::optional<tbb::global_control> limit;
    if (threads > 0) limit.emplace(tbb::global_control::max_allowed_parallelism, threads);
    EXPECT_EQ(scd::join_lpr2_scd_records(lpr2_diagnoses, admissions), last_row);
    EXPECT_EQ(scd::scd_records_by_contact_type(lpr3_diagnoses, contact_rows, rule), last_row);
    EXPECT_EQ(scd::scd_records_by_inpatient_episode(episode_diagnoses, contacts, episodes), last_person);
  }
}

// ------------------------------------------------------------------------------------------
// The step over a small SAS7BDAT delivery.

SasCol text(string name) { return SasCol{std::move(name), true, 16}; }
// SAS stores dates as numbers; the DATE9 format is what marks the column as a date. Cells are
// given as sas_days values or Missing.
SasCol date(string name) { return SasCol{std::move(name), false, 8, "DATE9"}; }

// The rows written with these columns list eight cells in this order, so a change here must be
// made in each DIAGNOSER row as well.
std::vector<SasCol> diagnoser_cols() {
  std::vector<SasCol> cols;
  for (const char* n : {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
                        "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
    cols.push_back(text(n));
  }
  return cols;
}
std::vector<SasCol> diagnose_cols() {
  std::vector<SasCol> cols;
  for (const char* n : {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE",
                        "SENERE_AFKRAEFTET"}) {
    cols.push_back(text(n));
  }
  return cols;
}

// P1: LPR2 DG409 (2015-03-01 admission) and DE109; P2: LPR3 DQ210 on an outpatient contact of
// 2019-02-01; P3: LPR3 DE109 only.
struct Delivery {
  fs::path dir;
  study_config::PipelineConfig config;
};

// Built once on the first call and shared by the tests of one program run. Treat it as read-only:
// copy config before changing it, and add files to a directory of the test's own.
const Delivery& delivery() {
  static const Delivery d = [] {
    Delivery out;
    out.dir = scratch_dir("scd_delivery");
    const fs::path& dir = out.dir;
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_ADM2015.sas7bdat",
                                       {text("PNR"), text("RECNUM"), date("D_INDDTO"), date("D_UDDTO")},
                                       {{string("P1"), string("A1"), sas_days(2015, 3, 1), sas_days(2015, 3, 3)}}));
    // Neither row has a delivery date, so both diagnoses are dated by the admission, 1 March 2015.
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_DIAG2015.sas7bdat",
                                       {text("RECNUM"), text("C_DIAG"), text("C_DIAGTYPE"), date("LEVERANCEDATO")},
                                       {{string("A1"), string("DG409"), string("A"), ingest_test::Missing{}},
                                        {string("A1"), string("DE109"), string("B"), ingest_test::Missing{}}}));
    // Both contacts are outpatient ones. Under the contact rule they count as long as outpatients
    // are allowed and no list of other types is set.
    EXPECT_TRUE(ingest_test::write_sas(
        dir / "KONTAKTER_2019.sas7bdat",
        {text("DW_EK_KONTAKT"), text("CPR"), text("KONTAKTTYPE"), date("DATO_START"), date("DATO_SLUT"),
         text("PRIORITET")},
        {{string("K2"), string("P2"), string("ambulant"), sas_days(2019, 2, 1), sas_days(2019, 2, 1), string("ATA3")},
         {string("K3"), string("P3"), string("ambulant"), sas_days(2019, 3, 1), sas_days(2019, 3, 1),
          string("ATA3")}}));
    // K3 is missing from this table and its diagnosis is still found. The file itself has to
    // exist, since the step refuses unequal numbers of KONTAKTER and KONTAKT files.
    EXPECT_TRUE(ingest_test::write_sas(dir / "KONTAKT_2019.sas7bdat", {text("DW_EK_KONTAKT")}, {{string("K2")}}));
    EXPECT_TRUE(ingest_test::write_sas(dir / "DIAGNOSER_2019.sas7bdat", diagnoser_cols(),
                                       {{string("K2"), string("DQ210"), string("A"), string("t"), string("L"),
                                         string("Nej"), string("p"), string("q")},
                                        {string("K3"), string("DE109"), string("A"), string("t"), string("L"),
                                         string("Nej"), string("p"), string("q")}}));
    EXPECT_TRUE(ingest_test::write_sas(dir / "DIAGNOSE_2019.sas7bdat", diagnose_cols(), {}));

    study_config::PipelineConfig& c = out.config;
    c.study.data_start_year = 2014;
    c.study.data_end_year = 2021;
    study_config::LprComponentConfig l;
    const string d_ = dir.string() + "/";
    l.lpr2_admissions_path = d_ + "LPR_ADM*.sas7bdat";
    l.lpr2_diagnoses_path = d_ + "LPR_DIAG*.sas7bdat";
    l.lpr3_kontakter_path = d_ + "KONTAKTER_*.sas7bdat";
    l.lpr3_kontakt_path = d_ + "KONTAKT_*.sas7bdat";
    l.lpr3_diagnoser_path = d_ + "DIAGNOSER_*.sas7bdat";
    l.lpr3_diagnose_path = d_ + "DIAGNOSE_*.sas7bdat";
    // The contact rule needs exactly this spelling; a capital C selects the episode rule. With no
    // types listed, the next setting is what lets the contact rule run at all.
    l.scd_primary_source = "contact";
    l.scd_allow_outpatient = true;
    c.components.lpr = l;
    return out;
  }();
  return d;
}

// Text for comparisons and messages. An unexpected success gives a fixed text, so a comparison
// with an expected error fails readably instead of reading an error that is not there.
template <class T>
string error_of(const lpr::StepResult<T>& got) {
  return got ? string("<no error>") : got.error().to_string();
}

// -1 marks an unreadable file; no row count can equal it, so the caller's check fails too.
std::int64_t rows_in(const fs::path& path) {
  auto table = platform::arrow_ipc::read_file(path);
  EXPECT_TRUE(table.has_value()) << path;
  return table ? table->num_rows() : -1;
}

// Builds the unified tables that the step can take as its cache. A failed build, or one that
// yields nothing, records a failure and returns an empty cache, so the test goes on without
// reading a missing value.
lpr::UnifiedLprCache cache_for(const study_config::PipelineConfig& config) {
  auto built = lpr::build_unified_lpr(config, nullptr, nullptr, true);
  EXPECT_TRUE(built && *built) << error_of(built);
  return built && *built ? std::move(**built) : lpr::UnifiedLprCache{};
}

TEST(ScdStep, EveryContactCountsWithoutTypesWhenOutpatientAllowed) {
  const auto& config = delivery().config;
  const lpr::UnifiedLprCache cache = cache_for(config);
  const fs::path out = scratch_dir("scd_step_every_contact");
  auto got = scd::run_scd_step(config, out, &cache);
  ASSERT_TRUE(got) << error_of(got);
  // Four candidates: DG409 and DE109 of P1, DQ210 of P2 and DE109 of P3. DG409 and DQ210 classify
  // two persons; the two DE109 map to nothing.
  EXPECT_EQ(got->summary, (scd::ScdStepSummary{
                              {"scd_results.arrow", "scd_diagnoses.arrow", "scd_unmapped_codes.csv"}, 4, 2, 0, 0, 2}));
  ASSERT_EQ(got->rows.size(), 2u);
  EXPECT_EQ(got->rows[0].person_id, "P1");
  EXPECT_EQ(got->rows[0].first_scd_date, ymd(2015, 3, 1));
  EXPECT_EQ(got->rows[1].person_id, "P2");
  EXPECT_EQ(got->rows[1].first_scd_date, ymd(2019, 2, 1));
  // The result table leaves out P3, whose only code is unmapped, while the diagnostics table keeps
  // all four candidates.
  EXPECT_EQ(rows_in(out / "core/scd_results.arrow"), 2);
  EXPECT_EQ(rows_in(out / "diagnostics/scd_diagnoses.arrow"), 4);
  std::ifstream csv(out / "diagnostics/scd_unmapped_codes.csv");
  // The extra parentheses keep this from being parsed as a function declaration. The name text
  // hides the column helper within this test.
  const string text((std::istreambuf_iterator<char>(csv)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "code,count\nDE109,2\n");

  // Without the cache the step reads the registers itself and finds the same.
  const fs::path own = scratch_dir("scd_step_no_cache");
  auto uncached = scd::run_scd_step(config, own, nullptr);
  ASSERT_TRUE(uncached) << error_of(uncached);
  EXPECT_EQ(uncached->summary, got->summary);
  EXPECT_EQ(uncached->rows, got->rows);
}

// Without the cache the step reads the registers itself: what each file lost is counted there,
// under the step's own source, as the unified build counts it (an admission without a person, a
// diagnosis of no admission or contact read, a diagnosis without a code, a contact without a
// person), and the classification is the same as with the cache.
TEST(ScdStep, WithoutTheCacheWhatItsOwnFilesLostIsCounted) {
  const fs::path dir = scratch_dir("scd_step_own_counts");
  // Works on a copy, because the files added below would change the counts that other tests expect
  // from the shared delivery.
  for (const auto& entry : fs::directory_iterator(delivery().dir)) fs::copy_file(entry.path(), dir / entry.path().filename());
  ASSERT_TRUE(ingest_test::write_sas(dir / "LPR_ADM2016.sas7bdat",
                                     {text("PNR"), text("RECNUM"), date("D_INDDTO"), date("D_UDDTO")},
                                     {{string(" "), string("A5"), sas_days(2016, 3, 1), sas_days(2016, 3, 3)}}));
  // A5's admission was read but has no person: that loss is counted once, at the admission, and
  // not again as an unlinked diagnosis. A8 has no admission at all, and the A1 row has no code.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LPR_DIAG2016.sas7bdat",
                                     {text("RECNUM"), text("C_DIAG"), text("C_DIAGTYPE"), date("LEVERANCEDATO")},
                                     {{string("A5"), string("DG409"), string("A"), ingest_test::Missing{}},
                                      {string("A8"), string("DG409"), string("A"), ingest_test::Missing{}},
                                      {string("A1"), string(" "), string("A"), ingest_test::Missing{}}}));
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "KONTAKTER_2020.sas7bdat",
      {text("DW_EK_KONTAKT"), text("CPR"), text("KONTAKTTYPE"), date("DATO_START"), date("DATO_SLUT"),
       text("PRIORITET")},
      {{string("K5"), string(""), string("ambulant"), sas_days(2020, 2, 1), sas_days(2020, 2, 1), string("ATA3")}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "KONTAKT_2020.sas7bdat", {text("DW_EK_KONTAKT")}, {{string("K5")}}));
  // K5 has a contact without a person, counted at the contact; K8 has no contact, which makes the
  // one unlinked diagnosis.
  ASSERT_TRUE(ingest_test::write_sas(dir / "DIAGNOSER_2020.sas7bdat", diagnoser_cols(),
                                     {{string("K5"), string("DQ210"), string("A"), string("t"), string("L"),
                                       string("Nej"), string("p"), string("q")},
                                      {string("K8"), string("DQ210"), string("A"), string("t"), string("L"),
                                       string("Nej"), string("p"), string("q")}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "DIAGNOSE_2020.sas7bdat", diagnose_cols(), {}));
  study_config::PipelineConfig config = delivery().config;
  auto& l = *config.components.lpr;
  // The diagnosis paths are optional and the others plain strings, hence two loops. Each path
  // keeps its file pattern and swaps the directory, so it now finds the copied and the added
  // files.
  for (std::optional<string>* path : {&l.lpr2_diagnoses_path, &l.lpr3_diagnoser_path, &l.lpr3_diagnose_path}) {
    *path = (dir / fs::path(**path).filename()).string();
  }
  for (string* path : {&l.lpr2_admissions_path, &l.lpr3_kontakter_path, &l.lpr3_kontakt_path}) {
    *path = (dir / fs::path(*path).filename()).string();
  }

  auto own = scd::run_scd_step(config, scratch_dir("scd_step_own_counts_out"), nullptr);
  ASSERT_TRUE(own) << error_of(own);
  std::vector<string> counted;
  for (const auto& c : own->file_counts) {
    if (c.key.find("_column_") != string::npos) continue;  // the fixture files' column gaps are counted too
    counted.push_back(c.source + "|" + fs::path(c.file).filename().string() + "|" + c.key + "|" +
                      std::to_string(c.count));
  }
  EXPECT_EQ(counted, (std::vector<string>{
                         "scd|LPR_ADM2016.sas7bdat|missing_person|1",
                         "scd|LPR_DIAG2016.sas7bdat|unlinked_recnum|1",
                         "scd|LPR_DIAG2016.sas7bdat|missing_c_diag|1",
                         "scd|KONTAKTER_2020.sas7bdat|missing_person|1",
                         "scd|DIAGNOSER_2020.sas7bdat|unlinked_dw_ek_kontakt|1",
                     }));
  const lpr::UnifiedLprCache cache = cache_for(config);
  auto cached = scd::run_scd_step(config, scratch_dir("scd_step_own_counts_cached"), &cache);
  ASSERT_TRUE(cached) << error_of(cached);
  EXPECT_EQ(own->summary, cached->summary);
  EXPECT_EQ(own->rows, cached->rows);
  EXPECT_TRUE(cached->file_counts.empty());  // the cache's files are the lpr step's
}

TEST(ScdStep, RulesAndFailures) {
  study_config::PipelineConfig config = delivery().config;
  // One cache serves the rule changes below, since it holds what was read from the registers and
  // the step applies the SCD settings itself.
  const lpr::UnifiedLprCache cache = cache_for(config);
  const fs::path out = scratch_dir("scd_step_rules");

  config.components.lpr->scd_allow_outpatient = false;
  const string refused =
      "invalid config for components.lpr.scd_inpatient_contact_types: inpatient-only SCD classification requires "
      "non-empty scd_inpatient_contact_types (or set scd_allow_outpatient=true)";
  EXPECT_EQ(error_of(scd::run_scd_step(config, out, &cache)), refused);
  EXPECT_EQ(error_of(scd::run_scd_step(config, out, nullptr)), refused);

  // Listed types decide: the outpatient contact of P2 no longer counts.
  config.components.lpr->scd_inpatient_contact_types = {"INDLAEGGELSE"};
  // Both LPR3 contacts are outpatient ones, so P3's falls away too and the two LPR2 diagnoses of
  // P1 remain. scd_allow_outpatient is still false, which a non-empty list makes acceptable.
  auto typed = scd::run_scd_step(config, out, &cache);
  ASSERT_TRUE(typed) << error_of(typed);
  EXPECT_EQ(typed->summary.total_diagnoses, 2u);

  // "Contact" (capital C) is the episode rule: no inpatient episodes here, so LPR2 alone.
  config.components.lpr->scd_inpatient_contact_types.clear();
  config.components.lpr->scd_primary_source = "Contact";
  // No types are listed and outpatients are not allowed, the very settings refused above: the
  // episode rule does not need them.
  auto episodes = scd::run_scd_step(config, out, &cache);
  ASSERT_TRUE(episodes) << error_of(episodes);
  EXPECT_EQ(episodes->summary.total_diagnoses, 2u);

  // The contact rule is never reached without LPR3 settings.
  config.components.lpr->scd_primary_source = "contact";
  // Clearing this one path is enough to count as no LPR3, though the other LPR3 paths are still
  // set; the step then succeeds with settings it refused before.
  config.components.lpr->lpr3_diagnoser_path.reset();
  EXPECT_TRUE(scd::run_scd_step(config, out, &cache));

  // Two KONTAKTER files and one KONTAKT file (no cache): the counts text.
  config = delivery().config;
  // The output directory doubles as the register directory here: it gets KONTAKTER for 2019 and
  // 2020 but KONTAKT for 2019 only, 2 files against 1. No cache is passed, so the step has to read
  // these files itself.
  fs::copy_file(delivery().dir / "KONTAKTER_2019.sas7bdat", out / "KONTAKTER_2020.sas7bdat",
                fs::copy_options::overwrite_existing);
  fs::copy_file(delivery().dir / "KONTAKT_2019.sas7bdat", out / "KONTAKT_2019.sas7bdat",
                fs::copy_options::overwrite_existing);
  fs::copy_file(delivery().dir / "KONTAKTER_2019.sas7bdat", out / "KONTAKTER_2019.sas7bdat",
                fs::copy_options::overwrite_existing);
  config.components.lpr->lpr3_kontakter_path = (out / "KONTAKTER_*.sas7bdat").string();
  config.components.lpr->lpr3_kontakt_path = (out / "KONTAKT_*.sas7bdat").string();
  EXPECT_EQ(error_of(scd::run_scd_step(config, out, nullptr)), "LPR3 KONTAKTER/KONTAKT file counts do not match");
}

TEST(ScdStep, RewritesItsTablesWhenNothingIsFound) {
  const fs::path out = scratch_dir("scd_step_rewrite");
  const lpr::UnifiedLprCache cache = cache_for(delivery().config);
  // The first run must leave rows behind, or the empty tables later would not show a rewrite.
  ASSERT_TRUE(scd::run_scd_step(delivery().config, out, &cache));
  ASSERT_EQ(rows_in(out / "core/scd_results.arrow"), 2);

  // A later run without candidates (no LPR section) replaces every table of the earlier run.
  study_config::PipelineConfig none = delivery().config;
  none.components.lpr.reset();
  auto got = scd::run_scd_step(none, out, nullptr);
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(got->summary.outputs.size(), 3u);
  EXPECT_EQ(got->summary.total_diagnoses, 0u);
  EXPECT_TRUE(got->rows.empty());
  EXPECT_EQ(rows_in(out / "core/scd_results.arrow"), 0);
  EXPECT_EQ(rows_in(out / "diagnostics/scd_diagnoses.arrow"), 0);
  // Without unmapped codes the CSV has not even its header line, while the Arrow table keeps its
  // schema of five fields and can still be opened.
  EXPECT_EQ(fs::file_size(out / "diagnostics/scd_unmapped_codes.csv"), 0u);
  auto table = platform::arrow_ipc::read_file(out / "core/scd_results.arrow");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->schema->fields.size(), 5u);
}

TEST(ScdStep, ContactQc) {
  const auto& config = delivery().config;
  const lpr::UnifiedLprCache cache = cache_for(config);
  auto qc = scd::run_scd_contact_qc(config, &cache);
  ASSERT_TRUE(qc) << error_of(qc);
  ASSERT_TRUE(*qc);
  // Counts LPR3 diagnoses alone, K2's and K3's; P1's LPR2 ones are left out. Outpatients are
  // allowed, so the contact rule takes both, the episode rule finds no inpatient episode, and both
  // therefore disagree.
  EXPECT_EQ((*qc)->total_diagnoses, 2u);
  EXPECT_EQ((*qc)->inpatient_contact, 2u);
  EXPECT_EQ((*qc)->inpatient_episode, 0u);
  EXPECT_EQ((*qc)->disagree_contact_vs_episode, 2u);
  // Without a cache, or with one that has no contacts, there is nothing to compare: the call
  // succeeds and holds no summary.
  EXPECT_FALSE(*scd::run_scd_contact_qc(config, nullptr));
  lpr::UnifiedLprCache empty = cache;
  empty.contacts.clear();
  EXPECT_FALSE(*scd::run_scd_contact_qc(config, &empty));
}

}  // namespace
