// Cell decoding: numbers by width and byte order, missing codes, dates, date-times and times,
// and the text rule.
#include "sas7bdat/parser/rows/decode.hpp"

#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

using namespace sas7bdat;

namespace {

// Decodes one cell whose width is simply the number of bytes given. Text results may point into
// those bytes, so the helper keeps them alive after it returns.
SasValue decode(SasColumnKind kind, std::vector<std::uint8_t> bytes, bool big_endian = false,
                const char* encoding = "utf-8") {
  // When the outer vector grows it moves the inner vectors, and their heap buffers stay where they
  // are, so text borrowed by an earlier result remains valid.
  static std::vector<std::vector<std::uint8_t>> keep;  // cells borrow their bytes
  keep.push_back(std::move(bytes));
  static ColumnPlan plans[8];
  static int next = 0;
  // Slots are reused in turn, so a plan is overwritten after eight further calls. The cell needs
  // it just for the two decodes below.
  ColumnPlan& plan = plans[next++ % 8];
  plan = ColumnPlan{0, keep.back().size(), 0, static_cast<std::uint32_t>(keep.back().size()), kind};
  SasCell cell{&plan, keep.back(), platform::charset::encoding_for_label(encoding), big_endian};
  SasValue decoded = decode_cell(cell);
  // Every case also checks that visit_cell hands over the same value, of the same type.
  std::string scratch;
  // The visitor names the alternative through in_place_type, so no converting constructor can
  // turn, say, an int32 into another number type and hide a difference. The scratch string must
  // outlive the comparison, because visited text may point into it.
  const SasValue visited = visit_cell(
      cell, scratch, [](const auto& v) { return SasValue(std::in_place_type<std::decay_t<decltype(v)>>, v); });
  // Comparing the index on its own makes a wrong type show up as such, apart from a wrong value.
  EXPECT_EQ(visited.index(), decoded.index());
  EXPECT_EQ(visited, decoded);
  return decoded;
}

// Little-endian bytes of x, cut to the `width` most significant ones.
std::vector<std::uint8_t> le(double x, std::size_t width = 8) {
  // Starting at byte 8 - width drops the low-order bytes, so a short width keeps x exact only if
  // those bytes are zero. For example le(42.0, 3) takes the top of 0x4045000000000000 and gives 00
  // 45 40. The width must not exceed 8.
  auto bits = std::bit_cast<std::uint64_t>(x);
  std::vector<std::uint8_t> b;
  for (std::size_t i = 8 - width; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return b;
}

// Takes raw bits and not a double, so the payload of a NaN reaches the decoder unchanged. The
// index is signed because the loop ends at -1.
std::vector<std::uint8_t> be_bits(std::uint64_t bits) {
  std::vector<std::uint8_t> b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return b;
}

// Copies the text out of the value. The placeholder turns a result of another type into a readable
// mismatch.
std::string text_of(const SasValue& v) {
  const auto* t = std::get_if<SasText>(&v);
  return t ? std::string(t->view()) : std::string("<not text>");
}

}  // namespace

// Whole numbers come back as int64 from 8-byte cells and as int32 from shorter ones when they fit.
// Other values stay double.
TEST(DecodeNumber, WidthsAndIntegers) {
  using K = SasColumnKind;
  EXPECT_EQ(decode(K::Number, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}), SasValue(std::int64_t{1}));
  // The absent low bytes count as zero: 00 F0 3F stands for 0x3FF0000000000000, which is 1.0.
  EXPECT_EQ(decode(K::Number, {0x00, 0xF0, 0x3F}), SasValue(std::int32_t{1}));
  EXPECT_EQ(decode(K::Number, {0x00, 0x00, 0xF0, 0x3F}), SasValue(std::int32_t{1}));
  EXPECT_EQ(decode(K::Number, {0x3F, 0xF0, 0x00, 0x00}, true), SasValue(std::int32_t{1}));
  // Negative zero becomes the integer 0, so its sign is lost.
  EXPECT_EQ(decode(K::Number, le(-0.0)), SasValue(std::int64_t{0}));
  EXPECT_EQ(decode(K::Number, le(-0.0, 4)), SasValue(std::int32_t{0}));
  EXPECT_EQ(decode(K::Number, le(0.5)), SasValue(0.5));
  EXPECT_EQ(decode(K::Number, le(1e300)), SasValue(1e300));
  // 2^63 is whole but one above the largest int64, so it stays a double, while -2^63 on the next
  // line just fits.
  EXPECT_EQ(decode(K::Number, le(0x1p63)), SasValue(0x1p63));
  EXPECT_EQ(decode(K::Number, le(-0x1p63)), SasValue(std::int64_t{INT64_MIN}));
  EXPECT_EQ(decode(K::Number, le(-2147483648.0, 4)), SasValue(std::int32_t{INT32_MIN}));
  // One above INT32_MAX: a short cell widens to int64 instead of wrapping.
  EXPECT_EQ(decode(K::Number, le(2147483648.0, 4)), SasValue(std::int64_t{2147483648}));
  EXPECT_EQ(decode(K::Number, le(3221225472.0, 4)), SasValue(std::int64_t{3221225472}));
  EXPECT_EQ(decode(K::Number, le(42.0)), SasValue(std::int64_t{42}));
  EXPECT_EQ(decode(K::Number, le(42.0, 3)), SasValue(std::int32_t{42}));
  EXPECT_EQ(decode(K::Number, le(42.5)), SasValue(42.5));
  // Infinity is a number here, not a missing value, unlike NaN.
  EXPECT_EQ(decode(K::Number, le(-INFINITY)), SasValue(-INFINITY));
  EXPECT_EQ(decode(K::Number, {}), SasValue(SasMissing{}));
  // Wider than 8 bytes: not a SAS number.
  EXPECT_EQ(decode(K::Number, std::vector<std::uint8_t>(9, 0)), SasValue(SasMissing{}));
}

// The third byte carries the tag and counts down through the alphabet: 0xFD is A and 0xE4, 25
// lower, is Z. 0xE3 lies one past Z and so gives a missing value without a tag.
TEST(DecodeNumber, MissingCodes) {
  struct Case {
    std::uint64_t bits;
    std::optional<char> tag;
  };
  const Case cases[] = {
      {0xFFFFFE0000000000ull, std::nullopt}, {0xFFFFFD0000000000ull, 'A'},
      {0xFFFFE40000000000ull, 'Z'},          {0xFFFFFF0000000000ull, '_'},
      {0xFFFFE30000000000ull, std::nullopt}, {0x7FF8000000000000ull, std::nullopt},  // any NaN
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode(SasColumnKind::Number, be_bits(c.bits), true), SasValue(SasMissing{c.tag})) << std::hex << c.bits;
    // Date columns must keep the tag too, so the missing check has to come before any conversion
    // to days.
    EXPECT_EQ(decode(SasColumnKind::Date, be_bits(c.bits), true), SasValue(SasMissing{c.tag}));
  }
}

TEST(DecodeNumber, DatesDateTimesAndTimes) {
  using K = SasColumnKind;
  using namespace std::chrono;
  // Builds the expected date as seconds since 1970 at midnight, independently of the decoder's own
  // arithmetic.
  auto date = [](int y, unsigned m, unsigned d) {
    return SasDate{SasDateTime{sys_seconds{sys_days{year{y} / m / d}}.time_since_epoch().count(), 0}};
  };
  EXPECT_EQ(decode(K::Date, le(0)), SasValue(date(1960, 1, 1)));
  // 1960 to 1970 is 3653 days, so day 21915 is Unix day 18262.
  EXPECT_EQ(decode(K::Date, le(21915)), SasValue(date(2020, 1, 1)));
  EXPECT_EQ(decode(K::Date, le(-1)), SasValue(date(1959, 12, 31)));
  // A day count beyond the supported years falls back to the plain number rule, here a whole
  // int64.
  EXPECT_EQ(decode(K::Date, le(1e12)), SasValue(std::int64_t{1000000000000}));
  // The half day survives as 43200 seconds; a date is not cut to midnight.
  EXPECT_EQ(decode(K::Date, le(0.5)), SasValue(SasDate{SasDateTime{-315619200 + 43200, 0}}));
  EXPECT_EQ(decode(K::DateTime, le(1e10)), SasValue(SasDateTime{9684380800, 0}));  // 2276-11-19T17:46:40
  EXPECT_EQ(decode(K::DateTime, le(86400.5)), SasValue(SasDateTime{-315619200 + 86400, 500000000}));
  EXPECT_EQ(decode(K::DateTime, le(INFINITY)), SasValue(INFINITY));
  EXPECT_EQ(decode(K::Time, le(3661)), SasValue(SasTime{3661, 0}));
  // Both parts carry the sign: -30 seconds and -250000000 nanoseconds add up to -30.25.
  EXPECT_EQ(decode(K::Time, le(-30.25)), SasValue(SasTime{-30, -250000000}));
  // 1e19 seconds does not fit in int64, so the value falls through to a double.
  EXPECT_EQ(decode(K::Time, le(1e19)), SasValue(1e19));
  // Years -9999..9999 only.
  EXPECT_EQ(decode(K::Date, le(-4371587.0)), SasValue(std::int64_t{-4371587}));
}

TEST(SplitSeconds, RoundsToNearestNanosecondTiesToEven) {
  EXPECT_EQ(split_seconds(1.0 / 1024), (SasTime{0, 976562}));   // 976562.5 ns exactly: even
  EXPECT_EQ(split_seconds(3.0 / 1024), (SasTime{0, 2929688}));  // 2929687.5 ns: even
  // 999999999.9 ns rounds up to a full second, which must carry into the seconds and leave 0
  // nanoseconds.
  EXPECT_EQ(split_seconds(0.9999999999), (SasTime{1, 0}));
  EXPECT_EQ(split_seconds(-0.9999999999), (SasTime{-1, 0}));
  EXPECT_EQ(split_seconds(std::nan("")), std::nullopt);
  // The upper limit is exclusive and the lower inclusive, as in the int64 range.
  EXPECT_EQ(split_seconds(0x1p63), std::nullopt);
  EXPECT_EQ(split_seconds(-0x1p63), (SasTime{INT64_MIN, 0}));
}

TEST(DecodeText, TextRule) {
  using K = SasColumnKind;
  // Taking a string_view lets a std::string with an explicit length pass zero bytes through, where
  // a plain literal would stop at the first one.
  auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // A blank text cell is an empty text, not a missing value.
  EXPECT_EQ(text_of(decode(K::Character, bytes("        "))), "");
  // Trailing zero bytes are trimmed like blanks, but the one between A and B stays.
  EXPECT_EQ(text_of(decode(K::Character, bytes(std::string("A\0B\0\0", 5)))), std::string("A\0B", 3));
  // Bytes that already form valid UTF-8 are kept even though the file declares windows-1252. The
  // next case is not valid UTF-8, so there the declared encoding is used.
  EXPECT_EQ(text_of(decode(K::Character, bytes("K\xC3\xB8ge  "), false, "windows-1252")), "K\xC3\xB8ge");
  EXPECT_EQ(text_of(decode(K::Character, bytes("K\xF8ge"), false, "windows-1252")), "K\xC3\xB8ge");
  // Text encoded twice: KÃ¸ge comes back as Køge.
  EXPECT_EQ(text_of(decode(K::Character, bytes("K\xC3\x83\xC2\xB8ge"))), "K\xC3\xB8ge");
  EXPECT_EQ(text_of(decode(K::Character, bytes("a\xF8z"))), "a\xEF\xBF\xBDz");
  EXPECT_EQ(text_of(decode(K::Character, bytes("\xE2\x82\xAC"))), "\xE2\x82\xAC");  // above U+00FF: kept
  EXPECT_EQ(text_of(decode(K::Character, bytes("\xC3\xA9"))), "\xC3\xA9");          // é: its Latin-1 byte is no UTF-8
  EXPECT_EQ(text_of(decode(K::Character, bytes("abc"), false, "iso-2022-kr")), "abc");
  // This label maps to the replacement encoding, which yields a single U+FFFD for the whole text,
  // so even the leading a is lost. Plain ASCII above never gets that far.
  EXPECT_EQ(text_of(decode(K::Character, bytes("a\xA4"), false, "iso-2022-kr")), "\xEF\xBF\xBD");
}

TEST(DecodeText, ValidUtf8IsBorrowedAndScratchAvoidsOwnership) {
  std::vector<std::uint8_t> raw{'A', 'B', ' ', ' '};
  ColumnPlan plan{0, 4, 0, 4, SasColumnKind::Character};
  SasCell cell{&plan, raw, &platform::charset::utf8_encoding(), false};
  auto v = decode_cell(cell);
  ASSERT_TRUE(std::holds_alternative<SasText>(v));
  EXPECT_FALSE(std::get<SasText>(v).is_owned());
  // Equal addresses prove that nothing was copied: the text lives just as long as raw.
  EXPECT_EQ(std::get<SasText>(v).view().data(), reinterpret_cast<const char*>(raw.data()));

  std::vector<std::uint8_t> latin{'K', 0xF8, 'g', 'e'};
  SasCell latin_cell{&plan, latin, platform::charset::encoding_for_label("latin1"), false};
  std::string scratch;
  // The converted text goes into scratch, so w is valid until scratch is changed or destroyed.
  auto w = decode_cell(latin_cell, scratch);
  EXPECT_FALSE(std::get<SasText>(w).is_owned());
  EXPECT_EQ(std::get<SasText>(w).view(), "K\xC3\xB8ge");
  // Without a scratch string the converted text has no other home, so the value must own it.
  EXPECT_TRUE(std::get<SasText>(decode_cell(latin_cell)).is_owned());
}
