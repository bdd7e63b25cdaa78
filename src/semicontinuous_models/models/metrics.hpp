#pragma once
// Scoring rules shared by model comparison and cross-validation.
#include "semicontinuous_models/utils/matrix.hpp"

#include <cstdint>
#include <optional>

namespace semicontinuous_models {

struct FitMetrics {
  double rmse = 0.0;
  double mae = 0.0;
  double rmsle = 0.0;     // on ln(1 + max(value, 0))
  double r2 = 0.0;        // 0 when the outcome has no spread
  double deviance = 0.0;  // Tweedie deviance at the power when given, else rmse²
};

// All five NaN when y has no rows, either argument is not one column, or rows differ.
FitMetrics compute_fit_metrics(const Matrix& outcome, const Matrix& predictions,
                               std::optional<double> tweedie_power = std::nullopt);

struct InformationCriteria {
  double aic = 0.0;
  double bic = 0.0;  // NaN when n < 2
};
// The parameters are counted the same way for every family and table: the estimated coefficients
// (aliased columns left out) plus the dispersion where the family has one (the Gamma part of the
// two-part model, the Tweedie family but at p = 1, the lognormal's variance).
InformationCriteria information_criteria(double loglik, std::uint64_t parameters, std::uint64_t rows);

}  // namespace semicontinuous_models
