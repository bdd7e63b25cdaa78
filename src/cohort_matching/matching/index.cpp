/*
 * Sorts records by birth day, within strata when strata keys are named, so that the candidates
 * around a date form one contiguous range. Building runs once over all records; each lookup then
 * needs a hash lookup for the stratum and two binary searches, and copies nothing. A stratum is
 * known by its position, which is shared by `strata_keys` and `strata_lists` and stored per record
 * in `record_strata`.
 */
#include "cohort_matching/matching/index.hpp"

#include "cohort_matching/dates.hpp"

#include <algorithm>
#include <limits>

namespace cohort_matching {

namespace {

// The result depends on the order of the values, so the keys (a, b) and (b, a) usually hash
// differently.
std::size_t mix(std::size_t seed, std::size_t value) noexcept {
  return seed ^ (value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

// Adds in 64 bits and clamps: day 719163 plus a window of 2147483647 gives 2147483647 instead of
// overflowing.
std::int32_t saturating_add(std::int32_t a, std::int64_t b) noexcept {
  const std::int64_t sum = std::int64_t{a} + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::size_t StrataKeyHash::operator()(const StrataKey& key) const noexcept {
  std::size_t h = key.size();
  for (const auto& element : key) {
    h = mix(h, element ? std::hash<std::string_view>{}(*element) : 0x5bd1e995u);
    // Marks present or absent, so that an absent element and a text that happens to hash to the
    // placeholder still differ.
    h = mix(h, element ? 1 : 0);
  }
  return h;
}

CandidateDateIndex build_candidate_date_index(std::span<const MatchCandidate> records,
                                              const std::vector<std::string>& strata_key_names) {
  CandidateDateIndex index;
  index.strata_key_names = strata_key_names;
  // Without strata only `all_records` is filled; the strata members stay empty.
  if (strata_key_names.empty()) {
    index.all_records.reserve(records.size());
    for (std::uint64_t i = 0; i < records.size(); ++i)
      index.all_records.push_back({day_number(records[i].birth_date), i});
    std::sort(index.all_records.begin(), index.all_records.end());
    return index;
  }
  index.record_strata.reserve(records.size());
  // One key serves all records. Each element is either assigned or reset in every round, so no
  // value is left over from the record before.
  StrataKey key;
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    key.resize(strata_key_names.size());
    for (std::size_t k = 0; k < strata_key_names.size(); ++k) {
      const auto value = records[i].attributes.find(strata_key_names[k]);
      if (value)
        key[k] = *value;  // reuses the element's buffer
      else
        key[k].reset();
    }
    // A new stratum gets the current count as its position: 0, then 1, and so on. For a known key
    // try_emplace changes nothing and returns the existing entry.
    auto [at, inserted] = index.strata_positions.try_emplace(key, static_cast<std::uint32_t>(index.strata_keys.size()));
    if (inserted) {
      index.strata_keys.push_back(key);
      index.strata_lists.emplace_back();
    }
    index.record_strata.push_back(at->second);
    index.strata_lists[at->second].push_back({day_number(records[i].birth_date), i});
  }
  // The binary searches of the lookup rely on this order.
  for (auto& list : index.strata_lists) std::sort(list.begin(), list.end());
  return index;
}

// The result points into the index, which must stay alive and unchanged while the span is used.
std::span<const IndexEntry> lookup_candidates_in_date_window(const CandidateDateIndex& index, Date anchor_birth_date,
                                                             std::int32_t window_days, const StrataKey* anchor_key) {
  const std::vector<IndexEntry>* list = &index.all_records;
  if (!index.strata_key_names.empty()) {
    // With strata in use, an anchor without a key has no candidates, rather than all of them.
    if (anchor_key == nullptr) return {};
    auto at = index.strata_positions.find(*anchor_key);
    if (at == index.strata_positions.end()) return {};
    list = &index.strata_lists[at->second];
  }
  const std::int32_t day = day_number(anchor_birth_date);
  // The window is widened before the minus sign, as the smallest 32-bit value has no positive
  // counterpart. Day 719163 with a window of 30 gives 719133 to 719193.
  const std::int32_t low = saturating_add(day, -std::int64_t{window_days});
  const std::int32_t high = saturating_add(day, window_days);
  auto first =
      std::lower_bound(list->begin(), list->end(), low, [](const IndexEntry& e, std::int32_t d) { return e.day < d; });
  // Finds the first entry past `high`, so both ends of the window are included. Starting at
  // `first` keeps the range from running backwards: if `high` were below `low`, it would be empty.
  auto last = std::upper_bound(first, list->end(), high, [](std::int32_t d, const IndexEntry& e) { return d < e.day; });
  return {first, last};
}

}  // namespace cohort_matching
