#pragma once
// Rows of the analysis cohort, of the long analysis dataset and of its wide per-person-year form.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/indexed_iterator.hpp"

namespace cohort_builder_domain {

using Date = std::chrono::year_month_day;

// One member of the analysis cohort: the 41 columns of "cohort_analysis.arrow", in order.
struct AnalysisCohortRow {
  std::string person_id;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;  // "High", "Moderate", "Low" or "Unknown"
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<std::string> gest_age_cat;
  std::optional<std::string> birth_weight_cat;
  std::optional<std::string> parity_cat;
  std::optional<std::string> multiple_birth;
  std::optional<std::int32_t> maternal_age_birth;
  std::optional<std::string> maternal_age_birth_group;
  std::optional<std::string> apgar_cat;
  std::optional<double> preindex_util_total_numerator;
  std::optional<double> preindex_hosp_days_numerator;
  std::optional<double> baseline_observed_person_years;
  std::optional<double> preindex_util_total_rate;
  std::optional<double> preindex_hosp_days_rate;
  std::optional<bool> truncated_lookback_flag;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;  // "Death", "Emigration" or "None"
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  bool operator==(const AnalysisCohortRow&) const = default;
};

// One yearly measure of one person in one matched group, with the person's cohort fields: the
// 48 columns of "analysis_dataset.arrow", in order.
struct AnalysisRow {
  std::string group_id;
  std::string exposure_group;  // "exposed" or "unexposed"
  std::string index_person_id;
  std::string person_id;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<std::string> gest_age_cat;
  std::optional<std::string> birth_weight_cat;
  std::optional<std::string> parity_cat;
  std::optional<std::string> multiple_birth;
  std::optional<std::int32_t> maternal_age_birth;
  std::optional<std::string> maternal_age_birth_group;
  std::optional<std::string> apgar_cat;
  std::optional<double> preindex_util_total_numerator;
  std::optional<double> preindex_hosp_days_numerator;
  std::optional<double> baseline_observed_person_years;
  std::optional<double> preindex_util_total_rate;
  std::optional<double> preindex_hosp_days_rate;
  std::optional<bool> truncated_lookback_flag;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  std::string component;
  std::string metric;
  std::int32_t year = 0;
  double value = 0.0;
  bool operator==(const AnalysisRow&) const = default;
};

// The key of one wide row.
struct PersonYearKey {
  std::string group_id;
  std::string exposure_group;
  std::string index_person_id;
  std::string person_id;
  std::int32_t year = 0;
  auto operator<=>(const PersonYearKey&) const = default;
};

// One person-year of the analysis dataset in wide form: the person fields of its first analysis
// row, and per cost column ("{component}_{metric}") the sum of its values. The cost map is
// ordered, so sums taken over it come out the same from run to run.
struct PersonYearCostRow {
  std::string group_id;
  std::string exposure_group;
  std::string index_person_id;
  std::string person_id;
  std::int32_t year = 0;
  Date index_date{};
  std::optional<Date> exposure_date;
  bool exposed = false;
  bool unexposed = false;
  std::optional<std::string> diagnosis_group;
  std::optional<std::string> severity;
  std::optional<Date> baseline_start;
  std::optional<Date> baseline_end;
  std::optional<std::int32_t> sex;
  std::optional<Date> birth_date;
  std::optional<std::string> municipality;
  std::optional<std::string> region;
  std::optional<std::string> family_id;
  std::optional<std::string> mother_id;
  std::optional<std::string> father_id;
  std::optional<std::string> cohabitation_group;
  std::optional<std::string> ethnicity_group;
  std::optional<std::string> parent_education_group;
  std::optional<std::string> parent_socio_group;
  std::optional<Date> scd_first_date;
  std::optional<std::string> scd_first_chapter;
  std::optional<bool> scd_is_case;
  std::optional<Date> censor_date;
  std::optional<std::string> censor_reason;
  std::optional<Date> death_date;
  std::optional<Date> emigration_date;
  std::optional<bool> is_resident_eligible;
  std::map<std::string, double> costs;
  bool operator==(const PersonYearCostRow&) const = default;
};

// The texts of the two exposure groups.
inline constexpr std::string_view kExposedGroup = "exposed";
inline constexpr std::string_view kUnexposedGroup = "unexposed";
constexpr std::string_view exposure_group_text(bool exposed) noexcept {
  return exposed ? kExposedGroup : kUnexposedGroup;
}

// One long analysis row seen in place, without copies: its cohort fields come from two cohort
// rows and its measure from the component panel. At national scale the analysis dataset has one
// row per panel row (hundreds of millions), so it is handed around in this form; `AnalysisRow`
// is the owned form of the same row.
struct AnalysisRowView {
  // The cohort row that makes the row's group: group_id and index_person_id are its person_id,
  // index_date is its index_date.
  const AnalysisCohortRow* context = nullptr;
  // The person's cohort row: person_id and every other cohort field.
  const AnalysisCohortRow* person = nullptr;
  std::string_view exposure_group;
  std::string_view component;
  std::string_view metric;
  std::int32_t year = 0;
  double value = 0.0;
};

// The owned copy of a viewed row.
AnalysisRow to_analysis_row(const AnalysisRowView& view);

// One person-year of a `PersonYearCostTable` seen in place: fields 1 to 32 come from two cohort
// rows as for `AnalysisRowView`, the costs from the table's cells.
struct PersonYearCostRowView {
  const AnalysisCohortRow* context = nullptr;
  const AnalysisCohortRow* person = nullptr;
  std::string_view exposure_group;
  std::int32_t year = 0;
  // One cell per cost column of the table, in column order: the sum of the person-year's values
  // under that column, 0 where it has none.
  std::span<const double> costs;
  // Bit c (word c / 64) is set when the person-year has a value under column c.
  std::span<const std::uint64_t> present;

  bool has_cost(std::size_t column) const noexcept { return (present[column / 64] >> (column % 64)) & 1u; }
  std::string_view group_id() const noexcept { return context->person_id; }
  std::string_view index_person_id() const noexcept { return context->person_id; }
  std::string_view person_id() const noexcept { return person->person_id; }
  Date index_date() const noexcept { return context->index_date; }
};

// The wide form of the analysis dataset: every cost column that occurs, each once, in byte order,
// and one row per person-year in key order (group_id, exposure_group, index_person_id, person_id,
// year). Rows are held as two cohort-row positions, the year and one dense line of cells, so a
// national table of tens of millions of person-years takes tens of bytes a row, not a copy of
// the cohort fields. The table views the cohort rows it was built over: they must outlive it and
// stay unchanged.
class PersonYearCostTable {
 public:
  PersonYearCostTable() = default;
  PersonYearCostTable(std::vector<std::string> cost_columns, std::span<const AnalysisCohortRow> cohort);

  const std::vector<std::string>& cost_columns() const noexcept { return cost_columns_; }
  std::span<const AnalysisCohortRow> cohort() const noexcept { return cohort_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  PersonYearCostRowView operator[](std::size_t i) const;
  PersonYearKey key(std::size_t i) const;
  // The owned row, its cost map holding the columns the person-year has a value under.
  PersonYearCostRow row(std::size_t i) const;

  // Appends a person-year without cells; rows go in in key order. `context_row` and `person_row`
  // are positions in the cohort rows.
  void push_row(std::uint32_t context_row, std::uint32_t person_row, bool exposed_group, std::int32_t year);
  // Adds a value to a cell of the last row (a new cell starts at 0).
  void add_cost(std::size_t column, double value) noexcept {
    const std::size_t row = entries_.size() - 1;
    cells_[row * cost_columns_.size() + column] += value;
    present_[row * words_ + column / 64] |= std::uint64_t{1} << (column % 64);
  }
  void reserve(std::size_t rows);

  using const_iterator = IndexedIterator<PersonYearCostTable, PersonYearCostRowView>;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  struct Entry {
    std::uint32_t context_row = 0;
    std::uint32_t person_row = 0;
    std::int32_t year = 0;
    bool exposed_group = false;
  };
  std::vector<std::string> cost_columns_;
  std::span<const AnalysisCohortRow> cohort_;
  std::size_t words_ = 0;  // presence words per row
  std::vector<Entry> entries_;
  std::vector<double> cells_;           // size() x cost_columns().size()
  std::vector<std::uint64_t> present_;  // size() x words_
};

// The table the model fitting reads: the person-years of the cost metrics.
using ModelReadyCostTable = PersonYearCostTable;

}  // namespace cohort_builder_domain
