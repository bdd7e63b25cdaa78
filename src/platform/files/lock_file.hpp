#pragma once
// An exclusive lock on a file, held through the open file description (not the process): the
// kernel drops it when the description's last descriptor closes, so a process that ends in any
// way, SIGKILL included, leaves no stale lock, and closing some other descriptor of the same
// file does not drop it. The holder writes a short text about itself into the file once it has
// the lock; a process that finds the lock held only reads that text and changes nothing.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform::files {

struct LockFailure {
  bool busy = false;      // another holder has it; `holder` is the text it wrote
  std::string holder;     // empty when it has not written its text yet
  std::error_code error;  // set when the file could not be opened or locked at all
  // The lock is held shared (by readers, who write no text): `holder` then names an earlier
  // exclusive holder, not the one in the way.
  bool held_shared = false;
  // The file has this many names (hard links, more than one): it is another file too, and its
  // text is not written. 0 otherwise.
  std::uint64_t links = 0;
};

class LockFile {
 public:
  // Opens or creates `path` (never through a link, never a file with other names: `links`), takes
  // the lock without waiting and replaces the file's text with `holder_text`. The parent folder
  // must exist.
  static std::expected<LockFile, LockFailure> acquire(const std::filesystem::path& path, std::string_view holder_text);
  // A shared lock on an existing file, for a reader: many readers may hold it at once, and it
  // keeps the exclusive lock from being taken (and is refused while that is held). Nothing is
  // written. A missing file is an error with `error` set to no_such_file_or_directory.
  static std::expected<LockFile, LockFailure> acquire_shared(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Releases the lock; the file stays.
  ~LockFile();

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  LockFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace platform::files
