/*
 * Checks the CSV writer, reader and file source, mostly in memory. Writer tests collect output in
 * a StringSink, which can be told to run out of room; reader tests drain a source into plain Read
 * values, so contents and positions are compared in one step. The same text goes through
 * StringSource and DripSource, since results must not depend on how the bytes arrive. A round trip
 * ties the two halves together, and the last test covers paths that cannot be opened as files.
 */
#include "platform/csv/csv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace platform::csv;

namespace {

// Takes a write whole or refuses it whole, so text holds no part of a refused piece and pieces
// lists accepted sizes only.
struct StringSink final : Sink {
  std::string text;
  std::vector<std::size_t> pieces;
  std::size_t fail_after = SIZE_MAX;  // bytes accepted before failing
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    if (text.size() + bytes.size() > fail_after)
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    text += bytes;
    pieces.push_back(bytes.size());
    return {};
  }
};

// A source that hands out at most `step` bytes per read, to cross every buffer boundary.
struct DripSource final : Source {
  std::string_view text;
  std::size_t step;
  DripSource(std::string_view t, std::size_t s) : text(t), step(s) {}
  std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t capacity) override {
    // Once text is used up n is 0, which tells the reader that the input has ended.
    const std::size_t n = std::min({capacity, step, text.size()});
    std::memcpy(buffer, text.data(), n);
    text.remove_prefix(n);
    return n;
  }
};

struct Read {
  std::vector<std::string> fields;
  std::uint64_t index, line, byte;
  bool operator==(const Read&) const = default;
};

std::vector<Read> read_all(Source& source) {
  RecordReader reader(source);
  Record rec;
  std::vector<Read> out;
  while (true) {
    auto got = reader.next(rec);
    EXPECT_TRUE(got.has_value());
    // The expectation above only records a read error; this break is what stops the loop after
    // one.
    if (!got || !*got) break;
    Read r{{}, rec.index, rec.line, rec.byte};
    // Cells are copied into strings because rec is filled again on the next turn.
    for (std::size_t i = 0; i < rec.size(); ++i) r.fields.emplace_back(rec[i]);
    out.push_back(r);
  }
  return out;
}

std::vector<Read> read_text(std::string_view text) {
  StringSource source(text);
  return read_all(source);
}

}  // namespace

TEST(CsvWriter, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"  spaced  ", "  spaced  "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"\xC3\xA6\xC3\xB8\xC3\xA5", "\xC3\xA6\xC3\xB8\xC3\xA5"},
      {"semi;colon", "semi;colon"},
  };
  for (const auto& c : cases) {
    StringSink sink;
    Writer w(sink);
    w.field(c.in);
    // A second field shows that the separator lands outside the closing quote.
    w.plain_field("x");
    ASSERT_TRUE(w.end_record());
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(sink.text, std::string(c.out) + ",x\n") << c.in;
  }
}

TEST(CsvWriter, HandsOutPiecesOfAtMostTheBufferSize) {
  StringSink sink;
  Writer w(sink);
  const std::string big(20000, 'a');
  w.field(big);
  w.field("b");
  ASSERT_TRUE(w.end_record());
  ASSERT_TRUE(w.flush());
  EXPECT_EQ(sink.text, big + ",b\n");
  // 20000 bytes, a comma, b and a newline make 20003: two full buffers and a shorter rest.
  ASSERT_EQ(sink.pieces.size(), 3u);
  EXPECT_EQ(sink.pieces[0], kBufferSize);
  EXPECT_EQ(sink.pieces[1], kBufferSize);
}

TEST(CsvWriter, WriteFailureAndFieldCountAreReported) {
  StringSink sink;
  sink.fail_after = kBufferSize - 1;  // the first piece fails
  Writer w(sink);
  const std::string row(5000, 'r');
  w.field(row);
  // The first row's 5001 bytes still fit in the buffer, so the sink has seen nothing yet. The
  // second row brings the total to 10002 and forces the write that fails; field() reports nothing
  // itself, so the error surfaces at end_record().
  ASSERT_TRUE(w.end_record());
  w.field(row);
  const auto failed = w.end_record();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "No space left on device (os error 28)");
  EXPECT_TRUE(w.failed());
  // The failure sticks: a later flush must not report success for output that was lost.
  EXPECT_FALSE(w.flush());

  StringSink ok;
  Writer counted(ok);
  counted.field("a");
  counted.field("b");
  ASSERT_TRUE(counted.end_record());
  counted.field("c");
  // The first record sets the width, and it is checked only when a record ends.
  const auto unequal = counted.end_record();
  ASSERT_FALSE(unequal);
  EXPECT_EQ(unequal.error().to_string(), "found record with 1 fields, but the previous record has 2 fields");
}

TEST(CsvReader, FieldsAndPositions) {
  const std::string text =
      "a,b,c\n"
      "1,\"x,y\",\"say \"\"hi\"\"\"\n"
      "\n"
      "\r\n"
      "2,\"two\nlines\",\r\n"
      "3,,\"\"\r"
      "4,\"q\"tail,  sp  \n"
      "5,last,no-newline";
  const std::vector<Read> expected = {
      {{"a", "b", "c"}, 0, 1, 0}, {{"1", "x,y", "say \"hi\""}, 1, 2, 6}, {{"2", "two\nlines", ""}, 2, 5, 30},
      {{"3", "", ""}, 3, 7, 46},  {{"4", "qtail", "  sp  "}, 4, 8, 52},  {{"5", "last", "no-newline"}, 5, 9, 69},
  };
  EXPECT_EQ(read_text(text), expected);
  // Small steps split doubled quotes, and a carriage return from its newline, across reads.
  for (std::size_t step : {1u, 2u, 3u, 7u}) {
    DripSource drip(text, step);
    EXPECT_EQ(read_all(drip), expected) << step;
  }
}

TEST(CsvReader, EdgeInputs) {
  EXPECT_TRUE(read_text("").empty());
  EXPECT_TRUE(read_text("\n\r\n\r").empty());
  // A byte order mark is passed over; the header starts after it.
  const auto bom = read_text("\xEF\xBB\xBFmetric,value\nx,1\n");
  ASSERT_EQ(bom.size(), 2u);
  EXPECT_EQ(bom[0].fields[0], "metric");
  // Positions count from the start of the file, so the mark's three bytes are included.
  EXPECT_EQ(bom[0].byte, 3u);
  DripSource drip("\xEF\xBB\xBFm\n", 1);
  const auto dripped = read_all(drip);
  ASSERT_EQ(dripped.size(), 1u);
  EXPECT_EQ(dripped[0].fields[0], "m");
  // An unterminated quote runs to the end of the input.
  const auto open_quote = read_text("a,\"b\nc");
  ASSERT_EQ(open_quote.size(), 1u);
  EXPECT_EQ(open_quote[0].fields[1], "b\nc");
  // A field longer than the buffer.
  const std::string long_field(3 * kBufferSize + 5, 'z');
  const auto long_rows = read_text(long_field + ",\"" + long_field + "\"\nend,x\n");
  ASSERT_EQ(long_rows.size(), 2u);
  EXPECT_EQ(long_rows[0].fields[0], long_field);
  EXPECT_EQ(long_rows[0].fields[1], long_field);
  // Besides the two long fields, the first row holds a comma, two quotes and a newline, hence the
  // 4.
  EXPECT_EQ(long_rows[1].byte, 2 * long_field.size() + 4);
}

TEST(CsvReader, WriterOutputReadsBack) {
  // Every row has three cells because the writer refuses a change of width.
  const std::vector<std::vector<std::string>> rows = {
      {"h1", "h2", "h3"}, {"", "a,b", "\"q\""}, {"line\nbreak", "cr\r", " x "}, {"\xC3\xB8", "", ""}};
  StringSink sink;
  Writer w(sink);
  for (const auto& r : rows) {
    for (const auto& f : r) w.field(f);
    ASSERT_TRUE(w.end_record());
  }
  ASSERT_TRUE(w.flush());
  const auto back = read_text(sink.text);
  ASSERT_EQ(back.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(back[i].fields, rows[i]);
}

TEST(FileSource, DirectoryAndMissingFileAreRefused) {
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  const std::filesystem::path dir = std::filesystem::path(tmp ? tmp : "/tmp") / "csv_source";
  std::filesystem::create_directories(dir);
  EXPECT_EQ(FileSource::open(dir).error(), std::errc::is_a_directory);
  EXPECT_EQ(FileSource::open(dir / "absent.csv").error(), std::errc::no_such_file_or_directory);
}
