/*
 * Stores the long panel as parallel columns, with texts replaced by keys from three interners. A
 * pushed row first tries the recently used keys and reaches the interner's hash lookup only when
 * those miss; appending another panel translates its keys into this panel's. Reading goes the
 * other way, from key to stored text. A key is a position in its own interner, so keys of two
 * panels cannot be compared directly.
 */
#include "cohort_builder_domain/component_panel.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace cohort_builder_domain {

std::uint32_t TextInterner::intern(std::string_view text) {
  if (auto it = keys_.find(text); it != keys_.end()) return it->second;
  // The size becomes the next key, so stopping here keeps npos from ever being handed out as a
  // real key.
  if (texts_.size() >= npos) {
    // Four thousand million distinct texts cannot be held anyway; stop as running out of memory would.
    std::fputs("text interner: too many distinct texts\n", stderr);
    std::abort();
  }
  const auto key = static_cast<std::uint32_t>(texts_.size());
  // The map's view must refer to the stored string, not to the caller's text, which may be gone
  // later. A deque leaves its elements in place when it grows at the end; a vector would move them
  // and break the views.
  const std::string& stored = texts_.emplace_back(text);
  keys_.emplace(std::string_view(stored), key);
  return key;
}

// Copying the map would leave its views pointing into the other object's strings, so it is
// rebuilt. Keys are positions and stay the same, which keeps the key columns and recent keys of a
// copied panel valid.
TextInterner::TextInterner(const TextInterner& other) : texts_(other.texts_) {
  keys_.reserve(texts_.size());
  for (std::uint32_t k = 0; k < texts_.size(); ++k) keys_.emplace(std::string_view(texts_[k]), k);
}

TextInterner& TextInterner::operator=(const TextInterner& other) {
  if (this != &other) *this = TextInterner(other);
  return *this;
}

std::uint32_t TextInterner::find(std::string_view text) const {
  auto it = keys_.find(text);
  return it == keys_.end() ? npos : it->second;
}

namespace {

// Component and metric vocabularies are a few dozen names; the 16-bit key is a guard, not a limit.
std::uint16_t small_key(TextInterner& interner, std::string_view text) {
  const std::uint32_t key = interner.intern(text);
  // Key 65535 still fits, so 65536 distinct names are accepted and the next one aborts rather than
  // wrapping to a key already in use.
  if (key > std::numeric_limits<std::uint16_t>::max()) {
    std::fputs("component panel: more than 65536 distinct component or metric names\n", stderr);
    std::abort();
  }
  return static_cast<std::uint16_t>(key);
}

}  // namespace

std::uint32_t ComponentPanel::key_through(LastKey& last, TextInterner& interner, std::string_view text, bool small) {
  // A repeated text, as in a run of rows for one person, costs one string comparison and no
  // hashing.
  if (last.key != TextInterner::npos && interner.text(last.key) == text) return last.key;
  if (small) {
    // "proxy_index" has length 11, first byte 112 and last byte 120: 77 + 336 + 120 = 533, and 533
    // % 64 gives slot 21. Empty text gets slot 0 directly, since front() and back() need at least
    // one character.
    const std::size_t shape = text.empty() ? 0
                                           : (text.size() * 7 + static_cast<unsigned char>(text.front()) * 3 +
                                              static_cast<unsigned char>(text.back())) %
                                                 last.by_shape.size();
    std::uint32_t& recent = last.by_shape[shape];
    // Names that share a slot merely replace each other; the text comparison keeps one from
    // receiving the other's key.
    if (recent == TextInterner::npos || interner.text(recent) != text) recent = small_key(interner, text);
    return last.key = recent;
  }
  return last.key = interner.intern(text);
}

void ComponentPanel::push(std::string_view person_id, std::int32_t year, std::string_view component,
                          std::string_view metric, double value) {
  person_.push_back(key_through(last_person_, persons_, person_id, false));
  year_.push_back(year);
  component_.push_back(static_cast<std::uint16_t>(key_through(last_component_, components_, component, true)));
  metric_.push_back(static_cast<std::uint16_t>(key_through(last_metric_, metrics_, metric, true)));
  value_.push_back(value);
}

void ComponentPanel::append(const ComponentPanel& other) {
  reserve(size() + other.size());
  // Translate the other panel's keys once per distinct text, not once per row.
  std::vector<std::uint32_t> person_map(other.persons_.size());
  // If the other panel's keys 0 and 1 are "A" and "B", and this panel holds 8 persons with "B" at
  // key 5, the map becomes {8, 5}.
  for (std::uint32_t k = 0; k < other.persons_.size(); ++k) person_map[k] = persons_.intern(other.persons_.text(k));
  std::vector<std::uint16_t> component_map(other.components_.size());
  for (std::uint32_t k = 0; k < other.components_.size(); ++k) {
    component_map[k] = small_key(components_, other.components_.text(k));
  }
  std::vector<std::uint16_t> metric_map(other.metrics_.size());
  for (std::uint32_t k = 0; k < other.metrics_.size(); ++k) metric_map[k] = small_key(metrics_, other.metrics_.text(k));
  for (std::size_t i = 0; i < other.size(); ++i) {
    person_.push_back(person_map[other.person_[i]]);
    year_.push_back(other.year_[i]);
    component_.push_back(component_map[other.component_[i]]);
    metric_.push_back(metric_map[other.metric_[i]]);
    value_.push_back(other.value_[i]);
  }
}

void ComponentPanel::reserve(std::size_t rows) {
  person_.reserve(rows);
  year_.reserve(rows);
  component_.reserve(rows);
  metric_.reserve(rows);
  value_.reserve(rows);
}

ComponentPanelRow ComponentPanel::row(std::size_t i) const {
  const ComponentPanelRowView v = (*this)[i];
  return ComponentPanelRow{std::string(v.person_id), v.year, std::string(v.component), std::string(v.metric), v.value};
}

bool ComponentPanel::operator==(const ComponentPanel& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    // Compares texts through the views, because keys depend on the order of first sight. Values
    // compare as doubles, so a NaN makes two panels unequal even when both hold it in the same
    // row.
    if (!((*this)[i] == other[i])) return false;
  }
  return true;
}

// Each row gets its own copies of the texts, so the result may outlive the panel but gives up the
// shared storage.
std::vector<ComponentPanelRow> component_panel_rows(const ComponentPanel& panel) {
  std::vector<ComponentPanelRow> rows;
  rows.reserve(panel.size());
  for (std::size_t i = 0; i < panel.size(); ++i) rows.push_back(panel.row(i));
  return rows;
}

ComponentPanel component_panel_from_rows(const std::vector<ComponentPanelRow>& rows) {
  ComponentPanel panel;
  panel.reserve(rows.size());
  for (const auto& r : rows) panel.push(r.person_id, r.year, r.component, r.metric, r.value);
  return panel;
}

}  // namespace cohort_builder_domain
