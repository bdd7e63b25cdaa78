#pragma once
// In-memory column model shared by the Arrow IPC reader and writer and the Parquet reader.
//
// A table is a schema plus record batches; a record batch is a list of equally long arrays.
// Arrays do not own their bytes directly: each Buffer is a view that keeps its owner alive
// through shared ownership, so a reader can hand out views into one big read buffer and a
// builder can hand over its growing buffers without copying them.
//
// Text arrays are physically either plain (offsets + bytes) or dictionary-encoded (int32
// indices into a shared plain dictionary) but logically Utf8 either way; string_value()
// reads both. All per-cell accessors are inline and allocate nothing.
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::columnar {

enum class TypeId : std::uint8_t {
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float32,
  Float64,
  Boolean,
  Utf8,             // 32-bit offsets
  LargeUtf8,        // 64-bit offsets
  Binary,           // 32-bit offsets
  FixedSizeBinary,  // byte_width() bytes per value
  Date32,           // int32 days since 1970-01-01
  Date64,           // int64 milliseconds since 1970-01-01
  Timestamp,        // int64 in unit(), optional time zone
  Decimal128,       // 16-byte little-endian two's complement, precision() and scale()
  Unsupported,      // any other type: kept by name so that column positions do not shift
};

enum class TimeUnit : std::uint8_t { Second, Millisecond, Microsecond, Nanosecond };

class DataType {
 public:
  DataType() = default;  // Int32
  static DataType int8() { return DataType(TypeId::Int8); }
  static DataType int16() { return DataType(TypeId::Int16); }
  static DataType int32() { return DataType(TypeId::Int32); }
  static DataType int64() { return DataType(TypeId::Int64); }
  static DataType uint8() { return DataType(TypeId::UInt8); }
  static DataType uint16() { return DataType(TypeId::UInt16); }
  static DataType uint32() { return DataType(TypeId::UInt32); }
  static DataType uint64() { return DataType(TypeId::UInt64); }
  static DataType float32() { return DataType(TypeId::Float32); }
  static DataType float64() { return DataType(TypeId::Float64); }
  static DataType boolean() { return DataType(TypeId::Boolean); }
  static DataType utf8() { return DataType(TypeId::Utf8); }
  static DataType large_utf8() { return DataType(TypeId::LargeUtf8); }
  static DataType binary() { return DataType(TypeId::Binary); }
  static DataType date32() { return DataType(TypeId::Date32); }
  static DataType date64() { return DataType(TypeId::Date64); }
  static DataType fixed_size_binary(std::int32_t byte_width);
  static DataType timestamp(TimeUnit unit, std::optional<std::string> time_zone = std::nullopt);
  static DataType decimal128(std::int32_t precision, std::int32_t scale);
  static DataType unsupported(std::string name);

  TypeId id() const noexcept { return id_; }
  TimeUnit unit() const noexcept { return unit_; }                                // Timestamp
  const std::optional<std::string>& time_zone() const noexcept { return text_; }  // Timestamp
  std::int32_t byte_width() const noexcept { return a_; }                         // FixedSizeBinary
  std::int32_t precision() const noexcept { return a_; }                          // Decimal128
  std::int32_t scale() const noexcept { return b_; }                              // Decimal128
  const std::string& unsupported_name() const noexcept { return *text_; }         // Unsupported

  // Bytes per value of a fixed-width type (Boolean and variable-width types: 0).
  std::int32_t fixed_width() const noexcept;
  // Utf8, LargeUtf8 and Binary: offsets + bytes.
  bool is_variable_width() const noexcept {
    return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8 || id_ == TypeId::Binary;
  }

  // The type's display name: "Int32", "Utf8", "Timestamp(Millisecond, Some(\"UTC\"))",
  // "Decimal128(10, 2)", "FixedSizeBinary(16)", or the name an unsupported type was kept by.
  std::string to_string() const;

  friend bool operator==(const DataType&, const DataType&) = default;

 private:
  explicit DataType(TypeId id) : id_(id) {}
  TypeId id_ = TypeId::Int32;
  TimeUnit unit_ = TimeUnit::Second;
  std::int32_t a_ = 0;
  std::int32_t b_ = 0;
  std::optional<std::string> text_;  // time zone, or the name of an unsupported type
};

std::string_view time_unit_name(TimeUnit unit) noexcept;  // "Second", "Millisecond", ...

struct Field {
  std::string name;
  DataType type;
  bool nullable = true;
  friend bool operator==(const Field&, const Field&) = default;
};

struct Schema {
  std::vector<Field> fields;
  // Position of the first field whose name equals `name` byte for byte.
  std::optional<std::size_t> find(std::string_view name) const noexcept;
  friend bool operator==(const Schema&, const Schema&) = default;
};

// A read-only view of bytes that keeps their owner alive.
class Buffer {
 public:
  Buffer() = default;
  Buffer(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
      : owner_(std::move(owner)), data_(data), size_(size) {}
  // A buffer holding a copy of `bytes` (for tests and small metadata).
  static Buffer copy_of(const void* bytes, std::size_t size);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  Buffer slice(std::size_t offset, std::size_t length) const noexcept { return Buffer(owner_, data_ + offset, length); }
  // The i-th value of type T (unaligned-safe; compiles to a plain load).
  template <class T>
  T load(std::size_t i) const noexcept {
    T v;
    std::memcpy(&v, data_ + i * sizeof(T), sizeof(T));
    return v;
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline bool bit_is_set(const std::uint8_t* bits, std::int64_t i) noexcept { return (bits[i >> 3] >> (i & 7)) & 1; }

// Number of clear bits among bits [from, from + n) (the nulls of a validity bitmap).
std::int64_t count_unset_bits(const std::uint8_t* bits, std::int64_t from, std::int64_t n) noexcept;

// Writes bits [from, from + n) of `src` to the ceil(n / 8) bytes at `dst`, starting at bit 0.
// When `from` is a multiple of 8 the bytes are copied as they are; otherwise the bits past n in
// the last byte are zero.
void copy_bits(const std::uint8_t* src, std::int64_t from, std::int64_t n, std::uint8_t* dst) noexcept;

// One column of one record batch.
class Array {
 public:
  Array() = default;

  // Fixed-width types (integers, floats, dates, timestamps, decimals, fixed-size binary) and
  // Boolean (bit-packed values). `validity` is empty when the array has no nulls.
  static Array fixed(DataType type, std::int64_t length, Buffer values, Buffer validity = {},
                     std::int64_t null_count = 0);
  // Utf8 / Binary (int32 offsets) and LargeUtf8 (int64 offsets): length + 1 offsets into `data`.
  static Array variable(DataType type, std::int64_t length, Buffer offsets, Buffer data, Buffer validity = {},
                        std::int64_t null_count = 0);
  // Dictionary-encoded text: int32 `indices` into `dictionary`, a plain Utf8 or Binary array.
  // The array's type is the dictionary's type; nulls live in this array's validity.
  static Array dictionary(std::int64_t length, Buffer indices, std::shared_ptr<const Array> dictionary,
                          Buffer validity = {}, std::int64_t null_count = 0);
  // A column whose type the layer does not read: only length and nulls are known (`validity`
  // may be empty, as for other arrays).
  static Array unsupported(DataType type, std::int64_t length, std::int64_t null_count = 0, Buffer validity = {});

  const DataType& type() const noexcept { return type_; }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }
  bool is_dictionary() const noexcept { return dictionary_ != nullptr; }
  const Buffer& validity() const noexcept { return validity_; }
  const Buffer& values() const noexcept { return values_; }  // values, offsets or indices
  const Buffer& data() const noexcept { return data_; }      // text bytes (plain variable-width)
  const std::shared_ptr<const Array>& dictionary() const noexcept { return dictionary_; }

  bool is_null(std::int64_t i) const noexcept {
    // A column of nulls only may come without a bitmap.
    return null_count_ != 0 && (validity_.empty() || !bit_is_set(validity_.data(), i));
  }
  bool is_valid(std::int64_t i) const noexcept { return !is_null(i); }

  // Fixed-width value; T must match the type's width (Date32 -> int32_t, Timestamp -> int64_t,
  // Decimal128 -> __int128).
  template <class T>
  T value(std::int64_t i) const noexcept {
    return values_.load<T>(static_cast<std::size_t>(i));
  }
  bool bool_value(std::int64_t i) const noexcept { return bit_is_set(values_.data(), i); }

  // Bytes of a Utf8, LargeUtf8, Binary or FixedSizeBinary cell, plain or dictionary-encoded.
  std::string_view string_value(std::int64_t i) const noexcept {
    if (dictionary_) return dictionary_->string_value(values_.load<std::int32_t>(static_cast<std::size_t>(i)));
    return plain_string(i);
  }

  // Checks that the buffers hold what the type and length promise: sizes, offsets in range and
  // non-decreasing, dictionary indices in range. Readers run it on everything they hand out.
  // Returns an empty text when the array is sound, otherwise what is wrong. A dictionary shared
  // by many arrays (every batch of a file) is checked once by its owner: `check_dictionary`
  // false checks only the indices against its length.
  std::string validate(bool check_dictionary = true) const;

 private:
  std::string_view plain_string(std::int64_t i) const noexcept {
    const char* bytes = reinterpret_cast<const char*>(data_.data());
    switch (type_.id()) {
      case TypeId::LargeUtf8: {
        auto b = values_.load<std::int64_t>(static_cast<std::size_t>(i));
        auto e = values_.load<std::int64_t>(static_cast<std::size_t>(i) + 1);
        return {bytes + b, static_cast<std::size_t>(e - b)};
      }
      case TypeId::FixedSizeBinary: {
        auto w = static_cast<std::size_t>(type_.byte_width());
        return {reinterpret_cast<const char*>(values_.data()) + static_cast<std::size_t>(i) * w, w};
      }
      default: {
        auto b = values_.load<std::int32_t>(static_cast<std::size_t>(i));
        auto e = values_.load<std::int32_t>(static_cast<std::size_t>(i) + 1);
        return {bytes + b, static_cast<std::size_t>(e - b)};
      }
    }
  }

  DataType type_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  Buffer validity_;
  Buffer values_;
  Buffer data_;
  std::shared_ptr<const Array> dictionary_;
};

// Equally long arrays under one schema.
struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::int64_t num_rows = 0;
  std::vector<Array> columns;
};

// A finished column of a table being written: one or more arrays of one type that follow each
// other. A text builder starts a new chunk where 32-bit offsets would overflow, and the IPC
// writer starts a new record batch there.
struct Column {
  std::vector<Array> chunks;
  Column() = default;
  Column(Array array) { chunks.push_back(std::move(array)); }  // NOLINT: implicit on purpose
  explicit Column(std::vector<Array> parts) : chunks(std::move(parts)) {}
  std::int64_t length() const noexcept;
  std::int64_t null_count() const noexcept;
};

// Checks columns against a schema: same count, each column of its field's type, all of one
// length, no null in a non-nullable field. Returns the fault, or nothing when they fit.
std::optional<std::string> check_columns(const Schema& schema, const std::vector<Column>& columns);
std::optional<std::string> check_columns(const Schema& schema, const std::vector<Array>& columns);

struct Table {
  std::shared_ptr<const Schema> schema;
  std::vector<RecordBatch> batches;
  std::int64_t num_rows() const noexcept;
};

}  // namespace platform::columnar
