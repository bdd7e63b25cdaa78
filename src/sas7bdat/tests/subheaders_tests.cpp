// Metadata subheaders, text references, format classification and column building.
#include "sas_builder.hpp"

#include "sas7bdat/parser/metadata/subheaders.hpp"

#include "platform/charset/charset.hpp"

#include <gtest/gtest.h>

using namespace sas7bdat;
using namespace sas_test;

namespace {

const Layout k64{true, false};
const Layout k32{false, false};
// Deriving the context from the Layout that also builds the bytes keeps word size and byte order
// the same on both sides of a test.
SubheaderContext ctx(const Layout& l) { return {l.word(), l.big_endian, l.is64}; }

// Success becomes "<ok>", so one string comparison covers both outcomes and an unexpected failure
// prints its message.
std::string err(const SasResult<void>& r) { return r ? "<ok>" : r.error().to_string(); }

}  // namespace

// A name subheader carries no column number, so the builder's running counter supplies it: the
// first call fills columns 0 to 2 and the second goes on with 3 and 4. The offsets rise from 8 to
// 12 so that each name can be matched to its column.
TEST(Subheaders, NamesNumberColumnsAcrossSubheaders) {
  SasMetadataBuilder b;
  ASSERT_TRUE(parse_column_name_subheader(b, column_name_subheader(k64, {{0, 8, 1}, {0, 9, 1}, {0, 10, 1}}), ctx(k64)));
  ASSERT_TRUE(parse_column_name_subheader(b, column_name_subheader(k64, {{0, 11, 1}, {0, 12, 1}}), ctx(k64)));
  ASSERT_EQ(b.column_infos.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(b.column_infos[i].index, i);
    EXPECT_EQ(b.column_infos[i].name_ref.offset, 8 + i);
  }
}

TEST(Subheaders, TextBlobAndReference) {
  SasMetadataBuilder b;
  Bytes text = subheader(k64, 0xFFFFFFFDu, 100);
  // The stored remainder must equal the subheader length less 20 in this 64-bit layout: 100 - 20 =
  // 80. The blob keeps everything after the 8-byte signature, 92 bytes, so text written at byte 16
  // of the subheader is at offset 8 in the blob.
  put(text, 8, 80, 2, false);
  put_text(text, 16, "NAME");
  ASSERT_EQ(err(parse_column_text_subheader(b, text, ctx(k64))), "<ok>");
  ASSERT_EQ(b.text_store.blobs.size(), 1u);
  EXPECT_EQ(b.text_store.blobs[0].size(), 92u);
  EXPECT_EQ(resolve_text_ref(b.text_store, {0, 8, 4}).value(), "NAME");

  put(text, 8, 81, 2, false);
  EXPECT_EQ(err(parse_column_text_subheader(b, text, ctx(k64))),
            "corrupted SAS file while processing file header: column text remainder mismatch");
  // Nine bytes end inside the two-byte remainder field at offset 8. Twelve bytes, below, hold that
  // field but are fewer than the 20 that the remainder leaves out, so they fail with a different
  // message.
  EXPECT_EQ(err(parse_column_text_subheader(b, Bytes(9, 0), ctx(k64))),
            "corrupted SAS file while processing file header: column text subheader too short");
  EXPECT_EQ(err(parse_column_text_subheader(b, Bytes(12, 0), ctx(k64))),
            "corrupted SAS file while processing file header: column text subheader length invalid");
}

TEST(Subheaders, TextReferenceErrors) {
  TextStore store;
  // The length is tested before the blob index, so an empty reference is valid even though the
  // store has no blob 5.
  EXPECT_EQ(resolve_text_ref(store, {5, 0, 0}).value(), std::nullopt);  // length 0: no text
  EXPECT_EQ(resolve_text_ref(store, {0, 0, 1}).error().to_string(),
            "corrupted SAS file while processing column 0: text reference points outside blob storage");
  store.blobs.push_back(Bytes(20, 'a'));
  // 65530 + 10 = 65540 doesn't fit in 16 bits. This is reported as overflow, ahead of the
  // comparison with the blob's 20 bytes.
  EXPECT_EQ(resolve_text_ref(store, {0, 65530, 10}).error().to_string(),
            "corrupted SAS file while processing column 0: text reference overflow");
  // One byte too far: 15 + 6 = 21 against a blob of 20.
  EXPECT_EQ(resolve_text_ref(store, {0, 15, 6}).error().to_string(),
            "corrupted SAS file while processing column 0: text reference exceeds blob length");
  // Malformed in the store's encoding: raw bytes as UTF-8 with replacement.
  store.blobs.push_back(Bytes{'a', 0xA4, 'b'});
  store.encoding = platform::charset::encoding_for_label("iso-2022-kr");
  // The expected text is split into two literals because b is a hex digit and would otherwise be
  // read as part of the \xBD escape.
  EXPECT_EQ(resolve_text_ref(store, {1, 0, 3}).value(),
            "a\xEF\xBF\xBD"
            "b");
  // Decoding happens when a reference is resolved, not when the blob is stored, so changing the
  // encoding changes the result for the same bytes: 0xA4 is now U+00A4.
  store.encoding = platform::charset::encoding_for_label("latin1");
  EXPECT_EQ(resolve_text_ref(store, {1, 0, 3}).value(),
            "a\xC2\xA4"
            "b");
}

TEST(Subheaders, SizesCountsAndAttributeTypes) {
  SasMetadataBuilder b;
  // 2^32 is the smallest count that a 32-bit column index can't hold. Only the wide field of a
  // 64-bit file can express it.
  Bytes size = column_size_subheader(k64, 1ull << 32);
  EXPECT_EQ(parse_column_size_subheader(b, size, ctx(k64)).error().to_string(),
            "invalid SAS metadata: column count exceeds supported range");
  EXPECT_EQ(parse_column_size_subheader(b, column_size_subheader(k32, 3), ctx(k32)).value(), 3u);
  EXPECT_EQ(b.column_infos.size(), 3u);

  // Codes 1 and 2 are the numeric and character types. Five valid entries come before the bad code
  // 3, so the error must name column 5 and not the subheader as a whole.
  Bytes attrs =
      column_attributes_subheader(k64, {{0, 8, 1}, {8, 4, 2}, {12, 8, 1}, {20, 8, 1}, {28, 8, 1}, {36, 8, 3}});
  EXPECT_EQ(err(parse_column_attributes_subheader(b, attrs, ctx(k64))),
            "corrupted SAS file while processing column 5: unknown column type code");
  SasMetadataBuilder c;
  ASSERT_TRUE(parse_column_attributes_subheader(c, column_attributes_subheader(k32, {{0, 8, 1}, {8, 3, 2}}), ctx(k32)));
  EXPECT_EQ(c.column_infos[1].offset, 8u);
  EXPECT_EQ(c.column_infos[1].width, 3u);
  EXPECT_EQ(c.column_infos[1].kind, SasColumnKind::Character);

  Bytes row64 = row_size_subheader(k64, 1ull << 32, 1, 1);
  EXPECT_EQ(parse_row_size_subheader(c, row64, ctx(k64)).error().to_string(),
            "invalid SAS metadata: row length exceeds supported range");
  EXPECT_EQ(parse_row_size_subheader(c, Bytes(189, 0), ctx(k32)).error().to_string(),
            "corrupted SAS file while processing file header: row size subheader too short");
  // The compression and label references are returned unresolved, so this parser needs no text
  // blobs. resolve_row_info looks them up later.
  auto info = parse_row_size_subheader(c, row_size_subheader(k32, 100, 7, 3, {0, 8, 8}, {0, 16, 2}), ctx(k32)).value();
  EXPECT_EQ(info.row_length, 100u);
  EXPECT_EQ(info.row_count, 7u);
  EXPECT_EQ(info.mix_page_row_count, 3u);
  EXPECT_EQ(info.compression_ref, (TextRef{0, 8, 8}));
  EXPECT_EQ(info.label_ref, (TextRef{0, 16, 2}));
}

TEST(Subheaders, ImplausibleColumnCountIsRefusedBeforeAllocating) {
  SasMetadataBuilder b;
  b.max_columns = 1000;
  EXPECT_EQ(
      parse_column_size_subheader(b, column_size_subheader(k64, 4000000000ull), ctx(k64)).error().to_string(),
      "invalid SAS metadata: column count 4000000000 is implausible for this file (at most 1000 columns fit in it)");
  EXPECT_TRUE(b.column_infos.empty());
  // Names are placed by the running counter, so a counter beyond the limit must be refused as
  // well, or one short name subheader would grow the columns to 5001 entries.
  b.name_counter = 5000;
  EXPECT_EQ(err(parse_column_name_subheader(b, column_name_subheader(k64, {{0, 8, 1}}), ctx(k64))),
            "invalid SAS metadata: column index 5000 is implausible for this file (at most 1000 columns fit in it)");
}

TEST(Subheaders, FormatsWidthsOnlyIn64BitFiles) {
  SasMetadataBuilder b;
  // Each format subheader describes one column, so the two calls fill columns 0 and 1. The second
  // is parsed as 32-bit, which leaves width and decimals absent while the format and label
  // references are still read.
  ASSERT_TRUE(parse_column_format_subheader(b, column_format_subheader(k64, {0, 8, 6}, {0, 14, 3}, 9, 2), ctx(k64)));
  ASSERT_TRUE(parse_column_format_subheader(b, column_format_subheader(k32, {0, 8, 6}, {0, 14, 3}), ctx(k32)));
  EXPECT_EQ(b.column_infos[0].format_width, 9);
  EXPECT_EQ(b.column_infos[0].format_decimals, 2);
  EXPECT_EQ(b.column_infos[0].label_ref, (TextRef{0, 14, 3}));
  EXPECT_EQ(b.column_infos[1].format_width, std::nullopt);
  EXPECT_EQ(b.column_infos[1].format_ref, (TextRef{0, 8, 6}));
  EXPECT_EQ(err(parse_column_format_subheader(b, Bytes(57, 0), ctx(k64))),
            "corrupted SAS file while processing file header: column format subheader too short");
}

TEST(Subheaders, ColumnListMerging) {
  SasMetadataBuilder b;
  ASSERT_TRUE(parse_column_list_subheader(b, column_list_subheader(k32, {1, 2}), ctx(k32)));
  // A later list only extends the stored one: positions already filled keep their values, and just
  // the part beyond the old length is added. With {1, 2} stored, {7, 8, 9} contributes only its
  // third value, 9.
  ASSERT_TRUE(parse_column_list_subheader(b, column_list_subheader(k32, {7, 8, 9}), ctx(k32)));
  EXPECT_EQ(b.column_list, (std::vector<std::uint16_t>{1, 2, 9}));
  // This list is as long as the stored one, so it adds nothing and its differing values are
  // dropped without an error.
  ASSERT_TRUE(parse_column_list_subheader(b, column_list_subheader(k32, {5, 5, 5}), ctx(k32)));
  EXPECT_EQ(b.column_list, (std::vector<std::uint16_t>{1, 2, 9}));
  Bytes truncated = column_list_subheader(k32, {1, 2});
  truncated.resize(32);
  EXPECT_EQ(err(parse_column_list_subheader(b, truncated, ctx(k32))),
            "corrupted SAS file while processing file header: column list subheader truncated");
  Bytes wrong = column_list_subheader(k32, {1});
  // This overwrites the low four bytes of the signature with the value that the text subheader
  // test uses, so the parser must check the signature itself and not rely on the dispatcher.
  put(wrong, 0, 0xFFFFFFFD, 4, false);
  EXPECT_EQ(err(parse_column_list_subheader(b, wrong, ctx(k32))),
            "corrupted SAS file while processing file header: unexpected signature for column list subheader");
  // Ignored in 64-bit files.
  SasMetadataBuilder c;
  SasHeader h64;
  h64.is_64bit = true;
  h64.word_size = 8;
  std::vector<MetadataSubheader> subs{{column_list_subheader(k64, {1, 2}), 0xFFFFFFFEu}};
  std::optional<std::uint32_t> count;
  std::optional<RowSizeInfo> row;
  // The call goes through the dispatcher because that is where 64-bit lists are skipped: it
  // succeeds and leaves column_list absent, not empty.
  ASSERT_TRUE(dispatch_metadata_subheaders(c, h64, 0, subs, count, row));
  EXPECT_EQ(c.column_list, std::nullopt);
}

TEST(Subheaders, RowInfoCompressionAndLabel) {
  TextStore store;
  // Filling with blanks keeps the gaps between the entries blank, which the all-blank label at
  // offset 50 relies on.
  Bytes blob(64, ' ');
  put_text(blob, 0, " SASYZCR2 ");
  put_text(blob, 10, "SASYZCR2X");
  put_text(blob, 20, "sasyzcr2");
  put_text(blob, 30, "SASYZCRL");
  put_text(blob, 40, "My data  ");
  store.blobs.push_back(blob);
  auto compression_of = [&](TextRef r) { return resolve_row_info({0, 0, 0, r, {}}, store).value().compression; };
  // Surrounding blanks are trimmed first, then the whole text must match, case included. The extra
  // X and the lower-case spelling below therefore both give None instead of an error.
  EXPECT_EQ(compression_of({0, 0, 10}), SasCompression::Binary);
  EXPECT_EQ(compression_of({0, 10, 9}), SasCompression::None);
  EXPECT_EQ(compression_of({0, 20, 8}), SasCompression::None);
  EXPECT_EQ(compression_of({0, 30, 8}), SasCompression::Row);
  EXPECT_EQ(compression_of({}), SasCompression::None);
  EXPECT_EQ(resolve_row_info({0, 0, 0, {}, {0, 40, 9}}, store).value().file_label, "My data");
  // Five blanks trim to nothing, which gives an absent label and not an empty string.
  EXPECT_EQ(resolve_row_info({0, 0, 0, {}, {0, 50, 5}}, store).value().file_label, std::nullopt);
}

TEST(Subheaders, FormatClassification) {
  using K = SasColumnKind;
  struct Case {
    std::string_view format;
    std::optional<K> kind;
  };
  // Several entries guard against matching too loosely: DTDATE9. contains DATE but is a date-time,
  // and E8601DT, E8601TM and E8601DA differ only after a shared stem that itself has digits. Case,
  // a leading dot and the trailing width don't matter. Text with no name left, such as " . ", has
  // no kind.
  const Case cases[] = {
      {"DATETIME20.", K::DateTime}, {"DTDATE9.", K::DateTime},  {"E8601DT19.", K::DateTime}, {"TIME8.", K::Time},
      {"HHMM5.", K::Time},          {"NLDATM", K::Time},        {"E8601TM", K::Time},        {"MMDDYY10.", K::Date},
      {"yymmdd10", K::Date},        {".E8601DA.", K::Date},     {"MONYY7.", K::Date},        {"WEEKDATE.", K::Date},
      {"MINGUO", K::Date},          {"JULDA", K::Date},         {"BEST12.", std::nullopt},   {"", std::nullopt},
      {" . ", std::nullopt},        {"DOWNAME.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sas_format(c.format), c.kind) << c.format;
}

TEST(Subheaders, CharacterColumnsKeepTheirKind) {
  SasMetadataBuilder b;
  b.text_store.blobs.push_back(Bytes{'x', 'x', 'D', 'A', 'T', 'E', '9', '.'});
  auto& num = b.column(0);
  // Bytes 2 to 7 of the blob are "DATE9.". Both this column and the character column refer to
  // them, so the stored type alone makes their results differ.
  num.format_ref = {0, 2, 6};
  auto& chr = b.column(1);
  chr.kind = SasColumnKind::Character;
  chr.format_ref = {0, 2, 6};
  // Blob 9 doesn't exist. Classification ignores the failed lookup and leaves the column a Number,
  // so a bad format reference can't stop the file from being read.
  b.column(2).format_ref = {9, 0, 3};  // unresolvable: no format
  classify_column_kinds(b);
  EXPECT_EQ(b.column_infos[0].kind, SasColumnKind::Date);
  EXPECT_EQ(b.column_infos[1].kind, SasColumnKind::Character);
  EXPECT_EQ(b.column_infos[2].kind, SasColumnKind::Number);
}

TEST(Subheaders, BuildColumns) {
  TextStore store;
  store.blobs.push_back(Bytes{'P', 'N', 'R', ' ', 'F', '8'});
  std::vector<SasColumnInfo> infos(2);
  // The three references are name, label and format, in that order: bytes 0 to 3 give "PNR " and
  // bytes 4 to 5 give "F8". The width 8 is the separate numeric field, not parsed from the format
  // text.
  infos[0] = {0, 0, 10, SasColumnKind::Character, {0, 0, 4}, {}, {0, 4, 2}, 8, 0};
  infos[1] = {1, 10, 8, SasColumnKind::Number, {}, {0, 0, 3}, {}, 5, 1};
  auto cols = build_sas_columns(2, infos, store).value();
  EXPECT_EQ(cols[0].name, "PNR ");  // untrimmed
  EXPECT_EQ(cols[0].format, "F8");
  EXPECT_EQ(cols[0].format_width, 8);
  EXPECT_TRUE(cols[0].is_character);
  EXPECT_EQ(cols[1].name, "");
  EXPECT_EQ(cols[1].label, "PNR");
  EXPECT_EQ(cols[1].format, std::nullopt);
  EXPECT_EQ(cols[1].format_width, std::nullopt);  // only with a format
  EXPECT_TRUE(cols[1].is_numeric);
  // The requested count decides how many columns are built. With 3 asked for and infos for 0 and 1
  // only, index 2 is an error and not a default column.
  EXPECT_EQ(build_sas_columns(3, infos, store).error().to_string(),
            "invalid SAS metadata: missing column info for index 2");
}
