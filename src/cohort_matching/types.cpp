#include "cohort_matching/types.hpp"

#include <algorithm>

namespace cohort_matching {

namespace {

auto name_order = [](const std::pair<std::string, std::string>& entry, std::string_view name) {
  return std::string_view(entry.first) < name;
};

}  // namespace

Attributes::Attributes(std::initializer_list<std::pair<std::string, std::string>> entries) {
  entries_.reserve(entries.size());
  for (const auto& [name, value] : entries) set(name, value);
}

void Attributes::set(std::string name, std::string value) {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(name), name_order);
  if (at != entries_.end() && at->first == name) {
    at->second = std::move(value);
    return;
  }
  entries_.emplace(at, std::move(name), std::move(value));
}

const std::string* Attributes::find(std::string_view name) const noexcept {
  auto at = std::lower_bound(entries_.begin(), entries_.end(), name, name_order);
  if (at == entries_.end() || at->first != name) return nullptr;
  return &at->second;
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
    const std::string* value = record.attributes.find(name);
    key.push_back(value ? std::optional<std::string>(*value) : std::nullopt);
  }
  return key;
}

void RecordIndexSet::insert(std::uint64_t index) {
  if (index >= present_.size()) present_.resize(index + 1, 0);
  if (present_[index] == 0) {
    present_[index] = 1;
    ++count_;
  }
}

}  // namespace cohort_matching
