#include "platform/arrow_ipc/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace platform::arrow_ipc::detail {

namespace {
constexpr std::size_t kStagingBytes = 1 << 20;
constexpr std::size_t kDirectBytes = 64 << 10;
}  // namespace

std::error_code last_os_error() { return {errno, std::system_category()}; }

OutFile::OutFile(OutFile&& o) noexcept : fd_(o.fd_), position_(o.position_), staging_(std::move(o.staging_)) {
  o.fd_ = -1;
}

OutFile& OutFile::operator=(OutFile&& o) noexcept {
  if (this != &o) {
    close_quietly();
    fd_ = o.fd_;
    position_ = o.position_;
    staging_ = std::move(o.staging_);
    o.fd_ = -1;
  }
  return *this;
}

OutFile::~OutFile() { close_quietly(); }

std::error_code OutFile::open(const std::filesystem::path& path) {
  close_quietly();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return last_os_error();
  position_ = 0;
  staging_.clear();
  staging_.reserve(kStagingBytes);
  return {};
}

std::error_code OutFile::write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code OutFile::write(const void* data, std::size_t size) {
  if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
  if (size >= kDirectBytes) {
    if (auto ec = flush()) return ec;
    if (auto ec = write_all(data, size)) return ec;
  } else {
    if (staging_.size() + size > kStagingBytes)
      if (auto ec = flush()) return ec;
    const auto* p = static_cast<const std::uint8_t*>(data);
    staging_.insert(staging_.end(), p, p + size);
  }
  position_ += size;
  return {};
}

std::error_code OutFile::write_zeros(std::size_t size) {
  static const std::uint8_t zeros[64] = {};
  while (size > 0) {
    std::size_t n = size < sizeof(zeros) ? size : sizeof(zeros);
    if (auto ec = write(zeros, n)) return ec;
    size -= n;
  }
  return {};
}

std::error_code OutFile::flush() {
  if (staging_.empty()) return {};
  auto ec = write_all(staging_.data(), staging_.size());
  staging_.clear();
  return ec;
}

std::error_code OutFile::close() {
  if (fd_ < 0) return {};
  auto ec = flush();
  if (::close(fd_) != 0 && !ec) ec = last_os_error();
  fd_ = -1;
  return ec;
}

void OutFile::close_quietly() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  staging_.clear();
}

InFile& InFile::operator=(InFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    o.fd_ = -1;
  }
  return *this;
}

InFile::~InFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code InFile::open(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return last_os_error();
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::error_code InFile::read_at(std::uint64_t offset, void* out, std::size_t size) const {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    ssize_t n = ::pread(fd_, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  auto name = target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
              std::to_string(counter.fetch_add(1));
  return target.parent_path() / name;
}

std::error_code create_parent_dirs(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return ec;
}

}  // namespace platform::arrow_ipc::detail
