/*
 * Holds the plain configuration values for an MTP chain and the error type that reports what was
 * wrong with them or with the fit. The three configuration groups are combined into one settings
 * object, which is meant to go through validation before the draw count is taken. Constructing the
 * structs checks nothing, but the defaults satisfy every rule of the validator.
 */
#pragma once
// Settings and errors of the Bayesian marginalized two-part (MTP) model.
#include "semicontinuous_models/input/longitudinal.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace semicontinuous_models {

// Defaults are the values the analysis engine passes.
struct MtpPriorConfig {
  double alpha_prior_variance = 1000.0;
  double beta_prior_variance = 1000.0;
  // Validation requires the lower bound to be strictly below the upper one.
  double kappa_lower = -10.0;
  double kappa_upper = 10.0;
  double omega_sq_shape = 0.001;
  double omega_sq_scale = 0.001;
  double subject_cov_df = 4.0;
  double subject_cov_scale = 1.0;
  double family_variance_binary = 1.0;
  double family_variance_mean = 1.0;
};

struct MtpProposalTuning {
  double min_step = 0.001;
  double kappa_step = 0.05;
  double omega_sq_step = 0.03;
  std::uint64_t adapt_interval = 50;
  // The band must lie within 0 to 1 with low strictly below high; the upper end may be exactly 1.
  double target_accept_low = 0.2;
  double target_accept_high = 0.35;
  double shrink_factor = 0.9;
  double grow_factor = 1.1;
  double family_effect_step = 0.05;
};

struct MtpChainConfig {
  // Must exceed burn_in; at the defaults 120 iterations remain after burn-in and every fourth one
  // counts, giving 30 draws.
  std::uint64_t iterations = 160;
  std::uint64_t burn_in = 40;
  std::uint64_t thinning = 4;
  std::uint64_t seed = 20260222;
  bool time_slopes = false;
  bool adapt_during_burn_in = true;
};

struct MtpSettings {
  MtpPriorConfig priors;
  MtpProposalTuning proposal;
  MtpChainConfig chain;
  bool lognormal_positive_part = false;
  bool family_effects = true;
};

struct MtpError {
  enum class Kind {
    Input,
    IterationsZero,
    BurnInTooLong,  // burn_in, iterations
    ThinningZero,
    DesignColumns,  // design columns, coefficient length
    NoDraws,
    NoBins,
    InvalidPriors,
    InvalidProposalTuning,
    FamilyIdsMissing,
    NoPositiveOutcome,
    SolverFailed,
    NotConverged,
    WorkerPanicked,  // a subject proposal worker ended abnormally
  };
  Kind kind;
  // The two numbers have a meaning only for the kinds annotated with a pair above, in that order;
  // for the others they stay 0 and the message ignores them.
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  LongitudinalInputError input{LongitudinalInputError::Kind::BinaryDesignNoColumns};  // with Input
  std::string to_string() const;

  // Swapping a and b would swap the numbers in the message: of(Kind::BurnInTooLong, 50, 40) reads
  // "burn-in (50) must be smaller than iterations (40)".
  static MtpError of(Kind k, std::uint64_t a = 0, std::uint64_t b = 0) { return MtpError{k, a, b, {}}; }
  // Keeps the input error whole, so that to_string can return its own text unchanged.
  static MtpError from_input(const LongitudinalInputError& e) { return MtpError{Kind::Input, 0, 0, e}; }
};

inline std::string display_mtp_error(const MtpError& e) { return e.to_string(); }

std::expected<void, MtpError> validate_mtp_settings(const MtpSettings& settings);

// (iterations − burn_in) / thinning; call after validation.
std::uint64_t retained_draws(const MtpChainConfig& chain);

}  // namespace semicontinuous_models
