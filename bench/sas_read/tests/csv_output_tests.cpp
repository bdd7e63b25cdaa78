// sas_read --csv: its conventions on a small byte-built file, and its output for every corpus
// file against the independent reader's values.
#include "sas7bdat/tests/reference_support.hpp"
#include "sas7bdat/tests/sas_builder.hpp"

#include "platform/charset/charset.hpp"
#include "support/run_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace sas_reference;

namespace {

// Standard output of sas_read with these arguments.
std::string run_sas_read(const std::string& args) {
  // Error text is dropped and the exit status is not looked at, so a run that fails before
  // printing comes back as an empty string.
  return run_shell(std::string(SAS_READ_BIN) + " " + args + " 2>/dev/null").out;
}

std::string two(std::int64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Needs nanos from 0 to 999999999; a longer number would make the padding count wrap around.
// 500000 is padded to 000500000 and then trimmed to .0005.
std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string digits = std::to_string(nanos);
  digits.insert(0, 9 - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// The ISO 8601 text of a date, date-time or time value.
std::string iso_text(const SasValue& v) {
  using namespace std::chrono;
  // The sign is written apart from the padded year, because %04d counts it in the width: year -44
  // has to be -0044, not -044.
  auto date_text = [](const SasDateTime& dt) {
    const year_month_day ymd = dt.date();
    const int y = static_cast<int>(ymd.year());
    char b[32];
    std::snprintf(b, sizeof b, "%s%04d-%02u-%02u", y < 0 ? "-" : "", y < 0 ? -y : y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return std::string(b);
  };
  // Expects seconds that are not negative: the callers pass the seconds of the day or an absolute
  // value.
  auto clock_text = [](std::int64_t s) { return two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60); };
  if (const auto* d = std::get_if<SasDate>(&v)) return date_text(d->value);
  if (const auto* dt = std::get_if<SasDateTime>(&v))
    return date_text(*dt) + "T" + clock_text(dt->seconds_of_day()) + fraction(dt->nanos);
  if (const auto* t = std::get_if<SasTime>(&v)) {
    const bool negative = t->seconds < 0 || t->nanos < 0;
    return (negative ? "-" : "") + clock_text(std::llabs(t->seconds)) + fraction(std::llabs(t->nanos));
  }
  // Reached only for a value of another type; the text matches no valid cell, so a comparison with
  // it would fail.
  return "<not a date>";
}

}  // namespace

TEST(SasReadCsv, Conventions) {
  using namespace sas_test;
  const Layout l{true, false};
  const std::vector<Column> cols = {
      {"NAME", 2, 8, "", ""},    {"D", 1, 8, "YYMMDD10.", ""}, {"DT", 1, 8, "DATETIME22.", ""},
      {"T", 1, 8, "TIME8.", ""}, {"X", 1, 8, "", ""},          {"N", 1, 8, "", ""}};
  Bytes rows;
  auto row = [&](std::string_view name, double d, double dt, double t, double x, double n) {
    // A row is six columns of 8 bytes, and the offsets below must follow the order of cols.
    // Starting from blanks pads a short name as SAS text is padded.
    Bytes r(48, ' ');
    put_text(r, 0, name);
    put_f64(r, 8, d, false);
    put_f64(r, 16, dt, false);
    put_f64(r, 24, t, false);
    put_f64(r, 32, x, false);
    put_f64(r, 40, n, false);
    rows.insert(rows.end(), r.begin(), r.end());
  };
  // Missing numbers are stored as NaNs with particular bits, so the constant is given as bits and
  // not as a number.
  const double missing = std::bit_cast<double>(0xFFFFFE0000000000ull);
  // 2019-03-05 is day 21613 after 1960-01-01.
  row("a,b", 21613, 21613 * 86400.0 + 7 * 3600 + 32 * 60 + 0.5, 7 * 3600 + 32 * 60, 0.1, 42);
  // The name fills all 8 bytes of its column. The negative time checks the sign, and the missing
  // last cell makes the expected line end in a comma.
  row("say \"hi\"", missing, missing, -30.25, 1e300, missing);
  File f;
  f.charset = 20;
  Page p{0x0200, 0, metadata_pointers(l, cols, 2, 2)};
  p.rows = rows;
  f.pages.push_back(p);
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  fs::path dir = tmp ? tmp : fs::temp_directory_path();
  fs::create_directories(dir);
  const fs::path path = dir / "conventions.sas7bdat";
  Bytes bytes = build(f);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // sas_read opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

  EXPECT_EQ(run_sas_read(path.string() + " --csv"),
            "NAME,D,DT,T,X,N\n"
            "\"a,b\",2019-03-05,2019-03-05T07:32:00.5,07:32:00,0.1,42\n"
            "\"say \"\"hi\"\"\",,,-00:00:30.25,1e+300,\n");
  // Columns come out in the order asked for, not in file order.
  EXPECT_EQ(run_sas_read(path.string() + " --csv --columns N,NAME"), "N,NAME\n42,\"a,b\"\n,\"say \"\"hi\"\"\"\n");
  // Only the row count is compared; the checksum after it is left open.
  EXPECT_EQ(run_sas_read(path.string() + " --columns T").substr(0, 7), "rows=2 ");
  // An unknown column stops the program before the header, so nothing reaches standard output.
  EXPECT_EQ(run_sas_read(path.string() + " --columns nope"), "");
}

// Rule checked: every corpus file prints, cell by cell, the values of the independent reader:
// numbers that read back as the same double, ISO 8601 dates, date-times and times, missing
// values as empty cells, and the texts (code pages of the UTF-8 fallback as the file's bytes
// read as UTF-8 with replacement).
TEST(SasReadCsv, CorpusMatchesTheIndependentReader) {
  int files = 0;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    if (entry.path().extension() != ".sas7bdat") continue;
    const std::string stem = entry.path().stem().string();
    const fs::path api = corpus_dir() / (stem + ".readstat_api.csv");
    if (!fs::exists(api) || stem == "charset_wvie") continue;  // see the corpus tests
    auto reader = open_sas_file(entry.path());
    ASSERT_TRUE(reader) << stem;
    const std::string charset = reader->header().charset_name.value_or("");
    // True when the file's character set is only mapped to UTF-8 without being it; the expected
    // text is then built by fallback_text below.
    const bool fallback =
        platform::charset::encoding_name(sas_charset_to_encoding(charset)) == "UTF-8" && charset != "UTF-8";
    const auto ref = parse_csv(slurp(api));
    const auto got = parse_csv(run_sas_read(entry.path().string() + " --csv"));
    // An assertion, not an expectation, since the loop indexes got by the row numbers of ref. Row
    // 0 is the header and is not compared.
    ASSERT_EQ(got.size(), ref.size()) << stem;
    const auto& cols = reader->columns();
    int mismatches = 0;
    for (std::size_t r = 1; r < ref.size(); ++r) {
      ASSERT_EQ(got[r].size(), cols.size()) << stem << " row " << r;
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const std::string& w = ref[r][c].text;
        const std::string& g = got[r][c].text;
        bool ok;
        if (cols[c].is_character) {
          // In numeric columns the reference shows a missing value as nothing or as a point and
          // one more character, such as .A; sas_read prints both as an empty cell.
          ok = g == (fallback ? fallback_text(w, charset) : w);
        } else if (w.empty() || (w.size() == 2 && w[0] == '.')) {
          ok = g.empty();
        } else {
          const double x = std::strtod(w.c_str(), nullptr);
          // The reference holds the raw number; the column's kind decides whether it stands for a
          // date, date-time or time, whose text must match exactly.
          const SasValue v = expected_number(x, cols[c].kind, cols[c].width);
          if (std::holds_alternative<SasDate>(v) || std::holds_alternative<SasDateTime>(v) ||
              std::holds_alternative<SasTime>(v)) {
            ok = g == iso_text(v);
          } else {
            // Compares the parsed doubles, because two correct writers can spell one number
            // differently, such as 100000 and 1e+05. The check for an empty cell is needed since
            // strtod reads that as 0.
            ok = !g.empty() && std::strtod(g.c_str(), nullptr) == x;
          }
        }
        // Only the first three mismatches of a file are reported, which is enough to fail the test
        // without flooding the output.
        if (!ok && ++mismatches <= 3)
          ADD_FAILURE() << stem << " row " << r << " column " << c << ": " << g << " vs " << w;
      }
    }
    ++files;
  }
  // Guards against files being skipped unnoticed, for example when a reference is absent. The
  // number has to change when a file with a reference joins or leaves the corpus.
  EXPECT_EQ(files, 108);
}
