// Population person files, relation tables, reference counts and the two population tables.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/population_io.hpp"
#include "fixtures.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using cbi::PopulationKind;
using cbi::RelationKind;
using ingest_test::Missing;
using std::nullopt;
using std::string;

namespace {

// Turns a result into comparable text: the error's own message, or a marker when the call
// succeeded. An unexpected success then shows up as a plain text mismatch instead of a read of an
// absent error.
template <class T>
string error_of(const T& got) {
  return got ? string("<no error>") : got.error().to_string();
}

// Copies the set out and sorts it bytewise, so the comparisons do not depend on the set's
// iteration order. Numbers sort as text here: "120" comes before "7.5".
std::vector<string> sorted(const cbi::PersonIdSet& s) {
  std::vector<string> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(PopulationPersons, CountsAndIdentifiersInBothForms) {
  auto dir = ingest_test::scratch("population_persons");
  // The PNR column holds a decoy "x", so picking the wrong column would show at once. The
  // lower-case "cpr" must still match the required CPR. A cell of blanks and an absent cell both
  // count as missing.
  ASSERT_TRUE(ingest_test::write_sas(dir / "pop1.sas7bdat", {{"PNR", true, 4}, {"cpr", true, 4}},
                                     {{string("x"), string("111")},
                                      {string("x"), string("111")},
                                      {string("x"), string("  ")},
                                      {string("x"), string("222")},
                                      {string("x"), Missing{}}}));
  // A numeric person column under the name cpr_nummer is accepted too. Whole numbers must lose
  // their decimals, 120.0 becoming "120", while 7.5 stays "7.5".
  ASSERT_TRUE(ingest_test::write_sas(dir / "numeric.sas7bdat", {{"cpr_nummer"}}, {{120.0}, {Missing{}}, {7.5}}));
  // The same five rows as the SAS file. The upper-case extension checks that the choice of reader
  // ignores case.
  ingest_test::write_parquet(
      {{dir / "pop1.PARQUET",
        "SELECT * FROM (VALUES ('x', '111'), ('x', '111'), ('x', '  '), ('x', '222'), ('x', NULL)) t(PNR, CPR)"}});
  // Both formats must agree: 5 rows, less 2 missing and 1 repeat of "111", leave the 2 persons
  // "111" and "222". total_rows still includes the missing and repeated rows.
  for (const string name : {"pop1.sas7bdat", "pop1.PARQUET"}) {
    auto got = cbi::read_population_persons(dir / name, PopulationKind::Population3);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(got->population, PopulationKind::Population3);
    EXPECT_EQ(got->total_rows, 5u) << name;
    EXPECT_EQ(got->missing_rows, 2u) << name;
    EXPECT_EQ(sorted(got->persons), (std::vector<string>{"111", "222"})) << name;
  }
  auto numeric = cbi::read_population_persons(dir / "numeric.sas7bdat", PopulationKind::Population1);
  ASSERT_TRUE(numeric) << error_of(numeric);
  EXPECT_EQ(sorted(numeric->persons), (std::vector<string>{"120", "7.5"}));
  EXPECT_EQ(numeric->missing_rows, 1u);

  // ID does not serve as a person column, and the message gives the canonical name CPR rather than
  // the accepted variants.
  ASSERT_TRUE(ingest_test::write_sas(dir / "none.sas7bdat", {{"ID", true, 4}}, {{string("1")}}));
  EXPECT_EQ(error_of(cbi::read_population_persons(dir / "none.sas7bdat", PopulationKind::Population1)),
            "missing required column: CPR");
  // The bytes are valid Parquet, but the extension alone selects the reader: ".parq" goes to the
  // SAS reader, which rejects the content and names the path.
  std::filesystem::copy_file(dir / "pop1.PARQUET", dir / "pop1.parq");
  auto parq = cbi::read_population_persons(dir / "pop1.parq", PopulationKind::Population1);
  EXPECT_TRUE(error_of(parq).starts_with("sas7bdat error at " + (dir / "pop1.parq").string() + ": ")) << error_of(parq);
  EXPECT_TRUE(error_of(cbi::read_population_persons(dir / "none.parquet", PopulationKind::Population1))
                  .starts_with("io error: "));
}

TEST(RelationTables, KinshipCodesAndRegisterCodes) {
  auto dir = ingest_test::scratch("relations");
  // Covers each outcome of the kinship code: 1, 2 and 3 are mother, father and sibling, while 0, 7
  // and an absent code keep the row as Unknown. Only the last row, whose relative is blank,
  // disappears.
  ASSERT_TRUE(ingest_test::write_sas(dir / "pop2.sas7bdat",
                                     {{"CPR_POP1", true, 4}, {"CPR_POP2", true, 4}, {"SLAEGT_TYPE"}, {"register"}},
                                     {{string("a"), string("m"), 1.0, 5.0},
                                      {string("a"), string("f"), 2.0, Missing{}},
                                      {string("a"), string("s"), 3.0, 5.0},
                                      {string("a"), string("x"), 0.0, 5.0},
                                      {string("a"), string("y"), 7.0, 5.0},
                                      {string("a"), string("z"), Missing{}, 5.0},
                                      {string("a"), string(" "), 1.0, 5.0}}));
  // Here the codes are text, so " 2 " must be trimmed before it reads as 2, and "zero" falls to
  // Unknown instead of failing the file. pop2 leaves out the register column on purpose; pop4 has
  // one with an empty value.
  ingest_test::write_parquet({
      {dir / "pop2.parquet",
       "SELECT * FROM (VALUES ('a', 'm', '1'), ('a', 'f', ' 2 '), ('a', 's', '3'), ('a', 'x', 'zero'), ('a', 'y', "
       "'7'), "
       "('a', 'z', NULL), ('a', '  ', '1')) t(CPR_POP1, CPR_POP2, SLAEGT_TYPE)"},
      {dir / "pop4.parquet", "SELECT * FROM (VALUES ('p', 'q', 9), ('r', 's', NULL)) t(CPR_POP3, CPR_POP4, REGISTER)"},
  });
  // Expected kinds in file order, since the reader must keep the order of the rows it retains.
  const std::vector<RelationKind> kinds{RelationKind::Mother,  RelationKind::Father,  RelationKind::Sibling,
                                        RelationKind::Unknown, RelationKind::Unknown, RelationKind::Unknown};
  for (const string name : {"pop2.sas7bdat", "pop2.parquet"}) {
    auto got = cbi::read_relation_tables(dir / name, PopulationKind::Population2);
    ASSERT_TRUE(got) << error_of(got);
    ASSERT_EQ(got->size(), 6u) << name;  // the blank relative is dropped
    for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ((*got)[i].relation, kinds[i]) << name << " " << i;
    // The register column is optional for this population. An empty SAS cell, as in the second
    // row, gives an absent code and not 0.
    if (name.ends_with("sas7bdat")) {
      EXPECT_EQ((*got)[0].register_code, 5);
      EXPECT_EQ((*got)[1].register_code, nullopt);
    } else {
      EXPECT_EQ((*got)[0].register_code, nullopt);  // no register column
    }
  }
  // Partners: every row is a partnership; an empty code is 0 in SAS7BDAT files and absent in Parquet.
  ASSERT_TRUE(ingest_test::write_sas(dir / "pop4.sas7bdat",
                                     {{"CPR_POP3", true, 4}, {"CPR_POP4", true, 4}, {"REGISTER"}},
                                     {{string("p"), string("q"), 9.0}, {string("r"), string("s"), Missing{}}}));
  // Unlike Population2 above, an empty register cell in a Population4 SAS file comes back as 0, so
  // the two kinds cannot share one expectation for empty codes.
  auto sas4 = cbi::read_relation_tables(dir / "pop4.sas7bdat", PopulationKind::Population4);
  ASSERT_TRUE(sas4) << error_of(sas4);
  EXPECT_EQ(*sas4, (std::vector<cbi::RelationRecord>{{"p", "q", RelationKind::Partner, 9},
                                                     {"r", "s", RelationKind::Partner, 0}}));
  auto parquet4 = cbi::read_relation_tables(dir / "pop4.parquet", PopulationKind::Population4);
  ASSERT_TRUE(parquet4) << error_of(parquet4);
  EXPECT_EQ(*parquet4, (std::vector<cbi::RelationRecord>{{"p", "q", RelationKind::Partner, 9},
                                                         {"r", "s", RelationKind::Partner, nullopt}}));

  // The population kind decides which column names are required. A file read under the wrong kind
  // fails on the first required name it lacks, not with an empty result.
  EXPECT_EQ(error_of(cbi::read_relation_tables(dir / "pop4.sas7bdat", PopulationKind::Population2)),
            "missing required column: CPR_POP1");
  EXPECT_EQ(error_of(cbi::read_relation_tables(dir / "pop2.parquet", PopulationKind::Population4)),
            "missing required column: CPR_POP3");
  // The table has no rows, yet the read still fails: the required columns are checked against the
  // file's column list, independent of any data.
  ASSERT_TRUE(ingest_test::write_sas(dir / "no_code.sas7bdat", {{"CPR_POP1", true, 4}, {"CPR_POP2", true, 4}}, {}));
  EXPECT_EQ(error_of(cbi::read_relation_tables(dir / "no_code.sas7bdat", PopulationKind::Population2)),
            "missing required column: SLAEGT_TYPE");
}

TEST(PopulationStatRows, ReferenceCounts) {
  auto dir = ingest_test::scratch("population_stats");
  auto path = dir / "counts.csv";
  // Counts may be written in hexadecimal: 0x10 reads as 16. Without a source column, each row's
  // source is absent.
  ingest_test::write_text(path, "year,population,count\n2019,total,5800000\n2020,children,0x10\n");
  auto got = cbi::read_population_stat_rows(path);
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ(*got,
            (std::vector<cbi::PopulationStatRow>{{2019, "total", 5800000, nullopt}, {2020, "children", 16, nullopt}}));
  // Columns are found by header name, so their order is free. A blank source cell reads as absent,
  // not as an empty text.
  ingest_test::write_text(path, "source,count,population,year\nDST,1,all,2019\n,2,all,2020\n");
  got = cbi::read_population_stat_rows(path);
  ASSERT_TRUE(got) << error_of(got);
  EXPECT_EQ((*got)[0].source, "DST");
  EXPECT_EQ((*got)[1].source, nullopt);
  // Every failure names the file, whatever the reader found wrong with it.
  const string failed = "failed to read " + path.string() + ": ";
  // In order: a negative count, no count column, a repeated count column, a blank year, and a byte
  // that is not valid UTF-8. The same path is rewritten for each, so one expected prefix serves
  // them all.
  for (const string bad : {"year,population,count\n2019,total,-5\n", "year,population\n2019,total\n",
                           "year,population,count,count\n2019,a,1,2\n", "year,population,count\n,total,1\n",
                           "year,population,count\n2019,t\xf8tal,1\n"}) {
    ingest_test::write_text(path, bad);
    auto r = cbi::read_population_stat_rows(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, platform::files::IoErrorKind::other);
    EXPECT_TRUE(r.error().message.starts_with(failed + "CSV ")) << r.error().message;
  }
  // Pins the positions in the message. The header line takes 22 bytes with its newline, so the
  // data row starts at byte 22; records and fields count from 0, which makes population field 1,
  // and the bad byte is at index 1 of its cell.
  ingest_test::write_text(path, "year,population,count\n2019,t\xf8tal,1\n");
  EXPECT_EQ(cbi::read_population_stat_rows(path).error().message,
            failed +
                "CSV parse error: record 1 (line 2, field: 1, byte: 22): invalid utf-8: invalid UTF-8 in field 1 near "
                "byte index 1");
  // None of the required columns is present, but with no data rows the read succeeds and is empty.
  // Column faults surface only once there is a row to convert.
  ingest_test::write_text(path, "anything,at,all\n");
  got = cbi::read_population_stat_rows(path);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  const auto missing = cbi::read_population_stat_rows(dir / "none.csv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to read " + (dir / "none.csv").string() + ": "))
      << missing.error().message;
}

TEST(PopulationTables, WrittenAtTheirPlaces) {
  auto dir = ingest_test::scratch("population_tables");
  // An absent value must be written as an empty cell, while -1 is a real register code and must
  // appear as such.
  const std::vector<cbi::PopulationQcRow> qc{
      {"Population1", 5, 2, 2, 3, nullopt, nullopt, nullopt, nullopt},
      {"relationstabel_pop2", 7, 4, nullopt, nullopt, string("Mother"), 2, nullopt, nullopt},
      {"relationstabel_pop2", 7, 4, nullopt, nullopt, nullopt, nullopt, -1, 3},
  };
  // The test creates neither "out" nor "diagnostics", so the writer has to make its folders and
  // return the full path it wrote.
  auto qc_path = cbi::write_population_qc_csv(dir / "out", qc);
  ASSERT_TRUE(qc_path) << qc_path.error().to_string();
  EXPECT_EQ(*qc_path, dir / "out" / "diagnostics" / "population_qc.csv");
  EXPECT_EQ(
      ingest_test::read_text(*qc_path),
      "source,total_rows,unique_persons,missing_persons,duplicate_persons,relation_type,relation_rows,register_code,"
      "register_rows\n"
      "Population1,5,2,2,3,,,,\n"
      "relationstabel_pop2,7,4,,,Mother,2,,\n"
      "relationstabel_pop2,7,4,,,,,-1,3\n");

  // The id "a,1" contains the separator and so forces quoting in the CSV. Lookups match ids
  // exactly: the entry for "B" must not give "b" a father.
  const std::vector<string> ids{"a,1", "b"};
  cbi::RelationLookups lookups;
  lookups.mother_id["a,1"] = "m";
  lookups.sibling_group_id["a,1"] = "sibgrp_3";
  lookups.sibling_count["a,1"] = 2;
  lookups.relation_rows["b"] = 1;
  lookups.father_id["B"] = "not b";
  // Yields one row per id in the order given. Texts without an entry end up as empty cells, counts
  // without one as 0.
  const auto rows = cbi::population_collect_step(ids, lookups);
  auto index_path = cbi::write_relations_index_csv(dir / "out", rows);
  ASSERT_TRUE(index_path);
  EXPECT_EQ(*index_path, dir / "out" / "core" / "relations_index.csv");
  EXPECT_EQ(ingest_test::read_text(*index_path),
            "person_id,mother_id,father_id,sibling_group_id,sibling_count,relation_rows\n"
            "\"a,1\",m,,sibgrp_3,2,0\n"
            "b,,,,0,1\n");

  // With no rows the file still exists but is wholly empty, without even the header line.
  auto empty = cbi::write_relations_index_csv(dir / "empty", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(ingest_test::read_text(*empty), "");

  // A file where the output folder should be: the system's failure.
  ingest_test::write_text(dir / "blocked", "x");
  EXPECT_FALSE(cbi::write_population_qc_csv(dir / "blocked", qc));
}
