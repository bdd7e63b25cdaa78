#include "semicontinuous_models/models/tweedie.hpp"

#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace semicontinuous_models {

namespace {

using K = TweedieError::Kind;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<double> penalty_ladder(double lambda) {
  if (std::isnan(lambda)) return {0.0};
  const double first = std::fmax(lambda, 0.0);
  std::vector<double> ladder{first};
  for (double rung : {1e-8, 1e-6, 1e-4, 1e-2})
    if (rung > first) ladder.push_back(rung);
  return ladder;
}

struct Means {
  std::vector<double> eta;
  std::vector<double> mu;
};

Means means_at(const Matrix& x, const RowSet& rows, std::span<const double> beta) {
  Means m{linear_predictor(x, rows, beta), {}};
  m.mu.resize(m.eta.size());
  parallel_for_rows(m.eta.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) m.mu[i] = clamped_exp(m.eta[i]);
  });
  return m;
}

struct RungFailure {};

// One rung of the ladder: IRLS with step halving at ridge penalty lambda, over the kept
// columns (the aliased ones stay 0 and come back NaN).
std::expected<TweedieFit, RungFailure> fit_rung(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                std::optional<std::span<const std::uint64_t>> labels, double power,
                                                const TweedieOptions& o, double lambda, const DesignColumns& columns) {
  const bool restricted = columns.has_aliased();
  const std::size_t n = rows.size();
  const std::size_t p = x.cols();
  std::vector<double> beta(p, 0.0);
  if (n > 0 && p > 0) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double d = std::fmax(saturating_count(n), 1.0);
    double m = sum / d;
    if (std::isnan(m)) m = o.floor;
    beta[0] = std::log(std::fmax(o.floor, m));
  }
  std::vector<double> w(n), z(n), candidate(p), best(p);
  Means current = means_at(x, rows, beta);
  // The deviance at the current coefficients; an iteration carries over the deviance of the
  // candidate it keeps, so each deviance is computed once.
  double d_old = detail::tweedie_deviance_values(y, current.mu, power);
  bool converged = false;
  for (std::uint64_t it = 0; it < o.max_iterations; ++it) {
    if (stop_requested()) return std::unexpected(RungFailure{});
    parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        const double mu = current.mu[i];
        w[i] = std::fmax(o.floor, std::pow(mu, 2.0 - power));
        z[i] = current.eta[i] + (y[i] - mu) / mu;
      }
    });
    auto cp = weighted_cross_products(x, rows, w, z);
    add_penalty_diagonal(cp.gram, lambda, o.exclude_intercept);
    auto solved = restricted
                      ? solve_with_jitter(kept_block(cp.gram, columns), Matrix::column(kept_entries(cp.rhs, columns)))
                      : solve_with_jitter(cp.gram, Matrix::column(std::move(cp.rhs)));
    if (!solved) return std::unexpected(RungFailure{});
    if (restricted) *solved = Matrix::column(spread_kept(solved->values(), columns, 0.0));
    const auto full = solved->values();

    // Step halving: accept the first candidate whose deviance is finite and not above the
    // old one; else keep the best finite candidate seen (the full step when none). The
    // means and deviance of the kept candidate go on with it.
    double step = 1.0;
    double best_dev = kInf;
    best.assign(full.begin(), full.end());
    Means next;
    double d_new = kInf;
    for (int trial = 0; trial < 12; ++trial, step *= 0.5) {
      if (std::abs(step - 1.0) < 2.220446049250313e-16) {
        candidate.assign(full.begin(), full.end());
      } else {
        for (std::size_t k = 0; k < p; ++k) candidate[k] = beta[k] + step * (full[k] - beta[k]);
      }
      Means cm = means_at(x, rows, candidate);
      const double dc = detail::tweedie_deviance_values(y, cm.mu, power);
      const bool finite = std::isfinite(dc);
      if ((finite && (dc <= d_old || dc < best_dev)) || trial == 0) {
        // Trial 0 is the full step, kept until a finite candidate replaces it.
        best = candidate;
        next = std::move(cm);
        d_new = dc;
        if (finite && dc <= d_old) break;
        if (finite) best_dev = dc;
      }
    }
    double delta = 0.0;
    for (std::size_t k = 0; k < p; ++k) delta = std::fmax(delta, std::abs(best[k] - beta[k]));
    const double rho =
        std::isfinite(d_new) && std::isfinite(d_old) ? std::abs(d_new - d_old) / std::fmax(std::abs(d_old), 1.0) : kInf;
    beta = best;
    current = std::move(next);
    d_old = d_new;
    if (delta < o.tolerance || rho < o.tolerance) {
      converged = true;
      break;
    }
  }
  if (!converged) return std::unexpected(RungFailure{});

  TweedieFit fit;
  fit.coefficients = reported_coefficients(Matrix::column(beta), columns);
  fit.aliased = columns.aliased;
  fit.power = power;
  fit.robust_se = o.robust_se;
  if (!o.robust_se) return fit;

  std::vector<double> weight(n), score(n);
  parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const double mu = current.mu[i];
      weight[i] = std::fmax(o.floor, std::pow(mu, 2.0 - power));
      score[i] = weight[i] * (y[i] - mu) / mu;
    }
  });
  Matrix bread = weighted_cross_products(x, rows, weight).gram;
  add_penalty_diagonal(bread, lambda, o.exclude_intercept);
  const auto meat = robust_score_meat(x, rows, score, labels);
  if (labels) {
    fit.covariance_kind = CovarianceKind::with_clusters(meat.cluster_count);
    fit.clustered = true;
  }
  auto cov = restricted ? tweedie_sandwich_covariance(kept_block(bread, columns), kept_block(meat.meat, columns))
                        : tweedie_sandwich_covariance(bread, meat.meat);
  if (!cov) return std::unexpected(RungFailure{});
  if (restricted) *cov = spread_kept_block(*cov, columns);
  fit.standard_errors = reported_standard_errors(*cov, columns);
  fit.covariance = std::move(*cov);
  return fit;
}

bool is_valid_power(double power) { return power >= 1.0 && power <= 2.0; }

}  // namespace

namespace detail {

double tweedie_deviance_values(std::span<const double> y, std::span<const double> mu, double power) {
  const std::size_t n = y.size();
  if (std::abs(power - 1.0) < 1e-12) {
    return parallel_sum(n, [&](std::size_t first, std::size_t last) {
      double total = 0.0;
      for (std::size_t i = first; i < last; ++i) {
        const double m = std::fmax(mu[i], 1e-12);
        const double yy = std::fmax(y[i], 0.0);
        total += yy != 0.0 ? 2.0 * (yy * std::log(yy / m) - (yy - m)) : 2.0 * m;
      }
      return total;
    });
  }
  if (std::abs(power - 2.0) < 1e-12) {
    for (std::size_t i = 0; i < n; ++i)
      if (y[i] <= 0.0) return kInf;
    return parallel_sum(n, [&](std::size_t first, std::size_t last) {
      double total = 0.0;
      for (std::size_t i = first; i < last; ++i) {
        const double m = std::fmax(mu[i], 1e-12);
        total += 2.0 * ((y[i] - m) / m - std::log(y[i] / m));
      }
      return total;
    });
  }
  const double a = 1.0 - power, b = 2.0 - power;
  return parallel_sum(n, [&](std::size_t first, std::size_t last) {
    double total = 0.0;
    for (std::size_t i = first; i < last; ++i) {
      const double m = std::fmax(mu[i], 1e-12);
      const double mb = std::pow(m, b);
      if (y[i] != 0.0) {
        total += 2.0 * (std::pow(y[i], b) / (a * b) - y[i] * std::pow(m, a) / a + mb / b);
      } else {
        total += 2.0 * mb / b;
      }
    }
    return total;
  });
}

std::expected<TweedieFit, TweedieError> fit_tweedie_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                         std::optional<std::span<const std::uint64_t>> labels,
                                                         double power, const TweedieOptions& o,
                                                         std::span<const std::string> column_names) {
  // Only a rung without a penalty leaves aliased columns out; the rungs of the ladder after
  // it are ridge fits of every column.
  const DesignColumns every = all_design_columns(x.cols());
  std::optional<DesignColumns> unpenalised;
  for (double lambda : penalty_ladder(o.lambda)) {
    if (!(lambda > 0.0) && !unpenalised) unpenalised = find_aliased_columns(x, rows);
    auto fit = fit_rung(x, rows, y, labels, power, o, lambda, lambda > 0.0 ? every : *unpenalised);
    if (!fit) continue;
    if (!fit->aliased.empty())
      warn_aliased_columns(tweedie_label(power), aliased_column_list(fit->aliased, column_names));
    return std::move(*fit);
  }
  return std::unexpected(TweedieError{K::NotConverged});
}

}  // namespace detail

double tweedie_deviance(const Matrix& y, const Matrix& mu, double power) {
  if (y.cols() != 1 || mu.cols() != 1 || y.rows() != mu.rows() || !std::isfinite(power) || !is_valid_power(power))
    return std::nan("");
  return detail::tweedie_deviance_values(y.values(), mu.values(), power);
}

std::expected<Matrix, TweedieError> solve_with_jitter(const Matrix& a, const Matrix& b) {
  if (auto x = lu_solve(a, b)) return std::move(*x);
  double jitter = 1e-10;
  for (int trial = 0; trial < 8; ++trial, jitter *= 10.0) {
    Matrix shifted = a;
    for (std::size_t j = 0; j < std::min(a.rows(), a.cols()); ++j) shifted(j, j) += jitter;
    if (auto x = lu_solve(shifted, b)) return std::move(*x);
  }
  return std::unexpected(TweedieError{K::SolveFailed});
}

std::expected<Matrix, TweedieError> tweedie_sandwich_covariance(const Matrix& bread, const Matrix& meat) {
  return sandwich_by_solves(bread, meat, [](const Matrix& a, const Matrix& b) { return solve_with_jitter(a, b); });
}

std::expected<TweedieFit, TweedieError> fit_tweedie_glm(const Matrix& x, const Matrix& y,
                                                        std::optional<std::span<const std::uint64_t>> labels,
                                                        double power, const TweedieOptions& o,
                                                        std::span<const std::string> column_names) {
  if (!is_valid_power(power)) return std::unexpected(TweedieError{K::InvalidPower});
  if (x.cols() == 0) return std::unexpected(TweedieError{K::NoColumns});
  if (y.cols() != 1) return std::unexpected(TweedieError{K::OutcomeNotColumn});
  if (x.rows() != y.rows()) return std::unexpected(TweedieError{K::DimensionMismatch, x.rows(), y.rows()});
  if (labels && labels->size() != x.rows())
    return std::unexpected(TweedieError{K::ClusterLabelsLength, labels->size(), x.rows()});
  if (!matrix_is_finite(x) || !matrix_is_finite(y)) return std::unexpected(TweedieError{K::NonFinite});
  for (double v : y.values())
    if (v < 0.0) return std::unexpected(TweedieError{K::NegativeOutcome});
  return detail::fit_tweedie_rows(x, RowSet::all(x.rows()), y.values(), labels, power, o, column_names);
}

std::expected<TweedieFit, TweedieError> fit_tweedie_model(const ModelInput& input, double power,
                                                          const TweedieOptions& o) {
  if (auto ok = validate_design_and_outcome(input); !ok) return std::unexpected(tweedie_error_from(ok.error()));
  std::optional<std::span<const std::uint64_t>> labels;
  if (input.cluster_labels) labels = std::span<const std::uint64_t>(*input.cluster_labels);
  return fit_tweedie_glm(input.design, input.outcome, labels, power, o, input.column_names);
}

}  // namespace semicontinuous_models
