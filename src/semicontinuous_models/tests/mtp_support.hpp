#pragma once
// Simulated longitudinal cost data with known parameters, for the Bayesian two-part tests.
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/input/longitudinal.hpp"
#include "test_support.hpp"

#include <cmath>

namespace semicontinuous_models::testing {

struct MtpTruth {
  std::vector<double> alpha{0.3, 0.8};
  std::vector<double> beta{1.5, 0.4};
  double omega_sq = 0.5;
  double subject_sd_binary = 0.3;
  double subject_sd_mean = 0.2;
  double family_sd = 0.15;
};

// Subjects of `rows_per_subject` rows each, two subjects per family; positive costs lognormal
// with the marginal mean exp(x_m·beta + effects).
inline LongitudinalInput simulate_mtp(std::size_t subjects, std::size_t rows_per_subject, std::uint64_t seed,
                                      const MtpTruth& truth = {}) {
  auto rng = platform::chacha::chacha12_from_seed(seed);
  auto normal = [&] { return standard_normal(rng); };
  const std::size_t n = subjects * rows_per_subject;
  LongitudinalInput in;
  in.binary_design = Matrix(n, 2);
  in.mean_design = Matrix(n, 2);
  in.outcome = Matrix(n, 1);
  in.family_ids = std::vector<std::uint64_t>(n);
  std::vector<double> fam_b((subjects + 1) / 2), fam_m((subjects + 1) / 2);
  for (std::size_t f = 0; f < fam_b.size(); ++f) {
    fam_b[f] = truth.family_sd * normal();
    fam_m[f] = truth.family_sd * normal();
  }
  const double w = std::sqrt(truth.omega_sq);
  std::size_t r = 0;
  for (std::size_t s = 0; s < subjects; ++s) {
    const double b0 = truth.subject_sd_binary * normal();
    const double b1 = truth.subject_sd_mean * normal();
    for (std::size_t t = 0; t < rows_per_subject; ++t, ++r) {
      const double x = normal();
      in.binary_design(r, 0) = 1.0;
      in.binary_design(r, 1) = x;
      in.mean_design(r, 0) = 1.0;
      in.mean_design(r, 1) = x;
      in.subject_ids.push_back(1000 + s * 3);
      in.time.push_back(static_cast<double>(t));
      (*in.family_ids)[r] = 50 + s / 2;
      const double eta1 = truth.alpha[0] + truth.alpha[1] * x + b0 + fam_b[s / 2];
      const double eta2 = truth.beta[0] + truth.beta[1] * x + b1 + fam_m[s / 2];
      const double p = 1.0 / (1.0 + std::exp(-eta1));
      if (rng.next_f64() < p) {
        const double mu = eta2 - std::log(p) - truth.omega_sq / 2.0;
        in.outcome[r] = std::exp(mu + w * normal());
      }
    }
  }
  return in;
}

// Truth of a design with an intercept, four covariates (two standard normal, two 0/1) and a
// calendar year column left unscaled (2010 to 2020), whose coefficients make the intercepts large:
// the design the Bayesian chain meets in the analysis, where a birth year sits beside the intercept.
struct MtpYearTruth {
  // intercept, x1 (normal), x2 (0/1), x3 (normal), x4 (0/1), year
  std::vector<double> alpha{-120.1, 0.5, -0.4, 0.3, 0.6, 0.06};
  std::vector<double> beta{-74.6, 0.3, 0.5, -0.2, 0.4, 0.04};
  double omega_sq = 0.6;
  double kappa = 2.0;  // the log-skew-normal shape of the positive costs
  double subject_sd_binary = 0.3;
  double subject_sd_mean = 0.2;
  double family_sd = 0.15;
};

// Subjects of `rows_per_subject` (at most 11) consecutive years within 2010..2020, two subjects per
// family; positive costs log-skew-normal with shape kappa and the marginal mean
// exp(x·beta + effects).
inline LongitudinalInput simulate_mtp_with_year(std::size_t subjects, std::size_t rows_per_subject, std::uint64_t seed,
                                                const MtpYearTruth& truth = {}) {
  auto rng = platform::chacha::chacha12_from_seed(seed);
  auto normal = [&] { return standard_normal(rng); };
  const std::size_t n = subjects * rows_per_subject;
  const std::size_t p = truth.alpha.size();
  LongitudinalInput in;
  in.binary_design = Matrix(n, p);
  in.outcome = Matrix(n, 1);
  in.family_ids = std::vector<std::uint64_t>(n);
  std::vector<double> fam_b((subjects + 1) / 2), fam_m((subjects + 1) / 2);
  for (std::size_t f = 0; f < fam_b.size(); ++f) {
    fam_b[f] = truth.family_sd * normal();
    fam_m[f] = truth.family_sd * normal();
  }
  const double w = std::sqrt(truth.omega_sq);
  const double delta = truth.kappa / std::sqrt(1.0 + truth.kappa * truth.kappa);
  // ln 2 + ln Φ(δω): the shift that keeps the conditional mean at ν/π.
  const double shift = std::log(2.0) + std::log(0.5 * std::erfc(-delta * w / std::sqrt(2.0)));
  std::size_t r = 0;
  for (std::size_t s = 0; s < subjects; ++s) {
    const double b0 = truth.subject_sd_binary * normal();
    const double b1 = truth.subject_sd_mean * normal();
    const double first_year =
        2010.0 + std::floor(rng.next_f64() * static_cast<double>(11 - std::min<std::size_t>(rows_per_subject, 11) + 1));
    for (std::size_t t = 0; t < rows_per_subject; ++t, ++r) {
      const double x[] = {1.0,
                          normal(),
                          rng.next_f64() < 0.3 ? 1.0 : 0.0,
                          normal(),
                          rng.next_f64() < 0.5 ? 1.0 : 0.0,
                          first_year + static_cast<double>(t)};
      double eta1 = b0 + fam_b[s / 2], eta2 = b1 + fam_m[s / 2];
      for (std::size_t j = 0; j < p; ++j) {
        in.binary_design(r, j) = x[j];
        eta1 += truth.alpha[j] * x[j];
        eta2 += truth.beta[j] * x[j];
      }
      in.subject_ids.push_back(7 + s);
      in.time.push_back(static_cast<double>(t));
      (*in.family_ids)[r] = 900 + s / 2;
      const double pr = 1.0 / (1.0 + std::exp(-eta1));
      if (rng.next_f64() < pr) {
        // A standard skew-normal draw: δ|U0| + √(1 − δ²)·U1.
        const double z = delta * std::abs(normal()) + std::sqrt(1.0 - delta * delta) * normal();
        in.outcome[r] = std::exp(eta2 - std::log(pr) - truth.omega_sq / 2.0 - shift + w * z);
      }
    }
  }
  in.mean_design = in.binary_design;
  return in;
}

}  // namespace semicontinuous_models::testing
