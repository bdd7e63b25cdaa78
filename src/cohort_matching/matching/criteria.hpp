#pragma once
// The engine's own exclusion rules. The engine places them first in every call's chain, in
// this order: "used_control_replacement_disabled", "self_match", "strata_mismatch",
// "unique_key_reused", "date_caliper", "gender_mismatch", "parent_date_mismatch". Every
// `check` is a pure function of the two records, the rule's settings and the context.
#include "cohort_matching/types.hpp"

#include <string>

namespace cohort_matching {

// The key under which a record is checked and recorded by the unique-key rule: its attribute
// named by `criteria.unique_key`, else its own `unique_key` field; absent when it has neither.
std::optional<std::string_view> candidate_unique_key(const MatchCriteria& criteria,
                                                     const MatchCandidate& record) noexcept;

// Rejects a candidate already drawn as a control when replacement is off.
class UsedControlCriterion final : public MatchCriterion {
 public:
  std::string_view name() const override { return "used_control_replacement_disabled"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;
};

// Rejects a candidate with the anchor's id.
class SelfMatchCriterion final : public MatchCriterion {
 public:
  std::string_view name() const override { return "self_match"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;
};

// Rejects a candidate whose strata key differs from the anchor's.
class StrataCriterion final : public MatchCriterion {
 public:
  std::string_view name() const override { return "strata_mismatch"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;
};

// Rejects a candidate whose unique key a drawn control already carries.
class UniqueKeyCriterion final : public MatchCriterion {
 public:
  std::string_view name() const override { return "unique_key_reused"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;
};

// Rejects a candidate born more than `caliper_days` from the anchor. A caliper that is not a
// number, infinite or negative rejects everyone.
class DateCaliperCriterion final : public MatchCriterion {
 public:
  DateCaliperCriterion(std::string name, double caliper_days) : name_(std::move(name)), caliper_days_(caliper_days) {}
  std::string_view name() const override { return name_; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;

 private:
  std::string name_;
  double caliper_days_;
};

// When on: both without gender pass; one without fails; else the texts must be equal.
class GenderCriterion final : public MatchCriterion {
 public:
  explicit GenderCriterion(bool enabled) : enabled_(enabled) {}
  std::string_view name() const override { return "gender_mismatch"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;

 private:
  bool enabled_;
};

// When on: each parent's birth dates, where both records have them, lie within the window; a
// comparison with a missing date fails when both are required and passes otherwise.
class ParentDateCriterion final : public MatchCriterion {
 public:
  ParentDateCriterion(std::int32_t window_days, bool enabled, bool require_both)
      : window_days_(window_days), enabled_(enabled), require_both_(require_both) {}
  std::string_view name() const override { return "parent_date_mismatch"; }
  bool check(const MatchCandidate& anchor, const MatchCandidate& candidate,
             const CriterionContext& context) const override;

 private:
  std::int32_t window_days_;
  bool enabled_;
  bool require_both_;
};

}  // namespace cohort_matching
