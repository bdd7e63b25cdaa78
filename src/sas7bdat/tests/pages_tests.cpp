// Page layout and subheader pointers.
#include "sas_builder.hpp"

#include <gtest/gtest.h>

using namespace sas7bdat;
using namespace sas_test;

namespace {

// Parses the header alone, for tests that call the page functions directly.
SasHeader header_for(const File& f) {
  MemorySource src(header_bytes(f));
  return read_sas_header(src).value();
}

// Reads the subheaders of the first page. An override of 0 means the true number of pointers, so a
// count of zero cannot be forced this way. The results outlive the source, so they must hold their
// own bytes.
SasResult<std::vector<MetadataSubheader>> subheaders_of(const File& f, std::uint16_t count_override = 0) {
  Bytes bytes = build(f);
  MemorySource src(bytes);
  SasHeader h = read_sas_header(src).value();
  const Page& p = f.pages[0];
  return read_subheader_pointers(src, h, 0, p.type, count_override ? count_override : p.pointers.size());
}

}  // namespace

// Among these values the low byte makes no difference: 0x0280 is judged like 0x0200 and 0x0180
// like 0x0100.
TEST(Pages, MetadataPageTypes) {
  for (std::uint16_t t : {0x0000, 0x0200, 0x0400, 0x1000, 0x0201, 0x4000, 0x7FFF, 0x0280}) {
    EXPECT_TRUE(is_metadata_page(t)) << std::hex << t;
  }
  for (std::uint16_t t : {0x0100, 0x0300, 0x0800, 0x3100, 0x8000, 0x9000, 0x0180}) {
    EXPECT_FALSE(is_metadata_page(t)) << std::hex << t;
  }
}

TEST(Pages, PointerLayouts) {
  const Layout l64{true, false}, b32{false, true};
  // A 64-bit pointer is 24 bytes: offset and length of 8 bytes each, then the compression code at
  // 16 and the compressed-data flag at 17.
  Bytes p(24, 0);
  put(p, 0, 4000, 8, false);
  put(p, 8, 96, 8, false);
  p[16] = 4;
  p[17] = 1;
  auto ptr = parse_subheader_pointer(p, true, false).value();
  EXPECT_EQ(ptr.offset, 4000u);
  EXPECT_EQ(ptr.length, 96u);
  EXPECT_EQ(ptr.compression, 4);
  EXPECT_TRUE(ptr.compressed_data);
  Bytes q(12, 0);
  put(q, 0, 300, 4, true);
  put(q, 4, 20, 4, true);
  // With 4-byte offset and length the flag moves to 9.
  q[9] = 1;
  ptr = parse_subheader_pointer(q, false, true).value();
  EXPECT_EQ(ptr.offset, 300u);
  EXPECT_EQ(ptr.length, 20u);
  EXPECT_TRUE(ptr.compressed_data);
  // The flag at 17 is the last byte used, so 17 bytes are one too few. For 32-bit pointers 10 are
  // needed.
  EXPECT_EQ(parse_subheader_pointer(Bytes(17, 0), true, false).error().to_string(),
            "corrupted SAS file while processing file header: 64-bit pointer too short");
  EXPECT_EQ(parse_subheader_pointer(Bytes(9, 0), false, false).error().to_string(),
            "corrupted SAS file while processing file header: 32-bit pointer too short");
  File f;
  SasHeader h = header_for(f);
  EXPECT_EQ(parse_subheader_pointer_table(Bytes(24 + 17, 0), 24, h).error().to_string(),
            "corrupted SAS file while processing file header: 64-bit subheader pointer too short");
  // The last entry may lack its 6 trailing padding bytes: 18 of 24 are enough.
  EXPECT_EQ(parse_subheader_pointer_table(Bytes(24 + 18, 0), 24, h).value().size(), 2u);
  (void)l64;
  (void)b32;
}

TEST(Pages, Signatures) {
  const Bytes fc{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
  // In a big-endian 64-bit word the low half is the last four bytes, which end in FC. In
  // little-endian order, or with 4-byte words, the first four bytes are used.
  EXPECT_EQ(read_subheader_signature(fc, true, true), 0xFFFFFFFCu);
  EXPECT_EQ(read_subheader_signature(fc, true, false), 0xFFFFFFFFu);
  EXPECT_EQ(read_subheader_signature(fc, false, true), 0xFFFFFFFFu);
  // Too few bytes for a signature give 0 instead of an error.
  EXPECT_EQ(read_subheader_signature(Bytes{1, 2, 3}, false, false), 0u);
  // The low half is zero here, so the signature comes from the high half.
  EXPECT_EQ(read_subheader_signature(Bytes{0xF7, 0xF7, 0xF7, 0xF7, 0, 0, 0, 0}, true, true), 0xF7F7F7F7u);
}

TEST(Pages, ClampedCountAndSkippedTable) {
  File f;  // 64-bit, page size 4096
  f.pages.push_back(Page{0, 0, {{Bytes(16, 1)}}});
  WarningCapture warnings;
  // The claimed 200 pointers cannot fit: (4096 - 40) / 24 is exactly 169. The count is cut with a
  // warning and reading goes on.
  auto subs = subheaders_of(f, 200);
  ASSERT_TRUE(subs) << subs.error().to_string();
  ASSERT_EQ(warnings.lines().size(), 1u);
  EXPECT_EQ(
      warnings.lines()[0],
      "Clamping subheader count from 200 to 169 to fit page bounds [page_len=4096, header_size=40, pointer_size=24]");
}

TEST(Pages, PageSmallerThanItsHeader) {
  // A 32-byte page cannot hold a 40-byte page header: clamp to 0, then skip.
  File f;
  SasHeader h = header_for(f);
  // Changed after the header was parsed, since a size this small would not be a normal header
  // value.
  h.page_size = 32;
  Bytes bytes = build(f);
  MemorySource src(bytes);
  WarningCapture warnings;
  auto subs = read_subheader_pointers(src, h, 0, 0x0000, 3);
  ASSERT_TRUE(subs);
  EXPECT_TRUE(subs->empty());
  // The first warning is the clamp to 0 and the second the skipped page. The call still succeeds
  // with an empty list.
  ASSERT_EQ(warnings.lines().size(), 2u);
  EXPECT_EQ(warnings.lines()[1],
            "Skipping metadata page 0 (type=0x0000): subheader pointer table exceeds page bounds "
            "[page_size=32, page_header_size=40, pointer_size=24, subheaders=0]");
}

TEST(Pages, PointersThatAreSkippedOrFail) {
  File f;
  Pointer good{Bytes(16, 0xAB)};
  // The length is tested before the bounds, otherwise this offset would be an error.
  Pointer empty{Bytes{}, 0, false, 1u << 30, 0};        // length 0, offset out of range
  Pointer compressed{Bytes{}, 4, false, 1u << 30, 50};  // not a plain subheader
  // 4090 + 7 is 4097 on a 4096-byte page. The flag makes it skipped; the same range without the
  // flag is an error in the next file.
  Pointer outside_flagged{Bytes{}, 0, true, 4090, 7};   // one past the end, compressed data
  Pointer small{Bytes(7, 0x11)};                        // shorter than a word
  f.pages.push_back(Page{0, 0, {good, empty, compressed, outside_flagged, small}});
  auto subs = subheaders_of(f);
  ASSERT_TRUE(subs) << subs.error().to_string();
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].bytes, Bytes(16, 0xAB));

  File g;
  g.pages.push_back(Page{0, 0, {good, Pointer{Bytes{}, 0, false, 4090, 7}}});
  EXPECT_EQ(subheaders_of(g).error().to_string(),
            "corrupted SAS file while processing file header: subheader pointer exceeds page bounds "
            "(offset=4090, length=7, page_len=4096, compressed_data=false)");
  File h;
  // 16 + 18446744073709551607 wraps around to 7, which would pass a plain comparison with the page
  // length, so the overflow has to be detected separately.
  h.pages.push_back(Page{0, 0, {Pointer{Bytes{}, 0, false, 16, UINT64_MAX - 8}}});
  EXPECT_EQ(subheaders_of(h).error().to_string(),
            "corrupted SAS file while processing file header: subheader pointer exceeds page bounds "
            "(offset=16, length=18446744073709551607, page_len=4096, overflow)");
}

// A subheader must fill at least one word, 8 bytes in a 64-bit file and 4 in a 32-bit one. Seven
// bytes lie between the two.
TEST(Pages, SevenByteSubheaderKeptOnlyIn32BitFiles) {
  for (bool is64 : {true, false}) {
    File f;
    f.layout.is64 = is64;
    f.pages.push_back(Page{0, 0, {{Bytes{0xFD, 0xFF, 0xFF, 0xFF, 1, 2, 3}}}});
    auto subs = subheaders_of(f).value();
    EXPECT_EQ(subs.size(), is64 ? 0u : 1u);
    if (!is64) {
      // Taken from the first four bytes in little-endian order: FD FF FF FF.
      EXPECT_EQ(subs[0].signature, 0xFFFFFFFDu);
    }
  }
}

TEST(Pages, LargePagesReadSubheadersOneByOne) {
  // Page size above 32768 with little plain data: each subheader is read by itself, and a
  // subheader running past the end of the file is an I/O error.
  File f;
  f.page_size = 65536;
  f.pages.push_back(Page{0, 0, {{Bytes(100, 0x5A)}}});
  auto subs = subheaders_of(f);
  ASSERT_TRUE(subs);
  ASSERT_EQ(subs->size(), 1u);
  EXPECT_EQ((*subs)[0].bytes, Bytes(100, 0x5A));
  Bytes bytes = build(f);
  // Cuts the end of the page while the file header stays whole, so the error comes from reading
  // the subheader.
  bytes.resize(bytes.size() - 50);
  MemorySource src(bytes);
  SasHeader h = read_sas_header(src).value();
  EXPECT_EQ(read_subheader_pointers(src, h, 0, 0, 1).error().to_string(), "failed to fill whole buffer");
}
