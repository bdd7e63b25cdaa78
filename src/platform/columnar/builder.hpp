#pragma once
// Column builders: append values (or nulls) one row at a time, then finish into arrays whose
// buffers are the builders' own storage, handed over without a copy. Storage grows
// geometrically; a validity bitmap exists only once a null has been appended.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/columnar.hpp"

namespace platform::columnar {

// Growable raw bytes; doubles its capacity when full. Never value-initialises what it reserves.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& o) noexcept : data_(o.data_), size_(o.size_), capacity_(o.capacity_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  ByteBuffer& operator=(ByteBuffer&& o) noexcept;
  ~ByteBuffer();

  void reserve(std::size_t bytes) {
    if (bytes > capacity_) grow_to(bytes);
  }
  void append(const void* bytes, std::size_t n) {
    if (size_ + n > capacity_) grow_for(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  template <class T>
  void push(T v) {
    if (size_ + sizeof(T) > capacity_) grow_for(size_ + sizeof(T));
    std::memcpy(data_ + size_, &v, sizeof(T));
    size_ += sizeof(T);
  }
  // Appends n zero bytes.
  void append_zeros(std::size_t n) {
    if (size_ + n > capacity_) grow_for(size_ + n);
    if (n != 0) std::memset(data_ + size_, 0, n);
    size_ += n;
  }
  // Sets the size to `bytes`; bytes gained are left uninitialised for the caller to fill.
  void resize(std::size_t bytes) {
    if (bytes > capacity_) grow_to(bytes);
    size_ = bytes;
  }
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Hands the bytes over to a Buffer and leaves this empty.
  Buffer release();

 private:
  void grow_for(std::size_t needed);
  void grow_to(std::size_t capacity);
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Bit-packed booleans, least significant bit first.
class BitmapBuilder {
 public:
  void reserve(std::size_t bits) { bytes_.reserve((bits + 7) / 8); }
  void append(bool bit) {
    if ((length_ & 7) == 0) bytes_.push<std::uint8_t>(0);
    if (bit) bytes_.data()[length_ >> 3] |= static_cast<std::uint8_t>(1u << (length_ & 7));
    ++length_;
  }
  void append_n(bool bit, std::int64_t n);
  std::int64_t length() const noexcept { return length_; }
  Buffer release() {
    length_ = 0;
    return bytes_.release();
  }

 private:
  ByteBuffer bytes_;
  std::int64_t length_ = 0;
};

// Validity of a builder: free until the first null, then a bitmap with every earlier bit set.
class ValidityBuilder {
 public:
  void append_valid() {
    if (active_) bits_.append(true);
    ++length_;
  }
  void append_null() {
    if (!active_) activate();
    bits_.append(false);
    ++length_;
    ++null_count_;
  }
  std::int64_t length() const noexcept { return length_; }
  std::int64_t null_count() const noexcept { return null_count_; }
  // The bitmap (empty when no null was appended); resets the builder.
  Buffer release();

 private:
  void activate();
  BitmapBuilder bits_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  bool active_ = false;
};

// Builder of a fixed-width column; T is the stored value type (int32_t for Date32, int64_t for
// Timestamp and Date64).
template <class T>
class FixedBuilder {
 public:
  explicit FixedBuilder(DataType type, std::size_t capacity = 0) : type_(std::move(type)) { reserve(capacity); }
  void reserve(std::size_t n) { values_.reserve(n * sizeof(T)); }
  void append(T v) {
    values_.push<T>(v);
    validity_.append_valid();
  }
  void append_null() {
    values_.push<T>(T{});
    validity_.append_null();
  }
  void append(const std::optional<T>& v) {
    if (v)
      append(*v);
    else
      append_null();
  }
  std::int64_t length() const noexcept { return validity_.length(); }
  std::size_t capacity() const noexcept { return values_.capacity() / sizeof(T); }
  const DataType& type() const noexcept { return type_; }
  // The finished array; the builder is left empty and may be filled again.
  Array finish() {
    auto n = validity_.length();
    auto nulls = validity_.null_count();
    auto valid = validity_.release();
    return Array::fixed(type_, n, values_.release(), std::move(valid), nulls);
  }

 private:
  DataType type_;
  ByteBuffer values_;
  ValidityBuilder validity_;
};

struct Int32Builder : FixedBuilder<std::int32_t> {
  explicit Int32Builder(std::size_t capacity = 0) : FixedBuilder(DataType::int32(), capacity) {}
};
struct Int64Builder : FixedBuilder<std::int64_t> {
  explicit Int64Builder(std::size_t capacity = 0) : FixedBuilder(DataType::int64(), capacity) {}
};
struct UInt8Builder : FixedBuilder<std::uint8_t> {
  explicit UInt8Builder(std::size_t capacity = 0) : FixedBuilder(DataType::uint8(), capacity) {}
};
struct UInt32Builder : FixedBuilder<std::uint32_t> {
  explicit UInt32Builder(std::size_t capacity = 0) : FixedBuilder(DataType::uint32(), capacity) {}
};
struct Float64Builder : FixedBuilder<double> {
  explicit Float64Builder(std::size_t capacity = 0) : FixedBuilder(DataType::float64(), capacity) {}
};
struct Date32Builder : FixedBuilder<std::int32_t> {
  explicit Date32Builder(std::size_t capacity = 0) : FixedBuilder(DataType::date32(), capacity) {}
};
// Timestamp(Second) without time zone.
struct TimestampSecondBuilder : FixedBuilder<std::int64_t> {
  explicit TimestampSecondBuilder(std::size_t capacity = 0)
      : FixedBuilder(DataType::timestamp(TimeUnit::Second), capacity) {}
};

class BooleanBuilder {
 public:
  explicit BooleanBuilder(std::size_t capacity = 0) { reserve(capacity); }
  void reserve(std::size_t n) { values_.reserve(n); }
  void append(bool v) {
    values_.append(v);
    validity_.append_valid();
  }
  void append_null() {
    values_.append(false);
    validity_.append_null();
  }
  void append(const std::optional<bool>& v) {
    if (v)
      append(*v);
    else
      append_null();
  }
  std::int64_t length() const noexcept { return validity_.length(); }
  Array finish();

 private:
  BitmapBuilder values_;
  ValidityBuilder validity_;
};

// Builder of a Utf8 (or Binary) column with 32-bit offsets. When the next value would carry the
// offsets past `max_chunk_bytes` (2,147,483,647 unless a test lowers it), the values so far are
// sealed into one chunk and a new chunk starts, so offsets never wrap.
class StringBuilder {
 public:
  static constexpr std::size_t kMaxOffset = 2147483647;
  explicit StringBuilder(std::size_t value_capacity = 1024, std::size_t byte_capacity = 1024,
                         DataType type = DataType::utf8(), std::size_t max_chunk_bytes = kMaxOffset);
  void reserve(std::size_t values, std::size_t bytes);
  void append(std::string_view v) {
    if (data_.size() + v.size() > max_chunk_bytes_) seal_chunk(v.size());
    data_.append(v.data(), v.size());
    offsets_.push<std::int32_t>(static_cast<std::int32_t>(data_.size()));
    validity_.append_valid();
  }
  void append(const std::string& v) { append(std::string_view(v)); }
  void append(const char* v) { append(std::string_view(v)); }
  void append_null() {
    offsets_.push<std::int32_t>(static_cast<std::int32_t>(data_.size()));
    validity_.append_null();
  }
  void append(const std::optional<std::string>& v) {
    if (v)
      append(std::string_view(*v));
    else
      append_null();
  }
  // Rows appended since the last finish, over all chunks.
  std::int64_t length() const noexcept;
  // The finished column (one chunk unless offsets would have overflowed); the builder is left
  // empty and may be filled again.
  Column finish();

 private:
  void seal_chunk(std::size_t next_value_size);
  Array finish_chunk();
  DataType type_;
  std::size_t max_chunk_bytes_;
  ByteBuffer offsets_;
  ByteBuffer data_;
  ValidityBuilder validity_;
  std::vector<Array> sealed_;
};

}  // namespace platform::columnar
