// Column-name normalisation, candidate search, file-form tests, file-name years and scope.
#include <gtest/gtest.h>

#include "cohort_builder_ingest/register_columns.hpp"

namespace cbi = cohort_builder_ingest;
using std::nullopt;

namespace {

// Positions in the vector play the part of column indices, so a test can state a file's column
// order as a plain list. The rule settles which position a repeated name keeps once the names have
// been normalised.
cbi::ColumnNameMap map_of(const std::vector<std::string>& names, cbi::DuplicateNames rule) {
  return cbi::build_name_map(
      names, [](const std::string& n) { return std::string_view(n); }, rule);
}

}  // namespace

TEST(RegisterColumns, NormalisedNames) {
  EXPECT_EQ(cbi::to_ascii_uppercase_string(" pnr "), "PNR");
  // The no-break space takes two bytes in UTF-8, so trimming has to recognise it as a character;
  // stripping only ASCII blanks and tabs would leave it on the name.
  EXPECT_EQ(cbi::to_ascii_uppercase_string("\tPnr\u00a0"), "PNR");
  EXPECT_EQ(cbi::to_ascii_uppercase_string("f\u00f8dt"), "F\u00f8DT");  // non-ASCII letters unchanged
}

TEST(RegisterColumns, FirstCandidateWinsWhateverTheFileOrder) {
  // Normalised, the list reads CPR, PNR, KOM, KOM. Asking for PNR before CPR must give 1, although
  // CPR stands at 0: the order of the candidates decides, not that of the file.
  auto m = map_of({"CPR", "pnr ", "KOM", "kom"}, cbi::DuplicateNames::first_wins);
  EXPECT_EQ(cbi::find_first_candidate(m, {"PNR", "CPR"}), 1u);
  // Candidates are normalised like the stored names, so a padded, mixed-case candidate still
  // matches.
  EXPECT_EQ(cbi::find_first_candidate(m, {" Pnr"}), 1u);
  EXPECT_EQ(cbi::find_first_candidate(m, {"KOM"}), 2u);
  EXPECT_EQ(cbi::find_first_candidate(m, {"X", "Y"}), nullopt);
  // With last_wins the later of two equal names keeps the entry, so the same lookup that gave the
  // first KOM above now gives the second.
  auto covariate = map_of({"KOM", "kom"}, cbi::DuplicateNames::last_wins);
  EXPECT_EQ(cbi::find_first_candidate(covariate, {"KOM"}), 1u);
}

TEST(RegisterColumns, FileFormsByExtension) {
  struct Case {
    std::string path;
    bool parquet;
    bool csv;
  };
  // Only the last extension of the last path component counts, in any letter case. A directory
  // called dir.csv has no effect, a trailing .gz hides the inner extension, and a name that is
  // nothing but ".parquet" has no extension.
  for (const Case& c : std::vector<Case>{{"DATA.PARQUET", true, false},
                                         {"x.Parquet", true, false},
                                         {"dir.csv/data.parquet", true, false},
                                         {"data.parquet.gz", false, false},
                                         {".parquet", false, false},
                                         {"x.parq", false, false},
                                         {"parquet", false, false},
                                         {"bef2019.CSV", false, true},
                                         {"bef2019.csv.gz", false, false},
                                         {"bef2019.txt", false, false},
                                         {"bef2019", false, false},
                                         {"a.csvx", false, false}}) {
    EXPECT_EQ(cbi::path_has_parquet_extension(c.path), c.parquet) << c.path;
    EXPECT_EQ(cbi::path_has_csv_extension(c.path), c.csv) << c.path;
  }
}

TEST(RegisterColumns, YearFromFileName) {
  struct Case {
    std::string path;
    std::optional<std::int32_t> year;
  };
  // The first run of four digits that forms an acceptable year wins, and the runs may overlap:
  // "x12019" passes over 1201 and takes 2019, while "202009" gives 2020 and not the later 2009.
  // 1899 and 2101 are out of range. Directories and the final extension are not searched, so
  // "2019/bef.sas7bdat" and "data.2019" give nothing.
  for (const Case& c : std::vector<Case>{{"akm2019.sas7bdat", 2019},
                                         {"/data/akm_20191231.sas7bdat", 2019},  // not 1912
                                         {"uddf202009.sas7bdat", 2020},
                                         {"mfr_2019_v2100.sas7bdat", 2019},
                                         {"x2101_2000", 2000},
                                         {"bef1899.sas7bdat", nullopt},
                                         {"x12019.csv", 2019},
                                         {"bef.sas7bdat", nullopt},
                                         {"2019/bef.sas7bdat", nullopt},
                                         {"bef2019.tar.gz", 2019},
                                         {"data.2019", nullopt},
                                         {"dir/", nullopt}}) {
    EXPECT_EQ(cbi::year_from_file_name(c.path), c.year) << c.path;
  }
}

// A null set means no filter on persons, whereas an empty set lets nobody through; callers must
// keep the two apart. A blank identifier is out of scope even without any filter.
TEST(RegisterColumns, PersonAndYearScope) {
  cbi::PersonIdSet persons{"123", "456"};
  cbi::PersonIdSet empty;
  EXPECT_FALSE(cbi::row_in_person_and_year_scope("  ", 2000, nullptr, nullopt, nullopt));
  EXPECT_TRUE(cbi::row_in_person_and_year_scope("9", 2000, nullptr, nullopt, nullopt));
  EXPECT_FALSE(cbi::row_in_person_and_year_scope("123", 2000, &empty, nullopt, nullopt));
  // The identifier is looked up as it stands, so a leading blank is enough to miss "123" in the
  // set.
  EXPECT_FALSE(cbi::row_in_person_and_year_scope(" 123", 2000, &persons, nullopt, nullopt));
  // Both year limits are inclusive: 2010 and 2012 are in scope, 2009 and 2013 are not.
  EXPECT_TRUE(cbi::row_in_person_and_year_scope("123", 2010, &persons, 2010, 2012));
  EXPECT_TRUE(cbi::row_in_person_and_year_scope("123", 2012, &persons, 2010, 2012));
  EXPECT_FALSE(cbi::row_in_person_and_year_scope("123", 2009, &persons, 2010, 2012));
  EXPECT_FALSE(cbi::row_in_person_and_year_scope("123", 2013, &persons, 2010, 2012));
}
