#include "platform/parquet/out_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

namespace platform::parquet {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAlign = 64;

// Under AddressSanitizer every region is an allocation of its own, so a write past a region is
// caught instead of landing in its neighbour.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRegionPerAllocation = true;
#else
constexpr bool kRegionPerAllocation = false;
#endif

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

// Maps in the pages of [p, p + n) in one call rather than one fault at a time (a hint; a kernel
// without it faults them in as they are written).
void map_in(std::uint8_t* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto from = reinterpret_cast<std::uintptr_t>(p) / 4096 * 4096;
  const auto to = reinterpret_cast<std::uintptr_t>(p) + n;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

// Mappings of slabs whose arrays were all dropped, kept (a few) for the arena's next slabs. Slabs
// may die on any thread, so the list is guarded.
struct OutputArena::Pool {
  static constexpr std::size_t kKept = 4;
  struct Mapping {
    void* mapping;
    std::size_t mapping_size;
    std::uint8_t* base;
    std::size_t size;
  };
  std::mutex mutex;
  std::vector<Mapping> kept;

  ~Pool() {
    for (const Mapping& m : kept) ::munmap(m.mapping, m.mapping_size);
  }
  // A kept mapping of exactly `size` usable bytes, if any.
  std::optional<Mapping> take(std::size_t size) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].size == size) {
        const Mapping m = kept[i];
        kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
        return m;
      }
    }
    return std::nullopt;
  }
  bool keep(const Mapping& m) {
    std::lock_guard lock(mutex);
    if (kept.size() >= kKept) return false;
    kept.push_back(m);
    return true;
  }
};

struct OutputArena::Slab {
  void* mapping = nullptr;
  std::size_t mapping_size = 0;
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::shared_ptr<Pool> pool;  // where the mapping goes when the slab dies (null: unmapped)

  Slab(std::size_t bytes, std::shared_ptr<Pool> from) {
    if (kRegionPerAllocation) {
      size = std::max<std::size_t>(bytes, 1);
      base = static_cast<std::uint8_t*>(std::malloc(size));
      if (base == nullptr) throw std::bad_alloc();
      return;
    }
    size = round_up(std::max<std::size_t>(bytes, kHugePage), kHugePage);
    pool = std::move(from);
    if (pool) {
      if (auto m = pool->take(size)) {
        mapping = m->mapping;
        mapping_size = m->mapping_size;
        base = m->base;
        return;
      }
    }
    // One huge page more than needed, so the slab can start on a huge-page boundary.
    mapping_size = size + kHugePage;
    mapping = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapping);
    base = reinterpret_cast<std::uint8_t*>(round_up(start, kHugePage));
#ifdef MADV_HUGEPAGE
    ::madvise(base, size, MADV_HUGEPAGE);  // a hint: without huge pages the slab still works
#endif
  }
  Slab(const Slab&) = delete;
  Slab& operator=(const Slab&) = delete;
  ~Slab() {
    if (mapping != nullptr) {
      if (pool && pool->keep(Pool::Mapping{mapping, mapping_size, base, size})) return;
      ::munmap(mapping, mapping_size);
    } else {
      std::free(base);
    }
  }
};

OutputArena::OutputArena(std::size_t slab_bytes) : slab_bytes_(slab_bytes), pool_(std::make_shared<Pool>()) {}
OutputArena::~OutputArena() = default;

OutputArena::Region OutputArena::take(std::size_t bytes) {
  if (kRegionPerAllocation) {
    auto own = std::make_shared<Slab>(bytes, nullptr);
    return Region{own, own->base, bytes};
  }
  const std::size_t need = round_up(std::max<std::size_t>(bytes, 1), kAlign);
  if (need > slab_bytes_ / 4) {
    // Large regions get a slab of their own, so the shared slab is not cut short.
    auto own = std::make_shared<Slab>(need, nullptr);
    map_in(own->base, need);
    return Region{own, own->base, need};
  }
  if (!slab_ || used_ + need > slab_->size) {
    slab_.reset();  // back to the pool now if its arrays are gone already
    slab_ = std::make_shared<Slab>(slab_bytes_, pool_);
    used_ = 0;
  }
  Region r{slab_, slab_->base + used_, need};
  used_ += need;
  map_in(r.data, need);
  return r;
}

void OutputArena::give_back(const Region& region, std::size_t used) noexcept {
  if (!slab_ || region.slab != slab_) return;
  if (region.data + region.capacity != slab_->base + used_) return;
  used_ = static_cast<std::size_t>(region.data - slab_->base) + round_up(used, kAlign);
}

void OutBuffer::start(OutputArena* arena, std::size_t capacity) {
  arena_ = arena;
  size_ = 0;
  heap_active_ = false;
  started_ = true;
  region_ = {};
  if (arena != nullptr && capacity != 0) {
    region_ = arena->take(capacity);
  } else {
    heap_active_ = true;
    heap_.reserve(capacity);
  }
}

void OutBuffer::grow(std::size_t bytes) {
  if (!started_) {
    start(nullptr, bytes);
    return;
  }
  if (!heap_active_) {
    // Outgrew the region: continue on the heap with room to double.
    columnar::ByteBuffer moved;
    moved.reserve(std::max(bytes, region_.capacity * 2));
    moved.append(region_.data, size_);
    if (arena_ != nullptr) arena_->give_back(region_, 0);
    region_ = {};
    heap_ = std::move(moved);
    heap_active_ = true;
    return;
  }
  heap_.reserve(std::max(bytes, heap_.capacity() * 2));
}

columnar::Buffer OutBuffer::release() {
  columnar::Buffer out;
  if (heap_active_) {
    heap_.resize(size_);
    out = heap_.release();
  } else if (region_.slab) {
    if (arena_ != nullptr) arena_->give_back(region_, size_);
    out = columnar::Buffer(std::shared_ptr<const void>(region_.slab, region_.data), region_.data, size_);
  }
  region_ = {};
  heap_active_ = false;
  started_ = false;
  size_ = 0;
  return out;
}

}  // namespace platform::parquet
