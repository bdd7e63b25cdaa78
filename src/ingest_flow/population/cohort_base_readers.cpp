/*
 * Reads the stored cohort base back into memory, either as a table that decodes rows on request or
 * as one of two person lookups. Each path opens the file, finds its columns by name once, then
 * walks the record batches through for_each_batch. read_cohort_base_table keeps the batches and
 * notes a place and a day count for each usable row; read_cohort_base_arrow builds on that table
 * and decodes its rows in parallel. The two lookups go through scan_cohort_base_persons instead,
 * which also passes over blank identifiers that the table keeps.
 */
#include "ingest_flow/population/cohort_base_readers.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_ingest/arrow_ipc_reader.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <array>
#include <variant>

namespace ingest_flow {

namespace {

using cohort_builder_ingest::ArrowIpcFile;
using cohort_builder_ingest::RecordBatch;
using platform::columnar::TypeId;

using TextMember = std::optional<std::string> CohortBaseRow::*;
using IntMember = std::optional<std::int32_t> CohortBaseRow::*;
using DateMember = std::optional<std::chrono::year_month_day> CohortBaseRow::*;

// Pairs a column name with the row field it fills. The field's type fixes the variant's
// alternative, and that in turn decides which Arrow getter CohortBaseTable::row uses.
struct OptionalColumn {
  std::string_view name;
  std::variant<TextMember, IntMember, DateMember> member;
};

using R = CohortBaseRow;
// An entry's position links its name to the index stored in optional_columns_, so the loop that
// finds the columns and the one that decodes them must share this order. The length 27 is repeated
// in the header's optional_columns_ array and both must change together; with fewer entries than
// 27, the rest would hold null member pointers.
const std::array<OptionalColumn, 27> kOptionalColumns{{
    {"sex", &R::sex},
    {"age", &R::age},
    {"birth_date", &R::birth_date},
    {"civil_status", &R::civil_status},
    {"municipality", &R::municipality},
    {"region", &R::region},
    {"household_size", &R::household_size},
    {"household_children", &R::household_children},
    {"family_size", &R::family_size},
    {"family_children", &R::family_children},
    {"household_type", &R::household_type},
    {"family_type", &R::family_type},
    {"family_id", &R::family_id},
    {"fm_mark", &R::fm_mark},
    {"spouse_id", &R::spouse_id},
    {"cohabiting_partner_id", &R::cohabiting_partner_id},
    {"mother_id", &R::mother_id},
    {"father_id", &R::father_id},
    {"origin_country", &R::origin_country},
    {"ie_type", &R::ie_type},
    {"citizenship", &R::citizenship},
    {"residence_from", &R::residence_from},
    {"civil_status_from", &R::civil_status_from},
    {"family_position", &R::family_position},
    {"cpr_check", &R::cpr_check},
    {"cpr_type", &R::cpr_type},
    {"version", &R::version},
}};

// Both kinds hold 32-bit integers, which is why callers may read either one through
// value<std::int32_t> after this test.
bool is_day_count(TypeId id) { return id == TypeId::Date32 || id == TypeId::Int32; }

std::string damaged(const std::filesystem::path& path, std::string_view cause) {
  return fmt::format("{}: {}", path.string(), cause);
}

// Opens the cohort base at its place under the output folder: no value when no file is there.
CohortBaseRead<ArrowIpcFile> open_cohort_base_reader(const std::filesystem::path& output_dir) {
  return cohort_builder_ingest::open_arrow_ipc_file(
      artifact_registry::artifact_output_path(output_dir, "cohort_base.arrow"));
}

// Calls visit(batch) for every record batch of the file in order; the first failure ends it.
template <class Visit>
std::expected<void, std::string> for_each_batch(ArrowIpcFile& file, const std::filesystem::path& path, Visit&& visit) {
  for (std::size_t b = 0; b < file.num_batches(); ++b) {
    auto batch = file.read_batch(b);
    // The path is added to read failures only. An error from visit is passed on unchanged, so a
    // visitor has to put the path in its own message.
    if (!batch) return std::unexpected(damaged(path, batch.error().to_string()));
    if (auto r = visit(*batch); !r) return r;
  }
  return {};
}

// The scan shared by the two lookups: every row with a non-null, non-blank person_id goes to
// take(batch, row, id).
template <class Take>
std::expected<void, std::string> scan_cohort_base_persons(ArrowIpcFile& file, const std::filesystem::path& path,
                                                          std::size_t person_column, Take&& take) {
  return for_each_batch(file, path, [&](const RecordBatch& batch) -> std::expected<void, std::string> {
    const auto& ids = batch.columns[person_column];
    // Checked for each batch before string_value touches its rows. A file without batches never
    // gets here and yields no persons rather than an error.
    if (ids.type().id() != TypeId::Utf8) return std::unexpected(damaged(path, "person_id is not a text column"));
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      if (ids.is_null(row)) continue;
      const std::string_view id = ids.string_value(row);
      // Trimming only decides whether the identifier is blank; take receives the stored text, so
      // "a1 " and "a1" remain two different persons.
      if (platform::text::trim(id).empty()) continue;
      // The batch is local to the loop in for_each_batch, so take has to copy whatever it wants to
      // keep of the identifier.
      take(batch, row, id);
    }
    return {};
  });
}

// Names the file in error messages. open_cohort_base_reader builds the same path on its own, so
// the two must be changed together.
std::filesystem::path cohort_base_path(const std::filesystem::path& output_dir) {
  return artifact_registry::artifact_output_path(output_dir, "cohort_base.arrow");
}

}  // namespace

// Goes through the row's place because rows skipped during the read shift the numbering: if batch
// 0 has three rows and its row 1 has a null date, table row 1 is row 2 of that batch. `row` must
// be below size(), as nothing here checks it.
std::string_view CohortBaseTable::person_id(std::size_t row) const {
  const Place p = places_[row];
  return batches_[p.batch].columns[person_column_].string_value(p.row);
}

CohortBaseRow CohortBaseTable::row(std::size_t row) const {
  const Place p = places_[row];
  const RecordBatch& batch = batches_[p.batch];
  CohortBaseRow out;
  out.person_id.assign(person_id(row));
  out.reference_date = reference_date(row);
  for (std::size_t c = 0; c < kOptionalColumns.size(); ++c) {
    // The lambda is compiled once per member type, so each getter's result matches the field it is
    // assigned to. The column index handed over is empty when the file lacks that column.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, TextMember>) {
            out.*member = cohort_builder_ingest::arrow_get_string(batch, optional_columns_[c], p.row);
          } else if constexpr (std::is_same_v<M, IntMember>) {
            out.*member = cohort_builder_ingest::arrow_get_i32(batch, optional_columns_[c], p.row);
          } else {
            out.*member = cohort_builder_ingest::arrow_get_date(batch, optional_columns_[c], p.row);
          }
        },
        kOptionalColumns[c].member);
  }
  return out;
}

CohortBaseRead<CohortBaseTable> read_cohort_base_table(const std::filesystem::path& path) {
  auto opened = cohort_builder_ingest::open_arrow_ipc_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<CohortBaseTable>{};
  ArrowIpcFile& file = **opened;

  const auto person = cohort_builder_ingest::batch_column_index(file, "person_id");
  const auto reference = cohort_builder_ingest::batch_column_index(file, "reference_date");
  if (!person) return std::unexpected(damaged(path, "no person_id column"));
  if (!reference) return std::unexpected(damaged(path, "no reference_date column"));
  CohortBaseTable table;
  table.person_column_ = *person;
  // A missing optional column leaves an empty index here, unlike the two required columns above,
  // whose absence ends the read.
  for (std::size_t c = 0; c < kOptionalColumns.size(); ++c) {
    table.optional_columns_[c] = cohort_builder_ingest::batch_column_index(file, kOptionalColumns[c].name);
  }
  // Every batch is kept, so the reader hands out views of the mapped file instead of copies.
  auto read = for_each_batch(file, path, [&](const RecordBatch& batch) -> std::expected<void, std::string> {
    const auto& ids = batch.columns[*person];
    const auto& dates = batch.columns[*reference];
    if (ids.type().id() != TypeId::Utf8) return std::unexpected(damaged(path, "person_id is not a text column"));
    if (!is_day_count(dates.type().id())) return std::unexpected(damaged(path, "reference_date is not a date column"));
    // Taken before the batch is appended below, so it equals the index the batch will have in
    // batches_.
    const auto b = static_cast<std::uint32_t>(table.batches_.size());
    for (std::int64_t row = 0; row < batch.num_rows; ++row) {
      // A kept row adds one entry to places_ and one to dates_, so the same row number works in
      // both and size() can count either.
      if (ids.is_null(row) || dates.is_null(row)) continue;
      table.places_.push_back({b, static_cast<std::uint32_t>(row)});
      table.dates_.push_back(dates.value<std::int32_t>(row));
    }
    // Appended even when all its rows were skipped, since the batch numbers in places_ count every
    // batch read.
    table.batches_.push_back(batch);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<CohortBaseTable>(std::move(table));
}

CohortBaseRead<std::vector<CohortBaseRow>> read_cohort_base_arrow(const std::filesystem::path& path) {
  auto table = read_cohort_base_table(path);
  if (!table) return std::unexpected(std::move(table.error()));
  if (!*table) return std::optional<std::vector<CohortBaseRow>>{};
  const CohortBaseTable& t = **table;
  std::vector<CohortBaseRow> rows;
  cohort_builder_common::reserve_prefaulted(rows, t.size());
  // The vector gets its full size before the parallel loop, so tasks assign to separate elements
  // and nothing reallocates under them.
  rows.resize(t.size());
  // Row i goes to slot i, which keeps file order however the blocks are scheduled. A range of 4096
  // rows or fewer is not split further.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, t.size(), 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) rows[i] = t.row(i);
  });
  return std::optional<std::vector<CohortBaseRow>>(std::move(rows));
}

CohortBaseRead<PersonIdSet> load_cohort_base_person_ids(const std::filesystem::path& output_dir) {
  const std::filesystem::path path = cohort_base_path(output_dir);
  auto opened = open_cohort_base_reader(output_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<PersonIdSet>{};
  const auto person = cohort_builder_ingest::batch_column_index(**opened, "person_id");
  if (!person) return std::unexpected(damaged(path, "no person_id column"));
  PersonIdSet ids;
  // A person may have one row per snapshot, so repeated identifiers are normal and the set folds
  // them into one.
  auto scanned = scan_cohort_base_persons(
      **opened, path, *person, [&](const RecordBatch&, std::int64_t, std::string_view id) { ids.insert(id); });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::optional<PersonIdSet>(std::move(ids));
}

CohortBaseRead<BirthDateMap> load_cohort_base_birth_dates(const std::filesystem::path& output_dir) {
  const std::filesystem::path path = cohort_base_path(output_dir);
  auto opened = open_cohort_base_reader(output_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return std::optional<BirthDateMap>{};
  const auto person = cohort_builder_ingest::batch_column_index(**opened, "person_id");
  const auto birth = cohort_builder_ingest::batch_column_index(**opened, "birth_date");
  if (!person) return std::unexpected(damaged(path, "no person_id column"));
  if (!birth) return std::unexpected(damaged(path, "no birth_date column"));
  BirthDateMap dates;
  auto scanned = scan_cohort_base_persons(
      **opened, path, *person, [&](const RecordBatch& batch, std::int64_t row, std::string_view id) {
        const auto& column = batch.columns[*birth];
        // Leaves before the map is touched, so a null never clears a date from an earlier row:
        // 1990-01-01 followed by null keeps 1990-01-01.
        if (!is_day_count(column.type().id()) || column.is_null(row)) return;
        // Day 0 is 1970-01-01, so a stored 365 becomes 1971-01-01.
        const auto date = cohort_builder_common::date_from_unix_days(column.value<std::int32_t>(row));
        // The lookup takes the view directly; a string is built only when a person's first date is
        // stored.
        if (auto it = dates.find(id); it != dates.end()) {
          it->second = date;  // the last row in file order wins
        } else {
          dates.emplace(std::string(id), date);
        }
      });
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return std::optional<BirthDateMap>(std::move(dates));
}

}  // namespace ingest_flow
