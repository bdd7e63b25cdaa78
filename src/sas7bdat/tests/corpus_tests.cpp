// Every file of the shared corpus (real files written by SAS and other writers) read with the
// reader and compared with the reference outputs of an independent reader: metadata against
// STEM.columns.tsv, every value against STEM.readstat_api.csv (exact doubles), or against the
// source suite's STEM.expected.csv where the independent reader has no usable output.
#include "reference_support.hpp"

#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

using namespace sas7bdat;
using namespace sas_reference;

namespace {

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
        ADD_FAILURE() << stem << " row " << r << " column " << cols[c].name << ": got " << show(got) << ", expected "
                      << show(expected);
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
