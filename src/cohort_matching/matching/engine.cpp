/*
 * Checks the matching criteria and narrows the records down to the candidates one anchor may draw
 * from. For each anchor the filter takes the birth-date window from the index, applies the
 * role-transition rules and then the chain, and counts each rejection by chain position. Names
 * come in only when add_to turns those counts into diagnostics, so the inner loop handles no
 * texts. The chain must therefore be the same, in the same order, for counting and for reporting.
 */
#include "cohort_matching/matching/engine.hpp"

#include "cohort_matching/summary.hpp"

namespace cohort_matching {

// Returns a copy. FilterState keeps only a reference to the criteria, so the copy has to outlive
// the state built on it.
std::expected<MatchCriteria, MatchCriteriaError> validate_match_criteria(const MatchCriteria& criteria) {
  if (criteria.birth_date_window_days < 0) return std::unexpected(MatchCriteriaError::NegativeBirthDateWindow);
  if (criteria.ratio == 0) return std::unexpected(MatchCriteriaError::ZeroMatchRatio);
  return criteria;
}

void RejectionTally::add_to(MatchDiagnostics& diagnostics, std::span<const MatchCriterion* const> chain) const {
  if (additional_filter != 0) count_exclusion_reason(diagnostics, "additional_filter", additional_filter);
  for (std::size_t i = 0; i < chain.size() && i < per_criterion.size(); ++i) {
    if (per_criterion[i] != 0) count_exclusion_reason(diagnostics, chain[i]->name(), per_criterion[i]);
  }
}

// The tally must have been made for at least the chain's length, because its counters are indexed
// without a check.
void filter_match_candidates(const FilterState& state, std::uint64_t anchor, Date anchor_date,
                             std::vector<std::uint64_t>& eligible, RejectionTally& tally) {
  // Clearing keeps the capacity, so a caller that passes the same vector for anchor after anchor
  // rarely allocates.
  eligible.clear();
  const MatchCandidate& anchor_record = state.records[anchor];
  const StrataKey* anchor_key = state.index.record_strata_key(anchor);
  const auto window = lookup_candidates_in_date_window(state.index, anchor_record.birth_date,
                                                       state.criteria.birth_date_window_days, anchor_key);
  // Candidates lie scattered over the record list: fetching records a few places ahead, and
  // the attribute buffers of records already fetched, hides the wait for memory.
  constexpr std::size_t kAhead = 8;
  const std::size_t n = window.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const std::uint64_t ahead = window[i + kAhead].record;
      const char* at = reinterpret_cast<const char*>(&state.records[ahead]);
      __builtin_prefetch(at);
      // A record can span several cache lines, so three addresses 64 bytes apart are requested. A
      // prefetch is only a hint and doesn't fault on an address past the end.
      __builtin_prefetch(at + 64);
      __builtin_prefetch(at + 128);
      __builtin_prefetch(state.used_controls_address(ahead));
    }
    // At i = 10 the record at place 18 is requested, and the attributes of the one at 14, whose
    // record was requested four steps earlier.
    if (i + kAhead / 2 < n) state.records[window[i + kAhead / 2].record].attributes.prefetch();
    const IndexEntry& entry = window[i];
    const MatchCandidate& candidate = state.records[entry.record];
    // Runs before the chain, so a candidate that would fail both counts only as
    // "additional_filter".
    if (!state.rules.is_eligible_control(anchor_record, candidate, anchor_date)) {
      ++tally.additional_filter;
      continue;
    }
    // The window is the anchor's stratum, so the candidate's strata key is the anchor's.
    const CriterionContext context{state.criteria, state.used_controls, state.used_unique_keys,
                                   entry.record,   anchor_key,          anchor_key};
    bool passed = true;
    // This `i` is the place in the chain and hides the window's `i`. The break at the first
    // failure keeps it to one count per candidate.
    for (std::size_t i = 0; i < state.chain.size(); ++i) {
      if (!state.chain[i]->check(anchor_record, candidate, context)) {
        ++tally.per_criterion[i];
        passed = false;
        break;
      }
    }
    // Stores the index into `records`, not the place in the window. The window can contain the
    // anchor itself, which the self-match rule in the chain has to drop.
    if (passed) eligible.push_back(entry.record);
  }
}

}  // namespace cohort_matching
