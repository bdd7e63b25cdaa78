/*
 * Turns MTP error values into messages and checks a settings object before a chain is run. The
 * validator tests chain lengths first, then priors, then proposal tuning, and returns at the first
 * rule broken, so a caller sees one error at a time. Each error carries a kind and up to two
 * numbers, which the message function formats later. The draw count relies on the chain checks
 * having passed.
 */
#include "semicontinuous_models/models/mtp/types.hpp"

#include <fmt/format.h>

namespace semicontinuous_models {

std::string MtpError::to_string() const {
  switch (kind) {
    case Kind::Input:
      return input.to_string();
    case Kind::IterationsZero:
      return "iterations must be positive";
    case Kind::BurnInTooLong:
      return fmt::format("burn-in ({}) must be smaller than iterations ({})", first, second);
    case Kind::ThinningZero:
      return "thinning interval must be positive";
    case Kind::DesignColumns:
      return fmt::format("design columns ({}) must match coefficient length ({})", first, second);
    case Kind::NoDraws:
      return "posterior draws are required";
    case Kind::NoBins:
      return "calibration bin count must be positive";
    case Kind::InvalidPriors:
      return "invalid MTP prior configuration";
    case Kind::InvalidProposalTuning:
      return "invalid MTP proposal tuning configuration";
    case Kind::FamilyIdsMissing:
      return "family random-effects layer requires family ids in longitudinal input";
    case Kind::NoPositiveOutcome:
      return "MTP fitting requires at least one positive outcome";
    case Kind::SolverFailed:
      return "MTP solver failed";
    case Kind::NotConverged:
      return "MTP fitting did not converge";
    case Kind::WorkerPanicked:
      return "subject proposal worker panicked";
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default label.
  return {};
}

std::expected<void, MtpError> validate_mtp_settings(const MtpSettings& s) {
  using K = MtpError::Kind;
  const auto& c = s.chain;
  if (c.iterations == 0) return std::unexpected(MtpError::of(K::IterationsZero));
  // Zero iterations must be ruled out first, or burn_in 0 with iterations 0 would be reported
  // here. Passing this test also keeps the unsigned subtraction in retained_draws from wrapping
  // round.
  if (c.burn_in >= c.iterations) return std::unexpected(MtpError::of(K::BurnInTooLong, c.burn_in, c.iterations));
  if (c.thinning == 0) return std::unexpected(MtpError::of(K::ThinningZero));
  const auto& p = s.priors;
  // Written as conditions that must hold, so a NaN in a field makes its comparison false and the
  // priors are rejected. The kappa bounds may have either sign but must not be equal.
  const bool priors_ok = p.alpha_prior_variance > 0 && p.beta_prior_variance > 0 && p.omega_sq_shape > 0 &&
                         p.omega_sq_scale > 0 && p.subject_cov_df > 0 && p.subject_cov_scale > 0 &&
                         p.family_variance_binary > 0 && p.kappa_upper > p.kappa_lower && p.family_variance_mean > 0;
  if (!priors_ok) return std::unexpected(MtpError::of(K::InvalidPriors));
  const auto& t = s.proposal;
  // The acceptance band must satisfy 0 <= low < high <= 1. The adaptation interval must be nonzero
  // even when adaptation is switched off.
  const bool tuning_ok = t.min_step > 0 && t.kappa_step > 0 && t.omega_sq_step > 0 && t.adapt_interval != 0 &&
                         t.target_accept_low >= 0 && t.target_accept_low < t.target_accept_high &&
                         t.shrink_factor > 0 && t.grow_factor > 0 && t.family_effect_step > 0 &&
                         t.target_accept_high <= 1;
  if (!tuning_ok) return std::unexpected(MtpError::of(K::InvalidProposalTuning));
  return {};
}

// With the defaults, (160 - 40) / 4 = 30. The division rounds down, so thinning longer than the
// kept stretch gives 0: (160 - 150) / 20.
std::uint64_t retained_draws(const MtpChainConfig& c) { return (c.iterations - c.burn_in) / c.thinning; }

}  // namespace semicontinuous_models
