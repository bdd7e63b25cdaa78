// Reads a SAS7BDAT file with the project's reader and prints the row count and a checksum of
// every decoded value, or with --csv the rows as CSV:
//
//   sas_read FILE [--columns NAME,NAME,...] [--csv]
//
// CSV: a header of column names; numbers in shortest round-trip form; dates, date-times and
// times as ISO 8601 text (2019-03-05, 2019-03-05T07:32:00.5, 07:32:00); a missing value as
// an empty cell; text decoded to UTF-8, quoted when it holds a comma, quote or line break.
#include "sas7bdat/reader.hpp"

#include "platform/text/number_text.hpp"

#include "checksum.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace sas7bdat;

// Pads to at least `width` digits and never cuts: with width 2, 7 gives 07 and 123 stays 123. The
// largest 64-bit value has 20 digits, so buf is large enough.
void append_padded(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  for (int n = static_cast<int>(end - buf); n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// Expects nanos below 1,000,000,000, as only nine digits are kept. They are filled from the right,
// leading zeros included, and then trailing zeros are dropped: 500000000 gives .5 and 1000 gives
// .000001. Zero writes nothing, not even the point.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + nanos % 10);
    nanos /= 10;
  }
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<std::size_t>(n));
}

// The reader's dates lie in the years -9999 to 9999, which the shared layout writes without a
// leading '+'.
void append_date(std::string& out, std::chrono::year_month_day ymd) {
  char buf[platform::text::kDateTextCapacity];
  out.append(buf, platform::text::format_date(ymd, buf));
}

// Hours are not wrapped at 24, so a time value of 108000 seconds prints as 30:00:00; date-times
// pass the seconds of the day. For 27120 the parts are 7, 452 % 60 = 32 and 0, which gives
// 07:32:00.
void append_clock(std::string& out, std::uint64_t seconds, std::uint32_t nanos) {
  append_padded(out, seconds / 3600, 2);
  out.push_back(':');
  append_padded(out, seconds / 60 % 60, 2);
  out.push_back(':');
  append_padded(out, seconds % 60, 2);
  append_fraction(out, nanos);
}

void append_csv_text(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

template <class T>
void append_number(std::string& out, T v) {
  // Without a format argument std::to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters, so 40 are enough and ec needs no check.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void append_csv_value(std::string& out, const SasValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // A missing value writes nothing, which leaves the cell empty between the caller's commas.
        // The chain has no final else, so a type added to SasValue without a branch here would
        // also print as an empty cell.
        if constexpr (std::is_same_v<V, SasMissing>) {
        } else if constexpr (std::is_same_v<V, double> || std::is_same_v<V, std::int32_t> ||
                             std::is_same_v<V, std::int64_t>) {
          append_number(out, v);
        } else if constexpr (std::is_same_v<V, SasText>) {
          append_csv_text(out, v.view());
        } else if constexpr (std::is_same_v<V, SasDate>) {
          append_date(out, v.date());
        } else if constexpr (std::is_same_v<V, SasDateTime>) {
          append_date(out, v.date());
          out.push_back('T');
          append_clock(out, static_cast<std::uint64_t>(v.seconds_of_day()), v.nanos);
        } else if constexpr (std::is_same_v<V, SasTime>) {
          // Either part can carry the sign: minus half a second has zero seconds and negative
          // nanos. One sign goes in front and both parts are then written as magnitudes, so -30
          // and -250000000 give -00:00:30.25.
          if (v.seconds < 0 || v.nanos < 0) out.push_back('-');
          // Negating after the conversion to unsigned also works for the smallest 64-bit value,
          // whose magnitude does not fit the signed type.
          const std::uint64_t s =
              v.seconds < 0 ? 0 - static_cast<std::uint64_t>(v.seconds) : static_cast<std::uint64_t>(v.seconds);
          append_clock(out, s, static_cast<std::uint32_t>(v.nanos < 0 ? -v.nanos : v.nanos));
        }
      },
      value);
}

// The checksum of every value taken back to what the file stores (a SAS number, or text), so
// that it equals ReadStat's over the same file.
struct Checksum : bench::Checksum {
  // Takes the bits, not the value, so 0.0 and -0.0 give different words.
  static std::uint64_t number(double x) { return std::bit_cast<std::uint64_t>(x); }
  // The reader's seconds count from 1970; adding the offset makes them count from 1960 as in the
  // file.
  static double sas_seconds(std::int64_t unix_seconds, std::int64_t nanos) {
    return static_cast<double>(unix_seconds + k_sas_epoch_offset_seconds) + static_cast<double>(nanos) / 1e9;
  }
  // The word one value adds, for each type a cell's value has.
  std::uint64_t operator()(const SasMissing&) const { return 1; }
  std::uint64_t operator()(double v) const { return number(v); }
  // SAS stores numbers as doubles, so an integer cell is widened first: 42 must add the bits of
  // 42.0 to match what ReadStat hands out.
  std::uint64_t operator()(std::int32_t v) const { return number(static_cast<double>(v)); }
  std::uint64_t operator()(std::int64_t v) const { return number(static_cast<double>(v)); }
  std::uint64_t operator()(const SasText& v) const { return text_hash(v.view()); }
  std::uint64_t operator()(const SasDateTime& v) const { return number(sas_seconds(v.seconds, v.nanos)); }
  // A date is stored as days, so the seconds are divided back: 1867363200 / 86400 = 21613.
  std::uint64_t operator()(const SasDate& v) const {
    return number(sas_seconds(v.value.seconds, v.value.nanos) / 86400.0);
  }
  // A time is a duration with no epoch, so no offset is added.
  std::uint64_t operator()(const SasTime& v) const {
    return number(static_cast<double>(v.seconds) + static_cast<double>(v.nanos) / 1e9);
  }
};

int fail(const std::string& message) {
  std::fprintf(stderr, "sas_read: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::string columns_arg;
  bool csv = false;
  bool have_columns = false;
  // A second plain argument, an unknown option, or --columns with nothing after it all end in the
  // usage message.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--csv") {
      csv = true;
    } else if (a == "--columns" && i + 1 < argc) {
      columns_arg = argv[++i];
      have_columns = true;
    } else if (path.empty() && !a.starts_with("--")) {
      path = a;
    } else {
      return fail("usage: sas_read FILE [--columns NAME,NAME,...] [--csv]");
    }
  }
  if (path.empty()) return fail("usage: sas_read FILE [--columns NAME,NAME,...] [--csv]");

  auto reader = open_sas_file(path);
  if (!reader) return fail(path + ": " + reader.error().to_string());

  std::vector<std::uint64_t> wanted;
  if (have_columns) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Using <= keeps the empty name after a trailing comma: "A," gives "A" and "", and an empty
    // argument gives one empty name.
    while (start <= columns_arg.size()) {
      std::size_t comma = columns_arg.find(',', start);
      if (comma == std::string::npos) comma = columns_arg.size();
      names.push_back(columns_arg.substr(start, comma - start));
      start = comma + 1;
    }
    // Names are resolved before anything is printed, so an unknown one fails with empty standard
    // output.
    auto resolved = resolve_projection(with_column_names({}, names), reader->metadata());
    if (!resolved) return fail(path + ": " + resolved.error().to_string());
    wanted = resolved->value_or(std::vector<std::uint64_t>{});
  } else {
    for (std::uint64_t i = 0; i < reader->metadata().column_infos.size(); ++i) wanted.push_back(i);
  }

  std::string out;
  if (csv) {
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      if (k) out.push_back(',');
      const auto& cols = reader->columns();
      // An index beyond the column list gets an empty header cell instead of an out-of-range read.
      append_csv_text(out, wanted[k] < cols.size() ? std::string_view(cols[wanted[k]].name) : std::string_view());
    }
    out.push_back('\n');
  }

  auto rows = new_row_reader(*reader);
  if (!rows) return fail(path + ": " + rows.error().to_string());
  // The running checksum stays in a register; only the reading is measured.
  std::uint64_t h = Checksum{}.h;
  std::uint64_t count = 0;
  std::string scratch;
  for (;;) {
    auto row = rows->next_row();
    // The result has three cases: an error, an empty optional at the end of the rows, or a row.
    // After an error in CSV mode, earlier blocks may already be on standard output, so the exit
    // status tells whether the output is complete.
    if (!row) return fail(path + ": " + row.error().to_string());
    if (!*row) break;
    ++count;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      auto cell = column_slice(**row, wanted[k]);
      if (!cell) return fail(path + ": " + cell.error().to_string());
      if (csv) {
        if (k) out.push_back(',');
        append_csv_value(out, decode_cell(*cell, scratch));
      } else {
        // Each step depends on the ones before, so the checksum changes with the order of columns.
        // It can be compared with ReadStat's only when all columns are read in file order.
        h = Checksum::step(h, visit_cell(*cell, scratch, Checksum{}));
      }
    }
    if (csv) {
      out.push_back('\n');
      // Flushing between rows once the buffer passes 1 MiB keeps memory bounded by about that much
      // plus one row.
      if (out.size() > (1u << 20)) {
        std::fwrite(out.data(), 1, out.size(), stdout);
        out.clear();
      }
    }
  }
  if (!csv) {
    std::printf("rows=%llu checksum=%016llx\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(h));
  } else {
    // Writes what is left since the last flush, including the header when the file has no rows.
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}
