// The engine's exclusion rules, the candidate date index and the calendar helpers.
#include "cohort_matching/dates.hpp"
#include "cohort_matching/matching/criteria.hpp"
#include "cohort_matching/matching/index.hpp"
#include "cohort_matching/text_numbering.hpp"
#include "engine_fixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace cohort_matching;
using namespace cohort_matching::testing;

namespace {

// Owns what a CriterionContext is built from, so one rule can be checked without running the
// engine. Tests change the fields, then ask for a new context.
struct ContextFixture {
  MatchCriteria criteria;
  RecordIndexSet used{8};
  UsedUniqueKeys keys;
  StrataKey anchor_key;
  StrataKey candidate_key;
  // Without `with_keys` both strata keys are null, as in a call that has no strata names.
  CriterionContext context(std::uint64_t candidate_index = 1, bool with_keys = false) const {
    return {
        criteria, used, keys, candidate_index, with_keys ? &anchor_key : nullptr, with_keys ? &candidate_key : nullptr};
  }
};

}  // namespace

// Calls each rule directly on hand-made records. The fixture is shared by the blocks below, so
// settings changed in one block are put back or cleared before the next.
TEST(MatchCriteria, EachRuleAcceptsAndRejects) {
  const MatchCandidate a = record("A", ymd(2010, 5, 10));
  MatchCandidate c = record("C", ymd(2010, 5, 20));

  ContextFixture f;
  // Replacement: only the used index is rejected, and never when replacement is allowed.
  f.used.insert(1);
  // The rule goes by the candidate's index in the context, not by the record: the same `c` fails
  // as index 1 and passes as index 2.
  EXPECT_FALSE(UsedControlCriterion{}.check(a, c, f.context(1)));
  EXPECT_TRUE(UsedControlCriterion{}.check(a, c, f.context(2)));
  f.criteria.allow_replacement = true;
  EXPECT_TRUE(UsedControlCriterion{}.check(a, c, f.context(1)));
  f.criteria.allow_replacement = false;

  // Equal ids are enough to reject, even with different birth dates.
  EXPECT_FALSE(SelfMatchCriterion{}.check(a, record("A", ymd(2001, 1, 1)), f.context()));
  EXPECT_TRUE(SelfMatchCriterion{}.check(a, c, f.context()));

  // Strata: an absent element equals only an absent element.
  struct StrataCase {
    StrataKey anchor, candidate;
    bool passes;
  };
  // The last case differs only in length: a key of one element does not equal a key whose second
  // element is absent.
  const StrataCase strata_cases[] = {
      {{"M", "101"}, {"M", "101"}, true},         {{"M", "101"}, {"M", "147"}, false},
      {{"M", "101"}, {"M", std::nullopt}, false}, {{"M", std::nullopt}, {"M", std::nullopt}, true},
      {{"M"}, {"M", std::nullopt}, false},
  };
  f.criteria.strata_keys = {"sex", "municipality"};
  for (const auto& s : strata_cases) {
    f.anchor_key = s.anchor;
    f.candidate_key = s.candidate;
    EXPECT_EQ(StrataCriterion{}.check(a, c, f.context(1, true)), s.passes);
  }
  f.criteria.strata_keys.clear();
  // The keys left over from the last case still differ, so this passes only because no strata
  // names are set.
  EXPECT_TRUE(StrataCriterion{}.check(a, c, f.context(1, true)));

  // Unique key: the attribute first, then the record's own field; a record with neither passes.
  f.criteria.unique_key = "family";
  struct KeyCase {
    const char* what;
    std::optional<std::string> attribute, field;
    bool passes;
  };
  // These are judged after "fam1" has been recorded as used, so a case passes when its effective
  // key is something else or missing.
  const KeyCase key_cases[] = {
      {"attribute", "fam1", std::nullopt, false},
      {"own field", std::nullopt, "fam1", false},
      {"attribute wins over field", "fam2", "fam1", true},
      {"neither", std::nullopt, std::nullopt, true},
      {"drawn earlier", "fam1", "x", false},
  };
  std::vector<MatchCandidate> keyed;
  for (const auto& k : key_cases) {
    MatchCandidate r = record(k.what, ymd(2010, 1, 1));
    if (k.attribute) r.attributes.set("family", *k.attribute);
    r.unique_key = k.field;
    keyed.push_back(r);
  }
  EXPECT_FALSE(f.keys.contains("fam1"));
  // Record 4 carries "fam1" as attribute and "x" as its own field. Only the attribute becomes its
  // key, which is why "x" is absent from the set below.
  f.keys.insert(*candidate_unique_key(f.criteria, keyed[4]));
  EXPECT_FALSE(candidate_unique_key(f.criteria, keyed[3]));
  EXPECT_TRUE(f.keys.contains("fam1"));
  EXPECT_FALSE(f.keys.contains("x"));
  EXPECT_EQ(f.keys.size(), 1u);
  for (std::uint64_t i = 0; i < keyed.size(); ++i)
    EXPECT_EQ(UniqueKeyCriterion{}.check(a, keyed[i], f.context(i)), key_cases[i].passes) << key_cases[i].what;
  // With no key name configured, the record holding the used "fam1" passes again.
  f.criteria.unique_key.reset();
  EXPECT_TRUE(UniqueKeyCriterion{}.check(a, keyed[0], f.context(0)));
}

// Checks the three rules that compare dates or gender, each at its boundary and with missing or
// disabled input.
TEST(MatchCriteria, DateCaliperGenderAndParentDates) {
  const MatchCandidate a = record("A", ymd(2010, 5, 10));
  const ContextFixture f;
  struct CaliperCase {
    double caliper;
    Date candidate_birth;
    bool passes;
  };
  // The caliper is inclusive and works in both directions: 30 April and 20 May are each 10 days
  // from 10 May and pass at 10.0, while 21 May is 11 days away and fails. Negative, infinite and
  // NaN calipers reject even an equal birth date, so infinity does not mean "no limit".
  const CaliperCase calipers[] = {
      {0.0, ymd(2010, 5, 10), true},           {-0.0, ymd(2010, 5, 10), true},
      {0.0, ymd(2010, 5, 11), false},          {10.0, ymd(2010, 5, 20), true},
      {10.0, ymd(2010, 4, 30), true},          {10.0, ymd(2010, 5, 21), false},
      {-1.0, ymd(2010, 5, 10), false},         {std::numeric_limits<double>::infinity(), ymd(2010, 5, 10), false},
      {std::nan(""), ymd(2010, 5, 10), false},
  };
  for (const auto& k : calipers) {
    EXPECT_EQ(DateCaliperCriterion("date_caliper", k.caliper).check(a, record("C", k.candidate_birth), f.context()),
              k.passes)
        << k.caliper;
  }

  struct GenderCase {
    std::optional<std::string> anchor, candidate;
    bool enabled, passes;
  };
  // Two missing genders count as equal, but a missing one does not match a known one. The last
  // case shows that a disabled rule lets a mismatch through.
  const GenderCase genders[] = {
      {"M", "M", true, true},           {"M", "F", true, false},          {std::nullopt, std::nullopt, true, true},
      {"M", std::nullopt, true, false}, {std::nullopt, "F", true, false}, {"M", "F", false, true},
  };
  for (const auto& g : genders) {
    MatchCandidate x = a, y = record("C", ymd(2010, 5, 10));
    x.gender = g.anchor;
    y.gender = g.candidate;
    EXPECT_EQ(GenderCriterion(g.enabled).check(x, y, f.context()), g.passes);
  }

  struct ParentCase {
    std::optional<Date> a1, a2, c1, c2;
    bool require_both, passes;
  };
  // The names give the days after the first date: 1980 is a leap year, so 1981-02-04 is 366 + 34 =
  // 400 days later, outside the 365-day window used below.
  const auto d0 = ymd(1980, 1, 1);
  const auto d30 = ymd(1980, 1, 31);
  const auto d400 = ymd(1981, 2, 4);
  // The first parent is compared with the first and the second with the second, and one pair out
  // of range is enough to fail. A pair with a missing date is passed over unless both are
  // required, in which case it fails.
  const ParentCase parents[] = {
      {d0, d0, d30, d30, false, true},
      {d0, d0, d400, d30, false, false},
      {d0, d0, d30, d400, false, false},
      {std::nullopt, std::nullopt, d0, d0, false, true},
      {std::nullopt, std::nullopt, d0, d0, true, false},
      {d0, std::nullopt, d30, d0, true, false},
      {d0, std::nullopt, d30, d0, false, true},
  };
  for (const auto& p : parents) {
    MatchCandidate x = a, y = record("C", ymd(2010, 5, 10));
    x.parent1_birth_date = p.a1;
    x.parent2_birth_date = p.a2;
    y.parent1_birth_date = p.c1;
    y.parent2_birth_date = p.c2;
    EXPECT_EQ(ParentDateCriterion(365, true, p.require_both).check(x, y, f.context()), p.passes);
    // Switched off, the rule passes even the pairs 400 days apart and those with dates missing.
    EXPECT_TRUE(ParentDateCriterion(365, false, p.require_both).check(x, y, f.context()));
  }
}

// Checks that a lookup stays within one stratum, includes both window ends and returns entries by
// day, then by record index.
TEST(CandidateDateIndex, StrataListsWindowsAndOrder) {
  // A record without a municipality has no such attribute at all, which must be filed as an absent
  // element rather than left out.
  auto in = [](const char* id, Date birth, std::optional<std::string> municipality) {
    MatchCandidate r = record(id, birth);
    r.attributes.set("sex", "M");
    if (municipality) r.attributes.set("municipality", *municipality);
    return r;
  };
  // The ids match the positions in this list, so the expected results below can be read as record
  // numbers. The input is deliberately not in date order.
  const std::vector<MatchCandidate> records = {
      in("r0", ymd(2010, 5, 10), "101"),        in("r1", ymd(2010, 5, 9), "101"),
      in("r2", ymd(2010, 5, 10), "101"),        in("r3", ymd(2010, 6, 9), "101"),  // 30 days after
      in("r4", ymd(2010, 4, 10), "101"),                                           // 30 days before
      in("r5", ymd(2010, 6, 10), "101"),                                           // 31 days after
      in("r6", ymd(2010, 5, 10), "147"),        in("r7", ymd(2010, 5, 10), std::nullopt),
      in("r8", ymd(2010, 5, 11), std::nullopt),
  };
  const std::vector<std::string> names = {"sex", "municipality"};
  const CandidateDateIndex index = build_candidate_date_index(records, names);
  auto ids = [&](std::span<const IndexEntry> found) {
    std::vector<std::uint64_t> out;
    for (const auto& e : found) out.push_back(e.record);
    return out;
  };
  const StrataKey k101 = {"M", "101"};
  const StrataKey absent = {"M", std::nullopt};
  const StrataKey unknown = {"F", "101"};
  EXPECT_EQ(ids(lookup_candidates_in_date_window(index, ymd(2010, 5, 10), 0, &k101)),
            (std::vector<std::uint64_t>{0, 2}));
  // Offsets from the anchor date are -30, -1, 0, 0 and +30 days. Records 0 and 2 share a day and
  // keep index order; record 5, at +31, falls outside.
  EXPECT_EQ(ids(lookup_candidates_in_date_window(index, ymd(2010, 5, 10), 30, &k101)),
            (std::vector<std::uint64_t>{4, 1, 0, 2, 3}));
  // An absent municipality forms a stratum of its own, holding records 7 and 8, and does not act
  // as a wildcard.
  EXPECT_EQ(ids(lookup_candidates_in_date_window(index, ymd(2010, 5, 10), 30, &absent)),
            (std::vector<std::uint64_t>{7, 8}));
  // No record has this key, so the lookup gives an empty run rather than falling back to another
  // stratum.
  EXPECT_TRUE(lookup_candidates_in_date_window(index, ymd(2010, 5, 10), 30, &unknown).empty());
  ASSERT_EQ(index.record_strata.size(), records.size());
  EXPECT_EQ(*index.record_strata_key(7), absent);
  EXPECT_EQ(*index.record_strata_key(0), k101);

  // Without strata names every record is in one list; a huge window saturates.
  const CandidateDateIndex flat = build_candidate_date_index(records, {});
  // Records 6 and 7 now appear as well, since municipality no longer separates them.
  EXPECT_EQ(ids(lookup_candidates_in_date_window(flat, ymd(2010, 5, 10), 0, nullptr)),
            (std::vector<std::uint64_t>{0, 2, 6, 7}));
  // Adding this window to the anchor's day number would exceed a 32-bit integer; all nine records
  // must still be found.
  EXPECT_EQ(lookup_candidates_in_date_window(flat, ymd(2010, 5, 10), std::numeric_limits<std::int32_t>::max(), nullptr)
                .size(),
            records.size());
}

// Pins the day count to fixed dates and checks month arithmetic at month ends, leap days and the
// calendar's upper end.
TEST(MatchDates, DayNumbersAndCalendarMonths) {
  // Day 1 is 1 January of year 1, so 1970-01-01 is not zero here.
  EXPECT_EQ(day_number(ymd(1, 1, 1)), 1);
  EXPECT_EQ(day_number(ymd(1970, 1, 1)), 719163);
  EXPECT_EQ(day_distance(ymd(2000, 1, 1), ymd(2005, 12, 31)), 2191);
  // The distance is unsigned in effect: swapping the dates gives the same 2191 days.
  EXPECT_EQ(day_distance(ymd(2005, 12, 31), ymd(2000, 1, 1)), 2191);
  struct MonthCase {
    Date from;
    std::int64_t months;
    std::optional<Date> to;
  };
  // A day that the target month lacks is pulled back to its last day, so 31 January plus one month
  // is 28 February in 2010. The 12 * 255 case is the longest age limit that a std::uint8_t of
  // years can ask for. Year 32760 plus ten years passes 32767, the last year std::chrono::year can
  // hold, so there is no result.
  const MonthCase cases[] = {
      {ymd(2012, 2, 29), 12, ymd(2013, 2, 28)},       {ymd(2012, 2, 29), 48, ymd(2016, 2, 29)},
      {ymd(2010, 1, 31), 1, ymd(2010, 2, 28)},        {ymd(2010, 5, 10), 0, ymd(2010, 5, 10)},
      {ymd(2010, 5, 10), 12 * 255, ymd(2265, 5, 10)}, {ymd(32760, 1, 1), 12 * 10, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(add_months_clamped(c.from, c.months), c.to);
}

// Checks lookup, overwriting and equality of attributes, then the numbering of texts.
TEST(MatchRecords, AttributesAndTextNumbering) {
  Attributes a = {{"sex", "M"}, {"family", "f1"}, {"sex", "F"}};  // the last of equal names counts
  EXPECT_EQ(a.size(), 2u);
  EXPECT_EQ(a.find("sex"), "F");
  // An empty value is stored and found; it is not the same as a missing attribute.
  a.set("municipality", "");
  // Replaces the short "f1" by a longer text; the size stays the same because the name already
  // exists.
  a.set("family", "a much longer family key than fits inline");
  a.set("a", "first");
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(a.find("municipality"), "");
  EXPECT_EQ(a.find("family"), "a much longer family key than fits inline");
  EXPECT_EQ(a.find("a"), "first");
  // Names must match in full: neither a prefix nor an extension of "sex" finds it.
  EXPECT_FALSE(a.find("se"));
  EXPECT_FALSE(a.find("sexes"));
  EXPECT_FALSE(a.find("region"));
  // Reaches the same four attributes in another order and without overwriting, so equality must
  // not depend on how the contents came about.
  Attributes b;
  b.set("a", "first");
  b.set("sex", "F");
  b.set("municipality", "");
  b.set("family", "a much longer family key than fits inline");
  EXPECT_EQ(a, b);  // one layout whatever the order of setting
  EXPECT_FALSE(Attributes{}.find("a"));
  // Eleven entries in descending order with "e" given twice leave ten, and the later "five" wins.
  const Attributes many = {{"j", "10"}, {"i", "9"}, {"h", "8"}, {"g", "7"}, {"f", "6"},   {"e", "5"},
                           {"d", "4"},  {"c", "3"}, {"b", "2"}, {"a", "1"}, {"e", "five"}};
  EXPECT_EQ(many.size(), 10u);
  EXPECT_EQ(many.find("a"), "1");
  EXPECT_EQ(many.find("e"), "five");
  EXPECT_EQ(many.find("j"), "10");

  // Numbers survive the table's growth; equal texts share the first number offered.
  std::vector<std::string> texts;
  // 5000 texts, of which only 1500 are distinct: "id0" comes back at positions 1500, 3000 and
  // 4500.
  for (int i = 0; i < 5000; ++i) texts.push_back("id" + std::to_string(i % 1500));
  TextNumbering numbering(4);
  // At i = 1500 the text "id0" is offered 1500 but keeps its first number, 0, hence the remainder.
  for (std::uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(numbering.number(texts[i], i), i % 1500);
  EXPECT_EQ(numbering.size(), 1500u);
  EXPECT_EQ(numbering.find("id1499"), 1499u);
  EXPECT_FALSE(numbering.find("id1500"));
  // The empty text is an ordinary entry. Its number 7 already belongs to "id7", so numbers are
  // taken as offered and need not be distinct.
  EXPECT_EQ(numbering.number("", 7), 7u);
  EXPECT_EQ(numbering.find(""), 7u);
}
