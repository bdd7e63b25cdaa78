#pragma once
// File-system failures as values, parent-directory creation, and output files that appear at
// their path only when complete: written under a temporary name in the target folder and
// renamed over the target on commit, so a failed or interrupted write never leaves a
// half-written file where a later step (or a researcher) would take it for a finished one.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::fs {

enum class IoErrorKind : std::uint8_t {
  not_found,
  permission_denied,
  already_exists,
  is_a_directory,
  not_a_directory,
  storage_full,
  read_only_filesystem,
  file_too_large,
  invalid_input,
  other,
};

// An input/output failure: a kind and the message shown to the user.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  const std::string& to_string() const noexcept { return message; }

  // The operating system's failure: its kind and "{text} (os error {code})".
  static IoError from_errno(int errno_value);
  static IoError from_error_code(const std::error_code& ec);
  // A failure of kind other with the given text.
  static IoError other(std::string message);
};

IoErrorKind kind_of_errno(int errno_value) noexcept;

// Creates the parent folder of path with every missing ancestor; an existing folder is fine and a
// bare file name creates nothing. Fails with the file system's own failure.
std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path);

// Removes a file if it exists; a missing file is success.
std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path);

// An output file under construction. create() opens a new temporary file beside the target;
// write() appends; commit() closes it and renames it over the target. Destroying an uncommitted
// OutputFile (or discard()) removes the temporary file and leaves the target untouched.
class OutputFile {
 public:
  // Does not create parent folders (see create_parent_dirs). Fails with the open's failure.
  static std::expected<OutputFile, IoError> create(const std::filesystem::path& target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all bytes (one or more system writes).
  std::expected<void, IoError> write(std::string_view bytes);
  // Closes the file and renames it to the target path.
  std::expected<void, IoError> commit();
  void discard() noexcept;

  const std::filesystem::path& target() const noexcept { return target_; }
  const std::filesystem::path& temporary_path() const noexcept { return temp_; }

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path temp) noexcept;
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// Writes bytes to path whole: parent folders, temporary file, rename.
std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace platform::fs
