/*
 * Turns person-year rows into numeric vectors for a regression design. A first pass over the table
 * gathers the sorted category texts, the means that stand in for absent birth dates and the
 * interaction switches. That result then drives the column count, the column names and the values
 * of each row. These three walk the covariates and interaction blocks in the same order under the
 * same conditions, so a column added to one must be added to the others. Levels have to be
 * collected first, and the same levels must serve names and rows.
 */
#include "analysis_core/modeling/design.hpp"

#include <algorithm>
#include <unordered_set>

namespace analysis_core {

namespace {

// Must list the covariates in the order of the enum: collection stores levels by position in this
// array, while DesignLevels::of looks them up by enum value.
constexpr std::array<Covariate, kCovariateCount> kCovariates = {
    Covariate::Region,    Covariate::Severity,        Covariate::Diagnosis,  Covariate::Cohabitation,
    Covariate::Ethnicity, Covariate::ParentEducation, Covariate::ParentSocio};

constexpr std::string_view kUnknown = "unknown";

int year_of(const cohort_builder_domain::Date& d) { return static_cast<int>(d.year()); }

// Position of the row's level in the sorted list; the list's size for a text that is not a
// level (a row the levels were not collected from).
std::size_t level_index(const std::vector<std::string>& levels, std::string_view text) {
  // Binary search that relies on the byte-wise sort done in collect_design_levels. It finds the
  // first level not below the text, which may be a different one, hence the equality test that
  // follows.
  const auto it = std::lower_bound(levels.begin(), levels.end(), text,
                                   [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == levels.end() || std::string_view(*it) != text) return levels.size();
  return static_cast<std::size_t>(it - levels.begin());
}

// Dummy columns of a covariate: every level after the first (none below two levels).
std::size_t dummy_count(const std::vector<std::string>& levels) { return levels.size() < 2 ? 0 : levels.size() - 1; }

// With fewer than two levels there is no dummy to interact with, so the switch alone adds no
// columns. Names, count and row values all ask this function and so agree.
bool severity_interactions(const DesignLevels& l) {
  return l.include_exposed_severity_interactions && l.of(Covariate::Severity).size() >= 2;
}
bool diagnosis_interactions(const DesignLevels& l) {
  return l.include_exposed_diagnosis_interactions && l.of(Covariate::Diagnosis).size() >= 2;
}

std::size_t feature_count(const DesignLevels& l) {
  // Eight fixed columns come first. With three regions, two severities, one level in each other
  // covariate, and the age and severity interactions on, the count is 8 + 2 + 1 + 1 + 1 = 13.
  std::size_t p = 8;
  for (const auto& levels : l.levels) p += dummy_count(levels);
  if (l.include_exposed_age_interaction) ++p;
  if (severity_interactions(l)) p += dummy_count(l.of(Covariate::Severity));
  if (diagnosis_interactions(l)) p += dummy_count(l.of(Covariate::Diagnosis));
  return p;
}

}  // namespace

std::string_view covariate_prefix(Covariate c) noexcept {
  switch (c) {
    case Covariate::Region:
      return "region_";
    case Covariate::Severity:
      return "severity_";
    case Covariate::Diagnosis:
      return "diagnosis_";
    case Covariate::Cohabitation:
      return "cohabitation_";
    case Covariate::Ethnicity:
      return "ethnicity_";
    case Covariate::ParentEducation:
      return "parent_education_";
    case Covariate::ParentSocio:
      return "parent_socio_";
  }
  return {};
}

std::string_view covariate_text(const PersonYearCostRowView& view, Covariate c) noexcept {
  const AnalysisCohortRow& row = *view.person;
  const std::optional<std::string>* field = nullptr;
  switch (c) {
    case Covariate::Region:
      field = &row.region;
      break;
    case Covariate::Severity:
      field = &row.severity;
      break;
    case Covariate::Diagnosis:
      field = &row.diagnosis_group;
      break;
    case Covariate::Cohabitation:
      field = &row.cohabitation_group;
      break;
    case Covariate::Ethnicity:
      field = &row.ethnicity_group;
      break;
    case Covariate::ParentEducation:
      field = &row.parent_education_group;
      break;
    case Covariate::ParentSocio:
      field = &row.parent_socio_group;
      break;
  }
  // An absent value and a recorded text "unknown" end up in the same level. That level sorts among
  // the others and becomes the reference if it comes first.
  return field && *field ? std::string_view(**field) : kUnknown;
}

DesignLevels collect_design_levels(const ModelReadyCostTable& rows, const study_config::PipelineConfig& config) {
  // The sets hold views into the persons' rows, which avoids a string copy per row; the texts are
  // copied when the levels are assigned below.
  std::array<std::unordered_set<std::string_view>, kCovariateCount> seen;
  double birth_sum = 0.0, age_sum = 0.0;
  std::uint64_t dated = 0;
  for (const PersonYearCostRowView row : rows) {
    for (std::size_t c = 0; c < kCovariateCount; ++c) seen[c].insert(covariate_text(row, kCovariates[c]));
    // Rows without a birth date are left out of both means. The means run over person-years, so a
    // person with more rows weighs more.
    if (const auto& birth_date = row.person->birth_date) {
      const int birth = year_of(*birth_date);
      birth_sum += birth;
      // A difference of calendar years, whatever the month: born in 1998 with an index date in
      // 2010 gives 12. write_design_row computes age the same way, so the mean and the values are
      // comparable.
      age_sum += year_of(row.index_date()) - birth;
      ++dated;
    }
  }
  DesignLevels out;
  for (std::size_t c = 0; c < kCovariateCount; ++c) {
    out.levels[c].assign(seen[c].begin(), seen[c].end());
    std::sort(out.levels[c].begin(), out.levels[c].end());
  }
  // Without a single dated row the means keep their default of 0.0, and the division by zero is
  // avoided.
  if (dated > 0) {
    out.mean_birth_year = birth_sum / static_cast<double>(dated);
    out.mean_age_at_index = age_sum / static_cast<double>(dated);
  }
  const auto& i = config.models.interaction;
  out.include_exposed_age_interaction = i.include_exposed_age_interaction;
  out.include_exposed_severity_interactions = i.include_exposed_severity_interactions;
  out.include_exposed_diagnosis_interactions = i.include_exposed_diagnosis_interactions;
  return out;
}

std::vector<std::string> build_feature_names(const DesignLevels& l) {
  // The position of each name is the slot that write_design_row fills by number, 0 to 7.
  std::vector<std::string> names = {"intercept",          "exposed",      "sex_male",   "sex_other", "birth_year",
                                    "birth_year_missing", "age_at_index", "age_missing"};
  names.reserve(feature_count(l));
  for (Covariate c : kCovariates) {
    const auto& levels = l.of(c);
    for (std::size_t k = 1; k < levels.size(); ++k) names.push_back(std::string(covariate_prefix(c)) + levels[k]);
  }
  if (l.include_exposed_age_interaction) names.emplace_back("exposed_x_age");
  if (severity_interactions(l)) {
    const auto& levels = l.of(Covariate::Severity);
    for (std::size_t k = 1; k < levels.size(); ++k) names.push_back("exposed_x_severity_" + levels[k]);
  }
  if (diagnosis_interactions(l)) {
    const auto& levels = l.of(Covariate::Diagnosis);
    for (std::size_t k = 1; k < levels.size(); ++k) names.push_back("exposed_x_diagnosis_" + levels[k]);
  }
  return names;
}

void write_design_row(const DesignLevels& l, const PersonYearCostRowView& view, std::span<double> out) {
  const AnalysisCohortRow& row = *view.person;
  // The code below writes dummies and interactions just where they apply, so a buffer reused from
  // another row has to be cleared first.
  std::fill(out.begin(), out.end(), 0.0);
  const double exposed = row.exposed ? 1.0 : 0.0;
  const bool has_birth = row.birth_date.has_value();
  // A missing birth date is replaced by the mean birth year and mean age of the dated rows, and
  // the missing flags in slots 5 and 7 mark the row.
  const double birth_year = has_birth ? year_of(*row.birth_date) : l.mean_birth_year;
  const double age = has_birth ? year_of(view.index_date()) - year_of(*row.birth_date) : l.mean_age_at_index;
  out[0] = 1.0;
  out[1] = exposed;
  // Slots 2 and 3 together encode sex: code 1 gives 1 and 0, code 2 gives 0 and 0, and an absent
  // or other code gives 0 and 1.
  out[2] = row.sex && *row.sex == 1 ? 1.0 : 0.0;
  out[3] = !row.sex || (*row.sex != 1 && *row.sex != 2) ? 1.0 : 0.0;
  out[4] = birth_year;
  out[5] = has_birth ? 0.0 : 1.0;
  out[6] = age;
  out[7] = out[5];
  std::size_t at = 8;
  std::size_t severity_level = 0, diagnosis_level = 0;
  for (Covariate c : kCovariates) {
    const auto& levels = l.of(c);
    const std::size_t k = level_index(levels, covariate_text(view, c));
    if (c == Covariate::Severity) severity_level = k;
    if (c == Covariate::Diagnosis) diagnosis_level = k;
    // Level k goes to column k - 1 of its block. With sorted levels "a", "b", "c" and a block
    // starting at 8, "c" has k = 2 and sets slot 9. The reference level and a text that was not
    // collected both leave the block at zero.
    if (k >= 1 && k < levels.size()) out[at + k - 1] = 1.0;
    // Moves on by the block's full width even when no dummy was set; otherwise the later blocks
    // would shift.
    at += dummy_count(levels);
  }
  // Uses the age from above, including the substituted mean, and is zero for an unexposed row.
  if (l.include_exposed_age_interaction) out[at++] = age * exposed;
  if (severity_interactions(l)) {
    // Reuses the level found in the covariate loop, with the same offset as its dummy. The slot
    // receives the exposure itself, so unexposed rows stay at zero.
    if (severity_level >= 1 && severity_level < l.of(Covariate::Severity).size())
      out[at + severity_level - 1] = exposed;
    at += dummy_count(l.of(Covariate::Severity));
  }
  if (diagnosis_interactions(l)) {
    if (diagnosis_level >= 1 && diagnosis_level < l.of(Covariate::Diagnosis).size())
      out[at + diagnosis_level - 1] = exposed;
  }
}

std::vector<double> build_design_row(const DesignLevels& levels, const PersonYearCostRowView& row) {
  std::vector<double> out(feature_count(levels));
  write_design_row(levels, row, out);
  return out;
}

std::optional<std::string_view> cluster_value_for_record(const PersonYearCostRowView& view, std::string_view column) {
  const AnalysisCohortRow& row = *view.person;
  // The result is a view into the person's row, so it must not be used after the table is gone.
  auto optional_text = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (!v) return std::nullopt;
    return std::string_view(*v);
  };
  if (column == "group_id") return view.group_id();
  if (column == "index_person_id") return view.index_person_id();
  if (column == "person_id") return view.person_id();
  if (column == "family_id") return optional_text(row.family_id);
  if (column == "mother_id") return optional_text(row.mother_id);
  if (column == "father_id") return optional_text(row.father_id);
  return std::nullopt;
}

}  // namespace analysis_core
