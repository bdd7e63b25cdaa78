/*
 * Decides, one rule per class, whether a candidate may be drawn for an anchor; true lets the
 * candidate through. Some rules compare the two records alone, while others look the candidate up
 * in the controls and unique keys already used, which reach them through the context. A rule that
 * is switched off or has nothing to compare with mostly passes, so the exceptions below matter.
 */
#include "cohort_matching/matching/criteria.hpp"

#include "cohort_matching/dates.hpp"

#include <cmath>

namespace cohort_matching {

// An attribute that is found wins over the record's own field. The result can be a view into the
// record's text, so the record must outlive it.
std::optional<std::string_view> candidate_unique_key(const MatchCriteria& criteria,
                                                     const MatchCandidate& record) noexcept {
  if (criteria.unique_key) {
    if (const auto value = record.attributes.find(*criteria.unique_key)) return value;
  }
  if (record.unique_key) return std::string_view(*record.unique_key);
  return std::nullopt;
}

bool UsedControlCriterion::check(const MatchCandidate&, const MatchCandidate&, const CriterionContext& context) const {
  if (context.criteria.allow_replacement) return true;
  // Looks up the record's index and not its id, so two records that share an id count as two
  // controls.
  return !context.used_controls.contains(context.candidate_index);
}

bool SelfMatchCriterion::check(const MatchCandidate& anchor, const MatchCandidate& candidate,
                               const CriterionContext&) const {
  return candidate.id != anchor.id;
}

bool StrataCriterion::check(const MatchCandidate&, const MatchCandidate&, const CriterionContext& context) const {
  if (context.criteria.strata_keys.empty()) return true;
  const StrataKey* a = context.anchor_strata_key;
  const StrataKey* c = context.candidate_strata_key;
  // Equal pointers settle it without comparing texts, which is the case when the caller passes the
  // anchor's key for both sides; two null keys pass here too.
  if (a == c) return true;
  if (a == nullptr || c == nullptr) return false;
  return *a == *c;
}

bool UniqueKeyCriterion::check(const MatchCandidate&, const MatchCandidate& candidate,
                               const CriterionContext& context) const {
  // The rule is on only when the criteria name an attribute. A record's own `unique_key` field
  // doesn't switch it on by itself.
  if (!context.criteria.unique_key || context.used_unique_keys.size() == 0) return true;
  const auto key = candidate_unique_key(context.criteria, candidate);
  return !key || !context.used_unique_keys.contains(*key);
}

bool DateCaliperCriterion::check(const MatchCandidate& anchor, const MatchCandidate& candidate,
                                 const CriterionContext&) const {
  if (!std::isfinite(caliper_days_) || caliper_days_ < 0.0) return false;
  // The limit is inclusive and may be a fraction: a caliper of 30.5 admits 30 days and rejects 31.
  return caliper_days_ >= static_cast<double>(day_distance(anchor.birth_date, candidate.birth_date));
}

bool GenderCriterion::check(const MatchCandidate& anchor, const MatchCandidate& candidate,
                            const CriterionContext&) const {
  if (!enabled_) return true;
  if (!anchor.gender && !candidate.gender) return true;
  if (!anchor.gender || !candidate.gender) return false;
  return *anchor.gender == *candidate.gender;
}

bool ParentDateCriterion::check(const MatchCandidate& anchor, const MatchCandidate& candidate,
                                const CriterionContext&) const {
  if (!enabled_) return true;
  auto within = [&](const std::optional<Date>& a, const std::optional<Date>& b) {
    // The window is inclusive. A negative one rejects every pair of present dates, as a distance
    // is at least 0.
    if (a && b) return day_distance(*a, *b) <= std::int64_t{window_days_};
    return !require_both_;
  };
  // Parents are compared by position, first with first and second with second, never crosswise.
  const bool first = within(anchor.parent1_birth_date, candidate.parent1_birth_date);
  return first && within(anchor.parent2_birth_date, candidate.parent2_birth_date);
}

}  // namespace cohort_matching
