/*
 * Stores a record's attributes in one packed buffer and supplies the helpers for strata keys,
 * error names and drawn-record flags. The constructor and set() write the same layout that
 * for_each_entry() reads, and both keep names ascending and unique. That order lets set() and
 * find() stop at the first name not below the one they look for, and strata_key_of() gets its
 * values through find().
 */
#include "cohort_matching/types.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace cohort_matching {

namespace {

// Walks the packed entries; `visit(name, value, entry_begin, entry_end)` returns true to stop.
template <class Visit>
void for_each_entry(std::string_view packed, Visit&& visit) {
  std::size_t at = 0;
  auto read_text = [&](std::string_view& out) {
    std::uint32_t n = 0;
    // Lengths follow texts of any size and may be unaligned, so they are copied out and not read
    // through a pointer.
    std::memcpy(&n, packed.data() + at, sizeof n);
    out = packed.substr(at + sizeof n, n);
    at += sizeof n + n;
  };
  while (at < packed.size()) {
    const std::size_t begin = at;
    std::string_view name, value;
    read_text(name);
    read_text(value);
    if (visit(name, value, begin, at)) return;
  }
}

void append_text(std::string& out, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  char length[sizeof n];
  std::memcpy(length, &n, sizeof n);
  out.append(length, sizeof n);
  out.append(text);
}

}  // namespace

Attributes::Attributes(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  // Built in one allocation: entries sorted by name, the last of equal names kept. Records are
  // built by the million with a handful of entries, so small lists are sorted on the stack.
  using Entry = std::pair<std::string_view, std::string_view>;
  std::array<Entry, 8> small;
  std::vector<Entry> large;
  std::span<Entry> sorted;
  if (entries.size() <= small.size()) {
    std::copy(entries.begin(), entries.end(), small.begin());
    sorted = std::span(small.data(), entries.size());
  } else {
    // Filled only above eight entries, so `large.empty()` later tells which sort applies.
    large.assign(entries.begin(), entries.end());
    sorted = large;
  }
  auto by_name = [](const Entry& a, const Entry& b) { return a.first < b.first; };
  if (large.empty()) {
    // Insertion sort: stable, and without the buffer std::stable_sort would allocate.
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      const Entry e = sorted[i];
      std::size_t j = i;
      for (; j > 0 && by_name(e, sorted[j - 1]); --j) sorted[j] = sorted[j - 1];
      sorted[j] = e;
    }
  } else {
    std::stable_sort(sorted.begin(), sorted.end(), by_name);
  }
  std::size_t bytes = 0;
  for (const auto& [name, value] : sorted) bytes += 2 * sizeof(std::uint32_t) + name.size() + value.size();
  packed_.reserve(bytes);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Both sorts are stable, so equal names stand together in the order given and only the last is
    // written: {a=1, a=2} keeps a=2.
    if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
    append_text(packed_, sorted[i].first);
    append_text(packed_, sorted[i].second);
  }
}

void Attributes::set(std::string_view name, std::string_view value) {
  // Starts as an append. An equal name widens the range to that entry; a greater name leaves it
  // empty, which makes the replace an insertion.
  std::size_t insert_at = packed_.size();
  std::size_t replace_end = insert_at;
  for_each_entry(packed_, [&](std::string_view n, std::string_view, std::size_t begin, std::size_t end) {
    if (n < name) return false;
    insert_at = begin;
    replace_end = n == name ? end : begin;
    return true;
  });
  // Built apart from the buffer, so `name` and `value` may be views into it.
  std::string entry;
  entry.reserve(2 * sizeof(std::uint32_t) + name.size() + value.size());
  append_text(entry, name);
  append_text(entry, value);
  packed_.replace(insert_at, replace_end - insert_at, entry);
}

std::optional<std::string_view> Attributes::find(std::string_view name) const noexcept {
  std::optional<std::string_view> found;
  for_each_entry(packed_, [&](std::string_view n, std::string_view v, std::size_t, std::size_t) {
    if (n < name) return false;
    // The view points into the buffer, so a later set() can invalidate it.
    if (n == name) found = v;
    return true;
  });
  return found;
}

std::size_t Attributes::size() const noexcept {
  std::size_t count = 0;
  for_each_entry(packed_, [&](std::string_view, std::string_view, std::size_t, std::size_t) {
    ++count;
    return false;
  });
  return count;
}

std::string_view match_criteria_error_name(MatchCriteriaError error) noexcept {
  switch (error) {
    case MatchCriteriaError::NegativeBirthDateWindow:
      return "NegativeBirthDateWindow";
    case MatchCriteriaError::ZeroMatchRatio:
      return "ZeroMatchRatio";
  }
  return "ZeroMatchRatio";
}

StrataKey strata_key_of(const MatchCandidate& record, const std::vector<std::string>& strata_names) {
  StrataKey key;
  key.reserve(strata_names.size());
  for (const auto& name : strata_names) {
    const auto value = record.attributes.find(name);
    // A missing attribute stays absent and so differs from an empty value.
    key.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
  }
  return key;
}

void RecordIndexSet::insert(std::uint64_t index) {
  // An index past the initial size extends the flags with zeros. Inserting it again leaves the
  // count unchanged.
  if (index >= present_.size()) present_.resize(index + 1, 0);
  if (present_[index] == 0) {
    present_[index] = 1;
    ++count_;
  }
}

}  // namespace cohort_matching
