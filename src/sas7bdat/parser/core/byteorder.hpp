/*
 * Turns raw file bytes into integers and doubles: one template copies the bytes out and reverses
 * them when the file's order differs from the machine's, and the named functions fix the type.
 */
#pragma once
// Loads of multi-byte numbers in a file's byte order. Single bytes are never swapped.
#include <bit>
#include <cstdint>
#include <cstring>

namespace sas7bdat::byteorder {

template <class T>
inline T load(const std::uint8_t* p, bool big_endian) noexcept {
  T v;
  std::memcpy(&v, p, sizeof(T));
  if constexpr (sizeof(T) > 1) {
    // On a little-endian machine, bytes 01 02 read as big-endian load as 0x0201 and become 0x0102.
    if (big_endian != (std::endian::native == std::endian::big)) v = std::byteswap(v);
  }
  return v;
}

inline std::uint16_t u16(const std::uint8_t* p, bool big_endian) noexcept { return load<std::uint16_t>(p, big_endian); }
inline std::uint32_t u32(const std::uint8_t* p, bool big_endian) noexcept { return load<std::uint32_t>(p, big_endian); }
inline std::uint64_t u64(const std::uint8_t* p, bool big_endian) noexcept { return load<std::uint64_t>(p, big_endian); }
inline double f64(const std::uint8_t* p, bool big_endian) noexcept { return std::bit_cast<double>(u64(p, big_endian)); }

}  // namespace sas7bdat::byteorder
