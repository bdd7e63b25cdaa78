#pragma once
// Convergence diagnostics of one Bayesian two-part chain, from its retained draws alone: the split
// R-hat of each stored parameter over the two halves of the draws, and its bulk effective sample
// size (Vehtari, Gelman, Simpson, Carpenter and Bürkner 2021: rank-normalised draws of the two
// halves, autocorrelations summed by Geyer's initial monotone sequence).
//
// A chain counts as converged when every R-hat is at most kMaxSplitRhat and every bulk effective
// sample size is at least half the number of draws. A parameter whose draws do not vary (a chain
// that never left its start) has neither figure (NaN) and so never counts as converged.
#include "semicontinuous_models/models/mtp/posterior.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace semicontinuous_models {

inline constexpr double kMaxSplitRhat = 1.05;

// The draws are split into a first and a last half (the middle draw of an odd count is left out).
// Split R-hat: sqrt(((n − 1)/n · W + B/n) / W) over the two halves of n draws each, W the mean of
// their variances and B/n the variance of their means; NaN with fewer than 4 draws, a non-finite
// draw, or draws that do not vary. Both figures are those of the R package posterior (rhat_basic,
// ess_bulk).
double split_rhat(std::span<const double> draws);
// The bulk effective sample size; NaN with fewer than 6 draws, a non-finite draw, or no variation.
double bulk_effective_sample_size(std::span<const double> draws);

// Φ⁻¹(p) (Wichura's algorithm AS 241, about 16 digits); ±∞ at 1 and 0, NaN outside [0, 1].
double normal_quantile(double p) noexcept;

struct ParameterConvergence {
  double rhat = 0.0;
  double ess_bulk = 0.0;
};

// One entry per stored parameter, in the order of MtpPosteriorSummary.
struct MtpConvergence {
  std::vector<ParameterConvergence> alpha;
  std::vector<ParameterConvergence> beta;
  std::optional<ParameterConvergence> kappa;  // when kappa is sampled
  ParameterConvergence omega_sq;
  std::uint64_t draw_count = 0;
  bool converged = false;
};

// kappa_sampled: false when the positive part is lognormal (kappa then stays at its start).
MtpConvergence summarize_mtp_convergence(std::span<const MtpDraw> draws, bool kappa_sampled);

}  // namespace semicontinuous_models
