/*
 * Reads a whole Parquet file through the platform reader and indexes its columns by name from the
 * table's schema, then moves the batches out of the table so they are not copied.
 */
#include "cohort_builder_ingest/parquet_row_utils.hpp"
#include "platform/parquet/reader.hpp"

namespace cohort_builder_ingest {

std::expected<ParquetBatches, IoError> load_parquet_batches(const std::filesystem::path& path) {
  auto table = platform::parquet::read_table(path);
  if (!table) return std::unexpected(IoError::other(table.error().to_string()));
  ParquetBatches out;
  out.column_index = build_name_map(
      table->schema->fields, [](const platform::columnar::Field& f) { return std::string_view(f.name); },
      DuplicateNames::last_wins);
  out.batches = std::move(table->batches);
  return out;
}

}  // namespace cohort_builder_ingest
