#include "sas7bdat/parser/rows/decode.hpp"

#include "platform/charset/charset.hpp"
#include "platform/text/text.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace sas7bdat {

namespace {

constexpr std::uint64_t k_exponent_mask = 0x7FF0000000000000ull;
constexpr std::uint64_t k_fraction_mask = 0x000FFFFFFFFFFFFFull;

// The bit pattern of a double stored in 1 to 8 bytes: the stored bytes are its most
// significant ones.
std::uint64_t number_bits(std::span<const std::uint8_t> bytes, bool big_endian) noexcept {
  std::uint64_t bits;
  if (bytes.size() == 8) {
    std::memcpy(&bits, bytes.data(), 8);
    return big_endian == (std::endian::native == std::endian::big) ? bits : std::byteswap(bits);
  }
  bits = 0;
  const std::size_t k = bytes.size();
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t byte = big_endian ? bytes[i] : bytes[k - 1 - i];
    bits |= std::uint64_t{byte} << (56 - 8 * i);
  }
  return bits;
}

SasValue missing_from_bits(std::uint64_t bits) {
  const auto t = static_cast<std::uint8_t>((bits >> 40) & 0xFF);
  if (t == 0xFF) return SasMissing{'_'};
  if (t >= 0xE4 && t <= 0xFD) return SasMissing{static_cast<char>('A' + (0xFD - t))};
  return SasMissing{};
}

SasValue number_value(double x, std::uint32_t width) {
  // |x| < 2^63 makes the conversion exact for whole numbers and defined for all.
  if (x > -0x1p63 && x < 0x1p63) {
    const auto i = static_cast<std::int64_t>(x);
    if (static_cast<double>(i) != x) return x;  // a fraction, including 0 < |x| < 1
    if (width <= 4 && i >= INT32_MIN && i <= INT32_MAX) return static_cast<std::int32_t>(i);
    if (width <= 8) return i;
    return x;
  }
  if (x == -0x1p63 && width <= 8) return std::int64_t{INT64_MIN};
  return x;  // infinities and values beyond the 64-bit range
}

}  // namespace

SasValue detail::decode_number_general(const SasCell& cell) {
  // Numeric cells wider than 8 bytes are not written by SAS; their value cannot be read.
  if (cell.bytes.empty() || cell.bytes.size() > 8) return SasMissing{};
  const std::uint64_t bits = number_bits(cell.bytes, cell.big_endian);
  if ((bits & k_exponent_mask) == k_exponent_mask && (bits & k_fraction_mask) != 0) return missing_from_bits(bits);
  const double x = std::bit_cast<double>(bits);
  const std::uint32_t width = cell.column->width;
  switch (cell.column->kind) {
    case SasColumnKind::Date:
      if (auto v = sas_epoch_plus_seconds(x * 86400.0)) return SasDate{*v};
      break;
    case SasColumnKind::DateTime:
      if (auto v = sas_epoch_plus_seconds(x)) return *v;
      break;
    case SasColumnKind::Time:
      if (auto v = split_seconds(x)) return *v;
      break;
    default:
      break;
  }
  return number_value(x, width);
}

namespace {

// Text that was encoded to UTF-8 twice reads back as Latin-1 characters: when every character
// is at most U+00FF and their codes form valid UTF-8, that UTF-8 is the text. Writes it to out.
bool latin1_round_trip(std::string_view text, std::string& out) {
  out.clear();
  std::size_t pos = 0;
  char32_t cp;
  while (pos < text.size()) {
    if (!platform::text::decode_utf8(text, pos, cp) || cp > 0xFF) return false;
    out.push_back(static_cast<char>(cp));
  }
  return platform::text::is_valid_utf8(out);
}

// Decodes text that is not valid UTF-8 into out (rule steps 3 and 4), trailing U+0000 and
// U+0020 removed.
void decode_foreign(std::string_view bytes, const platform::charset::Encoding& encoding, std::string& out) {
  out.clear();
  const bool malformed = platform::charset::decode_append(encoding, bytes, out);
  if (malformed && out.empty()) platform::text::append_utf8_lossy(out, bytes);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
}

// The text rule. The result either borrows the cell (valid UTF-8 needing no repair) or lives in
// `buffer`; `spare` is working room for the round trip.
std::string_view character_cell(const SasCell& cell, std::string& buffer, std::string& spare, bool& in_buffer) {
  in_buffer = false;
  std::string_view bytes = detail::trimmed_text(cell.bytes);
  if (bytes.empty() || detail::is_ascii(bytes)) return bytes;
  std::string_view text = bytes;
  if (!platform::text::is_valid_utf8(bytes)) {
    const auto& encoding = cell.encoding ? *cell.encoding : platform::charset::utf8_encoding();
    decode_foreign(bytes, encoding, buffer);
    in_buffer = true;
    text = buffer;
    if (detail::is_ascii(text)) return text;
  }
  if (latin1_round_trip(text, spare)) {
    buffer.swap(spare);
    in_buffer = true;
    return buffer;
  }
  return text;
}

// Working room of the round trip, kept per thread so that decoding allocates nothing once warm.
thread_local std::string t_spare;

}  // namespace

SasValue detail::decode_text_general(const SasCell& cell, std::string* scratch) {
  std::string& spare = t_spare;
  bool in_buffer;
  if (scratch != nullptr) return SasText::borrowed(character_cell(cell, *scratch, spare, in_buffer));
  std::string buffer;
  std::string_view text = character_cell(cell, buffer, spare, in_buffer);
  if (!in_buffer) return SasText::borrowed(text);
  return SasText::owned(std::move(buffer));
}

}  // namespace sas7bdat
