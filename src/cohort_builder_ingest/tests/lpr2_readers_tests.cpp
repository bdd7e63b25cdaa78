// LPR2 admission, visit and diagnosis readers over SAS7BDAT (ReadStat) and Parquet (DuckDB) files.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace cbc = cohort_builder_common;
using cohort_builder_domain::at_midnight;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::SasCol;
using ingest_test::ymd;
using std::nullopt;
using std::string;

namespace {

// A SasCol gives the name, whether the column holds text, its width in bytes and, for dates, a SAS
// format. Text columns are fed strings below and the others doubles or Missing.
const SasCol kPnr{"PNR", true, 12};
const SasCol kRecnum{"RECNUM", true, 16};
// Dates are numeric columns with a DATE9 format, so their cells hold sas_days counts rather than
// text.
SasCol date_col(string name) { return SasCol{std::move(name), false, 8, "DATE9"}; }

// Expected contact for an inpatient row. The third member, the course key, stays empty because an
// admission belongs to no course, and a date that is absent stays absent instead of becoming some
// default midnight.
LprContact admission(string person, string recnum, std::optional<std::chrono::year_month_day> start,
                     std::optional<std::chrono::year_month_day> end) {
  // The dates are widened to midnight date-times because LPR2 rows carry days only; comparing
  // whole contacts therefore also checks that no time of day was invented.
  return LprContact{std::move(person),
                    std::move(recnum),
                    nullopt,
                    start ? std::optional(at_midnight(*start)) : nullopt,
                    end ? std::optional(at_midnight(*end)) : nullopt,
                    LprSource::Admissions,
                    PatientType::inpatient};
}

// Expected outpatient visit: it starts and ends at the same midnight. The empty course key makes
// it fit only visits whose admission row is not an outpatient course.
LprContact visit(string person, string recnum, std::chrono::year_month_day day) {
  return LprContact{std::move(person), std::move(recnum),      nullopt, at_midnight(day), at_midnight(day),
                    LprSource::Visits, PatientType::outpatient};
}

// Turns a result into text for both uses in the tests: as the message of a failed assertion and as
// the value compared with an expected error.
template <class T>
string error_of(const cbi::LprResult<T>& got) {
  // A read that succeeds against expectation yields this marker, so the comparison fails with a
  // readable text and error() is not called on a result that holds a value.
  return got ? string("<no error>") : got.error().to_string();
}

}  // namespace

// Six rows exercise one filter. R1 of P1 and R2 pass, R3 is from 2013, R4 has a blank person, R5
// belongs to P9 who is not in the set, and the last row reuses R1 for P2 in 2016. Three rows are
// read, and the other three end up in left_out.
TEST(Lpr2Admissions, SasRowsFilterAndIndex) {
  const auto dir = ingest_test::scratch("lpr2_adm_sas");
  const auto path = dir / "LPR_ADM2015.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(
      path, {kPnr, kRecnum, date_col("D_INDDTO"), date_col("D_UDDTO"), SasCol{"C_PATTYPE", true, 2}},
      {
          {string("P1"), string("R1"), sas_days(2015, 3, 1), sas_days(2015, 3, 4), string("0")},
          {string("P2"), string("R2"), Missing{}, sas_days(2015, 6, 2), string("0")},
          {string("P1"), string("R3"), sas_days(2013, 1, 1), Missing{}, string("0")},
          {string("  "), string("R4"), sas_days(2015, 1, 1), Missing{}, string("0")},
          {string("P9"), string("R5"), sas_days(2015, 1, 1), Missing{}, string("0")},
          {string("P2"), string("R1"), sas_days(2016, 1, 1), Missing{}, string("0")},
      }));
  // The blank text is in the set on purpose: R4 would otherwise be dropped merely for being
  // outside the population, and the rule for blank persons would go untested.
  const cbi::PersonIdSet persons{"P1", "P2", "  "};
  // The first two members are the first and last year, both included. The filter holds a pointer
  // to persons, so the set must outlive it.
  const cbi::LprRowFilter filter{2014, 2018, nullopt, nullopt, &persons, nullptr};
  // The reader fills three outputs: the index by RECNUM, the contacts, and the outpatient courses
  // that are held apart.
  cbi::Lpr2AdmissionIndex index;
  std::vector<LprContact> contacts;
  std::vector<LprContact> courses;
  auto count = cbi::read_lpr2_admissions(path, filter, index, contacts, courses);
  ASSERT_TRUE(count) << error_of(count);
  // The blank person, in the person set or not, is dropped and counted, never read.
  EXPECT_EQ(count->rows, 3u);
  // Counted apart from rows: the three rows read and this one leave R3 and R5, which show up in
  // left_out alone.
  EXPECT_EQ(count->missing_person, 1u);
  // The rows not read leave their RECNUM behind: outside the years (R3), without a person (R4),
  // outside the population (R5).
  count->left_out.seal();
  // The set is sealed first and queried afterwards; keep that order when adding checks here.
  EXPECT_EQ(count->left_out.size(), 3u);
  for (const char* left : {"R3", "R4", "R5"}) EXPECT_TRUE(count->left_out.contains(left)) << left;
  // R1 was read, so it must not be reported as left out; a number in both places would make its
  // diagnoses look as if they had no admission.
  EXPECT_FALSE(count->left_out.contains("R1"));
  EXPECT_TRUE(courses.empty());
  // Contacts come in file order, and both R1 rows are present: a repeated RECNUM is not merged
  // here, only in the index. R2 passes the year limits although it has no admission date.
  EXPECT_EQ(contacts, (std::vector<LprContact>{admission("P1", "R1", ymd(2015, 3, 1), ymd(2015, 3, 4)),
                                               admission("P2", "R2", nullopt, ymd(2015, 6, 2)),
                                               admission("P2", "R1", ymd(2016, 1, 1), nullopt)}));
  // Three contacts but two keys, since R1 occurs twice.
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("R1"), (cbi::Lpr2AdmissionEntry{"P2", ymd(2016, 1, 1)}));  // the later row
  // The index keeps the admission date alone; the discharge date of 2 June 2015 does not stand in
  // for it.
  EXPECT_EQ(index.at("R2"), (cbi::Lpr2AdmissionEntry{"P2", nullopt}));

  // Without a filter every SAS row comes back, blank person included.
  auto rows = cbi::read_lpr2_admission_rows(path, nullptr);
  ASSERT_TRUE(rows) << error_of(rows);
  ASSERT_EQ(rows->size(), 6u);
  // The row reader trims the blank person to an empty string and still returns the row, unlike
  // read_lpr2_admissions, which drops it.
  EXPECT_EQ((*rows)[3], (cbi::Lpr2AdmissionRow{"", "R4", ymd(2015, 1, 1), nullopt}));
}

// The Parquet form is more lenient than the SAS form: other column names such as person_id and
// inddto are recognised, the extension may be in capitals, and absent date columns are no error.
TEST(Lpr2Admissions, ParquetFieldsCandidatesAndErrors) {
  const auto dir = ingest_test::scratch("lpr2_adm_parquet");
  ingest_test::write_parquet({
      {dir / "adm.PARQUET",
       "SELECT * FROM (VALUES ('P1', 'R1', DATE '2015-03-01', DATE '2015-03-04'), ('P2', ' ', DATE '2015-01-01', "
       "NULL), "
       "('P3', 'R3', NULL, DATE '2015-02-02')) t(person_id, recnum, inddto, uddto)"},
      {dir / "nodates.parquet", "SELECT 'P1' AS PNR, 'R1' AS RECNUM"},
      {dir / "noperson.parquet", "SELECT 'x' AS other"},
  });
  // One index serves the four reads of this test; what it holds is not checked here.
  cbi::Lpr2AdmissionIndex index;
  std::vector<LprContact> contacts;
  std::vector<LprContact> courses;
  auto count = cbi::read_lpr2_admissions(dir / "adm.PARQUET", cbi::LprRowFilter{}, index, contacts, courses);
  ASSERT_TRUE(count) << error_of(count);
  // The row with a blank RECNUM is counted; the file lacks only the patient type.
  EXPECT_EQ(count->rows, 2u);
  // A file without the patient type is still read, with its rows taken as admissions; the flag and
  // the column gap tell the caller that the distinction could not be made.
  EXPECT_FALSE(count->has_patient_type);
  EXPECT_EQ(count->missing_person, 0u);
  EXPECT_EQ(count->missing_recnum, 1u);
  ASSERT_EQ(count->column_gaps.size(), 1u);
  EXPECT_EQ(count->column_gaps[0].key(), "missing_column_c_pattype");
  // P2 has a person and a date but a blank RECNUM, so it gives no contact. P3 keeps its discharge
  // date with the start left empty.
  EXPECT_EQ(contacts, (std::vector<LprContact>{admission("P1", "R1", ymd(2015, 3, 1), ymd(2015, 3, 4)),
                                               admission("P3", "R3", nullopt, ymd(2015, 2, 2))}));

  // Emptied so that the comparison sees the contacts of the next file alone.
  contacts.clear();
  ASSERT_TRUE(cbi::read_lpr2_admissions(dir / "nodates.parquet", cbi::LprRowFilter{}, index, contacts, courses));
  // Without either date column the contact survives with no start and no end.
  EXPECT_EQ(contacts, (std::vector<LprContact>{admission("P1", "R1", nullopt, nullopt)}));

  auto missing = cbi::read_lpr2_admissions(dir / "noperson.parquet", cbi::LprRowFilter{}, index, contacts, courses);
  // The file lacks RECNUM as well, yet the Parquet message names PNR alone, so this text does not
  // list everything that is absent.
  EXPECT_EQ(error_of(missing), R"(missing required columns in LPR2_ADM(PARQUET): ["PNR"])");
  // An extension other than Parquet takes the SAS path. The file does not exist, and the failure
  // is reported with the kind that carries a SAS path.
  auto not_sas = cbi::read_lpr2_admissions(dir / "x.csv", cbi::LprRowFilter{}, index, contacts, courses);
  ASSERT_FALSE(not_sas);
  EXPECT_EQ(not_sas.error().kind(), cbi::LprReaderError::Kind::SasAtPath);
}

// In SAS files the two date columns are required, and one message names both. C_PATTYPE is absent
// too but is not listed, because it is optional.
TEST(Lpr2Admissions, SasMissingColumnsAreAllNamed) {
  const auto dir = ingest_test::scratch("lpr2_adm_cols");
  ASSERT_TRUE(ingest_test::write_sas(dir / "a.sas7bdat", {kPnr, kRecnum}, {{string("P1"), string("R1")}}));
  cbi::Lpr2AdmissionIndex index;
  std::vector<LprContact> contacts;
  std::vector<LprContact> courses;
  auto got = cbi::read_lpr2_admissions(dir / "a.sas7bdat", cbi::LprRowFilter{}, index, contacts, courses);
  EXPECT_EQ(error_of(got), R"(missing required columns in LPR2_ADM: ["D_INDDTO", "D_UDDTO"])");
}

// The admissions table holds outpatient courses and emergency-room rows beside admissions; only
// 0 and 1 are inpatient contacts, a course waits aside for want of visits, an emergency row is an
// acute outpatient contact of its day (no stay, whatever its discharge date). Text and numeric
// C_PATTYPE cells read alike.
TEST(Lpr2Admissions, PatientTypeDecidesWhatARowIs) {
  const auto dir = ingest_test::scratch("lpr2_adm_pattype");
  // Besides the plain codes, the rows cover a code with a leading blank (R3), an empty code (R4)
  // and a course with no start date (R5).
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "text.sas7bdat", {kPnr, kRecnum, date_col("D_INDDTO"), date_col("D_UDDTO"), SasCol{"C_PATTYPE", true, 2}},
      {
          {string("P1"), string("R0"), sas_days(2015, 3, 1), sas_days(2015, 3, 4), string("0")},
          {string("P1"), string("R1"), sas_days(2015, 4, 1), sas_days(2015, 4, 1), string("1")},
          {string("P1"), string("R2"), sas_days(2015, 5, 1), sas_days(2015, 6, 20), string("2")},
          {string("P1"), string("R3"), sas_days(2015, 7, 1), sas_days(2015, 7, 2), string(" 3")},
          {string("P1"), string("R4"), sas_days(2015, 8, 1), sas_days(2015, 8, 3), string("")},
          {string("P1"), string("R5"), Missing{}, sas_days(2015, 9, 9), string("2")},
      }));
  // The same codes as numbers: 2.0 must become a course and 3.0 an emergency row, just as the
  // texts do.
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "numeric.sas7bdat", {kPnr, kRecnum, date_col("D_INDDTO"), date_col("D_UDDTO"), SasCol{"C_PATTYPE", false, 8}},
      {{string("P2"), string("N2"), sas_days(2016, 5, 1), sas_days(2016, 6, 1), 2.0},
       {string("P2"), string("N3"), sas_days(2016, 7, 1), sas_days(2016, 7, 2), 3.0}}));
  ingest_test::write_parquet({{dir / "adm.parquet",
                               "SELECT * FROM (VALUES ('P3', 'Q2', DATE '2017-01-05', DATE '2017-02-20', '2'), "
                               "('P3', 'Q0', DATE '2017-03-01', DATE '2017-03-02', '0')) "
                               "t(PNR, RECNUM, D_INDDTO, D_UDDTO, C_PATTYPE)"}});
  // Returns an optional so that the result has the type of a contact's start and end.
  const auto on = [](int y, unsigned m, unsigned d) { return std::optional(at_midnight(ymd(y, m, d))); };
  const auto contact = [](string p, string r, auto start, auto end, PatientType t) {
    return LprContact{std::move(p), std::move(r), nullopt, start, end, LprSource::Admissions, t};
  };
  // A course held apart carries its record number as its course key.
  const auto course = [](string p, string r, auto day) {
    return LprContact{std::move(p), r, r, day, day, LprSource::Admissions, PatientType::outpatient};
  };

  cbi::Lpr2AdmissionIndex index;
  std::vector<LprContact> contacts;
  std::vector<LprContact> courses;
  auto text = cbi::read_lpr2_admissions(dir / "text.sas7bdat", cbi::LprRowFilter{}, index, contacts, courses);
  ASSERT_TRUE(text) << error_of(text);
  // Comparing the whole struct also checks the members not listed here: with six rows read and the
  // patient type present, the others must still have their default values.
  EXPECT_EQ(*text, (cbi::Lpr2AdmissionsRead{6u, true}));
  // R3 was discharged on 2 July but ends on 1 July, its own day. R4 has an empty code and counts
  // as inpatient, keeping its stay of 1 to 3 August.
  EXPECT_EQ(contacts, (std::vector<LprContact>{
                          contact("P1", "R0", on(2015, 3, 1), on(2015, 3, 4), PatientType::inpatient),
                          contact("P1", "R1", on(2015, 4, 1), on(2015, 4, 1), PatientType::inpatient),
                          contact("P1", "R3", on(2015, 7, 1), on(2015, 7, 1), PatientType::acute_outpatient),
                          contact("P1", "R4", on(2015, 8, 1), on(2015, 8, 3), PatientType::inpatient),
                      }));
  // A course is dated by a single day: R2 takes its start, 1 May, and ignores the end of 20 June,
  // while R5 has no start and falls back on its end, 9 September.
  EXPECT_EQ(courses, (std::vector<LprContact>{
                         course("P1", "R2", on(2015, 5, 1)),
                         course("P1", "R5", on(2015, 9, 9)),
                     }));
  // The course still gives its visits their person and its diagnoses their admission.
  EXPECT_EQ(index.at("R2"), (cbi::Lpr2AdmissionEntry{"P1", ymd(2015, 5, 1), cbi::Lpr2RowKind::outpatient_course}));
  EXPECT_EQ(index.at("R3").kind, cbi::Lpr2RowKind::emergency_room);

  // The contacts and courses are emptied between files but the index is not. It must keep growing,
  // because the visits read further down look up R2 and R0 from the first file.
  contacts.clear();
  courses.clear();
  ASSERT_TRUE(cbi::read_lpr2_admissions(dir / "numeric.sas7bdat", cbi::LprRowFilter{}, index, contacts, courses));
  EXPECT_EQ(
      contacts,
      (std::vector<LprContact>{contact("P2", "N3", on(2016, 7, 1), on(2016, 7, 1), PatientType::acute_outpatient)}));
  // N2, the numeric 2.0, is the course.
  EXPECT_EQ(courses.size(), 1u);

  contacts.clear();
  courses.clear();
  auto parquet = cbi::read_lpr2_admissions(dir / "adm.parquet", cbi::LprRowFilter{}, index, contacts, courses);
  ASSERT_TRUE(parquet) << error_of(parquet);
  EXPECT_TRUE(parquet->has_patient_type);
  EXPECT_EQ(contacts, (std::vector<LprContact>{
                          contact("P3", "Q0", on(2017, 3, 1), on(2017, 3, 2), PatientType::inpatient)}));
  EXPECT_EQ(courses, (std::vector<LprContact>{
                         course("P3", "Q2", on(2017, 1, 5))}));

  // A visit of a course carries the course's record number as its course key; a visit of an
  // admission none.
  ASSERT_TRUE(ingest_test::write_sas(dir / "visits.sas7bdat", {kRecnum, date_col("D_AMBDTO")},
                                     {{string("R2"), sas_days(2015, 5, 8)}, {string("R0"), sas_days(2015, 3, 4)}}));
  // The visits file has no PNR column, so the persons too come from the index that the admission
  // reads built.
  std::vector<LprContact> visits;
  ASSERT_TRUE(cbi::read_lpr2_visits(dir / "visits.sas7bdat", cbi::LprRowFilter{}, index, visits));
  ASSERT_EQ(visits.size(), 2u);
  EXPECT_EQ(visits[0].source_episode_id, std::optional<string>("R2"));
  EXPECT_EQ(visits[1].source_episode_id, nullopt);

  // The row reader does not split rows into contacts and courses: it returns the six in file order
  // and marks each with its kind. The empty code of R4 again reads as an admission.
  auto rows = cbi::read_lpr2_admission_rows(dir / "text.sas7bdat", nullptr);
  ASSERT_TRUE(rows) << error_of(rows);
  ASSERT_EQ(rows->size(), 6u);
  EXPECT_EQ((*rows)[2].kind, cbi::Lpr2RowKind::outpatient_course);
  EXPECT_EQ((*rows)[3].kind, cbi::Lpr2RowKind::emergency_room);
  EXPECT_EQ((*rows)[4].kind, cbi::Lpr2RowKind::admission);
}

TEST(Lpr2Admissions, PatientTypeTexts) {
  // The code is trimmed and read as a number, so " 2 " and "2.0" equal "2". Whatever is absent,
  // empty, not wholly a number ("2a") or unknown ("9") falls back to admission, so an odd code
  // never removes a stay.
  const std::pair<std::optional<std::string_view>, cbi::Lpr2RowKind> cases[] = {
      {nullopt, cbi::Lpr2RowKind::admission},       {"0", cbi::Lpr2RowKind::admission},
      {"1", cbi::Lpr2RowKind::admission},           {"2", cbi::Lpr2RowKind::outpatient_course},
      {" 2 ", cbi::Lpr2RowKind::outpatient_course}, {"2.0", cbi::Lpr2RowKind::outpatient_course},
      {"3", cbi::Lpr2RowKind::emergency_room},      {"", cbi::Lpr2RowKind::admission},
      {"2a", cbi::Lpr2RowKind::admission},          {"9", cbi::Lpr2RowKind::admission},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(cbi::lpr2_row_kind(text), kind) << text.value_or("<absent>");
}

// A course with visits is represented by them; a course without any stands for itself.
TEST(Lpr2Admissions, CoursesWithoutVisitsStandForThemselves) {
  // The visit helper is used for the courses as well, so courses and visits differ in their day
  // alone and carry no course key. The match must therefore come from the record number, not from
  // source_episode_id or the date.
  std::vector<LprContact> courses{visit("P1", "C1", ymd(2015, 1, 1)), visit("P1", "C2", ymd(2015, 2, 1)),
                                  visit("P2", "C3", ymd(2015, 3, 1))};
  // Visits arrive as one list per batch. C3 has its visit in the second list, so looking at the
  // first alone would wrongly keep it.
  const std::vector<std::vector<LprContact>> visits{{visit("P1", "C1", ymd(2015, 1, 8))},
                                                    {visit("P2", "C3", ymd(2015, 3, 30))}};
  const auto kept = cbi::lpr2_courses_without_visits(std::move(courses), visits);
  EXPECT_EQ(kept, (std::vector<LprContact>{visit("P1", "C2", ymd(2015, 2, 1))}));
}

// The person of a visit comes from its own row if there is one, otherwise from the admission with
// the same RECNUM. The population filter applies to the person found this way.
TEST(Lpr2Visits, PersonFromRowOrAdmissionIndex) {
  const auto dir = ingest_test::scratch("lpr2_visits");
  ASSERT_TRUE(ingest_test::write_sas(dir / "without.sas7bdat", {kRecnum, date_col("D_AMBDTO")},
                                     {{string("R1"), sas_days(2015, 3, 4)},
                                      {string("R9"), sas_days(2015, 3, 5)},
                                      {string("R2"), sas_days(2012, 3, 5)},
                                      {string("R2"), Missing{}}}));
  ASSERT_TRUE(ingest_test::write_sas(
      dir / "with.sas7bdat", {kPnr, kRecnum, date_col("D_AMBDTO")},
      {{string("P7"), string("R1"), sas_days(2015, 3, 4)}, {string("P8"), string("R1"), sas_days(2015, 3, 4)}}));
  // Has no rows, so the error expected from it depends on the columns alone.
  ASSERT_TRUE(ingest_test::write_sas(dir / "broken.sas7bdat", {kPnr, date_col("D_AMBDTO")}, {}));
  ingest_test::write_parquet(
      {{dir / "v.parquet",
        "SELECT * FROM (VALUES ('R1', DATE '2015-03-04', NULL), ('R1', DATE '2015-03-06', 'P5')) "
        "t(RECNUM, D_AMBDTO, PNR)"}});
  // Built by hand to keep this test independent of the admission reader. R9 is left out so that
  // one visit finds no admission.
  const cbi::Lpr2AdmissionIndex index{{"R1", {"P1", ymd(2015, 3, 1)}}, {"R2", {"P2", nullopt}}};
  const cbi::PersonIdSet persons{"P1", "P2", "P7", "P5"};
  const cbi::LprRowFilter filter{2014, 2018, nullopt, nullopt, &persons, nullptr};

  std::vector<LprContact> contacts;
  auto count = cbi::read_lpr2_visits(dir / "without.sas7bdat", filter, index, contacts);
  ASSERT_TRUE(count) << error_of(count);
  EXPECT_EQ(*count, 3u);  // R9 is counted, then finds no person; the 2012 visit is out of the years
  // Three rows counted, two contacts: R9 has no person to attach to.
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0], visit("P1", "R1", ymd(2015, 3, 4)));
  // A visit without a date passes the year limits and becomes a contact with no start.
  EXPECT_EQ(contacts[1].person_id, "P2");
  EXPECT_FALSE(contacts[1].start);

  contacts.clear();
  ASSERT_TRUE(cbi::read_lpr2_visits(dir / "with.sas7bdat", filter, index, contacts));
  // The row's P7 wins over P1, whom the index gives for R1.
  EXPECT_EQ(contacts, (std::vector<LprContact>{visit("P7", "R1", ymd(2015, 3, 4))}));  // P8 is outside the set

  contacts.clear();
  ASSERT_TRUE(cbi::read_lpr2_visits(dir / "v.parquet", filter, index, contacts));
  // Both ways in one file: the NULL person is filled from the index with P1, while the second row
  // keeps its own P5.
  EXPECT_EQ(contacts,
            (std::vector<LprContact>{visit("P1", "R1", ymd(2015, 3, 4)), visit("P5", "R1", ymd(2015, 3, 6))}));

  auto broken = cbi::read_lpr2_visits(dir / "broken.sas7bdat", filter, index, contacts);
  EXPECT_EQ(error_of(broken), R"(missing required columns in LPR2_BES: ["RECNUM"])");
}

// The second argument limits the read to certain record numbers, and a null pointer means no
// limit. The optional third one receives the counts of dropped rows.
TEST(Lpr2Diagnoses, RecnumLimitsAndForms) {
  const auto dir = ingest_test::scratch("lpr2_diag");
  const auto sas = dir / "LPR_DIAG2015.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(
      sas, {kRecnum, SasCol{"C_DIAG", true, 8}, SasCol{"C_DIAGTYPE", true, 2}, date_col("LEVERANCEDATO")},
      {{string("R1"), string("DE109"), string("A"), sas_days(2015, 3, 4)},
       {string("R2"), string(" "), Missing{}, Missing{}},
       {Missing{}, string("DJ45"), string("B"), Missing{}}}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "nodiagtype.sas7bdat",
                                     {kRecnum, SasCol{"C_DIAG", true, 8}, date_col("LEVERANCEDATO")}, {}));
  // The Parquet file has no C_DIAGTYPE and is still accepted, with the type left empty; the SAS
  // file without that column is refused below.
  ingest_test::write_parquet({{dir / "d.parquet",
                               "SELECT * FROM (VALUES ('R1', 'DE109', DATE '2015-03-01'), ('R2', ' ', NULL), "
                               "(NULL, 'DJ45', NULL)) t(RECNUM, C_DIAG, D_INDDTO)"},
                              {dir / "norecnum.parquet", "SELECT 'DE109' AS C_DIAG"}});

  // A row without a RECNUM belongs to no stay, one without a code is no diagnosis: dropped and
  // counted, in both forms alike.
  cbc::FileChecks checks;
  auto all = cbi::read_lpr2_diagnoses(sas, nullptr, &checks);
  ASSERT_TRUE(all) << error_of(all);
  EXPECT_EQ(*all, (std::vector<cbi::Lpr2DiagnosisRow>{{"R1", "DE109", string("A"), nullopt, ymd(2015, 3, 4)}}));
  // The three records are the one kept plus one without a RECNUM and one without a code.
  EXPECT_EQ(checks.records, 3u);
  EXPECT_EQ(checks.missing_key, 1u);
  EXPECT_EQ(checks.key_column, "RECNUM");
  EXPECT_EQ(checks.missing_value, 1u);
  EXPECT_EQ(checks.value_column, "C_DIAG");
  // An empty set is a limit that nothing meets, so no row comes back; it must not be treated like
  // the null pointer.
  const cbi::LprTextSet none;
  EXPECT_TRUE(cbi::read_lpr2_diagnoses(sas, &none).value().empty());
  const cbi::LprTextSet r1{"R1"};
  auto limited = cbi::read_lpr2_diagnoses(sas, &r1);
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 1u);
  EXPECT_EQ(limited->front().recnum, "R1");

  auto parquet = cbi::read_lpr2_diagnoses(dir / "d.parquet", nullptr, &checks);
  ASSERT_TRUE(parquet) << error_of(parquet);
  EXPECT_EQ(*parquet, (std::vector<cbi::Lpr2DiagnosisRow>{{"R1", "DE109", nullopt, nullopt, ymd(2015, 3, 1)}}));
  // The same checks object was used for the SAS read and still shows 1, not 2: a read replaces the
  // counts instead of adding to them.
  EXPECT_EQ(checks.missing_key, 1u);
  EXPECT_EQ(checks.missing_value, 1u);
  auto parquet_none = cbi::read_lpr2_diagnoses(dir / "d.parquet", &none);
  ASSERT_TRUE(parquet_none);
  EXPECT_TRUE(parquet_none->empty());

  EXPECT_EQ(
      error_of(cbi::read_lpr2_diagnoses(dir / "nodiagtype.sas7bdat", nullptr)),
      "missing required columns in LPR2_DIAG (" + (dir / "nodiagtype.sas7bdat").string() + R"(): ["C_DIAGTYPE"])");
  // The Parquet message carries no path, whereas the SAS message above and the record number
  // reader below name the file.
  EXPECT_EQ(error_of(cbi::read_lpr2_diagnoses(dir / "norecnum.parquet", nullptr)),
            R"(missing required columns in LPR2_DIAG(PARQUET): ["RECNUM"])");
  EXPECT_EQ(error_of(cbi::read_lpr2_diagnosis_recnums(dir / "norecnum.parquet")),
            "missing required columns in LPR2_DIAG (" + (dir / "norecnum.parquet").string() + R"(): ["RECNUM"])");
  auto recnums = cbi::read_lpr2_diagnosis_recnums(sas);
  ASSERT_TRUE(recnums);
  // This reader drops nothing: R2 is listed despite its blank code, and the row without a RECNUM
  // appears as an empty string.
  EXPECT_EQ(*recnums, (std::vector<string>{"R1", "R2", ""}));
}
