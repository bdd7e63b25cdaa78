// Column access over SAS7BDAT files written by ReadStat, and projected reads of corpus files.
#include <gtest/gtest.h>

#include <cmath>

#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "fixtures.hpp"
#include "platform/csv/csv.hpp"
#include "platform/text/number_text.hpp"
#include "test_support.hpp"

namespace cbi = cohort_builder_ingest;
using ingest_test::Missing;
using ingest_test::SasCol;
using std::nullopt;
using std::string;

namespace {

std::string what(const sas7bdat::SasError& e) { return e.to_string(); }

// Columns CPR, pnr (stored as 'pnr '), KOM, kom, YEAR; two rows.
std::filesystem::path frame_file(const std::filesystem::path& dir) {
  auto path = dir / "frame.sas7bdat";
  // This helper returns a value, and the ASSERT macros work only in functions returning void, so a
  // failed write is recorded here and the test runs on.
  EXPECT_TRUE(ingest_test::write_sas(
      path, {{"CPR", true, 10}, {"PNRX", true, 10}, {"KOM", true, 4}, {"kom", true, 4}, {"YEAR"}},
      {{string("c1"), string("p1"), string("K1"), string("k1"), 2019.0},
       {string("c2"), string(" p2"), string("K2"), string("k2"), Missing{}}}));
  // Old and new name are both four bytes long, so nothing else in the file moves. The result is a
  // stored column name with a trailing blank, which the lookups below must cope with.
  ingest_test::patch_bytes(path, "PNRX", "pnr ");
  return path;
}

}  // namespace

TEST(SasFrame, CandidatesFindNormalisedNamesInListOrder) {
  auto dir = ingest_test::scratch("sas_frame_candidates");
  auto reader = cbi::open_sas_reader(frame_file(dir));
  ASSERT_TRUE(reader) << what(reader.error());
  // The reader keeps the trailing blank, so any match on PNR below comes from normalising the name
  // in the map and not from the reader.
  EXPECT_EQ(reader->columns()[1].name, "pnr ");
  const auto map = cbi::build_column_name_map(*reader);
  const auto covariate = cbi::build_covariate_column_map(*reader);
  const std::string_view pnr_then_cpr[] = {"PNR", "CPR"};
  const std::string_view padded[] = {" Pnr"};
  const std::string_view kom[] = {"KOM"};
  EXPECT_EQ(cbi::find_first_column_index(map, pnr_then_cpr), 1u);  // PNR wins although CPR comes first
  EXPECT_EQ(cbi::find_first_column_index(map, padded), 1u);
  EXPECT_EQ(cbi::find_first_column_index(map, kom), 2u);
  // For the same two columns, KOM and kom, the covariate map gives the last one, 3, where the
  // ordinary map gives the first, 2.
  EXPECT_EQ(cbi::find_first_covariate_column(covariate, kom), 3u);

  const std::string_view wanted[] = {"year", "CPR"};
  // The positions come back in the order of the request, not of the file: YEAR is column 4 and CPR
  // column 0.
  EXPECT_EQ(cbi::resolve_required_columns(*reader, wanted), (std::vector<std::size_t>{4, 0}));
  const std::string_view some_missing[] = {"year", "foo", "CPR", "bar"};
  // One unknown name makes the whole result empty, with no partial list. find_missing_columns then
  // tells which names were absent, in the order asked for.
  EXPECT_EQ(cbi::resolve_required_columns(*reader, some_missing), nullopt);
  EXPECT_EQ(cbi::find_missing_columns(*reader, some_missing), (std::vector<string>{"foo", "bar"}));
  const std::size_t indices[] = {1, 4};
  EXPECT_EQ(cbi::collect_column_names(reader->columns(), indices), (std::vector<string>{"pnr ", "YEAR"}));
  // The file has five columns, 0 to 4, so 5 is the first position past the end; it voids the whole
  // list, including the valid 1.
  const std::size_t beyond[] = {1, 5};
  EXPECT_EQ(cbi::collect_column_names(reader->columns(), beyond), nullopt);
}

TEST(SasFrame, ProjectionErrors) {
  auto dir = ingest_test::scratch("sas_frame_projection");
  auto reader = cbi::open_sas_reader(frame_file(dir));
  ASSERT_TRUE(reader);
  struct Case {
    std::vector<string> names;
    string error;
  };
  // A list of empty names counts as no projection at all. Names are matched with their case here,
  // unlike in the column maps, so "cpr" is not found. Trailing blanks are ignored, so "CPR" and
  // "CPR " both lead to column 0, and the error names the second spelling.
  for (const Case& c : std::vector<Case>{
           {{"", ""}, "invalid SAS metadata: column projection not specified"},
           {{}, "invalid SAS metadata: column projection not specified"},
           {{"cpr"}, "invalid SAS metadata: column name 'cpr' not found in metadata"},
           {{"CPR", "CPR "},
            "invalid SAS metadata: column projection resolves duplicate column index 0 for name 'CPR '"},
       }) {
    auto rows = cbi::build_projection(*reader, c.names);
    ASSERT_FALSE(rows);
    EXPECT_EQ(what(rows.error()), c.error);
  }
  // A stored name with a trailing blank is found as stored and without the blank.
  EXPECT_TRUE(cbi::build_projection(*reader, std::vector<string>{"pnr"}));
  EXPECT_TRUE(cbi::project_columns(*reader, std::vector<string>{"pnr "}));
}

TEST(SasFrame, CellsOfProjectedAndFullRows) {
  auto dir = ingest_test::scratch("sas_frame_cells");
  auto reader = cbi::open_sas_reader(frame_file(dir));
  ASSERT_TRUE(reader);
  auto rows = cbi::build_projection(*reader, std::vector<string>{"CPR", "pnr "});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->projected_count(), 2u);
  auto row = rows->next_row();
  // Two layers are checked: the outer one says that reading worked, the inner one that there was a
  // row and not the end of the file.
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE(cbi::projected_column_by_index(**row, 1));
  // Column 3 exists in the file but was left out of the projection, whereas 9 lies beyond the five
  // columns. The two mistakes have different messages, so a caller can tell them apart.
  auto outside = cbi::projected_column_by_index(**row, 3);
  ASSERT_FALSE(outside);
  EXPECT_EQ(what(outside.error()), "invalid SAS metadata: column index 3 not found in row");
  auto beyond = cbi::projected_column_by_index(**row, 9);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(what(beyond.error()), "invalid SAS metadata: column index 9 out of bounds");
  // Lookup by name ignores trailing blanks on either side: "pnr" finds the stored "pnr ", and "CPR
  // " finds "CPR".
  EXPECT_TRUE(cbi::projected_column_by_name(**row, "pnr"));
  EXPECT_TRUE(cbi::projected_column_by_name(**row, "CPR  "));
  auto unprojected = cbi::projected_column_by_name(**row, "KOM");
  ASSERT_FALSE(unprojected);
  EXPECT_EQ(what(unprojected.error()), "invalid SAS metadata: column name 'KOM' not found in row");
  EXPECT_FALSE(cbi::projected_column_by_name(**row, "cpr"));  // case-sensitive

  // A new stream starts again at the first row; over all columns every cell is there.
  auto all = cbi::open_all_column_rows(*reader);
  ASSERT_TRUE(all);
  std::vector<std::optional<std::int32_t>> years;
  std::vector<std::optional<std::int32_t>> years_or;
  std::vector<std::optional<string>> persons;
  // A failed read stops the test, while an empty inner value is the normal end of the rows; mixing
  // up the two would make a damaged file look like a short one.
  while (true) {
    auto next = all->next_row();
    ASSERT_TRUE(next);
    if (!*next) break;
    EXPECT_TRUE(cbi::projected_column_by_index(**next, 3));
    // The leading star unwraps only the success of the read; what is stored is still optional, so
    // the missing year of the second row stays visible as an empty entry.
    years.push_back(*cbi::sas_optional_i32(**next, 4));
    years_or.push_back(*cbi::sas_optional_i32_or(**next, 4, 1999));
    persons.push_back(*cbi::sas_optional_text(**next, 1));
    // Without a column position there is no cell to read: the integer getter then returns its
    // fallback and the text getter returns nothing. This is the one case in which 1999 appears.
    EXPECT_EQ(*cbi::sas_optional_i32_or(**next, nullopt, 1999), 1999);
    EXPECT_EQ(*cbi::sas_optional_text(**next, nullopt), nullopt);
  }
  EXPECT_EQ(years, (std::vector<std::optional<std::int32_t>>{2019, nullopt}));
  EXPECT_EQ(years_or, years);  // the fallback never stands in for an empty cell
  // The second person is stored as " p2", so this getter trims leading blanks.
  EXPECT_EQ(persons, (std::vector<std::optional<string>>{"p1", "p2"}));
  // After the end, every call reports the end.
  auto end = all->next_row();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(SasFrame, CollectedCells) {
  auto dir = ingest_test::scratch("sas_frame_collect");
  auto reader = cbi::open_sas_reader(frame_file(dir));
  ASSERT_TRUE(reader);
  auto rows = cbi::build_projection(*reader, std::vector<string>{"CPR", "YEAR"});
  ASSERT_TRUE(rows);
  auto row = rows->next_row();
  ASSERT_TRUE(row && *row);
  // Positions refer to the file, not to the projection: YEAR is 4 although it is the second
  // projected column. An entry without a position keeps its place in the result as an empty cell,
  // so the output lines up with the request.
  const std::optional<std::size_t> wanted[] = {4, nullopt, 0};
  auto cells = cbi::sas_row_cells_collect(**row, wanted);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), 3u);
  EXPECT_EQ(cbi::sas_value_to_i32((*cells)[0]), 2019);
  EXPECT_FALSE((*cells)[1].has_value());
  EXPECT_EQ(cbi::sas_value_to_string((*cells)[2]), "c1");
  // CPR can be read, but column 2 is not in the projection, and that single failure fails the
  // whole call.
  const std::optional<std::size_t> unprojected[] = {0, 2};
  auto failed = cbi::sas_row_cells_collect(**row, unprojected);
  ASSERT_FALSE(failed);
  EXPECT_EQ(what(failed.error()), "invalid SAS metadata: column index 2 not found in row");
}

TEST(SasFrame, PlannedColumns) {
  auto dir = ingest_test::scratch("sas_frame_plan");
  auto reader = cbi::open_sas_reader(frame_file(dir));
  ASSERT_TRUE(reader);
  const std::string_view id[] = {"PNR"};
  const std::string_view none[] = {"NOPE"};
  const std::string_view year[] = {"year"};
  // Each entry is the candidate list of one field, and the place in this array is the field number
  // that the plan reports.
  const cbi::Candidates fields[] = {id, none, year};
  auto plan = cbi::plan_sas_columns(*reader, fields);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->positions, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(plan->names, (std::vector<string>{"pnr ", "YEAR"}));
  // Field 1 found no column and is left out of the plan, so the three lists stay parallel and this
  // one maps back: plan entry 1 belongs to field 2.
  EXPECT_EQ(plan->fields, (std::vector<std::uint8_t>{0, 2}));
  // The first field is required. An unmatched list is skipped in second place above, but in first
  // place it makes the planning fail.
  const cbi::Candidates without_id[] = {none, year};
  EXPECT_FALSE(cbi::plan_sas_columns(*reader, without_id));
}

// Projected columns of corpus files (32/64-bit, both byte orders, RLE and RDC) against the
// libreadstat reference rows.
TEST(SasFrame, CorpusFilesMatchTheReference) {
  const std::filesystem::path corpus = std::filesystem::path(VARNAK_SHARED_DIR) / "fixtures" / "sas7bdat";
  for (const string stem : {"test14", "test12", "test3", "test9", "test10", "airline", "datetime"}) {
    SCOPED_TRACE(stem);
    auto reader = cbi::open_sas_reader(corpus / (stem + ".sas7bdat"));
    ASSERT_TRUE(reader) << what(reader.error());
    const auto& columns = reader->columns();
    // The last, the first and the second column, in that order.
    const std::vector<std::size_t> wanted{columns.size() - 1, 0, 1};
    std::vector<string> names;
    for (std::size_t i : wanted) names.push_back(columns[i].name);
    auto rows = cbi::build_projection(*reader, names);
    ASSERT_TRUE(rows) << what(rows.error());

    auto source = platform::csv::FileSource::open(corpus / (stem + ".readstat_api.csv"));
    ASSERT_TRUE(source);
    platform::csv::RecordReader csv(*source);
    platform::csv::Record expected;
    // The header record is consumed first, so that the next CSV record belongs to the first data
    // row.
    ASSERT_TRUE(*csv.next(expected));  // header
    std::size_t n = 0;
    while (true) {
      auto row = rows->next_row();
      ASSERT_TRUE(row) << what(row.error());
      auto more = csv.next(expected);
      ASSERT_TRUE(more);
      // Both sources must end at the same row, so a surplus or a lack of rows on either side fails
      // here.
      ASSERT_EQ(row->has_value(), *more) << "row " << n;
      if (!*more) break;
      for (std::size_t i : wanted) {
        // The reference holds the full set of columns, so the same file position i serves both the
        // projected row and the CSV record.
        auto value = cbi::decode_projected(**row, i);
        ASSERT_TRUE(value);
        // This view points into the record that the next read fills again, so it is used only
        // within the current row.
        const std::string_view want = expected[i];
        if (columns[i].is_character) {
          std::string buffer;
          // CSV has no separate mark for a missing text, so an absent text and an empty field
          // count as equal.
          EXPECT_EQ(cbi::sas_value_text_view(*value, buffer).value_or(""), want) << "row " << n << " col " << i;
        } else if (columns[i].kind == sas7bdat::SasColumnKind::Date && !want.empty()) {
          // Dates are days since 1960-01-01 in the reference.
          const double days = std::floor(*platform::text::parse_float(want));
          // The reference number goes through the same conversion as the cell, so both sides are
          // compared as calendar dates.
          EXPECT_EQ(cbi::sas_value_to_date(*value), cbi::sas_value_to_date(sas7bdat::SasValue{days})) << "row " << n;
        } else if (columns[i].kind != sas7bdat::SasColumnKind::Number) {
          continue;  // date-times and times: the SAS7BDAT reader's own tests cover them
        } else if (want.empty()) {
          EXPECT_EQ(cbi::sas_value_to_f64(*value), nullopt) << "row " << n << " col " << i;
        } else {
          // The doubles are compared exactly, with no tolerance, so a single wrong bit in the
          // decoding shows.
          EXPECT_EQ(cbi::sas_value_to_f64(*value), *platform::text::parse_float(want)) << "row " << n << " col " << i;
        }
      }
      ++n;
    }
    // Two empty sources would agree on everything, so at least one compared row is demanded.
    EXPECT_GT(n, 0u);
  }
}

TEST(SasFrame, OpenFailures) {
  auto dir = ingest_test::scratch("sas_frame_open");
  auto missing = cbi::open_sas_reader(dir / "none.sas7bdat");
  ASSERT_FALSE(missing);
  // A file that is not there is an Io error, which callers can tell from a file whose contents are
  // bad.
  EXPECT_EQ(missing.error().kind(), sas7bdat::SasError::Kind::Io);
  // The right extension over plain text is refused when the reader is opened, before any row is
  // asked for.
  ingest_test::write_text(dir / "x.sas7bdat", "PNR\n1\n");
  EXPECT_FALSE(cbi::open_sas_reader(dir / "x.sas7bdat"));
}
