/*
 * Turns system failures into IoError values and builds output files under a temporary name that is
 * renamed over the target on commit. An OutputFile owns a descriptor and a temporary path: fd_ at
 * -1 means no more writing, and an empty temp_ means nothing to remove. Commit, discard and moves
 * keep these two in step, so the destructor can call discard in every state. The calls run create,
 * write as often as needed, then commit; leaving early at any point removes the temporary file.
 */
#include "platform/fs/fs.hpp"

#include "platform/text/text.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace platform::fs {

IoErrorKind kind_of_errno(int errno_value) noexcept {
  switch (errno_value) {
    case ENOENT: return IoErrorKind::not_found;
    case EACCES:
    case EPERM: return IoErrorKind::permission_denied;
    case EEXIST: return IoErrorKind::already_exists;
    case EISDIR: return IoErrorKind::is_a_directory;
    case ENOTDIR: return IoErrorKind::not_a_directory;
    case ENOSPC:
    case EDQUOT: return IoErrorKind::storage_full;
    case EROFS: return IoErrorKind::read_only_filesystem;
    case EFBIG: return IoErrorKind::file_too_large;
    case EINVAL: return IoErrorKind::invalid_input;
    default: return IoErrorKind::other;
  }
}

IoError IoError::from_errno(int errno_value) {
  return IoError{kind_of_errno(errno_value), platform::text::os_error_text(errno_value)};
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only these two categories carry errno values here; another category's 2 need not mean ENOENT,
  // so it gets kind other.
  const bool os = ec.category() == std::system_category() || ec.category() == std::generic_category();
  return IoError{os ? kind_of_errno(ec.value()) : IoErrorKind::other, platform::text::os_error_text(ec)};
}

IoError IoError::other(std::string message) { return IoError{IoErrorKind::other, std::move(message)}; }

std::expected<void, IoError> create_parent_dirs(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path) {
  // ENOENT also covers a missing folder on the way, which therefore counts as success too.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(IoError::from_errno(errno));
}

namespace {
// Keeps names apart within the process, even between threads; relaxed order is enough because only
// the number's uniqueness matters.
std::atomic<unsigned long> temp_counter{0};
}

std::expected<OutputFile, IoError> OutputFile::create(const std::filesystem::path& target) {
  // A hidden name in the target's own folder, so the final rename stays on one file system.
  const std::string name = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                           std::to_string(temp_counter.fetch_add(1, std::memory_order_relaxed));
  // For target "out/t.csv", process 42 and counter 0 this gives "out/.t.csv.tmp-42-0".
  std::filesystem::path temp = target.parent_path() / name;
  // O_EXCL makes an existing file or link of that name a failure instead of writing through it;
  // the umask narrows 0666.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return OutputFile(fd, target, std::move(temp));
}

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path temp) noexcept
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  // A moved-from path has an unspecified value; left uncleared, the source's destructor could
  // unlink the file that now belongs to this object.
  other.temp_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Drops this object's own unfinished file first, or its descriptor and temporary file would be
    // left behind.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

std::expected<void, IoError> OutputFile::write(std::string_view bytes) {
  // After commit, discard or a move there is no descriptor, and the call fails with EBADF.
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // A system write may take fewer bytes than offered: with 4 of 10 written, the loop goes on
    // with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> OutputFile::commit() {
  if (fd_ < 0) return std::unexpected(IoError::from_errno(EBADF));
  // Given up before closing, so a failed close is not repeated by discard on a number that may
  // have been reused.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    // Saved first, because the unlink below can overwrite errno.
    const int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(IoError::from_errno(err));
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return std::unexpected(IoError::from_errno(err));
  }
  // The temporary name no longer exists after the rename; clearing it leaves discard nothing to
  // do.
  temp_.clear();
  return {};
}

void OutputFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = create_parent_dirs(path); !made) return std::unexpected(made.error());
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  // On this return the destructor of file removes the partly written temporary file, and path
  // keeps its old content.
  if (auto w = file->write(bytes); !w) return std::unexpected(w.error());
  return file->commit();
}

}  // namespace platform::fs
