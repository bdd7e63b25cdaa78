#pragma once
// Large arrays made ready by the pool. On the virtual machines the registers are processed on, a
// first touch of fresh memory costs the kernel several microseconds a page; a vector of a million
// rows reserved and then filled by one thread takes every one of those faults alone. Here the
// pool's threads fault the reserved memory in, so the thread that constructs the elements only
// writes to pages that are already there.
#include <tbb/parallel_for.h>

#include <cstddef>
#include <span>
#include <vector>

namespace cohort_builder_common {

// Faults in the pages of [data, data + bytes) for writing, spread over the pool; the bytes are
// left as they are (a hint: a failure changes nothing but the speed).
void prefault_for_writing(void* data, std::size_t bytes) noexcept;

// Reserves room for `n` elements in total and faults the unused part of that room in.
template <class T>
void reserve_prefaulted(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  if (v.capacity() > v.size()) prefault_for_writing(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// Moves the elements of every part, in part order, to the end of `out`, and releases the parts.
// The parts move side by side on the pool; the order is that of appending them one by one.
template <class T>
void append_parts(std::vector<T>& out, std::span<std::vector<T>* const> parts) {
  std::vector<std::size_t> at(parts.size() + 1, out.size());
  for (std::size_t p = 0; p < parts.size(); ++p) at[p + 1] = at[p] + parts[p]->size();
  reserve_prefaulted(out, at.back());
  out.resize(at.back());
  tbb::parallel_for(std::size_t{0}, parts.size(), [&](std::size_t p) {
    std::move(parts[p]->begin(), parts[p]->end(), out.begin() + static_cast<std::ptrdiff_t>(at[p]));
    std::vector<T>().swap(*parts[p]);
  });
}

// The same for parts held in one vector; the emptied parts stay in it.
template <class T>
void append_parts(std::vector<T>& out, std::vector<std::vector<T>>& parts) {
  std::vector<std::vector<T>*> pointers;
  pointers.reserve(parts.size());
  for (auto& p : parts) pointers.push_back(&p);
  append_parts(out, std::span<std::vector<T>* const>(pointers));
}

}  // namespace cohort_builder_common
