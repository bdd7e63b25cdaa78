/*
 * Checks the RLE and RDC decompressors on small hand-made inputs, comparing either the output
 * bytes or the exact error message. The table tests run through one helper, which hands the
 * decompressor a buffer that is already in use. The last two tests call the appending variants
 * directly, to check how much they allocate and what they leave in the buffer after a failure.
 */
#include "sas7bdat/parser/rows/compression.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace sas7bdat;

namespace {

struct Case {
  std::vector<std::uint8_t> in;
  std::size_t n;
  std::string out;      // expected bytes on success
  const char* failure;  // expected message, nullptr for success
};

// A null return from fn means success. For an expected failure only the message is compared, not
// what is left in the buffer.
void check(const char* (*fn)(std::span<const std::uint8_t>, std::size_t, std::vector<std::uint8_t>&), const Case& c) {
  // The stray bytes make a decompressor that appends instead of replacing the contents fail the
  // comparison.
  std::vector<std::uint8_t> buffer{9, 9, 9};
  const char* failure = fn(c.in, c.n, buffer);
  if (c.failure) {
    ASSERT_NE(failure, nullptr);
    EXPECT_STREQ(failure, c.failure);
    return;
  }
  ASSERT_EQ(failure, nullptr) << failure;
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), c.out);
}

}  // namespace

TEST(Rle, Commands) {
  // The high half of a command byte picks the operation and the low half enters its length: 0xC5
  // 0x41 repeats 'A' 5 + 3 = 8 times, 0x83 copies 3 + 1 = 4 bytes. With 0x84 and length 4 both the
  // input and the output are too short; the expected message shows that the output limit is
  // checked first.
  const Case cases[] = {
      {{0xC5, 0x41}, 8, "AAAAAAAA", nullptr},
      {{0x83, 0x61, 0x62, 0x63, 0x64}, 4, "abcd", nullptr},
      {{0xF0}, 2, std::string(2, '\0'), nullptr},
      {{0xF0}, 3, "", "RLE output length mismatch"},
      {{0x30, 0xF1}, 3, std::string(3, '\0'), nullptr},
      {{0x40, 0x05}, 30, "", "RLE command exceeds input length"},
      {{0x84, 0x61, 0x62}, 5, "", "RLE copy exceeds input length"},
      {{0x84, 0x61, 0x62}, 4, "", "RLE copy exceeds output length"},
      {{0x60, 0x00}, 17, std::string(17, ' '), nullptr},
      {{0x50, 0x00}, 17, std::string(17, '@'), nullptr},
      {{0x70, 0x01}, 18, std::string(18, '\0'), nullptr},
      {{0x40, 0x00, 0x7A}, 18, std::string(18, 'z'), nullptr},
      {{0xD0}, 2, "@@", nullptr},
      {{0xE1}, 3, "   ", nullptr},
      {{0xE1}, 2, "", "RLE insert exceeds output length"},
      {{0x20}, 96, "", "RLE copy exceeds input length"},
      {{}, 0, "", nullptr},
      {{}, 1, "", "RLE output length mismatch"},
  };
  for (const auto& c : cases) check(rle_decompress, c);
}

TEST(Rle, LongCopies) {
  // Command 0: 256*l + b1 + 64 bytes; command 1 adds 4160.
  std::vector<std::uint8_t> in{0x00, 0x01};
  // Here l = 0 and b1 = 1, so the length is 0 + 1 + 64 = 65.
  std::string expect(65, 'x');
  in.insert(in.end(), expect.begin(), expect.end());
  check(rle_decompress, {in, 65, expect, nullptr});
  std::vector<std::uint8_t> big{0x10, 0x00};
  std::string body(4160, 'y');
  big.insert(big.end(), body.begin(), body.end());
  check(rle_decompress, {big, 4160, body, nullptr});
}

TEST(Rdc, Groups) {
  // The first two bytes are control bits, read from the top: 0 copies a byte, 1 starts a command.
  // 0x10 0x00 thus takes 'A', 'B', 'C', then 0x30 0x00 copies three bytes from three back. After a
  // single literal the same command would reach before the start of the output.
  const Case cases[] = {
      {{0x00, 0x00, 0x41, 0x42, 0x43}, 3, "ABC", nullptr},
      {{0x80, 0x00, 0x00, 0x5A}, 3, "ZZZ", nullptr},
      {{0x10, 0x00, 0x41, 0x42, 0x43, 0x30, 0x00}, 6, "ABCABC", nullptr},
      {{0x40, 0x00, 0x41, 0x30, 0x00}, 6, "", "RDC copy invalid"},
      {{0x80, 0x00, 0x00}, 3, "", "RDC marker exceeds input"},
      {{0x80, 0x00, 0x10, 0x00}, 19, "", "RDC insert length exceeds input"},
      {{0x80, 0x00, 0x10, 0x00, 0x61}, 19, std::string(19, 'a'), nullptr},
      {{0x40, 0x00, 0x41, 0x20, 0x00}, 19, "", "RDC copy length exceeds input"},
      {{0x80, 0x00, 0x00, 0x5A}, 2, "", "RDC insert exceeds output length"},
      {{0x00, 0x00, 0x41, 0x42}, 1, "", "RDC output overflow"},
      {{0x00, 0x00, 0x41}, 2, "", "RDC output length mismatch"},
      {{}, 0, "", nullptr},
      {{}, 1, "", "RDC output length mismatch"},
  };
  for (const auto& c : cases) check(rdc_decompress, c);
  // A single byte after a full group is too short for a control word and is ignored.
  std::vector<std::uint8_t> in{0x00, 0x00};
  // The zero control word covers exactly 16 literals, which leaves 0x07 over.
  in.insert(in.end(), 16, 'a');
  in.push_back(0x07);
  check(rdc_decompress, {in, 16, std::string(16, 'a'), nullptr});
}

TEST(Decompression, ImpossibleRowLengthAllocatesOnlyWhatTheInputCanMake) {
  // A damaged row length of 4 GB: the output never grows past what two bytes can expand to.
  RowBuffer out;
  EXPECT_STREQ(rle_decompress_append(std::vector<std::uint8_t>{0x60, 0x00}, 0xFFFFFFFFu, out),
               "RLE output length mismatch");
  EXPECT_TRUE(out.empty());
  EXPECT_LT(out.capacity(), 1u << 20);
  EXPECT_STREQ(rdc_decompress_append(std::vector<std::uint8_t>{0x80, 0x00, 0x00, 0x5A}, 0xFFFFFFFFu, out),
               "RDC output length mismatch");
  EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(Decompression, AppendKeepsEarlierRowsAndRestoresOnFailure) {
  RowBuffer out{'r', '1'};
  EXPECT_EQ(rle_decompress_append(std::vector<std::uint8_t>{0xC0, 0x41}, 3, out), nullptr);
  EXPECT_EQ(std::string(out.begin(), out.end()), "r1AAA");
  // The run makes 3 bytes where 4 are wanted, so the call must drop them and keep the five already
  // there.
  EXPECT_NE(rle_decompress_append(std::vector<std::uint8_t>{0xC0, 0x41}, 4, out), nullptr);
  EXPECT_EQ(std::string(out.begin(), out.end()), "r1AAA");
}
