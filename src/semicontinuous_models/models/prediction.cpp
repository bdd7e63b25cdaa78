/*
 * Converts fitted coefficients and a design into predicted costs, either through one exponential
 * or as a probability times a conditional mean. The row-based functions do the work on a chosen
 * set of rows, and the public ones call them with all rows, so both routes share the same
 * arithmetic.
 */
#include "semicontinuous_models/models/prediction.hpp"

#include "semicontinuous_models/utils/aliasing.hpp"

#include <cmath>

namespace semicontinuous_models {

namespace detail {

std::vector<double> predict_tweedie_rows(const Matrix& coefficients, const Matrix& design, const RowSet& rows) {
  auto eta = linear_predictor(design, rows, coefficients_for_prediction(coefficients.values()));
  // NaN is passed through explicitly instead of relying on how the clamp treats it. A predictor of
  // 40 is held at 30 first.
  for (double& v : eta) v = std::isnan(v) ? v : clamped_exp(v);
  return eta;
}

TwoPartPrediction predict_two_part_rows(const Matrix& logit_coefficients, const Matrix& gamma_coefficients,
                                        const Matrix& design, const RowSet& rows) {
  auto p = linear_predictor(design, rows, coefficients_for_prediction(logit_coefficients.values()));
  auto mu = linear_predictor(design, rows, coefficients_for_prediction(gamma_coefficients.values()));
  std::vector<double> expected(p.size());
  // Both predictors are overwritten in place, so the product must come after the two
  // transformations: a logit of 0 and a log mean of ln 200 give 0.5 × 200 = 100.
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = logistic(p[i]);
    // No clamp applies here, unlike the Tweedie path, so a predictor above about 709.8 yields
    // infinity.
    mu[i] = std::exp(mu[i]);
    expected[i] = p[i] * mu[i];
  }
  return {Matrix::column(std::move(p)), Matrix::column(std::move(mu)), Matrix::column(std::move(expected))};
}

}  // namespace detail

Matrix predict_tweedie(const Matrix& coefficients, const Matrix& design) {
  return Matrix::column(detail::predict_tweedie_rows(coefficients, design, RowSet::all(design.rows())));
}

TwoPartPrediction predict_two_part(const Matrix& logit_coefficients, const Matrix& gamma_coefficients,
                                   const Matrix& design) {
  return detail::predict_two_part_rows(logit_coefficients, gamma_coefficients, design, RowSet::all(design.rows()));
}

}  // namespace semicontinuous_models
