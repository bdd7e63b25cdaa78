/*
 * Spreads indexed tasks over the TBB pool and skips those above the lowest index that has failed.
 */
#include "cohort_builder_common/parallel_files.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>

namespace cohort_builder_common {

void run_file_tasks(std::size_t n, const std::function<bool(std::size_t)>& task) {
  if (n == 0) return;
  // The lowest index whose task failed so far; n while none has.
  std::atomic<std::size_t> first_failed{n};
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          // The comparison is strict, so lower indices still run and can replace the recorded
          // failure.
          if (i > first_failed.load(std::memory_order_acquire)) return;
          if (task(i)) continue;
          std::size_t seen = first_failed.load(std::memory_order_relaxed);
          // Only lowers the value: with 3 recorded, a failure of 7 changes nothing. A failed
          // exchange reloads `seen`.
          while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_acq_rel)) {
          }
        }
      },
      tbb::simple_partitioner());
}

}  // namespace cohort_builder_common
