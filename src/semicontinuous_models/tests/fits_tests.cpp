// Fitting core, two-part, Tweedie and lognormal fits: penalties, ladders, errors and edges.
#include "semicontinuous_models/models/lognormal.hpp"
#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/models/selection.hpp"
#include "semicontinuous_models/models/tweedie.hpp"
#include "semicontinuous_models/models/two_part.hpp"
#include "semicontinuous_models/utils/special.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <span>
#include <string>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TwoPartOptions options(RegularizationKind kind, double lambda = 0.0, double alpha = 0.0, bool exclude = false) {
  TwoPartOptions o;
  o.regularization = kind;
  o.lambda = lambda;
  o.alpha = alpha;
  o.exclude_intercept = exclude;
  o.max_iterations = 100;
  o.tolerance = 1e-10;
  return o;
}

// Coordinate descent in its residual form, from 0, stopping after the sweep whose largest change
// is below `threshold` or after `max_sweeps`: with 200 and 1e-6 the solver the fits once had.
std::vector<double> residual_form_descent(const Matrix& x, const std::vector<double>& w, const std::vector<double>& z,
                                          double lambda, double alpha, bool exclude, int max_sweeps = 200,
                                          double threshold = 1e-6) {
  const std::size_t n = x.rows(), p = x.cols();
  const double l = std::fmax(lambda, 0.0), a = std::fmin(1.0, std::fmax(0.0, alpha));
  const double l1 = l * a, l2 = l * (1 - a);
  std::vector<double> beta(p, 0.0), r = z, c(p);
  for (std::size_t k = 0; k < p; ++k) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += w[i] * x(i, k) * x(i, k);
    c[k] = std::fmax(s, 1e-12);
  }
  for (int sweep = 1; sweep <= max_sweeps; ++sweep) {
    double largest = 0;
    for (std::size_t k = 0; k < p; ++k) {
      double rho = c[k] * beta[k];
      for (std::size_t i = 0; i < n; ++i) rho += x(i, k) * w[i] * r[i];
      double next = (k == 0 && exclude) ? rho / c[0] : (rho > l1 ? rho - l1 : rho < -l1 ? rho + l1 : 0.0) / (l2 + c[k]);
      const double d = next - beta[k];
      for (std::size_t i = 0; i < n; ++i) r[i] -= x(i, k) * d;
      beta[k] = next;
      largest = std::fmax(largest, std::abs(d));
    }
    if (largest < threshold) break;
  }
  return beta;
}

// The optimality conditions of ½ Σ w (z − Xβ)² + λα Σ|β_j| + ½ λ(1−α) Σ β_j², from the rows: the
// largest violation, the scale max(1, max_j |x_jᵀ W z|) of the solver's tolerance, and the largest
// violation of a coefficient at 0 relative to max(1, |x_jᵀ W z|) of its own column.
struct Kkt {
  double violation = 0.0;
  double scale = 1.0;
  double zero_relative = 0.0;
};
Kkt kkt_from_rows(const Matrix& x, const std::vector<double>& w, const std::vector<double>& z,
                  std::span<const double> beta, double lambda, double alpha, bool exclude) {
  const double l = std::fmax(lambda, 0.0), a = std::fmin(1.0, std::fmax(0.0, alpha));
  Kkt out;
  for (std::size_t j = 0; j < x.cols(); ++j) {
    double grad = 0.0, xwz = 0.0;
    for (std::size_t i = 0; i < x.rows(); ++i) {
      double fit = 0.0;
      for (std::size_t k = 0; k < x.cols(); ++k) fit += x(i, k) * beta[k];
      grad += x(i, j) * w[i] * (z[i] - fit);
      xwz += x(i, j) * w[i] * z[i];
    }
    out.scale = std::fmax(out.scale, std::abs(xwz));
    const bool penalised = !(exclude && j == 0);
    double v;
    if (!penalised)
      v = std::abs(grad);
    else {
      grad -= l * (1 - a) * beta[j];
      v = beta[j] > 0   ? std::abs(grad - l * a)
          : beta[j] < 0 ? std::abs(grad + l * a)
                        : std::fmax(0.0, std::abs(grad) - l * a);
      if (beta[j] == 0) out.zero_relative = std::fmax(out.zero_relative, v / std::fmax(1.0, std::abs(xwz)));
    }
    out.violation = std::fmax(out.violation, v);
  }
  return out;
}

// Working weights and responses of a Gamma IRLS step at the flat start, on skewed costs with a
// birth-year column: the weighted least squares the Gamma part solves first.
struct WlsProblem {
  Matrix x;
  std::vector<double> w, z;
};
WlsProblem year_valued_problem() {
  const ModelInput in = skewed_cost_input(1500, 17);
  WlsProblem out;
  std::vector<std::size_t> positive;
  for (std::size_t i = 0; i < 1500; ++i)
    if (in.outcome[i] > 0) positive.push_back(i);
  out.x = select_rows(in.design, positive);
  for (std::size_t i : positive) {
    out.w.push_back(1.0);
    out.z.push_back(std::log(in.outcome[i]));
  }
  return out;
}

// The Gamma loop as the fits once ran it: start at ln(mean y), full steps, done when no
// coefficient moves by the tolerance.
std::expected<Matrix, ModelError> flat_start_full_step_gamma(const Matrix& x, const Matrix& y, TwoPartOptions o) {
  std::vector<double> beta(x.cols(), 0.0);
  double sum = 0;
  for (double v : y.values()) sum += v;
  beta[0] = std::log(sum / static_cast<double>(y.rows()));
  for (std::uint64_t i = 0; i < o.max_iterations; ++i) {
    const auto eta = linear_predictor(x, RowSet::all(x.rows()), beta);
    std::vector<double> z(eta.size());
    for (std::size_t r = 0; r < z.size(); ++r) z[r] = eta[r] + (y[r] - std::exp(eta[r])) / std::exp(eta[r]);
    const auto next = solve_penalized_wls(x, Matrix(x.rows(), 1, 1.0), Matrix::column(z), o);
    if (!next) return next;
    double delta = 0;
    for (std::size_t k = 0; k < beta.size(); ++k) delta = std::fmax(delta, std::abs((*next)[k] - beta[k]));
    if (delta < o.tolerance) return next;
    beta.assign(next->values().begin(), next->values().end());
  }
  return std::unexpected(ModelError{ModelError::Kind::NotConverged});
}

void expect_relative(std::span<const double> got, std::span<const double> want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_NEAR(got[k], want[k], tol * std::abs(want[k])) << what << " " << k;
}

// The positive rows of an input.
std::pair<Matrix, Matrix> positive_part(const ModelInput& in) {
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < in.outcome.rows(); ++i)
    if (in.outcome[i] > 0) rows.push_back(i);
  return {select_rows(in.design, rows), select_entries(in.outcome, rows)};
}

}  // namespace

TEST(PenalisedLeastSquares, ElasticNetReachesItsOptimum) {
  const ModelInput in = synthetic_input(400, 5, 21);
  std::vector<double> w(400), z(400);
  for (std::size_t i = 0; i < 400; ++i) {
    w[i] = 0.5 + (i % 5) * 0.25;
    z[i] = in.outcome[i];
  }
  const WlsProblem year = year_valued_problem();
  // The pipeline's exact collinearities: a copy of the exposure column (a diagnosis group of
  // the unexposed beside their severity) and its complement (collinear with the intercept).
  WlsProblem copies = year;
  copies.x = Matrix(year.x.rows(), year.x.cols() + 2);
  for (std::size_t i = 0; i < year.x.rows(); ++i) {
    for (std::size_t k = 0; k < year.x.cols(); ++k) copies.x(i, k) = year.x(i, k);
    copies.x(i, year.x.cols()) = 1.0 - year.x(i, 1);
    copies.x(i, year.x.cols() + 1) = 1.0 - year.x(i, 1);
  }
  struct Case {
    const Matrix* x;
    const std::vector<double>* w;
    const std::vector<double>* z;
    double lambda, alpha;
    bool exclude;
  };
  const std::vector<Case> cases = {
      {&in.design, &w, &z, 0.0, 0.5, false},
      {&in.design, &w, &z, -1.0, 0.5, true},
      {&in.design, &w, &z, 30.0, 0.5, true},
      {&in.design, &w, &z, 30.0, -1.0, false},
      {&in.design, &w, &z, 30.0, 2.0, true},
      {&in.design, &w, &z, 500.0, 1.0, false},
      {&year.x, &year.w, &year.z, 0.1, 0.5, true},
      {&year.x, &year.w, &year.z, 0.1, 0.5, false},
      {&year.x, &year.w, &year.z, 50.0, 1.0, true},
      {&copies.x, &copies.w, &copies.z, 0.1, 0.5, true},
      {&copies.x, &copies.w, &copies.z, 5.0, 0.9, false},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.lambda) + " " + std::to_string(c.alpha) + (c.exclude ? " excl" : "");
    const auto o = options(RegularizationKind::ElasticNet, c.lambda, c.alpha, c.exclude);
    const auto got = solve_penalized_wls(*c.x, Matrix::column(*c.w), Matrix::column(*c.z), o);
    ASSERT_TRUE(got) << what;
    const Kkt k = kkt_from_rows(*c.x, *c.w, *c.z, got->values(), c.lambda, c.alpha, c.exclude);
    EXPECT_LE(k.violation, 1e-7 * k.scale) << what;
    // A coefficient left at 0 is there by its own column's measure, not by the year column's.
    EXPECT_LE(k.zero_relative, 1e-7) << what;
    // From a warm start elsewhere: the same optimum.
    std::vector<double> start(c.x->cols(), 0.3);
    const auto cp = weighted_cross_products(*c.x, RowSet::all(c.x->rows()), *c.w, *c.z);
    const auto warm = elastic_net_coordinate_descent(cp.gram, cp.rhs, o, start);
    ASSERT_TRUE(warm) << what;
    const Kkt kw = kkt_from_rows(*c.x, *c.w, *c.z, warm->values(), c.lambda, c.alpha, c.exclude);
    EXPECT_LE(kw.violation, 1e-7 * k.scale) << what;
    EXPECT_LE(kw.zero_relative, 1e-7) << what;
    if (c.x == &in.design) {
      // Well-conditioned columns: the residual-form descent run to the end agrees.
      const auto want = residual_form_descent(*c.x, *c.w, *c.z, c.lambda, c.alpha, c.exclude, 100000, 1e-14);
      expect_relative(got->values(), want, 1e-6, what);
    }
  }
  // Identical columns share their coefficient (the ridge part makes the optimum unique).
  const auto shared = solve_penalized_wls(copies.x, Matrix::column(copies.w), Matrix::column(copies.z),
                                          options(RegularizationKind::ElasticNet, 0.1, 0.5, true));
  EXPECT_NEAR((*shared)[5], (*shared)[6], 1e-9 * std::abs((*shared)[5]));
  EXPECT_NE((*shared)[5], 0.0);
  // Beside the intercept, a birth year (about 2012) makes the descent crawl: the 200 sweeps of
  // the old solver leave the year's coefficient and the intercept far from the optimum, though
  // the gradient is already below the tolerance there.
  const auto crawl = residual_form_descent(year.x, year.w, year.z, 0.1, 0.5, true);
  const auto optimum = solve_penalized_wls(year.x, Matrix::column(year.w), Matrix::column(year.z),
                                           options(RegularizationKind::ElasticNet, 0.1, 0.5, true));
  EXPECT_GT(std::abs(crawl[2] - (*optimum)[2]), 0.5 * std::abs((*optimum)[2]));
  EXPECT_GT(std::abs(crawl[0] - (*optimum)[0]), 0.5 * std::abs((*optimum)[0]));
  const Kkt crawled = kkt_from_rows(year.x, year.w, year.z, crawl, 0.1, 0.5, true);
  EXPECT_LE(crawled.violation, 1e-7 * crawled.scale);
  // A penalty of 0 is weighted least squares.
  const auto plain =
      solve_penalized_wls(year.x, Matrix::column(year.w), Matrix::column(year.z), options(RegularizationKind::None));
  const auto en0 = solve_penalized_wls(year.x, Matrix::column(year.w), Matrix::column(year.z),
                                       options(RegularizationKind::ElasticNet, 0.0, 0.5));
  expect_relative(en0->values(), plain->values(), 1e-8, "lambda 0");
  // Alpha clamps: −1 acts as 0 (ridge-like), 2 as 1 (lasso).
  EXPECT_EQ(*solve_penalized_wls(in.design, Matrix::column(w), Matrix::column(z),
                                 options(RegularizationKind::ElasticNet, 30, -1)),
            *solve_penalized_wls(in.design, Matrix::column(w), Matrix::column(z),
                                 options(RegularizationKind::ElasticNet, 30, 0)));
  // A huge L1 weight zeroes every penalised coefficient but not an excluded intercept.
  const auto lasso = solve_penalized_wls(year.x, Matrix::column(year.w), Matrix::column(year.z),
                                         options(RegularizationKind::ElasticNet, 1e12, 1.0, true));
  double mean_z = 0;
  for (double v : year.z) mean_z += v / static_cast<double>(year.z.size());
  EXPECT_NEAR((*lasso)[0], mean_z, 1e-9);
  for (std::size_t k = 1; k < year.x.cols(); ++k) EXPECT_EQ((*lasso)[k], 0.0);
}

TEST(PenalisedLeastSquares, ElasticNetThatCannotReachItsOptimumSaysSo) {
  // A working response that overflowed: no answer meets the optimality conditions, and none is
  // passed off as one.
  const Matrix gram = Matrix::from_rows({{4, 1}, {1, 3}});
  const std::vector<double> rhs{kNaN, 1.0};
  const auto o = options(RegularizationKind::ElasticNet, 0.1, 0.5, true);
  const auto got = elastic_net_coordinate_descent(gram, rhs, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "penalized solver did not converge");
  EXPECT_EQ(ModelSelectionError({ModelSelectionError::Kind::TwoPart, got.error()}).to_string(),
            "two-part fit failed: penalized solver did not converge");
}

TEST(PenalisedLeastSquares, PenaltyWeightsOfEachKind) {
  EXPECT_EQ(solve_penalty_weight(options(RegularizationKind::Ridge, 0.0)), 0.0);
  EXPECT_EQ(solve_penalty_weight(options(RegularizationKind::Ridge, -2.0)), 0.0);
  EXPECT_DOUBLE_EQ(solve_penalty_weight(options(RegularizationKind::BayesianRidge, 1e-9)), 1e16);
  EXPECT_EQ(solve_penalty_weight(options(RegularizationKind::BayesianRidge, 0.5)), 4.0);
  EXPECT_EQ(covariance_penalty_weight(options(RegularizationKind::ElasticNet, 2.0, 0.25)), 1.5);
  EXPECT_EQ(covariance_penalty_weight(options(RegularizationKind::ElasticNet, 2.0, 7.0)), 0.0);
  EXPECT_EQ(covariance_penalty_weight(options(RegularizationKind::None, 2.0)), 0.0);
  Matrix h(2, 2);
  add_penalty_diagonal(h, 3.0, true);
  EXPECT_EQ(h, Matrix::from_rows({{0, 0}, {0, 3}}));
  EXPECT_EQ(penalty_diagonal(2, 3.0, false), Matrix::from_rows({{3, 0}, {0, 3}}));
}

TEST(GammaIrls, StartIterationCapAndStoppingRules) {
  // Two groups: the fit is the log of each group's mean (2 and 8), which the least squares of
  // ln y (the geometric means) does not give at once.
  const Matrix x = Matrix::from_rows({{1, 0}, {1, 1}, {1, 0}, {1, 1}});
  const Matrix w = Matrix::column({1, 1, 1, 1});
  const Matrix y = Matrix::column({1, 3, 3, 13});
  auto o = options(RegularizationKind::None);
  const auto fit = irls_fit(x, y, w, o);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->coefficients[0], std::log(2.0), 1e-9);
  EXPECT_NEAR(fit->coefficients[1], std::log(4.0), 1e-9);
  EXPECT_GT(fit->iterations, 1u);
  o.max_iterations = 1;
  const auto capped = irls_fit(x, y, w, o);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().to_string(), "model failed to converge");
  o.max_iterations = 0;
  EXPECT_EQ(irls_fit(x, y, w, o).error().kind, ModelError::Kind::NotConverged);
  // Outcomes at their group means: the start is the fit, one step confirms it.
  o.max_iterations = 1;
  const auto flat = irls_fit(x, Matrix::column({2, 8, 2, 8}), w, o);
  ASSERT_TRUE(flat);
  EXPECT_NEAR(flat->coefficients[1], std::log(4.0), 1e-12);
  EXPECT_NEAR(gamma_deviance(x, Matrix::column({2, 8, 2, 8}), {}, flat->coefficients.values()), 0.0, 1e-12);
}

// Skewed register-like costs, where the flat start and full steps of the old loop overshoot the
// exposure effect and walk back about a unit per step; and moderate costs, where it converges.
// Either way the fit at the engine's settings (50 steps, tolerance 1e-6) agrees to 1e-6 relative
// with the same fit at tolerance 1e-12, which solves the Gamma score equations.
TEST(GammaIrls, SkewedCostsConvergeAndAgreeWithTheTightFit) {
  const auto reference = reference_data();
  struct Case {
    std::string name;
    ModelInput input;
    bool old_loop_converges;
  };
  const std::vector<Case> cases = {
      {"exposure effect 6.6, 1 % exposed", skewed_cost_input(5000, 5, 6.6, 0.01), false},
      {"exposure effect 7.5, 0.5 % exposed", skewed_cost_input(5000, 6, 7.5, 0.005), false},
      {"exposure effect 6.6, 1 in 6 exposed", skewed_cost_input(2000, 7, 6.6, 1.0 / 6.0), true},
      {"exposure effect 1, 2 % exposed", skewed_cost_input(2000, 8, 1.0, 0.02), true},
      {"moderate synthetic", synthetic_input(600, 4, 9), true},
      {"R reference data", reference.input, true},
  };
  const auto engine = options(RegularizationKind::None);
  auto settings = engine;
  settings.max_iterations = 50;
  settings.tolerance = 1e-6;
  auto tight = engine;
  tight.max_iterations = 200;
  tight.tolerance = 1e-12;
  for (const auto& c : cases) {
    const auto [x, y] = positive_part(c.input);
    const Matrix w(x.rows(), 1, 1.0);
    const auto old = flat_start_full_step_gamma(x, y, settings);
    EXPECT_EQ(old.has_value(), c.old_loop_converges) << c.name;
    const auto fit = irls_fit(x, y, w, settings);
    ASSERT_TRUE(fit) << c.name << ": " << fit.error().to_string();
    EXPECT_LE(fit->iterations, 50u) << c.name;
    const auto best = irls_fit(x, y, w, tight);
    ASSERT_TRUE(best) << c.name;
    expect_relative(fit->coefficients.values(), best->coefficients.values(), 1e-6, c.name);
    // The old loop stops when no coefficient moves by 1e-6: its answer is that close.
    if (old) {
      for (std::size_t k = 0; k < x.cols(); ++k)
        EXPECT_NEAR((*old)[k], best->coefficients[k], 1e-6 * std::fmax(1.0, std::abs(best->coefficients[k])))
            << c.name << " (old loop) " << k;
    }
    // The score equations Σ x (y − μ)/μ = 0, relative to Σ |x (y − μ)/μ|.
    const auto eta = linear_predictor(x, RowSet::all(x.rows()), best->coefficients.values());
    for (std::size_t k = 0; k < x.cols(); ++k) {
      double score = 0, size = 0;
      for (std::size_t i = 0; i < x.rows(); ++i) {
        const double term = x(i, k) * (y[i] * std::exp(-eta[i]) - 1.0);
        score += term;
        size += std::abs(term);
      }
      EXPECT_LE(std::abs(score), 1e-9 * size) << c.name << " column " << k;
    }
  }
}

TEST(GammaIrls, PenalisedFitsMeetTheirOptimalityConditions) {
  // The penalised Gamma fit minimises D/2 + P(β): at its answer the Gamma score of each
  // penalised column equals the penalty's (sub)gradient, and the intercept's score is 0.
  const auto [x, y] = positive_part(skewed_cost_input(5000, 5, 6.6, 0.01));
  const Matrix w(x.rows(), 1, 1.0);
  struct Case {
    RegularizationKind kind;
    double lambda, alpha;
  };
  for (const Case& c : {Case{RegularizationKind::ElasticNet, 0.1, 0.5}, Case{RegularizationKind::ElasticNet, 40.0, 1.0},
                        Case{RegularizationKind::Ridge, 5.0, 0.0}}) {
    auto o = options(c.kind, c.lambda, c.alpha, true);
    o.max_iterations = 50;
    o.tolerance = 1e-6;
    const auto fit = irls_fit(x, y, w, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    o.max_iterations = 200;
    o.tolerance = 1e-12;
    const auto best = irls_fit(x, y, w, o);
    ASSERT_TRUE(best);
    const double l1 = c.kind == RegularizationKind::ElasticNet ? c.lambda * c.alpha : 0.0;
    const double l2 = c.kind == RegularizationKind::ElasticNet ? c.lambda * (1 - c.alpha) : c.lambda;
    const auto eta = linear_predictor(x, RowSet::all(x.rows()), best->coefficients.values());
    double size = 1;
    std::vector<double> score(x.cols(), 0.0);
    for (std::size_t k = 0; k < x.cols(); ++k)
      for (std::size_t i = 0; i < x.rows(); ++i) {
        score[k] += x(i, k) * (y[i] * std::exp(-eta[i]) - 1.0);
        size = std::fmax(size, std::abs(x(i, k) * y[i] * std::exp(-eta[i])));
      }
    for (std::size_t k = 0; k < x.cols(); ++k) {
      const double b = best->coefficients[k];
      const double g = score[k] - (k == 0 ? 0.0 : l2 * b);
      const double v = k == 0  ? std::abs(g)
                       : b > 0 ? std::abs(g - l1)
                       : b < 0 ? std::abs(g + l1)
                               : std::fmax(0.0, std::abs(g) - l1);
      EXPECT_LE(v, 1e-6 * size) << k;
    }
    // The engine's settings land on the same penalised objective.
    const double at_engine =
        gamma_deviance(x, y, {}, fit->coefficients.values()) / 2 + penalty_value(o, fit->coefficients.values());
    const double at_best =
        gamma_deviance(x, y, {}, best->coefficients.values()) / 2 + penalty_value(o, best->coefficients.values());
    EXPECT_NEAR(at_engine, at_best, 1e-8 * at_best);
  }
}

TEST(TwoPart, PenalisedFitsSatisfyTheirStationarityConditions) {
  const ModelInput in = synthetic_input(600, 4, 9);
  for (auto kind : {RegularizationKind::Ridge, RegularizationKind::BayesianRidge}) {
    auto o = options(kind, kind == RegularizationKind::Ridge ? 5.0 : 0.5, 0, true);
    o.tolerance = 1e-12;
    const auto fit = fit_two_part_model(in, o);
    ASSERT_TRUE(fit) << fit.error().to_string();
    const double weight = solve_penalty_weight(o);
    const auto pr = predict_two_part(fit->logit_coefficients, fit->gamma_coefficients, in.design);
    for (std::size_t k = 0; k < 4; ++k) {
      double logit_score = 0, gamma_score = 0;
      for (std::size_t i = 0; i < 600; ++i) {
        const double ind = in.outcome[i] > 0 ? 1.0 : 0.0;
        logit_score += (ind - pr.probability[i]) * in.design(i, k);
        if (in.outcome[i] > 0)
          gamma_score += (in.outcome[i] - pr.conditional_mean[i]) / pr.conditional_mean[i] * in.design(i, k);
      }
      const double penalty_l = k == 0 ? 0.0 : weight * fit->logit_coefficients[k];
      const double penalty_g = k == 0 ? 0.0 : weight * fit->gamma_coefficients[k];
      EXPECT_NEAR(logit_score, penalty_l, 1e-6);
      EXPECT_NEAR(gamma_score, penalty_g, 1e-6);
    }
  }
}

TEST(TwoPart, WeightsLabelsAndOneClassOutcomes) {
  ModelInput in = synthetic_input(300, 3, 4);
  const auto o = options(RegularizationKind::None);
  const auto plain = fit_two_part_model(in, o);
  ASSERT_TRUE(plain);
  ModelInput ones = in;
  ones.weights = Matrix(300, 1, 1.0);
  EXPECT_EQ(fit_two_part_model(ones, o)->logit_coefficients, plain->logit_coefficients);
  ModelInput twos = in;
  twos.weights = Matrix(300, 1, 2.0);
  const auto doubled = fit_two_part_model(twos, o);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(doubled->logit_coefficients[k], plain->logit_coefficients[k], 1e-8);
    EXPECT_NEAR(doubled->gamma_coefficients[k], plain->gamma_coefficients[k], 1e-8);
    EXPECT_NEAR(doubled->logit_covariance(k, k), plain->logit_covariance(k, k) / 2, 1e-10);
    EXPECT_NEAR(doubled->gamma_covariance(k, k), plain->gamma_covariance(k, k) / 2, 1e-10);
  }
  // Labels without robust standard errors change nothing.
  const auto labelled = fit_two_part_model(model_input_with_cluster_labels(in, cluster_ids(300, 30)), o);
  EXPECT_FALSE(labelled->clustered);
  EXPECT_EQ(labelled->logit_covariance, plain->logit_covariance);
  // One label per row with robust errors: clustered with n clusters, equal to the HC form.
  auto ro = o;
  ro.robust_se = true;
  std::vector<std::uint64_t> own(300);
  for (std::size_t i = 0; i < 300; ++i) own[i] = i * 3;
  const auto hc = fit_two_part_model(in, ro);
  const auto cl = fit_two_part_model(model_input_with_cluster_labels(in, own), ro);
  EXPECT_EQ(cl->covariance_kind, CovarianceKind::with_clusters(300));
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(cl->logit_standard_errors[k], hc->logit_standard_errors[k], 1e-12);
    EXPECT_NEAR(cl->gamma_standard_errors[k], hc->gamma_standard_errors[k], 1e-12);
  }
  // A label whose rows are all zero outcomes still counts as a cluster.
  std::vector<std::uint64_t> two_labels(300, 1);
  for (std::size_t i = 0; i < 300; ++i)
    if (in.outcome[i] == 0.0) two_labels[i] = 2;
  EXPECT_EQ(fit_two_part_model(model_input_with_cluster_labels(in, two_labels), ro)->covariance_kind,
            CovarianceKind::with_clusters(2));

  // All outcomes positive: closed-form logit intercept, zero iterations.
  ModelInput all_pos = in;
  for (double& v : all_pos.outcome.values()) v = v + 1.0;
  auto f = fit_two_part_model(all_pos, o);
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->logit_coefficients[0], std::log((1 - 1e-6) / 1e-6), 1e-9);
  EXPECT_EQ(f->logit_coefficients[1], 0.0);
  EXPECT_EQ(f->logit_iterations, 0u);
  // All zero: the logit part succeeds, then the Gamma part has nothing to fit.
  ModelInput none = in;
  for (double& v : none.outcome.values()) v = 0.0;
  const auto logit_only = fit_logit_part(none.design, Matrix(300, 1), Matrix(300, 1, 1.0), o);
  EXPECT_NEAR(logit_only->coefficients[0], std::log(1e-6 / (1 - 1e-6)), 1e-9);
  EXPECT_EQ(fit_two_part_model(none, o).error().to_string(), "positive outcome values required for gamma model");
}

TEST(TwoPart, ValidationFailuresMapToModelErrors) {
  const ModelInput good = synthetic_input(10, 2, 1);
  struct Case {
    std::function<void(ModelInput&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](ModelInput& in) { in.design = Matrix(10, 0); }, "design matrix must have at least one column"},
      {[](ModelInput& in) { in.outcome = Matrix(10, 2); }, "outcome must be a single column matrix"},
      {[](ModelInput& in) { in.outcome = Matrix(9, 1); }, "design matrix rows (10) must match outcome length (9)"},
      {[](ModelInput& in) { in.design(3, 1) = kNaN; }, "inputs contain non-finite values"},
      {[](ModelInput& in) { in.outcome[2] = kInf; }, "inputs contain non-finite values"},
      {[](ModelInput& in) { in.outcome[2] = -1; }, "outcome contains negative values"},
      {[](ModelInput& in) { in.weights = Matrix(10, 2, 1.0); },
       "weights must be a single column matrix with the same number of rows as outcome"},
      {[](ModelInput& in) { in.weights = Matrix::column(std::vector<double>(10, kNaN)); },
       "inputs contain non-finite values"},
      {[](ModelInput& in) { in.weights = Matrix(10, 1, 0.0); }, "weights must be strictly positive"},
      {[](ModelInput& in) { in.cluster_labels = std::vector<std::uint64_t>(11, 1); },
       "design matrix rows (11) must match outcome length (10)"},
  };
  for (const auto& c : cases) {
    ModelInput in = good;
    c.spoil(in);
    const auto fit = fit_two_part_model(in, options(RegularizationKind::None));
    ASSERT_FALSE(fit) << c.text;
    EXPECT_EQ(fit.error().to_string(), c.text);
  }
  // The matrix entry points check the weights' shape before the row counts.
  EXPECT_EQ(fit_two_part(Matrix(3, 1, 1.0), Matrix(2, 1), Matrix(3, 1, 1.0), {}).error().to_string(),
            "weights must be a single column matrix with the same number of rows as outcome");
  EXPECT_EQ(
      fit_two_part_clustered(Matrix(3, 1, 1.0), Matrix(3, 1), Matrix(3, 1, 1.0), std::vector<std::uint64_t>{1}, {})
          .error()
          .to_string(),
      "design matrix rows (3) must match outcome length (1)");
}

TEST(TwoPart, LogLikelihoodEdges) {
  // p̂ = 1 on a zero outcome uses the clamp, not −∞; no positive rows gives the Bernoulli part.
  const double ll = two_part_log_likelihood(Matrix::column({0}), Matrix::column({1}), Matrix::column({5}));
  EXPECT_NEAR(ll, std::log1p(-0.999999999999), 1e-9);
  EXPECT_TRUE(std::isnan(two_part_log_likelihood(Matrix::column({0}), Matrix::column({1, 2}), Matrix::column({5}))));
  EXPECT_EQ(two_part_log_likelihood(Matrix(0, 1), Matrix(0, 1), Matrix(0, 1)), 0.0);
  // Zero and positive rows: the Bernoulli part, then the Gamma log density of the positive rows
  // at the shape that maximises it (as the Tweedie rows take their dispersion), not the moment one.
  const Matrix y = Matrix::column({0, 3.5, 120.0, 0, 0.2, 41.0, 7.5, 260.0});
  const Matrix prob = Matrix::column({0.3, 0.6, 0.9, 0.2, 0.5, 0.7, 0.8, 0.95});
  const Matrix mean = Matrix::column({4.0, 6.0, 80.0, 9.0, 1.5, 30.0, 10.0, 150.0});
  const Matrix yp = Matrix::column({3.5, 120.0, 0.2, 41.0, 7.5, 260.0});
  const Matrix mp = Matrix::column({6.0, 80.0, 1.5, 30.0, 10.0, 150.0});
  double bernoulli = 0.0;
  for (std::size_t i = 0; i < y.rows(); ++i) bernoulli += y[i] > 0 ? std::log(prob[i]) : std::log1p(-prob[i]);
  EXPECT_NEAR(zero_or_positive_log_likelihood(y, prob), bernoulli, 1e-12);
  const double gamma = tweedie_profile_log_likelihood(yp, mp, 2.0).loglik;
  EXPECT_NEAR(two_part_log_likelihood(y, prob, mean), bernoulli + gamma, 1e-10 * std::abs(bernoulli + gamma));
  // The moment dispersion's density is lower.
  double pearson = 0.0;
  for (std::size_t i = 0; i < yp.rows(); ++i) pearson += (yp[i] - mp[i]) * (yp[i] - mp[i]) / (mp[i] * mp[i]);
  const double phi = pearson / 6.0;
  double moment = bernoulli;
  for (std::size_t i = 0; i < yp.rows(); ++i) {
    const double theta = mp[i] * phi;
    moment += (1 / phi - 1) * std::log(yp[i]) - yp[i] / theta - ln_gamma(1 / phi) - std::log(theta) / phi;
  }
  EXPECT_LT(moment, two_part_log_likelihood(y, prob, mean));
}

TEST(TwoPart, TheLogitPartCountsTheCoefficientsItEstimated) {
  const ModelInput in = synthetic_input(300, 3, 4);
  const auto o = options(RegularizationKind::None);
  const auto mixed = fit_two_part_model(in, o);
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(mixed->logit_closed_form);
  EXPECT_EQ(logit_parameter_count(*mixed), 3u);
  // One outcome class: the closed form estimates the intercept alone.
  ModelInput all_pos = in;
  for (double& v : all_pos.outcome.values()) v += 1.0;
  const auto closed = fit_two_part_model(all_pos, o);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->logit_closed_form);
  EXPECT_EQ(logit_parameter_count(*closed), 1u);
}

TEST(Tweedie, DevianceCases) {
  const Matrix y = Matrix::column({0, 2});
  const Matrix mu = Matrix::column({1, 1});
  EXPECT_NEAR(tweedie_deviance(y, mu, 1.0), 2 * 1 + 2 * (2 * std::log(2.0) - 1), 1e-12);
  EXPECT_NEAR(tweedie_deviance(Matrix::column({-0.0}), Matrix::column({3}), 1.0), 6.0, 1e-12);
  EXPECT_EQ(tweedie_deviance(y, mu, 2.0), kInf);
  EXPECT_NEAR(tweedie_deviance(Matrix::column({2}), Matrix::column({1}), 2.0), 2 * (1 - std::log(2.0)), 1e-12);
  const double p = 1.5;
  const double general = 2 * std::pow(1.0, 2 - p) / (2 - p) +
                         2 * (std::pow(2.0, 2 - p) / ((1 - p) * (2 - p)) - 2 * 1 / (1 - p) + 1 / (2 - p));
  EXPECT_NEAR(tweedie_deviance(y, mu, p), general, 1e-12);
  EXPECT_TRUE(std::isnan(tweedie_deviance(y, mu, 2.5)));
  EXPECT_TRUE(std::isnan(tweedie_deviance(y, Matrix::column({1}), 1.5)));
  EXPECT_EQ(tweedie_deviance(Matrix(0, 1), Matrix(0, 1), 1.5), 0.0);
}

namespace {

// The compound Poisson-Gamma log-likelihood summed term by term (Poisson count j times a Gamma of
// shape j(2 - p)/(p - 1) and scale phi (p - 1) mu^(p - 1)) over j = 1..2000, at a given dispersion.
double direct_tweedie_loglik(const Matrix& y, const Matrix& mu, double p, double phi) {
  double total = 0.0;
  for (std::size_t i = 0; i < y.rows(); ++i) {
    const double lambda = std::pow(mu[i], 2.0 - p) / (phi * (2.0 - p));
    if (y[i] == 0.0) {
      total -= lambda;
      continue;
    }
    const double shape = (2.0 - p) / (p - 1.0), scale = phi * (p - 1.0) * std::pow(mu[i], p - 1.0);
    double top = -std::numeric_limits<double>::infinity();
    std::vector<double> terms;
    for (int j = 1; j <= 2000; ++j) {
      const double t = -lambda + j * std::log(lambda) - ln_gamma(j + 1.0) + (j * shape - 1.0) * std::log(y[i]) -
                       y[i] / scale - ln_gamma(j * shape) - j * shape * std::log(scale);
      terms.push_back(t);
      top = std::fmax(top, t);
    }
    double sum = 0.0;
    for (double t : terms) sum += std::exp(t - top);
    total += top + std::log(sum);
  }
  return total;
}

}  // namespace

// The Tweedie log-likelihood is the density's own at the dispersion that maximises it: the term-by-
// term sum at the returned dispersion gives the same value, and a dispersion 1 % away a lower one.
// Power 2 is the Gamma density at its maximum-likelihood shape, power 1 the Poisson log-likelihood.
TEST(Tweedie, LogLikelihoodAtTheMaximumLikelihoodDispersion) {
  const Matrix y = Matrix::column({0, 0, 3.5, 120.0, 0.2, 0, 41.0, 7.5, 0, 260.0, 12.0, 0.9});
  const Matrix mu = Matrix::column({2.0, 5.0, 6.0, 80.0, 1.5, 0.4, 30.0, 10.0, 3.0, 150.0, 20.0, 2.0});
  for (double p : {1.2, 1.5, 1.8}) {
    const auto ll = tweedie_profile_log_likelihood(y, mu, p);
    ASSERT_TRUE(std::isfinite(ll.loglik) && ll.dispersion > 0.0) << p;
    EXPECT_NEAR(ll.loglik, direct_tweedie_loglik(y, mu, p, ll.dispersion), 1e-10 * std::abs(ll.loglik)) << p;
    EXPECT_LT(direct_tweedie_loglik(y, mu, p, ll.dispersion * 1.01), ll.loglik) << p;
    EXPECT_LT(direct_tweedie_loglik(y, mu, p, ll.dispersion * 0.99), ll.loglik) << p;
    EXPECT_EQ(tweedie_log_likelihood(y, mu, p), ll.loglik);
    EXPECT_EQ(tweedie_parameter_count(10, p), 11u);
  }
  // Gamma: n(ν ln ν − ln Γ(ν)) + (ν − 1)Σ ln y − ν Σ(y/μ + ln μ), largest at the returned ν = 1/φ.
  const Matrix yp = Matrix::column({3.5, 120.0, 0.2, 41.0, 7.5, 260.0});
  const Matrix mp = Matrix::column({6.0, 80.0, 1.5, 30.0, 10.0, 150.0});
  auto gamma_ll = [&](double shape) {
    double total = 0.0;
    for (std::size_t i = 0; i < yp.rows(); ++i)
      total += shape * std::log(shape) - ln_gamma(shape) + (shape - 1.0) * std::log(yp[i]) -
               shape * (yp[i] / mp[i] + std::log(mp[i]));
    return total;
  };
  const auto g = tweedie_profile_log_likelihood(yp, mp, 2.0);
  EXPECT_NEAR(g.loglik, gamma_ll(1.0 / g.dispersion), 1e-10 * std::abs(g.loglik));
  EXPECT_LT(gamma_ll(1.01 / g.dispersion), g.loglik);
  EXPECT_LT(gamma_ll(0.99 / g.dispersion), g.loglik);
  EXPECT_EQ(tweedie_log_likelihood(y, mu, 2.0), -std::numeric_limits<double>::infinity());  // a zero
  // Poisson: no dispersion.
  EXPECT_NEAR(tweedie_log_likelihood(Matrix::column({0, 2, 5}), Matrix::column({1, 2, 4}), 1.0),
              -1.0 + (2 * std::log(2.0) - 2 - std::log(2.0)) + (5 * std::log(4.0) - 4 - ln_gamma(6.0)), 1e-12);
  EXPECT_EQ(tweedie_parameter_count(10, 1.0), 10u);
  // No positive outcome, or malformed arguments: NaN.
  EXPECT_TRUE(std::isnan(tweedie_log_likelihood(Matrix::column({0, 0}), Matrix::column({1, 2}), 1.5)));
  EXPECT_TRUE(std::isnan(tweedie_log_likelihood(y, mu, 2.5)));
  EXPECT_TRUE(std::isnan(tweedie_log_likelihood(y, Matrix::column({1, 2}), 1.5)));
}

TEST(Tweedie, ErrorsLadderAndJitter) {
  const ModelInput in = synthetic_input(200, 3, 8);
  TweedieOptions o;
  for (double bad : {0.999, 2.001, kNaN})
    EXPECT_EQ(fit_tweedie_model(in, bad, o).error().to_string(), "tweedie power must be between 1 and 2");
  ModelInput no_cols = in;
  no_cols.design = Matrix(200, 0);
  EXPECT_EQ(fit_tweedie_model(no_cols, 3.0, o).error().to_string(), "design matrix must have at least one column");
  EXPECT_EQ(fit_tweedie_glm(no_cols.design, in.outcome, std::nullopt, 3.0, o).error().to_string(),
            "tweedie power must be between 1 and 2");
  const std::vector<std::uint64_t> short_labels(3, 1);
  EXPECT_EQ(fit_tweedie_glm(in.design, in.outcome, short_labels, 1.5, o).error().to_string(),
            "cluster labels length (3) must match outcome rows (200)");
  ModelInput neg = in;
  neg.outcome[0] = -1;
  EXPECT_EQ(fit_tweedie_model(neg, 1.5, o).error().to_string(), "outcome contains negative values");
  auto none = o;
  none.max_iterations = 0;
  EXPECT_EQ(fit_tweedie_model(in, 1.5, none).error().to_string(), "model failed to converge");

  // A column of zeros: singular Gram matrix; the jitter (λ = 0) or the ridge (λ > 0) solves it.
  ModelInput zero_col = in;
  Matrix d(200, 4);
  for (std::size_t i = 0; i < 200; ++i)
    for (std::size_t c = 0; c < 3; ++c) d(i, c) = in.design(i, c);
  zero_col.design = d;
  const auto jittered = fit_tweedie_model(zero_col, 1.5, o);
  ASSERT_TRUE(jittered);
  auto ridge = o;
  ridge.lambda = 0.5;
  ASSERT_TRUE(fit_tweedie_model(zero_col, 1.5, ridge));
  EXPECT_TRUE(solve_with_jitter(Matrix(2, 2), Matrix::column({1, 1})));
  EXPECT_EQ(solve_with_jitter(Matrix::from_rows({{kNaN}}), Matrix::column({1})).error().to_string(),
            "linear solve failed");

  // Power 2 with a zero outcome: every deviance is infinite; convergence rests on the
  // coefficient change alone.
  const auto gamma_like = fit_tweedie_model(in, 2.0, o);
  EXPECT_TRUE(gamma_like) << gamma_like.error().to_string();
}

TEST(Tweedie, RidgeStationarityAndRobustForms) {
  const ModelInput in = synthetic_input(500, 4, 12);
  TweedieOptions o;
  o.lambda = 3.0;
  o.exclude_intercept = true;
  o.tolerance = 1e-14;
  o.max_iterations = 200;
  const auto fit = fit_tweedie_model(in, 1.4, o);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->covariance);
  const Matrix mu = predict_tweedie(fit->coefficients, in.design);
  for (std::size_t k = 0; k < 4; ++k) {
    double score = 0;
    for (std::size_t i = 0; i < 500; ++i) score += std::pow(mu[i], 1 - 1.4) * (in.outcome[i] - mu[i]) * in.design(i, k);
    EXPECT_NEAR(score, k == 0 ? 0.0 : 3.0 * fit->coefficients[k], 1e-6);
  }
  auto r = o;
  r.robust_se = true;
  std::vector<std::uint64_t> own(500);
  for (std::size_t i = 0; i < 500; ++i) own[i] = i;
  const auto hc = fit_tweedie_model(in, 1.4, r);
  const auto cl = fit_tweedie_model(model_input_with_cluster_labels(in, own), 1.4, r);
  EXPECT_FALSE(hc->clustered);
  EXPECT_EQ(cl->covariance_kind, CovarianceKind::with_clusters(500));
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR((*cl->standard_errors)[k], (*hc->standard_errors)[k], 1e-12);
}

TEST(Predictions, TweedieAndTwoPart) {
  const Matrix x = Matrix::from_rows({{1000}, {-1000}, {kNaN}});
  const auto t = predict_tweedie(Matrix::column({1}), x);
  EXPECT_EQ(t[0], std::exp(30.0));
  EXPECT_EQ(t[1], std::exp(-30.0));
  EXPECT_TRUE(std::isnan(t[2]));
  const auto tp = predict_two_part(Matrix::column({0}), Matrix::column({0}), Matrix::from_rows({{1}}));
  EXPECT_EQ(tp.probability[0], 0.5);
  EXPECT_EQ(tp.conditional_mean[0], 1.0);
  EXPECT_EQ(tp.prediction[0], 0.5);
  EXPECT_EQ(predict_two_part(Matrix::column({0}), Matrix::column({800}), Matrix::from_rows({{1}})).conditional_mean[0],
            kInf);
}

TEST(Lognormal, ErrorsInTheirOrder) {
  const ModelInput in = synthetic_input(20, 2, 2);
  LognormalOptions o;
  ModelInput zeros = in;
  for (double& v : zeros.outcome.values()) v = 0;
  EXPECT_EQ(fit_lognormal_model(zeros, o).error().to_string(), "no positive outcomes");
  ModelInput neg = in;
  neg.outcome[5] = -1;
  EXPECT_EQ(fit_lognormal_model(neg, o).error().to_string(), "outcome contains negative values");
  ModelInput nan_design = zeros;
  nan_design.design(0, 1) = kNaN;
  EXPECT_EQ(fit_lognormal_model(nan_design, o).error().to_string(), "inputs contain non-finite values");
  const std::vector<std::uint64_t> labels(3, 1);
  EXPECT_EQ(fit_lognormal(Matrix(4, 1, 1.0), Matrix(4, 1, 1.0), labels, o).error().to_string(),
            "cluster labels length (3) must match outcome rows (4)");
  // The labels check comes before finiteness in fit_lognormal, after it through the input.
  Matrix nan_x(4, 1, kNaN);
  EXPECT_EQ(fit_lognormal(nan_x, Matrix(4, 1, 1.0), labels, o).error().kind, LognormalError::Kind::ClusterLabelsLength);
  ModelInput both{nan_x, Matrix(4, 1, 1.0), std::nullopt, std::vector<std::uint64_t>(3, 1), {}};
  EXPECT_EQ(fit_lognormal_model(both, o).error().kind, LognormalError::Kind::NonFinite);
  EXPECT_EQ(fit_lognormal(Matrix(4, 0), Matrix(4, 1), std::nullopt, o).error().to_string(),
            "design matrix must have at least one column");
  EXPECT_EQ(fit_lognormal(Matrix(4, 1), Matrix(3, 1), std::nullopt, o).error().to_string(),
            "design matrix rows (4) must match outcome length (3)");
  EXPECT_EQ(fit_lognormal(Matrix(4, 1), Matrix(4, 2), std::nullopt, o).error().to_string(),
            "outcome must be a single column matrix");
}

TEST(Lognormal, SingularityRobustSwitchAndRetransform) {
  ModelInput in = synthetic_input(100, 2, 3);
  Matrix d(100, 3);
  for (std::size_t i = 0; i < 100; ++i) {
    d(i, 0) = 1;
    d(i, 1) = in.design(i, 1);
    d(i, 2) = in.outcome[i] > 0 ? 0.0 : 1.0;  // zero on every positive row
  }
  in.design = d;
  LognormalOptions o;
  // Without a penalty the column that is zero on every positive row is aliased: left out,
  // reported NaN, and the other coefficients are those of the fit without it.
  const auto aliased = fit_lognormal_model(in, o);
  ASSERT_TRUE(aliased) << aliased.error().to_string();
  EXPECT_EQ(aliased->aliased, std::vector<std::size_t>{2});
  EXPECT_TRUE(std::isnan(aliased->coefficients[2]));
  ModelInput two_columns = in;
  two_columns.design = synthetic_input(100, 2, 3).design;
  const auto reduced = fit_lognormal_model(two_columns, o);
  ASSERT_TRUE(reduced);
  EXPECT_NEAR(aliased->coefficients[0], reduced->coefficients[0], 1e-12);
  EXPECT_NEAR(aliased->coefficients[1], reduced->coefficients[1], 1e-12);
  o.lambda = 0.1;
  const auto fit = fit_lognormal_model(model_input_with_cluster_labels(in, cluster_ids(100, 9)), o);
  ASSERT_TRUE(fit);
  EXPECT_FALSE(fit->covariance);
  EXPECT_FALSE(fit->standard_errors);
  EXPECT_FALSE(fit->clustered);

  LognormalFit fixed;
  fixed.coefficients = Matrix::column({0});
  fixed.smearing_factor = 1.2;
  const auto pred = predict_lognormal(fixed, Matrix::from_rows({{1}, {2}}));
  EXPECT_EQ(pred, Matrix::column({1.2, 1.2}));

  // Equal outcomes: zero residuals, smearing 1, and the log-likelihood uses σ² = 1e-12.
  const Matrix x = Matrix(5, 1, 1.0);
  const Matrix y = Matrix(5, 1, 3.0);
  const auto flat = fit_lognormal(x, y, std::nullopt, {});
  EXPECT_NEAR(flat->smearing_factor, 1.0, 1e-12);
  const double ll = lognormal_log_likelihood(x, y, flat->coefficients);
  EXPECT_NEAR(ll, 5 * (-0.5 * (std::log(1e-12) + 1.8378770664093453) - std::log(3.0)), 1e-3);
  EXPECT_TRUE(std::isnan(lognormal_log_likelihood(x, Matrix(5, 1), flat->coefficients)));
  EXPECT_TRUE(std::isnan(column_mean(Matrix(0, 1))));
  // max_iter 0 keeps the coefficients at 0.
  LognormalOptions none;
  none.max_iter = 0;
  EXPECT_EQ(fit_lognormal(x, y, std::nullopt, none)->coefficients[0], 0.0);
}
