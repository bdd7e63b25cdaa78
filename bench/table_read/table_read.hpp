#pragma once
// The table_read tool's work: reading a Parquet or Arrow IPC file whole, its CSV text and its
// checksum. CSV cells follow in the conventions of the reference CSV files
// of our test corpora: ISO dates, timestamps with a 3/6/9-digit fraction only when non-zero and
// "Z" for zoned columns, shortest round-trip floats ("NaN", "inf", "-inf", "-0"), decimals with
// their scale, strings always quoted, nulls empty.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/columnar/columnar.hpp"

namespace table_read {

// Reads a Parquet file (or an Arrow IPC file, told by its magic bytes) whole.
std::expected<platform::columnar::Table, std::string> read_any_table(const std::filesystem::path& path);

// Reads the file one row group (Parquet) or record batch (Arrow) at a time, handing each batch to
// `visit` and dropping it after; returns the row count.
std::expected<std::int64_t, std::string> for_each_batch(
    const std::filesystem::path& path, const std::function<void(const platform::columnar::RecordBatch&)>& visit);

// The header line (quoted names) and the rows of one batch.
void append_header_csv(std::string& out, const platform::columnar::Schema& schema);
void append_batch_csv(std::string& out, const platform::columnar::RecordBatch& batch);

// Appends the CSV cell of row `i` (empty for a null).
void append_cell(std::string& out, const platform::columnar::Array& array, std::int64_t i);

// Appends a quoted CSV field (quotes doubled).
void append_quoted(std::string& out, std::string_view text);

// Shortest round-trip text of a float in the ECMAScript Number-to-String layout.
void append_double(std::string& out, double v);
void append_float(std::string& out, float v);

// ISO text of a day count since 1970-01-01 and of an instant in the given unit.
void append_date(std::string& out, std::int64_t days);
void append_timestamp(std::string& out, std::int64_t value, platform::columnar::TimeUnit unit, bool zoned);

// Order-independent checksum of a column, cheap enough to run on every cell.
std::uint64_t column_checksum(const platform::columnar::Array& array, std::uint64_t column_index);

}  // namespace table_read
