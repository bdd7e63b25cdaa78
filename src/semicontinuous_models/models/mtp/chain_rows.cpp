/*
 * Computes the log-likelihood terms of all rows in blocks, and prepares stretches of random draws
 * ahead of the steps that read them. Both fill functions go through sum_of_blocks; the one for
 * coefficient proposals also builds the proposed predictor block by block. For the draws, fill
 * leaves the generator where it is, the step reads by position, and advance must follow so that
 * the next step starts after the draws used.
 */
#include "semicontinuous_models/models/mtp/chain_rows.hpp"

#include "semicontinuous_models/utils/eigen_blocks.hpp"
#include "semicontinuous_models/utils/linalg.hpp"

#include <cmath>

namespace semicontinuous_models {

namespace {

// finite speaks of the single terms, not of their sum.
struct BlockSum {
  double sum = 0.0;
  bool finite = true;
};

// The terms of rows [first, last) into terms, given both predictors without effects.
BlockSum block_terms(const MtpSamplerContext& c, const MtpChainState& s, const MtpPositivePart& pp,
                     std::span<const double> eta_binary, std::span<const double> eta_mean, std::span<double> terms,
                     std::size_t first, std::size_t last) {
  BlockSum out;
  for (std::size_t r = first; r < last; ++r) {
    const double t = mtp_effects_row_term(c, r, eta_binary[r], eta_mean[r], s.random_effects[(*c.subject_index)[r]],
                                          mtp_family_pair(c, s, r), pp);
    terms[r] = t;
    // The loop goes on after a term that is not finite, so the block's stretch of terms is always
    // written in full.
    out.finite = out.finite && std::isfinite(t);
    out.sum += t;
  }
  return out;
}

// Runs part(first, last) over the fixed row blocks and adds their sums in block order.
template <class Part>
std::optional<double> sum_of_blocks(std::size_t n, Part&& part) {
  // Each block writes only its own slot, so the blocks need no lock and the adding waits until
  // they are done.
  std::vector<BlockSum> blocks(detail::block_count(n, kMtpRowBlock));
  detail::for_each_block(n, kMtpRowBlock,
                         [&](std::size_t b, std::size_t first, std::size_t last) { blocks[b] = part(first, last); });
  double total = 0.0;
  for (const BlockSum& b : blocks) {
    if (!b.finite) return std::nullopt;
    total += b.sum;
  }
  return total;
}

}  // namespace

std::optional<double> fill_row_log_likelihoods(const MtpSamplerContext& c, const MtpChainState& s,
                                               std::span<const double> eta_binary, std::span<const double> eta_mean,
                                               std::span<double> terms) {
  const MtpPositivePart pp = mtp_positive_part(c, s);
  return sum_of_blocks(c.input->outcome.rows(), [&](std::size_t first, std::size_t last) {
    return block_terms(c, s, pp, eta_binary, eta_mean, terms, first, last);
  });
}

std::optional<double> fill_coefficient_proposal(const MtpSamplerContext& c, const MtpChainState& s,
                                                const Matrix& design, std::span<const double> coefficients, bool binary,
                                                std::span<const double> other, std::span<double> eta,
                                                std::span<double> terms) {
  const MtpPositivePart pp = mtp_positive_part(c, s);
  // A read-only view of eta's own storage: block_terms reads through it what linear_predictor_rows
  // has just written for the same rows.
  const std::span<const double> proposed(eta.data(), eta.size());
  return sum_of_blocks(c.input->outcome.rows(), [&](std::size_t first, std::size_t last) {
    // The block's predictors are made just before its terms, while its rows are in cache.
    linear_predictor_rows(design, coefficients, first, last, eta);
    return binary ? block_terms(c, s, pp, proposed, other, terms, first, last)
                  : block_terms(c, s, pp, other, proposed, terms, first, last);
  });
}

void MtpStreamWindow::fill(const platform::chacha::ChaCha& rng, std::size_t count, bool with_normals) {
  start_word_ = rng.word_position();
  log_uniform_.resize(count);
  // Without normals the vector is empty, so normal(i) must not be called on such a window.
  normal_.resize(with_normals ? count : 0);
  // A normal needs the uniform after its position too: blocks draw one more than they hold.
  constexpr std::size_t kPositions = 8192;
  detail::for_each_block(count, kPositions, [&](std::size_t, std::size_t first, std::size_t last) {
    platform::chacha::ChaCha g = rng;
    // One position is one 64-bit output, or two words: the block starting at position 8192 seeks
    // 16384 words past the start.
    g.seek_to_word(start_word_ + 2 * first);
    double u = draw_uniform(g);
    for (std::size_t i = first; i < last; ++i) {
      log_uniform_[i] = std::log(u);
      const double next = draw_uniform(g);
      if (with_normals) normal_[i] = standard_normal_from(u, next);
      // Each uniform serves two neighbouring normals, so normal(i) and normal(i + 1) are not
      // independent. A step must take its normals at least two positions apart.
      u = next;
    }
  });
}

void MtpStreamWindow::advance(platform::chacha::ChaCha& rng, std::size_t used) const noexcept {
  // Draws made beyond `used` are dropped; the generator yields them again to whatever draws next.
  rng.seek_to_word(start_word_ + 2 * used);
}

}  // namespace semicontinuous_models
