#pragma once
// The per-anchor candidate filter: the records of the anchor's stratum born within the window
// (from the date index) that the role-transition rules and the criteria chain let through.
#include "cohort_matching/matching/index.hpp"
#include "cohort_matching/types.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace cohort_matching {

// The criteria as every later step reads them: refuses a negative birth-date window, then a
// zero primary ratio.
std::expected<MatchCriteria, MatchCriteriaError> validate_match_criteria(const MatchCriteria& criteria);

// What the filter reads, shared by all anchors of one call.
struct FilterState {
  std::span<const MatchCandidate> records;
  const MatchCriteria& criteria;  // validated
  const RoleTransitionRules& rules;
  const CandidateDateIndex& index;
  std::span<const MatchCriterion* const> chain;  // the engine's rules, then the caller's
  const RecordIndexSet& used_controls;
  const UsedUniqueKeys& used_unique_keys;
  const void* used_controls_address(std::uint64_t record) const noexcept { return used_controls.address_of(record); }
};

// Rejections of one call, counted per place in the chain plus "additional_filter" (the
// role-transition rules); turned into reason counts once the call is done.
struct RejectionTally {
  std::vector<std::uint64_t> per_criterion;
  std::uint64_t additional_filter = 0;
  explicit RejectionTally(std::size_t chain_length) : per_criterion(chain_length, 0) {}
  // Adds every non-zero count to the reason counts under its name.
  void add_to(MatchDiagnostics& diagnostics, std::span<const MatchCriterion* const> chain) const;
};

// Replaces `eligible` with the anchor's eligible candidates, in index order (birth day, then
// record index). Each rejected candidate adds 1 under the first reason that rejects it.
void filter_match_candidates(const FilterState& state, std::uint64_t anchor, Date anchor_date,
                             std::vector<std::uint64_t>& eligible, RejectionTally& tally);

}  // namespace cohort_matching
