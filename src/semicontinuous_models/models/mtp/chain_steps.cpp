/*
 * Makes one Metropolis move for each subject's effect vector and each family's effect pair,
 * keeping the cached row terms and their sum in line with the state. The subject step proposes and
 * evaluates on the pool, then accepts in subject order; the family step gathers its inputs on the
 * pool, then moves the families one after another. Only accepted moves are written back, again on
 * the pool, which needs each row to belong to one subject and one family. Both steps leave the
 * generator just past the draws they used.
 */
#include "semicontinuous_models/models/mtp/chain_steps.hpp"

#include "platform/test_hooks/test_hooks.hpp"
#include "semicontinuous_models/utils/eigen_blocks.hpp"
#include "semicontinuous_models/utils/worker_end.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace semicontinuous_models {

namespace {

// Subjects and families per block of the pooled work.
constexpr std::size_t kSubjectBlock = 2048;
constexpr std::size_t kFamilyBlock = 2048;

}  // namespace

// A variance that is zero, negative or NaN marks the prior invalid, and its logarithm is not
// taken.
MtpNormalLogPrior::MtpNormalLogPrior(double variance) noexcept : variance_(variance), valid_(variance > 0.0) {
  if (valid_) log_variance_ = std::log(variance);
}

double MtpNormalLogPrior::operator()(double x) const noexcept {
  // Under an invalid prior the old and new densities are both minus infinity and their difference
  // is NaN. mtp_accept answers false to NaN, so no such move is accepted.
  if (!valid_) return -std::numeric_limits<double>::infinity();
  return -(x * x / variance_ + log_variance_ + kMtpLn2Pi) / 2.0;
}

// --- Subjects -----------------------------------------------------------------------------

MtpSubjectStep::MtpSubjectStep(const MtpSamplerContext& context, const MtpChainState& state, std::size_t scale_count)
    : context_(context),
      terms_(context.input->outcome.rows()),
      ratio_(state.random_effects.size()),
      change_(state.random_effects.size()),
      finite_(state.random_effects.size()),
      accepted_(state.random_effects.size()) {
  const std::size_t subjects = state.random_effects.size();
  normals_before_.assign(subjects + 1, 0);
  proposals_.reserve(subjects);
  for (std::size_t s = 0; s < subjects; ++s) {
    const auto& b = state.random_effects[s];
    // A running count of normals: two subjects with two scaled effects each give {0, 2, 4}, so
    // subject 1 starts 8 words in. run must be given scale_count scales, or the blocks would seek
    // to the wrong places.
    normals_before_[s + 1] = normals_before_[s] + std::min(b.size(), scale_count);
    // Proposals are sized once, so the effect vectors must keep these lengths for the copies in
    // run to fit.
    proposals_.emplace_back(b.size(), 0.0);
  }
}

// Returns the number of accepted subjects. When it returns an error, the state, the cache and rng
// are as they were before the call, since all three change only after the workers have been
// checked.
std::expected<std::uint64_t, MtpError> MtpSubjectStep::run(platform::chacha::ChaCha& rng, MtpChainState& state,
                                                           LikelihoodCache& cache, std::span<const double> scales,
                                                           double floor) {
  const std::size_t subjects = proposals_.size();
  const MtpPositivePart pp = mtp_positive_part(context_, state);
  const Matrix& precision = state.re_precision;
  // A normal is two 64-bit outputs, four words: subject s draws from where the subjects
  // before it stop, so every block can draw its own subjects' proposals.
  const std::uint64_t start = rng.word_position();
  std::vector<detail::WorkerEnd> ends(detail::block_count(subjects, kSubjectBlock), detail::WorkerEnd::finished);
  auto propose_and_evaluate = [&](std::size_t block, std::size_t first, std::size_t last) {
    ends[block] = detail::run_worker([&] {
      platform::test_hooks::bad_alloc_at("mtp_subject_proposals");
      // A private copy, because the blocks run at the same time and rng must stay at `start` for
      // all of them.
      platform::chacha::ChaCha g = rng;
      g.seek_to_word(start + 4 * normals_before_[first]);
      for (std::size_t s = first; s < last; ++s) {
        const auto& b = state.random_effects[s];
        auto& p = proposals_[s];
        // Entries beyond the given scales are not perturbed and keep their current values through
        // this copy.
        std::copy(b.begin(), b.end(), p.begin());
        const std::size_t dims = std::min(b.size(), scales.size());
        for (std::size_t d = 0; d < dims; ++d) p[d] = b[d] + std::fmax(scales[d], floor) * draw_standard_normal(g);
        double old_sum = 0.0, new_sum = 0.0, change = 0.0;
        for (const std::size_t r : (*context_.subjects)[s].rows) old_sum += cache.row_loglik[r];
        const double old_prior = -mtp_quadratic_form(precision, b) / 2.0;
        // New terms go to terms_ because the move is not yet decided and the cache must keep the
        // old ones. If a term is not finite, new_sum is only partial and the ratio means nothing;
        // finite_ keeps it from being used.
        finite_[s] = mtp_subject_terms(context_, state, cache.eta_binary, cache.eta_mean, s, p, pp,
                                       [&](std::size_t r, double t) {
                                         terms_[r] = t;
                                         new_sum += t;
                                         change += t - cache.row_loglik[r];
                                       });
        // The precision is the same on both sides, so the normalising constant cancels and the
        // quadratic forms suffice. With precision 1, a move from 1 to 0 gives 0 + 0.5 = 0.5.
        const double prior_difference = -mtp_quadratic_form(precision, p) / 2.0 - old_prior;
        ratio_[s] = new_sum - old_sum + prior_difference;
        change_[s] = change;
      }
    });
  };
  try {
    detail::for_each_block(subjects, kSubjectBlock, propose_and_evaluate);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return std::unexpected(MtpError::of(MtpError::Kind::WorkerPanicked));
  }
  // A block that broke off may leave finite_, ratio_ and change_ from an earlier run, so this
  // check must come before the acceptance loop.
  if (detail::any_worker_panicked(ends)) return std::unexpected(MtpError::of(MtpError::Kind::WorkerPanicked));

  // Acceptance in subject order: at most one uniform a subject, after all the proposals.
  rng.seek_to_word(start + 4 * normals_before_[subjects]);
  window_.fill(rng, subjects, false);
  std::size_t used = 0;
  std::uint64_t accepted = 0;
  for (std::size_t s = 0; s < subjects; ++s) {
    // A proposal that is not finite is rejected before mtp_accept and uses no uniform. With finite
    // proposals and ratios {0.3, -1.2, -0.4}, subject 0 is accepted without a draw, subjects 1 and
    // 2 read positions 0 and 1, and used ends at 2.
    accepted_[s] = finite_[s] && mtp_accept(window_, used, ratio_[s]);
    if (!accepted_[s]) continue;
    cache.sum += change_[s];
    ++accepted;
  }
  window_.advance(rng, used);
  detail::for_each_block(subjects, kSubjectBlock, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      if (!accepted_[s]) continue;
      std::copy(proposals_[s].begin(), proposals_[s].end(), state.random_effects[s].begin());
      for (const std::size_t r : (*context_.subjects)[s].rows) cache.row_loglik[r] = terms_[r];
    }
  });
  return accepted;
}

// --- Families -----------------------------------------------------------------------------

MtpFamilyStep::MtpFamilyStep(const MtpSamplerContext& context, std::size_t families)
    : context_(context), first_member_(families + 1, 0), old_sum_(families), old_prior_(families), accepted_(families) {
  // family_index is dereferenced unchecked, so this step may only be built for a context that has
  // one, with every index below `families`.
  const std::vector<std::size_t>& index = *context.family_index;
  const std::size_t n = index.size();
  // The rows grouped by family, each family's in row order (a counting sort).
  for (const std::size_t f : index) ++first_member_[f + 1];
  // For index {1, 0, 1} and two families the counts {0, 1, 2} become the starts {0, 1, 3}, and
  // members_ ends as {1, 0, 2}: family 0 owns row 1, family 1 rows 0 and 2.
  for (std::size_t f = 0; f < families; ++f) first_member_[f + 1] += first_member_[f];
  members_.resize(n);
  std::vector<std::size_t> next(first_member_.begin(), first_member_.end() - 1);
  for (std::size_t r = 0; r < n; ++r) members_[next[index[r]]++] = r;
  outcome_.resize(n);
  log_outcome_.resize(n);
  // Outcomes do not change during the chain, so one copy in member order serves every run.
  for (std::size_t i = 0; i < n; ++i) {
    outcome_[i] = context.input->outcome[members_[i]];
    log_outcome_[i] = mtp_log_outcome(context, members_[i]);
  }
  base_binary_.resize(n);
  base_mean_.resize(n);
  old_terms_.resize(n);
  new_terms_.resize(n);
}

std::uint64_t MtpFamilyStep::run(platform::chacha::ChaCha& rng, MtpChainState& state, LikelihoodCache& cache,
                                 double& prior_family, double scale_binary, double scale_mean, double floor) {
  const std::size_t families = old_sum_.size();
  const MtpSamplerContext& c = context_;
  const MtpPositivePart pp = mtp_positive_part(c, state);
  const MtpNormalLogPrior prior_binary(c.priors.family_variance_binary), prior_mean(c.priors.family_variance_mean);

  // What the moves read and do not change, gathered in member order on the pool: the
  // predictors with the subject terms, the cached terms and their sums, the current priors.
  detail::for_each_block(families, kFamilyBlock, [&](std::size_t, std::size_t first, std::size_t last) {
    // Gathering for all families before any moves is valid because a row has one family: moving
    // one pair leaves the terms of the others unchanged. The bases leave out the family effect,
    // which is added with each proposed pair.
    for (std::size_t f = first; f < last; ++f) {
      double old_sum = 0.0;
      for (std::size_t i = first_member_[f]; i < first_member_[f + 1]; ++i) {
        const std::size_t r = members_[i];
        const auto& b = state.random_effects[(*c.subject_index)[r]];
        const double t = c.input->time[r];
        base_binary_[i] = cache.eta_binary[r] + subject_effect_binary_term(b, t, c.random_slopes);
        base_mean_[i] = cache.eta_mean[r] + subject_effect_mean_term(b, t, c.random_slopes);
        old_terms_[i] = cache.row_loglik[r];
        old_sum += old_terms_[i];
      }
      old_sum_[f] = old_sum;
      const auto& pair = state.family_effects[f];
      old_prior_[f] = prior_binary(pair[0]) + prior_mean(pair[1]);
    }
  });
  // A family draws two normals and, unless its move is accepted without one or fails, a
  // uniform: at most five outputs.
  window_.fill(rng, 5 * families, true);

  std::size_t position = 0;
  std::uint64_t accepted = 0;
  const double step_binary = std::fmax(scale_binary, floor), step_mean = std::fmax(scale_mean, floor);
  for (std::size_t f = 0; f < families; ++f) {
    accepted_[f] = 0;
    std::array<double, 2> pair = state.family_effects[f];
    pair[0] += step_binary * window_.normal(position);
    // The first normal takes positions 0 and 1 of the family's draws, the second 2 and 3, and
    // position 4 is left for the uniform. The next family therefore starts 5 further on if that
    // uniform was read and 4 if not.
    pair[1] += step_mean * window_.normal(position + 2);
    position += 4;
    const std::size_t first = first_member_[f], end = first_member_[f + 1];
    double new_sum = 0.0;
    bool finite = true;
    for (std::size_t i = first; i < end; ++i) {
      const double t =
          mtp_row_term(outcome_[i], log_outcome_[i], base_binary_[i] + pair[0], base_mean_[i] + pair[1], pp);
      if (!std::isfinite(t)) {
        finite = false;
        break;
      }
      new_terms_[i] = t;
      new_sum += t;
    }
    // accepted_ is still 0, so the partly filled new_terms_ are not copied to the cache, and no
    // uniform is used.
    if (!finite) continue;
    const double new_prior = prior_binary(pair[0]) + prior_mean(pair[1]);
    // For a family without rows both term sums are 0 and the priors alone decide.
    if (!mtp_accept(window_, position, (new_sum - old_sum_[f]) + (new_prior - old_prior_[f]))) continue;
    state.family_effects[f] = pair;
    double change = 0.0;
    for (std::size_t i = first; i < end; ++i) change += new_terms_[i] - old_terms_[i];
    cache.sum += change;
    // A running total kept by the caller, which must hold the prior of the current pairs on entry;
    // only accepted moves shift it.
    prior_family += new_prior - old_prior_[f];
    accepted_[f] = 1;
    ++accepted;
  }
  window_.advance(rng, position);
  // Until this pass, row_loglik still holds the old terms of accepted families although cache.sum
  // already counts the new ones.
  detail::for_each_block(families, kFamilyBlock, [&](std::size_t, std::size_t first, std::size_t last) {
    for (std::size_t f = first; f < last; ++f)
      if (accepted_[f])
        for (std::size_t i = first_member_[f]; i < first_member_[f + 1]; ++i)
          cache.row_loglik[members_[i]] = new_terms_[i];
  });
  return accepted;
}

}  // namespace semicontinuous_models
