#pragma once
// File primitives of the IPC layer (internal): a buffered output file that passes large
// buffers straight through, positional reads, and the temporary-name-then-rename scheme.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace platform::arrow_ipc::detail {

// Output file with a small staging area for metadata and padding; buffers of 64 KiB or more
// are written from where they lie. Not copyable; closes on destruction.
class OutFile {
 public:
  OutFile() = default;
  OutFile(OutFile&& o) noexcept;
  OutFile& operator=(OutFile&& o) noexcept;
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Creates or truncates the file.
  std::error_code open(const std::filesystem::path& path);
  std::error_code write(const void* data, std::size_t size);
  std::error_code write_zeros(std::size_t size);
  std::error_code flush();
  std::error_code close();  // flushes, then closes
  void close_quietly() noexcept;
  bool is_open() const noexcept { return fd_ >= 0; }
  std::uint64_t position() const noexcept { return position_; }

 private:
  std::error_code write_all(const void* data, std::size_t size);
  int fd_ = -1;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> staging_;
};

class InFile {
 public:
  InFile() = default;
  InFile(InFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  InFile& operator=(InFile&& o) noexcept;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();

  std::error_code open(const std::filesystem::path& path);
  std::uint64_t size() const noexcept { return size_; }
  // Reads exactly `size` bytes at `offset`; a short read is reported as an error code of
  // std::errc::io_error only when the operating system gives none.
  std::error_code read_at(std::uint64_t offset, void* out, std::size_t size) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// "<name>.tmp-<pid>-<n>" beside `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// Creates the parent folder chain of `path` (nothing for a bare file name).
std::error_code create_parent_dirs(const std::filesystem::path& path);

std::error_code last_os_error();

}  // namespace platform::arrow_ipc::detail
