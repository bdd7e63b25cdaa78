/*
 * Reads Parquet and Arrow IPC files through one interface and turns their cells into CSV text or
 * into a checksum per column. The first bytes of a file choose the reader, both for loading it
 * whole and for visiting it batch by batch, and reader errors come back as strings. The CSV path
 * goes from batch to cell to a formatter for the cell's type, each appending to the caller's
 * string. The checksum path hashes cells by content, salted with the column number, and adds them
 * up, so the sums of several batches can be added without regard to where the batches were cut.
 */
#include "table_read.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/parquet/reader.hpp"
#include "platform/text/number_text.hpp"

namespace table_read {

namespace col = platform::columnar;

namespace {

// The ECMAScript Number-to-String layout of digits d1..dk with the decimal point after the first
// n of them (|value| = 0.d1...dk x 10^n).
void append_number_layout(std::string& out, bool negative, std::string_view digits, int n) {
  const int k = static_cast<int>(digits.size());
  if (negative) out.push_back('-');
  // Whole number, padded with zeros up to the point: digits 12 with n = 4 give 1200.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 12345 with n = 3 gives 123.45.
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fraction, with -n zeros after the point: digit 5 with n = -2 gives 0.005.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    // The exponent is n - 1 because one digit now stands before the point: 15 with n = 23 gives
    // 1.5e+22. The sign is written separately so that a plus appears too.
    out += fmt::format("e{}{}", n - 1 >= 0 ? "+" : "-", std::abs(n - 1));
  }
}

// NaN, infinities and zeros; false for other values.
template <typename F>
bool append_special(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else if (v == 0) {
    // Minus zero also compares equal to 0, so only the sign bit tells the two apart. Zeros have to
    // end here, since the digit layout expects a non-zero first digit.
    out += std::signbit(v) ? "-0" : "0";
  } else {
    return false;
  }
  return true;
}

// Digits of a string like "1.2345e+06" and its decimal exponent.
std::string scientific_digits(std::string_view sci, int* exp10) {
  const std::size_t e = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  if (exp10 != nullptr) {
    // from_chars accepts a minus sign but not a plus, so a plus is stepped over. 1.2345e+06 yields
    // the digits 12345 and the exponent 6.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), *exp10);
  }
  return digits;
}

}  // namespace

void append_double(std::string& out, double v) {
  if (append_special(out, v)) return;
  const platform::text::ShortestDigits sd = platform::text::shortest_digits(v);
  append_number_layout(out, sd.negative, std::string_view(sd.digits, static_cast<std::size_t>(sd.count)), sd.point);
}

void append_float(std::string& out, float v) {
  if (append_special(out, v)) return;
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as the same float. The
  // sign is left out here and passed to the layout at the end.
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  int exp10 = 0;
  std::string digits = scientific_digits(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), &exp10);
  // Two shortest forms equally near the value: the reference files take the larger magnitude
  // (3816886.25f -> 3816886.3) where to_chars picks the even digit. The value is exactly
  // halfway when its exact expansion is the digits followed by a single 5.
  char exact_buf[256];
  // Widening a float to double is exact, and no float needs more than 112 significant digits, so
  // 160 decimals show the value in full.
  const auto x = std::to_chars(exact_buf, exact_buf + sizeof exact_buf, std::fabs(static_cast<double>(v)),
                               std::chars_format::scientific, 160);
  const std::string exact =
      scientific_digits(std::string_view(exact_buf, static_cast<std::size_t>(x.ptr - exact_buf)), nullptr);
  const std::size_t k = digits.size();
  // A match means the short form was rounded down from an exact half. For 3816886.25 the digits
  // are 38168862 and the exact expansion goes on with 5 and zeros, so the last digit is raised to
  // 3. If to_chars had rounded up, the prefix would differ and nothing changes.
  if (exact.size() > k && exact.compare(0, k, digits) == 0 && exact[k] == '5' &&
      exact.find_first_not_of('0', k + 1) == std::string::npos) {
    // Raising the last digit carries through trailing nines: 1299 becomes 1300, and the zeros are
    // then trimmed.
    std::size_t i = k;
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // All digits were nines: 999 has become 000, turns into 100 and the exponent grows by one.
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      digits.pop_back();
      ++exp10;
    } else {
      ++digits[i - 1];
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  }
  // Scientific form has one digit before the point, the layout counts from 0.d1, so the point lies
  // one place further: exponent 6 becomes n = 7.
  append_number_layout(out, std::signbit(v), digits, exp10 + 1);
}

namespace {

// Division in C++ rounds towards zero; times before 1970 need rounding down, so that -1 / 86400
// gives day -1 and not day 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void append_decimal(std::string& out, __int128 v, int scale) {
  const bool negative = v < 0;
  // The smallest __int128 has no positive counterpart, so one is added before negating and given
  // back in unsigned arithmetic.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  char buf[64];
  int len = 0;
  // Digits come out last first. They are padded until there are more than scale of them, so one
  // always stands before the point: 5 with scale 2 is stored as 5, 0, 0 and printed as 0.05.
  do {
    buf[len++] = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  while (len <= scale) buf[len++] = '0';
  if (negative) out.push_back('-');
  for (int i = len - 1; i >= 0; --i) {
    out.push_back(buf[i]);
    if (i == scale && scale > 0) out.push_back('.');
  }
}

// Each step can be undone, so different inputs never give the same result. Zero maps to zero,
// which is why column_checksum passes the column index plus one.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

[[gnu::always_inline]] inline std::uint64_t hash_bytes(std::string_view s) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  // Starting from the length separates strings that differ only in trailing zero bytes, which the
  // zero-filled tail below would otherwise hide.
  std::uint64_t h = s.size() * k;
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * k;
    h ^= h >> 29;
  }
  std::uint64_t tail = 0;
  // At most seven bytes are left, possibly none: an 11-byte string takes one turn of the loop and
  // leaves three here.
  std::memcpy(&tail, p, n);
  return (h ^ tail) * k;
}

// Arrow IPC files open with "ARROW1"; everything else goes to the Parquet reader, which refuses
// what is not Parquet.
bool is_arrow_file(const std::filesystem::path& path) {
  // Stays zero-filled if the file is missing or too short, so the comparison fails and the Parquet
  // reader gets to report the problem.
  char magic[6] = {};
  std::ifstream f(path, std::ios::binary);
  f.read(magic, sizeof magic);
  return std::string_view(magic, sizeof magic) == "ARROW1";
}

}  // namespace

// Quotes are written even around empty text, which keeps an empty string distinct from a null
// cell, for which nothing is written. A quote inside the text is doubled.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void append_date(std::string& out, std::int64_t days) {
  char buf[platform::text::kDateTextCapacity];
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  // format_date returns the length it wrote, and only that part of the buffer is appended.
  out.append(buf, platform::text::format_date(ymd, buf));
}

void append_timestamp(std::string& out, std::int64_t value, col::TimeUnit unit, bool zoned) {
  std::int64_t per_second = 1;
  switch (unit) {
    case col::TimeUnit::Second:
      per_second = 1;
      break;
    case col::TimeUnit::Millisecond:
      per_second = 1000;
      break;
    case col::TimeUnit::Microsecond:
      per_second = 1000000;
      break;
    case col::TimeUnit::Nanosecond:
      per_second = 1000000000;
      break;
  }
  // Rounding down keeps the fraction and the time of day non-negative. For -1 ms this gives second
  // -1, fraction 999, day -1 and 86399 seconds of the day: 1969-12-31T23:59:59.999.
  const std::int64_t seconds = floor_div(value, per_second);
  const std::int64_t fraction = value - seconds * per_second;
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t of_day = seconds - days * 86400;
  append_date(out, days);
  out += fmt::format("T{:02}:{:02}:{:02}", of_day / 3600, of_day / 60 % 60, of_day % 60);
  if (fraction != 0) {
    // Nanoseconds, shown in the fewest groups of three digits that keep the value exact.
    std::int64_t ns = fraction * (1000000000 / per_second);
    // 250 ms becomes 250000000 ns and prints .250, while 1500 microseconds print .001500.
    if (ns % 1000000 == 0) {
      out += fmt::format(".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
      out += fmt::format(".{:06}", ns / 1000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  // Only the presence of a time zone is shown; its name is not written and the clock time is not
  // shifted.
  if (zoned) out.push_back('Z');
}

void append_cell(std::string& out, const col::Array& a, std::int64_t i) {
  // A null leaves the field empty between its commas.
  if (a.is_null(i)) return;
  const col::DataType& t = a.type();
  switch (t.id()) {
    case col::TypeId::Int8:
      out += fmt::format("{}", a.value<std::int8_t>(i));
      return;
    case col::TypeId::Int16:
      out += fmt::format("{}", a.value<std::int16_t>(i));
      return;
    case col::TypeId::Int32:
      out += fmt::format("{}", a.value<std::int32_t>(i));
      return;
    case col::TypeId::Int64:
      out += fmt::format("{}", a.value<std::int64_t>(i));
      return;
    case col::TypeId::UInt8:
      out += fmt::format("{}", a.value<std::uint8_t>(i));
      return;
    case col::TypeId::UInt16:
      out += fmt::format("{}", a.value<std::uint16_t>(i));
      return;
    case col::TypeId::UInt32:
      out += fmt::format("{}", a.value<std::uint32_t>(i));
      return;
    case col::TypeId::UInt64:
      out += fmt::format("{}", a.value<std::uint64_t>(i));
      return;
    case col::TypeId::Float32:
      append_float(out, a.value<float>(i));
      return;
    case col::TypeId::Float64:
      append_double(out, a.value<double>(i));
      return;
    case col::TypeId::Boolean:
      out += a.bool_value(i) ? "true" : "false";
      return;
    case col::TypeId::Utf8:
    case col::TypeId::LargeUtf8:
      append_quoted(out, a.string_value(i));
      return;
    case col::TypeId::Binary:
    case col::TypeId::FixedSizeBinary: {
      // Bytes as lower-case hex.
      std::string hex;
      // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
      // signed.
      for (const char c : a.string_value(i)) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
      append_quoted(out, hex);
      return;
    }
    case col::TypeId::Date32:
      append_date(out, a.value<std::int32_t>(i));
      return;
    case col::TypeId::Date64:
      // Date64 counts milliseconds; rounding down puts times before 1970 on the right day.
      append_date(out, floor_div(a.value<std::int64_t>(i), 86400000));
      return;
    case col::TypeId::Timestamp:
      append_timestamp(out, a.value<std::int64_t>(i), t.unit(), t.time_zone().has_value());
      return;
    case col::TypeId::Decimal128:
      append_decimal(out, a.value<__int128>(i), t.scale());
      return;
    case col::TypeId::Unsupported:
      return;
  }
}

namespace {

// One multiplication per cell keeps the checksum cheap next to the reading it checks.
template <class Cell>
std::uint64_t sum_cells(const col::Array& a, std::uint64_t seed, Cell cell) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
  std::uint64_t sum = 0;
  const std::int64_t n = a.length();
  if (a.null_count() == 0) {
    // Adding wraps modulo 2^64 and ignores order, so batches can be summed separately, but
    // swapping two rows within a column leaves the sum unchanged.
    for (std::int64_t i = 0; i < n; ++i) sum += (cell(i) ^ seed) * k;
  } else {
    // A null adds the bare seed, so it still counts towards the sum. Both loops give the same
    // result for non-null cells; the first merely saves the test per cell.
    for (std::int64_t i = 0; i < n; ++i) sum += a.is_null(i) ? seed : (cell(i) ^ seed) * k;
  }
  return sum;
}

template <class T>
std::uint64_t sum_fixed(const col::Array& a, std::uint64_t seed) {
  const std::uint8_t* v = a.values().data();
  return sum_cells(a, seed, [v](std::int64_t i) {
    T x;
    // Copying the bytes avoids any demand on the alignment of the value buffer.
    std::memcpy(&x, v + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
    std::uint64_t lo = 0;
    std::memcpy(&lo, &x, std::min<std::size_t>(sizeof(T), 8));
    if constexpr (sizeof(T) > 8) {
      std::uint64_t hi = 0;
      std::memcpy(&hi, reinterpret_cast<const std::uint8_t*>(&x) + 8, 8);
      // Values wider than eight bytes are folded to 64 bits; mixing the upper half first keeps
      // swapped halves from cancelling out.
      return lo ^ mix(hi);
    }
    return lo;
  });
}

}  // namespace

std::uint64_t column_checksum(const col::Array& a, std::uint64_t column_index) {
  // A seed per column makes the total change when two columns trade places.
  const std::uint64_t seed = mix(column_index + 1);
  const col::DataType& t = a.type();
  switch (t.id()) {
    case col::TypeId::Boolean:
      return sum_cells(a, seed, [&a](std::int64_t i) -> std::uint64_t { return a.bool_value(i) ? 1 : 2; });
    case col::TypeId::Utf8:
    case col::TypeId::Binary:
      // Dictionary cells fall through to string_value below. Both routes hash the same text with
      // the same function, so the encoding does not affect the checksum.
      if (!a.is_dictionary()) {
        // Plain text: the cell's bytes straight from the offsets.
        const std::uint8_t* offsets = a.values().data();
        const char* bytes = reinterpret_cast<const char*>(a.data().data());
        return sum_cells(a, seed, [offsets, bytes](std::int64_t i) {
          std::int32_t range[2];
          // Entry i and the one after it bound the cell: with offsets 0, 3, 5 cell 1 is the two
          // bytes from position 3.
          std::memcpy(range, offsets + static_cast<std::size_t>(i) * 4, 8);
          return hash_bytes(std::string_view(bytes + range[0], static_cast<std::size_t>(range[1] - range[0])));
        });
      }
      [[fallthrough]];
    case col::TypeId::LargeUtf8:
    case col::TypeId::FixedSizeBinary:
      return sum_cells(a, seed, [&a](std::int64_t i) { return hash_bytes(a.string_value(i)); });
    case col::TypeId::Unsupported:
      // The content cannot be read, so a constant stands in and only the number of cells and the
      // nulls show in the sum.
      return sum_cells(a, seed, [](std::int64_t) -> std::uint64_t { return 3; });
    default:
      break;
  }
  // The remaining types are hashed by their raw bits, chosen by width alone, so 0.0 and -0.0 give
  // different sums.
  switch (t.fixed_width()) {
    case 1:
      return sum_fixed<std::uint8_t>(a, seed);
    case 2:
      return sum_fixed<std::uint16_t>(a, seed);
    case 4:
      return sum_fixed<std::uint32_t>(a, seed);
    case 8:
      return sum_fixed<std::uint64_t>(a, seed);
    case 16:
      return sum_fixed<unsigned __int128>(a, seed);
    default:
      return sum_cells(a, seed, [&a](std::int64_t i) { return hash_bytes(a.string_value(i)); });
  }
}

std::expected<std::int64_t, std::string> for_each_batch(const std::filesystem::path& path,
                                                        const std::function<void(const col::RecordBatch&)>& visit) {
  std::int64_t rows = 0;
  if (is_arrow_file(path)) {
    auto reader = platform::arrow_ipc::FileReader::open(path);
    if (!reader) return std::unexpected(reader.error().to_string());
    for (std::size_t i = 0; i < reader->num_batches(); ++i) {
      auto batch = reader->read_batch(i);
      // An error can come after earlier batches were already visited, so a caller must discard
      // what it gathered when this returns an error.
      if (!batch) return std::unexpected(batch.error().to_string());
      rows += batch->num_rows;
      visit(*batch);
    }
    return rows;
  }
  auto reader = platform::parquet::FileReader::open(path);
  if (!reader) return std::unexpected(reader.error().to_string());
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    // One row group can yield several batches; they are held together until the group is done,
    // which sets the memory needed.
    auto batches = reader->read_row_group(g);
    if (!batches) return std::unexpected(batches.error().to_string());
    for (const auto& b : *batches) {
      rows += b.num_rows;
      visit(b);
    }
  }
  return rows;
}

std::expected<col::Table, std::string> read_any_table(const std::filesystem::path& path) {
  if (is_arrow_file(path)) {
    auto t = platform::arrow_ipc::read_file(path);
    if (!t) return std::unexpected(t.error().to_string());
    // Moves the table out of the local result instead of copying its batches.
    return std::move(*t);
  }
  auto t = platform::parquet::read_table(path);
  if (!t) return std::unexpected(t.error().to_string());
  return std::move(*t);
}

void append_header_csv(std::string& out, const col::Schema& schema) {
  for (std::size_t c = 0; c < schema.fields.size(); ++c) {
    if (c != 0) out.push_back(',');
    append_quoted(out, schema.fields[c].name);
  }
  out.push_back('\n');
}

// Walks row by row across the column arrays and only appends, so the caller may empty the string
// between batches. A batch without rows adds nothing.
void append_batch_csv(std::string& out, const col::RecordBatch& batch) {
  for (std::int64_t r = 0; r < batch.num_rows; ++r) {
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
      if (c != 0) out.push_back(',');
      append_cell(out, batch.columns[c], r);
    }
    out.push_back('\n');
  }
}

}  // namespace table_read
