// The wide per-person-year cost tables.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "cohort_builder_io/wide_arrow_ipc.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"
#include "support/scratch.hpp"

namespace dm = cohort_builder_domain;
namespace col = platform::columnar;
using cohort_builder_io::write_wide_cohort_arrow;

namespace {

std::filesystem::path scratch(const std::string& name) { return scratch_dir(name); }

// Takes a plain year, month and day, since std::chrono::year_month_day wants each part in its own
// type.
std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

// A table over its own cohort rows: each person has a group row ("G" + person, the context) and
// a person row, so the test sees which column comes from which.
struct Fixture {
  // Two entries per person: person number p has the context at 2p and the own row at 2p + 1. add()
  // computes its indexes from this layout, so both rows must be appended together and in this
  // order.
  std::vector<dm::AnalysisCohortRow> cohort;
  std::vector<std::string> columns;
  Fixture(std::vector<std::string> cols, const std::vector<std::string>& persons) : columns(std::move(cols)) {
    for (const std::string& person : persons) {
      dm::AnalysisCohortRow context;
      context.person_id = "G" + person;
      context.index_date = ymd(2010, 1, 1);
      context.sex = 9;  // never written: the person row's sex is
      dm::AnalysisCohortRow r;
      r.person_id = person;
      r.index_date = ymd(1999, 1, 1);  // never written: the context's index date is
      r.exposed = true;
      // Person A has a sex and the others have none, so one column shows both a value and a null.
      r.sex = person == "A" ? std::optional<std::int32_t>(2) : std::nullopt;
      // One day before the Unix epoch, so the date32 cell must be negative: -1.
      r.birth_date = ymd(1969, 12, 31);
      // An empty text, which must come back as "" and not as null.
      r.municipality = "";
      r.cohabitation_group = "not written";
      cohort.push_back(std::move(context));
      cohort.push_back(std::move(r));
    }
  }
  dm::PersonYearCostTable table() const { return dm::PersonYearCostTable(columns, cohort); }
};

// Appends a person-year of the fixture's person number `p` with its cells (column, value).
void add(dm::PersonYearCostTable& t, std::uint32_t p, std::int32_t year,
         std::vector<std::pair<std::size_t, double>> cells) {
  // Person 1 gives context row 2 and person row 3. The row has to be pushed before its costs,
  // because add_cost takes no row and so works on the one just added.
  t.push_row(2 * p, 2 * p + 1, true, year);
  for (auto [c, v] : cells) t.add_cost(c, v);
}

// The names in file order. The tests address columns by position, such as 4 for year, 5 for
// index_date and 22 for scd_is_case, so a column moved here moves those numbers too.
const char* kFixed[] = {"group_id",
                        "exposure_group",
                        "index_person_id",
                        "person_id",
                        "year",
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
                        "scd_first_date",
                        "scd_first_chapter",
                        "scd_is_case",
                        "censor_date",
                        "censor_reason",
                        "death_date",
                        "emigration_date",
                        "is_resident_eligible"};

// Uses EXPECT because gtest's ASSERT macros return without a value and don't compile in a function
// that returns one. After a failed read the caller goes on with an empty table.
col::Table read_back(const std::filesystem::path& path) {
  auto t = platform::arrow_ipc::read_file(path);
  EXPECT_TRUE(t) << (t ? "" : t.error().message);
  return t ? *t : col::Table{};
}

}  // namespace

TEST(WideTables, SchemaWithAndWithoutTotal) {
  Fixture f({"lmdb_cost", "lpr_cost"}, {"A", "B"});
  auto rows = f.table();
  // The cells come in reverse column order, to show that the schema follows the table's columns
  // and not the order in which costs arrive.
  add(rows, 0, 2011, {{1, 2.0}, {0, 3.0}});
  add(rows, 1, 2012, {{1, 1.0}});
  // Bound before the loop, because inside it `f` names the schema's fields and hides the fixture.
  const auto& keys = f.columns;
  auto dir = scratch("wide_schema");
  for (bool total : {false, true}) {
    auto path = dir / (total ? "model_ready_costs.arrow" : "analysis_dataset_wide.arrow");
    ASSERT_TRUE(write_wide_cohort_arrow(rows, total, path));
    auto t = read_back(path);
    const auto& f = t.schema->fields;
    // With two cost columns this is 30 fields, or 31 with the total.
    ASSERT_EQ(f.size(), 28u + (total ? 1 : 0) + keys.size());
    for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(f[i].name, kFixed[i]);
    const std::set<std::string> required = {"group_id", "exposure_group", "index_person_id", "person_id",
                                            "year",     "index_date",     "exposed",         "unexposed"};
    // A field is nullable exactly when its name is not in the required set, so both directions are
    // checked.
    for (std::size_t i = 0; i < 28; ++i) EXPECT_EQ(f[i].nullable, required.count(f[i].name) == 0) << f[i].name;
    EXPECT_EQ(f[4].type, col::DataType::int32());
    EXPECT_EQ(f[5].type, col::DataType::date32());
    EXPECT_EQ(f[22].type, col::DataType::boolean());
    // Walks the fields behind the fixed ones: the cost columns sit at 28 and 29, or at 29 and 30
    // when total_cost takes place 28.
    std::size_t k = 28;
    if (total) {
      EXPECT_EQ(f[k++], (col::Field{"total_cost", col::DataType::float64(), false}));
    }
    EXPECT_EQ(f[k++], (col::Field{"lmdb_cost", col::DataType::float64(), false}));
    EXPECT_EQ(f[k++], (col::Field{"lpr_cost", col::DataType::float64(), false}));
    ASSERT_EQ(t.batches.size(), 1u);
  }
}

TEST(WideTables, CostCells) {
  // "never_cost" gets no value in any row, and "person_id" repeats the name of a fixed column.
  Fixture f({"lmdb_cost", "lpr_cost", "never_cost", "person_id"}, {"A", "B"});
  auto rows = f.table();
  // Column 1 gets two values for the same row, which must add up to 12.
  add(rows, 0, 2011, {{1, 2.0}, {0, 3.0}, {1, 10.0}});
  // A person-year without costs still has to appear as a row.
  add(rows, 0, 2012, {});
  add(rows, 1, 2011, {{1, -0.0}});
  auto path = scratch("wide_cells") / "model_ready_costs.arrow";
  ASSERT_TRUE(write_wide_cohort_arrow(rows, true, path));
  auto t = read_back(path);
  // 28 fixed columns, the total and four cost columns.
  ASSERT_EQ(t.schema->fields.size(), 33u);
  EXPECT_EQ(t.schema->fields[32].name, "person_id");  // a second field of that name
  const auto& b = t.batches.at(0);
  auto cols = arrow_test::columns_json(b.columns, b.num_rows);
  EXPECT_EQ(cols[0]["values"], (nlohmann::json{"GA", "GA", "GB"}));  // group_id: the context's person
  EXPECT_EQ(cols[2]["values"], (nlohmann::json{"GA", "GA", "GB"}));  // index_person_id likewise
  EXPECT_EQ(cols[3]["values"], (nlohmann::json{"A", "A", "B"}));     // the table's order
  EXPECT_EQ(cols[4]["values"], (nlohmann::json{2011, 2012, 2011}));
  // 2010-01-01 is 40 years of 365 days plus 10 leap days after 1970-01-01: 14600 + 10 = 14610.
  EXPECT_EQ(cols[5]["values"], (nlohmann::json{14610, 14610, 14610}));  // the context's index date
  EXPECT_EQ(cols[14]["values"], (nlohmann::json{-1, -1, -1}));          // birth_date
  EXPECT_EQ(cols[13]["values"], (nlohmann::json{2, 2, nullptr}));
  EXPECT_EQ(cols[15]["values"], (nlohmann::json{"", "", ""}));
  // total_cost: the row's cells it has values under, from -0.0; none gives -0. A cell starts at
  // 0 and adds, so a lone -0.0 value makes a cell of +0.
  EXPECT_EQ(cols[28]["values"], (nlohmann::json{15.0, "-0", 0.0}));
  EXPECT_EQ(cols[29]["values"], (nlohmann::json{3.0, 0.0, 0.0}));
  EXPECT_EQ(cols[30]["values"], (nlohmann::json{12.0, 0.0, 0.0}));
  EXPECT_EQ(cols[31]["values"], (nlohmann::json{0.0, 0.0, 0.0}));
  EXPECT_EQ(cols[32]["values"], (nlohmann::json{0.0, 0.0, 0.0}));
  // A missing cost is written as 0.0, so neither the total nor the cost columns hold nulls.
  for (std::size_t c = 28; c < 33; ++c) EXPECT_EQ(cols[c]["nulls"], 0);

  // No cost columns at all: 28 columns (29 with the total).
  Fixture bare_fixture({}, {"A"});
  auto bare_rows = bare_fixture.table();
  // The row is needed even without cost columns, since a table without rows leaves no file to read
  // back.
  add(bare_rows, 0, 2011, {});
  auto bare = scratch("wide_no_keys") / "w.arrow";
  ASSERT_TRUE(write_wide_cohort_arrow(bare_rows, false, bare));
  EXPECT_EQ(read_back(bare).schema->fields.size(), 28u);
}

TEST(WideTables, NoRowsWritesNothingAndRemovesAStaleTable) {
  auto dir = scratch("wide_empty");
  Fixture f({"lpr_cost"}, {});
  // The path lies in a folder that doesn't exist yet, so a folder made too early would show.
  auto missing = dir / "supplemental" / "analysis_dataset_wide.arrow";
  ASSERT_TRUE(write_wide_cohort_arrow(f.table(), false, missing));
  EXPECT_FALSE(std::filesystem::exists(dir / "supplemental"));  // no folder either
  auto stale = dir / "model_ready_costs.arrow";
  // The content is not Arrow data: the old file has to go whatever it holds.
  write_text(stale, "an earlier run's table");
  ASSERT_TRUE(write_wide_cohort_arrow(f.table(), true, stale));
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// Reads one file through arrow_js and through the platform's own reader and compares the two as
// JSON, so a mistake shared by the platform's writer and reader can still show.
TEST(WideTables, ApacheArrowReadsThem) {
  Fixture fixture({"lmdb_cost", "lpr_cost"}, {"A", "B"});
  auto rows = fixture.table();
  add(rows, 0, 2011, {{1, 2.0}});
  add(rows, 1, 2012, {{0, 1.5}});
  auto path = scratch("wide_interop") / "model_ready_costs.arrow";
  ASSERT_TRUE(write_wide_cohort_arrow(rows, true, path));
  auto dump = arrow_js::dump(path);
  EXPECT_EQ(arrow_js::as_table_json(dump), arrow_test::table_json(read_back(path)));
  auto f = arrow_js::fields(dump);
  // 28 fixed columns, the total and two cost columns, which puts total_cost at position 28.
  ASSERT_EQ(f.size(), 31u);
  EXPECT_EQ(f[28], std::make_tuple(std::string("total_cost"), std::string("Float64"), false));
}
