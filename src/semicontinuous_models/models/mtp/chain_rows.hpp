#pragma once
// The Bayesian chain's passes over all rows, on the task pool. Rows are split into fixed
// blocks whose boundaries depend only on the row count; a block sums its rows in row order
// and the block sums are added in block order, so a sum is the same whatever the number of
// threads. Also the window of the chain's stream that a step reading draws at positions it
// learns as it goes can have made in parallel beforehand.
#include "platform/chacha/chacha.hpp"
#include "semicontinuous_models/models/mtp/likelihood.hpp"
#include "semicontinuous_models/models/mtp/row_term.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace semicontinuous_models {

// Rows per block of the all-row passes.
inline constexpr std::size_t kMtpRowBlock = 16384;

inline MtpPositivePart mtp_positive_part(const MtpSamplerContext& c, const MtpChainState& s) noexcept {
  return mtp_positive_part(c.lognormal_positive_part, s.omega_sq, s.kappa);
}

// (0, 0) without family indices.
inline std::array<double, 2> mtp_family_pair(const MtpSamplerContext& c, const MtpChainState& s,
                                             std::size_t row) noexcept {
  if (c.family_index == nullptr) return {0.0, 0.0};
  return s.family_effects[(*c.family_index)[row]];
}

inline double mtp_log_outcome(const MtpSamplerContext& c, std::size_t row) noexcept {
  return c.log_outcome ? (*c.log_outcome)[row] : std::log(c.input->outcome[row]);
}

// The term of a row whose predictors without effects are eta_binary and eta_mean, with the
// subject vector b and the family pair added.
inline double mtp_effects_row_term(const MtpSamplerContext& c, std::size_t row, double eta_binary, double eta_mean,
                                   std::span<const double> b, const std::array<double, 2>& pair,
                                   const MtpPositivePart& pp) noexcept {
  const double t = c.input->time[row];
  const double eta1 = eta_binary + subject_effect_binary_term(b, t, c.random_slopes) + pair[0];
  const double eta2 = eta_mean + subject_effect_mean_term(b, t, c.random_slopes) + pair[1];
  return mtp_row_term(c.input->outcome[row], mtp_log_outcome(c, row), eta1, eta2, pp);
}

// bᵀ P b over the entries of b; a vector longer than P is a programming error.
inline double mtp_quadratic_form(const Matrix& p, std::span<const double> v) {
  if (v.size() > p.rows()) throw std::logic_error("random-effect vector longer than the precision matrix");
  double s = 0.0;
  for (std::size_t j = 0; j < v.size(); ++j)
    for (std::size_t l = 0; l < v.size(); ++l) s += p(j, l) * v[j] * v[l];
  return s;
}

// The terms of one subject's rows with a proposed vector, each handed to store(row, term) in
// the order of the subject's row list; false at the first that is not finite.
template <class Store>
bool mtp_subject_terms(const MtpSamplerContext& c, const MtpChainState& s, std::span<const double> eta_binary,
                       std::span<const double> eta_mean, std::size_t subject, std::span<const double> proposal,
                       const MtpPositivePart& pp, Store&& store) {
  if (proposal.size() > 4) throw std::logic_error("random-effect vector longer than 4");
  for (const std::size_t r : (*c.subjects)[subject].rows) {
    const double t = mtp_effects_row_term(c, r, eta_binary[r], eta_mean[r], proposal, mtp_family_pair(c, s, r), pp);
    if (!std::isfinite(t)) return false;
    store(r, t);
  }
  return true;
}

// Every row's term into terms (n entries) with the state's effects; the sum, or nothing when
// some term is not finite.
std::optional<double> fill_row_log_likelihoods(const MtpSamplerContext& c, const MtpChainState& s,
                                               std::span<const double> eta_binary, std::span<const double> eta_mean,
                                               std::span<double> terms);

// A proposed coefficient vector of one part: design · coefficients into eta, then every
// row's term into terms with eta as the binary (binary set) or the mean predictor and
// `other` as the other one; the sum, or nothing when some term is not finite.
std::optional<double> fill_coefficient_proposal(const MtpSamplerContext& c, const MtpChainState& s,
                                                const Matrix& design, std::span<const double> coefficients, bool binary,
                                                std::span<const double> other, std::span<double> eta,
                                                std::span<double> terms);

// Draws of a stretch of the chain's stream, made on the pool. Position i counts 64-bit
// outputs from the start of the window: log_uniform(i) is ln of the uniform drawn there,
// normal(i) the normal drawn from positions i and i + 1. A step reads them in the order the
// generator would have drawn them, then moves the generator past what it used.
class MtpStreamWindow {
 public:
  // `count` positions from the generator's position; normals only when asked for.
  void fill(const platform::chacha::ChaCha& rng, std::size_t count, bool with_normals);
  double normal(std::size_t i) const noexcept { return normal_[i]; }
  double log_uniform(std::size_t i) const noexcept { return log_uniform_[i]; }
  // Moves rng to `used` positions past the start of the window.
  void advance(platform::chacha::ChaCha& rng, std::size_t used) const noexcept;

 private:
  std::uint64_t start_word_ = 0;
  std::vector<double> normal_;
  std::vector<double> log_uniform_;
};

// The Metropolis test with the window's uniforms: R ≥ 0 accepts without a draw; otherwise the
// uniform at `position` is used and the position moves on.
inline bool mtp_accept(const MtpStreamWindow& w, std::size_t& position, double r) noexcept {
  if (r >= 0.0) return true;
  return r > w.log_uniform(position++);
}

}  // namespace semicontinuous_models
