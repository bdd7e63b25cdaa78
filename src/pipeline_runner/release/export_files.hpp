#pragma once
// The building blocks with which the release screening fills the release folder: the error type
// of the screening, the safe opening of a screened file, the text sample and delimiter guess,
// the place of a file under "ready" or "review", the plain copy and the masked copy.
//
// A screened file is only ever opened as a regular file: never through a symbolic link, never a
// FIFO, socket or device (opening one could block the run or read something that is no output).
#include "platform/csv/csv.hpp"
#include "platform/files/files.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pipeline_runner {

// The failure of a screening step. Display texts: "I/O error: {message}", "CSV error: {message}",
// "JSON error: {message}", "invalid config for {key}: {message}", "invalid path for {key}: {message}".
struct ExportCheckError {
  // Interrupted: a stop signal ended the screening before its copies were made.
  enum class Kind : std::uint8_t { Io, Json, Csv, InvalidConfig, InvalidPath, Interrupted };
  Kind kind = Kind::Io;
  std::string key;      // InvalidConfig, InvalidPath
  std::string message;  // the carried error's own text
  // A copy's own file could not be written (a full disk, a read-only release folder), as opposed
  // to a source that could not be read.
  bool copy_not_written = false;

  static ExportCheckError io(std::string message) { return {Kind::Io, {}, std::move(message)}; }
  static ExportCheckError io(const std::error_code& ec);
  static ExportCheckError csv(std::string message) { return {Kind::Csv, {}, std::move(message)}; }
  static ExportCheckError invalid_config(std::string key, std::string message) {
    return {Kind::InvalidConfig, std::move(key), std::move(message)};
  }
  static ExportCheckError invalid_path(std::string key, std::string message) {
    return {Kind::InvalidPath, std::move(key), std::move(message)};
  }
  static ExportCheckError interrupted(int signal);
  std::string to_string() const;
  bool operator==(const ExportCheckError&) const = default;
};

// Io "failed to {operation} {path}: {system error}".
ExportCheckError io_at(platform::files::FileOperation operation, const std::filesystem::path& path,
                       const std::error_code& ec);

// ---------------------------------------------------------------- paths

// The components of a path, "." components and empty trailing ones left out.
std::vector<std::filesystem::path> path_components(const std::filesystem::path& p);
// `path` lies in or is `prefix`, compared component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);
// `path` without the leading components of `prefix`; none when it does not lie there.
std::optional<std::filesystem::path> strip_path_prefix(const std::filesystem::path& path,
                                                       const std::filesystem::path& prefix);

// The record path as a relative path: InvalidPath "dst_export.relative_path" with
// "invalid relative path: {path}" for an absolute path or one holding "..".
std::expected<std::filesystem::path, ExportCheckError> build_export_relative_path(const std::filesystem::path& path);

// The place of a screened file below the release folder: the status, the stage ("prematch" or
// "analysis") when the path starts with a stage directory, then one flat name of the remaining
// components joined with "__" (a layout directory merged with the profile or scope after it).
std::filesystem::path classify_output_path(std::string_view status, const std::filesystem::path& relative_path);

// Where the copies of the stage in `stage_dir` go below "ready" and "review" of the release
// folder of `base`: the folder "prematch" or "analysis" (classify_output_path's stage), or empty
// when they lie flat in the areas themselves (a stage folder that is the base).
std::filesystem::path release_stage_entry(const std::filesystem::path& stage_dir, const std::filesystem::path& base);

// Visits the entries below `roots` depth first with an explicit stack (a deep tree does not grow
// the call stack). visit(path, status) gets each entry's own status, links not followed, and
// returns whether a directory is entered. Io when a directory cannot be listed or an entry read.
std::expected<void, ExportCheckError> walk_output_tree(
    std::span<const std::filesystem::path> roots,
    const std::function<bool(const std::filesystem::path&, std::filesystem::file_status)>& visit);

// ---------------------------------------------------------------- reading

// A regular file opened for reading.
class RegularFile {
 public:
  // Io "not a regular file" for anything else; the system's error when it cannot be opened.
  static std::expected<RegularFile, ExportCheckError> open(const std::filesystem::path& path);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  // One read of up to `capacity` bytes at `offset`; 0 at the end.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, char* buffer, std::size_t capacity) const;

 private:
  explicit RegularFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::size_t kTextSampleBytes = 65536;

// The first read of at most 65,536 bytes, invalid UTF-8 replaced by U+FFFD.
std::expected<std::string, ExportCheckError> read_text_sample(const std::filesystem::path& path);
std::expected<std::string, ExportCheckError> read_text_sample(const RegularFile& file);

// The most frequent of ',', ';', '\t', '|' on the sample's first line; a tie goes to the later
// one in that order, so a line holding none gives '|'.
char sniff_csv_delimiter(std::string_view text);

// A delimited table read record by record with the delimiter sniffed from its text sample.
// Every field must be valid UTF-8. With a byte limit, reading past it fails (for reading only
// the header row of a table too large to read whole).
class ScreenedTable {
 public:
  static std::expected<std::unique_ptr<ScreenedTable>, ExportCheckError> open(
      const std::filesystem::path& path, std::uint64_t byte_limit = std::numeric_limits<std::uint64_t>::max());
  ScreenedTable(const ScreenedTable&) = delete;
  ScreenedTable& operator=(const ScreenedTable&) = delete;

  char delimiter() const noexcept { return delimiter_; }
  // The last read failed because the byte limit was reached, not because the table is bad.
  bool limit_reached() const noexcept { return source_.limit_reached(); }
  // True when a record was read, false at the end; Csv on a read failure or invalid text.
  std::expected<bool, ExportCheckError> next(platform::csv::Record& record);
  // The same without the text check.
  std::expected<bool, ExportCheckError> next_raw(platform::csv::Record& record);

 private:
  class Source final : public platform::csv::Source {
   public:
    Source(const RegularFile& file, std::uint64_t limit) noexcept : file_(file), limit_(limit) {}
    std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t capacity) override;
    bool limit_reached() const noexcept { return limit_reached_; }

   private:
    const RegularFile& file_;
    std::uint64_t offset_ = 0;
    std::uint64_t limit_;
    bool limit_reached_ = false;
  };
  ScreenedTable(RegularFile file, char delimiter, std::uint64_t limit);

  RegularFile file_;
  char delimiter_;
  std::uint64_t limit_;
  Source source_;
  platform::csv::RecordReader reader_;
};

// Csv "invalid UTF-8 in field {n} of the record on line {line}" for the first such field.
std::optional<ExportCheckError> invalid_text(const platform::csv::Record& record);

// The fields of a record as texts.
std::vector<std::string> record_fields(const platform::csv::Record& record);

// ---------------------------------------------------------------- copies

// Copies output_dir/record_path to its place for `status` below export_dir. A symbolic link is
// passed over (success, nothing copied); any other non-regular file is refused.
std::expected<void, ExportCheckError> copy_export_file(const std::filesystem::path& output_dir,
                                                       const std::filesystem::path& export_dir, std::string_view status,
                                                       const std::filesystem::path& record_path);

// Writes the table output_dir/record_path to its "ready" place with every cell the table screen
// hides replaced (small counts, count texts and the shares that would give them back) and its
// statistics at publication precision (below); returns whether any cell was masked. The copy is kept only
// when it masked something and was written whole; otherwise no file is left at the target, so
// the ready area never holds an unmasked copy of a table held back for review.
// `stage`, when given, judged the stage's own tables together (stage_screen.hpp).
class StageScreen;
std::expected<bool, ExportCheckError> write_masked_ready_copy(const std::filesystem::path& output_dir,
                                                              const std::filesystem::path& export_dir,
                                                              const std::filesystem::path& record_path,
                                                              std::uint64_t min_cell_count,
                                                              const StageScreen* stage = nullptr);
// A ready table of ours (one a release declaration names) as the release shows it: its shares,
// SMDs and KS distances to 3 decimals, its other statistics to 2, at its "ready" place; returns
// false, writing nothing, for any other table (copied as it is).
std::expected<bool, ExportCheckError> write_published_ready_copy(const std::filesystem::path& output_dir,
                                                                 const std::filesystem::path& export_dir,
                                                                 const std::filesystem::path& record_path,
                                                                 std::uint64_t min_cell_count,
                                                                 const StageScreen* stage = nullptr);

}  // namespace pipeline_runner
