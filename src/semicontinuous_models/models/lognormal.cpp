/*
 * Fits ln y on the design over the rows with y > 0 and scales predictions back to the outcome with
 * a smearing factor. fit_lognormal_model validates its input and calls fit_lognormal, which checks
 * shapes and values and passes all rows to detail::fit_lognormal_rows; that function checks
 * neither, so a direct caller must. Aliased columns are cut out before the solve and the
 * covariance and spread back afterwards, so results keep one entry per design column. The
 * likelihood and sandwich functions work on matrices handed to them and need no fit.
 */
#include "semicontinuous_models/models/lognormal.hpp"

#include "semicontinuous_models/utils/stop.hpp"

#include <cmath>
#include <vector>

namespace semicontinuous_models {

namespace {

using K = LognormalError::Kind;

// With columns, the bread is already the kept block; the meat is cut to it and the result
// spread back with NaN at the aliased columns.
std::expected<LognormalCovariance, LognormalError> robust_rows(const Matrix& x, const RowSet& rows,
                                                               std::span<const double> e,
                                                               std::optional<std::span<const std::uint64_t>> labels,
                                                               const Matrix& bread,
                                                               const DesignColumns* columns = nullptr) {
  LognormalCovariance out{{}, LognormalCovarianceKind::HeteroskedasticityRobust, 0};
  const auto meat = robust_score_meat(x, rows, e, labels);
  if (labels) {
    out.kind = LognormalCovarianceKind::ClusterRobust;
    out.cluster_count = meat.cluster_count;
  }
  auto cov =
      columns ? sandwich_covariance(bread, kept_block(meat.meat, *columns)) : sandwich_covariance(bread, meat.meat);
  if (!cov) return std::unexpected(cov.error());
  out.covariance = columns ? spread_kept_block(*cov, *columns) : std::move(*cov);
  return out;
}

}  // namespace

namespace detail {

std::expected<LognormalFit, LognormalError> fit_lognormal_rows(const Matrix& x, const RowSet& rows,
                                                               std::span<const double> y,
                                                               std::optional<std::span<const std::uint64_t>> labels,
                                                               const LognormalOptions& o,
                                                               std::span<const std::string> column_names) {
  // A stop signal fails the fit before its passes over the rows (the caller reports the signal).
  if (stop_requested()) return std::unexpected(LognormalError{K::SolveFailed});
  const std::size_t p = x.cols();
  std::vector<std::size_t> positive_rows;
  std::vector<double> log_y;
  std::vector<std::uint64_t> positive_labels;
  // y and labels go by position in rows, while positive_rows holds design row numbers. With rows
  // {4, 7, 9} and y {0, 5, 2}, positive_rows becomes {7, 9}, log_y {ln 5, ln 2}, and
  // positive_labels takes labels 1 and 2.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The negated test also drops NaN, which a test for y[i] <= 0.0 would let through to the
    // logarithm.
    if (!(y[i] > 0.0)) continue;
    positive_rows.push_back(rows[i]);
    log_y.push_back(std::log(y[i]));
    if (labels) positive_labels.push_back((*labels)[i]);
  }
  // Past this point there is at least one row, so the smearing mean below never divides by zero.
  if (positive_rows.empty()) return std::unexpected(LognormalError{K::NoPositiveOutcomes});
  const RowSet positive = RowSet::list(positive_rows);
  // fmax returns the other operand for NaN, so a NaN lambda counts as 0 just as a negative one
  // does.
  const double lambda = std::fmax(o.lambda, 0.0);

  // The normal equations do not depend on β: one solve is the whole fit, as further
  // iterations would return the same solution (none without an iteration: β stays zero).
  auto cp = weighted_cross_products(x, positive, std::vector<double>(positive_rows.size(), 1.0), log_y);
  // Only gram is moved out; cp.rhs is still needed by the solve.
  Matrix a = std::move(cp.gram);
  // The penalty goes on while a still has all p columns, before the cut to the kept block
  // renumbers them.
  add_penalty_diagonal(a, lambda, o.exclude_intercept);
  std::vector<double> beta(p, 0.0);
  // The aliased columns are left out of the solve and of the covariance, penalised or not.
  const DesignColumns columns = o.max_iter > 0 ? find_aliased_columns(x, positive) : all_design_columns(p);
  const bool restricted = columns.has_aliased();
  // With p = 4 and column 2 aliased, a shrinks to 3 × 3 and the solve gives three values;
  // spread_kept then puts them at columns 0, 1 and 3 with 0 at column 2.
  if (restricted) a = kept_block(a, columns);
  if (o.max_iter > 0) {
    auto solved = restricted ? lu_solve(a, Matrix::column(kept_entries(cp.rhs, columns)))
                             : lu_solve(a, Matrix::column(std::move(cp.rhs)));
    if (!solved) return std::unexpected(LognormalError{K::SolveFailed});
    // Aliased entries are 0 here, not NaN, because beta feeds linear_predictor next and a NaN
    // would spoil every residual. The NaN of the reported coefficients is put in only when fit is
    // filled.
    beta = restricted ? spread_kept(solved->values(), columns, 0.0)
                      : std::vector<double>(solved->values().begin(), solved->values().end());
  }
  if (restricted) warn_aliased_columns("lognormal", aliased_column_list(columns.aliased, column_names));
  const auto eta = linear_predictor(x, positive, beta);
  std::vector<double> residuals(eta.size());
  double smear = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    residuals[i] = log_y[i] - eta[i];
    smear += std::exp(residuals[i]);
  }
  LognormalFit fit;
  fit.coefficients = reported_coefficients(Matrix::column(beta), columns);
  fit.aliased = columns.aliased;
  // The factor is the mean of exp(residual): residuals 0.5 and -0.5 give (1.649 + 0.607) / 2 =
  // 1.128. When max_iter is 0 the residuals are ln y itself, so the factor is the mean of the
  // positive outcomes.
  fit.smearing_factor = smear / saturating_count(eta.size());
  fit.robust = o.robust;
  // Without robust, standard_errors and covariance stay empty and covariance_kind keeps its
  // default, so read the kind only when a covariance is present.
  if (o.robust) {
    // The covariance needs further passes over the rows, so a stop is looked for again; the
    // finished coefficients are then discarded with the fit.
    if (stop_requested()) return std::unexpected(LognormalError{K::SolveFailed});
    // The bread's inverse from the QR factor of the positive rows' design, as R's lm forms it.
    const auto inverse = inverse_information_by_qr(x, positive, {}, lambda, o.exclude_intercept, columns);
    if (!inverse) return std::unexpected(LognormalError{K::SolveFailed});
    // residuals run over the positive rows, so the labels must be positive_labels. The caller's
    // own span would be out of step from the first dropped row on.
    const auto meat = robust_score_meat(
        x, positive, residuals, labels ? std::optional<std::span<const std::uint64_t>>(positive_labels) : std::nullopt);
    // The inverse was formed for the kept columns only, so the meat has to be cut to the same
    // block for the product to conform.
    Matrix cov = sandwich_from_inverse(*inverse, restricted ? kept_block(meat.meat, columns) : meat.meat);
    if (restricted) cov = spread_kept_block(cov, columns);
    fit.covariance_kind =
        labels ? LognormalCovarianceKind::ClusterRobust : LognormalCovarianceKind::HeteroskedasticityRobust;
    fit.cluster_count = labels ? meat.cluster_count : 0;
    fit.clustered = labels.has_value();
    fit.standard_errors = reported_standard_errors(cov, columns);
    // The move comes last because the standard errors are read from cov just above.
    fit.covariance = std::move(cov);
  }
  return fit;
}

// Serves any rows of the design, including those whose outcome is zero, and returns one value per
// entry of rows, in that order.
std::vector<double> predict_lognormal_rows(const LognormalFit& fit, const Matrix& x, const RowSet& rows) {
  auto eta = linear_predictor(x, rows, coefficients_for_prediction(fit.coefficients.values()));
  // exp of a predicted log is not a mean outcome, and the factor makes up the difference: a
  // predictor of 2 with factor 1.128 gives 7.389 × 1.128, about 8.3.
  for (double& v : eta) v = std::exp(v) * fit.smearing_factor;
  return eta;
}

}  // namespace detail

std::expected<LognormalFit, LognormalError> fit_lognormal(const Matrix& x, const Matrix& y,
                                                          std::optional<std::span<const std::uint64_t>> labels,
                                                          const LognormalOptions& o,
                                                          std::span<const std::string> column_names) {
  if (x.cols() == 0) return std::unexpected(LognormalError{K::NoColumns});
  if (y.cols() != 1) return std::unexpected(LognormalError{K::OutcomeNotColumn});
  if (x.rows() != y.rows()) return std::unexpected(LognormalError{K::DimensionMismatch, x.rows(), y.rows()});
  // The labels are later indexed by outcome position without a bounds check, so their count must
  // match exactly.
  if (labels && labels->size() != y.rows())
    return std::unexpected(LognormalError{K::ClusterLabelsLength, labels->size(), y.rows()});
  // This has to come before the sign test: NaN < 0.0 is false, so a NaN outcome would pass the
  // loop below.
  if (!matrix_is_finite(x) || !matrix_is_finite(y)) return std::unexpected(LognormalError{K::NonFinite});
  // Zeros are accepted here and dropped by the fit; only negative outcomes are an error.
  for (double v : y.values())
    if (v < 0.0) return std::unexpected(LognormalError{K::NegativeOutcome});
  return detail::fit_lognormal_rows(x, RowSet::all(x.rows()), y.values(), labels, o, column_names);
}

std::expected<LognormalFit, LognormalError> fit_lognormal_model(const ModelInput& input, const LognormalOptions& o) {
  if (auto ok = validate_design_and_outcome(input); !ok) return std::unexpected(lognormal_error_from(ok.error()));
  std::optional<std::span<const std::uint64_t>> labels;
  // The span only views the labels held by input, which outlives this call.
  if (input.cluster_labels) labels = std::span<const std::uint64_t>(*input.cluster_labels);
  return fit_lognormal(input.design, input.outcome, labels, o, input.column_names);
}

// The residual variance is estimated here from beta's own residuals, dividing by the count of
// positive rows with no correction for the number of coefficients. Rows with y = 0 add nothing to
// the sum.
double lognormal_log_likelihood(const Matrix& x, const Matrix& y, const Matrix& beta) {
  if (y.cols() != 1 || x.rows() != y.rows() || y.rows() == 0) return std::nan("");
  const auto positive = positive_row_indices(y, 0, y.rows());
  if (positive.empty()) return std::nan("");
  const RowSet rows = RowSet::list(positive);
  const auto eta = linear_predictor(x, rows, coefficients_for_prediction(beta.values()));
  double ss = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double r = std::log(y[positive[i]]) - eta[i];
    ss += r * r;
  }
  // An exact fit has ss = 0; without the floor the logarithm would be minus infinity and r * r /
  // sigma_sq would be 0 / 0.
  const double sigma_sq = std::fmax(ss / saturating_count(eta.size()), 1e-12);
  const double log_sigma_sq = std::log(sigma_sq);
  double total = 0.0;
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double ly = std::log(y[positive[i]]);
    const double r = ly - eta[i];
    // Subtracting ly turns the density of ln y into the density of y, which puts the total on the
    // outcome's own scale.
    total += -0.5 * (log_sigma_sq + 1.8378770664093453 + r * r / sigma_sq) - ly;
  }
  return total;
}

// The caller passes the design already cut to the positive rows, with residuals and labels in the
// same row order. The bread is passed uninverted, since sandwich_covariance solves against it.
std::expected<LognormalCovariance, LognormalError> lognormal_robust_covariance(
    const Matrix& positive_design, std::span<const double> residuals,
    std::optional<std::span<const std::uint64_t>> positive_labels, const Matrix& bread) {
  return robust_rows(positive_design, RowSet::all(positive_design.rows()), residuals, positive_labels, bread);
}

std::expected<Matrix, LognormalError> sandwich_covariance(const Matrix& a, const Matrix& m) {
  auto out = sandwich_by_solves(a, m, [](const Matrix& l, const Matrix& r) { return lu_solve(l, r); });
  if (!out) return std::unexpected(LognormalError{K::SolveFailed});
  return std::move(*out);
}

Matrix predict_lognormal(const LognormalFit& fit, const Matrix& x) {
  return Matrix::column(detail::predict_lognormal_rows(fit, x, RowSet::all(x.rows())));
}

double column_mean(const Matrix& column) {
  double sum = 0.0;
  for (double v : column.values()) sum += v;
  return sum / saturating_count(column.size());
}

}  // namespace semicontinuous_models
