/*
 * Opens Arrow IPC files and reads single cells out of their record batches, turning a cell into an
 * optional C++ value. A caller opens a file, looks a column up by name, and passes that optional
 * position with a row number to the getters, so an absent column travels through as no value. The
 * getters take their array from one shared lookup, which settles absent columns and null cells,
 * and the stored type is compared before a value is read, because the typed accessors must match
 * it.
 */
#include "cohort_builder_ingest/arrow_ipc_reader.hpp"

#include "cohort_builder_common/utils.hpp"

#include <system_error>

namespace cohort_builder_ingest {

namespace col = platform::columnar;
using col::TypeId;

namespace {

std::string failure_text(const std::filesystem::path& path, const platform::arrow_ipc::IpcError& error) {
  return path.string() + ": " + error.to_string();
}

// The cell's array when the position exists and the cell is not null.
const col::Array* cell(const RecordBatch& batch, std::optional<std::size_t> column, std::int64_t row) {
  // A position past the batch's columns counts as an absent column. The row is not checked here,
  // so the caller must keep it within the batch.
  if (!column || *column >= batch.columns.size()) return nullptr;
  const col::Array& a = batch.columns[*column];
  if (a.is_null(row)) return nullptr;
  return &a;
}

}  // namespace

std::expected<std::optional<ArrowIpcFile>, std::string> open_arrow_ipc_file(const std::filesystem::path& path) {
  auto opened = ArrowIpcFile::open(path);
  if (opened) return std::optional<ArrowIpcFile>(std::move(*opened));
  const auto& error = opened.error();
  // Only a missing file becomes the empty optional; a refused permission, for example, stays an
  // error with its path.
  if (error.is_os_error() && error.os_error == std::errc::no_such_file_or_directory) {
    return std::optional<ArrowIpcFile>{};
  }
  return std::unexpected(failure_text(path, error));
}

std::expected<ArrowIpcFile, std::string> read_arrow_ipc_batches(const std::filesystem::path& path) {
  auto opened = ArrowIpcFile::open(path);
  if (!opened) return std::unexpected(failure_text(path, opened.error()));
  return std::move(*opened);
}

std::optional<std::size_t> batch_column_index(const ArrowIpcFile& file, std::string_view name) {
  return file.schema()->find(name);
}

std::optional<std::int32_t> arrow_get_i32(const RecordBatch& batch, std::optional<std::size_t> column,
                                          std::int64_t row) {
  const col::Array* a = cell(batch, column, row);
  if (a == nullptr) return std::nullopt;
  // Int64 is not narrowed: it falls to the default and gives no value.
  switch (a->type().id()) {
    case TypeId::Int32:
    case TypeId::Date32:
      return a->value<std::int32_t>(row);
    default:
      return std::nullopt;
  }
}

std::optional<double> arrow_get_f64(const RecordBatch& batch, std::optional<std::size_t> column, std::int64_t row) {
  const col::Array* a = cell(batch, column, row);
  if (a == nullptr) return std::nullopt;
  switch (a->type().id()) {
    case TypeId::Float64:
      return a->value<double>(row);
    case TypeId::Int32:
    case TypeId::Date32:
      return static_cast<double>(a->value<std::int32_t>(row));
    case TypeId::Int64:
      // Above 2^53 not every integer has a double: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(a->value<std::int64_t>(row));
    case TypeId::UInt32:
      return static_cast<double>(a->value<std::uint32_t>(row));
    default:
      return std::nullopt;
  }
}

std::optional<bool> arrow_get_bool(const RecordBatch& batch, std::optional<std::size_t> column, std::int64_t row) {
  const col::Array* a = cell(batch, column, row);
  if (a == nullptr || a->type().id() != TypeId::Boolean) return std::nullopt;
  return a->bool_value(row);
}

std::optional<std::chrono::year_month_day> arrow_get_date(const RecordBatch& batch, std::optional<std::size_t> column,
                                                          std::int64_t row) {
  // Day 0 gives 1970-01-01 and day 31 gives 1970-02-01.
  auto days = arrow_get_i32(batch, column, row);
  if (!days) return std::nullopt;
  return cohort_builder_common::date_from_unix_days(*days);
}

std::optional<std::string> arrow_get_string(const RecordBatch& batch, std::optional<std::size_t> column,
                                            std::int64_t row) {
  auto text = arrow_get_string_view(batch, column, row);
  if (!text) return std::nullopt;
  // The copy lets the text outlive the batch.
  return std::string(*text);
}

std::optional<std::string_view> arrow_get_string_view(const RecordBatch& batch, std::optional<std::size_t> column,
                                                      std::int64_t row) {
  const col::Array* a = cell(batch, column, row);
  if (a == nullptr || a->type().id() != TypeId::Utf8) return std::nullopt;
  return a->string_value(row);
}

}  // namespace cohort_builder_ingest
