/*
 * Checks the Thrift compact reader on bytes made by a small writer or spelled out by hand. A
 * helper walks one struct, collects its integer fields and skips the rest, so the tests can
 * compare ids, values and the error text. Sound input must give the expected fields and an empty
 * error, damaged input a non-empty one. The last test goes from a whole built file to its parsed
 * footer metadata.
 */
#include <gtest/gtest.h>

#include "parquet_builder.hpp"
#include "platform/parquet/metadata.hpp"
#include "platform/parquet/thrift.hpp"

namespace thrift = platform::parquet::thrift;
using pqtest::Bytes;
using pqtest::CompactWriter;

namespace {

struct Read {
  std::int16_t id;
  std::int64_t value;
};

// Reads a flat struct of integer fields, skipping everything else.
std::vector<Read> read_ints(const Bytes& b, std::string* error = nullptr) {
  thrift::CompactReader r(b.data(), b.size());
  std::vector<Read> out;
  std::int16_t last = 0;
  thrift::FieldHeader f;
  // False means either the stop byte or a failure; only the error text copied out below tells the
  // two apart.
  while (r.next_field(last, f)) {
    if (f.type == thrift::kI32 || f.type == thrift::kI64 || f.type == thrift::kI16) {
      out.push_back({f.id, r.read_i64(f)});
    } else {
      // The value must be consumed even when unwanted, or the next header would be read from the
      // middle of it.
      r.skip(f.type);
    }
  }
  if (error != nullptr) *error = r.error();
  return out;
}

}  // namespace

TEST(CompactProtocol, FieldIdsByDeltaAndInLongForm) {
  CompactWriter w;
  w.i32(1, -1);
  // INT64_MIN in zigzag form has all 64 bits set and takes the full ten varint bytes.
  w.i64(3, INT64_MIN);
  w.i32(40, 2147483647);  // delta above 15: long form
  w.i32(2, -2147483648);  // going back: long form
  w.stop();
  std::string error;
  const auto got = read_ints(w.out, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[0].value, -1);
  EXPECT_EQ(got[1].id, 3);
  EXPECT_EQ(got[1].value, INT64_MIN);
  EXPECT_EQ(got[2].id, 40);
  EXPECT_EQ(got[2].value, 2147483647);
  EXPECT_EQ(got[3].id, 2);
  EXPECT_EQ(got[3].value, -2147483648LL);
}

// Fields 1 and 3 surround the nested struct, so field 3 reads as 9 only if the skip consumed
// exactly the bytes of field 2.
TEST(CompactProtocol, SkipsNestedValuesOfEveryKind) {
  CompactWriter w;
  w.i32(1, 7);
  w.begin_struct(2);
  w.binary(1, "skipped");
  w.list(2, 12, 20);  // long list header, struct elements
  for (int i = 0; i < 20; ++i) {
    w.begin_element();
    w.boolean(1, i % 2 == 0);
    w.end_element();
  }
  w.field(3, 7);  // double
  for (int i = 0; i < 8; ++i) w.out.push_back(0);
  w.field(4, 11);  // map<i32, bool>
  w.varint(2);
  // Key type 5 in the high nibble and value type 1 in the low one give 0x51; each bool value then
  // takes a byte of its own.
  w.out.push_back(static_cast<std::uint8_t>((5 << 4) | 1));
  w.zigzag(1);
  w.out.push_back(1);
  w.zigzag(2);
  w.out.push_back(2);
  w.field(5, 9);  // list<bool>: one byte per element
  w.out.push_back(static_cast<std::uint8_t>((3 << 4) | 1));
  w.out.insert(w.out.end(), {1, 2, 1});
  w.end_struct();
  w.i32(3, 9);
  w.stop();
  std::string error;
  const auto got = read_ints(w.out, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].value, 7);
  EXPECT_EQ(got[1].id, 3);
  EXPECT_EQ(got[1].value, 9);
}

TEST(CompactProtocol, DamageIsAnErrorNotAnOverrun) {
  CompactWriter ok;
  ok.i32(1, 5);
  ok.binary(2, "hello");
  ok.stop();

  struct Case {
    const char* what;
    Bytes bytes;
  };
  // Drops the stop byte and the last two letters: the length still says 5, but only 3 bytes
  // remain.
  Bytes truncated_string(ok.out.begin(), ok.out.end() - 3);
  CompactWriter huge_list;
  huge_list.list(1, 5, 1000000);  // a million elements announced, none present
  huge_list.stop();
  Bytes endless_varint = {0x15};  // field 1, i32, then continuation bytes only
  // Twelve bytes are more than the ten a varint may have, so the length limit is hit before the
  // end of data.
  for (int i = 0; i < 12; ++i) endless_varint.push_back(0xFF);
  Bytes deep;
  for (int i = 0; i < 200; ++i) deep.push_back(0x1C);  // struct in struct in struct ...
  const Case cases[] = {
      {"string cut short", truncated_string}, {"list longer than the data", huge_list.out},
      {"varint without end", endless_varint}, {"nesting too deep", deep},
      {"no stop byte", Bytes{0x15, 0x02}},    {"unknown wire type", Bytes{0x1D, 0x00}},
  };
  for (const auto& c : cases) {
    std::string error;
    read_ints(c.bytes, &error);
    EXPECT_NE(error, "") << c.what;
  }
}

TEST(CompactProtocol, FileMetadataWithUnknownFieldsAndLogicalTypes) {
  pqtest::FileSpec spec;
  spec.schema = {
      {.name = "schema", .repetition = 0, .num_children = 2},
      {.name = "ts", .type = 2, .repetition = 1, .logical = pqtest::logical_timestamp(true, 3)},
      {.name = "small", .type = 1, .repetition = 0, .logical = pqtest::logical_int(8, false)},
  };
  spec.key_values = {{"k", "v"}};
  const Bytes file = pqtest::build_parquet(spec);
  // The file ends with a 4-byte footer length and a 4-byte magic, so the length sits 8 bytes
  // before the end and the footer starts len bytes before that.
  std::uint32_t len = 0;
  std::memcpy(&len, file.data() + file.size() - 8, 4);
  platform::parquet::FileMetaData meta;
  ASSERT_EQ(platform::parquet::parse_file_metadata(file.data() + file.size() - 8 - len, len, meta), "");
  ASSERT_EQ(meta.schema.size(), 3u);
  EXPECT_EQ(meta.schema[0].num_children, 2);
  EXPECT_EQ(meta.schema[1].logical.kind, platform::parquet::LogicalType::Kind::timestamp);
  EXPECT_TRUE(meta.schema[1].logical.adjusted_to_utc);
  EXPECT_EQ(meta.schema[1].logical.unit, platform::parquet::TimeUnit::nanos);
  EXPECT_EQ(meta.schema[2].logical.kind, platform::parquet::LogicalType::Kind::integer);
  EXPECT_EQ(meta.schema[2].logical.bit_width, 8);
  EXPECT_FALSE(meta.schema[2].logical.is_signed);
  ASSERT_EQ(meta.key_value_metadata.size(), 1u);
  EXPECT_EQ(meta.key_value_metadata[0].first, "k");
  EXPECT_EQ(meta.created_by, "varnak test builder");
}
