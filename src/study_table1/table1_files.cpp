/*
 * Turns Table 1 results into CSV files and into a long table with one statistic per row. The three
 * public writers share one template, which takes the header and cells from the row type's
 * CsvRowDescriptor. The path runs from the folder check through opening, header and records to the
 * final finish call, and the first failure ends it as a Table1Error. The long table is built in
 * memory and is written by a separate call.
 */
#include "study_table1/table1_files.hpp"

#include "platform/csv_rows/write_csv_rows.hpp"

#include <system_error>

namespace study_table1 {

namespace {

Table1Error detailed(Table1Error::Kind kind, std::string text) {
  Table1Error e = Table1Error::of(kind);
  e.detail = std::move(text);
  return e;
}

Table1Error csv_error(std::string text) { return detailed(Table1Error::Kind::Csv, std::move(text)); }

template <class Row>
std::expected<void, Table1Error> write_rows(std::span<const Row> rows, const std::filesystem::path& path) {
  // The table writer would create a missing folder; here a missing folder is the caller's fault.
  if (path.has_parent_path()) {
    // A bare file name such as "c.csv" has no parent path and skips this check.
    std::error_code ec;
    if (!std::filesystem::is_directory(path.parent_path(), ec)) {
      // When the parent exists but is not a directory, ec can be clear, so a fixed code supplies
      // the error text.
      const std::error_code missing = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
      return std::unexpected(csv_error(platform::files::IoError::from_error_code(missing).to_string()));
    }
  }
  auto table = platform::csv_rows::TableFile::open(path);
  if (!table) return std::unexpected(csv_error(table.error().to_string()));
  platform::csv_rows::Writer& w = (*table)->writer();
  bool header = false;
  for (const Row& row : rows) {
    // The header waits for the first row, which is why an empty span leaves the file without one.
    if (!header) {
      for (std::string_view name : platform::csv_rows::column_names<Row>()) w.field(name);
      if (auto ended = w.end_record(); !ended) {
        return std::unexpected(
            csv_error(platform::csv_rows::row_write_error(path, std::nullopt, ended.error()).to_string()));
      }
      header = true;
    }
    platform::csv_rows::write_row_cells<Row>(w, row);
    if (auto ended = w.end_record(); !ended) {
      return std::unexpected(
          csv_error(platform::csv_rows::row_write_error(path, std::nullopt, ended.error()).to_string()));
    }
  }
  // Only a failure here is reported as Io; every earlier one is Csv, so callers can tell the two
  // apart by kind.
  if (auto done = (*table)->finish(); !done) {
    return std::unexpected(detailed(Table1Error::Kind::Io, done.error().to_string()));
  }
  return {};
}

}  // namespace

std::vector<Table1PresentationRow> table1_presentation_rows(const Table1Result& result) {
  std::vector<Table1PresentationRow> out;
  // The factors match the entries in the two stats arrays below: 2 continuous and 4 categorical
  // rows give 2·8 + 4·4 = 32.
  out.reserve(result.continuous.size() * 8 + result.categorical.size() * 4);
  for (const auto& r : result.continuous) {
    // Counts become doubles to share one value column with the other statistics, so a count of 1
    // is written as 1.0 here but as 1 in the continuous summary.
    const std::pair<const char*, std::optional<double>> stats[] = {
        {"n_non_missing", static_cast<double>(r.n_non_missing)},
        {"n_missing", static_cast<double>(r.n_missing)},
        {"mean", r.mean},
        {"std_dev", r.std_dev},
        {"median", r.median},
        {"q1", r.q1},
        {"q3", r.q3},
        {"smd_vs_reference", r.smd_vs_reference}};
    for (const auto& [name, value] : stats) {
      // An absent statistic still gets its row, with an empty value; the category is absent for
      // continuous variables.
      out.push_back({"continuous", r.variable, std::nullopt, r.group, r.is_weighted, name, value});
    }
  }
  for (const auto& r : result.categorical) {
    const std::pair<const char*, std::optional<double>> stats[] = {{"count", r.count},
                                                                   {"denominator", r.denominator},
                                                                   {"proportion", r.proportion},
                                                                   {"smd_vs_reference", r.smd_vs_reference}};
    for (const auto& [name, value] : stats) {
      out.push_back({"categorical", r.variable, r.category, r.group, r.is_weighted, name, value});
    }
  }
  return out;
}

std::expected<void, Table1Error> write_continuous_summary_csv(std::span<const ContinuousSummaryRow> rows,
                                                              const std::filesystem::path& path) {
  return write_rows(rows, path);
}

std::expected<void, Table1Error> write_categorical_summary_csv(std::span<const CategoricalSummaryRow> rows,
                                                               const std::filesystem::path& path) {
  return write_rows(rows, path);
}

std::expected<void, Table1Error> write_table1_presentation_csv(std::span<const Table1PresentationRow> rows,
                                                               const std::filesystem::path& path) {
  return write_rows(rows, path);
}

}  // namespace study_table1
