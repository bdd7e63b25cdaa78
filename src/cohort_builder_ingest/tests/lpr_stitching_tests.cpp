// Contact-to-episode stitching: joins by course key and by the window after the running end,
// the patient-type precedence, episode order and the person buckets.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/lpr_io/lpr_stitching.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::LprSource;
using cohort_builder_domain::PatientType;
using ingest_test::ymd;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Builds a moment from a calendar date plus a time of day. Without hours and minutes it is
// midnight, so two dates given alone lie a whole multiple of 24 hours apart, which the window
// tests rely on.
DateTime at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  return DateTime{ymd(y, m, d), std::chrono::hours{hh} + std::chrono::minutes{mm}};
}

// Carries no course key, so such a contact can join an episode only through the time window.
// Either date may be absent.
LprContact admission(string person, optional<DateTime> start, optional<DateTime> end) {
  return LprContact{std::move(person), "R", nullopt, start, end, LprSource::Admissions, PatientType::inpatient};
}
// Start and end are the same moment, so a visit has no length and cannot by itself push an
// episode's end past its own start.
LprContact visit(string person, DateTime day) {
  return LprContact{std::move(person), "R", nullopt, day, day, LprSource::Visits, PatientType::outpatient};
}
// Only this helper can set a course key. The type defaults to unknown, which gives way to any
// known type it is combined with.
LprContact lpr3(string person, optional<string> course, optional<DateTime> start, optional<DateTime> end,
                PatientType type = PatientType::unknown) {
  return LprContact{std::move(person), "K", std::move(course), start, end, LprSource::Contacts, type};
}

// The window is in hours, 4 unless a test says otherwise. Leaving partitions empty asks for one
// undivided run, whose episode order the other tests depend on.
cbi::StitchOutcome stitch(const std::vector<LprContact>& contacts, std::int64_t window = 4,
                          optional<std::uint64_t> partitions = nullopt) {
  return cbi::stitch_contacts_into_episodes(contacts, cbi::StitchSettings{partitions, window, false});
}

// Reduces an outcome to its contact counts in episode order, so {2, 1} means that the first two
// contacts joined and the third stood alone.
std::vector<std::uint64_t> counts(const cbi::StitchOutcome& o) {
  std::vector<std::uint64_t> out;
  for (const auto& e : o.episodes) out.push_back(e.contact_count);
  return out;
}

}  // namespace

TEST(LprStitching, WindowAfterTheRunningEnd) {
  const std::vector<LprContact> stay = {admission("P", at(2015, 3, 1), at(2015, 3, 3)), visit("P", at(2015, 3, 3)),
                                        visit("P", at(2015, 3, 4))};
  // The visit on 3 March starts at midnight, exactly when the stay ends, so it joins. The end
  // stays at 3 March 00:00, and the next visit begins 24 hours later, beyond the 4 allowed.
  EXPECT_EQ(counts(stitch(stay)), (std::vector<std::uint64_t>{2, 1}));   // 4 March is 24 hours after the end
  EXPECT_EQ(counts(stitch(stay, 24)), (std::vector<std::uint64_t>{3}));  // exactly at the limit joins
  EXPECT_EQ(counts(stitch(stay, 23)), (std::vector<std::uint64_t>{2, 1}));
  // A window of 0 still joins a contact that starts exactly at the running end, because a gap of 0
  // hours is not above the limit.
  EXPECT_EQ(counts(stitch(stay, 0)), (std::vector<std::uint64_t>{2, 1}));

  // A chain joins as long as each contact starts within the window of the growing end.
  std::vector<LprContact> chain;
  // Each contact runs from 10:00 to 08:00 the next day and the following one starts 2 hours later,
  // inside the window of 4. Measured from the first contact's end the later ones would be days
  // away, so one episode results only if the end moves on with each join.
  for (unsigned d = 1; d <= 20; ++d) chain.push_back(lpr3("P", nullopt, at(2019, 1, d, 10), at(2019, 1, d + 1, 8)));
  const auto one = stitch(chain);
  ASSERT_EQ(one.episodes.size(), 1u);
  EXPECT_EQ(one.episodes[0].start, at(2019, 1, 1, 10));
  EXPECT_EQ(one.episodes[0].end, at(2019, 1, 21, 8));
}

TEST(LprStitching, CourseKeysTypesAndSources) {
  // Two contacts of one course a year apart form one episode; an episode of one unknown LPR3
  // contact and a visit is outpatient; inpatient wins over everything.
  const auto course =
      stitch({lpr3("P", "F1", at(2019, 1, 1, 9), at(2019, 1, 1, 10), PatientType::acute_outpatient),
              lpr3("P", "F1", at(2020, 1, 5, 9), at(2020, 1, 5, 11), PatientType::elective_outpatient)});
  ASSERT_EQ(course.episodes.size(), 1u);
  const LprEpisode& e = course.episodes[0];
  EXPECT_EQ(e.end, at(2020, 1, 5, 11));
  // The precedence decides, not the order in time: the acute contact comes a year before the
  // elective one and still sets the type.
  EXPECT_EQ(e.patient_type, PatientType::acute_outpatient);
  // The course key is listed once although both contacts carry it, while the sources keep one
  // entry for each contact, repeats included.
  EXPECT_EQ(e.source_episode_ids, (std::vector<string>{"F1"}));
  EXPECT_EQ(e.sources, (std::vector<LprSource>{LprSource::Contacts, LprSource::Contacts}));

  // The visit has no course key, so these two join by time alone: the second contact starts at
  // 01:00, one hour after the visit's midnight.
  const auto mixed = stitch({visit("Q", at(2019, 2, 2)), lpr3("Q", "F2", at(2019, 2, 2, 1), at(2019, 2, 2, 2))});
  ASSERT_EQ(mixed.episodes.size(), 1u);
  EXPECT_EQ(mixed.episodes[0].patient_type, PatientType::outpatient);
  EXPECT_EQ(mixed.episodes[0].sources, (std::vector<LprSource>{LprSource::Visits, LprSource::Contacts}));

  struct Case {
    PatientType a, b, want;
  };
  for (const Case& c : std::vector<Case>{
           {PatientType::unknown, PatientType::outpatient, PatientType::outpatient},
           {PatientType::outpatient, PatientType::elective_outpatient, PatientType::elective_outpatient},
           {PatientType::emergency, PatientType::acute_outpatient, PatientType::emergency},
           {PatientType::acute_outpatient, PatientType::elective_outpatient, PatientType::acute_outpatient},
           {PatientType::unknown, PatientType::inpatient, PatientType::inpatient},
           {PatientType::unknown, PatientType::unknown, PatientType::unknown},
       }) {
    // Both argument orders must give the same type, otherwise an episode's type would depend on
    // the order in which its contacts were merged.
    EXPECT_EQ(cbi::combine_patient_types(c.a, c.b), c.want);
    EXPECT_EQ(cbi::combine_patient_types(c.b, c.a), c.want);
  }
}

TEST(LprStitching, BedDaysAreTheDaysTheStaysCover) {
  // Each case stitches into one episode; its bed days are the calendar days its inpatient and
  // emergency contacts cover, a shared day once, whatever else the episode spans.
  struct Case {
    const char* what;
    std::vector<LprContact> contacts;
    std::uint32_t bed_days;
  };
  // Days are counted as a union, not a sum: 1 to 5 March and 3 to 8 March are 5 and 6 days alone
  // but cover 8 together. The course case covers 1 to 3 and 10 to 12 January, 3 + 3 = 6, with the
  // elective contact on the 5th left out. The emergency contact lasts two hours but touches two
  // dates, so it counts 2.
  const std::vector<Case> cases = {
      {"two overlapping admissions count their days once",
       {admission("P", at(2015, 3, 1), at(2015, 3, 5)), admission("P", at(2015, 3, 3), at(2015, 3, 8))},
       8},
      {"a stay inside another adds nothing",
       {admission("P", at(2015, 3, 1), at(2015, 3, 10)), admission("P", at(2015, 3, 4), at(2015, 3, 6))},
       10},
      {"discharged and admitted again the same day: that day once",
       {admission("P", at(2015, 3, 1), at(2015, 3, 3)), admission("P", at(2015, 3, 3), at(2015, 3, 5))},
       5},
      {"two stays of one course: the days between them are no bed days",
       {lpr3("P", "F1", at(2019, 1, 1, 14), at(2019, 1, 3, 10), PatientType::inpatient),
        lpr3("P", "F1", at(2019, 1, 5, 9), at(2019, 1, 5, 10), PatientType::elective_outpatient),
        lpr3("P", "F1", at(2019, 1, 10, 22), at(2019, 1, 12, 8), PatientType::inpatient)},
       6},
      {"an acute outpatient contact after the stay adds no day",
       {admission("P", at(2015, 3, 1), at(2015, 3, 2)),
        lpr3("P", "F2", at(2015, 3, 2, 2), at(2015, 3, 3, 10), PatientType::acute_outpatient)},
       2},
      {"an emergency contact counts like a stay",
       {lpr3("P", "F3", at(2019, 2, 1, 23), at(2019, 2, 2, 1), PatientType::emergency)},
       2},
      {"an admission without discharge date counts its day", {admission("P", at(2016, 5, 1), nullopt)}, 1},
      {"a stay that ends before it starts covers no day",
       {lpr3("P", "F4", at(2019, 3, 5), at(2019, 3, 1), PatientType::inpatient)},
       0},
      {"visits only", {visit("P", at(2015, 3, 3)), visit("P", at(2015, 3, 3))}, 0},
  };
  for (const Case& c : cases) {
    const auto o = stitch(c.contacts);
    ASSERT_EQ(o.episodes.size(), 1u) << c.what;
    EXPECT_EQ(o.episodes[0].bed_days, c.bed_days) << c.what;
    // Contacts that add no bed days must still belong to the episode, so the count is compared
    // with everything the case put in.
    EXPECT_EQ(o.episodes[0].contact_count, c.contacts.size()) << c.what;
  }
}

TEST(LprStitching, OrderIdsAndUndatedContacts) {
  // The list is deliberately out of order by person and by date, so the expected ids hold only if
  // the stitching sorts for itself.
  const std::vector<LprContact> contacts = {
      admission("9", at(2015, 1, 1), at(2015, 1, 2)),
      admission("10", at(2016, 5, 1), nullopt),  // no discharge: its effective end is its start
      admission("10", at(2015, 1, 1), at(2015, 1, 2)),
      lpr3("10", "F7", nullopt, nullopt),
      lpr3("10", "F7", at(2014, 6, 1), at(2014, 6, 2)),
  };
  const auto o = stitch(contacts);
  EXPECT_EQ(o.contacts_seen, 5u);
  // Counting a contact as undated does not drop it: it still reaches an episode through its course
  // key, which is why that episode counts 2 contacts below.
  EXPECT_EQ(o.contacts_without_dates, 1u);
  EXPECT_EQ(o.episodes_built, o.episodes.size());
  std::vector<string> ids;
  for (const auto& e : o.episodes) ids.push_back(e.episode_id);
  // Person "10" sorts before "9"; its undated contact opens episode 1 and takes F7's dates.
  EXPECT_EQ(ids, (std::vector<string>{"10-1", "10-2", "10-3", "9-1"}));
  EXPECT_EQ(o.episodes[0].start, at(2014, 6, 1));
  EXPECT_EQ(o.episodes[0].contact_count, 2u);
  EXPECT_EQ(o.episodes[2].end, at(2016, 5, 1));

  EXPECT_TRUE(stitch({}).episodes.empty());
  // A contact alone keeps its own type, gets its start as its end, and without a course key leaves
  // the id list empty.
  const auto single = stitch({lpr3("X", nullopt, at(2019, 1, 1), nullopt, PatientType::elective_outpatient)});
  ASSERT_EQ(single.episodes.size(), 1u);
  EXPECT_EQ(single.episodes[0].end, at(2019, 1, 1));
  EXPECT_EQ(single.episodes[0].patient_type, PatientType::elective_outpatient);
  EXPECT_TRUE(single.episodes[0].source_episode_ids.empty());
}

TEST(LprStitching, PartitionsRegroupTheSameEpisodes) {
  // Enough persons and contacts to cross the parallel chunk size.
  std::vector<LprContact> contacts;
  for (int p = 0; p < 30000; ++p) {
    // 7919 and 30000 share no factor, so the remainder takes each value from 0 to 29999 once. Each
    // person appears exactly once, in scrambled order, and the input is not sorted already.
    const string person = std::to_string(1000000 + (p * 7919) % 30000);
    for (unsigned k = 0; k < 5; ++k) {
      // For one person the five contacts fall in five different months, at offsets 0, 5, 10, 3 and
      // 8, and the keys F1 and F3 occur once each, so neither rule joins them.
      contacts.push_back(lpr3(person, (k % 2 != 0) ? optional<string>("F" + std::to_string(k)) : nullopt,
                              at(2019, 1 + (p + k * 5) % 12, 1 + k), at(2019, 1 + (p + k * 5) % 12, 2 + k),
                              k % 3 == 0 ? PatientType::inpatient : PatientType::unknown));
    }
  }
  const auto one = stitch(contacts);
  // One partition must equal no partitioning at all, episode order included, so these lists are
  // compared without sorting.
  const auto also_one = stitch(contacts, 4, 1);
  ASSERT_EQ(one.episodes, also_one.episodes);
  // The last count is far above the number of persons, so nearly all buckets are empty and the
  // work must not grow with the partition count.
  for (std::uint64_t partitions : {2ull, 8ull, 1ull << 40}) {
    const auto split = stitch(contacts, 4, partitions);
    EXPECT_EQ(split.contacts_seen, one.contacts_seen);
    ASSERT_EQ(split.episodes.size(), one.episodes.size());
    // Sorting is done on copies because the order of the split run itself is examined afterwards.
    // Ids differ between episodes, so sorting by id gives both lists one definite order.
    auto a = one.episodes;
    auto b = split.episodes;
    auto by_id = [](const LprEpisode& x, const LprEpisode& y) { return x.episode_id < y.episode_id; };
    std::sort(a.begin(), a.end(), by_id);
    std::sort(b.begin(), b.end(), by_id);
    EXPECT_EQ(a, b) << partitions;
    // Runs in bucket order: the bucket of each episode never decreases along the list.
    std::uint64_t last = 0;
    for (const auto& e : split.episodes) {
      // The bucket is worked out again from the person id, so all episodes of one person share a
      // bucket and the check covers the run order independently.
      const std::uint64_t bucket = cbi::person_bucket_hash(e.person_id) % partitions;
      ASSERT_GE(bucket, last);
      last = bucket;
    }
  }
}

TEST(LprStitching, SipHash13) {
  // Reference values: CPython's bytes hash (SipHash-1-3) with the hash seed 0, i.e. both keys 0.
  const string id = "P001\xff";
  EXPECT_EQ(cbi::siphash13(0, 0, std::span(reinterpret_cast<const unsigned char*>(id.data()), id.size())),
            11952352586117604777ull);
  // The bucket hash must equal the plain hash of the id followed by one 0xff byte. A change to
  // either would move persons to other buckets.
  EXPECT_EQ(cbi::person_bucket_hash("P001"), 11952352586117604777ull);
}
