// Migration and death registers in SAS7BDAT files written by ReadStat.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/vital_readers.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::sas_days;
using ingest_test::ymd;
using std::nullopt;
using std::string;

TEST(VitalReaders, DodWithOnlyAnIdentifierAndBlankOrMissingIdentifiers) {
  auto dir = ingest_test::scratch("vital_dod");
  auto path = dir / "dod.sas7bdat";
  // Five rows cover the ways an identifier can be absent: missing, empty and all blanks. Only "1"
  // and "  7" should come through.
  ASSERT_TRUE(ingest_test::write_sas(path, {{"PNRX", true, 12}},
                                     {{string("1")}, {Missing{}}, {string("")}, {string("   ")}, {string("  7")}}));
  ingest_test::patch_bytes(path, "PNRX", "pnr ");
  auto got = cbi::read_dod_sas(path, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // Fields whose columns do not exist in the file are empty optionals, and only the identifier
  // column is needed to read a DOD file.
  EXPECT_EQ((*got)[0], (cbi::DodRecord{"1", nullopt, nullopt, nullopt, nullopt}));
  EXPECT_EQ((*got)[1].person_id, "  7");  // leading blanks stay

  // With a person set an identifier matches only exactly as stored.
  cbi::PersonIdSet trimmed{"7", "1"};
  // The set holds "7" but the file stores "  7", so that row drops out and only "1" remains.
  auto filtered = cbi::read_dod_sas(path, &trimmed);
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->size(), 1u);
  EXPECT_EQ((*filtered)[0].person_id, "1");
  // An empty set selects nobody, while the null pointer used above means no filter.
  cbi::PersonIdSet empty;
  auto none = cbi::read_dod_sas(path, &empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(VitalReaders, DodFieldsAndTheFirstOfEqualNames) {
  auto dir = ingest_test::scratch("vital_dod_fields");
  auto path = dir / "dod.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(path,
                                     {{"PNR", true, 10},
                                      {"DODDATO", false, 8, "DATE9"},
                                      {"ALDER_HAEND"},
                                      {"CPRTJEK", true, 2},
                                      {"cprtype", true, 2},
                                      {"CPRTYPX", true, 2}},
                                     {{string("1"), sas_days(2020, 2, 29), 12.9, string(" "), string("a"), string("b")},
                                      {string("2"), Missing{}, Missing{}, Missing{}, Missing{}, Missing{}}}));
  // Both names have seven letters, so the file keeps its layout. It now holds cprtype and CPRTYPE,
  // which are equal once normalised.
  ingest_test::patch_bytes(path, "CPRTYPX", "CPRTYPE");
  auto got = cbi::read_dod_sas(path, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // A blank text cell gives empty text (present), the first of 'cprtype' and 'CPRTYPE' is read.
  EXPECT_EQ((*got)[0], (cbi::DodRecord{"1", ymd(2020, 2, 29), 12, string(""), string("a")}));
  // Text cells are never missing in SAS7BDAT files: a missing text is stored blank.
  EXPECT_EQ((*got)[1], (cbi::DodRecord{"2", nullopt, nullopt, string(""), string("")}));
}

TEST(VitalReaders, VndsAndDodsaars) {
  auto dir = ingest_test::scratch("vital_vnds");
  auto vnds = dir / "vnds.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(
      vnds, {{"PNR", true, 10}, {"INDUD_KODE", true, 1}, {"HAEND_DATO"}, {"INDUD_LAND", true, 8}},
      {{string("1"), string("I"), sas_days(2001, 5, 6), string("5,9")},
       {string("2"), string("U"), Missing{}, string("DK")}}));
  auto got = cbi::read_vnds_sas(vnds, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // The country column is text but is read as a number: "5,9" is taken with a decimal comma and
  // truncated to 5.
  EXPECT_EQ((*got)[0], (cbi::VndsRecord{"1", ymd(2001, 5, 6), string("I"), 5, nullopt, nullopt}));
  // "DK" is no number, so the country is empty, yet the row is kept; a missing date does not drop
  // it either.
  EXPECT_EQ((*got)[1], (cbi::VndsRecord{"2", nullopt, string("U"), nullopt, nullopt, nullopt}));

  auto dodsaars = dir / "dodsaars.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(
      dodsaars, {{"C_DOD1", true, 5}, {"PNR", true, 10}, {"D_DODSDTO", true, 10}, {"C_DODSMAADE", true, 2}},
      {{string("I21"), string("9"), string("2019-03-05"), string("1")}}));
  auto causes = cbi::read_dodsaars_sas(dodsaars, nullptr);
  ASSERT_TRUE(causes) << causes.error().to_string();
  ASSERT_EQ(causes->size(), 1u);
  // The date is stored as text here and still becomes a calendar date. The identifier is the
  // second column of the file, so columns are found by name and not by place.
  const cbi::DodsaarsRecord want{"9",     ymd(2019, 3, 5), string("I21"), nullopt, nullopt,
                                 nullopt, string("1"),     nullopt,       nullopt};
  EXPECT_EQ((*causes)[0], want);
}

TEST(VitalReaders, DodsaasgOtherCausesKeepColumnOrderWithoutGaps) {
  auto dir = ingest_test::scratch("vital_dodsaasg");
  auto path = dir / "dodsaasg.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(path,
                                     {{"PNR", true, 10},
                                      {"C_DOD_23", true, 5},
                                      {"C_DOD_21", true, 5},
                                      {"C_DOD_1A", true, 5},
                                      {"D_STATDATO", false, 8, "DATE9"}},
                                     {{string("1"), string("B"), string("A"), string("X"), sas_days(2018, 1, 2)},
                                      {string("2"), Missing{}, string(" "), Missing{}, Missing{}}}));
  auto got = cbi::read_dodsaasg_sas(path, nullptr);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 2u);
  // The file stores C_DOD_23 before C_DOD_21, but the result follows the numbering, so "A" comes
  // before "B". The absent C_DOD_22 adds no entry between them.
  EXPECT_EQ((*got)[0].other_causes, (std::vector<string>{"A", "B"}));
  EXPECT_EQ((*got)[0].chain_1a, "X");
  EXPECT_EQ((*got)[0].status_date, ymd(2018, 1, 2));
  // Both columns exist, so the row gets two entries even though neither holds a cause; an entry is
  // left out for an absent column, not for a blank cell.
  EXPECT_EQ((*got)[1].other_causes, (std::vector<string>{"", ""}));  // blank cells are empty entries
  EXPECT_EQ((*got)[1].chain_1a, "");
  EXPECT_EQ((*got)[1].status_date, nullopt);
}

TEST(VitalReaders, Failures) {
  auto dir = ingest_test::scratch("vital_failures");
  auto missing = dir / "nothing.sas7bdat";
  auto opened = cbi::read_dod_sas(missing, nullptr);
  ASSERT_FALSE(opened);
  // A failure to open is reported with the file's path, so the message alone shows which register
  // file is concerned.
  EXPECT_EQ(opened.error().kind(), cbi::RegisterErrorKind::SasAt);
  EXPECT_TRUE(opened.error().to_string().starts_with("sas7bdat error at " + missing.string() + ": "))
      << opened.error().to_string();

  // CPR does not stand in for PNR in these four readers. Each names its own register in the
  // message, so the same file gives four different texts.
  auto no_pnr = dir / "nopnr.sas7bdat";
  ASSERT_TRUE(ingest_test::write_sas(no_pnr, {{"CPR", true, 10}}, {{string("1")}}));
  auto e1 = cbi::read_dod_sas(no_pnr, nullptr);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().to_string(), "missing required DOD column: PNR");
  EXPECT_EQ(cbi::read_vnds_sas(no_pnr, nullptr).error().to_string(), "missing required VNDS column: PNR");
  EXPECT_EQ(cbi::read_dodsaars_sas(no_pnr, nullptr).error().to_string(), "missing required DODSAARS column: PNR");
  EXPECT_EQ(cbi::read_dodsaasg_sas(no_pnr, nullptr).error().to_string(), "missing required DODSAASG column: PNR");

  // A file cut short in its last data page: the rows before the damage are not returned.
  auto cut = dir / "cut.sas7bdat";
  std::vector<ingest_test::SasRow> rows;
  // At 24 bytes a row this makes about 480,000 bytes of row data, so cutting 100 bytes off the end
  // leaves the header whole and many readable rows before the damage.
  for (int i = 0; i < 20000; ++i) rows.push_back({string("person") + std::to_string(i), double(i)});
  ASSERT_TRUE(ingest_test::write_sas(cut, {{"PNR", true, 16}, {"ALDER_HAEND"}}, rows));
  ingest_test::truncate_file(cut, std::filesystem::file_size(cut) - 100);
  auto damaged = cbi::read_dod_sas(cut, nullptr);
  ASSERT_FALSE(damaged);
  // The kind is Sas and not SasAt as for the absent file: the file opened, and the failure came
  // while its rows were being read. The caller gets an error instead of a shortened list.
  EXPECT_EQ(damaged.error().kind(), cbi::RegisterErrorKind::Sas) << damaged.error().to_string();
}

TEST(VitalReaders, MigrationCodes) {
  const std::vector<string> in{"I"}, out{"U"}, both{"I", "U"};
  using cbi::MigrationClass;
  // Letter case is ignored, but blanks are not trimmed, so " I" below is Other. An unknown or
  // absent code is also Other and not an error.
  EXPECT_EQ(cbi::classify_migration_code("i", in, out), MigrationClass::Immigration);
  EXPECT_EQ(cbi::classify_migration_code("u", in, out), MigrationClass::Emigration);
  EXPECT_EQ(cbi::classify_migration_code(" I", in, out), MigrationClass::Other);
  EXPECT_EQ(cbi::classify_migration_code("X", in, out), MigrationClass::Other);
  EXPECT_EQ(cbi::classify_migration_code(nullopt, in, out), MigrationClass::Other);
  EXPECT_EQ(cbi::classify_migration_code("U", both, out), MigrationClass::Immigration);  // first list wins
}
