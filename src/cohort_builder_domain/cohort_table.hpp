#pragma once
// The cohort step's record of one cohort person, written to "cohort_table.csv".
#include "cohort_builder_censoring/censoring.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cohort_builder_domain {

enum class SeverityMarker : std::uint8_t { High, Moderate, Low, Unknown };

inline constexpr std::array<std::string_view, 4> kSeverityMarkerNames = {"High", "Moderate", "Low", "Unknown"};

constexpr std::span<const std::string_view> variant_names(SeverityMarker) noexcept { return kSeverityMarkerNames; }

struct CohortTableRow {
  std::string person_id;
  std::optional<std::string> diagnosis_group;
  std::chrono::year_month_day index_date{};
  std::optional<std::chrono::year_month_day> exposure_date;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::chrono::year_month_day> emigration_date;
  std::optional<std::chrono::year_month_day> censor_date;
  bool unexposed = false;
  bool exposed = false;
  bool baseline_complete = false;
  bool eligible_resident = false;
  cohort_builder_censoring::CensorReason censor_reason = cohort_builder_censoring::CensorReason::None;
  SeverityMarker severity = SeverityMarker::Unknown;
  std::uint8_t baseline_years_observed = 0;
  bool operator==(const CohortTableRow&) const = default;
};

}  // namespace cohort_builder_domain
