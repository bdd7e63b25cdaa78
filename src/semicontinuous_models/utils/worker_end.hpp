#pragma once
// How a worker of the task pool ended. A worker catches its own failure on its thread, and the
// thread that waits for it reports the failure once every worker has ended: a failed allocation
// as std::bad_alloc, rethrown there (out of memory is never a fit that failed, and never the
// reason to try a smaller one), anything else as the worker's panic.
#include <algorithm>
#include <new>
#include <span>

namespace semicontinuous_models::detail {

enum class WorkerEnd : char { finished, panicked, out_of_memory };

// Runs `work` and says how it ended; nothing escapes.
template <class Work>
WorkerEnd run_worker(Work&& work) noexcept {
  try {
    work();
    return WorkerEnd::finished;
  } catch (const std::bad_alloc&) {
    return WorkerEnd::out_of_memory;
  } catch (...) {
    return WorkerEnd::panicked;
  }
}

// After the wait: throws std::bad_alloc when a worker ran out of memory; true when one panicked.
inline bool any_worker_panicked(std::span<const WorkerEnd> ends) {
  if (std::ranges::find(ends, WorkerEnd::out_of_memory) != ends.end()) throw std::bad_alloc();
  return std::ranges::find(ends, WorkerEnd::panicked) != ends.end();
}

}  // namespace semicontinuous_models::detail
