#pragma once
// Row decompression: the run-length method ("SASYZCRL") and the binary RDC method
// ("SASYZCR2"). Each call rebuilds one row of a known length.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

namespace sas7bdat {

// Both return nullptr on success, or a fixed failure message ("RLE output length mismatch",
// ...). The buffer is cleared and then holds exactly n bytes on success; its content after a
// failure is unspecified.
const char* rle_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer);
const char* rdc_decompress(std::span<const std::uint8_t> in, std::size_t n, std::vector<std::uint8_t>& buffer);

// Bytes whose growth leaves new elements uninitialised: the decompressors write every byte.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RowBuffer = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

// The same, appending the n bytes to out (which the row reader uses as one buffer for all
// rows of a page). On failure out is restored to its size at the call. Memory grows only
// with what the input can really expand to, so a damaged row length allocates nothing large.
const char* rle_decompress_append(std::span<const std::uint8_t> in, std::size_t n, RowBuffer& out);
const char* rdc_decompress_append(std::span<const std::uint8_t> in, std::size_t n, RowBuffer& out);

}  // namespace sas7bdat
