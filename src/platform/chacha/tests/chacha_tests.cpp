#include "platform/chacha/chacha.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

using platform::chacha::ChaCha;

namespace {

std::array<std::uint8_t, 32> sequential_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

}  // namespace

TEST(ChaChaBlock, TwentyRoundsMatchPublishedVectors) {
  // All-zero key, counter and nonce: the first keystream bytes are 76 b8 e0 ad a0 f1 3d 90.
  ChaCha zero(20, std::array<std::uint8_t, 32>{}, 0);
  EXPECT_EQ(zero.next_u32(), 0xade0b876u);
  EXPECT_EQ(zero.next_u32(), 0x903df1a0u);

  // Block function vector with key 00..1f, block counter 1 and nonce 00000009 0000004a 00000000:
  // in the 64-bit counter layout that is counter 0x09000000'00000001 and stream 0x4a000000.
  ChaCha rfc(20, sequential_key(), 0x4a000000ull, 0x0900000000000001ull);
  const std::uint32_t expected[16] = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  for (std::uint32_t word : expected) EXPECT_EQ(rfc.next_u32(), word);
}

TEST(ChaChaSeed, KeyExpansionIsPcg32OfTheSeed) {
  // Worked by hand from the key-expansion rule for seed 0: x1 = 11634580027462260723.
  const auto key = ChaCha::key_from_seed(0);
  const std::uint64_t x = 11634580027462260723ull;
  const auto xs = static_cast<std::uint32_t>(((x >> 45) ^ (x >> 27)) & 0xffffffffu);
  const auto rot = static_cast<unsigned>(x >> 59);
  const std::uint32_t word = (xs >> rot) | (xs << ((32 - rot) & 31));
  EXPECT_EQ(key[0], static_cast<std::uint8_t>(word));
  EXPECT_EQ(key[3], static_cast<std::uint8_t>(word >> 24));
  // Different seeds give different keys; equal seeds equal keys.
  EXPECT_EQ(ChaCha::key_from_seed(42), ChaCha::key_from_seed(42));
  EXPECT_NE(ChaCha::key_from_seed(42), ChaCha::key_from_seed(43));
}

TEST(ChaChaStream, SixtyFourBitOutputIsLowWordFirstAndRoundsMatter) {
  auto a = ChaCha::from_seed(8, 20260222);
  auto b = ChaCha::from_seed(8, 20260222);
  const std::uint64_t lo = b.next_u32();
  const std::uint64_t hi = b.next_u32();
  EXPECT_EQ(a.next_u64(), lo | (hi << 32));
  auto c8 = ChaCha::from_seed(8, 1);
  auto c12 = ChaCha::from_seed(12, 1);
  EXPECT_NE(c8.next_u64(), c12.next_u64());
  // Crossing a block boundary continues with the next counter value.
  auto d = ChaCha::from_seed(12, 5);
  for (int i = 0; i < 17; ++i) d.next_u32();
  EXPECT_EQ(d.block_counter(), 2u);
}

TEST(ChaChaStream, SeekingReachesTheWordsASequentialDrawWouldGive) {
  auto sequential = ChaCha::from_seed(8, 20260222);
  std::vector<std::uint32_t> words(70);
  for (auto& w : words) w = sequential.next_u32();
  EXPECT_EQ(sequential.word_position(), 70u);
  EXPECT_EQ(ChaCha::from_seed(8, 20260222).word_position(), 0u);
  EXPECT_EQ(ChaCha(8, sequential_key(), 0, 3).word_position(), 48u);
  // Forward and back, inside a block, at block boundaries and at the last word of a block.
  for (std::uint64_t at : {37u, 0u, 16u, 15u, 31u, 48u, 1u, 69u}) {
    auto g = ChaCha::from_seed(8, 20260222);
    for (int i = 0; i < 40; ++i) g.next_u32();
    g.seek_to_word(at);
    EXPECT_EQ(g.word_position(), at);
    for (std::uint64_t w = at; w < words.size(); ++w) ASSERT_EQ(g.next_u32(), words[w]) << at << " " << w;
    EXPECT_EQ(g.word_position(), words.size());
  }
  // 64-bit outputs after a seek pair the same words.
  auto g = ChaCha::from_seed(8, 20260222);
  g.seek_to_word(6);
  EXPECT_EQ(g.next_u64(), words[6] | (std::uint64_t{words[7]} << 32));
}

TEST(ChaChaStream, UniformDrawsStayInRangeAndCoverIt) {
  auto g = ChaCha::from_seed(12, 42);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 7000; ++i) {
    const auto v = g.uniform_below(7);
    ASSERT_LT(v, 7u);
    ++counts[v];
  }
  for (int c : counts) EXPECT_GT(c, 800);
  const std::uint64_t big = (1ull << 40) + 3;
  for (int i = 0; i < 100; ++i) EXPECT_LT(g.uniform_below(big), big);
  EXPECT_EQ(g.uniform_below(1), 0u);
  for (int i = 0; i < 1000; ++i) {
    const double u = g.next_f64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(ChaChaShuffle, IsAPermutationAndDeterministicPerSeed) {
  std::vector<std::size_t> a(1000), b(1000), c(1000);
  std::iota(a.begin(), a.end(), 0);
  b = a;
  c = a;
  auto g1 = ChaCha::from_seed(12, 42);
  auto g2 = ChaCha::from_seed(12, 42);
  auto g3 = ChaCha::from_seed(12, 43);
  g1.shuffle(std::span<std::size_t>(a));
  g2.shuffle(std::span<std::size_t>(b));
  g3.shuffle(std::span<std::size_t>(c));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  auto sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
  // Position 0 of a one-element list never moves and draws nothing.
  std::vector<int> one{7};
  auto g4 = ChaCha::from_seed(12, 1);
  g4.shuffle(std::span<int>(one));
  EXPECT_EQ(g4.block_counter(), 0u);
}
