#pragma once
// Results of the SCD classification per person, and the diagnoses behind it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cohort_builder_domain {

// One diagnosis record listed by the SCD step (also the row of "scd_diagnoses.arrow").
struct ScdDiagnosisRecord {
  std::string person_id;
  std::string diagnosis_code;
  std::optional<std::chrono::year_month_day> diagnosis_date;
  bool operator==(const ScdDiagnosisRecord&) const = default;
};

// The same record as views into rows that outlive it: the SCD step lists hundreds of millions of
// candidates and copies no text for them.
struct ScdDiagnosisView {
  std::string_view person_id;
  std::string_view diagnosis_code;
  std::optional<std::chrono::year_month_day> diagnosis_date;
  bool operator==(const ScdDiagnosisView&) const = default;
};

// One classified person. The category map is ordered, so everything derived from it (the JSON
// column) is the same from run to run.
struct ScdResultRow {
  std::string person_id;
  bool is_scd = false;
  std::optional<std::chrono::year_month_day> first_scd_date;
  std::optional<std::string> first_scd_chapter;
  std::map<std::string, bool> disease_categories;
  bool operator==(const ScdResultRow&) const = default;
};

}  // namespace cohort_builder_domain
