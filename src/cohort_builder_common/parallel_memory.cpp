#include "cohort_builder_common/parallel_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>

namespace cohort_builder_common {

namespace {

// Below this the pool costs more than the faults.
constexpr std::size_t kMinimumBytes = std::size_t{8} << 20;
constexpr std::size_t kChunkBytes = std::size_t{2} << 20;

void populate(std::uintptr_t from, std::uintptr_t to, std::size_t page) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0) return;
#endif
  // Older kernels: one write a page. The memory is fresh or ours, so writing a zero into a page
  // that already holds data is avoided by reading first.
  for (std::uintptr_t p = from; p < to; p += page) {
    volatile char* c = reinterpret_cast<volatile char*>(p);
    *c = *c;
  }
}

}  // namespace

void prefault_for_writing(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < kMinimumBytes) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // Whole pages inside the range only; the partial ones at the ends are a few faults.
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes) / page * page;
  if (last <= first) return;
  const std::size_t chunks = (last - first + kChunkBytes - 1) / kChunkBytes;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      const std::uintptr_t from = first + c * kChunkBytes;
      const std::uintptr_t to = from + kChunkBytes < last ? from + kChunkBytes : last;
      populate(from, to, page);
    }
  });
}

}  // namespace cohort_builder_common
