// Two-tier matching on small hand-made cohorts: the region fallback, families, the exposure
// rule in both tiers, strata rows and balance.
#include "policy_fixtures.hpp"
#include "varnak_policy/tiers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace varnak_policy;
using namespace varnak_policy::testing;

namespace {

std::vector<PolicyPerson> persons_of(const std::vector<Row>& rows) {
  std::vector<PolicyPerson> out;
  for (const auto& r : rows) out.push_back(person_from_cohort_row(r));
  return out;
}

TieredMatchOutput run(const std::vector<Row>& rows, EngineSettings settings = {}) {
  const auto persons = persons_of(rows);
  return match_in_tiers(persons, ExitDateLookup{}, settings, settings.primary_max_age_dx);
}

EngineSettings one_control() {
  EngineSettings s;
  s.match_ratios = {1};
  return s;
}

}  // namespace

TEST(TwoTierMatching, RegionFallbackForAnchorsLeftUnmatched) {
  // a1 has a control at home; a2 lives in a municipality with nobody to draw and falls back to
  // its region, where c1 (already used in the first tier) is refused and c2 is drawn.
  const std::vector<Row> rows = {
      exposed(child("a1", ymd(2010, 3, 1), "101"), ymd(2012, 1, 1)),
      exposed(child("a2", ymd(2010, 3, 1), "147"), ymd(2012, 6, 1)),
      child("c1", ymd(2010, 3, 5), "101"),
      child("c2", ymd(2010, 3, 6), "151"),
      child("other-region", ymd(2010, 3, 1), "253", "1085"),
  };
  const TieredMatchOutput out = run(rows, one_control());
  EXPECT_EQ(out.pairs, (std::vector<TierPair>{{"a1", "c1", false}, {"a2", "c2", true}}));
  EXPECT_EQ(out.municipality_tier_pairs, 1u);
  EXPECT_EQ(out.region_fallback_pairs, 1u);
  EXPECT_EQ(out.municipality_tier_distances, (std::vector<std::int64_t>{4}));
  EXPECT_EQ(out.region_fallback_distances, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(out.matched_anchor_ids, (TextSet{"a1", "a2"}));
  EXPECT_EQ(out.control_ids, (TextSet{"c1", "c2"}));
  EXPECT_EQ(out.region_fallback_control_ids, (TextSet{"c2"}));
  // The strata label keeps the municipality, also for a fallback match.
  ASSERT_EQ(out.strata_rows.size(), 3u);
  EXPECT_EQ(out.strata_rows[0], (MatchingOutcomeQcRow{"sex=male|municipality=101", 1, 1, 0, 1.0}));
  EXPECT_EQ(out.strata_rows[1], (MatchingOutcomeQcRow{"sex=male|municipality=147", 1, 1, 0, 1.0}));
  EXPECT_EQ(out.strata_rows[2], (MatchingOutcomeQcRow{"all", 2, 2, 0, 1.0}));
  // Five balance rows per pair set, in the fixed covariate order.
  ASSERT_EQ(out.balance_rows.size(), 5u);
  const char* names[] = {"birth_year", "age_at_scd", "sex", "municipality", "region"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(out.balance_rows[i].covariate, names[i]);
  EXPECT_EQ(out.municipality_tier_balance_rows.size(), 5u);
  EXPECT_EQ(out.region_fallback_balance_rows.size(), 5u);
}

TEST(TwoTierMatching, NoFallbackWhenTheFirstTierMatchesEveryone) {
  const std::vector<Row> rows = {exposed(child("a1", ymd(2010, 3, 1)), ymd(2012, 1, 1)), child("c1", ymd(2010, 3, 5)),
                                 child("c2", ymd(2010, 3, 5), "147")};
  const TieredMatchOutput out = run(rows, one_control());
  EXPECT_EQ(out.pairs, (std::vector<TierPair>{{"a1", "c1", false}}));
  EXPECT_TRUE(out.region_fallback_anchor_ids.empty() && out.region_fallback_control_ids.empty());
  EXPECT_TRUE(out.region_fallback_distances.empty());
  EXPECT_TRUE(out.region_fallback_balance_rows.empty());
  EXPECT_EQ(out.region_fallback_pairs, 0u);

  // Nobody eligible: only the "all" row, with zeros.
  const TieredMatchOutput empty = run({child("c1", ymd(2010, 3, 5))});
  EXPECT_EQ(empty.strata_rows, (std::vector<MatchingOutcomeQcRow>{{"all", 0, 0, 0, 0.0}}));
  EXPECT_TRUE(empty.pairs.empty() && empty.balance_rows.empty());
}

TEST(TwoTierMatching, FamiliesSexAndMissingBirthDates) {
  Row sibling = child("sib", ymd(2010, 3, 2));
  sibling.family_id = "fam-a1";
  Row girl = child("girl", ymd(2010, 3, 2));
  girl.sex = 2;
  Row undated = child("undated", ymd(2010, 3, 2));
  undated.birth_date.reset();
  Row undated_case = exposed(child("undated-case", ymd(2010, 3, 2)), ymd(2012, 1, 1));
  undated_case.birth_date.reset();
  const std::vector<Row> rows = {exposed(child("a1", ymd(2010, 3, 1)), ymd(2012, 1, 1)), sibling, girl, undated,
                                 undated_case};
  const TieredMatchOutput out = run(rows);
  EXPECT_TRUE(out.pairs.empty());
  // The unmatched anchor is counted; the undated exposed child is in no stratum.
  EXPECT_EQ(out.strata_rows.back(), (MatchingOutcomeQcRow{"all", 1, 0, 1, 0.0}));
  EXPECT_EQ(out.strata_rows.front(), (MatchingOutcomeQcRow{"sex=male|municipality=101", 1, 0, 1, 0.0}));
}

TEST(TwoTierMatching, ChildrenExposedOnOrBeforeTheAnchorDateAreNeverControls) {
  // Anchor a (exposed 2013-01-01). Candidates of its sex, place and birth window:
  // - late: an eligible anchor exposed later: may serve (risk-set sampling);
  // - old-case: exposed in 2000, before the exposure years, so never an anchor: barred;
  // - same-day: exposed on a's date at age 7, above the age limit: barred;
  // - flag-only: an SCD case without the exposed flag, exposed before a at age 7: barred.
  Row flag_only = child("flag-only", ymd(2005, 3, 1));
  flag_only.scd_first_date = ymd(2012, 5, 1);
  flag_only.scd_is_case = true;
  const std::vector<Row> rows = {
      exposed(child("a", ymd(2008, 3, 1)), ymd(2013, 1, 1)),
      exposed(child("late", ymd(2008, 3, 2)), ymd(2013, 2, 1)),
      exposed(child("old-case", ymd(1999, 12, 1)), ymd(2000, 6, 1)),
      exposed(child("same-day", ymd(2006, 1, 1)), ymd(2013, 1, 1)),
      flag_only,
  };
  EngineSettings wide;
  wide.match_ratios = {1};
  wide.match_caliper_days = 4000;  // everybody is inside everybody's window
  const TieredMatchOutput out = run(rows, wide);
  EXPECT_EQ(out.pairs, (std::vector<TierPair>{{"a", "late", false}}));

  // In the fallback tier a first-tier anchor keeps its exposure date: b (exposed 2013-06-01,
  // another municipality of the region) cannot draw a (exposed 2013-01-01), only u (unexposed).
  std::vector<Row> fallback = {
      exposed(child("a", ymd(2008, 3, 1)), ymd(2013, 1, 1)),
      child("c", ymd(2008, 3, 1)),
      exposed(child("b", ymd(2008, 3, 1), "147"), ymd(2013, 6, 1)),
  };
  TieredMatchOutput second = run(fallback, one_control());
  EXPECT_EQ(second.pairs, (std::vector<TierPair>{{"a", "c", false}}));
  fallback.push_back(child("u", ymd(2008, 3, 3), "151"));
  second = run(fallback, one_control());
  EXPECT_EQ(second.pairs, (std::vector<TierPair>{{"a", "c", false}, {"b", "u", true}}));
}

TEST(TwoTierMatching, SeedsOfTheTwoTiers) {
  // Enough controls for visible randomness in both tiers.
  std::vector<Row> rows = {exposed(child("a1", ymd(2010, 3, 1), "101"), ymd(2012, 1, 1)),
                           exposed(child("a2", ymd(2010, 3, 1), "147"), ymd(2012, 2, 1))};
  for (int i = 0; i < 40; ++i) {
    rows.push_back(child("h" + std::to_string(i), ymd(2010, 3, 1 + static_cast<unsigned>(i % 20)), "101"));
    rows.push_back(child("r" + std::to_string(i), ymd(2010, 3, 1 + static_cast<unsigned>(i % 20)), "151"));
  }
  auto pairs_with_seed = [&](std::uint64_t seed) {
    EngineSettings s;
    s.bootstrap_seed = seed;
    return run(rows, s).pairs;
  };
  const auto a = pairs_with_seed(0);
  EXPECT_EQ(a, pairs_with_seed(0));
  EXPECT_NE(a, pairs_with_seed(1));
  ASSERT_EQ(a.size(), 8u);
  EXPECT_TRUE(
      std::all_of(a.begin(), a.begin() + 4, [](const TierPair& p) { return p.anchor_id == "a1" && !p.fallback; }));
  EXPECT_TRUE(std::all_of(a.begin() + 4, a.end(), [](const TierPair& p) { return p.anchor_id == "a2" && p.fallback; }));
}
