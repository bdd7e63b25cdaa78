/*
 * Pins the text rules that decide what a table cell or header means to the release screening:
 * which headers name persons, which hold counts, how a cell reads as a number, and what looks like
 * a person number. Most tests walk a table of inputs and expected answers and print the input on a
 * mismatch. The table screen is the one stateful piece: it is built from a header row, fed the
 * records one by one, and then asked for its masked cells and reasons.
 */
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/table_screen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace pipeline_runner;

namespace {

// Feeds a delimited text (header row first) through the first pass of the table screen.
TableScreen scan_table(const std::string& text, std::uint64_t min_cell, char delimiter = ',') {
  platform::csv::StringSource source(text);
  platform::csv::RecordReader reader(source, delimiter);
  platform::csv::Record record;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // helper returns a TableScreen.
  EXPECT_TRUE(reader.next(record).value_or(false));
  std::vector<std::string> header;
  // The names are copied into strings because the loop below reads later rows into the same
  // record.
  for (std::size_t i = 0; i < record.size(); ++i) header.emplace_back(record[i]);
  TableScreen scan(header, min_cell);
  while (reader.next(record).value_or(false)) scan.add(record);
  return scan;
}

}  // namespace

TEST(ScreeningRules, IdentifierColumns) {
  struct Case {
    const char* header;
    bool identifier;
  };
  // Case and surrounding blanks, no-break spaces included, do not matter. "id" counts as the whole
  // name or as an ending after an underscore, so "patient_id" matches while "idx" and "id_code" do
  // not; "pnr" also matches between underscores.
  const Case cases[] = {
      {"ID", true},
      {"Pnr", true},
      {" pnr\t", true},
      {"\u00a0cpr\u00a0", true},
      {"patient_id", true},
      {"cpr_nummer", true},
      {"adresse_kode", true},
      {"husstandsnummer", true},
      {"_id", true},
      {"BOPIKOM", true},
      {"arbejdsstedsnummer", true},
      {"x_pnr_y", true},
      {"idx", false},
      {"ident", false},
      {"kommune", false},
      {"", false},
      {"   ", false},
      {"id_code", false},
      {"year", false},
      {"adress", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_identifier_column(c.header), c.identifier) << '"' << c.header << '"';
}

TEST(ScreeningRules, CountLikeColumns) {
  struct Case {
    const char* header;
    bool count;
  };
  // A word for a rate, share or mean outweighs a count word: "discount_rate_count" and
  // "share_of_eligible" are no counts although "eligible_exposed" is one. The affixes need their
  // underscore, which is why "antal_personer" matches and "antal personer" does not.
  const Case cases[] = {
      {"N", true},
      {"antal", true},
      {"Number of cases", true},  // the word "cases"
      {"n_children", true},
      {"children_n", true},
      {"antal_personer", true},
      {"antal personer", false},  // two words, neither a count word; no affix applies
      {"discount_rate_count", false},
      {"person_years", false},
      {"total_people", false},
      {"mean_cost", false},
      {"year", false},
      {"matched.controls", true},
      {"n_pairs", true},
      {"total_pairs", true},
      {"x_antal_y", true},
      {" Virksomheder ", true},
      {"", false},
      {"n\u00e6r", false},  // a non-ASCII letter separates words: "n", "r" are no count words
      {"rows\u00e6", true},
      {"eligible_exposed", true},
      {"share_of_eligible", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_count_like_column(c.header), c.count) << '"' << c.header << '"';
}

TEST(ScreeningRules, DecimalCommaNumbersAndSmallCells) {
  struct Case {
    const char* cell;
    std::optional<double> number;
  };
  // A comma is a decimal mark and never groups thousands, so "1,234" is a little over one. Text
  // with both a point and a comma is refused rather than guessed at.
  const Case numbers[] = {
      {"3", 3.0},
      {"3,0", 3.0},
      {"1,5", 1.5},
      {"1,234", 1.234},
      {" 7 ", 7.0},
      {"1e2", 100.0},
      {"-0", -0.0},
      {",5", 0.5},
      {"5,", 5.0},
      {"1.234,5", std::nullopt},
      {"1 234", std::nullopt},
      {"", std::nullopt},
      {"NA", std::nullopt},
      {"-", std::nullopt},
      {"3x", std::nullopt},
  };
  for (const auto& c : numbers) {
    const auto v = parse_decimal_comma_number(c.cell);
    // Stops the test on a mismatch, so that the expected value is never read from an empty
    // optional below.
    ASSERT_EQ(v.has_value(), c.number.has_value()) << c.cell;
    if (v) {
      EXPECT_EQ(*v, *c.number) << c.cell;
    }
  }
  EXPECT_TRUE(std::isinf(*parse_decimal_comma_number("-Infinity")));
  // NaN is unequal to itself, so it cannot stand in the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*parse_decimal_comma_number("nan")));

  struct Small {
    const char* cell;
    std::uint64_t min;
    bool small;
  };
  // Small means from 0 up to and including the threshold: 5 is small at 5 and 5.0001 is not, and 0
  // is small even at a threshold of 0. Negative, non-finite and non-numeric cells are not small.
  const Small smalls[] = {
      {"0", 5, true},       {"5", 5, true},    {"4.999", 5, true}, {"-0", 5, true},   {"3,0", 5, true},
      {"5.0001", 5, false}, {"-1", 5, false},  {"inf", 5, false},  {"nan", 5, false}, {"abc", 5, false},
      {"0", 0, true},       {"0,5", 0, false}, {"1,234", 5, true},
  };
  for (const auto& c : smalls) EXPECT_EQ(is_small_cell_value(c.cell, c.min), c.small) << c.cell << " <= " << c.min;
}

TEST(ScreeningRules, TableScreenLooksAtEveryRecordAndEveryCountColumn) {
  // A small count far down the table, and a count column missing from the first record.
  std::string table = "year,n,mean_cost,antal\n2019,10\n";
  // Enough rows that a screen reading only the head of the table would miss both small counts.
  for (int i = 0; i < 20000; ++i) table += "2020,100,3,50\n";
  table += "2021,4,3,60\n";
  table += "2022,70,3,2\n";
  TableScreen scan = scan_table(table, 5);
  // The two are the 4 under "n" and the 2 under "antal". The 3s under "mean_cost" are below the
  // threshold too, but that column holds no counts.
  EXPECT_EQ(scan.masked_cells(), 2u);
  EXPECT_EQ(scan.small_cell_reasons(),
            (std::vector<std::string>{"count-like column 'n' has small-cell values (<= 5)",
                                      "count-like column 'antal' has small-cell values (<= 5)"}));

  // Short records lack columns; extra fields belong to none; a repeated header gives one reason.
  TableScreen ragged = scan_table("n;year;n\n1\n9;2019;3;1;1\n", 5, ';');
  // The 1 of the short record and the 3 under the second "n" are counted; the 9 is above 5, and
  // the last two 1s lie beyond the header.
  EXPECT_EQ(ragged.masked_cells(), 2u);
  EXPECT_EQ(ragged.small_cell_reasons(),
            std::vector<std::string>{"count-like column 'n' has small-cell values (<= 5)"});

  // The 2 stands under "year", so only the 6 is judged, and it is above 5.
  TableScreen none = scan_table("Count ,year\n6,2\n", 5);
  EXPECT_EQ(none.masked_cells(), 0u);
  EXPECT_TRUE(none.small_cell_reasons().empty());
}

TEST(ScreeningRules, StatisticsSharesAndCountTexts) {
  for (const char* h : {"statistic", " Stat ", "MEASURE", "metric", "key"}) EXPECT_TRUE(is_statistic_column(h)) << h;
  for (const char* h : {"metric_type", "strata_key", "statistics", ""}) EXPECT_FALSE(is_statistic_column(h)) << h;

  for (const char* c : {"count", "n_non_missing", "Denominator", "matched_exposed", "records"}) {
    EXPECT_TRUE(is_count_statistic(c)) << c;
  }
  // A leading statistic word such as mean, sd, q1 or max makes the figure something other than a
  // number of records, even when "count" or "n" follows.
  for (const char* c : {"mean_achieved_controls", "Mean achieved controls", "median_count", "sd_count", "std_n", "q1_n",
                        "q3_n", "min_count", "max_count", "ratio_pairs", "rate_n", "percent", "mean", ""}) {
    EXPECT_FALSE(is_count_statistic(c)) << c;
  }

  for (const char* h : {"share_within_stage_group", "pct", "Percentage", "proportion", "coverage_rate"}) {
    EXPECT_TRUE(is_share_text(h)) << h;
  }
  for (const char* h : {"count", "ratio", "mean_cost"}) EXPECT_FALSE(is_share_text(h)) << h;

  struct Text {
    const char* cell;
    std::optional<std::uint64_t> count;
  };
  // A count is taken only from a whole number followed by a complete share or total: "(6.2%)",
  // "/32" or "of 40". A bare "2" gives nothing here; parse_decimal_comma_number reads that form.
  const Text texts[] = {
      {"2 (6.2%)", 2},
      {"12 (41%)", 12},
      {"2/32", 2},
      {"3 of 40", 3},
      {" 4 (1.0%) ", 4},
      {"1.44 (1.63)", std::nullopt},
      {"Matched 1:4", std::nullopt},
      {"2 (6.%)", std::nullopt},
      {"2 (%)", std::nullopt},
      {"2/", std::nullopt},
      {"a/32", std::nullopt},
      {"2 of", std::nullopt},
      {"2", std::nullopt},
      {"", std::nullopt},
      {"2/3/4", std::nullopt},
  };
  for (const auto& t : texts) EXPECT_EQ(count_in_text(t.cell), t.count) << t.cell;

  std::vector<TextSpan> spans;
  const std::string note = "n_non_missing exposed=3, matched_unexposed=97, other=1.5";
  counts_after_equals(note, spans);
  // Stops before the spans are indexed. "other=1.5" gives no span.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(note.substr(spans[0].offset, spans[0].size), "3");
  EXPECT_EQ(note.substr(spans[1].offset, spans[1].size), "97");
  // Reuses the filled vector: the call must replace the two earlier spans, not append to them.
  counts_after_equals("mean exposed=3", spans);
  EXPECT_TRUE(spans.empty());
}

TEST(ScreeningRules, PersonNumbers) {
  // Nine digits pass when a leading zero makes them a valid number: "101801234" reads as
  // 0101801234, day 01 and month 01.
  for (const char* c : {"0101801234", "3112991234", "010180-1234", "101801234", " 0101801234 "}) {
    EXPECT_TRUE(is_person_number(c)) << c;
  }
  // The nine-digit "113801234" fails since with its zero restored the month is 13.
  for (const char* c : {"0113801234", "0100801234", "1765432100", "01018012345", "0101801234.0", "010180 1234",
                        "113801234", "1234", ""}) {
    EXPECT_FALSE(is_person_number(c)) << c;
  }
}

TEST(ExportRules, PersonNumbersInFreeText) {
  struct Case {
    const char* text;
    bool holds;
  };
  // A match must not touch further digits on either side, so a date inside a longer run does not
  // count, while letters and punctuation end a number. The day must fit its month, with 29
  // February allowed.
  const Case cases[] = {
      {"0101801234", true},                    // the whole text
      {"patient 010180-1234 seen", true},      // with the hyphen
      {"id=3112991234;", true},                // bounded by punctuation
      {"29 February: 2902001234", true},       // a day that exists in some year
      {"3002001234", false},                   // 30 February
      {"3104001234", false},                   // 31 April
      {"0013001234", false},                   // month 13
      {"0001801234", false},                   // day 00
      {"01018012345", false},                  // eleven digits
      {"101018012345", false},                 // a longer run holding a date
      {"010180-12345", false},                 // five digits after the hyphen
      {"010180-123", false},                   // three
      {"0101801234x", true},                   // a letter bounds it
      {"[1765432100] prematch:start", false},  // a unix time: month 65
      {"size 1234567890 bytes", false},        // month 45
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_holds_person_number(c.text), c.holds) << c.text;
}
