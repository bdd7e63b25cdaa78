// The analysis report driver and its reports: matched cohort rows, the Table 1 catalogue and
// cells, the overlap and distance statistics, the QC summary, and whole driver runs on a
// synthetic hand-off (every file, Table 1 recomputed independently, a run that matches no one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

#include "platform/csv_rows/write_csv_rows.hpp"
#include "pipeline_runner/analysis/cohort_rows.hpp"
#include "pipeline_runner/analysis/matching_reports.hpp"
#include "pipeline_runner/analysis/qc_summary.hpp"
#include "pipeline_runner/analysis/report_driver.hpp"
#include "pipeline_runner/analysis/table1_reports.hpp"
#include "pipeline_runner/analysis/table1_variables.hpp"
#include "support/analysis_handoff.hpp"
#include "support/scratch.hpp"

using namespace pipeline_runner;
using namespace pipeline_runner::analysis;
namespace fs = std::filesystem;
namespace dm = cohort_builder_domain;

namespace {

// The parts are joined as given: a day the month does not have is not rejected here, so the tests
// must pass real dates.
dm::Date ymd(int y, unsigned m, unsigned d) { return std::chrono::year(y) / m / d; }

// Sets unexposed as the opposite of exposed, so a test row can't carry two contradicting flags.
// Other fields keep their defaults, and a test fills in only the covariates it looks at.
dm::AnalysisCohortRow row(std::string id, dm::Date index, bool exposed,
                          std::optional<dm::Date> exposure = std::nullopt) {
  dm::AnalysisCohortRow r;
  r.person_id = std::move(id);
  r.index_date = index;
  r.exposed = exposed;
  r.unexposed = !exposed;
  r.exposure_date = exposure;
  return r;
}

// Splits each line on commas outside quotes. Every quote flips the quoted state and is dropped, so
// `a,"b,c"` gives the two fields a and b,c. A doubled quote inside a field would vanish, and a
// line break inside quotes would split the row, so it suits only files without either.
std::vector<std::vector<std::string>> read_csv(const fs::path& p) {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(read_text(p));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    // No comma follows the last field, so it is added after the loop. A line ending in a comma
    // gets its empty last field this way, and a blank line becomes one empty field.
    fields.push_back(field);
    out.push_back(fields);
  }
  return out;
}

// Rows of a CSV file as header-name maps.
std::vector<std::map<std::string, std::string>> records(const fs::path& p) {
  const auto lines = read_csv(p);
  std::vector<std::map<std::string, std::string>> out;
  // Starts after the header line. For an empty file the loop body never runs, so lines[0] is not
  // touched and the result is empty.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::map<std::string, std::string> m;
    // Stops at the shorter of header and row. A short row leaves its last names out of the map, so
    // at() throws for them while operator[] reads them as empty; fields beyond the header are
    // dropped.
    for (std::size_t c = 0; c < lines[0].size() && c < lines[i].size(); ++c) m[lines[0][c]] = lines[i][c];
    out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(MatchedCohortRows, ResolutionRelabellingOrderAndDeduplication) {
  std::vector<dm::AnalysisCohortRow> cohort = {
      row("9", ymd(2015, 3, 1), true, ymd(2015, 3, 1)),
      row("10", ymd(2016, 1, 1), true, ymd(2016, 1, 1)),
      row("c1", ymd(2015, 3, 1), true, ymd(2015, 3, 1)),   // only row at the anchor date, but exposed
      row("c2", ymd(2015, 2, 1), false),                   // 28 days before the anchor
      row("c2", ymd(2015, 3, 29), false),                  // 28 days after: equally close, later
      row("c3", ymd(2015, 4, 1), false, ymd(2020, 1, 1)),  // equally close dates: the undated one wins
      row("c3", ymd(2015, 4, 1), true),
  };
  // Marks the February row of c2, so the check on matched[3] can tell which of the two equally
  // near rows was picked.
  cohort[3].municipality = "early";
  // The list repeats the pair of 9 and c2, uses c2 again under another anchor, and names a control
  // the cohort lacks. Of the six pairs, four should give a control row.
  const std::vector<MatchedPair> pairs = {{"9", "c1", ymd(2015, 3, 1)},       {"9", "c2", ymd(2015, 3, 1)},
                                          {"9", "c2", ymd(2015, 3, 1)},       {"10", "c2", ymd(2016, 1, 1)},
                                          {"10", "missing", ymd(2016, 1, 1)}, {"9", "c3", ymd(2015, 3, 1)}};
  const auto matched = build_matched_cohort_rows(cohort, pairs);
  std::vector<std::string> ids;
  // The suffix is the flag in the matched cohort, not the one in the source row: c1 is exposed in
  // the cohort but must come out as "c1-".
  for (const auto& r : matched) ids.push_back(r.person_id() + (r.exposed ? "+" : "-"));
  // Exposed first by id bytes ("10" before "9"), then controls in pair order, repeats dropped;
  // c2 appears once per anchor date.
  EXPECT_EQ(ids, (std::vector<std::string>{"10+", "9+", "c1-", "c2-", "c2-", "c3-"}));
  // Compares addresses: a matched row points into the cohort vector instead of holding a copy. The
  // cohort must therefore outlive the matched rows and must not be resized while they are in use.
  EXPECT_EQ(matched[1].row, &cohort[0]);  // exact key: the row itself, own exposure date kept
  EXPECT_EQ(matched[1].exposure_date, ymd(2015, 3, 1));
  // The source row of c1 is exposed and has an exposure date. As a control it must lose both, so
  // materialize has to apply the matched labels over the source row's own.
  const auto c1 = materialize(matched[2]);
  EXPECT_FALSE(c1.exposed);
  EXPECT_TRUE(c1.unexposed);
  EXPECT_FALSE(c1.exposure_date);
  EXPECT_EQ(c1.index_date, ymd(2015, 3, 1));
  EXPECT_EQ(matched[3].row->municipality, "early");  // nearest by days, then the earlier date
  EXPECT_EQ(matched[3].index_date, ymd(2015, 3, 1));
  // The same control under the 2016 anchor takes that anchor's date as index date, although both
  // of its source rows are from 2015.
  EXPECT_EQ(matched[4].index_date, ymd(2016, 1, 1));
  EXPECT_EQ(matched[5].row, &cohort[5]);  // same flag beats the other row; no exposure date
  // No pair, or pairs naming no cohort person: nothing matched (not the whole cohort).
  EXPECT_TRUE(build_matched_cohort_rows(cohort, {}).empty());
  const std::vector<MatchedPair> strangers = {{"x", "y", ymd(2015, 1, 1)}};
  EXPECT_TRUE(build_matched_cohort_rows(cohort, strangers).empty());
}

TEST(Table1Catalogue, ValuesLabelsAndUnknownNames) {
  // From 2010-01-01 to 2011-01-01 is 365 days, which gives 365 / 365.25, just under 1 year, and
  // 365 / 30.4375, just under 12 months.
  auto r = row("1", ymd(2011, 1, 1), true);
  r.birth_date = ymd(2010, 1, 1);
  r.sex = 9;
  r.truncated_lookback_flag = false;
  // The second row leaves sex and the lookback flag unset, so it shows how missing values are
  // coded next to the first row's known ones.
  auto later = row("2", ymd(2015, 6, 1), false);
  later.birth_date = ymd(2016, 1, 1);
  std::vector<dm::AnalysisCohortRow> rows = {r, later};
  const auto refs = cohort_row_refs(rows);
  auto years = table1_continuous_column(refs, "age_at_index_years");
  // Two layers are checked: the outer one fails for an unknown variable name, the inner one is
  // empty when the name is known but no row has a value. The later EXPECT_FALSE checks with a star
  // test the inner layer.
  ASSERT_TRUE(years && *years);
  EXPECT_DOUBLE_EQ(*(*years)->values[0], 365 / 365.25);
  EXPECT_LT(*(*years)->values[1], 0.0);  // born after the index date: negative, kept
  EXPECT_DOUBLE_EQ(*overlap_variable_value(refs[0], "age_at_index_months"), 365 / 30.4375);
  // The overlap statistics accept the age in months but not in years, although the Table 1
  // catalogue knows the latter; an unsupported name gives no value instead of an error.
  EXPECT_FALSE(overlap_variable_value(refs[0], "age_at_index_years"));
  auto sex = table1_categorical_column(refs, "sex");
  ASSERT_TRUE(sex && *sex);
  // A code is an index into the column's own list of levels, so it has no meaning apart from that
  // list. The unusual sex code 9 still gets a level of its own.
  EXPECT_EQ((*sex)->levels[(*sex)->codes[0]], "sex_9");
  // The missing marker is not an index, so it must be tested for before a code is used to look up
  // a level.
  EXPECT_EQ((*sex)->codes[1], study_table1::CategoricalColumn::kMissing);
  auto flag = table1_categorical_column(refs, "truncated_lookback_flag");
  // A flag that is set to false is a real level, "no", and is not treated as missing.
  EXPECT_EQ((*flag)->levels[(*flag)->codes[0]], "no");
  auto year = table1_categorical_column(refs, "index_year");
  EXPECT_EQ((*year)->levels[(*year)->codes[1]], "2015");
  // A variable no row has is left out; index_year never is.
  EXPECT_FALSE(*table1_categorical_column(refs, "resident_eligible"));
  EXPECT_FALSE(*table1_continuous_column(refs, "baseline_observed_person_years"));
  // An unknown name fails the outer layer, and the error names the configuration key to correct.
  // Categorical and continuous variables have separate keys.
  auto bad = table1_categorical_column(refs, "birth_year");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "invalid config for analysis.table1.categorical_columns: unknown Table 1 categorical column 'birth_year'");
  // Fails for two reasons: names are compared with their case, and sex is not a continuous
  // variable.
  EXPECT_EQ(table1_continuous_column(refs, "Sex").error().to_string(),
            "invalid config for analysis.table1.continuous_columns: unknown Table 1 continuous column 'Sex'");
  // Label and domain lookups do not fail on a name they don't know: the label falls back to the
  // name itself and the domain to "other", whose order of 99 puts it after the domain of region at
  // 2.
  EXPECT_EQ(table1_variable_label("birth_year"), "birth_year");
  EXPECT_EQ(table1_variable_domain("severity"), "other");
  EXPECT_EQ(table1_domain_order("other"), 99u);
  EXPECT_EQ(table1_domain_order(table1_variable_domain("region")), 2u);
}

TEST(Table1Cells, FixedDecimalsTiesToEven) {
  // 2.125 has an exact binary form, so it is a true tie and goes to the even digit, 2.12. The
  // double nearest to 2.345 lies slightly above it, so the next line is no tie and rounds up to
  // 2.35.
  EXPECT_EQ(format_mean_sd(2.125, std::nullopt), "2.12");
  EXPECT_EQ(format_mean_sd(2.345, std::nullopt), "2.35");
  EXPECT_EQ(format_mean_sd(3.0, 1.5), "3.00 (1.50)");
  // Without a mean the whole cell is NA, even if a standard deviation is given. Without a standard
  // deviation, or with one quartile absent, only the bracketed part is dropped.
  EXPECT_EQ(format_mean_sd(std::nullopt, 1.0), "NA");
  EXPECT_EQ(format_median_iqr(2.0, 1.0, 3.0), "2.00 [1.00, 3.00]");
  EXPECT_EQ(format_median_iqr(2.0, std::nullopt, 3.0), "2.00");
  study_table1::Table1Result result;
  // Each entry ends with count, group size, proportion and SMD: 12 of 48 is 0.25 for the controls
  // and 3 of 4 is 0.75 for the treated.
  result.categorical = {{"sex", "sex_1", "control", false, 12, 48, 0.25, 0.0},
                        {"sex", "sex_1", "treated", false, 3, 4, 0.75, -0.5}};
  const auto rows = table1_manuscript_rows(result);
  ASSERT_EQ(rows.size(), 2u);
  // The first manuscript row holds the group sizes, 4 and 48, taken from the denominators. The
  // level itself follows in the second row.
  EXPECT_EQ(rows[0].exposed, "4");
  EXPECT_EQ(rows[0].matched_unexposed, "48");
  EXPECT_EQ(rows[1].matched_unexposed, "12 (25.0%)");
  // The SMD comes from the treated entry, -0.5, and is shown without its sign; the control entry
  // is the reference and has 0.
  EXPECT_EQ(rows[1].absolute_smd, 0.5);
}

TEST(MatchingStatistics, OverlapPercentilesInterpolateAndKsDistance) {
  const std::vector<double> v = {1, 2, 3, 4};
  // The position is the percentage of n - 1 steps: 5 percent of 3 is 0.15, so the result lies 0.15
  // of the way from 1 to 2. At 50 percent the position is 1.5, halfway between 2 and 3.
  EXPECT_DOUBLE_EQ(overlap_percentile(v, 5), 1.15);
  EXPECT_DOUBLE_EQ(overlap_percentile(v, 50), 2.5);
  EXPECT_DOUBLE_EQ(overlap_percentile(v, 100), 4.0);
  const std::vector<double> one = {7};
  // A single value has no neighbour to interpolate towards, so it is returned for any percentage.
  EXPECT_EQ(overlap_percentile(one, 35), 7.0);

  // Builds a cohort whose rows differ only in exposure and in one rate, so the distance depends on
  // the two lists alone.
  auto make = [](std::vector<double> exposed, std::vector<double> unexposed) {
    std::vector<dm::AnalysisCohortRow> rows;
    for (double x : exposed) {
      rows.push_back(row("e", ymd(2015, 1, 1), true));
      rows.back().preindex_hosp_days_rate = x;
    }
    for (double x : unexposed) {
      rows.push_back(row("u", ymd(2015, 1, 1), false));
      rows.back().preindex_hosp_days_rate = x;
    }
    return rows;
  };
  auto ks = [](const std::vector<dm::AnalysisCohortRow>& rows) {
    // Unwraps only the outer layer, which would fail for an unknown variable name. The caller
    // still gets an optional, because the distance itself may not exist.
    return *ks_distance_by_exposure(cohort_row_refs(rows), "preindex_hosp_days_rate");
  };
  // The distance is the largest gap between the two cumulative shares. At 1 they are 1/3 and 0, at
  // 2 they are 2/3 and 1/3, at 3 they are 1 and 2/3, so the gap never exceeds 1/3.
  EXPECT_DOUBLE_EQ(*ks(make({1, 2, 3}, {2, 3, 4})), 1.0 / 3.0);
  EXPECT_EQ(*ks(make({1, 2}, {1, 2})), 0.0);
  // The groups do not overlap: at 2 all exposed values are passed and no unexposed one, which
  // gives the maximum of 1.
  EXPECT_EQ(*ks(make({1, 2}, {5, 6})), 1.0);
  // The exposed group has nothing but a NaN, so there is no distance to report; the result must be
  // empty and not NaN or 0.
  EXPECT_FALSE(ks(make({std::nan("")}, {1})));
}

// A Table S1 SMD left empty (undefined: complete imbalance) stays empty in the love plot, for a
// continuous variable and for a categorical one's largest category; defined ones are as before.
TEST(LovePlot, UndefinedSmdsStayEmpty) {
  using Row = Table1PrePostBalanceRow;
  const auto s1 = [](std::string variable, std::string category, std::string type, std::optional<double> pre,
                     std::optional<double> post) {
    Row r;
    r.variable = std::move(variable);
    r.category = std::move(category);
    r.metric_type = std::move(type);
    r.smd_pre = pre;
    r.smd_post = post;
    return r;
  };
  const std::vector<Row> rows{
      s1("severity", "mild", "categorical", std::nullopt, 0.02),
      s1("severity", "severe", "categorical", std::nullopt, -0.05),
      s1("sex", "female", "categorical", -0.3, 0.01),
      s1("sex", "male", "categorical", 0.2, -0.04),
      s1("birth_weight", "", "continuous", std::nullopt, 0.08),
      s1("age_at_index", "", "continuous", -0.25, 0.15),
  };
  // The other two inputs are empty, so the SMDs checked below can come only from the Table S1
  // rows.
  const auto plot = table_s1_love_plot_rows(rows, {}, {});
  std::map<std::string, std::pair<std::optional<double>, std::optional<double>>> got;
  for (const auto& r : plot) {
    // The signed and the absolute value must be both present or both empty, or the plot would show
    // one without the other.
    EXPECT_EQ(r.smd_before.has_value(), r.abs_smd_before.has_value()) << r.covariate;
    got[r.covariate] = {r.abs_smd_before, r.abs_smd_after};
  }
  using P = std::pair<std::optional<double>, std::optional<double>>;
  // Both categories lack a value before matching, so the variable has none either. After matching
  // the larger of 0.02 and 0.05 is taken, whatever its sign.
  EXPECT_EQ(got.at("severity"), (P{std::nullopt, 0.05}));
  // The largest category is chosen separately for each stage: before matching it is female with
  // 0.3, after matching male with 0.04.
  EXPECT_EQ(got.at("sex"), (P{0.3, 0.04}));
  EXPECT_EQ(got.at("birth_weight"), (P{std::nullopt, 0.08}));
  EXPECT_EQ(got.at("age_at_index"), (P{0.25, 0.15}));
  // Written, the undefined SMDs are empty cells, not 0.
  const fs::path dir = scratch_dir("love_plot_undefined");
  ASSERT_TRUE(platform::csv_rows::write_csv_rows(plot, dir / "love.csv"));
  const std::string text = read_text(dir / "love.csv");
  std::vector<std::string> fields;
  {
    // The commas on both sides make sure a whole field is found, not a part of some other text.
    // They also require that the covariate is neither the first nor the last column.
    const auto at = text.find(",severity,");
    ASSERT_NE(at, std::string::npos) << text;
    // Steps back to the start of the line that holds the match. If no line break came before it,
    // npos + 1 would wrap to 0, the start of the text.
    const auto begin = text.rfind('\n', at) + 1;
    std::stringstream line(text.substr(begin, text.find('\n', at) - begin));
    // A plain split that knows no quotes, so the columns before the ones checked must not contain
    // a comma. Empty fields between commas are kept, which the check for empty cells relies on.
    for (std::string f; std::getline(line, f, ',');) fields.push_back(f);
  }
  // Stops the test before fields 5 to 7 are read by position, in case the line is shorter than
  // expected.
  ASSERT_GE(fields.size(), 9u) << text;
  EXPECT_EQ(fields[5], "") << text;  // smd_before
  EXPECT_EQ(fields[7], "") << text;  // abs_smd_before
  EXPECT_FALSE(fields[6].empty()) << text;
}

TEST(MatchingReasons, UnmatchedExposedChildrenByReason) {
  // Hides the file's row() helper inside this test. If the metric is absent it records a failure
  // and returns an empty row, so the end iterator is never dereferenced.
  auto row = [](const std::vector<MatchingImplementationRow>& rows, std::string_view metric) {
    const auto at = std::ranges::find(rows, metric, &MatchingImplementationRow::metric);
    EXPECT_NE(at, rows.end()) << metric;
    return at == rows.end() ? MatchingImplementationRow{} : *at;
  };
  constexpr std::string_view kNone = "Unmatched: no eligible controls";
  constexpr std::string_view kTooFew = "Unmatched: fewer eligible controls than the smallest ratio";
  const std::string one_of_two = "fewer eligible controls (1) than the smallest ratio (2)";
  struct Case {
    const char* what;
    std::uint64_t none;
    // Each entry is a number of eligible controls followed by how many children had just that
    // many: {{1, 5}, {2, 7}} stands for 12 children, 5 with one control and 7 with two.
    std::vector<varnak_policy::TooFewControls> too_few;
    std::uint64_t smallest_ratio;
    std::string note;
    // Stays unset when no child had too few controls: the row then carries no note at all, while
    // its count is 0.
    std::optional<std::string> too_few_note;
  };
  const Case cases[] = {
      {"nobody unmatched", 0, {}, 2, "No eligible controls after fallback", std::nullopt},
      {"none only", 4, {}, 2, "No eligible controls after fallback", std::nullopt},
      {"both reasons", 4, {{1, 8}}, 2, "No eligible controls after fallback; " + one_of_two, one_of_two},
      {"one control under ratios 4, 3, 2", 0, {{1, 8}}, 2, one_of_two, one_of_two},
      {"one or two controls under ratios 4, 3",
       0,
       {{1, 5}, {2, 7}},
       3,
       "fewer eligible controls (1) than the smallest ratio (3); fewer eligible controls (2) than the smallest ratio "
       "(3)",
       "fewer eligible controls (1) than the smallest ratio (3); fewer eligible controls (2) than the smallest ratio "
       "(3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    varnak_policy::PolicyMatchingResult m;
    m.unmatched_no_eligible_controls = c.none;
    m.unmatched_too_few_controls = c.too_few;
    m.smallest_ratio = c.smallest_ratio;
    std::uint64_t too_few = 0;
    for (const auto& t : c.too_few) too_few += t.children;
    // The totals are built from the parts so that the result is consistent. With 4 children
    // without controls and 8 with too few, 12 are unmatched, and with the 10 matched ones 22 are
    // eligible.
    m.unmatched_exposed = c.none + too_few;
    m.eligible_exposed = m.unmatched_exposed + 10;
    m.matched_exposed = 10;
    // Only reasons that occurred are joined with a semicolon, but with nobody unmatched the text
    // about no eligible controls is still given.
    EXPECT_EQ(unmatched_reasons_note(m), c.note);
    const auto rows = implementation_rows(m);
    // Looked up by position and not through the lambda, because the next two rows are read
    // relative to it.
    const auto unmatched = std::ranges::find(rows, "Unmatched exposed", &MatchingImplementationRow::metric);
    ASSERT_NE(unmatched, rows.end());
    // The reasons follow the total they split.
    ASSERT_LT(unmatched + 2, rows.end());
    EXPECT_EQ(unmatched[1].metric, kNone);
    EXPECT_EQ(unmatched[2].metric, kTooFew);
    EXPECT_EQ(row(rows, kNone).count, c.none);
    // This note is fixed and appears even when the count is 0, unlike the note on too few
    // controls.
    EXPECT_EQ(row(rows, kNone).note, "No eligible controls after fallback");
    EXPECT_EQ(row(rows, kTooFew).count, too_few);
    EXPECT_EQ(row(rows, kTooFew).note, c.too_few_note);
    // The two reasons must add up to the total row above them, as in 4 + 8 = 12; a child counted
    // under both or neither would break this.
    EXPECT_EQ(*row(rows, kNone).count + *row(rows, kTooFew).count, *unmatched->count);
  }
}

TEST(QcSummary, StatusRowsCountsAndSnapshots) {
  const fs::path dir = scratch_dir("qc_summary");
  // With no inputs every source still gets its status row, so a step that did not run shows as
  // skipped and does not vanish from the table.
  auto all_skipped = build_qc_summary(dir, {});
  ASSERT_TRUE(all_skipped);
  EXPECT_EQ(all_skipped->rows, 11u);
  auto rows = records(dir / "diagnostics/qc_summary.csv");
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[0]["source"], "vnds");
  EXPECT_EQ(rows[10]["source"], "analysis");
  // Joins three cells so one comparison covers them: key "status", value "0.0" and label
  // "skipped". The value is numeric for every row, so the status text has to go in the label.
  for (auto& r : rows) EXPECT_EQ(r["key"] + r["value"] + r["label"], "status0.0skipped");

  // The first snapshot has no earlier one to overlap with, so its last three cells are empty. The
  // line "broken" has too few fields and must be passed over without losing the snapshot after it.
  write_text(dir / "diagnostics/bef_snapshot_qc.csv",
             "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,missing_birth_date,"
             "missing_sex,sex_code_1,sex_code_2,sex_other,age_min,age_max,age_mean,missing_age,household_size_min,"
             "household_size_max,household_size_mean,missing_family_id,missing_mother_id,missing_father_id,"
             "overlap_prev_n,overlap_prev_pct_of_prev,overlap_prev_pct_of_current\n"
             "BEF2015.sas7bdat,2015-12-31,10,0,1,0,0,0,5,5,0,0,17,8.5,0,1,5,3.2,0,0,0,,,\n"
             "broken\n"
             "BEF2016.sas7bdat,2016-12-31,12,0,0,0,0,0,6,6,0,0,17,8.5,0,1,5,3.2,0,0,0,9,12.5,75.0\n");
  QcSummaryInputs inputs;
  // The first count is larger than 32 bits can hold, to show what happens at the upper limit.
  inputs[QcSource::lpr] = std::vector<std::uint64_t>{5000000000ull, 2, 0, 0, 0};
  // The snapshot checks in the folder are not among this run's outputs: an earlier run's.
  auto stale = build_qc_summary(dir, inputs);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->rows, 11u + 5u);
  for (auto& r : records(dir / "diagnostics/qc_summary.csv")) EXPECT_NE(r["source"], "bef_snapshot");

  inputs.bef_snapshot_qc = true;
  auto written = build_qc_summary(dir, inputs);
  ASSERT_TRUE(written);
  rows = records(dir / "diagnostics/qc_summary.csv");
  // Eleven status rows, five lpr counts, then nine rows for the first snapshot and twelve for the
  // second. The difference of three is the empty overlap cells, which give no rows; the broken
  // line adds none.
  EXPECT_EQ(written->rows, 11u + 5u + 9u + 12u);
  EXPECT_EQ(rows[7]["label"], "ok");
  // 5000000000 is capped at 4294967295, the largest unsigned 32-bit number, and does not wrap
  // around to a small, believable count.
  EXPECT_EQ(rows[11]["source"] + "/" + rows[11]["key"] + "=" + rows[11]["value"], "lpr/contacts=4294967295.0");
  EXPECT_EQ(rows[16]["label"], "BEF2015.sas7bdat");
  // A date is not a number, so it is carried in the label, where the other snapshot rows have the
  // file name.
  EXPECT_EQ(rows[21]["key"] + "=" + rows[21]["label"], "reference_date=2015-12-31");
  EXPECT_EQ(rows.back()["key"] + "=" + rows.back()["value"], "overlap_prev_pct_of_current=75.0");
  EXPECT_EQ(rows[rows.size() - 2]["value"], "12.5");
}

TEST(QcSummary, SnapshotProblemsAndBackgroundRegisters) {
  const fs::path dir = scratch_dir("qc_summary_problems");
  // This header ends with two columns that the snapshot file in the previous test does not have.
  // Both files must be readable, so the two columns are optional.
  write_text(dir / "diagnostics/bef_snapshot_qc.csv",
             "filename,reference_date,records,missing_pnr,duplicate_pnr,pnr_has_whitespace,missing_birth_date,"
             "missing_sex,sex_code_1,sex_code_2,sex_other,age_min,age_max,age_mean,missing_age,household_size_min,"
             "household_size_max,household_size_mean,missing_family_id,missing_mother_id,missing_father_id,"
             "overlap_prev_n,overlap_prev_pct_of_prev,overlap_prev_pct_of_current,duplicate_person_rows,"
             "implausible_birth_date\n"
             "BEF2015.sas7bdat,2015-12-31,10,0,1,0,0,0,5,5,0,0,17,8.5,0,1,5,3.2,0,0,0,,,,2,3\n");
  QcSummaryInputs inputs;
  inputs.bef_snapshot_qc = true;
  // One register for each outcome. The failed one has a message and should get an extra error row,
  // the second has a per-file count, and the skipped one has nothing but its status.
  inputs.background_registers = {{"akm", "failed", "AKM.sas7bdat: not a SAS7BDAT file", {}},
                                 {"uddf", "ok", {}, {{"uddf", "empty_file", 1, "UDDF2019.csv"}}},
                                 {"mfr", "skipped", {}, {}}};
  inputs.input_file_counts = {{"lmdb", "invalid_date", 4, "LMDB2016.csv"},
                              {"lmdb", "invalid_person_id", 2, "LMDB2016.csv"}};
  // The counts are matched to their keys by position alone. The 7 in the eighth place must come
  // out as invalid_date, so the order of this list is part of the interface.
  inputs[QcSource::vnds] = std::vector<std::uint64_t>{1, 1, 0, 0, 0, 0, 0, 7};
  ASSERT_TRUE(build_qc_summary(dir, inputs));
  auto rows = records(dir / "diagnostics/qc_summary.csv");
  // Flattens each row to source/key=value/label, so both the order and the whole content can be
  // checked by comparing strings.
  std::vector<std::string> lines;
  for (auto& r : rows) lines.push_back(r["source"] + "/" + r["key"] + "=" + r["value"] + "/" + r["label"]);
  // The registers' rows follow the eleven status rows.
  ASSERT_GE(lines.size(), 15u);
  EXPECT_EQ(lines[11], "akm/status=0.0/failed");
  EXPECT_EQ(lines[12], "akm/error=0.0/AKM.sas7bdat: not a SAS7BDAT file");
  EXPECT_EQ(lines[13], "uddf/status=0.0/ok");
  EXPECT_EQ(lines[14], "mfr/status=0.0/skipped");
  auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
  EXPECT_TRUE(has("vnds/invalid_date=7.0/"));
  EXPECT_TRUE(has("bef_snapshot/duplicate_person_rows=2.0/BEF2015.sas7bdat"));
  EXPECT_TRUE(has("bef_snapshot/implausible_birth_date=3.0/BEF2015.sas7bdat"));
  // The per-file counts, labelled with their file: the registers' own, then the cost sources'.
  const auto at = std::ranges::find(lines, "uddf/empty_file=1.0/UDDF2019.csv");
  ASSERT_NE(at, lines.end());
  ASSERT_LT(at + 2, lines.end());
  EXPECT_EQ(*(at + 1), "lmdb/invalid_date=4.0/LMDB2016.csv");
  EXPECT_EQ(*(at + 2), "lmdb/invalid_person_id=2.0/LMDB2016.csv");
}

// The snapshot checks are this run's when the request's cohort_base files name them, bare or
// placed in their folder.
TEST(QcSummary, SnapshotChecksAreReadOnlyWhenTheRequestListsThem) {
  // The second case lists other files only. In the third and fourth the name appears in a later
  // place in the list, so the whole list has to be searched and a leading folder ignored.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, false},
      {{"cohort_base.arrow"}, false},
      {{"bef_snapshots.csv", "bef_snapshot_qc.csv"}, true},
      {{"core/cohort_base.arrow", "diagnostics/bef_snapshot_qc.csv"}, true},
  };
  for (const auto& [files, listed] : cases) {
    PipelineReportRequest request;
    request.cohort_base_files = files;
    EXPECT_EQ(qc_summary_inputs(request).bef_snapshot_qc, listed) << files.size();
  }
}

TEST(QcSummary, FileCountsComeInOneOrderWhicheverStepsWereResumed) {
  // A resumed run restores the counts of the steps it skipped after those it ran; the QC table
  // must still list them as the run that read every file did.
  PipelineReportRequest r = new_pipeline_report_request("s", {});
  // Deliberately out of order, with the two hospital_drugs entries apart from each other. The sysi
  // entry is a status, not a count, and must be sorted along with the rest.
  r.input_file_counts = {{"lmdb", "empty_file", 1, "L.csv"},
                         {"sysi", "status", 0, "skipped"},
                         {"hospital_drug_lookup", "empty_file", 1, "K.csv"},
                         {"hospital_drugs", "negative_amount", 2, "H1.csv"},
                         {"vnds", "empty_file", 1, "V.csv"},
                         {"hospital_drugs", "invalid_date", 3, "H2.csv"}};
  std::vector<std::string> got;
  for (const auto& c : qc_summary_inputs(r).input_file_counts) got.push_back(c.source + "/" + c.file);
  // Sources come in a fixed order that is not alphabetical, since the drug lookup precedes the
  // drugs and vnds leads. Entries of one source end up together, H1 before H2 as they were given.
  EXPECT_EQ(got, (std::vector<std::string>{"vnds/V.csv", "hospital_drug_lookup/K.csv", "hospital_drugs/H1.csv",
                                           "hospital_drugs/H2.csv", "lmdb/L.csv", "sysi/skipped"}));
}

// Shares its input between the driver tests: the hand-offs are built on first use and kept until
// the program ends, so the cost is paid once. They are const, because a change made by one test
// would reach the others.
class DriverRun : public ::testing::Test {
 protected:
  static const analysis_handoff::Handoff& handoff() {
    static const analysis_handoff::Handoff h = analysis_handoff::make_handoff(3000, 5);
    return h;
  }
  // A small panel over the first persons keeps the model fitting short.
  static const dm::ComponentPanel& panel() {
    // A separate, smaller hand-off from the one that supplies the cohort. The reference returned
    // stays valid because the whole hand-off is static.
    static const analysis_handoff::Handoff h = analysis_handoff::make_handoff(120, 9);
    return h.panel;
  }
  // Returned by value, so a test can change the years or ratios without affecting the others.
  static analysis_core::AnalysisSettings settings() {
    analysis_core::AnalysisSettings s;
    s.match_ratios = {4, 3, 2, 1};
    return s;
  }
};

TEST_F(DriverRun, WritesEveryReportAndTable1AgreesWithAnIndependentComputation) {
  const fs::path dir = scratch_dir("driver_all");
  PipelineConfig config;
  auto out = write_analysis_reports(config, dir, panel(), handoff().cohort, {}, settings());
  ASSERT_TRUE(out) << out.error().to_string();
  for (const char* f : {"supplemental/table1_continuous.csv",
                        "supplemental/table1_categorical.csv",
                        "exports/table1_presentation.csv",
                        "exports/table1_manuscript.csv",
                        "supplemental/table_s1_balance_pre_post.csv",
                        "supplemental/table_s2_matching_by_index_year_region.csv",
                        "supplemental/table_s3_matched_vs_unmatched_exposed.csv",
                        "exports/table_s4_table1_variable_crosswalk.csv",
                        "exports/matching_implementation.csv",
                        "exports/matching_ratio_distribution.csv",
                        "supplemental/matching_balance.csv",
                        "exports/matching_love_plot.csv",
                        "diagnostics/matching_outcome_qc.csv",
                        "supplemental/matching_tier_balance.csv",
                        "exports/matching_tier_birth_date_distance.csv",
                        "exports/matching_flow_diagram_counts.csv",
                        "supplemental/matching_overlap_quantiles.csv",
                        "supplemental/matching_index_year_distribution.csv",
                        "core/analysis_dataset.arrow",
                        "supplemental/analysis_dataset_wide.arrow",
                        "core/model_ready_costs.arrow",
                        "diagnostics/qc_summary.csv"}) {
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
  // The optional outputs are checked first, since the next line dereferences one of them.
  ASSERT_TRUE(out->analysis_dataset && out->qc_summary && out->model_ready_costs);
  EXPECT_EQ(out->qc_summary->rows, 11u + 6u);

  // The matched cohort as the driver builds it, its statistics recomputed here.
  const auto matching = varnak_policy::run_policy_matching(handoff().cohort, matching_settings(settings()));
  // Without any pairs the statistics below would be taken over empty lists, so the test stops
  // here.
  ASSERT_GT(matching.matched_pair_anchor_dates.size(), 0u);
  std::vector<MatchedPair> pairs;
  for (const auto& p : matching.matched_pair_anchor_dates) pairs.push_back({p.anchor_id, p.control_id, p.anchor_date});
  std::vector<dm::AnalysisCohortRow> matched;
  // From here on the flags and index dates are those of the matched cohort, so a control's age is
  // measured at its anchor's date.
  for (const auto& r : build_matched_cohort_rows(handoff().cohort, pairs)) matched.push_back(materialize(r));
  struct Values {
    std::vector<double> treated, control;
  };
  std::map<std::string, Values> columns;
  for (const auto& r : matched) {
    // The reference stays valid although the second column is inserted further down, because
    // inserting into a std::map does not move its elements.
    auto& months = columns["age_at_index_months"];
    // Assumes that each matched row has a birth date, as the rate below must have a value too; the
    // synthetic hand-off has to fill both.
    const double days = double((std::chrono::sys_days(r.index_date) - std::chrono::sys_days(*r.birth_date)).count());
    (r.exposed ? months.treated : months.control).push_back(days / 30.4375);
    (r.exposed ? columns["preindex_util_total_rate"].treated : columns["preindex_util_total_rate"].control)
        .push_back(*r.preindex_util_total_rate);
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / double(v.size());
  };
  // The sample standard deviation, divided by n - 1, so it needs at least two values in a group.
  auto sd = [&](const std::vector<double>& v) {
    const double m = mean(v);
    double s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return std::sqrt(s / double(v.size() - 1));
  };
  // Takes its list by value because it sorts it. The quantile is the value at rank ceil(p * n), at
  // least 1, without interpolation: with 10 values and p = 0.25 the rank is 3. This differs from
  // the overlap percentiles, which interpolate.
  auto quantile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto k = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(p * double(v.size()))));
    return v[k - 1];
  };
  const auto table = records(dir / "supplemental/table1_continuous.csv");
  int checked = 0;
  for (const auto& [name, values] : columns) {
    for (const auto& rec : table) {
      if (rec.at("variable") != name) continue;
      const bool treated = rec.at("group") == "treated";
      const auto& v = treated ? values.treated : values.control;
      EXPECT_EQ(std::stoull(rec.at("n_non_missing")), v.size()) << name;
      EXPECT_NEAR(std::stod(rec.at("mean")), mean(v), 1e-9) << name;
      EXPECT_NEAR(std::stod(rec.at("std_dev")), sd(v), 1e-9) << name;
      // Quartiles are observed values and not computed ones, so they are compared exactly; the
      // file must hold enough digits to read back the same double.
      EXPECT_EQ(std::stod(rec.at("q1")), quantile(v, 0.25)) << name;
      EXPECT_EQ(std::stod(rec.at("median")), quantile(v, 0.5)) << name;
      EXPECT_EQ(std::stod(rec.at("q3")), quantile(v, 0.75)) << name;
      // The difference in means over the root of the average of the two variances: means of 3 and
      // 2 with standard deviations of 1 give 1. The control group is the reference, so its own row
      // must show 0.
      const double smd =
          (mean(values.treated) - mean(values.control)) /
          std::sqrt((sd(values.treated) * sd(values.treated) + sd(values.control) * sd(values.control)) / 2);
      EXPECT_NEAR(std::stod(rec.at("smd_vs_reference")), treated ? smd : 0.0, 1e-9) << name;
      ++checked;
    }
  }
  // Two variables times two groups. Without this count, a variable absent from the file would pass
  // unnoticed, because the loop would simply find no row to compare.
  EXPECT_EQ(checked, 4);

  // The flow counts and Table S2 agree with the matched rows.
  const auto flow = records(dir / "exports/matching_flow_diagram_counts.csv");
  // The steps are read by position below, so their number and order matter: the matched exposed
  // are at index 6 and the matched controls at index 7.
  ASSERT_EQ(flow.size(), 12u);
  const auto exposed_rows = std::count_if(matched.begin(), matched.end(), [](const auto& r) { return r.exposed; });
  EXPECT_EQ(flow[6].at("count"), std::to_string(exposed_rows));
  EXPECT_EQ(flow[7].at("count"), std::to_string(matched.size() - exposed_rows));
  // Each matched row belongs to one combination of year and region, so the sums over the table
  // must give back the whole matched cohort; a row lost or counted twice would show here.
  std::uint64_t s2_matched = 0;
  for (const auto& r : records(dir / "supplemental/table_s2_matching_by_index_year_region.csv")) {
    s2_matched += std::stoull(r.at("matched_exposed")) + std::stoull(r.at("matched_controls"));
  }
  EXPECT_EQ(s2_matched, matched.size());
}

TEST_F(DriverRun, NoPairMeansZeroMatchedNotTheWholeCohort) {
  const fs::path dir = scratch_dir("driver_none");
  auto s = settings();
  // The exposure window is moved beyond the cohort's dates, which leaves the cohort itself full.
  // That way a fallback to all rows would be visible as counts above 0.
  s.exposure_start_year = 2100;  // no exposed child is eligible
  s.exposure_end_year = 2100;
  auto out = write_analysis_reports(PipelineConfig{}, dir, dm::ComponentPanel{}, handoff().cohort, {}, s);
  ASSERT_TRUE(out) << out.error().to_string();
  const auto manuscript = records(dir / "exports/table1_manuscript.csv");
  // Only the row with the group sizes remains, showing 0 on both sides.
  ASSERT_EQ(manuscript.size(), 1u);
  EXPECT_EQ(manuscript[0].at("exposed") + "/" + manuscript[0].at("matched_unexposed"), "0/0");
  // With no rows the file has no header either, so a reader must cope with an entirely empty text.
  EXPECT_EQ(read_text(dir / "supplemental/table1_continuous.csv"), "");
  for (const auto& r : records(dir / "supplemental/table_s2_matching_by_index_year_region.csv")) {
    EXPECT_EQ(r.at("matched_exposed"), "0");
    EXPECT_EQ(r.at("matched_controls"), "0");
    // Nobody is eligible, so the share would be 0 divided by 0; it has to read 0.0 and not NaN.
    EXPECT_EQ(r.at("matched_share_of_eligible"), "0.0");
  }
  const auto flow = records(dir / "exports/matching_flow_diagram_counts.csv");
  for (std::size_t i : {3u, 5u, 6u, 7u, 8u}) EXPECT_EQ(flow[i].at("count"), "0") << flow[i].at("step");
  for (const auto& r : records(dir / "supplemental/table_s1_balance_pre_post.csv")) {
    // Joining the three cells checks that all are empty. After matching there is no group to
    // describe, so the balance is undefined and must not appear as a perfect 0.
    EXPECT_EQ(r.at("smd_post") + r.at("treated_post") + r.at("control_post"), "") << r.at("variable");
  }
  for (const auto& r : records(dir / "supplemental/matching_overlap_quantiles.csv"))
    EXPECT_EQ(r.at("stage"), "pre_match");
}

TEST_F(DriverRun, EngineArgumentsDecideTheMatching) {
  const fs::path dir = scratch_dir("driver_ratio");
  auto s = settings();
  // Differs from the fixture's four ratios, so the result shows that the settings passed in are
  // the ones used.
  s.match_ratios = {1};
  ASSERT_TRUE(write_analysis_reports(PipelineConfig{}, dir, dm::ComponentPanel{}, handoff().cohort, {}, s));
  // Every counted ratio has its row; only 1:1 has children.
  const auto ratios = records(dir / "exports/matching_ratio_distribution.csv");
  ASSERT_EQ(ratios.size(), 4u);
  // Compares two conditions for equality, so it demands both directions: the count is 0 for each
  // ratio other than 1, and for ratio 1 it is not 0.
  for (const auto& r : ratios) EXPECT_EQ(r.at("exposed_cases") == "0", r.at("ratio") != "1") << r.at("ratio");

  // Without handed settings the configuration's own are planned; an empty cohort needs none.
  const fs::path empty = scratch_dir("driver_empty");
  // An empty cohort is a success and not an error: the matching and Table 1 files are left out,
  // while the QC summary is still written.
  auto none = write_analysis_reports(PipelineConfig{}, empty, panel(), {}, {}, std::nullopt);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(fs::exists(empty / "exports/matching_implementation.csv"));
  EXPECT_FALSE(fs::exists(empty / "supplemental/table1_continuous.csv"));
  EXPECT_TRUE(fs::exists(empty / "diagnostics/qc_summary.csv"));
}
