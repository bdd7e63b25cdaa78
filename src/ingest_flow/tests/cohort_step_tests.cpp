// The cohort step: settings, SCD results read back, cohort inputs and flags, the pre-index window
// and use, censoring, the three tables, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ingest_flow/cohort/analysis_cohort.hpp"
#include "ingest_flow/cohort/cohort_inputs.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"
#include "study_reporting/arrow/cohort_base.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace ic = ingest_flow::cohort;
using namespace std::chrono;
using cohort_builder_domain::ScdResultRow;
using cohort_builder_domain::SeverityMarker;
using study_reporting::arrow::CohortBaseRow;

sys_days days_of(year_month_day d) { return sys_days(d); }
// A year_month_day has no day arithmetic of its own, so the step goes through sys_days; a negative
// n goes back in time, across month ends and leap days.
year_month_day plus(year_month_day d, int n) { return year_month_day{sys_days(d) + days(n)}; }

// Sex is set on every row so that a null sex in the step's output can only mean that the join to
// the cohort base found nothing.
CohortBaseRow base_row(std::string id, year_month_day reference, std::optional<year_month_day> birth,
                       std::optional<std::string> municipality = std::nullopt) {
  CohortBaseRow r;
  r.person_id = std::move(id);
  r.reference_date = reference;
  r.birth_date = birth;
  r.municipality = std::move(municipality);
  r.sex = 1;
  return r;
}

ScdResultRow scd_row(std::string id, bool is_scd, std::optional<year_month_day> first,
                     std::optional<std::string> chapter) {
  ScdResultRow r;
  r.person_id = std::move(id);
  r.is_scd = is_scd;
  r.first_scd_date = first;
  r.first_scd_chapter = std::move(chapter);
  return r;
}

// ASSERT macros return from this helper only, not from the calling test: a failed write is
// recorded, but the test runs on with whatever is on disk.
void write_base(const fs::path& out, const std::vector<CohortBaseRow>& rows) {
  auto writer = study_reporting::arrow::open_cohort_base_writer(out / "core/cohort_base.arrow", 2);
  ASSERT_TRUE(writer);
  for (const auto& r : rows) ASSERT_TRUE(study_reporting::arrow::push_cohort_base_row(*writer, r));
  // Finishing takes the writer by move, so no row can be pushed after this line.
  ASSERT_TRUE(study_reporting::arrow::finish_cohort_base_writer(std::move(*writer)));
}

void write_scd(const fs::path& out, const std::vector<ScdResultRow>& rows) {
  ASSERT_TRUE(study_reporting::arrow::write_scd_results_arrow(rows, out / "core/scd_results.arrow"));
}

// Sets nothing but the output folder. The tests built on it therefore also pin the defaults: a
// five-year baseline, and an exposure rule under which a dated SCD row is enough.
ic::PipelineConfig cohort_config(const fs::path& out) {
  ic::PipelineConfig c;
  c.report.output_dir = out.string();
  return c;
}

// Reads the step's Arrow table: its field names and row count.
std::pair<std::vector<std::string>, std::int64_t> arrow_shape(const fs::path& path) {
  // EXPECT rather than ASSERT, because ASSERT contains a bare return and does not compile in a
  // function that returns a value.
  auto file = platform::arrow_ipc::FileReader::open(path);
  EXPECT_TRUE(file);
  std::vector<std::string> names;
  std::int64_t rows = 0;
  // The failed EXPECT above does not stop the function, so this return keeps a failed open from
  // being dereferenced; the caller then sees no names and zero rows.
  if (!file) return {names, rows};
  for (const auto& f : file->schema()->fields) names.push_back(f.name);
  // A table may be split over several record batches, so the row count is the sum over them and
  // not that of the first batch.
  for (std::size_t b = 0; b < file->num_batches(); ++b) rows += file->read_batch(b)->num_rows;
  return {names, rows};
}

TEST(CohortSettings, ParsedWithAsciiCaseIgnoredAndNoTrimming) {
  EXPECT_EQ(ic::parse_scd_source_rule("STRICT"), ic::ScdSourceRule::Strict);
  // The leading blank is kept and makes the word unknown; an unknown or empty rule becomes
  // Unspecified, not an error.
  EXPECT_EQ(ic::parse_scd_source_rule(" strict"), ic::ScdSourceRule::Unspecified);
  EXPECT_EQ(ic::parse_scd_source_rule("Primary"), ic::ScdSourceRule::Primary);
  EXPECT_EQ(ic::parse_scd_source_rule("inpatient_only"), ic::ScdSourceRule::InpatientOnly);
  EXPECT_EQ(ic::parse_scd_source_rule(""), ic::ScdSourceRule::Unspecified);
  EXPECT_EQ(ic::parse_severity_level("HIGH"), SeverityMarker::High);
  EXPECT_EQ(ic::parse_severity_level("low"), SeverityMarker::Low);
  EXPECT_EQ(ic::parse_severity_level("moderate"), SeverityMarker::Moderate);
  // Severity has no unspecified value to fall back on: empty and unknown text both give Moderate,
  // the same as asking for it by name.
  EXPECT_EQ(ic::parse_severity_level(""), SeverityMarker::Moderate);
  EXPECT_EQ(ic::parse_severity_level("unknown"), SeverityMarker::Moderate);
}

TEST(CohortSettings, CategoryTextMustBeAnObjectOfBooleans) {
  // White space around the object, CRLF included, is accepted. The key "a" comes twice and its
  // last value, false, stands.
  const auto ok = ic::parse_disease_categories_json(" {\"a\": true, \"b\": false, \"a\": false}\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  // Each text breaks one rule: not an object, a number as value, text after the closing brace,
  // nothing at all, a bare boolean, a null value. None of them may yield a partly filled map.
  for (std::string_view bad : {"[true]", "{\"a\": 1}", "{\"a\": true} x", "", "true", "{\"a\": null}"}) {
    EXPECT_FALSE(ic::parse_disease_categories_json(bad)) << bad;
  }
}

TEST(CohortInputs, FlagsFollowTheExposureRuleAndTheObservedBaseline) {
  const year_month_day index = 2018y / March / 1;
  cohort_builder_domain::CohortInputRow in;
  in.person_id = "p";
  in.index_date = index;
  in.exposure_date = index;
  in.severity = SeverityMarker::Unknown;  // an SCD row with is_scd false
  in.diagnosis_group = "SCD";
  // The window holds 1,825 days, from 2 March 2013 to 28 February 2018. That is a day short of
  // five calendar years because of 29 February 2016, and it must still count as five years
  // observed.
  in.baseline_start = plus(index, -5 * 365);
  in.baseline_end = plus(index, -1);

  // The primary rule looks at the exposure date and not at the severity, so Unknown is still
  // exposed here.
  const auto primary = ic::build_cohort_input_row(in, ic::ScdSourceRule::Primary, SeverityMarker::Moderate, 5, true);
  EXPECT_TRUE(primary.exposed);
  EXPECT_TRUE(primary.baseline_complete);
  EXPECT_EQ(primary.baseline_years_observed, 5);
  EXPECT_FALSE(primary.truncated_baseline);
  // Even the lowest threshold, Low, does not let Unknown through: under the strict rule an unknown
  // severity never reaches the minimum.
  EXPECT_FALSE(ic::build_cohort_input_row(in, ic::ScdSourceRule::Strict, SeverityMarker::Low, 5, true).exposed);
  in.severity = SeverityMarker::High;
  // The threshold is inclusive: High meets a minimum of High.
  EXPECT_TRUE(ic::build_cohort_input_row(in, ic::ScdSourceRule::Strict, SeverityMarker::High, 5, true).exposed);

  // Born two and a half years before the index date: two whole years observed.
  const auto young = ic::build_cohort_input_row(in, ic::ScdSourceRule::Primary, SeverityMarker::Moderate, 5, true,
                                                plus(index, -(2 * 365 + 180)));
  // Birth lies 910 days back and cuts off the older part of the window. 910 / 365 is about 2.49,
  // and only whole years count, so 2.
  EXPECT_EQ(young.baseline_years_observed, 2);
  EXPECT_FALSE(young.baseline_complete);
  EXPECT_TRUE(young.truncated_baseline);
  // Same birth date, but the flag that demands the full number of years is now false: a short
  // baseline then counts as complete and is not marked as truncated.
  const auto lenient = ic::build_cohort_input_row(in, ic::ScdSourceRule::Primary, SeverityMarker::Moderate, 5, false,
                                                  plus(index, -(2 * 365 + 180)));
  EXPECT_TRUE(lenient.baseline_complete);
  EXPECT_FALSE(lenient.truncated_baseline);

  // Without a start there is no window to measure: zero years, and with the full baseline demanded
  // the row is both incomplete and truncated.
  in.baseline_start.reset();
  const auto no_window = ic::build_cohort_input_row(in, ic::ScdSourceRule::Primary, SeverityMarker::Moderate, 5, true);
  EXPECT_EQ(no_window.baseline_years_observed, 0);
  EXPECT_FALSE(no_window.baseline_complete);
  EXPECT_TRUE(no_window.truncated_baseline);
}

// The window ends 91 days before the index date and starts at the latest of three dates: the
// baseline start, 1,825 days before the index date, and the birth date. Truncated is set only when
// the birth date shortens or removes it.
TEST(PreindexWindow, LengthsFromTheBaselineYearsAndTheBirthDate) {
  const year_month_day index = 2020y / June / 15;
  struct Case {
    std::uint8_t baseline_years;
    std::optional<int> born_days_before;
    std::optional<long> window_days;  // absent: no window
    bool truncated;
  };
  // Both ends count, so a start n days before the index date gives n - 90 days: 5 years is 1,825 -
  // 90 = 1,735 and 4 years is 1,460 - 90 = 1,370. Ten years is capped at five. A birth 4,000 days
  // back changes nothing, 200 days back leaves 110, and 50 days back falls after the window's end,
  // so no window remains. Zero baseline years gives no window either, but without the truncated
  // mark.
  const std::vector<Case> cases = {
      {5, std::nullopt, 1735, false},
      {4, std::nullopt, 1370, false},
      {10, std::nullopt, 1735, false},
      {5, 4000, 1735, false},
      {5, 200, 110, true},
      {5, 50, std::nullopt, true},
      {0, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    cohort_builder_domain::CohortInputRow in;
    in.index_date = index;
    in.baseline_start = plus(index, -static_cast<int>(c.baseline_years) * 365);
    in.baseline_end = plus(index, -1);
    std::optional<year_month_day> birth;
    if (c.born_days_before) birth = plus(index, -*c.born_days_before);
    const auto w = ic::preindex_window(in, birth, c.baseline_years);
    // All cases share one test body, so the label tells them apart in a failure message; -1 stands
    // for no birth date.
    const std::string label = std::to_string(c.baseline_years) + "/" + std::to_string(c.born_days_before.value_or(-1));
    // ASSERT, since the lines below dereference both ends whenever a window is expected.
    ASSERT_EQ(w.lower.has_value(), c.window_days.has_value()) << label;
    EXPECT_EQ(w.truncated, c.truncated) << label;
    if (c.window_days) {
      // The added day makes the length inclusive of both ends.
      EXPECT_EQ(days_of(*w.upper) - days_of(*w.lower) + days(1), days(*c.window_days)) << label;
      // Observed years divide by 365.25, while the baseline start is laid out in years of 365
      // days, so a five-year baseline gives 1,735 / 365.25, about 4.75 years.
      EXPECT_DOUBLE_EQ(w.observed_years, static_cast<double>(*c.window_days) / 365.25) << label;
      EXPECT_EQ(*w.upper, plus(index, -91)) << label;
    } else {
      EXPECT_EQ(w.observed_years, 0.0) << label;
    }
  }
}

// For "a" the newer snapshot stands first and must not be replaced by the older one after it. For
// "b" the reference dates are equal, and then the later row wins. The blank identifier gets no
// entry, which leaves two.
TEST(CohortBaseIndex, TheLatestSnapshotWinsWhateverTheFileOrder) {
  const std::vector<CohortBaseRow> rows = {
      base_row("a", 2019y / December / 31, std::nullopt, "new"),
      base_row("a", 2018y / December / 31, std::nullopt, "old"),
      base_row("b", 2018y / December / 31, std::nullopt, "first"),
      base_row("b", 2018y / December / 31, std::nullopt, "second"),
      base_row("  ", 2018y / December / 31, std::nullopt),
  };
  const auto index = ic::cohort_base_index(rows);
  EXPECT_EQ(index.size(), 2u);
  // The index maps a person to a position in the vector it was built from, so it is of use only
  // together with that same, unchanged vector.
  EXPECT_EQ(rows[index.at("a")].municipality, "new");
  EXPECT_EQ(rows[index.at("b")].municipality, "second");
}

// A small cohort covering the joins: two snapshots of one person, a blank identifier, SCD rows
// given twice, without a date, not a case, and censoring by death and emigration.
class CohortStep : public ::testing::Test {
 protected:
  // Also called directly by the failure test to restore the inputs between cases, so it has to be
  // repeatable: it rewrites both tables and starts the death and migration results afresh.
  void SetUp() override {
    out = scratch_dir("cohort_step");
    const year_month_day ref18 = 2018y / December / 31;
    const year_month_day ref19 = 2019y / December / 31;
    // The tests address output rows by position, and the step keeps this order: 0 exp, 1 twice
    // (2018), 2 nodate, 3 notcase, 4 blank, 5 twice (2019), 6 gone. Moving or inserting a row here
    // shifts every rows[n] below.
    write_base(out, {
                        base_row("exp", ref18, 2012y / January / 10, "101"),
                        base_row("twice", ref18, 2010y / May / 5, "old"),
                        base_row("nodate", ref18, 2011y / May / 5),
                        base_row("notcase", ref18, 2011y / May / 5),
                        base_row(" ", ref18, 2011y / May / 5),
                        base_row("twice", ref19, 2010y / May / 5, "new"),
                        base_row("gone", ref19, 2009y / May / 5),
                    });
    write_scd(out, {
                       scd_row("exp", true, 2016y / March / 1, "Chapter II"),
                       scd_row("exp", true, exposure, "Chapter IV"),  // the later row wins
                       scd_row("nodate", true, std::nullopt, std::nullopt),
                       scd_row("notcase", false, 2017y / July / 1, "Chapter IX"),
                   });
    // Deaths and emigrations for the censoring.
    results.dod.emplace();
    results.dod->death_dates.emplace("gone", 2021y / February / 2);
    // emplace discards an earlier value, so a second SetUp does not add the emigration of "twice"
    // a second time.
    results.vnds.emplace();
    cohort_builder_domain::VndsRecord emigrated;
    emigrated.person_id = "twice";
    emigrated.event_code = "E";
    emigrated.event_date = 2020y / April / 1;
    results.vnds->migration_events["twice"].push_back(emigrated);
    config = cohort_config(out);
    // Which event codes mean arrival and departure comes from the settings; a code in neither list
    // has no effect on the residence periods.
    config.cohort.vnds.emplace();
    config.cohort.vnds->immigration_codes = {"I"};
    config.cohort.vnds->emigration_codes = {"E"};
  }

  fs::path out;
  // The SCD date of the later "exp" row, and therefore the index date expected for that person.
  const year_month_day exposure = 2017y / September / 1;
  ingest_flow::PrematchStepResults results;
  ic::PipelineConfig config;
};

// Each cohort-base row gives one input row, in file order and with repeated persons kept. The
// index date is the first SCD date where there is one and the row's own reference date otherwise.
TEST_F(CohortStep, InputsJoinTheCohortBaseWithTheLaterScdRow) {
  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step) << step.error().to_string();
  const auto& rows = step->analysis_rows;
  // Stops here on a wrong count, because the checks below index up to rows[6].
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(step->total, 7u);

  // Exposed: index and exposure at the first SCD date, chapter of the later row.
  EXPECT_EQ(rows[0].person_id, "exp");
  EXPECT_EQ(rows[0].index_date, exposure);
  EXPECT_EQ(rows[0].exposure_date, exposure);
  EXPECT_TRUE(rows[0].exposed);
  EXPECT_EQ(rows[0].diagnosis_group, "Chapter IV");
  EXPECT_EQ(rows[0].severity, "High");
  EXPECT_EQ(rows[0].baseline_start, plus(exposure, -5 * 365));
  EXPECT_EQ(rows[0].baseline_end, plus(exposure, -1));
  EXPECT_EQ(rows[0].scd_is_case, true);
  EXPECT_EQ(rows[0].municipality, "101");

  // Two snapshots: two rows, each indexed at its own reference date, both with the demographics
  // of the latest snapshot and the censoring row of the later input.
  EXPECT_EQ(rows[1].person_id, "twice");
  EXPECT_EQ(rows[1].index_date, 2018y / December / 31);
  EXPECT_EQ(rows[5].index_date, 2019y / December / 31);
  EXPECT_EQ(rows[1].municipality, "new");
  EXPECT_EQ(rows[5].municipality, "new");
  EXPECT_EQ(rows[1].diagnosis_group, "Unexposed");
  EXPECT_EQ(rows[1].severity, "Unknown");
  EXPECT_EQ(rows[1].scd_is_case, std::nullopt);
  EXPECT_EQ(rows[1].censor_reason, "Emigration");
  EXPECT_EQ(rows[1].emigration_date, 2020y / April / 1);

  // A case without a date stays unexposed but keeps "SCD" and High.
  EXPECT_EQ(rows[2].index_date, 2018y / December / 31);
  EXPECT_FALSE(rows[2].exposure_date);
  EXPECT_FALSE(rows[2].exposed);
  EXPECT_TRUE(rows[2].unexposed);
  EXPECT_EQ(rows[2].diagnosis_group, "SCD");
  EXPECT_EQ(rows[2].severity, "High");

  // Not a case but dated: exposed under the primary rule, severity Unknown.
  EXPECT_TRUE(rows[3].exposed);
  EXPECT_EQ(rows[3].severity, "Unknown");
  EXPECT_EQ(rows[3].scd_is_case, false);

  // A blank identifier has no cohort-base entry: demographics null.
  EXPECT_EQ(rows[4].person_id, " ");
  EXPECT_FALSE(rows[4].sex);
  EXPECT_FALSE(rows[4].birth_date);

  // Only a death is recorded for "gone", and it comes after the index date of 31 December 2019, so
  // the person is still an eligible resident at the index date.
  EXPECT_EQ(rows[6].censor_reason, "Death");
  EXPECT_EQ(rows[6].death_date, 2021y / February / 2);
  EXPECT_EQ(rows[6].is_resident_eligible, true);
  EXPECT_EQ(rows[0].censor_reason, "None");  // a censoring row with reason None is not null

  // Of the seven rows only "exp" and "notcase" have an SCD date, which leaves five without an
  // exposure date.
  EXPECT_EQ(step->missing_exposure_date, 5u);
  // Unexposed rows carry the texts "Unexposed" and "Unknown" rather than nulls, so neither of
  // these counts rises.
  EXPECT_EQ(step->missing_diagnosis_group, 0u);
  EXPECT_EQ(step->missing_severity, 0u);
  for (const auto& r : rows) EXPECT_TRUE(r.truncated_lookback_flag.has_value());

  // Under the strict rule the dated non-case is not exposed.
  config.cohort.exposure_definition = "strict";
  // "exp" is High and passes the strict rule; "notcase" has the same kind of date but severity
  // Unknown, so it drops out.
  auto strict = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(strict);
  EXPECT_TRUE(strict->analysis_rows[0].exposed);
  EXPECT_FALSE(strict->analysis_rows[3].exposed);
}

TEST_F(CohortStep, WritesTheThreeTablesAndKeepsOnlyEligibleResidentsInTheTable) {
  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step) << step.error().to_string();
  // The three outputs are optional and are dereferenced from here on.
  ASSERT_TRUE(step->censoring_output && step->table_output && step->analysis_output);
  EXPECT_EQ(step->censoring_output->rows, 7u);
  EXPECT_EQ(step->censoring_output->deaths, 1u);
  // Counted per row, not per person: the one emigration of "twice" appears on both of its rows.
  EXPECT_EQ(step->censoring_output->emigrations, 2u);
  EXPECT_EQ(step->table_output->rows, 7u);
  // Fixes the column count and the first and last names, so a column added, dropped or moved to
  // either end shows up here.
  const auto [names, rows] = arrow_shape(out / "core/cohort_analysis.arrow");
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(names.front(), "person_id");
  EXPECT_EQ(names.back(), "is_resident_eligible");

  const std::string censoring = read_text(out / "diagnostics/cohort_censoring.csv");
  EXPECT_EQ(censoring.substr(0, censoring.find('\n')),
            "person_id,index_date,eligible_resident,death_date,emigration_date,censor_date,censor_reason");
  const std::string table = read_text(out / "diagnostics/cohort_table.csv");
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "person_id,index_date,exposure_date,diagnosis_group,severity,unexposed,exposed,baseline_complete,"
            "eligible_resident,baseline_years_observed,death_date,emigration_date,censor_date,censor_reason");
  // "twice" emigrated before its later index date: both its rows take that censoring row, in
  // which the walk from 2019-12-31 still finds it a resident.
  EXPECT_EQ(step->table_output->included,
            static_cast<std::uint64_t>(std::ranges::count(
                step->analysis_rows, true, [](const auto& r) { return r.is_resident_eligible.value_or(true); })));
  // One line per included row plus the header. The count it must match is taken from the analysis
  // rows, where a null eligibility counts as eligible.
  EXPECT_EQ(static_cast<std::uint64_t>(std::ranges::count(table, '\n')), step->table_output->included + 1);
}

TEST_F(CohortStep, WritesTheResidencePeriodsOfTheCohortsMigrants) {
  // "gone" arrived from abroad in 2019; "twice" left in 2020; a migrant outside the cohort and
  // an unlisted code give no rows.
  auto record = [](std::string person, year_month_day date, std::string code) {
    cohort_builder_domain::VndsRecord r;
    r.person_id = std::move(person);
    r.event_date = date;
    r.event_code = std::move(code);
    return r;
  };
  results.vnds->migration_events["gone"].push_back(record("gone", 2019y / March / 1, "I"));
  results.vnds->migration_events["exp"].push_back(record("exp", 2019y / March / 1, "X"));
  results.vnds->migration_events["stranger"].push_back(record("stranger", 2019y / March / 1, "I"));
  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step) << step.error().to_string();
  using Row = cohort_builder_domain::ResidencePeriodRow;
  // An arrival without a departure leaves the end open, and a departure without an arrival leaves
  // the start open. "twice" has two cohort rows but gets one period, and "gone" comes first
  // although its cohort row is the last.
  EXPECT_EQ(step->residence_periods,
            (std::vector<Row>{{"gone", 2019y / March / 1, std::nullopt}, {"twice", std::nullopt, 2020y / April / 1}}));
  ASSERT_TRUE(step->analysis_output);
  EXPECT_EQ(step->analysis_output->files,
            (std::vector<std::string>{"cohort_analysis.arrow", "residence_periods.arrow"}));
  const auto [names, rows] = arrow_shape(out / "core/residence_periods.arrow");
  EXPECT_EQ(names, (std::vector<std::string>{"person_id", "resident_from", "resident_until"}));
  EXPECT_EQ(rows, 2);

  // Without migration events the table is still there for the analysis stage, without rows.
  results.vnds.reset();
  // Runs in the same folder as before, so zero rows also shows that the two periods written
  // earlier were replaced and not left behind.
  ASSERT_TRUE(ic::derive_cohort_inputs(config, out, results));
  EXPECT_EQ(arrow_shape(out / "core/residence_periods.arrow").second, 0);
}

TEST_F(CohortStep, AnEmptyCohortRewritesEveryTableWithoutRows) {
  // The first run fills the tables, so that the second has old content to replace.
  ASSERT_TRUE(ic::derive_cohort_inputs(config, out, results));
  // The SCD results keep their rows; without a cohort-base row to join they add nobody to the
  // cohort.
  write_base(out, {});
  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step) << step.error().to_string();
  EXPECT_EQ(step->total, 0u);
  ASSERT_TRUE(step->analysis_output);
  EXPECT_EQ(step->analysis_output->rows, 0u);
  const auto [names, rows] = arrow_shape(out / "core/cohort_analysis.arrow");
  // The Arrow table keeps its full schema without rows, so a reader still finds every column,
  // while the two CSV files below have not even a header.
  EXPECT_EQ(names.size(), 41u);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(read_text(out / "diagnostics/cohort_table.csv"), "");
  EXPECT_EQ(read_text(out / "diagnostics/cohort_censoring.csv"), "");
}

TEST_F(CohortStep, NoVitalResultsGiveNoCensoringColumns) {
  results.vnds.reset();
  results.dod.reset();
  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step);
  // With neither deaths nor migrations no censoring rows are made at all. That differs from a row
  // whose reason is "None", which says that a person was followed up and not censored.
  EXPECT_EQ(step->censoring_output->rows, 0u);
  // Eligibility is null on all seven rows, and null does not exclude anyone from the table.
  EXPECT_EQ(step->table_output->included, 7u);
  for (const auto& r : step->analysis_rows) {
    EXPECT_FALSE(r.censor_reason);
    EXPECT_FALSE(r.censor_date);
    EXPECT_FALSE(r.is_resident_eligible);
  }
}

TEST_F(CohortStep, PreindexUseIsWeightedByTheShareOfEachYearInTheWindow) {
  // "far": index so that index - 1,825 days is 1 July 2015 (a non-leap year).
  const year_month_day start = 2015y / July / 1;
  // The index date becomes 29 June 2020, and the window runs from 1 July 2015 to 30 March 2020, 91
  // days before it. 2015 is therefore partly inside, 2016 and 2017 wholly, and 2030 not at all.
  const year_month_day index = plus(start, 1825);
  write_base(out, {base_row("far", index, 2000y / January / 1), base_row("beds", index, 2000y / January / 1),
                   base_row("counted", index, 2000y / January / 1), base_row("none", index, 2000y / January / 1)});
  // Without SCD rows each person is indexed at the reference date, which is what places the window
  // at the dates chosen above.
  write_scd(out, {});
  // A reference into the fixture's results: what is pushed here is what the step reads.
  auto& panel = results.components.component_panel;
  // 1 July to 31 December is 184 days, so this row adds 365 x 184 / 365 = 184 to the total.
  panel.push("far", 2015, "proxy_lpr", "proxy_index", 365.0);  // 184 / 365 of the year inside
  panel.push("far", 2016, "lmdb", "dispenses", 10.0);          // counted use: ignored beside proxy use
  panel.push("far", 2016, "lmdb", "proxy_index", 1000.0);      // not a pair that counts
  panel.push("far", 2016, "proxy_lpr", "bed_days", 2.0);
  panel.push("far", 2030, "proxy_lmdb", "proxy_index", 99.0);  // after the window
  panel.push("beds", 2016, "proxy_lpr", "bed_days", 3.0);
  // Without any proxy use the counted use is taken instead, and it adds up across sources and
  // years: 10 + 3 = 13, both years having full weight.
  panel.push("counted", 2016, "lmdb", "dispenses", 10.0);
  panel.push("counted", 2017, "primary_sector", "contacts", 3.0);
  panel.push("none", 2030, "primary_sector", "services", 3.0);

  auto step = ic::derive_cohort_inputs(config, out, results);
  ASSERT_TRUE(step) << step.error().to_string();
  const auto& rows = step->analysis_rows;
  ASSERT_EQ(rows.size(), 4u);
  // 1,825 - 91 + 1 = 1,735 days, both ends included.
  const double years = 1735.0 / 365.25;
  EXPECT_DOUBLE_EQ(*rows[0].preindex_util_total_numerator, 184.0);
  // Bed days are summed on their own and do not enter the total, which stays at 184.
  EXPECT_DOUBLE_EQ(*rows[0].preindex_hosp_days_numerator, 2.0);
  EXPECT_DOUBLE_EQ(*rows[0].baseline_observed_person_years, years);
  EXPECT_DOUBLE_EQ(*rows[0].preindex_util_total_rate, 184.0 / years);
  // Bed days alone give no total: it is null, not zero.
  EXPECT_FALSE(rows[1].preindex_util_total_numerator);
  EXPECT_DOUBLE_EQ(*rows[1].preindex_hosp_days_numerator, 3.0);
  EXPECT_DOUBLE_EQ(*rows[2].preindex_util_total_numerator, 13.0);
  EXPECT_FALSE(rows[2].preindex_hosp_days_numerator);
  // The only use lies after the window, so the total and its rate are null, while the observed
  // years below are still filled: the window exists even where nothing was used in it.
  EXPECT_FALSE(rows[3].preindex_util_total_numerator);
  EXPECT_FALSE(rows[3].preindex_util_total_rate);
  EXPECT_DOUBLE_EQ(*rows[3].baseline_observed_person_years, years);
  EXPECT_EQ(rows[3].truncated_lookback_flag, false);
}

// Both input tables are read and checked before the first output is written, so a failed run
// leaves no half-made set of tables.
TEST_F(CohortStep, MissingOrDamagedTablesFailBeforeAnythingIsWritten) {
  // Every case gives this same text: the message names both tables and does not tell which one was
  // at fault.
  const std::string expected =
      "invalid config for cohort: failed to derive cohort inputs from prematch outputs "
      "(cohort_base.arrow/scd_results.arrow)";
  struct Case {
    std::string label;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"no cohort base", [&] { fs::remove(out / "core/cohort_base.arrow"); }},
      {"no scd results", [&] { fs::remove(out / "core/scd_results.arrow"); }},
      {"damaged cohort base", [&] { write_text(out / "core/cohort_base.arrow", "not an arrow file"); }},
      {"damaged scd results", [&] { write_text(out / "core/scd_results.arrow", "ARROW1 but no more"); }},
      {"scd results without is_scd",
       [&] {
         // A well-formed Arrow file with just the person column, so this case tests the check for
         // required columns and not the file format.
         const auto schema = std::make_shared<const platform::columnar::Schema>(platform::columnar::Schema{
             {platform::columnar::Field{"person_id", platform::columnar::DataType::utf8(), true}}});
         platform::columnar::StringBuilder b;
         b.append(std::optional<std::string>("x"));
         ASSERT_TRUE(platform::arrow_ipc::write_file(out / "core/scd_results.arrow", schema, {b.finish()}));
       }},
  };
  for (const Case& c : cases) {
    // Puts both tables back, so that the damage of one case does not carry over and hide the next.
    SetUp();
    c.damage();
    auto step = ic::derive_cohort_inputs(config, out, results);
    // The label is the only sign of which case failed, as all of them share these lines.
    ASSERT_FALSE(step) << c.label;
    EXPECT_EQ(step.error().to_string(), expected) << c.label;
    EXPECT_FALSE(fs::exists(out / "core/cohort_analysis.arrow")) << c.label;
    EXPECT_FALSE(fs::exists(out / "diagnostics/cohort_table.csv")) << c.label;
  }
}

// If an unreadable cohort base were treated as an absent one, the steps would load persons from
// outside the cohort. The run has to end with an error instead.
TEST(PrematchLoaderCohortBase, ADamagedCohortBaseEndsTheRunInsteadOfLiftingTheFilter) {
  const fs::path out = scratch_dir("loader_damaged_base");
  write_text(out / "core/cohort_base.arrow", "this is not an Arrow file");
  ic::PipelineConfig config = cohort_config(out);
  config.pipeline.emplace();
  // A single step is enough, since the damaged table must stop the run whatever steps are listed.
  config.pipeline->steps = {"vnds"};
  auto results = ingest_flow::run_prematch_steps(config, out);
  ASSERT_FALSE(results);
  // Looks only for the file name, so the rest of the message may change without breaking the test.
  EXPECT_NE(results.error().to_string().find("cohort_base.arrow"), std::string::npos) << results.error().to_string();
}

}  // namespace
