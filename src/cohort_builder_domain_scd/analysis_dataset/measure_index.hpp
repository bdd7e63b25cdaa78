#pragma once
// Dense numbers for the measures (component and metric pairs) of a component panel, so that
// per-measure sums are arrays indexed per row instead of maps keyed by two texts. Internal to
// the analysis dataset code.
#include <cstdint>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/component_panel.hpp"

namespace cohort_builder_domain_scd {

class MeasureIndex {
 public:
  // Every (component, metric) key pair of the panel's vocabularies gets a number; component and
  // metric vocabularies are a few dozen names each.
  explicit MeasureIndex(const cohort_builder_domain::ComponentPanel& panel)
      : panel_(&panel), metrics_(static_cast<std::uint32_t>(panel.metrics().size())) {}

  std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(panel_->components().size()) * metrics_; }
  std::uint32_t of_keys(std::uint16_t component, std::uint16_t metric) const noexcept {
    return std::uint32_t{component} * metrics_ + metric;
  }
  std::uint32_t of_row(std::size_t row) const noexcept {
    return of_keys(panel_->component_key(row), panel_->metric_key(row));
  }
  std::string_view component(std::uint32_t measure) const { return panel_->components().text(measure / metrics_); }
  std::string_view metric(std::uint32_t measure) const { return panel_->metrics().text(measure % metrics_); }

 private:
  const cohort_builder_domain::ComponentPanel* panel_;
  std::uint32_t metrics_;
};

// Per metric key of the panel: whether the metric is a cost metric.
std::vector<bool> cost_metric_keys(const cohort_builder_domain::ComponentPanel& panel);

}  // namespace cohort_builder_domain_scd
