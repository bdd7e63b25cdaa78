#pragma once
// The frame through which every register reader reads a SAS7BDAT file: opening, the map of
// normalised column names with the candidate search, required-column checks, row streams over
// chosen columns or all columns, cell access by column index or name, and the column-slot
// getters that take and convert one cell of the current row.
#include "cohort_builder_ingest/register_columns.hpp"
#include "sas7bdat/reader.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using sas7bdat::SasCell;
using sas7bdat::SasColumn;
using sas7bdat::SasError;
using sas7bdat::SasReader;
using sas7bdat::SasResult;
using sas7bdat::SasRowView;
using sas7bdat::SasValue;

// The file opened with its metadata read; the file is closed on every failure.
SasResult<SasReader> open_sas_reader(const std::filesystem::path& path);

// Normalised name -> position; of two columns with one normalised name the first keeps it.
ColumnNameMap build_column_name_map(const SasReader& reader);
// The same, but the later column wins (the labour-market, education and birth readers).
ColumnNameMap build_covariate_column_map(const SasReader& reader);

inline std::optional<std::size_t> find_first_column_index(const ColumnNameMap& map, Candidates candidates) {
  return find_first_candidate(map, candidates);
}
inline std::optional<std::size_t> find_first_covariate_column(const ColumnNameMap& map, Candidates candidates) {
  return find_first_candidate(map, candidates);
}

// The positions of all names, in the given order, or none when any is missing.
std::optional<std::vector<std::size_t>> resolve_required_columns(const SasReader& reader,
                                                                 std::span<const std::string_view> names);
// The given names, unchanged and in order, that the file lacks.
std::vector<std::string> find_missing_columns(const SasReader& reader, std::span<const std::string_view> names);
// The stored names of the columns at the given positions, or none when one is out of range.
std::optional<std::vector<std::string>> collect_column_names(const std::vector<SasColumn>& columns,
                                                             std::span<const std::size_t> indices);

// Column name -> position, each column entered under its stored name and that name without
// trailing white space; the first column keeps a repeated name.
using ColumnLookup = ColumnNameMap;

class ProjectedRowReader;

// One row of a stream: valid until the stream's next next_row().
struct ProjectedRow {
  SasRowView view;
  const std::vector<std::uint8_t>* mask = nullptr;  // null: every column is projected
  const ColumnLookup* lookup = nullptr;
  std::string* scratch = nullptr;  // decoded text of the row's cells may borrow it
};

class ProjectedRowReader {
 public:
  // The next row in file order; none at the end. After the end or an error every call reports
  // the end.
  SasResult<std::optional<ProjectedRow>> next_row();
  std::size_t projected_count() const noexcept { return projected_; }

 private:
  friend SasResult<ProjectedRowReader> build_projection(SasReader& reader, std::span<const std::string> names);
  friend SasResult<ProjectedRowReader> open_all_column_rows(SasReader& reader);
  ProjectedRowReader(sas7bdat::SasRowReader rows, std::shared_ptr<const ColumnLookup> lookup,
                     std::shared_ptr<const std::vector<std::uint8_t>> mask, std::size_t projected);

  sas7bdat::SasRowReader rows_;
  std::shared_ptr<const ColumnLookup> lookup_;
  std::shared_ptr<const std::vector<std::uint8_t>> mask_;
  std::size_t projected_ = 0;
  std::unique_ptr<std::string> scratch_;
};

// A stream over the named columns (stored names, matched exactly or without trailing white
// space; case-sensitive), positioned at the first row. Fails with "column projection not
// specified" when no non-empty name is given, and with the projection's own errors.
SasResult<ProjectedRowReader> build_projection(SasReader& reader, std::span<const std::string> names);
inline SasResult<ProjectedRowReader> project_columns(SasReader& reader, std::span<const std::string> names) {
  return build_projection(reader, names);
}
// A stream over every column.
SasResult<ProjectedRowReader> open_all_column_rows(SasReader& reader);

// The cell's bytes; a column outside the stream's projection is "column index {} not found in
// row", otherwise column_slice's own failures.
SasResult<SasCell> projected_column_by_index(const ProjectedRow& row, std::size_t index);
// By name (exact, then without trailing white space); "column name '{}' not found in row".
SasResult<SasCell> projected_column_by_name(const ProjectedRow& row, std::string_view name);

// The decoded cell at a position; text may borrow the row's scratch until the next decode.
SasResult<SasValue> decode_projected(const ProjectedRow& row, std::size_t index);

// Column-slot getters: an absent slot gives none (or the fallback); a cell that cannot be taken
// is the SasError.
// Numbers rendered (floats in the plain form), text trimmed, blank text none.
SasResult<std::optional<std::string>> sas_optional_text(const ProjectedRow& row, std::optional<std::size_t> slot);
SasResult<std::optional<std::int32_t>> sas_optional_i32(const ProjectedRow& row, std::optional<std::size_t> slot);
// The fallback stands in only for a missing column, never for an empty cell.
SasResult<std::optional<std::int32_t>> sas_optional_i32_or(const ProjectedRow& row, std::optional<std::size_t> slot,
                                                           std::optional<std::int32_t> fallback);
SasResult<std::optional<double>> sas_optional_f64(const ProjectedRow& row, std::optional<std::size_t> slot);
SasResult<std::optional<std::chrono::year_month_day>> sas_optional_date(const ProjectedRow& row,
                                                                        std::optional<std::size_t> slot);

// Which columns of a file a plan-driven reader takes: position, stored name and the record field
// each fills, in resolution order (the required identifier first).
struct SasColumnPlan {
  std::vector<std::size_t> positions;
  std::vector<std::string> names;
  std::vector<std::uint8_t> fields;
  std::size_t size() const noexcept { return positions.size(); }
};

// Field f is searched with candidates[f] in the first-wins map; field 0 is required (none when
// it is missing), every other field is planned only when present.
std::optional<SasColumnPlan> plan_sas_columns(const SasReader& reader, std::span<const Candidates> candidates);

}  // namespace cohort_builder_ingest

namespace cohort_builder_ingest {

// The decoded cells of the given columns, in order: a present column gives its value, an absent
// one (no slot) none. The first cell that cannot be taken ends the row with its failure. Text
// values may borrow the row's bytes: valid until the stream moves on.
SasResult<std::vector<std::optional<SasValue>>> sas_row_cells_collect(
    const ProjectedRow& row, std::span<const std::optional<std::size_t>> columns);

// Takes every planned cell of the row into cells (resized to the plan); the first cell that
// cannot be taken is the failure.
SasResult<void> take_planned_cells(const ProjectedRow& row, const SasColumnPlan& plan, std::vector<SasCell>& cells);

}  // namespace cohort_builder_ingest
