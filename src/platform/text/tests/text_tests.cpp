/*
 * Checks the text helpers on short byte strings written with hex escapes, so the exact bytes do
 * not depend on the source encoding. Most cases mix valid text with stray, truncated or impossible
 * sequences, because the helpers differ in how they treat those. Trimming keeps them, lossy
 * conversion replaces a truncated sequence once, and counting takes each of its bytes separately.
 */
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace platform::text;

TEST(Trim, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\nx\r\n", "x"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},    // no-break space, em space
      {"\xE3\x80\x80\xE3\x80\x80", ""},  // ideographic spaces only
      {"", ""},
      {"\xC3\xA6\xC3\xB8\xC3\xA5", "\xC3\xA6\xC3\xB8\xC3\xA5"},  // Danish letters stay
      {" \xFF ", "\xFF"},                                        // invalid bytes are not white space
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                          // zero-width space is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
  // The no-break space is not ASCII, so trimming stops at it and the space behind it stays too.
  EXPECT_EQ(trim_ascii("\xC2\xA0 a "), "\xC2\xA0 a");
}

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("pr\xC3\xB8ve"));
  EXPECT_FALSE(is_valid_utf8("pr\xF8ve"));      // a Latin-1 byte
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));      // truncated
  struct Case {
    std::string_view in, out;
  };
  // F0 must be followed by 90 or higher, so in F0 80 80 the first byte already stands alone and
  // both 80 bytes are strays, giving three replacements. E2 82 is a proper start that was cut
  // short and gives one.
  const Case cases[] = {
      {"pr\xF8ve", "pr\xEF\xBF\xBDve"},
      {"\xE2\x82"
       "a",
       "\xEF\xBF\xBD"
       "a"},                                                     // one replacement for a truncated sequence
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // each byte of an impossible start
      {"ok", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(Utf8, AppendRoundTrips) {
  std::string s;
  // One code point for each encoded length, from one to four bytes.
  for (char32_t cp : {U'a', U'\u00E6', U'\u20AC', U'\U0001F600'}) append_utf8(s, cp);
  std::size_t pos = 0;
  char32_t cp;
  std::u32string back;
  while (decode_utf8(s, pos, cp)) back.push_back(cp);
  EXPECT_EQ(back, U"a\u00E6\u20AC\U0001F600");
}

TEST(Utf8, CharacterCount) {
  EXPECT_EQ(count_characters(""), 0u);
  EXPECT_EQ(count_characters("abc"), 3u);
  EXPECT_EQ(count_characters("b\xC3\xB8rn \xE2\x82\xAC"), 6u);  // two-byte and three-byte sequences
  // The truncated pair E2 82 counts as two here, whereas utf8_lossy turns it into a single
  // replacement.
  EXPECT_EQ(count_characters("a\xFF\xE2\x82"), 4u);             // each stray or truncated byte counts
}

TEST(Ascii, NameText) {
  EXPECT_EQ(ascii_name_text("dkk-proxy_v1"), "dkk-proxy_v1");
  EXPECT_EQ(ascii_name_text("a b/c.d"), "a_b_c_d");
  EXPECT_EQ(ascii_name_text("b\xC3\xB8rn\xE2\x82\xAC"), "b_rn_");  // one '_' per character
  EXPECT_EQ(ascii_name_text("x\xFF\xE2\x82y"), "x___y");           // and per stray byte
  EXPECT_EQ(ascii_name_text(""), "");
}

TEST(Ascii, CaseFolding) {
  // The bytes of a non-ASCII capital letter pass through unchanged.
  EXPECT_EQ(to_ascii_lower("AbC\xC3\x86"), "abc\xC3\x86");
  EXPECT_EQ(to_ascii_upper("abc"), "ABC");
  EXPECT_TRUE(iequals_ascii("PNR", "pnr"));
  EXPECT_FALSE(iequals_ascii("PNR", "pn"));
}

TEST(OsError, TextCarriesCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  // A system_category error code must give the same text as the plain errno value.
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())), "No such file or directory (os error 2)");
}

TEST(Utf8, AppendLossyReportsReplacement) {
  // Starting with text in the string shows that the function appends and does not overwrite.
  std::string out = "a";
  EXPECT_FALSE(append_utf8_lossy(out, "b\xC3\xB8"));
  // F8 can never start a sequence and E2 82 is cut off by the end of the input; each gives one
  // replacement, and the z between them is kept.
  EXPECT_TRUE(append_utf8_lossy(out, "\xF8z\xE2\x82"));
  EXPECT_EQ(out, "ab\xC3\xB8\xEF\xBF\xBDz\xEF\xBF\xBD");
}
