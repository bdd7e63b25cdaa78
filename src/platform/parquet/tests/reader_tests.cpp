/*
 * Checks that Parquet files read through pq::read_table and pq::FileReader give the expected
 * types, cells, nulls, batches and errors. The input is either a stored fixture or a FileSpec
 * filled in by the test, which write_built turns into a file in the scratch directory. read_ok
 * reads a file back, and column_text flattens one column over its batches into strings, so cells
 * can be compared whatever their type and however the rows were cut. The damage tests break a spec
 * or the finished bytes in one respect and look for part of the error message. Scratch files are
 * state on disk, so tests that may run at the same time need different file names.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "parquet_builder.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/columnar.hpp"
#include "platform/parquet/reader.hpp"

namespace fs = std::filesystem;
namespace col = platform::columnar;
namespace pq = platform::parquet;
using pqtest::Bytes;

namespace {

// Takes the name without its extension and does not look whether the file exists; a misspelt stem
// only shows up as a failed read in the test that uses it.
fs::path fixture(const std::string& stem) {
  return fs::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet" / (stem + ".parquet");
}

// The directory is created on demand, but nothing here deletes old files. A name used before is
// therefore still there on the next run unless it is written again.
fs::path scratch(const std::string& name) {
  const char* dir = std::getenv("VARNAK_TEST_TMP");
  // The conditional binds more loosely than `/`, so the subdirectory is appended to the system's
  // temporary path only; a directory given by the environment is used as it stands.
  fs::path p = dir != nullptr ? fs::path(dir) : fs::temp_directory_path() / "platform_parquet_tests";
  fs::create_directories(p);
  return p / name;
}

// Goes through a real file, not a buffer in memory, so the reader's opening and its error texts
// with the file name are exercised too.
fs::path write_built(const std::string& name, const pqtest::FileSpec& spec) {
  const fs::path p = scratch(name);
  pqtest::write_file(p.string(), pqtest::build_parquet(spec));
  return p;
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a failed read the test goes on with a default Table, and its later
// checks can fail as well.
col::Table read_ok(const fs::path& p, pq::ReadOptions options = {}) {
  auto t = pq::read_table(p, options);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().to_string());
  return t ? std::move(*t) : col::Table{};
}

// All cells of one column over every batch, as text ("null" for nulls).
std::vector<std::string> column_text(const col::Table& t, std::size_t c) {
  // Batch borders leave no trace in the result: two tables with the same cells cut at different
  // rows give equal vectors. A test that cares about the cuts must check the batches itself.
  std::vector<std::string> out;
  for (const auto& b : t.batches) {
    const col::Array& a = b.columns[c];
    for (std::int64_t i = 0; i < a.length(); ++i) {
      // Nulls are handled before the value is fetched, since the slot beneath a null cell has no
      // meaning that a test could rely on.
      if (a.is_null(i)) {
        out.emplace_back("null");
        continue;
      }
      // Types are grouped by how their values are stored, so dates and timestamps come out as raw
      // counts in their own unit, not as calendar text. Types without a case, such as UInt32 or
      // Int16, fall through to the hex form.
      switch (a.type().id()) {
        case col::TypeId::Int8:
          out.push_back(std::to_string(a.value<std::int8_t>(i)));
          break;
        case col::TypeId::UInt16:
          out.push_back(std::to_string(a.value<std::uint16_t>(i)));
          break;
        case col::TypeId::Int32:
        case col::TypeId::Date32:
          out.push_back(std::to_string(a.value<std::int32_t>(i)));
          break;
        case col::TypeId::Int64:
        case col::TypeId::Date64:
        case col::TypeId::Timestamp:
          out.push_back(std::to_string(a.value<std::int64_t>(i)));
          break;
        // std::to_string prints six decimals, so 1.5 is expected as "1.500000", and differences
        // smaller than that do not show.
        case col::TypeId::Float32:
          out.push_back(std::to_string(a.value<float>(i)));
          break;
        case col::TypeId::Float64:
          out.push_back(std::to_string(a.value<double>(i)));
          break;
        case col::TypeId::Boolean:
          out.emplace_back(a.bool_value(i) ? "true" : "false");
          break;
        // Gives the unscaled integer: 123.45 at scale 2 becomes "12345". Only the low 64 bits are
        // printed, so expected values have to fit in a long long.
        case col::TypeId::Decimal128: {
          const __int128 v = a.value<__int128>(i);
          out.push_back(std::to_string(static_cast<long long>(v)));
          break;
        }
        // Lists, structs and times of day arrive with this id in the tests below, although
        // to_string still names their type. Only the validity of such a cell can be compared.
        case col::TypeId::Unsupported:
          out.emplace_back("valid");
          break;
        case col::TypeId::Utf8:
        case col::TypeId::LargeUtf8:
        case col::TypeId::Binary:
        case col::TypeId::FixedSizeBinary:
          out.emplace_back(a.string_value(i));
          break;
        default: {  // other fixed widths: the bytes in hex
          // Bytes are taken in storage order with the high half first, so a little-endian UInt32
          // of 258 reads "02010000". That is enough to compare two reads of the same data.
          std::string hex;
          const auto w = static_cast<std::size_t>(a.type().fixed_width());
          for (std::size_t k = 0; k < w; ++k) {
            hex += "0123456789abcdef"[a.values().data()[static_cast<std::size_t>(i) * w + k] >> 4];
            hex += "0123456789abcdef"[a.values().data()[static_cast<std::size_t>(i) * w + k] & 15];
          }
          out.push_back(hex);
          break;
        }
      }
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

// `children` counts the direct children only, not all the nodes that follow; a wrong count makes
// the schema tree impossible to rebuild, which one damage case uses on purpose.
pqtest::SchemaNode root(int children) { return {.name = "schema", .repetition = 0, .num_children = children}; }

// One optional column in one row group; `pages` are its pages.
pqtest::FileSpec one_column(pqtest::SchemaNode node, std::int64_t rows, std::vector<pqtest::PageSpec> pages,
                            int codec = 0) {
  // The node must be a leaf, because its physical type is dereferenced. Whether the column is
  // optional is up to the node: SchemaNode defaults to repetition 1, and many cases pass 0 for a
  // required column.
  pqtest::FileSpec spec;
  // The type and the name are copied out first, since the node is moved into the schema before the
  // chunk that needs them is built.
  const int type = *node.type;
  const std::string name = node.name;
  spec.schema = {root(1), std::move(node)};
  // `rows` is taken as given and not derived from the pages, so the caller has to keep it equal to
  // the sum of the page values. The path is the bare column name, as the column sits directly
  // below the root.
  spec.row_groups = {{rows, {{.type = type, .codec = codec, .pages = std::move(pages), .path = {name}}}}};
  return spec;
}

// V1 data page of an optional column: definition levels, then values.
pqtest::PageSpec v1_page(int encoding, const std::vector<std::uint32_t>& def, const Bytes& values) {
  // The levels are one bit wide, so this fits only a column whose highest definition level is 1.
  // `values` holds the encoded non-null cells alone, while num_values counts the nulls too: levels
  // {1, 0, 1} give three values with two of them stored.
  return {.type = 0,
          .encoding = encoding,
          .num_values = static_cast<int>(def.size()),
          .body = pqtest::concat({pqtest::with_length(pqtest::hybrid_bitpacked(def, 1)), values})};
}

}  // namespace

// ---- files from independent writers --------------------------------------------------------

TEST(ParquetFixtures, TypesAsConvertedToArrow) {
  // `type` is compared with the exact output of DataType::to_string, so unit, zone, precision and
  // scale are all part of the check.
  struct Case {
    const char* stem;
    const char* column;
    const char* type;
  } cases[] = {
      {"duckdb_types_v1_snappy", "i32", "Int32"},
      {"duckdb_types_v1_snappy", "u32", "UInt32"},
      {"duckdb_types_v1_snappy", "u64", "UInt64"},
      {"duckdb_types_v1_snappy", "f32", "Float32"},
      {"duckdb_types_v1_snappy", "b", "Boolean"},
      {"duckdb_types_v1_snappy", "s", "Utf8"},
      {"duckdb_types_v1_snappy", "d", "Date32"},
      {"duckdb_types_v1_snappy", "ts_s", "Timestamp(Microsecond, None)"},
      {"duckdb_types_v1_snappy", "ts_ns", "Timestamp(Nanosecond, None)"},
      {"duckdb_types_v1_snappy", "ts_us_tz", "Timestamp(Microsecond, Some(\"UTC\"))"},
      // Refined by the Arrow schema stored in the file: zone, LargeUtf8, seconds, Date64.
      {"arrowrs_types_v1_snappy", "ts_ms_tz", "Timestamp(Millisecond, Some(\"Europe/Copenhagen\"))"},
      {"arrowrs_other_types", "ls", "LargeUtf8"},
      {"arrowrs_ts_seconds_date64", "ts_s", "Timestamp(Second, None)"},
      {"arrowrs_ts_seconds_date64", "date64", "Date64"},
      {"duckdb_other_types", "i8", "Int8"},
      {"duckdb_other_types", "i16", "Int16"},
      {"duckdb_other_types", "u8", "UInt8"},
      {"duckdb_other_types", "u16", "UInt16"},
      {"duckdb_other_types", "dec4_1", "Decimal128(4, 1)"},
      {"duckdb_other_types", "dec18_4", "Decimal128(18, 4)"},
      {"duckdb_other_types", "dec38_10", "Decimal128(38, 10)"},
      {"arrowrs_other_types", "dec9_2", "Decimal128(9, 2)"},
  };
  // Opening the reader is enough for the schema; no row group is read here.
  for (const auto& c : cases) {
    auto reader = pq::FileReader::open(fixture(c.stem));
    ASSERT_TRUE(reader.has_value()) << c.stem;
    const auto& schema = *reader->schema();
    const auto pos = schema.find(c.column);
    // Stops before the optional is dereferenced. As an ASSERT it ends the whole test, so the rows
    // of the table after a missing column are not tried.
    ASSERT_TRUE(pos.has_value()) << c.stem << " " << c.column;
    EXPECT_EQ(schema.fields[*pos].type.to_string(), c.type) << c.stem << " " << c.column;
  }
}

// Checks the shape in which data arrives and not only the cells: row groups map to batches, and a
// text column may stay dictionary-encoded.
TEST(ParquetFixtures, OneBatchPerRowGroupAndDictionaryTextKept) {
  const col::Table multi = read_ok(fixture("arrowrs_multi_rowgroups_pages_v1"));
  // Under the default options each of the three row groups gives one batch. Later checks walk the
  // batches, so a wrong count ends the test here.
  ASSERT_EQ(multi.batches.size(), 3u);
  EXPECT_EQ(multi.num_rows(), 3000);
  for (const auto& b : multi.batches) {
    EXPECT_EQ(b.columns.size(), 16u);
    // All columns of a batch must agree with its row count; otherwise a row index would be valid
    // in one column and out of range in another.
    for (const auto& a : b.columns) EXPECT_EQ(a.length(), b.num_rows);
  }

  const col::Table reg = read_ok(fixture("arrowrs_register_v1_snappy"));
  const std::size_t pnr = *reg.schema->find("PNR");
  for (const auto& b : reg.batches) EXPECT_TRUE(b.columns[pnr].is_dictionary());
  // string_value looks the cell up through the dictionary, so text is expected here and not an
  // index.
  EXPECT_EQ(column_text(reg, pnr)[0], "1801529810");

  // A chunk that falls back to plain pages becomes one plain array.
  const col::Table fallback = read_ok(fixture("arrowrs_dict_fallback_v1"));
  const std::size_t unique = *fallback.schema->find("s_unique");
  for (const auto& b : fallback.batches) EXPECT_FALSE(b.columns[unique].is_dictionary());
}

// Rebuilds a table from single columns, group by group, and compares it with a full read. This
// ties read_row_group_columns to read_table without any literal cell values.
TEST(ParquetFixtures, SomeColumnsOfARowGroupReadAsInTheWholeFile) {
  const fs::path path = fixture("arrowrs_multi_rowgroups_pages_v1");
  const col::Table whole = read_ok(path);
  auto reader = pq::FileReader::open(path);
  ASSERT_TRUE(reader);
  // Out of order, with a duplicate, and with both the first and the last of the 16 columns. The
  // answer must follow the order of the request and deliver column 5 twice.
  const std::vector<std::size_t> wanted = {5, 0, 5, 15};
  col::Table part;
  // An empty schema will do, because column_text takes the types from the arrays and never looks
  // at the table's schema.
  part.schema = std::make_shared<const col::Schema>();
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto columns = reader->read_row_group_columns(g, wanted);
    ASSERT_TRUE(columns) << columns.error().to_string();
    ASSERT_EQ(columns->size(), wanted.size());
    col::RecordBatch batch;
    batch.num_rows = reader->row_group_num_rows(g);
    for (auto& c : *columns) {
      // With the default text limit a column of a row group comes in one piece. The next line
      // moves out the front chunk only, so further chunks would be lost without this check.
      ASSERT_EQ(c.chunks.size(), 1u);
      batch.columns.push_back(std::move(c.chunks.front()));
    }
    part.batches.push_back(std::move(batch));
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // Position i in the partial table stands for column wanted[i] of the file.
    EXPECT_EQ(column_text(part, i), column_text(whole, wanted[i])) << wanted[i];
  }
  // The columns are numbered 0 to 15, so 16 is the first index out of range; it has to give an
  // error that names the index.
  auto beyond = reader->read_row_group_columns(0, std::vector<std::size_t>{16});
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().to_string().find("no column 16"), std::string::npos);
}

// Walks the whole fixture directory, so a newly added Parquet fixture is covered without a change
// here.
TEST(ParquetFixtures, SlabAndHeapMemoryReadAlike) {
  for (const auto& e : fs::directory_iterator(fs::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet")) {
    // The directory also holds files that are not Parquet, and one fixture that is meant to fail.
    // Another deliberately broken fixture has to be excluded here too, or read_ok reports it as a
    // failure.
    if (e.path().extension() != ".parquet" || e.path().stem() == "corrupt_truncated_footer") continue;
    // The two reads use the extremes of the size threshold: practically no allocation reaches
    // UINT64_MAX, and every size reaches 0. The decoded cells must not depend on which memory
    // holds them.
    const col::Table heap = read_ok(e.path(), {.slabs_from_bytes = UINT64_MAX});
    const col::Table slabs = read_ok(e.path(), {.slabs_from_bytes = 0});
    // Compared separately because column_text would hide a difference in how the rows were split
    // into batches.
    ASSERT_EQ(heap.batches.size(), slabs.batches.size()) << e.path();
    for (std::size_t c = 0; c < heap.schema->fields.size(); ++c) {
      EXPECT_EQ(column_text(heap, c), column_text(slabs, c)) << e.path() << " column " << c;
    }
  }
}

// Having no rows means having no batches at all, not one batch of length zero, while the column
// types stay available to callers.
TEST(ParquetFixtures, EmptyFilesKeepTheirSchema) {
  for (const char* stem : {"duckdb_zero_rows", "arrowrs_zero_rows"}) {
    const col::Table t = read_ok(fixture(stem));
    EXPECT_TRUE(t.batches.empty()) << stem;
    ASSERT_NE(t.schema, nullptr);
    EXPECT_GE(t.schema->fields.size(), 15u) << stem;
  }
}

// Separates the two error kinds: `io` when the file cannot be opened, `invalid` when it can be
// read but its content is not acceptable.
TEST(ParquetFixtures, RefusedFilesSayWhatIsWrong) {
  auto truncated = pq::read_table(fixture("corrupt_truncated_footer"));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, pq::Error::Kind::invalid);
  // The message has to carry the file name as well as the cause, so that it is useful when many
  // files are read.
  EXPECT_NE(truncated.error().message.find("corrupt_truncated_footer.parquet"), std::string::npos);
  EXPECT_NE(truncated.error().message.find("truncated"), std::string::npos);

  // Depends on no test ever writing a scratch file of this name. Error 2 is the system's code for
  // a file that does not exist.
  auto missing = pq::read_table(scratch("no_such_file.parquet"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, pq::Error::Kind::io);
  EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos);

  // An existing, readable file with other content, so the failure must be `invalid` and not `io`.
  const fs::path csv = fs::path(VARNAK_SHARED_DIR) / "fixtures" / "parquet" / "MANIFEST.tsv";
  auto not_parquet = pq::read_table(csv);
  ASSERT_FALSE(not_parquet.has_value());
  EXPECT_EQ(not_parquet.error().kind, pq::Error::Kind::invalid);
}

// ---- built files: shapes the writers above do not produce ------------------------------------

TEST(ParquetShapes, NestedFieldsKeepTheirPositionAndNulls) {
  // The schema is listed depth first. root(4) covers id, tags, s and n, and the nodes in between
  // belong to tags or s. Five leaves therefore feed four table columns, and the test checks that
  // the field after the nested ones still gets its own data.
  pqtest::FileSpec spec;
  spec.schema = {
      root(4),
      {.name = "id", .type = 1, .repetition = 0},
      {.name = "tags", .repetition = 1, .num_children = 1, .converted = 3, .logical = pqtest::logical_list()},
      {.name = "list", .repetition = 2, .num_children = 1},
      {.name = "element", .type = 6, .repetition = 1, .logical = pqtest::logical_string()},
      {.name = "s", .repetition = 1, .num_children = 2},
      {.name = "a", .type = 1, .repetition = 1},
      {.name = "b", .type = 1, .repetition = 1},
      {.name = "n", .type = 2, .repetition = 1},
  };
  // tags: null, [], ["a", null], ["b"]  -> (rep, def) pairs of the leaf
  const std::vector<std::uint32_t> tag_rep = {0, 0, 0, 1, 0};
  // The levels reach 3 and need two bits: 0 is a null list, 1 an empty list, 2 a null element and
  // 3 a stored element. The fourth entry has repetition 1, so it continues the third row; that is
  // how five entries make four rows.
  const std::vector<std::uint32_t> tag_def = {0, 1, 3, 2, 3};
  // A V1 page holds the repetition levels, the definition levels and then the values, each level
  // block behind its own length. Only the two entries at level 3 have a string in the body.
  const Bytes tag_body =
      pqtest::concat({pqtest::with_length(pqtest::hybrid_bitpacked(tag_rep, 1)),
                      pqtest::with_length(pqtest::hybrid_bitpacked(tag_def, 2)), pqtest::plain_strings({"a", "b"})});
  // s: null, {1, null}, {null, 2}, null
  const Bytes a_body = pqtest::concat(
      {pqtest::with_length(pqtest::hybrid_bitpacked({0, 2, 1, 0}, 2)), pqtest::plain<std::int32_t>({1})});
  // For the members of s, 0 means that the struct is null, 1 that only the member is null, and 2
  // that a value is stored. Both members must show 0 in the same rows, here the first and the
  // last, as they describe the same struct.
  const Bytes b_body = pqtest::concat(
      {pqtest::with_length(pqtest::hybrid_bitpacked({0, 1, 2, 0}, 2)), pqtest::plain<std::int32_t>({2})});
  // One chunk per leaf, in schema order. The id column is required, so its page has no levels and
  // starts directly with the values; the tags page counts five entries although the row group has
  // four rows.
  spec.row_groups = {
      {4,
       {{.type = 1, .pages = {{.type = 0, .num_values = 4, .body = pqtest::plain<std::int32_t>({10, 11, 12, 13})}}},
        {.type = 6, .pages = {{.type = 0, .num_values = 5, .body = tag_body}}},
        {.type = 1, .pages = {{.type = 0, .num_values = 4, .body = a_body}}},
        {.type = 1, .pages = {{.type = 0, .num_values = 4, .body = b_body}}},
        {.type = 2, .pages = {v1_page(0, {1, 0, 1, 1}, pqtest::plain<std::int64_t>({-1, 5, 7}))}}}}};
  const col::Table t = read_ok(write_built("nested.parquet", spec));
  ASSERT_EQ(t.schema->fields.size(), 4u);
  EXPECT_EQ(t.schema->fields[1].type.to_string(), "List(Utf8)");
  EXPECT_EQ(t.schema->fields[2].type.to_string(), "Struct");
  // n is the fifth leaf but the fourth field. A reader that mixed up the two numberings would give
  // it the data of a struct member.
  EXPECT_EQ(t.schema->fields[3].name, "n");
  EXPECT_EQ(column_text(t, 0), (Strings{"10", "11", "12", "13"}));
  // Only the null state of the outer value is compared: the empty list counts as valid, and so
  // does a list or struct with a null inside.
  EXPECT_EQ(column_text(t, 1), (Strings{"null", "valid", "valid", "valid"}));
  EXPECT_EQ(column_text(t, 2), (Strings{"null", "valid", "valid", "null"}));
  EXPECT_EQ(column_text(t, 3), (Strings{"-1", "null", "5", "7"}));
}

TEST(ParquetShapes, DataPagesV2WithNullsCompressedOrNot) {
  // rows: 1, null, 3 | null, null, 6, 7
  auto v2 = [](const std::vector<std::uint32_t>& def, const std::vector<std::int32_t>& values, bool compressed) {
    // V2 levels have no length prefix as in V1. Their size goes into the page header through
    // def_length, and the reader finds the start of the values from it.
    const Bytes levels = pqtest::hybrid_bitpacked(def, 1);
    int nulls = 0;
    // The header of a V2 page states the number of nulls, so it is counted from the levels to keep
    // the two in agreement.
    for (auto d : def) nulls += d == 0 ? 1 : 0;
    return pqtest::PageSpec{.type = 3,
                            .encoding = 0,
                            .num_values = static_cast<int>(def.size()),
                            .body = pqtest::concat({levels, pqtest::plain(values)}),
                            .def_length = static_cast<int>(levels.size()),
                            .num_nulls = nulls,
                            .num_rows = static_cast<int>(def.size()),
                            .v2_compressed = compressed};
  };
  // The chunk's codec is Snappy, but the second page is flagged as not compressed. The reader must
  // follow the flag of each page and not the codec alone. The pages hold 3 and 4 rows, which makes
  // the 7 of the row group.
  const auto spec =
      one_column({.name = "x", .type = 1}, 7, {v2({1, 0, 1}, {1, 3}, true), v2({0, 0, 1, 1}, {6, 7}, false)},
                 /*snappy*/ 1);
  const col::Table t = read_ok(write_built("v2.parquet", spec));
  EXPECT_EQ(column_text(t, 0), (Strings{"1", "null", "3", "null", "null", "6", "7"}));
  // One null in the first page and two in the second, so the count has to be added up over pages.
  EXPECT_EQ(t.batches[0].columns[0].null_count(), 3);
}

// Runs one single-column file per case through the reader and checks both the Arrow type and the
// cells. A new conversion needs only a new entry in `cases`.
TEST(ParquetShapes, PhysicalTypesAndTheirConversions) {
  struct Case {
    const char* what;
    pqtest::SchemaNode node;
    std::vector<pqtest::PageSpec> pages;
    std::int64_t rows;
    const char* type;
    Strings want;
  };
  // INT96: nanoseconds of the day, then the Julian day (2440588 = 1970-01-01).
  Bytes int96;
  // Appends one 12-byte value, 8 bytes of nanoseconds and then 4 bytes of day number. The parts
  // are appended separately so that no struct padding can get in between.
  auto add96 = [&](std::uint64_t nanos, std::int32_t day) {
    const Bytes n = pqtest::plain<std::uint64_t>({nanos});
    const Bytes d = pqtest::plain<std::int32_t>({day});
    int96.insert(int96.end(), n.begin(), n.end());
    int96.insert(int96.end(), d.begin(), d.end());
  };
  add96(1, 2440588);
  // The last nanosecond of the day before the epoch: minus 86400000000000 for the day plus
  // 86399999999999 gives -1. It checks that days before 1970 are subtracted and not clamped.
  add96(86399999999999ULL, 2440587);
  // Big-endian two's complement decimals of 9 bytes.
  Bytes fixed9 = {0x00, 0, 0, 0, 0, 0, 0, 0x30, 0x39, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  // Byte-stream-split floats with a null in between: streams as long as the stored values.
  const std::vector<float> floats = {1.5f, -2.0f};
  const Bytes fplain = pqtest::plain(floats);
  Bytes fsplit(8);
  // Byte k of value i goes to place i of stream k, and each stream is 2 bytes long. In
  // little-endian order 1.5 is 00 00 C0 3F and -2.0 is 00 00 00 C0, so the streams are 00 00, 00
  // 00, C0 00 and 3F C0.
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t k = 0; k < 4; ++k) fsplit[k * 2 + i] = fplain[i * 4 + k];
  // In "fixed decimal", 0x3039 is 12345 and a run of FF ending in FE is -2. In "delta byte array",
  // the prefix lengths 0, 3, 4 and suffix lengths 5, 2, 1 rebuild "apple", "app" + "ly" and "appl"
  // + "e". The boolean case over two pages puts the second page at bit 3 of the output, so its
  // bits cannot be copied as whole bytes.
  const Case cases[] = {
      {"int96",
       {.name = "t", .type = 3, .repetition = 0},
       {{.type = 0, .num_values = 2, .body = int96}},
       2,
       "Timestamp(Nanosecond, None)",
       {"1", "-1"}},
      {"fixed decimal",
       {.name = "d", .type = 7, .repetition = 0, .converted = 5, .type_length = 9, .scale = 2, .precision = 20},
       {{.type = 0, .num_values = 2, .body = fixed9}},
       2,
       "Decimal128(20, 2)",
       {"12345", "-2"}},
      {"fixed binary",
       {.name = "f", .type = 7, .repetition = 0, .type_length = 3},
       {{.type = 0, .num_values = 2, .body = {'a', 'b', 'c', 'x', 'y', 'z'}}},
       2,
       "FixedSizeBinary(3)",
       {"abc", "xyz"}},
      {"byte array decimal",
       {.name = "d", .type = 6, .repetition = 0, .logical = pqtest::logical_decimal(1, 10)},
       {{.type = 0, .num_values = 3, .body = pqtest::plain_strings({std::string("\x01\x00", 2), "\xff", ""})}},
       3,
       "Decimal128(10, 1)",
       {"256", "-1", "0"}},
      {"binary",
       {.name = "b", .type = 6, .repetition = 0},
       {{.type = 0, .num_values = 1, .body = pqtest::plain_strings({"\x01z"})}},
       1,
       "Binary",
       {"\x01z"}},
      {"legacy int8",
       {.name = "i", .type = 1, .repetition = 0, .converted = 15},
       {{.type = 0, .num_values = 2, .body = pqtest::plain<std::int32_t>({-128, 127})}},
       2,
       "Int8",
       {"-128", "127"}},
      {"uint16",
       {.name = "u", .type = 1, .repetition = 0, .logical = pqtest::logical_int(16, false)},
       {{.type = 0, .num_values = 1, .body = pqtest::plain<std::int32_t>({65535})}},
       1,
       "UInt16",
       {"65535"}},
      {"legacy timestamp millis",
       {.name = "t", .type = 2, .repetition = 0, .converted = 9},
       {{.type = 0, .num_values = 1, .body = pqtest::plain<std::int64_t>({-1})}},
       1,
       "Timestamp(Millisecond, Some(\"UTC\"))",
       {"-1"}},
      {"time of day",
       {.name = "t", .type = 1, .repetition = 1, .converted = 7},
       {v1_page(0, {1, 0}, pqtest::plain<std::int32_t>({5}))},
       2,
       "Time32(Millisecond)",
       {"valid", "null"}},
      {"byte stream split with a null",
       {.name = "f", .type = 4},
       {v1_page(9, {1, 0, 1}, fsplit)},
       3,
       "Float32",
       {"1.500000", "null", "-2.000000"}},
      {"rle booleans with nulls",
       {.name = "b", .type = 0},
       {v1_page(3, {1, 1, 0, 1}, pqtest::with_length(pqtest::hybrid_bitpacked({1, 0, 1}, 1)))},
       4,
       "Boolean",
       {"true", "false", "null", "true"}},
      {"plain booleans over two pages",
       {.name = "b", .type = 0, .repetition = 0},
       {{.type = 0, .num_values = 3, .body = pqtest::plain_booleans({true, false, true})},
        {.type = 0,
         .num_values = 9,
         .body = pqtest::plain_booleans({false, false, false, false, false, false, false, false, true})}},
       12,
       "Boolean",
       {"true", "false", "true", "false", "false", "false", "false", "false", "false", "false", "false", "true"}},
      {"delta byte array",
       {.name = "s", .type = 6, .repetition = 0, .converted = 0},
       {{.type = 0,
         .encoding = 7,
         .num_values = 3,
         .body =
             pqtest::concat({pqtest::delta_binary_packed({0, 3, 4}, true), pqtest::delta_binary_packed({5, 2, 1}, true),
                             Bytes{'a', 'p', 'p', 'l', 'e', 'l', 'y', 'e'}})}},
       3,
       "Utf8",
       {"apple", "apply", "apple"}},
      {"delta length byte array with nulls",
       {.name = "s", .type = 6, .converted = 0},
       {v1_page(6, {1, 0, 1}, pqtest::concat({pqtest::delta_binary_packed({2, 0}, true), Bytes{'h', 'i'}}))},
       3,
       "Utf8",
       {"hi", "null", ""}},
  };
  int k = 0;
  // The counter gives each case its own file, so the files remain apart after a failure; `what` in
  // the messages tells which case it was.
  for (const auto& c : cases) {
    const auto spec = one_column(c.node, c.rows, c.pages);
    const col::Table t = read_ok(write_built("conversion" + std::to_string(k++) + ".parquet", spec));
    // Guards the access to fields[0] in the next line.
    ASSERT_EQ(t.schema->fields.size(), 1u) << c.what;
    EXPECT_EQ(t.schema->fields[0].type.to_string(), c.type) << c.what;
    EXPECT_EQ(column_text(t, 0), c.want) << c.what;
  }
}

// An index page begins its values with one byte for the bit width, followed by the hybrid runs
// without a length prefix. Three dictionary entries need 2 bits, two entries need 1. The integer
// pages use a bit-packed group and a repeated run, so both forms of indices are decoded.
TEST(ParquetShapes, DictionaryPagesWithNullsAndAFallbackToPlain) {
  // Integers: a dictionary of three values, indices over two pages.
  const auto ints = one_column({.name = "n", .type = 2}, 5,
                               {{.type = 2, .num_values = 3, .body = pqtest::plain<std::int64_t>({100, -7, 1LL << 40})},
                                v1_page(8, {1, 0, 1}, pqtest::concat({Bytes{2}, pqtest::hybrid_bitpacked({2, 0}, 2)})),
                                v1_page(8, {1, 1}, pqtest::concat({Bytes{2}, pqtest::hybrid_run(1, 2, 2)}))});
  const col::Table ti = read_ok(write_built("dict_int.parquet", ints));
  // Indices 2 and 0 around a null give 1 << 40 and 100; the run of two copies of index 1 gives -7
  // twice.
  EXPECT_EQ(column_text(ti, 0), (Strings{"1099511627776", "null", "100", "-7", "-7"}));

  // Text: dictionary pages, then plain pages in the same chunk.
  const auto text = one_column({.name = "s", .type = 6, .converted = 0}, 6,
                               {{.type = 2, .num_values = 2, .body = pqtest::plain_strings({"x", "yy"})},
                                v1_page(8, {1, 0, 1}, pqtest::concat({Bytes{1}, pqtest::hybrid_bitpacked({1, 0}, 1)})),
                                v1_page(0, {0, 1, 1}, pqtest::plain_strings({"plain", ""}))});
  const col::Table tt = read_ok(write_built("dict_fallback.parquet", text));
  // The first page resolves indices 1 and 0 against the dictionary, and the second stores its text
  // directly. Both must land in one array in page order.
  EXPECT_EQ(column_text(tt, 0), (Strings{"yy", "null", "x", "null", "plain", ""}));
  // Text from the plain pages need not occur in the dictionary, so the chunk as a whole comes out
  // as a plain array.
  EXPECT_FALSE(tt.batches[0].columns[0].is_dictionary());
}

TEST(ParquetShapes, PageWithoutNullsAfterOneWithNulls) {
  // The middle page's levels are one run of the maximum, so its rows are marked valid in bulk
  // on a bitmap that starts and ends inside a byte.
  std::vector<std::int32_t> middle(21);
  // The values 10 to 30 differ from each other and from those of the outer pages, so a shift by
  // one row would be visible.
  for (int i = 0; i < 21; ++i) middle[static_cast<std::size_t>(i)] = 10 + i;
  // 3 + 21 + 2 entries make the 26 rows, and the middle page covers rows 3 to 23. Its levels are
  // built by hand because v1_page writes bit-packed levels, which would not give a single run.
  const auto spec =
      one_column({.name = "n", .type = 1}, 26,
                 {v1_page(0, {1, 0, 1}, pqtest::plain<std::int32_t>({1, 2})),
                  {.type = 0,
                   .num_values = 21,
                   .body = pqtest::concat({pqtest::with_length(pqtest::hybrid_run(1, 21, 1)), pqtest::plain(middle)})},
                  v1_page(0, {0, 1}, pqtest::plain<std::int32_t>({3}))});
  const col::Table t = read_ok(write_built("nulls_then_none.parquet", spec));
  Strings want = {"1", "null", "2"};
  for (const std::int32_t v : middle) want.push_back(std::to_string(v));
  want.insert(want.end(), {"null", "3"});
  EXPECT_EQ(column_text(t, 0), want);
  // One null in each outer page. Marking rows valid in bulk must neither overwrite the null before
  // the run nor reach the one after it.
  EXPECT_EQ(t.batches[0].columns[0].null_count(), 2);
}

// Reads the same file twice, with the default limit and with a tiny one, and requires equal cells,
// so the limit may change the cuts but not the data.
TEST(ParquetShapes, TextPastTheArrayLimitStartsANewBatch) {
  // Two columns: ids and plain text; a small limit forces cuts inside the row group.
  std::vector<std::string> words;
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 50; ++i) {
    // Lengths cycle through 1 to 7 and letters through the alphabet, so neighbouring words differ
    // and the cuts fall after varying numbers of rows. The longest word stays well below the limit
    // of 40, so each one fits into a batch.
    words.push_back(std::string(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26)));
    ids.push_back(i);
  }
  pqtest::FileSpec spec;
  spec.schema = {
      root(2), {.name = "id", .type = 1, .repetition = 0}, {.name = "w", .type = 6, .repetition = 0, .converted = 0}};
  // The text column changes page after row 30 while the ids sit in one page, so a batch may have
  // to span a page border in one column only.
  const std::vector<std::string> first(words.begin(), words.begin() + 30);
  const std::vector<std::string> second(words.begin() + 30, words.end());
  spec.row_groups = {{50,
                      {{.type = 1, .pages = {{.type = 0, .num_values = 50, .body = pqtest::plain(ids)}}},
                       {.type = 6,
                        .pages = {{.type = 0, .num_values = 30, .body = pqtest::plain_strings(first)},
                                  {.type = 0, .num_values = 20, .body = pqtest::plain_strings(second)}}}}}};
  const fs::path p = write_built("text_limit.parquet", spec);
  const col::Table whole = read_ok(p);
  ASSERT_EQ(whole.batches.size(), 1u);
  const col::Table cut = read_ok(p, {.max_text_bytes = 40});
  // The words take 197 bytes in all, so with 40 bytes per batch at least five batches are needed.
  EXPECT_GT(cut.batches.size(), 3u);
  EXPECT_EQ(cut.num_rows(), 50);
  for (const auto& b : cut.batches) {
    // The limit is on the bytes of text in the column; its offsets are not counted here.
    EXPECT_LE(b.columns[1].data().size(), 40u);
    // The id column has no text of its own to limit, but must be cut at the same rows as the text.
    EXPECT_EQ(b.columns[0].length(), b.num_rows);
    EXPECT_EQ(b.columns[0].validate(), "");
    EXPECT_EQ(b.columns[1].validate(), "");
  }
  EXPECT_EQ(column_text(cut, 0), column_text(whole, 0));
  EXPECT_EQ(column_text(cut, 1), column_text(whole, 1));
}

TEST(ParquetDamage, BrokenFilesAreErrorsNamingTheFault) {
  // The base of most cases: three rows with one null and two stored values. Each call returns a
  // fresh spec, so a change made for one case cannot leak into the next.
  const auto good_int = [] {
    return one_column({.name = "x", .type = 1}, 3, {v1_page(0, {1, 0, 1}, pqtest::plain<std::int32_t>({4, 5}))});
  };
  // Each case should break one thing only; with two faults, the reader might report the other one
  // first and the message would not match.
  struct Case {
    const char* what;
    pqtest::FileSpec spec;
    const char* message;  // part of the error text
  };
  std::vector<Case> cases;
  {
    auto s = good_int();
    // The dictionary holds one value, so only index 0 exists, while the run repeats index 3 three
    // times. The width of 2 bits lets the bad index be stored at all.
    s.row_groups[0].chunks[0].pages = {{.type = 2, .num_values = 1, .body = pqtest::plain<std::int32_t>({9})},
                                       v1_page(8, {1, 1, 1}, pqtest::concat({Bytes{2}, pqtest::hybrid_run(3, 3, 2)}))};
    cases.push_back({"dictionary index outside the dictionary", s, "outside a dictionary of 1 values"});
  }
  {
    auto s = good_int();
    // Index 0 would be valid with any dictionary that has an entry, so the absent page is the only
    // fault.
    s.row_groups[0].chunks[0].pages = {v1_page(8, {1, 1, 1}, pqtest::concat({Bytes{1}, pqtest::hybrid_run(0, 3, 1)}))};
    cases.push_back({"indices without a dictionary", s, "without a dictionary page"});
  }
  {
    auto s = good_int();
    // Changes the size in the page header only; the body that is written stays small.
    s.row_groups[0].chunks[0].pages[0].compressed_size = 100000;
    cases.push_back({"page longer than its chunk", s, "passes the end of the column chunk"});
  }
  {
    auto s = good_int();
    // The header claims two billion bytes for a page of a few bytes.
    s.row_groups[0].chunks[0].pages[0].uncompressed_size = 2000000000;
    cases.push_back({"absurd uncompressed size", s, "uncompressed"});
  }
  {
    auto s = good_int();
    // The page still holds 3 values, so the chunk runs out before the count in its metadata is
    // reached.
    s.row_groups[0].chunks[0].num_values = 10;
    cases.push_back({"fewer values than the metadata says", s, "ends after 3 of its 10 values"});
  }
  {
    auto s = good_int();
    // The value count of the chunk is still derived from its page, so chunk and page agree on 3
    // and only the row group differs.
    s.row_groups[0].num_rows = 4;
    cases.push_back({"row group longer than its pages", s, "holds 3 rows, the row group has 4"});
  }
  {
    auto s = good_int();
    s.row_groups[0].chunks[0].data_page_offset = 1000000;
    cases.push_back({"chunk outside the file", s, "lies outside the data"});
  }
  {
    auto s = good_int();
    // The levels are written 2 bits wide, but an optional flat column is read with 1 bit. The
    // run's value 2 does not fit into that, so it is refused before it is ever compared with the
    // maximum level.
    s.row_groups[0].chunks[0].pages[0].body =
        pqtest::concat({pqtest::with_length(pqtest::hybrid_run(2, 3, 2)), pqtest::plain<std::int32_t>({1, 2, 3})});
    cases.push_back({"definition level above the maximum", s, "wider than its bit width"});
  }
  {
    auto s = good_int();
    // The levels announce three non-null cells and then the page ends, with no bytes left for the
    // values.
    s.row_groups[0].chunks[0].pages[0].body = pqtest::with_length(pqtest::hybrid_run(1, 3, 1));
    cases.push_back({"values missing", s, "cannot hold 3 values"});
  }
  {
    auto s = good_int();
    s.row_groups[0].chunks[0].pages[0].encoding = 1;
    cases.push_back({"unknown encoding", s, "is not supported"});
  }
  {
    auto s = good_int();
    // The root asks for three children, but just one node follows it.
    s.schema[0].num_children = 3;
    cases.push_back({"schema with missing children", s, "damaged schema"});
  }
  {
    auto s = good_int();
    // The copied chunk is sound in itself; the fault is only that the schema has a single leaf to
    // match two chunks.
    s.row_groups[0].chunks.push_back(s.row_groups[0].chunks[0]);
    cases.push_back({"more chunks than columns", s, "2 column chunks, the schema has 1 columns"});
  }
  {
    // The second value wants 9 bytes of the one before it, which is the single letter "a".
    auto s = one_column({.name = "s", .type = 6, .repetition = 0, .converted = 0}, 2,
                        {{.type = 0,
                          .encoding = 7,
                          .num_values = 2,
                          .body = pqtest::concat({pqtest::delta_binary_packed({0, 9}, true),
                                                  pqtest::delta_binary_packed({1, 1}, true), Bytes{'a', 'b'}})}});
    cases.push_back({"prefix longer than the value before", s, "prefix length 9"});
  }
  {
    // The 4-byte length in front of the string says 1000, and one byte follows.
    auto s = one_column(
        {.name = "s", .type = 6, .repetition = 0, .converted = 0}, 1,
        {{.type = 0, .num_values = 1, .body = pqtest::concat({pqtest::plain<std::uint32_t>({1000}), Bytes{'a'}})}});
    cases.push_back({"string longer than its page", s, "passes the end of the page"});
  }
  int k = 0;
  for (const auto& c : cases) {
    const fs::path p = write_built("damaged" + std::to_string(k++) + ".parquet", c.spec);
    // Called directly and not through read_ok, because here an error is the expected result.
    auto t = pq::read_table(p);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_EQ(t.error().kind, pq::Error::Kind::invalid) << c.what;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.what << ": " << t.error().message;
    // The text must name the file besides the fault, as the reader's callers may have many files
    // open.
    EXPECT_NE(t.error().message.find(p.filename().string()), std::string::npos) << c.what;
  }
}

// Damages the outer frame of a finished file: the magic at both ends and the footer length, which
// sits in the four bytes before the closing magic. The bytes are changed after building because a
// FileSpec has no field for them.
TEST(ParquetDamage, BrokenFramesAreErrors) {
  const Bytes good = pqtest::build_parquet(
      one_column({.name = "x", .type = 1}, 3, {v1_page(0, {1, 0, 1}, pqtest::plain<std::int32_t>({4, 5}))}));
  struct Case {
    const char* what;
    Bytes bytes;
    const char* message;
  };
  Bytes bad_head = good;
  bad_head[0] = 'X';
  Bytes encrypted = good;
  // Turns the closing PAR1 into PARE, the magic that the format uses for files with an encrypted
  // footer.
  encrypted[encrypted.size() - 1] = 'E';
  Bytes long_footer = good;
  // This is the highest byte of the little-endian footer length, so the claimed size jumps to more
  // than two billion bytes.
  long_footer[long_footer.size() - 5] = 0x7F;
  Bytes zero_footer = good;
  // Clears the four length bytes and leaves the magic behind them, so the reader gets past the
  // magic and meets a footer of length 0.
  std::fill(zero_footer.end() - 8, zero_footer.end() - 4, 0);
  Bytes garbage_footer = good;
  // Reads just the two low bytes of the length, which is enough while the footer of this small
  // file stays below 65536 bytes.
  const std::uint32_t len = static_cast<std::uint32_t>(good[good.size() - 8]) | (good[good.size() - 7] << 8);
  // Overwrites exactly the footer and keeps its length and the magic, so the frame looks right and
  // the failure has to come from decoding the metadata.
  std::fill(garbage_footer.end() - 8 - len, garbage_footer.end() - 8, 0xEE);
  const Case cases[] = {
      {"tiny", Bytes{'P', 'A', 'R', '1'}, "too short"},
      {"no head magic", bad_head, "no PAR1 magic at the start"},
      {"encrypted footer", encrypted, "encrypted"},
      {"footer longer than the file", long_footer, "does not fit"},
      {"empty footer", zero_footer, "does not fit"},
      {"footer of garbage", garbage_footer, "damaged footer"},
      {"cut short", Bytes(good.begin(), good.end() - 1), "no PAR1 magic at the end"},
  };
  int k = 0;
  for (const auto& c : cases) {
    // These bytes are already a complete file, so they are written directly and not through
    // write_built.
    const fs::path p = scratch("frame" + std::to_string(k++) + ".parquet");
    pqtest::write_file(p.string(), c.bytes);
    auto t = pq::read_table(p);
    ASSERT_FALSE(t.has_value()) << c.what;
    EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.what << ": " << t.error().message;
  }
}

namespace {

// Standard base64 with padding: three bytes make four characters, and the output length is a
// multiple of 4.
std::string base64(const Bytes& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because the unsigned subtraction would wrap
  // around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // One byte left over fills two characters, the second padded with zero bits: 0xFF gives the
  // 6-bit groups 63 and 48, so "/w==".
  if (i + 1 == in.size()) {
    const std::uint32_t v = in[i] << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    // Two bytes left over fill three characters: FF FF gives 63, 63 and 60, so "//8=".
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The "ARROW:schema" value an Arrow writer would store for `schema`: the schema message of an
// Arrow IPC file written by our own writer, base64-encoded.
std::string arrow_schema_value(const col::Schema& schema) {
  // The columns have no rows; they exist only because the IPC writer wants one for each field of
  // the schema.
  std::vector<col::Column> columns;
  for (const auto& f : schema.fields) {
    const std::int64_t zero = 0;
    // A variable-width array needs one offset more than it has rows, so even an empty one carries
    // a single zero. LargeUtf8 has 8-byte offsets, the other variable-width types 4-byte ones.
    if (f.type.id() == col::TypeId::LargeUtf8) {
      columns.emplace_back(col::Array::variable(f.type, 0, col::Buffer::copy_of(&zero, 8), {}));
    } else if (f.type.is_variable_width()) {
      columns.emplace_back(col::Array::variable(f.type, 0, col::Buffer::copy_of(&zero, 4), {}));
    } else {
      columns.emplace_back(col::Array::fixed(f.type, 0, {}));
    }
  }
  // Each call overwrites the same file and reads it back at once, so the name must not be used by
  // tests running side by side.
  const fs::path file = scratch("schema_carrier.arrow");
  auto written = platform::arrow_ipc::write_file(file, std::make_shared<const col::Schema>(schema), columns);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().to_string());
  const Bytes bytes = pqtest::read_file(file.string());
  // "ARROW1" and padding, then the continuation marker, the length and the flatbuffer.
  std::size_t at = 8;
  // Moves in steps of 8 because IPC messages are aligned to 8 bytes, and stops at the four FF
  // bytes that open the first message, which is the schema.
  while (at + 8 <= bytes.size() &&
         !(bytes[at] == 0xFF && bytes[at + 1] == 0xFF && bytes[at + 2] == 0xFF && bytes[at + 3] == 0xFF)) {
    at += 8;
  }
  std::uint32_t len = 0;
  std::memcpy(&len, bytes.data() + at + 4, 4);
  // The slice starts at the marker and includes the 8 bytes of marker and length ahead of the
  // `len` bytes of metadata, so the value has the framing of a whole message.
  return base64(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + len)));
}

}  // namespace

// The schema stored under "ARROW:schema" may sharpen the types found in the Parquet schema, but
// only where the two agree well enough. The test covers types that are taken over, types that are
// refused, and stored schemas that are ignored altogether.
TEST(ParquetShapes, StoredArrowSchemaRefinesTypesAndValues) {
  pqtest::FileSpec spec;
  spec.schema = {root(6),
                 {.name = "ls", .type = 6, .logical = pqtest::logical_string()},
                 {.name = "d64", .type = 1, .repetition = 0, .logical = pqtest::logical_date()},
                 {.name = "ts_s", .type = 2, .repetition = 0, .logical = pqtest::logical_timestamp(true, 1)},
                 {.name = "raw", .type = 2, .repetition = 0},
                 {.name = "local", .type = 2, .repetition = 0, .logical = pqtest::logical_timestamp(false, 2)},
                 {.name = "renamed", .type = 1, .repetition = 0}};
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta"};
  spec.row_groups = {
      {5,
       {{.type = 6,
         .pages = {v1_page(0, {1, 0, 1}, pqtest::plain_strings({words[0], words[1]})),
                   v1_page(0, {1, 1}, pqtest::plain_strings({words[2], words[3]}))}},
        {.type = 1, .pages = {{.type = 0, .num_values = 5, .body = pqtest::plain<std::int32_t>({0, 1, -1, 365, 2})}}},
        {.type = 2,
         .pages = {{.type = 0, .num_values = 5, .body = pqtest::plain<std::int64_t>({0, 1000, -1500, 999, -1000})}}},
        {.type = 2, .pages = {{.type = 0, .num_values = 5, .body = pqtest::plain<std::int64_t>({1, 2, 3, 4, 5})}}},
        {.type = 2, .pages = {{.type = 0, .num_values = 5, .body = pqtest::plain<std::int64_t>({6, 7, 8, 9, 10})}}},
        {.type = 1, .pages = {{.type = 0, .num_values = 5, .body = pqtest::plain<std::int32_t>({1, 2, 3, 4, 5})}}}}}};
  // The first four fields are to be taken over. "local" asks for a UTC zone on a timestamp that
  // the file marks as not being UTC, and "other" does not match the column name "renamed", so both
  // keep the type from the file.
  const col::Schema arrow{{{"ls", col::DataType::large_utf8(), true},
                           {"d64", col::DataType::date64(), false},
                           {"ts_s", col::DataType::timestamp(col::TimeUnit::Second, "Europe/Copenhagen"), false},
                           {"raw", col::DataType::timestamp(col::TimeUnit::Microsecond), false},
                           {"local", col::DataType::timestamp(col::TimeUnit::Microsecond, "UTC"), false},
                           {"other", col::DataType::date64(), false}}};
  spec.key_values = {{"ARROW:schema", arrow_schema_value(arrow)}};
  const fs::path p = write_built("arrow_schema.parquet", spec);
  // A small text limit makes the text arrive in several pieces, which LargeUtf8 joins again.
  const col::Table t = read_ok(p, {.max_text_bytes = 6});
  // No two neighbouring words fit into 6 bytes, so the text is decoded in several pieces. Without
  // the joining there would be more than one batch, and the checks on batches[0] would see only
  // part of the rows.
  ASSERT_EQ(t.batches.size(), 1u);
  Strings types;
  for (const auto& f : t.schema->fields) types.push_back(f.type.to_string());
  EXPECT_EQ(types, (Strings{"LargeUtf8", "Date64", "Timestamp(Second, Some(\"Europe/Copenhagen\"))",
                            "Timestamp(Microsecond, None)", "Timestamp(Microsecond, None)", "Int32"}));
  EXPECT_EQ(column_text(t, 0), (Strings{"alpha", "null", "beta", "gamma", "delta"}));
  // Days become milliseconds, a factor of 86400000: day 365 gives 31536000000 and day -1 gives
  // -86400000.
  EXPECT_EQ(column_text(t, 1), (Strings{"0", "86400000", "-86400000", "31536000000", "172800000"}));
  // Milliseconds become seconds rounded down, not towards zero: -1500 gives -2, while 999 gives 0
  // and -1000 is exactly -1.
  EXPECT_EQ(column_text(t, 2), (Strings{"0", "1", "-2", "0", "-1"}));
  // For "raw" only the type changes; the stored integers are taken as microseconds without
  // conversion.
  EXPECT_EQ(column_text(t, 3), (Strings{"1", "2", "3", "4", "5"}));
  for (const auto& a : t.batches[0].columns) EXPECT_EQ(a.validate(), "");

  // A stored schema of another shape, or one that does not decode, changes nothing.
  for (const std::string& value : {arrow_schema_value(col::Schema{{{"ls", col::DataType::large_utf8(), true}}}),
                                   std::string("not base64 of a schema!")}) {
    // The first value decodes but describes one field where the file has six; the second is not a
    // schema at all. Neither may make the file unreadable.
    spec.key_values = {{"ARROW:schema", value}};
    auto reader = pq::FileReader::open(write_built("arrow_schema_ignored.parquet", spec));
    ASSERT_TRUE(reader.has_value());
    // Both columns fall back to what the Parquet schema alone says, including the first one, whose
    // name and type would have matched the stored field.
    EXPECT_EQ(reader->schema()->fields[0].type.to_string(), "Utf8");
    EXPECT_EQ(reader->schema()->fields[1].type.to_string(), "Date32");
  }
}
