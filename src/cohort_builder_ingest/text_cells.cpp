/*
 * Turns the text or integer of a register cell into a number, a sex code or a calendar date, or
 * into no value when it does not read. For text dates, parse_date_text tries one layout after
 * another; each try walks the text with a fresh Scan and ends in make_date, the check that
 * eight-digit integers also pass in date_from_integer. Numbers are read as plain integers first,
 * then as floating point, which rounded_i32 brings into 32 bits.
 */
#include "cohort_builder_ingest/text_cells.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <cmath>
#include <limits>

namespace cohort_builder_ingest {

using namespace std::chrono;

namespace {

// The limits of std::chrono::year, compared while the year is still 64 bits wide, before make_date
// narrows it to int.
constexpr std::int64_t kMinYear = -32767;
constexpr std::int64_t kMaxYear = 32767;

// A cursor over the text for the date patterns.
struct Scan {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const noexcept { return pos == text.size(); }
  bool literal(char c) noexcept {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // 1..max_digits decimal digits.
  bool digits(std::size_t max_digits, std::int64_t& out) noexcept {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (pos < text.size() && n < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + (text[pos] - '0');
      ++pos;
      ++n;
    }
    out = v;
    return n > 0;
  }
  // %Y: up to four digits, or any number after an explicit sign.
  bool year(std::int64_t& out) noexcept {
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      const bool negative = text[pos] == '-';
      ++pos;
      std::size_t n = 0;
      std::int64_t v = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Tested before the multiplication, so v never passes 10,000,000,009 and cannot overflow
        // 64 bits however many digits follow.
        if (v > 1'000'000'000) return false;  // far beyond any calendar year
        v = v * 10 + (text[pos] - '0');
        ++pos;
        ++n;
      }
      out = negative ? -v : v;
      return n > 0;
    }
    // The cap of four lets the compact layout split 20240315 into 2024, 03 and 15. A signed year
    // takes every digit in reach, so a compact date with a sign finds no month and is refused.
    return digits(4, out);
  }
};

enum class Layout { dash, slash, compact, dash_space_time, dash_t_time };

std::optional<year_month_day> parse_layout(std::string_view text, Layout layout) noexcept {
  Scan s{text};
  std::int64_t y = 0, m = 0, d = 0;
  if (!s.year(y)) return std::nullopt;
  const char sep = layout == Layout::slash ? '/' : '-';
  if (layout != Layout::compact && !s.literal(sep)) return std::nullopt;
  if (!s.digits(2, m)) return std::nullopt;
  if (layout != Layout::compact && !s.literal(sep)) return std::nullopt;
  if (!s.digits(2, d)) return std::nullopt;
  if (layout == Layout::dash_space_time || layout == Layout::dash_t_time) {
    if (!s.literal(layout == Layout::dash_t_time ? 'T' : ' ')) return std::nullopt;
    std::int64_t hh = 0, mm = 0, ss = 0;
    if (!s.digits(2, hh) || !s.literal(':') || !s.digits(2, mm) || !s.literal(':') || !s.digits(2, ss)) {
      return std::nullopt;
    }
    if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  }
  // Leftover text refuses the layout: the plain dash layout reads the date in 2024-03-15 10:00:00
  // but stops here, and dash_space_time takes it later.
  if (!s.done()) return std::nullopt;
  return make_date(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

}  // namespace

std::optional<year_month_day> make_date(std::int64_t year_value, unsigned month_value, unsigned day_value) noexcept {
  if (year_value < kMinYear || year_value > kMaxYear) return std::nullopt;
  year_month_day ymd{year{static_cast<int>(year_value)}, month{month_value}, day{day_value}};
  // The constructors accept month 13 or 30 February; ok() is what refuses them.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<sys_days> days_since_epoch(std::int64_t count) noexcept {
  static constexpr std::int64_t kLow = sys_days{year{-32767} / January / 1}.time_since_epoch().count();
  static constexpr std::int64_t kHigh = sys_days{year{32767} / December / 31}.time_since_epoch().count();
  // The bounds are checked on the 64-bit count, because days may hold fewer bits than that.
  if (count < kLow || count > kHigh) return std::nullopt;
  return sys_days{days{count}};
}

std::optional<std::int32_t> parse_lenient_i32(std::string_view text) noexcept {
  const std::string_view t = platform::text::trim(text);
  if (t.empty()) return std::nullopt;
  // 3000000000 does not fit here, so it goes through the floating-point reading and saturates to
  // 2147483647.
  if (auto whole = platform::text::parse_integer<std::int32_t>(t)) return *whole;
  auto number = platform::text::parse_float(t);
  if (!number) return std::nullopt;
  return rounded_i32(*number);
}

std::optional<std::int32_t> rounded_i32(double x) noexcept {
  if (std::isnan(x)) return std::nullopt;
  const double r = std::round(x);
  // Both limits are handled before the cast, which is undefined for a double outside the 32-bit
  // range; the infinities end here too.
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::optional<std::int32_t> parse_sex_code(std::string_view text) noexcept {
  const std::string_view t = platform::text::trim(text);
  if (t == "m" || t == "M") return 1;
  if (t == "f" || t == "F") return 2;
  return parse_lenient_i32(t);
}

std::optional<year_month_day> parse_date_text(std::string_view text) noexcept {
  const std::string_view t = platform::text::trim(text);
  if (t.empty()) return std::nullopt;
  for (Layout layout : {Layout::dash, Layout::slash, Layout::compact, Layout::dash_space_time, Layout::dash_t_time}) {
    if (auto d = parse_layout(t, layout)) return d;
  }
  return std::nullopt;
}

std::optional<year_month_day> date_from_integer(std::int64_t value) noexcept {
  const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
  if (low >= 1900 && low <= 2100) return year_month_day{year{low} / January / 1};
  if (value >= 19000101 && value <= 21001231) {
    // 20240315 splits into 2024, 3 and 15; 20230230 lies in the range, but make_date refuses it.
    return make_date(value / 10000, static_cast<unsigned>(value / 100 % 100), static_cast<unsigned>(value % 100));
  }
  return std::nullopt;
}

}  // namespace cohort_builder_ingest
