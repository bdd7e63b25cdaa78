#pragma once
// What every reader of the national patient register shares below the row rules: SAS7BDAT files
// opened with their column-name map, required columns resolved into LprReaderError values,
// projections by column position, cells cut and decoded one at a time, date-times from SAS
// cells, digit texts and Parquet cells, and Parquet files streamed row group by row group.
#include "cohort_builder_domain/date_time.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_reader_error.hpp"
#include "cohort_builder_ingest/register_columns.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/columnar/columnar.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::DateTime;

template <class T>
using LprResult = std::expected<T, LprReaderError>;

// ---------------------------------------------------------------- date-times

// 1970-01-01 00:00:00 plus `seconds`, when the result lies in the years -9999 to 9999.
std::optional<DateTime> datetime_from_unix_seconds(std::int64_t seconds) noexcept;

// A decoded SAS7BDAT cell as a date-time: numbers count seconds from 1960-01-01 00:00:00 whatever
// the display format (floats cut toward zero), date-time cells keep their date and whole
// seconds, date cells give midnight, text goes through parse_datetime_digits; missing, time-of-day
// and absent cells, and sums outside the date-time range, give none.
std::optional<DateTime> lpr_cell_to_datetime(const SasValue& value) noexcept;
std::optional<DateTime> lpr_cell_to_datetime(const std::optional<SasValue>& value) noexcept;
inline std::optional<DateTime> sas_value_to_datetime(const std::optional<SasValue>& value) noexcept {
  return lpr_cell_to_datetime(value);
}

// The trimmed text's ASCII digits: fewer than 12 read as YYYYMMDD (parse_yyyymmdd_digits) at
// midnight; 12 or 13 as YYYYMMDDHHMM; 14 or more as YYYYMMDDHHMMSS (later digits ignored). An
// impossible date, an hour above 23 or a minute or second above 59 gives none.
std::optional<DateTime> parse_datetime_digits(std::string_view text) noexcept;

// One Parquet cell as a date-time: timestamps keep their time of day (whole seconds), dates give
// midnight, and any other type goes through its text: parse_datetime_digits, else the first
// eight digits at midnight. Null gives none; a type without a text form is Io with the getter's
// text.
LprResult<std::optional<DateTime>> parquet_cell_datetime(const platform::columnar::Array& column, std::int64_t row);

// ---------------------------------------------------------------- SAS7BDAT files

// An open file and its column-name map (trimmed, ASCII upper-cased names; the first column
// keeps a repeated name).
struct LprSasFile {
  SasReader reader;
  ColumnNameMap names;
};

// SasAtPath with the path when the file cannot be opened.
LprResult<LprSasFile> open_lpr_sas_file(const std::filesystem::path& path);

// The position of one required column (name trimmed and upper-cased for the look-up), else
// MissingColumns with the label and the name exactly as passed.
LprResult<std::size_t> require_lpr_column(const ColumnNameMap& names, std::string_view label, std::string_view name);
inline LprResult<std::size_t> require_lpr3_column(const ColumnNameMap& names, std::string_view label,
                                                  std::string_view name) {
  return require_lpr_column(names, label, name);
}

// The positions of all names in list order, else MissingColumns with every missing name.
LprResult<std::vector<std::size_t>> resolve_lpr_sas_columns(const ColumnNameMap& names,
                                                            std::span<const std::string_view> wanted,
                                                            std::string_view label);
// The first list when complete, else the second when complete, else MissingColumns with the
// names the first list misses.
LprResult<std::vector<std::size_t>> resolve_lpr_sas_columns_either(const ColumnNameMap& names,
                                                                   std::span<const std::string_view> first,
                                                                   std::span<const std::string_view> second,
                                                                   std::string_view label);
// The same test over a loaded Parquet schema.
inline LprResult<std::vector<std::size_t>> resolve_lpr_parquet_columns(const ColumnNameMap& names,
                                                                       std::span<const std::string_view> wanted,
                                                                       std::string_view label) {
  return resolve_lpr_sas_columns(names, wanted, label);
}

// Appends the index when it is present and not yet listed.
void push_unique_index(std::vector<std::size_t>& indices, std::optional<std::size_t> index);

// The stored names of those columns, else MissingColumns with the single entry
// "one or more projection indices".
LprResult<std::vector<std::string>> lpr_sas_column_names(const SasReader& reader, std::span<const std::size_t> indices,
                                                         std::string_view label);

// A row stream over exactly those columns (names through lpr_sas_column_names); a projection
// failure is Sas.
LprResult<ProjectedRowReader> project_lpr_columns(SasReader& reader, std::span<const std::size_t> indices,
                                                  std::string_view label);

// The next row (Sas on failure), none at the end.
LprResult<std::optional<ProjectedRow>> next_lpr_sas_row(ProjectedRowReader& rows);

// Cuts the cells of the given columns out of the row, in order; a cell that cannot be taken is
// Sas. Decoding them (sas7bdat::decode_cell) cannot fail.
LprResult<void> take_lpr_cells(const ProjectedRow& row, std::span<const std::size_t> columns,
                               std::vector<sas7bdat::SasCell>& cells);

// One cell of the current row, decoded (its text may borrow the row's scratch).
LprResult<SasValue> read_lpr_cell(const ProjectedRow& row, std::size_t column);

// One text field of a row read without an owned copy: the decoded value and the buffers its
// text may live in. The view stays valid until the next read through this cell or the next row.
struct LprTextCell {
  std::string scratch;
  std::string buffer;
  SasValue value;
  // The text of sas_value_to_string (numbers rendered, text as decoded); none for missing cells.
  std::optional<std::string_view> read(const sas7bdat::SasCell& cell) {
    value = sas7bdat::decode_cell(cell, scratch);
    return sas_value_text_view(value, buffer);
  }
  // The same with an absent text as the empty text.
  std::string_view read_or_empty(const sas7bdat::SasCell& cell) { return read(cell).value_or(std::string_view{}); }
};

// Streams the rows of an open file projected to `columns` (their names through
// lpr_sas_column_names with `label`): visit(cells) for each row in file order, the cells cut in
// the order of `columns`. A failure of the projection, a row or a cell, or one that visit
// returns, ends the walk.
template <class Visit>
LprResult<void> for_each_lpr_sas_row(SasReader& reader, std::span<const std::size_t> columns, std::string_view label,
                                     Visit&& visit) {
  auto rows = project_lpr_columns(reader, columns, label);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<sas7bdat::SasCell> cells;
  while (true) {
    auto row = next_lpr_sas_row(*rows);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
    if (auto taken = take_lpr_cells(**row, columns, cells); !taken) return taken;
    if (auto done = visit(std::span<const sas7bdat::SasCell>(cells)); !done) return done;
  }
}

// ---------------------------------------------------------------- Parquet files

// A Parquet file read one row group at a time, so memory holds one row group's batches.
class LprParquetFile {
 public:
  // Io with the Parquet layer's text when the file cannot be opened.
  static LprResult<LprParquetFile> open(const std::filesystem::path& path);

  LprParquetFile(LprParquetFile&&) noexcept;
  LprParquetFile& operator=(LprParquetFile&&) noexcept;
  ~LprParquetFile();

  // Trimmed, upper-cased field name -> position (of two equal names the later wins).
  const ColumnNameMap& column_index() const noexcept { return index_; }
  // The rows of all row groups, as the footer gives them.
  std::uint64_t row_count() const noexcept;

  // Hands every record batch, in file order, to `visit`; the first failure (reading a row group,
  // Io, or one `visit` returns) ends the walk.
  LprResult<void> for_each_batch(const std::function<LprResult<void>(const platform::columnar::RecordBatch&)>& visit);

 private:
  struct State;
  explicit LprParquetFile(std::unique_ptr<State> state, ColumnNameMap index);
  std::unique_ptr<State> state_;
  ColumnNameMap index_;
};

// A text cell as an owned text (null is none), Io on a getter failure; none without a column.
LprResult<std::optional<std::string>> lpr_optional_string_cell(const platform::columnar::RecordBatch& batch,
                                                               std::int64_t row, std::optional<std::size_t> column);
// A date cell (null or unreadable text is none), Io on a getter failure; none without a column.
LprResult<std::optional<std::chrono::year_month_day>> lpr_optional_date_cell(
    const platform::columnar::RecordBatch& batch, std::int64_t row, std::optional<std::size_t> column);
// A date-time cell by parquet_cell_datetime; none without a column.
LprResult<std::optional<DateTime>> lpr_optional_datetime_cell(const platform::columnar::RecordBatch& batch,
                                                              std::int64_t row, std::optional<std::size_t> column);
// A text cell without an owned copy (null is none): a view into the column or into scratch.
LprResult<std::optional<std::string_view>> lpr_text_view_cell(const platform::columnar::RecordBatch& batch,
                                                              std::int64_t row, std::size_t column,
                                                              std::string& scratch);

// ---------------------------------------------------------------- counts

// Reserves room for up to `rows` more entries (at most 16,777,216 at once): pages of the room
// that stay unused are never touched, and the list never moves while a file is read into it.
template <class T>
void reserve_for_rows(std::vector<T>& list, std::uint64_t rows) {
  const std::uint64_t more = std::min<std::uint64_t>(rows, std::uint64_t{1} << 24);
  list.reserve(list.size() + static_cast<std::size_t>(more));
}

// a + b, staying at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace cohort_builder_ingest
