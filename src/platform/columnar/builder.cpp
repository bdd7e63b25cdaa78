/*
 * Gathers rows in growable malloc storage and hands that storage to arrays without copying it. A
 * row adds to both the values and the validity, so the two stay equally long. Finishing reads the
 * row and null counts first, because releasing the validity zeroes them, and then releases the
 * values. Text also seals its open chunk when the next value would pass the byte limit.
 */
#include "platform/columnar/builder.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace platform::columnar {

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { std::free(data_); }

void ByteBuffer::grow_for(std::size_t needed) {
  // Capacity 100 with a need of 350 goes 100, 200, 400; near the top of the range the exact need
  // replaces a doubling that would wrap.
  std::size_t cap = capacity_ < 64 ? 64 : capacity_;
  while (cap < needed) cap = cap > (SIZE_MAX / 2) ? needed : cap * 2;
  grow_to(cap);
}

void ByteBuffer::grow_to(std::size_t capacity) {
  // realloc lets large blocks move by remapping pages instead of copying.
  auto* p = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
  // A failed realloc leaves the old block valid and data_ still points to it, so the contents
  // survive the throw.
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
  capacity_ = capacity;
}

Buffer ByteBuffer::release() {
  if (data_ == nullptr) {
    size_ = capacity_ = 0;
    return {};
  }
  // The block came from realloc, so its last owner must return it with free.
  std::shared_ptr<const void> owner(data_, [](const void* p) { std::free(const_cast<void*>(p)); });
  Buffer out(std::move(owner), data_, size_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  return out;
}

// From length 5, adding 20 bits sets 3 singly, then 2 whole bytes, then 1 singly.
void BitmapBuilder::append_n(bool bit, std::int64_t n) {
  if (n <= 0) return;
  // Fill up the current byte bit by bit, then whole bytes, then the tail.
  while (n > 0 && (length_ & 7) != 0) {
    append(bit);
    --n;
  }
  auto whole = n / 8;
  if (whole > 0) {
    auto start = bytes_.size();
    bytes_.append_zeros(static_cast<std::size_t>(whole));
    if (bit) std::memset(bytes_.data() + start, 0xFF, static_cast<std::size_t>(whole));
    length_ += whole * 8;
    n -= whole * 8;
  }
  while (n-- > 0) append(bit);
}

void ValidityBuilder::activate() {
  active_ = true;
  bits_.reserve(static_cast<std::size_t>(length_) * 2 + 64);
  // The null being appended is not in length_ yet, so this marks only the earlier rows;
  // append_null then adds the clear bit.
  bits_.append_n(true, length_);
}

Buffer ValidityBuilder::release() {
  Buffer out = active_ ? bits_.release() : Buffer{};
  active_ = false;
  length_ = 0;
  null_count_ = 0;
  return out;
}

Array BooleanBuilder::finish() {
  auto n = validity_.length();
  auto nulls = validity_.null_count();
  auto valid = validity_.release();
  return Array::fixed(DataType::boolean(), n, values_.release(), std::move(valid), nulls);
}

StringBuilder::StringBuilder(std::size_t value_capacity, std::size_t byte_capacity, DataType type,
                             std::size_t max_chunk_bytes)
    : type_(std::move(type)), max_chunk_bytes_(max_chunk_bytes < kMaxOffset ? max_chunk_bytes : kMaxOffset) {
  reserve(value_capacity, byte_capacity);
  offsets_.push<std::int32_t>(0);
}

void StringBuilder::reserve(std::size_t values, std::size_t bytes) {
  offsets_.reserve((values + 1) * sizeof(std::int32_t));
  data_.reserve(bytes);
}

std::int64_t StringBuilder::length() const noexcept {
  std::int64_t n = validity_.length();
  for (const auto& a : sealed_) n += a.length();
  return n;
}

// Releasing offsets_ also drops its leading 0, so callers must push a new one before the next
// append.
Array StringBuilder::finish_chunk() {
  auto n = validity_.length();
  auto nulls = validity_.null_count();
  auto valid = validity_.release();
  auto offsets = offsets_.release();
  auto data = data_.release();
  return Array::variable(type_, n, std::move(offsets), std::move(data), std::move(valid), nulls);
}

// With a limit of 10 and 7 bytes held, a 5-byte value seals the 7 and starts the next chunk.
void StringBuilder::seal_chunk(std::size_t next_value_size) {
  if (next_value_size > max_chunk_bytes_) {
    // One value that no 32-bit offset can address: nothing sensible can be stored.
    std::fputs("fatal: text value larger than 2147483647 bytes\n", stderr);
    std::abort();
  }
  auto rows = static_cast<std::size_t>(validity_.length());
  sealed_.push_back(finish_chunk());
  offsets_.reserve((rows + 1) * sizeof(std::int32_t));
  offsets_.push<std::int32_t>(0);
}

Column StringBuilder::finish() {
  std::vector<Array> parts = std::move(sealed_);
  sealed_.clear();
  // Pushed even when it has no rows, so a finished column has at least one chunk.
  parts.push_back(finish_chunk());
  offsets_.push<std::int32_t>(0);
  return Column(std::move(parts));
}

}  // namespace platform::columnar
