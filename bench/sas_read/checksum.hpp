#pragma once
// The checksum both benchmark readers compute over every value, so that they do the same
// work per value: an order-dependent 64-bit mix, with text hashed eight bytes at a time.
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bench {

struct Checksum {
  std::uint64_t h = 0xcbf29ce484222325ull;

  void add(std::uint64_t v) noexcept { h = (h ^ v) * 0x100000001b3ull; }

  static std::uint64_t text_hash(std::string_view s) noexcept {
    std::uint64_t x = 0xcbf29ce484222325ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      x = (x ^ w) * 0x100000001b3ull;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    return (x ^ tail) * 0x100000001b3ull;
  }
};

}  // namespace bench
