#pragma once
// Records of the death registers as their readers return them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cohort_builder_domain {

// One DOD row; also the row of "dod_deaths.csv".
struct DodRecord {
  std::string person_id;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::int32_t> age_at_death;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodRecord&) const = default;
};

// One DODSAARS row; also the row of "dodsaars_causes.csv".
struct DodsaarsRecord {
  std::string person_id;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::string> cause_primary;
  std::optional<std::string> cause_secondary_1;
  std::optional<std::string> cause_secondary_2;
  std::optional<std::string> cause_secondary_3;
  std::optional<std::string> cause_manner;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodsaarsRecord&) const = default;
};

// One DODSAASG row. other_causes holds the values present in C_DOD_21 to C_DOD_28, in order.
struct DodsaasgRecord {
  std::string person_id;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::chrono::year_month_day> status_date;
  std::optional<std::string> underlying_cause;
  std::optional<std::string> chain_1a;
  std::optional<std::string> chain_1b;
  std::optional<std::string> chain_1c;
  std::optional<std::string> chain_1d;
  std::vector<std::string> other_causes;
  std::optional<std::string> municipality;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodsaasgRecord&) const = default;
};

}  // namespace cohort_builder_domain
