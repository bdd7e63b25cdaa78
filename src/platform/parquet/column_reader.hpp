#pragma once
// Decodes one column chunk (its pages: dictionary, data V1 and V2) into Arrow arrays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/columnar/columnar.hpp"
#include "platform/parquet/metadata.hpp"
#include "platform/parquet/schema.hpp"

namespace platform::parquet {

// Bytes reused from one page or chunk to the next: grows without copying or zeroing.
class ScratchBytes {
 public:
  std::uint8_t* ensure(std::size_t n) {
    if (n > capacity_ || data_ == nullptr) {
      capacity_ = std::max<std::size_t>(n + n / 2, 64);
      data_.reset(new std::uint8_t[capacity_]);
    }
    return data_.get();
  }
  std::uint8_t* data() noexcept { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

struct ChunkScratch;  // buffers reused from one chunk to the next

struct ChunkScratchHandle {
  ChunkScratchHandle();
  ~ChunkScratchHandle();
  ChunkScratchHandle(ChunkScratchHandle&&) noexcept;
  ChunkScratchHandle& operator=(ChunkScratchHandle&&) noexcept;
  std::unique_ptr<ChunkScratch> scratch;
};

class OutputArena;

struct ChunkInput {
  OutputArena* arena = nullptr;  // where the arrays' memory comes from (the heap when null)
  const ColumnPlan* plan = nullptr;
  const ColumnMetaData* meta = nullptr;
  const std::uint8_t* data = nullptr;  // the chunk's bytes, from its first page
  std::size_t size = 0;
  std::int64_t num_rows = 0;  // rows of the row group
  // Text arrays are cut into several arrays before their bytes pass this size, so 32-bit
  // offsets never wrap (lowered only by tests).
  std::size_t max_text_bytes = 2147483647;
};

// Copies `n` bits starting at bit `from` of `src` into a new bitmap.
columnar::Buffer copy_bits(const std::uint8_t* src, std::int64_t from, std::int64_t n);

// Decodes the chunk into one array, or several that follow each other (text past the size
// limit). Returns the error text on failure.
std::string decode_column_chunk(const ChunkInput& input, ChunkScratchHandle& scratch, columnar::Column& out);

}  // namespace platform::parquet
