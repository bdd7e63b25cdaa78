#pragma once
// The numerical core of the frequentist fits: penalised weighted least squares (with the
// elastic net by coordinate descent), the Gamma log-link IRLS loop, the covariances of the
// two-part coefficients and the dense solve.
#include "semicontinuous_models/models/errors.hpp"
#include "semicontinuous_models/utils/aliasing.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

namespace semicontinuous_models {

enum class RegularizationKind { None, Ridge, ElasticNet, BayesianRidge };

// Options of the two-part logit and Gamma fits (both parts use the same options).
struct TwoPartOptions {
  RegularizationKind regularization = RegularizationKind::None;
  bool exclude_intercept = false;
  double lambda = 0.0;
  double alpha = 0.0;  // elastic-net mixing, clamped to [0, 1] where used
  std::uint64_t max_iterations = 50;
  double tolerance = 1e-6;
  double probability_floor = 1e-6;
  bool robust_se = false;
};

// The diagonal weight of the coefficient solve (not used by the elastic net) and of the
// covariance estimates (the L2 share for the elastic net).
double solve_penalty_weight(const TwoPartOptions& options) noexcept;
double covariance_penalty_weight(const TwoPartOptions& options) noexcept;
// A fit whose solve carries no penalty (not the elastic net, zero solve weight).
bool is_unpenalised(const TwoPartOptions& options) noexcept;

// A X = B by LU with full pivoting; "linear solve failed" when the solution is not finite.
std::expected<Matrix, ModelError> solve_dense(const Matrix& a, const Matrix& b);

std::expected<Matrix, ModelError> solve_penalized_wls(const Matrix& x, const Matrix& w, const Matrix& z,
                                                      const TwoPartOptions& options);

// The elastic net's weighted least squares at its optimum: the β minimising
//   ½ Σ w (z − Xβ)² + λα Σ|β_j| + ½ λ(1−α) Σ β_j²
// (j over the penalised columns: all but the intercept when exclude_intercept is set), given as
// G = X'WX and r = X'Wz. From `start` when it holds one finite value per column (else from 0): exact
// solves over the nonzero coefficients at their signs (which carry it along nearly collinear
// columns, a birth year beside the intercept, where coordinate descent alone crawls), with sweeps
// of coordinate descent on the normal equations to find which coefficients are nonzero. Done at
// such a solve when the largest violation of the optimality (KKT) conditions is at most
// kElasticNetKktTolerance · max(1, max_j |r_j|) and no coefficient at 0 has a gradient beyond its
// L1 weight by more than kElasticNetKktTolerance · max(1, |r_j|); "penalized solver did not
// converge" when that is not reached within kElasticNetSweepLimit sweeps.
inline constexpr double kElasticNetKktTolerance = 1e-7;
inline constexpr int kElasticNetSweepLimit = 20000;
std::expected<Matrix, ModelError> elastic_net_coordinate_descent(const Matrix& gram, std::span<const double> rhs,
                                                                 const TwoPartOptions& options,
                                                                 std::span<const double> start = {});
// The largest KKT violation of β for that problem, in the units of r.
double elastic_net_kkt_violation(const Matrix& gram, std::span<const double> rhs, const TwoPartOptions& options,
                                 std::span<const double> beta);

// The penalty P(β) of the options: λα Σ|β_j| + ½ λ(1−α) Σ β_j² for the elastic net, ½ κ Σ β_j² for
// the ridge kinds (κ the solve weight), 0 without one; over the penalised columns.
double penalty_value(const TwoPartOptions& options, std::span<const double> beta) noexcept;

// coefficients: 0 at aliased columns (the working form a prediction of the fit uses).
struct IrlsResult {
  Matrix coefficients;
  std::uint64_t iterations = 0;
  DesignColumns columns;  // the columns the fit estimated and those it left out
  // The columns without a finite estimate (a logit part with separation), ascending; the fit then
  // stopped once the separation was found (see fit_logit_part for its coefficients).
  std::vector<std::size_t> separated;
};

// Gamma family, log link, prior weights. Starts from the (penalised) least squares of ln y; each
// step solves the penalised weighted least squares of a Newton step (weights w·y/μ, response
// η + 1 − μ/y) and halves the step while the penalised objective D/2 + P(β) is not finite or rises
// (D the Gamma deviance). Stops when no coefficient moves by the tolerance, or when the penalised
// deviance D + 2P changes by less than kGammaDevianceTolerance · tolerance of |D + 2P| + 0.1 (R's glm
// rule, epsilon 1e-8 at the engine's tolerance 1e-6); "model failed to converge" after
// max_iterations steps.
inline constexpr double kGammaDevianceTolerance = 1e-2;
std::expected<IrlsResult, ModelError> irls_fit(const Matrix& x, const Matrix& y, const Matrix& w,
                                               const TwoPartOptions& options);
// The Gamma deviance 2 Σ w (y/μ − 1 − ln(y/μ)) of the log-link fit β (w empty: unit weights).
double gamma_deviance(const Matrix& x, const Matrix& y, std::span<const double> w, std::span<const double> beta);

std::expected<Matrix, ModelError> logit_covariance(const Matrix& x, const Matrix& indicator, const Matrix& w,
                                                   const Matrix& logit_coefficients, const TwoPartOptions& options);
std::expected<Matrix, ModelError> gamma_covariance(const Matrix& x, const Matrix& y, const Matrix& w,
                                                   const Matrix& gamma_coefficients, const TwoPartOptions& options);
std::expected<Matrix, ModelError> clustered_gamma_covariance(const Matrix& x, const Matrix& y, const Matrix& w,
                                                             const Matrix& gamma_coefficients,
                                                             std::span<const std::uint64_t> labels,
                                                             const TwoPartOptions& options);

// bread⁻¹ · meat · bread⁻¹ by two plain solves (no jitter).
std::expected<Matrix, ModelError> two_part_sandwich_covariance(const Matrix& bread, const Matrix& meat);

namespace detail {

// Row-set forms: the design rows are selected by `rows`; every per-row vector is indexed by
// selection position. An empty weight span means unit weights. `columns`, when given with
// aliased columns, restricts the solve (the elastic net's too) and the covariance to the kept
// columns; the aliased coefficients are 0 and their covariance rows and columns NaN.
// `start` warm-starts the elastic net (ignored by the other kinds).
std::expected<Matrix, ModelError> solve_penalized_wls_rows(const Matrix& x, const RowSet& rows,
                                                           std::span<const double> w, std::span<const double> z,
                                                           const TwoPartOptions& options,
                                                           const DesignColumns* columns = nullptr,
                                                           std::span<const double> start = {});
// Gamma log-link IRLS (as irls_fit); the fit first finds and leaves out its aliased columns,
// penalised or not.
std::expected<IrlsResult, ModelError> irls_fit_rows(const Matrix& x, const RowSet& rows, std::span<const double> y,
                                                    std::span<const double> w, const TwoPartOptions& options);
// Penalised IRLS from `beta` (the logit part): each step has `working` fill the working response
// z (and the working weights behind `weight`, when they change) from the linear predictor, then
// solves the weighted least squares; done when no coefficient moves by the tolerance, or when the
// penalised deviance (`deviance` of the linear predictor, plus 2P(β)) changes by less than
// kGammaDevianceTolerance · tolerance of itself + 0.1 (R's rule, as for the Gamma part: it also ends
// a fit asked for a tolerance below the rounding of its coefficients); "model failed to converge"
// after max_iterations steps.
// `stop_early`, when given, is asked after every step's linear predictor (before the convergence
// test) whether to end the fit there; it may replace the coefficients it is handed.
using IrlsStopEarly = std::function<bool(const std::vector<double>& eta, std::vector<double>& beta)>;
std::expected<IrlsResult, ModelError> irls_iterate(
    const Matrix& x, const RowSet& rows, std::vector<double> beta, std::span<const double> weight,
    std::span<const double> z, const TwoPartOptions& options,
    const std::function<void(const std::vector<double>& eta)>& working,
    const std::function<double(const std::vector<double>& eta)>& deviance, const DesignColumns* columns = nullptr,
    const IrlsStopEarly& stop_early = {});
// Whether some fitted probability of the linear predictor lies within kSeparationSuspicion of 0 or
// 1: the sign that a logit fit may be heading for separation.
inline constexpr double kSeparationSuspicion = 1e-4;
bool logit_has_extreme_fit(std::span<const double> eta) noexcept;

std::expected<Matrix, ModelError> logit_covariance_rows(
    const Matrix& x, const RowSet& rows, std::span<const double> indicator, std::span<const double> w,
    const Matrix& coefficients, const TwoPartOptions& options,
    std::optional<std::span<const std::uint64_t>> labels = std::nullopt, std::uint64_t* cluster_count = nullptr,
    const DesignColumns* columns = nullptr);
std::expected<Matrix, ModelError> gamma_covariance_rows(
    const Matrix& x, const RowSet& rows, std::span<const double> y, std::span<const double> w,
    const Matrix& coefficients, const TwoPartOptions& options,
    std::optional<std::span<const std::uint64_t>> labels = std::nullopt, const DesignColumns* columns = nullptr);

}  // namespace detail
}  // namespace semicontinuous_models
