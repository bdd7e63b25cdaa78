#pragma once
// Censoring of cohort persons by death or emigration, and the row of "cohort_censoring.csv".
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cohort_builder_censoring {

// None is a reason like the others: a person without censoring carries "None".
enum class CensorReason : std::uint8_t { Death, Emigration, None };

inline constexpr std::array<std::string_view, 3> kCensorReasonNames = {"Death", "Emigration", "None"};

constexpr std::span<const std::string_view> variant_names(CensorReason) noexcept { return kCensorReasonNames; }

struct CohortCensoringRow {
  std::string person_id;
  std::chrono::year_month_day index_date{};
  bool eligible_resident = false;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::chrono::year_month_day> emigration_date;
  std::optional<std::chrono::year_month_day> censor_date;  // the date of censor_reason
  CensorReason censor_reason = CensorReason::None;
  bool operator==(const CohortCensoringRow&) const = default;
};

}  // namespace cohort_builder_censoring
