/*
 * Turns Parquet's packed integers and split byte streams back into plain values, working on byte
 * ranges the caller supplies. Bit-packed data takes one of two routes: a fixed-width kernel that
 * unpacks eight values at once while spare bytes follow, or a word loader that zero-fills past the
 * end. The RLE decoder keeps its current run between calls to get, and next_run replaces it once
 * used up. The delta decoder needs init first; get then pulls in miniblocks, and these pull in
 * block headers, as values are requested.
 */
#include "platform/parquet/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace platform::parquet::encoding {

namespace {

// Eight bytes at `byte` of a range of `size` bytes, zero-filled past its end.
inline std::uint64_t load_word(const std::uint8_t* in, std::size_t size, std::size_t byte) noexcept {
  std::uint64_t w = 0;
  if (byte + 8 <= size) {
    std::memcpy(&w, in + byte, 8);
  } else if (byte < size) {
    std::memcpy(&w, in + byte, size - byte);
  }
  return w;  // little-endian hosts only (as every supported build target is)
}

inline std::uint64_t low_mask(int bits) noexcept {
  return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

// Value `index` of a bit-packed range.
inline std::uint64_t packed_value(const std::uint8_t* in, std::size_t size, int bit_width, std::size_t index) noexcept {
  // Width 10 and index 3 start at bit 30, which is byte 3 with shift 6.
  const std::size_t bit = index * static_cast<std::size_t>(bit_width);
  const std::size_t byte = bit >> 3;
  const int shift = static_cast<int>(bit & 7);
  std::uint64_t v = load_word(in, size, byte) >> shift;
  // A wide value can straddle nine bytes. With width 63 and shift 7 the first word yields 57 bits,
  // so the next word is moved up by 57 to supply the other 6.
  if (bit_width + shift > 64) {
    v |= load_word(in, size, byte + 8) << (64 - shift);
  }
  return v & low_mask(bit_width);
}

template <typename T>
using Unpack8 = void (*)(const std::uint8_t*, T*);

// Eight values of W bits from W bytes (the caller makes sure eight more bytes may be read).
template <int W, typename T>
void unpack8(const std::uint8_t* in, T* out) {
  constexpr std::uint64_t mask = W >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << W) - 1;
  for (int i = 0; i < 8; ++i) {
    // A value starts at most 7 bits into its word, so at widths up to 32 it ends within 39 bits
    // and one load is enough.
    const int bit = i * W;
    std::uint64_t word;
    std::memcpy(&word, in + (bit >> 3), 8);
    out[i] = static_cast<T>((word >> (bit & 7)) & mask);
  }
}

template <typename T, int... W>
constexpr std::array<Unpack8<T>, sizeof...(W)> make_unpack8_table(std::integer_sequence<int, W...>) {
  return {&unpack8<W, T>...};
}

template <typename T>
const std::array<Unpack8<T>, 33>& unpack8_table() {
  static constexpr auto table = make_unpack8_table<T>(std::make_integer_sequence<int, 33>{});
  return table;
}

}  // namespace

// Each byte adds seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The pointer moves
// past the bytes read even when the result is false.
bool read_uleb128(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& value) noexcept {
  value = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (p == end) {
      return false;
    }
    const std::uint8_t byte = *p++;
    // The tenth byte has room for bit 63 alone; anything above 1 would overflow or ask for an
    // eleventh byte.
    if (shift == 63 && byte > 1) {
      return false;
    }
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      return true;
    }
  }
  return false;
}

void unpack_bits(const std::uint8_t* in, std::size_t in_size, int bit_width, std::size_t count,
                 std::uint64_t* out) noexcept {
  if (bit_width == 0) {
    std::fill(out, out + count, 0);
    return;
  }
  std::size_t i = 0;
  if (bit_width <= 32) {
    // Eight values at a time from their bit_width bytes, while eight bytes past them are there.
    const Unpack8<std::uint64_t> unpack = unpack8_table<std::uint64_t>()[static_cast<std::size_t>(bit_width)];
    const auto w = static_cast<std::size_t>(bit_width);
    // Each kernel load takes eight bytes, hence the margin: at width 3 the first group needs an
    // in_size of at least 11. The loop below finishes the rest and tolerates a short range.
    for (; i + 8 <= count && (i / 8) * w + w + 8 <= in_size; i += 8) unpack(in + (i / 8) * w, out + i);
  }
  for (; i < count; ++i) {
    out[i] = packed_value(in, in_size, bit_width, i);
  }
}

// With width 4 and stride 10, value 2 is gathered from bytes 2, 12, 22 and 32. Sizes are not
// checked here: the input must cover (width - 1) * stride + count bytes and the output count *
// width.
void byte_stream_split_decode(const std::uint8_t* in, std::size_t count, std::size_t stride, std::size_t width,
                              std::uint8_t* out) noexcept {
  for (std::size_t k = 0; k < width; ++k) {
    const std::uint8_t* stream = in + k * stride;
    std::uint8_t* dst = out + k;
    for (std::size_t i = 0; i < count; ++i) {
      dst[i * width] = stream[i];
    }
  }
}

// ---- RLE / bit-packed hybrid -------------------------------------------------------------

bool RleDecoder::next_run() noexcept {
  // Running out exactly between runs is a normal end, so error_ stays null.
  if (p_ >= end_) {
    return false;
  }
  std::uint64_t header = 0;
  if (!read_uleb128(p_, end_, header)) {
    error_ = "damaged RLE run header";
    return false;
  }
  // The low header bit picks the kind of run and the rest is its length: 3 means one bit-packed
  // group of eight values, 8 means one value repeated four times.
  if ((header & 1) != 0) {
    const std::uint64_t groups = header >> 1;
    // Capping the group count keeps the product with the width from wrapping when the header holds
    // a huge number.
    const std::size_t want_bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(groups, SIZE_MAX / 64)) * static_cast<std::size_t>(bit_width_);
    const std::size_t have = static_cast<std::size_t>(end_ - p_);
    // A last run may be cut short of its padding: take the values whose bits are present.
    packed_bytes_ = std::min(want_bytes, have);
    packed_ = p_;
    packed_pos_ = 0;
    // At width 3 one group wants 3 bytes; if only 2 are left, 16 / 3 gives 5 whole values. Width 0
    // occupies no bytes, so the header alone decides.
    packed_left_ = bit_width_ == 0 ? groups * 8 : packed_bytes_ * 8 / static_cast<std::size_t>(bit_width_);
    p_ += packed_bytes_;
    if (packed_left_ == 0 && groups != 0) {
      error_ = "bit-packed run passes the end of data";
      return false;
    }
    return packed_left_ != 0 || next_run();
  }
  const std::uint64_t count = header >> 1;
  const std::size_t value_bytes = static_cast<std::size_t>((bit_width_ + 7) / 8);
  if (static_cast<std::size_t>(end_ - p_) < value_bytes) {
    error_ = "RLE run passes the end of data";
    return false;
  }
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < value_bytes; ++i) {
    v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
  }
  p_ += value_bytes;
  // Width 12 is stored in 2 bytes, so a value of 4096 or more is damage. Width 32 has no spare
  // bits, and a shift by 32 would be undefined.
  if (bit_width_ < 32 && (v >> bit_width_) != 0) {
    error_ = "RLE run value wider than its bit width";
    return false;
  }
  repeat_value_ = v;
  repeat_left_ = static_cast<std::size_t>(count);
  return count != 0 || next_run();
}

// Serves values from the current run and asks for a new one only when both counters are zero, so
// at most one of them is nonzero at a time. A partly used run stays in the members and the next
// call resumes inside it.
template <typename T>
std::size_t RleDecoder::get(T* out, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n) {
    if (repeat_left_ > 0) {
      const std::size_t k = std::min(repeat_left_, n - done);
      std::fill(out + done, out + done + k, static_cast<T>(repeat_value_));
      repeat_left_ -= k;
      done += k;
      continue;
    }
    if (packed_left_ > 0) {
      const std::size_t k = std::min(packed_left_, n - done);
      if (bit_width_ == 0) {
        std::fill(out + done, out + done + k, T{0});
      } else {
        const int w = bit_width_;
        const std::uint32_t mask = static_cast<std::uint32_t>(low_mask(w));
        std::size_t pos = packed_pos_;
        const std::uint8_t* base = packed_;
        const std::size_t size = packed_bytes_;
        T* dst = out + done;
        std::size_t i = 0;
        // Eight values of w bits fill exactly w bytes, so only positions divisible by 8 start on a
        // byte boundary. After a call that stopped at position 5, the next one decodes its share
        // of this run one by one.
        if (w <= 32 && (pos & 7) == 0) {
          // Whole groups of eight with the width fixed at compile time, while eight bytes past
          // each group can be loaded without leaving the data.
          const Unpack8<T> unpack = unpack8_table<T>()[w];
          const std::size_t wb = static_cast<std::size_t>(w);
          for (; i + 8 <= k; i += 8, pos += 8) {
            const std::uint8_t* group = base + (pos >> 3) * wb;
            // The limit is the end of all data, not of this run: a load may touch the following
            // run's bytes, and the mask drops them.
            if (group + wb + 8 > end_) break;
            unpack(group, dst + i);
          }
        }
        for (; i < k; ++i, ++pos) {
          const std::size_t bit = pos * static_cast<std::size_t>(w);
          dst[i] = static_cast<T>(static_cast<std::uint32_t>(load_word(base, size, bit >> 3) >> (bit & 7)) & mask);
        }
      }
      packed_pos_ += k;
      packed_left_ -= k;
      done += k;
      continue;
    }
    if (!next_run()) {
      break;
    }
  }
  return done;
}

template std::size_t RleDecoder::get<std::uint8_t>(std::uint8_t*, std::size_t) noexcept;
template std::size_t RleDecoder::get<std::uint32_t>(std::uint32_t*, std::size_t) noexcept;

// ---- DELTA_BINARY_PACKED -----------------------------------------------------------------

template <typename T>
std::string DeltaBinaryPackedDecoder<T>::init(const std::uint8_t* data, std::size_t size) {
  p_ = data;
  end_ = data + size;
  std::uint64_t total = 0;
  std::uint64_t first = 0;
  if (!read_uleb128(p_, end_, block_size_) || !read_uleb128(p_, end_, miniblocks_) || !read_uleb128(p_, end_, total) ||
      !read_uleb128(p_, end_, first)) {
    return "damaged DELTA_BINARY_PACKED header";
  }
  // The limit of 256 miniblocks is the size of widths_. A multiple of 8 values makes each
  // miniblock a whole number of bytes at any width.
  if (block_size_ == 0 || miniblocks_ == 0 || miniblocks_ > 256 || block_size_ % miniblocks_ != 0 ||
      (block_size_ / miniblocks_) % 8 != 0 || block_size_ > (1U << 20)) {
    return fmt::format("bad DELTA_BINARY_PACKED block layout ({} values in {} miniblocks)", block_size_, miniblocks_);
  }
  // Every block takes at least its header (min delta and one width per miniblock), so a count
  // beyond what the bytes can hold is damage, not a reason to allocate.
  const std::uint64_t max_values = 1 + (size / (1 + miniblocks_) + 1) * block_size_;
  // With 128 values in 4 miniblocks and 10 bytes of input the limit is 1 + (10 / 5 + 1) * 128 =
  // 385; the leading 1 is the first value, which the header itself carries.
  if (total > max_values) {
    return fmt::format("DELTA_BINARY_PACKED value count {} cannot fit in {} bytes", total, size);
  }
  per_miniblock_ = block_size_ / miniblocks_;
  total_ = static_cast<std::size_t>(total);
  returned_ = 0;
  // Zigzag, then wrap into the value's width.
  const std::uint64_t decoded = (first >> 1) ^ (~(first & 1) + 1);
  last_ = static_cast<U>(decoded);
  first_pending_ = total_ > 0;
  miniblock_index_ = miniblocks_;  // forces a block header before the first delta
  buffer_.assign(per_miniblock_, 0);
  buffer_pos_ = per_miniblock_;
  return {};
}

template <typename T>
std::string DeltaBinaryPackedDecoder<T>::next_block() {
  std::uint64_t zz = 0;
  if (!read_uleb128(p_, end_, zz)) {
    return "damaged DELTA_BINARY_PACKED block header";
  }
  min_delta_ = static_cast<U>((zz >> 1) ^ (~(zz & 1) + 1));
  if (static_cast<std::uint64_t>(end_ - p_) < miniblocks_) {
    return "DELTA_BINARY_PACKED block header passes the end of data";
  }
  for (std::uint64_t i = 0; i < miniblocks_; ++i) {
    widths_[i] = p_[i];
    if (widths_[i] > 64) {
      return fmt::format("bad DELTA_BINARY_PACKED bit width {}", widths_[i]);
    }
  }
  p_ += miniblocks_;
  miniblock_index_ = 0;
  return {};
}

// Unpacks the next miniblock into buffer_, reading a new block header first when the current block
// has none left.
template <typename T>
std::string DeltaBinaryPackedDecoder<T>::next_miniblock() {
  if (miniblock_index_ >= miniblocks_) {
    if (auto e = next_block(); !e.empty()) {
      return e;
    }
  }
  const int w = widths_[miniblock_index_++];
  const std::size_t bytes = static_cast<std::size_t>(per_miniblock_) * static_cast<std::size_t>(w) / 8;
  const std::size_t have = static_cast<std::size_t>(end_ - p_);
  // Values still wanted from this miniblock decide how much of it must be present.
  const std::size_t wanted = std::min<std::size_t>(per_miniblock_, total_ - returned_);
  // With 32 values per miniblock, width 5 and 10 values wanted, 7 of the 20 bytes are enough.
  // Slots past the data unpack from zero bits, and get never hands them out because it stops at
  // total_.
  const std::size_t needed = (wanted * static_cast<std::size_t>(w) + 7) / 8;
  if (needed > have) {
    return "DELTA_BINARY_PACKED miniblock passes the end of data";
  }
  const std::size_t take = std::min(bytes, have);
  if constexpr (sizeof(U) == 8) {
    unpack_bits(p_, take, w, per_miniblock_, reinterpret_cast<std::uint64_t*>(buffer_.data()));
  } else {
    // Widths up to 64 are accepted for 32-bit values too, so unpacking goes through 64-bit words
    // and keeps the low half, which agrees with arithmetic modulo 2^32.
    static thread_local std::vector<std::uint64_t> wide;
    wide.resize(per_miniblock_);
    unpack_bits(p_, take, w, per_miniblock_, wide.data());
    for (std::size_t i = 0; i < per_miniblock_; ++i) {
      buffer_[i] = static_cast<U>(wide[i]);
    }
  }
  p_ += take;
  buffer_pos_ = 0;
  return {};
}

template <typename T>
std::string DeltaBinaryPackedDecoder<T>::get(T* out, std::size_t n) {
  // Checked before anything is written, so asking for too many leaves the decoder where it was.
  if (n > total_ - returned_) {
    return fmt::format("DELTA_BINARY_PACKED holds {} values, {} were needed", total_, returned_ + n);
  }
  std::size_t done = 0;
  if (n > 0 && first_pending_) {
    out[done++] = static_cast<T>(last_);
    first_pending_ = false;
    ++returned_;
  }
  while (done < n) {
    if (buffer_pos_ >= per_miniblock_) {
      if (auto e = next_miniblock(); !e.empty()) {
        return e;
      }
    }
    const std::size_t k = std::min<std::size_t>(per_miniblock_ - buffer_pos_, n - done);
    U last = last_;
    const U min_delta = min_delta_;
    const U* src = buffer_.data() + buffer_pos_;
    for (std::size_t i = 0; i < k; ++i) {
      // Packed deltas are relative to the block's minimum: last 7, minimum -2 and packed 3 give 8.
      // The unsigned type makes wraparound well defined.
      last = static_cast<U>(last + min_delta + src[i]);
      out[done + i] = static_cast<T>(last);
    }
    last_ = last;
    buffer_pos_ += k;
    done += k;
    returned_ += k;
  }
  return {};
}

template class DeltaBinaryPackedDecoder<std::int32_t>;
template class DeltaBinaryPackedDecoder<std::int64_t>;

}  // namespace platform::parquet::encoding
