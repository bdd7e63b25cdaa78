#pragma once
// The Tweedie GLM with log link: penalised IRLS with step halving inside a ladder of growing
// ridge penalties, with optional sandwich standard errors.
#include "semicontinuous_models/input/model_input.hpp"
#include "semicontinuous_models/models/errors.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "semicontinuous_models/utils/linalg.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct TweedieOptions {
  std::uint64_t max_iterations = 50;
  double tolerance = 1e-6;
  double floor = 1e-6;
  double lambda = 0.0;
  bool exclude_intercept = false;
  bool robust_se = false;
};

// An unpenalised fit (ridge penalty 0) leaves its aliased columns out: their coefficients and
// standard errors are NaN (a prediction takes them as 0).
struct TweedieFit {
  Matrix coefficients;
  std::vector<std::size_t> aliased;  // ascending column numbers
  double power = 0.0;
  CovarianceKind covariance_kind;
  std::optional<Matrix> standard_errors;
  std::optional<Matrix> covariance;
  bool robust_se = false;
  bool clustered = false;
};

std::expected<TweedieFit, TweedieError> fit_tweedie_model(const ModelInput& input, double power,
                                                          const TweedieOptions& options);
// column_names name the design columns in the warning about aliased columns.
std::expected<TweedieFit, TweedieError> fit_tweedie_glm(const Matrix& design, const Matrix& outcome,
                                                        std::optional<std::span<const std::uint64_t>> cluster_labels,
                                                        double power, const TweedieOptions& options,
                                                        std::span<const std::string> column_names = {});

// Total deviance; NaN for malformed columns or a power that is not finite or outside [1, 2].
double tweedie_deviance(const Matrix& outcome, const Matrix& mean, double power);

// The plain solve, then a + j·I for j = 1e-10, 1e-9, ..., 1e-3.
std::expected<Matrix, TweedieError> solve_with_jitter(const Matrix& a, const Matrix& b);
std::expected<Matrix, TweedieError> tweedie_sandwich_covariance(const Matrix& bread, const Matrix& meat);

namespace detail {
// The fit on selected design rows (no validation); y and labels by selection position.
std::expected<TweedieFit, TweedieError> fit_tweedie_rows(const Matrix& design, const RowSet& rows,
                                                         std::span<const double> y,
                                                         std::optional<std::span<const std::uint64_t>> labels,
                                                         double power, const TweedieOptions& options,
                                                         std::span<const std::string> column_names = {});
double tweedie_deviance_values(std::span<const double> y, std::span<const double> mu, double power);
}  // namespace detail

}  // namespace semicontinuous_models
