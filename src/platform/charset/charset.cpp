/*
 * Turns a character-set label into one of a fixed set of encodings and decodes bytes of that
 * encoding to UTF-8. A label is trimmed, lowered and binary-searched in k_labels, and the name
 * found there leads to an entry of k_encodings, whose address callers keep and pass back to
 * decode_append. The entry's kind then picks the path: the text helper for UTF-8, a table for
 * single-byte sets, ICU for multi-byte and UTF-16 ones, or a rule written in place. ICU converters
 * are kept between calls in a per-thread map, so threads share no converter and no lock is taken.
 */
#include "platform/charset/charset.hpp"

#include "platform/text/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace platform::charset {

namespace {

#include "platform/charset/single_byte_tables.inc"

// Picks the branch in decode_append and tells which pointer of an Encoding is set: table for
// SingleByte, icu_name for Icu, neither for the rest. A new kind needs its own case there, or its
// input yields no text and is reported as well formed.
enum class Kind : std::uint8_t { Utf8, SingleByte, Icu, Replacement, UserDefined };

}  // namespace

// The address is the identity, not the decoder: GBK and gb18030 name the same ICU converter, and
// ISO-8859-8 and ISO-8859-8-I share one table, yet each is an entry of its own. The per-thread
// converter map is keyed by this address too, so entries must not move.
struct Encoding {
  std::string_view name;
  Kind kind;
  const char16_t* table;  // SingleByte: code points of bytes 0x80-0xFF, 0 = unmapped
  // May differ from name: Shift_JIS opens "windows-31j", EUC-KR "windows-949" and GBK "gb18030".
  const char* icu_name;   // Icu: the ICU converter that decodes like the standard
};

namespace {

// The gbk decoder of the standard is its gb18030 decoder.
constexpr Encoding k_encodings[] = {
    {"UTF-8", Kind::Utf8, nullptr, nullptr},
    {"IBM866", Kind::SingleByte, k_ibm866, nullptr},
    {"ISO-8859-2", Kind::SingleByte, k_iso_8859_2, nullptr},
    {"ISO-8859-3", Kind::SingleByte, k_iso_8859_3, nullptr},
    {"ISO-8859-4", Kind::SingleByte, k_iso_8859_4, nullptr},
    {"ISO-8859-5", Kind::SingleByte, k_iso_8859_5, nullptr},
    {"ISO-8859-6", Kind::SingleByte, k_iso_8859_6, nullptr},
    {"ISO-8859-7", Kind::SingleByte, k_iso_8859_7, nullptr},
    {"ISO-8859-8", Kind::SingleByte, k_iso_8859_8, nullptr},
    {"ISO-8859-8-I", Kind::SingleByte, k_iso_8859_8, nullptr},
    {"ISO-8859-10", Kind::SingleByte, k_iso_8859_10, nullptr},
    {"ISO-8859-13", Kind::SingleByte, k_iso_8859_13, nullptr},
    {"ISO-8859-14", Kind::SingleByte, k_iso_8859_14, nullptr},
    {"ISO-8859-15", Kind::SingleByte, k_iso_8859_15, nullptr},
    {"ISO-8859-16", Kind::SingleByte, k_iso_8859_16, nullptr},
    {"KOI8-R", Kind::SingleByte, k_koi8_r, nullptr},
    {"KOI8-U", Kind::SingleByte, k_koi8_u, nullptr},
    {"macintosh", Kind::SingleByte, k_macintosh, nullptr},
    {"windows-874", Kind::SingleByte, k_windows_874, nullptr},
    {"windows-1250", Kind::SingleByte, k_windows_1250, nullptr},
    {"windows-1251", Kind::SingleByte, k_windows_1251, nullptr},
    {"windows-1252", Kind::SingleByte, k_windows_1252, nullptr},
    {"windows-1253", Kind::SingleByte, k_windows_1253, nullptr},
    {"windows-1254", Kind::SingleByte, k_windows_1254, nullptr},
    {"windows-1255", Kind::SingleByte, k_windows_1255, nullptr},
    {"windows-1256", Kind::SingleByte, k_windows_1256, nullptr},
    {"windows-1257", Kind::SingleByte, k_windows_1257, nullptr},
    {"windows-1258", Kind::SingleByte, k_windows_1258, nullptr},
    {"x-mac-cyrillic", Kind::SingleByte, k_x_mac_cyrillic, nullptr},
    {"GBK", Kind::Icu, nullptr, "gb18030"},
    {"gb18030", Kind::Icu, nullptr, "gb18030"},
    {"Big5", Kind::Icu, nullptr, "Big5-HKSCS"},
    {"EUC-JP", Kind::Icu, nullptr, "EUC-JP"},
    {"ISO-2022-JP", Kind::Icu, nullptr, "ISO-2022-JP"},
    {"Shift_JIS", Kind::Icu, nullptr, "windows-31j"},
    {"EUC-KR", Kind::Icu, nullptr, "windows-949"},
    {"replacement", Kind::Replacement, nullptr, nullptr},
    {"UTF-16BE", Kind::Icu, nullptr, "UTF-16BE"},
    {"UTF-16LE", Kind::Icu, nullptr, "UTF-16LE"},
    {"x-user-defined", Kind::UserDefined, nullptr, nullptr},
};

// Compares exactly, case included, so the encoding column of k_labels must spell each name as
// k_encodings does; a mismatch would turn a known label into nullptr. The result points into a
// static array and stays valid for the whole run.
const Encoding* by_name(std::string_view name) {
  for (const auto& e : k_encodings) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A row of the lookup table. Labels must be in lower case and at most 32 characters long, because
// encoding_for_label searches with a lowered key and turns longer ones away.
struct Label {
  std::string_view label;
  // Key for by_name, spelled as in k_encodings.
  std::string_view encoding;
};

// The standard's label table, sorted by label for binary search.
constexpr Label k_labels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// std::lower_bound needs this order, so a row put in the wrong place stops the build. The order is
// by character code, not by eye: "iso_8859-15" precedes "iso_8859-1:1987" because '5' (0x35) is
// less than ':' (0x3A). Equal neighbours would pass, and the search would then find the first of
// them.
static_assert(std::is_sorted(std::begin(k_labels), std::end(k_labels),
                             [](const Label& a, const Label& b) { return a.label < b.label; }));

// Vertical tab is not in the set, so a label surrounded by it is not trimmed. The plain
// comparisons keep the result independent of the C locale, unlike isspace.
bool is_ascii_white_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes below 0x80 are copied as they are; the others index table with the byte minus 0x80, so
// table must hold 128 entries. In windows-1252 the byte 0xF8 reads table[0x78], which is U+00F8,
// and appends C3 B8. malformed is only ever set, never cleared, so the caller must start it at
// false.
void decode_single_byte(const char16_t* table, std::string_view bytes, std::string& out, bool& malformed) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy ASCII runs in one go.
    std::size_t run = i;
    while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    // The run is empty when a high byte comes first or follows another one; append then adds
    // nothing.
    out.append(bytes.data() + i, run - i);
    i = run;
    if (i == bytes.size()) break;
    // Without the cast a platform with signed char would turn 0xF8 into a negative number and
    // index before the start of the table.
    char16_t cp = table[static_cast<unsigned char>(bytes[i]) - 0x80];
    // Zero can mark a gap because byte 0x00, the one that stands for U+0000, is copied with the
    // ASCII runs and does not reach the table.
    if (cp == 0) {
      malformed = true;
      cp = 0xFFFD;
    }
    text::append_utf8(out, cp);
    ++i;
  }
}

// Carries the result out of the ICU callback, which has no return value. It lives on the stack of
// decode_icu, so the converter may hold its address only during that call.
struct ErrorFlag {
  bool malformed = false;
};

// Replaces each malformed sequence with one U+FFFD and remembers that it happened.
void flag_and_replace(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  // Relies on the order of ICU's enumerators: unassigned, illegal and irregular come first and are
  // the ones that concern the data.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to do
  // ICU hands the context back as const, but the flag itself is not a const object, so casting
  // that away and writing is allowed.
  static_cast<ErrorFlag*>(const_cast<void*>(context))->malformed = true;
  // ICU enters with the failure already in *err. It has to be cleared before the write, since ICU
  // functions do nothing when given a failure code, and a code left standing would end the
  // conversion at this sequence.
  static const UChar replacement = 0xFFFD;
  *err = U_ZERO_ERROR;
  // When the target buffer is full, ICU keeps the character inside the converter and reports an
  // overflow through err, so it comes out with the next fill.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

// Lets the per-thread map own its converters; they are closed when the thread ends and the map is
// destroyed.
struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterDeleter>;

// One converter per thread and encoding, opened on first use.
UConverter* thread_converter(const Encoding& encoding) {
  // A converter carries state while it works and cannot serve two threads at once, hence one map
  // per thread. With the entry's address as key, GBK and gb18030 open a converter each although
  // their ICU name is the same.
  thread_local std::map<const Encoding*, ConverterPtr> converters;
  auto it = converters.find(&encoding);
  if (it != converters.end()) return it->second.get();
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(encoding.icu_name, &status);
  // U_FAILURE lets ICU's warnings pass, for instance that of an ambiguous alias. A failure is not
  // remembered, so each later call for this encoding tries to open the converter again.
  if (U_FAILURE(status)) return nullptr;
  // The map takes ownership and no entry is ever removed, so the raw pointer returned stays good
  // until the thread ends.
  converters.emplace(&encoding, ConverterPtr(conv));
  return conv;
}

// Runs the input through a buffer of 1024 UTF-16 units and re-encodes each fill as UTF-8 at the
// end of out. The converter is reused between calls, so it is reset and given this call's flag
// first, and has that flag taken away again at the end.
bool decode_icu(const Encoding& encoding, std::string_view bytes, std::string& out) {
  UConverter* conv = thread_converter(encoding);
  if (conv == nullptr) {
    // ICU without that converter's data: every non-ASCII byte is unreadable.
    bool malformed = false;
    // All zeros means that no byte is mapped: ASCII comes through and every high byte gives a
    // U+FFFD of its own, so "a\xB2\xE2" becomes "a" and two of them.
    static constexpr char16_t k_none[128] = {};
    decode_single_byte(k_none, bytes, out, malformed);
    return malformed;
  }
  // The last input may have ended inside a shifted state, as ISO-2022-JP allows after an escape
  // sequence; without the reset that state would apply to the first bytes of this one.
  ucnv_reset(conv);
  ErrorFlag flag;
  UErrorCode status = U_ZERO_ERROR;
  // Set on every call because the context is the address of this call's flag. ICU's default
  // callback would substitute as well, but without telling that it did.
  ucnv_setToUCallBack(conv, flag_and_replace, &flag, nullptr, nullptr, &status);
  std::array<UChar, 1024> buffer;
  // ucnv_toUnicode moves this pointer forward, so it must live outside the loop for each fill to
  // go on where the last one stopped.
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  char32_t high = 0;  // a high surrogate waiting for its pair across buffer fills
  bool done = false;
  while (!done) {
    UChar* target = buffer.data();
    // An overflow from the previous turn would make ICU return at once without converting.
    status = U_ZERO_ERROR;
    // Flushing is right on every turn because the whole input is on hand. It makes ICU report a
    // sequence cut off at the end instead of holding it back: "a\xB2" in gb18030 gives "a" and
    // U+FFFD.
    ucnv_toUnicode(conv, &target, buffer.data() + buffer.size(), &source, source_end, nullptr,
                   /*flush=*/true, &status);
    // Overflow means the buffer filled up before all output was delivered. With every other
    // status, good or bad, this is the last fill, but its units are still written below.
    done = status != U_BUFFER_OVERFLOW_ERROR;
    // ICU counts overflow as a failure; clearing it leaves only real errors for the check after
    // the inner loop.
    if (U_FAILURE(status) && !done) status = U_ZERO_ERROR;
    // UTF-16 to UTF-8, pairing surrogates.
    for (const UChar* p = buffer.data(); p < target; ++p) {
      char32_t unit = *p;
      if (high != 0) {
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
          // For D83D DE01: 0x3D shifted left by 10 is 0xF400, and 0x10000 + 0xF400 + 0x201 is
          // U+1F601.
          text::append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
          high = 0;
          continue;
        }
        // The waiting high surrogate has no partner. It is replaced, and the current unit is then
        // handled below in its own right, so it is not lost.
        text::append_utf8(out, 0xFFFD);
        high = 0;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Nothing is written yet, since the partner may arrive only with the next fill.
        high = unit;
      } else {
        text::append_utf8(out, unit);  // a lone low surrogate becomes U+FFFD
      }
    }
    // A real ICU error ends decoding: the text so far stays in out, the rest of the input is
    // dropped and the caller is told that it was malformed.
    if (U_FAILURE(status)) {
      flag.malformed = true;
      break;
    }
  }
  // The output ended on a high surrogate, so no partner can come any more.
  if (high != 0) text::append_utf8(out, 0xFFFD);
  // Leave no pointer to this call's flag in the converter.
  status = U_ZERO_ERROR;
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &status);
  return flag.malformed;
}

}  // namespace

// Trims by narrowing the view and lowers into a stack buffer, so nothing is allocated. " \tUTF8\n"
// becomes "utf8", whose row names "UTF-8", which by_name turns into the entry.
const Encoding* encoding_for_label(std::string_view label) noexcept {
  while (!label.empty() && is_ascii_white_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_white_space(label.back())) label.remove_suffix(1);
  // The limit keeps the copy below inside lower. It is tested after trimming, so white space does
  // not count, and the longest label in the table has 19 characters, so no known one is refused.
  if (label.empty() || label.size() > 32) return nullptr;
  char lower[32];
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    // Only A to Z change. Other bytes, those above 0x7F included, are compared as they are, so a
    // leading no-break space makes the lookup fail.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(lower, label.size());
  const auto* end = std::end(k_labels);
  const auto* it =
      std::lower_bound(std::begin(k_labels), end, key, [](const Label& l, std::string_view k) { return l.label < k; });
  // lower_bound gives the first label not less than the key, which need not be equal: "big-5"
  // lands on "big5". It gives end for a key beyond the last row.
  if (it == end || it->label != key) return nullptr;
  return by_name(it->encoding);
}

// Depends on UTF-8 being the first row of k_encodings.
const Encoding& utf8_encoding() noexcept { return k_encodings[0]; }

// The view refers to a string literal, so it outlives any caller.
std::string_view encoding_name(const Encoding& encoding) noexcept { return encoding.name; }

bool is_utf8(const Encoding& encoding) noexcept { return encoding.kind == Kind::Utf8; }

// Adds to out and never clears it, so text already there is kept. Each branch returns whether
// malformed input was met.
bool decode_append(const Encoding& encoding, std::string_view bytes, std::string& out) {
  switch (encoding.kind) {
    case Kind::Utf8:
      return text::append_utf8_lossy(out, bytes);
    case Kind::SingleByte: {
      bool malformed = false;
      decode_single_byte(encoding.table, bytes, out, malformed);
      return malformed;
    }
    case Kind::Icu:
      return decode_icu(encoding, bytes, out);
    case Kind::Replacement:
      // The whole input is one error, shown as a single U+FFFD.
      if (bytes.empty()) return false;
      // These three bytes are U+FFFD in UTF-8; they are added once, however long the input is.
      out.append("\xEF\xBF\xBD");
      return true;
    case Kind::UserDefined:
      for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        // High bytes go to the private use area: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
        // Every byte has a mapping, so this branch cannot report malformed input.
        text::append_utf8(out, b < 0x80 ? char32_t{b} : char32_t{0xF780u + b - 0x80u});
      }
      return false;
  }
  // Reached only if kind holds none of the enumerators.
  return false;
}

}  // namespace platform::charset
