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

}  // namespace semicontinuous_models::testing
