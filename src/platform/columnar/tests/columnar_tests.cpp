/*
 * Exercises the columnar library through its public interface: type names and schema lookup,
 * builders, arrays assembled by hand from raw buffers, the column check and the bit helpers.
 * Builder tests append values and nulls, call finish and read the result back by row. Array tests
 * skip the builders and pass buffers directly, so they can also form layouts that validate must
 * reject. validate reports through text, where an empty string means the array is consistent. The
 * tests share two small buffer helpers and no mutable state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/columnar/builder.hpp"
#include "platform/columnar/columnar.hpp"

namespace col = platform::columnar;

namespace {

// The size given to copy_of is in bytes, so {0, 3, 3, 8} becomes a 16-byte buffer. It serves for
// values, string offsets and dictionary indices alike.
col::Buffer int32_buffer(std::initializer_list<std::int32_t> v) {
  std::vector<std::int32_t> tmp(v);
  return col::Buffer::copy_of(tmp.data(), tmp.size() * 4);
}

col::Buffer bytes(std::string_view s) { return col::Buffer::copy_of(s.data(), s.size()); }

}  // namespace

TEST(DataType, DisplayNames) {
  struct Case {
    col::DataType type;
    const char* name;
  } cases[] = {
      {col::DataType::int8(), "Int8"},
      {col::DataType::uint64(), "UInt64"},
      {col::DataType::float32(), "Float32"},
      {col::DataType::boolean(), "Boolean"},
      {col::DataType::utf8(), "Utf8"},
      {col::DataType::large_utf8(), "LargeUtf8"},
      {col::DataType::binary(), "Binary"},
      {col::DataType::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {col::DataType::date32(), "Date32"},
      {col::DataType::date64(), "Date64"},
      {col::DataType::timestamp(col::TimeUnit::Second), "Timestamp(Second, None)"},
      {col::DataType::timestamp(col::TimeUnit::Millisecond, "UTC"), "Timestamp(Millisecond, Some(\"UTC\"))"},
      {col::DataType::decimal128(10, 2), "Decimal128(10, 2)"},
      {col::DataType::unsupported("List(Int32)"), "List(Int32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type.to_string(), c.name);
}

// Two types are equal only if their parameters match too: unit and time zone for timestamps, scale
// for decimals. A timestamp without a zone differs from one in UTC.
TEST(DataType, ParametersTakePartInEquality) {
  EXPECT_EQ(col::DataType::timestamp(col::TimeUnit::Second), col::DataType::timestamp(col::TimeUnit::Second));
  EXPECT_NE(col::DataType::timestamp(col::TimeUnit::Second), col::DataType::timestamp(col::TimeUnit::Millisecond));
  EXPECT_NE(col::DataType::timestamp(col::TimeUnit::Second), col::DataType::timestamp(col::TimeUnit::Second, "UTC"));
  EXPECT_NE(col::DataType::decimal128(10, 2), col::DataType::decimal128(10, 3));
  EXPECT_NE(col::DataType::date32(), col::DataType::int32());
}

// Names are compared byte for byte, so another case or a trailing space finds nothing. The name at
// positions 0 and 2 is a duplicate, and the lookup must give 0.
TEST(Schema, FindIsExactAndFirstWins) {
  col::Schema s{{{"person_id", col::DataType::utf8(), false},
                 {"Person_ID", col::DataType::utf8(), true},
                 {"person_id", col::DataType::int32(), true}}};
  EXPECT_EQ(s.find("person_id"), 0u);
  EXPECT_EQ(s.find("Person_ID"), 1u);
  EXPECT_FALSE(s.find("PERSON_ID"));
  EXPECT_FALSE(s.find("person_id "));
}

TEST(FixedBuilder, ValidityAppearsOnlyWithTheFirstNull) {
  col::Int32Builder b(4);
  b.append(1);
  b.append(2);
  // finish is called here and again below on the same builder, so the second array must hold none
  // of these two rows.
  auto no_nulls = b.finish();
  EXPECT_EQ(no_nulls.length(), 2);
  EXPECT_EQ(no_nulls.null_count(), 0);
  EXPECT_TRUE(no_nulls.validity().empty());
  EXPECT_EQ(no_nulls.value<std::int32_t>(1), 2);

  // Nulls after many valid values: the earlier bits must all be set.
  for (int i = 0; i < 19; ++i) b.append(i);
  b.append_null();
  // An empty optional is a second way to append a null. Rows 19 and 20 are therefore null and row
  // 21 holds 7, which makes 22 rows.
  b.append(std::optional<std::int32_t>{});
  b.append(std::optional<std::int32_t>{7});
  auto a = b.finish();
  ASSERT_EQ(a.length(), 22);
  EXPECT_EQ(a.null_count(), 2);
  EXPECT_FALSE(a.validity().empty());
  for (int i = 0; i < 19; ++i) {
    EXPECT_TRUE(a.is_valid(i)) << i;
    EXPECT_EQ(a.value<std::int32_t>(i), i);
  }
  EXPECT_TRUE(a.is_null(19));
  EXPECT_TRUE(a.is_null(20));
  EXPECT_EQ(a.value<std::int32_t>(21), 7);
  EXPECT_EQ(a.validate(), "");
}

TEST(FixedBuilder, GrowsPastItsReserveAndKeepsEveryValue) {
  col::Float64Builder b(3);
  const int n = 100000;
  for (int i = 0; i < n; ++i) b.append(i * 0.5);
  // Capacity has to be read before finish, while the builder still holds the values. The bounds
  // allow 100000 up to just under 400000 elements after starting from a reserve of 3.
  EXPECT_GE(b.capacity(), static_cast<std::size_t>(n));
  EXPECT_LT(b.capacity(), static_cast<std::size_t>(n) * 4);  // geometric, not wildly over
  auto a = b.finish();
  ASSERT_EQ(a.length(), n);
  // Halves of small integers are exact in a double, so plain equality works here: the last value
  // is 49999.5.
  EXPECT_EQ(a.value<double>(n - 1), (n - 1) * 0.5);
  EXPECT_EQ(b.length(), 0);  // left empty and reusable
  b.append(1.0);
  EXPECT_EQ(b.finish().value<double>(0), 1.0);
}

TEST(FixedBuilder, ZeroRowsGiveAnEmptyValidArray) {
  col::Date32Builder b(0);
  auto a = b.finish();
  EXPECT_EQ(a.length(), 0);
  EXPECT_EQ(a.type(), col::DataType::date32());
  EXPECT_EQ(a.validate(), "");
  col::StringBuilder s;
  auto c = s.finish();
  // A string builder with no rows still gives one empty chunk, not an empty list. The ASSERT stops
  // the test before chunks[0] is read if that changes.
  ASSERT_EQ(c.chunks.size(), 1u);
  EXPECT_EQ(c.chunks[0].length(), 0);
  EXPECT_EQ(c.chunks[0].validate(), "");
}

// Eleven values and a null make 12 rows, so both the value bits and the validity bits run into a
// second byte.
TEST(BooleanBuilder, BitsAndNulls) {
  col::BooleanBuilder b(2);
  const bool pattern[] = {true, false, true, true, false, false, false, true, true, false, true};
  for (bool v : pattern) b.append(v);
  b.append_null();
  auto a = b.finish();
  ASSERT_EQ(a.length(), 12);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(a.bool_value(i), pattern[i]) << i;
  EXPECT_TRUE(a.is_null(11));
  EXPECT_EQ(a.validate(), "");
}

// Empty text and null both add no bytes to the data, so only the validity bit tells rows 0 and 1
// apart.
TEST(StringBuilder, EmptyTextIsAValueNotANull) {
  col::StringBuilder b;
  b.append(std::string_view(""));
  b.append_null();
  b.append(std::optional<std::string>("é x"));
  auto c = b.finish();
  ASSERT_EQ(c.chunks.size(), 1u);
  const auto& a = c.chunks[0];
  EXPECT_TRUE(a.is_valid(0));
  EXPECT_EQ(a.string_value(0), "");
  EXPECT_TRUE(a.is_null(1));
  EXPECT_EQ(a.string_value(2), "é x");
  EXPECT_EQ(a.validate(), "");
}

TEST(StringBuilder, StartsANewChunkInsteadOfOverflowingOffsets) {
  // A 10-byte ceiling stands in for 2^31-1.
  col::StringBuilder b(1, 1, col::DataType::utf8(), 10);
  // The byte totals run 4, 8, 10; "klm" would make 13 and opens a chunk. The empty string adds
  // nothing, then 3 + 10 is again over the ceiling, and so is 10 + 1 for "x". The null needs no
  // bytes and stays with "x".
  for (auto s : {"abcd", "efgh", "ij", "klm", "", "nopqrstuvw", "x"}) b.append(std::string_view(s));
  b.append_null();
  EXPECT_EQ(b.length(), 8);
  auto c = b.finish();
  ASSERT_EQ(c.length(), 8);
  ASSERT_EQ(c.chunks.size(), 4u);
  EXPECT_EQ(c.chunks[0].length(), 3);  // abcd efgh ij = 10 bytes, exactly the ceiling
  EXPECT_EQ(c.chunks[1].length(), 2);  // klm, ""
  EXPECT_EQ(c.chunks[2].length(), 1);  // nopqrstuvw fills a chunk alone
  EXPECT_EQ(c.chunks[3].length(), 2);  // x, null
  EXPECT_EQ(c.chunks[0].string_value(2), "ij");
  EXPECT_EQ(c.chunks[2].string_value(0), "nopqrstuvw");
  EXPECT_EQ(c.chunks[3].string_value(0), "x");
  EXPECT_TRUE(c.chunks[3].is_null(1));
  EXPECT_EQ(c.null_count(), 1);
  // Each chunk is an array of its own and must pass validation alone, with its data within the
  // ceiling.
  for (const auto& a : c.chunks) {
    EXPECT_EQ(a.validate(), "");
    EXPECT_LE(a.data().size(), 10u);
  }
}

TEST(Array, DictionaryTextReadsLikePlainText) {
  // Offsets 0, 3, 3, 8 cut the bytes into "KBH", an empty string and "empty". Indices 2, 0, 1, 2
  // then select the text of the four rows.
  auto dict = std::make_shared<col::Array>(
      col::Array::variable(col::DataType::utf8(), 3, int32_buffer({0, 3, 3, 8}), bytes("KBHempty")));
  // Validity bits count from the lowest: 0b1011 marks rows 0, 1 and 3 valid. Row 2 is null even
  // though its index points at a real entry, the empty string.
  std::uint8_t validity = 0b1011;
  auto a = col::Array::dictionary(4, int32_buffer({2, 0, 1, 2}), dict, col::Buffer::copy_of(&validity, 1), 1);
  // The array reports the type of its dictionary's values, so a caller comparing types sees plain
  // Utf8; is_dictionary tells the two layouts apart.
  EXPECT_EQ(a.type(), col::DataType::utf8());
  EXPECT_TRUE(a.is_dictionary());
  EXPECT_EQ(a.string_value(0), "empty");
  EXPECT_EQ(a.string_value(1), "KBH");
  EXPECT_TRUE(a.is_null(2));
  EXPECT_EQ(a.string_value(3), "empty");
  EXPECT_EQ(a.validate(), "");
}

TEST(Array, LargeUtf8AndFixedSizeBinary) {
  std::vector<std::int64_t> off{0, 2, 5};
  // Large text uses 64-bit offsets, so three of them take 24 bytes. Row 1 spans bytes 2 to 5.
  auto big = col::Array::variable(col::DataType::large_utf8(), 2, col::Buffer::copy_of(off.data(), 24), bytes("abcde"));
  EXPECT_EQ(big.string_value(1), "cde");
  EXPECT_EQ(big.validate(), "");
  // Fixed-size values need no offsets: with width 3, row 1 starts at byte 3.
  auto fsb = col::Array::fixed(col::DataType::fixed_size_binary(3), 2, bytes("abcdef"));
  EXPECT_EQ(fsb.string_value(1), "def");
  EXPECT_EQ(fsb.validate(), "");
}

TEST(Array, ValidateFindsBrokenBuffers) {
  struct Case {
    const char* what;
    col::Array array;
    const char* expected_start;
  };
  // The dictionary has one entry, so index 1 is the first one out of range.
  auto dict =
      std::make_shared<col::Array>(col::Array::variable(col::DataType::utf8(), 1, int32_buffer({0, 1}), bytes("a")));
  std::uint8_t one = 1;
  // Three int64 values need 24 bytes but get 8, and two strings need three offsets but get two. In
  // the bitmap case the 36 value bytes are just enough for 9 int32 rows, so only the one-byte
  // bitmap, which covers 8 rows, is at fault.
  Case cases[] = {
      {"values too short", col::Array::fixed(col::DataType::int64(), 3, bytes("12345678")), "values buffer too small"},
      {"offsets decrease", col::Array::variable(col::DataType::utf8(), 2, int32_buffer({0, 3, 1}), bytes("abc")),
       "offsets decrease"},
      {"offset past data", col::Array::variable(col::DataType::utf8(), 1, int32_buffer({0, 9}), bytes("abc")),
       "offset 9 beyond"},
      {"negative first offset", col::Array::variable(col::DataType::utf8(), 1, int32_buffer({-1, 2}), bytes("abc")),
       "negative first offset"},
      {"too few offsets", col::Array::variable(col::DataType::utf8(), 2, int32_buffer({0, 1}), bytes("abc")),
       "offsets buffer too small"},
      {"index out of range", col::Array::dictionary(1, int32_buffer({1}), dict), "dictionary index 1"},
      {"bitmap too small",
       col::Array::fixed(col::DataType::int32(), 9, col::Buffer::copy_of(std::string(36, 'x').data(), 36),
                         col::Buffer::copy_of(&one, 1), 1),
       "validity bitmap too small"},
      {"null count above length", col::Array::fixed(col::DataType::int32(), 1, int32_buffer({1}), {}, 2),
       "null count 2 outside"},
      {"negative length", col::Array::fixed(col::DataType::int32(), -1, int32_buffer({1})), "negative length"},
  };
  for (const auto& c : cases) {
    auto e = c.array.validate();
    // rfind with position 0 matches only at the start of the message, so the wording after the
    // expected prefix may change freely.
    EXPECT_EQ(e.rfind(c.expected_start, 0), 0u) << c.what << ": " << e;
  }
}

TEST(Array, AllNullColumnWithoutBitmap) {
  // With no bitmap, a null count equal to the length is what marks every row as null.
  auto a = col::Array::fixed(col::DataType::int32(), 2, int32_buffer({0, 0}), {}, 2);
  EXPECT_TRUE(a.is_null(0));
  EXPECT_TRUE(a.is_null(1));
  EXPECT_EQ(a.validate(), "");
}

TEST(Array, UnsupportedColumnKeepsItsNulls) {
  // Bit 1 is clear, so the middle row is null. The same single byte is too short for the 9 rows
  // further down, which need two.
  const std::uint8_t bits = 0b101;
  auto a = col::Array::unsupported(col::DataType::unsupported("List(Int32)"), 3, 1, col::Buffer::copy_of(&bits, 1));
  EXPECT_FALSE(a.is_null(0));
  EXPECT_TRUE(a.is_null(1));
  EXPECT_FALSE(a.is_null(2));
  EXPECT_EQ(a.validate(), "");
  auto short_bitmap =
      col::Array::unsupported(col::DataType::unsupported("List(Int32)"), 9, 1, col::Buffer::copy_of(&bits, 1));
  EXPECT_NE(short_bitmap.validate(), "");
}

TEST(ByteBuffer, ResizeKeepsContentAndCanShrink) {
  col::ByteBuffer b;
  b.push<std::int32_t>(7);
  b.resize(4096);
  EXPECT_EQ(b.size(), 4096u);
  // The pushed 7 must survive the growth; its low byte comes first on a little-endian machine.
  EXPECT_EQ(b.data()[0], 7);
  b.resize(2);
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.release().size(), 2u);
}

TEST(CheckColumns, RejectsWhatDoesNotFitTheSchema) {
  col::Schema schema{{{"id", col::DataType::utf8(), false}, {"n", col::DataType::int32(), true}}};
  // Both variants have two rows, so ints(2) matches in length and each check below fails for one
  // reason at a time.
  auto text = [](bool with_null) {
    col::StringBuilder b;
    b.append(std::string_view("a"));
    if (with_null)
      b.append_null();
    else
      b.append(std::string_view("b"));
    return b.finish();
  };
  auto ints = [](int n) {
    col::Int32Builder b;
    for (int i = 0; i < n; ++i) b.append(i);
    return col::Column(b.finish());
  };
  // An empty result means the columns fit the schema; otherwise it holds the message. That is why
  // the cases below assert it before looking inside.
  EXPECT_FALSE(col::check_columns(schema, std::vector<col::Column>{text(false), ints(2)}));
  auto wrong_count = col::check_columns(schema, std::vector<col::Column>{text(false)});
  ASSERT_TRUE(wrong_count);
  EXPECT_NE(wrong_count->find("number of columns (1)"), std::string::npos);
  auto wrong_length = col::check_columns(schema, std::vector<col::Column>{text(false), ints(3)});
  ASSERT_TRUE(wrong_length);
  EXPECT_NE(wrong_length->find("same length"), std::string::npos);
  auto null_in_required = col::check_columns(schema, std::vector<col::Column>{text(true), ints(2)});
  ASSERT_TRUE(null_in_required);
  EXPECT_NE(null_in_required->find("'id'"), std::string::npos);
  auto wrong_type = col::check_columns(schema, std::vector<col::Column>{ints(2), ints(2)});
  ASSERT_TRUE(wrong_type);
  EXPECT_NE(wrong_type->find("expected Utf8 but found Int32"), std::string::npos);
}

TEST(Bits, CopyAndCountMatchBitByBitAtAnyOffset) {
  std::vector<std::uint8_t> src(40);
  std::uint32_t x = 12345;
  for (auto& b : src) {
    // A fixed seed makes the bytes the same on each run. The upper bits are taken because the low
    // bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  // Offsets and lengths fall on, just before and just after byte and 64-bit word edges. The
  // longest range ends at bit 265, within the 320 bits of src.
  for (const std::int64_t from : {0, 1, 3, 7, 8, 13, 64, 65}) {
    for (const std::int64_t n : {0, 1, 7, 8, 9, 63, 64, 65, 130, 200}) {
      SCOPED_TRACE(::testing::Message() << "from " << from << ", n " << n);
      // Only the bytes the range touches, so a read past them would show under a sanitizer.
      const std::vector<std::uint8_t> range(src.begin(), src.begin() + (from + n + 7) / 8);
      std::vector<std::uint8_t> want(static_cast<std::size_t>((n + 7) / 8), 0);
      std::int64_t zeros = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        if (col::bit_is_set(range.data(), from + i))
          want[static_cast<std::size_t>(i >> 3)] |= 1U << (i & 7);
        else
          ++zeros;
      }
      // With a start on a byte edge, the spare bits of the last output byte come from the source;
      // otherwise they are zero. For from 8 and n 9, the last byte must equal range[2] in full,
      // not just its lowest bit.
      if (from % 8 == 0 && n % 8 != 0) want.back() = range[static_cast<std::size_t>((from + n) / 8)];  // copied as is
      // The 0xAA fill exposes output bytes that copy_bits leaves unwritten or merges with old
      // content.
      std::vector<std::uint8_t> got(want.size(), 0xAA);
      col::copy_bits(range.data(), from, n, got.data());
      EXPECT_EQ(got, want);
      EXPECT_EQ(col::count_unset_bits(range.data(), from, n), zeros);
    }
  }
}
