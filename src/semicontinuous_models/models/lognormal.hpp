#pragma once
// The lognormal cost model: least squares of ln y on the design over the positive rows,
// optionally ridge-penalised, with a smearing factor for retransformed predictions.
#include "semicontinuous_models/input/model_input.hpp"
#include "semicontinuous_models/models/errors.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"
#include "semicontinuous_models/utils/linalg.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct LognormalOptions {
  std::uint64_t max_iter = 1;
  double tolerance = 1e-12;
  double lambda = 0.0;  // negative counts as 0
  bool exclude_intercept = false;
  bool robust = false;
};

enum class LognormalCovarianceKind { HeteroskedasticityRobust, ClusterRobust };

// A fit leaves its aliased columns out (penalised or not): their coefficients and
// standard errors are NaN (a prediction takes them as 0).
struct LognormalFit {
  Matrix coefficients;
  std::vector<std::size_t> aliased;  // ascending column numbers
  double smearing_factor = 1.0;
  LognormalCovarianceKind covariance_kind = LognormalCovarianceKind::HeteroskedasticityRobust;
  std::uint64_t cluster_count = 0;  // with ClusterRobust
  std::optional<Matrix> standard_errors;
  std::optional<Matrix> covariance;
  bool robust = false;
  bool clustered = false;
};

std::expected<LognormalFit, LognormalError> fit_lognormal_model(const ModelInput& input,
                                                                const LognormalOptions& options);
// column_names name the design columns in the warning about aliased columns.
std::expected<LognormalFit, LognormalError> fit_lognormal(const Matrix& design, const Matrix& outcome,
                                                          std::optional<std::span<const std::uint64_t>> cluster_labels,
                                                          const LognormalOptions& options,
                                                          std::span<const std::string> column_names = {});

// NaN when y is not one column, the row counts differ, there are no rows or no y > 0.
double lognormal_log_likelihood(const Matrix& design, const Matrix& outcome, const Matrix& coefficients);

struct LognormalCovariance {
  Matrix covariance;
  LognormalCovarianceKind kind;
  std::uint64_t cluster_count = 0;
};
std::expected<LognormalCovariance, LognormalError> lognormal_robust_covariance(
    const Matrix& positive_design, std::span<const double> residuals,
    std::optional<std::span<const std::uint64_t>> positive_labels, const Matrix& bread);
std::expected<Matrix, LognormalError> sandwich_covariance(const Matrix& a, const Matrix& m);

Matrix predict_lognormal(const LognormalFit& fit, const Matrix& design);
// Sum over count (saturating at 4294967295); NaN when empty.
double column_mean(const Matrix& column);

namespace detail {
// The fit on selected design rows (no validation); y and labels by selection position.
std::expected<LognormalFit, LognormalError> fit_lognormal_rows(const Matrix& design, const RowSet& rows,
                                                               std::span<const double> y,
                                                               std::optional<std::span<const std::uint64_t>> labels,
                                                               const LognormalOptions& options,
                                                               std::span<const std::string> column_names = {});
std::vector<double> predict_lognormal_rows(const LognormalFit& fit, const Matrix& design, const RowSet& rows);
}  // namespace detail

}  // namespace semicontinuous_models
