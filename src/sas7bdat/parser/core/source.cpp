/*
 * Opens files and serves positioned reads from a descriptor or from a byte vector.
 * ByteSource::read_exact passes its position to read_at, which demands the full length, while
 * read_up_to accepts an early end and returns the count. FileSource's read_at copies from its
 * read-ahead buffer, refills it or goes past it; the last two go through read_up_to, which never
 * touches the buffer.
 */
#include "sas7bdat/parser/core/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sas7bdat {

SasResult<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(SasError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(SasError::io_errno(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::unexpected(SasError::io_errno(EISDIR));
  }
  return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

SasResult<std::size_t> FileSource::read_up_to(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // off_t is signed, so an offset past INT64_MAX cannot be given to pread and counts as the end
    // of the source.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SasError::io_errno(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

SasResult<void> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t buffer_end = buffer_start_ + buffer_.size();
  // Testing offset against buffer_end first keeps the subtraction from wrapping below zero.
  if (offset >= buffer_start_ && offset <= buffer_end && out.size() <= buffer_end - offset) {
    if (!out.empty()) std::memcpy(out.data(), buffer_.data() + (offset - buffer_start_), out.size());
    return {};
  }
  // Large reads, and small ones far from the buffer, go straight to the file.
  const bool near = buffer_.empty() || (offset >= buffer_start_ && offset < buffer_end + k_buffer_size);
  // With a buffer over bytes 0 to 1048575, a 24-byte read at 1500000 refills it, but one at
  // 3000000 bypasses it, as does a read of 262144 bytes or more that the buffer cannot serve.
  if (out.size() >= k_buffer_size / 4 || !near) {
    auto n = read_up_to(offset, out);
    if (!n) return std::unexpected(n.error());
    if (*n < out.size()) return std::unexpected(SasError::short_read());
    return {};
  }
  buffer_.resize(k_buffer_size);
  auto n = read_up_to(offset, buffer_);
  if (!n) {
    // The buffer was resized and perhaps partly overwritten while buffer_start_ still names the
    // old offset, so its content must not be served again.
    buffer_.clear();
    return std::unexpected(n.error());
  }
  buffer_.resize(*n);
  buffer_start_ = offset;
  if (*n < out.size()) return std::unexpected(SasError::short_read());
  if (!out.empty()) std::memcpy(out.data(), buffer_.data(), out.size());
  return {};
}

SasResult<std::size_t> MemorySource::read_up_to(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes_.size()) return std::size_t{0};
  const std::size_t n = std::min<std::uint64_t>(out.size(), bytes_.size() - offset);
  if (n) std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

SasResult<void> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
    return std::unexpected(SasError::short_read());
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

}  // namespace sas7bdat
