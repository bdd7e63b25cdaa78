/*
 * Handles UTF-8 text one code point at a time, with decode_utf8 as the single strict decoder
 * behind trimming, validation, counting, name cleaning and lossy conversion. Those functions walk
 * a byte position through the input and let the decoder advance it. A failed decode leaves the
 * position where it was, so each loop must stop or step over the bad bytes itself. ASCII bytes
 * often take a shortcut, since they are whole characters. The trimming functions return views into
 * the caller's text, which must outlive them.
 */
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <cstring>

namespace platform::text {

bool is_unicode_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A is an unbroken run of spaces; the zero-width space U+200B just after it
      // does not count.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Returns false both at the end of the text and at a malformed sequence, so callers compare pos
// with the size to tell them apart. pos and cp are written only on success.
bool decode_utf8(std::string_view s, std::size_t& pos, char32_t& cp) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (pos >= n) return false;
  unsigned char b0 = p[pos];
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  std::size_t len;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only encode values that fit in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    value = b0 & 0x0F;
    // The narrowed second-byte ranges reject whole classes of bad values: after E0 anything below
    // U+0800 (overlong), after ED the surrogates, after F0 anything below U+10000 (overlong), and
    // after F4 anything above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  if (pos + 1 >= n || p[pos + 1] < lo || p[pos + 1] > hi) return false;
  // Each continuation byte adds six bits. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC,
  // the euro sign.
  value = (value << 6) | (p[pos + 1] & 0x3F);
  for (std::size_t i = 2; i < len; ++i) {
    if (pos + i >= n || (p[pos + i] & 0xC0) != 0x80) return false;
    value = (value << 6) | (p[pos + i] & 0x3F);
  }
  cp = value;
  pos += len;
  return true;
}

namespace {

// Length of the maximal subpart of an ill-formed sequence starting at pos (at least 1),
// so that one replacement character stands for it, as the Unicode standard recommends.
std::size_t invalid_run_length(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Read without a bounds check, so pos must be below s.size(). The lead-byte and second-byte
  // ranges below must stay the same as those in decode_utf8, or replacements would no longer match
  // what it rejects.
  unsigned char b0 = p[pos];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the bytes that still fit a valid start: E2 82 before an "a" gives 2, while F0 80 gives
  // 1 because 80 is below the 90 that F0 requires.
  std::size_t i = 1;
  if (pos + i < n && p[pos + i] >= lo && p[pos + i] <= hi) {
    ++i;
    while (i < len && pos + i < n && (p[pos + i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

namespace {
// The ASCII members of White_Space: tab, line feed, vertical tab, form feed, carriage return, space.
constexpr bool ascii_white_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {  // ASCII needs no decoding
      if (!ascii_white_space(c)) break;
      ++pos;
      continue;
    }
    // Decoding moves a copy, so a character that is not white space stays in the result.
    std::size_t next = pos;
    char32_t cp;
    if (!decode_utf8(s, next, cp) || !is_unicode_white_space(cp)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!ascii_white_space(c)) break;
      --end;
      continue;
    }
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t next = start;
    char32_t cp;
    // The next != end test catches stray bytes after a complete character: in C2 A0 80 the step
    // back reaches C2, but the decoded no-break space ends one byte early, so nothing is trimmed.
    if (!decode_utf8(s, next, cp) || next != end || !is_unicode_white_space(cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::size_t count_characters(std::string_view s) noexcept {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = 0;
    // The decoder does not move on a bad byte, so without this step the loop would never end.
    if (!decode_utf8(s, pos, cp)) ++pos;
    ++n;
  }
  return n;
}

std::string ascii_name_text(std::string_view s) {
  std::string out;
  // Each step consumes at least one byte and writes exactly one, so the result never outgrows this
  // reservation.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      const bool keep =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      out += keep ? static_cast<char>(c) : '_';
      ++pos;
      continue;
    }
    char32_t cp = 0;
    if (!decode_utf8(s, pos, cp)) ++pos;
    out += '_';
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) noexcept {
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_white_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ascii_white_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool is_valid_utf8(std::string_view s) noexcept { return utf8_valid_up_to(s) == s.size(); }

std::size_t utf8_valid_up_to(std::string_view s) noexcept {
  std::size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // The result is the start of the broken sequence, not the byte that broke it.
    if (!decode_utf8(s, pos, cp)) return pos;
  }
  return pos;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates have no valid UTF-8 form; writing one would produce text that decode_utf8 rejects.
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the top bits and each following byte six more: U+00E6 gives C3 (0xE6
    // >> 6 is 3) and A6 (the low six bits are 0x26).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool append_utf8_lossy(std::string& out, std::string_view s) {
  bool replaced = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t cp;
    if (decode_utf8(s, pos, cp)) {
      // Copy the whole valid run at once.
      while (pos < s.size() && decode_utf8(s, pos, cp)) {
      }
      out.append(s.substr(start, pos - start));
      // The valid run reached the end, so there is no bad sequence left to replace.
      if (pos >= s.size()) break;
      start = pos;
    }
    // The run length is at least 1, which guarantees progress.
    pos = start + invalid_run_length(s, start);
    out.append("\xEF\xBF\xBD");
    replaced = true;
  }
  return replaced;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Only a starting size: one bad byte grows into a three-byte replacement.
  out.reserve(s.size());
  append_utf8_lossy(out, s);
  return out;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside A to Z, so UTF-8 stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  // Folding never changes the length, so unequal sizes settle the answer and b[i] below stays in
  // range.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string os_error_text(int errno_value) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  // The message may point into buf, so it is copied into the result before buf goes out of scope.
  return fmt::format("{} (os error {})", msg, errno_value);
}

std::string os_error_text(const std::error_code& ec) {
  // Only these two categories carry errno values here; another category numbers its errors its own
  // way, so its own message is used without a code.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace platform::text
