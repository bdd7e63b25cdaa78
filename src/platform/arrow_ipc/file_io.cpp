/*
 * Opens a file read-only and gives its bytes either as copies made by positional reads or through
 * one shared mapping of the whole file. open() must succeed first, since it sets the descriptor
 * and size that both ways rest on. Failures come back as error codes, or as a null mapping.
 */
#include "platform/arrow_ipc/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::arrow_ipc::detail {

std::error_code last_os_error() { return {errno, std::system_category()}; }

InFile& InFile::operator=(InFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    mapping_ = std::move(o.mapping_);
    mapping_tried_ = o.mapping_tried_;
    // Without this the source's destructor would close the descriptor now owned here.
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
    // pread returns 0 at the end of the file and sets no errno, so the error is supplied here;
    // otherwise the loop would never end.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

const std::shared_ptr<const std::uint8_t>& InFile::mapping() {
  // A failed attempt is remembered too: later calls return null at once.
  if (mapping_tried_) return mapping_;
  mapping_tried_ = true;
  if (fd_ < 0 || size_ == 0 || size_ > static_cast<std::uint64_t>(SIZE_MAX)) return mapping_;
  const auto bytes = static_cast<std::size_t>(size_);
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return mapping_;
  ::madvise(p, bytes, MADV_SEQUENTIAL);  // a hint: read-ahead for a file not yet in the page cache
  // The deleter unmaps when the last holder lets go, so views may outlive this object; closing the
  // descriptor leaves the mapping intact.
  mapping_ = std::shared_ptr<const std::uint8_t>(static_cast<const std::uint8_t*>(p), [bytes](const std::uint8_t* q) {
    ::munmap(const_cast<std::uint8_t*>(q), bytes);
  });
  return mapping_;
}

std::error_code InFile::check_holds(std::uint64_t end) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_os_error();
  // The same error as a read that meets the end of the file.
  if (static_cast<std::uint64_t>(st.st_size) < end) return std::make_error_code(std::errc::io_error);
  return {};
}

}  // namespace platform::arrow_ipc::detail
