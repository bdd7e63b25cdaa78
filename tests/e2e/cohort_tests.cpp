// The analysis cohort of the demo prematch run, read with the independent apache-arrow reader and
// checked person by person against the generator's truth (demographics, censoring, birth and
// background covariates, SCD status); and a resumed prematch run giving the same hand-off tables,
// byte for byte, as the fresh run before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e_support.hpp"
#include "platform/text/number_text.hpp"
#include "synth_registers/tests/readback.hpp"

namespace {

namespace fs = std::filesystem;
using Date = std::chrono::year_month_day;
using e2e::Json;
using std::nullopt;
using std::string;

// An empty cell stands for "no date" and gives nullopt, the same value date_cell gives for an
// Arrow null, so the two sides compare equal when neither has a date.
std::optional<Date> date_of(const string& text) {
  if (text.empty()) return nullopt;
  return platform::text::parse_date(text);
}

// Counts from the Unix epoch: 0 gives 1970-01-01 and 365 gives 1971-01-01.
Date date_from_days(std::int64_t days) { return Date{std::chrono::sys_days{std::chrono::days{days}}}; }

// One person's cells from the truth files, keyed by header name. Both accessors go through at(),
// so a column name that isn't in the files throws instead of passing as an empty cell.
struct Person {
  std::map<string, string> cells;
  const string& operator[](const string& column) const { return cells.at(column); }
  std::optional<Date> date(const string& column) const { return date_of(cells.at(column)); }
};

// Built on the first call and kept until the program ends, so references into the map stay valid
// in the tests. The key is the first cell of each row.
const std::map<string, Person>& truth() {
  static const std::map<string, Person> t = [] {
    std::map<string, Person> out;
    // Both files fill the same Person, since out[row[0]] finds the entry made by the first file or
    // creates a new one. Where both have a column of the same name, the cell from background.csv,
    // read second, stays.
    for (const char* file : {"truth/persons.csv", "truth/background.csv"}) {
      const auto table = synth_registers::testing::read_csv(e2e::data(file));
      for (const auto& row : table.rows) {
        auto& p = out[row[0]];
        for (std::size_t c = 0; c < table.header.size(); ++c) p.cells[table.header[c]] = row[c];
      }
    }
    return out;
  }();
  return t;
}

// The table as apache-arrow reads it: column name to cells, every batch in order.
struct ArrowTable {
  std::vector<string> names;
  std::vector<bool> nullable;
  std::vector<string> types;
  std::map<string, std::vector<Json>> columns;
  std::size_t rows = 0;
  // The row index runs over the whole table, not within a batch, because each column's cells are
  // joined across batches.
  const Json& at(const string& column, std::size_t row) const { return columns.at(column).at(row); }
};

ArrowTable read_with_apache_arrow(const fs::path& file) {
  const ProgramRun run =
      run_program("node", {string(E2E_NODE_TOOLS) + "/arrow_interop.cjs", "dump", file.string()}, e2e::run_dir());
  EXPECT_EQ(run.status, 0) << run.err;
  ArrowTable t;
  // EXPECT_EQ above records the failure but does not stop a function that returns a value. The
  // empty table returned here then fails the caller's ASSERT_EQ on the column names, before any
  // cell is looked up.
  if (run.status != 0) return t;
  const Json dump = Json::parse(run.out).at(0);
  for (const Json& f : dump["schema"]) {
    t.names.push_back(f["name"]);
    t.nullable.push_back(f["nullable"]);
    t.types.push_back(f["type"]["id"]);
  }
  for (const Json& batch : dump["batches"]) {
    // The row count comes from the batches' own figures. The cells below are appended in the same
    // batch order for each column, so one index r addresses the same row in all of them.
    t.rows += batch["rows"].get<std::size_t>();
    for (std::size_t c = 0; c < t.names.size(); ++c) {
      auto& column = t.columns[t.names[c]];
      for (const Json& v : batch["columns"][c]["values"]) column.push_back(v);
    }
  }
  return t;
}

std::optional<Date> date_cell(const Json& v) {
  if (v.is_null()) return nullopt;
  return date_from_days(v.get<std::int64_t>());
}
// Null becomes the empty string so that it matches an empty CSV cell; a null and an empty text are
// therefore not told apart by these checks.
string text_cell(const Json& v) { return v.is_null() ? string() : v.get<string>(); }

// The person's dated moves as the generator made them: (date, code), in date order; none after
// death.
std::vector<std::pair<Date, string>> migration_events(const Person& p) {
  std::vector<std::pair<Date, string>> out;
  const auto death = p.date("death_date");
  if (const auto in = p.date("immigration_date")) out.emplace_back(*in, "I");
  // The comparison is strict, so an emigration on the day of death is left out. The return is
  // looked at only inside this branch, as it needs a departure before it: emigration 2015, death
  // 2016, return 2017 gives just the "U" of 2015.
  if (const auto emigrated = p.date("emigration_date"); emigrated && (!death || *death > *emigrated)) {
    out.emplace_back(*emigrated, "U");
    if (const auto back = p.date("return_date"); back && (!death || *death > *back)) out.emplace_back(*back, "I");
  }
  return out;
}

// The order counts: the names are compared with the schema position by position, and the
// nullability check picks its columns by index into this list.
const std::vector<string> kColumns = {"person_id",
                                      "index_date",
                                      "exposure_date",
                                      "exposed",
                                      "unexposed",
                                      "diagnosis_group",
                                      "severity",
                                      "baseline_start",
                                      "baseline_end",
                                      "sex",
                                      "birth_date",
                                      "municipality",
                                      "region",
                                      "family_id",
                                      "mother_id",
                                      "father_id",
                                      "cohabitation_group",
                                      "ethnicity_group",
                                      "parent_education_group",
                                      "parent_socio_group",
                                      "gest_age_cat",
                                      "birth_weight_cat",
                                      "parity_cat",
                                      "multiple_birth",
                                      "maternal_age_birth",
                                      "maternal_age_birth_group",
                                      "apgar_cat",
                                      "preindex_util_total_numerator",
                                      "preindex_hosp_days_numerator",
                                      "baseline_observed_person_years",
                                      "preindex_util_total_rate",
                                      "preindex_hosp_days_rate",
                                      "truncated_lookback_flag",
                                      "scd_first_date",
                                      "scd_first_chapter",
                                      "scd_is_case",
                                      "censor_date",
                                      "censor_reason",
                                      "death_date",
                                      "emigration_date",
                                      "is_resident_eligible"};

// Works in two passes over the rows: the first finds each person's last index date, the second
// compares every row with the truth. The totals gathered on the way are checked at the end, so
// that the data are known to have exercised the different cases.
TEST(CohortEndToEnd, AnalysisCohortMatchesTheTruthPersonByPerson) {
  const fs::path out = e2e::shared_prematch_output();
  const ArrowTable t = read_with_apache_arrow(out / "core/cohort_analysis.arrow");
  ASSERT_EQ(t.names, kColumns);
  for (std::size_t c = 0; c < t.names.size(); ++c) {
    // Positions 0, 1, 3 and 4 are person_id, index_date, exposed and unexposed. These must be
    // non-nullable and all others nullable, so a column inserted near the front of kColumns shifts
    // these indexes too.
    const bool required = c == 0 || c == 1 || c == 3 || c == 4;
    EXPECT_EQ(t.nullable[c], !required) << t.names[c];
  }
  ASSERT_GT(t.rows, 100u);

  // A person with several snapshots has several rows; each carries the censoring row of the
  // person's last one, so censoring is judged at that row's index date.
  std::map<string, Date> last_index;
  // Later rows overwrite earlier ones, so this relies on a person's rows standing in ascending
  // index date order.
  for (std::size_t r = 0; r < t.rows; ++r) last_index[t.at("person_id", r)] = *date_cell(t.at("index_date", r));

  std::map<string, int> reasons;
  std::set<string> ethnicity_seen;
  std::size_t several = 0;
  for (std::size_t r = 0; r < t.rows; ++r) {
    const string pnr = t.at("person_id", r);
    SCOPED_TRACE(pnr);
    ASSERT_TRUE(truth().contains(pnr));
    const Person& p = truth().at(pnr);
    const Date index = *date_cell(t.at("index_date", r));

    // Demographics.
    EXPECT_EQ(t.at("sex", r), std::stoi(p["sex"]));
    EXPECT_EQ(date_cell(t.at("birth_date", r)), p.date("birth_date"));
    EXPECT_EQ(text_cell(t.at("mother_id", r)), p["mother_pnr"]);
    EXPECT_EQ(text_cell(t.at("father_id", r)), p["father_pnr"]);

    // Censoring with the demo's codes and re-entry allowed.
    const auto events = migration_events(p);
    std::optional<Date> emigrated;
    for (const auto& [d, code] : events) {
      // A departure on the index date itself counts. With a last index date of 2016-01-01, leaving
      // on 2016-01-01 censors, while leaving on 2015-05-01 does not.
      if (code == "U" && d >= last_index.at(pnr)) emigrated = d;
    }
    // Counts rows, not persons: each row whose index date differs from the person's last one.
    if (last_index.at(pnr) != index) ++several;
    // Judged by the latest move alone, whatever the index date. Someone who left in 2017 and came
    // back in 2019 is resident here, yet can still be censored by the 2017 emigration.
    const bool resident = events.empty() || events.back().second == "I";
    const auto death = p.date("death_date");
    // The earlier event decides. With neither event the reason is "None" and the expected censor
    // date is the empty death date, which matches a null cell.
    const bool by_emigration = emigrated && (!death || *emigrated < *death);
    const string reason = by_emigration ? "Emigration" : death ? "Death" : "None";
    EXPECT_EQ(text_cell(t.at("censor_reason", r)), reason);
    EXPECT_EQ(date_cell(t.at("censor_date", r)), by_emigration ? emigrated : death);
    EXPECT_EQ(date_cell(t.at("death_date", r)), death);
    EXPECT_EQ(date_cell(t.at("emigration_date", r)), emigrated);
    EXPECT_EQ(t.at("is_resident_eligible", r), resident);
    ++reasons[reason];

    // Birth and background covariates.
    EXPECT_EQ(text_cell(t.at("ethnicity_group", r)), p["ethnicity_group"]);
    for (const char* c : {"gest_age_cat", "birth_weight_cat", "parity_cat", "multiple_birth",
                          "maternal_age_birth_group", "apgar_cat"}) {
      EXPECT_EQ(text_cell(t.at(c, r)), p[c]) << c;
    }
    const Json& maternal_age = t.at("maternal_age_birth", r);
    // The number is turned into text to meet the CSV cell, and a null must meet an empty one.
    EXPECT_EQ(maternal_age.is_null() ? string() : std::to_string(maternal_age.get<int>()), p["maternal_age_birth"]);
    ethnicity_seen.insert(p["ethnicity_group"]);

    // Exposure: the index date is the first SCD date of an exposed child, who has an SCD in the
    // truth; the nominal window is five 365-day years before it.
    const bool is_exposed = t.at("exposed", r).get<bool>();
    EXPECT_EQ(t.at("unexposed", r).get<bool>(), !is_exposed);
    if (is_exposed) {
      EXPECT_FALSE(p["scd_code"].empty());
      EXPECT_EQ(date_cell(t.at("exposure_date", r)), index);
      EXPECT_EQ(date_cell(t.at("scd_first_date", r)), index);
      EXPECT_EQ(t.at("scd_is_case", r), true);
    } else {
      EXPECT_TRUE(t.at("exposure_date", r).is_null());
      EXPECT_EQ(text_cell(t.at("diagnosis_group", r)), "Unexposed");
    }
    // Fixed days, not calendar years: 5 * 365 = 1825, so index date 2020-01-01 gives a start of
    // 2015-01-02, the leap day of 2016 taking one day. The end is the day before the index date,
    // 2019-12-31.
    EXPECT_EQ(date_cell(t.at("baseline_start", r)), Date{std::chrono::sys_days(index) - std::chrono::days(5 * 365)});
    EXPECT_EQ(date_cell(t.at("baseline_end", r)), Date{std::chrono::sys_days(index) - std::chrono::days(1)});
    EXPECT_FALSE(t.at("truncated_lookback_flag", r).is_null());
    EXPECT_GE(t.at("baseline_observed_person_years", r).get<double>(), 0.0);
  }
  // Guards against a cohort in which the censoring branches were hardly reached; the tallies are
  // of rows, so a person with several snapshots counts several times.
  EXPECT_GT(reasons["Death"] + reasons["Emigration"], 3);
  EXPECT_GT(reasons["None"], 100);
  EXPECT_GE(ethnicity_seen.size(), 2u);
  EXPECT_GT(several, 0u);

  // The five counts of the report step.
  const string diagnostics = read_text(out / "diagnostics/cohort_diagnostics.csv");
  // The newline in the pattern ends the number, so a count of 120 is not found in "total,1200".
  EXPECT_NE(diagnostics.find(fmt::format("total,{}\n", t.rows)), string::npos) << diagnostics;
}

TEST(CohortEndToEnd, AResumedRunWritesTheSameHandOffTablesAsTheFreshRun) {
  const fs::path dir = e2e::folder_with_delivery("cohort_resume");
  // Both runs use the same folder: the second needs the first one's manifest and writes to the
  // same output paths, which is why the tables are read into memory in between.
  const ProgramRun fresh = e2e::cli({"prematch", E2E_DEMO_CONFIG}, dir);
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  const fs::path out = dir / "demo-output/prematch";
  const std::vector<string> tables = {"core/cohort_base.arrow", "core/scd_results.arrow", "core/cohort_analysis.arrow",
                                      "core/component_panel.arrow", "core/residence_periods.arrow"};
  std::map<string, string> before;
  for (const string& t : tables) {
    // A table the fresh run did not write is skipped; the assertion after the loop makes sure that
    // at least the analysis cohort is compared.
    if (fs::exists(out / t)) before[t] = read_text(out / t);
  }
  ASSERT_TRUE(before.contains("core/cohort_analysis.arrow"));

  // The stage runs again; its steps resume from the run manifest where they can.
  const ProgramRun resumed = e2e::cli({"prematch", E2E_DEMO_CONFIG, "--no-resume-stages"}, dir);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  // Without this message the equal bytes could come from computing everything anew, which would
  // say nothing about resuming.
  EXPECT_NE(resumed.err.find("via resume manifest"), string::npos) << resumed.err;
  for (const auto& [t, bytes] : before) {
    // Compared inside EXPECT_TRUE so that a mismatch prints the table's name and not the binary
    // contents of both files.
    EXPECT_TRUE(read_text(out / t) == bytes) << t << " differs after the resumed run";
  }
}

}  // namespace
