#include "semicontinuous_models/models/glm_core.hpp"

#include <cmath>
#include <vector>

namespace semicontinuous_models {

namespace {

constexpr ModelError kSolveFailed{ModelError::Kind::SolveFailed};

double weight_at(std::span<const double> w, std::size_t i) { return w.empty() ? 1.0 : w[i]; }

// bread⁻¹ meat bread⁻¹, or the inverse of the bread.
std::expected<Matrix, ModelError> covariance_from(const Matrix& bread, const Matrix* meat) {
    if (meat) return two_part_sandwich_covariance(bread, *meat);
    return solve_dense(bread, Matrix::identity(bread.rows()));
}

// The covariance of a part from its working weights and per-row scores: the cluster-robust
// sandwich with labels, the heteroskedasticity-robust one with robust_se, else the inverse of
// the penalised information matrix.
// With aliased columns only the kept block is inverted; the aliased rows and columns are NaN.
std::expected<Matrix, ModelError> covariance_of(const Matrix& x, const RowSet& rows, std::span<const double> weight,
                                                std::span<const double> score, const TwoPartOptions& o,
                                                std::optional<std::span<const std::uint64_t>> labels,
                                                std::uint64_t* cluster_count, const DesignColumns* columns) {
    const bool restricted = columns && columns->has_aliased();
    Matrix bread = weighted_cross_products(x, rows, weight).gram;
    add_penalty_diagonal(bread, covariance_penalty_weight(o), o.exclude_intercept);
    if (restricted) bread = kept_block(bread, *columns);
    std::expected<Matrix, ModelError> cov;
    if (!labels && !o.robust_se) {
        cov = covariance_from(bread, nullptr);
    } else {
        const auto meat = robust_score_meat(x, rows, score, labels);
        if (labels && cluster_count) *cluster_count = meat.cluster_count;
        const Matrix kept_meat = restricted ? kept_block(meat.meat, *columns) : Matrix();
        cov = covariance_from(bread, restricted ? &kept_meat : &meat.meat);
    }
    if (!cov || !restricted) return cov;
    return spread_kept_block(*cov, *columns);
}

}  // namespace

double solve_penalty_weight(const TwoPartOptions& o) noexcept {
    switch (o.regularization) {
        case RegularizationKind::None:
        case RegularizationKind::ElasticNet: return 0.0;
        case RegularizationKind::Ridge: return std::fmax(o.lambda, 0.0);
        case RegularizationKind::BayesianRidge: {
            const double l = std::fmax(o.lambda, 1e-8);
            return 1.0 / (l * l);
        }
    }
    return 0.0;
}

double covariance_penalty_weight(const TwoPartOptions& o) noexcept {
    if (o.regularization == RegularizationKind::ElasticNet) {
        const double a = std::fmin(1.0, std::fmax(0.0, o.alpha));
        return (1.0 - a) * std::fmax(o.lambda, 0.0);
    }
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

Matrix elastic_net_coordinate_descent(const Matrix& gram, std::span<const double> rhs, const TwoPartOptions& o) {
    const std::size_t p = gram.rows();
    const double lambda = std::fmax(o.lambda, 0.0);
    const double alpha = std::fmin(1.0, std::fmax(0.0, o.alpha));
    const double l1 = lambda * alpha;
    const double l2 = lambda * (1.0 - alpha);
    std::vector<double> c(p), beta(p, 0.0), q(p, 0.0);  // q = G·β, kept up to date
    for (std::size_t k = 0; k < p; ++k) c[k] = std::fmax(gram(k, k), 1e-12);
    for (int sweep = 1; sweep <= 200; ++sweep) {
        double largest = 0.0;
        for (std::size_t k = 0; k < p; ++k) {
            const double rho = rhs[k] - q[k] + c[k] * beta[k];
            double next;
            if (k == 0 && o.exclude_intercept) {
                next = rho / c[0];
            } else {
                const double shrunk = rho > l1 ? rho - l1 : rho < -l1 ? rho + l1 : 0.0;
                next = shrunk / (l2 + c[k]);
            }
            const double d = next - beta[k];
            if (d != 0.0) {
                const auto g = gram.col(k);
                for (std::size_t j = 0; j < p; ++j) q[j] += d * g[j];
            }
            beta[k] = next;
            largest = std::fmax(largest, std::abs(d));
        }
        if (largest < 1e-6) break;
    }
    return Matrix::column(std::move(beta));
}

namespace detail {

std::expected<Matrix, ModelError> solve_penalized_wls_rows(const Matrix& x, const RowSet& rows,
                                                           std::span<const double> w, std::span<const double> z,
                                                           const TwoPartOptions& o, const DesignColumns* columns) {
    std::vector<double> unit;
    if (w.empty()) {
        unit.assign(rows.size(), 1.0);
        w = unit;
    }
    auto cp = weighted_cross_products(x, rows, w, z.empty() ? std::span<const double>() : z);
    if (cp.rhs.empty()) cp.rhs.assign(x.cols(), 0.0);
    if (o.regularization == RegularizationKind::ElasticNet) return elastic_net_coordinate_descent(cp.gram, cp.rhs, o);
    add_penalty_diagonal(cp.gram, solve_penalty_weight(o), o.exclude_intercept);
    if (!columns || !columns->has_aliased()) return solve_dense(cp.gram, Matrix::column(std::move(cp.rhs)));
    auto kept = solve_dense(kept_block(cp.gram, *columns), Matrix::column(kept_entries(cp.rhs, *columns)));
    if (!kept) return kept;
    return Matrix::column(spread_kept(kept->values(), *columns, 0.0));
}

std::expected<IrlsResult, ModelError> irls_fit_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                    std::span<const double> w, const TwoPartOptions& o) {
    const std::size_t p = x.cols();
    const std::size_t n = rows.size();
    std::vector<double> beta(p, 0.0);
    if (p > 0) {
        double sum = 0.0;
        for (double v : y) sum += v;
        const double mean = sum / saturating_count(n);
        if (mean > 0.0) beta[0] = std::log(mean);
    }
    const DesignColumns columns = is_unpenalised(o) ? find_aliased_columns(x, rows) : all_design_columns(p);
    std::vector<double> z(n);
    return irls_iterate(
        x, rows, std::move(beta), w, z, o,
        [&](const std::vector<double>& eta) {
            parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
                for (std::size_t r = first; r < last; ++r) {
                    const double mu = std::exp(eta[r]);
                    z[r] = eta[r] + (y[r] - mu) / mu;
                }
            });
        },
        &columns);
}

std::expected<IrlsResult, ModelError> irls_iterate(const Matrix& x, const RowSet& rows, std::vector<double> beta,
                                                   std::span<const double> weight, std::span<const double> z,
                                                   const TwoPartOptions& o,
                                                   const std::function<void(const std::vector<double>& eta)>& working,
                                                   const DesignColumns* columns) {
    // Unit prior weights are made once here rather than by every solve.
    std::vector<double> unit;
    if (weight.empty()) {
        unit.assign(rows.size(), 1.0);
        weight = unit;
    }
    for (std::uint64_t i = 0;;) {
        if (i >= o.max_iterations) return std::unexpected(ModelError{ModelError::Kind::NotConverged});
        working(linear_predictor(x, rows, beta));
        auto next = solve_penalized_wls_rows(x, rows, weight, z, o, columns);
        if (!next) return std::unexpected(next.error());
        ++i;
        double delta = 0.0;
        for (std::size_t k = 0; k < beta.size(); ++k) delta = std::fmax(delta, std::abs((*next)[k] - beta[k]));
        if (delta < o.tolerance)
            return IrlsResult{std::move(*next), i, columns ? *columns : all_design_columns(x.cols())};
        beta.assign(next->values().begin(), next->values().end());
    }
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

std::expected<Matrix, ModelError> logit_covariance(const Matrix& x, const Matrix& indicator, const Matrix& w,
                                                   const Matrix& logit_coefficients, const TwoPartOptions& o) {
    return detail::logit_covariance_rows(x, RowSet::all(x.rows()), indicator.values(), w.values(), logit_coefficients,
                                         o);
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
    return detail::gamma_covariance_rows(x, RowSet::all(x.rows()), y.values(), w.values(), gamma_coefficients, o,
                                         labels);
}

std::expected<Matrix, ModelError> two_part_sandwich_covariance(const Matrix& bread, const Matrix& meat) {
    return sandwich_by_solves(bread, meat, [](const Matrix& a, const Matrix& b) { return solve_dense(a, b); });
}

}  // namespace semicontinuous_models
