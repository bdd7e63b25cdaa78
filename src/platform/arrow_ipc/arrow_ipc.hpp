#pragma once
// Arrow IPC files (the random-access file format with footer), written and read.
//
// Writing: metadata version V5, little-endian, continuation-framed messages, zero padding after
// the opening magic and around every message and buffer to 64 bytes, a validity bitmap only for
// a column that holds nulls, no compression, no custom metadata. A field given a dictionary at
// create() is written dictionary-encoded: Int32 indices into that one dictionary (Utf8 or Binary
// values, no nulls), whose dictionary batch follows the schema, before the first record batch,
// and is never replaced or extended; other text columns are spelled out. A file is
// written under a temporary name beside its target and renamed onto it by finish(); a writer
// dropped without finish() removes its temporary file, so no footer-less file is ever left where
// a reader would look. A text column given in several chunks (see StringBuilder) makes the
// writer start a new record batch at each chunk boundary, so 32-bit offsets never wrap.
//
// Reading: files from this writer and from other Arrow writers, any number of record batches,
// buffer bodies compressed with zstd or LZ4 frames, legacy message framing, dictionary-encoded
// Utf8 and Binary columns with Int32 indices (given as dictionary arrays of the value type; a
// delta dictionary batch is refused). A column whose type the layer does not read (nested,
// other dictionary encodings, Time, Float16, ...) keeps its position in
// the schema with an Unsupported type and only its length and null count. Everything read is
// checked first: a damaged file is an error naming what is wrong, never a crash.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/columnar/columnar.hpp"

namespace platform::arrow_ipc {

// A failure of this layer: an operating-system failure (os_error set, message its text) or a
// file or batch that is not what the format requires (os_error empty).
struct IpcError {
  std::error_code os_error;
  std::string message;

  static IpcError os(std::error_code ec);
  static IpcError format(std::string message);
  bool is_os_error() const noexcept { return static_cast<bool>(os_error); }
  const std::string& to_string() const noexcept { return message; }
};

// The dictionary of each field of a schema, in field order: null (or a list shorter than the
// schema) for a field written plainly.
using Dictionaries = std::vector<std::shared_ptr<const columnar::Array>>;

// Writes one Arrow IPC file batch by batch: create(), write_batch() any number of times,
// finish(). Move-only; owned by one thread at a time.
class FileWriter {
 public:
  // Creates the parent folders and a temporary file beside `path`, and writes the opening
  // magic, the schema message and one dictionary batch per dictionary-encoded field. A
  // dictionary must be a plain array of its field's type without nulls.
  static std::expected<FileWriter, IpcError> create(const std::filesystem::path& path,
                                                    std::shared_ptr<const columnar::Schema> schema,
                                                    Dictionaries dictionaries = {});

  FileWriter(FileWriter&&) noexcept;
  FileWriter& operator=(FileWriter&&) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();  // abandons an unfinished file (see abandon())

  // Writes the columns as one record batch, or as several where a text column comes in several
  // chunks. The columns must fit the schema (count, types, equal lengths, no null in a
  // non-nullable field; a dictionary-encoded field's column made of dictionary arrays over its
  // field's own dictionary object); a misfit writes nothing and is reported. Buffers go to the file
  // straight from the arrays. A zero-row batch is written as such.
  std::expected<void, IpcError> write_batch(const std::vector<columnar::Column>& columns);

  // Writes the end-of-stream marker, the footer and the closing magic, closes the file and
  // renames it onto the target path. On failure the temporary file is removed.
  std::expected<void, IpcError> finish();

  // Closes and removes the temporary file without touching the target path. Idempotent.
  void abandon() noexcept;

  const columnar::Schema& schema() const noexcept;
  std::size_t batches_written() const noexcept;
  const std::filesystem::path& path() const noexcept;

 private:
  struct State;
  explicit FileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks the columns against the schema, then writes them as one file with one record batch
// (more only where a text column comes in chunks). Nothing is created when the check fails.
std::expected<void, IpcError> write_file(const std::filesystem::path& path,
                                         std::shared_ptr<const columnar::Schema> schema,
                                         const std::vector<columnar::Column>& columns, Dictionaries dictionaries = {});

// Reads an Arrow IPC file: the schema and the footer's index at open, each record batch on
// request into memory of its own (views into one read buffer per batch).
class FileReader {
 public:
  static std::expected<FileReader, IpcError> open(const std::filesystem::path& path);

  FileReader(FileReader&&) noexcept;
  FileReader& operator=(FileReader&&) noexcept;
  ~FileReader();

  const std::shared_ptr<const columnar::Schema>& schema() const noexcept;
  std::size_t num_batches() const noexcept;
  std::expected<columnar::RecordBatch, IpcError> read_batch(std::size_t index);

 private:
  struct State;
  explicit FileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole file: schema and every record batch in file order.
std::expected<columnar::Table, IpcError> read_file(const std::filesystem::path& path);

// The schema held by one encapsulated IPC schema message: its length prefix (with or without the
// continuation marker), then the flatbuffer. Parquet files keep it base64-encoded under the
// "ARROW:schema" key. The bytes may lie at any address.
std::expected<columnar::Schema, IpcError> decode_schema_message(const std::uint8_t* data, std::size_t size);

}  // namespace platform::arrow_ipc
