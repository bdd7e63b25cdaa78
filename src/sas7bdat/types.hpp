#pragma once
// Value types shared by the reader's parts: compression, column kinds and records, and the
// date-time and duration values that SAS numbers turn into.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sas7bdat {

// How the rows of a whole file are compressed.
enum class SasCompression : std::uint8_t {
  None,    // rows are stored as they are
  Row,     // run-length compression, "SASYZCRL"
  Binary,  // binary (RDC) compression, "SASYZCR2"
};

// "None", "Row", "Binary".
std::string_view compression_name(SasCompression compression) noexcept;

// A column's kind: stored type refined by its display format.
enum class SasColumnKind : std::uint8_t { Number = 0, Date = 1, DateTime = 2, Time = 3, Character = 4 };

// One column as handed to users of the reader.
struct SasColumn {
  std::uint32_t index = 0;  // 0-based position
  std::string name;         // as stored (may carry trailing blanks); empty when unnamed
  std::optional<std::string> label;
  std::optional<std::string> format;
  std::optional<std::uint16_t> format_width;     // 64-bit files, only with a format
  std::optional<std::uint16_t> format_decimals;  // 64-bit files, only with a format
  std::uint64_t width = 0;                       // bytes in a row
  SasColumnKind kind = SasColumnKind::Number;
  bool is_character = false;
  bool is_numeric = true;
};

// A UTC date-time: whole seconds since 1970-01-01T00:00:00 and nanoseconds (0..999999999).
// Values of the reader lie in the years -9999 to 9999.
struct SasDateTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  std::chrono::sys_days day() const noexcept {
    return std::chrono::sys_days{std::chrono::floor<std::chrono::days>(std::chrono::seconds{seconds})};
  }
  std::chrono::year_month_day date() const noexcept { return std::chrono::year_month_day{day()}; }
  // Seconds since midnight of day().
  std::int64_t seconds_of_day() const noexcept {
    return seconds - std::chrono::sys_seconds{day()}.time_since_epoch().count();
  }
  bool operator==(const SasDateTime&) const = default;
};

// A signed duration: whole seconds and nanoseconds of the same sign.
struct SasTime {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  bool operator==(const SasTime&) const = default;
};

// x seconds split into whole seconds and nanoseconds of the same sign, rounded to the nearest
// nanosecond (ties to even). Absent unless x is finite and -2^63 <= x < 2^63.
std::optional<SasTime> split_seconds(double x) noexcept;

// 1960-01-01T00:00:00 UTC plus x seconds; absent when x is not finite, |x| >= 2^63 or the
// result falls outside the years -9999 to 9999.
std::optional<SasDateTime> sas_epoch_plus_seconds(double x) noexcept;

// 1960-01-01 is this many seconds before 1970-01-01.
inline constexpr std::int64_t k_sas_epoch_offset_seconds = 315619200;

// The date-times the reader gives lie in [k_min_unix_seconds, k_end_unix_seconds): the
// years -9999 to 9999, in seconds since 1970-01-01.
inline constexpr std::int64_t k_min_unix_seconds =
    std::chrono::sys_days{std::chrono::year{-9999} / 1 / 1}.time_since_epoch().count() * std::int64_t{86400};
inline constexpr std::int64_t k_end_unix_seconds =
    std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}.time_since_epoch().count() * std::int64_t{86400};

}  // namespace sas7bdat
