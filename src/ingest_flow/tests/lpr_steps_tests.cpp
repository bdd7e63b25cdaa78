// The hospital-contact steps: the unified build over a small delivery, its failures, the LPR3
// file-name filter and attribution settings, and the contact, episode and placeholder tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "../../cohort_builder_ingest/tests/fixtures.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "ingest_flow/costs/lpr_proxy.hpp"
#include "ingest_flow/lpr/lpr3_contacts_step.hpp"
#include "ingest_flow/lpr/lpr_outputs.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace fs = std::filesystem;
namespace lpr = ingest_flow::lpr;
using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::SasCol;
using std::nullopt;
using std::string;

// The parts are not checked here: an impossible day such as 31 February would still give a value,
// so callers pass real dates.
std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}
// The hour defaults to 0, so `at(2015, 3, 1)` is midnight, which is what a contact built from a
// plain date is compared with below.
DateTime at(int y, unsigned m, unsigned d, int hh = 0) { return DateTime{ymd(y, m, d), std::chrono::hours{hh}}; }
// SAS date-times count seconds where SAS dates count days, so the day number is scaled by 86400.
// Hour 9 adds 32400 seconds to midnight of the same day.
double sas_seconds(int y, unsigned m, unsigned d, int hh) { return sas_days(y, m, d) * 86400.0 + hh * 3600.0; }

SasCol text(string name) { return SasCol{std::move(name), true, 16}; }
// A date and a date-time are both 8-byte numbers in the file. The format name is all that differs
// between these two helpers, so a wrong one would pass days off as seconds or the reverse.
SasCol date(string name) { return SasCol{std::move(name), false, 8, "DATE9"}; }
SasCol datetime(string name) { return SasCol{std::move(name), false, 8, "DATETIME20"}; }

// Every LPR2 and LPR3 path setting pointed at the register files of `dir`.
void point_at(study_config::LprComponentConfig& l, const std::filesystem::path& dir) {
  const string d_ = dir.string() + "/";
  l.lpr2_admissions_path = d_ + "LPR_ADM*.sas7bdat";
  l.lpr2_visits_path = d_ + "LPR_BES*.sas7bdat";
  l.lpr2_diagnoses_path = d_ + "LPR_DIAG*.sas7bdat";
  l.lpr3_kontakter_path = d_ + "KONTAKTER*.sas7bdat";
  // This pattern also matches KONTAKTER_2019.sas7bdat, which makes the LPR3 name filter do real
  // work in the tests that use these settings.
  l.lpr3_kontakt_path = d_ + "KONTAKT*.sas7bdat";
  l.lpr3_diagnoser_path = d_ + "DIAGNOSER_*.sas7bdat";
  // The underscore keeps this pattern off DIAGNOSER_2019.sas7bdat, as R follows DIAGNOSE there;
  // the two diagnosis lists therefore never share a file.
  l.lpr3_diagnose_path = d_ + "DIAGNOSE_*.sas7bdat";
}

// A delivery of two admission years, one visit year and one LPR3 year, with diagnoses.
struct Delivery {
  // Tests copy files out of this folder and change copies of `config`; the folder and the settings
  // themselves are shared and must stay as built.
  fs::path dir;
  study_config::PipelineConfig config;
};

const Delivery& delivery() {
  // Built once, on first use, and then shared by the tests that ask for it. The lambda returns a
  // value, so it checks with EXPECT: the ASSERT macros return without a value and would not
  // compile here.
  static const Delivery d = [] {
    Delivery out;
    out.dir = scratch_dir("lpr_delivery");
    const fs::path& dir = out.dir;
    const std::vector<SasCol> adm = {text("PNR"), text("RECNUM"), date("D_INDDTO"), date("D_UDDTO")};
    // P1 is in the person filter some tests use and P9 is not, so A9 and what hangs on it should
    // vanish there. A1 ends on 3 March, the day of its first visit below.
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_ADM2015.sas7bdat", adm,
                                       {{string("P1"), string("A1"), sas_days(2015, 3, 1), sas_days(2015, 3, 3)},
                                        {string("P9"), string("A9"), sas_days(2015, 3, 1), sas_days(2015, 3, 3)}}));
    // A2 has no discharge date, and A1 comes back with other dates, to show which file wins when a
    // record number is listed twice.
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_ADM2016.sas7bdat", adm,
                                       {{string("P2"), string("A2"), sas_days(2016, 5, 1), Missing{}},
                                        {string("P1"), string("A1"), sas_days(2016, 1, 1), sas_days(2016, 1, 2)}}));
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_ADM2009.sas7bdat", adm, {}));  // outside the study years
    // Visits carry no person, only a RECNUM, so their person has to come from the admissions. The
    // first visit falls on the day A1 ends and the second a day later, beyond the default
    // stitching window of 4 hours.
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_BES2015.sas7bdat", {text("RECNUM"), date("D_AMBDTO")},
                                       {{string("A1"), sas_days(2015, 3, 3)},
                                        {string("A1"), sas_days(2015, 3, 4)},
                                        {string("A9"), sas_days(2015, 3, 4)}}));
    EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_DIAG2015.sas7bdat",
                                       {text("RECNUM"), text("C_DIAG"), text("C_DIAGTYPE"), date("LEVERANCEDATO")},
                                       {{string("A1"), string("DE109"), string("A"), sas_days(2015, 3, 3)},
                                        {string("A9"), string("DJ45"), string("A"), sas_days(2015, 3, 3)}}));
    // K1 and K2 share the course F1 but lie a year apart, so only the course can join them. K3 has
    // dates but no date-times, and belongs to P9. K2 starts in 2020 though its file is named for
    // 2019, so file year and contact year are not the same thing.
    EXPECT_TRUE(ingest_test::write_sas(
        dir / "KONTAKTER_2019.sas7bdat",
        {text("DW_EK_KONTAKT"), text("DW_EK_FORLOEB"), text("CPR"), date("DATO_START"), date("DATO_SLUT"),
         datetime("DATOTIDSPUNKT_START"), datetime("DATOTIDSPUNKT_SLUT"), text("PRIORITET"), text("SORENHED_ANS")},
        {{string("K1"), string("F1"), string("P1"), sas_days(2019, 2, 1), sas_days(2019, 2, 1),
          sas_seconds(2019, 2, 1, 9), sas_seconds(2019, 2, 1, 11), string("ATA1"), string("D1")},
         {string("K2"), string("F1"), string("P1"), sas_days(2020, 2, 1), sas_days(2020, 2, 1),
          sas_seconds(2020, 2, 1, 9), sas_seconds(2020, 2, 1, 11), string("ATA1"), string("D1")},
         {string("K3"), string("F3"), string("P9"), sas_days(2019, 2, 1), sas_days(2019, 2, 1), Missing{}, Missing{},
          string("ATA1"), string("D1")}}));
    // K1 starts at 08:00 here and at 09:00 in the KONTAKTER file, so a test can tell which source
    // gave the start. K2 and K3 have no row in this file.
    EXPECT_TRUE(ingest_test::write_sas(dir / "KONTAKT_2019.sas7bdat",
                                       {text("DW_EK_KONTAKT"), datetime("KONT_STARTTIDSPUNKT")},
                                       {{string("K1"), sas_seconds(2019, 2, 1, 8)}}));
    // A KONTAKTER file that the KONTAKT pattern also finds; the name filter drops it.
    std::vector<SasCol> diagnoser;
    for (const char* n :
         {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
          "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
      diagnoser.push_back(text(n));
    }
    // One diagnosis for K1 and one for K3: a person filter of P1 and P2 should keep the first
    // alone.
    EXPECT_TRUE(ingest_test::write_sas(dir / "DIAGNOSER_2019.sas7bdat", diagnoser,
                                       {{string("K1"), string("DE109"), string("A"), string("t"), string("L"),
                                         string("Nej"), string("p"), string("q")},
                                        {string("K3"), string("DJ45"), string("A"), string("t"), string("L"),
                                         string("Nej"), string("p"), string("q")}}));
    std::vector<SasCol> diagnose;
    for (const char* n : {"DW_EK_KONTAKT", "DIAG_KODE", "DIAG_KODE_TYPE", "DIAG_PARENT_KODE", "DIAG_PARENT_KODE_TYPE",
                          "SENERE_AFKRAEFTET"}) {
      diagnose.push_back(text(n));
    }
    // The file has its columns but no rows, so the LPR3 diagnoses counted in the tests all come
    // from the DIAGNOSER files.
    EXPECT_TRUE(ingest_test::write_sas(dir / "DIAGNOSE_2019.sas7bdat", diagnose, {}));

    study_config::PipelineConfig& c = out.config;
    // The years 2014 to 2021 take in the files of 2015, 2016 and 2019 and leave out LPR_ADM2009.
    c.study.data_start_year = 2014;
    c.study.data_end_year = 2021;
    study_config::LprComponentConfig l;
    point_at(l, dir);
    // ATA1 is the PRIORITET of all three LPR3 contacts, so each of them matches an acute code.
    l.acute_codes = {"ATA1"};
    c.components.lpr = l;
    return out;
  }();
  return d;
}

template <class T>
string error_of(const lpr::StepResult<T>& got) {
  // Gives a success its own text, so a table of expected errors can compare strings directly and a
  // step that wrongly succeeds shows up as "<no error>".
  return got ? string("<no error>") : got.error().to_string();
}

}  // namespace

// Runs the whole build for two persons and follows it from the contacts, through the index and the
// attribution defaults, to the episodes stitched from them.
TEST(UnifiedLpr, BuildsTheCacheInSourceOrderAndStitches) {
  // P9 is left out, which removes the admission A9, its visit and the contact K3. That leaves
  // three admissions, two visits and two LPR3 contacts.
  const cohort_builder_common::PersonIdSet persons{"P1", "P2"};
  // The last argument asks for diagnoses; with false both diagnosis tables stay unset, as checked
  // further down.
  auto built = lpr::build_unified_lpr(delivery().config, &persons, nullptr, false);
  ASSERT_TRUE(built) << error_of(built);
  // A second check is needed because a build can succeed and still hold no cache, as it does when
  // no LPR source is configured.
  ASSERT_TRUE(*built);
  const lpr::UnifiedLprCache& cache = **built;

  std::vector<std::pair<string, LprSource>> order;
  for (const LprContact& c : cache.contacts) order.emplace_back(c.contact_id, c.source);
  // The order is admissions by file year and row, then visits, then LPR3 contacts. A visit takes
  // the RECNUM of its admission as contact id, so A1 stands here four times: the id alone does not
  // name one contact.
  EXPECT_EQ(order, (std::vector<std::pair<string, LprSource>>{{"A1", LprSource::Admissions},
                                                              {"A2", LprSource::Admissions},
                                                              {"A1", LprSource::Admissions},
                                                              {"A1", LprSource::Visits},
                                                              {"A1", LprSource::Visits},
                                                              {"K1", LprSource::Contacts},
                                                              {"K2", LprSource::Contacts}}));
  // The 2016 file lists A1 again: the 2015 file decides its person and date.
  EXPECT_EQ(cache.admission_index.at("A1"), (cohort_builder_ingest::Lpr2AdmissionEntry{"P1", ymd(2015, 3, 1)}));
  // A set, so A1 counts once although two files list it; A9 is absent because its person is out of
  // scope.
  EXPECT_EQ(cache.admission_recnums, (cohort_builder_ingest::LprTextSet{"A1", "A2"}));
  EXPECT_EQ(cache.lpr3_contact_ids, (cohort_builder_ingest::LprTextSet{"K1", "K2"}));
  // The delivery sets neither the method nor the department, so these two are the defaults.
  EXPECT_EQ(cache.attribution_method, string("hybrid"));
  EXPECT_EQ(cache.attribution_department, string("unit_answering"));
  EXPECT_FALSE(cache.lpr2_diagnoses);
  EXPECT_FALSE(cache.lpr3_diagnoses);
  // Raw LPR3 rows are held only in the row-keeping mode, which this configuration does not select.
  EXPECT_TRUE(cache.lpr3_contact_rows.empty());
  EXPECT_EQ(cache.window_hours, 4);

  // P1: the admission ending 3 March and the visit that day; the visit of 4 March alone; the
  // 2016 admission; the two LPR3 contacts of course F1 a year apart. P2: one admission.
  std::vector<std::pair<string, std::uint64_t>> episodes;
  for (const LprEpisode& e : cache.episodes) episodes.emplace_back(e.episode_id, e.contact_count);
  // Numbering restarts for each person and follows the start of the episodes. The contact counts
  // add up to 2 + 1 + 1 + 2 + 1 = 7, so no contact is lost or used twice.
  EXPECT_EQ(episodes, (std::vector<std::pair<string, std::uint64_t>>{
                          {"P1-1", 2}, {"P1-2", 1}, {"P1-3", 1}, {"P1-4", 2}, {"P2-1", 1}}));
  EXPECT_EQ(cache.episodes[3].start, at(2019, 2, 1, 9));  // its own date-time, not KONTAKT's 08:00
  // The end comes from K2. The shared course F1 joins it to K1 across a year, far more than the
  // 4-hour window would bridge.
  EXPECT_EQ(cache.episodes[3].end, at(2020, 2, 1, 11));
  // Both contacts carry the acute code ATA1 and last two hours, 09:00 to 11:00, and the episode
  // keeps their type.
  EXPECT_EQ(cache.episodes[3].patient_type, PatientType::acute_outpatient);
  EXPECT_EQ(cache.contacts_seen, 7u);
  EXPECT_EQ(cache.episodes_built, 5u);
  // Neither admissions file has C_PATTYPE: every row stays an inpatient contact, and both say so.
  ASSERT_EQ(cache.lpr2_files_without_patient_type.size(), 2u);
  EXPECT_TRUE(cache.lpr2_files_without_patient_type[0].ends_with("LPR_ADM2015.sas7bdat"));
}

// With C_PATTYPE an outpatient course is its visits (a course without visits one contact on its
// start day), stitched by the course's record number as LPR3 courses are; an emergency-room row
// is an acute outpatient contact of its day, as its successor in LPR3 is; neither is a stay nor
// gives a bed day.
TEST(UnifiedLpr, Lpr2PatientTypesMakeCoursesTheirVisits) {
  const fs::path dir = scratch_dir("lpr_pattype");
  // One row for each path: C1 is an outpatient course with visits, C2 one without, E1 an
  // emergency-room row and A1 a stay. C2 and E1 end later than they start, so a step that wrongly
  // kept the end date would show.
  EXPECT_TRUE(ingest_test::write_sas(
      dir / "LPR_ADM2015.sas7bdat", {text("PNR"), text("RECNUM"), date("D_INDDTO"), date("D_UDDTO"), text("C_PATTYPE")},
      {{string("P1"), string("C1"), sas_days(2015, 1, 5), sas_days(2015, 3, 20), string("2")},
       {string("P1"), string("C2"), sas_days(2015, 6, 1), sas_days(2015, 7, 15), string("2")},
       {string("P1"), string("E1"), sas_days(2015, 9, 1), sas_days(2015, 9, 2), string("3")},
       {string("P1"), string("A1"), sas_days(2015, 11, 1), sas_days(2015, 11, 3), string("0")}}));
  // The visits lie 36 and 38 days apart, so the 4-hour window cannot join them and the record
  // number must.
  EXPECT_TRUE(ingest_test::write_sas(dir / "LPR_BES2015.sas7bdat", {text("RECNUM"), date("D_AMBDTO")},
                                     {{string("C1"), sas_days(2015, 1, 5)},
                                      {string("C1"), sas_days(2015, 2, 10)},
                                      {string("C1"), sas_days(2015, 3, 20)}}));
  study_config::PipelineConfig config;
  config.study.data_start_year = 2014;
  config.study.data_end_year = 2021;
  study_config::LprComponentConfig l;
  l.lpr2_admissions_path = (dir / "LPR_ADM*.sas7bdat").string();
  l.lpr2_visits_path = (dir / "LPR_BES*.sas7bdat").string();
  // Empty paths switch the LPR3 half off, which leaves the LPR2 rows as the sole source of
  // contacts and episodes.
  l.lpr3_kontakter_path = "";
  l.lpr3_kontakt_path = "";
  config.components.lpr = l;
  // The log has to be captured before the build runs; the warning about C_PATTYPE should be absent
  // from it, as the column is there.
  ingest_flow_testing::CapturedLog log("warn");
  auto built = lpr::build_unified_lpr(config, nullptr, nullptr, false);
  ASSERT_TRUE(built) << error_of(built);
  ASSERT_TRUE(*built);
  const lpr::UnifiedLprCache& cache = **built;
  EXPECT_TRUE(cache.lpr2_files_without_patient_type.empty());
  EXPECT_EQ(log.text().find("C_PATTYPE"), string::npos) << log.text();

  using T = std::tuple<string, std::optional<string>, LprSource, PatientType, DateTime, DateTime>;
  std::vector<T> contacts;
  // Start and end are dereferenced without a check, which holds because each row written above has
  // the dates its contact needs. A row without a start would need a guard here.
  for (const LprContact& c : cache.contacts)
    contacts.emplace_back(c.contact_id, c.source_episode_id, c.source, c.patient_type, *c.start, *c.end);
  const auto in = LprSource::Admissions;
  const auto out = LprSource::Visits;
  // E1 and A1 come first, and C2 follows them although its row stands earlier in the file. C1
  // gives no contact from its own row, since its three visits stand for it. E1 and C2 both end on
  // their start day, not on the D_UDDTO of 2 September and 15 July. Only the outpatient courses
  // carry a source episode id.
  EXPECT_EQ(contacts, (std::vector<T>{
                          T{"E1", nullopt, in, PatientType::acute_outpatient, at(2015, 9, 1), at(2015, 9, 1)},
                          T{"A1", nullopt, in, PatientType::inpatient, at(2015, 11, 1), at(2015, 11, 3)},
                          T{"C2", "C2", in, PatientType::outpatient, at(2015, 6, 1), at(2015, 6, 1)},
                          T{"C1", "C1", out, PatientType::outpatient, at(2015, 1, 5), at(2015, 1, 5)},
                          T{"C1", "C1", out, PatientType::outpatient, at(2015, 2, 10), at(2015, 2, 10)},
                          T{"C1", "C1", out, PatientType::outpatient, at(2015, 3, 20), at(2015, 3, 20)},
                      }));
  // The course's three visits are one outpatient episode; nothing is an inpatient stay but A1.
  std::vector<std::tuple<PatientType, DateTime, DateTime, std::uint64_t>> episodes;
  for (const LprEpisode& e : cache.episodes) episodes.emplace_back(e.patient_type, *e.start, *e.end, e.contact_count);
  using E = std::tuple<PatientType, DateTime, DateTime, std::uint64_t>;
  // C1 becomes one episode of three contacts from 5 January to 20 March, while C2 stays a single
  // day. Each episode keeps the type of its contacts.
  EXPECT_EQ(episodes, (std::vector<E>{E{PatientType::outpatient, at(2015, 1, 5), at(2015, 3, 20), 3},
                                      E{PatientType::outpatient, at(2015, 6, 1), at(2015, 6, 1), 1},
                                      E{PatientType::acute_outpatient, at(2015, 9, 1), at(2015, 9, 1), 1},
                                      E{PatientType::inpatient, at(2015, 11, 1), at(2015, 11, 3), 1}}));
  // The course's diagnoses still find their person through the index.
  EXPECT_EQ(cache.admission_index.at("C1").kind, cohort_builder_ingest::Lpr2RowKind::outpatient_course);
  // The stay's three days are the year's only bed days; nothing is an emergency episode.
  const auto usage = ingest_flow::costs::lpr_proxy_usage_rows(cache.episodes, study_config::LprProxyWeights{});
  // All four episodes belong to one person and one year, so they fall into one row.
  ASSERT_EQ(usage.size(), 1u);
  // Both end days count: 1, 2 and 3 November. The long outpatient course adds none, although it
  // runs from January to March.
  EXPECT_EQ(usage[0].bed_days, 3.0);
  // E1 is counted as acute outpatient and not as an emergency episode too. The type counts, 1 + 2
  // + 1, add up to the four episodes.
  EXPECT_EQ(usage[0].emergency_episodes, 0u);
  EXPECT_EQ(usage[0].acute_outpatient_episodes, 1u);
  EXPECT_EQ(usage[0].outpatient_episodes, 2u);
  EXPECT_EQ(usage[0].inpatient_episodes, 1u);
}

// Calls the two reading steps directly and checks the log lines that account for files passed over
// and for admissions files read without a patient type.
TEST(UnifiedLpr, FilesLeftOutAreReported) {
  const auto& l = *delivery().config.components.lpr;
  const study_config::YearWindow window{2014, 2021};
  ingest_flow_testing::CapturedLog log;
  // The first argument lists root folders; it can be empty because the patterns are already full
  // paths.
  ASSERT_TRUE(lpr::read_lpr2_admissions_files({}, l.lpr2_admissions_path, {}, window));
  // With the window moved to 2020 and 2021 the pair of 2019 is skipped and nothing is left to
  // read, so the step fails. That K2 starts in 2020 does not help, as the year is taken from the
  // file name.
  EXPECT_FALSE(lpr::run_lpr3_contacts_step({}, l, {}, study_config::YearWindow{2020, 2021}, false));
  const string lines = log.text();
  // The one skipped file is LPR_ADM2009.
  EXPECT_NE(lines.find("Skipped LPR2 admissions files outside study year range skipped=1"), string::npos) << lines;
  // The KONTAKTER file that the KONTAKT pattern also finds, then the pair of 2019.
  EXPECT_NE(lines.find("Dropped non-LPR3 KONTAKT/KONTAKTER files after filename safety filter dropped=1"), string::npos)
      << lines;
  // Two skipped files are the KONTAKTER and the KONTAKT file of 2019. The KONTAKTER file found by
  // the KONTAKT pattern is counted above as dropped and not again here.
  EXPECT_NE(lines.find("Skipped LPR3 contact files outside study year range skipped=2"), string::npos) << lines;
  // Admissions files without C_PATTYPE are read by the old rule, said once per file.
  const auto warned = [&](std::string_view file) {
    std::size_t n = 0;
    for (const string& line : log.lines()) {
      // A line counts when it holds both the message and the file name, so a warning about one
      // file is not taken for the other's.
      n += line.find("lacks columns its results depend on: no C_PATTYPE") != string::npos &&
           line.find(file) != string::npos;
    }
    return n;
  };
  EXPECT_EQ(warned("LPR_ADM2015.sas7bdat"), 1u) << lines;
  EXPECT_EQ(warned("LPR_ADM2016.sas7bdat"), 1u) << lines;
}

TEST(UnifiedLpr, APairWhoseContactsMatchNoPriorityCodeIsWarnedAbout) {
  // Two pairs of the same contacts; every contact's PRIORITET is ATA1.
  const fs::path dir = scratch_dir("lpr3_codes");
  // Copying one pair under two years gives two pairs with known contacts, which shows that the
  // warning is given per pair and not once per run.
  for (const char* year : {"2019", "2020"}) {
    fs::copy_file(delivery().dir / "KONTAKTER_2019.sas7bdat", dir / (string("KONTAKTER_") + year + ".sas7bdat"));
    fs::copy_file(delivery().dir / "KONTAKT_2019.sas7bdat", dir / (string("KONTAKT_") + year + ".sas7bdat"));
  }
  study_config::LprComponentConfig l = *delivery().config.components.lpr;
  l.lpr3_kontakter_path = dir.string() + "/KONTAKTER_*.sas7bdat";
  // With the underscore this pattern finds no KONTAKTER file, so the name filter adds nothing to
  // these runs.
  l.lpr3_kontakt_path = dir.string() + "/KONTAKT_*.sas7bdat";
  struct Case {
    std::vector<string> acute, elective;
    std::size_t warnings;
  };
  // The lower-case "ata1" still matches ATA1, so letter case does not matter, and a match in
  // either list is enough. Codes that match nothing and empty lists both give two warnings, one
  // for each pair.
  for (const Case& c :
       std::vector<Case>{{{"ATA1"}, {}, 0}, {{}, {"ata1"}, 0}, {{"ALDA00"}, {"ATA3"}, 2}, {{}, {}, 2}}) {
    l.acute_codes = c.acute;
    l.elective_codes = c.elective;
    // Both modes are run because the warning must not depend on whether the raw rows are kept.
    for (bool keep_rows : {false, true}) {
      ingest_flow_testing::CapturedLog log("warn");
      auto got = lpr::run_lpr3_contacts_step({}, l, {}, study_config::YearWindow{2014, 2021}, keep_rows);
      ASSERT_TRUE(got) << error_of(got);
      std::size_t warnings = 0;
      for (const string& line : log.lines()) {
        if (line.find("No LPR3 contact of this file pair matches components.lpr acute_codes or elective_codes") ==
            string::npos) {
          // Other warnings may be in the log as well; they are passed over so that only this
          // message is counted.
          continue;
        }
        ++warnings;
        // K1, K2 and K3 all count, as no person filter is given.
        EXPECT_NE(line.find("contacts=3"), string::npos) << line;
      }
      EXPECT_EQ(warnings, c.warnings) << log.text();
    }
  }
}

// A file the LPR3 name filter passes over and no list reads is named with why, and counted; a
// KONTAKTER file that the KONTAKT pattern also finds is read as KONTAKTER and says nothing.
TEST(UnifiedLpr, AFileTheNameFilterPassesOverIsWarnedAndCounted) {
  const fs::path dir = scratch_dir("lpr3_misnamed");
  fs::copy_file(delivery().dir / "KONTAKTER_2019.sas7bdat", dir / "KONTAKTER_2019.sas7bdat");
  fs::copy_file(delivery().dir / "KONTAKT_2019.sas7bdat", dir / "KONTAKT_2019.sas7bdat");
  // Its year lies inside the study window, so the name alone is the reason it is passed over.
  const fs::path misnamed = dir / "LPR3_KONTAKT_2020.sas7bdat";
  fs::copy_file(delivery().dir / "KONTAKT_2019.sas7bdat", misnamed);
  study_config::LprComponentConfig l = *delivery().config.components.lpr;
  l.lpr3_kontakter_path = dir.string() + "/KONTAKTER*.sas7bdat";
  // The leading star is what lets the pattern find the misnamed file. It finds the KONTAKTER file
  // too, which the other list reads, and after the filter one KONTAKTER and one KONTAKT file
  // remain to be paired.
  l.lpr3_kontakt_path = dir.string() + "/*KONTAKT*.sas7bdat";
  for (bool keep_rows : {false, true}) {
    ingest_flow_testing::CapturedLog log("warn");
    auto got = lpr::run_lpr3_contacts_step({}, l, {}, study_config::YearWindow{2014, 2021}, keep_rows);
    ASSERT_TRUE(got) << error_of(got);
    // Its row leads the pairs' own.
    ASSERT_FALSE(got->file_counts.empty());
    EXPECT_EQ(got->file_counts.front(),
              (cohort_builder_common::InputFileCount{"lpr", "misnamed_file", 1, misnamed.string()}));
    // The projection counts by key alone, so a second row under this key for any other file would
    // fail the test.
    EXPECT_EQ(
        std::ranges::count(got->file_counts, string("misnamed_file"), &cohort_builder_common::InputFileCount::key), 1);
    std::vector<string> passed_over;
    for (const string& line : log.lines()) {
      if (line.find("is not read") != string::npos) passed_over.push_back(line);
    }
    // Exactly one line: the KONTAKTER file that both patterns find must not be reported as unread.
    ASSERT_EQ(passed_over.size(), 1u) << log.text();
    EXPECT_NE(passed_over[0].find("WARN LPR3 KONTAKT file " + misnamed.string() +
                                  " is not read: its name does not begin with KONTAKT and a character other than a "
                                  "letter, as KONTAKT_2019.sas7bdat does (misnamed_file)"),
              string::npos)
        << passed_over[0];
  }
}

// One admissions year delivered as SAS7BDAT and Parquet, a copy of it in a folder below, and the
// pattern a bare name under the root: the year is read once, from its SAS7BDAT file (the Parquet
// files here are no Parquet at all, and would fail the read).
TEST(UnifiedLpr, AYearInTwoFormsIsReadOnce) {
  const fs::path dir = scratch_dir("lpr2_two_forms");
  fs::copy_file(delivery().dir / "LPR_ADM2015.sas7bdat", dir / "LPR_ADM2015.sas7bdat");
  write_text(dir / "LPR_ADM2015.parquet", "x");
  // It differs from the others in folder and in letter case. Taken for a file of its own, it would
  // be read and fail on its contents.
  write_text(dir / "copies" / "lpr_adm2015.PARQUET", "x");
  const study_config::YearWindow window{2014, 2021};
  // The plain SAS file named by its full path sets the result to compare with.
  auto alone = lpr::read_lpr2_admissions_files({}, (dir / "LPR_ADM2015.sas7bdat").string(), {}, window);
  ASSERT_TRUE(alone) << error_of(alone);
  const std::vector<string> roots = {dir.string()};
  // A bare name has no folder of its own, so it is looked up under the roots.
  auto both = lpr::read_lpr2_admissions_files(roots, "LPR_ADM*", {}, window);
  ASSERT_TRUE(both) << error_of(both);
  const auto ids = [](const lpr::Lpr2AdmissionsResult& r) {
    std::vector<string> out;
    // The contacts come in parts, so they are flattened in order; the comparison then shows a
    // changed order as well as a repeated row.
    for (const auto& part : r.contacts) {
      for (const LprContact& c : part) out.push_back(c.contact_id);
    }
    return out;
  };
  EXPECT_EQ(ids(*both), ids(*alone));
  // Guards against two empty lists passing as equal: the 2015 file holds A1 and A9.
  EXPECT_EQ(ids(*both).size(), 2u);
}

// Builds the cache twice without a person filter, with diagnoses asked for, once in each of the
// two modes for LPR3 rows.
TEST(UnifiedLpr, DiagnosesWindowAndRowKeeping) {
  study_config::PipelineConfig config = delivery().config;
  // A negative window is raised to 0, as checked below, and does not fail the build; a window
  // above the upper limit is an error.
  config.components.lpr->stitch_window_hours = -5;
  config.components.lpr->scd_primary_source = "contact";
  auto built = lpr::build_unified_lpr(config, nullptr, nullptr, true);
  ASSERT_TRUE(built) << error_of(built);
  const lpr::UnifiedLprCache& cache = **built;
  EXPECT_EQ(cache.window_hours, 0);
  ASSERT_TRUE(cache.lpr2_diagnoses);
  EXPECT_EQ(cache.lpr2_diagnoses->size(), 2u);  // A1 and A9 are both admissions without a person filter
  ASSERT_TRUE(cache.lpr3_diagnoses);
  // K1 and K3, both from the DIAGNOSER file.
  EXPECT_EQ(cache.lpr3_diagnoses->size(), 2u);
  EXPECT_EQ(cache.lpr3_contact_rows.size(), 3u);  // the row-keeping mode
  // Without a person filter this is four admissions, three visits and three LPR3 contacts.
  EXPECT_EQ(cache.contacts.size(), 10u);

  // Only the value of this one setting differs from the first build: "contact" kept the raw rows
  // and "Contacts" does not.
  config.components.lpr->scd_primary_source = "Contacts";
  auto unified = lpr::build_unified_lpr(config, nullptr, nullptr, true);
  ASSERT_TRUE(unified);
  EXPECT_TRUE((*unified)->lpr3_contact_rows.empty());
  EXPECT_EQ((*unified)->contacts, cache.contacts);  // both modes give the same contacts and types
}

// A visit or diagnosis whose key links to no admission or contact read is lost, and counted per
// file; one whose admission or contact the scope left out (P9's A9 and K3) is filtered with it,
// unsaid. An LPR3 contact of a KONTAKTER file outside the study years cannot be told from one
// that is nowhere, so then no LPR3 diagnosis is counted as lost.
TEST(UnifiedLpr, RowsLinkingToNothingReadAreCountedPerFile) {
  const fs::path dir = scratch_dir("lpr_unlinked");
  // The delivery is copied because files are added to it here, and the shared folder must not
  // change for other tests.
  for (const auto& entry : fs::directory_iterator(delivery().dir))
    fs::copy_file(entry.path(), dir / entry.path().filename());
  const std::vector<SasCol> diagnosis_cols = {text("RECNUM"), text("C_DIAG"), text("C_DIAGTYPE"),
                                              date("LEVERANCEDATO")};
  // A2 is an admission of 2016 and links; A7 is in no admissions file, so its visit is the one
  // that is lost.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LPR_BES2016.sas7bdat", {text("RECNUM"), date("D_AMBDTO")},
                                     {{string("A2"), sas_days(2016, 5, 1)}, {string("A7"), sas_days(2016, 5, 2)}}));
  // Two rows share the unknown A7, so the count below shows that rows are counted and not distinct
  // keys.
  ASSERT_TRUE(ingest_test::write_sas(dir / "LPR_DIAG2016.sas7bdat", diagnosis_cols,
                                     {{string("A2"), string("DE109"), string("A"), sas_days(2016, 5, 1)},
                                      {string("A7"), string("DE109"), string("A"), sas_days(2016, 5, 2)},
                                      {string("A7"), string("DJ45"), string("A"), sas_days(2016, 5, 2)}}));
  // The 2020 diagnoses get both files, as those of 2019 have. This one has no rows and so adds
  // nothing to the counts.
  fs::copy_file(dir / "DIAGNOSE_2019.sas7bdat", dir / "DIAGNOSE_2020.sas7bdat");
  std::vector<SasCol> diagnoser;
  for (const char* n : {"DW_EK_KONTAKT", "DIAGNOSEKODE", "DIAGNOSETYPE", "DIAGNOSETYPE_TEKST", "LPRINDBERETNINGSSYSTEM",
                        "SENERE_AFKRAEFTET", "DIAGNOSEKODE_PARENT", "DIAGNOSETYPE_PARENT"}) {
    diagnoser.push_back(text(n));
  }
  std::vector<ingest_test::SasRow> diagnoses;
  // K1 is a contact that is read; K7 occurs in no KONTAKTER file.
  for (const char* key : {"K1", "K7"}) {
    diagnoses.push_back(
        {string(key), string("DE109"), string("A"), string("t"), string("L"), string("Nej"), string("p"), string("q")});
  }
  ASSERT_TRUE(ingest_test::write_sas(dir / "DIAGNOSER_2020.sas7bdat", diagnoser, diagnoses));
  study_config::PipelineConfig config = delivery().config;
  const string d_ = dir.string() + "/";
  // Redirects the paths alone; the study years and the acute codes stay those of the delivery.
  point_at(*config.components.lpr, dir);
  const cohort_builder_common::PersonIdSet persons{"P1", "P2"};
  const auto lost = [](const lpr::UnifiedLprCache& cache) {
    std::vector<string> out;
    for (const auto& c : cache.file_counts) {
      // The cache may hold other counts too, so only keys of this family are compared. The folder
      // is cut off the file name to keep the expected texts independent of the scratch path.
      if (c.key.starts_with("unlinked_")) {
        out.push_back(fs::path(c.file).filename().string() + "|" + c.key + "|" + std::to_string(c.count));
      }
    }
    return out;
  };
  {
    ingest_flow_testing::CapturedLog log("warn");
    auto built = lpr::build_unified_lpr(config, &persons, nullptr, true);
    ASSERT_TRUE(built && *built) << error_of(built);
    // The 2015 visits and the 2019 diagnoses are absent although rows of A9 and K3 are dropped
    // from them: those keys exist but belong to P9, who is out of scope.
    EXPECT_EQ(lost(**built),
              (std::vector<string>{"LPR_BES2016.sas7bdat|unlinked_recnum|1", "LPR_DIAG2016.sas7bdat|unlinked_recnum|2",
                                   "DIAGNOSER_2020.sas7bdat|unlinked_dw_ek_kontakt|1"}));
    EXPECT_NE(log.text().find("LPR2 visits file " + d_ +
                              "LPR_BES2016.sas7bdat: 1 row(s) dropped for a RECNUM that links to no admission read "
                              "(unlinked_recnum)"),
              string::npos)
        << log.text();
    // What is kept is what was kept before: the linked rows of the persons in scope.
    ASSERT_TRUE((*built)->lpr2_diagnoses);
    // A9 goes with its person and the two rows of A7 link to nothing, which leaves two of the five
    // LPR2 diagnoses.
    EXPECT_EQ((*built)->lpr2_diagnoses->size(), 2u);  // A1 and A2
  }
  // A KONTAKTER pair of 2012 goes unread: K7 may be one of its contacts.
  ASSERT_TRUE(ingest_test::write_sas(dir / "KONTAKTER_2012.sas7bdat", {text("DW_EK_KONTAKT"), text("CPR")}, {}));
  ASSERT_TRUE(ingest_test::write_sas(dir / "KONTAKT_2012.sas7bdat", {text("DW_EK_KONTAKT")}, {}));
  auto built = lpr::build_unified_lpr(config, &persons, nullptr, true);
  ASSERT_TRUE(built && *built) << error_of(built);
  // The LPR2 counts stay, although LPR_ADM2009 also lies outside the study years; only the LPR3
  // line is gone.
  EXPECT_EQ(lost(**built),
            (std::vector<string>{"LPR_BES2016.sas7bdat|unlinked_recnum|1", "LPR_DIAG2016.sas7bdat|unlinked_recnum|2"}));
}

// Separates three outcomes: a success with no cache, an error with its exact text, and a contacts
// step that reports itself as not configured.
TEST(UnifiedLpr, NothingToBuildAndFailures) {
  const fs::path dir = delivery().dir;
  study_config::PipelineConfig config = delivery().config;
  auto none = config;
  none.components.lpr.reset();
  // A configuration without an LPR section is a success that holds nothing, not an error.
  EXPECT_FALSE(lpr::build_unified_lpr(none, nullptr, nullptr, true).value());
  auto visits_only = config;
  // A path of blanks counts as unset, just like the empty one below.
  visits_only.components.lpr->lpr2_admissions_path = " ";
  visits_only.components.lpr->lpr3_kontakter_path = "";
  // Even a visits path that leads nowhere gives no error, because without admissions or LPR3
  // contacts there is nothing to build and the visits are not reached.
  visits_only.components.lpr->lpr2_visits_path = "/nowhere/*.sas7bdat";
  EXPECT_FALSE(lpr::build_unified_lpr(visits_only, nullptr, nullptr, true).value());

  struct Case {
    string what;
    std::function<void(study_config::LprComponentConfig&)> change;
    string error;
  };
  // Each entry breaks one setting. The first pattern finds just a KONTAKTER file, which the name
  // filter drops. In the second, RECNUM is not among the missing columns because the visits file
  // has it. The last is one hour over the limit, so it checks the bound itself.
  const std::vector<Case> cases = {
      {"no KONTAKT file left after the name filter",
       [&](auto& l) { l.lpr3_kontakt_path = dir.string() + "/KONTAKTER_2019.sas7bdat"; },
       "No valid LPR3 KONTAKTER/KONTAKT files remain after filename/year filtering"},
      {"an unreadable admissions file",
       [&](auto& l) { l.lpr2_admissions_path = dir.string() + "/LPR_BES2015.sas7bdat"; },
       "failed to read LPR SAS7BDAT: " + dir.string() +
           R"(/LPR_BES2015.sas7bdat: missing required columns in LPR2_ADM: ["PNR", "D_INDDTO", "D_UDDTO"])"},
      {"the diagnosis check reads the RECNUM column",
       [&](auto& l) { l.lpr2_diagnoses_path = dir.string() + "/KONTAKT_2019.sas7bdat"; },
       "failed to read LPR SAS7BDAT: missing required columns in LPR2_DIAG (" + dir.string() +
           R"(/KONTAKT_2019.sas7bdat): ["RECNUM"])"},
      {"a window beyond the supported range",
       [&](auto& l) { l.stitch_window_hours = cohort_builder_ingest::kMaxStitchWindowHours + 1; },
       "invalid config for components.lpr.stitch_window_hours: a stitching window of 2562047788016 hours is beyond "
       "the largest supported window of 2562047788015 hours"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one broken setting does not carry over into the next.
    auto changed = config;
    // Diagnoses are not asked for in this loop, yet a diagnosis file without RECNUM still fails
    // the build: its columns are checked in any case.
    c.change(*changed.components.lpr);
    EXPECT_EQ(error_of(lpr::build_unified_lpr(changed, nullptr, nullptr, false)), c.error) << c.what;
  }
  const fs::path two = scratch_dir("lpr_two_kontakt");
  fs::copy_file(dir / "KONTAKT_2019.sas7bdat", two / "KONTAKT_2019.sas7bdat");
  // Two KONTAKT files now face one KONTAKTER file, and the step refuses to pair them by guesswork.
  fs::copy_file(dir / "KONTAKT_2019.sas7bdat", two / "KONTAKT_2020.sas7bdat");
  auto lpr3 = config.components.lpr.value();
  lpr3.lpr3_kontakt_path = two.string() + "/KONTAKT_*.sas7bdat";
  lpr3.lpr3_kontakter_path = dir.string() + "/KONTAKTER_2019.sas7bdat";
  EXPECT_EQ(error_of(lpr::run_lpr3_contacts_step({}, lpr3, {}, {}, false)),
            "LPR3 KONTAKTER/KONTAKT file counts do not match");
  // One blank path of the two is enough for the step to count as not configured, although the
  // KONTAKTER path is still set.
  lpr3.lpr3_kontakt_path = " ";
  auto not_configured = lpr::run_lpr3_contacts_step({}, lpr3, {}, {}, false);
  ASSERT_TRUE(not_configured);
  EXPECT_EQ(not_configured->status, lpr::Lpr3ContactsOutcome::Status::not_configured);
}

// Two tables of plain inputs with no files read: which names the LPR3 filter keeps, and how the
// attribution settings are parsed.
TEST(Lpr3ContactsStep, FileNamesAndSettings) {
  struct NameCase {
    string path;
    string prefix;
    bool kept;
  };
  // Only the last part of the path counts. It must begin with the prefix, in any letter case, and
  // then end or go on with something other than a letter. "kontakter2019" passes as a digit
  // follows, "KONTAKTERX" fails, and KONTAKTER_2019 fails under KONTAKT because E follows. A path
  // ending in a slash has no file name and is dropped.
  const std::vector<NameCase> names = {
      {"/d/KONTAKTER_2019.sas7bdat", "KONTAKTER", true},
      {"/d/kontakter2019.parquet", "KONTAKTER", true},
      {"/d/KONTAKTER.sas7bdat", "KONTAKTER", true},
      {"/d/KONTAKTERX.sas7bdat", "KONTAKTER", false},
      {"/d/LPR3_KONTAKTER_2019.sas7bdat", "KONTAKTER", false},
      {"/d/KONTAKTER_2019.sas7bdat", "KONTAKT", false},
      {"/d/KONTAKT_2019.sas7bdat", "KONTAKT", true},
      {"/d/KONTAKT-2019.sas7bdat", "KONTAKT", true},
      {"/d/KONTAKT", "KONTAKT", true},
      {"/d/", "KONTAKT", false},
  };
  for (const NameCase& c : names) {
    // One path goes in at a time, so it must be either kept or dropped and the two counts always
    // add up to one.
    const auto got = lpr::filter_lpr3_file_names({c.path}, c.prefix);
    EXPECT_EQ(got.kept.size(), c.kept ? 1u : 0u) << c.path << " " << c.prefix;
    EXPECT_EQ(got.dropped, c.kept ? 0u : 1u) << c.path;
  }

  struct SettingsCase {
    std::optional<string> method;
    std::optional<string> field;
    bool data_driven;
    cohort_builder_ingest::DepartmentField department;
  };
  using cohort_builder_ingest::DepartmentField;
  // Values are compared in any letter case but not trimmed: "admitting " falls back to the
  // answering department and " data_driven" does not switch the method on. "department" is
  // accepted as a short form, while the spelling with hyphens is not. An unknown value gives the
  // default without an error.
  const std::vector<SettingsCase> settings = {
      {nullopt, nullopt, false, DepartmentField::answering},
      {"Department_Data_Driven", "ADMITTING", true, DepartmentField::admitting},
      {"data_driven", "referring", true, DepartmentField::referring},
      {"department", "admitting ", true, DepartmentField::answering},
      {" data_driven", "Referring", false, DepartmentField::referring},
      {"department-data-driven", "other", false, DepartmentField::answering},
  };
  for (const SettingsCase& c : settings) {
    study_config::LprComponentConfig config;
    config.patient_type_method = c.method;
    config.department_field = c.field;
    const auto s = lpr::build_contact_attribution_settings(config);
    EXPECT_EQ(s.data_driven, c.data_driven) << c.method.value_or("-");
    EXPECT_EQ(s.department_field, c.department) << c.field.value_or("-");
    // Neither threshold depends on the two settings, so both are the same in every case.
    EXPECT_EQ(s.elective_threshold, 0.3);
    EXPECT_EQ(s.acute_threshold, 0.23);
  }
}

// Takes the output step from no cache, through an empty one, to a small hand-made one, and ends
// with a folder that cannot be written.
TEST(LprOutputs, TablesQcCountsAndPlaceholders) {
  const fs::path out = scratch_dir("lpr_outputs");
  // Without a cache both writers succeed, write nothing and return nothing.
  EXPECT_FALSE(lpr::write_unified_lpr_outputs(out, nullptr).value());
  EXPECT_FALSE(lpr::write_lpr_cost_placeholder(out, nullptr).value());

  lpr::UnifiedLprCache empty;
  auto written = lpr::write_unified_lpr_outputs(out, &empty);
  // An empty cache is not the same as none: both tables are still written, without rows, so later
  // readers find them. The outcome lists bare file names, though the files lie under core.
  ASSERT_TRUE(written) << error_of(written);
  ASSERT_TRUE(*written);
  EXPECT_EQ((*written)->outputs, (std::vector<string>{"lpr_unified_contacts.arrow", "lpr_unified_episodes.arrow"}));
  EXPECT_TRUE(fs::exists(out / "core/lpr_unified_contacts.arrow"));
  EXPECT_TRUE(fs::exists(out / "core/lpr_unified_episodes.arrow"));
  EXPECT_FALSE(lpr::write_lpr_cost_placeholder(out, &empty).value());  // no episodes: no file
  EXPECT_FALSE(fs::exists(out / "supplemental/lpr_cost_placeholder.arrow"));

  // The ids repeat for one person, "A-x" for each episode of A, which is enough here because the
  // checks below go by person, dates and type.
  auto episode = [](string person, std::optional<DateTime> start, std::optional<DateTime> end, PatientType type) {
    LprEpisode e;
    e.person_id = person;
    e.episode_id = person + "-x";
    e.start = start;
    e.end = end;
    e.patient_type = type;
    e.contact_count = 1;
    return e;
  };
  lpr::UnifiedLprCache cache;
  // The first two share 2 January as end and start and make the one overlapping pair. B's episode
  // lies over both in time but makes none, as pairs are sought within a person. The two unknown
  // types are the second and the third.
  cache.episodes = {
      episode("A", at(2015, 12, 30), at(2016, 1, 2), PatientType::inpatient),
      episode("A", at(2016, 1, 2), at(2016, 1, 3), PatientType::unknown),  // starts at the previous end
      episode("B", at(2016, 1, 1), at(2016, 1, 5), PatientType::unknown),  // another person
      episode("A", nullopt, nullopt, PatientType::outpatient),
      episode("A", nullopt, at(2017, 6, 1), PatientType::outpatient),
  };
  // This counter is what appears below as missing_dates. It is set apart from the episodes, so the
  // 3 cannot come from the two that lack dates.
  cache.contacts_without_dates = 3;
  auto outcome = lpr::write_unified_lpr_outputs(out, &cache);
  ASSERT_TRUE(outcome) << error_of(outcome);
  EXPECT_EQ((*outcome)->overlap_pairs, 1u);
  EXPECT_EQ((*outcome)->unknown_patient_type, 2u);
  std::vector<std::pair<string, double>> qc;
  for (const auto& row : lpr::lpr_qc_summary_rows(**outcome)) {
    EXPECT_EQ(row.source, "lpr");
    qc.emplace_back(row.key, row.value);
  }
  // The contacts are 0 because the cache was given episodes only; the summary takes the numbers as
  // they are and does not derive one from the other.
  EXPECT_EQ(
      qc,
      (std::vector<std::pair<string, double>>{
          {"contacts", 0}, {"episodes", 5}, {"missing_dates", 3}, {"overlap_pairs", 1}, {"unknown_patient_type", 2}}));
  // An admissions file read without C_PATTYPE gets a line of its own, named by its file name.
  lpr::LprStepOutcome old_rule = **outcome;
  // A full path goes in, and the line below shows the file name alone.
  old_rule.lpr2_files_without_patient_type = {"/data/lpr/LPR_ADM2015.sas7bdat"};
  const auto rows = lpr::lpr_qc_summary_rows(old_rule);
  // The five fixed rows and one for the file.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[5], (study_reporting::QcSummaryRow{
                         "lpr", "lpr2_admissions_without_c_pattype", 1.0,
                         "LPR_ADM2015.sas7bdat: no C_PATTYPE column, every row taken as an inpatient contact"}));

  const auto placeholders = lpr::episode_cost_placeholder_rows(cache.episodes);
  // Five episodes give four rows: the one with neither start nor end has no year to stand under
  // and is left out. The last episode therefore has index 3.
  ASSERT_EQ(placeholders.size(), 4u);
  EXPECT_EQ(placeholders[0].year, 2015);  // the year of the start; no row is split across years
  EXPECT_EQ(placeholders[3].year, 2017);  // no start: the year of the end
  // The three cost fields stay unset, as the table only reserves a row for each episode.
  EXPECT_FALSE(placeholders[0].tariff_group || placeholders[0].cost || placeholders[0].price_source);
  auto placeholder = lpr::write_lpr_cost_placeholder(out, &cache);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(**placeholder, (lpr::LprPlaceholderOutcome{{"lpr_cost_placeholder.arrow"}, 4}));
  EXPECT_TRUE(fs::exists(out / "supplemental/lpr_cost_placeholder.arrow"));

  const fs::path blocked = scratch_dir("lpr_outputs_blocked");
  // A plain file in the place of the folder makes the write fail, whatever rights the test runs
  // with, and the error must name that path.
  write_text(blocked / "core", "a file where the folder goes");
  auto failed = lpr::write_unified_lpr_outputs(blocked, &cache);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("failed to write " + (blocked / "core").string()))
      << failed.error().to_string();
}

// Checks the overlap count on its own, without files, for one person at a time.
TEST(LprOutputs, OverlapPairsPerPerson) {
  struct Case {
    std::vector<std::pair<std::optional<DateTime>, std::optional<DateTime>>> spans;  // of one person, any order
    std::uint64_t overlaps;
  };
  // An end equal to the next start counts as an overlap; a day between them does not. In the
  // fourth case 2 January lies before 1 March and counts, but 10 January is compared with 3
  // January and does not; against the latest end seen it would have made two. In the last case two
  // episodes start on 1 January, one without an end, and still count once.
  const std::vector<Case> cases = {
      {{{at(2019, 1, 1), at(2019, 1, 5)}, {at(2019, 1, 5), at(2019, 1, 6)}}, 1},
      {{{at(2019, 1, 5), at(2019, 1, 6)}, {at(2019, 1, 1), at(2019, 1, 5)}}, 1},  // ordered by start first
      {{{at(2019, 1, 1), at(2019, 1, 5)}, {at(2019, 1, 6), at(2019, 1, 7)}}, 0},
      // The previous end is that of the episode just before, not the latest seen.
      {{{at(2019, 1, 1), at(2019, 3, 1)}, {at(2019, 1, 2), at(2019, 1, 3)}, {at(2019, 1, 10), at(2019, 1, 11)}}, 1},
      {{{nullopt, nullopt}, {at(2019, 1, 1), nullopt}, {at(2019, 1, 1), at(2019, 1, 2)}}, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<LprEpisode> episodes;
    for (const auto& [start, end] : cases[i].spans) {
      LprEpisode e;
      // All spans get the same person, since episodes of different persons are not paired.
      e.person_id = "P";
      e.start = start;
      e.end = end;
      episodes.push_back(e);
    }
    EXPECT_EQ(lpr::summarize_unified_lpr(episodes).overlap_pairs, cases[i].overlaps) << i;
  }
}

TEST(LprFiles, ReaderErrorsBecomeStepErrors) {
  // Only the text of the error is turned into a step error here; the file named does not have to
  // exist.
  const auto e =
      lpr::lpr_reader_error_text(cohort_builder_ingest::LprReaderError::io("boom"), "a/LPR_ADM2016.sas7bdat");
  EXPECT_EQ(e.kind(), study_config::RegisterLoadError::Kind::LprSas);
  // The file name goes between the fixed opening and the reader's own text, so the message tells
  // which delivery file failed.
  EXPECT_EQ(e.to_string(), "failed to read LPR SAS7BDAT: a/LPR_ADM2016.sas7bdat: I/O error: boom");
}
