/*
 * Checks the value decoders and page decompressors against bytes made by the pqtest builders, by
 * the compression libraries themselves, or by hand. Intact input must come back exactly. Damaged
 * input must show up as a short count or an error text, depending on the decoder's interface. The
 * helpers decode_delta and compress hide the per-type and per-codec steps, so the tests can loop
 * over cases.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <limits>
#include <random>

#include "parquet_builder.hpp"
#include "platform/parquet/codec.hpp"
#include "platform/parquet/encoding.hpp"

namespace enc = platform::parquet::encoding;
using platform::parquet::Codec;
using pqtest::Bytes;

// Three kinds of boundary are crossed in one call: run to bit-packed, group to group, and
// bit-packed back to run.
TEST(RleHybrid, RunsAndBitPackedGroupsInOneStream) {
  const Bytes data =
      pqtest::concat({pqtest::hybrid_run(5, 3, 3), pqtest::hybrid_bitpacked({1, 2, 3, 4, 5, 6, 7, 0, 1}, 3),
                      pqtest::hybrid_run(2, 1000, 3)});
  enc::RleDecoder d(data.data(), data.size(), 3);
  // Nine packed values occupy two groups of eight, hence 16. They sit at indexes 3 to 11, zero
  // padding at 12 to 18, and the last run starts at 19.
  std::vector<std::uint32_t> out(3 + 16 + 1000);
  ASSERT_EQ(d.get(out.data(), out.size()), out.size());
  const std::vector<std::uint32_t> head(out.begin(), out.begin() + 12);
  EXPECT_EQ(head, (std::vector<std::uint32_t>{5, 5, 5, 1, 2, 3, 4, 5, 6, 7, 0, 1}));
  EXPECT_EQ(out.back(), 2u);
  EXPECT_EQ(out[3 + 16], 2u);  // the padding of the second bit-packed group is read as values
}

TEST(RleHybrid, WideValuesAndUint8Output) {
  std::vector<std::uint32_t> values;
  // The modulus keeps each value within 20 bits. That width is no whole number of bytes, so values
  // straddle byte boundaries, and 40 values fill five groups without padding.
  for (std::uint32_t i = 0; i < 40; ++i) values.push_back(i * 104729U % (1U << 20));
  const Bytes data = pqtest::hybrid_bitpacked(values, 20);
  enc::RleDecoder d(data.data(), data.size(), 20);
  std::vector<std::uint32_t> out(40);
  ASSERT_EQ(d.get(out.data(), 40), 40u);
  EXPECT_EQ(out, values);

  const Bytes levels =
      pqtest::concat({pqtest::hybrid_run(1, 9, 1), pqtest::hybrid_bitpacked({0, 1, 0, 1, 1, 1, 1, 0}, 1)});
  enc::RleDecoder l(levels.data(), levels.size(), 1);
  std::vector<std::uint8_t> bytes(17);
  ASSERT_EQ(l.get(bytes.data(), 17), 17u);
  // Index 8 is the last value of the run of nine, 9 the first packed value and 16 the last one, so
  // an offset error at the switch would show.
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(bytes[9], 0);
  EXPECT_EQ(bytes[16], 0);
}

TEST(RleHybrid, EndsShortOnDamage) {
  // A bit-packed run that claims more groups than there are bytes gives what is present.
  Bytes cut = pqtest::hybrid_bitpacked({1, 0, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1);
  // Sixteen one-bit values take two bytes after the header. Dropping one byte leaves eight values,
  // which is the count expected below.
  cut.pop_back();
  enc::RleDecoder d(cut.data(), cut.size(), 1);
  std::vector<std::uint32_t> out(16);
  EXPECT_EQ(d.get(out.data(), 16), 8u);
  // An RLE run whose value bytes are missing.
  const Bytes header_only = {0x08};
  // Header 0x08 is a run of 4, as the count is shifted left by one. At 16 bits the value needs two
  // bytes, and none follow.
  enc::RleDecoder e(header_only.data(), header_only.size(), 16);
  EXPECT_EQ(e.get(out.data(), 4), 0u);
  EXPECT_NE(e.error(), nullptr);
}

namespace {

// Runs get only if init succeeded and reports the first error text, or an empty string. The vector
// is returned in either case, so its contents mean something only when the error is empty.
template <typename T>
std::vector<T> decode_delta(const Bytes& b, std::size_t n, std::string* error = nullptr) {
  enc::DeltaBinaryPackedDecoder<T> d;
  std::vector<T> out(n);
  std::string e = d.init(b.data(), b.size());
  if (e.empty()) e = d.get(out.data(), n);
  if (error != nullptr) *error = e;
  return out;
}

}  // namespace

TEST(DeltaBinaryPacked, RoundTripsIncludingTheExtremes) {
  std::mt19937_64 rng(7);
  // Neighbouring extremes force the deltas to wrap: going from INT64_MAX to INT64_MIN is a delta
  // of 1 modulo 2^64.
  std::vector<std::int64_t> v64 = {0, INT64_MAX, INT64_MIN, -1, 1, INT64_MIN, INT64_MAX};
  // The fixed seed keeps failures repeatable, and the varying shift mixes large and small
  // magnitudes so that packed widths differ.
  for (int i = 0; i < 1000; ++i) v64.push_back(static_cast<std::int64_t>(rng()) >> (rng() % 60));
  const Bytes b64 = pqtest::delta_binary_packed(v64, false);
  std::string error;
  EXPECT_EQ(decode_delta<std::int64_t>(b64, v64.size(), &error), v64);
  EXPECT_EQ(error, "");

  std::vector<std::int64_t> v32 = {INT32_MIN, INT32_MAX, INT32_MIN, 0, INT32_MAX, -5};
  for (int i = 0; i < 300; ++i) v32.push_back(static_cast<std::int32_t>(rng()));
  // A 32-bit column may hold deltas wrapped to 32 bits or kept in full. INT32_MIN to INT32_MAX is
  // -1 in the first form and 4294967295 in the second, and both must decode alike.
  for (const bool wide : {false, true}) {
    const Bytes b32 = pqtest::delta_binary_packed(v32, true, wide);
    const auto got = decode_delta<std::int32_t>(b32, v32.size(), &error);
    EXPECT_EQ(error, "") << "wide deltas " << wide;
    EXPECT_EQ(std::vector<std::int64_t>(got.begin(), got.end()), v32) << "wide deltas " << wide;
  }
}

TEST(DeltaBinaryPacked, SingleValueAndPartialBlocks) {
  // The first value lives in the header, so n values give n - 1 deltas. 33 fills one miniblock of
  // 32 exactly, 129 fills one block of 128, and 1 has no block at all.
  for (const std::size_t n : {1, 2, 31, 32, 33, 128, 129, 300}) {
    std::vector<std::int64_t> v;
    // Squares have growing deltas, so the miniblocks of a block need different widths.
    for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<std::int64_t>(i * i) - 50);
    const Bytes b = pqtest::delta_binary_packed(v, false);
    enc::DeltaBinaryPackedDecoder<std::int64_t> d;
    ASSERT_EQ(d.init(b.data(), b.size()), "");
    std::vector<std::int64_t> out(n);
    ASSERT_EQ(d.get(out.data(), n), "") << n;
    EXPECT_EQ(out, v) << n;
    // The data ends exactly where the encoded values end (what follows belongs to others).
    EXPECT_EQ(d.end_of_data(), b.data() + b.size()) << n;
  }
}

TEST(DeltaBinaryPacked, DamagedHeadersAndBlocks) {
  std::vector<std::int64_t> v(200);
  // Equal steps make each delta equal to the block minimum, so the miniblocks have width 0 and the
  // encoding is only headers.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int64_t>(i * 1000003);
  const Bytes good = pqtest::delta_binary_packed(v, false);
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t want;
  };
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  // Block size 128, zero miniblocks, five values, first value 0. A decoder that divided the block
  // by the miniblock count would divide by zero.
  Bytes zero_miniblocks = {0x80, 0x01, 0x00, 0x05, 0x00};
  // The count decodes to 4294967295 in a nine-byte input. Only three values are requested, so the
  // output size alone does not reveal the problem.
  Bytes absurd_count = {0x80, 0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00};
  const Case cases[] = {
      {"cut in half", cut, v.size()},
      {"no miniblocks", zero_miniblocks, 5},
      {"more values than bytes could hold", absurd_count, 3},
      {"more values wanted than stored", good, v.size() + 1},
  };
  for (const auto& c : cases) {
    std::string error;
    decode_delta<std::int64_t>(c.bytes, c.want, &error);
    EXPECT_NE(error, "") << c.what;
  }
}

TEST(ByteStreamSplit, GathersStreams) {
  const std::vector<double> values = {1.5, -2.25, 1e300, 0.0, -0.0};
  // Comparing bytes instead of doubles matters for the last two values, since 0.0 and -0.0 compare
  // equal as numbers.
  Bytes plain = pqtest::plain(values);
  Bytes split(plain.size());
  const std::size_t n = values.size();
  // Byte k of value i goes to stream k. With five values, byte 1 of value 2 moves from offset 17
  // to offset 7.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 8; ++k) split[k * n + i] = plain[i * 8 + k];
  Bytes out(plain.size());
  enc::byte_stream_split_decode(split.data(), n, n, 8, out.data());
  EXPECT_EQ(out, plain);
}

namespace {

Bytes sample_page() {
  Bytes raw;
  // The base pattern repeats every 13 bytes, so it compresses well, while a changed byte at each
  // multiple of 100 breaks up the repetition.
  for (int i = 0; i < 5000; ++i) raw.push_back(static_cast<std::uint8_t>((i * 7) % 13 + (i % 100 == 0 ? i : 0)));
  return raw;
}

Bytes compress(Codec codec, const Bytes& raw) {
  switch (codec) {
    case Codec::snappy: {
      std::string out;
      snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &out);
      return Bytes(out.begin(), out.end());
    }
    case Codec::gzip: {
      // compressBound assumes the zlib wrapper; the extra 32 bytes leave room for the longer gzip
      // header and trailer.
      uLongf n = compressBound(static_cast<uLong>(raw.size())) + 32;
      Bytes out(n);
      z_stream zs{};
      // Adding 16 to the window bits makes zlib write a gzip wrapper.
      deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = const_cast<Bytef*>(raw.data());
      zs.avail_in = static_cast<uInt>(raw.size());
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return out;
    }
    case Codec::brotli: {
      // This variable goes in as the capacity and comes back as the number of bytes written.
      std::size_t n = BrotliEncoderMaxCompressedSize(raw.size());
      Bytes out(n);
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), raw.data(), &n, out.data());
      out.resize(n);
      return out;
    }
    // Both codecs use the same block and differ only in the framing put before it.
    case Codec::lz4:
    case Codec::lz4_raw: {
      Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
      const int n =
          LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(block.data()),
                               static_cast<int>(raw.size()), static_cast<int>(block.size()));
      block.resize(static_cast<std::size_t>(n));
      if (codec == Codec::lz4_raw) return block;
      // Hadoop framing: big-endian uncompressed and compressed sizes before the block.
      Bytes out;
      for (const std::uint32_t v : {static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(n)})
        for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
      out.insert(out.end(), block.begin(), block.end());
      return out;
    }
    case Codec::zstd:
      return pqtest::compress_for(6, raw);
    default:
      return raw;
  }
}

}  // namespace

TEST(Codecs, EveryCodecRoundTripsAndRefusesDamage) {
  const Bytes raw = sample_page();
  for (const Codec codec :
       {Codec::uncompressed, Codec::snappy, Codec::gzip, Codec::brotli, Codec::lz4, Codec::lz4_raw, Codec::zstd}) {
    const Bytes packed = compress(codec, raw);
    Bytes out(raw.size());
    EXPECT_EQ(platform::parquet::decompress(codec, packed.data(), packed.size(), out.data(), out.size()), "")
        << platform::parquet::codec_name(codec);
    EXPECT_EQ(out, raw) << platform::parquet::codec_name(codec);
    // The header's size must be what the data gives.
    Bytes bigger(raw.size() + 10);
    EXPECT_NE(platform::parquet::decompress(codec, packed.data(), packed.size(), bigger.data(), bigger.size()), "")
        << platform::parquet::codec_name(codec);
    if (codec != Codec::uncompressed) {
      Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2));
      EXPECT_NE(platform::parquet::decompress(codec, cut.data(), cut.size(), out.data(), out.size()), "")
          << platform::parquet::codec_name(codec);
    }
  }
  // LZ4 as one bare block (some writers) is read as well.
  const Bytes bare = compress(Codec::lz4_raw, raw);
  Bytes out(raw.size());
  EXPECT_EQ(platform::parquet::decompress(Codec::lz4, bare.data(), bare.size(), out.data(), out.size()), "");
  EXPECT_EQ(out, raw);
  // A codec without support must answer with an error text, whatever the bytes are.
  EXPECT_NE(platform::parquet::decompress(Codec::lzo, bare.data(), bare.size(), out.data(), out.size()), "");
}
