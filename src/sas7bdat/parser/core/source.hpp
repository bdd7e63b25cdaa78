#pragma once
// Seekable byte sources the reader works on: an open file, or bytes in memory (tests, fuzzing).
#include "sas7bdat/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace sas7bdat {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  std::uint64_t position() const noexcept { return position_; }
  SasResult<void> seek(std::uint64_t offset) {
    position_ = offset;
    return {};
  }
  // Reads exactly out.size() bytes at the position and moves past them. A source that ends
  // first gives the Io error "failed to fill whole buffer"; the position is then unspecified.
  SasResult<void> read_exact(std::span<std::uint8_t> out) {
    auto r = read_at(position_, out);
    if (r) position_ += out.size();
    return r;
  }
  // Total bytes in the source.
  virtual std::uint64_t size() const noexcept = 0;

  // Reads from offset until out is full or the source ends; returns the bytes read. Does not
  // move the position. For reading many pages at once.
  virtual SasResult<std::size_t> read_up_to(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

 protected:
  virtual SasResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;

 private:
  std::uint64_t position_ = 0;
};

// A file opened read-only; closed when destroyed. Small reads that move forward through the
// file (page headers, pointer tables) are served from a read-ahead buffer, so that walking
// the pages costs one system call per megabyte rather than one per page.
class FileSource final : public ByteSource {
 public:
  static SasResult<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const noexcept override { return size_; }
  SasResult<std::size_t> read_up_to(std::uint64_t offset, std::span<std::uint8_t> out) override;

 protected:
  SasResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  static constexpr std::size_t k_buffer_size = std::size_t{1} << 20;
  FileSource(int fd, std::uint64_t size) noexcept : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;  // bytes of the file from buffer_start_
  std::uint64_t buffer_start_ = 0;
};

// Bytes held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const noexcept override { return bytes_.size(); }
  SasResult<std::size_t> read_up_to(std::uint64_t offset, std::span<std::uint8_t> out) override;

 protected:
  SasResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace sas7bdat
