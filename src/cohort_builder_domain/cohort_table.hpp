#pragma once
// The cohort step's records of one cohort person: its input (index date, exposure, baseline
// window) and its row of "cohort_table.csv".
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

// One person of the cohort step, made from a cohort-base row and the person's SCD result.
struct CohortInputRow {
  std::string person_id;  // as stored in the cohort base, not trimmed
  std::optional<std::string> diagnosis_group;
  std::chrono::year_month_day index_date{};
  std::optional<std::chrono::year_month_day> exposure_date;
  std::optional<std::chrono::year_month_day> baseline_start;
  std::optional<std::chrono::year_month_day> baseline_end;
  bool unexposed = false;
  std::optional<SeverityMarker> severity;
  bool operator==(const CohortInputRow&) const = default;
};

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
