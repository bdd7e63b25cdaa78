/*
 * Turns SAS7BDAT and Parquet cells into the texts, dates and date-times the LPR readers use, and
 * opens, resolves and walks the files holding them. Date-times from SAS numbers and Parquet
 * timestamps are reduced to whole Unix seconds and meet in datetime_from_unix_seconds, while texts
 * go through parse_datetime_digits. A date-time that is out of range or unreadable becomes an
 * empty value, whereas failures of the underlying file and cell readers become LprReaderError.
 * Columns are resolved to indices first, and the row and cell functions then work by index.
 */
#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"

#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "cohort_builder_ingest/text_cells.hpp"
#include "platform/parquet/reader.hpp"
#include "platform/text/text.hpp"

#include <cmath>
#include <limits>

namespace cohort_builder_ingest {

using namespace std::chrono;
using platform::columnar::Array;
using platform::columnar::RecordBatch;
using platform::columnar::TimeUnit;
using platform::columnar::TypeId;

// ---------------------------------------------------------------- date-times

std::optional<DateTime> datetime_from_unix_seconds(std::int64_t seconds) noexcept {
  // The lower bound is included and the upper one is not. Testing first also keeps the negation
  // below to values within the supported range.
  if (seconds < sas7bdat::k_min_unix_seconds || seconds >= sas7bdat::k_end_unix_seconds) return std::nullopt;
  // Rounds down to the day for negative values, so that `rest` stays within 0 to 86399. For -1 the
  // day is -(86400 / 86400) = -1 and the rest 86399, giving 1969-12-31 23:59:59; plain division
  // would give day 0 and a negative time.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t rest = seconds - days * 86400;
  return DateTime{year_month_day{sys_days{std::chrono::days{days}}}, std::chrono::seconds{rest}};
}

namespace {

// 1960-01-01 00:00:00 plus whole seconds.
std::optional<DateTime> from_sas_seconds(std::int64_t sas_seconds) noexcept {
  // Subtracting the offset from a smaller value would overflow the signed integer.
  if (sas_seconds < std::numeric_limits<std::int64_t>::min() + sas7bdat::k_sas_epoch_offset_seconds) {
    return std::nullopt;
  }
  return datetime_from_unix_seconds(sas_seconds - sas7bdat::k_sas_epoch_offset_seconds);
}

std::optional<DateTime> from_sas_float(double x) noexcept {
  if (!std::isfinite(x)) return std::nullopt;
  // Drops the fraction towards zero: 59.9 gives 59, and -0.5 gives 0.
  const double t = std::trunc(x);
  // Converting a double outside the int64 range is undefined behaviour. The upper bound is strict
  // because 2^63 itself does not fit, while -2^63 does.
  if (!(t >= -0x1p63 && t < 0x1p63)) return std::nullopt;
  return from_sas_seconds(static_cast<std::int64_t>(t));
}

// The caller guarantees that both positions exist and hold digits; nothing is checked here.
int two_digits(std::string_view d, std::size_t at) { return (d[at] - '0') * 10 + (d[at + 1] - '0'); }

}  // namespace

std::optional<DateTime> lpr_cell_to_datetime(const SasValue& value) noexcept {
  return std::visit(
      [](const auto& v) -> std::optional<DateTime> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          // Plain numbers, floating or integer, are taken as seconds since 1960, not as days:
          // 86400 is 1960-01-02 00:00:00.
          return from_sas_float(v);
        } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
          return from_sas_seconds(static_cast<std::int64_t>(v));
        } else if constexpr (std::is_same_v<T, sas7bdat::SasText>) {
          return parse_datetime_digits(v.view());
        } else if constexpr (std::is_same_v<T, sas7bdat::SasDateTime>) {
          return DateTime{v.date(), std::chrono::seconds{v.seconds_of_day()}};
        } else if constexpr (std::is_same_v<T, sas7bdat::SasDate>) {
          return cohort_builder_domain::at_midnight(v.date());
        } else {
          return std::nullopt;  // missing, time of day
        }
      },
      value);
}

std::optional<DateTime> lpr_cell_to_datetime(const std::optional<SasValue>& value) noexcept {
  if (!value) return std::nullopt;
  return lpr_cell_to_datetime(*value);
}

// Looks only at the digits, so separators do not matter: "2024-03-15T08:05:30" and
// "20240315080530" give the same result.
std::optional<DateTime> parse_datetime_digits(std::string_view text) noexcept {
  const std::string_view trimmed = platform::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  char digits[14];
  std::size_t n = 0;
  std::size_t total = 0;
  for (const char c : trimmed) {
    if (c < '0' || c > '9') continue;
    // Keeps the first 14 digits while `total` counts them all. "2024-03-15 08:05:30.123" has 17
    // digits, and the fraction is ignored.
    if (n < sizeof digits) digits[n++] = c;
    ++total;
  }
  // Too few digits for an hour and minute, so the text can only be a date, taken at midnight. Past
  // this point at least 12 digits are stored, which the fixed positions below depend on.
  if (total < 12) {
    const auto date = parse_yyyymmdd_digits(trimmed);
    if (!date) return std::nullopt;
    return cohort_builder_domain::at_midnight(*date);
  }
  const std::string_view d(digits, n);
  const int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  const auto date = make_date(y, static_cast<unsigned>(two_digits(d, 4)), static_cast<unsigned>(two_digits(d, 6)));
  const int hour = two_digits(d, 8);
  const int minute = two_digits(d, 10);
  // With 12 or 13 digits the seconds are 0, and a lone 13th digit is ignored: "202403150805" gives
  // 08:05:00.
  const int second = total >= 14 ? two_digits(d, 12) : 0;
  // Hour 24 and second 60 are rejected, not carried over into the next day or minute.
  if (!date || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return DateTime{*date, hours{hour} + minutes{minute} + seconds{second}};
}

// The outer result tells of a failed read; the optional inside is empty for a null or unreadable
// value. Column types other than timestamps and dates are read as text.
LprResult<std::optional<DateTime>> parquet_cell_datetime(const Array& column, std::int64_t row) {
  if (column.is_null(row)) return std::optional<DateTime>{};
  switch (column.type().id()) {
    case TypeId::Timestamp: {
      // The wall-clock value as stored (no time zone is applied), to whole seconds.
      const std::int64_t v = column.value<std::int64_t>(row);
      std::int64_t per_second = 1;
      switch (column.type().unit()) {
        case TimeUnit::Second:
          break;
        case TimeUnit::Millisecond:
          per_second = 1'000;
          break;
        case TimeUnit::Microsecond:
          per_second = 1'000'000;
          break;
        case TimeUnit::Nanosecond:
          per_second = 1'000'000'000;
          break;
      }
      // Rounds down for negative values too, so a moment before 1970 does not slip into the next
      // second: -1 ms gives second -1, and -1001 ms gives -2. Adding 1 before negating avoids
      // overflow at the smallest int64.
      const std::int64_t s = v >= 0 ? v / per_second : -((-(v + 1)) / per_second) - 1;
      return datetime_from_unix_seconds(s);
    }
    case TypeId::Date32:
    case TypeId::Date64: {
      auto date = parquet_get_date(column, row);
      if (!date) return std::unexpected(LprReaderError::io(date.error().message));
      if (!*date) return std::optional<DateTime>{};
      return std::optional<DateTime>(cohort_builder_domain::at_midnight(**date));
    }
    default:
      break;
  }
  // Must outlive `text`, which may view this buffer.
  std::string scratch;
  auto text = parquet_text_view(column, row, scratch);
  if (!text) return std::unexpected(LprReaderError::io(text.error().message));
  if (!*text) return std::optional<DateTime>{};
  if (auto dt = parse_datetime_digits(**text)) return dt;
  // Second try, as a date only, for texts the date-time parser refuses. If this fails too the cell
  // counts as empty and the read goes on.
  if (auto date = parse_yyyymmdd_digits(**text))
    return std::optional<DateTime>(cohort_builder_domain::at_midnight(*date));
  return std::optional<DateTime>{};
}

// ---------------------------------------------------------------- SAS7BDAT files

LprResult<LprSasFile> open_lpr_sas_file(const std::filesystem::path& path) {
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(LprReaderError::sas_at_path(path, std::move(reader.error())));
  // Built before the reader is moved into the result.
  ColumnNameMap names = build_column_name_map(*reader);
  return LprSasFile{std::move(*reader), std::move(names)};
}

LprResult<std::size_t> require_lpr_column(const ColumnNameMap& names, std::string_view label, std::string_view name) {
  // The wanted name is upper-cased for the lookup, so its own letter case does not matter; the
  // error reports it as passed in.
  const auto it = names.find(to_ascii_uppercase_string(name));
  if (it == names.end())
    return std::unexpected(LprReaderError::missing_columns(std::string(label), {std::string(name)}));
  return it->second;
}

// Result i belongs to wanted name i, and callers index by that. All names are tried before
// failing, so a single error lists every missing one.
LprResult<std::vector<std::size_t>> resolve_lpr_sas_columns(const ColumnNameMap& names,
                                                            std::span<const std::string_view> wanted,
                                                            std::string_view label) {
  std::vector<std::size_t> out;
  std::vector<std::string> missing;
  out.reserve(wanted.size());
  for (std::string_view name : wanted) {
    const auto it = names.find(to_ascii_uppercase_string(name));
    if (it == names.end()) {
      missing.emplace_back(name);
    } else {
      out.push_back(it->second);
    }
  }
  if (!missing.empty()) return std::unexpected(LprReaderError::missing_columns(std::string(label), std::move(missing)));
  return out;
}

LprResult<std::vector<std::size_t>> resolve_lpr_sas_columns_either(const ColumnNameMap& names,
                                                                   std::span<const std::string_view> first,
                                                                   std::span<const std::string_view> second,
                                                                   std::string_view label) {
  auto a = resolve_lpr_sas_columns(names, first, label);
  if (a) return a;
  if (auto b = resolve_lpr_sas_columns(names, second, label)) return b;
  // When neither set is complete, the error names what the first set lacks.
  return a;
}

// Keeps first-seen order and ignores an absent index: adding 4 to {4, 7} changes nothing, adding 9
// gives {4, 7, 9}.
void push_unique_index(std::vector<std::size_t>& indices, std::optional<std::size_t> index) {
  if (!index) return;
  for (std::size_t i : indices) {
    if (i == *index) return;
  }
  indices.push_back(*index);
}

LprResult<std::vector<std::string>> lpr_sas_column_names(const SasReader& reader, std::span<const std::size_t> indices,
                                                         std::string_view label) {
  auto names = collect_column_names(reader.columns(), indices);
  if (!names) {
    return std::unexpected(LprReaderError::missing_columns(std::string(label), {"one or more projection indices"}));
  }
  return std::move(*names);
}

// The projection is built from names, so the indices are first translated back to the names the
// file uses.
LprResult<ProjectedRowReader> project_lpr_columns(SasReader& reader, std::span<const std::size_t> indices,
                                                  std::string_view label) {
  auto names = lpr_sas_column_names(reader, indices, label);
  if (!names) return std::unexpected(std::move(names.error()));
  auto rows = build_projection(reader, *names);
  if (!rows) return std::unexpected(LprReaderError::sas(std::move(rows.error())));
  return std::move(*rows);
}

LprResult<std::optional<ProjectedRow>> next_lpr_sas_row(ProjectedRowReader& rows) {
  auto row = rows.next_row();
  if (!row) return std::unexpected(LprReaderError::sas(std::move(row.error())));
  return std::move(*row);
}

LprResult<void> take_lpr_cells(const ProjectedRow& row, std::span<const std::size_t> columns,
                               std::vector<sas7bdat::SasCell>& cells) {
  // The caller's vector is reused from row to row, so its storage is not allocated anew each time.
  // After an error it may hold cells of two different rows.
  cells.resize(columns.size());
  for (std::size_t k = 0; k < columns.size(); ++k) {
    auto cell = projected_column_by_index(row, columns[k]);
    if (!cell) return std::unexpected(LprReaderError::sas(std::move(cell.error())));
    cells[k] = *cell;
  }
  return {};
}

LprResult<SasValue> read_lpr_cell(const ProjectedRow& row, std::size_t column) {
  auto cell = projected_column_by_index(row, column);
  if (!cell) return std::unexpected(LprReaderError::sas(std::move(cell.error())));
  // The row's scratch pointer is dereferenced unchecked, so it must be set.
  return sas7bdat::decode_cell(*cell, *row.scratch);
}

// ---------------------------------------------------------------- Parquet files

struct LprParquetFile::State {
  platform::parquet::FileReader reader;
};

LprParquetFile::LprParquetFile(std::unique_ptr<State> state, ColumnNameMap index)
    : state_(std::move(state)), index_(std::move(index)) {}
// The moves and the destructor are defaulted here, after State is complete, because unique_ptr
// cannot delete an incomplete type.
LprParquetFile::LprParquetFile(LprParquetFile&&) noexcept = default;
LprParquetFile& LprParquetFile::operator=(LprParquetFile&&) noexcept = default;
LprParquetFile::~LprParquetFile() = default;

LprResult<LprParquetFile> LprParquetFile::open(const std::filesystem::path& path) {
  auto reader = platform::parquet::FileReader::open(path);
  if (!reader) return std::unexpected(LprReaderError::io(reader.error().to_string()));
  // If two columns share a name, the last one is used.
  ColumnNameMap index = build_name_map(
      reader->schema()->fields, [](const platform::columnar::Field& f) { return std::string_view(f.name); },
      DuplicateNames::last_wins);
  return LprParquetFile(std::make_unique<State>(State{std::move(*reader)}), std::move(index));
}

std::uint64_t LprParquetFile::row_count() const noexcept {
  // Needs a live state_, which a moved-from file no longer has. A negative count is reported as 0.
  const std::int64_t rows = state_->reader.num_rows();
  return rows > 0 ? static_cast<std::uint64_t>(rows) : 0;
}

// Holds one row group's batches at a time. They are released before the next group is read, so the
// visitor must not keep references into a batch.
LprResult<void> LprParquetFile::for_each_batch(const std::function<LprResult<void>(const RecordBatch&)>& visit) {
  const std::size_t groups = state_->reader.num_row_groups();
  for (std::size_t g = 0; g < groups; ++g) {
    auto batches = state_->reader.read_row_group(g);
    if (!batches) return std::unexpected(LprReaderError::io(batches.error().to_string()));
    for (const RecordBatch& batch : *batches) {
      // The visitor's first error stops the walk and is returned unchanged.
      if (auto done = visit(batch); !done) return done;
    }
  }
  return {};
}

LprResult<std::optional<std::string>> lpr_optional_string_cell(const RecordBatch& batch, std::int64_t row,
                                                               std::optional<std::size_t> column) {
  // A column the file lacks reads as an empty value, so callers can pass optional columns without
  // testing them; the date and date-time versions below do the same.
  if (!column) return std::optional<std::string>{};
  auto cell = get_string_cell(batch, *column, row);
  if (!cell) return std::unexpected(LprReaderError::io(cell.error().message));
  return std::move(*cell);
}

LprResult<std::optional<year_month_day>> lpr_optional_date_cell(const RecordBatch& batch, std::int64_t row,
                                                                std::optional<std::size_t> column) {
  if (!column) return std::optional<year_month_day>{};
  auto cell = get_date_cell(batch, *column, row);
  if (!cell) return std::unexpected(LprReaderError::io(cell.error().message));
  return *cell;
}

LprResult<std::optional<DateTime>> lpr_optional_datetime_cell(const RecordBatch& batch, std::int64_t row,
                                                              std::optional<std::size_t> column) {
  if (!column) return std::optional<DateTime>{};
  // The index is not checked against the batch, so it must come from this file's column index.
  return parquet_cell_datetime(batch.columns[*column], row);
}

LprResult<std::optional<std::string_view>> lpr_text_view_cell(const RecordBatch& batch, std::int64_t row,
                                                              std::size_t column, std::string& scratch) {
  // The returned view may point into `scratch` or the batch, so it holds only until the buffer is
  // reused or the batch is released.
  auto cell = parquet_text_view(batch.columns[column], row, scratch);
  if (!cell) return std::unexpected(LprReaderError::io(cell.error().message));
  return *cell;
}

}  // namespace cohort_builder_ingest
