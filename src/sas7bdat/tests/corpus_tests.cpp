// Every file of the shared corpus (real files written by SAS and other writers) read with the
// reader and compared with the reference outputs of an independent reader: metadata against
// STEM.columns.tsv, every value against STEM.readstat_api.csv (exact doubles), or against the
// source suite's STEM.expected.csv where the independent reader has no usable output.
#include "sas7bdat/reader.hpp"

#include "platform/charset/charset.hpp"
#include "platform/text/text.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace sas7bdat;

namespace {

fs::path corpus_dir() { return fs::path(VARNAK_SHARED_DIR) / "fixtures" / "sas7bdat"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// RFC 4180 records; `quoted` tells, per field, whether it was quoted.
struct CsvField {
  std::string text;
  bool quoted = false;
};
std::vector<std::vector<CsvField>> parse_csv(std::string_view s) {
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

FileFacts read_columns_tsv(const fs::path& p) {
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
__int128 nanoseconds_of(double y) {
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
SasValue expected_number(double x, SasColumnKind kind, std::uint64_t width) {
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

std::string show(const SasValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using V = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<V, SasMissing>) {
          return std::string("missing") + (x.tag ? std::string(1, *x.tag) : "");
        } else if constexpr (std::is_same_v<V, double>) {
          char b[40];
          std::snprintf(b, sizeof b, "float %.17g", x);
          return b;
        } else if constexpr (std::is_same_v<V, std::int32_t>) {
          return "int32 " + std::to_string(x);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return "int64 " + std::to_string(x);
        } else if constexpr (std::is_same_v<V, SasText>) {
          return "text '" + std::string(x.view()) + "'";
        } else if constexpr (std::is_same_v<V, SasDate>) {
          return "date " + std::to_string(x.value.seconds) + "." + std::to_string(x.value.nanos);
        } else if constexpr (std::is_same_v<V, SasDateTime>) {
          return "datetime " + std::to_string(x.seconds) + "." + std::to_string(x.nanos);
        } else {
          return "time " + std::to_string(x.seconds) + "." + std::to_string(x.nanos);
        }
      },
      v);
}

// Text of a code page that the character-set table maps to the UTF-8 fallback: the file's
// bytes (the reference text put back into the code page) read as UTF-8 with replacement.
std::string fallback_text(const std::string& reference, const std::string& charset) {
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

struct Reference {
  std::vector<std::string> header;
  std::vector<std::vector<CsvField>> rows;
  bool exact = true;  // readstat_api: exact doubles and tagged missing values
};

void compare_values(const std::string& stem, SasReader& reader, const Reference& ref, bool fallback,
                    const std::string& charset) {
  const auto& cols = reader.columns();
  ASSERT_EQ(ref.header.size(), cols.size()) << stem;
  for (std::size_t c = 0; c < cols.size(); ++c) {
    EXPECT_EQ(std::string(platform::text::trim_end(cols[c].name)),
              fallback ? fallback_text(ref.header[c], charset) : ref.header[c])
        << stem << " column " << c;
  }
  auto rows = new_row_reader(reader);
  ASSERT_TRUE(rows) << stem << ": " << rows.error().to_string();
  std::size_t r = 0;
  int mismatches = 0;
  for (;; ++r) {
    auto row = rows->next_row();
    ASSERT_TRUE(row) << stem << ": " << row.error().to_string();
    if (!*row) break;
    ASSERT_LT(r, ref.rows.size()) << stem << ": more rows than the reference";
    const auto& want = ref.rows[r];
    ASSERT_EQ(want.size(), cols.size()) << stem << " row " << r;
    for (std::size_t c = 0; c < cols.size(); ++c) {
      auto cell = column_slice(**row, c);
      ASSERT_TRUE(cell) << stem << ": " << cell.error().to_string();
      const SasValue got = decode_cell(*cell);
      const std::string& w = want[c].text;
      SasValue expected;
      if (cols[c].is_character) {
        expected = SasText::owned(fallback ? fallback_text(w, charset) : w);
      } else if (w.empty()) {
        expected = SasMissing{};
      } else if (w.size() == 2 && w[0] == '.') {
        expected = SasMissing{w[1]};
      } else {
        expected = expected_number(std::strtod(w.c_str(), nullptr), cols[c].kind, cols[c].width);
      }
      bool equal = got == expected;
      if (!ref.exact && !equal && !cols[c].is_character) {
        // The source suite prints numbers its own way: compare the doubles.
        const auto* d = std::get_if<double>(&got);
        const auto* i = std::get_if<std::int64_t>(&got);
        const auto* j = std::get_if<std::int32_t>(&got);
        const double v = d ? *d : i ? static_cast<double>(*i) : j ? *j : NAN;
        equal = !w.empty() && v == std::strtod(w.c_str(), nullptr);
      }
      if (!equal && ++mismatches <= 5) {
        ADD_FAILURE() << stem << " row " << r << " column " << cols[c].name << ": got " << show(got)
                      << ", expected " << show(expected);
      }
    }
  }
  EXPECT_EQ(r, ref.rows.size()) << stem;
  EXPECT_EQ(mismatches, 0) << stem;
}

std::vector<std::string> corpus_stems() {
  std::vector<std::string> stems;
  for (const auto& e : fs::directory_iterator(corpus_dir())) {
    if (e.path().extension() == ".sas7bdat") stems.push_back(e.path().stem().string());
  }
  std::sort(stems.begin(), stems.end());
  return stems;
}

}  // namespace

TEST(Corpus, HasAllFiles) { EXPECT_EQ(corpus_stems().size(), 113u); }

TEST(Corpus, MetadataMatchesTheReferences) {
  for (const auto& stem : corpus_stems()) {
    const fs::path tsv = corpus_dir() / (stem + ".columns.tsv");
    if (!fs::exists(tsv)) continue;
    auto reader = open_sas_file(corpus_dir() / (stem + ".sas7bdat"));
    ASSERT_TRUE(reader) << stem << ": " << reader.error().to_string();
    const FileFacts facts = read_columns_tsv(tsv);
    const SasHeader& h = reader->header();
    EXPECT_EQ(std::to_string(h.row_count), facts.facts.at("rows")) << stem;
    EXPECT_EQ(std::to_string(h.column_count), facts.facts.at("columns")) << stem;
    EXPECT_EQ(h.is_64bit ? "1" : "0", facts.facts.at("is_64bit")) << stem;
    EXPECT_EQ(h.big_endian ? "big" : "little", facts.facts.at("endianness")) << stem;
    const std::string compression = h.compression == SasCompression::None  ? "none"
                                     : h.compression == SasCompression::Row ? "RLE(rows)"
                                                                            : "RDC(binary)";
    EXPECT_EQ(compression, facts.facts.at("compression")) << stem;
    EXPECT_EQ(h.charset_name.value_or(""), facts.facts.at("encoding")) << stem;
    // The reference's texts of charset_wvie are shifted by one byte (its Windows-1258
    // conversion); the names are checked against the source suite's output instead.
    const bool shifted = stem == "charset_wvie";
    if (!shifted) {
      EXPECT_EQ(h.dataset_name.value_or(""), facts.facts.at("table_name")) << stem;
    }
    // Rule checked: only trailing white space leaves a file label, so NUL padding stays
    // (airline: "Written by SAS" and two NUL bytes); the reference drops it.
    std::string label = h.file_label.value_or("");
    while (!label.empty() && label.back() == '\0') label.pop_back();
    EXPECT_EQ(label, facts.facts.at("file_label")) << stem;
    const bool fallback = platform::charset::encoding_name(sas_charset_to_encoding(h.charset_name)) == "UTF-8" &&
                          h.charset_name != "UTF-8";
    ASSERT_EQ(reader->columns().size(), facts.columns.size()) << stem;
    for (std::size_t i = 0; i < facts.columns.size(); ++i) {
      const SasColumn& col = reader->columns()[i];
      const ColumnFacts& want = facts.columns[i];
      if (!fallback && !shifted) {
        EXPECT_EQ(std::string(platform::text::trim_end(col.name)), want.name) << stem;
      }
      EXPECT_EQ(col.is_character, want.type == "string") << stem << " " << want.name;
      EXPECT_EQ(col.width, want.width) << stem << " " << want.name;
      // The reference shows a format with its width (64-bit files carry it).
      std::string format(platform::text::trim(col.format.value_or("")));
      if (col.format_width.value_or(0) != 0) format += std::to_string(*col.format_width);
      EXPECT_EQ(format, want.format) << stem << " " << want.name;
      if (!shifted) {
        EXPECT_EQ(col.label.value_or(""), want.label) << stem << " " << want.name;
      }
    }
  }
}

// Rule checked: values equal the independent reader's exact output; dates, date-times and
// times are the SAS numbers from 1960-01-01 rounded to the nanosecond; special missing values
// keep their letter; rows marked deleted are kept. Texts in code pages that the character-set
// table maps to the UTF-8 fallback (CP950, CP932, ...) are the file's bytes read as UTF-8 with
// replacement, not the reference's decoded text.
TEST(Corpus, ValuesMatchTheIndependentReader) {
  int compared = 0;
  for (const auto& stem : corpus_stems()) {
    // charset_wvie: the reference shifts every text by one byte (its Windows-1258 conversion);
    // the file's text is plain ASCII, so the source suite's own expected output serves.
    const fs::path api = corpus_dir() / (stem + ".readstat_api.csv");
    if (!fs::exists(api) || stem == "charset_wvie") continue;
    auto reader = open_sas_file(corpus_dir() / (stem + ".sas7bdat"));
    ASSERT_TRUE(reader) << stem << ": " << reader.error().to_string();
    const std::string charset = reader->header().charset_name.value_or("");
    const bool fallback =
        platform::charset::encoding_name(sas_charset_to_encoding(charset)) == "UTF-8" && charset != "UTF-8";
    auto csv = parse_csv(slurp(api));
    ASSERT_FALSE(csv.empty()) << stem;
    Reference ref;
    for (auto& f : csv[0]) ref.header.push_back(f.text);
    ref.rows.assign(csv.begin() + 1, csv.end());
    compare_values(stem, *reader, ref, fallback, charset);
    ++compared;
  }
  EXPECT_EQ(compared, 108);
}

// Files the independent reader cannot read (code pages it lacks) or misreads: the source suite's
// expected output, whose texts are ASCII and whose numbers are printed as shortest doubles.
TEST(Corpus, ValuesMatchTheSourceSuiteWhereTheIndependentReaderFails) {
  for (const std::string stem : {"charset_aara", "charset_agrk", "charset_arom", "charset_j942", "charset_wvie"}) {
    auto reader = open_sas_file(corpus_dir() / (stem + ".sas7bdat"));
    ASSERT_TRUE(reader) << stem << ": " << reader.error().to_string();
    std::string text = slurp(corpus_dir() / (stem + ".expected.csv"));
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    auto csv = parse_csv(text);
    Reference ref;
    ref.exact = false;
    for (auto& f : csv[0]) ref.header.push_back(f.text);
    ref.rows.assign(csv.begin() + 1, csv.end());
    compare_values(stem, *reader, ref, false, "");
  }
}
