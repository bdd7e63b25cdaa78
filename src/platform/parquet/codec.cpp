/*
 * Turns one compressed Parquet page body into exactly the number of bytes the caller expects.
 * decompress picks a helper by codec, or copies uncompressed data itself; the helper gives the
 * data to the codec's library, bounded by out_size, and compares the count it got with out_size.
 * Results come back as text: an empty string is success, anything else is the message for the
 * caller. Both buffers belong to the caller, and after a failure the output may be partly written
 * and must not be used.
 */
#include "platform/parquet/codec.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <lz4.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <cstring>

namespace platform::parquet {

namespace {

std::string size_mismatch(Codec codec, std::size_t got, std::size_t want) {
  return fmt::format("{} page decompressed to {} bytes, header says {}", codec_name(codec), got, want);
}

std::string snappy_decompress(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  std::size_t length = 0;
  if (snappy_uncompressed_length(reinterpret_cast<const char*>(in), in_size, &length) != SNAPPY_OK) {
    return "corrupt SNAPPY page";
  }
  // The length stored in front of the SNAPPY data is compared before decompressing, so a
  // disagreement with the page header is reported with both numbers and nothing is written.
  if (length != out_size) {
    return size_mismatch(Codec::snappy, length, out_size);
  }
  std::size_t written = out_size;
  if (snappy_uncompress(reinterpret_cast<const char*>(in), in_size, reinterpret_cast<char*>(out), &written) !=
          SNAPPY_OK ||
      written != out_size) {
    return "corrupt SNAPPY page";
  }
  return {};
}

std::string gzip_decompress(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  // zlib counts bytes in 32-bit uInt fields, so the casts below would cut larger sizes short.
  if (in_size > UINT_MAX || out_size > UINT_MAX) {
    return "GZIP page larger than 4 GiB";
  }
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // A page may hold several gzip members one after another.
  while (consumed < in_size) {
    z_stream zs{};
    // 15 + 32: accept both zlib and gzip headers.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) {
      return "GZIP decoder could not start";
    }
    // Each member gets a fresh stream that starts where the last one stopped. If the first used 40
    // of 100 input bytes and made 300 of 500 output bytes, the second sees 60 bytes of input and
    // 200 bytes of room.
    zs.next_in = const_cast<Bytef*>(in + consumed);
    zs.avail_in = static_cast<uInt>(in_size - consumed);
    zs.next_out = out + produced;
    zs.avail_out = static_cast<uInt>(out_size - produced);
    // Z_FINISH asks for the whole member in one call, which works because all input and all output
    // room are present. Only Z_STREAM_END means that the member was complete.
    const int rc = inflate(&zs, Z_FINISH);
    const std::size_t used = in_size - consumed - zs.avail_in;
    const std::size_t made = out_size - produced - zs.avail_out;
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
      // A buffer error with no output room left means the data outgrew the size in the header;
      // with room left, the input ended too early.
      if (rc == Z_BUF_ERROR && zs.avail_out == 0) {
        return fmt::format("GZIP page decompresses to more than the {} bytes the header says", out_size);
      }
      return fmt::format("corrupt GZIP page ({})", zs.msg != nullptr ? zs.msg : "truncated data");
    }
    consumed += used;
    produced += made;
    if (used == 0) {
      break;
    }
    // Trailing zero padding after the last member is tolerated.
    bool only_zeros = true;
    for (std::size_t i = consumed; i < in_size; ++i) {
      if (in[i] != 0) {
        only_zeros = false;
        break;
      }
    }
    if (only_zeros) {
      break;
    }
  }
  if (produced != out_size) {
    return size_mismatch(Codec::gzip, produced, out_size);
  }
  return {};
}

std::string brotli_decompress(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  std::size_t written = out_size;
  if (BrotliDecoderDecompress(in_size, in, &written, out) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "corrupt BROTLI page";
  }
  if (written != out_size) {
    return size_mismatch(Codec::brotli, written, out_size);
  }
  return {};
}

std::string lz4_block(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size,
                      Codec codec) {
  // LZ4_decompress_safe takes and returns int, so sizes above INT_MAX would turn negative in the
  // casts.
  if (in_size > INT_MAX || out_size > INT_MAX) {
    return fmt::format("{} page larger than 2 GiB", codec_name(codec));
  }
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out),
                                    static_cast<int>(in_size), static_cast<int>(out_size));
  if (n < 0) {
    return fmt::format("corrupt {} page", codec_name(codec));
  }
  if (static_cast<std::size_t>(n) != out_size) {
    return size_mismatch(codec, static_cast<std::size_t>(n), out_size);
  }
  return {};
}

// The most significant byte comes first: 00 00 01 02 gives 258.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The Hadoop framing: blocks of [uncompressed size, compressed size] (big-endian 32-bit) followed
// by one raw LZ4 block. False when the input is not laid out that way.
bool lz4_hadoop(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  std::size_t ip = 0;
  std::size_t op = 0;
  while (ip < in_size) {
    if (in_size - ip < 8) {
      return false;
    }
    const std::uint32_t raw = load_be32(in + ip);
    const std::uint32_t packed = load_be32(in + ip + 4);
    ip += 8;
    // Both sizes come from the data, so they are held against what is left before use. ip stays at
    // or below in_size and op at or below out_size, so the subtractions cannot wrap.
    if (packed > in_size - ip || raw > out_size - op || packed > INT_MAX || raw > INT_MAX) {
      return false;
    }
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in + ip), reinterpret_cast<char*>(out + op),
                                      static_cast<int>(packed), static_cast<int>(raw));
    if (n < 0 || static_cast<std::uint32_t>(n) != raw) {
      return false;
    }
    ip += packed;
    op += raw;
  }
  // Blocks that decode but do not fill out_size count as another layout. Empty input succeeds only
  // when out_size is 0.
  return op == out_size;
}

std::string zstd_decompress(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  const std::size_t n = ZSTD_decompress(out, out_size, in, in_size);
  if (ZSTD_isError(n) != 0U) {
    return fmt::format("corrupt ZSTD page ({})", ZSTD_getErrorName(n));
  }
  if (n != out_size) {
    return size_mismatch(Codec::zstd, n, out_size);
  }
  return {};
}

}  // namespace

const char* codec_name(Codec codec) noexcept {
  switch (codec) {
    case Codec::uncompressed:
      return "UNCOMPRESSED";
    case Codec::snappy:
      return "SNAPPY";
    case Codec::gzip:
      return "GZIP";
    case Codec::lzo:
      return "LZO";
    case Codec::brotli:
      return "BROTLI";
    case Codec::lz4:
      return "LZ4";
    case Codec::zstd:
      return "ZSTD";
    case Codec::lz4_raw:
      return "LZ4_RAW";
  }
  return "unknown";
}

std::string decompress(Codec codec, const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                       std::size_t out_size) {
  switch (codec) {
    case Codec::uncompressed:
      if (in_size != out_size) {
        return size_mismatch(codec, in_size, out_size);
      }
      // memcpy must not get a null pointer even for zero bytes, which an empty page could bring.
      if (out_size != 0) {
        std::memcpy(out, in, out_size);
      }
      return {};
    case Codec::snappy:
      return snappy_decompress(in, in_size, out, out_size);
    case Codec::gzip:
      return gzip_decompress(in, in_size, out, out_size);
    case Codec::brotli:
      return brotli_decompress(in, in_size, out, out_size);
    case Codec::lz4:
      // Writers differ: Hadoop-framed blocks (the common form) or one bare LZ4 block.
      if (lz4_hadoop(in, in_size, out, out_size)) {
        return {};
      }
      // The framed attempt may have written part of out before it gave up; this one starts again
      // at the first byte of both buffers.
      return lz4_block(in, in_size, out, out_size, codec);
    case Codec::lz4_raw:
      return lz4_block(in, in_size, out, out_size, codec);
    case Codec::zstd:
      return zstd_decompress(in, in_size, out, out_size);
    case Codec::lzo:
      return "compression codec LZO is not supported";
  }
  // Reached when the codec number matches none of the enumerators above.
  return fmt::format("unknown compression codec {}", static_cast<std::int32_t>(codec));
}

}  // namespace platform::parquet
