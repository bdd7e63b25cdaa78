/*
 * Writes small tables through the SAS and CSV writers and checks the result, by reading SAS files
 * back with libreadstat and by comparing CSV files byte for byte. The SAS cases follow the two
 * passes the writer needs: count rows and text widths first, then open with that shape, write the
 * rows and finish. Finishing comes before reading, because that is when the output is committed.
 * The conversion to Windows-1252 is also tested on its own, since column widths are computed from
 * it.
 */
#include <gtest/gtest.h>

#include "support/scratch.hpp"
#include "synth_registers/dates.hpp"
#include "synth_registers/tests/readback.hpp"
#include "synth_registers/writers.hpp"

namespace synth_registers {
namespace {

using testing::read_csv;
using testing::read_sas;

TEST(Windows1252, DanishLettersAndTheEuroBecomeSingleBytes) {
  struct Case {
    std::string utf8;
    std::string bytes;
  };
  // The literal with \xff is split in two because a hex escape would otherwise take the following
  // b as another digit.
  const Case cases[] = {
      {"Kåvepenin", "K\xe5vepenin"},
      {"æøåÆØÅ", "\xe6\xf8\xe5\xc6\xd8\xc5"},
      {"€ 5", "\x80 5"},
      {"漢", "?"},  // no place in the code page
      {"a\xff"
       "b",
       "a?b"},  // not UTF-8
  };
  for (const Case& c : cases) {
    std::string out;
    append_windows_1252(out, c.utf8);
    EXPECT_EQ(out, c.bytes) << c.utf8;
    // The computed length must equal the bytes really produced, as it becomes the width of the SAS
    // column.
    EXPECT_EQ(encoded_length(c.utf8, TextEncoding::Windows1252), c.bytes.size()) << c.utf8;
  }
  // Æ and ø take two bytes each in UTF-8 and r takes one, which makes 5.
  EXPECT_EQ(encoded_length("Ærø", TextEncoding::Utf8), 5u);
}

// Writes one small table through the SAS writer with the given layout and reads it back.
struct SasCase {
  TextEncoding encoding;
  SasCompression compression;
  const char* expected_encoding;  // as libreadstat reports it
};

// The test body runs once for each SasCase in the Layouts list below.
class SasRoundTrip : public ::testing::TestWithParam<SasCase> {};

TEST_P(SasRoundTrip, EveryCellTypeReadsBackWithAnIndependentReader) {
  const SasCase c = GetParam();
  const std::vector<Column> columns = {{"PNR", ColType::Text},
                                       {"NAVN", ColType::Text},
                                       {"ANTAL", ColType::Number},
                                       {"FOED_DAG", ColType::Date},
                                       {"TIDSPUNKT", ColType::DateTime}};
  const Day d = day_of(2019, 3, 14);
  // One full row, one with everything but the identifier missing, and one with edge values: blank
  // text, a negative number, the day before the SAS epoch and an impossible date-time.
  std::vector<std::vector<Cell>> rows = {
      {Cell::of_text("3203191234"), Cell::of_text("Ærøskøbing"), Cell::of_number(2.5), Cell::of_date(d),
       Cell::of_datetime(static_cast<std::int64_t>(d) * 86400 + 8 * 3600 + 30 * 60)},
      {Cell::of_text("4511201233"), Cell::missing(), Cell::missing(), Cell::missing(), Cell::missing()},
      {Cell::of_text("   "), Cell::of_text("x"), Cell::of_number(-7), Cell::of_date(day_of(1959, 12, 31)),
       Cell::bad_date(0)},
  };
  // Counting must use the encoding of the file: Ærøskøbing needs 10 bytes in Windows-1252 but 13
  // in UTF-8.
  ShapeCounter counter(columns.size(), c.encoding);
  for (const auto& r : rows) counter.row(r);
  const auto path = scratch_dir("sas_round_trip") / "table.sas7bdat";
  SasWriterOptions options;
  options.encoding = c.encoding;
  options.compression = c.compression;
  auto writer = open_sas_writer(path, columns, counter.shape(), options);
  ASSERT_TRUE(writer.has_value()) << writer.error();
  for (const auto& r : rows) (*writer)->row(r);
  ASSERT_TRUE((*writer)->finish().has_value());

  std::string error;
  auto table = read_sas(path, &error);
  ASSERT_TRUE(table.has_value()) << error;
  EXPECT_EQ(table->encoding, c.expected_encoding);
  EXPECT_EQ(table->compression, c.compression == SasCompression::Rle ? READSTAT_COMPRESS_ROWS : READSTAT_COMPRESS_NONE);
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(table->columns, (std::vector<std::string>{"PNR", "NAVN", "ANTAL", "FOED_DAG", "TIDSPUNKT"}));
  EXPECT_EQ(table->formats[3], "DATE9");
  EXPECT_EQ(table->formats[4], "DATETIME20");
  // libreadstat hands text over as UTF-8 whatever the file's own encoding, so the same literal
  // fits all four layouts.
  EXPECT_EQ(*table->text(0, "NAVN"), "Ærøskøbing");
  EXPECT_EQ(*table->number(0, "ANTAL"), 2.5);
  EXPECT_EQ(*table->number(0, "FOED_DAG"), 21622.0);  // days since 1960-01-01
  // 8:30 is 30600 seconds, so the expected value is 21622 * 86400 + 30600 = 1868171400.
  EXPECT_EQ(*table->number(0, "TIDSPUNKT"), 21622.0 * 86400 + 8 * 3600 + 30 * 60);
  EXPECT_EQ(*table->text(1, "NAVN"), "");  // a missing text is blank in SAS
  EXPECT_FALSE(table->number(1, "ANTAL").has_value());
  EXPECT_FALSE(table->number(1, "FOED_DAG").has_value());
  // 1959-12-31 lies one day before day 0, so dates before the epoch must come out negative.
  EXPECT_EQ(*table->number(2, "FOED_DAG"), -1.0);
  // Variant 0 of the bad dates is 9.0e15, well above this limit.
  EXPECT_GT(*table->number(2, "TIDSPUNKT"), 1e14);  // a date no calendar reaches
}

INSTANTIATE_TEST_SUITE_P(Layouts, SasRoundTrip,
                         ::testing::Values(SasCase{TextEncoding::Utf8, SasCompression::None, "UTF-8"},
                                           SasCase{TextEncoding::Utf8, SasCompression::Rle, "UTF-8"},
                                           SasCase{TextEncoding::Windows1252, SasCompression::None, "WINDOWS-1252"},
                                           SasCase{TextEncoding::Windows1252, SasCompression::Rle, "WINDOWS-1252"}));

// The shape promises three rows and one is written, so finish has to fail instead of committing a
// file whose header is wrong.
TEST(SasWriter, ARowCountUnlikeTheFirstPassLeavesNoFile) {
  const std::vector<Column> columns = {{"PNR", ColType::Text}};
  TableShape shape;
  shape.rows = 3;
  shape.text_bytes = {10};
  const auto dir = scratch_dir("sas_short");
  auto writer = open_sas_writer(dir / "short.sas7bdat", columns, shape, SasWriterOptions{});
  ASSERT_TRUE(writer.has_value());
  const Cell cell = Cell::of_text("3203191234");
  (*writer)->row(std::span<const Cell>(&cell, 1));
  auto done = (*writer)->finish();
  EXPECT_FALSE(done.has_value());
  // Destroys the writer while the table is still open. Only then can the folder be checked, since
  // the unfinished file must go away with its owner.
  writer->reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(CsvWriter, QuotesOnlyWhereNeededAndWritesDatesInTheChosenForm) {
  const std::vector<Column> columns = {
      {"A", ColType::Text}, {"B", ColType::Number}, {"C", ColType::Date}, {"D", ColType::DateTime}};
  const Day d = day_of(2019, 3, 7);
  // The compact form changes the date column C alone; the date-time in D is the same in both
  // rounds.
  for (bool compact : {false, true}) {
    const auto path = scratch_dir("csv") / "t.csv";
    auto writer = open_csv_writer(path, columns, CsvWriterOptions{compact});
    ASSERT_TRUE(writer.has_value());
    // The text holds both a quote and a comma, so it must be quoted and its inner quotes doubled.
    // 3723 seconds are 1 hour, 2 minutes and 3 seconds.
    const std::vector<Cell> row1 = {Cell::of_text("Kloramfenikol \"DAK\", 5 ml"), Cell::of_number(20), Cell::of_date(d),
                                    Cell::of_datetime(static_cast<std::int64_t>(d) * 86400 + 3723)};
    // Blanks alone need no quotes and must be kept, the bad date appears as its raw text, and the
    // missing last cell leaves nothing after the final comma.
    const std::vector<Cell> row2 = {Cell::of_text("  "), Cell::of_number(1.5), Cell::bad_date(1), Cell::missing()};
    (*writer)->row(row1);
    (*writer)->row(row2);
    ASSERT_TRUE((*writer)->finish().has_value());
    const std::string expected_date = compact ? "20190307" : "2019-03-07";
    EXPECT_EQ(read_text(path), "A,B,C,D\n\"Kloramfenikol \"\"DAK\"\", 5 ml\",20," + expected_date +
                                   ",2019-03-07 01:02:03\n  ,1.5,31-12-2019,\n");
    const auto table = read_csv(path);
    EXPECT_EQ(table.rows[0][0], "Kloramfenikol \"DAK\", 5 ml");
  }
}

}  // namespace
}  // namespace synth_registers
