#pragma once
// The category rules of the baseline covariates: register values and cohort-base fields into
// the fixed labels that the analysis cohort carries and the analysis stage uses as levels. Pure
// functions; every label is a static text.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ingest_flow {

// Ordered: a smaller number is the better-placed group when two parents are combined.
enum class SocioGroup : std::uint8_t { WorkingStudying, TemporarilyOut, OutsideWorkforce, Retired, MissingOther };
inline constexpr std::array<std::string_view, 5> kSocioGroupLabels = {"working_studying", "temporarily_out",
                                                                      "outside_workforce", "retired", "missing_other"};
constexpr std::string_view label(SocioGroup g) noexcept { return kSocioGroupLabels[static_cast<std::size_t>(g)]; }

// Ordered from lowest to highest.
enum class EducationGroup : std::uint8_t { NoCompletedOrMissing, Short, Medium, Long };
inline constexpr std::array<std::string_view, 4> kEducationGroupLabels = {"no_completed_or_missing", "short", "medium",
                                                                          "long"};
constexpr std::string_view label(EducationGroup g) noexcept {
  return kEducationGroupLabels[static_cast<std::size_t>(g)];
}

// The AKM socio-economic status, trimmed and read as a whole signed 32-bit decimal number, by
// the status-code table; anything else is MissingOther.
SocioGroup socio_group_from_code(std::string_view status) noexcept;

// The UDDF education level (HFAUDD) and source: sources 9, 10 and 18 and unusable levels give
// NoCompletedOrMissing; a few four-digit codes are short; otherwise the first two digits decide.
EducationGroup education_group_from_uddf(std::optional<std::string_view> level,
                                         std::optional<std::string_view> source) noexcept;

// The better-placed of the parents' groups present; "missing_other" when neither is.
std::string_view parent_socio_group(std::optional<SocioGroup> mother, std::optional<SocioGroup> father) noexcept;

// The higher of the parents' groups present; "no_completed_or_missing" when neither is.
std::string_view parent_education_group(std::optional<EducationGroup> mother,
                                        std::optional<EducationGroup> father) noexcept;

// "cohabiting", "single" or "unknown": from the family type where it tells, else from the
// one-letter civil status.
std::string_view cohabitation_group(std::optional<std::int32_t> family_type,
                                    std::optional<std::string_view> civil_status) noexcept;

bool is_danish_origin(std::int32_t origin_country) noexcept;
bool is_western_origin(std::int32_t origin_country) noexcept;

// From the child's origin and immigrant type and the parents' origins: "danish" (the child and
// both parents of Danish origin), "mixed_background", the four immigrant and descendant groups,
// or "unknown".
std::string_view ethnicity_group(std::optional<std::int32_t> child_origin, std::optional<std::int32_t> ie_type,
                                 std::optional<std::int32_t> mother_origin,
                                 std::optional<std::int32_t> father_origin) noexcept;

// The birth-register values of one child and year.
struct MfrBirthSummary {
  std::optional<std::int32_t> parity;
  std::optional<std::int32_t> births_count;
  std::optional<std::int32_t> multiple_birth_number;
  std::optional<std::int32_t> multiple_birth_flag;
  std::optional<std::int32_t> gestational_age_days;
  std::optional<std::int32_t> birth_weight_grams;
  std::optional<std::int32_t> apgar_score_5min;
  std::optional<std::int32_t> maternal_age;
  bool operator==(const MfrBirthSummary&) const = default;
};

// One cohort person's covariates, named as the analysis cohort's columns; the labels are static
// texts. The birth values are absent when the person has no birth summary or it lacks what the
// value's rule needs.
struct BaselineCovariates {
  std::string_view cohabitation_group;
  std::string_view ethnicity_group;
  std::string_view parent_education_group;
  std::string_view parent_socio_group;
  std::optional<std::string_view> gest_age_cat;
  std::optional<std::string_view> birth_weight_cat;
  std::optional<std::string_view> parity_cat;
  std::optional<std::string_view> multiple_birth;
  std::optional<std::int32_t> maternal_age_birth;
  std::optional<std::string_view> maternal_age_birth_group;
  std::optional<std::string_view> apgar_cat;
  bool operator==(const BaselineCovariates&) const = default;
};

// The band of a mother's age at the birth: "lt20", "20_24", ..., "35_39", "40_plus".
std::string_view maternal_age_band(std::int32_t age) noexcept;

// Sets the seven birth values of `covariates` from the summary.
void set_birth_covariates(const MfrBirthSummary& summary, BaselineCovariates& covariates) noexcept;

}  // namespace ingest_flow
