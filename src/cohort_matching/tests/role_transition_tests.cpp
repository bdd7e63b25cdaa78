// Role-transition matching: the rules, the ratio schedule, the draws, the counts, the warnings
// and the refused settings.
#include "cohort_matching/role_transition/algorithm.hpp"
#include "cohort_matching/summary.hpp"
#include "engine_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace cohort_matching;
using namespace cohort_matching::testing;
using platform::chacha::chacha12_from_seed;

namespace {

// The switches are in the order first exit, second exit, candidate transition, so {true, false,
// true} in a case below turns off the second exit alone.
const RoleTransitionRules kAllRules{true, true, true};

// The age limit of 18 leaves room for the engine tests' anchors, who are all born in 2010 and
// exposed by 2016. The parent window has to be non-negative or the call is refused, even though
// the parent check itself stays off.
MatchOptions options_with(std::vector<std::uint64_t> ratios) {
  MatchOptions o;
  o.ratios = std::move(ratios);
  o.parent_birth_date_window_days = 365;
  o.anchor_age_limit_years = 18;
  return o;
}

// `ratio` is the primary ratio, which comes into play only when the options' ratios leave none
// above zero. The window reaches the same number of days before and after the anchor's birth date.
MatchCriteria criteria_with(std::uint64_t ratio, std::int32_t window = 30) {
  MatchCriteria c;
  c.ratio = ratio;
  c.birth_date_window_days = window;
  return c;
}

// Each call builds a new generator from the seed, so runs with equal seeds start from the same
// random stream and no test depends on draws made by another.
MatchResult run(const std::vector<MatchCandidate>& records, const MatchOptions& o, const MatchCriteria& c,
                std::uint64_t seed = 7, std::span<const MatchCriterion* const> extra = {},
                const RoleTransitionRules& rules = kAllRules) {
  return match_role_transition(records, o, c, chacha12_from_seed(seed), extra, rules);
}

// One anchor exposed on 2015-01-01 and `controls` records born on its birth day.
std::vector<MatchCandidate> anchor_with_controls(std::size_t controls) {
  // The anchor is five years old at its transition. The controls never become exposed, so all of
  // them are eligible and the number of controls alone decides which ratio fits.
  std::vector<MatchCandidate> r = {record("anchor", ymd(2010, 1, 1), ymd(2015, 1, 1))};
  for (std::size_t i = 0; i < controls; ++i) r.push_back(record("c" + std::to_string(i), ymd(2010, 1, 1)));
  return r;
}

// Rejections appear in the map only once they have happened, so a reason that is not there reads
// as zero.
std::uint64_t reason(const MatchResult& r, const std::string& text) {
  auto at = r.diagnostics.reason_counts.find(text);
  return at == r.diagnostics.reason_counts.end() ? 0 : at->second;
}

}  // namespace

TEST(RoleTransitionRules, AnchorsAndEligibleControls) {
  struct AnchorCase {
    const char* what;
    Date birth;
    std::optional<Date> transition, first_exit, second_exit;
    std::uint8_t limit;
    bool anchor;
  };
  // The transition must lie strictly before the birthday: for a birth on 2010-01-01 and limit 5
  // the birthday is 2015-01-01, so 2014-12-31 passes and 2015-01-01 does not. With limit 0 the
  // birthday is the birth date itself. The last case adds five years to 32767, the largest year
  // std::chrono can hold, and expects a plain refusal.
  const AnchorCase cases[] = {
      {"no transition", ymd(2010, 1, 1), std::nullopt, std::nullopt, std::nullopt, 5, false},
      {"day before the 5th birthday", ymd(2010, 1, 1), ymd(2014, 12, 31), std::nullopt, std::nullopt, 5, true},
      {"on the 5th birthday", ymd(2010, 1, 1), ymd(2015, 1, 1), std::nullopt, std::nullopt, 5, false},
      {"leap-day birth: birthday on 28 February", ymd(2012, 2, 29), ymd(2013, 2, 27), std::nullopt, std::nullopt, 1,
       true},
      {"leap-day birth: 28 February is the birthday", ymd(2012, 2, 29), ymd(2013, 2, 28), std::nullopt, std::nullopt, 1,
       false},
      {"limit 0 admits only transitions before birth", ymd(2010, 1, 1), ymd(2010, 1, 1), std::nullopt, std::nullopt, 0,
       false},
      {"exit on the transition day", ymd(2010, 1, 1), ymd(2012, 1, 1), ymd(2012, 1, 1), std::nullopt, 5, false},
      {"second exit before", ymd(2010, 1, 1), ymd(2012, 1, 1), std::nullopt, ymd(2011, 1, 1), 5, false},
      {"exit after", ymd(2010, 1, 1), ymd(2012, 1, 1), ymd(2012, 1, 2), ymd(2012, 1, 2), 5, true},
      {"limit date beyond the calendar", ymd(32767, 1, 1), ymd(32767, 6, 1), std::nullopt, std::nullopt, 5, false},
  };
  for (const auto& c : cases) {
    MatchCandidate r = record("x", c.birth, c.transition);
    r.first_exit_date = c.first_exit;
    r.second_exit_date = c.second_exit;
    EXPECT_EQ(kAllRules.is_anchor(r, c.limit), c.anchor) << c.what;
  }
  MatchCandidate exits = record("x", ymd(2010, 1, 1), ymd(2012, 1, 1));
  exits.first_exit_date = ymd(2012, 1, 1);
  // With the first-exit switch off, the same dates that fail as "exit on the transition day" above
  // make an anchor, so the exit date counts only under its switch.
  EXPECT_TRUE((RoleTransitionRules{false, true, true}.is_anchor(exits, 5)));
  // Leaving the population ends control service only: a child who died on the day of its
  // transition, or before it, is still an anchor.
  for (const Date gone : {ymd(2012, 1, 1), ymd(2011, 6, 1)}) {
    MatchCandidate died = record("x", ymd(2010, 1, 1), ymd(2012, 1, 1));
    died.control_exit_date = gone;
    EXPECT_TRUE(kAllRules.is_anchor(died, 5));
  }

  // The transition date, 2013-06-01, is the anchor date for every control case below. The cases
  // sit on that day, the day before or the day after to pin down which side of each comparison
  // includes equality.
  const MatchCandidate anchor = record("a", ymd(2010, 1, 1), ymd(2013, 6, 1));
  struct ControlCase {
    const char* what;
    MatchCandidate candidate;
    RoleTransitionRules rules;
    bool eligible;
  };
  MatchCandidate exited = record("c", ymd(2010, 1, 1));
  // An exit on the anchor date already ends control service; the copy below exits one day later
  // and still serves.
  exited.first_exit_date = ymd(2013, 6, 1);
  MatchCandidate exited_later = exited;
  exited_later.first_exit_date = ymd(2013, 6, 2);
  MatchCandidate second = record("c", ymd(2010, 1, 1));
  // This date lies even before the record's birth. Only its position relative to the anchor date
  // matters, so the switch alone decides between the two cases that use this record.
  second.second_exit_date = ymd(2001, 1, 1);
  auto gone_on = [](Date day) {
    MatchCandidate r = record("c", ymd(2010, 1, 1));
    r.control_exit_date = day;
    return r;
  };
  // Living elsewhere on the anchor date (2013-06-01): not yet arrived, or abroad.
  auto away = [](std::vector<AbsencePeriod> absences) {
    // `until` is the first day back, so an absence ending on 2013-06-01 leaves the record eligible
    // that day, while one starting on 2013-06-01 already excludes it.
    MatchCandidate r = record("c", ymd(2010, 1, 1));
    r.absences = std::move(absences);
    return r;
  };
  // With every switch off, four exclusions must remain: absence, birth after the anchor date, an
  // ended control service and the anchor's own id.
  const RoleTransitionRules kNoRules{false, false, false};
  const ControlCase controls[] = {
      {"arrived the day before", away({{std::nullopt, ymd(2013, 5, 31)}}), kAllRules, true},
      {"arrived that day", away({{std::nullopt, ymd(2013, 6, 1)}}), kAllRules, true},
      {"arrives the day after", away({{std::nullopt, ymd(2013, 6, 2)}}), kAllRules, false},
      {"arrives years later", away({{std::nullopt, ymd(2021, 4, 26)}}), kNoRules, false},
      {"abroad around the date", away({{ymd(2012, 1, 1), ymd(2014, 1, 1)}}), kAllRules, false},
      {"left that day, back later", away({{ymd(2013, 6, 1), ymd(2014, 1, 1)}}), kAllRules, false},
      {"left, back that day", away({{ymd(2012, 1, 1), ymd(2013, 6, 1)}}), kAllRules, true},
      {"left, back before", away({{ymd(2011, 1, 1), ymd(2012, 1, 1)}}), kAllRules, true},
      {"left for good before", away({{ymd(2012, 1, 1), std::nullopt}}), kAllRules, false},
      {"leaves after", away({{ymd(2013, 6, 2), std::nullopt}}), kAllRules, true},
      {"arrived, abroad and back before", away({{std::nullopt, ymd(2011, 1, 1)}, {ymd(2012, 1, 1), ymd(2013, 1, 1)}}),
       kAllRules, true},
      {"arrived, then abroad on the date", away({{std::nullopt, ymd(2011, 1, 1)}, {ymd(2013, 1, 1), std::nullopt}}),
       kAllRules, false},
      {"never exposed", record("c", ymd(2010, 1, 1)), kAllRules, true},
      {"exposed the same day", record("c", ymd(2010, 1, 1), ymd(2013, 6, 1)), kAllRules, false},
      {"exposed later", record("c", ymd(2010, 1, 1), ymd(2013, 6, 2)), kAllRules, true},
      {"exposed the same day, rule off", record("c", ymd(2010, 1, 1), ymd(2013, 6, 1)), {true, true, false}, true},
      {"exited that day", exited, kAllRules, false},
      {"exited the day after", exited_later, kAllRules, true},
      {"second exit long before", second, kAllRules, false},
      {"second exit, switch off", second, {true, false, true}, true},
      {"the anchor's own id", record("a", ymd(2010, 1, 1)), {false, false, false}, false},
      {"born on the anchor date", record("c", ymd(2013, 6, 1)), kAllRules, true},
      {"born the day after the anchor date", record("c", ymd(2013, 6, 2)), kAllRules, false},
      {"born the day after, every switch off", record("c", ymd(2013, 6, 2)), kNoRules, false},
      {"left the population the day before", gone_on(ymd(2013, 5, 31)), kAllRules, false},
      {"left the population that day", gone_on(ymd(2013, 6, 1)), kAllRules, false},
      {"left the population the day after", gone_on(ymd(2013, 6, 2)), kAllRules, true},
      {"left the day before, every switch off", gone_on(ymd(2013, 5, 31)), kNoRules, false},
  };
  // The anchor date is passed separately from the anchor record. Dereferencing the optional is
  // valid because `anchor` was built with a transition date.
  for (const auto& c : controls)
    EXPECT_EQ(c.rules.is_eligible_control(anchor, c.candidate, *anchor.transition_date), c.eligible) << c.what;
}

TEST(RatioSchedule, BuildAndSelect) {
  // The zero is dropped, the repeated 2 is merged and the rest is sorted downwards, which gives
  // {4, 2}. One usable ratio is enough to make the schedule strict.
  const std::vector<std::uint64_t> ratios = {2, 4, 2, 0};
  const RatioSchedule strict = build_ratio_schedule(ratios, 4);
  EXPECT_EQ(strict, (RatioSchedule{{4, 2}, 4, true}));
  // When nothing but zeros is given, no ratio is left: the primary ratio becomes the only entry
  // and the schedule turns lenient. An empty list ends the same way.
  const std::vector<std::uint64_t> zeros = {0, 0};
  const RatioSchedule lenient = build_ratio_schedule(zeros, 4);
  EXPECT_EQ(lenient, (RatioSchedule{{4}, 4, false}));
  EXPECT_EQ(build_ratio_schedule({}, 3), (RatioSchedule{{3}, 3, false}));

  struct SelectCase {
    const RatioSchedule* schedule;
    std::uint64_t eligible;
    std::optional<std::uint64_t> ratio;
  };
  // Strict picks the largest listed ratio that the eligible count can fill: 9 and 4 give 4, 3
  // gives 2, and 1 gives no ratio. Lenient gives the smaller of the eligible count and the primary
  // ratio, so zero eligible yields 0 and not an absent value.
  const SelectCase cases[] = {
      {&strict, 9, 4},  {&strict, 4, 4},  {&strict, 3, 2},  {&strict, 1, std::nullopt},
      {&lenient, 9, 4}, {&lenient, 3, 3}, {&lenient, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(select_match_ratio(*c.schedule, c.eligible), c.ratio) << c.eligible;
}

TEST(RoleTransitionMatching, RatiosShortfallsAndWarnings) {
  struct Case {
    const char* what;
    std::size_t controls;
    std::vector<std::uint64_t> ratios;
    std::uint64_t primary;
    std::size_t pairs;
    std::uint64_t shortfall;
    std::uint64_t matched;
    std::vector<std::string> warnings;
    std::vector<UnmatchedAnchor> unmatched;
  };
  // A step down within a strict schedule is no shortfall: three controls against {4, 2} give two
  // pairs and no warning. A lenient schedule with primary 4 gives three pairs for the same
  // controls and does count one. An anchor without any candidate is counted under
  // no_eligible_count and not as a shortfall, whereas one candidate too few for the smallest
  // strict ratio is a shortfall.
  const Case cases[] = {
      {"strict, full ratio", 5, {2, 4, 2, 0}, 4, 4, 0, 1, {}, {}},
      {"strict, next ratio down", 3, {2, 4, 2, 0}, 4, 2, 0, 1, {}, {}},
      {"strict, nothing fits", 1, {2, 4, 2, 0}, 4, 0, 1, 0, {"unmatched_anchors", "ratio_shortfall"}, {{"anchor", 1}}},
      {"strict 4, 3, 2: one candidate",
       1,
       {4, 3, 2},
       4,
       0,
       1,
       0,
       {"unmatched_anchors", "ratio_shortfall"},
       {{"anchor", 1}}},
      {"lenient, takes what there is", 3, {}, 4, 3, 1, 1, {"ratio_shortfall"}, {}},
      {"lenient from zeros", 3, {0}, 4, 3, 1, 1, {"ratio_shortfall"}, {}},
      {"no candidate", 0, {4}, 4, 0, 0, 0, {"unmatched_anchors"}, {{"anchor", 0}}},
  };
  for (const auto& c : cases) {
    const auto records = anchor_with_controls(c.controls);
    const MatchResult r = run(records, options_with(c.ratios), criteria_with(c.primary));
    EXPECT_EQ(r.pairs.size(), c.pairs) << c.what;
    EXPECT_EQ(r.diagnostics.ratio_shortfall_count, c.shortfall) << c.what;
    EXPECT_EQ(r.matched_anchor_count, c.matched) << c.what;
    EXPECT_EQ(r.diagnostics.matched_anchor_count, c.matched) << c.what;
    // Every case holds exactly one anchor, so the matched and unmatched counts must add up to one.
    EXPECT_EQ(r.unmatched_anchor_count, 1 - c.matched) << c.what;
    EXPECT_EQ(r.diagnostics.no_eligible_count, c.controls == 0 ? 1u : 0u) << c.what;
    EXPECT_EQ(r.diagnostics.warnings, c.warnings) << c.what;
    EXPECT_EQ(r.unmatched_anchors, c.unmatched) << c.what;
    EXPECT_EQ(r.diagnostics.report_code, 0) << c.what;
    // The criteria leave the report code at 0, so the effective code shows the warnings alone: 3
    // with at least one label, 0 without.
    EXPECT_EQ(r.diagnostics.effective_report_code, c.warnings.empty() ? 0 : 3) << c.what;
    EXPECT_EQ(r.diagnostics.pair_count, c.pairs) << c.what;
    // Replacement is off and there is a single anchor, so each pair uses up a different control
    // and the two counts agree.
    EXPECT_EQ(r.used_control_count, c.pairs) << c.what;
    EXPECT_DOUBLE_EQ(r.mean_controls_per_matched_anchor, c.matched ? double(c.pairs) : 0.0) << c.what;
    // The anchor's own record is in its window and falls to the role-transition rules.
    EXPECT_EQ(reason(r, "additional_filter"), 1u) << c.what;
    EXPECT_EQ(reason(r, "self_match"), 0u) << c.what;
    // A set drops repeated ids, so a control drawn twice would leave it smaller than the number of
    // pairs.
    std::set<std::string> controls;
    for (const auto& p : r.pairs) {
      EXPECT_EQ(p.anchor_id, "anchor");
      controls.insert(p.control_id);
    }
    EXPECT_EQ(controls.size(), c.pairs) << "a control drawn twice for one anchor: " << c.what;
  }

  // No anchors at all: nothing drawn, mean 0, no warning.
  const MatchResult none =
      run({record("a", ymd(2010, 1, 1)), record("b", ymd(2010, 1, 1))}, options_with({1}), criteria_with(1));
  EXPECT_TRUE(none.pairs.empty());
  EXPECT_EQ(none.diagnostics.anchor_count, 0u);
  EXPECT_EQ(none.mean_controls_per_matched_anchor, 0.0);
  EXPECT_TRUE(none.diagnostics.warnings.empty());
}

TEST(RoleTransitionMatching, LockoutsOrderAndTransitions) {
  // Two anchors on the same day are processed in byte order of their ids; the first takes the
  // only control, the second finds it used.
  std::vector<MatchCandidate> records = {
      record("b-anchor", ymd(2010, 1, 1), ymd(2015, 1, 1)),
      record("a-anchor", ymd(2010, 1, 1), ymd(2015, 1, 1)),
      record("control", ymd(2010, 1, 1)),
  };
  MatchResult r = run(records, options_with({1}), criteria_with(1));
  // ASSERT stops the test here on a mismatch, which keeps the next line from reading an element of
  // an empty vector.
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0], (MatchPair{"a-anchor", "control"}));
  EXPECT_EQ(reason(r, "used_control_replacement_disabled"), 1u);
  // Each anchor is rejected by the other (exposed the same day) and by itself.
  EXPECT_EQ(reason(r, "additional_filter"), 4u);
  // b-anchor is left without an eligible candidate: the control is used, a-anchor is exposed the
  // same day, and its own record never counts.
  EXPECT_EQ(r.diagnostics.no_eligible_count, 1u);

  // With replacement both anchors get the control and nothing is marked used.
  MatchCriteria replace = criteria_with(1);
  replace.allow_replacement = true;
  r = run(records, options_with({1}), replace);
  EXPECT_EQ(r.pairs.size(), 2u);
  EXPECT_EQ(r.used_control_count, 0u);

  // An anchor exposed earlier can be the control of a later anchor (risk-set sampling); the
  // later anchor cannot serve the earlier one.
  records = {record("late", ymd(2010, 1, 1), ymd(2016, 1, 1)), record("early", ymd(2010, 1, 2), ymd(2014, 1, 1))};
  // The births are one day apart, so each record lies in the other's window and only the
  // transition dates decide. On 2014-01-01 "late" is still unexposed and serves; on 2016-01-01
  // "early" has been exposed for two years and cannot.
  r = run(records, options_with({1}), criteria_with(1));
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0], (MatchPair{"early", "late"}));

  // Unique keys: two candidates of one family can both serve the same anchor; for a later
  // anchor the family is spent.
  // The second anchor is born outside the first one's window; the family lies in both windows.
  records = {record("first", ymd(2010, 1, 1), ymd(2014, 1, 1)), record("second", ymd(2010, 2, 15), ymd(2016, 1, 1)),
             record("sib1", ymd(2010, 1, 20)), record("sib2", ymd(2010, 1, 20)), record("other", ymd(2010, 1, 20))};
  // sib1 has the key in its field only and the other two have it as an attribute, yet all three
  // resolve to "fam". The family's birth date is 19 days from the first anchor's and 26 from the
  // second's, while the anchors are 45 days apart, so within the 30-day window neither anchor
  // meets the other.
  records[2].unique_key = "fam";
  records[3].attributes.set("family", "fam");
  records[4].attributes.set("family", "fam");
  records[4].unique_key = "not-used";  // the attribute wins over the field
  MatchCriteria family = criteria_with(3);
  family.unique_key = "family";
  r = run(records, options_with({3}), family);
  ASSERT_EQ(r.pairs.size(), 3u);
  for (const auto& p : r.pairs) EXPECT_EQ(p.anchor_id, "first");
  // For the second anchor these three are both used and of a spent family. A rejection is counted
  // under the first rule that applies, so the used-control reason takes all three.
  EXPECT_EQ(reason(r, "used_control_replacement_disabled"), 3u);
  MatchCriteria family_replace = family;
  family_replace.allow_replacement = true;
  r = run(records, options_with({3}), family_replace);
  // With replacement no control is marked used, so the unique-key rule is what now stops the
  // second anchor. The number of pairs stays at three and only the reason changes.
  EXPECT_EQ(r.pairs.size(), 3u);
  EXPECT_EQ(reason(r, "unique_key_reused"), 3u);

  // Only those at risk on the anchor date serve: an anchor exposed at ten days old, who died
  // that day, still draws; from its window the unborn and the gone are filtered out.
  records = {record("anchor", ymd(2010, 1, 1), ymd(2010, 1, 11)), record("unborn", ymd(2010, 1, 12)),
             record("gone", ymd(2010, 1, 2)), record("born-that-day", ymd(2010, 1, 11))};
  records[0].control_exit_date = ymd(2010, 1, 11);
  records[2].control_exit_date = ymd(2010, 1, 11);
  // No ratios are given, so the schedule is lenient with primary 3 and the single eligible record
  // still forms a pair. A strict {3} would have drawn nothing.
  r = run(records, options_with({}), criteria_with(3));
  EXPECT_EQ(r.pairs, (std::vector<MatchPair>{{"anchor", "born-that-day"}}));
  EXPECT_EQ(reason(r, "additional_filter"), 3u);  // itself, the unborn, the gone
}

TEST(RoleTransitionMatching, StrataGenderAndCallerCriteria) {
  // The sex is stored twice because strata keys are read from the attributes, while the record
  // keeps gender in a field of its own. One set of records can then serve both halves of the test.
  auto person = [](const char* id, const char* sex, const char* municipality, std::optional<Date> transition) {
    MatchCandidate r = record(id, ymd(2010, 1, 1), transition);
    r.attributes.set("sex", sex);
    r.attributes.set("municipality", municipality);
    r.gender = sex;
    return r;
  };
  const std::vector<MatchCandidate> records = {
      person("anchor", "M", "101", ymd(2015, 1, 1)), person("same", "M", "101", std::nullopt),
      person("other-place", "M", "147", std::nullopt), person("other-sex", "F", "101", std::nullopt),
      person("vetoed", "M", "101", std::nullopt)};
  // The engine keeps a caller's criteria by reference, so `veto` and the pointer array must
  // outlive both runs. Its name is the text under which its rejections are counted.
  struct Veto final : MatchCriterion {
    std::string_view name() const override { return "caller_veto"; }
    bool check(const MatchCandidate&, const MatchCandidate& c, const CriterionContext&) const override {
      return c.id != "vetoed";
    }
  } veto;
  const MatchCriterion* extra[] = {&veto};
  MatchCriteria strata = criteria_with(4);
  // The stratum (M, 101) holds the anchor, "same" and "vetoed". The veto removes the last one,
  // which leaves one pair although the primary ratio is 4.
  strata.strata_keys = {"sex", "municipality"};
  MatchResult r = run(records, options_with({}), strata, 1, extra);
  ASSERT_EQ(r.pairs.size(), 1u);
  EXPECT_EQ(r.pairs[0].control_id, "same");
  EXPECT_EQ(reason(r, "caller_veto"), 1u);
  EXPECT_EQ(reason(r, "strata_mismatch"), 0u);  // the index never offers another stratum

  // Without strata the gender rule and the caller's criterion do the work.
  MatchOptions gender = options_with({});
  gender.gender_check = true;
  r = run(records, gender, criteria_with(4), 1, extra);
  // "same" and "other-place" remain: municipality no longer matters, the gender rule drops
  // "other-sex" and the caller's rule drops "vetoed".
  EXPECT_EQ(r.pairs.size(), 2u);
  EXPECT_EQ(reason(r, "gender_mismatch"), 1u);
  EXPECT_EQ(reason(r, "caller_veto"), 1u);
  // All births fall on one day, so the date rule has nothing to reject. A reason that never
  // occurred must have no entry at all, not an entry of zero.
  EXPECT_EQ(r.diagnostics.reason_counts.count("date_caliper"), 0u);
}

TEST(RoleTransitionMatching, EqualSeedsGiveEqualPairs) {
  std::vector<MatchCandidate> records;
  for (int i = 0; i < 400; ++i) {
    // Days stay between 1 and 28, so every generated birth date exists in every month, February
    // included.
    const Date birth = ymd(2010, 1 + static_cast<unsigned>(i % 12), 1 + static_cast<unsigned>(i % 28));
    std::optional<Date> transition;
    // Every tenth record becomes exposed, which makes 40 possible anchors among 400 records; the
    // others can only be controls.
    if (i % 10 == 0) transition = ymd(2012 + i % 5, 3, 1 + static_cast<unsigned>(i % 20));
    records.push_back(record("p" + std::to_string(i), birth, transition));
  }
  const MatchCriteria c = criteria_with(3, 20);
  const MatchResult a = run(records, options_with({3, 2}), c, 99);
  const MatchResult b = run(records, options_with({3, 2}), c, 99);
  const MatchResult other = run(records, options_with({3, 2}), c, 100);
  // Two empty lists would compare equal and prove nothing, so the run has to produce pairs before
  // the comparisons count.
  ASSERT_FALSE(a.pairs.empty());
  EXPECT_EQ(a.pairs, b.pairs);
  // Comparing the diagnostics as well covers the rejection counts and warnings, which could differ
  // even where the pairs agree.
  EXPECT_EQ(a.diagnostics, b.diagnostics);
  // This relies on the anchors having more candidates than they need. Records that forced every
  // draw would give equal pairs under any seed.
  EXPECT_NE(a.pairs, other.pairs);
}

TEST(RoleTransitionMatching, RefusedSettingsGiveFailureResults) {
  const auto records = anchor_with_controls(3);  // 4 records, 1 anchor
  struct Case {
    const char* what;
    std::int32_t parent_window;
    std::int32_t birth_window;
    std::uint64_t ratio;
    std::optional<CommonSupportMode> common_support;
    std::string message;
    std::uint64_t anchor_count;
    std::uint8_t report_code;
  };
  // The cases fix the order of the checks: parent window, birth window, ratio, common support. The
  // first has three bad values and reports only the parent window. Refusals before the anchors are
  // known count all 4 records as anchors, while the common-support refusal counts the 1 real
  // anchor. A refused study option reports code 0; the later refusals carry the caller's code.
  const Case cases[] = {
      {"negative parent window, even with bad criteria", -1, -1, 0, std::nullopt,
       "invalid_study_options:negative_parent_birth_date_window", 4, 0},
      {"negative window before zero ratio", 365, -1, 0, std::nullopt, "invalid_criteria:NegativeBirthDateWindow", 4, 9},
      {"zero ratio", 365, 30, 0, std::nullopt, "invalid_criteria:ZeroMatchRatio", 4, 9},
      {"common support", 365, 30, 1, CommonSupportMode::PercentileTrim,
       "invalid_common_support:requires_propensity_score_map", 1, 9},
  };
  for (const auto& c : cases) {
    MatchOptions o = options_with({1});
    o.parent_birth_date_window_days = c.parent_window;
    MatchCriteria k = criteria_with(c.ratio, c.birth_window);
    // A code other than 0 and 3 shows whether the caller's value is passed on or replaced by a
    // default or by the warning code.
    k.report_code = 9;
    k.common_support = c.common_support;
    const MatchResult r = run(records, o, k);
    EXPECT_TRUE(r.pairs.empty()) << c.what;
    // In a refused call the failure message is the only reason, counted once, so no ordinary
    // rejection may appear beside it.
    EXPECT_EQ(r.diagnostics.reason_counts, (ReasonCounts{{c.message, 1}})) << c.what;
    EXPECT_EQ(r.diagnostics.anchor_count, c.anchor_count) << c.what;
    // Nothing was matched, so whatever the refusal counts as anchors must also be reported as
    // unmatched.
    EXPECT_EQ(r.unmatched_anchor_count, c.anchor_count) << c.what;
    EXPECT_EQ(r.diagnostics.report_code, c.report_code) << c.what;
    EXPECT_EQ(r.diagnostics.effective_report_code, c.report_code) << c.what;
    EXPECT_EQ(r.diagnostics.common_support_mode, c.common_support) << c.what;
    EXPECT_TRUE(r.diagnostics.warnings.empty()) << c.what;
    EXPECT_EQ(r.matched_anchor_count + r.used_control_count + r.diagnostics.pair_count, 0u) << c.what;
  }
}

TEST(MatchSummary, WarningOrderAndReportCodes) {
  // The counts are set by hand so that one call meets every condition: 2 of 3 anchors matched, one
  // shortfall, one trimmed control and rejections under the caliper's reason. The expected list
  // also fixes the order of the labels.
  MatchDiagnostics d;
  d.matched_anchor_count = 2;
  d.ratio_shortfall_count = 1;
  d.trimmed_control_count = 1;
  // Without a count the reason goes up by one; the second call adds two, which makes 3.
  count_exclusion_reason(d, "date_caliper");
  count_exclusion_reason(d, "date_caliper", 2);
  EXPECT_EQ(d.reason_counts.at("date_caliper"), 3u);
  record_match_warnings(d, 0, 3, "date_caliper");
  EXPECT_EQ(d.warnings, (std::vector<std::string>{"common_support_trimming", "unmatched_anchors", "ratio_shortfall",
                                                  "distance_caliper_exclusion", "common_support_caliper_interaction"}));
  EXPECT_EQ(d.report_code, 0);
  EXPECT_EQ(d.effective_report_code, 3);
  record_match_warnings(d, 0, 3, "date_caliper");  // labels are not repeated
  EXPECT_EQ(d.warnings.size(), 5u);

  // All 3 anchors are matched and nothing was trimmed or cut short, so no label is added and the
  // caller's code 2 stays the effective code.
  MatchDiagnostics clean;
  clean.matched_anchor_count = 3;
  record_match_warnings(clean, 2, 3, std::nullopt);
  EXPECT_TRUE(clean.warnings.empty());
  EXPECT_EQ(clean.effective_report_code, 2);
  // Seven pairs over two anchors give 3.5. With no matched anchor the result is 0.0, so callers
  // need no check of their own before dividing.
  EXPECT_EQ(mean_controls_per_matched_anchor(7, 2), 3.5);
  EXPECT_EQ(mean_controls_per_matched_anchor(7, 0), 0.0);
}
