#pragma once
// The log-likelihood of one row of the MTP model, inline for the chain's row loops. What
// every row of one evaluation shares (the positive part's scale and skewness terms) is
// computed once per evaluation by mtp_positive_part.
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/special.hpp"

#include <cmath>
#include <limits>

namespace semicontinuous_models {

inline constexpr double kMtpLn2Pi = 1.8378770664093453;
inline constexpr double kMtpLn2 = 0.6931471805599453;
inline constexpr double kMtpSqrt2 = 1.4142135623730951;

inline double mtp_clamp_probability(double p) noexcept { return std::fmin(std::fmax(p, 1e-12), 0.999999999999); }

inline double mtp_normal_cdf(double x) noexcept { return (semicontinuous_models::erf(x / kMtpSqrt2) + 1.0) / 2.0; }

struct MtpPositivePart {
  bool lognormal = false;
  bool valid = false;  // omega a positive finite number
  double w = 0.0;
  double log_w = 0.0;
  double kappa = 0.0;
  double log_phi_delta_w = 0.0;
};

inline MtpPositivePart mtp_positive_part(bool lognormal, double omega_sq, double kappa) noexcept {
  MtpPositivePart pp{lognormal, false, std::sqrt(omega_sq), 0.0, kappa, 0.0};
  pp.valid = std::isfinite(pp.w) && pp.w > 0.0;
  if (pp.valid) {
    pp.log_w = std::log(pp.w);
    const double delta = kappa / std::sqrt(1.0 + kappa * kappa);
    pp.log_phi_delta_w = std::log(mtp_clamp_probability(mtp_normal_cdf(delta * pp.w)));
  }
  return pp;
}

inline double mtp_row_term(double y, double log_y, double eta1, double eta2, const MtpPositivePart& pp) noexcept {
  const double p = mtp_clamp_probability(stable_logistic(eta1));
  if (!(y > 0.0)) return std::log1p(-p);
  if (std::isinf(y) || !pp.valid) return -std::numeric_limits<double>::infinity();
  const double log_p = std::log(p);
  const double w2 = pp.w * pp.w;
  if (pp.lognormal) {
    const double mu = eta2 - log_p - w2 / 2.0;
    const double z = (log_y - mu) / pp.w;
    return log_p - log_y - pp.log_w - (z * z + kMtpLn2Pi) / 2.0;
  }
  const double mu = eta2 - kMtpLn2 - log_p - pp.log_phi_delta_w - w2 / 2.0;
  const double z = (log_y - mu) / pp.w;
  return log_p + kMtpLn2 - log_y - pp.log_w - (z * z + kMtpLn2Pi) / 2.0 +
         std::log(mtp_clamp_probability(mtp_normal_cdf(pp.kappa * z)));
}

}  // namespace semicontinuous_models
