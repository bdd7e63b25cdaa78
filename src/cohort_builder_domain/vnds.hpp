#pragma once
// The migration register's events as its reader returns them, the per-person summary and the
// unmapped event codes.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cohort_builder_domain {

// One VNDS row: an immigration or emigration event of a person.
struct VndsRecord {
  std::string person_id;
  std::optional<std::chrono::year_month_day> event_date;
  std::optional<std::string> event_code;
  std::optional<std::int32_t> country_code;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const VndsRecord&) const = default;
};

enum class MigrationEventType : std::uint8_t { Immigration, Emigration, Unknown };

inline constexpr std::array<std::string_view, 3> kMigrationEventTypeNames = {"Immigration", "Emigration", "Unknown"};

// Variant names in declaration order, for writing and reading by name.
constexpr std::span<const std::string_view> variant_names(MigrationEventType) noexcept {
  return kMigrationEventTypeNames;
}

// One row of "residence_periods.arrow": a span of days a cohort child lives in the country, from
// `resident_from` (absent: from birth) up to `resident_until` (excluded: the day it emigrated;
// absent: still living here). Only children with a classified, dated migration event have rows;
// a child without rows lives here throughout, one with rows only inside them.
struct ResidencePeriodRow {
  std::string person_id;
  std::optional<std::chrono::year_month_day> resident_from;
  std::optional<std::chrono::year_month_day> resident_until;
  bool operator==(const ResidencePeriodRow&) const = default;
};

// The row of "vnds_person_summary.csv".
struct VndsPersonSummary {
  std::string person_id;
  std::optional<std::chrono::year_month_day> last_event_date;
  MigrationEventType last_event_type = MigrationEventType::Unknown;
  std::optional<std::chrono::year_month_day> last_immigration;
  std::optional<std::chrono::year_month_day> last_emigration;
  bool ever_immigrated = false;
  bool ever_emigrated = false;
  bool operator==(const VndsPersonSummary&) const = default;
};

// The row of "vnds_unmapped_codes.csv": an event code and how often it was met.
struct VndsCodeCount {
  std::string code;
  std::uint64_t count = 0;
  bool operator==(const VndsCodeCount&) const = default;
};

}  // namespace cohort_builder_domain
