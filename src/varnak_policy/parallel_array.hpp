#pragma once
// A fixed number of objects built on the pool. A vector of a million persons or records is
// value-initialised by one thread, which then takes every page fault of hundreds of megabytes
// alone; here the pool's threads construct (and so first touch) the memory, then fill it.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

namespace varnak_policy {

template <class T>
class ParallelArray {
  static_assert(std::is_nothrow_default_constructible_v<T>);

 public:
  // Default-constructs `size` objects, then calls fill(object, position) for each, both on the
  // pool. A failure of `fill` leaves every object constructed, so the array still cleans up.
  template <class Fill>
  ParallelArray(std::size_t size, Fill&& fill)
      : data_(static_cast<T*>(::operator new(size * sizeof(T), std::align_val_t(alignof(T))))), size_(size) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, 4096), [&](const auto& range) {
      std::uninitialized_value_construct(data_ + range.begin(), data_ + range.end());
    });
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, 4096), [&](const auto& range) {
      for (std::size_t i = range.begin(); i != range.end(); ++i) fill(data_[i], i);
    });
  }
  ParallelArray(const ParallelArray&) = delete;
  ParallelArray& operator=(const ParallelArray&) = delete;
  ~ParallelArray() { release(); }

  std::span<T> span() noexcept { return {data_, size_}; }
  std::span<const T> span() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }

  // Destroys the objects and frees the memory early.
  void release() noexcept {
    if (data_ == nullptr) return;
    std::destroy_n(data_, size_);
    ::operator delete(data_, std::align_val_t(alignof(T)));
    data_ = nullptr;
    size_ = 0;
  }

 private:
  T* data_;
  std::size_t size_;
};

}  // namespace varnak_policy
