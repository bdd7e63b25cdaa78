/*
 * Evaluates the model's log-likelihood, scores proposed subject effects against the current ones
 * and supplies the chain's random draws. A proposal's new row terms are computed from the cached
 * linear predictors and set against the cached old terms, so the cache must match the state. A
 * subject whose terms cannot be computed yields no result instead of a number. The draws consume
 * the generator in a fixed order, and changing that order changes the whole chain that follows.
 */
#include "semicontinuous_models/models/mtp/likelihood.hpp"

#include "semicontinuous_models/models/mtp/chain_rows.hpp"

#include "semicontinuous_models/models/mtp/covariance.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/special.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace semicontinuous_models {

namespace {

constexpr double kMinNormal = 2.2250738585072014e-308;

std::optional<SubjectProposalResult> evaluate_one(const MtpSamplerContext& c, const LikelihoodCache& cache,
                                                  const MtpChainState& s, const std::vector<double>& proposal,
                                                  std::size_t subject) {
  const auto& rows = (*c.subjects)[subject].rows;
  SubjectProposalResult r;
  for (auto row : rows) r.old_sum += cache.row_loglik[row];
  const double old_prior = -mtp_quadratic_form(s.re_precision, s.random_effects[subject]) / 2.0;
  auto terms = mtp_subject_log_likelihood(c, s, cache.eta_binary, cache.eta_mean, subject, proposal);
  if (!terms) return std::nullopt;
  for (double t : *terms) r.new_sum += t;
  // The normalising constant of the normal prior is left out because both vectors share one
  // precision matrix and it cancels. Quadratic forms of 4 now and 1 for the proposal give −0.5 + 2
  // = 1.5 in favour of the move.
  r.prior_difference = -mtp_quadratic_form(s.re_precision, proposal) / 2.0 - old_prior;
  r.new_terms = std::move(*terms);
  return r;
}

}  // namespace

std::optional<std::vector<double>> mtp_log_likelihood(const MtpSamplerContext& c, const MtpChainState& s,
                                                      std::span<const double> eta_binary,
                                                      std::span<const double> eta_mean) {
  std::vector<double> terms(c.input->outcome.rows());
  if (!fill_row_log_likelihoods(c, s, eta_binary, eta_mean, terms)) return std::nullopt;
  return terms;
}

std::optional<std::vector<double>> mtp_subject_log_likelihood(const MtpSamplerContext& c, const MtpChainState& s,
                                                              std::span<const double> eta_binary,
                                                              std::span<const double> eta_mean, std::size_t subject,
                                                              std::span<const double> proposal) {
  std::vector<double> terms;
  terms.reserve((*c.subjects)[subject].rows.size());
  // Terms may already have been appended when this fails; they are dropped with the local vector,
  // so callers never see a partial list.
  if (!mtp_subject_terms(c, s, eta_binary, eta_mean, subject, proposal, mtp_positive_part(c, s),
                         [&](std::size_t, double t) { terms.push_back(t); }))
    return std::nullopt;
  return terms;
}

std::vector<SubjectProposalSlot> evaluate_subject_proposals(const MtpSamplerContext& c, const LikelihoodCache& cache,
                                                            const MtpChainState& s,
                                                            const std::vector<std::vector<double>>& proposals,
                                                            std::size_t first, std::size_t end) {
  std::vector<SubjectProposalSlot> out;
  // The test keeps the unsigned difference from wrapping to a huge size when end lies before
  // first. Slot i belongs to subject first + i, so empty results keep their place.
  out.reserve(end > first ? end - first : 0);
  for (std::size_t subject = first; subject < end; ++subject)
    out.push_back(evaluate_one(c, cache, s, proposals[subject], subject));
  return out;
}

std::vector<std::pair<std::size_t, SubjectProposalResult>> subject_proposal_worker(
    const std::vector<std::vector<double>>& proposals, std::size_t first, std::size_t end, const MtpSamplerContext& c,
    const LikelihoodCache& cache, const MtpChainState& s) {
  std::vector<std::pair<std::size_t, SubjectProposalResult>> out;
  for (std::size_t subject = first; subject < end; ++subject) {
    auto r = evaluate_one(c, cache, s, proposals[subject], subject);
    // Subjects without a result are left out, so position no longer identifies the subject and its
    // number travels with the result.
    if (r) out.emplace_back(subject, std::move(*r));
  }
  return out;
}

double initial_omega_sq(const LongitudinalInput& in, std::span<const std::size_t> rows, std::span<const double> beta,
                        const std::vector<std::vector<double>>& random_effects,
                        std::span<const std::size_t> subject_index, bool random_slopes) {
  double ss = 0.0;
  for (auto r : rows) {
    double eta = 0.0;
    for (std::size_t k = 0; k < beta.size(); ++k) eta += in.mean_design(r, k) * beta[k];
    // Takes the logarithm of the outcome, so rows must list only rows with a positive one.
    // Residuals 1, −1 and 2 give 6 / 3 = 2.
    const double e = std::log(in.outcome[r]) - eta -
                     subject_effect_mean_term(random_effects[subject_index[r]], in.time[r], random_slopes);
    ss += e * e;
  }
  return std::fmax(ss / saturating_count(rows.size()), 1e-8);
}

void accumulate_outer_product(Matrix& m, double w, std::span<const double> v, std::size_t count) {
  for (std::size_t r = 0; r < count; ++r)
    for (std::size_t c = 0; c < count; ++c) m(r, c) += w * v[r] * v[c];
}

std::expected<std::vector<double>, MtpError> inverse_diagonal_scales(const Matrix& a) {
  auto inverse = invert_by_column_solves(a);
  if (!inverse) return std::unexpected(inverse.error());
  std::vector<double> out(a.rows());
  // The absolute value keeps a negative diagonal entry from turning into NaN, and the floor keeps
  // each scale above zero. A diagonal matrix with entries 4 and 25 gives 0.5 and 0.2.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::fmax(std::sqrt(std::abs((*inverse)(i, i))), kMinNormal);
  return out;
}

double draw_uniform(platform::chacha::ChaCha& rng) noexcept { return rng.next_f64(); }

double standard_normal_from(double u1, double u2) noexcept {
  // Flooring the logarithm's argument keeps the result finite at u1 = 1 and bounds its size at
  // about 37.6. Only the cosine half of the pair is used, so each normal costs exactly two
  // uniforms and nothing is carried over to the next call.
  return std::cos(2.0 * 3.141592653589793 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, kMinNormal)));
}

double draw_standard_normal(platform::chacha::ChaCha& rng) noexcept {
  // Two separate statements fix which uniform comes first; as arguments of one call their order
  // would be unspecified.
  const double u1 = draw_uniform(rng);
  const double u2 = draw_uniform(rng);
  return standard_normal_from(u1, u2);
}

// Marsaglia and Tsang's rejection method, so the number of uniforms consumed varies from call to
// call. The negated test also catches a NaN shape.
double draw_gamma_scale_two(platform::chacha::ChaCha& rng, double shape) noexcept {
  if (!(shape > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (shape < 1.0) {
    // A shape below 1 is drawn at shape + 1 and scaled by a uniform to the power 1 / shape. The
    // recursion goes one level deep, and this uniform is taken before the inner draw.
    const double u = draw_uniform(rng);
    const double g = draw_gamma_scale_two(rng, shape + 1.0);
    return g * std::pow(std::fmax(1.0 - u, kMinNormal), 1.0 / shape);
  }
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = draw_standard_normal(rng);
    double v = 1.0 + c * z;
    // A candidate at or below zero is dropped before its uniform is drawn. For shape 1, d is 2/3
    // and c about 0.408, so this happens for z at or below about −2.45.
    if (v <= 0.0) continue;
    const double u = draw_uniform(rng);
    v = v * v * v;
    // A cheap bound that accepts most candidates without a logarithm; the exact test below decides
    // the rest.
    if (u < 1.0 - 0.0331 * z * z * z * z) return 2.0 * d * v;
    if (std::log(u) < z * z / 2.0 + d * (1.0 - v + std::log(v))) return 2.0 * d * v;
  }
}

}  // namespace semicontinuous_models
