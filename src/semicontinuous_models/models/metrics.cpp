/*
 * Scores predictions against an outcome column and turns a log-likelihood into AIC and BIC. The
 * outcome mean takes a pass of its own, because the spread that r2 is measured against needs it
 * before the second pass.
 */
#include "semicontinuous_models/models/metrics.hpp"

#include "semicontinuous_models/models/tweedie.hpp"

#include <cmath>

namespace semicontinuous_models {

namespace {
// NaN fails the comparison and becomes 0, so log1p gets neither a negative value nor NaN.
double positive_part(double v) { return v > 0.0 ? v : 0.0; }
}  // namespace

FitMetrics compute_fit_metrics(const Matrix& y, const Matrix& yhat, std::optional<double> power) {
  const double nan = std::nan("");
  if (y.rows() == 0 || y.cols() != 1 || yhat.cols() != 1 || y.rows() != yhat.rows()) return {nan, nan, nan, nan, nan};
  const std::size_t n = y.rows();
  const double m = saturating_count(n);
  double sum = 0.0;
  for (double v : y.values()) sum += v;
  const double mean = sum / m;
  double sse = 0.0, sae = 0.0, sst = 0.0, sle = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = y[i] - yhat[i];
    sse += e * e;
    sae += std::abs(e);
    sst += (y[i] - mean) * (y[i] - mean);
    const double d = std::log1p(positive_part(y[i])) - std::log1p(positive_part(yhat[i]));
    sle += d * d;
  }
  FitMetrics out;
  out.rmse = std::sqrt(sse / m);
  out.rmsle = std::sqrt(sle / m);
  out.mae = sae / m;
  // With sse = 2 and sst = 8 this is 0.75; it goes below zero when the predictions do worse than
  // the mean.
  out.r2 = sst > 0.0 ? 1.0 - sse / sst : 0.0;
  out.deviance = power ? tweedie_deviance(y, yhat, *power) : out.rmse * out.rmse;
  return out;
}

InformationCriteria information_criteria(double loglik, std::uint64_t parameters, std::uint64_t rows) {
  const double k = saturating_count(parameters);
  InformationCriteria out;
  // A loglik of -100 with 3 parameters gives 200 + 6 = 206.
  out.aic = std::fma(loglik, -2.0, 2.0 * k);
  if (rows < 2) {
    out.bic = std::nan("");
  } else {
    // Above 4294967295 rows the logarithm is held constant.
    const double log_n = rows > 4294967295u ? 22.18070977768542 : std::log(static_cast<double>(rows));
    out.bic = std::fma(loglik, -2.0, k * log_n);
  }
  return out;
}

}  // namespace semicontinuous_models
