// The hand-off table reader over files written by the Arrow IPC layer.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
namespace col = platform::columnar;
using ingest_test::ymd;

namespace {

// Builds a three-row table with one column for each cell type the getters are tested on, and
// writes it through the platform's own writer. The name person_id stands twice, first and last, so
// that a lookup by name has a choice to make. Other tests rely on the returned path being the one
// passed in.
std::filesystem::path write_table(const std::filesystem::path& path) {
  using ingest_test::fixed;
  // Each column must give three cells, one per row. nullopt is a null cell, while "" in the first
  // column is a present but empty text; the getters have to keep the two apart.
  auto b = ingest_test::batch({
      {"person_id", ingest_test::strings({"a", "", std::nullopt})},
      {"n", fixed<std::int32_t>(col::DataType::int32(), {7, std::nullopt, -1})},
      {"d", fixed<std::int32_t>(col::DataType::date32(), {19723, 0, -1})},
      {"big", fixed<std::int64_t>(col::DataType::int64(), {1LL << 40, 0, 0})},
      {"u", fixed<std::uint32_t>(col::DataType::uint32(), {4000000000u, 0, 0})},
      {"x", fixed<double>(col::DataType::float64(), {1.5, 0, 0})},
      {"flag", ingest_test::booleans({true, false, std::nullopt})},
      {"small", fixed<std::int16_t>(col::DataType::int16(), {3, 3, 3})},
      {"large", ingest_test::strings({"L", "L", "L"}, col::DataType::large_utf8())},
      {"person_id", ingest_test::strings({"second", "second", "second"})},
  });
  std::vector<col::Column> columns(b.columns.begin(), b.columns.end());
  auto written = platform::arrow_ipc::write_file(path, b.schema, columns);
  // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
  // function that returns a path. A failed write is recorded here and the calling test runs on.
  EXPECT_TRUE(written) << (written ? "" : written.error().to_string());
  return path;
}

}  // namespace

TEST(ArrowIpcReader, TypedCellsAreLenient) {
  auto dir = ingest_test::scratch("arrow_cells");
  auto path = write_table(dir / "t.arrow");
  auto opened = cbi::open_arrow_ipc_file(path);
  ASSERT_TRUE(opened);
  // Opening gives two layers: the outer one tells success from error, the inner one whether there
  // was a file. Both must be checked before the double dereference below.
  ASSERT_TRUE(opened->has_value());
  cbi::ArrowIpcFile& file = **opened;
  ASSERT_EQ(file.num_batches(), 1u);
  auto batch = file.read_batch(0);
  ASSERT_TRUE(batch);
  const col::RecordBatch& b = *batch;

  // The position stays optional and goes straight into the getters, so a column that is not there
  // reads as an absent cell.
  auto pos = [&](std::string_view name) { return cbi::batch_column_index(file, name); };
  EXPECT_EQ(pos("person_id"), 0u);  // the first of two equal names
  // Names are compared exactly: another letter case or a trailing space finds nothing, unlike the
  // headers of the BEF CSV form.
  EXPECT_EQ(pos("Person_ID"), std::nullopt);
  EXPECT_EQ(pos("person_id "), std::nullopt);

  EXPECT_EQ(cbi::arrow_get_string(b, pos("person_id"), 0), "a");
  EXPECT_EQ(cbi::arrow_get_string(b, pos("person_id"), 1), "");  // empty, not absent
  EXPECT_EQ(cbi::arrow_get_string(b, pos("person_id"), 2), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_string(b, pos("large"), 0), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_string(b, pos("n"), 0), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_string(b, std::nullopt, 0), std::nullopt);

  EXPECT_EQ(cbi::arrow_get_i32(b, pos("n"), 0), 7);
  EXPECT_EQ(cbi::arrow_get_i32(b, pos("n"), 1), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_i32(b, pos("d"), 0), 19723);
  // 1 << 40 does not fit in 32 bits. Its low 32 bits are all zero, so a plain narrowing would give
  // a believable 0 instead of none.
  EXPECT_EQ(cbi::arrow_get_i32(b, pos("big"), 0), std::nullopt);

  EXPECT_EQ(cbi::arrow_get_f64(b, pos("n"), 0), 7.0);
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("d"), 0), 19723.0);
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("big"), 0), 1099511627776.0);
  // 4000000000 lies above the signed 32-bit maximum; read as signed it would come out as
  // -294967296.
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("u"), 0), 4000000000.0);
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("x"), 0), 1.5);
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("person_id"), 0), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("large"), 0), std::nullopt);
  // An Int16 would widen to a double without loss, yet it gives none: the getter takes a fixed set
  // of column types.
  EXPECT_EQ(cbi::arrow_get_f64(b, pos("small"), 0), std::nullopt);

  EXPECT_EQ(cbi::arrow_get_bool(b, pos("flag"), 0), true);
  EXPECT_EQ(cbi::arrow_get_bool(b, pos("flag"), 2), std::nullopt);
  EXPECT_EQ(cbi::arrow_get_bool(b, pos("n"), 0), std::nullopt);

  // Day counts start at 1970-01-01: 54 years of 365 days plus 13 leap days make 19723, which is
  // 2024-01-01. Negative counts go back before that day.
  EXPECT_EQ(cbi::arrow_get_date(b, pos("d"), 0), ymd(2024, 1, 1));
  EXPECT_EQ(cbi::arrow_get_date(b, pos("d"), 2), ymd(1969, 12, 31));
  EXPECT_EQ(cbi::arrow_get_date(b, pos("n"), 0), ymd(1970, 1, 8));  // Int32 day counts are dates too
}

TEST(ArrowIpcReader, MissingFileIsNothingButADamagedFileIsAnError) {
  auto dir = ingest_test::scratch("arrow_open");
  auto missing = cbi::open_arrow_ipc_file(dir / "cohort_base.arrow");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto path = write_table(dir / "t.arrow");
  std::string bytes = ingest_test::read_text(path);
  auto damaged = dir / "cohort_base_damaged.arrow";
  // The Arrow file format keeps its footer at the end, so half of the bytes still begin like a
  // good file but have no footer.
  ingest_test::write_text(damaged, bytes.substr(0, bytes.size() / 2));
  auto opened = cbi::open_arrow_ipc_file(damaged);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with(damaged.string() + ": ")) << opened.error();

  auto not_arrow = dir / "plain.arrow";
  ingest_test::write_text(not_arrow, "person_id\n1\n");
  EXPECT_FALSE(cbi::open_arrow_ipc_file(not_arrow));
  // A folder where the file should be cannot be read either.
  std::filesystem::create_directories(dir / "folder.arrow");
  EXPECT_FALSE(cbi::open_arrow_ipc_file(dir / "folder.arrow"));

  // The same absent path that opens as "no file" is an error here: reading the batches needs the
  // file to exist.
  auto read = cbi::read_arrow_ipc_batches(dir / "cohort_base.arrow");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with((dir / "cohort_base.arrow").string() + ": ")) << read.error();
  EXPECT_TRUE(cbi::read_arrow_ipc_batches(path));
}
