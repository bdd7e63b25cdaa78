/*
 * Holds the catalogue of variables that Table 1 can show and turns cohort rows into the columns
 * that study_table1 summarises. A name is looked up in the catalogue, whose entry says which kinds
 * of column it allows and where a row's value comes from. Columns keep one entry per row, in row
 * order, with gaps marked as missing, so group labels built from the same rows line up with them.
 * An unknown name is an error, while a known variable without any value gives an empty optional
 * and is skipped by the callers. The balance measures and the lookups by group at the end build on
 * the same columns and summaries.
 */
#include "pipeline_runner/analysis/table1_variables.hpp"

#include "ingest_flow/baseline_covariates_rules.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace pipeline_runner::analysis {

namespace {

using study_table1::Table1Options;

// Says how a variable is read from a row. A new source needs a case in presence_of and has_source,
// and in numeric_value or table1_categorical_column as well; those last two have a default branch
// that quietly treats an unhandled source as missing.
enum class Source : std::uint8_t {
  AgeYears,
  AgeMonths,
  BirthYear,
  IndexYear,
  Sex,
  MaternalAge,
  MaternalAgeBand,  // the band of the mother's age, as the cohort step derives it
  Text,
  Double,
  TruncatedLookback,
  ResidentEligible,
};

using TextField = std::optional<std::string> AnalysisCohortRow::*;
using DoubleField = std::optional<double> AnalysisCohortRow::*;

// One catalogue entry. The two flags decide in which list of the settings the name is accepted.
struct Variable {
  std::string_view name;
  bool continuous;
  bool categorical;
  std::string_view label;  // empty: the name is the label
  std::string_view domain;
  Source source;
  // Must be set when the source is Text, since it is dereferenced without a check; it stays null
  // for the others.
  TextField text = nullptr;
  // The same rule holds for the source Double. Entries that set it must pass nullptr for the text
  // member before it, as the members are filled by position.
  DoubleField number = nullptr;
};

// The domain names are written to the manuscript table and also compared by table1_domain_order,
// which gives them their rank.
constexpr std::string_view kTiming = "cohort_composition_and_index_timing";
constexpr std::string_view kGeography = "geography_at_index";
constexpr std::string_view kPerinatal = "perinatal_and_early_life";
constexpr std::string_view kFamily = "family_socioeconomic_baseline";
constexpr std::string_view kMorbidity = "child_baseline_morbidity_and_utilization";
constexpr std::string_view kOther = "other";

using R = AnalysisCohortRow;
// The one list of valid names: lookups, error checks and the pairs of same-children variables all
// read it. index_year is the only entry allowed as both continuous and categorical. Names must be
// unique, because a lookup stops at the first match.
const std::array kCatalogue = {
    Variable{"age_at_index_years", true, false, "Age at index (years)", kTiming, Source::AgeYears},
    Variable{"age_at_index_months", true, false, "Age at index (months)", kTiming, Source::AgeMonths},
    Variable{"birth_year", true, false, "", kOther, Source::BirthYear},
    Variable{"index_year", true, true, "Index year", kTiming, Source::IndexYear},
    Variable{"sex", false, true, "Sex", kTiming, Source::Sex},
    Variable{"maternal_age_birth", true, false, "Maternal age at birth", kPerinatal, Source::MaternalAge},
    Variable{"maternal_age_birth_group", false, true, "Maternal age at birth group", kPerinatal,
             Source::MaternalAgeBand},
    Variable{"gest_age_cat", false, true, "Gestational age category", kPerinatal, Source::Text, &R::gest_age_cat},
    Variable{"birth_weight_cat", false, true, "Birth weight category", kPerinatal, Source::Text, &R::birth_weight_cat},
    Variable{"parity_cat", false, true, "Parity category", kPerinatal, Source::Text, &R::parity_cat},
    Variable{"multiple_birth", false, true, "Multiple birth", kPerinatal, Source::Text, &R::multiple_birth},
    Variable{"apgar_cat", false, true, "Apgar category", kPerinatal, Source::Text, &R::apgar_cat},
    Variable{"municipality", false, true, "Municipality", kGeography, Source::Text, &R::municipality},
    Variable{"region", false, true, "Region", kGeography, Source::Text, &R::region},
    Variable{"cohabitation_group", false, true, "Family cohabitation group", kFamily, Source::Text,
             &R::cohabitation_group},
    Variable{"parent_education_group", false, true, "Parental education group", kFamily, Source::Text,
             &R::parent_education_group},
    Variable{"parent_socio_group", false, true, "Parental socioeconomic group", kFamily, Source::Text,
             &R::parent_socio_group},
    Variable{"preindex_util_total_rate", true, false, "Pre-index total utilization rate", kMorbidity, Source::Double,
             nullptr, &R::preindex_util_total_rate},
    Variable{"preindex_hosp_days_rate", true, false, "Pre-index hospital days rate", kMorbidity, Source::Double,
             nullptr, &R::preindex_hosp_days_rate},
    Variable{"preindex_util_total_numerator", true, false, "Pre-index utilization numerator", kMorbidity,
             Source::Double, nullptr, &R::preindex_util_total_numerator},
    Variable{"preindex_hosp_days_numerator", true, false, "Pre-index hospital days numerator", kMorbidity,
             Source::Double, nullptr, &R::preindex_hosp_days_numerator},
    Variable{"baseline_observed_person_years", true, false, "Observed baseline person-years", kMorbidity,
             Source::Double, nullptr, &R::baseline_observed_person_years},
    Variable{"truncated_lookback_flag", false, true, "Truncated lookback flag", kMorbidity, Source::TruncatedLookback},
    Variable{"diagnosis_group", false, true, "Diagnosis group", kOther, Source::Text, &R::diagnosis_group},
    Variable{"severity", false, true, "Severity", kOther, Source::Text, &R::severity},
    Variable{"ethnicity_group", false, true, "Ethnicity group", kOther, Source::Text, &R::ethnicity_group},
    Variable{"resident_eligible", false, true, "Resident eligible", kOther, Source::ResidentEligible},
};

// What decides whether a child has a value of the variable: the cohort row's field it is taken
// from (variables taken from one field have values for the same children). None for the index
// year, which every child has.
std::optional<std::string> presence_of(const Variable& v) {
  // The returned text is only a key for comparison. Both ages and the birth year give
  // "birth_date", so they count as known for the same children; it must agree with the field that
  // has_source tests.
  switch (v.source) {
    case Source::AgeYears:
    case Source::AgeMonths:
    case Source::BirthYear:
      return "birth_date";
    case Source::IndexYear:
      return std::nullopt;
    case Source::Sex:
      return "sex";
    case Source::MaternalAge:
    case Source::MaternalAgeBand:
      return "maternal_age_birth";
    case Source::Text:
    case Source::Double:
      // Works because each text or number entry is named after the field it points to. An entry
      // with a different name for a shared field would need its own case.
      return std::string(v.name);
    case Source::TruncatedLookback:
      return "truncated_lookback_flag";
    case Source::ResidentEligible:
      return "is_resident_eligible";
  }
  return std::nullopt;
}

// The pointer refers to the constant catalogue and stays valid for the whole run. Null means that
// the name is unknown.
const Variable* find_variable(std::string_view name) {
  for (const auto& v : kCatalogue) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Days since 1970-01-01, so that subtracting two of them gives the calendar days between the
// dates.
std::int32_t day_number(Date d) noexcept { return std::chrono::sys_days(d).time_since_epoch().count(); }

// Tells whether a row can give a value. Ages need only the birth date, because the index date
// comes from the row reference and is there for every row.
bool has_source(const Variable& v, const AnalysisCohortRow& r) {
  switch (v.source) {
    case Source::AgeYears:
    case Source::AgeMonths:
    case Source::BirthYear:
      return r.birth_date.has_value();
    case Source::IndexYear:
      return true;
    case Source::Sex:
      return r.sex.has_value();
    case Source::MaternalAge:
    case Source::MaternalAgeBand:
      return r.maternal_age_birth.has_value();
    case Source::Text:
      return (r.*v.text).has_value();
    case Source::Double:
      return (r.*v.number).has_value();
    case Source::TruncatedLookback:
      return r.truncated_lookback_flag.has_value();
    case Source::ResidentEligible:
      return r.is_resident_eligible.has_value();
  }
  return false;
}

// Takes the reference and not just the row, since the index date and with it the ages belong to
// the reference.
std::optional<double> numeric_value(const Variable& v, const CohortRowRef& ref) {
  const AnalysisCohortRow& r = *ref.row;
  switch (v.source) {
    case Source::AgeYears:
    case Source::AgeMonths: {
      if (!r.birth_date) return std::nullopt;
      // The age is fractional and not cut to whole years or months: 731 days give about 2.001
      // years or 24.016 months, 30.4375 being a twelfth of 365.25. An index date before birth
      // would give a negative age.
      const double days = static_cast<double>(day_number(ref.index_date) - day_number(*r.birth_date));
      return v.source == Source::AgeYears ? days / 365.25 : days / 30.4375;
    }
    case Source::BirthYear:
      if (!r.birth_date) return std::nullopt;
      return static_cast<double>(int(r.birth_date->year()));
    case Source::IndexYear:
      return static_cast<double>(int(ref.index_date.year()));
    case Source::MaternalAge:
      if (!r.maternal_age_birth) return std::nullopt;
      return static_cast<double>(*r.maternal_age_birth);
    case Source::Double:
      return r.*v.number;
    // Sources such as Sex have categories but no number. table1_continuous_column rejects their
    // names beforehand.
    default:
      return std::nullopt;
  }
}

// Names the settings list that the column kind belongs to. The column functions use it for names
// fixed in the code too, so the key does not prove that the name came from the configuration.
RegisterLoadError unknown_column(bool continuous, std::string_view name) {
  return continuous ? RegisterLoadError::invalid_config("analysis.table1.continuous_columns",
                                                        fmt::format("unknown Table 1 continuous column '{}'", name))
                    : RegisterLoadError::invalid_config("analysis.table1.categorical_columns",
                                                        fmt::format("unknown Table 1 categorical column '{}'", name));
}

// Interns category texts: texts of the rows are keyed by view (the rows outlive the column),
// computed ones by their number.
struct Levels {
  // Bound by reference, so the column must not be moved or destroyed until the last code has been
  // added.
  CategoricalColumn& column;
  std::unordered_map<std::string_view, std::uint32_t> by_text;
  // The key leaves out the prefix, so one column must use the same prefix throughout; otherwise
  // the same number with another prefix would get the first one's level.
  std::unordered_map<std::int64_t, std::uint32_t> by_number;

  // A code is the position of its text in the levels. Codes therefore follow first appearance in
  // the rows, not alphabetical order.
  std::uint32_t add(std::string text) {
    column.levels.push_back(std::move(text));
    return static_cast<std::uint32_t>(column.levels.size() - 1);
  }
  std::uint32_t text(std::string_view t) {
    auto it = by_text.find(t);
    if (it != by_text.end()) return it->second;
    const std::uint32_t code = add(std::string(t));
    by_text.emplace(t, code);
    return code;
  }
  // The number 1 with the prefix "sex_" becomes the level "sex_1", and the year 2015 with an empty
  // prefix becomes "2015". The text is formatted only the first time a number is seen.
  std::uint32_t number(std::int64_t n, std::string_view prefix) {
    auto it = by_number.find(n);
    if (it != by_number.end()) return it->second;
    const std::uint32_t code = add(fmt::format("{}{}", prefix, n));
    by_number.emplace(n, code);
    return code;
  }
};

}  // namespace

// Gives each pair once, in catalogue order. The two ages and the birth year form three pairs, and
// the maternal age with its band forms a fourth.
std::vector<std::pair<std::string_view, std::string_view>> table1_variables_of_same_children() {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    const auto presence = presence_of(kCatalogue[i]);
    // The index year has no presence key. Without this check, two such entries would compare as
    // equal, since empty optionals are equal.
    if (!presence) continue;
    for (std::size_t j = i + 1; j < kCatalogue.size(); ++j) {
      if (presence_of(kCatalogue[j]) == presence) out.emplace_back(kCatalogue[i].name, kCatalogue[j].name);
    }
  }
  return out;
}

// An unknown name, or one with an empty label such as birth_year, is returned unchanged, so there
// is always something to print.
std::string table1_variable_label(std::string_view name) {
  const Variable* v = find_variable(name);
  return std::string(v && !v->label.empty() ? v->label : name);
}

std::string_view table1_variable_domain(std::string_view name) {
  const Variable* v = find_variable(name);
  return v ? v->domain : kOther;
}

// Lower numbers come first; 99 puts "other" and any unknown domain behind the five named ones.
std::uint64_t table1_domain_order(std::string_view domain) {
  if (domain == kTiming) return 1;
  if (domain == kGeography) return 2;
  if (domain == kPerinatal) return 3;
  if (domain == kFamily) return 4;
  if (domain == kMorbidity) return 5;
  return 99;
}

std::vector<std::string_view> table1_group_labels(std::span<const CohortRowRef> rows) {
  static constexpr std::string_view kTreated = "treated", kControl = "control";
  std::vector<std::string_view> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.exposed ? kTreated : kControl);
  return out;
}

// Has three outcomes: an error for a name that is not a continuous variable, an empty optional
// when no row has a value, and otherwise a column with one entry per row.
Loaded<std::optional<ContinuousColumn>> table1_continuous_column(std::span<const CohortRowRef> rows,
                                                                 std::string_view name) {
  const Variable* v = find_variable(name);
  if (v == nullptr || !v->continuous) return std::unexpected(unknown_column(true, name));
  // The index year needs no search through the rows, as each one has it. For this variable alone,
  // an empty span gives a column with no values and not an empty optional.
  bool present = v->source == Source::IndexYear;
  for (std::size_t i = 0; i < rows.size() && !present; ++i) present = has_source(*v, *rows[i].row);
  if (!present) return std::optional<ContinuousColumn>{};
  ContinuousColumn c;
  c.name = std::string(name);
  c.values.reserve(rows.size());
  // Rows without a value are stored as gaps and not dropped; dropping them would shift later
  // values against the group labels.
  for (const auto& r : rows) c.values.push_back(numeric_value(*v, r));
  return std::optional<ContinuousColumn>(std::move(c));
}

// Mirrors the continuous function, but stores a code per row and each distinct text once in the
// levels.
Loaded<std::optional<CategoricalColumn>> table1_categorical_column(std::span<const CohortRowRef> rows,
                                                                   std::string_view name) {
  const Variable* v = find_variable(name);
  if (v == nullptr || !v->categorical) return std::unexpected(unknown_column(false, name));
  bool present = v->source == Source::IndexYear;
  for (std::size_t i = 0; i < rows.size() && !present; ++i) present = has_source(*v, *rows[i].row);
  if (!present) return std::optional<CategoricalColumn>{};
  CategoricalColumn c;
  c.name = std::string(name);
  c.codes.reserve(rows.size());
  Levels levels{c, {}, {}};
  constexpr std::uint32_t kMissing = CategoricalColumn::kMissing;
  for (const auto& ref : rows) {
    const AnalysisCohortRow& r = *ref.row;
    // Each row starts as missing, and a case replaces the code only when the field is set. The
    // push after the switch runs either way, which keeps codes and rows aligned.
    std::uint32_t code = kMissing;
    switch (v->source) {
      case Source::IndexYear:
        code = levels.number(int(ref.index_date.year()), "");
        break;
      case Source::Sex:
        if (r.sex) code = levels.number(*r.sex, "sex_");
        break;
      case Source::MaternalAgeBand:
        if (r.maternal_age_birth) code = levels.text(ingest_flow::maternal_age_band(*r.maternal_age_birth));
        break;
      case Source::Text:
        if (const auto& t = r.*v->text) code = levels.text(*t);
        break;
      case Source::TruncatedLookback:
        if (r.truncated_lookback_flag) code = levels.text(*r.truncated_lookback_flag ? "yes" : "no");
        break;
      case Source::ResidentEligible:
        if (r.is_resident_eligible) code = levels.text(*r.is_resident_eligible ? "yes" : "no");
        break;
      // Reached only by sources without categories, which the check of the categorical flag has
      // already turned away.
      default:
        break;
    }
    c.codes.push_back(code);
  }
  return std::optional<CategoricalColumn>(std::move(c));
}

// Applies the name checks of the column functions without needing any rows, so a bad configuration
// can be found before there is a cohort. Reports the first bad name, continuous columns before
// categorical ones.
std::optional<RegisterLoadError> unknown_table1_column(const study_config::Table1Config& settings) {
  for (const auto& name : settings.continuous_columns) {
    const Variable* v = find_variable(name);
    if (v == nullptr || !v->continuous) return unknown_column(true, name);
  }
  for (const auto& name : settings.categorical_columns) {
    const Variable* v = find_variable(name);
    if (v == nullptr || !v->categorical) return unknown_column(false, name);
  }
  return std::nullopt;
}

// Limited to three variables. An empty result means either another name or a child without the
// value, and the caller can't tell which.
std::optional<double> overlap_variable_value(const CohortRowRef& row, std::string_view name) {
  if (name != "age_at_index_months" && name != "preindex_hosp_days_rate" && name != "preindex_util_total_rate") {
    return std::nullopt;
  }
  // The lookup can't give null here, because the three names admitted above are all in the
  // catalogue.
  return numeric_value(*find_variable(name), row);
}

study_table1::Table1Options table1_options(const study_config::Table1Config& settings) {
  Table1Options o;
  o.missing_label = settings.missing_label;
  o.reference_group = settings.reference_group;
  o.include_missing_categorical = settings.include_missing_categorical;
  return o;
}

// Columns keep the order of the settings. Variables without any value are left out, so the result
// can be empty even when columns are configured; callers test for that before building the table.
Loaded<Table1Columns> table1_columns(std::span<const CohortRowRef> rows, const study_config::Table1Config& settings) {
  Table1Columns out;
  for (const auto& name : settings.continuous_columns) {
    auto c = table1_continuous_column(rows, name);
    if (!c) return std::unexpected(c.error());
    if (*c) out.continuous.push_back(std::move(**c));
  }
  for (const auto& name : settings.categorical_columns) {
    auto c = table1_categorical_column(rows, name);
    if (!c) return std::unexpected(c.error());
    if (*c) out.categorical.push_back(std::move(**c));
  }
  return out;
}

// Computes Table 1 for any subset of rows without writing a file. No rows, or no column with a
// value, gives an empty optional and not an error.
Loaded<std::optional<Table1Result>> summarize_table1_subset(std::span<const CohortRowRef> rows,
                                                            const study_config::Table1Config& settings) {
  if (rows.empty()) return std::optional<Table1Result>{};
  auto columns = table1_columns(rows, settings);
  if (!columns) return std::unexpected(columns.error());
  if (columns->empty()) return std::optional<Table1Result>{};
  study_table1::Table1Input input;
  input.groups = table1_group_labels(rows);
  input.continuous = std::move(columns->continuous);
  input.categorical = std::move(columns->categorical);
  auto result = study_table1::build_table1(input, table1_options(settings));
  if (!result) {
    return std::unexpected(
        RegisterLoadError::invalid_config("analysis.table1_s1", study_table1::table1_error_message(result.error())));
  }
  return std::optional<Table1Result>(std::move(*result));
}

// The two-sample Kolmogorov-Smirnov distance: the largest gap between the cumulative shares of the
// exposed and the unexposed, from 0 for equal distributions to 1 for fully separated ones. It is
// empty if either group has no usable value.
Loaded<std::optional<double>> ks_distance_by_exposure(std::span<const CohortRowRef> rows, std::string_view name) {
  auto column = table1_continuous_column(rows, name);
  if (!column) return std::unexpected(column.error());
  if (!*column) return std::optional<double>{};
  std::vector<double> exposed, unexposed;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& v = (*column)->values[i];
    // NaN would break the ordering that std::sort relies on, and infinity is used below as the
    // mark of a used-up list, so neither may enter the lists.
    if (!v || !std::isfinite(*v)) continue;
    (rows[i].exposed ? exposed : unexposed).push_back(*v);
  }
  if (exposed.empty() || unexposed.empty()) return std::optional<double>{};
  std::sort(exposed.begin(), exposed.end());
  std::sort(unexposed.begin(), unexposed.end());
  const double E = static_cast<double>(exposed.size()), U = static_cast<double>(unexposed.size());
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::size_t i = 0, j = 0;
  double d = 0.0;
  // Walks both sorted lists together. For exposed 1, 2 and unexposed 2, 3 the gaps after 1, 2 and
  // 3 are 0.5, 0.5 and 0, so the distance is 0.5. A used-up list counts as infinity, so the
  // smaller value comes from the other one and each round moves forward.
  while (i < exposed.size() || j < unexposed.size()) {
    const double a = i < exposed.size() ? exposed[i] : inf;
    const double b = j < unexposed.size() ? unexposed[j] : inf;
    const double v = std::min(a, b);
    while (i < exposed.size() && exposed[i] <= v) ++i;
    while (j < unexposed.size() && unexposed[j] <= v) ++j;
    // Measured only after both lists have passed every value equal to v. Comparing in the middle
    // of a tie would show a gap that the distributions don't have.
    d = std::max(d, std::fabs(static_cast<double>(i) / E - static_cast<double>(j) / U));
  }
  return std::optional<double>(d);
}

// The first map belongs to `before`, the second to `after`. A variable that can't be measured on
// one side is absent from that map only, so readers must not expect the same keys in both.
Loaded<std::pair<DistanceMap, DistanceMap>> continuous_ks_distances(std::span<const CohortRowRef> before,
                                                                    std::span<const CohortRowRef> after,
                                                                    std::span<const std::string> variables) {
  std::pair<DistanceMap, DistanceMap> out;
  for (const auto& name : variables) {
    auto b = ks_distance_by_exposure(before, name);
    if (!b) return std::unexpected(b.error());
    if (*b) out.first[name] = **b;
    auto a = ks_distance_by_exposure(after, name);
    if (!a) return std::unexpected(a.error());
    if (*a) out.second[name] = **a;
  }
  return out;
}

// Keys and pointers refer to `rows`, which must outlive the map and not be reallocated. Should a
// variable occur twice for the group, the later row wins.
std::map<std::string_view, const ContinuousSummaryRow*> continuous_rows_of_group(
    std::span<const ContinuousSummaryRow> rows, std::string_view group) {
  std::map<std::string_view, const ContinuousSummaryRow*> out;
  for (const auto& r : rows) {
    if (r.group == group) out[r.variable] = &r;
  }
  return out;
}

// Ordering by variable and then category keeps a variable's categories together, and a search from
// the variable with an empty category finds the first of them. table1_manuscript_rows relies on
// this. The map borrows from `rows` as above.
std::map<std::pair<std::string_view, std::string_view>, const CategoricalSummaryRow*> categorical_rows_of_group(
    std::span<const CategoricalSummaryRow> rows, std::string_view group) {
  std::map<std::pair<std::string_view, std::string_view>, const CategoricalSummaryRow*> out;
  for (const auto& r : rows) {
    if (r.group == group) out[{r.variable, r.category}] = &r;
  }
  return out;
}

}  // namespace pipeline_runner::analysis
