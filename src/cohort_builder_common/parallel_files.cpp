#include "cohort_builder_common/parallel_files.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include <atomic>

namespace cohort_builder_common {

void run_file_tasks(std::size_t n, const std::function<bool(std::size_t)>& task) {
  if (n == 0) return;
  std::atomic<bool> stopped{false};
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          if (stopped.load(std::memory_order_acquire)) return;
          if (!task(i)) stopped.store(true, std::memory_order_release);
        }
      },
      tbb::simple_partitioner());
}

}  // namespace cohort_builder_common
