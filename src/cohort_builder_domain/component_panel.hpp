#pragma once
// The component panel: every cost source's yearly per-person measures in long form.
//
// At national scale the panel holds hundreds of millions of rows, so `ComponentPanel` keeps each
// row as small integer keys into interned texts (person, component, metric) plus the year and
// the value: 20 bytes a row instead of three owned strings. Rows stay in push order; equal texts
// get equal keys, so callers can group by key without comparing strings.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cohort_builder_domain/indexed_iterator.hpp"

namespace cohort_builder_domain {

// One measure of one person in one calendar year, with owned texts (small tables and tests).
struct ComponentPanelRow {
  std::string person_id;
  std::int32_t year = 0;
  std::string component;  // e.g. "proxy_primary_sector"
  std::string metric;     // e.g. "proxy_index"
  double value = 0.0;     // stored unchanged
  bool operator==(const ComponentPanelRow&) const = default;
};

// A row of a `ComponentPanel`, its texts viewed in the panel (valid while the panel lives).
struct ComponentPanelRowView {
  std::string_view person_id;
  std::int32_t year = 0;
  std::string_view component;
  std::string_view metric;
  double value = 0.0;
  bool operator==(const ComponentPanelRowView&) const = default;
};

// Texts stored once each, with a dense key per distinct text in order of first sight. Views of
// stored texts stay valid as more are added.
class TextInterner {
 public:
  TextInterner() = default;
  // A copy looks its texts up in its own storage, not in the original's.
  TextInterner(const TextInterner& other);
  TextInterner& operator=(const TextInterner& other);
  TextInterner(TextInterner&&) noexcept = default;
  TextInterner& operator=(TextInterner&&) noexcept = default;

  std::uint32_t intern(std::string_view text);
  // The key of `text`, or `npos` when it was never interned.
  std::uint32_t find(std::string_view text) const;
  std::string_view text(std::uint32_t key) const { return texts_[key]; }
  std::size_t size() const noexcept { return texts_.size(); }
  void reserve(std::size_t n) { keys_.reserve(n); }

  static constexpr std::uint32_t npos = 0xFFFFFFFFu;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint32_t, Hash, std::equal_to<>> keys_;
};

class ComponentPanel {
 public:
  // Appends one row; no sorting, merging or checks (a NaN or negative value is kept as is).
  void push(std::string_view person_id, std::int32_t year, std::string_view component, std::string_view metric,
            double value);
  // Appends every row of `other`, in its order.
  void append(const ComponentPanel& other);
  void reserve(std::size_t rows);

  std::size_t size() const noexcept { return year_.size(); }
  bool empty() const noexcept { return year_.empty(); }

  ComponentPanelRowView operator[](std::size_t i) const {
    return {persons_.text(person_[i]), year_[i], components_.text(component_[i]), metrics_.text(metric_[i]), value_[i]};
  }
  ComponentPanelRow row(std::size_t i) const;

  // The keys of row i: equal keys mean equal texts.
  std::uint32_t person_key(std::size_t i) const { return person_[i]; }
  std::uint32_t component_key(std::size_t i) const { return component_[i]; }
  std::uint32_t metric_key(std::size_t i) const { return metric_[i]; }
  std::int32_t year(std::size_t i) const { return year_[i]; }
  double value(std::size_t i) const { return value_[i]; }

  const TextInterner& persons() const noexcept { return persons_; }
  const TextInterner& components() const noexcept { return components_; }
  const TextInterner& metrics() const noexcept { return metrics_; }

  // Row-by-row equality of the texts and values (keys may differ).
  bool operator==(const ComponentPanel& other) const;

  using const_iterator = IndexedIterator<ComponentPanel, ComponentPanelRowView>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  // Recent keys of a field, so that most rows skip the interner's hashing: sources push the rows
  // of one person in runs, and cycle through a few component and metric names. `by_shape` holds
  // the last key seen per length and first and last byte of the text.
  struct LastKey {
    std::uint32_t key = TextInterner::npos;
    std::array<std::uint32_t, 64> by_shape = filled_npos();
    static constexpr std::array<std::uint32_t, 64> filled_npos() {
      std::array<std::uint32_t, 64> a{};
      a.fill(TextInterner::npos);
      return a;
    }
  };
  TextInterner persons_;
  TextInterner components_;
  TextInterner metrics_;
  LastKey last_person_;
  LastKey last_component_;
  LastKey last_metric_;
  // The key of `text` (at most 65535 with `small`), through `last` when it is the same text.
  static std::uint32_t key_through(LastKey& last, TextInterner& interner, std::string_view text, bool small);
  std::vector<std::uint32_t> person_;
  std::vector<std::int32_t> year_;
  std::vector<std::uint16_t> component_;
  std::vector<std::uint16_t> metric_;
  std::vector<double> value_;
};

// Appends one row (copies of the texts) at the end of the panel; no sorting, merging or checks.
inline void push_component_panel_row(std::vector<ComponentPanelRow>& panel, std::string_view person_id,
                                     std::int32_t year, std::string_view component, std::string_view metric,
                                     double value) {
  panel.push_back(ComponentPanelRow{std::string(person_id), year, std::string(component), std::string(metric), value});
}
inline void push_component_panel_row(ComponentPanel& panel, std::string_view person_id, std::int32_t year,
                                     std::string_view component, std::string_view metric, double value) {
  panel.push(person_id, year, component, metric, value);
}

// The panel's rows with owned texts, in order.
std::vector<ComponentPanelRow> component_panel_rows(const ComponentPanel& panel);
ComponentPanel component_panel_from_rows(const std::vector<ComponentPanelRow>& rows);

}  // namespace cohort_builder_domain
