#pragma once
// Reader of the Thrift compact protocol, the encoding of Parquet's footer and page headers.
// The reader never throws and never reads past its buffer: the first malformed byte sets a
// sticky failure, after which every read returns zero and struct loops end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::parquet::thrift {

// Wire types of the compact protocol.
enum WireType : std::uint8_t {
  kStop = 0,
  kBoolTrue = 1,
  kBoolFalse = 2,
  kByte = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kSet = 10,
  kMap = 11,
  kStruct = 12,
};

struct FieldHeader {
  std::int16_t id = 0;
  std::uint8_t type = kStop;
};

struct ListHeader {
  std::uint32_t size = 0;
  std::uint8_t element_type = kStop;
};

class CompactReader {
 public:
  CompactReader(const std::uint8_t* data, std::size_t size) noexcept : p_(data), begin_(data), end_(data + size) {}

  bool ok() const noexcept { return error_.empty(); }
  const std::string& error() const noexcept { return error_; }
  // Bytes consumed so far.
  std::size_t position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }

  // Reads the next field header of the current struct; false at the struct's end (or on failure).
  // `last_id` is the previous field id of this struct, updated here.
  bool next_field(std::int16_t& last_id, FieldHeader& field) noexcept;

  // Typed values of a field; a wire type that does not match sets the failure.
  bool read_bool(const FieldHeader& field) noexcept;
  std::int32_t read_i32(const FieldHeader& field) noexcept;
  std::int64_t read_i64(const FieldHeader& field) noexcept;
  std::string_view read_binary(const FieldHeader& field) noexcept;
  // A nested struct field: checks the wire type; the caller then loops with next_field.
  bool enter_struct(const FieldHeader& field) noexcept;
  // A list field: checks the wire type and that `size` elements can fit in the rest of the buffer.
  bool read_list_header(const FieldHeader& field, ListHeader& list) noexcept;

  // Element readers inside a list.
  std::int32_t read_i32_element(std::uint8_t element_type) noexcept;
  std::string_view read_binary_element(std::uint8_t element_type) noexcept;
  bool expect_struct_element(std::uint8_t element_type) noexcept;

  // Skips one value of the given wire type, nested containers included (depth-limited).
  void skip(std::uint8_t type) noexcept { skip_value(type, 0); }

  void fail(std::string message);

 private:
  std::uint64_t read_varint() noexcept;
  std::int64_t read_zigzag() noexcept;
  void skip_value(std::uint8_t type, int depth) noexcept;
  bool check_type(std::uint8_t actual, std::uint8_t expected) noexcept;

  const std::uint8_t* p_;
  const std::uint8_t* begin_;
  const std::uint8_t* end_;
  std::string error_;
};

}  // namespace platform::parquet::thrift
