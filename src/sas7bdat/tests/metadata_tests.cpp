// Opening a file: the metadata pass over every page and its checks.
#include "sas_builder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace sas7bdat;
using namespace sas_test;

namespace {

// Builds the file, opens it and reduces the result to a string, so that success compares unequal
// to any expected error.
std::string open_error(const File& f) {
  auto r = open_bytes(build(f));
  return r ? std::string("<ok>") : r.error().to_string();
}

// Name, type code, width, format and label. Type 2 is character and 1 is numeric. The widths 10, 8
// and 8 give the row length 26 and the offsets 0, 10 and 18 that the tests rely on.
const std::vector<Column> k_cols = {
    {"PNR", 2, 10, "$10.", "Person"},
    {"FOED_DAG", 1, 8, "DDMMYY10.", ""},
    {"ALDER", 1, 8, "", "Age"},
};

}  // namespace

// Runs the same columns through a 64-bit little-endian and a 32-bit big-endian file, which have
// different pointer sizes and field offsets.
TEST(Metadata, ColumnsKindsAndCounts) {
  for (const Layout l : {Layout{true, false}, Layout{false, true}}) {
    File f;
    f.layout = l;
    f.charset = 62;
    Page p{0x0200, 0, metadata_pointers(l, k_cols, 0, 5, "", "Register  ")};
    f.pages.push_back(p);
    auto r = open_bytes(build(f));
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& m = r->metadata();
    EXPECT_EQ(r->column_count(), 3u);
    EXPECT_EQ(m.row_length, 26u);
    EXPECT_EQ(m.mix_page_row_count, 5u);
    // The trailing blanks given to the builder are trimmed, and the label must appear in the
    // header as well as in the metadata.
    EXPECT_EQ(m.file_label, "Register");
    EXPECT_EQ(r->header().file_label, "Register");
    EXPECT_EQ(m.compression, SasCompression::None);
    ASSERT_EQ(r->columns().size(), 3u);
    EXPECT_EQ(r->columns()[0].name, "PNR");
    EXPECT_EQ(r->columns()[0].label, "Person");
    EXPECT_TRUE(r->columns()[0].is_character);
    // The kind follows from the format DDMMYY10., since the stored type is just numeric.
    EXPECT_EQ(r->columns()[1].kind, SasColumnKind::Date);
    // An empty label or format is reported as no value, not as an empty string.
    EXPECT_EQ(r->columns()[1].label, std::nullopt);
    EXPECT_EQ(r->columns()[2].format, std::nullopt);
    // The format width is available in the 64-bit file and absent in the 32-bit one.
    EXPECT_EQ(r->columns()[1].format_width.has_value(), l.is64);
    EXPECT_EQ(m.column_infos[2].offset, 18u);
    // Opening reads through the pages and must then rewind the source.
    EXPECT_EQ(r->source().position(), 0u);
  }
}

TEST(Metadata, RequiredSubheaders) {
  File none;
  // No pages at all, so the pass ends without having met a subheader.
  none.page_count = 0;
  EXPECT_EQ(open_error(none), "invalid SAS metadata: column count not found in SAS metadata");
  File no_row_size;
  // A column count without a row size gets past the first check and fails at the second.
  no_row_size.pages.push_back(Page{0, 0, {{column_size_subheader(no_row_size.layout, 1)}}});
  EXPECT_EQ(open_error(no_row_size), "invalid SAS metadata: row size subheader missing from SAS metadata");
  File neither;
  // A data page contributes no metadata, so this fails like the file without pages. With both
  // subheaders absent the column count is reported first.
  neither.pages.push_back(Page{0x0100});
  EXPECT_EQ(open_error(neither), "invalid SAS metadata: column count not found in SAS metadata");
}

TEST(Metadata, SpreadOverPagesInPageOrder) {
  // Column size and text on a meta page, names and attributes on a mix page, data pages, and
  // the formats on an amend page at the end: every page is visited.
  const Layout l{true, false};
  // The builder's order matters for the indexes below: row size, column size, text, names,
  // attributes, then one format subheader per column.
  auto all = metadata_pointers(l, k_cols, 0);
  File f;
  f.pages.push_back(Page{0x0000, 0, {all[1], all[2]}});
  f.pages.push_back(Page{0x0200, 0, {all[0], all[3], all[4]}});
  f.pages.push_back(Page{0x0100});
  f.pages.push_back(Page{0x0400, 0, {all[5], all[6], all[7]}});
  auto r = open_bytes(build(f));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->columns()[1].name, "FOED_DAG");
  EXPECT_EQ(r->columns()[1].kind, SasColumnKind::Date);
  EXPECT_EQ(r->columns()[2].label, "Age");
}

TEST(Metadata, LaterColumnSizeWinsAndExtraInfosAreDropped) {
  const Layout l{true, false};
  auto ptrs = metadata_pointers(l, k_cols, 0);
  // A second column size, 2 instead of 3, after everything else. The count is settled at the end
  // of the pass, so the third column's information must be dropped with it.
  ptrs.push_back({column_size_subheader(l, 2)});
  File f;
  f.pages.push_back(Page{0, 0, ptrs});
  auto r = open_bytes(build(f));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->column_count(), 2u);
  EXPECT_EQ(r->columns().size(), 2u);
  EXPECT_EQ(r->metadata().column_infos.size(), 2u);
}

TEST(Metadata, ShortLastPageAndDamagedSubheaders) {
  const Layout l{true, false};
  File f;
  f.pages.push_back(Page{0, 0, metadata_pointers(l, k_cols, 0)});
  f.pages.push_back(Page{0x0100});
  Bytes b = build(f);
  // Leaves 20 bytes of the last page, less than the 40 bytes of a 64-bit page header.
  b.resize(b.size() - f.page_size + 20);  // the data page ends inside its header
  auto r = open_bytes(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to fill whole buffer");

  File g;
  auto ptrs = metadata_pointers(l, k_cols, 0);
  // The second column has type code 9. Errors count columns from 0, hence column 1 in the text.
  Bytes attrs = column_attributes_subheader(l, {{0, 8, 1}, {8, 8, 9}});
  // The pointer is marked as compressed data but has compression code 0. The error proves that the
  // subheader is still read.
  ptrs[4] = {attrs, 0, true};
  g.pages.push_back(Page{0, 0, ptrs});
  EXPECT_EQ(open_error(g), "corrupted SAS file while processing column 1: unknown column type code");
}

TEST(Metadata, ImpossibleColumnCountIsAnErrorNotAnAllocation) {
  const Layout l{true, false};
  auto ptrs = metadata_pointers(l, k_cols, 0);
  // The count must be weighed against the file before anything is sized by it; reserving room for
  // 4294967280 columns could exhaust memory. The limit in the message belongs to this file, so it
  // may change with its size.
  ptrs[1] = {column_size_subheader(l, 0xFFFFFFF0ull)};
  File f;
  f.pages.push_back(Page{0, 0, ptrs});
  EXPECT_EQ(
      open_error(f),
      "invalid SAS metadata: column count 4294967280 is implausible for this file (at most 80 columns fit in it)");
}

TEST(Metadata, BothEntryPointsOpenFilesAlike) {
  // The environment variable lets a test run choose its own directory; otherwise the system's
  // temporary directory is used.
  const char* tmp = std::getenv("VARNAK_TEST_TMP");
  std::filesystem::path dir = tmp ? tmp : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(dir);
  const auto path = dir / "two_entry_points.sas7bdat";
  File f;
  f.pages.push_back(Page{0, 0, metadata_pointers(f.layout, k_cols, 0)});
  Bytes b = build(f);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is opened for reading.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  auto a = SasReader::open(path);
  auto c = open_sas_file(path);
  ASSERT_TRUE(a && c);
  EXPECT_EQ(a->columns().size(), c->columns().size());
  EXPECT_EQ(a->source().position(), 0u);
  // A failure to open carries the system error through to the caller instead of a complaint about
  // the format.
  EXPECT_EQ(open_sas_file(dir / "missing.sas7bdat").error().to_string(), "No such file or directory (os error 2)");
}
