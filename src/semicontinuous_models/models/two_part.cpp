/*
 * Fits a two-part model on selected design rows: a logit for whether the outcome is positive, over
 * all of them, and a Gamma log-link regression over the positive ones. The entry points check
 * their input and then hand over to fit_two_part_rows, which runs the logit, the Gamma fit and the
 * two covariances in that order and returns the first error. Outcomes, weights, indicators and
 * labels are indexed by position in the selection, while a RowSet maps that position to a design
 * row. Aliased and separated columns are found on the way and turned into NaN entries and warnings
 * at the end. The log-likelihood functions need no fit, only columns of outcomes, probabilities
 * and means.
 */
#include "semicontinuous_models/models/two_part.hpp"

#include "semicontinuous_models/models/separation.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/special.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace semicontinuous_models {

namespace {

using K = ModelError::Kind;

// The logit part's IRLS from β = 0 (both outcome classes present); `stop_early` as for
// detail::irls_iterate.
std::expected<IrlsResult, ModelError> logit_irls(const Matrix& x, const RowSet& rows, std::span<const double> ind,
                                                 std::span<const double> w, const TwoPartOptions& o,
                                                 const DesignColumns& columns,
                                                 const detail::IrlsStopEarly& stop_early = {}) {
  // Both buffers are captured by reference: the first callback refills them from the current η,
  // and irls_iterate is handed the same two vectors for its solve.
  const std::size_t n = rows.size();
  std::vector<double> weight(n), z(n);
  return detail::irls_iterate(
      x, rows, std::vector<double>(x.cols(), 0.0), weight, z, o,
      [&](const std::vector<double>& eta) {
        // Each task writes only the indices of its own range, so the shared buffers need no lock.
        parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
          for (std::size_t i = first; i < last; ++i) {
            const double pr = 1.0 / (1.0 + std::exp(-eta[i]));
            // The floor keeps the division in z finite when pr reaches 0 or 1. The row weight goes
            // into weight[i] alone, since it would cancel in z. For η = 0 and ind = 1: pr = 0.5, v
            // = 0.25, z = 0 + 0.5 / 0.25 = 2.
            const double v = std::fmax(o.probability_floor, pr * (1.0 - pr));
            weight[i] = v * (w.empty() ? 1.0 : w[i]);
            z[i] = eta[i] + (ind[i] - pr) / v;
          }
        });
      },
      [&](const std::vector<double>& eta) {
        // −2 Σ w (ind ln p + (1 − ind) ln(1 − p)), with ln p = −ln(1 + e^−η) kept finite.
        return 2.0 * parallel_sum(n, [&](std::size_t first, std::size_t last) {
                 // Each row adds −ln of the probability given to its own outcome, so the sign of η
                 // follows the class. At η = 0 a row of unit weight adds ln 2, which the factor 2
                 // outside turns into 1.386.
                 double sum = 0.0;
                 for (std::size_t i = first; i < last; ++i)
                   sum += (w.empty() ? 1.0 : w[i]) * softplus(ind[i] > 0.0 ? -eta[i] : eta[i]);
                 return sum;
               });
      },
      &columns, stop_early);
}

// The coefficients of a separated logit: those of the fit over the rows no separating direction
// fits (there the maximum is finite, and it gives every column with a finite estimate its value),
// plus the separating direction far enough that every separated row's fitted probability is within
// the probability floor of its outcome (for prediction; no maximum). The direction vanishes on the
// other rows and in the finite columns, so it changes neither. Nothing when that fit fails.
std::optional<std::vector<double>> separated_logit_coefficients(const Matrix& x, const RowSet& rows,
                                                                std::span<const double> ind, std::span<const double> w,
                                                                const TwoPartOptions& o, const LogitSeparation& s) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> rest;
  std::vector<double> rest_ind, rest_w;
  for (std::size_t i = 0; i < n; ++i) {
    // separated_rows is indexed by selection position, whereas rest collects design row numbers,
    // because the refit below selects from the full design.
    if (s.separated_rows[i]) continue;
    rest.push_back(rows[i]);
    rest_ind.push_back(ind[i]);
    // rest_w stays empty when w is empty, which keeps the meaning "unit weights" in the refit.
    if (!w.empty()) rest_w.push_back(w[i]);
  }
  // Stays all zero when every row is separated; the direction alone then makes up the
  // coefficients.
  std::vector<double> beta(x.cols(), 0.0);
  if (!rest.empty()) {
    const RowSet rest_rows = RowSet::list(rest);
    // Aliasing is worked out again, because columns that are independent over all rows can become
    // dependent once the separated rows are gone.
    auto finite = logit_irls(x, rest_rows, rest_ind, rest_w, o, find_aliased_columns(x, rest_rows));
    if (!finite) return std::nullopt;
    beta.assign(finite->coefficients.values().begin(), finite->coefficients.values().end());
  }
  // The linear predictor at which a probability is exactly one floor away from 1; by symmetry its
  // negative is one floor away from 0. A floor of 0.01 gives ln 99 ≈ 4.595.
  const double target = std::log((1.0 - o.probability_floor) / o.probability_floor);
  const auto eta = linear_predictor(x, rows, beta);
  const auto along = linear_predictor(x, rows, s.direction);
  // The smallest multiple of the direction that brings every row it moves to the target. Starting
  // at 0 means rows already past the target never pull the coefficients back.
  double reach = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.separated_rows[i]) continue;
    const double toward = ind[i] > 0.0 ? 1.0 : -1.0;
    // Multiplying by toward lets zero and positive rows share one formula. With target 4.6, a
    // positive row at η = 0.6 and along = 2 needs (4.6 − 0.6) / 2 = 2; a zero row at η = 0.6 and
    // along = −2 needs (4.6 + 0.6) / 2 = 2.6, so reach becomes 2.6. The guard skips rows the
    // direction does not move towards their outcome, which also avoids dividing by zero.
    if (toward * along[i] > 0.0) reach = std::fmax(reach, (target - toward * eta[i]) / (toward * along[i]));
  }
  for (std::size_t j = 0; j < beta.size(); ++j) beta[j] += reach * s.direction[j];
  return beta;
}

// Takes one of three ways: a closed form when only one outcome class occurs, plain IRLS, or, for
// an unpenalised fit found to be separated, IRLS cut short and its coefficients replaced by those
// of separated_logit_coefficients. An empty w means unit weights.
std::expected<IrlsResult, ModelError> fit_logit_rows(const Matrix& x, const RowSet& rows, std::span<const double> ind,
                                                     std::span<const double> w, const TwoPartOptions& o) {
  // A stop signal fails the fit before the aliasing pass over the rows.
  if (stop_requested()) return std::unexpected(ModelError{K::NotConverged});
  const std::size_t n = rows.size();
  const std::size_t p = x.cols();
  double sw = 0.0, swy = 0.0;
  bool some_positive = false, some_zero = false;
  for (std::size_t i = 0; i < n; ++i) {
    const double wi = w.empty() ? 1.0 : w[i];
    sw += wi;
    swy += wi * ind[i];
    (ind[i] > 0.0 ? some_positive : some_zero) = true;
  }
  // The aliased columns are left out, penalised or not, also in the one-class case, whose
  // covariance would otherwise be singular.
  const DesignColumns columns = find_aliased_columns(x, rows);
  // Also taken for an empty selection, where both flags are false; the total weight is then 0 and
  // the coefficients stay zero.
  if (!(some_positive && some_zero)) {
    // One class only: the closed-form intercept of the clamped share.
    Matrix beta(p, 1);
    if (sw != 0.0 && p > 0) {
      // The unclamped share is 0 or 1 here, whose logit is infinite. With all rows positive and a
      // floor of 0.01, q = 0.99 and the intercept is ln 99 ≈ 4.595. It is stored in column 0, so
      // that column has to be the intercept for the result to mean this share.
      const double q = std::fmin(std::fmax(swy / sw, o.probability_floor), 1.0 - o.probability_floor);
      beta[0] = std::log(q / (1.0 - q));
    }
    return IrlsResult{std::move(beta), 0, columns, {}};
  }
  // Unpenalised, the fit may have no finite maximum; once some fitted probability nears 0 or 1
  // the separation check runs (once), and a fit it finds separated ends there instead of
  // crawling on at the probability floor to the iteration limit.
  std::optional<LogitSeparation> separation;
  // Shared by the callback and the test after the loop, so that the separation check runs at most
  // once per fit.
  bool checked = false;
  const bool may_separate = is_unpenalised(o);
  // Sets checked before searching, so an undecided search is not repeated at the next iteration;
  // the fit then goes on as if no separation had been found, apart from the warning.
  const auto check = [&] {
    checked = true;
    auto found = find_logit_separation(x, rows, ind, columns);
    if (!found) {
      // Undecided is not "no separation": say so rather than report the estimates as maxima.
      warn_separation_undecided(found.error().message);
      return;
    }
    if (found->separated()) separation = std::move(*found);
  };
  // Returning true ends the iteration. The cheap look at η comes first, so well-behaved fits never
  // pay for the separation search.
  const detail::IrlsStopEarly stop_if_separated = [&](const std::vector<double>& eta, std::vector<double>&) {
    if (checked || !detail::logit_has_extreme_fit(eta)) return false;
    check();
    return separation.has_value();
  };
  // A penalised fit gets an empty callback and leaves at the next line, so it never reports
  // separated columns.
  auto fitted = logit_irls(x, rows, ind, w, o, columns, may_separate ? stop_if_separated : detail::IrlsStopEarly{});
  if (!fitted || !may_separate) return fitted;
  // Ended by the deviance rule with a probability near 0 or 1 before the check ran.
  if (!checked && detail::logit_has_extreme_fit(linear_predictor(x, rows, fitted->coefficients.values()))) check();
  if (!separation) return fitted;
  // If the refit over the remaining rows fails, the coefficients from the interrupted iteration
  // stay, but the columns are still reported as separated.
  if (auto beta = separated_logit_coefficients(x, rows, ind, w, o, *separation))
    fitted->coefficients = Matrix::column(std::move(*beta));
  fitted->separated = std::move(separation->columns);
  return fitted;
}

// Checks of the matrix entry points, in their order.
std::expected<void, ModelError> check_two_part(const Matrix& x, const Matrix& y, const Matrix& w) {
  // Shapes are tested before values, and finiteness before sign: a NaN outcome would pass the v <
  // 0 test, because comparisons with NaN are false.
  if (x.cols() == 0) return std::unexpected(ModelError{K::NoColumns});
  if (y.cols() != 1) return std::unexpected(ModelError{K::OutcomeNotColumn});
  if (w.cols() != 1 || w.rows() != y.rows()) return std::unexpected(ModelError{K::WeightsShape});
  if (x.rows() != y.rows()) return std::unexpected(ModelError{K::DimensionMismatch, x.rows(), y.rows()});
  if (!matrix_is_finite(x)) return std::unexpected(ModelError{K::NonFinite});
  if (!matrix_is_finite(y) || !matrix_is_finite(w)) return std::unexpected(ModelError{K::NonFinite});
  for (double v : y.values())
    if (v < 0.0) return std::unexpected(ModelError{K::NegativeOutcome});
  // Zero weights are refused as well as negative ones.
  for (double v : w.values())
    if (!(v > 0.0)) return std::unexpected(ModelError{K::NonPositiveWeights});
  return {};
}

// Translates a validation error into this model's error. The three non-finite kinds merge into
// one, and the two length mismatches keep both sizes for the message. The return after the switch
// covers values outside the enumerators.
ModelError from_validation(const ModelInputError& e) {
  using V = ModelInputError::Kind;
  switch (e.kind) {
    case V::DesignWithoutColumns:
      return {K::NoColumns};
    case V::OutcomeNotSingleColumn:
      return {K::OutcomeNotColumn};
    case V::RowCountsDiffer:
      return {K::DimensionMismatch, e.first, e.second};
    case V::NonFiniteDesign:
    case V::NonFiniteOutcome:
    case V::NonFiniteWeight:
      return {K::NonFinite};
    case V::NegativeOutcome:
      return {K::NegativeOutcome};
    case V::WeightsWrongShape:
      return {K::WeightsShape};
    case V::NonPositiveWeight:
      return {K::NonPositiveWeights};
    case V::ClusterLabelsWrongLength:
      return {K::DimensionMismatch, e.first, e.second};
  }
  return {K::NonFinite};
}

}  // namespace

namespace detail {

// Runs the whole fit without validating, so callers must pass y, and w and labels where given,
// with one entry per selected row.
std::expected<TwoPartFit, ModelError> fit_two_part_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                        std::span<const double> w,
                                                        std::optional<std::span<const std::uint64_t>> labels,
                                                        const TwoPartOptions& o,
                                                        std::span<const std::string> column_names) {
  const std::size_t n = rows.size();
  std::vector<double> ind(n);
  std::vector<std::size_t> positive_rows;
  std::vector<double> y_pos, w_pos;
  std::vector<std::uint64_t> labels_pos;
  bool some_positive = false, some_zero = false;
  for (std::size_t i = 0; i < n; ++i) {
    ind[i] = y[i] > 0.0 ? 1.0 : 0.0;
    (y[i] > 0.0 ? some_positive : some_zero) = true;
    // Builds the Gamma part's input: positive_rows holds design row numbers, and the other vectors
    // run parallel to it. w_pos stays empty when there are no weights.
    if (y[i] > 0.0) {
      positive_rows.push_back(rows[i]);
      y_pos.push_back(y[i]);
      if (!w.empty()) w_pos.push_back(w[i]);
      if (labels) labels_pos.push_back((*labels)[i]);
    }
  }
  // The logit part's closed form for one outcome class (see fit_logit_rows).
  const bool one_class = !(some_positive && some_zero);
  auto logit = fit_logit_rows(x, rows, ind, w, o);
  if (!logit) return std::unexpected(logit.error());
  // An all-zero outcome passes the logit through its closed form but leaves the Gamma part without
  // rows, so it is refused here.
  if (positive_rows.empty()) return std::unexpected(ModelError{K::NoPositiveOutcomes});
  const RowSet positive = RowSet::list(positive_rows);
  auto gamma = irls_fit_rows(x, positive, y_pos, w_pos, o);
  if (!gamma) return std::unexpected(gamma.error());
  if (stop_requested()) return std::unexpected(ModelError{K::NotConverged});

  // Labels without robust_se are ignored: the fit is then reported as unclustered.
  const bool clustered = labels.has_value() && o.robust_se;
  std::uint64_t cluster_count = 0;
  // The cluster count comes from this call because it sees all selected rows; the positive rows
  // alone may miss some clusters.
  auto logit_cov = logit_covariance_rows(x, rows, ind, w, logit->coefficients, o, clustered ? labels : std::nullopt,
                                         &cluster_count, &logit->columns);
  if (!logit_cov) return std::unexpected(logit_cov.error());
  auto gamma_cov = gamma_covariance_rows(
      x, positive, y_pos, w_pos, gamma->coefficients, o,
      clustered ? std::optional<std::span<const std::uint64_t>>(labels_pos) : std::nullopt, &gamma->columns);
  if (!gamma_cov) return std::unexpected(gamma_cov.error());

  // The covariance is blanked here, before the standard errors are derived from it and before it
  // is moved into the result.
  if (!logit->separated.empty()) {
    warn_separated_columns("two-part", aliased_column_list(logit->separated, column_names));
    for (std::size_t j : logit->separated) {
      for (std::size_t k = 0; k < logit_cov->cols(); ++k) {
        (*logit_cov)(j, k) = std::nan("");
        (*logit_cov)(k, j) = std::nan("");
      }
    }
  }
  // The parts are listed separately because a column can be aliased in one only: an indicator that
  // is 0 on every positive row is aliased for the Gamma part but may be estimable in the logit.
  if (logit->columns.has_aliased() || gamma->columns.has_aliased()) {
    std::string detail;
    if (logit->columns.has_aliased()) detail = "logit: " + aliased_column_list(logit->columns.aliased, column_names);
    if (gamma->columns.has_aliased()) {
      if (!detail.empty()) detail += "; ";
      detail += "gamma: " + aliased_column_list(gamma->columns.aliased, column_names);
    }
    warn_aliased_columns("two-part", detail);
  }

  TwoPartFit fit;
  fit.logit_coefficients = reported_coefficients(logit->coefficients, logit->columns);
  fit.gamma_coefficients = reported_coefficients(gamma->coefficients, gamma->columns);
  fit.logit_aliased = logit->columns.aliased;
  fit.gamma_aliased = gamma->columns.aliased;
  fit.logit_separated = logit->separated;
  fit.covariance_kind = clustered ? CovarianceKind::with_clusters(cluster_count) : CovarianceKind::unclustered();
  fit.logit_iterations = logit->iterations;
  fit.logit_closed_form = one_class;
  fit.gamma_iterations = gamma->iterations;
  // Must come before the covariance is moved into the fit below.
  fit.logit_standard_errors = reported_standard_errors(*logit_cov, logit->columns);
  for (std::size_t j : logit->separated) fit.logit_standard_errors[j] = std::nan("");
  fit.gamma_standard_errors = reported_standard_errors(*gamma_cov, gamma->columns);
  fit.logit_covariance = std::move(*logit_cov);
  fit.gamma_covariance = std::move(*gamma_cov);
  fit.robust_se = o.robust_se;
  fit.clustered = clustered;
  return fit;
}

}  // namespace detail

std::expected<TwoPartFit, ModelError> fit_two_part_model(const ModelInput& input, const TwoPartOptions& options) {
  if (auto ok = validate_model_input(input); !ok) return std::unexpected(from_validation(ok.error()));
  const std::size_t n = input.outcome.rows();
  const RowSet rows = RowSet::all(n);
  // Missing weights become an empty span, which the fitting code reads as a weight of 1 for each
  // row.
  const std::span<const double> w = input.weights ? input.weights->values() : std::span<const double>();
  std::optional<std::span<const std::uint64_t>> labels;
  if (input.cluster_labels) labels = std::span<const std::uint64_t>(*input.cluster_labels);
  return detail::fit_two_part_rows(input.design, rows, input.outcome.values(), w, labels, options, input.column_names);
}

std::expected<TwoPartFit, ModelError> fit_two_part(const Matrix& x, const Matrix& y, const Matrix& w,
                                                   const TwoPartOptions& options) {
  if (auto ok = check_two_part(x, y, w); !ok) return std::unexpected(ok.error());
  return detail::fit_two_part_rows(x, RowSet::all(x.rows()), y.values(), w.values(), std::nullopt, options);
}

std::expected<TwoPartFit, ModelError> fit_two_part_clustered(const Matrix& x, const Matrix& y, const Matrix& w,
                                                             std::span<const std::uint64_t> labels,
                                                             const TwoPartOptions& options) {
  // These two checks run before the common ones, so a weights column of the wrong shape is
  // reported here as DimensionMismatch, where fit_two_part reports WeightsShape.
  if (labels.size() != x.rows()) return std::unexpected(ModelError{K::DimensionMismatch, x.rows(), labels.size()});
  if (w.cols() != 1 || w.rows() != y.rows())
    return std::unexpected(ModelError{K::DimensionMismatch, w.rows(), y.rows()});
  if (auto ok = check_two_part(x, y, w); !ok) return std::unexpected(ok.error());
  return detail::fit_two_part_rows(x, RowSet::all(x.rows()), y.values(), w.values(), labels, options);
}

std::expected<IrlsResult, ModelError> fit_logit_part(const Matrix& x, const Matrix& indicator, const Matrix& w,
                                                     const TwoPartOptions& options) {
  // Nothing is checked here: the indicator must hold 0 or 1 for each row of x, since it enters the
  // working response as a number, and w must be empty or equally long.
  return fit_logit_rows(x, RowSet::all(x.rows()), indicator.values(), w.values(), options);
}

double zero_or_positive_log_likelihood(const Matrix& y, const Matrix& probability) {
  if (y.cols() != 1 || probability.cols() != 1 || probability.rows() != y.rows()) return std::nan("");
  double total = 0.0;
  for (std::size_t i = 0; i < y.rows(); ++i) {
    // Without the clamp, a positive row with p = 0 or a zero row with p = 1 would make the total
    // −∞. At p = 0.8 a positive row adds ln 0.8 = −0.223 and a zero row ln 0.2 = −1.609.
    const double p = std::fmin(std::fmax(probability[i], 1e-12), 0.999999999999);
    total += y[i] > 0.0 ? std::log(p) : std::log1p(-p);
  }
  return total;
}

double two_part_log_likelihood(const Matrix& y, const Matrix& probability, const Matrix& mean) {
  if (mean.cols() != 1 || mean.rows() != y.rows()) return std::nan("");
  const double bernoulli = zero_or_positive_log_likelihood(y, probability);
  if (std::isnan(bernoulli)) return bernoulli;
  std::vector<double> y_pos, mu_pos;
  for (std::size_t i = 0; i < y.rows(); ++i) {
    // The means are read on positive rows only, where they serve as Gamma means; values on zero
    // rows have no effect.
    if (!(y[i] > 0.0)) continue;
    y_pos.push_back(y[i]);
    mu_pos.push_back(mean[i]);
  }
  // The Gamma likelihood of no rows is NaN, so the Bernoulli part is returned alone.
  if (y_pos.empty()) return bernoulli;
  return bernoulli + detail::gamma_profile_log_likelihood(y_pos, mu_pos).loglik;
}

std::uint64_t logit_parameter_count(const TwoPartFit& fit) noexcept {
  if (fit.logit_closed_form) return 1;
  // Separated columns still count; only aliased ones are taken off. Four coefficients with one
  // aliased give 3.
  return fit.logit_coefficients.rows() - fit.logit_aliased.size();
}

}  // namespace semicontinuous_models
