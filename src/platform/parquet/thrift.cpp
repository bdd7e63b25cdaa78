/*
 * Decodes Thrift compact protocol data by moving one cursor forward through a buffer. Callers loop
 * over next_field, which yields an id and a wire type, and must read or skip that value before
 * asking for the next header. The first failure is recorded and the cursor jumps to the end;
 * readers then return zero, false or an empty view, so the error can be checked once after a run
 * of reads. Counts and lengths are compared with the bytes left before they are used.
 */
#include "platform/parquet/thrift.hpp"

#include <fmt/format.h>

namespace platform::parquet::thrift {

namespace {
// Deeper nesting than this is never written by a Parquet writer; the limit keeps a hostile
// footer from exhausting the stack.
constexpr int kMaxDepth = 64;
}  // namespace

// Keeps the first message, because later failures may only follow from it. Moving the cursor to
// the end leaves no bytes for further reads. Callers format position() into the message before the
// cursor moves, so it names the place where reading stopped.
void CompactReader::fail(std::string message) {
  if (error_.empty()) {
    error_ = std::move(message);
  }
  p_ = end_;
}

// Takes seven bits per byte, lowest group first, until a byte has its top bit clear: 0xAC 0x02
// gives 44 + (2 << 7) = 300. Shifts run from 0 to 63, hence at most ten bytes.
std::uint64_t CompactReader::read_varint() noexcept {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) {
      fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
      return 0;
    }
    const std::uint8_t byte = *p_++;
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return value;
    }
  }
  fail(fmt::format("thrift: varint longer than 10 bytes at byte {}", position()));
  return 0;
}

std::int64_t CompactReader::read_zigzag() noexcept {
  const std::uint64_t v = read_varint();
  // The low bit is the sign: 1 gives 0 ^ -1 = -1, 2 gives 1 and 3 gives -2.
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

bool CompactReader::check_type(std::uint8_t actual, std::uint8_t expected) noexcept {
  if (actual == expected) {
    return true;
  }
  fail(fmt::format("thrift: wire type {} where {} was expected at byte {}", actual, expected, position()));
  return false;
}

// last_id carries the previous id of the same struct, so it must start at 0 for each struct and be
// passed back unchanged. With last_id 1, the byte 0x26 means id 1 + 2 = 3 and type 6.
bool CompactReader::next_field(std::int16_t& last_id, FieldHeader& field) noexcept {
  if (!ok()) {
    return false;
  }
  if (p_ == end_) {
    fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
    return false;
  }
  const std::uint8_t byte = *p_++;
  const std::uint8_t type = byte & 0x0f;
  if (type == kStop) {
    return false;
  }
  const int delta = byte >> 4;
  std::int64_t id = 0;
  if (delta == 0) {
    id = read_zigzag();
  } else {
    id = static_cast<std::int64_t>(last_id) + delta;
  }
  if (!ok()) {
    return false;
  }
  if (id < INT16_MIN || id > INT16_MAX || type > kStruct) {
    fail(fmt::format("thrift: bad field header at byte {}", position()));
    return false;
  }
  field.id = static_cast<std::int16_t>(id);
  field.type = type;
  last_id = field.id;
  return true;
}

// A bool field has no value bytes: the type in its header already is the answer.
bool CompactReader::read_bool(const FieldHeader& field) noexcept {
  if (field.type == kBoolTrue) {
    return true;
  }
  if (field.type == kBoolFalse) {
    return false;
  }
  check_type(field.type, kBoolTrue);
  return false;
}

std::int32_t CompactReader::read_i32_element(std::uint8_t type) noexcept {
  if (type == kByte) {
    if (p_ == end_) {
      fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
      return 0;
    }
    return static_cast<std::int8_t>(*p_++);
  }
  if (type != kI16 && type != kI32) {
    check_type(type, kI32);
    return 0;
  }
  const std::int64_t v = read_zigzag();
  if (v < INT32_MIN || v > INT32_MAX) {
    fail(fmt::format("thrift: 32-bit integer out of range at byte {}", position()));
    return 0;
  }
  return static_cast<std::int32_t>(v);
}

std::int32_t CompactReader::read_i32(const FieldHeader& field) noexcept { return read_i32_element(field.type); }

std::int64_t CompactReader::read_i64(const FieldHeader& field) noexcept {
  if (field.type == kI64) {
    return read_zigzag();
  }
  return read_i32_element(field.type);
}

// The view points into the input buffer, so it is valid only as long as that buffer.
std::string_view CompactReader::read_binary_element(std::uint8_t type) noexcept {
  if (!check_type(type, kBinary)) {
    return {};
  }
  const std::uint64_t n = read_varint();
  if (!ok()) {
    return {};
  }
  if (n > remaining()) {
    fail(fmt::format("thrift: string of {} bytes passes the end of data at byte {}", n, position()));
    return {};
  }
  std::string_view s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n));
  p_ += n;
  return s;
}

std::string_view CompactReader::read_binary(const FieldHeader& field) noexcept {
  return read_binary_element(field.type);
}

// Consumes nothing, because the struct's first field header follows at once; the caller goes on
// with next_field and a fresh last id.
bool CompactReader::enter_struct(const FieldHeader& field) noexcept { return check_type(field.type, kStruct); }

bool CompactReader::expect_struct_element(std::uint8_t element_type) noexcept {
  return check_type(element_type, kStruct);
}

bool CompactReader::read_list_header(const FieldHeader& field, ListHeader& list) noexcept {
  if (field.type != kList && field.type != kSet) {
    check_type(field.type, kList);
    return false;
  }
  if (p_ == end_) {
    fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
    return false;
  }
  const std::uint8_t byte = *p_++;
  std::uint64_t size = byte >> 4;
  // A high nibble of 15 means the real count follows as a varint: 20 structs are written as 0xFC
  // 0x14.
  if (size == 15) {
    size = read_varint();
  }
  list.element_type = byte & 0x0f;
  // Every element takes at least one byte, so a larger count is a damaged footer (and must
  // not drive a huge allocation).
  if (!ok() || size > remaining()) {
    fail(fmt::format("thrift: list of {} elements passes the end of data at byte {}", size, position()));
    return false;
  }
  list.size = static_cast<std::uint32_t>(size);
  return true;
}

// Moves past one value by decoding just enough to find its end. Each list, map or struct level
// adds one to depth; 64 is still accepted and 65 fails.
void CompactReader::skip_value(std::uint8_t type, int depth) noexcept {
  if (!ok()) {
    return;
  }
  if (depth > kMaxDepth) {
    fail("thrift: nesting too deep");
    return;
  }
  switch (type) {
    case kBoolTrue:
    case kBoolFalse:
      return;
    case kByte:
      if (p_ == end_) {
        fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
      } else {
        ++p_;
      }
      return;
    case kI16:
    case kI32:
    case kI64:
      read_varint();
      return;
    case kDouble:
      if (remaining() < 8) {
        fail(fmt::format("thrift: unexpected end of data at byte {}", position()));
      } else {
        p_ += 8;
      }
      return;
    case kBinary:
      read_binary_element(kBinary);
      return;
    case kList:
    case kSet: {
      ListHeader list;
      FieldHeader f;
      f.type = kList;
      if (!read_list_header(f, list)) {
        return;
      }
      for (std::uint32_t i = 0; i < list.size && ok(); ++i) {
        // Booleans inside containers take one byte each.
        skip_value(
            list.element_type == kBoolTrue || list.element_type == kBoolFalse ? std::uint8_t{kByte} : list.element_type,
            depth + 1);
      }
      return;
    }
    case kMap: {
      const std::uint64_t size = read_varint();
      // An empty map ends after its count, with no byte for the key and value types.
      if (size == 0 || !ok()) {
        return;
      }
      if (p_ == end_ || size > remaining()) {
        fail(fmt::format("thrift: map of {} entries passes the end of data at byte {}", size, position()));
        return;
      }
      const std::uint8_t kinds = *p_++;
      const std::uint8_t key = kinds >> 4;
      const std::uint8_t value = kinds & 0x0f;
      auto element = [](std::uint8_t t) { return t == kBoolTrue || t == kBoolFalse ? std::uint8_t{kByte} : t; };
      for (std::uint64_t i = 0; i < size && ok(); ++i) {
        skip_value(element(key), depth + 1);
        skip_value(element(value), depth + 1);
      }
      return;
    }
    case kStruct: {
      // Ids in a nested struct count from 0 again, whatever the outer struct had reached.
      std::int16_t last = 0;
      FieldHeader f;
      while (next_field(last, f)) {
        skip_value(f.type, depth + 1);
      }
      return;
    }
    default:
      // List and map element types can lead here, since their nibbles do not pass the range check
      // that next_field makes on field types.
      fail(fmt::format("thrift: unknown wire type {} at byte {}", type, position()));
      return;
  }
}

}  // namespace platform::parquet::thrift
