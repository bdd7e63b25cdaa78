// The hospital-use proxy: yearly episode counts, bed days and the weighted index per person, the
// table it writes and the panel rows it lays down.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "ingest_flow/costs/lpr_proxy.hpp"
#include "support/scratch.hpp"
#include "test_log.hpp"

namespace {

namespace costs = ingest_flow::costs;
namespace dom = cohort_builder_domain;
using dom::PatientType;
using std::chrono::year_month_day;

// Returns an optional so that the result fits the start and end fields directly, where
// std::nullopt stands for an undated contact.
std::optional<dom::DateTime> at(int y, unsigned m, unsigned d) {
  return dom::at_midnight(year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}});
}

std::optional<dom::DateTime> at(int y, unsigned m, unsigned d, int hh, int mm) {
  auto t = at(y, m, d);
  // Replaces the midnight of the date with the time since midnight, so 13:20 becomes 13 hours + 20
  // minutes.
  t->time_of_day = std::chrono::hours{hh} + std::chrono::minutes{mm};
  return t;
}

// The episode the stitching makes of one contact with these dates and type (so its bed days are
// the contact's), with the contact count given.
dom::LprEpisode episode(std::string person, std::optional<dom::DateTime> start, std::optional<dom::DateTime> end,
                        PatientType type, std::uint64_t contacts = 1) {
  // The contact is always an admission by source, whatever patient type is given. The cases vary
  // only the dates, the type and the count.
  const dom::LprContact contact{std::move(person), "C", std::nullopt, start, end, dom::LprSource::Admissions, type};
  dom::LprEpisode e = cohort_builder_ingest::new_episode_from_contact(contact.person_id, 1, contact);
  // Set after the episode is made, so a case can have a count that no single contact would give,
  // such as 5000000000.
  e.contact_count = contacts;
  return e;
}

dom::LprEpisode without_start(dom::LprEpisode e) {
  // The start is removed only after the bed days were worked out. An episode of 1 June 2018
  // therefore keeps its one bed day, and only the choice of the year has to fall back on the end.
  e.start.reset();
  return e;
}

// (person, year, episodes, contacts, bed days, inpatient, emergency, outpatient, proxy index)
struct Expected {
  // Acute outpatient, elective outpatient and unknown episodes have no field here. In these cases
  // they show up only through the episode count and the proxy index.
  std::string person;
  std::int32_t year;
  std::uint32_t episodes;
  std::uint32_t contacts;
  double bed_days;
  std::uint32_t inpatient;
  std::uint32_t emergency;
  std::uint32_t outpatient;
  double proxy_index;
};

void expect_rows(const std::vector<dom::LprProxyUsageRow>& got, const std::vector<Expected>& want, const char* what) {
  // A wrong length leaves this helper at once, so the loop cannot index past the shorter list. The
  // calling test goes on with its next case, which is why each message carries `what`.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i];
    const auto& w = want[i];
    EXPECT_EQ(g.person_id, w.person) << what << " row " << i;
    EXPECT_EQ(g.year, w.year) << what << " row " << i;
    EXPECT_EQ(g.episodes, w.episodes) << what << " row " << i;
    EXPECT_EQ(g.contacts, w.contacts) << what << " row " << i;
    EXPECT_EQ(g.bed_days, w.bed_days) << what << " row " << i;
    EXPECT_EQ(g.inpatient_episodes, w.inpatient) << what << " row " << i;
    EXPECT_EQ(g.emergency_episodes, w.emergency) << what << " row " << i;
    EXPECT_EQ(g.outpatient_episodes, w.outpatient) << what << " row " << i;
    // The index is a weighted sum and is compared with a tolerance of a few units in the last
    // place, while the counts and bed days above must match exactly.
    EXPECT_DOUBLE_EQ(g.proxy_index, w.proxy_index) << what << " row " << i;
  }
}

}  // namespace

// The expected indexes follow from the default weights: 3 for an inpatient episode, 1.5 for an
// emergency one, 1 for an outpatient, acute outpatient or unknown one, 0.5 for a bed day and
// nothing for a contact. Five inpatient days give 3 + 0.5 x 5 = 5.5, and an emergency episode of
// one day gives 1.5 + 0.5 = 2. A change of the defaults changes these numbers.
TEST(LprProxyRows, YearsBedDaysAndCountsWithTheDefaultWeights) {
  struct Case {
    const char* what;
    std::vector<dom::LprEpisode> episodes;
    std::vector<Expected> rows;
  };
  // Bed days include both the first and the last day, so 30 December to 2 January is 4, all put in
  // 2019. In the saturating case 5000000000 + 7 does not fit in 32 bits and has to stop at
  // 4294967295; wrapping round would give 705032711. In the ordering case the acute outpatient
  // episode of A in 2021 raises the episodes to 2 but not the outpatient count, which stays 1.
  const std::vector<Case> cases = {
      {"inpatient stay of five days",
       {episode("P", at(2019, 3, 1), at(2019, 3, 5), PatientType::inpatient, 2)},
       {{"P", 2019, 1, 2, 5.0, 1, 0, 0, 5.5}}},
      {"a stay over new year counts in its first year",
       {episode("P", at(2019, 12, 30), at(2020, 1, 2), PatientType::inpatient)},
       {{"P", 2019, 1, 1, 4.0, 1, 0, 0, 5.0}}},
      {"outpatient: counted, no bed days",
       {episode("P", at(2019, 3, 1), at(2019, 3, 3), PatientType::outpatient)},
       {{"P", 2019, 1, 1, 0.0, 0, 0, 1, 1.0}}},
      {"emergency ending before it starts adds no bed days",
       {episode("P", at(2019, 3, 5), at(2019, 3, 1), PatientType::emergency)},
       {{"P", 2019, 1, 1, 0.0, 0, 1, 0, 1.5}}},
      {"without a start the end gives the year",
       {without_start(episode("P", at(2018, 6, 1), at(2018, 6, 1), PatientType::inpatient))},
       {{"P", 2018, 1, 1, 1.0, 1, 0, 0, 3.5}}},
      {"undated episodes are left out", {episode("P", std::nullopt, std::nullopt, PatientType::inpatient)}, {}},
      {"a huge contact count saturates",
       {episode("P", at(2019, 1, 1), std::nullopt, PatientType::unknown, 5000000000ULL),
        episode("P", at(2019, 2, 1), std::nullopt, PatientType::unknown, 7)},
       {{"P", 2019, 2, 4294967295u, 0.0, 0, 0, 0, 2.0}}},
      {"persons in byte order, then years, whatever the cache order",
       {episode("B", at(2020, 1, 1), std::nullopt, PatientType::outpatient),
        episode("A", at(2021, 1, 1), std::nullopt, PatientType::outpatient),
        episode("B", at(2019, 1, 1), std::nullopt, PatientType::outpatient),
        episode("A", at(2020, 5, 1), at(2020, 5, 1), PatientType::emergency),
        episode("A", at(2021, 7, 1), std::nullopt, PatientType::acute_outpatient)},
       {{"A", 2020, 1, 1, 1.0, 0, 1, 0, 2.0},
        {"A", 2021, 2, 2, 0.0, 0, 0, 1, 2.0},
        {"B", 2019, 1, 1, 0.0, 0, 0, 1, 1.0},
        {"B", 2020, 1, 1, 0.0, 0, 0, 1, 1.0}}},
  };
  // The empty braces stand for default weights.
  for (const Case& c : cases) expect_rows(costs::lpr_proxy_usage_rows(c.episodes, {}), c.rows, c.what);
}

TEST(LprProxyRows, AStayStitchedToLaterVisitsOfItsCourseCountsTheDaysOfTheStay) {
  // An admission from 26 to 29 December 2016 whose course has visits on 28 December, 30 January,
  // 10 March and 16 April: one inpatient episode to 16 April, as an LPR2 course (the visit during
  // the stay joins by time and brings the course key) and as one LPR3 course. Its bed days are
  // the four days of the stay, not the 112 days to the last visit: proxy index 3 + 0.5 x 4.
  const auto visit = [](const char* course, int y, unsigned m, unsigned d, PatientType type, dom::LprSource source,
                        int hh) {
    // Every visit lasts half an hour, from hh:00 to hh:30, and differs from the others only in its
    // date.
    return dom::LprContact{"P", "V", course, at(y, m, d, hh, 0), at(y, m, d, hh, 30), source, type};
  };
  const auto course_visits = [&](const char* course, PatientType type, dom::LprSource source, int hh) {
    return std::vector<dom::LprContact>{
        visit(course, 2016, 12, 28, type, source, hh), visit(course, 2017, 1, 30, type, source, hh),
        visit(course, 2017, 3, 10, type, source, hh), visit(course, 2017, 4, 16, type, source, hh)};
  };
  // The visits start at midnight here and at nine in the LPR3 list. In both lists the visit of 28
  // December lies within the stay.
  std::vector<dom::LprContact> lpr2 = course_visits("B7", PatientType::outpatient, dom::LprSource::Visits, 0);
  // The admission has no course key, so it can join only through the visit it overlaps in time.
  // That visit carries B7, which then ties in the three visits of 2017. The admission is added
  // last, so the contacts are not in date order.
  lpr2.push_back(dom::LprContact{"P", "A1", std::nullopt, at(2016, 12, 26), at(2016, 12, 29),
                                 dom::LprSource::Admissions, PatientType::inpatient});
  std::vector<dom::LprContact> lpr3 =
      course_visits("F1", PatientType::elective_outpatient, dom::LprSource::Contacts, 9);
  // This stay carries the course key F1 itself, so key and time both link it to the visits. From
  // 13:20 on the 26th to 10:05 on the 29th is less than 69 hours, but it still counts as four days
  // because calendar days are counted.
  lpr3.push_back(dom::LprContact{"P", "K1", "F1", at(2016, 12, 26, 13, 20), at(2016, 12, 29, 10, 5),
                                 dom::LprSource::Contacts, PatientType::inpatient});

  // Both lists must give the same single episode, so one set of checks serves the two register
  // versions.
  for (const auto& [what, contacts] : {std::pair{"LPR2", lpr2}, std::pair{"LPR3", lpr3}}) {
    const auto stitched = cohort_builder_ingest::stitch_contacts_into_episodes(contacts, {});
    ASSERT_EQ(stitched.episodes.size(), 1u) << what;
    const dom::LprEpisode& e = stitched.episodes[0];
    // Four visits and the admission. One inpatient contact among them is enough to make the whole
    // episode inpatient.
    EXPECT_EQ(e.contact_count, 5u) << what;
    EXPECT_EQ(e.patient_type, PatientType::inpatient) << what;
    EXPECT_EQ(e.end->date, at(2017, 4, 16)->date) << what;
    EXPECT_EQ(e.bed_days, 4u) << what;
    // The year is that of the start, 2016, although the episode ends in 2017. All five contacts
    // count in that year too.
    expect_rows(costs::lpr_proxy_usage_rows(stitched.episodes, {}), {{"P", 2016, 1, 5, 4.0, 1, 0, 0, 5.0}}, what);
  }
}

TEST(LprProxyRows, EveryWeightTakesItsOwnCount) {
  // The weights are powers of ten and the counts are the digits 1 to 8, so each product fills its
  // own decimal place: 1 x 1 + 2 x 10 + 3 x 100 and so on up to 8 x 10000000 = 87654321. Two
  // swapped weights would swap two digits, and the result shows which ones.
  dom::LprProxyUsageRow row;
  row.inpatient_episodes = 1;
  row.emergency_episodes = 2;
  row.outpatient_episodes = 3;
  row.acute_outpatient_episodes = 4;
  row.elective_outpatient_episodes = 5;
  row.unknown_episodes = 6;
  row.bed_days = 7;
  row.contacts = 8;
  row.episodes = 1000;  // carries no weight
  // The weights are given by position, so their order must follow the fields of the struct: the
  // six episode types, then bed days, then contacts.
  const study_config::LprProxyWeights w{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  EXPECT_EQ(costs::lpr_proxy_index(row, w), 87654321.0);
}

TEST(LprProxyUsage, SwitchCacheTableAndPanelRows) {
  const auto dir = scratch_dir("lpr_proxy_usage");
  study_config::PipelineConfig config;
  costs::ComponentPanel panel;
  {
    // Capturing stops at the end of this block, so the later calls are not part of the log checks.
    ingest_flow_testing::CapturedLog log("warn");
    ASSERT_TRUE(costs::run_lpr_proxy_usage(config, dir, nullptr, panel));  // no proxy section: silent
    // A new section starts switched off, so its presence alone must not run the proxy or log
    // anything.
    config.components.proxy.emplace();
    ASSERT_TRUE(costs::run_lpr_proxy_usage(config, dir, nullptr, panel));  // switched off: silent
    EXPECT_TRUE(log.lines().empty());
    config.components.proxy->enabled = true;
    ASSERT_TRUE(costs::run_lpr_proxy_usage(config, dir, nullptr, panel));
    // Compares the whole list, so the missing cache must be reported exactly once. It is a warning
    // and not an error: the call still succeeds.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{" WARN LPR proxy enabled, but LPR cache was not loaded. Skipping proxy metrics."}));
  }
  EXPECT_TRUE(panel.empty());
  // The skipped calls must not leave an output directory behind either.
  EXPECT_FALSE(std::filesystem::exists(dir / "core"));

  ingest_flow::lpr::LprCache cache;
  cache.episodes = {episode("P", at(2019, 3, 1), at(2019, 3, 5), PatientType::inpatient, 2)};
  // With the raw metrics on, the panel gets the index, the cost and nine counts for the person and
  // year, 11 rows in all. Counts of zero get rows too.
  config.components.proxy->include_raw_metrics = true;
  ASSERT_TRUE(costs::run_lpr_proxy_usage(config, dir, &cache, panel));
  const auto rows = dom::component_panel_rows(panel);
  const std::vector<std::pair<std::string, double>> want = {{"proxy_index", 5.5},
                                                            {"proxy_cost", 5.5},
                                                            {"episodes", 1},
                                                            {"contacts", 2},
                                                            {"bed_days", 5},
                                                            {"inpatient_episodes", 1},
                                                            {"emergency_episodes", 0},
                                                            {"outpatient_episodes", 0},
                                                            {"acute_outpatient_episodes", 0},
                                                            {"elective_outpatient_episodes", 0},
                                                            {"unknown_episodes", 0}};
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The order matters as well as the values: index and cost come first, here both 3 + 0.5 x 5 =
    // 5.5.
    EXPECT_EQ(rows[i], (dom::ComponentPanelRow{"P", 2019, "proxy_lpr", want[i].first, want[i].second}));
  }
  auto file = cohort_builder_ingest::read_arrow_ipc_batches(dir / "core" / "lpr_proxy_usage.arrow");
  ASSERT_TRUE(file);
  std::vector<std::string> names;
  for (const auto& f : file->schema()->fields) names.push_back(f.name);
  // The column order of the table differs from the panel order: the index comes last, and there is
  // no cost column.
  EXPECT_EQ(names,
            (std::vector<std::string>{"person_id", "year", "episodes", "contacts", "bed_days", "inpatient_episodes",
                                      "emergency_episodes", "outpatient_episodes", "acute_outpatient_episodes",
                                      "elective_outpatient_episodes", "unknown_episodes", "proxy_index"}));

  // A cache without dated episodes: no panel rows, and the table of the earlier call is replaced
  // by one without rows.
  cache.episodes = {episode("P", std::nullopt, std::nullopt, PatientType::inpatient)};
  // A new panel is needed because `panel` still holds the 11 rows of the call before.
  costs::ComponentPanel none;
  ASSERT_TRUE(costs::run_lpr_proxy_usage(config, dir, &cache, none));
  EXPECT_TRUE(none.empty());
  auto empty = cohort_builder_ingest::read_arrow_ipc_batches(dir / "core" / "lpr_proxy_usage.arrow");
  ASSERT_TRUE(empty);
  std::int64_t count = 0;
  for (std::size_t b = 0; b < empty->num_batches(); ++b) count += empty->read_batch(b)->num_rows;
  EXPECT_EQ(count, 0);

  // A table that cannot be written is the loader's I/O failure.
  std::filesystem::remove(dir / "core" / "lpr_proxy_usage.arrow");
  // A directory with something in it now stands where the table should go, so no file can be
  // written or moved there. The old table had to be removed first, as no directory can be made
  // beneath a regular file.
  std::filesystem::create_directories(dir / "core" / "lpr_proxy_usage.arrow" / "x");
  auto failed = costs::run_lpr_proxy_usage(config, dir, &cache, none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), study_config::RegisterLoadError::Kind::Io);
  // Only the start of the message with the full path is fixed, since the reason after it may
  // depend on the system.
  EXPECT_TRUE(
      failed.error().to_string().starts_with("failed to write " + (dir / "core" / "lpr_proxy_usage.arrow").string()))
      << failed.error().to_string();
}
