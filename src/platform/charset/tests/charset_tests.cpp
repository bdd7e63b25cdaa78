/*
 * Checks label lookup and decoding through the public functions, with the expected text mostly
 * spelled as raw UTF-8 bytes. Two helpers reduce both operations to plain strings, so most tests
 * are tables of cases run in a loop. The last tests cover input longer than one conversion buffer
 * and appending to text that is already there.
 */
#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace platform::charset;
using namespace std::literals;

namespace {

std::string name_of(std::string_view label) {
  const Encoding* e = encoding_for_label(label);
  return e ? std::string(encoding_name(*e)) : std::string("<none>");
}

struct Decoded {
  std::string text;
  bool malformed;
};

// The label must be a known one, since the encoding is dereferenced. The text starts empty, so it
// holds the output of this call alone.
Decoded decode(std::string_view label, std::string_view bytes) {
  const Encoding* e = encoding_for_label(label);
  EXPECT_NE(e, nullptr) << label;
  Decoded d;
  d.malformed = decode_append(*e, bytes, d.text);
  return d;
}

}  // namespace

TEST(Labels, LookupFollowsTheStandard) {
  struct Case {
    std::string_view label, name;
  };
  // The misses include near ones: "big-5" differs from a real label by one character, which shows
  // that the search result is compared for equality.
  const Case cases[] = {
      {"utf-8", "UTF-8"},
      {" \tUTF8\n", "UTF-8"},  // surrounding ASCII white space, any case
      {"US-ASCII", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"iso-8859-11", "windows-874"},
      {"cp866", "IBM866"},
      {"macintosh", "macintosh"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"gb18030", "gb18030"},
      {"gb2312", "GBK"},
      {"iso-2022-kr", "replacement"},
      {"iso-2022-cn-ext", "replacement"},
      {"windows-949", "EUC-KR"},
      {"koi8-ru", "KOI8-U"},
      {"big-5", "<none>"},  // not a label
      {"cp949", "<none>"},
      {"windows-936", "<none>"},
      {"iso-8859-1 x", "<none>"},
      {"\xC2\xA0utf-8", "<none>"},  // only ASCII white space is ignored
      {"", "<none>"},
  };
  // EXPECT_EQ does not stop the test, so one run shows every failing case, each with its label.
  for (const auto& c : cases) EXPECT_EQ(name_of(c.label), c.name) << c.label;
}

TEST(Decode, SingleByteTablesOfTheStandard) {
  struct Case {
    std::string_view label, bytes, text;
    bool malformed;
  };
  // Pairs mapped bytes with gaps in the tables. A gap must give U+FFFD and set the flag while its
  // neighbours survive, as in "a\xA1z".
  const Case cases[] = {
      {"windows-1252", "K\xF8ge", "K\xC3\xB8ge", false},
      {"windows-1252", "\x80\x81", "\xE2\x82\xAC\xC2\x81", false},  // C1 byte passes through
      {"windows-1253", "\xAA", "\xEF\xBF\xBD", true},               // unmapped in the index
      {"windows-1255", "\xCA", "\xD6\xBA", false},                  // U+05BA
      {"koi8-u", "\xAE\xBE", "\xD1\x9E\xD0\x8E", false},            // U+045E U+040E
      {"windows-874", "\xDB", "\xEF\xBF\xBD", true},
      {"iso-8859-16", "\xAA", "\xC8\x98", false},  // U+0218
      {"x-mac-cyrillic", "\xFF", "\xE2\x82\xAC", false},
      {"iso-8859-6", "a\xA1z", "a\xEF\xBF\xBDz", true},
  };
  for (const auto& c : cases) {
    auto d = decode(c.label, c.bytes);
    EXPECT_EQ(d.text, c.text) << c.label;
    EXPECT_EQ(d.malformed, c.malformed) << c.label;
  }
}

TEST(Decode, MultiByteAndSpecialEncodings) {
  struct Case {
    std::string_view label, bytes, text;
    bool malformed;
  };
  // Literals that contain a NUL need the sv suffix; through a plain const char* the view would end
  // at the first NUL. The split literals keep a hex escape from swallowing the "A" that follows,
  // as A is a hex digit itself.
  const Case cases[] = {
      {"gb18030", "\xB2\xE2\xCA\xD4", "\xE6\xB5\x8B\xE8\xAF\x95", false},  // 测试
      {"gbk", "\xB2\xE2", "\xE6\xB5\x8B", false},
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82", false},  // あ
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82", false},
      {"euc-kr", "\xB0\xA1", "\xEA\xB0\x80", false},  // 가
      {"iso-2022-jp", "\x1B$B$\"\x1B(B", "\xE3\x81\x82", false},
      {"gb18030", "a\xB2", "a\xEF\xBF\xBD", true},  // truncated pair
      {"utf-16le", "A\0"sv, "A", false},
      {"utf-16le",
       "\xFF\xFE"
       "A\0"sv,
       "\xEF\xBB\xBF"
       "A",
       false},                                                      // BOM kept as text
      {"utf-16be", "\xD8\x3D\xDE\x01", "\xF0\x9F\x98\x81", false},  // surrogate pair
      {"utf-16be", "\xD8\x3D", "\xEF\xBF\xBD", true},               // lone high surrogate
      {"iso-2022-kr", "abc", "\xEF\xBF\xBD", true},
      {"iso-2022-kr", "", "", false},
      {"x-user-defined", "a\x80", "a\xEF\x9E\x80", false},   // U+F780
      {"utf-8", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok", false},  // BOM not removed
      {"utf-8", "a\xF8z", "a\xEF\xBF\xBDz", true},
  };
  for (const auto& c : cases) {
    auto d = decode(c.label, c.bytes);
    EXPECT_EQ(d.text, c.text) << c.label;
    EXPECT_EQ(d.malformed, c.malformed) << c.label;
  }
}

TEST(Decode, LongInputCrossesBufferFills) {
  // More UTF-16 units than one conversion buffer holds, with pairs on every boundary.
  std::string bytes;
  std::string expected;
  // 3001 pairs are 6002 UTF-16 units, which is more than five fills of the 1024-unit buffer in
  // decode_icu.
  for (int i = 0; i < 3001; ++i) {
    bytes += "\xD8\x3D\xDE\x01";
    expected += "\xF0\x9F\x98\x81";
  }
  auto d = decode("utf-16be", bytes);
  EXPECT_FALSE(d.malformed);
  // Compared on its own so that a failure prints two numbers, which already tell lost text from
  // changed text.
  EXPECT_EQ(d.text.size(), expected.size());
  EXPECT_TRUE(d.text == expected);  // no dump of 12 kB on failure
}

TEST(Decode, AppendsToExistingText) {
  // Starts with text in place, so a decoder that cleared its output would fail.
  std::string out = "x";
  // latin1 leads to windows-1252, where 0xE6 is U+00E6, in UTF-8 C3 A6.
  EXPECT_FALSE(decode_append(*encoding_for_label("latin1"), "\xE6", out));
  EXPECT_EQ(out, "x\xC3\xA6");
  EXPECT_TRUE(is_utf8(utf8_encoding()));
  EXPECT_FALSE(is_utf8(*encoding_for_label("latin1")));
}
