/*
 * Describes column types, assembles arrays from shared buffers and checks that the pieces fit
 * together. The array factories store what they are given without looking at it; validate later
 * compares type, length and null count with the buffers, and check_columns compares finished
 * columns with a schema. Both report the first problem as text, and their checks are ordered so
 * that sizes are known to suffice before elements are read. The bit helpers work on bitmaps whose
 * bit 0 is the lowest bit of the first byte.
 */
#include "platform/columnar/columnar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace platform::columnar {

DataType DataType::fixed_size_binary(std::int32_t byte_width) {
  DataType t(TypeId::FixedSizeBinary);
  t.a_ = byte_width;
  return t;
}

// The zone sits in text_, which equality compares too, so timestamps of the same unit but
// different zones are different types.
DataType DataType::timestamp(TimeUnit unit, std::optional<std::string> time_zone) {
  DataType t(TypeId::Timestamp);
  t.unit_ = unit;
  t.text_ = std::move(time_zone);
  return t;
}

// Precision shares a_ with the byte width of FixedSizeBinary, so the meaning of a_ depends on id_.
DataType DataType::decimal128(std::int32_t precision, std::int32_t scale) {
  DataType t(TypeId::Decimal128);
  t.a_ = precision;
  t.b_ = scale;
  return t;
}

DataType DataType::unsupported(std::string name) {
  DataType t(TypeId::Unsupported);
  t.text_ = std::move(name);
  return t;
}

std::int32_t DataType::fixed_width() const noexcept {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Timestamp:
      return 8;
    case TypeId::Decimal128:
      return 16;
    case TypeId::FixedSizeBinary:
      return a_;
    // Boolean, the variable-width types and Unsupported end here; validate must handle them before
    // it divides by the width.
    default:
      return 0;
  }
}

std::string_view time_unit_name(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Second:
      return "Second";
    case TimeUnit::Millisecond:
      return "Millisecond";
    case TimeUnit::Microsecond:
      return "Microsecond";
    case TimeUnit::Nanosecond:
      return "Nanosecond";
  }
  // Reached only if the enum holds a value outside its four names.
  return "Second";
}

std::string DataType::to_string() const {
  switch (id_) {
    case TypeId::Int8:
      return "Int8";
    case TypeId::Int16:
      return "Int16";
    case TypeId::Int32:
      return "Int32";
    case TypeId::Int64:
      return "Int64";
    case TypeId::UInt8:
      return "UInt8";
    case TypeId::UInt16:
      return "UInt16";
    case TypeId::UInt32:
      return "UInt32";
    case TypeId::UInt64:
      return "UInt64";
    case TypeId::Float32:
      return "Float32";
    case TypeId::Float64:
      return "Float64";
    case TypeId::Boolean:
      return "Boolean";
    case TypeId::Utf8:
      return "Utf8";
    case TypeId::LargeUtf8:
      return "LargeUtf8";
    case TypeId::Binary:
      return "Binary";
    case TypeId::FixedSizeBinary:
      return fmt::format("FixedSizeBinary({})", a_);
    case TypeId::Date32:
      return "Date32";
    case TypeId::Date64:
      return "Date64";
    case TypeId::Timestamp:
      if (text_) return fmt::format("Timestamp({}, Some(\"{}\"))", time_unit_name(unit_), *text_);
      return fmt::format("Timestamp({}, None)", time_unit_name(unit_));
    case TypeId::Decimal128:
      return fmt::format("Decimal128({}, {})", a_, b_);
    case TypeId::Unsupported:
      return text_ ? *text_ : std::string("Unsupported");
  }
  return "Unsupported";
}

// Counts single bits up to a byte boundary, then 64 at a time, then the rest. From bit 5 with n =
// 100 that is 3 bits, one word covering bits 8 to 71, and 33 single bits.
std::int64_t count_unset_bits(const std::uint8_t* bits, std::int64_t from, std::int64_t n) noexcept {
  std::int64_t zeros = 0;
  std::int64_t i = from;
  const std::int64_t end = from + n;
  while (i < end && (i & 7) != 0) zeros += !bit_is_set(bits, i++);
  while (i + 64 <= end) {
    std::uint64_t word;
    // The address is byte-aligned only, hence memcpy; the byte order of the word does not change
    // its popcount.
    std::memcpy(&word, bits + (i >> 3), 8);
    zeros += 64 - std::popcount(word);
    i += 64;
  }
  while (i < end) zeros += !bit_is_set(bits, i++);
  return zeros;
}

// For from = 3 and n = 10, shift is 3 and two bytes are written: the first takes five bits of s[0]
// and three of s[1], the second takes the next bits of s[1] and is masked to two.
void copy_bits(const std::uint8_t* src, std::int64_t from, std::int64_t n, std::uint8_t* dst) noexcept {
  if (n <= 0) return;
  const auto bytes = static_cast<std::size_t>((n + 7) / 8);
  const std::uint8_t* s = src + (from >> 3);
  const int shift = static_cast<int>(from & 7);
  if (shift == 0) {
    std::memcpy(dst, s, bytes);
    return;
  }
  // Each output byte joins the high bits of one source byte with the low bits of the next;
  // source bytes past the range are not read.
  const auto src_bytes = static_cast<std::size_t>((shift + n + 7) / 8);
  for (std::size_t j = 0; j < bytes; ++j) {
    const unsigned lo = static_cast<unsigned>(s[j]) >> shift;
    const unsigned hi = j + 1 < src_bytes ? static_cast<unsigned>(s[j + 1]) << (8 - shift) : 0U;
    // The cast drops the bits that the left shift pushed above bit 7.
    dst[j] = static_cast<std::uint8_t>(lo | hi);
  }
  if ((n & 7) != 0) dst[bytes - 1] &= static_cast<std::uint8_t>((1U << (n & 7)) - 1);
}

std::optional<std::size_t> Schema::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  return std::nullopt;
}

Buffer Buffer::copy_of(const void* bytes, std::size_t size) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(static_cast<const std::uint8_t*>(bytes),
                                                           static_cast<const std::uint8_t*>(bytes) + size);
  // The pointer stays valid after the move below, because only the shared_ptr moves and the vector
  // keeps its storage.
  const std::uint8_t* p = owner->data();
  return Buffer(std::move(owner), p, size);
}

Array Array::fixed(DataType type, std::int64_t length, Buffer values, Buffer validity, std::int64_t null_count) {
  Array a;
  a.type_ = std::move(type);
  a.length_ = length;
  a.null_count_ = null_count;
  a.values_ = std::move(values);
  a.validity_ = std::move(validity);
  return a;
}

// The offsets take the values_ slot and the text bytes go to data_, so code reading values() must
// look at the type first.
Array Array::variable(DataType type, std::int64_t length, Buffer offsets, Buffer data, Buffer validity,
                      std::int64_t null_count) {
  Array a = fixed(std::move(type), length, std::move(offsets), std::move(validity), null_count);
  a.data_ = std::move(data);
  return a;
}

// The dictionary's type is read before the pointer is moved into the array. A null pointer gives a
// Utf8 array for which is_dictionary() is false.
Array Array::dictionary(std::int64_t length, Buffer indices, std::shared_ptr<const Array> dictionary, Buffer validity,
                        std::int64_t null_count) {
  Array a = fixed(dictionary ? dictionary->type() : DataType::utf8(), length, std::move(indices), std::move(validity),
                  null_count);
  a.dictionary_ = std::move(dictionary);
  return a;
}

Array Array::unsupported(DataType type, std::int64_t length, std::int64_t null_count, Buffer validity) {
  return fixed(std::move(type), length, {}, std::move(validity), null_count);
}

namespace {

template <class O>
O load_at(const std::uint8_t* p, std::size_t i) noexcept {
  O v;
  std::memcpy(&v, p + i * sizeof(O), sizeof(O));
  return v;
}

// A non-negative first offset and no decrease mean that the last offset is the largest, so it
// alone is compared with the data size. Offsets 0, 3, 3, 7 pass with 7 data bytes and fail with 6.
template <class O>
std::string check_offsets_of(const Array& a) {
  const auto n = static_cast<std::size_t>(a.length());
  const Buffer& off = a.values();
  // An array of no values may come without the usual single offset.
  if (n == 0 && off.empty()) return {};
  // Dividing the buffer size avoids a product of count and width that could wrap. Three int32
  // values need four offsets, so 15 bytes are too few.
  if (off.size() / sizeof(O) < n + 1) {
    return fmt::format("offsets buffer too small: {} bytes for {} values", off.size(), n);
  }
  const std::uint8_t* p = off.data();
  if (load_at<O>(p, 0) < 0) return "negative first offset";
  // Blocks are checked without a branch per offset; a block where the offsets decrease is
  // walked again to name the first place.
  constexpr std::size_t kBlock = 4096;
  // Starts at 1 because an offset is compared with the one before it, also across block borders.
  // For n = 5000 the blocks cover 1 to 4096 and 4097 to 5000.
  for (std::size_t from = 1; from <= n; from += kBlock) {
    const std::size_t to = std::min(n + 1, from + kBlock);
    bool decreases = false;
    for (std::size_t i = from; i < to; ++i) decreases |= load_at<O>(p, i) < load_at<O>(p, i - 1);
    if (decreases) {
      for (std::size_t i = from; i < to; ++i) {
        // Offset i ends value i - 1: offsets 0, 5, 3 report value 1.
        if (load_at<O>(p, i) < load_at<O>(p, i - 1)) return fmt::format("offsets decrease at value {}", i - 1);
      }
    }
  }
  const auto last = static_cast<std::int64_t>(load_at<O>(p, n));
  // The checks above rule out a negative last offset, so the cast keeps its value.
  if (static_cast<std::uint64_t>(last) > a.data().size())
    return fmt::format("offset {} beyond the {} data bytes", last, a.data().size());
  return {};
}

std::string check_offsets(const Array& a, std::size_t width) {
  return width == 4 ? check_offsets_of<std::int32_t>(a) : check_offsets_of<std::int64_t>(a);
}

}  // namespace

// Checks the counts first, then the bitmap size, then the buffers the type calls for, with
// dictionary arrays handled apart because their values are indices whatever the type.
std::string Array::validate(bool check_dictionary) const {
  if (length_ < 0) return fmt::format("negative length {}", length_);
  if (null_count_ < 0 || null_count_ > length_) return fmt::format("null count {} outside 0..{}", null_count_, length_);
  const auto n = static_cast<std::size_t>(length_);
  if (null_count_ > 0) {
    if (validity_.empty()) {
      // Without a bitmap is_null reports each row as null once the count is nonzero, which is
      // right only when all rows are null.
      if (null_count_ != length_) return "null count without a validity bitmap";
    } else if (validity_.size() < (n + 7) / 8) {
      return fmt::format("validity bitmap too small: {} bytes for {} values", validity_.size(), n);
    }
  }
  // Such a type has no known value layout, so the length and null checks are all that apply.
  if (type_.id() == TypeId::Unsupported) return {};
  if (dictionary_) {
    if (values_.size() / 4 < n)
      return fmt::format("indices buffer too small: {} bytes for {} values", values_.size(), n);
    if (check_dictionary)
      if (auto e = dictionary_->validate(); !e.empty()) return "dictionary: " + e;
    const auto dict_len = dictionary_->length();
    // All indices in range, null slots included, is the common case and needs no branch per
    // index; otherwise the walk below names the first index out of range in a non-null slot.
    bool out_of_range = false;
    const std::uint8_t* idx = values_.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t k = load_at<std::int32_t>(idx, i);
      // Bitwise operators evaluate both comparisons, which keeps the loop free of branches.
      out_of_range |= (k < 0) | (k >= dict_len);
    }
    if (!out_of_range) return {};
    for (std::size_t i = 0; i < n; ++i) {
      // An index under a null may hold anything, so callers must test is_null before string_value,
      // which follows the index unchecked.
      if (is_null(static_cast<std::int64_t>(i))) continue;
      auto k = values_.load<std::int32_t>(i);
      if (k < 0 || k >= dict_len) return fmt::format("dictionary index {} outside 0..{}", k, dict_len);
    }
    // Reached when the indices out of range all sat in null slots.
    return {};
  }
  switch (type_.id()) {
    case TypeId::Boolean:
      if (values_.size() < (n + 7) / 8)
        return fmt::format("values buffer too small: {} bytes for {} values", values_.size(), n);
      return {};
    case TypeId::Utf8:
    case TypeId::Binary:
      return check_offsets(*this, 4);
    case TypeId::LargeUtf8:
      return check_offsets(*this, 8);
    default: {
      auto w = static_cast<std::size_t>(type_.fixed_width());
      // Also keeps the division below from dividing by zero, as for a FixedSizeBinary of width 0.
      if (w == 0) return fmt::format("type {} has no byte width", type_.to_string());
      if (values_.size() / w < n)
        return fmt::format("values buffer too small: {} bytes for {} values", values_.size(), n);
      return {};
    }
  }
}

std::int64_t Column::length() const noexcept {
  std::int64_t n = 0;
  for (const auto& c : chunks) n += c.length();
  return n;
}

// Adds the stored counts; no bitmap is read.
std::int64_t Column::null_count() const noexcept {
  std::int64_t n = 0;
  for (const auto& c : chunks) n += c.null_count();
  return n;
}

namespace {

// Serves both column forms through three callables. A type_of that returns nothing skips the type
// check, for callers that have already done it.
template <class Col, class TypeOf, class LengthOf, class NullsOf>
std::optional<std::string> check_columns_impl(const Schema& schema, const std::vector<Col>& columns, TypeOf type_of,
                                              LengthOf length_of, NullsOf nulls_of) {
  // Must come first, since the loop indexes the fields by column position.
  if (columns.size() != schema.fields.size())
    return fmt::format("number of columns ({}) must match number of fields ({}) in schema", columns.size(),
                       schema.fields.size());
  std::optional<std::int64_t> rows;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const Field& f = schema.fields[i];
    const auto& c = columns[i];
    if (auto t = type_of(c); t && !(*t == f.type))
      return fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                         f.type.to_string(), t->to_string(), i);
    auto len = length_of(c);
    // The first column sets the row count that the later ones must match; with no columns there is
    // nothing to compare.
    if (!rows)
      rows = len;
    else if (*rows != len)
      return fmt::format("all columns in a record batch must have the same length");
    if (!f.nullable && nulls_of(c) > 0)
      return fmt::format("column '{}' is declared as non-nullable but contains null values", f.name);
  }
  return std::nullopt;
}

}  // namespace

// A column's chunks carry their own types, so they are compared here one by one and the shared
// check is told to skip types. The loop stops at the shorter list and leaves a count mismatch to
// that check, so a wrong type among the paired columns is reported before a wrong count.
std::optional<std::string> check_columns(const Schema& schema, const std::vector<Column>& columns) {
  for (std::size_t i = 0; i < columns.size() && i < schema.fields.size(); ++i)
    for (const auto& chunk : columns[i].chunks)
      if (!(chunk.type() == schema.fields[i].type))
        return fmt::format("column types must match schema types, expected {} but found {} at column index {}",
                           schema.fields[i].type.to_string(), chunk.type().to_string(), i);
  return check_columns_impl(
      schema, columns, [](const Column&) -> std::optional<DataType> { return std::nullopt; },
      [](const Column& c) { return c.length(); }, [](const Column& c) { return c.null_count(); });
}

std::optional<std::string> check_columns(const Schema& schema, const std::vector<Array>& columns) {
  return check_columns_impl(
      schema, columns, [](const Array& a) -> std::optional<DataType> { return a.type(); },
      [](const Array& a) { return a.length(); }, [](const Array& a) { return a.null_count(); });
}

// Uses the batches' own row counts, so a batch without columns still counts.
std::int64_t Table::num_rows() const noexcept {
  std::int64_t n = 0;
  for (const auto& b : batches) n += b.num_rows;
  return n;
}

}  // namespace platform::columnar
