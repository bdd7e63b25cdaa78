/*
 * Pairs anchor records with randomly drawn controls in a single pass. Settings are refused first;
 * then the anchors are picked out and sorted by transition date, and each one has its candidates
 * filtered through the rules and the criteria chain. Draws feed the sets of used controls and used
 * unique keys, so the outcome for a late anchor depends on the anchors before it. The tally
 * gathers rejections across the pass and is folded into the diagnostics at the end, before the
 * warnings are worked out.
 */
#include "cohort_matching/role_transition/algorithm.hpp"

#include "cohort_matching/dates.hpp"
#include "cohort_matching/matching/criteria.hpp"
#include "cohort_matching/matching/engine.hpp"
#include "cohort_matching/matching/index.hpp"
#include "cohort_matching/summary.hpp"

#include <algorithm>
#include <functional>

namespace cohort_matching {

// The limit day itself is already too late: with a limit of 18, a birth on 2000-05-10 allows a
// transition on 2018-05-09 but not on 2018-05-10. A birth on 29 February is clamped to the 28th
// when the limit year has no such day.
bool RoleTransitionRules::is_anchor(const MatchCandidate& record, std::uint8_t anchor_age_limit_years) const {
  if (!record.transition_date) return false;
  const auto limit = add_months_clamped(record.birth_date, std::int64_t{12} * anchor_age_limit_years);
  // No limit date comes back when the sum leaves the calendar's range; such a record is no anchor.
  if (!limit) return false;
  const auto transition = std::chrono::sys_days(*record.transition_date);
  if (transition >= std::chrono::sys_days(*limit)) return false;
  if (check_first_exit && record.first_exit_date && std::chrono::sys_days(*record.first_exit_date) <= transition)
    return false;
  if (check_second_exit && record.second_exit_date && std::chrono::sys_days(*record.second_exit_date) <= transition)
    return false;
  return true;
}

// Judges the candidate as of the anchor's date, so an event counts against it from its own day on,
// while a later one does not. A record that transitions next year can serve as a control today and
// still be an anchor in its turn.
bool RoleTransitionRules::is_eligible_control(const MatchCandidate& anchor, const MatchCandidate& candidate,
                                              Date anchor_date) const {
  const auto on = std::chrono::sys_days(anchor_date);
  if (check_candidate_transition && candidate.transition_date &&
      std::chrono::sys_days(*candidate.transition_date) <= on)
    return false;
  if (check_first_exit && candidate.first_exit_date && std::chrono::sys_days(*candidate.first_exit_date) <= on)
    return false;
  if (check_second_exit && candidate.second_exit_date && std::chrono::sys_days(*candidate.second_exit_date) <= on)
    return false;
  // A control is at risk on the anchor's date: already born, living here, not yet gone.
  if (std::chrono::sys_days(candidate.birth_date) > on) return false;
  if (candidate.control_exit_date && std::chrono::sys_days(*candidate.control_exit_date) <= on) return false;
  // An absence runs from its first day up to, but not including, `until`; a missing end is open on
  // that side. Away from 2015-03-01 until 2015-06-01 rules out 2015-05-31 but not 2015-06-01.
  for (const AbsencePeriod& away : candidate.absences) {
    if ((!away.from || std::chrono::sys_days(*away.from) <= on) &&
        (!away.until || on < std::chrono::sys_days(*away.until)))
      return false;
  }
  // Compares ids, not positions, so a second record with the anchor's id is ruled out too.
  return candidate.id != anchor.id;
}

// For example {2, 0, 4, 2} becomes the strict schedule {4, 2}, while {0} becomes a lenient one.
RatioSchedule build_ratio_schedule(std::span<const std::uint64_t> ratios, std::uint64_t primary_ratio) {
  RatioSchedule schedule;
  schedule.primary_ratio = primary_ratio;
  for (std::uint64_t r : ratios) {
    if (r != 0) schedule.ratios.push_back(r);
  }
  // std::unique drops only neighbouring repeats, so the sort must come first; descending order
  // also makes the first fit in select_match_ratio the largest one.
  std::sort(schedule.ratios.begin(), schedule.ratios.end(), std::greater<>());
  schedule.ratios.erase(std::unique(schedule.ratios.begin(), schedule.ratios.end()), schedule.ratios.end());
  // Must be read before the fallback below fills the list.
  schedule.strict = !schedule.ratios.empty();
  if (!schedule.strict) schedule.ratios = {primary_ratio};
  return schedule;
}

// With the strict schedule {4, 2}, 3 eligible give 2 and 1 gives nothing; a lenient primary ratio
// of 4 with 3 eligible gives 3.
std::optional<std::uint64_t> select_match_ratio(const RatioSchedule& schedule, std::uint64_t eligible) noexcept {
  for (std::uint64_t r : schedule.ratios) {
    if (r <= eligible) return r;
  }
  if (schedule.strict) return std::nullopt;
  return std::min(schedule.primary_ratio, eligible);
}

MatchResult match_role_transition(std::span<const MatchCandidate> candidates, const MatchOptions& options,
                                  const MatchCriteria& criteria_in, platform::chacha::ChaCha generator,
                                  std::span<const MatchCriterion* const> extra_criteria,
                                  const RoleTransitionRules& rules) {
  if (options.parent_birth_date_window_days < 0) return study_options_failure_result(candidates.size());

  // The chain holds plain pointers to these locals and to the caller's extra criteria, so they
  // must outlive the loop.
  const UsedControlCriterion used_control;
  const SelfMatchCriterion self_match;
  const StrataCriterion strata;
  const UniqueKeyCriterion unique_key;
  // Built from the unvalidated window, but the chain is not run until validation below has passed.
  const DateCaliperCriterion caliper("date_caliper", static_cast<double>(criteria_in.birth_date_window_days));
  const GenderCriterion gender(options.gender_check);
  const ParentDateCriterion parent_date(options.parent_birth_date_window_days, options.parent_date_check,
                                        options.parent_date_require_both);
  std::vector<const MatchCriterion*> chain = {&used_control, &self_match, &strata,     &unique_key,
                                              &caliper,      &gender,     &parent_date};
  chain.insert(chain.end(), extra_criteria.begin(), extra_criteria.end());

  const auto validated = validate_match_criteria(criteria_in);
  if (!validated) return criteria_failure_result(validated.error(), candidates.size(), criteria_in.report_code);
  const MatchCriteria& criteria = *validated;

  const RatioSchedule schedule = build_ratio_schedule(options.ratios, criteria.ratio);

  std::vector<std::uint64_t> anchors;
  for (std::uint64_t i = 0; i < candidates.size(); ++i) {
    if (rules.is_anchor(candidates[i], options.anchor_age_limit_years)) anchors.push_back(i);
  }
  // Order matters twice: it decides who draws first from the shared pool and which random numbers
  // each anchor gets. Ties on the day go by id, then by input position.
  std::stable_sort(anchors.begin(), anchors.end(), [&](std::uint64_t a, std::uint64_t b) {
    const auto da = std::chrono::sys_days(*candidates[a].transition_date);
    const auto db = std::chrono::sys_days(*candidates[b].transition_date);
    if (da != db) return da < db;
    return candidates[a].id < candidates[b].id;
  });
  // Refused only here because the result reports the number of anchors, whereas the refusals above
  // report the number of records.
  if (criteria.common_support)
    return common_support_failure_result(*criteria.common_support, anchors.size(), criteria.report_code);

  const CandidateDateIndex index = build_candidate_date_index(candidates, criteria.strata_keys);

  MatchResult result;
  MatchDiagnostics& diagnostics = result.diagnostics;
  diagnostics.anchor_count = anchors.size();
  diagnostics.report_code = criteria.report_code;
  diagnostics.effective_report_code = criteria.report_code;

  RecordIndexSet used_controls(candidates.size());
  UsedUniqueKeys used_unique_keys;
  // One slot per rule; add_to later pairs the tally with the same chain, so the chain must keep
  // its size and order.
  RejectionTally tally(chain.size());
  const FilterState state{candidates, criteria, rules, index, chain, used_controls, used_unique_keys};

  std::uint64_t considered = 0;
  std::uint64_t matched = 0;
  std::vector<std::uint64_t> eligible;
  for (std::uint64_t anchor : anchors) {
    ++considered;
    const Date anchor_date = *candidates[anchor].transition_date;
    filter_match_candidates(state, anchor, anchor_date, eligible, tally);
    if (eligible.empty()) {
      ++diagnostics.no_eligible_count;
      result.unmatched_anchors.push_back({candidates[anchor].id, 0});
      continue;
    }
    const auto ratio = select_match_ratio(schedule, eligible.size());
    // A strict shortfall takes no controls and uses no random numbers.
    if (!ratio) {
      ++diagnostics.ratio_shortfall_count;
      result.unmatched_anchors.push_back({candidates[anchor].id, eligible.size()});
      continue;
    }
    // A lenient shortfall is counted, yet the anchor is still matched with what there is.
    if (!schedule.strict && eligible.size() < schedule.primary_ratio) ++diagnostics.ratio_shortfall_count;

    std::size_t remaining = eligible.size();
    bool drew = false;
    for (std::uint64_t k = 0; k < *ratio; ++k) {
      const auto pick = static_cast<std::size_t>(generator.uniform_below(remaining));
      const std::uint64_t control = eligible[pick];
      // The last live entry fills the gap, so no candidate is drawn twice for one anchor, even
      // with replacement. From {7, 9, 12}, picking position 0 yields 7 and leaves {12, 9}. The
      // ratio is at most the list's size, so `remaining` is at least 1 at each draw.
      eligible[pick] = eligible[remaining - 1];
      --remaining;
      result.pairs.push_back({candidates[anchor].id, candidates[control].id});
      drew = true;
      if (!criteria.allow_replacement) used_controls.insert(control);
      // Unique keys are recorded even when replacement is allowed.
      if (const auto key = candidate_unique_key(criteria, candidates[control])) used_unique_keys.insert(*key);
    }
    if (drew) ++matched;
  }

  // Must precede record_match_warnings, which looks up the "date_caliper" count by the name given
  // to the caliper above.
  tally.add_to(diagnostics, chain);
  diagnostics.matched_anchor_count = matched;
  diagnostics.pair_count = result.pairs.size();
  record_match_warnings(diagnostics, criteria.report_code, considered, "date_caliper");
  result.unmatched_anchor_count = considered > matched ? considered - matched : 0;
  result.used_control_count = used_controls.size();
  result.matched_anchor_count = matched;
  result.mean_controls_per_matched_anchor = mean_controls_per_matched_anchor(diagnostics.pair_count, matched);
  return result;
}

}  // namespace cohort_matching
