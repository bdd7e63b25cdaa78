#pragma once
// Reading the reference outputs of the shared SAS7BDAT corpus (CSV files, column facts) and
// the exact values they stand for, independent of the reader: shared by the corpus tests and
// the tests of the benchmark program's CSV output.
#include "sas7bdat/reader.hpp"

#include "platform/text/text.hpp"
#include "support/scratch.hpp"

#include <iconv.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sas_reference {

namespace fs = std::filesystem;
using namespace sas7bdat;

inline fs::path corpus_dir() { return fs::path(VARNAK_SHARED_DIR) / "fixtures" / "sas7bdat"; }

inline std::string slurp(const fs::path& p) { return read_text(p); }

// RFC 4180 records; `quoted` tells, per field, whether it was quoted.
struct CsvField {
  std::string text;
  bool quoted = false;
};
inline std::vector<std::vector<CsvField>> parse_csv(std::string_view s) {
  std::vector<std::vector<CsvField>> rows;
  std::vector<CsvField> row;
  CsvField field;
  std::size_t i = 0;
  bool at_field_start = true;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field = {};
    at_field_start = true;
  };
  while (i < s.size()) {
    char c = s[i];
    if (at_field_start && c == '"') {
      field.quoted = true;
      ++i;
      while (i < s.size()) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field.text.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.text.push_back(s[i++]);
      }
      at_field_start = false;
      continue;
    }
    if (c == ',') {
      end_field();
      ++i;
    } else if (c == '\n' || c == '\r') {
      end_field();
      rows.push_back(std::move(row));
      row.clear();
      i += (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else {
      field.text.push_back(c);
      at_field_start = false;
      ++i;
    }
  }
  if (!at_field_start || !row.empty()) {
    end_field();
    rows.push_back(std::move(row));
  }
  return rows;
}

struct ColumnFacts {
  std::string name, type, format, label;
  std::uint64_t width = 0;
};
struct FileFacts {
  std::map<std::string, std::string> facts;
  std::vector<ColumnFacts> columns;
};

inline FileFacts read_columns_tsv(const fs::path& p) {
  FileFacts out;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (line.starts_with("# ")) {
      out.facts[parts[0].substr(2)] = parts.size() > 1 ? parts[1] : "";
    } else if (!line.starts_with("index\t") && parts.size() >= 7) {
      out.columns.push_back({parts[1], parts[2], parts[5], parts[6], std::stoull(parts[3])});
    }
  }
  return out;
}

// The exact value of a double times 10^9, rounded to the nearest integer, ties to even.
inline __int128 nanoseconds_of(double y) {
  int exp = 0;
  const double m = std::frexp(y, &exp);
  auto mant = static_cast<std::int64_t>(std::ldexp(m, 53));
  exp -= 53;
  __int128 num = static_cast<__int128>(mant) * 1000000000;
  if (exp >= 0) return num << exp;
  const int shift = -exp;
  if (shift > 120) return 0;
  const bool negative = num < 0;
  __int128 a = negative ? -num : num;
  __int128 q = a >> shift;
  const __int128 rem = a - (q << shift);
  const __int128 half = static_cast<__int128>(1) << (shift - 1);
  if (rem > half || (rem == half && (q & 1))) ++q;
  return negative ? -q : q;
}

constexpr std::int64_t k_offset = 315619200;
constexpr __int128 k_billion = 1000000000;

// The value the reader must give for a reference number x in a column of this kind and width.
inline SasValue expected_number(double x, SasColumnKind kind, std::uint64_t width) {
  const bool finite_small = std::isfinite(x) && std::fabs(x) < 0x1p62;
  if (kind == SasColumnKind::Date || kind == SasColumnKind::DateTime) {
    const double y = kind == SasColumnKind::Date ? x * 86400.0 : x;
    if (std::isfinite(y) && std::fabs(y) < 0x1p62) {
      __int128 ns = nanoseconds_of(y) - k_offset * k_billion;
      __int128 s = ns / k_billion, r = ns % k_billion;
      if (r < 0) {
        r += k_billion;
        s -= 1;
      }
      // Years -9999..9999: 1970 +- about 3.2e11 s.
      if (s >= -377705116800 && s < 253402300800) {
        SasDateTime dt{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(r)};
        if (kind == SasColumnKind::Date) return SasDate{dt};
        return dt;
      }
    }
  } else if (kind == SasColumnKind::Time && finite_small) {
    __int128 ns = nanoseconds_of(x);
    return SasTime{static_cast<std::int64_t>(ns / k_billion), static_cast<std::int32_t>(ns % k_billion)};
  }
  if (std::isfinite(x) && x == std::trunc(x) && x >= -0x1p63 && x < 0x1p63) {
    if (width <= 4 && x >= -0x1p31 && x < 0x1p31) return static_cast<std::int32_t>(x);
    if (width <= 8) return static_cast<std::int64_t>(x);
  }
  return x;
}

// Text of a code page that the character-set table maps to the UTF-8 fallback: the file's
// bytes (the reference text put back into the code page) read as UTF-8 with replacement.
inline std::string fallback_text(const std::string& reference, const std::string& charset) {
  bool ascii = true;
  for (unsigned char c : reference) ascii = ascii && c < 0x80;
  if (ascii) return reference;
  iconv_t cd = iconv_open(charset.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv lacks " + charset + ">";
  std::string out(reference.size() * 4, '\0');
  char* in = const_cast<char*>(reference.data());
  std::size_t in_left = reference.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return platform::text::utf8_lossy(out);
}

}  // namespace sas_reference
