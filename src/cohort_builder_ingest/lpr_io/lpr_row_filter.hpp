#pragma once
// The study scope of one register row: the person, one date of the row (each reader chooses it)
// and the study's years, ages and population. One filter is filled per unified build and handed
// to every reader call; it only borrows the person set and the birth-date map, whose owner keeps
// them alive and unchanged while readers use the filter.
#include "cohort_builder_common/utils.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cohort_builder_ingest {

using cohort_builder_common::PersonIdSet;

// Person identifier -> birth date, compared exactly.
using LprBirthDates =
    std::unordered_map<std::string, std::chrono::year_month_day, cohort_builder_common::TextHash, std::equal_to<>>;

// A set of register keys (record numbers, contact keys), compared exactly.
using LprTextSet = cohort_builder_common::TextSet;

// The keys of the rows a reader read and left out (outside the scope, or without a person), by
// digest: the rows of another file that link to them are filtered, not lost.
using LprKeyDigests = cohort_builder_common::TextDigests;

// The keys a reader of linked rows (visits, diagnoses) keeps rows of: a row whose key `kept`
// lacks is dropped. It is counted as linking to nothing read (unlinked_key) unless its key is
// among those `left_out`, or the keys are not `complete` (files of the linked register went
// unread, so a missing key cannot be told from one of an unread file). Without `kept` every
// row is kept.
struct LprKeyScope {
  const LprTextSet* kept = nullptr;
  const LprKeyDigests* left_out = nullptr;
  bool complete = true;
  LprKeyScope() = default;
  LprKeyScope(const LprTextSet* kept_keys, const LprKeyDigests* left_out_keys = nullptr, bool complete_keys = true)
      : kept(kept_keys), left_out(left_out_keys), complete(complete_keys) {}
  // True when a row with this key is kept; otherwise counts it in `unlinked` when it links to
  // nothing read.
  bool keeps(std::string_view key, std::uint64_t& unlinked) const noexcept {
    if (kept == nullptr || kept->contains(key)) return true;
    if (complete && (left_out == nullptr || !left_out->contains(key))) ++unlinked;
    return false;
  }
};

struct LprRowFilter {
  std::optional<std::int32_t> from_year;  // first study year
  std::optional<std::int32_t> to_year;    // last study year
  std::optional<std::int32_t> min_age;    // whole years at the row date
  std::optional<std::int32_t> max_age;
  const PersonIdSet* persons = nullptr;        // the population; null: everyone
  const LprBirthDates* birth_dates = nullptr;  // for the age test; null: no age test
};
using LprReadFilter = LprRowFilter;

// In order: a person id blank after trimming is out; with a person set, an id the set lacks
// (exact bytes, untrimmed; an empty set holds nothing) is out; a date's year outside
// from_year..to_year is out; with an age bound, a date and a birth date for the person, an age
// outside min_age..max_age is out (the year difference, less one before the birthday in the
// year). Everything else is in.
bool lpr_row_in_scope(const LprRowFilter& filter, std::string_view person_id,
                      std::optional<std::chrono::year_month_day> date) noexcept;
inline bool lpr_filter_accepts(const LprRowFilter& filter, std::string_view person_id,
                               std::optional<std::chrono::year_month_day> date) noexcept {
  return lpr_row_in_scope(filter, person_id, date);
}

// The year test alone (for rows without a person): true without a date.
bool lpr_year_in_scope(const LprRowFilter& filter, std::optional<std::chrono::year_month_day> date) noexcept;

// Whole years from birth to date.
std::int32_t age_in_whole_years(std::chrono::year_month_day birth, std::chrono::year_month_day date) noexcept;

}  // namespace cohort_builder_ingest
