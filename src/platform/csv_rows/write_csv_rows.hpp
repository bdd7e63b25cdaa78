#pragma once
// The generic CSV table writer: a list of rows of one described row type into one file, in the
// dialect of platform/csv (header just before the first row, a table without rows is a 0-byte
// file). The table is written under a temporary name beside the path and renamed over it when
// complete; a failed write leaves whatever stood at the path before.
#include "platform/csv_rows/row_descriptor.hpp"
#include "platform/files/files.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <string_view>

namespace platform::csv_rows {

using platform::files::IoError;

// One table file being written.
class TableFile {
 public:
  // Creates the parent folder ("failed to create {folder}: {cause}") and the file ("failed to
  // create {path}: {cause}", kind other). Dropped without finish(), it leaves no file behind.
  static std::expected<std::unique_ptr<TableFile>, IoError> open(const std::filesystem::path& path,
                                                                 char delimiter = ',');
  ~TableFile();

  Writer& writer() noexcept;
  const std::filesystem::path& path() const noexcept;
  // Writes out the buffer and puts the complete file at its path ("failed to write {path}: {cause}").
  std::expected<void, IoError> finish();

 private:
  struct Impl;
  explicit TableFile(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The failure of a row (or of the header before it) of the table at `path`: a failed write to the
// file as "failed to write {path}: {cause}"; a row the dialect refuses as kind other with the
// writer's text, prefixed with "CSV write error for row type `{row_type}`: " when a row type is named.
IoError row_write_error(const std::filesystem::path& path, std::optional<std::string_view> row_type,
                        const platform::csv::WriteError& error);

// Writes rows (any input range of one described row type) to path. row_type names the row type in
// a row's failure text; without it the writer's text stands alone.
template <DescribedRow Row, std::ranges::input_range Rows>
std::expected<void, IoError> write_described_rows(const Rows& rows, const std::filesystem::path& path,
                                                  std::optional<std::string_view> row_type) {
  auto table = TableFile::open(path);
  if (!table) return std::unexpected(std::move(table.error()));
  Writer& w = (*table)->writer();
  bool header_written = false;
  for (auto&& row : rows) {
    if (!header_written) {
      for (std::string_view name : column_names<Row>()) w.field(name);
      if (auto ended = w.end_record(); !ended) return std::unexpected(row_write_error(path, row_type, ended.error()));
      header_written = true;
    }
    write_row_cells<Row>(w, row);
    if (auto ended = w.end_record(); !ended) return std::unexpected(row_write_error(path, row_type, ended.error()));
  }
  return (*table)->finish();
}

// The generic writer: every row in order; a failed row reads
// "CSV write error for row type `{qualified type name}`: {error}".
template <std::ranges::input_range Rows>
requires DescribedRow<std::ranges::range_value_t<Rows>> std::expected<void, IoError> write_csv_rows(
    const Rows& rows, const std::filesystem::path& path) {
  using Row = std::ranges::range_value_t<Rows>;
  return write_described_rows<Row>(rows, path, CsvRowDescriptor<Row>::type_name);
}

// For tables that exist only when they have rows: writes the rows and returns true, or, with no
// rows, removes a file left at path by an earlier run (so a stale table is never taken for a
// current one) and returns false.
template <std::ranges::sized_range Rows>
requires DescribedRow<std::ranges::range_value_t<Rows>> std::expected<bool, IoError> write_csv_rows_if_any(
    const Rows& rows, const std::filesystem::path& path) {
  if (std::ranges::empty(rows)) {
    if (auto removed = platform::files::remove_file_if_exists(path); !removed) {
      return std::unexpected(IoError::on_file(platform::files::FileOperation::write, path, removed.error()));
    }
    return false;
  }
  if (auto written = write_csv_rows(rows, path); !written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace platform::csv_rows
