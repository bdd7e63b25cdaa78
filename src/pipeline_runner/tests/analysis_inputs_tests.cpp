// Loading the analysis input tables: where they are looked for, the row rules and the errors.
#include <gtest/gtest.h>

#include "pipeline_runner/analysis_inputs.hpp"
#include "platform/columnar/builder.hpp"
#include "study_reporting/arrow/ipc_table.hpp"
#include "study_reporting/arrow/tables.hpp"
#include "support/analysis_handoff.hpp"
#include "support/scratch.hpp"

using namespace pipeline_runner;
namespace fs = std::filesystem;
namespace col = platform::columnar;
namespace dm = cohort_builder_domain;

namespace {

// Both dates are shared by the periods below. The arrival lies before the departure, so the one
// row with both ends filled is a proper closed period.
const dm::Date kArrived{std::chrono::year{2015}, std::chrono::March, std::chrono::day{2}};
const dm::Date kLeft{std::chrono::year{2017}, std::chrono::May, std::chrono::day{9}};

// Residence periods with open ends and a row without a person, which is not read.
const std::vector<dm::ResidencePeriodRow> kResidence = {
    {"p1", kArrived, std::nullopt}, {" ", kArrived, kLeft}, {"p2", std::nullopt, kLeft}, {"p2", kArrived, kLeft}};

// Writes the three tables a load needs into one folder. The residence periods come from kResidence
// whatever hand-off is given. A failed ASSERT leaves only this helper: the calling test runs on
// and then reports the failed load as well.
void write_handoff(const fs::path& dir, const analysis_handoff::Handoff& h) {
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(h.panel, dir / "component_panel.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(h.cohort, dir / "cohort_analysis.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow(kResidence, dir / "residence_periods.arrow"));
}

// Reads the error only when there is one. An unexpected success turns into "(loaded)", so a text
// comparison fails with a readable message.
std::string error_text(const LoadResult<AnalysisInputs>& r) { return r ? "(loaded)" : r.error().to_string(); }

TEST(AnalysisInputs, ReadsBothTablesUnderCoreOrInTheFolderItself) {
  const auto h = analysis_handoff::make_handoff(60, 3);
  for (const char* place : {"core", "."}) {
    // "." cannot name the scratch folder, so that round uses "inputs_bare". With a folder for each
    // round, the tables written under "core" cannot be found by the round that tests the folder
    // itself.
    const fs::path dir = scratch_dir(std::string("inputs_") + (place[0] == '.' ? "bare" : place));
    write_handoff(dir / place, h);
    auto loaded = load_analysis_inputs(dir);
    ASSERT_TRUE(loaded) << loaded.error().to_string();
    EXPECT_EQ(loaded->component_panel, h.panel) << place;
    EXPECT_EQ(loaded->analysis_cohort_rows, h.cohort) << place;
    // Only the row with the blank person, kResidence[1], is dropped. The others keep their order
    // and their open ends, and the two periods of p2 stay separate rows.
    EXPECT_EQ(loaded->residence_periods,
              (std::vector<dm::ResidencePeriodRow>{kResidence[0], kResidence[2], kResidence[3]}))
        << place;
  }
  // Under "core" wins over the folder itself.
  const fs::path both = scratch_dir("inputs_both");
  write_handoff(both / "core", h);
  // This text is no Arrow data, so the load would fail if the loader opened these files in
  // preference to those under "core".
  write_text(both / "component_panel.arrow", "not read");
  write_text(both / "cohort_analysis.arrow", "not read");
  EXPECT_TRUE(load_analysis_inputs(both));
}

// One folder passes through a series of states, each letting the loader get one table further. The
// order of the steps matters, since every check relies on the files the earlier steps left behind.
TEST(AnalysisInputs, MissingAndDamagedTables) {
  const fs::path dir = scratch_dir("inputs_missing");
  const std::string d = dir.string();
  // The full message is compared once, with both places in the order they are tried. The later
  // checks look only for the part that tells which table is missing.
  EXPECT_EQ(error_text(load_analysis_inputs(dir)),
            "invalid path for component_panel.arrow: missing required analysis artifact in " + d + " (checked '" + d +
                "/core/component_panel.arrow' and '" + d + "/component_panel.arrow')");
  // The panel is read first: with only the cohort there, the panel is what is missing.
  const auto h = analysis_handoff::make_handoff(5, 1);
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(h.cohort, dir / "core" / "cohort_analysis.arrow"));
  EXPECT_NE(error_text(load_analysis_inputs(dir)).find("invalid path for component_panel.arrow: missing"),
            std::string::npos);
  // The panel goes into the folder itself while the cohort was written under "core". Removing the
  // cohort then leaves a readable panel, so the error moves on to the second table.
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(h.panel, dir / "component_panel.arrow"));
  fs::remove(dir / "core" / "cohort_analysis.arrow");
  EXPECT_NE(error_text(load_analysis_inputs(dir))
                .find("invalid path for cohort_analysis.arrow: missing required "
                      "analysis artifact in "),
            std::string::npos);

  // The residence periods are read last.
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(h.cohort, dir / "core" / "cohort_analysis.arrow"));
  // Getting as far as the residence periods shows that each table is looked up on its own: the
  // panel came from the folder itself, the cohort from "core".
  EXPECT_NE(error_text(load_analysis_inputs(dir)).find("invalid path for residence_periods.arrow: missing"),
            std::string::npos);

  // A file that is not an Arrow IPC file: the reader's text after the path.
  write_text(dir / "core" / "cohort_analysis.arrow", "not an arrow file");
  // The residence periods are still missing here, yet the error names the damaged cohort, because
  // that table is read before them.
  const std::string damaged = error_text(load_analysis_inputs(dir));
  // rfind with position 0 can match only at the start, so this is a prefix test. What the reader
  // says after the path is left open.
  EXPECT_EQ(damaged.rfind("invalid path for cohort_analysis.arrow: " + d + "/core/cohort_analysis.arrow: ", 0), 0u)
      << damaged;
}

// A table of the given columns, written as one batch.
void write_table(const fs::path& path, std::vector<col::Field> fields, std::vector<col::Column> columns) {
  // Fields and columns are paired by position, so both lists must have the same order and length.
  // The columns form one record batch and therefore need equal row counts.
  auto schema = std::make_shared<col::Schema>(col::Schema{std::move(fields)});
  ASSERT_TRUE(study_reporting::arrow::write_record_batch_ipc(path, schema, std::move(columns)));
}

TEST(AnalysisInputs, PanelRowRules) {
  const fs::path dir = scratch_dir("inputs_panel_rules");
  col::StringBuilder person(16, 64), component(16, 64), metric(16, 64);
  col::Date32Builder year;  // a date column serves as the year's 32-bit integer
  col::Int64Builder value;  // converted to a double
  // The fields are optional so that a row can hold a null in any of them; the metric is the same
  // for every row and is not listed.
  struct Row {
    std::optional<std::string> person;
    std::optional<std::int32_t> year;
    std::optional<std::string> component;
    std::optional<std::int64_t> value;
  };
  // Two of the eight rows survive. Each of the other six breaks one rule: two blank persons, then
  // a null person, year, component and value. The no-break space shows that the blank test covers
  // more than ASCII spaces.
  const Row rows[] = {
      {"1", 2015, "lmdb", 7},          {" 12 ", 2016, "lmdb", 8},    // kept, spaces and all
      {"   ", 2015, "lmdb", 1},        {"\u00a0", 2015, "lmdb", 1},  // blank: skipped
      {std::nullopt, 2015, "lmdb", 1}, {"3", std::nullopt, "lmdb", 1},
      {"4", 2015, std::nullopt, 1},    {"5", 2015, "lmdb", std::nullopt},
  };
  // Every builder gets one entry per row, nulls included, which keeps the columns equally long.
  for (const Row& r : rows) {
    person.append(r.person);
    year.append(r.year);
    component.append(r.component);
    metric.append("dispenses");
    value.append(r.value);
  }
  // The value comes first and the year last, so the loader has to find its columns by name and not
  // by position.
  write_table(dir / "component_panel.arrow",
              {{"value", col::DataType::int64()},
               {"person_id", col::DataType::utf8()},
               {"component", col::DataType::utf8()},
               {"metric", col::DataType::utf8()},
               {"year", col::DataType::date32()}},
              {value.finish(), person.finish(), component.finish(), metric.finish(), year.finish()});
  // A load fails when any of the three tables is missing, so the other two must be there even in a
  // test of the panel alone. A residence table without rows is enough.
  const auto h = analysis_handoff::make_handoff(2, 1);
  ASSERT_TRUE(study_reporting::arrow::write_cohort_analysis_arrow(h.cohort, dir / "cohort_analysis.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow({}, dir / "residence_periods.arrow"));
  auto loaded = load_analysis_inputs(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The integer 7 comes back as 7.0, and the raw date value 2015 as the year 2015. " 12 " keeps
  // its spaces: trimming serves the blank test and does not change the stored person.
  EXPECT_EQ(dm::component_panel_rows(loaded->component_panel),
            (std::vector<dm::ComponentPanelRow>{{"1", 2015, "lmdb", "dispenses", 7.0},
                                                {" 12 ", 2016, "lmdb", "dispenses", 8.0}}));

  // A panel without a "value" column, or with text where the year belongs: no rows at all.
  col::StringBuilder p2(4, 16), c2(4, 16), m2(4, 16), y2(4, 16);
  p2.append("1");
  c2.append("lmdb");
  m2.append("dispenses");
  y2.append("2015");
  // This replaces the earlier panel file. Its single row meets both conditions at once: the year
  // is text and there is no value column.
  write_table(dir / "component_panel.arrow",
              {{"person_id", col::DataType::utf8()},
               {"year", col::DataType::utf8()},
               {"component", col::DataType::utf8()},
               {"metric", col::DataType::utf8()}},
              {p2.finish(), y2.finish(), c2.finish(), m2.finish()});
  auto empty = load_analysis_inputs(dir);
  // An unusable panel layout is no error. The load succeeds with an empty panel, and the two
  // cohort rows are still read.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->component_panel.empty());
  EXPECT_EQ(empty->analysis_cohort_rows.size(), 2u);
}

TEST(AnalysisInputs, CohortRowRules) {
  const fs::path dir = scratch_dir("inputs_cohort_rules");
  // Empty panel and residence tables satisfy the loader, so the result depends on the cohort table
  // alone.
  ASSERT_TRUE(study_reporting::arrow::write_component_panel_arrow(std::vector<dm::ComponentPanelRow>{},
                                                                  dir / "component_panel.arrow"));
  ASSERT_TRUE(study_reporting::arrow::write_residence_periods_arrow({}, dir / "residence_periods.arrow"));
  // No "exposed" column: every row reads false there; unexposed and the three-valued flags as read.
  col::StringBuilder person(8, 32);
  col::Date32Builder index;
  col::BooleanBuilder unexposed, scd;
  col::Int32Builder sex;
  struct Row {
    std::optional<std::string> person;
    std::optional<std::int32_t> index;
    std::optional<bool> unexposed;
    std::optional<bool> scd;
  };
  // Rows A and C survive. A has a null case flag and C a null unexposed flag, so the two kinds of
  // flag can be told apart in how they treat null.
  const Row rows[] = {{"A", 16000, true, std::nullopt},
                      {"B", std::nullopt, true, true},  // no index date: skipped
                      {" ", 16000, true, true},
                      {" C", 16001, std::nullopt, false}};
  for (const Row& r : rows) {
    person.append(r.person);
    index.append(r.index);
    unexposed.append(r.unexposed);
    scd.append(r.scd);
    sex.append(2);
  }
  write_table(dir / "cohort_analysis.arrow",
              {{"person_id", col::DataType::utf8()},
               {"index_date", col::DataType::date32()},
               {"unexposed", col::DataType::boolean()},
               {"scd_is_case", col::DataType::boolean()},
               {"sex", col::DataType::int32()}},
              {person.finish(), index.finish(), unexposed.finish(), scd.finish(), sex.finish()});
  auto loaded = load_analysis_inputs(dir);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const auto& c = loaded->analysis_cohort_rows;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].person_id, "A");
  // A date32 value counts days from 1970-01-01, so 16000 is 2013-10-22.
  EXPECT_EQ(c[0].index_date, analysis_handoff::days_to_date(16000));
  EXPECT_FALSE(c[0].exposed);
  EXPECT_TRUE(c[0].unexposed);
  // The null stays a null here, which keeps "not known" apart from "not a case".
  EXPECT_EQ(c[0].scd_is_case, std::nullopt);
  EXPECT_EQ(c[0].sex, 2);
  EXPECT_EQ(c[0].region, std::nullopt);  // no such column
  EXPECT_EQ(c[1].person_id, " C");
  EXPECT_FALSE(c[1].unexposed);  // null: false
  // Comparing the optional with false holds only when it contains false; an empty one would not be
  // equal.
  EXPECT_EQ(c[1].scd_is_case, false);
}

}  // namespace
