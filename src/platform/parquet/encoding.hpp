#pragma once
// Decoders of the Parquet value and level encodings: the RLE/bit-packed hybrid,
// DELTA_BINARY_PACKED, DELTA_LENGTH_BYTE_ARRAY, DELTA_BYTE_ARRAY and BYTE_STREAM_SPLIT.
// Every decoder works on a bounded byte range and reports damage as an error text instead of
// reading past it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace platform::parquet::encoding {

// Reads an unsigned LEB128 varint; false when the range ends first or it is longer than 10 bytes.
bool read_uleb128(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) noexcept;

// Number of bits needed for values 0..max_value.
inline int bit_width_of(std::uint64_t max_value) noexcept {
  int w = 0;
  while (max_value != 0) {
    ++w;
    max_value >>= 1;
  }
  return w;
}

// The RLE/bit-packed hybrid of levels, dictionary indices and RLE booleans, without the length
// prefix (the caller splits that off).
class RleDecoder {
 public:
  RleDecoder() = default;
  RleDecoder(const std::uint8_t* data, std::size_t size, int bit_width) noexcept
      : p_(data), end_(data + size), bit_width_(bit_width) {}

  // Decodes up to `n` values; returns how many were decoded (fewer only when the data ends or is
  // damaged; `error()` tells which).
  template <typename T>  // std::uint8_t (levels) or std::uint32_t
  std::size_t get(T* out, std::size_t n) noexcept;
  const char* error() const noexcept { return error_; }

 private:
  bool next_run() noexcept;

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  int bit_width_ = 0;
  std::uint32_t repeat_value_ = 0;
  std::size_t repeat_left_ = 0;
  // Current bit-packed run: its bytes and how many of its values are still to come.
  const std::uint8_t* packed_ = nullptr;
  std::size_t packed_bytes_ = 0;
  std::size_t packed_pos_ = 0;
  std::size_t packed_left_ = 0;
  const char* error_ = nullptr;
};

// DELTA_BINARY_PACKED of 32- or 64-bit integers. Arithmetic wraps around in the value's width,
// as the format prescribes (writers may store deltas that overflow it).
template <typename T>
class DeltaBinaryPackedDecoder {
 public:
  // Reads the header; on damage returns the error text.
  std::string init(const std::uint8_t* data, std::size_t size);
  std::size_t total_values() const noexcept { return total_; }
  // Decodes the next `n` values (n <= values left); returns the error text, empty on success.
  std::string get(T* out, std::size_t n);
  // Position just past the encoded values, valid after all values were read.
  const std::uint8_t* end_of_data() const noexcept { return p_; }

 private:
  std::string next_block();
  std::string next_miniblock();

  using U = std::make_unsigned_t<T>;
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t block_size_ = 0;
  std::uint64_t miniblocks_ = 0;
  std::uint64_t per_miniblock_ = 0;
  std::size_t total_ = 0;
  std::size_t returned_ = 0;
  U last_ = 0;
  bool first_pending_ = false;
  U min_delta_ = 0;
  std::uint8_t widths_[256] = {};
  std::uint64_t miniblock_index_ = 0;
  // Values of the current miniblock, unpacked.
  std::vector<U> buffer_;
  std::size_t buffer_pos_ = 0;
};

// Unpacks `count` values of `bit_width` bits (LSB first) from `in`, which holds at least
// ceil(count * bit_width / 8) bytes.
void unpack_bits(const std::uint8_t* in, std::size_t in_size, int bit_width, std::size_t count,
                 std::uint64_t* out) noexcept;

// BYTE_STREAM_SPLIT: gathers the first `count` values of `width` bytes from `width` streams of
// `stride` bytes each.
void byte_stream_split_decode(const std::uint8_t* in, std::size_t count, std::size_t stride, std::size_t width,
                              std::uint8_t* out) noexcept;

}  // namespace platform::parquet::encoding
