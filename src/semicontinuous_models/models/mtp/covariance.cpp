/*
 * Estimates the covariance of the subject effect vectors and inverts matrices in two ways. The
 * plain inverse reports a failed solve to its caller, while the jittered one retries it on shifted
 * copies and always returns a matrix. The estimate centres the vectors on their component means
 * first.
 */
#include "semicontinuous_models/models/mtp/covariance.hpp"

#include "semicontinuous_models/models/glm_core.hpp"

#include <cmath>

namespace semicontinuous_models {

std::expected<Matrix, MtpError> invert_by_column_solves(const Matrix& a) {
  const std::size_t m = a.rows();
  Matrix inv(m, m);
  for (std::size_t i = 0; i < m; ++i) {
    Matrix e(m, 1);
    e[i] = 1.0;
    auto x = solve_dense(a, e);
    if (!x) return std::unexpected(MtpError::of(MtpError::Kind::SolverFailed));
    for (std::size_t r = 0; r < m; ++r) inv(r, i) = (*x)[r];
  }
  return inv;
}

Matrix invert_with_jitter(const Matrix& a) {
  const std::size_t m = a.rows();
  double jitter = 1e-8;
  for (int trial = 0; trial < 8; ++trial, jitter *= 10.0) {
    // Each trial starts from a fresh copy, so the shifts do not add up. Even an invertible matrix
    // is shifted by 1e-8, and the first finite inverse wins.
    Matrix shifted = a;
    for (std::size_t j = 0; j < std::min(a.rows(), a.cols()); ++j) shifted(j, j) += jitter;
    auto inv = invert_by_column_solves(shifted);
    if (inv && (inv->rows() == 0 || inv->cols() == 0 || matrix_is_finite(*inv))) return std::move(*inv);
  }
  return Matrix::identity(m);
}

std::vector<double> component_means(const std::vector<std::vector<double>>& vectors, std::size_t components) {
  const double n = saturating_count(vectors.size());
  std::vector<double> mean(components, 0.0);
  for (const auto& v : vectors)
    for (std::size_t j = 0; j < components; ++j) mean[j] += v[j];
  for (double& m : mean) m /= n;
  return mean;
}

Matrix estimate_re_covariance(const std::vector<std::vector<double>>& vectors) {
  if (vectors.empty()) return Matrix::identity(2);
  const std::size_t c = vectors.front().size();
  const double n = saturating_count(vectors.size());
  const auto mean = component_means(vectors, c);
  Matrix cov(c, c);
  for (const auto& v : vectors)
    for (std::size_t i = 0; i < c; ++i)
      for (std::size_t j = 0; j < c; ++j) cov(i, j) += (v[i] - mean[i]) * (v[j] - mean[j]);
  for (double& x : cov.values()) x /= n;
  // A single vector has no deviations, so without this floor its variances would be 0; it yields
  // 1e-6 on the diagonal and 0 elsewhere.
  for (std::size_t j = 0; j < c; ++j) cov(j, j) = std::fmax(cov(j, j), 1e-6);
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = i + 1; j < c; ++j) {
      const double s = (cov(i, j) + cov(j, i)) / 2.0;
      cov(i, j) = s;
      cov(j, i) = s;
    }
  return cov;
}

}  // namespace semicontinuous_models
