#pragma once
// Output memory of the decoders. Arrays of a read are carved in order from large slabs that
// transparent huge pages can back, so materialising a whole file costs few page faults. When the
// last array carved from a slab is dropped, the slab goes back to its arena's pool and serves the
// next row groups, so a read that drops each row group after use touches its memory once rather
// than mapping fresh pages for every row group. A buffer that outgrows its region moves to
// ordinary heap memory and grows there.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/columnar/builder.hpp"
#include "platform/columnar/columnar.hpp"

namespace platform::parquet {

class OutputArena {
 public:
  struct Slab;
  struct Region {
    std::shared_ptr<Slab> slab;
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
  };

  struct Pool;

  explicit OutputArena(std::size_t slab_bytes = std::size_t{64} << 20);
  ~OutputArena();
  OutputArena(const OutputArena&) = delete;
  OutputArena& operator=(const OutputArena&) = delete;

  // A region of at least `bytes` bytes, 64-byte aligned. Throws std::bad_alloc when the
  // operating system gives no memory.
  Region take(std::size_t bytes);
  // The region's bytes past `used` return to the slab when it was the latest region taken.
  void give_back(const Region& region, std::size_t used) noexcept;

 private:
  std::size_t slab_bytes_;
  std::shared_ptr<Pool> pool_;  // slabs whose arrays are all gone, for reuse
  std::shared_ptr<Slab> slab_;
  std::size_t used_ = 0;
};

// A growable byte buffer: an arena region while it fits, heap memory after.
class OutBuffer {
 public:
  OutBuffer() = default;
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // Starts the buffer (empty) on a region of `capacity` bytes; without an arena on the heap.
  void start(OutputArena* arena, std::size_t capacity);
  bool started() const noexcept { return started_; }

  std::uint8_t* data() noexcept { return heap_active_ ? heap_.data() : region_.data; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return heap_active_ ? heap_.capacity() : region_.capacity; }

  void reserve(std::size_t bytes) {
    if (bytes > capacity()) grow(bytes);
  }
  // Sets the size; bytes gained are uninitialised.
  void resize(std::size_t bytes) {
    reserve(bytes);
    size_ = bytes;
  }
  void append(const void* bytes, std::size_t n) {
    const std::size_t at = size_;
    resize(size_ + n);
    if (n != 0) std::memcpy(data() + at, bytes, n);
  }
  template <class T>
  void push(T v) {
    append(&v, sizeof(T));
  }

  // Hands the bytes over as a Buffer and leaves this empty and not started.
  columnar::Buffer release();

 private:
  void grow(std::size_t bytes);

  OutputArena* arena_ = nullptr;
  OutputArena::Region region_;
  columnar::ByteBuffer heap_;  // only its capacity counts until release(): `size_` is the size
  bool heap_active_ = false;
  bool started_ = false;
  std::size_t size_ = 0;
};

}  // namespace platform::parquet
