#pragma once
// Text encodings by the labels and decoders of the WHATWG Encoding Standard, for the
// character sets of SAS data files. Single-byte encodings decode through tables of our own;
// the multi-byte ones through ICU. Decoding never looks at byte-order marks and reports
// whether the input held malformed sequences (each becomes U+FFFD).
//
// Thread safety: every function may be called from any thread at the same time.
#include <string>
#include <string_view>

namespace platform::charset {

// An encoding of the standard. Instances are static; compare them by address.
struct Encoding;

// The standard's "get an encoding": surrounding ASCII white space is ignored and letters
// match without regard to ASCII case. nullptr when the label names no encoding.
const Encoding* encoding_for_label(std::string_view label) noexcept;

const Encoding& utf8_encoding() noexcept;

// The encoding's name in the standard, e.g. "windows-1252", "UTF-8", "replacement".
std::string_view encoding_name(const Encoding& encoding) noexcept;

bool is_utf8(const Encoding& encoding) noexcept;

// Decodes bytes and appends the UTF-8 text to out. Returns true when malformed input was
// met; decoding goes on past it with U+FFFD in its place.
bool decode_append(const Encoding& encoding, std::string_view bytes, std::string& out);

}  // namespace platform::charset
