// The policy entry: the result record on small cohorts, and the matching invariants and
// determinism on a synthetic cohort of realistic shape.
#include "policy_fixtures.hpp"
#include "synth_registers/analysis_cohort.hpp"
#include "varnak_policy/policy_matching.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

using namespace varnak_policy;
using namespace varnak_policy::testing;

namespace varnak_policy {
// Pairs in failure messages: "anchor / control on y-m-d".
void PrintTo(const MatchedPairAnchorDate& p, std::ostream* os) {
  *os << p.anchor_id << " / " << p.control_id << " on " << int(p.anchor_date.year()) << '-'
      << unsigned(p.anchor_date.month()) << '-' << unsigned(p.anchor_date.day());
}
}  // namespace varnak_policy

namespace {

// Compares doubles exactly and lists in order. A statistic summed in a different order, or pairs
// emitted in a different sequence, therefore counts as a difference, which is what the
// thread-count test relies on.
bool same(const PolicyMatchingResult& a, const PolicyMatchingResult& b) {
  return a.ratio_distribution == b.ratio_distribution && a.matched_pair_anchor_dates == b.matched_pair_anchor_dates &&
         a.matched_exposed_ids == b.matched_exposed_ids && a.selected_control_ids == b.selected_control_ids &&
         a.strata_rows == b.strata_rows && a.balance_rows == b.balance_rows &&
         a.tier_balance_rows == b.tier_balance_rows && a.tier_distance_rows == b.tier_distance_rows &&
         a.eligible_exposed == b.eligible_exposed && a.matched_exposed == b.matched_exposed &&
         a.unmatched_exposed == b.unmatched_exposed && a.matched_controls_selected == b.matched_controls_selected &&
         a.matched_pairs == b.matched_pairs &&
         a.mean_controls_per_matched_exposed == b.mean_controls_per_matched_exposed &&
         a.median_controls_per_matched_exposed == b.median_controls_per_matched_exposed &&
         a.municipality_tier_matched_exposed == b.municipality_tier_matched_exposed &&
         a.region_fallback_matched_exposed == b.region_fallback_matched_exposed &&
         a.municipality_tier_pairs == b.municipality_tier_pairs && a.region_fallback_pairs == b.region_fallback_pairs &&
         a.dual_role_children == b.dual_role_children && a.role_switchers == b.role_switchers;
}

// Built on first use and then shared by the tests that need it, so it is handed out as const; a
// test that wants changes has to copy it.
const std::vector<Row>& synthetic_cohort() {
  static const std::vector<Row> rows = synth_registers::synthetic_analysis_cohort({60'000, 0.025, 11});
  return rows;
}

// The synthetic cohort with a sprinkle of deaths and emigrations over childhood, and some
// exposed children who died on the day of their exposure.
const std::vector<Row>& synthetic_cohort_with_exits() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out = synthetic_cohort();
    auto after = [](const Row& r, std::size_t days) {
      return Date(std::chrono::sys_days(*r.birth_date) + std::chrono::days(static_cast<int>(days)));
    };
    // Exits depend on the row index alone, so each run gets the same ones. Row 23 dies 23 * 7919 %
    // 3000 = 2137 days after birth; row 29 emigrates 29 * 104729 % 4000 = 1141 days after. Row 0
    // gets both on its day of birth, and so has left from the start.
    for (std::size_t i = 0; i < out.size(); ++i) {
      Row& r = out[i];
      // The exit dates are counted from birth, so a row without a birth date is left unchanged.
      if (!r.birth_date) continue;
      if (i % 23 == 0) r.death_date = after(r, i * 7919 % 3000);
      if (i % 29 == 0) r.emigration_date = after(r, i * 104729 % 4000);
      // Comes after the first death rule and overrides it: row 69 is divisible by both 23 and 3,
      // so if it has an SCD date it dies on that date.
      if (i % 3 == 0 && r.scd_first_date) r.death_date = r.scd_first_date;
    }
    return out;
  }();
  return rows;
}

// The day a child leaves the population: the earlier of its death and emigration.
std::optional<Date> exit_of(const Row& r) {
  if (r.death_date && r.emigration_date) return std::min(*r.death_date, *r.emigration_date);
  return r.death_date ? r.death_date : r.emigration_date;
}

}  // namespace

TEST(PolicyMatching, EmptyCohortGivesTheEmptyResult) {
  const PolicyMatchingResult r = run_policy_matching({}, EngineSettings{});
  // No rows means an early return, so each compared field must still hold its default.
  EXPECT_TRUE(same(r, PolicyMatchingResult{}));
  EXPECT_TRUE(r.strata_rows.empty());  // the tiers were not run
}

// Follows five rows through both tiers with one control per anchor, so that each count, id list
// and table can be worked out by hand.
TEST(PolicyMatching, CountsIdsAndDualRoles) {
  // early is matched in the first tier to late (exposed later); late is then matched to c2.
  // c1 lives in another region; its second row, which would make it a candidate, is ignored.
  const std::vector<Row> rows = {
      child("c1", ymd(2010, 3, 1), "253", "1085"),
      exposed(child("late", ymd(2010, 3, 2)), ymd(2013, 2, 1)),
      exposed(child("early", ymd(2010, 3, 1)), ymd(2012, 1, 1)),
      child("c2", ymd(2010, 3, 3), "147"),
      child("c1", ymd(2010, 3, 1)),
  };
  EngineSettings s;
  s.match_ratios = {1};
  const PolicyMatchingResult r = run_policy_matching(rows, s);
  // late shares early's municipality, was born a day later and is not yet exposed on 2012-01-01,
  // so it can serve early. For late, early is already exposed by 2013-02-01 and c2 lives in
  // municipality 147, so c2 is only reached in the regional tier.
  EXPECT_EQ(r.matched_pair_anchor_dates,
            (std::vector<MatchedPairAnchorDate>{{"early", "late", ymd(2012, 1, 1)}, {"late", "c2", ymd(2013, 2, 1)}}));
  EXPECT_EQ(r.matched_exposed_ids, (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(r.selected_control_ids, (std::vector<std::string>{"c2", "late"}));
  // late is both a matched anchor and early's control, the one id found in both lists.
  EXPECT_EQ(r.dual_role_children, 1u);
  EXPECT_EQ(r.role_switchers, 1u);
  EXPECT_EQ(r.eligible_exposed, 2u);
  EXPECT_EQ(r.matched_exposed, 2u);
  EXPECT_EQ(r.unmatched_exposed, 0u);
  EXPECT_EQ(r.matched_controls_selected, 2u);
  EXPECT_EQ(r.matched_pairs, 2u);
  EXPECT_EQ(r.municipality_tier_pairs, 1u);
  EXPECT_EQ(r.region_fallback_pairs, 1u);
  EXPECT_EQ(r.municipality_tier_matched_exposed, 1u);
  EXPECT_EQ(r.region_fallback_matched_exposed, 1u);
  EXPECT_EQ(r.mean_controls_per_matched_exposed, 1.0);
  EXPECT_EQ(r.median_controls_per_matched_exposed, 1.0);
  // Two anchors with one control each: one row for ratio 1, holding 2 anchors and a share of 1.0.
  EXPECT_EQ(r.ratio_distribution, (std::vector<RatioDistributionRow>{{1, 2, 1.0}}));
  ASSERT_EQ(r.tier_distance_rows.size(), 2u);
  // The distance is one day, from early's birth on 1 March to late's on 2 March. The second row of
  // c1 would have been at distance 0, so using it would show here too.
  EXPECT_EQ(r.tier_distance_rows[0], (TierBirthDateDistanceRow{"municipality", 1, 1.0, 1.0, 1.0, 1, 1}));
  EXPECT_EQ(r.tier_distance_rows[1].tier, "region_fallback");
  // Five covariates for each of two tiers, first tier first, which puts the start of the fallback
  // rows at index 5.
  ASSERT_EQ(r.tier_balance_rows.size(), 10u);
  EXPECT_EQ(r.tier_balance_rows[0].tier, "municipality");
  EXPECT_EQ(r.tier_balance_rows[5].tier, "region_fallback");
  EXPECT_EQ(r.strata_rows.back(), (MatchingOutcomeQcRow{"all", 2, 2, 0, 1.0}));

  // Nobody to draw: statistics 0, every eligible exposed person unmatched.
  const PolicyMatchingResult alone = run_policy_matching(std::span<const Row>(&rows[2], 1), s);
  EXPECT_TRUE(alone.ratio_distribution.empty() && alone.tier_distance_rows.empty());
  EXPECT_EQ(alone.mean_controls_per_matched_exposed, 0.0);
  EXPECT_EQ(alone.unmatched_exposed, 1u);
}

// Pins the boundary days for a control: birth on the anchor date still counts, while death or
// emigration must fall strictly after it. The anchor's own exits play no part.
TEST(PolicyMatching, ControlsAreAtRiskOnTheAnchorDate) {
  // Anchor a, born 2012-01-01, exposed 2012-01-10; one candidate per case, in a's municipality
  // unless it says otherwise (then in another municipality of a's region: the fallback tier).
  const Date day = ymd(2012, 1, 10);
  const Row a = exposed(child("a", ymd(2012, 1, 1)), day);
  // Takes the row by value, so the shared rows below stay unchanged and the two helpers can be
  // nested to give one child both exits.
  auto died = [](Row r, Date on) {
    r.death_date = on;
    return r;
  };
  auto emigrated = [](Row r, Date on) {
    r.emigration_date = on;
    return r;
  };
  const Row c = child("c", ymd(2012, 1, 5));
  const Row elsewhere = child("c", ymd(2012, 1, 5), "147");
  struct Case {
    const char* what;
    Row anchor;
    Row candidate;
    bool paired;
  };
  // The anchor date is 10 January, so exits on the 9th, 10th and 11th test the day before, the day
  // itself and the day after. With two exits the earlier decides: dying in March does not help a
  // child who emigrated on 9 January.
  const Case cases[] = {
      {"born the day after the anchor date", a, child("c", ymd(2012, 1, 11)), false},
      {"born on the anchor date", a, child("c", day), true},
      {"died the day before", a, died(c, ymd(2012, 1, 9)), false},
      {"died on the anchor date", a, died(c, day), false},
      {"died the day after", a, died(c, ymd(2012, 1, 11)), true},
      {"emigrated the day before", a, emigrated(c, ymd(2012, 1, 9)), false},
      {"emigrated on the anchor date", a, emigrated(c, day), false},
      {"emigrated the day after", a, emigrated(c, ymd(2012, 1, 11)), true},
      {"died later, emigrated before", a, emigrated(died(c, ymd(2012, 3, 1)), ymd(2012, 1, 9)), false},
      {"fallback tier: died the day before", a, died(elsewhere, ymd(2012, 1, 9)), false},
      {"fallback tier: died the day after", a, died(elsewhere, ymd(2012, 1, 11)), true},
      {"fallback tier: born the day after", a, child("c", ymd(2012, 1, 11), "147"), false},
      {"anchor died on its anchor date", died(a, day), c, true},
      {"anchor died before its anchor date", died(a, ymd(2012, 1, 8)), c, true},
      {"anchor emigrated on its anchor date", emigrated(a, day), c, true},
  };
  EngineSettings s;
  s.match_ratios = {1};
  for (const auto& k : cases) {
    const PolicyMatchingResult r = run_policy_matching(std::vector<Row>{k.anchor, k.candidate}, s);
    // The candidate must never affect whether the anchor is eligible. This also shows that an
    // empty pair list comes from the refused control and not from a rejected anchor.
    EXPECT_EQ(r.eligible_exposed, 1u) << k.what;
    const auto want =
        k.paired ? std::vector<MatchedPairAnchorDate>{{"a", "c", day}} : std::vector<MatchedPairAnchorDate>{};
    EXPECT_EQ(r.matched_pair_anchor_dates, want) << k.what;
  }

  // An anchor who died before its own exposure stays an anchor, but serves no earlier anchor
  // after its death: a (whose only other candidate is of its own family) stays unmatched.
  Row sibling = child("u", ymd(2012, 1, 2));
  // The fixture gives a the family "fam-a", so u is barred as a control for a but free to serve
  // late.
  sibling.family_id = "fam-a";
  // late dies on 9 January, one day before a's date, and so cannot serve a, although it was born
  // within days of a and is not exposed until June.
  const Row late = died(exposed(child("late", ymd(2012, 1, 3)), ymd(2012, 6, 1)), ymd(2012, 1, 9));
  const PolicyMatchingResult r = run_policy_matching(std::vector<Row>{a, late, sibling}, s);
  EXPECT_EQ(r.eligible_exposed, 2u);
  // late is still matched months after its own death, because exits limit only service as a
  // control. It gets u, since a is already exposed by then.
  EXPECT_EQ(r.matched_pair_anchor_dates, (std::vector<MatchedPairAnchorDate>{{"late", "u", ymd(2012, 6, 1)}}));
}

// Pins residence periods as half-open: a control is present from the day a period starts up to,
// but not including, the day it ends. A child with no periods of its own counts as present
// throughout.
TEST(PolicyMatching, ControlsLiveInTheCountryOnTheAnchorDate) {
  // Anchor a, exposed 2012-01-10; one candidate c, in a's municipality or (for the fallback
  // tier) in another of its region, with the residence periods of the case.
  using Period = cohort_builder_domain::ResidencePeriodRow;
  const Date day = ymd(2012, 1, 10);
  const Row a = exposed(child("a", ymd(2012, 1, 1)), day);
  const Row c = child("c", ymd(2012, 1, 5));
  const Row elsewhere = child("c", ymd(2012, 1, 5), "147");
  struct Case {
    const char* what;
    Row candidate;
    std::vector<Period> residence;
    bool paired;
  };
  // In the periods below, the first date is the arrival and the second the departure; an open side
  // has no limit.
  const std::nullopt_t open = std::nullopt;
  // The out-of-order case holds the same two periods as the child abroad around the date, only
  // swapped, so it must be refused too. The periods of child x must not touch c, which then has
  // none and is taken as present.
  const Case cases[] = {
      {"no periods: here throughout", c, {}, true},
      {"arrived before", c, {{"c", ymd(2012, 1, 6), open}}, true},
      {"arrived on the anchor date", c, {{"c", day, open}}, true},
      {"arrived the day after", c, {{"c", ymd(2012, 1, 11), open}}, false},
      {"arrived years later", c, {{"c", ymd(2021, 4, 26), open}}, false},
      {"abroad around the anchor date", c, {{"c", open, ymd(2012, 1, 8)}, {"c", ymd(2012, 2, 1), open}}, false},
      {"left on the anchor date", c, {{"c", open, day}}, false},
      {"left the day after", c, {{"c", open, ymd(2012, 1, 11)}}, true},
      {"returned before", c, {{"c", open, ymd(2012, 1, 6)}, {"c", ymd(2012, 1, 8), open}}, true},
      {"returned on the anchor date", c, {{"c", ymd(2012, 1, 6), ymd(2012, 1, 7)}, {"c", day, open}}, true},
      {"periods given out of order", c, {{"c", ymd(2012, 2, 1), open}, {"c", open, ymd(2012, 1, 8)}}, false},
      {"another child's periods", c, {{"x", open, ymd(2012, 1, 6)}}, true},
      {"fallback tier: arrived the day after", elsewhere, {{"c", ymd(2012, 1, 11), open}}, false},
      {"fallback tier: abroad around it",
       elsewhere,
       {{"c", open, ymd(2012, 1, 8)}, {"c", ymd(2012, 2, 1), open}},
       false},
      {"fallback tier: returned before", elsewhere, {{"c", open, ymd(2012, 1, 6)}, {"c", ymd(2012, 1, 8), open}}, true},
  };
  EngineSettings s;
  s.match_ratios = {1};
  for (const auto& k : cases) {
    const PolicyMatchingResult r = run_policy_matching(std::vector<Row>{a, k.candidate}, s, k.residence);
    const auto want =
        k.paired ? std::vector<MatchedPairAnchorDate>{{"a", "c", day}} : std::vector<MatchedPairAnchorDate>{};
    EXPECT_EQ(r.matched_pair_anchor_dates, want) << k.what;
  }

  // An anchor abroad on its own date is still matched: residence bars controls only.
  const PolicyMatchingResult abroad =
      run_policy_matching(std::vector<Row>{a, c}, s, std::vector<Period>{{"a", open, ymd(2012, 1, 2)}});
  EXPECT_EQ(abroad.matched_pair_anchor_dates, (std::vector<MatchedPairAnchorDate>{{"a", "c", day}}));
}

// Checks that unmatched exposed children are split into those with no eligible control and those
// with too few for the schedule, and that the split follows the smallest ratio.
TEST(PolicyMatching, UnmatchedExposedChildrenByReason) {
  // Ratios 4, 3, 2. a has one eligible control (found in the fallback tier), b none (its only
  // candidate lives abroad then), d three (matched 1:3).
  const Row a = exposed(child("a", ymd(2012, 1, 1)), ymd(2013, 1, 10));
  const Row a_control = child("ac", ymd(2012, 1, 2), "147");
  const Row b = exposed(child("b", ymd(2016, 1, 1), "201", "1085"), ymd(2017, 1, 10));
  const Row b_candidate = child("bc", ymd(2016, 1, 2), "201", "1085");
  const Row d = exposed(child("d", ymd(2019, 1, 1), "301", "1086"), ymd(2020, 1, 10));
  std::vector<Row> rows = {a, a_control, b, b_candidate, d};
  for (const char* id : {"d1", "d2", "d3"}) rows.push_back(child(id, ymd(2019, 1, 2), "301", "1086"));
  // bc is away from 2016-06-01 until 2018-01-01, which covers b's anchor date of 2017-01-10.
  // Although it is b's neighbour and one day younger, it is not eligible.
  const std::vector<cohort_builder_domain::ResidencePeriodRow> residence = {{"bc", std::nullopt, ymd(2016, 6, 1)},
                                                                            {"bc", ymd(2018, 1, 1), std::nullopt}};
  EngineSettings s;
  s.match_ratios = {4, 3, 2};
  const PolicyMatchingResult r = run_policy_matching(rows, s, residence);
  // d has three controls, too few for ratio 4 but enough for 3. a has one, below the smallest
  // ratio of 2.
  EXPECT_EQ(r.matched_exposed, 1u);
  EXPECT_EQ(r.unmatched_exposed, 2u);
  EXPECT_EQ(r.unmatched_no_eligible_controls, 1u);
  // One child, a, had exactly one eligible control. Together with b, who had none, that accounts
  // for both unmatched children.
  EXPECT_EQ(r.unmatched_too_few_controls, (std::vector<TooFewControls>{{1, 1}}));
  EXPECT_EQ(r.smallest_ratio, 2u);

  // With ratio 1 added, a is matched and only b is left, for want of any control.
  s.match_ratios = {4, 3, 2, 1};
  // Ratio 1 turns a's single control into a match, so the too-few list becomes empty while b's
  // reason stays the same.
  const PolicyMatchingResult with_one = run_policy_matching(rows, s, residence);
  EXPECT_EQ(with_one.matched_exposed, 2u);
  EXPECT_EQ(with_one.unmatched_no_eligible_controls, 1u);
  EXPECT_TRUE(with_one.unmatched_too_few_controls.empty());
  EXPECT_EQ(with_one.smallest_ratio, 1u);
  // A lenient schedule takes any number of controls: nobody is unmatched for too few.
  s.match_ratios = {};
  EXPECT_EQ(run_policy_matching(rows, s, residence).smallest_ratio, 0u);
}

// Checks the rules on each pair of a large cohort, then recomputes the balance tables through the
// general function and compares them with the tables the run produced.
TEST(PolicyMatching, InvariantsOnASyntheticCohort) {
  const std::vector<Row>& rows = synthetic_cohort_with_exits();
  const EngineSettings settings;  // caliper 31 days, ratios 4, 3, 2, ages 0 to 5, years 2001 to 2024
  const PolicyMatchingResult r = run_policy_matching(rows, settings);

  std::unordered_map<std::string, PolicyPerson> persons;
  std::unordered_map<std::string, std::optional<Date>> exits;
  for (const auto& row : rows) {
    // emplace keeps the first entry for an id, which agrees with the run's own choice of a
    // person's first row.
    persons.emplace(row.person_id, person_from_cohort_row(row));
    exits.emplace(row.person_id, exit_of(row));
  }
  // Controls not at risk on their anchor's date.
  auto not_at_risk = [&](const MatchedPairAnchorDate& pair) {
    // The exit is refused on the day itself (<=) but birth is not (>), matching the boundaries
    // pinned by the small cases.
    const auto day = std::chrono::sys_days(pair.anchor_date);
    const auto& exit = exits.at(pair.control_id);
    return std::chrono::sys_days(*persons.at(pair.control_id).birth_date) > day ||
           (exit && std::chrono::sys_days(*exit) <= day);
  };

  // The run leaves out pairs whose anchor has no date, so equal sizes show that none was dropped.
  // It is an assertion because the checks below go through this list.
  ASSERT_EQ(r.matched_pair_anchor_dates.size(), r.matched_pairs);
  // Lower bounds that keep the loop below from passing on an empty or tiny set of pairs, in the
  // first tier as well as in the fallback.
  ASSERT_GT(r.municipality_tier_pairs, 1000u);
  ASSERT_GT(r.region_fallback_pairs, 10u) << "the fallback tier is not exercised";
  EXPECT_GT(r.dual_role_children, 0u) << "no child served before its own exposure";

  std::unordered_set<std::string> controls;
  std::size_t index = 0;
  for (const auto& pair : r.matched_pair_anchor_dates) {
    // Pairs of the first tier come first in the list, so the position alone tells the tier: with
    // 1500 first-tier pairs, index 1499 is still municipality and 1500 is fallback.
    const bool fallback = index++ >= r.municipality_tier_pairs;
    const PolicyPerson& a = persons.at(pair.anchor_id);
    const PolicyPerson& c = persons.at(pair.control_id);
    const std::string what = pair.anchor_id + " / " + pair.control_id;
    // One set spans both tiers, so a control drawn in the first tier and again in the fallback is
    // caught as well.
    EXPECT_TRUE(controls.insert(pair.control_id).second) << "control used twice: " << what;
    EXPECT_TRUE(is_eligible_anchor(a, settings, settings.primary_max_age_dx)) << what;
    EXPECT_EQ(pair.anchor_date, *a.anchor_date) << what;
    EXPECT_EQ(a.sex, c.sex) << what;
    EXPECT_NE(a.family, c.family) << what;
    ASSERT_TRUE(c.birth_date) << what;
    // The anchor's birth date can be read because a person without one has no age and is not
    // eligible. The control's is asserted just above.
    const auto days = (std::chrono::sys_days(*a.birth_date) - std::chrono::sys_days(*c.birth_date)).count();
    EXPECT_LE(std::abs(days), settings.match_caliper_days) << what;
    if (fallback) {
      EXPECT_EQ(a.region, c.region) << what;
    } else {
      EXPECT_EQ(a.municipality, c.municipality) << what;
    }
    // A control may be an exposed child, but only while its own exposure still lies ahead; the
    // same day is already too late.
    if (c.exposed && c.anchor_date) {
      EXPECT_GT(std::chrono::sys_days(*c.anchor_date), std::chrono::sys_days(pair.anchor_date))
          << "control exposed on or before its anchor's date: " << what;
    }
    EXPECT_FALSE(not_at_risk(pair)) << "control unborn or gone on its anchor's date: " << what;
  }
  EXPECT_EQ(controls.size(), r.matched_controls_selected);

  // The exits bite: without them the same cohort draws controls who had left by then. And
  // leaving is no bar to being an anchor: the eligible anchors are those without exits, and
  // anchors who died on the day of their exposure are matched.
  const PolicyMatchingResult without = run_policy_matching(synthetic_cohort(), settings);
  EXPECT_GT(
      std::count_if(without.matched_pair_anchor_dates.begin(), without.matched_pair_anchor_dates.end(), not_at_risk),
      10);
  EXPECT_EQ(r.eligible_exposed, without.eligible_exposed);
  // exit_of returns the earlier exit, so a child that emigrated before its exposure and died on
  // that day is not counted here.
  EXPECT_GT(std::count_if(r.matched_exposed_ids.begin(), r.matched_exposed_ids.end(),
                          [&](const std::string& id) { return exits.at(id) == persons.at(id).anchor_date; }),
            10);

  // The balance rows are those of the generic calculation over all persons, per pair set.
  std::vector<PolicyPerson> person_list;
  // Takes each row without dropping repeated ids, so agreement with the run relies on the cohort
  // having one row per person.
  for (const auto& row : rows) person_list.push_back(person_from_cohort_row(row));
  // The exposed list is passed on as pointers to persons, so person_list has to be complete by
  // now; growing it later could leave them dangling.
  const auto eligible = eligible_anchors(person_list, settings, settings.primary_max_age_dx);
  TextSet anchors[3], controls_of[3];  // all pairs, first tier, fallback tier
  for (std::size_t i = 0; i < r.matched_pair_anchor_dates.size(); ++i) {
    const auto& pair = r.matched_pair_anchor_dates[i];
    const int tier = i < r.municipality_tier_pairs ? 1 : 2;
    // Each pair goes into set 0 and into the set of its own tier, so set 0 is the union of the
    // other two.
    for (int set : {0, tier}) {
      anchors[set].insert(pair.anchor_id);
      controls_of[set].insert(pair.control_id);
    }
  }
  // A missing year or age is returned as absent and left out of the mean; turning it into 0 would
  // shift the mean and widen the variance.
  const std::vector<NumericCovariate<PolicyPerson>> numeric = {
      {"birth_year",
       [](const PolicyPerson& p) { return p.birth_year ? std::optional<double>(*p.birth_year) : std::nullopt; }},
      {"age_at_scd",
       [](const PolicyPerson& p) { return p.age_at_scd ? std::optional<double>(*p.age_at_scd) : std::nullopt; }}};
  const std::vector<CategoricalCovariate<PolicyPerson>> categorical = {
      {"sex", [](const PolicyPerson& p) -> std::string_view { return p.sex; }},
      {"municipality", [](const PolicyPerson& p) -> std::string_view { return p.municipality; }},
      {"region", [](const PolicyPerson& p) -> std::string_view { return p.region; }}};
  std::vector<MatchingBalanceRow> expected[3];
  for (int set = 0; set < 3; ++set) {
    // The before half uses the same eligible anchors and persons for all three sets, so only the
    // after half differs between them.
    const auto balance = compute_match_balance<PolicyPerson>(
        person_list, eligible, anchors[set], controls_of[set],
        [](const PolicyPerson& p) -> std::string_view { return p.person_id; }, numeric, categorical);
    for (const auto& b : balance) expected[set].push_back({b.covariate, b.kind, b.before, b.after});
  }
  // Compares the doubles exactly and row by row. The covariates above must therefore be listed in
  // the run's order, and the values summed in the order of the persons.
  EXPECT_EQ(r.balance_rows, expected[0]);
  std::vector<TierBalanceRow> tier_rows;
  tier_balance_rows("municipality", expected[1], tier_rows);
  tier_balance_rows("region_fallback", expected[2], tier_rows);
  EXPECT_EQ(r.tier_balance_rows, tier_rows);
  EXPECT_EQ(r.matched_exposed + r.unmatched_exposed, r.eligible_exposed);
  EXPECT_EQ(r.municipality_tier_pairs + r.region_fallback_pairs, r.matched_pairs);
}

TEST(PolicyMatching, EqualSeedsGiveEqualResultsOnOneAndEightThreads) {
  const std::vector<Row>& rows = synthetic_cohort();
  const EngineSettings settings;
  PolicyMatchingResult one, eight;
  {
    // The limit applies while the object lives. The separate blocks end the limit of 1 before the
    // limit of 8 starts; with both alive the smaller would win, and the second run would also use
    // one thread.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one = run_policy_matching(rows, settings);
  }
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    eight = run_policy_matching(rows, settings);
  }
  // Two empty results would be equal as well, so there must be pairs before the comparison means
  // anything.
  ASSERT_FALSE(one.matched_pair_anchor_dates.empty());
  EXPECT_TRUE(same(one, eight));
  // A third run with no limit set, which also shows that repeated calls in one process leave
  // nothing behind that alters the outcome.
  EXPECT_TRUE(same(one, run_policy_matching(rows, settings)));
  EngineSettings other = settings;
  // Changing only the seed must change the pairs; otherwise the equalities above would hold even
  // if the seed were ignored.
  other.bootstrap_seed = settings.bootstrap_seed + 1;
  EXPECT_NE(run_policy_matching(rows, other).matched_pair_anchor_dates, one.matched_pair_anchor_dates);
}
