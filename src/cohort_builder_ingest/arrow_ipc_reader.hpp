#pragma once
// Cell access to the system's own Arrow IPC hand-off tables. Columns are found by their exact
// name; every getter is lenient: an absent column, a null cell or a column of another type gives
// no value, never an error.
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/columnar/columnar.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cohort_builder_ingest {

// An open Arrow IPC file: its schema, and its record batches in file order on request.
using ArrowIpcFile = platform::arrow_ipc::FileReader;

// No value when no file stands at the path. A file that exists but cannot be opened or is not
// a readable Arrow IPC file is an error "{path}: {cause}", so a damaged table is never taken for
// a missing one.
std::expected<std::optional<ArrowIpcFile>, std::string> open_arrow_ipc_file(const std::filesystem::path& path);

// The file, or the error "{path}: {cause}" for a missing file as for any other failure. The
// path is written as the caller gave it.
std::expected<ArrowIpcFile, std::string> read_arrow_ipc_batches(const std::filesystem::path& path);

// The first schema field named exactly `name` (case-sensitive, no trimming).
std::optional<std::size_t> batch_column_index(const ArrowIpcFile& file, std::string_view name);

using platform::columnar::RecordBatch;

// Int32: the value; Date32: the raw day count.
std::optional<std::int32_t> arrow_get_i32(const RecordBatch& batch, std::optional<std::size_t> column,
                                          std::int64_t row);
// Float64; else Int32 or Date32, Int64, UInt32 converted to the nearest double.
std::optional<double> arrow_get_f64(const RecordBatch& batch, std::optional<std::size_t> column, std::int64_t row);
std::optional<bool> arrow_get_bool(const RecordBatch& batch, std::optional<std::size_t> column, std::int64_t row);
// Date32 or Int32 day counts since 1970-01-01.
std::optional<std::chrono::year_month_day> arrow_get_date(const RecordBatch& batch, std::optional<std::size_t> column,
                                                          std::int64_t row);
// Utf8 only, exactly as stored (an empty text is a value).
std::optional<std::string> arrow_get_string(const RecordBatch& batch, std::optional<std::size_t> column,
                                            std::int64_t row);
// The same text viewed in the batch (valid while the batch lives), for readers of large tables.
std::optional<std::string_view> arrow_get_string_view(const RecordBatch& batch, std::optional<std::size_t> column,
                                                      std::int64_t row);

}  // namespace cohort_builder_ingest
