#pragma once
// Positional reads of the IPC reader (internal).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace platform::arrow_ipc::detail {

class InFile {
 public:
  InFile() = default;
  InFile(InFile&& o) noexcept
      : fd_(o.fd_), size_(o.size_), mapping_(std::move(o.mapping_)), mapping_tried_(o.mapping_tried_) {
    o.fd_ = -1;
  }
  InFile& operator=(InFile&& o) noexcept;
  InFile(const InFile&) = delete;
  InFile& operator=(const InFile&) = delete;
  ~InFile();

  std::error_code open(const std::filesystem::path& path);
  std::uint64_t size() const noexcept { return size_; }
  // Reads exactly `size` bytes at `offset`; a short read is reported as an error code of
  // std::errc::io_error only when the operating system gives none.
  std::error_code read_at(std::uint64_t offset, void* out, std::size_t size) const;

  // The whole file mapped read-only, made on first use and shared by every view of it; null
  // when the file cannot be mapped (the caller then reads with read_at).
  const std::shared_ptr<const std::uint8_t>& mapping();
  // Whether the file still holds `end` bytes: a mapped file that shrank must not be touched
  // past its new end, where a read would fault.
  std::error_code check_holds(std::uint64_t end) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::shared_ptr<const std::uint8_t> mapping_;
  bool mapping_tried_ = false;
};

std::error_code last_os_error();

}  // namespace platform::arrow_ipc::detail
