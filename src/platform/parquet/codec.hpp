#pragma once
// Page decompression for the Parquet codecs: snappy, gzip, brotli, LZ4 (Hadoop-framed or raw
// block), LZ4_RAW and zstd. The output size is known from the page header and is checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/parquet/metadata.hpp"

namespace platform::parquet {

// Short name of a codec for messages ("SNAPPY", "ZSTD", ...).
const char* codec_name(Codec codec) noexcept;

// Decompresses `in` into exactly `out_size` bytes at `out`. Returns the error text, empty on success.
std::string decompress(Codec codec, const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                       std::size_t out_size);

}  // namespace platform::parquet
