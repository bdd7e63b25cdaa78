#pragma once
// Cohort rows for the policy tests.
#include "cohort_builder_domain/analysis_rows.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace varnak_policy::testing {

using Row = cohort_builder_domain::AnalysisCohortRow;

inline std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// A child of sex 1 in municipality 101 of region 1084, its own family, never exposed.
inline Row child(std::string id, std::chrono::year_month_day birth, std::string municipality = "101",
                 std::string region = "1084") {
  Row r;
  r.person_id = std::move(id);
  r.sex = 1;
  r.birth_date = birth;
  r.index_date = birth;
  r.municipality = std::move(municipality);
  r.region = std::move(region);
  r.family_id = "fam-" + r.person_id;
  r.unexposed = true;
  r.scd_is_case = false;
  return r;
}

// The same child, exposed with a first SCD date.
inline Row exposed(Row r, std::chrono::year_month_day scd) {
  r.scd_first_date = scd;
  r.exposure_date = scd;
  r.exposed = true;
  r.unexposed = false;
  r.scd_is_case = true;
  r.index_date = scd;
  return r;
}

}  // namespace varnak_policy::testing
