// Matrix products, the dense solve, the row kernels and the special functions.
#include "semicontinuous_models/models/glm_core.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/special.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(MatrixProducts, ShapesTransposedViewsAndEmptyDimensions) {
  const Matrix a = Matrix::from_rows({{1, 2, 3}, {4, 5, 6}});
  const Matrix b = Matrix::from_rows({{1}, {0}, {-1}});
  // Each entry is a row of a times the column (1, 0, -1): 1 - 3 = -2 and 4 - 6 = -2.
  EXPECT_EQ(multiply_matrices(a, b), Matrix::from_rows({{-2}, {-2}}));
  // Aᵀ·A through a transposed view: no copy, same result as the explicit transpose.
  EXPECT_EQ(multiply_view_by_matrix(transposed_view(a), a), multiply_matrices(a.transposed(), a));
  EXPECT_EQ(multiply_matrix_by_view(a, transposed_view(a)), multiply_matrices(a, a.transposed()));
  // Empty inner dimension: zeros of the outer shape; empty outer dimensions: empty result.
  EXPECT_EQ(multiply_matrices(Matrix(3, 0), Matrix(0, 2)), Matrix(3, 2));
  EXPECT_EQ(multiply_matrices(Matrix(0, 2), Matrix(2, 4)).rows(), 0u);
  EXPECT_EQ(multiply_matrices(Matrix(2, 2), Matrix(2, 0)).cols(), 0u);
}

TEST(MatrixProducts, LargeProductIsIndependentOfThreadCount) {
  const ModelInput in = synthetic_input(100'000, 12, 7);
  const Matrix beta = Matrix::column({0.1, -0.2, 0.3, 0.4, -0.5, 0.6, 0.7, -0.8, 0.9, 1.0, -1.1, 1.2});
  Matrix one_thread;
  {
    // The cap holds only while this object lives, so the closing brace lifts it and the product
    // below runs with the default parallelism.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    one_thread = multiply_matrices(in.design, beta);
  }
  // Equality is exact, with no tolerance. Floating-point addition is not associative, so this
  // holds only if the way rows are split and partial sums are combined does not depend on the
  // number of threads.
  EXPECT_EQ(multiply_matrices(in.design, beta), one_thread);
}

TEST(RowSelection, SelectRowsEntriesAndTransforms) {
  const Matrix m = Matrix::from_rows({{1, 2}, {3, 4}, {5, 6}});
  // Out of order and with a repeat: selection has to keep the order of the list and copy row 2
  // twice, not treat the list as a set.
  const std::vector<std::size_t> idx{2, 0, 2};
  EXPECT_EQ(select_rows(m, idx), Matrix::from_rows({{5, 6}, {1, 2}, {5, 6}}));
  EXPECT_EQ(select_rows(m, {}).rows(), 0u);
  EXPECT_EQ(select_rows(m, {}).cols(), 2u);
  EXPECT_EQ(select_entries(Matrix::column({7, 8, 9}), idx), Matrix::column({9, 7, 9}));
  // The exponent is limited to the range -30 to 30 before exp, so 31 gives exp(30) and -1000 gives
  // exp(-30) instead of underflowing to zero.
  EXPECT_EQ(clamped_exp(31.0), std::exp(30.0));
  EXPECT_EQ(clamped_exp(-1000.0), std::exp(-30.0));
  EXPECT_EQ(map_elements(Matrix::column({0.0}), logistic)[0], 0.5);
  // Only the diagonal matters: variance 4 gives 2, while a negative or NaN variance gives 0 rather
  // than a NaN standard error.
  const auto se = standard_errors_from_covariance(Matrix::from_rows({{4, 0, 0}, {0, -1, 0}, {0, 0, kNaN}}));
  EXPECT_EQ(se, Matrix::column({2, 0, 0}));
  // Zero does not count as positive, so only rows 1 and 3 remain. A NaN entry is left out as well,
  // as the next check shows.
  EXPECT_EQ(positive_row_indices(Matrix::column({0, 3, -1, 2}), 0, 4), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(positive_row_indices(Matrix::column({kNaN, 0}), 0, 2), std::vector<std::size_t>{});
  std::vector<bool> mask{true, false, false, true};
  EXPECT_EQ(rows_outside_fold(mask, 0, 4), (std::vector<std::size_t>{1, 2}));
  const std::vector<std::uint64_t> labels{10, 11, 12};
  EXPECT_EQ(gather_by_index(std::span<const std::uint64_t>(labels), std::span<const std::size_t>(idx)),
            (std::vector<std::uint64_t>{12, 10, 12}));
  // A matrix with no entries has nothing non-finite in it and counts as finite.
  EXPECT_TRUE(matrix_is_finite(Matrix(0, 3)));
  EXPECT_FALSE(matrix_is_finite(Matrix::column({1, kInf})));
}

TEST(DenseSolve, FullPivotingSolvesAndSingularSystemsFail) {
  // A zero leading entry needs pivoting.
  const Matrix a = Matrix::from_rows({{0, 2, 1}, {1, 1, 1}, {2, 1, 0}});
  const Matrix x_true = Matrix::from_rows({{1, -1}, {2, 0}, {3, 5}});
  // The right-hand side is built from a known solution with two columns, so one call solves both
  // systems. The determinant of a is 3, so that solution is unique.
  const auto x = solve_dense(a, multiply_matrices(a, x_true));
  ASSERT_TRUE(x);
  for (std::size_t i = 0; i < x->size(); ++i) EXPECT_NEAR((*x)[i], x_true[i], 1e-14);
  // Two identical columns: exactly singular, no rank cut-off, so the solution is not finite.
  const Matrix s = Matrix::from_rows({{2, 2, 1}, {2, 2, 1}, {1, 1, 3}});
  // This system is consistent: any x and y with x + y = 0.4, together with z = 0.2, satisfy it. It
  // must still fail, because there is no unique solution.
  const auto fail = solve_dense(s, Matrix::column({1, 1, 1}));
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().to_string(), "linear solve failed");
  EXPECT_FALSE(solve_dense(Matrix::from_rows({{kNaN}}), Matrix::column({1})));
  // An empty system succeeds and keeps the column count of its right-hand side.
  EXPECT_EQ(solve_dense(Matrix(0, 0), Matrix(0, 2))->cols(), 2u);
}

TEST(RowKernels, GramMatchesNaiveSumAndRowListsMatchCopies) {
  const ModelInput in = synthetic_input(70'000, 5, 3);  // more than one task of rows
  std::vector<double> w(in.design.rows());
  // Weights cycle through 0.5 to 6.5, so all are positive here; the negative case is checked
  // separately at the end.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.5 + static_cast<double>(i % 7);
  const Matrix g = weighted_gram(in.design, Matrix::column(w));
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t b = 0; b < 5; ++b) {
      long double s = 0;
      for (std::size_t r = 0; r < in.design.rows(); ++r) s += in.design(r, a) * w[r] * in.design(r, b);
      // The relative part scales with the size of the sum, and the absolute part keeps the bound
      // usable when an off-diagonal sum is close to zero.
      EXPECT_NEAR(g(a, b), static_cast<double>(s), 1e-9 * std::abs(static_cast<double>(s)) + 1e-9);
      EXPECT_EQ(g(a, b), g(b, a));
    }
  // A row list over the design gives the same numbers as a copy of those rows.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < in.design.rows(); i += 3) rows.push_back(i);
  const Matrix copy = select_rows(in.design, rows);
  std::vector<double> wl(rows.size());
  // Weights follow the position in the list, not the design row: wl[1] belongs to row 3 and is 0.5
  // + 3 = 3.5.
  for (std::size_t i = 0; i < rows.size(); ++i) wl[i] = w[rows[i]];
  const auto listed = weighted_cross_products(in.design, RowSet::list(rows), wl, wl);
  const auto copied = weighted_cross_products(copy, RowSet::all(copy.rows()), wl, wl);
  EXPECT_EQ(listed.gram, copied.gram);
  EXPECT_EQ(listed.rhs, copied.rhs);
  // Negative weights take the general product and still agree with the naive sum.
  const Matrix small = Matrix::from_rows({{1, 2}, {3, 4}});
  // -1 times the outer product of (1, 2) plus 2 times that of (3, 4): the corner is -1 + 18 = 17,
  // the off-diagonal -2 + 24 = 22, the last entry -4 + 32 = 28. A weight of -1 has no real square
  // root, so scaling rows by root weights cannot produce this.
  EXPECT_EQ(weighted_gram(small, Matrix::column({-1, 2})), Matrix::from_rows({{17, 22}, {22, 28}}));
}

TEST(RowKernels, ResultsDoNotDependOnThreadCount) {
  const ModelInput in = synthetic_input(120'000, 6, 11);
  std::vector<double> w(in.design.rows(), 1.25), u(in.design.rows());
  // Values of mixed sign and size make the rounding sensitive to summation order, so a split that
  // varied with the thread count would be likely to show.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::sin(static_cast<double>(i));
  const auto labels = cluster_ids(in.design.rows(), 997);
  CrossProducts single;
  ClusterMeat single_meat;
  {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
    single = weighted_cross_products(in.design, RowSet::all(in.design.rows()), w, u);
    single_meat = cluster_score_meat(in.design, RowSet::all(in.design.rows()), u, labels);
  }
  const auto many = weighted_cross_products(in.design, RowSet::all(in.design.rows()), w, u);
  EXPECT_EQ(many.gram, single.gram);
  EXPECT_EQ(many.rhs, single.rhs);
  EXPECT_EQ(cluster_score_meat(in.design, RowSet::all(in.design.rows()), u, labels).meat, single_meat.meat);
  EXPECT_EQ(single_meat.cluster_count, 997u);
}

TEST(RowKernels, OneClusterPerRowEqualsTheUnclusteredMeat) {
  const ModelInput in = synthetic_input(500, 4, 5);
  std::vector<double> u(500), u2(500);
  std::vector<std::uint64_t> labels(500);
  for (std::size_t i = 0; i < 500; ++i) {
    u[i] = std::cos(static_cast<double>(i));
    u2[i] = u[i] * u[i];
    // Labels run from 5000 down to 4501: all distinct, descending and not starting at zero, so
    // they cannot serve directly as indices.
    labels[i] = 5000 - i;
  }
  const auto clustered = cluster_score_meat(in.design, RowSet::all(500), u, labels);
  // With one row per cluster, each cluster score is u times its row, and its outer product carries
  // the factor u squared. The meat is therefore the Gram matrix weighted by u2, up to rounding.
  const Matrix plain = weighted_gram(in.design, Matrix::column(u2));
  EXPECT_EQ(clustered.cluster_count, 500u);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(clustered.meat[i], plain[i], 1e-10);
}

TEST(SpecialFunctions, ErrorFunction) {
  const double tiny = 3e-11;
  // The two constants add up to 2/√π, the slope of erf at zero. Exact equality pins this split
  // form, since multiplying by the single combined constant could round differently.
  EXPECT_EQ(semicontinuous_models::erf(tiny), 1.125 * tiny + 0.0033791670955125737 * tiny);
  EXPECT_EQ(semicontinuous_models::erf(-0.3), -semicontinuous_models::erf(0.3));
  EXPECT_EQ(semicontinuous_models::erf(200.0), 1.0);
  EXPECT_EQ(semicontinuous_models::erf(-200.0), -1.0);
  EXPECT_EQ(semicontinuous_models::erf(kInf), 1.0);
  EXPECT_EQ(semicontinuous_models::erf(-kInf), -1.0);
  EXPECT_TRUE(std::isnan(semicontinuous_models::erf(kNaN)));
  EXPECT_EQ(semicontinuous_models::erf(0.0), 0.0);
  // Negative zero compares equal to 0.0, so this does not check the sign of the result.
  EXPECT_EQ(semicontinuous_models::erf(-0.0), 0.0);
  for (double x : {1e-9, 0.1, 0.3, 0.49, 0.5, 0.75, 1.0, 1.25, 2.25, 3.5, 5.25, 8.0, 11.5, 109.0})
    EXPECT_NEAR(semicontinuous_models::erf(x), std::erf(x), 5e-11 * std::erf(x)) << x;
  // The true change between b and the double just below it is far under the tolerance, so a larger
  // gap would mean a jump in the approximation at b.
  for (double b : {0.5, 0.75, 1.25, 2.25, 3.5, 5.25, 8.0, 11.5, 17.0, 24.0, 38.0, 60.0, 85.0, 110.0})
    EXPECT_NEAR(semicontinuous_models::erf(std::nextafter(b, 0.0)), semicontinuous_models::erf(b), 1e-10) << b;
}

TEST(SpecialFunctions, LogGammaAndInverseGammaDensity) {
  EXPECT_NEAR(ln_gamma(1.0), 0.0, 3e-16);
  EXPECT_NEAR(ln_gamma(2.0), 0.0, 3e-16);
  // Γ(1/2) is √π; further down, Γ(10) is 9! = 362880.
  EXPECT_NEAR(ln_gamma(0.5), std::log(std::sqrt(3.141592653589793)), 1e-15);
  EXPECT_NEAR(ln_gamma(1e5), 1051287.7089736568, 1051287.7089736568 * 2e-15);  // ln Γ(1e5)
  EXPECT_NEAR(ln_gamma(0.1), 2.252712651734206, 1e-14);
  EXPECT_NEAR(ln_gamma(10.0), std::log(362880.0), 1e-13);
  // The density is zero at x = 0, so its log is minus infinity. A NaN parameter gives the same
  // value instead of passing NaN on.
  EXPECT_EQ(inverse_gamma_log_density(0.0, 1.0, 1.0), -kInf);
  EXPECT_EQ(inverse_gamma_log_density(1.0, kNaN, 1.0), -kInf);
  // With x, shape and scale all 1, the log terms vanish and only -scale/x = -1 is left.
  EXPECT_NEAR(inverse_gamma_log_density(1.0, 1.0, 1.0), -1.0, 1e-15);
}
