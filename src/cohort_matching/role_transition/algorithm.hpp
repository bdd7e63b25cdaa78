#pragma once
// Role-transition matching: every anchor, in calendar order of its transition date, draws its
// controls at random from the records still eligible on that date, born within a window of its
// own birth date, in its stratum, and passing the criteria chain; drawn controls (and their
// unique keys) can be locked out for later anchors.
#include "cohort_matching/types.hpp"
#include "platform/chacha/chacha.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace cohort_matching {

// Zeros dropped, the rest descending without repeats: a strict schedule; when nothing is left,
// a lenient one holding only the primary ratio.
RatioSchedule build_ratio_schedule(std::span<const std::uint64_t> ratios, std::uint64_t primary_ratio);

// The first ratio of the schedule not above `eligible`. None fits: nothing for a strict
// schedule, min(primary ratio, eligible) for a lenient one.
std::optional<std::uint64_t> select_match_ratio(const RatioSchedule& schedule, std::uint64_t eligible) noexcept;

// Matches the anchors among `candidates` (borrowed, never changed) to controls drawn with
// `generator` (one uniform integer per control drawn, anchors in order, over the shrinking list
// of an anchor's eligible candidates). The caller's `extra_criteria` follow the engine's own
// rules in the chain. Refused settings give a result with no pairs whose reason counts hold the
// message: a negative parent window, then invalid criteria, then a common-support mode.
// Equal candidates, settings and seed give equal pairs.
MatchResult match_role_transition(std::span<const MatchCandidate> candidates, const MatchOptions& options,
                                  const MatchCriteria& criteria, platform::chacha::ChaCha generator,
                                  std::span<const MatchCriterion* const> extra_criteria,
                                  const RoleTransitionRules& rules);

}  // namespace cohort_matching
