#include "platform/files/lock_file.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// At most this much of a holder's text is read back; the text is one short line.
constexpr std::size_t kHolderTextLimit = 4096;

std::string read_holder_text(int fd) {
  std::string text(kHolderTextLimit, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

bool write_all_at_start(int fd, std::string_view text) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes the lock of `type` on the whole of `fd` without waiting; on failure closes `fd`.
std::optional<LockFailure> lock_whole_file(int fd, short type) {
  struct ::flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // the whole file, however long
  int locked;
  do {
    locked = ::fcntl(fd, F_OFD_SETLK, &request);
  } while (locked != 0 && errno == EINTR);
  if (locked == 0) return std::nullopt;
  const int err = errno;
  LockFailure failure;
  if (err == EAGAIN || err == EACCES) {
    failure.busy = true;
    failure.holder = read_holder_text(fd);
    // Which kind of lock is in the way: readers leave the text of an earlier writer behind.
    struct ::flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0) failure.held_shared = probe.l_type == F_RDLCK;
  } else {
    failure.error = std::error_code(err, std::generic_category());
  }
  ::close(fd);
  return failure;
}

}  // namespace

std::expected<LockFile, LockFailure> LockFile::acquire(const std::filesystem::path& path,
                                                       std::string_view holder_text) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return std::unexpected(LockFailure{false, {}, last_error()});
  // The holder's text truncates the file: one with another name (a planted hard link) would lose
  // that file's content.
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    LockFailure failure;
    if (!S_ISREG(st.st_mode)) {
      failure.error = std::make_error_code(std::errc::invalid_argument);  // a FIFO or device planted there
    } else {
      failure.error = std::make_error_code(std::errc::too_many_links);
      failure.links = static_cast<std::uint64_t>(st.st_nlink);
    }
    ::close(fd);
    return std::unexpected(std::move(failure));
  }
  if (auto failure = lock_whole_file(fd, F_WRLCK)) return std::unexpected(std::move(*failure));
  errno = 0;
  if (!write_all_at_start(fd, holder_text)) {
    const std::error_code ec = errno != 0 ? last_error() : std::make_error_code(std::errc::io_error);
    ::close(fd);
    return std::unexpected(LockFailure{false, {}, ec});
  }
  return LockFile(fd, path);
}

std::expected<LockFile, LockFailure> LockFile::acquire_shared(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(LockFailure{false, {}, last_error()});
  if (auto failure = lock_whole_file(fd, F_RDLCK)) return std::unexpected(std::move(*failure));
  return LockFile(fd, path);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform::files
