#pragma once
// Private to the component's .cpp files: Eigen maps of our matrices and the fixed row
// blocks that the parallel kernels walk.
#include "semicontinuous_models/utils/linalg.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <Eigen/Dense>

#include <algorithm>
#include <utility>

namespace semicontinuous_models::detail {

using ConstMap = Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using MutMap = Eigen::Map<Eigen::MatrixXd, 0, Eigen::OuterStride<>>;
using ConstRowMajorMap =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>, 0, Eigen::OuterStride<>>;

inline ConstMap map(const Matrix& m) {
  return ConstMap(m.data(), static_cast<Eigen::Index>(m.rows()), static_cast<Eigen::Index>(m.cols()),
                  Eigen::OuterStride<>(static_cast<Eigen::Index>(std::max<std::size_t>(m.rows(), 1))));
}
inline MutMap map(Matrix& m) {
  return MutMap(m.data(), static_cast<Eigen::Index>(m.rows()), static_cast<Eigen::Index>(m.cols()),
                Eigen::OuterStride<>(static_cast<Eigen::Index>(std::max<std::size_t>(m.rows(), 1))));
}

// Rows per block, and blocks per task; both fixed so that partial sums never depend on the
// number of threads.
inline constexpr std::size_t kBlockRows = 2048;
inline constexpr std::size_t kTaskRows = kBlockRows * 8;

// Calls fn(task, first, last) for consecutive ranges of `size` positions, in parallel; the
// ranges depend only on count and size.
template <class Fn>
void for_each_block(std::size_t count, std::size_t size, Fn&& fn) {
  const std::size_t tasks = (count + size - 1) / size;
  if (tasks == 0) return;
  if (tasks == 1) {
    fn(std::size_t{0}, std::size_t{0}, count);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, tasks, 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t t = r.begin(); t != r.end(); ++t) fn(t, t * size, std::min(count, (t + 1) * size));
      },
      tbb::simple_partitioner());
}

// for_each_block with ranges of kTaskRows positions.
template <class Fn>
void for_each_task(std::size_t count, Fn&& fn) {
  for_each_block(count, kTaskRows, std::forward<Fn>(fn));
}

inline std::size_t block_count(std::size_t count, std::size_t size) { return (count + size - 1) / size; }
inline std::size_t task_count(std::size_t count) { return block_count(count, kTaskRows); }

// Gives the design rows of a range of selection positions as an Eigen block: a map into
// the design when all rows are selected, else a gathered copy in a buffer of the reader.
class BlockReader {
 public:
  BlockReader(const Matrix& x, const RowSet& rows) : x_(x), rows_(rows) {}

  ConstMap block(std::size_t first, std::size_t last) {
    const auto len = static_cast<Eigen::Index>(last - first);
    const auto p = static_cast<Eigen::Index>(x_.cols());
    if (rows_.is_all()) {
      return ConstMap(x_.data() + first, len, p, Eigen::OuterStride<>(static_cast<Eigen::Index>(x_.rows())));
    }
    buffer_.resize(static_cast<std::size_t>(len) * x_.cols());
    const std::size_t n = x_.rows();
    for (std::size_t c = 0; c < x_.cols(); ++c) {
      const double* src = x_.data() + c * n;
      double* dst = buffer_.data() + c * static_cast<std::size_t>(len);
      for (std::size_t i = first; i < last; ++i) *dst++ = src[rows_[i]];
    }
    return ConstMap(buffer_.data(), len, p, Eigen::OuterStride<>(std::max<Eigen::Index>(len, 1)));
  }

 private:
  const Matrix& x_;
  const RowSet& rows_;
  std::vector<double> buffer_;
};

}  // namespace semicontinuous_models::detail
