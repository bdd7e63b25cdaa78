#pragma once
// Whole-file reads and crash-safe file writes. A write goes to a temporary file in the target's
// own directory and is renamed over the target once complete, so a reader (or the next run after
// a crash) sees either the old file or the new one, never a half-written one. OutputFile does this
// for files written piece by piece (tables); write_atomic for a whole text at once (manifests).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::files {

// A name for a temporary file beside `target` that no writer of this process has used: the
// writers' own form "{target}.tmp.{pid}.{n}", which a later run removes once this process is
// gone (remove_leftover_temporary_files).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Replaces `path` with `bytes`. The parent directory must exist. The file gets the usual
// permissions of a newly created file.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

// A file being written. create() opens a new temporary file beside the target (never through a
// planted file or link: O_EXCL); write() appends; commit() flushes it to disk, closes it and
// renames it over the target. Destroying an uncommitted OutputFile, or discard(), removes the
// temporary file and leaves the target as it was.
class OutputFile {
 public:
  // The target's parent directory must exist (see create_parent_dirs).
  static std::expected<OutputFile, std::error_code> create(const std::filesystem::path& target);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes every byte (one or more system writes).
  std::expected<void, std::error_code> write(std::string_view bytes);
  std::expected<void, std::error_code> commit();
  void discard() noexcept;

  const std::filesystem::path& target() const noexcept { return target_; }
  const std::filesystem::path& temporary_path() const noexcept { return temp_; }

 private:
  OutputFile(int fd, std::filesystem::path target, std::filesystem::path temp) noexcept;
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
};

// Creates the parent directory of path with every missing ancestor; an existing directory is no
// failure and a bare file name creates nothing.
std::expected<void, std::error_code> create_parent_dirs(const std::filesystem::path& path);

// The path as text for messages: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Removes a file; a missing file is success.
std::expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& path);

// The number of names (hard links) of the regular file at `path`, a link there not followed;
// none when no regular file is there. A file written in place that has more than one name is
// another file too: writing it would change that one.
std::optional<std::uint64_t> hard_link_count(const std::filesystem::path& path) noexcept;

// The process id in a file name that OutputFile gave its temporary file ("{target}.tmp.{pid}.{n}"),
// or none for any other name.
std::optional<long> temporary_file_owner(std::string_view file_name) noexcept;

// True when a process with this id runs on this host (one we may not signal counts as running).
bool process_running(long pid) noexcept;

// The target part of a temporary file's name ("{target}" of "{target}.tmp.{pid}.{n}"), or none.
std::optional<std::string_view> temporary_file_target(std::string_view file_name) noexcept;

// Removes the temporary files directly in `dir` (no subfolder; links not followed) whose writing
// process no longer runs, with `include_own` this process's own as well (only once none of its
// writers is open), and whose target `is_own_target` names as one of the caller's files; anything
// else of that form is someone else's and stays. Returns the files removed; a folder that cannot
// be listed is passed over.
std::vector<std::filesystem::path> remove_leftover_temporary_files(
    const std::filesystem::path& dir, bool include_own, const std::function<bool(std::string_view)>& is_own_target);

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

// What was being done to a file when it failed.
enum class FileOperation : std::uint8_t { read, write, create, remove };

// An input/output failure as the writers report it: a kind and the text shown to the user.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;

  const std::string& to_string() const noexcept { return message; }

  // The system's failure with its kind and the text "{description} (os error {code})".
  static IoError from_error_code(const std::error_code& ec);
  // A failure of kind other with the given text.
  static IoError other(std::string message);
  // A failure on a named file, "failed to {read|write|create|remove} {path}: {cause}", of the cause's
  // kind: what a user needs to find the file (a full disk, a folder that cannot be made).
  static IoError on_file(FileOperation operation, const std::filesystem::path& path, const std::error_code& cause);
  static IoError on_file(FileOperation operation, const std::filesystem::path& path, const IoError& cause);
};

// The whole file as bytes, when `path` is a regular file (a link to one followed). Anything else
// is not read, nor opened where opening could wait (a FIFO without a writer) or read forever (a
// device): a folder gives the system's "Is a directory", any other kind an error of kind
// invalid_input, "not a regular file but a FIFO" (a socket, a character device, a
// block device).
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path);

}  // namespace platform::files
