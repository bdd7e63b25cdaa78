#pragma once
// The checksum both benchmark readers compute over every value, so that they do the same
// work per value: an order-dependent 64-bit mix, with text hashed eight bytes at a time.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bench {

struct Checksum {
  std::uint64_t h = 0xcbf29ce484222325ull;

  static std::uint64_t step(std::uint64_t h, std::uint64_t v) noexcept { return (h ^ v) * 0x100000001b3ull; }
  void add(std::uint64_t v) noexcept { h = step(h, v); }

  // The n < 8 bytes at p as the low bytes of a little-endian word, the rest zero: the same as
  // copying them into a zeroed word, in loads that stay in registers (two overlapping ones).
  static std::uint64_t tail_word(const char* p, std::size_t n) noexcept {
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      return std::uint64_t{lo} | (std::uint64_t{hi} << (8 * (n - 4)));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])}; };
    return byte(0) | (byte(n / 2) << (8 * (n / 2))) | (byte(n - 1) << (8 * (n - 1)));
  }

  static std::uint64_t text_hash(std::string_view s) noexcept {
    std::uint64_t x = 0xcbf29ce484222325ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      x = (x ^ w) * 0x100000001b3ull;
    }
    return (x ^ tail_word(s.data() + i, s.size() - i)) * 0x100000001b3ull;
  }
};

}  // namespace bench
