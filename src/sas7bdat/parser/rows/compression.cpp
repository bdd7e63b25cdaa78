/*
 * Expands one compressed row into exactly n bytes at the end of a buffer, by one of two
 * byte-command formats. Each decoder sizes the buffer once, then writes through a raw pointer
 * while input position i and output position pos move forward together. Limits are checked before
 * bytes are moved. Every exit goes through finish() or fail(), which cut the buffer to size and
 * turn the outcome into nullptr or a message.
 */
#include "sas7bdat/parser/rows/compression.hpp"

#include <algorithm>
#include <cstring>

namespace sas7bdat {

namespace {

// No command of either method turns one input byte into more than 2056 output bytes (the
// run-length fills of 4112 bytes from two bytes), so this many bytes bound any output.
std::size_t output_bound(std::size_t input_length, std::size_t n) {
  // The test before the product keeps it from wrapping on huge input. Ten input bytes give 10 *
  // 2057 + 16 = 20586, so a claimed row length of four billion still reserves only that plus the
  // slack.
  const std::size_t bound = input_length > (SIZE_MAX - 16) / 2057 ? SIZE_MAX : input_length * 2057 + 16;
  return std::min(n, bound);
}

// Reserves the room the output can reach and gives a pointer to the row's first byte.
// Room past the row's end, so that short copies and fills can move whole 16-, 32- or 64-byte
// blocks; finish() cuts it off again.
constexpr std::size_t k_slack = 64;

// The pointer is taken after the resize, which may move the storage; it holds until finish() or
// fail(), as nothing else resizes out.
template <class Buffer>
std::uint8_t* open_output(Buffer& out, std::size_t start, std::size_t input_length, std::size_t n) {
  out.resize(start + output_bound(input_length, n) + k_slack);
  return out.data() + start;
}

// Only a row that came out short fails here, since the decoders refuse every step past n.
template <class Buffer>
const char* finish(Buffer& out, std::size_t start, std::size_t pos, std::size_t n, const char* mismatch) {
  if (pos != n) {
    out.resize(start);
    return mismatch;
  }
  out.resize(start + n);
  return nullptr;
}

// Cuts back to start rather than to zero, so rows appended by earlier calls survive.
template <class Buffer>
const char* fail(Buffer& out, std::size_t start, const char* message) {
  out.resize(start);
  return message;
}

// The high four bits of a command byte choose the command, the low four are part of its count.
// With n = 6, the input 82 61 62 63 E1 copies three bytes and then adds 1 + 2 = 3 blanks.
template <class Buffer>
const char* rle_into(std::span<const std::uint8_t> in, std::size_t n, Buffer& out) {
  const std::size_t start = out.size();
  std::uint8_t* dst = open_output(out, start, in.size(), n);
  const std::uint8_t* p = in.data();
  const std::size_t len = in.size();
  std::size_t i = 0;
  std::size_t pos = 0;
  while (i < len) {
    const std::uint8_t c = p[i];
    // The two commands that dominate real rows, short copies and short zero fills, first.
    if ((c & 0xF0) == 0x80) {
      const std::size_t count = (c & 0x0F) + 1;
      ++i;
      if (pos + count > n) return fail(out, start, "RLE copy exceeds output length");
      if (count > len - i) return fail(out, start, "RLE copy exceeds input length");
      // The fixed 16-byte move is used only while the input still has 16 bytes to read; the excess
      // lands in later bytes of the row or in the slack, to be overwritten or cut off.
      if (len - i >= 16) {
        std::memcpy(dst + pos, p + i, 16);
      } else {
        std::memcpy(dst + pos, p + i, count);
      }
      i += count;
      pos += count;
      continue;
    }
    if (c >= 0xC0) {
      // Short fills (at most 18 bytes): of zeros, blanks, '@', or the byte that follows.
      std::size_t count = (c & 0x0F) + 2;
      std::uint8_t fill = 0x00;
      switch (c >> 4) {
        case 0xC:
          if (len - i - 1 < 1) return fail(out, start, "RLE command exceeds input length");
          fill = p[i + 1];
          // With its operand byte this fill starts at 3 bytes, not 2: C0 2A gives three bytes of
          // 2A.
          ++count;
          ++i;
          break;
        case 0xD:
          fill = 0x40;
          break;
        case 0xE:
          fill = 0x20;
          break;
        default:
          break;
      }
      ++i;
      if (pos + count > n) return fail(out, start, "RLE insert exceeds output length");
      std::memset(dst + pos, fill, 32);
      pos += count;
      continue;
    }
    const unsigned h = c >> 4;
    const std::size_t l = c & 0x0F;
    static constexpr std::uint8_t operand_bytes[16] = {1, 1, 0, 0, 2, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};
    const std::size_t ops = operand_bytes[h];
    if (len - i - 1 < ops) return fail(out, start, "RLE command exceeds input length");
    const std::uint8_t b1 = ops >= 1 ? p[i + 1] : 0;
    const std::uint8_t b2 = ops >= 2 ? p[i + 2] : 0;
    i += 1 + ops;
    std::size_t count = 0;
    bool copy = false;
    std::uint8_t fill = 0;
    switch (h) {
      case 0:
        copy = true;
        // 01 05 copies 256 * 1 + 5 + 64 = 325 bytes; the longest count is 4159, and the next
        // command goes on from 4160.
        count = 256 * l + b1 + 64;
        break;
      case 1:
        copy = true;
        count = 256 * l + b1 + 4160;
        break;
      case 2:
        copy = true;
        count = l + 96;
        break;
      case 3:
        continue;
      case 4:
        count = 256 * l + b1 + 18;
        fill = b2;
        break;
      case 5:
        count = 256 * l + b1 + 17;
        fill = 0x40;
        break;
      case 6:
        count = 256 * l + b1 + 17;
        fill = 0x20;
        break;
      case 7:
        count = 256 * l + b1 + 17;
        fill = 0x00;
        break;
      case 8:
        copy = true;
        count = l + 1;
        break;
      case 9:
        copy = true;
        count = l + 17;
        break;
      case 10:
        copy = true;
        count = l + 33;
        break;
      case 11:
        copy = true;
        count = l + 49;
        break;
      case 12:
        count = l + 3;
        fill = b1;
        break;
      case 13:
        count = l + 2;
        fill = 0x40;
        break;
      case 14:
        count = l + 2;
        fill = 0x20;
        break;
      default:
        count = l + 2;
        fill = 0x00;
        break;
    }
    if (copy) {
      if (pos + count > n) return fail(out, start, "RLE copy exceeds output length");
      if (count > len - i) return fail(out, start, "RLE copy exceeds input length");
      if (count <= 64 && len - i >= 64) {
        std::memcpy(dst + pos, p + i, 64);  // copies of 17 to 64 bytes as one block
      } else {
        std::memcpy(dst + pos, p + i, count);
      }
      i += count;
    } else {
      if (pos + count > n) return fail(out, start, "RLE insert exceeds output length");
      std::memset(dst + pos, fill, count);
    }
    pos += count;
  }
  return finish(out, start, pos, n, "RLE output length mismatch");
}

// Each 16-bit control word, high byte first, steers up to 16 items from its top bit down: 0 is a
// literal byte, 1 a marker of two or three bytes. With n = 6, 10 00 61 62 63 30 00 writes three
// literals, then bit 12 copies 3 bytes from 3 back, giving 61 62 63 61 62 63.
template <class Buffer>
const char* rdc_into(std::span<const std::uint8_t> in, std::size_t n, Buffer& out) {
  const std::size_t start = out.size();
  std::uint8_t* dst = open_output(out, start, in.size(), n);
  const std::uint8_t* p = in.data();
  const std::size_t len = in.size();
  std::size_t i = 0;
  std::size_t pos = 0;
  while (len - i >= 2) {
    const unsigned control = (unsigned{p[i]} << 8) | p[i + 1];
    i += 2;
    for (int bit = 15; bit >= 0; --bit) {
      if (((control >> bit) & 1u) == 0) {
        // Tested before the output limit, so unused zero bits of the last control word end a full
        // row instead of overflowing it.
        if (i >= len) return finish(out, start, pos, n, "RDC output length mismatch");
        if (pos == n) return fail(out, start, "RDC output overflow");
        dst[pos++] = p[i++];
        continue;
      }
      if (len - i < 2) return fail(out, start, "RDC marker exceeds input");
      const std::uint8_t c0 = p[i], c1 = p[i + 1];
      const unsigned h = c0 >> 4;
      const std::size_t l = c0 & 0x0F;
      if (h <= 1) {
        std::size_t count;
        std::uint8_t fill;
        if (h == 0) {
          count = l + 3;
          fill = c1;
          i += 2;
        } else {
          if (len - i < 3) return fail(out, start, "RDC insert length exceeds input");
          count = l + 16 * std::size_t{c1} + 19;
          fill = p[i + 2];
          i += 3;
        }
        if (pos + count > n) return fail(out, start, "RDC insert exceeds output length");
        std::memset(dst + pos, fill, count);
        pos += count;
      } else {
        std::size_t offset = l + 16 * std::size_t{c1} + 3;
        std::size_t count;
        if (h == 2) {
          if (len - i < 3) return fail(out, start, "RDC copy length exceeds input");
          count = std::size_t{p[i + 2]} + 16;
          i += 3;
        } else {
          count = h;
          i += 2;
        }
        // The distance is measured against pos, so a copy cannot reach into rows that stand before
        // this one in the buffer; a count above offset would read bytes not yet written.
        if (offset > pos || count > offset || pos + count > n) return fail(out, start, "RDC copy invalid");
        std::memcpy(dst + pos, dst + pos - offset, count);  // count <= offset: no overlap
        pos += count;
      }
    }
  }
  return finish(out, start, pos, n, "RDC output length mismatch");
}

}  // namespace

const char* rle_decompress_append(std::span<const std::uint8_t> in, std::size_t n, RowBuffer& out) {
  return rle_into(in, n, out);
}

const char* rdc_decompress_append(std::span<const std::uint8_t> in, std::size_t n, RowBuffer& out) {
  return rdc_into(in, n, out);
}

const char* rle_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer) {
  // The capacity survives clear(), so a buffer reused for many rows can stop allocating.
  buffer.clear();
  return rle_into(in, n, buffer);
}

const char* rdc_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  return rdc_into(in, n, buffer);
}

}  // namespace sas7bdat
