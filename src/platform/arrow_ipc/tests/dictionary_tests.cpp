// Dictionary-encoded text columns: written with one dictionary per field ahead of the batches,
// read back as dictionary arrays, read by apache-arrow; writes that break the rules are refused
// (files that break them: crafted_file_tests.cpp).
#include <gtest/gtest.h>

#include "ipc_test_support.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/arrow_ipc/testing/arrow_js.hpp"
#include "platform/columnar/builder.hpp"

namespace col = platform::columnar;
namespace ipc = platform::arrow_ipc;

namespace {

// The values are wrapped as optionals because text_array takes nullable text; none is missing, so
// the dictionary has no nulls. Each call makes a new object, which matters because the writer
// tells dictionaries apart by object and not by content.
std::shared_ptr<const col::Array> utf8_dictionary(const std::vector<std::string>& values) {
  std::vector<std::optional<std::string>> v(values.begin(), values.end());
  return std::make_shared<const col::Array>(ipc_test::text_array(col::DataType::utf8(), v));
}

// Indices into `dict`, -1 for a null.
col::Array encoded(const std::shared_ptr<const col::Array>& dict, const std::vector<std::int32_t>& codes) {
  col::Int32Builder b;
  for (auto c : codes) {
    if (c < 0)
      b.append_null();
    else
      b.append(c);
  }
  col::Array idx = b.finish();
  return col::Array::dictionary(idx.length(), idx.values(), dict, idx.validity(), idx.null_count());
}

struct DictFile {
  std::shared_ptr<const col::Schema> schema;
  // Matched to the fields by position. The list may be shorter than the schema: two entries for
  // four fields leave plain and n unencoded.
  ipc::Dictionaries dictionaries;
};

// region (encoded, nullable), id (encoded, required), plain (plain text), n (Int32).
DictFile dict_file() {
  DictFile f;
  f.schema = std::make_shared<col::Schema>(col::Schema{{{"region", col::DataType::utf8(), true},
                                                        {"id", col::DataType::utf8(), false},
                                                        {"plain", col::DataType::utf8(), true},
                                                        {"n", col::DataType::int32(), false}}});
  // The empty text at index 2 must stay distinct from a null, and index 3 has characters of
  // several bytes.
  f.dictionaries = {utf8_dictionary({"Hovedstaden", "Midtjylland", "", "Æø ✓"}), utf8_dictionary({"p1", "p2", "p3"})};
  return f;
}

// `region` sets the row count, so `id` must be just as long. The other two columns are made from
// the row number, which starts at 0 again in each batch.
std::vector<col::Column> dict_batch(const DictFile& f, const std::vector<std::int32_t>& region,
                                    const std::vector<std::int32_t>& id) {
  col::StringBuilder plain;
  col::Int32Builder n;
  for (std::size_t i = 0; i < region.size(); ++i) {
    // Rows 2, 5, 8 and so on are null; the others hold "row0", "row1", "row3".
    if (i % 3 == 2)
      plain.append_null();
    else
      plain.append("row" + std::to_string(i));
    n.append(static_cast<std::int32_t>(i));
  }
  return {encoded(f.dictionaries[0], region), encoded(f.dictionaries[1], id), plain.finish(), n.finish()};
}

}  // namespace

TEST(Dictionary, WrittenOnceAheadOfTheBatchesAndReadBackAsDictionaryArrays) {
  auto f = dict_file();
  auto path = ipc_test::scratch("dict_roundtrip") / "d.arrow";
  auto w = ipc::FileWriter::create(path, f.schema, f.dictionaries);
  ASSERT_TRUE(w) << w.error().message;
  // Region reads "Hovedstaden", null, "Æø ✓", ""; id reads "p3", "p2", "p1", "p1". The codes are
  // out of dictionary order, so values taken by row position would not match.
  ASSERT_TRUE(w->write_batch(dict_batch(f, {0, -1, 3, 2}, {2, 1, 0, 0})));
  ASSERT_TRUE(w->write_batch(dict_batch(f, {}, {})));  // zero rows
  ASSERT_TRUE(w->write_batch(dict_batch(f, {1, 1, -1}, {0, 1, 2})));
  ASSERT_TRUE(w->finish());

  auto read = ipc::read_file(path);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read->schema, *f.schema);  // the value types: Utf8
  // The batch with zero rows counts too: it is kept as a batch of its own and not dropped.
  ASSERT_EQ(read->batches.size(), 3u);
  const auto& b0 = read->batches[0];
  const auto& b2 = read->batches[2];
  ASSERT_TRUE(b0.columns[0].is_dictionary());
  ASSERT_TRUE(b0.columns[1].is_dictionary());
  EXPECT_FALSE(b0.columns[2].is_dictionary());
  // Every batch shares the one dictionary of its field.
  EXPECT_EQ(b0.columns[0].dictionary(), b2.columns[0].dictionary());
  EXPECT_EQ(b0.columns[0].dictionary()->length(), 4);
  EXPECT_EQ(b0.columns[0].string_value(0), "Hovedstaden");
  EXPECT_TRUE(b0.columns[0].is_null(1));
  EXPECT_EQ(b0.columns[0].string_value(2), "Æø ✓");
  EXPECT_EQ(b0.columns[0].string_value(3), "");
  EXPECT_EQ(b0.columns[1].string_value(0), "p3");
  EXPECT_EQ(b0.columns[2].string_value(1), "row1");
  EXPECT_EQ(read->batches[1].num_rows, 0);
  EXPECT_EQ(b2.columns[0].string_value(1), "Midtjylland");
  EXPECT_TRUE(b2.columns[0].is_null(2));
  EXPECT_EQ(b2.columns[1].string_value(2), "p3");

  // A table without batches still carries its dictionaries.
  auto empty_path = ipc_test::scratch("dict_roundtrip") / "empty.arrow";
  auto e = ipc::FileWriter::create(empty_path, f.schema, f.dictionaries);
  // finish follows create directly, so the file holds the schema and the dictionaries but no
  // batch.
  ASSERT_TRUE(e && e->finish());
  auto none = ipc::read_file(empty_path);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->batches.empty());

  // A plain field given a dictionary array is spelled out, as before.
  auto plain_path = ipc_test::scratch("dict_roundtrip") / "plain.arrow";
  auto one = std::make_shared<col::Schema>(col::Schema{{{"region", col::DataType::utf8(), true}}});
  // write_file is given no dictionaries, so the writer has to look up each index and store the
  // text: codes 1 and -1 become "Midtjylland" and null.
  ASSERT_TRUE(ipc::write_file(plain_path, one, {encoded(f.dictionaries[0], {1, -1})}));
  auto plain = ipc::read_file(plain_path);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->batches.at(0).columns.at(0).is_dictionary());
  EXPECT_EQ(plain->batches.at(0).columns.at(0).string_value(0), "Midtjylland");
}

TEST(Dictionary, ApacheArrowReadsTheEncodedColumns) {
  auto f = dict_file();
  auto path = ipc_test::scratch("dict_interop") / "d.arrow";
  auto w = ipc::FileWriter::create(path, f.schema, f.dictionaries);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_batch(dict_batch(f, {0, -1, 3, 2}, {2, 1, 0, 0})));
  ASSERT_TRUE(w->write_batch(dict_batch(f, {1, 1, -1}, {0, 1, 2})));
  ASSERT_TRUE(w->finish());
  auto dump = arrow_js::dump(path);
  ASSERT_EQ(dump["schema"].size(), 4u);
  for (int c : {0, 1}) {
    EXPECT_TRUE(dump["schema"][c]["dictionary"].get<bool>());
    EXPECT_EQ(dump["schema"][c]["type"]["text"], "Utf8");
    // The field's type is given as that of the values, Utf8; the index type is listed apart from
    // it and must be signed 32-bit, as the codes are.
    EXPECT_EQ(dump["schema"][c]["index"]["bitWidth"], 32);
    EXPECT_TRUE(dump["schema"][c]["index"]["signed"].get<bool>());
  }
  EXPECT_FALSE(dump["schema"][2]["dictionary"].get<bool>());
  EXPECT_FALSE(dump["schema"][1]["nullable"].get<bool>());
  ASSERT_EQ(dump["batches"].size(), 2u);
  EXPECT_EQ(dump["batches"][0]["columns"][0]["values"], nlohmann::json({"Hovedstaden", nullptr, "Æø ✓", ""}));
  EXPECT_EQ(dump["batches"][0]["columns"][0]["nulls"], 1);
  EXPECT_EQ(dump["batches"][0]["columns"][1]["values"], nlohmann::json({"p3", "p2", "p1", "p1"}));
  EXPECT_EQ(dump["batches"][1]["columns"][0]["values"], nlohmann::json({"Midtjylland", "Midtjylland", nullptr}));
  // The plain column of the second batch: three rows, numbered from 0 again, with row 2 null.
  EXPECT_EQ(dump["batches"][1]["columns"][2]["values"], nlohmann::json({"row0", "row1", nullptr}));
}

TEST(Dictionary, MisfitsAreRefusedBeforeAnythingIsWritten) {
  auto f = dict_file();
  auto dir = ipc_test::scratch("dict_misfit");
  auto other = utf8_dictionary({"Hovedstaden", "Midtjylland", "", "Æø ✓"});  // equal values, another object
  col::StringBuilder with_null;
  with_null.append(std::string_view("x"));
  with_null.append_null();
  // finish returns a column of chunks; its first chunk is the array with the null in it.
  auto nulls = std::make_shared<const col::Array>(with_null.finish().chunks.at(0));
  // Dictionaries go to fields by position and a null pointer means none, so three of them bring
  // the fourth entry to the Int32 field n. Dictionaries(5) holds five null pointers: their number
  // is the fault there, not their content.
  struct Case {
    const char* what;
    ipc::Dictionaries dictionaries;
    const char* message_part;
  } at_create[] = {
      {"dictionary on an Int32 field", {nullptr, nullptr, nullptr, f.dictionaries[0]}, "cannot be dictionary-encoded"},
      {"dictionary with nulls", {nulls}, "holds nulls"},
      {"more dictionaries than fields", ipc::Dictionaries(5), "5 dictionaries given for 4 fields"},
      {"dictionary that is itself encoded",
       {std::make_shared<const col::Array>(encoded(f.dictionaries[0], {0}))},
       "not a plain Utf8 array"},
  };
  for (const auto& c : at_create) {
    auto path = dir / "t.arrow";
    auto w = ipc::FileWriter::create(path, f.schema, c.dictionaries);
    ASSERT_FALSE(w) << c.what;
    EXPECT_NE(w.error().message.find(c.message_part), std::string::npos) << c.what << ": " << w.error().message;
    // Nothing else in this test uses the name t.arrow, so a file found here would come from a
    // create that was refused.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
  // The last two columns start out empty as placeholders; the loop below replaces them.
  struct BatchCase {
    const char* what;
    std::vector<col::Column> columns;
    const char* message_part;
  } at_batch[] = {
      {"another dictionary object",
       {encoded(other, {0}), encoded(f.dictionaries[1], {0}), col::StringBuilder().finish(),
        col::Int32Builder().finish()},
       "not encoded with its field's dictionary"},
      {"plain text for an encoded field",
       {ipc_test::text_array(col::DataType::utf8(), {"x"}), encoded(f.dictionaries[1], {0}),
        col::StringBuilder().finish(), col::Int32Builder().finish()},
       "not encoded with its field's dictionary"},
      {"index out of range",
       {encoded(f.dictionaries[0], {4}), encoded(f.dictionaries[1], {0}), col::StringBuilder().finish(),
        col::Int32Builder().finish()},
       "dictionary index 4"},
  };
  // Not const, because columns 2 and 3 are filled in here.
  for (auto& c : at_batch) {
    // The other columns' lengths follow the first.
    col::StringBuilder plain;
    // One row, to match the single code in the encoded columns. With zero rows the lengths would
    // disagree too, and the batch would no longer have just the fault being tested.
    plain.append_null();
    col::Int32Builder n;
    n.append(1);
    c.columns[2] = plain.finish();
    c.columns[3] = n.finish();
    auto path = dir / "b.arrow";
    auto w = ipc::FileWriter::create(path, f.schema, f.dictionaries);
    // The dictionaries given here are correct, so create must succeed and the refusal has to come
    // from write_batch. In the last case code 4 meets a dictionary of four values, where 3 is the
    // highest index.
    ASSERT_TRUE(w) << c.what;
    auto r = w->write_batch(c.columns);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << c.what << ": " << r.error().message;
    // After a refused batch the writer is given up instead of finished, and no file may remain
    // under the final name.
    w->abandon();
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
}
