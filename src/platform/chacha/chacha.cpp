/*
 * Generates a reproducible stream of random words from a key, a stream number and a block counter.
 * refill() computes sixteen words at a time, next_u32() hands them out, and every other draw is
 * built on it, so mixing draw types still consumes a single sequence. `counter_` names the block
 * to compute next, and `index_` is the next unread word, with 16 meaning that the block is used
 * up.
 */
#include "platform/chacha/chacha.hpp"

#include <bit>

namespace platform::chacha {
namespace {

constexpr std::array<std::uint32_t, 4> kConstants = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaCha::ChaCha(unsigned rounds, const std::array<std::uint8_t, 32>& key, std::uint64_t stream,
               std::uint64_t first_block) noexcept
    : rounds_(rounds), counter_(first_block), stream_(stream) {
  for (std::size_t w = 0; w < 8; ++w) {
    key_[w] = static_cast<std::uint32_t>(key[4 * w]) | (static_cast<std::uint32_t>(key[4 * w + 1]) << 8) |
              (static_cast<std::uint32_t>(key[4 * w + 2]) << 16) | (static_cast<std::uint32_t>(key[4 * w + 3]) << 24);
  }
}

std::array<std::uint8_t, 32> ChaCha::key_from_seed(std::uint64_t seed) noexcept {
  constexpr std::uint64_t kMul = 6364136223846793005ull;
  constexpr std::uint64_t kInc = 11634580027462260723ull;
  std::array<std::uint8_t, 32> key{};
  std::uint64_t x = seed;
  for (std::size_t w = 0; w < 8; ++w) {
    // The state advances before each output, so even seed 0 yields a nonzero first state. The top
    // five bits then choose the rotation, from 0 to 31.
    x = x * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((x >> 45) ^ (x >> 27)) & 0xffffffffu);
    const auto word = std::rotr(xorshifted, static_cast<int>(x >> 59));
    for (std::size_t b = 0; b < 4; ++b) key[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return key;
}

ChaCha ChaCha::from_seed(unsigned rounds, std::uint64_t seed) noexcept {
  return ChaCha(rounds, key_from_seed(seed), 0);
}

void ChaCha::refill() noexcept {
  std::array<std::uint32_t, 16> input{};
  for (std::size_t i = 0; i < 4; ++i) input[i] = kConstants[i];
  for (std::size_t i = 0; i < 8; ++i) input[4 + i] = key_[i];
  input[12] = static_cast<std::uint32_t>(counter_);
  input[13] = static_cast<std::uint32_t>(counter_ >> 32);
  input[14] = static_cast<std::uint32_t>(stream_);
  input[15] = static_cast<std::uint32_t>(stream_ >> 32);
  std::array<std::uint32_t, 16> x = input;
  // Each pass does two rounds, first the columns and then the diagonals of the 4x4 state, which is
  // why the count should be even.
  for (unsigned r = 0; r < rounds_; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Adding the input back keeps the rounds from simply being run in reverse to recover the key.
  for (std::size_t i = 0; i < 16; ++i) block_[i] = x[i] + input[i];
  ++counter_;
  index_ = 0;
}

void ChaCha::seek_to_word(std::uint64_t word) noexcept {
  counter_ = word / 16;
  index_ = 16;
  // A position inside a block needs that block computed now. Word 37 sets the counter to 2,
  // refill() raises it to 3, and index 5 makes word_position() 3 * 16 + 5 - 16 = 37.
  if (word % 16 != 0) {
    refill();
    index_ = static_cast<std::size_t>(word % 16);
  }
}

std::uint32_t ChaCha::next_u32() noexcept {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaCha::next_u64() noexcept {
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

// 53 bits fit a double exactly, so nothing rounds up to 1.0.
double ChaCha::next_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

std::uint64_t ChaCha::uniform_below(std::uint64_t n) noexcept {
  if (n <= 0xffffffffull) {
    const auto bound = static_cast<std::uint32_t>(n);
    // This is 2^32 mod n, the number of low halves to reject so that each result is equally
    // likely. For n = 7 it is 4, so low halves 0 to 3 are redrawn.
    const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
    for (;;) {
      const std::uint64_t m = static_cast<std::uint64_t>(next_u32()) * bound;
      if (static_cast<std::uint32_t>(m) >= threshold) return m >> 32;
    }
  }
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace platform::chacha
