#pragma once
// The two-part model: a logistic regression of a positive cost on all rows and a Gamma
// log-link regression of the cost on the positive rows.
#include "semicontinuous_models/input/model_input.hpp"
#include "semicontinuous_models/models/glm_core.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace semicontinuous_models {

struct CovarianceKind {
  bool clustered = false;
  std::uint64_t cluster_count = 0;  // distinct labels, when clustered
  static CovarianceKind unclustered() noexcept { return {}; }
  static CovarianceKind with_clusters(std::uint64_t n) noexcept { return {true, n}; }
  friend bool operator==(const CovarianceKind&, const CovarianceKind&) = default;
};

// A fit leaves each part's aliased columns out (penalised or not): their coefficients and standard
// errors are NaN (a prediction takes them as 0) and their covariance rows and columns NaN.
struct TwoPartFit {
  Matrix logit_coefficients;
  Matrix gamma_coefficients;
  std::vector<std::size_t> logit_aliased;  // ascending column numbers
  std::vector<std::size_t> gamma_aliased;
  // Logit columns without a finite estimate (separation), ascending: standard errors and
  // covariance rows and columns NaN; their coefficients are no maxima but a point along the
  // separating direction, kept for prediction (see fit_logit_part).
  std::vector<std::size_t> logit_separated;
  CovarianceKind covariance_kind;
  std::uint64_t logit_iterations = 0;
  bool logit_closed_form = false;  // one outcome class: the intercept of the clamped share only
  std::uint64_t gamma_iterations = 0;
  Matrix logit_covariance;
  Matrix gamma_covariance;
  Matrix logit_standard_errors;
  Matrix gamma_standard_errors;
  bool robust_se = false;
  bool clustered = false;
};

std::expected<TwoPartFit, ModelError> fit_two_part_model(const ModelInput& input, const TwoPartOptions& options);
std::expected<TwoPartFit, ModelError> fit_two_part(const Matrix& x, const Matrix& y, const Matrix& w,
                                                   const TwoPartOptions& options);
std::expected<TwoPartFit, ModelError> fit_two_part_clustered(const Matrix& x, const Matrix& y, const Matrix& w,
                                                             std::span<const std::uint64_t> labels,
                                                             const TwoPartOptions& options);
// The logit part. Unpenalised, once a fitted probability nears 0 or 1 (logit_has_extreme_fit) the
// separation check runs once (find_logit_separation); a separated fit ends there with `separated`
// naming the columns without a finite estimate. Its coefficients are then those of the fit over
// the rows no separating direction fits (the finite columns' values: the limit the iterations
// approach), plus the separating direction so far that every separated row's fitted probability
// lies within the probability floor of its outcome.
std::expected<IrlsResult, ModelError> fit_logit_part(const Matrix& x, const Matrix& indicator, const Matrix& w,
                                                     const TwoPartOptions& options);

// Bernoulli log-likelihood of zero or positive plus the Gamma log density of the positive rows at
// the maximum-likelihood shape given the means (as the Tweedie rows take their dispersion); NaN
// unless the three columns agree in shape.
double two_part_log_likelihood(const Matrix& outcome, const Matrix& probability, const Matrix& mean);
// The Bernoulli part alone: Σ ln p over the positive rows and ln(1 − p) over the others, p clamped
// to [1e-12, 1 − 1e-12]; NaN unless the two columns agree in shape.
double zero_or_positive_log_likelihood(const Matrix& outcome, const Matrix& probability);
// The parameters the logit part estimated: 1 for the closed form of one outcome class (the
// intercept alone), else its coefficients less the aliased ones.
std::uint64_t logit_parameter_count(const TwoPartFit& fit) noexcept;

namespace detail {
// The fit on selected design rows; y, w (empty: unit weights) and labels by selection position.
// column_names name the design columns in the warning about aliased columns.
std::expected<TwoPartFit, ModelError> fit_two_part_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                        std::span<const double> w,
                                                        std::optional<std::span<const std::uint64_t>> labels,
                                                        const TwoPartOptions& options,
                                                        std::span<const std::string> column_names = {});
}  // namespace detail

}  // namespace semicontinuous_models
