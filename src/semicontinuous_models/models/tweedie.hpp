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

// A fit leaves its aliased columns out (penalised or not): their coefficients and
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

// The log-likelihood of the Tweedie distribution with power p and log-link means μ (floored at
// 1e-12, as the deviance floors them), at the maximum-likelihood dispersion φ given those means: for
// 1 < p < 2 the compound Poisson-Gamma density, its series summed as Dunn and Smyth (2005) describe
// (every term down to e^-37 of the largest); for p = 2 the Gamma density (a zero outcome gives −∞);
// for p = 1 the Poisson log-likelihood without a dispersion, lnΓ(y + 1) for non-integer y. NaN for
// malformed columns, a power outside [1, 2], or (1 < p ≤ 2) no positive outcome, where no finite
// φ maximises it.
struct TweedieLikelihood {
  double loglik = 0.0;
  double dispersion = 0.0;  // the maximising φ; 1 for p = 1
};
TweedieLikelihood tweedie_profile_log_likelihood(const Matrix& outcome, const Matrix& mean, double power);
double tweedie_log_likelihood(const Matrix& outcome, const Matrix& mean, double power);
// Parameters of a Tweedie fit with `coefficients` estimated coefficients: those and the dispersion
// (none at p = 1, the Poisson case).
std::uint64_t tweedie_parameter_count(std::uint64_t coefficients, double power) noexcept;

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
// The Gamma log-likelihood of positive y with means mu at the maximum-likelihood shape (the p = 2
// case above); −∞ when some y is not positive, NaN for no rows.
TweedieLikelihood gamma_profile_log_likelihood(std::span<const double> y, std::span<const double> mu);
}  // namespace detail

}  // namespace semicontinuous_models
