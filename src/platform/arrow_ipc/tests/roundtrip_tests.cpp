// Our writer read back by our reader, the writer's file handling, and the layout it writes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ipc_test_support.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"

namespace col = platform::columnar;
namespace ipc = platform::arrow_ipc;
using ipc_test::sample_table;

namespace {

nlohmann::json expected_json(const ipc_test::SampleTable& t) {
  col::Table table{t.schema, {col::RecordBatch{t.schema, t.rows, ipc_test::single_chunks(t.columns)}}};
  return arrow_test::table_json(table);
}

std::shared_ptr<const col::Schema> two_column_schema() {
  return std::make_shared<col::Schema>(
      col::Schema{{{"id", col::DataType::utf8(), false}, {"n", col::DataType::int32(), true}}});
}

// Row i holds "p" with i behind it, and i itself, counted afresh in each call: a cell tells its
// row within a batch, but not which batch it came from. The order matches two_column_schema. No
// nulls are made, although the schema allows them in n.
std::vector<col::Column> two_columns(int rows) {
  col::StringBuilder ids;
  col::Int32Builder n;
  for (int i = 0; i < rows; ++i) {
    ids.append(std::string_view("p" + std::to_string(i)));
    n.append(i);
  }
  return {ids.finish(), n.finish()};
}

}  // namespace

TEST(RoundTrip, EveryTypeWithNullsAndExtremes) {
  auto dir = ipc_test::scratch("every_type");
  // 21 rows leave the last bitmap byte partly used (16 + 5 bits), 64 rows fill eight bytes
  // exactly, and with 1 row some columns consist of a single null.
  for (std::int64_t rows : {21, 64, 1}) {
    auto t = sample_table(rows);
    auto path = dir / ("t" + std::to_string(rows) + ".arrow");
    ASSERT_TRUE(ipc::write_file(path, t.schema, t.columns)) << rows;
    auto read = ipc::read_file(path);
    ASSERT_TRUE(read) << read.error().message;
    // Compares the schemas themselves, not the pointers: the one read was built anew from the
    // file.
    EXPECT_EQ(*read->schema, *t.schema);
    ASSERT_EQ(read->batches.size(), 1u);
    EXPECT_EQ(arrow_test::table_json(*read), expected_json(t));
  }
}

TEST(RoundTrip, BatchByBatchIncludingAnEmptyBatch) {
  auto dir = ipc_test::scratch("batches");
  auto path = dir / "b.arrow";
  auto w = ipc::FileWriter::create(path, two_column_schema());
  ASSERT_TRUE(w);
  // The empty batch has to keep its place between the others. If it were dropped or merged, the
  // batch count and the row counts below would no longer match.
  for (int rows : {5, 0, 3}) ASSERT_TRUE(w->write_batch(two_columns(rows)));
  EXPECT_EQ(w->batches_written(), 3u);
  ASSERT_TRUE(w->finish());
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->batches.size(), 3u);
  EXPECT_EQ(read->batches[0].num_rows, 5);
  EXPECT_EQ(read->batches[1].num_rows, 0);
  EXPECT_EQ(read->batches[2].num_rows, 3);
  // The last row of the third batch, where two_columns began again at p0.
  EXPECT_EQ(read->batches[2].columns[0].string_value(2), "p2");
  EXPECT_EQ(read->num_rows(), 8);
}

TEST(RoundTrip, NoBatchesAtAll) {
  auto path = ipc_test::scratch("no_batches") / "empty.arrow";
  auto w = ipc::FileWriter::create(path, two_column_schema());
  ASSERT_TRUE(w);
  // finish() without a batch still makes a complete file, from which the schema can be read back.
  ASSERT_TRUE(w->finish());
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read->schema, *two_column_schema());
  EXPECT_TRUE(read->batches.empty());
}

TEST(RoundTrip, ZeroRowColumnsWithoutChunks) {
  auto path = ipc_test::scratch("zero_rows") / "z.arrow";
  // These columns hold no chunks at all, not even an empty one. write_file still writes one batch
  // of 0 rows, unlike a FileWriter finished without write_batch, which leaves none.
  std::vector<col::Column> empty(2);
  ASSERT_TRUE(ipc::write_file(path, two_column_schema(), empty));
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->batches.size(), 1u);
  EXPECT_EQ(read->batches[0].num_rows, 0);
}

// Text chunks (as a builder makes them where offsets would overflow) split the batch; the other
// columns are cut at the same rows, also inside a bitmap byte.
TEST(RoundTrip, TextChunksStartNewRecordBatches) {
  const int rows = 45;
  // The last argument limits the data bytes of a chunk: 40 bytes take 10 values of 4 bytes for a,
  // 39 bytes take 13 values of 3 bytes for b. Nulls use no bytes, so a chunk of b can span more
  // rows than it has values.
  col::StringBuilder a(1, 1, col::DataType::utf8(), 40);  // a chunk every 10 rows
  col::StringBuilder b(1, 1, col::DataType::utf8(), 39);  // a chunk every 13 rows
  col::Int32Builder n;
  col::BooleanBuilder flag;
  // The patterns repeat every 5, 7 and 3 rows, none of which divides 8, so bits shifted within a
  // bitmap byte would show as wrong nulls or flags.
  for (int i = 0; i < rows; ++i) {
    a.append(std::string_view(fmt::format("a{:02}", i) + "_"));
    if (i % 5 == 2)
      b.append_null();
    else
      b.append(std::string_view("bcd"));
    if (i % 7 == 3)
      n.append_null();
    else
      n.append(i);
    flag.append(i % 3 == 0);
  }
  auto schema = std::make_shared<col::Schema>(col::Schema{{{"a", col::DataType::utf8(), false},
                                                           {"b", col::DataType::utf8(), true},
                                                           {"n", col::DataType::int32(), true},
                                                           {"flag", col::DataType::boolean(), false}}});
  std::vector<col::Column> columns{a.finish(), b.finish(), n.finish(), flag.finish()};
  ASSERT_EQ(columns[0].chunks.size(), 5u);  // 10 rows of 4 bytes each
  ASSERT_EQ(columns[1].chunks.size(), 3u);  // 13 values of 3 bytes each, nulls take none
  auto path = ipc_test::scratch("chunks") / "c.arrow";
  ASSERT_TRUE(ipc::write_file(path, schema, columns));
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  // Cuts where either text column starts a chunk.
  std::vector<std::int64_t> cuts{0, rows};
  // Takes the cuts from the actual chunk lengths as running sums. Both columns end at 45, which is
  // in the list from the start too; sorting and unique reduce such repeats to one, so no batch of
  // size 0 is expected.
  for (int c = 0; c < 2; ++c) {
    std::int64_t pos = 0;
    for (const auto& chunk : columns[c].chunks) cuts.push_back(pos += chunk.length());
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  std::vector<std::int64_t> expected_sizes;
  for (std::size_t k = 1; k < cuts.size(); ++k) expected_sizes.push_back(cuts[k] - cuts[k - 1]);
  // With 10 rows to a chunk, a cuts at 10, 20, 30 and 40. The 13th value of b is in row 15 and its
  // 26th in row 31, so b cuts at 16 and at 32 or 33, depending on which chunk takes the null in
  // row 32. The sizes are then 10, 6, 4, 10, 2 or 3, 8 or 7, and 5: seven batches.
  ASSERT_GE(expected_sizes.size(), 7u);
  std::vector<std::int64_t> sizes;
  for (const auto& batch : read->batches) sizes.push_back(batch.num_rows);
  EXPECT_EQ(sizes, expected_sizes);
  // Runs on over all batches while i restarts in each, so a batch out of order or cut at the wrong
  // row fails on the text of column a.
  int row = 0;
  for (const auto& batch : read->batches)
    for (std::int64_t i = 0; i < batch.num_rows; ++i, ++row) {
      EXPECT_EQ(batch.columns[0].string_value(i), fmt::format("a{:02}_", row));
      EXPECT_EQ(batch.columns[1].is_null(i), row % 5 == 2) << row;
      // The slot under a null carries no meaning, so values are compared in valid rows only.
      if (row % 5 != 2) {
        EXPECT_EQ(batch.columns[1].string_value(i), "bcd");
      }
      EXPECT_EQ(batch.columns[2].is_null(i), row % 7 == 3) << row;
      if (row % 7 != 3) {
        EXPECT_EQ(batch.columns[2].value<std::int32_t>(i), row);
      }
      EXPECT_EQ(batch.columns[3].bool_value(i), row % 3 == 0) << row;
    }
  // The loops check just the rows they meet; this makes sure that none is missing at the end.
  EXPECT_EQ(row, rows);
}

TEST(RoundTrip, DictionaryTextIsWrittenPlain) {
  // Three 4-byte offsets (the 12 bytes below) split the six letters into entry 0, KBH, and entry
  // 1, AAR.
  std::vector<std::int32_t> offsets{0, 3, 6};
  auto dict = std::make_shared<col::Array>(col::Array::variable(
      col::DataType::utf8(), 2, col::Buffer::copy_of(offsets.data(), 12), col::Buffer::copy_of("KBHAAR", 6)));
  std::vector<std::int32_t> idx{1, 0, 0, 1};
  // Bit 0 is row 0, so reading 1101 from the right makes rows 0, 2 and 3 valid and row 1 null, in
  // line with the null count of 1 passed below. With the indices 1, 0, 0, 1 the rows are AAR,
  // null, KBH, AAR.
  std::uint8_t valid = 0b1101;
  auto a = col::Array::dictionary(4, col::Buffer::copy_of(idx.data(), 16), dict, col::Buffer::copy_of(&valid, 1), 1);
  // Declares plain Utf8, with nothing about a dictionary; the writer has to accept the encoded
  // column for it and write out the texts.
  auto schema = std::make_shared<col::Schema>(col::Schema{{{"m", col::DataType::utf8(), true}}});
  auto path = ipc_test::scratch("dict") / "d.arrow";
  ASSERT_TRUE(ipc::write_file(path, schema, {a}));
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  const auto& m = read->batches.at(0).columns.at(0);
  EXPECT_FALSE(m.is_dictionary());
  EXPECT_EQ(m.string_value(0), "AAR");
  EXPECT_TRUE(m.is_null(1));
  EXPECT_EQ(m.string_value(2), "KBH");
  EXPECT_EQ(m.string_value(3), "AAR");
}

TEST(Writer, ColumnsThatDoNotFitTouchNothing) {
  auto dir = ipc_test::scratch("misfit");
  // The folder sub does not exist. If it did afterwards, the writer would have made folders before
  // checking the columns.
  auto path = dir / "sub" / "t.arrow";
  auto schema = two_column_schema();
  col::StringBuilder with_null;
  with_null.append(std::string_view("x"));
  with_null.append_null();
  // Each case breaks one rule and keeps the others. The column with a null, for example, has two
  // rows like its neighbour, so the length check cannot be what refuses it.
  struct Case {
    const char* what;
    std::vector<col::Column> columns;
    const char* message_part;
  } cases[] = {
      {"too few columns", {two_columns(2)[0]}, "number of columns"},
      {"unequal lengths", {two_columns(2)[0], two_columns(3)[1]}, "same length"},
      {"wrong type", {two_columns(2)[1], two_columns(2)[1]}, "expected Utf8 but found Int32"},
      {"null in a required column", {with_null.finish(), two_columns(2)[1]}, "non-nullable"},
  };
  for (auto& c : cases) {
    auto r = ipc::write_file(path, schema, c.columns);
    ASSERT_FALSE(r) << c.what;
    // A misfit is the caller's mistake and must stay distinguishable from a failure of the
    // operating system.
    EXPECT_FALSE(r.error().is_os_error());
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.what << ": " << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "sub")) << c.what;
  }
  auto unsupported = std::make_shared<col::Schema>(col::Schema{{{"x", col::DataType::unsupported("List"), true}}});
  // The schema alone is enough for a refusal, before any column has been handed over.
  auto r = ipc::FileWriter::create(path, unsupported);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot write column 'x' of type List"), std::string::npos);
}

TEST(Writer, TargetIsReplacedOnlyByAFinishedFile) {
  auto dir = ipc_test::scratch("replace");
  auto path = dir / "t.arrow";
  ipc_test::write_bytes(path, {'o', 'l', 'd'});
  // The empty braces become a default directory_iterator, which is the end iterator, so this
  // counts the direct entries of dir.
  auto count_files = [&] { return std::distance(std::filesystem::directory_iterator(dir), {}); };
  {
    // The block is there to end the writer's life without finish(): its destructor has to remove
    // the temporary file and leave the target as it was.
    auto w = ipc::FileWriter::create(path, two_column_schema());
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_batch(two_columns(4)));
    EXPECT_EQ(ipc_test::read_bytes(path).size(), 3u);  // still the old file
    EXPECT_EQ(count_files(), 2);                       // plus the temporary one
  }                                                    // dropped unfinished
  EXPECT_EQ(ipc_test::read_bytes(path), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  EXPECT_EQ(count_files(), 1);

  auto w = ipc::FileWriter::create(path, two_column_schema());
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_batch(two_columns(4)));
  ASSERT_TRUE(w->finish());
  // The writer is still alive here, so it is finish() and not the destructor that leaves a single
  // file.
  EXPECT_EQ(count_files(), 1);
  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->num_rows(), 4);
  EXPECT_FALSE(w->write_batch(two_columns(1)));  // closed
}

TEST(Writer, FolderHandling) {
  auto dir = ipc_test::scratch("folders");
  // Missing parents are created.
  auto deep = dir / "a" / "b" / "c" / "t.arrow";
  ASSERT_TRUE(ipc::write_file(deep, two_column_schema(), two_columns(1)));
  EXPECT_TRUE(std::filesystem::is_regular_file(deep));
  // A parent that is a regular file: the operating system's failure, no file.
  ipc_test::write_bytes(dir / "plain", {'x'});
  auto r = ipc::write_file(dir / "plain" / "t.arrow", two_column_schema(), two_columns(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os_error());
  EXPECT_NE(r.error().message.find("(os error "), std::string::npos) << r.error().message;
  // A bare file name goes to the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  auto bare = ipc::write_file("bare.arrow", two_column_schema(), two_columns(1));
  // The working directory belongs to the whole process. It is put back before the ASSERT, because
  // a failing ASSERT returns from the test at once and would leave later tests in the wrong
  // folder.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "bare.arrow"));
}

TEST(Reader, MissingFileIsAnOsErrorAndNotADamagedFile) {
  auto r = ipc::read_file(ipc_test::scratch("missing") / "nope.arrow");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_os_error());
  EXPECT_EQ(r.error().os_error, std::errc::no_such_file_or_directory);
  // A directory does exist, but it cannot be read as a file, and this too has to be reported as
  // the system's failure and not as damaged content.
  auto d = ipc::read_file(ipc_test::scratch("dir_as_file"));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().is_os_error());
}

// A caller that drops each batch before the next and one that keeps them all read the same rows
// (the first reuses one read buffer, the second gets views of the file).
TEST(Reader, BatchesDroppedOrKeptReadAlike) {
  auto path = ipc_test::scratch("reuse") / "r.arrow";
  auto w = ipc::FileWriter::create(path, two_column_schema());
  ASSERT_TRUE(w);
  // Large, small, medium, empty and large again: anything left in a reused buffer from a bigger
  // batch would show up in the text of a smaller one.
  for (int rows : {300, 5, 200, 0, 300}) ASSERT_TRUE(w->write_batch(two_columns(rows)));
  ASSERT_TRUE(w->finish());
  // Turns a batch into one string, "p0=0;p1=1;" for two rows and "" for none. It reads values
  // without asking for nulls, which holds because two_columns makes none.
  const auto cells = [](const col::RecordBatch& b) {
    std::string out;
    for (std::int64_t r = 0; r < b.num_rows; ++r) {
      out += fmt::format("{}={};", b.columns[0].string_value(r), b.columns[1].value<std::int32_t>(r));
    }
    return out;
  };
  std::vector<std::string> dropped;
  {
    auto reader = ipc::FileReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    for (std::size_t i = 0; i < reader->num_batches(); ++i) {
      // Destroyed at the end of each turn, so no earlier batch is alive when the next one is read.
      // Only the text copied out by cells remains.
      auto b = reader->read_batch(i);
      ASSERT_TRUE(b) << b.error().message;
      dropped.push_back(cells(*b));
    }
  }
  auto reader = ipc::FileReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<col::RecordBatch> kept;
  for (std::size_t i = 0; i < reader->num_batches(); ++i) {
    auto b = reader->read_batch(i);
    ASSERT_TRUE(b) << b.error().message;
    kept.push_back(std::move(*b));
  }
  ASSERT_EQ(kept.size(), dropped.size());
  // The kept batches are rendered only after the last read, so one whose memory a later read had
  // overwritten would differ here.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(cells(kept[i]), dropped[i]) << "batch " << i;
  // Fixed texts, since the comparison above would also pass if both ways of reading were wrong
  // alike.
  EXPECT_EQ(dropped[1], "p0=0;p1=1;p2=2;p3=3;p4=4;");
  EXPECT_EQ(dropped[3], "");
}

// Batches are views of the file: they outlive the reader, and a file cut short after opening
// is a read error for the batches past the cut, never a fault.
TEST(Reader, BatchesOutliveTheReaderAndAShrunkFileIsAnError) {
  auto dir = ipc_test::scratch("views");
  auto path = dir / "v.arrow";
  auto w = ipc::FileWriter::create(path, two_column_schema());
  ASSERT_TRUE(w);
  // The second batch is large so that the cut further down is bound to hit it: its 4000 int32
  // values alone take 16000 bytes, far more than the 2000 left.
  for (int rows : {3, 4000}) ASSERT_TRUE(w->write_batch(two_columns(rows)));
  ASSERT_TRUE(w->finish());

  // Declared outside the block to outlive the reader, which is destroyed at its end. The batch
  // itself has to keep alive the memory its columns point into.
  col::RecordBatch kept;
  {
    auto reader = ipc::FileReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    auto first = reader->read_batch(0);
    ASSERT_TRUE(first) << first.error().message;
    kept = std::move(*first);
  }
  ASSERT_EQ(kept.num_rows, 3);
  EXPECT_EQ(kept.columns[0].string_value(2), "p2");
  EXPECT_EQ(kept.columns[1].value<std::int32_t>(1), 1);

  auto reader = ipc::FileReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->num_batches(), 2u);
  auto first = reader->read_batch(0);
  ASSERT_TRUE(first) << first.error().message;
  // Cut only after the reader has opened the file and counted two batches, so the loss of the
  // footer at the end does not matter and the error has to come from reading the batch.
  std::filesystem::resize_file(path, 2000);
  auto second = reader->read_batch(1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_os_error());
  // The batch read before the cut must stay usable after it.
  EXPECT_EQ(first->columns[0].string_value(1), "p1");
}

// The bytes on disk: magic padded to 64, V5, 64-byte aligned messages and buffers, a validity
// bitmap only for columns holding nulls, no compression, dictionaries or custom metadata.
TEST(Layout, WhatTheWriterPutsOnDisk) {
  namespace fb = platform::arrow_ipc::fb;
  // With 21 rows every nullable column has at least one null, so i32 and id are the columns
  // without a validity bitmap.
  auto t = sample_table(21);
  auto path = ipc_test::scratch("layout") / "l.arrow";
  ASSERT_TRUE(ipc::write_file(path, t.schema, t.columns));
  auto bytes = ipc_test::read_bytes(path);
  ASSERT_GT(bytes.size(), 64u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "ARROW1");
  for (int i = 6; i < 64; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(std::string(bytes.end() - 6, bytes.end()), "ARROW1");
  std::int32_t footer_len;
  // The file ends in a 4-byte footer length and 6 bytes of magic, 10 bytes in all, so the footer
  // starts at size - 10 - footer_len.
  std::memcpy(&footer_len, bytes.data() + bytes.size() - 10, 4);
  const auto* footer = flatbuffers::GetRoot<fb::Footer>(bytes.data() + bytes.size() - 10 - footer_len);
  EXPECT_EQ(footer->version(), fb::MetadataVersion::V5);
  EXPECT_EQ(footer->custom_metadata(), nullptr);
  EXPECT_EQ(footer->schema()->custom_metadata(), nullptr);
  EXPECT_EQ(footer->dictionaries()->size(), 0u);
  for (const auto* f : *footer->schema()->fields()) {
    EXPECT_EQ(f->custom_metadata(), nullptr);
    EXPECT_EQ(f->dictionary(), nullptr);
  }
  // End-of-stream marker right before the footer.
  const auto* eos = bytes.data() + bytes.size() - 10 - footer_len - 8;
  EXPECT_EQ(std::vector<std::uint8_t>(eos, eos + 8), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  ASSERT_EQ(footer->record_batches()->size(), 1u);
  const auto* block = footer->record_batches()->Get(0);
  // Offset and metadata length are both multiples of 64, so the body starts at one too. Buffer
  // offsets count from the start of the body, and the last check of this test therefore covers
  // their alignment in the file.
  EXPECT_EQ(block->offset() % 64, 0);
  EXPECT_EQ(block->meta_data_length() % 64, 0);
  // The 8 bytes skipped are the continuation marker and the length in front of the metadata.
  const auto* msg = flatbuffers::GetRoot<fb::Message>(bytes.data() + block->offset() + 8);
  EXPECT_EQ(msg->version(), fb::MetadataVersion::V5);
  const auto* rb = msg->header_as_RecordBatch();
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->compression(), nullptr);
  // Index of the current column's validity entry.
  std::size_t buffer = 0;
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    const auto* node = rb->nodes()->Get(static_cast<flatbuffers::uoffset_t>(c));
    EXPECT_EQ(node->length(), 21);
    EXPECT_EQ(node->null_count(), t.columns[c].null_count());
    const auto* validity = rb->buffers()->Get(static_cast<flatbuffers::uoffset_t>(buffer));
    EXPECT_EQ(validity->length() == 0, t.columns[c].null_count() == 0) << t.schema->fields[c].name;
    // Variable-width columns have validity, offsets and data; the others have validity and values.
    // The validity entry is there even without nulls, with length 0, so the step depends on the
    // type alone.
    buffer += t.schema->fields[c].type.is_variable_width() ? 3 : 2;
  }
  // The steps must add up to the whole list, so that no entry is left without a column.
  EXPECT_EQ(buffer, rb->buffers()->size());
  for (const auto* b : *rb->buffers()) EXPECT_EQ(b->offset() % 64, 0);
}
