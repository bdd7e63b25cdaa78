#pragma once
// Row decompression: the run-length method ("SASYZCRL") and the binary RDC method
// ("SASYZCR2"). Each call rebuilds one row of a known length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sas7bdat {

// Both return nullptr on success, or a fixed failure message ("RLE output length mismatch",
// ...). The buffer is cleared and then holds exactly n bytes on success; its content after a
// failure is unspecified.
const char* rle_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer);
const char* rdc_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer);

// The same, appending the n bytes to out (which the row reader uses as one buffer for all
// rows of a page). On failure out is restored to its size at the call. Memory grows only
// with what the input can really expand to, so a damaged row length allocates nothing large.
const char* rle_decompress_append(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& out);
const char* rdc_decompress_append(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& out);

}  // namespace sas7bdat
