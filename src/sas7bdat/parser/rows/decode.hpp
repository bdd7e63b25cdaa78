#pragma once
// Cell decoding: numbers (possibly stored in fewer than 8 bytes, with SAS missing codes),
// dates, date-times and times by the column's kind, and blank-padded text in the file's
// character set.
#include "sas7bdat/parser/rows/streaming.hpp"
#include "sas7bdat/types.hpp"

#include <cstdint>
#include <optional>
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
  static SasText borrowed(std::string_view text) noexcept {
    SasText t;
    t.view_ = text;
    return t;
  }
  static SasText owned(std::string text) {
    SasText t;
    t.owned_ = std::move(text);
    t.owns_ = true;
    return t;
  }
  std::string_view view() const noexcept { return owns_ ? std::string_view(owned_) : view_; }
  bool is_owned() const noexcept { return owns_; }
  bool operator==(const SasText& other) const noexcept { return view() == other.view(); }

 private:
  std::string owned_;
  std::string_view view_;
  bool owns_ = false;
};

// A date: midnight of its calendar day plus the day's fraction, as a UTC date-time.
struct SasDate {
  SasDateTime value;
  std::chrono::year_month_day date() const noexcept { return value.date(); }
  bool operator==(const SasDate&) const = default;
};

// One decoded cell: Missing, Float (double), Int32, Int64, Str, DateTime, Date or Time.
using SasValue = std::variant<SasMissing, double, std::int32_t, std::int64_t, SasText, SasDateTime, SasDate, SasTime>;

// Never fails. Text that needs decoding or repair is owned by the value.
SasValue decode_cell(const SasCell& cell);

// The same, but text that needs decoding or repair is written into scratch and the value
// borrows it: no allocation once scratch has grown. The value is valid while scratch is
// unchanged (and, for borrowed cell bytes, until the row reader moves on).
SasValue decode_cell(const SasCell& cell, std::string& scratch);

}  // namespace sas7bdat
