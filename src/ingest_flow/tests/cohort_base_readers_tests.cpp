// Reading "cohort_base.arrow" back: every row, the person set and the birth-date lookup, with an
// absent file told apart from a damaged one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ingest_flow/population/cohort_base_readers.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/builder.hpp"
#include "support/scratch.hpp"

namespace {

namespace fs = std::filesystem;
namespace col = platform::columnar;
using namespace std::chrono;
using study_reporting::arrow::CohortBaseRow;

// Only these three fields are set; the rest of the row keeps its defaults.
CohortBaseRow row(std::string id, year_month_day reference, std::optional<year_month_day> birth) {
  CohortBaseRow r;
  r.person_id = std::move(id);
  r.reference_date = reference;
  r.birth_date = birth;
  return r;
}

fs::path table_path(const fs::path& out) { return out / "core/cohort_base.arrow"; }

// The batch argument sets how many rows go into one record batch, so six rows with a batch of 2
// give three. A failed ASSERT returns from this helper only and not from the calling test, which
// then goes on and reads whatever was written. Finishing takes the writer by move, so no row can
// be pushed after it.
void write_rows(const fs::path& out, const std::vector<CohortBaseRow>& rows, std::uint64_t batch) {
  auto writer = study_reporting::arrow::open_cohort_base_writer(table_path(out), batch);
  ASSERT_TRUE(writer);
  for (const auto& r : rows) ASSERT_TRUE(study_reporting::arrow::push_cohort_base_row(*writer, r));
  ASSERT_TRUE(study_reporting::arrow::finish_cohort_base_writer(std::move(*writer)));
}

// A file of our own making: columns given by name with their finished arrays.
void write_columns(const fs::path& path, std::vector<col::Field> fields, std::vector<col::Column> columns) {
  // Fields and columns are paired by position: both lists need the same order and length, and each
  // declared type has to fit the builder that made its column.
  auto schema = std::make_shared<const col::Schema>(col::Schema{std::move(fields)});
  ASSERT_TRUE(platform::arrow_ipc::write_file(path, schema, columns));
}

col::Column texts(std::vector<std::optional<std::string>> values) {
  col::StringBuilder b;
  for (const auto& v : values) b.append(v);
  return b.finish();
}

// The same day numbers can go out as date32 or as plain int32. The caller declares the matching
// type in the field, since nothing here ties the two together.
col::Column days(std::vector<std::optional<std::int32_t>> values, bool as_date = true) {
  if (as_date) {
    col::Date32Builder b;
    for (const auto& v : values) b.append(v);
    return col::Column(b.finish());
  }
  col::Int32Builder b;
  for (const auto& v : values) b.append(v);
  return col::Column(b.finish());
}

TEST(CohortBaseReaders, NoFileIsNothingForEveryReader) {
  // No table is written into the scratch folder. The outer result tells success from error and the
  // inner optional tells a table from none, so an absent file is a success holding nothing.
  const fs::path out = scratch_dir("readers_none");
  auto rows = ingest_flow::read_cohort_base_arrow(table_path(out));
  auto ids = ingest_flow::load_cohort_base_person_ids(out);
  auto births = ingest_flow::load_cohort_base_birth_dates_alt(out);
  ASSERT_TRUE(rows && ids && births);
  EXPECT_FALSE(rows->has_value());
  EXPECT_FALSE(ids->has_value());
  EXPECT_FALSE(births->has_value());
}

TEST(CohortBaseReaders, OneEntryPerPersonAndTheLastBirthDateWins) {
  const fs::path out = scratch_dir("readers_rows");
  // With two rows to a batch, the three "A" rows fall into the first, second and third batch, so
  // the last birth date has to win across batch borders and not only inside one.
  const std::vector<CohortBaseRow> written = {
      row("A", 2019y / 12 / 31, 2015y / 1 / 2),  row("B", 2019y / 12 / 31, std::nullopt),
      row("  ", 2019y / 12 / 31, 2016y / 1 / 1), row("A", 2020y / 12 / 31, 2015y / 1 / 3),
      row("A ", 2020y / 12 / 31, 2015y / 5 / 5), row("A", 2021y / 12 / 31, 2015y / 1 / 4),
  };
  write_rows(out, written, 2);  // three batches

  auto rows = ingest_flow::read_cohort_base_arrow(table_path(out));
  ASSERT_TRUE(rows && *rows);
  EXPECT_EQ(**rows, written);  // blank identifiers included, file order kept

  auto ids = ingest_flow::load_cohort_base_person_ids(out);
  ASSERT_TRUE(ids && *ids);
  // The blank identifier is left out and the repeated "A" counts once. "A " stays a person of its
  // own, so identifiers are not trimmed.
  EXPECT_EQ(**ids, (ingest_flow::PersonIdSet{"A", "B", "A "}));

  auto births = ingest_flow::load_cohort_base_birth_dates(out);
  ASSERT_TRUE(births && *births);
  // "B" has no birth date and gets no entry, while "A" ends with the date of its last row, 4
  // January 2015.
  EXPECT_EQ(**births, (ingest_flow::BirthDateMap{{"A", 2015y / 1 / 4}, {"A ", 2015y / 5 / 5}}));
}

TEST(CohortBaseReaders, DamagedFilesAreErrorsNotNothing) {
  const fs::path out = scratch_dir("readers_damaged");
  const fs::path path = table_path(out);
  const col::Field id{"person_id", col::DataType::utf8(), true};
  const col::Field ref{"reference_date", col::DataType::date32(), true};
  const col::Field birth_text{"birth_date", col::DataType::utf8(), true};
  const col::Field birth_int{"birth_date", col::DataType::int32(), true};

  // Birth dates stored as text: an empty map, while the person set is whole.
  write_columns(path, {id, ref, birth_text}, {texts({"A", "B"}), days({1, 2}), texts({"2015-01-01", "x"})});
  // A birth_date column of the wrong type is no error for this loader, unlike a column that is
  // absent, which the cases below expect to fail.
  auto births = ingest_flow::load_cohort_base_birth_dates(out);
  ASSERT_TRUE(births && *births);
  EXPECT_TRUE((*births)->empty());
  auto ids = ingest_flow::load_cohort_base_person_ids(out);
  ASSERT_TRUE(ids && *ids);
  EXPECT_EQ((*ids)->size(), 2u);

  // Integer day counts serve as dates; null identifiers and reference dates skip rows.
  write_columns(
      path, {id, {"reference_date", col::DataType::int32(), true}, birth_int},
      {texts({"A", std::nullopt, "C"}), days({18000, 18001, std::nullopt}, false), days({16000, 16001, 16002}, false)});
  // Only the first row has both an identifier and a reference date. The second lacks the
  // identifier and the third the reference date, so one of three is returned.
  auto int_rows = ingest_flow::read_cohort_base_arrow(path);
  ASSERT_TRUE(int_rows && *int_rows);
  ASSERT_EQ((*int_rows)->size(), 1u);
  EXPECT_EQ((**int_rows)[0].birth_date, cohort_builder_common::date_from_unix_days(16000));
  auto int_births = ingest_flow::load_cohort_base_birth_dates(out);
  ASSERT_TRUE(int_births && *int_births);
  // The birth-date loader does not need a reference date: "A" and "C" both get an entry, and only
  // the row with the null identifier is lost.
  EXPECT_EQ((*int_births)->size(), 2u);

  // The three flags are kept apart because each reader depends on different columns: a missing
  // reference_date stops the row reader alone, a missing birth_date the birth-date loader alone,
  // and a missing person_id all three.
  struct Case {
    std::string what;
    std::function<void()> write;
    bool rows_fail, ids_fail, births_fail;
  };
  const std::vector<Case> cases = {
      {"no reference_date",
       [&] {
         write_columns(path, {id, birth_int}, {texts({"A"}), days({1}, false)});
       },
       true, false, false},
      {"no birth_date",
       [&] {
         write_columns(path, {id, ref}, {texts({"A"}), days({1})});
       },
       false, false, true},
      {"no person_id",
       [&] {
         write_columns(path, {ref, birth_int}, {days({1}), days({1}, false)});
       },
       true, true, true},
      {"person_id not text",
       [&] {
         write_columns(path, {{"person_id", col::DataType::int32(), true}, ref, birth_int},
                       {days({1}, false), days({1}), days({1}, false)});
       },
       true, true, true},
      {"reference_date not a date",
       [&] {
         // This file has no birth_date column either, which is enough for the birth-date loader to
         // fail, as in the second case.
         write_columns(path, {id, {"reference_date", col::DataType::utf8(), true}}, {texts({"A"}), texts({"x"})});
       },
       true, false, true},
      {"not an Arrow file", [&] { write_text(path, "PAR1 this is no Arrow IPC file at all"); }, true, true, true},
  };
  for (const Case& c : cases) {
    // Every case writes to the same path, so it must write before the three reads, or they would
    // see the previous case's file.
    c.write();
    auto r = ingest_flow::read_cohort_base_arrow(path);
    auto i = ingest_flow::load_cohort_base_person_ids(out);
    auto b = ingest_flow::load_cohort_base_birth_dates(out);
    EXPECT_EQ(!r, c.rows_fail) << c.what;
    EXPECT_EQ(!i, c.ids_fail) << c.what;
    EXPECT_EQ(!b, c.births_fail) << c.what;
    if (!i) {
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message opens with the full path.
      EXPECT_EQ(i.error().rfind(path.string() + ": ", 0), 0u) << i.error();
    }
  }
}

}  // namespace
