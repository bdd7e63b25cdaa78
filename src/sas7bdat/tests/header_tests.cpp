// File header: offsets by width and padding, the checks with their texts, the size and
// page-count rules, release and header texts, character sets and timestamps.
#include "sas_builder.hpp"

#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sas7bdat;
using namespace sas_test;

namespace {

// The source ends with this call, so a test that checks the read position afterwards has to create
// its own.
SasResult<SasHeader> read(const Bytes& b) {
  MemorySource src(b);
  return read_sas_header(src);
}

// Smallest valid file for the chosen width and byte order; tests then change single fields or
// bytes.
File one_page_file(bool is64, bool big_endian = false) {
  File f;
  f.layout = {is64, big_endian};
  f.pages.push_back(Page{});
  return f;
}

// Lets success and failure be compared as strings. "<ok>" tells that the header was accepted, not
// which values were read.
std::string error_text(const SasResult<SasHeader>& r) { return r ? std::string("<ok>") : r.error().to_string(); }

}  // namespace

TEST(Header, FieldsOf64BitPaddedLittleEndianFile) {
  File f = one_page_file(true);
  f.page_size = 8192;
  f.header_size = 65536;
  // Character set code 62, checked below as WINDOWS-1252.
  f.charset = 62;
  Bytes b = header_bytes(f);
  // Header size at 200, page size at 204, page count at 208..215, release at 224..231.
  put(b, 208, 7, 8, false);
  // Created here and not through read, because the position after reading is checked too.
  MemorySource src(b);
  auto h = read_sas_header(src);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_TRUE(h->is_64bit);
  EXPECT_FALSE(h->big_endian);
  // The padding moves the page count from 204 to 208. The count is also 4 bytes wider than in a
  // 32-bit file, so the release lands 8 bytes later, at 224 instead of 216.
  EXPECT_EQ(h->alignment_padding, 4u);
  EXPECT_EQ(h->word_size, 8u);
  EXPECT_EQ(h->page_header_size, 40u);
  EXPECT_EQ(h->pointer_size, 24u);
  EXPECT_EQ(h->header_size, 65536u);
  EXPECT_EQ(h->page_size, 8192u);
  EXPECT_EQ(h->page_count, 7u);
  // The stored minor version 0401 is read as a number, so its leading zero is gone.
  EXPECT_EQ(h->release, (SasRelease{9, 401, 5}));
  EXPECT_EQ(h->charset_name, "WINDOWS-1252");
  EXPECT_EQ(h->dataset_name, "TEST");
  // Reading leaves the source at the end of the header, where the first page begins.
  EXPECT_EQ(src.position(), 65536u);
  // The header holds no column or row information, so these keep their defaults until the metadata
  // pass.
  EXPECT_TRUE(h->columns.empty());
  EXPECT_EQ(h->row_count, 0u);
  EXPECT_EQ(h->compression, SasCompression::None);
}

TEST(Header, FieldsOf32BitBigEndianFileWithoutPadding) {
  File f = one_page_file(false, true);
  Bytes b = header_bytes(f);
  // The buffer is edited in the file's own byte order; with the other order this would test the
  // reversed reading instead.
  put(b, 204, 3, 4, true);  // page count at 204..207
  auto h = read(b);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_FALSE(h->is_64bit);
  EXPECT_TRUE(h->big_endian);
  EXPECT_EQ(h->alignment_padding, 0u);
  EXPECT_EQ(h->page_count, 3u);
  EXPECT_EQ(h->page_header_size, 24u);
  EXPECT_EQ(h->pointer_size, 12u);
  EXPECT_EQ(h->release, (SasRelease{9, 401, 5}));  // release at 216..223
}

// Damages one field at a time in an otherwise valid file and compares the whole error text. The
// offsets fit a padded 64-bit file.
TEST(Header, ChecksAndTheirTexts) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(Bytes&);
    std::string text;
  };
  // Sizes and counts may be accepted in reversed byte order, so a case that must fail needs a
  // value that is out of range both ways. Page count bytes 00 00 00 00 02 00 00 00 have a low half
  // of 0 and read 33554432 in reverse, which is rejected, while PageCountRule shows 16777216 being
  // accepted.
  const Case cases[] = {
      {"magic byte 15 may be 0x63", [](Bytes& b) { b[15] = 0x63; }, "<ok>"},
      {"other magic byte 15", [](Bytes& b) { b[15] = 0x61; },
       "corrupted SAS file while processing file header: unrecognized SAS magic number"},
      {"magic elsewhere", [](Bytes& b) { b[0] = 1; },
       "corrupted SAS file while processing file header: unrecognized SAS magic number"},
      {"endian flag 2", [](Bytes& b) { b[37] = 2; },
       "corrupted SAS file while processing file header: unsupported endian flag in header"},
      {"header size 65536 stored 00 00 01 00", [](Bytes& b) { put(b, 200, 0x00010000, 4, false); }, "<ok>"},
      {"header size 1023 both ways", [](Bytes& b) { put(b, 200, 1023, 4, false); },
       "corrupted SAS file while processing file header: header size outside expected range"},
      {"page size reversed", [](Bytes& b) { put(b, 204, 4096, 4, true); }, "<ok>"},
      {"page size out of range both ways", [](Bytes& b) { put(b, 204, 0x7F00007F, 4, false); },
       "corrupted SAS file while processing file header: page size outside expected range"},
      {"page count low 32 bits", [](Bytes& b) { put(b, 208, (5ull << 32) | 7, 8, false); }, "<ok>"},
      {"page count 0", [](Bytes& b) { put(b, 208, 0, 8, false); }, "<ok>"},
      {"page count 00 00 00 00 02 00 00 00", [](Bytes& b) { put(b, 208, 2ull << 32, 8, false); },
       "corrupted SAS file while processing file header: page count outside expected range"},
      {"release without revision number", [](Bytes& b) { put_text(b, 224, "9.0401M "); },
       "corrupted SAS file while processing file header: release string missing revision number"},
      {"revision tag X", [](Bytes& b) { put_text(b, 224, "9.0401X5"); },
       "corrupted SAS file while processing file header: unexpected revision tag 'X'"},
      {"major marker A", [](Bytes& b) { put_text(b, 224, "A.0401M5"); },
       "corrupted SAS file while processing file header: unsupported major version marker 'A'"},
      {"three-digit minor", [](Bytes& b) { put_text(b, 224, "9.401M5 "); },
       "corrupted SAS file while processing file header: release string missing 4-digit minor version"},
      {"no separator", [](Bytes& b) { put_text(b, 224, "90401M5 "); },
       "corrupted SAS file while processing file header: release string missing '.' separator"},
      {"revision not numeric", [](Bytes& b) { put_text(b, 224, "9.0401MZ"); },
       "corrupted SAS file while processing file header: release revision is not numeric"},
      {"release all spaces", [](Bytes& b) { put_text(b, 224, "        "); },
       "corrupted SAS file while processing file header: missing release string"},
      {"release all zero bytes", [](Bytes& b) { put(b, 224, 0, 8, false); },
       "corrupted SAS file while processing file header: missing release string"},
      {"character set code 74", [](Bytes& b) { b[70] = 74; }, "unsupported SAS feature: character set code 74"},
      {"short file", [](Bytes& b) { b.resize(300); }, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // A fresh header for every case keeps one edit from leaking into the next.
    Bytes b = header_bytes(one_page_file(true));
    c.edit(b);
    EXPECT_EQ(error_text(read(b)), c.text) << c.what;
  }
}

// The low 32 bits win when they are not zero, whatever the high half holds. With a low half of
// zero the eight bytes are read in reverse: 00 00 00 00 01 00 00 00 becomes 0x01000000, or
// 16777216.
TEST(Header, PageCountRule) {
  struct Case {
    Bytes stored;  // eight bytes at 208 of a little-endian 64-bit file
    std::uint64_t count;
  };
  const Case cases[] = {
      {{7, 0, 0, 0, 5, 0, 0, 0}, 7},         // low 32 bits
      {{0, 0, 0, 0, 0, 0, 0, 7}, 7},         // reversed
      {{0, 0, 0, 0, 1, 0, 0, 0}, 16777216},  // low 0, reversed 2^24
      {{0, 0, 0, 1, 0, 0, 0, 0}, 16777216},  // 2^24 as stored
  };
  for (const auto& c : cases) {
    Bytes b = header_bytes(one_page_file(true));
    std::copy(c.stored.begin(), c.stored.end(), b.begin() + 208);
    auto h = read(b);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->page_count, c.count);
  }
  // A 32-bit file has no padding, so the header size sits at 196 and the page count at 204.
  Bytes b = header_bytes(one_page_file(false));
  put(b, 196, 0x00000001, 4, true);   // 16777216 little-endian: 00 00 00 01
  // Stored as 00 00 00 07. Read in file order that is 117440512, so the reversed value 7 is taken.
  put(b, 204, 0x07000000, 4, false);  // reversed 7 in a 32-bit file
  auto h = read(b);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->header_size, 16777216u);
  EXPECT_EQ(h->page_count, 7u);
}

// Checks the parser without a file around it. In the last case the literal is split because a 1
// directly after \xB8 would be read as part of the hex escape.
TEST(Header, ReleaseParsing) {
  EXPECT_EQ(parse_release("9.0401M5").value(), (SasRelease{9, 401, 5}));
  // V as major marker counts as version 9, and J is accepted as a revision tag like M.
  EXPECT_EQ(parse_release("V.0300J2").value(), (SasRelease{9, 300, 2}));
  // Leading blanks are skipped and text after the revision number is ignored.
  EXPECT_EQ(parse_release(" 8.0000M0 trailing ").value(), (SasRelease{8, 0, 0}));
  EXPECT_EQ(parse_release("").error().to_string(),
            "corrupted SAS file while processing file header: empty release string");
  // The four minor digits are complete here, so the error names the tag and not the version.
  EXPECT_EQ(parse_release("9.0401").error().to_string(),
            "corrupted SAS file while processing file header: release string missing revision tag");
  // Four characters but not four ASCII bytes.
  EXPECT_EQ(parse_release("9.04\xC3\xB8"
                          "1M5")
                .error()
                .to_string(),
            "corrupted SAS file while processing file header: release string missing 4-digit minor version");
}

TEST(Header, HeaderText) {
  Bytes demo(32, 0);
  put_text(demo, 0, "DEMO");
  EXPECT_EQ(read_header_text(demo), "DEMO");
  // A blank field gives no value at all, which differs from an empty string.
  EXPECT_EQ(read_header_text(Bytes(32, ' ')), std::nullopt);
  Bytes spaced(8, 0);
  // Tabs, blanks and the zero bytes that fill the field are trimmed at the ends, and the byte that
  // is not valid UTF-8 becomes U+FFFD.
  put_text(spaced, 0, "\t a\xFF ");
  EXPECT_EQ(read_header_text(spaced), "a\xEF\xBF\xBD");
}

// Checks the two steps from a header's character set to an encoding: code to name, then name to
// encoding. An unknown name silently falls back to UTF-8, whereas an unknown code has no name.
TEST(Header, CharacterSetToEncoding) {
  struct Case {
    std::optional<std::string_view> name;
    std::string_view encoding;
  };
  const Case cases[] = {
      {std::nullopt, "UTF-8"},
      {"  ", "UTF-8"},
      {"UTF-8", "UTF-8"},
      {"WINDOWS-1252", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},  // the standard maps Latin-1 to windows-1252
      {"US-ASCII", "windows-1252"},
      {"ISO-8859-9", "windows-1254"},
      {"ISO-8859-11", "windows-874"},
      {"ISO-8859-15", "ISO-8859-15"},
      {"CP866", "IBM866"},
      {"CP437", "UTF-8"},  // not a label: the UTF-8 fallback
      {"CP949", "UTF-8"},
      {"BIG-5", "UTF-8"},
      {"SHIFT_JISX0213", "UTF-8"},
      {"GB18030", "gb18030"},
      {"WINDOWS-936", "GBK"},
      {"EUC-JP", "EUC-JP"},
      {"ISO-2022-JP", "ISO-2022-JP"},
      {"ISO-2022-KR", "replacement"},
      {"ISO-2022-CN-EXT", "replacement"},
      {"MACROMAN", "macintosh"},
      {"MACCYRILLIC", "x-mac-cyrillic"},
      {"MACUKRAINE", "x-mac-cyrillic"},
      {"MACGREEK", "UTF-8"},         // x-mac-greek is not a label of the standard
      {"iso_8859_2", "ISO-8859-2"},  // '_' read as '-'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::charset::encoding_name(sas_charset_to_encoding(c.name)), c.encoding)
        << c.name.value_or("<none>");
  }
  EXPECT_EQ(sas_charset_name(20), "UTF-8");
  EXPECT_EQ(sas_charset_name(0), "WINDOWS-1252");
  EXPECT_EQ(sas_charset_name(62), "WINDOWS-1252");
  // No name for a code is what makes reading the header fail, as the code 74 case in
  // ChecksAndTheirTexts shows.
  EXPECT_EQ(sas_charset_name(74), std::nullopt);
}

TEST(Header, Timestamps) {
  // Writes the creation time at 168 and its adjustment at 184, the offsets of a padded file. A
  // header that fails to read would throw at value().
  auto with_times = [](double created, double adjustment) {
    Bytes b = header_bytes(one_page_file(true));
    put_f64(b, 168, created, false);
    put_f64(b, 184, adjustment, false);
    return read(b).value().created;
  };
  // SAS counts seconds from 1960, which is 315619200 seconds before the Unix epoch.
  EXPECT_EQ(with_times(0, 0), (SasDateTime{-315619200, 0}));
  EXPECT_EQ(with_times(315619200, 0), (SasDateTime{0, 0}));
  // The adjustment is subtracted first: 315619210.5 - 10 is 315619200.5, half a second after the
  // Unix epoch.
  EXPECT_EQ(with_times(315619210.5, 10), (SasDateTime{0, 500000000}));
  // An unusable time leaves the field empty; the file itself still opens.
  EXPECT_EQ(with_times(std::nan(""), 0), std::nullopt);
  EXPECT_EQ(with_times(1e300, 0), std::nullopt);
}
