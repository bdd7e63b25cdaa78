// Persons from cohort rows, anchor eligibility, covariate balance and the tier statistics.
#include "policy_fixtures.hpp"
#include "varnak_policy/balance.hpp"
#include "varnak_policy/tier_statistics.hpp"
#include "varnak_policy/tiers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace varnak_policy;
using namespace varnak_policy::testing;

// Pins how a row becomes a person: the labels for sex codes, which date becomes the anchor date,
// how age is counted, and which defaults stand in for missing fields.
TEST(PolicyPersons, FromCohortRows) {
  struct SexCase {
    std::optional<std::int32_t> code;
    std::string label;
  };
  // Codes other than 1 and 2 keep their number in the label, negative ones included, so unexpected
  // codes stay apart from each other and from a missing code.
  const SexCase sexes[] = {{1, "male"}, {2, "female"}, {std::nullopt, "unknown"}, {3, "sex_3"}, {-1, "sex_-1"}};
  for (const auto& s : sexes) EXPECT_EQ(sex_code_label(s.code), s.label);

  Row r = child("p1", ymd(2000, 1, 1));
  r.scd_first_date = ymd(2005, 12, 31);
  PolicyPerson p = person_from_cohort_row(r);
  EXPECT_EQ(p.age_at_scd, 6);  // 2191 days over 365, though not yet 6 by the calendar
  EXPECT_EQ(p.anchor_year, 2005);
  EXPECT_EQ(p.birth_year, 2000);
  EXPECT_FALSE(p.exposed);  // an SCD date alone does not make a person exposed

  struct AnchorCase {
    const char* what;
    std::optional<std::chrono::year_month_day> scd, exposure;
    std::optional<std::chrono::year_month_day> anchor;
    std::optional<std::int32_t> age;
  };
  // Age is whole days over 365: 2000-01-01 to 2003-01-01 is 1096 days, giving 3, and 364 days give
  // 0. An anchor date before birth is kept as the date but yields no age.
  const AnchorCase anchors[] = {
      {"exposure date only", std::nullopt, ymd(2003, 1, 1), ymd(2003, 1, 1), 3},
      {"SCD date wins", ymd(2004, 1, 1), ymd(2003, 1, 1), ymd(2004, 1, 1), 4},
      {"a day before birth", ymd(1999, 12, 31), std::nullopt, ymd(1999, 12, 31), std::nullopt},
      {"364 days", ymd(2000, 12, 30), std::nullopt, ymd(2000, 12, 30), 0},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& a : anchors) {
    Row x = child("p", ymd(2000, 1, 1));
    x.scd_first_date = a.scd;
    x.exposure_date = a.exposure;
    const PolicyPerson q = person_from_cohort_row(x);
    EXPECT_EQ(q.anchor_date, a.anchor) << a.what;
    EXPECT_EQ(q.age_at_scd, a.age) << a.what;
  }

  // With hardly any field set, the texts become "unknown" but the family becomes the person's own
  // id. Two persons without a family id therefore do not end up in one shared family.
  Row bare;
  bare.person_id = "bare";
  bare.scd_is_case = true;
  p = person_from_cohort_row(bare);
  EXPECT_EQ(p.sex, "unknown");
  EXPECT_EQ(p.municipality, "unknown");
  EXPECT_EQ(p.region, "unknown");
  EXPECT_EQ(p.family, "bare");
  EXPECT_TRUE(p.exposed);  // an SCD case counts as exposed without the flag
  EXPECT_FALSE(p.birth_year || p.anchor_year || p.age_at_scd);
}

TEST(PolicyPersons, EligibleAnchorsAndTheEngineAgeLimit) {
  const EngineSettings settings;  // ages 0 to the limit, years 2001 to 2024
  struct Case {
    const char* what;
    std::chrono::year_month_day birth, scd;
    bool exposed;
    bool eligible;
  };
  // Each rejected case fails on one condition alone. The year cases have ages 0 to 2, well under
  // the limit of 5, so only the exposure year can decide them; the unexposed child is 2 years old
  // in 2012 and fails on its flags.
  const Case cases[] = {
      {"age 5", ymd(2010, 1, 1), ymd(2015, 12, 30), true, true},  // 2189 days
      {"age 6", ymd(2010, 1, 1), ymd(2016, 1, 2), true, false},
      {"first exposure year", ymd(2000, 6, 1), ymd(2001, 1, 1), true, true},
      {"year before", ymd(2000, 6, 1), ymd(2000, 12, 31), true, false},
      {"last exposure year", ymd(2022, 6, 1), ymd(2024, 12, 31), true, true},
      {"year after", ymd(2022, 6, 1), ymd(2025, 1, 1), true, false},
      {"not exposed", ymd(2010, 1, 1), ymd(2012, 1, 1), false, false},
  };
  for (const auto& c : cases) {
    Row r = exposed(child("p", c.birth), c.scd);
    r.exposed = c.exposed;
    r.scd_is_case = c.exposed;
    EXPECT_EQ(is_eligible_anchor(person_from_cohort_row(r), settings, 5), c.eligible) << c.what;
  }
  // Age and year would both qualify here; without a birth date there is no age, and the person
  // cannot be an anchor.
  Row no_birth = exposed(child("p", ymd(2010, 1, 1)), ymd(2012, 1, 1));
  no_birth.birth_date.reset();
  EXPECT_FALSE(is_eligible_anchor(person_from_cohort_row(no_birth), settings, 5));

  struct LimitCase {
    std::int32_t limit;
    std::uint8_t engine;
  };
  // The engine's limit is one above the given limit, held within 1 to 255: 5 gives 6, -4 gives 1
  // and 300 gives 255. The largest 32-bit value is included because adding one to it in its own
  // type would overflow.
  const LimitCase limits[] = {{5, 6},     {1, 2},     {0, 1},     {-4, 1},
                              {254, 255}, {255, 255}, {300, 255}, {std::numeric_limits<std::int32_t>::max(), 255}};
  for (const auto& l : limits) EXPECT_EQ(engine_anchor_age_limit(l.limit), l.engine) << l.limit;
}

TEST(CovariateBalance, DifferencesOfMeansAndShares) {
  struct SmdCase {
    std::vector<double> x, y;
    double expected;
  };
  // In the second case the means are 2 and 5 and the variances 2 and 0, so the pooled variance is
  // 1 and the result -3. Single values on both sides have no spread, so 1990 against 2000 gives
  // 0.0 despite the gap.
  const SmdCase smd[] = {
      {{1, 2, 3}, {2, 3, 4}, -1.0},   {{1, 3}, {5}, -3.0}, {{1990}, {2000}, 0.0}, {{}, {1, 2}, 0.0},
      {{1e308, -1e308}, {0, 0}, 0.0},  // the pooled variance overflows to infinity
  };
  for (const auto& s : smd) EXPECT_DOUBLE_EQ(standardized_mean_difference(s.x, s.y), s.expected);

  using L = std::vector<std::string_view>;
  struct ShareCase {
    L a, b;
    double expected;
  };
  // First case: M has share 2/3 against 0 and F has 1/3 against 1, so both labels differ by 2/3.
  // In the third, x holds 3 of 4 places against an empty list.
  const ShareCase shares[] = {
      {{"M", "M", "F"}, {"F"}, 2.0 / 3.0},
      {{}, {}, 0.0},
      {{}, {"x", "x", "y", "x"}, 0.75},
      {{"a"}, {"a"}, 0.0},
  };
  for (const auto& s : shares) EXPECT_DOUBLE_EQ(categorical_share_max_abs_diff(s.a, s.b), s.expected);

  // Groups: exposed e1, e2; anchors e1 and x (x is also a control); controls c1 and x.
  struct Rec {
    std::string id;
    std::optional<double> v;
    std::string label;
  };
  const std::vector<Rec> recs = {{"e1", 10, "a"}, {"e2", std::nullopt, "a"}, {"c1", 4, "b"}, {"x", 6, "b"}};
  const std::vector<const Rec*> exposed_list = {&recs[0], &recs[1]};
  const TextSet anchor_keys = {"e1", "x"};
  const TextSet control_keys = {"c1", "x"};
  const std::vector<NumericCovariate<Rec>> numeric = {{"v", [](const Rec& r) { return r.v; }}};
  // The explicit return type matters: a deduced one would copy the string, and the view made from
  // that copy would dangle once the call ends.
  const std::vector<CategoricalCovariate<Rec>> categorical = {
      {"label", [](const Rec& r) -> std::string_view { return r.label; }}};
  auto key = [](const Rec& r) -> std::string_view { return r.id; };
  auto rows = compute_match_balance<Rec>(recs, exposed_list, anchor_keys, control_keys, key, numeric, categorical);
  // e2 has no value, so it drops out of the numeric row but still counts in the label row.
  ASSERT_EQ(rows.size(), 2u);
  // before: [10] vs [4, 6]: variances 0 and 2, pooled 1; after: [10, 6] vs [4, 6]: pooled 5.
  EXPECT_EQ(rows[0], (CovariateBalance{"v", "numeric", 5.0, 3.0 / std::sqrt(5.0)}));
  // Before, the exposed are all "a" and the others all "b", a difference of 1. After, the anchors
  // are half "a" and the controls all "b", so each label differs by 0.5.
  EXPECT_EQ(rows[1], (CovariateBalance{"label", "categorical_max_abs_diff", 1.0, 0.5}));

  // No exposed list: every record is a comparison person; shares against nothing.
  rows = compute_match_balance<Rec>(recs, {}, anchor_keys, control_keys, key, numeric, categorical);
  EXPECT_EQ(rows[0].before, 0.0);
  // All four records are now on one side, two per label, so each share is 2/4 against 0.
  EXPECT_EQ(rows[1].before, 0.5);
}

TEST(TierStatistics, ControlsPerExposedDistancesAndBalanceFlags) {
  ControlsPerMatchedExposed one = controls_per_matched_exposed(3, 1, {3});
  EXPECT_EQ(one.mean, 3.0);
  EXPECT_EQ(one.median, 3.0);
  EXPECT_EQ(one.distribution, (std::vector<RatioDistributionRow>{{3, 1, 1.0}}));
  // The counts are unsorted on purpose of the check: ordered they are 1, 2, 4, 4, so the median is
  // (2 + 4) / 2 = 3, and the mean is 11 / 4.
  ControlsPerMatchedExposed four = controls_per_matched_exposed(11, 4, {4, 1, 4, 2});
  EXPECT_EQ(four.mean, 2.75);
  EXPECT_EQ(four.median, 3.0);
  EXPECT_EQ(four.distribution, (std::vector<RatioDistributionRow>{{1, 1, 0.25}, {2, 1, 0.25}, {4, 2, 0.5}}));
  ControlsPerMatchedExposed none = controls_per_matched_exposed(0, 0, {});
  EXPECT_EQ(none.mean, 0.0);
  EXPECT_EQ(none.median, 0.0);
  EXPECT_TRUE(none.distribution.empty());

  struct DistanceCase {
    std::vector<std::int64_t> distances;
    double mean, median, p90;
    std::int64_t min, max;
  };
  // The first list runs downwards from 10 to 1, so a summary that trusted the input order would
  // get the median, p90 and extremes wrong.
  std::vector<std::int64_t> ten, twenty;
  for (int i = 1; i <= 10; ++i) ten.push_back(11 - i);
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  // The expected p90 is an element of the list, not an interpolated value: the 9th of ten, the
  // 18th of twenty, and the largest of three or one.
  const DistanceCase distances[] = {
      {{0, 30, 0}, 10.0, 0.0, 30.0, 0, 30},
      {{7}, 7.0, 7.0, 7.0, 7, 7},
      {ten, 5.5, 5.5, 9.0, 1, 10},
      {twenty, 10.5, 10.5, 18.0, 1, 20},
  };
  for (const auto& d : distances) {
    auto row = summarize_tier_birth_date_distance("municipality", d.distances);
    ASSERT_TRUE(row);
    EXPECT_EQ(*row,
              (TierBirthDateDistanceRow{"municipality", d.distances.size(), d.mean, d.median, d.p90, d.min, d.max}));
  }
  EXPECT_FALSE(summarize_tier_birth_date_distance("region_fallback", {}));

  // Brackets the threshold: the sign is ignored, exactly 0.1 is not flagged, the next larger value
  // is, and neither is NaN.
  const std::vector<MatchingBalanceRow> balance = {{"a", "numeric", 0, 0.1},
                                                   {"b", "numeric", 0, -0.1},
                                                   {"c", "numeric", 0, 0.1000001},
                                                   {"d", "numeric", 0, -0.2},
                                                   {"e", "categorical_max_abs_diff", 0, std::nan("")}};
  std::vector<TierBalanceRow> rows;
  tier_balance_rows("region_fallback", balance, rows);
  // Rows are appended to the list, and an empty input adds none, so the five rows of the first
  // call must remain as they were.
  tier_balance_rows("municipality", {}, rows);
  ASSERT_EQ(rows.size(), 5u);
  const bool exceeds[] = {false, false, true, true, false};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].exceeds_smd_0_10_after, exceeds[i]) << rows[i].covariate;
    EXPECT_EQ(rows[i].tier, "region_fallback");
    EXPECT_EQ(rows[i].metric_type, balance[i].type);
  }
}
