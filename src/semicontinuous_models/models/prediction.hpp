#pragma once
// Predicted costs of fitted Tweedie and two-part models.
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <vector>

namespace semicontinuous_models {

struct TwoPartPrediction {
  Matrix probability;       // P(y > 0)
  Matrix conditional_mean;  // E[y | y > 0]
  Matrix prediction;        // probability × conditional_mean
};

// exp(clamp(Xβ, −30, 30)); a NaN linear predictor stays NaN.
Matrix predict_tweedie(const Matrix& coefficients, const Matrix& design);
TwoPartPrediction predict_two_part(const Matrix& logit_coefficients, const Matrix& gamma_coefficients,
                                   const Matrix& design);

namespace detail {
std::vector<double> predict_tweedie_rows(const Matrix& coefficients, const Matrix& design, const RowSet& rows);
TwoPartPrediction predict_two_part_rows(const Matrix& logit_coefficients, const Matrix& gamma_coefficients,
                                        const Matrix& design, const RowSet& rows);
}  // namespace detail

}  // namespace semicontinuous_models
