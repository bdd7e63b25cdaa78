#pragma once
// The component panel: every cost source's yearly per-person measures in long form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_domain {

// One measure of one person in one calendar year.
struct ComponentPanelRow {
  std::string person_id;
  std::int32_t year = 0;
  std::string component;  // e.g. "proxy_primary_sector"
  std::string metric;     // e.g. "proxy_index"
  double value = 0.0;     // stored unchanged
  bool operator==(const ComponentPanelRow&) const = default;
};

// Appends one row (copies of the texts) at the end of the panel; no sorting, merging or checks.
inline void push_component_panel_row(std::vector<ComponentPanelRow>& panel, std::string_view person_id,
                                     std::int32_t year, std::string_view component, std::string_view metric,
                                     double value) {
  panel.push_back(ComponentPanelRow{std::string(person_id), year, std::string(component), std::string(metric), value});
}

}  // namespace cohort_builder_domain
