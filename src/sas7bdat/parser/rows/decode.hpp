#pragma once
// Cell decoding: numbers (possibly stored in fewer than 8 bytes, with SAS missing codes),
// dates, date-times and times by the column's kind, and blank-padded text in the file's
// character set.
#include "sas7bdat/parser/rows/streaming.hpp"
#include "sas7bdat/types.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace sas7bdat {

// A missing value; tag '_' or 'A'..'Z' for the special missing values, absent for '.'.
struct SasMissing {
  std::optional<char> tag;
  bool operator==(const SasMissing&) const = default;
};

// Decoded text (UTF-8, trailing blanks and NULs removed). It either borrows bytes (the cell's,
// or a scratch buffer the caller passed to decode_cell) or owns a decoded copy.
class SasText {
 public:
  SasText() = default;
  static SasText borrowed(std::string_view text) noexcept {
    SasText t;
    t.view_ = text;
    return t;
  }
  static SasText owned(std::string text) {
    SasText t;
    t.owned_ = std::make_unique<std::string>(std::move(text));
    t.view_ = *t.owned_;
    return t;
  }
  SasText(const SasText& other) : view_(other.view_) {
    if (other.owned_) {
      owned_ = std::make_unique<std::string>(*other.owned_);
      view_ = *owned_;
    }
  }
  SasText& operator=(const SasText& other) {
    if (this != &other) *this = SasText(other);
    return *this;
  }
  // The owned text stays where it is on a move, so the view stays valid.
  SasText(SasText&&) noexcept = default;
  SasText& operator=(SasText&&) noexcept = default;

  std::string_view view() const noexcept { return view_; }
  bool is_owned() const noexcept { return owned_ != nullptr; }
  bool operator==(const SasText& other) const noexcept { return view() == other.view(); }

 private:
  std::string_view view_;
  std::unique_ptr<std::string> owned_;  // null when borrowed: cheap to make and drop
};

// A date: midnight of its calendar day plus the day's fraction, as a UTC date-time.
struct SasDate {
  SasDateTime value;
  std::chrono::year_month_day date() const noexcept { return value.date(); }
  bool operator==(const SasDate&) const = default;
};

// One decoded cell: Missing, Float (double), Int32, Int64, Str, DateTime, Date or Time.
using SasValue = std::variant<SasMissing, double, std::int32_t, std::int64_t, SasText, SasDateTime, SasDate, SasTime>;

namespace detail {

// Everything the inline paths below leave to the general rules: missing values, numbers in
// fewer than 8 bytes, fractions of a second, and text that is not plain ASCII.
SasValue decode_number_general(const SasCell& cell);
// scratch == nullptr: decoded text is owned by the value.
SasValue decode_text_general(const SasCell& cell, std::string* scratch);

// A text cell's bytes without the trailing blanks and NULs that pad it.
[[gnu::always_inline]] inline std::string_view trimmed_text(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), n);
}

[[gnu::always_inline]] inline bool is_ascii(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  }
  return true;
}

// Plain ASCII text after the trailing blanks and NULs are cut: borrowed as it is.
[[gnu::always_inline]] inline bool ascii_text(std::span<const std::uint8_t> bytes, std::string_view& out) noexcept {
  const std::string_view text = trimmed_text(bytes);
  if (!is_ascii(text)) return false;
  out = text;
  return true;
}

// Seconds since 1960 as a date-time, for whole seconds and for fractions whose nanoseconds
// come out exact (half seconds, milliseconds, ...), when in range.
[[gnu::always_inline]] inline bool epoch_seconds(double y, SasDateTime& out) noexcept {
  if (!(y > -0x1p40 && y < 0x1p40)) return false;
  std::int64_t s = static_cast<std::int64_t>(y);  // toward zero
  std::int64_t nanos = 0;
  if (static_cast<double>(s) != y) {
    const double p = (y - static_cast<double>(s)) * 1e9;  // the fraction is exact
    nanos = static_cast<std::int64_t>(p);
    if (static_cast<double>(nanos) != p) return false;  // needs rounding: the general path
    if (nanos < 0) {
      s -= 1;
      nanos += 1000000000;
    }
  }
  s -= k_sas_epoch_offset_seconds;
  if (s < k_min_unix_seconds || s >= k_end_unix_seconds) return false;
  out = SasDateTime{s, static_cast<std::uint32_t>(nanos)};
  return true;
}

// The common numeric cells (8 bytes, not missing, whole values) decoded inline and handed to
// f as the type the value holds; the rest through the general rules.
template <class F>
[[gnu::always_inline]] inline decltype(auto) visit_number(const SasCell& cell, F&& f) {
  if (cell.bytes.size() == 8) {
    std::uint64_t bits;
    std::memcpy(&bits, cell.bytes.data(), 8);
    if (cell.big_endian != (std::endian::native == std::endian::big)) bits = std::byteswap(bits);
    if ((bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull) {
      const double x = std::bit_cast<double>(bits);
      SasDateTime dt;
      switch (cell.column->kind) {
        case SasColumnKind::Number:
          if (x > -0x1p62 && x < 0x1p62) {
            const auto i = static_cast<std::int64_t>(x);
            if (static_cast<double>(i) != x) return f(x);
            if (cell.column->width <= 4 && i >= INT32_MIN && i <= INT32_MAX) return f(static_cast<std::int32_t>(i));
            if (cell.column->width <= 8) return f(i);
          }
          break;
        case SasColumnKind::Date:
          if (epoch_seconds(x * 86400.0, dt)) return f(SasDate{dt});
          break;
        case SasColumnKind::DateTime:
          if (epoch_seconds(x, dt)) return f(dt);
          break;
        case SasColumnKind::Time:
          if (x > -0x1p62 && x < 0x1p62) {
            const auto i = static_cast<std::int64_t>(x);
            if (static_cast<double>(i) == x) return f(SasTime{i, 0});
          }
          break;
        default:
          break;
      }
    }
  }
  return std::visit(f, decode_number_general(cell));
}

// The value as the variant holds it.
struct ToValue {
  template <class V>
  SasValue operator()(V&& v) const {
    return SasValue(std::in_place_type<std::decay_t<V>>, std::forward<V>(v));
  }
};

[[gnu::always_inline]] inline SasValue decode_number(const SasCell& cell) { return visit_number(cell, ToValue{}); }

}  // namespace detail

// Never fails. Text that needs decoding or repair is owned by the value.
inline SasValue decode_cell(const SasCell& cell) {
  if (cell.column->kind != SasColumnKind::Character) return detail::decode_number(cell);
  std::string_view text;
  if (detail::ascii_text(cell.bytes, text)) return SasText::borrowed(text);
  return detail::decode_text_general(cell, nullptr);
}

// The same, but text that needs decoding or repair is written into scratch and the value
// borrows it: no allocation once scratch has grown. The value is valid while scratch is
// unchanged (and, for borrowed cell bytes, until the row reader moves on).
[[gnu::always_inline]] inline SasValue decode_cell(const SasCell& cell, std::string& scratch) {
  if (cell.column->kind != SasColumnKind::Character) return detail::decode_number(cell);
  std::string_view text;
  if (detail::ascii_text(cell.bytes, text)) return SasText::borrowed(text);
  return detail::decode_text_general(cell, &scratch);
}

// Hands f the value decode_cell(cell, scratch) gives, as the type it holds (SasMissing, double,
// std::int32_t, std::int64_t, SasText, SasDateTime, SasDate or SasTime), without a SasValue in
// between: for readers that fold every cell into something of their own. f returns the same
// type for every kind of value. Text borrows as it does from decode_cell.
template <class F>
[[gnu::always_inline]] inline decltype(auto) visit_cell(const SasCell& cell, std::string& scratch, F&& f) {
  if (cell.column->kind != SasColumnKind::Character) return detail::visit_number(cell, f);
  std::string_view text;
  if (detail::ascii_text(cell.bytes, text)) return f(SasText::borrowed(text));
  return std::visit(f, detail::decode_text_general(cell, &scratch));
}

}  // namespace sas7bdat
