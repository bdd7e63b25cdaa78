// The row reader: which pages hold rows, where they start, compressed rows, limits and errors.
#include "sas_builder.hpp"

#include <gtest/gtest.h>

using namespace sas7bdat;
using namespace sas_test;

namespace {

// Metadata for a file whose rows are `row_length` bytes of one character column.
SasMetadata meta_for(const File& f, std::uint32_t row_length, std::uint64_t row_count, std::uint64_t mix_rows = 0,
                     SasCompression compression = SasCompression::None) {
  // Only the header is parsed from bytes. The row layout is set by hand, so the test pages need no
  // metadata subheaders and can disagree with the counts given here.
  MemorySource src(header_bytes(f));
  SasMetadata m;
  m.header = read_sas_header(src).value();
  m.row_length = row_length;
  m.row_count = row_count;
  m.mix_page_row_count = mix_rows;
  m.compression = compression;
  m.column_infos.push_back(SasColumnInfo{0, 0, row_length, SasColumnKind::Character, {}, {}, {}, {}, {}});
  return m;
}

// n rows of `len` bytes, row i filled with the letter 'a' + i % 26.
Bytes rows_of(std::size_t n, std::size_t len, char first = 'a') {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.insert(b.end(), len, static_cast<std::uint8_t>(first + i % 26));
  return b;
}

// Both members can be filled at once: rows read before a failure are kept beside its error text.
struct Read {
  std::vector<std::string> rows;
  std::string error;
};

// Failures from creating the reader and from reading a row end up in the same error field; only
// the latter can come with rows.
Read read_all(const File& f, const SasMetadata& m) {
  MemorySource src(build(f));
  Read out;
  auto reader = new_row_reader(src, m);
  if (!reader) {
    out.error = reader.error().to_string();
    return out;
  }
  for (;;) {
    auto row = reader->next_row();
    if (!row) {
      out.error = row.error().to_string();
      EXPECT_FALSE(reader->next_row().value().has_value()) << "reader must report the end after an error";
      break;
    }
    if (!*row) break;
    out.rows.emplace_back((*row)->row.begin(), (*row)->row.end());
  }
  return out;
}

// Needs rows of at least one byte. As rows_of fills each row with one letter, the first byte is
// enough to show which row came out and in what order.
std::string first_letters(const Read& r) {
  std::string s;
  for (const auto& row : r.rows) s.push_back(row[0]);
  return s;
}

}  // namespace

TEST(Rows, DataPageStartsAfterHeaderAndHonoursBlockCount) {
  File f;  // 64-bit, page 4096
  // The page stores 40 rows of 100 bytes, yet the block count of 10 decides how many are read.
  f.pages.push_back(Page{0x0100, 10, {}, rows_of(40, 100)});
  auto r = read_all(f, meta_for(f, 100, 1000));
  EXPECT_EQ(r.rows.size(), 10u);
  EXPECT_EQ(r.rows[0], std::string(100, 'a'));
  // Block count 0: every whole row that fits, up to the remaining row count.
  File g;
  // After the 40-byte page header, (4096 - 40) / 100 leaves room for 40 whole rows; a row count of
  // 7 then cuts that to 7.
  g.pages.push_back(Page{0x0100, 0, {}, rows_of(40, 100)});
  EXPECT_EQ(read_all(g, meta_for(g, 100, 1000)).rows.size(), 40u);
  EXPECT_EQ(read_all(g, meta_for(g, 100, 7)).rows.size(), 7u);
}

TEST(Rows, RowCountAcrossPages) {
  File f;
  f.pages.push_back(Page{0x0100, 4, {}, rows_of(4, 50, 'a')});
  f.pages.push_back(Page{0x0100, 4, {}, rows_of(4, 50, 'p')});
  // Five rows take all four of the first page and only 'p' from the second.
  EXPECT_EQ(first_letters(read_all(f, meta_for(f, 50, 5))), "abcdp");
  // Pages that hold fewer rows than the header counts: what they hold, then the read fails, so
  // that a damaged file never passes for a shorter one.
  const Read fewer = read_all(f, meta_for(f, 50, 100));
  EXPECT_EQ(first_letters(fewer), "abcdpqrs");
  EXPECT_EQ(fewer.error, "corrupted SAS file while processing row 8: expected 100 rows in file, found 8");
  EXPECT_EQ(read_all(f, meta_for(f, 50, 8)).error, "");
}

// With 12-byte pointers after a 24-byte header, three pointers end at 60 and the rows move up to
// 64, while two end at 48, which is already aligned. Setting rows_at keeps the expected start
// independent of the builder's own rounding.
TEST(Rows, MixPageRowStartIs8ByteAligned) {
  for (std::size_t pointers : {3u, 2u}) {
    File f;
    f.layout = {false, false};
    Page p{0x0200};
    for (std::size_t k = 0; k < pointers; ++k) p.pointers.push_back({Bytes(16, 0)});
    p.rows = rows_of(2, 20);
    p.rows_at = pointers == 3 ? 64 : 48;  // 24 + 36 + 4, and 24 + 24
    f.pages.push_back(p);
    auto r = read_all(f, meta_for(f, 20, 2, 0));
    EXPECT_EQ(first_letters(r), "ab") << pointers;
  }
}

TEST(Rows, UnpaddedMixPagesOfAThirdPartyWriter) {
  // Release 9.0000M0 files may start rows right after an odd-sized pointer table; four bytes
  // there that are neither zeros nor blanks are row data.
  for (const auto& [release, expected] :
       std::vector<std::pair<std::string, std::string>>{{"9.0000M0", "ab"}, {"9.0401M5", "bc"}}) {
    File f;
    f.layout = {false, false};
    f.release = release;
    Page p{0x0200};
    for (int k = 0; k < 3; ++k) p.pointers.push_back({Bytes(16, 0)});
    p.rows = rows_of(3, 4);
    // The pointer table ends at 24 + 3 * 12 = 60, so the rows a, b and c lie at 60, 64 and 68. A
    // reader that starts at 60 sees "ab"; one that rounds up to 64 sees "bc".
    p.rows_at = 60;
    f.pages.push_back(p);
    EXPECT_EQ(first_letters(read_all(f, meta_for(f, 4, 2))), expected) << release;
  }
  // The same release with zeros at 60..63: these count as padding, so the rows start at 64 after
  // all.
  File zeros;
  zeros.layout = {false, false};
  zeros.release = "9.0000M0";
  Page p{0x0200};
  for (int k = 0; k < 3; ++k) p.pointers.push_back({Bytes(16, 0)});
  p.rows = rows_of(2, 4);
  p.rows_at = 64;  // the usual padding, four zero bytes before it
  zeros.pages.push_back(p);
  EXPECT_EQ(first_letters(read_all(zeros, meta_for(zeros, 4, 2))), "ab");
}

TEST(Rows, MixPageLimit) {
  File f;
  f.pages.push_back(Page{0x0200, 0, {{Bytes(16, 0)}}, rows_of(30, 100)});
  EXPECT_EQ(read_all(f, meta_for(f, 100, 1000, 3)).rows.size(), 3u);
  // A mix limit of 0 means no limit of its own. The count then comes from the space after the
  // 40-byte header and one 24-byte pointer, not from the content: 40 rows come out although only
  // 30 were written.
  EXPECT_EQ(read_all(f, meta_for(f, 100, 1000, 0)).rows.size(), (4096u - 64) / 100);
}

// Each page also carries ordinary rows a, b, c after its pointer table. The first group of types
// must yield nothing at all; the second must yield only the k and l rows reached through the
// pointer.
TEST(Rows, PageTypesThatAreSkippedOrYieldOnlySubheaderRows) {
  for (std::uint16_t t : {0x8000, 0x9000, 0x1000, 0x0300, 0x0800}) {
    File f;
    f.pages.push_back(Page{t, 0, {}, rows_of(3, 10)});
    EXPECT_TRUE(read_all(f, meta_for(f, 10, 3)).rows.empty()) << std::hex << t;
  }
  for (std::uint16_t t : {0x4000, 0x0400}) {
    File f;
    Bytes sub = rows_of(2, 10, 'k');
    f.pages.push_back(Page{t, 0, {{sub, 0, true}}, rows_of(3, 10)});
    EXPECT_EQ(first_letters(read_all(f, meta_for(f, 10, 9))), "kl") << std::hex << t;
  }
}

TEST(Rows, PlainSubheaderRows) {
  File f;
  Bytes sub = rows_of(2, 100, 'x');
  // 250 bytes hold two rows of 100; the tail of 50 'z' bytes is too short for a row and is
  // dropped.
  sub.resize(250, 'z');
  f.pages.push_back(Page{0x0000, 0, {{sub, 0, true}}});
  EXPECT_EQ(first_letters(read_all(f, meta_for(f, 100, 9))), "xy");
  File g;
  // A row size subheader is not taken for row data even with the data flag set, though its 808
  // bytes would hold eight rows of 100.
  g.pages.push_back(Page{0x0000, 0, {{row_size_subheader(g.layout, 100, 9, 0), 0, true}}});
  EXPECT_TRUE(read_all(g, meta_for(g, 100, 9)).rows.empty());
}

TEST(Rows, CompressedRowsInPointerOrder) {
  File f;
  Page p{0x0000};
  // The low four bits of 0xC7 plus 3 give the 10 copies. The builder places pointer data from the
  // page end backwards, so p has the highest offset, and "pqr" shows that the pointer table sets
  // the order, not the position in the page.
  for (std::uint8_t c : {'p', 'q', 'r'}) p.pointers.push_back({Bytes{0xC7, c}, 4, true});  // 10 copies of c
  f.pages.push_back(p);
  EXPECT_EQ(first_letters(read_all(f, meta_for(f, 10, 9, 0, SasCompression::Row))), "pqr");
  EXPECT_EQ(read_all(f, meta_for(f, 10, 9)).error,
            "unsupported SAS feature: row compression pointer seen in uncompressed dataset");
  File g;
  // The top bit of the control word 0x8000 marks the next item as a command; 0x07 is then a short
  // fill of 7 + 3 = 10 bytes of 0x71, 'q'.
  g.pages.push_back(Page{0x0000, 0, {{Bytes{0x80, 0x00, 0x07, 0x71}, 4, true}}});  // RDC fill of 10
  EXPECT_EQ(read_all(g, meta_for(g, 10, 9, 0, SasCompression::Binary)).rows, std::vector<std::string>{"qqqqqqqqqq"});
}

TEST(Rows, DecompressionFailureNamesPageAndPointer) {
  File f;
  f.layout = {false, false};
  // These seven pages yield no rows but still count, so the failing page is number 7.
  for (int i = 0; i < 7; ++i) f.pages.push_back(Page{0x8000});
  Page p{0x0200};
  // 182 + 18 = 200 copies, exactly one row, so this pointer decodes and the error must come from
  // the next one, whose 120 bytes at 3000 give the range 3000..3120.
  p.pointers.push_back({Bytes{0x40, 182, 'a'}, 4, true});  // a fill of 200
  p.pointers.push_back({Bytes(120, 0x30), 4, true, 3000});
  f.pages.push_back(p);
  auto r = read_all(f, meta_for(f, 200, 9, 0, SasCompression::Row));
  EXPECT_EQ(r.error,
            "corrupted SAS file while processing page 7: RLE output length mismatch (compression=Row, "
            "page_type=0x0200, subheader_count=2, pointer_range=3000..3120, pointer_length=120, row_length=200)");
}

TEST(Rows, BadPointersAreWarnedAndSkipped) {
  File f;
  Bytes good = rows_of(1, 10, 'g');
  // Three pointers end the table at 40 + 3 * 24 = 112, so offset 40 lies before the data; 4090 +
  // 10 = 4100 runs past the page of 4096. Both have empty bytes, so the builder writes only their
  // table entries.
  f.pages.push_back(Page{0x0000, 0, {{Bytes{}, 0, true, 40, 10}, {good, 0, true}, {Bytes{}, 0, true, 4090, 10}}});
  WarningCapture w;
  auto r = read_all(f, meta_for(f, 10, 9));
  EXPECT_EQ(first_letters(r), "g");
  // A skipped pointer fails the read at the end, even when the other rows make up the count.
  EXPECT_EQ(r.error,
            "corrupted SAS file while processing page 0: a row pointer was skipped; expected 9 rows in file, found 1");
  EXPECT_EQ(read_all(f, meta_for(f, 10, 1)).error,
            "corrupted SAS file while processing page 0: a row pointer was skipped; expected 1 rows in file, found 1");
  // Two bad pointers, each warned about once in each of the two reads.
  ASSERT_EQ(w.lines().size(), 4u);
  EXPECT_EQ(w.lines()[0],
            "Skipping page 0 (type=0x0000): subheader pointer starts before data section "
            "[offset=40, min_offset=112, pointer_size=24, subheaders=3]");
  EXPECT_EQ(w.lines()[1],
            "Skipping page 0 (type=0x0000): subheader pointer references data beyond page bounds "
            "[offset=4090, length=10, page_len=4096]");
}

TEST(Rows, ClampingWarningAndOtherCompressionCodes) {
  File f;
  Page p{0x0100, 0, {}, rows_of(1, 10)};
  // The table has room for (4096 - 40) / 24 = 169 whole pointers, hence the clamped value.
  p.subheader_count = 500;
  f.pages.push_back(p);
  WarningCapture w;
  read_all(f, meta_for(f, 10, 1));
  ASSERT_FALSE(w.lines().empty());
  EXPECT_EQ(w.lines()[0],
            "Clamping subheader count on page 0 (type=0x0100) from 500 to 169 to fit page bounds "
            "[page_size=4096, header_size=40, pointer_size=24]");
  File g;
  g.pages.push_back(Page{0x0000, 0, {{Bytes(10, 'a'), 1, true}, {Bytes(10, 'b'), 7, true}}});
  EXPECT_EQ(read_all(g, meta_for(g, 10, 9)).error, "unsupported SAS feature: unsupported subheader compression mode 7");
}

TEST(Rows, PageWithMoreThan65535RowsIsReadWhole) {
  File f;
  f.page_size = 100000;
  // The block count field has 16 bits and cannot state 70000, so it stays 0 and the count comes
  // from the space: 99960 one-byte rows would fit, and the row count limits them to 70000. A
  // 16-bit counter would wrap to 4464.
  f.pages.push_back(Page{0x0100, 0, {}, Bytes(70000, 'r')});
  auto r = read_all(f, meta_for(f, 1, 70000));
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.rows.size(), 70000u);
}

TEST(Rows, ReaderCreationErrors) {
  File f;
  f.pages.push_back(Page{0x0100});
  auto m = meta_for(f, 0, 1);
  EXPECT_EQ(read_all(f, m).error, "invalid SAS metadata: dataset defines zero columns or row length is zero");
  m = meta_for(f, 10, 1);
  m.column_infos.clear();
  EXPECT_EQ(read_all(f, m).error, "invalid SAS metadata: dataset defines zero columns or row length is zero");
  EXPECT_EQ(read_all(f, meta_for(f, 5000, 1)).error,
            "invalid SAS metadata: row length 5000 does not fit in a page of 4096 bytes");
  // The page-size check applies only when there are rows to read.
  EXPECT_EQ(read_all(f, meta_for(f, 5000, 0)).error, "");  // nothing to read
  Bytes truncated = build(f);
  truncated.resize(truncated.size() - 1);
  MemorySource src(truncated);
  // Creation succeeds on the cut file; the missing byte shows up only when the first row is asked
  // for, and after that the reader reports the end.
  auto reader = new_row_reader(src, meta_for(f, 10, 1)).value();
  EXPECT_EQ(reader.next_row().error().to_string(), "failed to fill whole buffer");
  EXPECT_FALSE(reader.next_row().value());
}

TEST(Rows, ColumnSlices) {
  File f;
  f.pages.push_back(Page{0x0100, 0, {}, rows_of(1, 12)});
  auto m = meta_for(f, 12, 1);
  // Column 2 covers bytes 10..14 of a 12-byte row. The row is still delivered, with the flag
  // cleared, and only the slice of that column fails; an index beyond the columns is a metadata
  // error instead.
  m.column_infos = {{0, 0, 4, SasColumnKind::Character, {}, {}, {}, {}, {}},
                    {1, 4, 8, SasColumnKind::Number, {}, {}, {}, {}, {}},
                    {2, 10, 4, SasColumnKind::Character, {}, {}, {}, {}, {}}};  // ends past the row
  MemorySource src(build(f));
  auto reader = new_row_reader(src, m).value();
  auto row = reader.next_row().value();
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->all_columns_fit);
  EXPECT_EQ(column_slice(*row, 1).value().bytes.size(), 8u);
  EXPECT_EQ(column_slice(*row, 2).error().to_string(),
            "corrupted SAS file while processing column 2: column slice out of bounds");
  EXPECT_EQ(column_slice(*row, 3).error().to_string(), "invalid SAS metadata: column index 3 out of bounds");
}

TEST(Rows, FileEndingInsideAPageGivesTheRowsBeforeItThenAnError) {
  // Pages are read several at a time; a page cut short must still fail only when reached.
  File f;
  for (char c : {'a', 'b', 'c', 'd', 'e'}) f.pages.push_back(Page{0x0100, 2, {}, rows_of(2, 10, c)});
  Bytes bytes = build(f);
  bytes.resize(bytes.size() - f.page_size - 100);  // page 3 ends early
  MemorySource src(bytes);
  auto reader = new_row_reader(src, meta_for(f, 10, 10)).value();
  std::string seen;
  // Declared outside the loop because the loop stops both at the end and on an error, and the
  // checks below must tell which it was.
  SasResult<std::optional<SasRowView>> row;
  while ((row = reader.next_row()) && *row) seen.push_back(static_cast<char>((*row)->row[0]));
  EXPECT_EQ(seen, "abbccd");
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(), "failed to fill whole buffer");
}
