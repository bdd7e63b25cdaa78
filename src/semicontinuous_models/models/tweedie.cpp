#include "semicontinuous_models/models/tweedie.hpp"

#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/utils/eigen_blocks.hpp"
#include "semicontinuous_models/utils/special.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <algorithm>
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
  if (!converged || stop_requested()) return std::unexpected(RungFailure{});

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
  // The bread's inverse from the QR factor of the weighted design, as R's glm forms it: solving
  // with X'WX itself loses the square of the design's condition number.
  auto inverse = inverse_information_by_qr(x, rows, weight, lambda, o.exclude_intercept, columns);
  if (!inverse) return std::unexpected(RungFailure{});
  const auto meat = robust_score_meat(x, rows, score, labels);
  if (labels) {
    fit.covariance_kind = CovarianceKind::with_clusters(meat.cluster_count);
    fit.clustered = true;
  }
  Matrix cov = sandwich_from_inverse(*inverse, restricted ? kept_block(meat.meat, columns) : meat.meat);
  if (restricted) cov = spread_kept_block(cov, columns);
  fit.standard_errors = reported_standard_errors(cov, columns);
  fit.covariance = std::move(cov);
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
  // The aliased columns are found once and left out at every rung, penalised or not: a ridge
  // penalty would otherwise split one effect over them.
  if (stop_requested()) return std::unexpected(TweedieError{K::NotConverged});
  const DesignColumns columns = find_aliased_columns(x, rows);
  for (double lambda : penalty_ladder(o.lambda)) {
    auto fit = fit_rung(x, rows, y, labels, power, o, lambda, columns);
    if (stop_requested()) return std::unexpected(TweedieError{K::NotConverged});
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

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A term of the series below e^-37 of the largest (1e-16 of it) no longer moves the sum.
constexpr double kSeriesCutoff = 37.0;
constexpr std::size_t kSeriesTableLimit = std::size_t{1} << 20;

// The compound Poisson-Gamma log-likelihood (1 < p < 2) as a function of u = ln φ:
//   ℓ(u) = S·e^−u + Σ_{y>0} (−ln y + ln Σ_j W_j),  S = Σ (y·μ^(1−p)/(1−p) − μ^(2−p)/(2−p)),
//   ln W_j = j·c − ln Γ(j + 1) − ln Γ(jα),  c = α ln y − α ln(p − 1) − ln(2 − p) − (1 + α)·u,
// α = (2 − p)/(p − 1) (Dunn and Smyth 2005, with their α negated). S and the terms ln Γ do not
// depend on φ, so each evaluation is one pass over the positive outcomes, summing each one's
// terms outwards from the largest (near j = y^(2−p)/(φ(2 − p))) until they fall below the cutoff.
class CompoundPoissonGamma {
 public:
  struct Value {
    double value = 0.0;
    double first = 0.0;   // dℓ/du
    double second = 0.0;  // d²ℓ/du²
  };

  CompoundPoissonGamma(std::span<const double> y, std::span<const double> mu, double power)
      : p_(power), alpha_((2.0 - power) / (power - 1.0)) {
    double s = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
      const double m = std::fmax(mu[i], 1e-12);
      s += y[i] * std::pow(m, 1.0 - power) / (1.0 - power) - std::pow(m, 2.0 - power) / (2.0 - power);
      if (y[i] > 0.0) {
        log_y_.push_back(std::log(y[i]));
        log_y_sum_ += log_y_.back();
      }
    }
    s_ = s;
    offset_ = -alpha_ * std::log(power - 1.0) - std::log(2.0 - power);
    for (double v : log_y_) largest_log_y_ = std::fmax(largest_log_y_, v);
    table_.push_back(kNaN);  // no term j = 0
  }

  bool has_positive() const noexcept { return !log_y_.empty(); }

  Value at(double u) {
    grow_table(u);
    struct Sums {
      double value = 0.0, mean = 0.0, variance = 0.0;
    };
    std::vector<Sums> partial(detail::task_count(log_y_.size()));
    detail::for_each_task(log_y_.size(), [&](std::size_t t, std::size_t first, std::size_t last) {
      Sums sums;
      for (std::size_t i = first; i < last; ++i) {
        const auto row = series(log_y_[i], u);
        sums.value += row.value;
        sums.mean += row.first;
        sums.variance += row.second;
      }
      partial[t] = sums;
    });
    Sums total;
    for (const auto& s : partial) {
      total.value += s.value;
      total.mean += s.mean;
      total.variance += s.variance;
    }
    const double e = std::exp(-u);
    const double k = 1.0 + alpha_;
    return {s_ * e - log_y_sum_ + total.value, -s_ * e - k * total.mean, s_ * e + k * k * total.variance};
  }

 private:
  // ln Σ_j W_j of one outcome with the mean and variance of j under the weights W_j.
  Value series(double log_y, double u) const {
    const double c = alpha_ * log_y + offset_ - (1.0 + alpha_) * u;
    const double mode = std::exp((2.0 - p_) * log_y - u - std::log(2.0 - p_));
    const double start = std::fmax(1.0, std::round(std::fmin(mode, 1e15)));
    const auto j0 = static_cast<std::uint64_t>(start);
    const double top0 = term(j0, c);
    double top = top0;
    // Sums of w, (j − j0)·w and (j − j0)²·w with w = e^(t − top), rescaled when a larger term turns up.
    double s0 = 0.0, s1 = 0.0, s2 = 0.0;
    auto add = [&](std::uint64_t j, double t) {
      if (t > top) {
        const double scale = std::exp(top - t);
        s0 *= scale;
        s1 *= scale;
        s2 *= scale;
        top = t;
      }
      const double w = std::exp(t - top);
      const double d = static_cast<double>(j) - start;
      s0 += w;
      s1 += d * w;
      s2 += d * d * w;
    };
    add(j0, top0);
    for (std::uint64_t j = j0 + 1;; ++j) {
      const double t = term(j, c);
      if (!(t >= top - kSeriesCutoff)) break;
      add(j, t);
    }
    for (std::uint64_t j = j0 - 1; j >= 1; --j) {
      const double t = term(j, c);
      if (!(t >= top - kSeriesCutoff)) break;
      add(j, t);
    }
    const double mean = s1 / s0;
    return {top + std::log(s0), start + mean, std::fmax(s2 / s0 - mean * mean, 0.0)};
  }

  double term(std::uint64_t j, double c) const {
    const double jd = static_cast<double>(j);
    const double lg = j < table_.size() ? table_[j] : ln_gamma(jd + 1.0) + ln_gamma(jd * alpha_);
    return jd * c - lg;
  }

  // ln Γ(j + 1) + ln Γ(jα) for every j the pass at u is likely to reach, computed once.
  void grow_table(double u) {
    if (log_y_.empty()) return;
    const double mode = std::exp((2.0 - p_) * largest_log_y_ - u - std::log(2.0 - p_));
    const double reach = mode + 12.0 * std::sqrt(mode) + 64.0;
    const std::size_t want =
        reach < static_cast<double>(kSeriesTableLimit) ? static_cast<std::size_t>(reach) : kSeriesTableLimit;
    for (std::size_t j = table_.size(); j <= want; ++j) {
      const double jd = static_cast<double>(j);
      table_.push_back(ln_gamma(jd + 1.0) + ln_gamma(jd * alpha_));
    }
  }

  double p_;
  double alpha_;
  double s_ = 0.0;
  double offset_ = 0.0;
  double log_y_sum_ = 0.0;
  double largest_log_y_ = -std::numeric_limits<double>::infinity();
  std::vector<double> log_y_;
  std::vector<double> table_;
};

// The moment (Pearson) estimate of φ, the start of the search.
double pearson_dispersion(std::span<const double> y, std::span<const double> mu, double power) {
  double sum = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double m = std::fmax(mu[i], 1e-12);
    sum += (y[i] - m) * (y[i] - m) / std::pow(m, power);
  }
  const double phi = sum / saturating_count(y.size());
  return std::isfinite(phi) && phi > 0.0 ? phi : 1.0;
}

TweedieLikelihood compound_poisson_gamma_likelihood(std::span<const double> y, std::span<const double> mu,
                                                    double power) {
  CompoundPoissonGamma ll(y, mu, power);
  if (!ll.has_positive()) return {kNaN, kNaN};
  // Newton steps on u = ln φ, halved while ℓ falls; a step of one unit uphill where ℓ is not
  // concave.
  double u = std::log(pearson_dispersion(y, mu, power));
  auto current = ll.at(u);
  for (int iteration = 0; iteration < 200 && std::isfinite(current.value); ++iteration) {
    double step = current.second < 0.0 ? -current.first / current.second : (current.first > 0.0 ? 1.0 : -1.0);
    step = std::clamp(step, -5.0, 5.0);
    if (!std::isfinite(step)) break;
    bool moved = false;
    for (int halving = 0; halving < 60; ++halving, step /= 2.0) {
      const auto next = ll.at(u + step);
      if (std::isfinite(next.value) && next.value >= current.value - 1e-13 * std::abs(current.value)) {
        u += step;
        current = next;
        moved = true;
        break;
      }
    }
    if (!moved || std::abs(step) < 1e-11 * std::fmax(1.0, std::abs(u))) break;
  }
  return {current.value, std::exp(u)};
}

// The Gamma log-likelihood at the maximum-likelihood shape ν = 1/φ: n(ν ln ν − ln Γ(ν)) + (ν − 1)A − νB
// with A = Σ ln y and B = Σ (y/μ + ln μ); concave in ν, so plain Newton steps kept positive.
TweedieLikelihood gamma_likelihood(std::span<const double> y, std::span<const double> mu) {
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (!(y[i] > 0.0)) return {-kInf, kNaN};
    const double m = std::fmax(mu[i], 1e-12);
    a += std::log(y[i]);
    b += y[i] / m + std::log(m);
  }
  if (y.empty()) return {kNaN, kNaN};
  const double n = saturating_count(y.size());
  double shape = 1.0 / pearson_dispersion(y, mu, 2.0);
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double first = n * (std::log(shape) + 1.0 - digamma(shape)) + a - b;
    const double second = n * (1.0 / shape - trigamma(shape));
    double next = shape - first / second;
    if (!(next > 0.0)) next = shape / 2.0;
    const bool done = std::abs(next - shape) < 1e-14 * shape;
    shape = next;
    if (done) break;
  }
  const double value = n * (shape * std::log(shape) - ln_gamma(shape)) + (shape - 1.0) * a - shape * b;
  return {value, 1.0 / shape};
}

TweedieLikelihood poisson_likelihood(std::span<const double> y, std::span<const double> mu) {
  double total = 0.0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double m = std::fmax(mu[i], 1e-12);
    total += (y[i] > 0.0 ? y[i] * std::log(m) - ln_gamma(y[i] + 1.0) : 0.0) - m;
  }
  return {total, 1.0};
}

}  // namespace

TweedieLikelihood tweedie_profile_log_likelihood(const Matrix& y, const Matrix& mu, double power) {
  if (y.cols() != 1 || mu.cols() != 1 || y.rows() != mu.rows() || !std::isfinite(power) || !is_valid_power(power))
    return {kNaN, kNaN};
  if (std::abs(power - 1.0) < 1e-12) return poisson_likelihood(y.values(), mu.values());
  if (std::abs(power - 2.0) < 1e-12) return gamma_likelihood(y.values(), mu.values());
  return compound_poisson_gamma_likelihood(y.values(), mu.values(), power);
}

namespace detail {
TweedieLikelihood gamma_profile_log_likelihood(std::span<const double> y, std::span<const double> mu) {
  return gamma_likelihood(y, mu);
}
}  // namespace detail

double tweedie_log_likelihood(const Matrix& y, const Matrix& mu, double power) {
  return tweedie_profile_log_likelihood(y, mu, power).loglik;
}

std::uint64_t tweedie_parameter_count(std::uint64_t coefficients, double power) noexcept {
  return coefficients + (std::abs(power - 1.0) < 1e-12 ? 0 : 1);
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
