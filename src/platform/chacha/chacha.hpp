#pragma once
// Seeded ChaCha stream generator (D. J. Bernstein's ChaCha block function) with a
// configurable round count: ChaCha12 for cross-validation folds and matching, ChaCha8
// for the Bayesian chain. Equal seeds give the same stream on every machine.
//
// State layout: the four constant words, a 256-bit key, a 64-bit block counter (words 12
// and 13, low word first) and a 64-bit stream number (words 14 and 15). Output words are
// the block's sixteen words in order; a 64-bit output is two consecutive words, the first
// one low.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace platform::chacha {

class ChaCha {
 public:
  // rounds: 8, 12 or 20 (any even number works). key: 32 bytes, little-endian words.
  ChaCha(unsigned rounds, const std::array<std::uint8_t, 32>& key, std::uint64_t stream = 0,
         std::uint64_t first_block = 0) noexcept;

  // Key expansion from a 64-bit seed: eight 32-bit words, each the output of one step of
  // the PCG32 (XSH RR) generator whose state starts at the seed.
  static ChaCha from_seed(unsigned rounds, std::uint64_t seed) noexcept;
  static std::array<std::uint8_t, 32> key_from_seed(std::uint64_t seed) noexcept;

  std::uint32_t next_u32() noexcept;
  std::uint64_t next_u64() noexcept;

  // Uniform double in [0, 1): the top 53 bits of next_u64() times 2^-53.
  double next_f64() noexcept;

  // Uniform integer in [0, n); n must be above 0. Unbiased (widening multiply with
  // rejection); draws one 32-bit word per try when n fits in 32 bits, else one 64-bit
  // output per try.
  std::uint64_t uniform_below(std::uint64_t n) noexcept;

  // One forward Fisher-Yates pass: position i swaps with a uniform position in [0, i].
  template <class T>
  void shuffle(std::span<T> values) noexcept {
    for (std::size_t i = 1; i < values.size(); ++i) {
      const auto j = static_cast<std::size_t>(uniform_below(static_cast<std::uint64_t>(i) + 1));
      using std::swap;
      swap(values[i], values[j]);
    }
  }

  std::uint64_t block_counter() const noexcept { return counter_; }

  // The number of 32-bit words drawn so far, counted from word 0 of block 0. The block
  // function depends only on the counter, so any position is reached without drawing the
  // words before it: a copy moved to a later position draws what this generator would
  // draw there, which lets work that uses known stretches of the stream run in parallel.
  std::uint64_t word_position() const noexcept { return counter_ * 16 + index_ - 16; }
  void seek_to_word(std::uint64_t word) noexcept;

 private:
  void refill() noexcept;

  unsigned rounds_;
  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::uint64_t stream_ = 0;
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
};

inline ChaCha chacha8_from_seed(std::uint64_t seed) noexcept { return ChaCha::from_seed(8, seed); }
inline ChaCha chacha12_from_seed(std::uint64_t seed) noexcept { return ChaCha::from_seed(12, seed); }

}  // namespace platform::chacha
