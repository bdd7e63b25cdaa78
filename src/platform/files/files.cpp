/*
 * Wraps POSIX file calls so that a written file appears at its path only once complete. OutputFile
 * writes to a temporary file beside the target; commit syncs and renames it, while dropping the
 * object uncommitted removes it. The readers return a file's whole content, one of them refusing
 * whatever is not a regular file. The functions that parse temporary names rely on the pattern
 * built by temporary_path_for, so both must change together; the leftover cleanup uses them to
 * find files of ended processes. Failures start as std::error_code and become IoError where a kind
 * and a text are wanted.
 */
#include "platform/files/files.hpp"

#include "platform/files/drive_path.hpp"

#include "platform/text/text.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::files {

namespace {

// Call it directly after the failed call, since a later call may overwrite errno.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Atomic, so threads creating files at the same time draw different numbers.
std::atomic<unsigned> temp_counter{0};

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path temp = target;
  // In process 42 the first name for "out.csv" is "out.csv.tmp.42.0". Staying in the target's
  // folder matters because rename cannot cross file systems.
  temp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(temp_counter.fetch_add(1));
  return temp;
}

std::expected<OutputFile, std::error_code> OutputFile::create(const std::filesystem::path& target) {
  std::filesystem::path temp = temporary_path_for(target);
  // O_EXCL makes a name already taken an error instead of writing into an existing file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return OutputFile(fd, target, std::move(temp));
}

OutputFile::OutputFile(int fd, std::filesystem::path target, std::filesystem::path temp) noexcept
    : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), target_(std::move(other.target_)), temp_(std::move(other.temp_)) {
  // A moved-from path has an unspecified value; left as it is, the other object's destructor might
  // unlink the file that now belongs here.
  other.temp_.clear();
}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    // Gives up the file held so far, closing it and removing its temporary, before taking over the
    // other one.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    other.temp_.clear();
  }
  return *this;
}

OutputFile::~OutputFile() { discard(); }

std::expected<void, std::error_code> OutputFile::write(std::string_view bytes) {
  // The descriptor is -1 after a commit, a discard or a move away.
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    // The system may take fewer bytes than offered: if it takes 4 of 10, the next pass offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> OutputFile::commit() {
  if (fd_ < 0) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  std::error_code ec;
  // Syncing before the rename keeps the target's name from pointing at content that has not
  // reached the disk.
  if (::fsync(fd_) != 0) ec = last_error();
  // The descriptor is closed even when fsync failed, and the first error is the one reported.
  // Setting fd_ to -1 keeps discard from closing the same number twice.
  if (::close(std::exchange(fd_, -1)) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp_.c_str(), target_.c_str()) != 0) ec = last_error();
  if (ec) {
    discard();
    return std::unexpected(ec);
  }
  // The temporary name no longer exists, and an empty temp_ tells the destructor that there is
  // nothing to unlink.
  temp_.clear();
  return {};
}

// Safe to repeat: the first call resets both fields, so a second one does nothing.
void OutputFile::discard() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto file = OutputFile::create(path);
  if (!file) return std::unexpected(file.error());
  // Returning here destroys the uncommitted file, which removes the temporary and leaves the
  // target as it was.
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

namespace {

// Everything left to read from `fd`, which is closed in any case.
std::expected<std::string, std::error_code> read_to_end(int fd) {
  std::string out;
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// What a file of this mode is, when it is neither a regular file nor a folder.
std::string_view special_file_kind(mode_t mode) noexcept {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a special file";
}

}  // namespace

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return read_to_end(fd);
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path) {
  // Looked at before it is opened: opening a socket fails, and a FIFO or a device is not to be
  // opened at all. Opened without waiting all the same, and looked at again, for a file replaced
  // in between.
  const auto refused = [](mode_t mode) -> std::optional<IoError> {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return IoError::from_error_code(std::make_error_code(std::errc::is_a_directory));
    return IoError{IoErrorKind::invalid_input, std::string("not a regular file but ").append(special_file_kind(mode))};
  };
  struct ::stat before {};
  // stat follows symbolic links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(IoError::from_error_code(last_error()));
  if (auto no = refused(before.st_mode)) return std::unexpected(std::move(*no));
  // O_NOCTTY keeps a terminal that took the file's place from becoming the controlling terminal of
  // this process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_error_code(last_error()));
  struct ::stat opened {};
  // fstat describes the file actually opened, whatever the path names by now.
  if (::fstat(fd, &opened) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(IoError::from_error_code(ec));
  }
  if (auto no = refused(opened.st_mode)) {
    ::close(fd);
    return std::unexpected(std::move(*no));
  }
  auto content = read_to_end(fd);
  if (!content) return std::unexpected(IoError::from_error_code(content.error()));
  return std::move(*content);
}

bool is_drive_form_path(const std::filesystem::path& path) noexcept {
  const std::string& text = path.native();
  // "E:" and "e:/data" match, while "ab:c" does not, as its second character is no colon.
  if (text.size() < 2 || text[1] != ':') return false;
  const char letter = text[0];
  return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

// A path in drive form fails with "no such device" and creates nothing.
std::expected<void, std::error_code> create_parent_dirs(const std::filesystem::path& path) {
  if (is_drive_form_path(path)) return std::unexpected(std::make_error_code(std::errc::no_such_device));
  const auto parent = path.parent_path();
  // A bare name such as "a.csv" has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::string path_text(const std::filesystem::path& path) { return platform::text::utf8_lossy(path.native()); }

std::expected<void, std::error_code> remove_file_if_exists(const std::filesystem::path& path) {
  // A file already gone counts as success. For a symbolic link, unlink removes the link and not
  // what it points to.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(last_error());
}

std::optional<std::uint64_t> hard_link_count(const std::filesystem::path& path) noexcept {
  struct ::stat st;
  // lstat does not follow links, so a symbolic link gives no count, like a folder or a missing
  // file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_nlink);
}

std::optional<long> temporary_file_owner(std::string_view name) noexcept {
  // "{target}.tmp.{pid}.{n}": two runs of digits after ".tmp.", the target not empty.
  const auto digits = [](std::string_view t) {
    // At most 18 digits, so the value built below fits a 64-bit long without overflow.
    return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Read from the right, so dots in the target do no harm: "a.b.csv.tmp.42.7" yields "7", then
  // "42", and leaves "a.b.csv.tmp".
  const std::size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || !digits(name.substr(last_dot + 1))) return std::nullopt;
  const std::string_view head = name.substr(0, last_dot);
  const std::size_t pid_dot = head.rfind('.');
  if (pid_dot == std::string_view::npos || !digits(head.substr(pid_dot + 1))) return std::nullopt;
  constexpr std::string_view kMark = ".tmp";
  const std::string_view target_and_mark = head.substr(0, pid_dot);
  if (!target_and_mark.ends_with(kMark) || target_and_mark.size() == kMark.size()) return std::nullopt;
  long pid = 0;
  for (char c : head.substr(pid_dot + 1)) pid = pid * 10 + (c - '0');
  return pid;
}

bool process_running(long pid) noexcept {
  // Zero and negative numbers would make kill address process groups, and a number that changes
  // when cast to pid_t cannot name a process.
  if (pid <= 0 || pid != static_cast<long>(static_cast<pid_t>(pid))) return false;
  // Signal 0 delivers nothing and only tests for existence; EPERM means that the process exists
  // but may not be signalled by this one.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string_view> temporary_file_target(std::string_view name) noexcept {
  if (!temporary_file_owner(name)) return std::nullopt;
  // Two dot-separated runs of digits, then ".tmp", end the name.
  name = name.substr(0, name.rfind('.'));
  name = name.substr(0, name.rfind('.'));
  // Drops the four characters of ".tmp", so "a.csv.tmp.42.7" ends as "a.csv".
  return name.substr(0, name.size() - 4);
}

std::vector<std::filesystem::path> remove_leftover_temporary_files(
    const std::filesystem::path& dir, bool include_own, const std::function<bool(std::string_view)>& is_own_target) {
  namespace fs = std::filesystem;
  std::vector<fs::path> removed;
  const long own = static_cast<long>(::getpid());
  std::error_code ec;
  // A folder that cannot be opened ends the loop before its first pass, and the result is an empty
  // list.
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const auto owner = temporary_file_owner(name);
    // symlink_status looks at the entry itself, so a symbolic link with a matching name is left
    // alone.
    if (!owner || !fs::is_regular_file(it->symlink_status(ec))) continue;
    // Files of this process go only when include_own is set, those of another only when it no
    // longer runs. If an unrelated process now has the old number, the file stays.
    if (*owner == own ? !include_own : process_running(*owner)) continue;
    if (!is_own_target(*temporary_file_target(name))) continue;
    // A file that cannot be removed is left out of the result and the scan goes on.
    if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
  }
  return removed;
}

namespace {

IoErrorKind kind_of(const std::error_code& ec) noexcept {
  // Only these two categories carry errno values here; the same number in another category may
  // mean something else.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return IoErrorKind::other;
  }
  switch (ec.value()) {
    case ENOENT:
      return IoErrorKind::not_found;
    case EACCES:
    case EPERM:
      return IoErrorKind::permission_denied;
    case EEXIST:
      return IoErrorKind::already_exists;
    case EISDIR:
      return IoErrorKind::is_a_directory;
    case ENOTDIR:
      return IoErrorKind::not_a_directory;
    case ENOSPC:
    case EDQUOT:
      return IoErrorKind::storage_full;
    case EROFS:
      return IoErrorKind::read_only_filesystem;
    case EFBIG:
      return IoErrorKind::file_too_large;
    case EINVAL:
      return IoErrorKind::invalid_input;
    default:
      return IoErrorKind::other;
  }
}

}  // namespace

IoError IoError::from_error_code(const std::error_code& ec) {
  return IoError{kind_of(ec), platform::text::os_error_text(ec)};
}

IoError IoError::other(std::string message) { return IoError{IoErrorKind::other, std::move(message)}; }

IoError IoError::on_file(FileOperation operation, const std::filesystem::path& path, const IoError& cause) {
  const char* verb = operation == FileOperation::read     ? "read"
                     : operation == FileOperation::write  ? "write"
                     : operation == FileOperation::create ? "create"
                                                          : "remove";
  // Keeps the cause's kind, so callers can still tell a missing file from a full disk after the
  // path has been added to the text.
  return IoError{cause.kind, std::string("failed to ") + verb + " " + path_text(path) + ": " + cause.message};
}

IoError IoError::on_file(FileOperation operation, const std::filesystem::path& path, const std::error_code& cause) {
  return on_file(operation, path, from_error_code(cause));
}

}  // namespace platform::files
