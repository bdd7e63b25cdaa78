/*
 * Builds, views, multiplies and subsets dense column-major matrices, and applies element-wise
 * transforms and checks. The product helpers all lead to matrix_product, which works on strided
 * views so that a transpose costs no copy. It hands each operand to with_eigen, which picks a
 * matching Eigen map, and lets tasks write separate row ranges of one result.
 */
#include "semicontinuous_models/utils/matrix.hpp"

#include "semicontinuous_models/utils/eigen_blocks.hpp"

#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace semicontinuous_models {

Matrix Matrix::column(std::vector<double> values) {
  Matrix m;
  // The size is read before the move, which empties values.
  m.rows_ = values.size();
  m.cols_ = 1;
  m.data_ = std::move(values);
  return m;
}

Matrix Matrix::from_rows(std::initializer_list<std::initializer_list<double>> rows) {
  const std::size_t r = rows.size();
  // The first row fixes the width. A shorter later row is padded with zeros; a longer one is not
  // allowed.
  const std::size_t c = r == 0 ? 0 : rows.begin()->size();
  Matrix m(r, c);
  std::size_t i = 0;
  for (const auto& row : rows) {
    std::size_t j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m(i, i) = 1.0;
  return m;
}

Matrix Matrix::transposed() const {
  Matrix t(cols_, rows_);
  for (std::size_t c = 0; c < cols_; ++c)
    for (std::size_t r = 0; r < rows_; ++r) t(c, r) = (*this)(r, c);
  return t;
}

// Neighbours in a column are 1 apart and columns are rows() apart. The view borrows the storage,
// so m must outlive it and not be resized.
MatrixView view_of(const Matrix& m) noexcept { return {m.data(), m.rows(), m.cols(), 1, m.rows()}; }
MatrixView transposed_view(const Matrix& m) noexcept { return view_of(m).transposed(); }

namespace {

[[noreturn]] void dimension_fault(std::size_t a_cols, std::size_t b_rows) {
  std::fprintf(stderr, "matrix product: inner dimensions differ (%zu vs %zu)\n", a_cols, b_rows);
  std::abort();
}

Matrix dense_copy(MatrixView v) {
  Matrix m(v.rows, v.cols);
  for (std::size_t c = 0; c < v.cols; ++c)
    for (std::size_t r = 0; r < v.rows; ++r) m(r, c) = v(r, c);
  return m;
}

// Evaluates fn(map) with an Eigen expression of the view: column-major, row-major
// (a transposed column-major matrix) or, for other strides, a dense copy.
template <class Fn>
void with_eigen(MatrixView v, Fn&& fn) {
  const auto r = static_cast<Eigen::Index>(v.rows);
  const auto c = static_cast<Eigen::Index>(v.cols);
  if (v.row_stride == 1) {
    // With at most one column the column stride is never used and may be 0, as in a default view,
    // so a valid stride is put in its place.
    const std::size_t outer = v.cols <= 1 ? std::max<std::size_t>(v.rows, 1) : v.col_stride;
    fn(detail::ConstMap(v.data, r, c, Eigen::OuterStride<>(static_cast<Eigen::Index>(outer))));
  } else if (v.col_stride == 1) {
    const std::size_t outer = v.rows <= 1 ? std::max<std::size_t>(v.cols, 1) : v.row_stride;
    fn(detail::ConstRowMajorMap(v.data, r, c, Eigen::OuterStride<>(static_cast<Eigen::Index>(outer))));
  } else {
    // The copy dies with this branch, so fn must not keep the map it receives.
    const Matrix copy = dense_copy(v);
    fn(detail::map(copy));
  }
}

}  // namespace

Matrix matrix_product(MatrixView a, MatrixView b) {
  if (a.cols != b.rows) dimension_fault(a.cols, b.rows);
  Matrix out(a.rows, b.cols);
  // An inner dimension of 0 is an empty sum, so the zero-filled result is already right.
  if (a.rows == 0 || b.cols == 0 || a.cols == 0) return out;
  // b is mapped once outside the tasks, so a copy for unusual strides is made once and then only
  // read.
  with_eigen(b, [&](const auto& eb) {
    // Large products (linear predictors of a whole design) run on the task pool, split
    // into fixed row blocks so the result does not depend on the thread count.
    detail::for_each_task(a.rows, [&](std::size_t, std::size_t first, std::size_t last) {
      // Moving the start by first rows and keeping both strides selects a row range of a, whether
      // or not it is transposed.
      MatrixView part{a.data + first * a.row_stride, last - first, a.cols, a.row_stride, a.col_stride};
      with_eigen(part, [&](const auto& ea) {
        // Maps rows first to last of out; the stride stays a.rows because the columns of the full
        // result lie that far apart. noalias is valid since out is new storage that neither
        // operand shares.
        detail::MutMap(out.data() + first, static_cast<Eigen::Index>(last - first), static_cast<Eigen::Index>(b.cols),
                       Eigen::OuterStride<>(static_cast<Eigen::Index>(a.rows)))
            .noalias() = ea * eb;
      });
    });
  });
  assert(out.rows() == a.rows && out.cols() == b.cols);
  return out;
}

Matrix multiply_matrices(const Matrix& a, const Matrix& b) { return matrix_product(view_of(a), view_of(b)); }
Matrix multiply_view_by_matrix(MatrixView a, const Matrix& b) { return matrix_product(a, view_of(b)); }
Matrix multiply_matrix_by_view(const Matrix& a, MatrixView b) { return matrix_product(view_of(a), b); }

Matrix select_rows(const Matrix& m, std::span<const std::size_t> indices) {
  Matrix out(indices.size(), m.cols());
  // Going column by column reads and writes contiguous columns. Each index must be below m.rows().
  for (std::size_t c = 0; c < m.cols(); ++c) {
    const auto src = m.col(c);
    auto dst = out.col(c);
    for (std::size_t r = 0; r < indices.size(); ++r) dst[r] = src[indices[r]];
  }
  return out;
}

Matrix select_entries(const Matrix& column, std::span<const std::size_t> indices) {
  std::vector<double> out(indices.size());
  for (std::size_t r = 0; r < indices.size(); ++r) out[r] = column[indices[r]];
  return Matrix::column(std::move(out));
}

// For very negative x the exponential overflows to infinity and the result is 0, not NaN.
double logistic(double x) noexcept { return 1.0 / (1.0 + std::exp(-x)); }
// The bounds keep the result finite and above zero for any number. With x as the first argument of
// max, a NaN passes through both calls and stays NaN.
double clamped_exp(double x) noexcept { return std::exp(std::min(std::max(x, -30.0), 30.0)); }

Matrix map_elements(const Matrix& column, double (*transform)(double)) {
  Matrix out = column;
  for (double& v : out.values()) v = transform(v);
  return out;
}

Matrix standard_errors_from_covariance(const Matrix& covariance) {
  // For a matrix that is not square, the diagonal ends at the shorter side.
  const std::size_t k = std::min(covariance.rows(), covariance.cols());
  std::vector<double> se(k);
  for (std::size_t j = 0; j < k; ++j) {
    const double v = covariance(j, j);
    // Diagonal entries 4 and -1 give 2 and 0.
    se[j] = v > 0.0 ? std::sqrt(v) : 0.0;
  }
  return Matrix::column(std::move(se));
}

bool matrix_is_finite(const Matrix& m) noexcept {
  for (double v : m.values())
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace semicontinuous_models
