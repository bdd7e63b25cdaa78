#pragma once
// Register extracts delivered as Parquet: a whole file loaded as record batches (text columns
// stay dictionary-encoded where the file has them, so memory follows the file's own size), an
// index of normalised column names, and converting cell getters that accept several physical
// types. Getter failures are values: an I/O error of kind other with a fixed text.
#include "cohort_builder_ingest/register_columns.hpp"
#include "platform/columnar/columnar.hpp"
#include "platform/files/files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using platform::columnar::Array;
using platform::columnar::RecordBatch;
using platform::files::IoError;

template <class T>
using CellResult = std::expected<std::optional<T>, IoError>;

struct ParquetBatches {
  // Normalised field name -> position; of two fields with one normalised name the later wins.
  ColumnNameMap column_index;
  std::vector<RecordBatch> batches;  // file order; every batch has the file schema's columns
};

// The whole file, every column and row group. A file that cannot be opened gives the system's
// error; any other failure an error of kind other with the Parquet layer's text. Never part of
// a file.
std::expected<ParquetBatches, IoError> load_parquet_batches(const std::filesystem::path& path);

// The first candidate present in the loaded index.
inline std::optional<std::size_t> find_first_batch_column(const ColumnNameMap& column_index, Candidates candidates) {
  return find_first_candidate(column_index, candidates);
}

// Each wanted name's position (normalised before the lookup), in the order given.
std::vector<std::optional<std::size_t>> lookup_column_positions(const ColumnNameMap& column_index,
                                                                std::span<const std::string_view> wanted);

// Int32; Int64 within 32 bits; UInt32/UInt64 below 2^31; Float32/Float64 rounded half away from
// zero and clamped (not-a-number gives no value); Boolean 1 or 0; any other type through its text
// (parse_lenient_i32).
CellResult<std::int32_t> parquet_get_i32(const Array& column, std::int64_t row);
// Date32; Date64 and timestamps as their UTC date (floor division; an unrepresentable date is an
// error); Int32/Int64/UInt32/UInt64 by date_from_integer; any other type through its text
// (parse_date_text).
CellResult<std::chrono::year_month_day> parquet_get_date(const Array& column, std::int64_t row);
// Utf8/LargeUtf8 trimmed (blank: no value); integers in decimal; floats as their shortest
// positional digits ("NaN", "inf", "-inf", "-0"); Boolean "true"/"false"; dates and timestamps as
// "YYYY-MM-DD". Any other type: "unsupported parquet column type for string conversion: {type}".
CellResult<std::string> parquet_get_string(const Array& column, std::int64_t row);

// The same text without an owned copy: a view into the column (text types) or into scratch.
// Valid while the column and scratch are.
CellResult<std::string_view> parquet_text_view(const Array& column, std::int64_t row, std::string& scratch);

inline CellResult<std::int32_t> get_i32_cell(const RecordBatch& batch, std::size_t column, std::int64_t row) {
  return parquet_get_i32(batch.columns[column], row);
}
inline CellResult<std::chrono::year_month_day> get_date_cell(const RecordBatch& batch, std::size_t column,
                                                             std::int64_t row) {
  return parquet_get_date(batch.columns[column], row);
}
inline CellResult<std::string> get_string_cell(const RecordBatch& batch, std::size_t column, std::int64_t row) {
  return parquet_get_string(batch.columns[column], row);
}
// Float64; Float32 widened; integers to the nearest double; any other type through its trimmed
// text read as a decimal number (no number: no value).
CellResult<double> parquet_get_f64(const RecordBatch& batch, std::size_t column, std::int64_t row);
// The date's year (no range check); else the integer reading when it lies in 1900..2100.
CellResult<std::int32_t> parquet_get_year(const RecordBatch& batch, std::size_t column, std::int64_t row);

// True when the cell holds something: not null, and for text types not blank. A getter that
// gives no value for a given cell met a value it could not convert.
bool parquet_cell_given(const Array& column, std::int64_t row) noexcept;

// True when every getter reads cells of this type without ever failing, so a reader may skip
// checking such columns in advance.
bool parquet_getters_cannot_fail(const platform::columnar::DataType& type) noexcept;
inline bool parquet_getters_cannot_fail(const Array& column) noexcept {
  return parquet_getters_cannot_fail(column.type());
}

}  // namespace cohort_builder_ingest
