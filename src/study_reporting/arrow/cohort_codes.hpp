#pragma once
// The dictionaries of the analysis cohort's text fields, for the analysis tables that repeat a
// person's cohort fields on many rows ("analysis_dataset.arrow", the wide tables): each text
// field gets one dictionary of the distinct values of the cohort rows, in order of first sight,
// and each cohort row its codes into them. A table row then copies 4-byte codes instead of
// spelling its texts out, and no text is hashed per table row. Build once per cohort and share
// between the tables written from it; the cohort rows must outlive the codes and stay unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "platform/columnar/columnar.hpp"

namespace study_reporting::arrow {

class CohortTextCodes {
 public:
  using Row = cohort_builder_domain::AnalysisCohortRow;
  using OptionalText = std::optional<std::string> Row::*;

  // The optional text fields, in column order; person_id (the one required text) comes first.
  static constexpr std::array<OptionalText, 19> kOptionalFields{
      &Row::diagnosis_group,    &Row::severity,
      &Row::municipality,       &Row::region,
      &Row::family_id,          &Row::mother_id,
      &Row::father_id,          &Row::cohabitation_group,
      &Row::ethnicity_group,    &Row::parent_education_group,
      &Row::parent_socio_group, &Row::gest_age_cat,
      &Row::birth_weight_cat,   &Row::parity_cat,
      &Row::multiple_birth,     &Row::maternal_age_birth_group,
      &Row::apgar_cat,          &Row::scd_first_chapter,
      &Row::censor_reason};
  static constexpr std::size_t kFields = 1 + kOptionalFields.size();

  // The slot of a text member of the cohort row: 0 for person_id, 1 + its place otherwise.
  template <auto Member>
  static consteval std::size_t slot() {
    if constexpr (std::is_same_v<decltype(Member), std::string Row::*>) {
      static_assert(Member == &Row::person_id);
      return 0;
    } else {
      for (std::size_t k = 0; k < kOptionalFields.size(); ++k)
        if (kOptionalFields[k] == Member) return k + 1;
      throw "not a text field of the analysis cohort";
    }
  }

  // Fields are coded side by side on the task pool; the result does not depend on the threads.
  explicit CohortTextCodes(std::span<const Row> cohort);

  std::span<const Row> cohort() const noexcept { return cohort_; }
  // The code of `row` (one of the cohort's rows) in field `slot`, or -1 for an absent value.
  std::int32_t code(const Row* row, std::size_t slot) const noexcept {
    return codes_[static_cast<std::size_t>(row - cohort_.data()) * kFields + slot];
  }
  // The dictionary of field `slot`: a plain Utf8 array without nulls.
  const std::shared_ptr<const platform::columnar::Array>& dictionary(std::size_t slot) const noexcept {
    return dictionaries_[slot];
  }

 private:
  std::span<const Row> cohort_;
  std::vector<std::int32_t> codes_;  // cohort rows x kFields
  std::array<std::shared_ptr<const platform::columnar::Array>, kFields> dictionaries_;
};

// A plain Utf8 array of the texts, in order: a dictionary of a column whose values are known.
std::shared_ptr<const platform::columnar::Array> text_dictionary(std::span<const std::string_view> texts);

}  // namespace study_reporting::arrow
