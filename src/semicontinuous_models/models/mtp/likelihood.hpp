#pragma once
// The MTP model's likelihood pieces, the chain's state and context, the per-subject
// proposal evaluation and the chain's random draws.
//
// Model, for row r of subject s and family f: eta1 = x_b·alpha + subject binary term + u1_f,
// eta2 = x_m·beta + subject mean term + u2_f; p = logistic(eta1) clamped to
// [1e-12, 1 − 1e-12]; a zero row contributes ln(1 − p); a positive row the log density of a
// log-skew-normal (or lognormal) law whose location makes p·E[y | y > 0] = exp(eta2).
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/input/longitudinal.hpp"
#include "semicontinuous_models/models/mtp/types.hpp"
#include "semicontinuous_models/utils/matrix.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace semicontinuous_models {

struct SubjectGroup {
  std::vector<std::size_t> rows;  // in row order
  std::uint64_t subject_id = 0;
};

struct MtpChainState {
  std::vector<double> alpha;
  std::vector<double> beta;
  std::vector<std::vector<double>> random_effects;    // per subject, 0 to 4 entries
  std::vector<std::array<double, 2>> family_effects;  // per family: binary, mean
  Matrix re_covariance;
  Matrix re_precision;
  double kappa = 0.0;
  double omega_sq = 1.0;
};

// Read-only view of what the likelihood needs; the referenced data outlive the chain.
struct MtpSamplerContext {
  const std::vector<std::size_t>* family_index = nullptr;  // per row, absent without families
  MtpPriorConfig priors;
  const std::vector<SubjectGroup>* subjects = nullptr;
  const std::vector<std::size_t>* subject_index = nullptr;  // per row
  std::size_t subject_count = 0;
  const LongitudinalInput* input = nullptr;
  // ln y per row (any value for rows without a cost), computed once per chain; optional.
  const std::vector<double>* log_outcome = nullptr;
  bool random_slopes = false;
  bool lognormal_positive_part = false;
  bool family_random_effects = false;
};

// Per-row log-likelihoods and the linear predictors without random effects.
struct LikelihoodCache {
  std::vector<double> row_loglik;
  std::vector<double> eta_binary;  // X_b · alpha
  std::vector<double> eta_mean;    // X_m · beta
  double sum = 0.0;
};

// The subject terms of a row: binary b0 + t·b1; mean b1 (without slopes) or b2 + t·b3.
inline double subject_effect_binary_term(std::span<const double> b, double time, bool random_slopes) noexcept {
  const double t = random_slopes ? time : 0.0;
  double v = 0.0;
  if (b.size() >= 1) v += b[0];
  if (b.size() >= 2) v += t * b[1];
  return v;
}
inline double subject_effect_mean_term(std::span<const double> b, double time, bool random_slopes) noexcept {
  const double t = random_slopes ? time : 0.0;
  double v = 0.0;
  if (b.size() >= 2) v += b[1] * (random_slopes ? 0.0 : 1.0);
  if (b.size() >= 3) v += b[2] * (random_slopes ? 1.0 : 0.0);
  if (b.size() == 4) v += t * b[3];
  return v;
}

// One term per row in row order, or nothing when any term is not finite.
std::optional<std::vector<double>> mtp_log_likelihood(const MtpSamplerContext& context, const MtpChainState& state,
                                                      std::span<const double> eta_binary,
                                                      std::span<const double> eta_mean);
// The terms of one subject's rows with a proposed effect vector, or nothing.
std::optional<std::vector<double>> mtp_subject_log_likelihood(const MtpSamplerContext& context,
                                                              const MtpChainState& state,
                                                              std::span<const double> eta_binary,
                                                              std::span<const double> eta_mean, std::size_t subject,
                                                              std::span<const double> proposal);

// The outcome of evaluating one subject's proposal; absent terms mean "no result".
struct SubjectProposalResult {
  std::vector<double> new_terms;
  double old_sum = 0.0;
  double new_sum = 0.0;
  double prior_difference = 0.0;
};
using SubjectProposalSlot = std::optional<SubjectProposalResult>;

// Indexed form: one slot per subject of [first, end).
std::vector<SubjectProposalSlot> evaluate_subject_proposals(const MtpSamplerContext& context,
                                                            const LikelihoodCache& cache, const MtpChainState& state,
                                                            const std::vector<std::vector<double>>& proposals,
                                                            std::size_t first, std::size_t end);
// Chunk form: (subject, result) pairs for the subjects of [first, end) that have a result.
std::vector<std::pair<std::size_t, SubjectProposalResult>> subject_proposal_worker(
    const std::vector<std::vector<double>>& proposals, std::size_t first, std::size_t end,
    const MtpSamplerContext& context, const LikelihoodCache& cache, const MtpChainState& state);

// Mean over the rows of (ln y − x_m·beta − mean term)², at least 1e-8.
double initial_omega_sq(const LongitudinalInput& input, std::span<const std::size_t> positive_rows,
                        std::span<const double> beta, const std::vector<std::vector<double>>& random_effects,
                        std::span<const std::size_t> subject_index, bool random_slopes);
// Adds w·v_r·v_c to entry (r, c) for r, c < count.
void accumulate_outer_product(Matrix& m, double w, std::span<const double> v, std::size_t count);
// max(√|(A⁻¹)_ii|, smallest normal) by one solve per unit vector; "MTP solver failed".
std::expected<std::vector<double>, MtpError> inverse_diagonal_scales(const Matrix& a);

// Draws from the chain's generator.
double draw_uniform(platform::chacha::ChaCha& rng) noexcept;
double draw_standard_normal(platform::chacha::ChaCha& rng) noexcept;
// The Box-Muller normal of two uniforms, the first under the root: what draw_standard_normal
// returns after drawing u1, then u2.
double standard_normal_from(double u1, double u2) noexcept;
// Twice a Gamma(shape, 1) draw (a chi-square with 2·shape degrees of freedom); NaN for shape ≤ 0.
double draw_gamma_scale_two(platform::chacha::ChaCha& rng, double shape) noexcept;

}  // namespace semicontinuous_models
