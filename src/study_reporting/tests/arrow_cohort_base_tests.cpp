// The streamed cohort base: batching, values, file handling and a failed batch write.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <set>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"
#include "study_reporting/arrow/cohort_base.hpp"
#include "test_support.hpp"

namespace sr = study_reporting::arrow;
namespace col = platform::columnar;
using study_reporting::testing::scratch;

namespace {

std::chrono::year_month_day ymd(int y, unsigned m, unsigned d) {
  return std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d);
}

// Even rows fill a selection of the optional columns and odd rows carry just the two required
// ones, so two neighbouring rows give such a column both a value and a null.
sr::CohortBaseRow row(std::int64_t i) {
  sr::CohortBaseRow r;
  r.person_id = "P" + std::to_string(i);
  r.reference_date = ymd(2010, 1, 1);
  if (i % 2 == 0) {
    r.sex = 1;
    // Only even i gets here, so ages run 0, 2, ... 16 and then start again at i = 18.
    r.age = static_cast<std::int32_t>(i % 18);
    r.birth_date = ymd(1969, 12, 31);
    r.civil_status = "";
    r.municipality = "101";
    r.family_id = "F";
    r.version = 3;
  }
  return r;
}

// A failed read is recorded as a test failure and gives an empty list, the same list a table
// without rows gives, so the EXPECT is what tells the two apart.
std::vector<std::int64_t> batch_sizes(const std::filesystem::path& path) {
  auto t = platform::arrow_ipc::read_file(path);
  EXPECT_TRUE(t) << (t ? "" : t.error().message);
  std::vector<std::int64_t> out;
  if (t)
    for (const auto& b : t->batches) out.push_back(b.num_rows);
  return out;
}

}  // namespace

TEST(CohortBase, Schema) {
  const char* names[] = {"person_id",
                         "reference_date",
                         "sex",
                         "age",
                         "birth_date",
                         "civil_status",
                         "municipality",
                         "region",
                         "household_size",
                         "household_children",
                         "family_size",
                         "family_children",
                         "household_type",
                         "family_type",
                         "family_id",
                         "fm_mark",
                         "spouse_id",
                         "cohabiting_partner_id",
                         "mother_id",
                         "father_id",
                         "origin_country",
                         "ie_type",
                         "citizenship",
                         "residence_from",
                         "civil_status_from",
                         "family_position",
                         "cpr_check",
                         "cpr_type",
                         "version"};
  // Columns in neither set are expected to be Int32. With 11 text and 4 date names that leaves 14
  // of the 29, and a new column of another type must be added to a set here.
  const std::set<std::string> text = {"person_id", "civil_status",          "municipality", "region",    "family_id",
                                      "spouse_id", "cohabiting_partner_id", "mother_id",    "father_id", "cpr_check",
                                      "cpr_type"};
  const std::set<std::string> dates = {"reference_date", "birth_date", "residence_from", "civil_status_from"};
  auto schema = sr::cohort_base_schema();
  // Stops the test on a wrong count, because the loop below indexes 29 fields.
  ASSERT_EQ(schema->fields.size(), 29u);
  for (std::size_t i = 0; i < 29; ++i) {
    const auto& f = schema->fields[i];
    EXPECT_EQ(f.name, names[i]);
    auto type = text.count(f.name)    ? col::DataType::utf8()
                : dates.count(f.name) ? col::DataType::date32()
                                      : col::DataType::int32();
    EXPECT_EQ(f.type, type) << f.name;
    // The first two columns, person_id and reference_date, are required; the rest accept nulls.
    EXPECT_EQ(f.nullable, i >= 2) << f.name;
  }
}

TEST(CohortBase, BatchesOfTheBatchSize) {
  // The cases cover the edges of batching: no rows give no batch, an exact multiple leaves no
  // empty batch behind it, and one row more opens a short last batch.
  struct Case {
    std::uint64_t batch_size;
    std::int64_t rows;
    std::vector<std::int64_t> batches;
  } cases[] = {
      {50000, 0, {}},     {50000, 50000, {50000}}, {50000, 50001, {50000, 1}},
      {4, 10, {4, 4, 2}}, {0, 3, {1, 1, 1}},  // 0 counts as 1
  };
  auto dir = scratch("cohort_base_batches");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.batch_size) + " / " + std::to_string(c.rows));
    // The cases share one path, so from the second case on each open also replaces the table of
    // the case before.
    auto path = dir / "core" / "cohort_base.arrow";
    auto w = sr::open_cohort_base_writer(path, c.batch_size);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->batch_size(), c.batch_size == 0 ? 1u : c.batch_size);
    for (std::int64_t i = 0; i < c.rows; ++i) ASSERT_TRUE(sr::push_cohort_base_row(*w, row(i)));
    EXPECT_EQ(w->rows_pushed(), static_cast<std::uint64_t>(c.rows));
    // A batch goes out when the row that fills it arrives, not when the next row does, so nothing
    // is left for finish to write here.
    if (c.rows == 50000) {
      EXPECT_EQ(w->buffered_rows(), 0u);  // written by the last push
    }
    // Finish takes the writer over by move; the path is read only after it, since the table does
    // not exist there earlier.
    auto total = sr::finish_cohort_base_writer(std::move(*w));
    ASSERT_TRUE(total) << total.error().message;
    EXPECT_EQ(*total, static_cast<std::uint64_t>(c.rows));
    EXPECT_EQ(batch_sizes(path), c.batches);
  }
}

TEST(CohortBase, ValuesAndNulls) {
  auto path = scratch("cohort_base_values") / "cohort_base.arrow";
  auto w = sr::open_cohort_base_writer(path, 50000);
  ASSERT_TRUE(w);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sr::push_cohort_base_row(*w, row(i)));
  ASSERT_TRUE(sr::finish_cohort_base_writer(std::move(*w)));
  auto t = platform::arrow_ipc::read_file(path);
  ASSERT_TRUE(t);
  const auto& b = t->batches.at(0);
  auto cols = arrow_test::columns_json(b.columns, b.num_rows);
  EXPECT_EQ(cols[0]["values"], (nlohmann::json{"P0", "P1", "P2"}));
  // 2010-01-01 is 40 years of 365 days plus 10 leap days after 1970-01-01: 14600 + 10 = 14610.
  EXPECT_EQ(cols[1]["values"], (nlohmann::json{14610, 14610, 14610}));
  EXPECT_EQ(cols[4]["values"], (nlohmann::json{-1, nullptr, -1}));  // birth date before 1970
  EXPECT_EQ(cols[5]["values"], (nlohmann::json{"", nullptr, ""}));  // empty text is a value
  EXPECT_EQ(cols[0]["nulls"], 0);
  EXPECT_EQ(cols[1]["nulls"], 0);
  EXPECT_EQ(cols[28]["values"], (nlohmann::json{3, nullptr, 3}));
  EXPECT_EQ(cols[7]["nulls"], 3);  // region never given
}

TEST(CohortBase, FileAppearsOnlyWhenFinished) {
  auto dir = scratch("cohort_base_files");
  auto path = dir / "cohort_base.arrow";
  study_reporting::testing::put(path, "an earlier run's table");
  {
    auto w = sr::open_cohort_base_writer(path, 2);
    ASSERT_TRUE(w);
    EXPECT_FALSE(std::filesystem::exists(path));  // the old table is gone at open
    // Five rows at batch size 2 fill two batches and leave one row buffered, so the drop has to
    // discard both written and pending data.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(sr::push_cohort_base_row(*w, row(i)));
    EXPECT_FALSE(std::filesystem::exists(path));
  }                                                       // dropped unfinished
  EXPECT_EQ(study_reporting::testing::entries(dir), 0u);  // nor a temporary file

  auto w = sr::open_cohort_base_writer(path, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE(sr::push_cohort_base_row(*w, row(0)));
  // Closing gives the table up just as dropping the writer does: the buffered row is lost and the
  // folder stays empty.
  sr::close_cohort_base_writer(std::move(*w));
  EXPECT_EQ(study_reporting::testing::entries(dir), 0u);

  auto nested = sr::open_cohort_base_writer(dir / "core" / "cohort_base.arrow", 2);  // missing parent: created
  ASSERT_TRUE(nested);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "core"));
  // A regular file now sits where the next open needs a folder, so creating the parent must fail.
  study_reporting::testing::put(dir / "file", "x");
  auto bad = sr::open_cohort_base_writer(dir / "file" / "cohort_base.arrow", 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, platform::files::IoErrorKind::not_a_directory);
}

// A batch that cannot be written fails the writer for good: every later call gives the same
// failure, finish reports no rows, and no file is left at the path.
TEST(CohortBase, FailedBatchWriteFailsTheWriter) {
  auto dir = scratch("cohort_base_failure");
  auto path = dir / "cohort_base.arrow";
  // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the write
  // returns an error that the writer can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  auto w = sr::open_cohort_base_writer(path, 1000);
  ASSERT_TRUE(w);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 256 * 1024;  // files may not grow beyond 256 KiB from here on
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<sr::IoError> first;
  std::int64_t i = 0;
  // The row bound ends the loop even if no write fails. After a failure i has already moved on to
  // the row after the failing one.
  for (; i < 200000 && !first; ++i)
    if (auto r = sr::push_cohort_base_row(*w, row(i)); !r) first = r.error();
  // Restored before the next ASSERT, which could leave the test early and keep the small limit for
  // the tests that follow in this process.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_TRUE(first) << "the size limit never took effect";
  EXPECT_EQ(first->kind, platform::files::IoErrorKind::other);
  // The limit is lifted by now, so a retried write could succeed; getting the first message again
  // shows that the writer remembers its failure.
  auto again = sr::push_cohort_base_row(*w, row(i));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, first->message);
  auto finished = sr::finish_cohort_base_writer(std::move(*w));
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, first->message);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(study_reporting::testing::entries(dir), 0u);
}

TEST(CohortBase, ApacheArrowReadsTheBatches) {
  auto path = scratch("cohort_base_interop") / "cohort_base.arrow";
  auto w = sr::open_cohort_base_writer(path, 3);
  ASSERT_TRUE(w);
  // Seven rows at batch size 3 make batches of 3, 3 and 1, which is why the third batch is checked
  // for one row.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(sr::push_cohort_base_row(*w, row(i)));
  ASSERT_TRUE(sr::finish_cohort_base_writer(std::move(*w)));
  auto dump = arrow_js::dump(path);
  ASSERT_EQ(dump["batches"].size(), 3u);
  EXPECT_EQ(dump["batches"][2]["rows"], 1);
  auto ours = platform::arrow_ipc::read_file(path);
  ASSERT_TRUE(ours);
  // Both readers' results are brought into the same JSON form, so a difference points at the file
  // or at one of the readers.
  EXPECT_EQ(arrow_js::as_table_json(dump), arrow_test::table_json(*ours));
  EXPECT_EQ(std::get<1>(arrow_js::fields(dump)[1]), "Date32<DAY>");
}
