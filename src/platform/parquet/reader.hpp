#pragma once
// Parquet file reader: whole files into Arrow record batches (platform::columnar).
//
// - Every row group is read; each becomes one record batch (more only where a text column of
//   the row group holds more than 2 GiB, so 32-bit offsets never wrap).
// - Top-level fields become columns in schema order. Nested fields (groups, repeated fields)
//   and types the layer does not read keep their position as Unsupported columns that know
//   only which rows are null.
// - Types follow the usual Parquet-to-Arrow mapping (INT32 -> Int32, Int8/16, UInt8/16/32,
//   Date32, Decimal128; INT64 -> Int64, UInt64, Timestamp, Decimal128; INT96 -> Timestamp(ns);
//   FLOAT, DOUBLE, BOOLEAN; BYTE_ARRAY -> Utf8 or Binary or Decimal128; FIXED_LEN_BYTE_ARRAY ->
//   Decimal128 or FixedSizeBinary), refined by the Arrow schema a writer stores under the
//   key "ARROW:schema" (LargeUtf8, Date64, Timestamp(Second), time zones).
// - Dictionary-encoded text stays dictionary + indices (logically Utf8).
// - Damaged files give an error that names the file and the fault; nothing is thrown but
//   std::bad_alloc when memory runs out, which says nothing of the file (the sizes a file gives
//   are bounded before anything is allocated for them).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/columnar/columnar.hpp"

namespace platform::parquet {

struct Error {
  enum class Kind : std::uint8_t {
    io,       // the file could not be opened or read: the operating system's error text
    invalid,  // not a Parquet file, damaged, or using a feature the reader lacks
  };
  Kind kind = Kind::invalid;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

struct ReadOptions {
  // Largest text array in bytes before a batch is cut (tests lower it).
  std::size_t max_text_bytes = 2147483647;
  // Files whose row groups hold at least this many bytes get their arrays from large slabs
  // that transparent huge pages can back (a slab lives until its last array is dropped); smaller
  // files use the heap. Tests lower it.
  std::uint64_t slabs_from_bytes = std::uint64_t{16} << 20;
};

class FileReader {
 public:
  static std::expected<FileReader, Error> open(const std::filesystem::path& path, ReadOptions options = {});

  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  // The file schema as converted to Arrow types.
  const std::shared_ptr<const columnar::Schema>& schema() const noexcept;
  std::size_t num_row_groups() const noexcept;
  std::int64_t num_rows() const noexcept;  // over all row groups

  // The record batches of one row group (none when it has no rows).
  std::expected<std::vector<columnar::RecordBatch>, Error> read_row_group(std::size_t index);

  // Some columns of one row group, by their position in schema(), in the order asked: each the
  // row group's rows of that column (in several arrays only where text passes the size limit).
  // Columns not asked for are neither read nor decoded.
  std::expected<std::vector<columnar::Column>, Error> read_row_group_columns(std::size_t index,
                                                                             std::span<const std::size_t> columns);
  std::int64_t row_group_num_rows(std::size_t index) const noexcept;

 private:
  struct State;
  explicit FileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Reads the whole file: its schema and every row group's batches in file order.
std::expected<columnar::Table, Error> read_table(const std::filesystem::path& path, ReadOptions options = {});

}  // namespace platform::parquet
