/*
 * Finds columns in an opened SAS7BDAT file and streams its rows with checked access to cells. A
 * caller opens the file, resolves names or candidates to positions, opens a stream over chosen or
 * all columns, then pulls rows and passes each to the cell getters. Searches for columns use
 * upper-cased, trimmed names, while a stream's own lookup is case-sensitive. Rows borrow the mask,
 * lookup and scratch text held by their ProjectedRowReader, so that reader must outlive them.
 * Failures travel back as SasError values, and an absent column or empty value is an empty
 * optional.
 */
#include "cohort_builder_ingest/register_sas_readers.hpp"

#include "cohort_builder_ingest/sas_value_utils.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

namespace cohort_builder_ingest {

namespace {

std::string_view column_name(const SasColumn& c) { return c.name; }

// Enters up to two keys per column, and try_emplace keeps whichever came first. With "AGE " at 0
// and "AGE" at 1, column 0 claims both spellings, so "AGE" leads to 0 and column 1 cannot be
// reached by name.
ColumnLookup make_lookup(const std::vector<SasColumn>& columns) {
  ColumnLookup lookup;
  lookup.reserve(columns.size() * 2);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    lookup.try_emplace(columns[i].name, i);
    lookup.try_emplace(std::string(platform::text::trim_end(columns[i].name)), i);
  }
  return lookup;
}

}  // namespace

SasResult<SasReader> open_sas_reader(const std::filesystem::path& path) { return SasReader::open(path); }

ColumnNameMap build_column_name_map(const SasReader& reader) {
  return build_name_map(reader.columns(), column_name, DuplicateNames::first_wins);
}

ColumnNameMap build_covariate_column_map(const SasReader& reader) {
  return build_name_map(reader.columns(), column_name, DuplicateNames::last_wins);
}

// Stops at the first missing name. An empty list succeeds with an empty vector, and a name given
// twice yields its position twice.
std::optional<std::vector<std::size_t>> resolve_required_columns(const SasReader& reader,
                                                                 std::span<const std::string_view> names) {
  const ColumnNameMap map = build_column_name_map(reader);
  std::vector<std::size_t> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    auto it = map.find(to_ascii_uppercase_string(name));
    if (it == map.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// Uses the same map and normalisation as resolve_required_columns, so the result is empty exactly
// when that function succeeds. Each call rebuilds the map, which suits one check per file rather
// than one per row.
std::vector<std::string> find_missing_columns(const SasReader& reader, std::span<const std::string_view> names) {
  const ColumnNameMap map = build_column_name_map(reader);
  std::vector<std::string> out;
  for (std::string_view name : names) {
    if (!map.contains(to_ascii_uppercase_string(name))) out.emplace_back(name);
  }
  return out;
}

// Turns positions back into stored spellings, which is what build_projection needs: its matching
// is case-sensitive, so the upper-cased map keys would not do.
std::optional<std::vector<std::string>> collect_column_names(const std::vector<SasColumn>& columns,
                                                             std::span<const std::size_t> indices) {
  std::vector<std::string> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) {
    if (i >= columns.size()) return std::nullopt;
    out.push_back(columns[i].name);
  }
  return out;
}

// The scratch string sits on the heap, and mask and lookup behind shared pointers, so the raw
// pointers handed to a row keep their targets when this reader is moved.
ProjectedRowReader::ProjectedRowReader(sas7bdat::SasRowReader rows, std::shared_ptr<const ColumnLookup> lookup,
                                       std::shared_ptr<const std::vector<std::uint8_t>> mask, std::size_t projected)
    : rows_(std::move(rows)),
      lookup_(std::move(lookup)),
      mask_(std::move(mask)),
      projected_(projected),
      scratch_(std::make_unique<std::string>()) {}

// An error, an empty optional at the end and a row are three separate outcomes: test the result
// first, then the optional.
SasResult<std::optional<ProjectedRow>> ProjectedRowReader::next_row() {
  auto row = rows_.next_row();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ProjectedRow>{};
  return std::optional<ProjectedRow>(ProjectedRow{**row, mask_.get(), lookup_.get(), scratch_.get()});
}

// Resolves the names to positions and marks them in a mask. The row stream itself is opened
// without the projection; the mask only decides which cells the accessors hand out.
SasResult<ProjectedRowReader> build_projection(SasReader& reader, std::span<const std::string> names) {
  const sas7bdat::ColumnProjection projection = sas7bdat::with_column_names({}, names);
  auto resolved = sas7bdat::resolve_projection(projection, reader.metadata());
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (!*resolved) return std::unexpected(SasError::invalid_metadata("column projection not specified"));
  const std::vector<std::uint64_t>& indices = **resolved;
  const std::size_t count = reader.columns().size();
  if (indices.empty()) return std::unexpected(SasError::invalid_metadata("projected column list may not be empty"));
  // One byte per file column, indexed by file position. Cells of a projected row are therefore
  // still addressed by their position in the file, not by their place in the name list.
  auto mask = std::make_shared<std::vector<std::uint8_t>>(count, 0);
  for (std::uint64_t i : indices) {
    // Must come before the mask is touched: with 5 columns, index 5 would read and write past its
    // end.
    if (i >= count) {
      return std::unexpected(
          SasError::invalid_metadata(fmt::format("column projection index {} exceeds column count {}", i, count)));
    }
    // Refusing repeats keeps projected_count() equal to the number of marked columns.
    if ((*mask)[i] != 0) {
      return std::unexpected(SasError::invalid_metadata(fmt::format("duplicate column projection index {}", i)));
    }
    (*mask)[i] = 1;
  }
  auto lookup = std::make_shared<const ColumnLookup>(make_lookup(reader.columns()));
  // Rewinds so that the new stream does not depend on where earlier reads left the source.
  if (auto seek = reader.source().seek(0); !seek) return std::unexpected(std::move(seek.error()));
  auto rows = sas7bdat::new_row_reader(reader);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ProjectedRowReader(std::move(*rows), std::move(lookup), std::move(mask), indices.size());
}

// The null mask stands for "every column", which spares building and testing one.
SasResult<ProjectedRowReader> open_all_column_rows(SasReader& reader) {
  auto lookup = std::make_shared<const ColumnLookup>(make_lookup(reader.columns()));
  if (auto seek = reader.source().seek(0); !seek) return std::unexpected(std::move(seek.error()));
  auto rows = sas7bdat::new_row_reader(reader);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ProjectedRowReader(std::move(*rows), std::move(lookup), nullptr, reader.columns().size());
}

// Only a position inside the row can fail the mask test. With 5 columns and only column 2
// projected, index 3 is refused here, while index 7 passes on to column_slice and fails or not by
// its rules.
SasResult<SasCell> projected_column_by_index(const ProjectedRow& row, std::size_t index) {
  if (index < row.view.columns.size() && row.mask != nullptr &&
      (index >= row.mask->size() || (*row.mask)[index] == 0)) {
    return std::unexpected(SasError::invalid_metadata(fmt::format("column index {} not found in row", index)));
  }
  return sas7bdat::column_slice(row.view, index);
}

SasResult<SasCell> projected_column_by_name(const ProjectedRow& row, std::string_view name) {
  auto it = row.lookup->find(name);
  if (it == row.lookup->end()) {
    // Helps when the trailing spaces differ from the stored ones: for a stored "AGE  ", the name
    // "AGE " misses at first and then matches the trimmed key "AGE".
    const std::string_view shortened = platform::text::trim_end(name);
    if (shortened.size() != name.size()) it = row.lookup->find(shortened);
  }
  // A column that exists but is not projected gives the same error as an unknown name.
  const bool projected = it != row.lookup->end() &&
                         (row.mask == nullptr || (it->second < row.mask->size() && (*row.mask)[it->second] != 0));
  if (!projected) {
    return std::unexpected(SasError::invalid_metadata(fmt::format("column name '{}' not found in row", name)));
  }
  return sas7bdat::column_slice(row.view, it->second);
}

SasResult<SasValue> decode_projected(const ProjectedRow& row, std::size_t index) {
  auto cell = projected_column_by_index(row, index);
  if (!cell) return std::unexpected(std::move(cell.error()));
  return sas7bdat::decode_cell(*cell, *row.scratch);
}

SasResult<std::optional<std::string>> sas_optional_text(const ProjectedRow& row, std::optional<std::size_t> slot) {
  if (!slot) return std::optional<std::string>{};
  auto value = decode_projected(row, *slot);
  if (!value) return std::unexpected(std::move(value.error()));
  std::string buffer;
  auto text = sas_optional_text_view(*value, buffer);
  if (!text) return std::optional<std::string>{};
  // Copied because the view may point into the local buffer or the row's scratch, neither of which
  // lasts for the caller.
  return std::optional<std::string>(std::string(*text));
}

SasResult<std::optional<std::int32_t>> sas_optional_i32(const ProjectedRow& row, std::optional<std::size_t> slot) {
  return sas_optional_i32_or(row, slot, std::nullopt);
}

SasResult<std::optional<std::int32_t>> sas_optional_i32_or(const ProjectedRow& row, std::optional<std::size_t> slot,
                                                           std::optional<std::int32_t> fallback) {
  // With fallback 2019, a missing column gives 2019, but a present column with an empty cell gives
  // none.
  if (!slot) return fallback;
  auto value = decode_projected(row, *slot);
  if (!value) return std::unexpected(std::move(value.error()));
  return sas_value_to_i32(*value);
}

SasResult<std::optional<double>> sas_optional_f64(const ProjectedRow& row, std::optional<std::size_t> slot) {
  if (!slot) return std::optional<double>{};
  auto value = decode_projected(row, *slot);
  if (!value) return std::unexpected(std::move(value.error()));
  return sas_value_to_f64(*value);
}

// Success with an empty optional covers both an absent slot and a value that yields no date; only
// a cell that cannot be taken is an error.
SasResult<std::optional<std::chrono::year_month_day>> sas_optional_date(const ProjectedRow& row,
                                                                        std::optional<std::size_t> slot) {
  if (!slot) return std::optional<std::chrono::year_month_day>{};
  auto value = decode_projected(row, *slot);
  if (!value) return std::unexpected(std::move(value.error()));
  return sas_value_to_date(*value);
}

// The three vectors of the plan stay parallel. If field 1 of three is missing, fields holds {0, 2}
// and entry 1 of each vector belongs to field 2. Field numbers are stored in one byte, so at most
// 256 candidate lists can be told apart.
std::optional<SasColumnPlan> plan_sas_columns(const SasReader& reader, std::span<const Candidates> candidates) {
  const ColumnNameMap map = build_column_name_map(reader);
  SasColumnPlan plan;
  for (std::size_t f = 0; f < candidates.size(); ++f) {
    auto position = find_first_column_index(map, candidates[f]);
    if (!position) {
      if (f == 0) return std::nullopt;
      continue;
    }
    plan.positions.push_back(*position);
    plan.names.push_back(reader.columns()[*position].name);
    plan.fields.push_back(static_cast<std::uint8_t>(f));
  }
  return plan;
}

}  // namespace cohort_builder_ingest

namespace cohort_builder_ingest {

SasResult<std::vector<std::optional<SasValue>>> sas_row_cells_collect(
    const ProjectedRow& row, std::span<const std::optional<std::size_t>> columns) {
  std::vector<std::optional<SasValue>> out;
  out.reserve(columns.size());
  for (const std::optional<std::size_t>& column : columns) {
    if (!column) {
      // The empty entry keeps out[k] aligned with columns[k].
      out.emplace_back();
      continue;
    }
    auto cell = projected_column_by_index(row, *column);
    if (!cell) return std::unexpected(std::move(cell.error()));
    // Decoded without the row's scratch because all values are held at once: in one shared buffer
    // a later text would overwrite an earlier one.
    out.emplace_back(sas7bdat::decode_cell(*cell));
  }
  return out;
}

// Hands out undecoded cells, with cells[k] belonging to field plan.fields[k]. The caller can reuse
// one vector for all rows. After a failure it mixes new entries with old or empty ones and must
// not be used.
SasResult<void> take_planned_cells(const ProjectedRow& row, const SasColumnPlan& plan, std::vector<SasCell>& cells) {
  cells.resize(plan.size());
  for (std::size_t k = 0; k < plan.size(); ++k) {
    auto cell = projected_column_by_index(row, plan.positions[k]);
    if (!cell) return std::unexpected(std::move(cell.error()));
    cells[k] = *cell;
  }
  return {};
}

}  // namespace cohort_builder_ingest
