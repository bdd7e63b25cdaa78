/*
 * Builds the row sets that the matching reports compare: the cohort as references, the same
 * without repeated keys, the matched cohort, and one exposed row per person. The references point
 * into the caller's rows and the lookup keys view their person ids, so those rows must stay alive
 * and unmoved while a result is in use. build_matched_cohort_rows indexes the wanted rows,
 * resolves the exposed keys, then the control keys, and passes the list to dedupe_cohort_rows,
 * where the first row of a key wins; that is why the order matters. Relabelled fields live in the
 * reference and leave the cohort row as it was.
 */
#include "pipeline_runner/analysis/cohort_rows.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace pipeline_runner::analysis {

namespace {

// Days since 1970-01-01, negative before it, so dates can be hashed and subtracted as integers.
std::int32_t day_number(Date d) noexcept { return std::chrono::sys_days(d).time_since_epoch().count(); }

struct Key {
  std::string_view person;
  std::int32_t day = 0;
  bool exposed = false;
  bool operator==(const Key&) const = default;
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.person);
    // The cast to 32 unsigned bits keeps a negative day from filling the upper half of the word.
    // The shift then frees bit 0 for the flag: day 5 packs to 11 when exposed and to 10 when not.
    h ^= (static_cast<std::size_t>(static_cast<std::uint32_t>(k.day)) << 1 | (k.exposed ? 1u : 0u)) +
         0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h;
  }
};

// The key without the flag, for the second lookup step, where a row of the other status may stand
// in.
struct DatedKey {
  std::string_view person;
  std::int32_t day = 0;
  bool operator==(const DatedKey&) const = default;
};

struct DatedKeyHash {
  std::size_t operator()(const DatedKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.person);
    return h ^
           (static_cast<std::size_t>(static_cast<std::uint32_t>(k.day)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

CohortRowRef unchanged(const AnalysisCohortRow& r) {
  return CohortRowRef{&r, r.index_date, r.exposure_date, r.exposed, r.unexposed};
}

// The key's date becomes the index date and, for an exposed key, the exposure date too. A control
// key drops the row's exposure date, so a person exposed later can stand as unexposed.
CohortRowRef relabelled(const AnalysisCohortRow& r, Date date, bool exposed) {
  return CohortRowRef{&r, date, exposed ? std::optional<Date>(date) : std::nullopt, exposed, !exposed};
}

// Whether `cand` is strictly better than `best` for a key (date, flag).
bool strictly_better(const AnalysisCohortRow& cand, const AnalysisCohortRow& best, std::int32_t day, bool flag) {
  const bool cf = cand.exposed == flag, bf = best.exposed == flag;
  if (cf != bf) return cf;
  // Widened to 64 bits so the subtraction cannot overflow. For a key at day 100, rows at days 97
  // and 103 tie at distance 3, and the next test takes day 97.
  const std::int64_t cd = std::llabs(std::int64_t(day_number(cand.index_date)) - day);
  const std::int64_t bd = std::llabs(std::int64_t(day_number(best.index_date)) - day);
  if (cd != bd) return cd < bd;
  if (cand.index_date != best.index_date) return cand.index_date < best.index_date;
  if (cand.exposure_date.has_value() != best.exposure_date.has_value()) return !cand.exposure_date.has_value();
  if (cand.exposure_date && *cand.exposure_date != *best.exposure_date)
    return *cand.exposure_date < *best.exposure_date;
  // A full tie is not better, so the row met first in cohort order stays.
  return false;
}

}  // namespace

std::vector<CohortRowRef> cohort_row_refs(std::span<const AnalysisCohortRow> rows) {
  std::vector<CohortRowRef> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(unchanged(r));
  return out;
}

std::vector<CohortRowRef> dedupe_cohort_rows(std::span<const CohortRowRef> rows) {
  std::unordered_set<Key, KeyHash> seen;
  seen.reserve(rows.size());
  std::vector<CohortRowRef> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // insert reports false for a key already seen, so a later row that differs only in its
    // exposure date is dropped.
    if (seen.insert(Key{r.person_id(), day_number(r.index_date), r.exposed}).second) out.push_back(r);
  }
  return out;
}

std::vector<CohortRowRef> build_matched_cohort_rows(std::span<const AnalysisCohortRow> rows,
                                                    std::span<const MatchedPair> pairs) {
  if (pairs.empty()) return {};
  // Only the persons named by the pairs need lookups: a small fraction of a national cohort.
  std::unordered_set<std::string_view> wanted;
  for (const auto& p : pairs) {
    wanted.insert(p.exposed_person_id);
    wanted.insert(p.control_person_id);
  }
  std::unordered_map<Key, const AnalysisCohortRow*, KeyHash> exact;
  std::unordered_map<DatedKey, const AnalysisCohortRow*, DatedKeyHash> dated;
  std::unordered_map<std::string_view, std::vector<const AnalysisCohortRow*>> by_person;
  for (const auto& r : rows) {
    if (!wanted.contains(r.person_id)) continue;
    const std::int32_t day = day_number(r.index_date);
    // try_emplace leaves an existing entry alone: among cohort rows with equal keys the first one
    // is used.
    exact.try_emplace(Key{r.person_id, day, r.exposed}, &r);
    dated.try_emplace(DatedKey{r.person_id, day}, &r);
    by_person[r.person_id].push_back(&r);
  }
  auto resolve = [&](std::string_view person, Date date, bool flag) -> std::optional<CohortRowRef> {
    const std::int32_t day = day_number(date);
    // An exact hit keeps the row's own exposure date, which may differ from the anchor date; the
    // two fallbacks below overwrite it.
    if (auto it = exact.find(Key{person, day, flag}); it != exact.end()) return unchanged(*it->second);
    if (auto it = dated.find(DatedKey{person, day}); it != dated.end()) return relabelled(*it->second, date, flag);
    auto it = by_person.find(person);
    if (it == by_person.end() || it->second.empty()) return std::nullopt;
    const AnalysisCohortRow* best = it->second.front();
    for (const AnalysisCohortRow* cand : it->second) {
      if (strictly_better(*cand, *best, day, flag)) best = cand;
    }
    return relabelled(*best, date, flag);
  };

  // An exposed child has one pair per control, so four pairs with one anchor date collapse to one
  // key here. The set also gives the ascending order.
  std::set<std::pair<std::string_view, std::int32_t>> exposed_keys;
  for (const auto& p : pairs) exposed_keys.emplace(p.exposed_person_id, day_number(p.anchor_date));
  std::vector<CohortRowRef> resolved;
  resolved.reserve(exposed_keys.size() + pairs.size());
  for (const auto& [person, day] : exposed_keys) {
    const Date date{std::chrono::sys_days{std::chrono::days{day}}};
    if (auto r = resolve(person, date, true)) resolved.push_back(*r);
  }
  for (const auto& p : pairs) {
    if (auto r = resolve(p.control_person_id, p.anchor_date, false)) resolved.push_back(*r);
  }
  return dedupe_cohort_rows(resolved);
}

std::vector<CohortRowRef> pre_match_rows(std::span<const CohortRowRef> rows) { return dedupe_cohort_rows(rows); }

std::vector<CohortRowRef> primary_exposed_rows(std::span<const CohortRowRef> rows) {
  std::unordered_map<std::string_view, std::size_t> kept_at;
  std::vector<CohortRowRef> kept;
  auto preferred = [](const CohortRowRef& a, const CohortRowRef& b) {
    const bool ai = a.exposure_date && *a.exposure_date == a.index_date;
    const bool bi = b.exposure_date && *b.exposure_date == b.index_date;
    if (ai != bi) return ai;
    if (a.index_date != b.index_date) return a.index_date < b.index_date;
    if (a.exposure_date.has_value() != b.exposure_date.has_value()) return !a.exposure_date.has_value();
    return a.exposure_date && *a.exposure_date < *b.exposure_date;
  };
  for (const auto& r : rows) {
    if (!r.exposed) continue;
    // Holds a position rather than a pointer, because kept may reallocate as it grows.
    auto [it, inserted] = kept_at.try_emplace(r.person_id(), kept.size());
    if (inserted) {
      kept.push_back(r);
    } else if (preferred(r, kept[it->second])) {
      kept[it->second] = r;
    }
  }
  // Person ids are unique in kept, so the order is fully determined although std::sort is not
  // stable.
  std::sort(kept.begin(), kept.end(),
            [](const CohortRowRef& a, const CohortRowRef& b) { return a.person_id() < b.person_id(); });
  return kept;
}

std::string_view matched_status_label(const CohortRowRef& row, std::span<const std::string> matched_exposed_ids) {
  const bool matched = std::binary_search(matched_exposed_ids.begin(), matched_exposed_ids.end(), row.person_id());
  return matched ? "matched_exposed" : "unmatched_exposed";
}

AnalysisCohortRow materialize(const CohortRowRef& ref) {
  AnalysisCohortRow r = *ref.row;
  r.index_date = ref.index_date;
  r.exposure_date = ref.exposure_date;
  r.exposed = ref.exposed;
  r.unexposed = ref.unexposed;
  return r;
}

}  // namespace pipeline_runner::analysis
