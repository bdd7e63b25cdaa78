#pragma once
// The CSV row reader: a CSV table read back into rows of a described row type, columns matched
// to fields by exact header name (any order, unknown columns passed over). One pass through an 8192-byte
// buffer; only accepted rows are kept.
//
// Lenient mode never fails and reports nothing: a file that cannot be opened gives no list, a
// record that does not fit is left out, a read failure part way ends the list there. Strict mode
// ends at the first problem with the message of CsvReadError.
#include "platform/csv_rows/row_descriptor.hpp"

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::csv_rows {

enum class ReadMode : std::uint8_t { lenient, strict };

// A strict read's failure. Texts: the system's message for a file that cannot be opened or read;
// "CSV error: record {r} (line: {l}, byte: {b}): found record with {n} fields, but the previous
// record has {h} fields"; "CSV parse error: record {r} (line {l}, field: {f}, byte: {b}): invalid
// utf-8: invalid UTF-8 in field {f} near byte index {i}"; "CSV deserialize error: record {r}
// (line: {l}, byte: {b}): {detail}" with the detail "field {i}: {parse message}", "missing field
// `{name}`" or "duplicate field `{name}`". Records count from 0 (the header), lines from 1.
struct CsvReadError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

// The row-type independent part of reading a table: the file, the header, the per-record
// field-count and UTF-8 checks, and the error texts. Also used directly by readers that match
// header names by rules of their own.
class ReportRecords {
 public:
  explicit ReportRecords(ReadMode mode);
  ~ReportRecords();
  ReportRecords(const ReportRecords&) = delete;
  ReportRecords& operator=(const ReportRecords&) = delete;

  // True when opened; false (lenient) when the file cannot be opened.
  std::expected<bool, CsvReadError> open(const std::filesystem::path& path);
  // Reads from a file the caller opened.
  void open(platform::csv::FileSource file);
  // True when the file has a header record.
  std::expected<bool, CsvReadError> read_header();
  const platform::csv::Record& header() const noexcept;
  // Moves to the next record with the header's field count and valid UTF-8. False at the end
  // (lenient: also after a read failure). Strict: such a record is an error.
  std::expected<bool, CsvReadError> next();
  const platform::csv::Record& record() const noexcept;
  CsvReadError deserialize_error(std::string_view detail) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

template <class Row, class Col>
bool parse_column(const Col& col, Row& row, std::string_view text, CellError& error) {
  auto value = Col::codec::parse(text);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  row.*(col.member) = std::move(*value);
  return true;
}

template <class Row, std::size_t... I>
bool parse_field(Row& row, std::size_t field, std::string_view text, CellError& error, std::index_sequence<I...>) {
  const auto& columns = CsvRowDescriptor<Row>::columns;
  bool ok = true;
  (void)((field == I ? (ok = parse_column(std::get<I>(columns), row, text, error), true) : false) || ...);
  return ok;
}

template <DescribedRow Row>
constexpr auto required_columns() {
  return std::apply([](const auto&... col) { return std::array<bool, sizeof...(col)>{col.required()...}; },
                    CsvRowDescriptor<Row>::columns);
}

std::string field_error_detail(std::size_t cell, std::string_view message);
std::string missing_field_detail(std::string_view name);
std::string duplicate_field_detail(std::string_view name);

}  // namespace detail

// The rows of an opened table, in file order (see visit_report_rows), with on_header(header)
// called once before them when the file has a header: a reader that must know which columns the
// file holds (an optional one it lacks) looks there.
template <DescribedRow Row, class OnHeader, class OnRow>
std::expected<bool, CsvReadError> visit_opened_report_rows(ReportRecords& in, ReadMode mode, OnHeader&& on_header,
                                                           OnRow&& on_row) {
  constexpr std::size_t kFields = column_count<Row>();
  constexpr auto names = column_names<Row>();
  constexpr auto required = detail::required_columns<Row>();

  auto has_header = in.read_header();
  if (!has_header) return std::unexpected(std::move(has_header.error()));
  if (!*has_header) return true;

  // Header cell -> field, compared byte for byte; kFields marks a column that is passed over.
  const platform::csv::Record& header = in.header();
  on_header(header);
  std::vector<std::size_t> field_of(header.size(), kFields);
  for (std::size_t i = 0; i < header.size(); ++i) {
    std::size_t j = 0;
    std::apply([&](const auto&... col) { ((col.accepts(header[i]) ? (field_of[i] = j, ++j) : ++j), ...); },
               CsvRowDescriptor<Row>::columns);
  }

  CellError cell_error;
  std::string detail_text;
  while (true) {
    auto more = in.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const platform::csv::Record& rec = in.record();
    Row row{};
    std::array<bool, kFields> seen{};
    detail_text.clear();
    for (std::size_t i = 0; i < rec.size(); ++i) {
      const std::size_t j = field_of[i];
      if (j == kFields) continue;
      if (seen[j]) {
        detail_text = detail::duplicate_field_detail(names[j]);
        break;
      }
      seen[j] = true;
      if (!detail::parse_field(row, j, rec[i], cell_error, std::make_index_sequence<kFields>{})) {
        detail_text = detail::field_error_detail(i, cell_error);
        break;
      }
    }
    if (detail_text.empty()) {
      for (std::size_t j = 0; j < kFields; ++j) {
        if (!seen[j] && required[j]) {
          detail_text = detail::missing_field_detail(names[j]);
          break;
        }
      }
    }
    if (!detail_text.empty()) {
      if (mode == ReadMode::strict) return std::unexpected(in.deserialize_error(detail_text));
      continue;
    }
    on_row(std::move(row));
  }
  return true;
}

template <DescribedRow Row, class OnRow>
std::expected<bool, CsvReadError> visit_opened_report_rows(ReportRecords& in, ReadMode mode, OnRow&& on_row) {
  return visit_opened_report_rows<Row>(in, mode, [](const platform::csv::Record&) {}, std::forward<OnRow>(on_row));
}

// Whether a header names `column`, byte for byte as the rows' fields are mapped to it.
inline bool header_has(const platform::csv::Record& header, std::string_view column) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (header[i] == column) return true;
  }
  return false;
}

// Reads path and calls on_header(header) once before the rows (see visit_opened_report_rows), then
// on_row(Row&&) for each accepted row, in file order. Returns false when a lenient read could not
// open the file (no list), true otherwise; a strict read returns its error.
template <DescribedRow Row, class OnHeader, class OnRow>
std::expected<bool, CsvReadError> visit_report_rows(const std::filesystem::path& path, ReadMode mode,
                                                    OnHeader&& on_header, OnRow&& on_row) {
  ReportRecords in(mode);
  auto opened = in.open(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!*opened) return false;
  return visit_opened_report_rows<Row>(in, mode, std::forward<OnHeader>(on_header), std::forward<OnRow>(on_row));
}
// The same over a file the caller opened; the file is closed before this returns.
template <DescribedRow Row, class OnHeader, class OnRow>
std::expected<bool, CsvReadError> visit_report_rows(platform::csv::FileSource file, ReadMode mode,
                                                    OnHeader&& on_header, OnRow&& on_row) {
  ReportRecords in(mode);
  in.open(std::move(file));
  return visit_opened_report_rows<Row>(in, mode, std::forward<OnHeader>(on_header), std::forward<OnRow>(on_row));
}

// Either of the above without a look at the header.
template <DescribedRow Row, class OnRow>
std::expected<bool, CsvReadError> visit_report_rows(const std::filesystem::path& path, ReadMode mode, OnRow&& on_row) {
  return visit_report_rows<Row>(path, mode, [](const platform::csv::Record&) {}, std::forward<OnRow>(on_row));
}
template <DescribedRow Row, class OnRow>
std::expected<bool, CsvReadError> visit_report_rows(platform::csv::FileSource file, ReadMode mode, OnRow&& on_row) {
  return visit_report_rows<Row>(std::move(file), mode, [](const platform::csv::Record&) {},
                                std::forward<OnRow>(on_row));
}

// A lenient read: no list when the file cannot be opened, else the accepted rows in file order.
template <DescribedRow Row>
std::optional<std::vector<Row>> read_report_rows_lenient(const std::filesystem::path& path) {
  std::vector<Row> rows;
  auto read = visit_report_rows<Row>(path, ReadMode::lenient, [&](Row&& row) { rows.push_back(std::move(row)); });
  if (!read || !*read) return std::nullopt;
  return rows;
}

// A strict read: every row in file order, or the first failure.
template <DescribedRow Row>
std::expected<std::vector<Row>, CsvReadError> read_report_rows_strict(const std::filesystem::path& path) {
  std::vector<Row> rows;
  auto read = visit_report_rows<Row>(path, ReadMode::strict, [&](Row&& row) { rows.push_back(std::move(row)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return rows;
}

}  // namespace platform::csv_rows
