/*
 * Turns the compact, borrowed forms of the analysis data into owned rows and stores the wide cost
 * table. A view points at two cohort rows: the context row gives the group and index date, the
 * person row gives the rest of the cohort fields. The table keeps one entry per person-year plus
 * two flat arrays, cells and presence bits, that grow in step with the entries, so a row number
 * alone locates its data in all three.
 */
#include "cohort_builder_domain/analysis_rows.hpp"

namespace cohort_builder_domain {

namespace {

// The person's cohort fields that the long and the wide rows both carry.
template <class Row>
void copy_person_fields(const AnalysisCohortRow& r, Row& row) {
  // Both row types name these fields alike but share no base, hence the template. group_id,
  // index_person_id and index_date are left to the callers, because they come from the context
  // row, which can be a different person.
  row.person_id = r.person_id;
  row.exposure_date = r.exposure_date;
  row.exposed = r.exposed;
  row.unexposed = r.unexposed;
  row.diagnosis_group = r.diagnosis_group;
  row.severity = r.severity;
  row.baseline_start = r.baseline_start;
  row.baseline_end = r.baseline_end;
  row.sex = r.sex;
  row.birth_date = r.birth_date;
  row.municipality = r.municipality;
  row.region = r.region;
  row.family_id = r.family_id;
  row.mother_id = r.mother_id;
  row.father_id = r.father_id;
  row.cohabitation_group = r.cohabitation_group;
  row.ethnicity_group = r.ethnicity_group;
  row.parent_education_group = r.parent_education_group;
  row.parent_socio_group = r.parent_socio_group;
  row.scd_first_date = r.scd_first_date;
  row.scd_first_chapter = r.scd_first_chapter;
  row.scd_is_case = r.scd_is_case;
  row.censor_date = r.censor_date;
  row.censor_reason = r.censor_reason;
  row.death_date = r.death_date;
  row.emigration_date = r.emigration_date;
  row.is_resident_eligible = r.is_resident_eligible;
}

}  // namespace

AnalysisRow to_analysis_row(const AnalysisRowView& view) {
  // Both row pointers are dereferenced without a check, so a default-constructed view must not be
  // passed in.
  const AnalysisCohortRow& r = *view.person;
  AnalysisRow row;
  row.group_id = view.context->person_id;
  row.exposure_group = view.exposure_group;
  row.index_person_id = view.context->person_id;
  row.index_date = view.context->index_date;
  copy_person_fields(r, row);
  // The birth and pre-index utilisation fields exist only in the long row, so the shared copy
  // above cannot set them.
  row.gest_age_cat = r.gest_age_cat;
  row.birth_weight_cat = r.birth_weight_cat;
  row.parity_cat = r.parity_cat;
  row.multiple_birth = r.multiple_birth;
  row.maternal_age_birth = r.maternal_age_birth;
  row.maternal_age_birth_group = r.maternal_age_birth_group;
  row.apgar_cat = r.apgar_cat;
  row.preindex_util_total_numerator = r.preindex_util_total_numerator;
  row.preindex_hosp_days_numerator = r.preindex_hosp_days_numerator;
  row.baseline_observed_person_years = r.baseline_observed_person_years;
  row.preindex_util_total_rate = r.preindex_util_total_rate;
  row.preindex_hosp_days_rate = r.preindex_hosp_days_rate;
  row.truncated_lookback_flag = r.truncated_lookback_flag;
  row.component = view.component;
  row.metric = view.metric;
  row.year = view.year;
  row.value = view.value;
  return row;
}

// words_ is computed from the member, not from the moved-from parameter, which works because
// cost_columns_ is declared first. The division rounds up: 0 columns need 0 words, 64 need 1 and
// 65 need 2.
PersonYearCostTable::PersonYearCostTable(std::vector<std::string> cost_columns,
                                         std::span<const AnalysisCohortRow> cohort)
    : cost_columns_(std::move(cost_columns)), cohort_(cohort), words_((cost_columns_.size() + 63) / 64) {}

// With 70 columns a row has 2 presence words, so row 3 views cells 210 to 279 and words 6 and 7.
// The spans point into the vectors: a later push_row may reallocate them and leave the view
// dangling. The index is not checked.
PersonYearCostRowView PersonYearCostTable::operator[](std::size_t i) const {
  const Entry& e = entries_[i];
  const std::size_t columns = cost_columns_.size();
  return PersonYearCostRowView{&cohort_[e.context_row],
                               &cohort_[e.person_row],
                               exposure_group_text(e.exposed_group),
                               e.year,
                               std::span<const double>(cells_.data() + i * columns, columns),
                               std::span<const std::uint64_t>(present_.data() + i * words_, words_)};
}

PersonYearKey PersonYearCostTable::key(std::size_t i) const {
  const PersonYearCostRowView v = (*this)[i];
  return PersonYearKey{std::string(v.group_id()), std::string(v.exposure_group), std::string(v.index_person_id()),
                       std::string(v.person_id()), v.year};
}

PersonYearCostRow PersonYearCostTable::row(std::size_t i) const {
  const PersonYearCostRowView v = (*this)[i];
  const AnalysisCohortRow& r = *v.person;
  PersonYearCostRow row;
  row.group_id = v.group_id();
  row.exposure_group = v.exposure_group;
  row.index_person_id = v.index_person_id();
  row.year = v.year;
  row.index_date = v.index_date();
  copy_person_fields(r, row);
  for (std::size_t c = 0; c < cost_columns_.size(); ++c) {
    // The presence bit decides, not the amount, so a column whose values sum to 0 still gets an
    // entry, while one without values gets none.
    if (v.has_cost(c)) row.costs.emplace(cost_columns_[c], v.costs[c]);
  }
  return row;
}

// The three arrays must grow together, or the offsets in operator[] would no longer match the
// entries. add_cost writes to the last row only, so a person-year's values must all be added
// before the next row is pushed.
void PersonYearCostTable::push_row(std::uint32_t context_row, std::uint32_t person_row, bool exposed_group,
                                   std::int32_t year) {
  entries_.push_back(Entry{context_row, person_row, year, exposed_group});
  cells_.resize(cells_.size() + cost_columns_.size(), 0.0);
  present_.resize(present_.size() + words_, 0);
}

void PersonYearCostTable::reserve(std::size_t rows) {
  entries_.reserve(rows);
  cells_.reserve(rows * cost_columns_.size());
  present_.reserve(rows * words_);
}

}  // namespace cohort_builder_domain
