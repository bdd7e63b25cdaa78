// Our files read by apache-arrow, and apache-arrow's files read by us (tools/node/arrow_interop.cjs).
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/arrow_ipc/testing/table_json.hpp"

namespace col = platform::columnar;
namespace ipc = platform::arrow_ipc;

TEST(Interop, ApacheArrowReadsEveryTypeWeWrite) {
  auto dir = ipc_test::scratch("interop_ours");
  auto t = ipc_test::sample_table(21);
  auto path = dir / "types.arrow";
  ASSERT_TRUE(ipc::write_file(path, t.schema, t.columns));
  // The expected JSON comes from the table in memory and not from reading the file back, so a
  // mistake shared by our writer and reader cannot hide here.
  auto ours = arrow_test::table_json(
      col::Table{t.schema, {col::RecordBatch{t.schema, t.rows, ipc_test::single_chunks(t.columns)}}});
  EXPECT_EQ(arrow_js::as_table_json(arrow_js::dump(path)), ours);
}

TEST(Interop, ApacheArrowReadsSeveralBatchesAndZeroRows) {
  auto dir = ipc_test::scratch("interop_batches");
  auto t = ipc_test::sample_table(9);
  auto path = dir / "batches.arrow";
  auto w = ipc::FileWriter::create(path, t.schema);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_batch(t.columns));
  ASSERT_TRUE(w->write_batch(std::vector<col::Column>(t.columns.size())));  // zero rows
  ASSERT_TRUE(w->write_batch(t.columns));
  ASSERT_TRUE(w->finish());
  auto empty = dir / "none.arrow";
  auto e = ipc::FileWriter::create(empty, t.schema);
  ASSERT_TRUE(e && e->finish());
  // One run dumps both files; the results come in the order of the paths.
  auto dumps = arrow_js::dump({path, empty});
  const auto& dump = dumps[0];
  ASSERT_EQ(dump["batches"].size(), 3u);
  EXPECT_EQ(dump["batches"][0]["rows"], 9);
  EXPECT_EQ(dump["batches"][1]["rows"], 0);
  // The same columns were written before and after the empty batch, so a difference would mean
  // that the empty batch disturbed what follows it.
  EXPECT_EQ(dump["batches"][2], dump["batches"][0]);
  auto ours = ipc::read_file(path);
  ASSERT_TRUE(ours);
  // This time our own reader supplies the other side, so both readers must agree on the file.
  EXPECT_EQ(arrow_js::as_table_json(dump), arrow_test::table_json(*ours));

  // A file without any batch.
  const auto& none = dumps[1];
  EXPECT_EQ(none["schema"].size(), t.schema->fields.size());
  EXPECT_TRUE(none["batches"].empty());
}

TEST(Interop, ApacheArrowReadsBatchesSplitAtTextChunks) {
  col::StringBuilder text(1, 1, col::DataType::utf8(), 100);
  col::Int64Builder n;
  for (int i = 0; i < 77; ++i) {
    // The patterns have different periods: text is null at rows 4, 13, 22, numbers at 1, 7, 13,
    // and text lengths run from 0 to 10. A batch cut at the wrong row therefore shows up as a
    // mismatch.
    if (i % 9 == 4)
      text.append_null();
    else
      text.append(std::string(static_cast<std::size_t>(i % 11), 'x'));
    if (i % 6 == 1)
      n.append_null();
    else
      n.append(i);
  }
  auto schema = std::make_shared<col::Schema>(
      col::Schema{{{"text", col::DataType::utf8(), true}, {"n", col::DataType::int64(), true}}});
  std::vector<col::Column> columns{text.finish(), n.finish()};
  // Without several chunks there would be nothing to split, and the test would pass without
  // testing anything.
  ASSERT_GT(columns[0].chunks.size(), 2u);
  auto path = ipc_test::scratch("interop_chunks") / "chunks.arrow";
  ASSERT_TRUE(ipc::write_file(path, schema, columns));
  auto dump = arrow_js::dump(path);
  // One batch for each text chunk. The number column has to be cut at the same rows.
  ASSERT_EQ(dump["batches"].size(), columns[0].chunks.size());
  // Counts on across the batches, so it is the row in the original columns; the final check for 77
  // shows that none was lost.
  int row = 0;
  for (const auto& b : dump["batches"])
    for (std::size_t i = 0; i < b["rows"].get<std::size_t>(); ++i, ++row) {
      const auto& s = b["columns"][0]["values"][i];
      if (row % 9 == 4) {
        EXPECT_TRUE(s.is_null()) << row;
      } else {
        EXPECT_EQ(s, std::string(static_cast<std::size_t>(row % 11), 'x')) << row;
      }
      const auto& v = b["columns"][1]["values"][i];
      if (row % 6 == 1) {
        EXPECT_TRUE(v.is_null()) << row;
      } else {
        // The dump gives 64-bit integers as text, so the number is compared as a string.
        EXPECT_EQ(v, std::to_string(row)) << row;
      }
    }
  EXPECT_EQ(row, 77);
}

TEST(Interop, WeReadWhatApacheArrowWrites) {
  auto dir = ipc_test::scratch("interop_theirs");
  // apache-arrow writes its sample files into `dir`; the names below must match what that script
  // makes.
  arrow_js::run("write", {dir});
  std::vector<std::filesystem::path> files;
  for (const char* name : {"js_types.arrow", "js_nested.arrow", "js_zero_rows.arrow", "js_large.arrow"})
    files.push_back(dir / name);
  auto dumps = arrow_js::dump(files);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const auto& path = files[k];
    SCOPED_TRACE(path.filename().string());
    const auto& dump = dumps[k];
    auto ours = ipc::read_file(path);
    ASSERT_TRUE(ours) << ours.error().message;
    const auto& fields = ours->schema->fields;
    ASSERT_EQ(fields.size(), dump["schema"].size());
    ASSERT_EQ(ours->batches.size(), dump["batches"].size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
      const auto& js_field = dump["schema"][c];
      EXPECT_EQ(fields[c].name, js_field["name"]);
      EXPECT_EQ(fields[c].nullable, js_field["nullable"]);
      // For a type we do not support, the column keeps its place, length and null count. Those are
      // compared below; the type text and the values are skipped.
      const bool kept_by_position = fields[c].type.id() == col::TypeId::Unsupported;
      if (!kept_by_position) {
        EXPECT_EQ(arrow_test::js_type_text(fields[c].type), js_field["type"]["text"]) << fields[c].name;
      }
      for (std::size_t b = 0; b < ours->batches.size(); ++b) {
        const auto& ours_col = ours->batches[b].columns[c];
        const auto& js_col = dump["batches"][b]["columns"][c];
        EXPECT_EQ(ours_col.null_count(), js_col["nulls"]) << fields[c].name;
        EXPECT_EQ(ours_col.length(), dump["batches"][b]["rows"]) << fields[c].name;
        if (kept_by_position) continue;
        // columns_json takes a list of columns, so this one is wrapped in a list and its entry
        // taken back out with [0].
        EXPECT_EQ(arrow_test::columns_json({ours_col}, ours_col.length())[0]["values"], js_col["values"])
            << fields[c].name;
      }
    }
  }
  // The columns we keep only by position, and the ones after them.
  auto nested = ipc::read_file(dir / "js_nested.arrow");
  ASSERT_TRUE(nested);
  std::vector<std::string> types;
  for (const auto& f : nested->schema->fields) types.push_back(f.type.to_string());
  // The dictionary-encoded column 2 appears as Utf8, the type of its values.
  EXPECT_EQ(types, (std::vector<std::string>{"Int32", "List", "Utf8", "Struct", "Float16", "Utf8"}));
  const auto& dict = nested->batches.at(0).columns.at(2);
  ASSERT_TRUE(dict.is_dictionary());
  EXPECT_EQ(dict.string_value(0), "KBH");
  EXPECT_EQ(dict.string_value(1), "AAR");
  EXPECT_TRUE(dict.is_null(3));
  // Column 5 comes after the list, the struct and the half floats. Skipping the wrong number of
  // nodes or buffers for one of them would make this column read another's data.
  const auto& name = nested->batches.at(0).columns.at(5);
  EXPECT_EQ(name.string_value(0), "after");
  EXPECT_EQ(name.string_value(2), "still");
  EXPECT_TRUE(name.is_null(3));
}
