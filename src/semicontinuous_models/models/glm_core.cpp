#include "semicontinuous_models/models/glm_core.hpp"

#include "semicontinuous_models/utils/stop.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace semicontinuous_models {

namespace {

constexpr ModelError kSolveFailed{ModelError::Kind::SolveFailed};

double weight_at(std::span<const double> w, std::size_t i) { return w.empty() ? 1.0 : w[i]; }

// The covariance of a part from its working weights and per-row scores: the cluster-robust
// sandwich with labels, the heteroskedasticity-robust one with robust_se, else the inverse of
// the penalised information matrix. The inverse comes from the QR factor of the weighted design
// (as R's glm forms it), so it stays accurate when the design is nearly collinear.
// With aliased columns only the kept block is estimated; the aliased rows and columns are NaN.
std::expected<Matrix, ModelError> covariance_of(const Matrix& x, const RowSet& rows, std::span<const double> weight,
                                                std::span<const double> score, const TwoPartOptions& o,
                                                std::optional<std::span<const std::uint64_t>> labels,
                                                std::uint64_t* cluster_count, const DesignColumns* columns) {
  const DesignColumns every = columns ? DesignColumns{} : all_design_columns(x.cols());
  const DesignColumns& kept = columns ? *columns : every;
  auto inverse = inverse_information_by_qr(x, rows, weight, covariance_penalty_weight(o), o.exclude_intercept, kept);
  if (!inverse) return std::unexpected(kSolveFailed);
  Matrix cov;
  if (!labels && !o.robust_se) {
    cov = std::move(*inverse);
  } else {
    const auto meat = robust_score_meat(x, rows, score, labels);
    if (labels && cluster_count) *cluster_count = meat.cluster_count;
    cov = sandwich_from_inverse(*inverse, kept.has_aliased() ? kept_block(meat.meat, kept) : meat.meat);
  }
  if (!kept.has_aliased()) return cov;
  return spread_kept_block(cov, kept);
}

}  // namespace

double solve_penalty_weight(const TwoPartOptions& o) noexcept {
  switch (o.regularization) {
    case RegularizationKind::None:
    case RegularizationKind::ElasticNet:
      return 0.0;
    case RegularizationKind::Ridge:
      return std::fmax(o.lambda, 0.0);
    case RegularizationKind::BayesianRidge: {
      const double l = std::fmax(o.lambda, 1e-8);
      return 1.0 / (l * l);
    }
  }
  return 0.0;
}

namespace {

// The elastic-net options as the weights of the L1 and the squared-L2 terms.
struct ElasticNetWeights {
  double l1 = 0.0;
  double l2 = 0.0;
};

ElasticNetWeights elastic_net_weights(const TwoPartOptions& o) noexcept {
  const double lambda = std::fmax(o.lambda, 0.0);
  const double alpha = std::fmin(1.0, std::fmax(0.0, o.alpha));
  return {lambda * alpha, lambda * (1.0 - alpha)};
}

// A row's gamma deviance without the factor 2 and its prior weight: y/μ − 1 − ln y + η.
double gamma_unit_deviance(double y, double log_y, double eta) noexcept {
  return y * std::exp(-eta) - 1.0 - log_y + eta;
}

}  // namespace

double covariance_penalty_weight(const TwoPartOptions& o) noexcept {
  if (o.regularization == RegularizationKind::ElasticNet) return elastic_net_weights(o).l2;
  return solve_penalty_weight(o);
}

bool is_unpenalised(const TwoPartOptions& o) noexcept {
  return o.regularization != RegularizationKind::ElasticNet && !(solve_penalty_weight(o) > 0.0);
}

std::expected<Matrix, ModelError> solve_dense(const Matrix& a, const Matrix& b) {
  auto x = lu_solve(a, b);
  if (!x) return std::unexpected(kSolveFailed);
  return std::move(*x);
}

namespace {

// The elastic-net problem on the normal equations: minimise ½ β'Gβ − r'β + Σ_pen (l1|β_j| + ½ l2 β_j²).
struct ElasticNet {
  const Matrix& g;
  std::span<const double> r;
  double l1 = 0.0;
  double l2 = 0.0;
  std::size_t first_penalised = 0;  // 1 when the intercept is left out of the penalty

  static ElasticNet of(const Matrix& g, std::span<const double> r, const TwoPartOptions& o) {
    const ElasticNetWeights weights = elastic_net_weights(o);
    return {g, r, weights.l1, weights.l2, o.exclude_intercept && g.rows() > 0 ? 1u : 0u};
  }
  std::size_t size() const noexcept { return g.rows(); }
  bool penalised(std::size_t j) const noexcept { return j >= first_penalised; }

  // q = Gβ.
  std::vector<double> times(std::span<const double> beta) const {
    std::vector<double> q(size(), 0.0);
    for (std::size_t k = 0; k < size(); ++k) {
      if (beta[k] == 0.0) continue;
      const auto col = g.col(k);
      for (std::size_t j = 0; j < size(); ++j) q[j] += beta[k] * col[j];
    }
    return q;
  }

  // The largest violation of the optimality conditions: the gradient of the smooth part plus a
  // subgradient of the L1 part must vanish. NaN counts as infinite.
  double violation(std::span<const double> beta, std::span<const double> q) const {
    double worst = 0.0;
    for (std::size_t j = 0; j < size(); ++j) {
      const double grad = r[j] - q[j] - (penalised(j) ? l2 * beta[j] : 0.0);
      double v;
      if (!penalised(j))
        v = std::abs(grad);
      else if (beta[j] > 0.0)
        v = std::abs(grad - l1);
      else if (beta[j] < 0.0)
        v = std::abs(grad + l1);
      else
        v = std::fmax(0.0, std::abs(grad) - l1);
      if (std::isnan(v)) return std::numeric_limits<double>::infinity();
      worst = std::fmax(worst, v);
    }
    return worst;
  }

  // Optimal to the tolerance: the largest violation within `tolerance`, and, for a coefficient
  // at 0, the excess of its gradient over the L1 weight also within kElasticNetKktTolerance of its
  // own |r_j| (at least 1). Without the second test a column with large values (a birth year
  // near 2012) sets a tolerance so wide that an indicator whose gradient is many times the L1
  // weight is left at 0.
  bool optimal(std::span<const double> beta, std::span<const double> q, double tolerance) const {
    if (!(violation(beta, q) <= tolerance)) return false;
    for (std::size_t j = first_penalised; j < size(); ++j) {
      if (beta[j] != 0.0) continue;
      const double excess = std::abs(r[j] - q[j]) - l1;
      if (excess > kElasticNetKktTolerance * std::fmax(1.0, std::abs(r[j]))) return false;
    }
    return true;
  }

  double objective(std::span<const double> beta, std::span<const double> q) const {
    double f = 0.0;
    for (std::size_t j = 0; j < size(); ++j) {
      f += 0.5 * beta[j] * q[j] - r[j] * beta[j];
      if (penalised(j)) f += l1 * std::abs(beta[j]) + 0.5 * l2 * beta[j] * beta[j];
    }
    return f;
  }

  // One sweep of exact coordinate minimisations, keeping q = Gβ.
  void sweep(std::vector<double>& beta, std::vector<double>& q) const {
    for (std::size_t k = 0; k < size(); ++k) {
      const double c = g(k, k);
      const double rho = r[k] - q[k] + c * beta[k];
      double next = 0.0;
      if (!penalised(k)) {
        if (c > 0.0) next = rho / c;
      } else if (c + l2 > 0.0) {
        const double shrunk = rho > l1 ? rho - l1 : rho < -l1 ? rho + l1 : 0.0;
        next = shrunk / (c + l2);
      }
      const double d = next - beta[k];
      if (d == 0.0) continue;
      const auto col = g.col(k);
      for (std::size_t j = 0; j < size(); ++j) q[j] += d * col[j];
      beta[k] = next;
    }
  }

  // The exact minimiser over the nonzero (and unpenalised) coefficients at their present signs,
  // approached along the segment from β and stopped where a coefficient would change sign there
  // (it becomes 0): the objective falls along the whole segment. Kept only when it does not rise.
  enum class Refined { Exact, Partial, Failed };
  Refined refine(std::vector<double>& beta, std::vector<double>& q) const {
    std::vector<std::size_t> active;
    for (std::size_t j = 0; j < size(); ++j)
      if (!penalised(j) || beta[j] != 0.0) active.push_back(j);
    if (active.empty()) return Refined::Failed;
    const std::size_t m = active.size();
    Matrix h(m, m);
    Matrix b(m, 1);
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t j = active[a];
      for (std::size_t c = 0; c < m; ++c) h(a, c) = g(j, active[c]);
      if (penalised(j)) {
        h(a, a) += l2;
        b[a] = r[j] - (beta[j] > 0.0 ? l1 : -l1);
      } else {
        b[a] = r[j];
      }
    }
    const auto x = lu_solve(h, b);
    if (!x) return Refined::Failed;
    double t = 1.0;
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t j = active[a];
      if (penalised(j) && (*x)[a] * beta[j] < 0.0) t = std::fmin(t, beta[j] / (beta[j] - (*x)[a]));
    }
    std::vector<double> next = beta;
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t j = active[a];
      const double v = t >= 1.0 ? (*x)[a] : beta[j] + t * ((*x)[a] - beta[j]);
      // A coefficient that reaches or passes 0 on the way stops at 0.
      next[j] = penalised(j) && v * beta[j] <= 0.0 ? 0.0 : v;
    }
    std::vector<double> next_q = times(next);
    if (!(objective(next, next_q) <= objective(beta, q))) return Refined::Failed;
    beta = std::move(next);
    q = std::move(next_q);
    return t >= 1.0 ? Refined::Exact : Refined::Partial;
  }
};

}  // namespace

std::expected<Matrix, ModelError> elastic_net_coordinate_descent(const Matrix& gram, std::span<const double> rhs,
                                                                 const TwoPartOptions& o,
                                                                 std::span<const double> start) {
  const ElasticNet e = ElasticNet::of(gram, rhs, o);
  const std::size_t p = e.size();
  std::vector<double> beta(p, 0.0);
  if (start.size() == p && std::all_of(start.begin(), start.end(), [](double v) { return std::isfinite(v); }))
    beta.assign(start.begin(), start.end());
  std::vector<double> q = e.times(beta);
  double scale = 1.0;
  for (double v : rhs) scale = std::fmax(scale, std::abs(v));
  const double tolerance = kElasticNetKktTolerance * scale;
  // The answer is taken from an exact solve over the nonzero coefficients at their signs (a
  // feature-sign search), never from the descent alone: along nearly collinear columns (a birth
  // year beside the intercept, duplicated indicator columns) the descent creeps while the
  // gradient is already below the tolerance, far from the optimum. Each round solves until it
  // lands on the optimum of the current signs (a solve that would change a sign stops there and
  // drops that coefficient: at most one round per coefficient), then one sweep of the descent
  // brings in the coefficients that should be nonzero. The objective falls at every step, so no
  // set of signs comes back. Only where the solve fails (an exactly singular set of columns
  // without a ridge) may the descent alone end it.
  constexpr int kDescentSweeps = 4;
  for (int sweeps = 0; sweeps < kElasticNetSweepLimit;) {
    auto refined = ElasticNet::Refined::Partial;
    for (std::size_t round = 0; round <= p && refined == ElasticNet::Refined::Partial; ++round)
      refined = e.refine(beta, q);
    if (refined == ElasticNet::Refined::Exact) {
      if (e.optimal(beta, q, tolerance)) return Matrix::column(std::move(beta));
      e.sweep(beta, q);
      ++sweeps;
      continue;
    }
    for (int s = 0; s < kDescentSweeps && sweeps < kElasticNetSweepLimit; ++s, ++sweeps) e.sweep(beta, q);
    if (e.optimal(beta, q, tolerance)) return Matrix::column(std::move(beta));
  }
  return std::unexpected(ModelError{ModelError::Kind::PenalizedNotConverged});
}

double elastic_net_kkt_violation(const Matrix& gram, std::span<const double> rhs, const TwoPartOptions& o,
                                 std::span<const double> beta) {
  const ElasticNet e = ElasticNet::of(gram, rhs, o);
  return e.violation(beta, e.times(beta));
}

double penalty_value(const TwoPartOptions& o, std::span<const double> beta) noexcept {
  const std::size_t first = o.exclude_intercept ? 1 : 0;
  const auto [l1, l2] = o.regularization == RegularizationKind::ElasticNet
                            ? elastic_net_weights(o)
                            : ElasticNetWeights{0.0, solve_penalty_weight(o)};
  if (l1 == 0.0 && l2 == 0.0) return 0.0;
  double total = 0.0;
  for (std::size_t j = first; j < beta.size(); ++j) total += l1 * std::abs(beta[j]) + 0.5 * l2 * beta[j] * beta[j];
  return total;
}

namespace detail {

std::expected<Matrix, ModelError> solve_penalized_wls_rows(const Matrix& x, const RowSet& rows,
                                                           std::span<const double> w, std::span<const double> z,
                                                           const TwoPartOptions& o, const DesignColumns* columns,
                                                           std::span<const double> start) {
  std::vector<double> unit;
  if (w.empty()) {
    unit.assign(rows.size(), 1.0);
    w = unit;
  }
  auto cp = weighted_cross_products(x, rows, w, z.empty() ? std::span<const double>() : z);
  if (cp.rhs.empty()) cp.rhs.assign(x.cols(), 0.0);
  // With aliased columns the problem is solved over the kept columns alone (the intercept keeps
  // its exclusion from the penalty only while it is kept as column 0); the aliased coefficients
  // are 0.
  const bool restricted = columns && columns->has_aliased();
  TwoPartOptions kept_options = o;
  if (restricted)
    kept_options.exclude_intercept = o.exclude_intercept && !columns->kept.empty() && columns->kept[0] == 0;
  Matrix gram = restricted ? kept_block(cp.gram, *columns) : std::move(cp.gram);
  std::vector<double> rhs = restricted ? kept_entries(cp.rhs, *columns) : std::move(cp.rhs);
  std::expected<Matrix, ModelError> solved;
  if (o.regularization == RegularizationKind::ElasticNet) {
    const std::vector<double> kept_start =
        restricted && start.size() == x.cols() ? kept_entries(start, *columns) : std::vector<double>();
    solved = elastic_net_coordinate_descent(gram, rhs, kept_options, restricted ? kept_start : start);
  } else {
    add_penalty_diagonal(gram, solve_penalty_weight(o), kept_options.exclude_intercept);
    solved = solve_dense(gram, Matrix::column(std::move(rhs)));
  }
  if (!solved || !restricted) return solved;
  return Matrix::column(spread_kept(solved->values(), *columns, 0.0));
}

std::expected<IrlsResult, ModelError> irls_fit_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                    std::span<const double> w, const TwoPartOptions& o) {
  // A stop signal fails the fit before the aliasing pass and the starting solve.
  if (stop_requested()) return std::unexpected(ModelError{ModelError::Kind::NotConverged});
  const std::size_t p = x.cols();
  const std::size_t n = rows.size();
  const DesignColumns columns = find_aliased_columns(x, rows);
  std::vector<double> unit;
  if (w.empty()) {
    unit.assign(n, 1.0);
    w = unit;
  }
  std::vector<double> log_y(n);
  parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) log_y[r] = std::log(y[r]);
  });

  // The start: ln y fitted by the same penalised least squares, so that a large effect (costs
  // hundreds of times higher in one group) is not overshot from a flat start. Should that solve
  // fail, the flat start at ln(mean y).
  std::vector<double> beta(p, 0.0);
  if (auto start = solve_penalized_wls_rows(x, rows, w, log_y, o, &columns); start && matrix_is_finite(*start)) {
    beta.assign(start->values().begin(), start->values().end());
  } else if (p > 0) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double mean = sum / saturating_count(n);
    if (mean > 0.0) beta[0] = std::log(mean);
  }

  // The linear predictor, the penalised objective D/2 + P(β) and the penalised deviance D + 2P.
  struct State {
    std::vector<double> eta;
    double objective = 0.0;
    double deviance = 0.0;
  };
  auto evaluate = [&](std::span<const double> b) {
    State s{linear_predictor(x, rows, b), 0.0, 0.0};
    const double d = 2.0 * parallel_sum(n, [&](std::size_t first, std::size_t last) {
                       double sum = 0.0;
                       for (std::size_t r = first; r < last; ++r)
                         sum += w[r] * gamma_unit_deviance(y[r], log_y[r], s.eta[r]);
                       return sum;
                     });
    const double penalty = penalty_value(o, b);
    s.objective = d / 2.0 + penalty;
    s.deviance = d + 2.0 * penalty;
    return s;
  };
  constexpr int kMaxHalvings = 30;
  // A rise of the objective within its rounding is no rise: near the optimum the steps are
  // smaller than the last digits of the deviance sum.
  constexpr double kRoundingAllowance = 1e-12;
  const double deviance_tolerance = kGammaDevianceTolerance * o.tolerance;
  State current = evaluate(beta);
  // Newton steps: the working weights are the observed information w·y/μ, not the expected w,
  // so the steps converge quadratically near the optimum. With Fisher scoring the convergence
  // is linear and slow on skewed costs, and the deviance rule stops it while coefficients along
  // nearly collinear columns are still moving in their fifth digit.
  std::vector<double> weight(n), z(n), candidate(p);
  for (std::uint64_t i = 0; i < o.max_iterations;) {
    if (stop_requested()) return std::unexpected(ModelError{ModelError::Kind::NotConverged});
    parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
      for (std::size_t r = first; r < last; ++r) {
        const double ratio = y[r] * std::exp(-current.eta[r]);  // y/μ
        weight[r] = w[r] * ratio;
        // A weight that underflows to 0 makes its row's response irrelevant.
        z[r] = weight[r] > 0.0 ? current.eta[r] + 1.0 - 1.0 / ratio : current.eta[r];
      }
    });
    auto full = solve_penalized_wls_rows(x, rows, weight, z, o, &columns, beta);
    if (!full) return std::unexpected(full.error());
    ++i;
    // Step halving on the penalised objective.
    State next;
    bool accepted = false;
    double step = 1.0;
    const double ceiling = current.objective + kRoundingAllowance * std::abs(current.objective);
    for (int h = 0; h <= kMaxHalvings && !accepted; ++h, step *= 0.5) {
      for (std::size_t k = 0; k < p; ++k) candidate[k] = h == 0 ? (*full)[k] : beta[k] + step * ((*full)[k] - beta[k]);
      next = evaluate(candidate);
      accepted = std::isfinite(next.objective) && !(next.objective > ceiling);
    }
    if (!accepted) {
      if (!std::isfinite(current.objective)) break;
      // No step, however short, lowers the objective: the fit is at its optimum up to rounding.
      return IrlsResult{Matrix::column(std::move(beta)), i, columns, {}};
    }
    double delta = 0.0;
    for (std::size_t k = 0; k < p; ++k) delta = std::fmax(delta, std::abs(candidate[k] - beta[k]));
    const double change = std::abs(next.deviance - current.deviance) / (std::abs(next.deviance) + 0.1);
    beta = candidate;
    current = std::move(next);
    if (delta < o.tolerance || change < deviance_tolerance)
      return IrlsResult{Matrix::column(std::move(beta)), i, columns, {}};
  }
  return std::unexpected(ModelError{ModelError::Kind::NotConverged});
}

std::expected<IrlsResult, ModelError> irls_iterate(
    const Matrix& x, const RowSet& rows, std::vector<double> beta, std::span<const double> weight,
    std::span<const double> z, const TwoPartOptions& o,
    const std::function<void(const std::vector<double>& eta)>& working,
    const std::function<double(const std::vector<double>& eta)>& deviance, const DesignColumns* columns,
    const IrlsStopEarly& stop_early) {
  // Unit prior weights are made once here rather than by every solve.
  std::vector<double> unit;
  if (weight.empty()) {
    unit.assign(rows.size(), 1.0);
    weight = unit;
  }
  auto result = [&](std::vector<double> b, std::uint64_t i) {
    return IrlsResult{Matrix::column(std::move(b)), i, columns ? *columns : all_design_columns(x.cols()), {}};
  };
  const double deviance_tolerance = kGammaDevianceTolerance * o.tolerance;
  double previous = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t i = 0;;) {
    if (stop_requested()) return std::unexpected(ModelError{ModelError::Kind::NotConverged});
    const auto eta = linear_predictor(x, rows, beta);
    if (stop_early && i > 0 && stop_early(eta, beta)) return result(std::move(beta), i);
    // R's rule on the penalised deviance of the step just taken.
    const double current = deviance(eta) + 2.0 * penalty_value(o, beta);
    if (i > 0 && std::abs(current - previous) / (std::abs(current) + 0.1) < deviance_tolerance)
      return result(std::move(beta), i);
    previous = current;
    if (i >= o.max_iterations) return std::unexpected(ModelError{ModelError::Kind::NotConverged});
    working(eta);
    auto next = solve_penalized_wls_rows(x, rows, weight, z, o, columns, beta);
    if (!next) return std::unexpected(next.error());
    ++i;
    double delta = 0.0;
    for (std::size_t k = 0; k < beta.size(); ++k) delta = std::fmax(delta, std::abs((*next)[k] - beta[k]));
    beta.assign(next->values().begin(), next->values().end());
    if (delta < o.tolerance) return result(std::move(beta), i);
  }
}

bool logit_has_extreme_fit(std::span<const double> eta) noexcept {
  // |η| beyond logit(1 − kSeparationSuspicion) puts the probability that close to 0 or 1.
  const double limit = std::log((1.0 - kSeparationSuspicion) / kSeparationSuspicion);
  for (double e : eta)
    if (std::abs(e) > limit) return true;
  return false;
}

std::expected<Matrix, ModelError> logit_covariance_rows(const Matrix& x, const RowSet& rows,
                                                        std::span<const double> indicator, std::span<const double> w,
                                                        const Matrix& coefficients, const TwoPartOptions& o,
                                                        std::optional<std::span<const std::uint64_t>> labels,
                                                        std::uint64_t* cluster_count, const DesignColumns* columns) {
  const std::size_t n = rows.size();
  const auto eta = linear_predictor(x, rows, coefficients.values());
  std::vector<double> weight(n), score(n);
  parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const double p = 1.0 / (1.0 + std::exp(-eta[i]));
      weight[i] = std::fmax(p * (1.0 - p), o.probability_floor) * weight_at(w, i);
      // The score of the logit part is the raw residual times the prior weight.
      score[i] = (indicator[i] - p) * weight_at(w, i);
    }
  });
  return covariance_of(x, rows, weight, score, o, labels, cluster_count, columns);
}

std::expected<Matrix, ModelError> gamma_covariance_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                        std::span<const double> w, const Matrix& coefficients,
                                                        const TwoPartOptions& o,
                                                        std::optional<std::span<const std::uint64_t>> labels,
                                                        const DesignColumns* columns) {
  const std::size_t n = rows.size();
  const auto eta = linear_predictor(x, rows, coefficients.values());
  std::vector<double> prior(n), score(n);
  parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const double mu = std::exp(eta[i]);
      prior[i] = weight_at(w, i);
      score[i] = prior[i] * (y[i] - mu) / mu;
    }
  });
  return covariance_of(x, rows, prior, score, o, labels, nullptr, columns);
}

}  // namespace detail

std::expected<Matrix, ModelError> solve_penalized_wls(const Matrix& x, const Matrix& w, const Matrix& z,
                                                      const TwoPartOptions& o) {
  return detail::solve_penalized_wls_rows(x, RowSet::all(x.rows()), w.values(), z.values(), o);
}

std::expected<IrlsResult, ModelError> irls_fit(const Matrix& x, const Matrix& y, const Matrix& w,
                                               const TwoPartOptions& o) {
  return detail::irls_fit_rows(x, RowSet::all(x.rows()), y.values(), w.values(), o);
}

double gamma_deviance(const Matrix& x, const Matrix& y, std::span<const double> w, std::span<const double> beta) {
  const auto eta = linear_predictor(x, RowSet::all(x.rows()), coefficients_for_prediction(beta));
  double total = 0.0;
  for (std::size_t r = 0; r < eta.size(); ++r)
    total += (w.empty() ? 1.0 : w[r]) * gamma_unit_deviance(y[r], std::log(y[r]), eta[r]);
  return 2.0 * total;
}

std::expected<Matrix, ModelError> logit_covariance(const Matrix& x, const Matrix& indicator, const Matrix& w,
                                                   const Matrix& logit_coefficients, const TwoPartOptions& o) {
  return detail::logit_covariance_rows(x, RowSet::all(x.rows()), indicator.values(), w.values(), logit_coefficients, o);
}

std::expected<Matrix, ModelError> gamma_covariance(const Matrix& x, const Matrix& y, const Matrix& w,
                                                   const Matrix& gamma_coefficients, const TwoPartOptions& o) {
  return detail::gamma_covariance_rows(x, RowSet::all(x.rows()), y.values(), w.values(), gamma_coefficients, o);
}

std::expected<Matrix, ModelError> clustered_gamma_covariance(const Matrix& x, const Matrix& y, const Matrix& w,
                                                             const Matrix& gamma_coefficients,
                                                             std::span<const std::uint64_t> labels,
                                                             const TwoPartOptions& o) {
  // Always the cluster-robust sandwich, whatever the robust switch says.
  return detail::gamma_covariance_rows(x, RowSet::all(x.rows()), y.values(), w.values(), gamma_coefficients, o, labels);
}

std::expected<Matrix, ModelError> two_part_sandwich_covariance(const Matrix& bread, const Matrix& meat) {
  return sandwich_by_solves(bread, meat, [](const Matrix& a, const Matrix& b) { return solve_dense(a, b); });
}

}  // namespace semicontinuous_models
