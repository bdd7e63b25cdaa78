#pragma once
// The subject and family steps of the Bayesian chain (C and D of the sampling loop), with
// the buffers they reuse every iteration. Their row work runs on the task pool in fixed
// blocks of subjects or families; every random draw is the one the generator gives at the
// position the sequential loop would draw it, and every acceptance decision is made on the
// calling thread, in subject or family order.
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/models/mtp/chain_rows.hpp"
#include "semicontinuous_models/models/mtp/likelihood.hpp"
#include "semicontinuous_models/models/mtp/types.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace semicontinuous_models {

// The normal log density with mean 0 and variance v, whose logarithm is taken once:
// −(x²/v + ln v + ln 2π) / 2, minus infinity for every x when v ≤ 0.
class MtpNormalLogPrior {
 public:
  explicit MtpNormalLogPrior(double variance) noexcept;
  double operator()(double x) const noexcept;

 private:
  double variance_;
  double log_variance_ = 0.0;
  bool valid_;
};

class MtpSubjectStep {
 public:
  // scale_count: the number of random-effect proposal scales.
  MtpSubjectStep(const MtpSamplerContext& context, const MtpChainState& state, std::size_t scale_count);

  // Proposes a new vector for every subject, evaluates the proposals, accepts them in subject
  // order and brings the state and the cache up to date. Returns the number accepted, or
  // "subject proposal worker panicked" when the evaluation ends abnormally; a failed allocation
  // in a worker is thrown on again as std::bad_alloc.
  std::expected<std::uint64_t, MtpError> run(platform::chacha::ChaCha& rng, MtpChainState& state,
                                             LikelihoodCache& cache, std::span<const double> scales, double floor);

 private:
  const MtpSamplerContext& context_;
  std::vector<std::uint64_t> normals_before_;  // per subject and one past the last
  std::vector<std::vector<double>> proposals_;
  std::vector<double> terms_;   // per row
  std::vector<double> ratio_;   // per subject: the log ratio of its move
  std::vector<double> change_;  // per subject: the change of the log-likelihood sum
  std::vector<char> finite_, accepted_;
  MtpStreamWindow window_;
};

class MtpFamilyStep {
 public:
  MtpFamilyStep(const MtpSamplerContext& context, std::size_t families);

  // One move per family, in family order; returns the number accepted and updates the state,
  // the cache and the family prior term.
  std::uint64_t run(platform::chacha::ChaCha& rng, MtpChainState& state, LikelihoodCache& cache, double& prior_family,
                    double scale_binary, double scale_mean, double floor);

 private:
  const MtpSamplerContext& context_;
  std::vector<std::size_t> first_member_;  // per family and one past the last
  std::vector<std::size_t> members_;       // the rows of every family, in row order
  // Per member: the outcome and its logarithm; the predictors without the family pair, the
  // cached and the proposed terms.
  std::vector<double> outcome_, log_outcome_;
  std::vector<double> base_binary_, base_mean_, old_terms_, new_terms_;
  std::vector<double> old_sum_, old_prior_;  // per family
  std::vector<char> accepted_;
  MtpStreamWindow window_;
};

}  // namespace semicontinuous_models
