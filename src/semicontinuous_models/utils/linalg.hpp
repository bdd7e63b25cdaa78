#pragma once
// The hot numerical kernels of the cost models: linear predictors, weighted cross-products
// and cluster score sums over the rows of a design, and the dense LU solve.
//
// Row work is split into fixed blocks of rows whose partial results are added in block
// order, so a result depends only on the input, never on the number of threads. The
// blocks run on the oneTBB task pool.
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace semicontinuous_models {

// The rows of a design a computation runs over: all rows 0..n-1, or a list of row numbers
// (fold training rows, positive rows) so that no copy of the design is needed.
class RowSet {
 public:
  static RowSet all(std::size_t n) noexcept { return RowSet(n, true, {}); }
  static RowSet list(std::span<const std::size_t> rows) noexcept { return RowSet(rows.size(), false, rows); }

  std::size_t size() const noexcept { return count_; }
  bool is_all() const noexcept { return all_; }
  std::size_t operator[](std::size_t i) const noexcept { return all_ ? i : rows_[i]; }

 private:
  RowSet(std::size_t n, bool all, std::span<const std::size_t> rows) noexcept : count_(n), all_(all), rows_(rows) {}
  std::size_t count_;
  bool all_;
  std::span<const std::size_t> rows_;
};

// Runs fn(first, last) over consecutive fixed ranges of [0, count) on the task pool; for
// element-wise work on per-row vectors.
void parallel_for_rows(std::size_t count, const std::function<void(std::size_t, std::size_t)>& fn);
// The sum of range_sum(first, last) over fixed ranges of [0, count), added in range order, so
// the result does not depend on the number of threads.
double parallel_sum(std::size_t count, const std::function<double(std::size_t, std::size_t)>& range_sum);

// X·beta for each selected row, in selection order.
std::vector<double> linear_predictor(const Matrix& x, const RowSet& rows, std::span<const double> beta);
// X·beta for rows [first, last) of X into out[first, last), on the calling thread. A range that
// starts at a multiple of 2048 gives the values linear_predictor gives for its rows.
void linear_predictor_rows(const Matrix& x, std::span<const double> beta, std::size_t first, std::size_t last,
                           std::span<double> out);

// G = Σ_i w_i x_i x_iᵀ and, when z is not empty, r = Σ_i w_i z_i x_i, over the selected rows;
// w and z are indexed by selection position. The full matrix is filled.
struct CrossProducts {
  Matrix gram;
  std::vector<double> rhs;
};
CrossProducts weighted_cross_products(const Matrix& x, const RowSet& rows, std::span<const double> w,
                                      std::span<const double> z = {});

// X'WX over all rows of X (w one entry per row).
Matrix weighted_gram(const Matrix& x, const Matrix& w);

// Cluster-robust meat Σ_c S_c S_cᵀ with S_c = Σ_{i in c} u_i x_i; u and labels are indexed by
// selection position. Also returns the number of distinct labels.
struct ClusterMeat {
  Matrix meat;
  std::uint64_t cluster_count = 0;
};
ClusterMeat cluster_score_meat(const Matrix& x, const RowSet& rows, std::span<const double> u,
                               std::span<const std::uint64_t> labels);
// The meat of a robust sandwich from per-row scores u: the cluster form above with labels,
// else Σ_i u_i² x_i x_iᵀ (cluster count 0).
ClusterMeat robust_score_meat(const Matrix& x, const RowSet& rows, std::span<const double> u,
                              std::optional<std::span<const std::uint64_t>> labels);

// Solves A X = B by LU with full pivoting and no rank cut-off; nothing when any entry of the
// solution is NaN or infinite (the way a singular or badly conditioned A shows).
std::optional<Matrix> lu_solve(const Matrix& a, const Matrix& b);

// A⁻¹ M A⁻¹ by two solves: X1 = solve(A, M), X2 = solve(Aᵀ, X1ᵀ), result X2ᵀ.
template <class Solve>
auto sandwich_by_solves(const Matrix& bread, const Matrix& meat, Solve&& solve) -> decltype(solve(bread, meat)) {
  auto x1 = solve(bread, meat);
  if (!x1) return x1;
  auto x2 = solve(bread.transposed(), x1->transposed());
  if (!x2) return x2;
  *x2 = x2->transposed();
  return x2;
}

// Adds weight to every diagonal entry (except (0, 0) when exclude_intercept) when weight > 0.
void add_penalty_diagonal(Matrix& h, double weight, bool exclude_intercept) noexcept;
// The p × p penalty matrix: weight on the diagonal, 0 at (0, 0) when exclude_intercept.
Matrix penalty_diagonal(std::size_t p, double weight, bool exclude_intercept);

// The values at the given indices, in index-list order.
template <class T>
std::vector<T> gather_by_index(std::span<const T> values, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(values[i]);
  return out;
}

// Indices i in [start, end) with y_i > 0 (NaN, zero and negative left out), ascending.
std::vector<std::size_t> positive_row_indices(const Matrix& y, std::size_t start, std::size_t end);

// Indices i in [start, end) whose fold-mask entry is false, ascending: the training rows.
std::vector<std::size_t> rows_outside_fold(const std::vector<bool>& fold_mask, std::size_t start, std::size_t end);

// Counts used as divisors saturate at 4294967295.
inline double saturating_count(std::size_t n) noexcept {
  return static_cast<double>(n > 4294967295u ? 4294967295u : n);
}

}  // namespace semicontinuous_models
