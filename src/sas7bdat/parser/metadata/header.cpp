/*
 * Decodes the start of a SAS7BDAT file into a SasHeader and maps its character-set code to a text
 * encoding. read_sas_header walks the source strictly forward, since the flags in the first 164
 * bytes decide the byte order, the padding and the width of what follows. Its helpers check the
 * sizes and page count, turn fixed-width fields into text and parse the release. The encoding is
 * found in two steps: a code gives a name through the table, and sas_charset_to_encoding later
 * resolves that name.
 */
#include "sas7bdat/parser/metadata/header.hpp"

#include "platform/charset/charset.hpp"
#include "platform/text/text.hpp"
#include "sas7bdat/parser/core/byteorder.hpp"

#include <fmt/format.h>

#include <array>

namespace sas7bdat {

namespace {

// Byte 15 is the one position where read_sas_header accepts a second value, so the 0x60 stored
// there is not compared directly.
constexpr std::uint8_t k_magic[32] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0xEA, 0x81, 0x60,
    0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92, 0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11,
};

struct CharsetEntry {
  std::uint8_t code;
  std::string_view name;
};

// Searched from the top by sas_charset_name, so the first row with a code wins. Several codes may
// share one name: 0, 62 and 204 all give WINDOWS-1252.
constexpr CharsetEntry k_charsets[] = {
    {0, "WINDOWS-1252"},
    {20, "UTF-8"},
    {28, "US-ASCII"},
    {29, "ISO-8859-1"},
    {30, "ISO-8859-2"},
    {31, "ISO-8859-3"},
    {32, "ISO-8859-4"},
    {33, "ISO-8859-5"},
    {34, "ISO-8859-6"},
    {35, "ISO-8859-7"},
    {36, "ISO-8859-8"},
    {37, "ISO-8859-9"},
    {39, "ISO-8859-11"},
    {40, "ISO-8859-15"},
    {41, "CP437"},
    {42, "CP850"},
    {43, "CP852"},
    {44, "CP857"},
    {45, "CP858"},
    {46, "CP862"},
    {47, "CP864"},
    {48, "CP865"},
    {49, "CP866"},
    {50, "CP869"},
    {51, "CP874"},
    {52, "CP921"},
    {53, "CP922"},
    {54, "CP1129"},
    {55, "CP720"},
    {56, "CP737"},
    {57, "CP775"},
    {58, "CP860"},
    {59, "CP863"},
    {60, "WINDOWS-1250"},
    {61, "WINDOWS-1251"},
    {62, "WINDOWS-1252"},
    {63, "WINDOWS-1253"},
    {64, "WINDOWS-1254"},
    {65, "WINDOWS-1255"},
    {66, "WINDOWS-1256"},
    {67, "WINDOWS-1257"},
    {68, "WINDOWS-1258"},
    {69, "MACROMAN"},
    {70, "MACARABIC"},
    {71, "MACHEBREW"},
    {72, "MACGREEK"},
    {73, "MACTHAI"},
    {75, "MACTURKISH"},
    {76, "MACUKRAINE"},
    {118, "CP950"},
    {119, "EUC-TW"},
    {123, "BIG-5"},
    {125, "GB18030"},
    {126, "WINDOWS-936"},
    {128, "CP1381"},
    {134, "EUC-JP"},
    {136, "CP949"},
    {137, "CP942"},
    {138, "CP932"},
    {140, "EUC-KR"},
    {141, "CP949"},
    {142, "CP949"},
    {163, "MACICELAND"},
    {167, "ISO-2022-JP"},
    {168, "ISO-2022-KR"},
    {169, "ISO-2022-CN"},
    {172, "ISO-2022-CN-EXT"},
    {204, "WINDOWS-1252"},
    {205, "GB18030"},
    {227, "ISO-8859-14"},
    {242, "ISO-8859-13"},
    {245, "MACCROATIAN"},
    {246, "MACCYRILLIC"},
    {247, "MACROMANIA"},
    {248, "SHIFT_JISX0213"},
};
// Catches a row lost or added by accident; a deliberate change to the table must change this
// number too.
static_assert(std::size(k_charsets) == 75);

// Header and page sizes: as stored, or byte-reversed when only that lies in range.
std::optional<std::uint32_t> size_in_range(std::uint32_t v) {
  constexpr std::uint32_t lo = 1024, hi = 16777216;
  if (v >= lo && v <= hi) return v;
  // A raw 256 (0x00000100) is below lo but reverses to 0x00010000, so 65536 is returned. A value
  // that is in range as stored is never reversed, even if its reverse would also fit.
  std::uint32_t r = std::byteswap(v);
  if (r >= lo && r <= hi) return r;
  return std::nullopt;
}

// Tries the count as stored, then the low half of a 64-bit field, then the reversed bytes. Zero is
// accepted only as stored, and gives a file without pages.
std::optional<std::uint64_t> page_count_in_range(std::uint64_t v, bool is_64bit) {
  constexpr std::uint64_t limit = 16777216;
  if (v <= limit) return v;
  if (is_64bit) {
    // 0x0000000100000005 gives 5 here. A low half of zero holds no count, so 0x0500000000000000
    // goes on to the full reversal, which also gives 5.
    std::uint64_t low = v & 0xFFFFFFFFu;
    if (low >= 1 && low <= limit) return low;
  }
  // The reversal must match the stored width: swapping a 32-bit value as 64 bits would leave it in
  // the upper half, far beyond the limit.
  std::uint64_t r = is_64bit ? std::byteswap(v) : std::byteswap(static_cast<std::uint32_t>(v));
  if (r >= 1 && r <= limit) return r;
  return std::nullopt;
}

}  // namespace

SasError header_error(std::string details) {
  return SasError::corrupted(SasErrorSection::file_header(), std::move(details));
}

std::optional<std::string_view> sas_charset_name(std::uint8_t code) noexcept {
  for (const auto& e : k_charsets) {
    if (e.code == code) return e.name;
  }
  return std::nullopt;
}

std::optional<std::string> read_header_text(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == 0x00 || bytes[n - 1] == 0x20)) --n;
  if (n == 0) return std::nullopt;
  // The padding is cut before decoding, so the conversion sees only the field's content; the trim
  // that follows removes white space at the front and whatever else remains at the ends.
  std::string text = platform::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
  std::string_view trimmed = platform::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Reads one marker character, a dot, four digits, a tag J or M and one revision digit, with i as
// the cursor after the dot. For "9.0401M5" the digits occupy characters 2 to 5, the tag is at 6
// and the revision at 7. The marker's value is checked last, so an error in a later part is
// reported first.
SasResult<SasRelease> parse_release(std::string_view text) {
  std::string_view s = platform::text::trim(text);
  if (s.empty()) return std::unexpected(header_error("empty release string"));
  // Characters, not bytes: walk code points (invalid bytes count as one character each).
  std::vector<std::string_view> chars;
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t start = pos;
    char32_t cp;
    // Restarting from start guarantees progress by one byte, whatever a failed decode left in pos.
    if (!platform::text::decode_utf8(s, pos, cp)) pos = start + 1;
    chars.push_back(s.substr(start, pos - start));
  }
  // The first character exists because empty text was refused above.
  std::string_view marker = chars[0];
  if (chars.size() < 2 || chars[1] != ".") {
    return std::unexpected(header_error("release string missing '.' separator"));
  }
  std::size_t i = 2;
  std::string minor_text;
  std::size_t taken = 0;
  while (taken < 4 && i < chars.size()) {
    minor_text.append(chars[i]);
    ++i;
    ++taken;
  }
  // Both counts are needed: four characters that include a two-byte one make five bytes, and the
  // arithmetic below indexes minor_text by byte.
  bool digits = taken == 4 && minor_text.size() == 4;
  for (char c : minor_text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return std::unexpected(header_error("release string missing 4-digit minor version"));
  if (i >= chars.size()) return std::unexpected(header_error("release string missing revision tag"));
  std::string_view tag = chars[i++];
  if (tag != "J" && tag != "M") {
    return std::unexpected(header_error(fmt::format("unexpected revision tag '{}'", tag)));
  }
  if (i >= chars.size()) return std::unexpected(header_error("release string missing revision number"));
  std::string_view rev = chars[i];
  if (rev.size() != 1 || rev[0] < '0' || rev[0] > '9') {
    return std::unexpected(header_error("release revision is not numeric"));
  }
  SasRelease release;
  // The marker V stands for major version 9, so "V.0401M5" and "9.0401M5" give equal releases.
  if (marker.size() == 1 && marker[0] >= '1' && marker[0] <= '9') {
    release.major = static_cast<std::uint16_t>(marker[0] - '0');
  } else if (marker == "V") {
    release.major = 9;
  } else {
    return std::unexpected(header_error(fmt::format("unsupported major version marker '{}'", marker)));
  }
  // "0401" becomes 0 + 400 + 0 + 1 = 401; the largest result, 9999, fits in 16 bits.
  release.minor = static_cast<std::uint16_t>((minor_text[0] - '0') * 1000 + (minor_text[1] - '0') * 100 +
                                             (minor_text[2] - '0') * 10 + (minor_text[3] - '0'));
  release.revision = static_cast<std::uint16_t>(rev[0] - '0');
  return release;
}

// Tries the trimmed name, then its lower-case form with hyphens for underscores, then the alias
// list. It cannot fail: a missing, blank or unresolved name gives UTF-8, so a caller cannot tell a
// fallback from a real match.
const platform::charset::Encoding& sas_charset_to_encoding(std::optional<std::string_view> name) {
  namespace cs = platform::charset;
  if (!name) return cs::utf8_encoding();
  std::string_view trimmed = platform::text::trim(*name);
  if (trimmed.empty()) return cs::utf8_encoding();
  // The label lookup already ignores ASCII case, so looking up the name as given and in
  // lower case are one step.
  if (const auto* e = cs::encoding_for_label(trimmed)) return *e;
  std::string lower = platform::text::to_ascii_lower(trimmed);
  std::string dashed = lower;
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  if (const auto* e = cs::encoding_for_label(dashed)) return *e;
  struct Alias {
    std::string_view name, label;
  };
  // Macintosh names by their labels, and the Windows name of the GBK code page, which the
  // standard's label table lacks.
  static constexpr Alias aliases[] = {
      {"macthai", "x-mac-thai"},         {"macroman", "macintosh"},         {"macgreek", "x-mac-greek"},
      {"macarabic", "x-mac-arabic"},     {"machebrew", "x-mac-hebrew"},     {"macturkish", "x-mac-turkish"},
      {"macukraine", "x-mac-ukrainian"}, {"maciceland", "x-mac-icelandic"}, {"macromania", "x-mac-romanian"},
      {"maccroatian", "x-mac-croatian"}, {"maccyrillic", "x-mac-cyrillic"}, {"windows-936", "gbk"},
  };
  for (const auto& a : aliases) {
    // Compared with the lower-case form that keeps its underscores, so alias names must be written
    // in lower case. A matching alias whose label is unknown still ends in the UTF-8 fallback.
    if (lower == a.name) {
      if (const auto* e = cs::encoding_for_label(a.label)) return *e;
    }
  }
  return cs::utf8_encoding();
}

// Each read starts where the last one ended, so every optional part shifts the rest. The release
// text begins at offset 164 + 32 + 8 + 4 + 8 = 216 in a 32-bit file without padding, and at 224 in
// a 64-bit file with it.
SasResult<SasHeader> read_sas_header(ByteSource& source) {
  std::array<std::uint8_t, 164> fixed{};
  if (auto r = source.read_exact(fixed); !r) return std::unexpected(r.error());
  bool magic_ok = true;
  for (std::size_t i = 0; i < 32; ++i) {
    if (i == 15) {
      magic_ok = magic_ok && (fixed[i] == 0x60 || fixed[i] == 0x63);
    } else {
      magic_ok = magic_ok && fixed[i] == k_magic[i];
    }
  }
  if (!magic_ok) return std::unexpected(header_error("unrecognized SAS magic number"));
  SasHeader h;
  // Any value other than 0x33 means 32-bit here, whereas an unknown byte-order flag is refused.
  h.is_64bit = fixed[32] == 0x33;
  if (fixed[37] == 0x01) {
    h.big_endian = false;
  } else if (fixed[37] == 0x00) {
    h.big_endian = true;
  } else {
    return std::unexpected(header_error("unsupported endian flag in header"));
  }
  // Padding has its own flag and does not follow from the word width; skipping it wrongly would
  // misplace every later field by four bytes.
  h.alignment_padding = fixed[35] == 0x33 ? 4 : 0;
  if (h.alignment_padding != 0) {
    if (auto r = source.seek(source.position() + h.alignment_padding); !r) return std::unexpected(r.error());
  }
  const bool be = h.big_endian;

  std::array<std::uint8_t, 32> times{};
  if (auto r = source.read_exact(times); !r) return std::unexpected(r.error());
  const double created = byteorder::f64(times.data(), be);
  const double modified = byteorder::f64(times.data() + 8, be);
  const double created_adj = byteorder::f64(times.data() + 16, be);
  const double modified_adj = byteorder::f64(times.data() + 24, be);

  std::array<std::uint8_t, 4> word{};
  if (auto r = source.read_exact(word); !r) return std::unexpected(r.error());
  auto header_size = size_in_range(byteorder::u32(word.data(), be));
  if (!header_size) return std::unexpected(header_error("header size outside expected range"));
  if (auto r = source.read_exact(word); !r) return std::unexpected(r.error());
  auto page_size = size_in_range(byteorder::u32(word.data(), be));
  if (!page_size) return std::unexpected(header_error("page size outside expected range"));

  // The only field here whose width depends on the word size: 8 bytes in a 64-bit file, otherwise
  // 4.
  std::uint64_t raw_count;
  if (h.is_64bit) {
    std::array<std::uint8_t, 8> wide{};
    if (auto r = source.read_exact(wide); !r) return std::unexpected(r.error());
    raw_count = byteorder::u64(wide.data(), be);
  } else {
    if (auto r = source.read_exact(word); !r) return std::unexpected(r.error());
    raw_count = byteorder::u32(word.data(), be);
  }
  auto page_count = page_count_in_range(raw_count, h.is_64bit);
  if (!page_count) return std::unexpected(header_error("page count outside expected range"));

  if (auto r = source.seek(source.position() + 8); !r) return std::unexpected(r.error());
  std::array<std::uint8_t, 120> tail{};
  if (auto r = source.read_exact(tail); !r) return std::unexpected(r.error());
  auto release_text = read_header_text(std::span(tail).first(8));
  if (!release_text) return std::unexpected(header_error("missing release string"));
  auto release = parse_release(*release_text);
  if (!release) return std::unexpected(release.error());

  // An unknown code stops the read as Unsupported, not Corrupted, so the header that is returned
  // carries a name from the table.
  auto charset = sas_charset_name(fixed[70]);
  if (!charset) {
    return std::unexpected(SasError::unsupported(fmt::format("character set code {}", fixed[70])));
  }
  h.charset_name = std::string(*charset);
  h.dataset_name = read_header_text(std::span(fixed).subspan(92, 32));
  // The last two doubles of the block are adjustments in seconds, each subtracted from its own
  // timestamp before conversion.
  h.created = sas_epoch_plus_seconds(created - created_adj);
  h.modified = sas_epoch_plus_seconds(modified - modified_adj);

  // Skips whatever remains of the header, whose length varies, so that the source stands at page
  // 0.
  if (auto r = source.seek(*header_size); !r) return std::unexpected(r.error());
  h.word_size = h.is_64bit ? 8 : 4;
  h.page_header_size = h.is_64bit ? 40 : 24;
  h.pointer_size = h.is_64bit ? 24 : 12;
  h.header_size = *header_size;
  h.page_size = *page_size;
  h.page_count = *page_count;
  h.release = *release;
  return h;
}

}  // namespace sas7bdat
