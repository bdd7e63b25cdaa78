#pragma once
// Small text helpers shared by every component: Unicode white space, UTF-8 checks and
// lossy conversion, ASCII case folding and the operating system's error text.
#include <string>
#include <string_view>
#include <system_error>

namespace platform::text {

// True for code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp) noexcept;

// Trim Unicode white space (tabs, carriage returns, no-break spaces, ...) from UTF-8 text.
// Invalid bytes are never white space, so trimming never splits a sequence.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// Trim only ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trim_ascii(std::string_view s) noexcept;

bool is_valid_utf8(std::string_view s) noexcept;

// The length of the longest valid UTF-8 prefix: the index of the first invalid byte, or s.size().
std::size_t utf8_valid_up_to(std::string_view s) noexcept;

// UTF-8 text with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// The same, appended to out; returns true when anything was replaced.
bool append_utf8_lossy(std::string& out, std::string_view s);

// Appends the UTF-8 encoding of a code point (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at s[pos]; on success advances pos and returns true.
bool decode_utf8(std::string_view s, std::size_t& pos, char32_t& cp) noexcept;

// The number of characters: one per code point, and one per byte that is not part of a valid
// sequence.
std::size_t count_characters(std::string_view s) noexcept;

// The text with every character other than an ASCII letter, digit, '-' or '_' replaced by one
// '_' (a byte that is not part of valid UTF-8 counts as one character): a name safe in paths.
std::string ascii_name_text(std::string_view s);

std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b) noexcept;

// The operating system's description of an error followed by " (os error {code})".
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

}  // namespace platform::text
