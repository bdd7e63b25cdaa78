/*
 * Tests the table reader at three levels: corpus Parquet files against stored CSV text, single
 * cells against fixed strings, and a small Arrow file written and then read back. Both file tests
 * go through csv_of, which joins header and batches into one text and reports a failed read
 * through its out parameter, so each checks the error string beside the text. first_difference
 * runs when a corpus comparison fails, to keep the message short.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"
#include "support/scratch.hpp"
#include "table_read.hpp"

namespace fs = std::filesystem;
namespace col = platform::columnar;

namespace {

std::string slurp(const fs::path& p) { return read_text(p); }

// On success `error` is left untouched, so callers pass in an empty string and expect it still
// empty.
std::string csv_of(const fs::path& p, std::string* error) {
  auto t = table_read::read_any_table(p);
  if (!t) {
    *error = t.error();
    return {};
  }
  std::string out;
  table_read::append_header_csv(out, *t->schema);
  for (const auto& b : t->batches) table_read::append_batch_csv(out, b);
  return out;
}

// First differing line, for a readable failure.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream g(got), w(want);
  std::string gl, wl;
  for (int line = 1;; ++line) {
    const bool gm = static_cast<bool>(std::getline(g, gl));
    const bool wm = static_cast<bool>(std::getline(w, wl));
    if (!gm && !wm) return "equal";
    // The flags are compared too, because a text that has run out may leave a line equal to the
    // other's, such as an empty one.
    if (gl != wl || gm != wm) return "line " + std::to_string(line) + ": got [" + gl + "] want [" + wl + "]";
  }
}

}  // namespace

// Every Parquet file of the corpus reads equal to the CSV made from the data its writer was given.
TEST(TableRead, EveryParquetFixtureMatchesItsExpectedCsv) {
  const fs::path dir = fs::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet";
  int compared = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".parquet") continue;
    const fs::path expected = dir / (e.path().stem().string() + ".expected.csv");
    if (!fs::exists(expected)) continue;
    std::string error;
    const std::string got = csv_of(e.path(), &error);
    EXPECT_EQ(error, "") << e.path().filename();
    const std::string want = slurp(expected);
    EXPECT_TRUE(got == want) << e.path().filename() << ": " << first_difference(got, want);
    ++compared;
  }
  // Files without an expected CSV are skipped, so without this floor an empty directory would
  // pass.
  EXPECT_GE(compared, 34);
}

TEST(TableRead, CellTextConventions) {
  // The values sit on both sides of the layout switches: 1e20 is written out while 1e21 takes an
  // exponent, and 0.000001 stays plain while 2.5e-7 does not.
  struct Case {
    double v;
    const char* text;
  } doubles[] = {
      {0.1, "0.1"},           {30, "30"},   {1e21, "1e+21"},   {1e20, "100000000000000000000"}, {2.5e-7, "2.5e-7"},
      {0.000001, "0.000001"}, {-0.0, "-0"}, {5e-324, "5e-324"}};
  for (const auto& c : doubles) {
    std::string s;
    table_read::append_double(s, c.v);
    EXPECT_EQ(s, c.text);
  }
  // Floats of this size are 0.25 apart, so 3816886.2 and 3816886.3 both read back as 3816886.25.
  std::string f;
  table_read::append_float(f, 3816886.25f);  // two shortest forms: the larger one
  EXPECT_EQ(f, "3816886.3");
  std::string t;
  // An instant before 1970 must round down to the day: -1 ms is day -1 plus 86399.999 seconds, not
  // a negative fraction.
  table_read::append_timestamp(t, -1, col::TimeUnit::Millisecond, true);
  EXPECT_EQ(t, "1969-12-31T23:59:59.999Z");
  t.clear();
  table_read::append_timestamp(t, 500000, col::TimeUnit::Microsecond, false);
  EXPECT_EQ(t, "1970-01-01T00:00:00.500");
  t.clear();
  table_read::append_date(t, -719162);
  EXPECT_EQ(t, "0001-01-01");
}

// The same tool reads Arrow IPC files (told apart by their magic) through the Arrow reader.
TEST(TableRead, ArrowFilesAsCsv) {
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  const fs::path dir = tmp != nullptr ? fs::path(tmp) : fs::temp_directory_path() / "table_read_tests";
  fs::create_directories(dir);
  const fs::path file = dir / "small.arrow";
  auto schema = std::make_shared<const col::Schema>(col::Schema{{{"id", col::DataType::int32(), false},
                                                                 {"name", col::DataType::utf8(), true},
                                                                 {"day", col::DataType::date32(), true}}});
  col::Int32Builder ids;
  col::StringBuilder names;
  col::Date32Builder days;
  ids.append(1);
  names.append(std::string_view("a\"b"));
  days.append(-1);
  ids.append(2);
  names.append_null();
  days.append_null();
  // Stops the test on failure, since the read below needs the file.
  ASSERT_TRUE(platform::arrow_ipc::write_file(file, schema, {ids.finish(), names.finish(), days.finish()}).has_value());
  std::string error;
  EXPECT_EQ(csv_of(file, &error), "\"id\",\"name\",\"day\"\n1,\"a\"\"b\",1969-12-31\n2,,\n");
  EXPECT_EQ(error, "");
}
