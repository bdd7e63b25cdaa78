#pragma once
// Dense column-major matrices of 64-bit floats and the product family of the cost models.
// Eigen stays inside the .cpp files; this header is light.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace semicontinuous_models {

class Matrix {
 public:
  Matrix() = default;
  Matrix(std::size_t rows, std::size_t cols, double fill = 0.0) : rows_(rows), cols_(cols), data_(rows * cols, fill) {}

  // A one-column matrix holding the values.
  static Matrix column(std::vector<double> values);
  // Row-wise literal, for small fixed matrices: {{1, 2}, {3, 4}}.
  static Matrix from_rows(std::initializer_list<std::initializer_list<double>> rows);
  static Matrix identity(std::size_t n);

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return data_.size(); }

  double& operator()(std::size_t r, std::size_t c) noexcept { return data_[c * rows_ + r]; }
  double operator()(std::size_t r, std::size_t c) const noexcept { return data_[c * rows_ + r]; }
  // Entry i of the storage; for a column, row i.
  double& operator[](std::size_t i) noexcept { return data_[i]; }
  double operator[](std::size_t i) const noexcept { return data_[i]; }

  double* data() noexcept { return data_.data(); }
  const double* data() const noexcept { return data_.data(); }
  std::span<double> col(std::size_t c) noexcept { return {data_.data() + c * rows_, rows_}; }
  std::span<const double> col(std::size_t c) const noexcept { return {data_.data() + c * rows_, rows_}; }
  std::span<const double> values() const noexcept { return data_; }
  std::span<double> values() noexcept { return data_; }

  Matrix transposed() const;

  friend bool operator==(const Matrix&, const Matrix&) = default;

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<double> data_;
};

// A borrowed matrix: first element, shape and strides in elements. A transpose is a view
// with the shape and strides exchanged; nothing is copied.
struct MatrixView {
  const double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t row_stride = 1;
  std::size_t col_stride = 0;

  double operator()(std::size_t r, std::size_t c) const noexcept { return data[r * row_stride + c * col_stride]; }
  MatrixView transposed() const noexcept { return {data, cols, rows, col_stride, row_stride}; }
};

MatrixView view_of(const Matrix& m) noexcept;
MatrixView transposed_view(const Matrix& m) noexcept;

// C = A * B into a new matrix. Mismatched inner dimensions are a programming error.
Matrix matrix_product(MatrixView a, MatrixView b);
Matrix multiply_matrices(const Matrix& a, const Matrix& b);
Matrix multiply_view_by_matrix(MatrixView a, const Matrix& b);
Matrix multiply_matrix_by_view(const Matrix& a, MatrixView b);

// Rows (or column entries) at the given positions, in list order; repeats allowed.
Matrix select_rows(const Matrix& m, std::span<const std::size_t> indices);
Matrix select_entries(const Matrix& column, std::span<const std::size_t> indices);

// Element transforms of the fits.
double logistic(double x) noexcept;     // 1 / (1 + exp(-x))
double clamped_exp(double x) noexcept;  // exp(min(max(x, -30), 30))
Matrix map_elements(const Matrix& column, double (*transform)(double));

// sqrt(max(c_jj, 0)) per diagonal entry; a NaN entry gives 0.
Matrix standard_errors_from_covariance(const Matrix& covariance);

// True when the matrix has no entries or every entry is finite.
bool matrix_is_finite(const Matrix& m) noexcept;

}  // namespace semicontinuous_models
