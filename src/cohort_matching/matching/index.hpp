#pragma once
// The candidate date index of one call: every record filed by birth day under its strata key,
// so the candidates of an anchor (its stratum, born within the window) are one contiguous run
// found by two binary searches, never a scan of the whole list.
#include "cohort_matching/types.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace cohort_matching {

// One record in a birth-day list; lists order by day, then record index.
struct IndexEntry {
  std::int32_t day = 0;  // day_number of the birth date
  std::uint64_t record = 0;
  auto operator<=>(const IndexEntry&) const = default;
};

struct StrataKeyHash {
  std::size_t operator()(const StrataKey& key) const noexcept;
};

struct CandidateDateIndex {
  std::vector<IndexEntry> all_records;  // used when there are no strata names
  std::vector<std::string> strata_key_names;
  // The distinct strata keys in order of first appearance, the sorted list of each, and the
  // position of each key. Every record is filed, a missing attribute as an absent element.
  std::vector<StrataKey> strata_keys;
  std::vector<std::vector<IndexEntry>> strata_lists;
  std::unordered_map<StrataKey, std::uint32_t, StrataKeyHash> strata_positions;
  // Per record, the position of its strata key (empty when there are no strata names).
  std::vector<std::uint32_t> record_strata;

  // The strata key of a record of the call; null when there are no strata names.
  const StrataKey* record_strata_key(std::uint64_t record) const noexcept {
    return record_strata.empty() ? nullptr : &strata_keys[record_strata[record]];
  }
};

CandidateDateIndex build_candidate_date_index(std::span<const MatchCandidate> records,
                                              const std::vector<std::string>& strata_key_names);

// The records of the anchor's stratum born within `window_days` (both ends included) of
// `anchor_birth_date`, ascending by birth day, then record index. Without strata names the
// key is ignored; a key that no record has gives nothing.
std::span<const IndexEntry> lookup_candidates_in_date_window(const CandidateDateIndex& index, Date anchor_birth_date,
                                                             std::int32_t window_days, const StrataKey* anchor_key);

}  // namespace cohort_matching
