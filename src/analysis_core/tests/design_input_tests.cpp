// The model design (levels, feature names, design rows, cluster values) and the preparation of
// the model input (outcomes, skipped rows, cluster ids, notes).
#include "analysis_core/modeling/inputs.hpp"
#include "model_ready_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

using namespace analysis_core;
using cohort_builder_domain::Date;
using cohort_builder_domain::PersonYearCostRow;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fixed day, 15 June, makes ages come out in whole years: born in 2010 with an index date in
// 2015 is exactly 5.
Date ymd(int y, unsigned m = 6, unsigned d = 15) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// The base person is 5 years old at index, has sex code 2, which sets neither sex column, and
// leaves severity, diagnosis, region and the family ids absent. Tests change only the fields they
// are about.
PersonYearCostRow person(std::string id, bool exposed = false) {
  PersonYearCostRow r;
  r.group_id = "G1";
  r.exposure_group = exposed ? "exposed" : "unexposed";
  r.index_person_id = "P0";
  r.person_id = std::move(id);
  r.year = 2015;
  r.index_date = ymd(2015);
  r.birth_date = ymd(2010);
  r.sex = 2;
  r.exposed = exposed;
  r.unexposed = !exposed;
  r.costs["lpr_episode_cost"] = 10.0;
  return r;
}

using analysis_core::testing::make_model_ready;
using analysis_core::testing::ModelReady;

// The table of the rows, with every cost column they use.
ModelReady table_of(std::vector<PersonYearCostRow> rows, bool keep_order = false) {
  // The set merges the cost names of the rows into one sorted list without repeats, so a row may
  // lack a column that another one has.
  std::set<std::string> columns;
  for (const auto& r : rows)
    for (const auto& [name, value] : r.costs) columns.insert(name);
  return make_model_ready(std::move(rows), {columns.begin(), columns.end()}, keep_order);
}

// Looks a row up by person because the table may order its rows differently from the list it was
// built from. A missing person is reported as a failure, and the first row is returned only so
// that the function has something to return.
PersonYearCostRowView view_of(const ModelReady& data, std::string_view person) {
  for (const PersonYearCostRowView v : data.table)
    if (v.person_id() == person) return v;
  ADD_FAILURE() << "no row of " << person;
  return data.table[0];
}

// The position of the name in names is also the position of its value in row. A missing name gives
// NaN, which equals nothing, so the caller's comparison fails as well.
double value_of(const std::vector<std::string>& names, const std::vector<double>& row, std::string_view name) {
  const auto it = std::find(names.begin(), names.end(), name);
  EXPECT_NE(it, names.end()) << name;
  return it == names.end() ? kNaN : row[static_cast<std::size_t>(it - names.begin())];
}

}  // namespace

TEST(ModelDesign, NamesLevelsAndValues) {
  auto a = person("A", true), b = person("B"), c = person("C"), d = person("D");
  a.severity = "2";
  b.severity = "1";  // c and d: absent, "unknown"
  a.diagnosis_group = "Neuro";
  b.diagnosis_group = "Blood";
  c.diagnosis_group = "blood";  // case matters: a level of its own
  a.region = "North";           // the only region: with the absent ones two levels, "North" and "unknown"
  b.sex = 1;
  c.sex = 3;
  d.sex.reset();
  d.birth_date.reset();
  a.birth_date = ymd(2003);  // age 12
  c.birth_date = ymd(2016);  // born after the index year: age -1, used as is
  const ModelReady rows = table_of({a, b, c, d});
  study_config::PipelineConfig config;
  const DesignLevels levels = collect_design_levels(rows.table, config);
  // Levels are sorted by character code, so capitals come before small letters and "blood" stands
  // after "Neuro". An absent value becomes the level "unknown".
  EXPECT_EQ(levels.of(Covariate::Severity), (std::vector<std::string>{"1", "2", "unknown"}));
  EXPECT_EQ(levels.of(Covariate::Diagnosis), (std::vector<std::string>{"Blood", "Neuro", "blood", "unknown"}));
  EXPECT_EQ(levels.of(Covariate::Cohabitation), (std::vector<std::string>{"unknown"}));
  // D has no birth date and is left out of both means: (2003 + 2010 + 2016) / 3 is about 2009.67
  // and (12 + 5 - 1) / 3 about 5.33.
  EXPECT_DOUBLE_EQ(levels.mean_birth_year, (2003.0 + 2010.0 + 2016.0) / 3.0);
  EXPECT_DOUBLE_EQ(levels.mean_age_at_index, (12.0 + 5.0 - 1.0) / 3.0);

  const auto names = build_feature_names(levels);
  // A covariate with k levels gives k - 1 columns, since the first level is the reference:
  // severity has three levels and two columns. Cohabitation has the single level "unknown" and so
  // gives no column. The sex, birth year and age columns do not depend on the levels.
  EXPECT_EQ(names, (std::vector<std::string>{"intercept", "exposed", "sex_male", "sex_other", "birth_year",
                                             "birth_year_missing", "age_at_index", "age_missing", "region_unknown",
                                             "severity_2", "severity_unknown", "diagnosis_Neuro", "diagnosis_blood",
                                             "diagnosis_unknown"}));
  const auto row_a = build_design_row(levels, rows.table[0]);
  // Names and values are built by separate functions and matched only by position, so a difference
  // in length would shift the meaning of the values.
  ASSERT_EQ(row_a.size(), names.size());

  struct Case {
    const char* person;
    std::vector<std::pair<std::string_view, double>> values;
  };
  // B sits at the reference level of severity and diagnosis, so those columns are 0. C with sex
  // code 3 and D without a code both count as other. D takes the mean birth year and age, and the
  // two missing flags mark them as filled in.
  const std::vector<Case> cases = {
      {"A",
       {{"intercept", 1},
        {"exposed", 1},
        {"sex_male", 0},
        {"sex_other", 0},
        {"birth_year", 2003},
        {"age_at_index", 12},
        {"region_unknown", 0},
        {"severity_2", 1},
        {"severity_unknown", 0},
        {"diagnosis_Neuro", 1}}},
      {"B",
       {{"exposed", 0},
        {"sex_male", 1},
        {"sex_other", 0},
        {"region_unknown", 1},
        {"severity_2", 0},
        {"diagnosis_Neuro", 0},
        {"diagnosis_blood", 0},
        {"diagnosis_unknown", 0}}},
      {"C", {{"sex_male", 0}, {"sex_other", 1}, {"age_at_index", -1}, {"severity_unknown", 1}, {"diagnosis_blood", 1}}},
      {"D",
       {{"sex_other", 1},
        {"birth_year", levels.mean_birth_year},
        {"birth_year_missing", 1},
        {"age_at_index", levels.mean_age_at_index},
        {"age_missing", 1},
        {"diagnosis_unknown", 1}}},
  };
  for (const auto& c : cases) {
    const auto values = build_design_row(levels, view_of(rows, c.person));
    for (const auto& [name, want] : c.values)
      EXPECT_DOUBLE_EQ(value_of(names, values, name), want) << c.person << " " << name;
  }
}

TEST(ModelDesign, InteractionsFollowTheSwitches) {
  auto a = person("A", true), b = person("B");
  a.severity = "High";
  // "Unknown" with a capital is an ordinary level, distinct from the "unknown" used for absent
  // values. Together with "High", the reference, it gives severity exactly one interaction column.
  b.severity = "Unknown";
  a.diagnosis_group = "Neuro";  // b: "unknown", so diagnosis has two levels
  b.birth_date.reset();
  b.exposed = true;  // an exposed row without a birth date takes the mean age
  const ModelReady rows = table_of({a, b});
  study_config::PipelineConfig config;
  auto& i = config.models.interaction;
  i.include_exposed_age_interaction = i.include_exposed_severity_interactions =
      i.include_exposed_diagnosis_interactions = true;
  const DesignLevels levels = collect_design_levels(rows.table, config);
  const auto names = build_feature_names(levels);
  // Interaction columns come after the main ones, in the order age, severity, diagnosis, so with
  // one of each they are the last three.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"exposed_x_age", "exposed_x_severity_Unknown", "exposed_x_diagnosis_unknown"}));
  const auto vb = build_design_row(levels, view_of(rows, "B"));
  // Only A has a birth date, so the mean age is 5, and for the exposed B the product is 1 * 5 = 5.
  EXPECT_DOUBLE_EQ(value_of(names, vb, "exposed_x_age"), levels.mean_age_at_index);
  EXPECT_DOUBLE_EQ(value_of(names, vb, "exposed_x_severity_Unknown"), 1.0);
  EXPECT_DOUBLE_EQ(value_of(names, vb, "exposed_x_diagnosis_unknown"), 1.0);

  // One severity level: no severity interaction columns even when switched on.
  b.severity = "High";
  const auto one_level = build_feature_names(collect_design_levels(table_of({a, b}).table, config));
  EXPECT_EQ(std::count_if(one_level.begin(), one_level.end(),
                          [](const std::string& n) { return n.starts_with("exposed_x_severity_"); }),
            0);
}

TEST(ModelDesign, ClusterValues) {
  auto a = person("A");
  a.family_id = "F1";
  a.mother_id = "M1";
  const ModelReady rows = table_of({a});
  const PersonYearCostRowView r = view_of(rows, "A");
  struct Case {
    const char* column;
    std::optional<std::string_view> value;
  };
  // "group_id" returns the index person's id, "P0", and not the row's own group_id, "G1". A known
  // column without a value and a name that is not a cluster column both give nothing, so a caller
  // cannot tell them apart. Names have to match exactly here: "Family_id" finds nothing.
  for (const Case& c : {Case{"group_id", "P0"}, Case{"index_person_id", "P0"}, Case{"person_id", "A"},
                        Case{"family_id", "F1"}, Case{"mother_id", "M1"}, Case{"father_id", std::nullopt},
                        Case{"municipality", std::nullopt}, Case{"Family_id", std::nullopt}})
    EXPECT_EQ(cluster_value_for_record(r, c.column), c.value) << c.column;
}

TEST(ModelInputPreparation, OutcomesSkippedRowsClustersAndNotes) {
  auto a = person("A"), b = person("B"), c = person("C"), d = person("D"), e = person("E");
  // The totals are 7 for A, 0 for C and 2.5 for E. B sums to NaN and D to infinity, so these two
  // rows are skipped.
  a.costs = {{"x_cost", 3.0}, {"y_cost", 4.0}};
  b.costs = {{"x_cost", kNaN}};
  c.costs = {};  // total 0
  d.costs = {{"x_cost", kInf}, {"y_cost", 1.0}};
  e.costs = {{"y_cost", 2.5}};
  a.family_id = "F";
  c.family_id = "F";
  e.family_id = " F";  // untrimmed: a value of its own
  c.diagnosis_group = "OnlyHere";
  b.diagnosis_group = "SkippedOnly";                        // its level still gets a column
  const ModelReady data = table_of({e, d, c, b, a}, true);  // a table out of key order: visited in key order
  const auto& rows = data.table;
  study_config::PipelineConfig config;
  // Written in capitals on purpose: preparation ignores the case of the setting, although the
  // lookup tested above does not.
  config.models.cluster = "FAMILY_ID";
  const PreparedModelInput p = prepare_model_input(rows, config, std::nullopt);
  EXPECT_EQ(p.rows_used, 3u);
  EXPECT_EQ(p.rows_skipped, 2u);
  // The outcomes follow the key order A, C, E and not the order in which the rows were given.
  EXPECT_EQ(p.model_input.outcome, semicontinuous_models::Matrix::column({7.0, 0.0, 2.5}));
  ASSERT_EQ(p.row_contexts.size(), 3u);
  EXPECT_EQ(p.row_contexts[1].person_id(), "C");
  // Key order A, C, E: "F" is 1, E's " F" is 2.
  EXPECT_EQ(p.model_input.cluster_labels, (std::vector<std::uint64_t>{1, 1, 2}));
  // Levels are collected from the whole table before rows are skipped, so the column of B's
  // diagnosis stays, although B is not among the used rows.
  EXPECT_NE(std::find(p.feature_names.begin(), p.feature_names.end(), "diagnosis_SkippedOnly"), p.feature_names.end());
  EXPECT_EQ(p.model_input.design.rows(), 3u);
  EXPECT_EQ(p.model_input.design.cols(), p.feature_names.size());
  EXPECT_EQ(p.model_input.column_names, p.feature_names);
  EXPECT_EQ(p.notes, (std::vector<std::string>{"Skipped 2 rows with non-finite total costs.",
                                               "Found 1 non-positive outcomes; lognormal is invalid for these rows.",
                                               "Outcome range: min=0.0000, max=7.0000, zero_count=1"}));

  // Rows without a value and unknown cluster columns draw singleton ids from the same counter.
  struct Case {
    std::optional<std::string> cluster;
    std::vector<std::uint64_t> labels;
    std::string note;
  };
  // Ids start at 1 and are given out in the order in which new values appear. The setting is not
  // trimmed, so " family_id" names no column and each row gets an id of its own. Under "group_id"
  // the three rows share the index person P0 and hence one id. An empty label list stands for a
  // run without clustering.
  const std::vector<Case> cases = {
      {"family_id", {1, 1, 2}, ""},
      {"mother_id", {1, 2, 3}, "3 rows missing cluster values; assigned singleton cluster ids."},
      {" family_id", {1, 2, 3}, "3 rows missing cluster values; assigned singleton cluster ids."},
      {"municipality", {1, 2, 3}, "3 rows missing cluster values; assigned singleton cluster ids."},
      {"group_id", {1, 1, 1}, ""},
      {std::nullopt, {}, "No clustering applied to the model fit."},
  };
  for (const auto& k : cases) {
    config.models.cluster = k.cluster;
    const auto q = prepare_model_input(rows, config, std::nullopt);
    if (k.labels.empty()) {
      EXPECT_FALSE(q.model_input.cluster_labels);
    } else {
      EXPECT_EQ(q.model_input.cluster_labels, k.labels) << k.cluster.value_or("none");
    }
    // The first note is the one about skipped rows, so a cluster note comes second. Without one,
    // the note on non-positive outcomes moves up into its place.
    EXPECT_EQ(q.notes[1],
              k.note.empty() ? "Found 1 non-positive outcomes; lognormal is invalid for these rows." : k.note)
        << k.cluster.value_or("none");
  }
}

TEST(ModelInputPreparation, OutcomeColumnsAndOutcomeNotes) {
  auto a = person("A"), b = person("B");
  // Without a column the outcome is the row total: 2 - 1 = 1 for A and 5 - 3 = 2 for B.
  a.costs = {{"x_cost", 2.0}, {"y_cost", -1.0}};
  b.costs = {{"x_cost", 5.0}, {"y_cost", -3.0}};
  const ModelReady data = table_of({a, b});
  const auto& rows = data.table;
  study_config::PipelineConfig config;
  struct Case {
    std::optional<std::string_view> column;
    std::vector<double> y;
    std::vector<std::string> outcome_notes;
  };
  const std::vector<Case> cases = {
      {std::nullopt,
       {1.0, 2.0},
       {"All outcomes are positive; two-part may be unnecessary.",
        "Outcome range: min=1.0000, max=2.0000, zero_count=0"}},
      {"y_cost",
       {-1.0, -3.0},
       {"All outcomes are positive; two-part may be unnecessary.",
        "Found 2 non-positive outcomes; lognormal is invalid for these rows.",
        "Outcome range: min=-3.0000, max=-1.0000, zero_count=0"}},
      {"X_cost",
       {0.0, 0.0},
       {"All outcomes are zero; model fits are not meaningful.",
        "Found 2 non-positive outcomes; lognormal is invalid for these rows.",
        "Outcome range: min=0.0000, max=0.0000, zero_count=2"}},
  };
  for (const auto& c : cases) {
    const auto p = prepare_model_input(rows, config, c.column);
    EXPECT_EQ(p.model_input.outcome, semicontinuous_models::Matrix::column(c.y));
    std::vector<std::string> notes = c.outcome_notes;
    // The config keeps its default cluster setting, for which neither row has a value, so the note
    // about single ids comes before the outcome notes in all three cases.
    notes.insert(notes.begin(), "2 rows missing cluster values; assigned singleton cluster ids.");
    EXPECT_EQ(p.notes, notes) << c.column.value_or("total");
  }

  // An empty table: no rows, the design's columns, no labels, no outcome notes.
  config.models.cluster.reset();
  const auto empty = prepare_model_input(cohort_builder_domain::PersonYearCostTable{}, config, std::nullopt);
  EXPECT_EQ(empty.rows_used, 0u);
  EXPECT_EQ(empty.rows_skipped, 0u);
  EXPECT_EQ(empty.model_input.design.rows(), 0u);
  // The eight columns are those present without any levels: intercept, exposed, two for sex, and
  // birth year and age with their missing flags.
  EXPECT_EQ(empty.model_input.design.cols(), 8u);
  EXPECT_FALSE(empty.model_input.cluster_labels);
  EXPECT_EQ(empty.notes, (std::vector<std::string>{"No clustering applied to the model fit."}));
}
