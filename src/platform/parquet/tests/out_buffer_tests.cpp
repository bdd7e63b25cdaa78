#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/parquet/out_buffer.hpp"

using platform::parquet::OutBuffer;
using platform::parquet::OutputArena;

TEST(OutBuffer, RegionsOutliveTheArenaAndKeepTheirBytes) {
  platform::columnar::Buffer a;
  platform::columnar::Buffer b;
  {
    OutputArena arena(std::size_t{8} << 20);
    OutBuffer x;
    x.start(&arena, 16);
    x.push<std::int32_t>(7);
    x.push<std::int32_t>(8);
    a = x.release();
    OutBuffer y;
    y.start(&arena, 1 << 20);
    y.append("hello", 5);
    b = y.release();
  }
  ASSERT_EQ(a.size(), 8u);
  EXPECT_EQ(a.load<std::int32_t>(1), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), b.size()), "hello");
#if !defined(__SANITIZE_ADDRESS__)  // there every region is a plain allocation of its own
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
#endif
}

TEST(OutBuffer, UnusedTailOfTheLatestRegionIsReused) {
  OutputArena arena(std::size_t{8} << 20);
  OutBuffer x;
  x.start(&arena, 1 << 16);
  x.append("abc", 3);
  const auto first = x.release();
  OutBuffer y;
  y.start(&arena, 64);
  y.append("z", 1);
  const auto second = y.release();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(second.data(), first.data() + 64);  // right after the 3 bytes kept, aligned
#endif
  EXPECT_EQ(first.data()[2], 'c');
  EXPECT_EQ(second.data()[0], 'z');
}

TEST(OutBuffer, OutgrowingItsRegionMovesToTheHeap) {
  OutputArena arena(std::size_t{8} << 20);
  OutBuffer x;
  x.start(&arena, 8);
  for (std::int64_t i = 0; i < 1000; ++i) x.push<std::int64_t>(i);
  const auto buf = x.release();
  ASSERT_EQ(buf.size(), 8000u);
  for (std::int64_t i = 0; i < 1000; ++i) ASSERT_EQ(buf.load<std::int64_t>(static_cast<std::size_t>(i)), i);
  // Without an arena (and never started) it is a heap buffer from the start.
  OutBuffer heap;
  heap.push<std::uint8_t>(1);
  EXPECT_EQ(heap.release().size(), 1u);
}

TEST(OutBuffer, ASlabWhoseArraysAreGoneServesTheNextSlab) {
  OutputArena arena(std::size_t{8} << 20);
  std::vector<std::uint8_t> bytes(std::size_t{2} << 20);  // four of these fill a slab
  const auto fill = [&](std::uint8_t byte) {
    std::fill(bytes.begin(), bytes.end(), byte);
    OutBuffer x;
    x.start(&arena, bytes.size());
    x.append(bytes.data(), bytes.size());
    return x.release();
  };
  [[maybe_unused]] const std::uint8_t* first_slab = nullptr;
  {
    const auto a = fill(1);
    const auto b = fill(2);
    const auto c = fill(3);
    const auto d = fill(4);
    first_slab = a.data();
  }                        // every array of the first slab dropped
  const auto e = fill(5);  // the first slab is full: the next slab is the first one again
  std::vector<platform::columnar::Buffer> live;
  for (std::uint8_t k = 6; k <= 9; ++k) live.push_back(fill(k));  // fills it, then a fresh slab
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(e.data(), first_slab);
  EXPECT_EQ(live[0].data(), first_slab + bytes.size());
  EXPECT_TRUE(live[3].data() < first_slab || live[3].data() >= first_slab + (std::size_t{8} << 20));
#endif
  // Every array keeps its own bytes whatever slab it came from.
  EXPECT_EQ(e.data()[0], 5);
  EXPECT_EQ(e.data()[bytes.size() - 1], 5);
  for (std::size_t k = 0; k < live.size(); ++k) {
    ASSERT_EQ(live[k].size(), bytes.size());
    EXPECT_EQ(live[k].data()[0], 6 + k);
    EXPECT_EQ(live[k].data()[bytes.size() - 1], 6 + k);
  }
}
