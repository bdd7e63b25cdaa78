// Files our writer never makes: compressed bodies, legacy framing, and damaged files of every
// kind. Damaged files must give errors that say so, never crashes (this program also runs under
// AddressSanitizer and UBSan).
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include "ipc_test_support.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"

namespace col = platform::columnar;
namespace ipc = platform::arrow_ipc;
namespace fb = platform::arrow_ipc::fb;
using ipc_test::le_bytes;
using ipc_test::RawBatch;

namespace {

col::Schema id_text_schema() {
  return col::Schema{{{"n", col::DataType::int32(), true}, {"s", col::DataType::utf8(), true}}};
}

// Three rows: n = 7, null, -2; s = "ab", "", null.
RawBatch plain_batch() {
  RawBatch b;
  b.length = 3;
  // One pair per column: its length and its null count.
  b.nodes = {{3, 1}, {3, 1}};
  // Two buffers for n (validity, values), then three for s (validity, offsets, text). Validity
  // bits count from the lowest: 0b101 marks rows 0 and 2 as present, 0b011 rows 0 and 1. The
  // offsets 0, 2, 2, 2 make row 0 "ab" and rows 1 and 2 empty, so the validity bit alone tells the
  // empty text from the null. Tests below change buffers by these positions.
  b.buffers = {{0b101}, le_bytes<std::int32_t>({7, 0, -2}), {0b011}, le_bytes<std::int32_t>({0, 2, 2, 2}), {'a', 'b'}};
  return b;
}

// Builds a compressed buffer as the IPC format stores it: the uncompressed length as eight
// little-endian bytes, then one frame of the codec. Three Int32 values give the prefix 12.
std::vector<std::uint8_t> compress(fb::CompressionType codec, const std::vector<std::uint8_t>& plain) {
  std::vector<std::uint8_t> out = le_bytes<std::int64_t>({static_cast<std::int64_t>(plain.size())});
  if (codec == fb::CompressionType::ZSTD) {
    // Sized for the worst case; the codec returns the length really used, and just those n bytes
    // are copied out.
    std::vector<std::uint8_t> z(ZSTD_compressBound(plain.size()));
    auto n = ZSTD_compress(z.data(), z.size(), plain.data(), plain.size(), 3);
    out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    std::vector<std::uint8_t> z(LZ4F_compressFrameBound(plain.size(), nullptr));
    auto n = LZ4F_compressFrame(z.data(), z.size(), plain.data(), plain.size(), nullptr);
    out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

std::filesystem::path put(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  // Static, so scratch runs once, on the first call, and later calls put their files in the same
  // directory.
  static auto dir = ipc_test::scratch("crafted");
  auto path = dir / name;
  ipc_test::write_bytes(path, bytes);
  return path;
}

void expect_plain_batch(const col::Table& t) {
  // The lines below index batches[0], so a wrong count has to stop here. ASSERT leaves this helper
  // but not the test that called it.
  ASSERT_EQ(t.batches.size(), 1u);
  const auto& n = t.batches[0].columns[0];
  const auto& s = t.batches[0].columns[1];
  EXPECT_EQ(n.value<std::int32_t>(0), 7);
  EXPECT_TRUE(n.is_null(1));
  EXPECT_EQ(n.value<std::int32_t>(2), -2);
  EXPECT_EQ(s.string_value(0), "ab");
  EXPECT_EQ(s.string_value(1), "");
  EXPECT_TRUE(s.is_null(2));
}

// Expects an error that says the file is damaged (not an operating-system error).
void expect_damaged(const std::vector<std::uint8_t>& bytes, const std::string& what, const std::string& part = "") {
  auto r = ipc::read_file(put("damaged.arrow", bytes));
  ASSERT_FALSE(r) << what;
  EXPECT_FALSE(r.error().is_os_error()) << what << ": " << r.error().message;
  // rfind with position 0 can match at the start only, so this is a "starts with" test.
  EXPECT_EQ(r.error().message.rfind("invalid Arrow IPC file: ", 0), 0u) << what << ": " << r.error().message;
  if (!part.empty()) {
    EXPECT_NE(r.error().message.find(part), std::string::npos) << what << ": " << r.error().message;
  }
}

}  // namespace

TEST(Crafted, PlainComposedFileReads) {
  auto r = ipc::read_file(put("plain.arrow", ipc_test::compose_file(id_text_schema(), {plain_batch()})));
  ASSERT_TRUE(r) << r.error().message;
  expect_plain_batch(*r);
}

// Files from before the continuation marker: the metadata then starts 4 bytes into the block.
TEST(Crafted, LegacyMessageFraming) {
  RawBatch b = plain_batch();
  b.legacy_framing = true;
  auto r = ipc::read_file(put("legacy.arrow", ipc_test::compose_file(id_text_schema(), {b})));
  ASSERT_TRUE(r) << r.error().message;
  expect_plain_batch(*r);
}

TEST(Crafted, CompressedBodiesAreRead) {
  for (auto codec : {fb::CompressionType::ZSTD, fb::CompressionType::LZ4_FRAME}) {
    RawBatch b = plain_batch();
    for (auto& buf : b.buffers) buf = compress(codec, buf);
    // One buffer stored as is, marked by the length -1.
    std::vector<std::uint8_t> raw = {'a', 'b'};
    // Replaces the compressed form the loop above has just made, so it must come after it. The
    // result is ten bytes: eight of 0xFF for the length -1, then "ab" unchanged.
    b.buffers[4] = le_bytes<std::int64_t>({-1});
    b.buffers[4].insert(b.buffers[4].end(), raw.begin(), raw.end());
    b.compression = codec;
    auto r = ipc::read_file(put("compressed.arrow", ipc_test::compose_file(id_text_schema(), {b})));
    ASSERT_TRUE(r) << r.error().message;
    expect_plain_batch(*r);
  }
}

TEST(Crafted, LargerCompressedColumn) {
  std::vector<std::int32_t> values(100000);
  // The values repeat after 1000 rows, so the 400000 bytes compress well. The last row, 99999,
  // holds 99999 % 1000 = 999, which the final check reads to show that the whole column was
  // expanded.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i % 1000);
  std::vector<std::uint8_t> plain(values.size() * 4);
  std::memcpy(plain.data(), values.data(), plain.size());
  col::Schema schema{{{"n", col::DataType::int32(), false}}};
  for (auto codec : {fb::CompressionType::ZSTD, fb::CompressionType::LZ4_FRAME}) {
    RawBatch b;
    b.length = static_cast<std::int64_t>(values.size());
    b.nodes = {{b.length, 0}};
    // The validity buffer is left out, which goes with a null count of 0. It stays empty, without
    // a length prefix, even though the body is marked as compressed.
    b.buffers = {{}, compress(codec, plain)};
    b.compression = codec;
    auto r = ipc::read_file(put("big_compressed.arrow", ipc_test::compose_file(schema, {b})));
    ASSERT_TRUE(r) << r.error().message;
    const auto& n = r->batches.at(0).columns.at(0);
    ASSERT_EQ(n.length(), 100000);
    EXPECT_EQ(n.value<std::int32_t>(99999), 999);
  }
}

TEST(Crafted, SchemaMessageAsParquetKeepsIt) {
  flatbuffers::FlatBufferBuilder fbb;
  col::Schema schema{{{"ts", col::DataType::timestamp(col::TimeUnit::Second), true},
                      {"d", col::DataType::date64(), false},
                      {"s", col::DataType::large_utf8(), true}}};
  auto s = platform::arrow_ipc::detail::encode_schema(fbb, schema);
  // The closing 0 is the body length: a schema message is metadata alone.
  fbb.Finish(fb::CreateMessage(fbb, fb::MetadataVersion::V5, fb::MessageHeader::Schema, s.Union(), 0));
  std::vector<std::uint8_t> framed;
  ipc_test::put_message(framed, fbb);
  auto a = ipc::decode_schema_message(framed.data(), framed.size());
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(*a, schema);
  // Legacy framing: only the length.
  std::vector<std::uint8_t> legacy(framed.begin() + 4, framed.end());
  // The four bytes dropped are the continuation marker, so the input now begins with the metadata
  // length.
  auto b = ipc::decode_schema_message(legacy.data(), legacy.size());
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, schema);
  // At an odd address, as a base64 decoder may leave it.
  std::vector<std::uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), framed.begin(), framed.end());
  // The size is that of the message, without the byte put in front. Multi-byte fields now lie at
  // odd addresses, where reading them through an aligned pointer would be undefined behaviour.
  auto c = ipc::decode_schema_message(shifted.data() + 1, framed.size());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, schema);
  // With no continuation marker, the first four bytes read as a legacy length of 0x5A5A5A5A, about
  // 1.5 billion, in a buffer of 40 bytes. Three bytes, as in the last check, cannot even hold a
  // length.
  std::vector<std::uint8_t> junk(40, 0x5A);
  EXPECT_FALSE(ipc::decode_schema_message(junk.data(), junk.size()));
  EXPECT_FALSE(ipc::decode_schema_message(junk.data(), 3));
}

TEST(Damaged, FileLevelFaults) {
  const auto good = ipc_test::compose_file(id_text_schema(), {plain_batch()});
  // Overwrites bytes in a copy and leaves the size alone, so positions counted from the end stay
  // right. `at` plus the patch length must not pass the end of the file.
  auto patched = [&](std::size_t at, std::vector<std::uint8_t> with) {
    auto b = good;
    std::copy(with.begin(), with.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  const std::size_t n = good.size();
  expect_damaged({}, "empty file", "too short");
  expect_damaged(patched(0, {'A', 'R', 'R', 'O', 'X', '1'}), "wrong opening magic", "opening magic");
  // The file ends with the footer length in four bytes and the magic in six, so the magic starts
  // at n - 6 and the length at n - 10.
  expect_damaged(patched(n - 6, {'X', 'R', 'R', 'O', 'W', '1'}), "wrong closing magic", "closing magic");
  expect_damaged(patched(n - 10, le_bytes<std::int32_t>({0x7FFFFFFF})), "absurd footer length", "footer length");
  expect_damaged(patched(n - 10, le_bytes<std::int32_t>({-5})), "negative footer length", "footer length");
  // Unlike the two lengths above, 12 is positive and fits in the file, so the message is asked for
  // no more than the word "footer".
  expect_damaged(patched(n - 10, le_bytes<std::int32_t>({12})), "footer length too small", "footer");
  // Long enough to get past the "too short" check, so the opening magic is what gets reported.
  std::vector<std::uint8_t> text(100, 'x');
  expect_damaged(text, "a text file", "opening magic");
}

TEST(Damaged, EveryTruncationIsAnError) {
  const auto good = ipc_test::compose_file(id_text_schema(), {plain_batch()});
  // Stops one byte short of the full size, since the whole file is valid. Even the longest cut
  // loses the end of the closing magic. No message part is given, because the wording depends on
  // where the cut falls.
  for (std::size_t len = 0; len < good.size(); ++len) {
    std::vector<std::uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    expect_damaged(cut, "truncated to " + std::to_string(len));
  }
}

TEST(Damaged, BatchLevelFaults) {
  struct Case {
    const char* what;
    RawBatch batch;
    const char* message_part;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh plain_batch and changes it in its own way, so the expected
  // message can be tied to that one fault.
  auto add = [&](const char* what, const char* part, auto change) {
    RawBatch b = plain_batch();
    change(b);
    cases.push_back({what, std::move(b), part});
  };
  // The field nodes still say 3 rows, so batch and column disagree. The next case raises both to
  // 2^60 to get past that check; the values would then need 2^62 bytes, and the buffer has 12.
  add("absurd batch length", "has 3 rows in a batch of", [](RawBatch& b) { b.length = std::int64_t{1} << 60; });
  add("absurd node length", "column 'n'", [](RawBatch& b) {
    b.length = std::int64_t{1} << 60;
    b.nodes[0].first = b.length;
  });
  add("negative batch length", "negative record batch length", [](RawBatch& b) { b.length = -1; });
  add("null count above length", "3 with 4 nulls", [](RawBatch& b) { b.nodes[0].second = 4; });
  add("missing field node", "too few field nodes or buffers", [](RawBatch& b) { b.nodes.pop_back(); });
  add("missing buffer", "too few field nodes or buffers", [](RawBatch& b) { b.buffers.pop_back(); });
  add("buffer beyond the body", "lies outside", [](RawBatch& b) {
    // Pairs of offset and length written in place of the true ones. The lengths are those of
    // plain_batch, and offsets are rounded up to 8: the values end at 8 + 12 = 20, so the next
    // buffer starts at 24. The last entry would be {48, 2}; here it points to 4096.
    b.buffer_entries = {{0, 1}, {8, 12}, {24, 1}, {32, 16}, {4096, 2}};
  });
  add("negative buffer length", "lies outside", [](RawBatch& b) {
    b.buffer_entries = {{0, 1}, {8, -12}, {24, 1}, {32, 16}, {48, 2}};
  });
  // Eight bytes hold two Int32 values, and three rows need twelve.
  add("values buffer too small", "values buffer too small", [](RawBatch& b) { b.buffers[1].resize(8); });
  add("offsets past the text", "beyond the 2 data bytes", [](RawBatch& b) {
    b.buffers[3] = le_bytes<std::int32_t>({0, 2, 2, 999});
  });
  add("decreasing offsets", "offsets decrease", [](RawBatch& b) {
    // The last offset is still 2, the size of the text, so a check of the end alone would accept
    // this. The fault is the step from 2 down to 1.
    b.buffers[3] = le_bytes<std::int32_t>({0, 2, 1, 2});
  });
  add("body length beyond the block", "claims a body", [](RawBatch& b) { b.body_length = 1 << 20; });
  // Compressed bodies with one bad values buffer.
  auto compressed = [](RawBatch& b, fb::CompressionType codec, std::vector<std::uint8_t> values) {
    b.compression = codec;
    for (auto& buf : b.buffers) buf = compress(codec, buf);
    b.buffers[1] = std::move(values);
  };
  add("compressed buffer with an absurd length", "claims", [&](RawBatch& b) {
    // The prefix claims 2^50 bytes with eight bytes of data behind it. Reserving memory on the
    // strength of the prefix would fail, so the claim itself has to be reported.
    compressed(b, fb::CompressionType::ZSTD, le_bytes<std::int64_t>({std::int64_t{1} << 50, 0}));
  });
  add("compressed buffer shorter than its prefix", "shorter than its length prefix", [&](RawBatch& b) {
    compressed(b, fb::CompressionType::ZSTD, {1, 2, 3});
  });
  add("zstd data that does not decompress", "zstd", [&](RawBatch& b) {
    // 12 is the right size for three Int32 values, so the prefix is plausible and the codec is
    // what must fail: the eight bytes after it do not begin a zstd frame. The lz4 case works the
    // same way.
    compressed(b, fb::CompressionType::ZSTD, le_bytes<std::int64_t>({12, 0x1234567890}));
  });
  add("lz4 frame that does not decompress", "lz4", [&](RawBatch& b) {
    compressed(b, fb::CompressionType::LZ4_FRAME, le_bytes<std::int64_t>({12, 0x1234567890}));
  });
  for (auto codec : {fb::CompressionType::ZSTD, fb::CompressionType::LZ4_FRAME}) {
    add("compressed buffer of the wrong size", "expected", [&](RawBatch& b) {
      auto good = compress(codec, le_bytes<std::int32_t>({7, 0, -2}));
      std::int64_t wrong = 16;
      // Changes the prefix from 12 to 16 and leaves the frame intact. It decompresses without
      // error, but to 12 bytes, so just comparing the result with the prefix finds the fault.
      std::memcpy(good.data(), &wrong, 8);
      compressed(b, codec, good);
    });
  }
  add("unknown codec", "unknown compression codec", [&](RawBatch& b) {
    compressed(b, fb::CompressionType::ZSTD, compress(fb::CompressionType::ZSTD, le_bytes<std::int32_t>({7, 0, -2})));
    // Set after compressed(), which assigns the codec itself. The frames are sound zstd; the codec
    // number alone is wrong.
    b.compression = static_cast<fb::CompressionType>(7);
  });
  for (const auto& c : cases)
    expect_damaged(ipc_test::compose_file(id_text_schema(), {c.batch}), c.what, c.message_part);
}

// Flipping any single byte gives a file that reads or an error, never a crash.
TEST(Damaged, EverySingleByteCorruptionIsSurvived) {
  const auto good = ipc_test::compose_file(id_text_schema(), {plain_batch(), plain_batch()});
  int errors = 0;
  // The three masks flip all bits, the top bit and the lowest bit: 0x08 becomes 0xF7, 0x88 and
  // 0x09. In a length or an offset that gives wild, negative or huge, and off-by-one values.
  for (std::size_t i = 0; i < good.size(); ++i)
    for (std::uint8_t mask : {0xFF, 0x80, 0x01}) {
      auto bad = good;
      bad[i] ^= mask;
      auto r = ipc::read_file(put("flip.arrow", bad));
      if (!r) {
        ++errors;
        // A damaged offset or length must be found by checking it, not by a failed read from the
        // operating system.
        EXPECT_FALSE(r.error().is_os_error()) << i;
        continue;
      }
      // What reads must be readable everywhere.
      for (const auto& batch : r->batches)
        for (const auto& column : batch.columns)
          for (std::int64_t k = 0; k < column.length(); ++k)
            if (column.is_valid(k) && column.type().id() == col::TypeId::Utf8) (void)column.string_value(k).size();
    }
  // Some flips still read, for example one that changes a letter of the text, so no exact count is
  // expected. Zero errors would mean that damage goes unnoticed.
  EXPECT_GT(errors, 0);
}

// Dictionary batches that break the rules: a delta, an id given twice, a missing dictionary,
// an index past the dictionary's end.
TEST(Crafted, DictionaryRulesBroken) {
  auto dir = ipc_test::scratch("dict_crafted");
  col::Schema schema{{{"s", col::DataType::utf8(), true}}};
  // The values "a", "bc" as a dictionary batch, and two rows of indices.
  ipc_test::RawBatch values;
  values.length = 2;
  values.nodes = {{2, 0}};
  // The offsets 0, 1, 3 cut "abc" into "a" and "bc".
  values.buffers = {{}, ipc_test::le_bytes<std::int32_t>({0, 1, 3}), {'a', 'b', 'c'}};
  ipc_test::RawBatch rows;
  rows.length = 2;
  rows.nodes = {{2, 0}};
  // The indices run against the order of the dictionary, so row 0 is "bc". A reader that ignored
  // them and took the values in order would give "a".
  rows.buffers = {{}, ipc_test::le_bytes<std::int32_t>({1, 0})};

  {  // A sound composed file reads.
    auto path = dir / "ok.arrow";
    // The {7} gives the field its dictionary id. A RawDictionary holds an id, the delta flag and
    // the batch of values.
    ipc_test::write_bytes(path, ipc_test::compose_file(schema, {rows}, {7}, {{7, false, values}}));
    auto t = ipc::read_file(path);
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->batches.at(0).columns.at(0).string_value(0), "bc");
  }
  struct Case {
    const char* what;
    std::vector<ipc_test::RawDictionary> dictionaries;
    std::vector<ipc_test::RawBatch> batches;
    const char* message_part;
  } cases[] = {
      {"a delta dictionary", {{7, false, values}, {7, true, values}}, {rows}, "delta dictionary batch for id 7"},
      {"the same id twice", {{7, false, values}, {7, false, values}}, {rows}, "dictionary id 7 is given twice"},
      {"no dictionary for the field", {}, {rows}, "no dictionary batch with id 7"},
      {"an index past the dictionary",
       {{7, false, values}},
       {[&] {
         auto r = rows;
         // The dictionary has two values, so 2 is the first index out of range.
         r.buffers[1] = ipc_test::le_bytes<std::int32_t>({2, 0});
         return r;
       }()},
       "dictionary index 2"},
  };
  for (const auto& c : cases) {
    auto path = dir / "bad.arrow";
    ipc_test::write_bytes(path, ipc_test::compose_file(schema, c.batches, {7}, c.dictionaries));
    auto t = ipc::read_file(path);
    ASSERT_FALSE(t) << c.what;
    EXPECT_NE(t.error().message.find(c.message_part), std::string::npos) << c.what << ": " << t.error().message;
  }
}
