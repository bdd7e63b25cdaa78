/*
 * Fits the MTP model by Markov chain Monte Carlo, from input rows to retained draws. fit_model
 * validates, groups rows by subject and obtains starting values from alternating regressions and
 * subject modes; run_mtp_chain then turns the curvature at that start into proposal scales and
 * enters the sampling loop. The loop updates its blocks in a fixed order, and the likelihood cache
 * has to match the state after each accepted move, because the next acceptance ratio is taken
 * against it. Failures travel back as MtpError values.
 */
#include "semicontinuous_models/models/mtp/sampler.hpp"

#include "platform/test_hooks/test_hooks.hpp"
#include "semicontinuous_models/models/glm_core.hpp"
#include "semicontinuous_models/models/mtp/chain_rows.hpp"
#include "semicontinuous_models/models/mtp/chain_steps.hpp"
#include "semicontinuous_models/models/mtp/covariance.hpp"
#include "semicontinuous_models/models/separation.hpp"
#include "semicontinuous_models/utils/eigen_blocks.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/special.hpp"
#include "semicontinuous_models/utils/stop.hpp"
#include "semicontinuous_models/utils/worker_end.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <map>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

namespace semicontinuous_models {

namespace {

using K = MtpError::Kind;
constexpr double kInf = std::numeric_limits<double>::infinity();

std::unexpected<MtpError> fail(K kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  return std::unexpected(MtpError::of(kind, a, b));
}

std::vector<double> predictor(const Matrix& x, const std::vector<double>& c) {
  return linear_predictor(x, RowSet::all(x.rows()), c);
}

// A NaN difference counts as no change; the larger of NaN and a number is NaN.
void track(double& largest, double v) {
  // Once largest is NaN, v > largest is false for later numbers, so the NaN stays. The callers'
  // test against a tolerance then fails, and a NaN change is not taken for convergence.
  if (std::isnan(v) || v > largest) largest = v;
}

// --- Log priors -----------------------------------------------------------------------

double coefficient_prior(const std::vector<double>& c, double v) {
  const MtpNormalLogPrior prior(v);
  double s = 0.0;
  for (double x : c) s += prior(x);
  return s;
}

// Leaves out the log determinant of the precision. The loop can do without it because the
// covariance is drawn directly in step E rather than accepted by a ratio.
double subject_prior(const MtpChainState& s) {
  double total = 0.0;
  for (const auto& b : s.random_effects) total += -mtp_quadratic_form(s.re_precision, b) / 2.0;
  return total;
}

// Entry 0 of a family's pair belongs to the binary part and entry 1 to the mean part, each with
// its own prior variance.
double family_prior(const MtpSamplerContext& c, const MtpChainState& s) {
  if (!c.family_random_effects || s.family_effects.empty()) return 0.0;
  const MtpNormalLogPrior binary(c.priors.family_variance_binary), mean(c.priors.family_variance_mean);
  double total = 0.0;
  for (const auto& u : s.family_effects) total += binary(u[0]) + mean(u[1]);
  return total;
}

// A uniform density on the configured range: −5 to 5 gives −ln 10, about −2.303, inside and minus
// infinity outside. An empty range gives NaN, which makes the total at the start of the chain
// non-finite and so ends the run there.
double kappa_prior(const MtpSamplerContext& c, double kappa) {
  if (c.lognormal_positive_part) return 0.0;
  const double lo = c.priors.kappa_lower, hi = c.priors.kappa_upper;
  if (lo >= hi) return std::numeric_limits<double>::quiet_NaN();
  return (lo <= kappa && kappa <= hi) ? -std::log(hi - lo) : -kInf;
}

double omega_prior(const MtpSamplerContext& c, double w) {
  return inverse_gamma_log_density(w, c.priors.omega_sq_shape, c.priors.omega_sq_scale);
}

// Metropolis acceptance: R ≥ 0 accepts without a draw; otherwise one uniform.
bool accept(platform::chacha::ChaCha& rng, double r) {
  // A NaN ratio fails this test and the next, so it is rejected after using up one uniform. A
  // ratio of −0.7 is accepted when the uniform is below exp(−0.7), about 0.497.
  if (r >= 0.0) return true;
  return r > std::log(draw_uniform(rng));
}

// --- Covariance draw (inverse-Wishart by the Bartlett decomposition) -------------------

std::optional<Matrix> lower_cholesky(const Matrix& a) {
  // Works row by row from the lower triangle of a, each entry using entries already computed. The
  // matrix (4, 2; 2, 3) gives the rows (2, 0) and (1, √2).
  const std::size_t q = a.rows();
  Matrix l(q, q);
  for (std::size_t i = 0; i < q; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double s = a(i, j);
      for (std::size_t k = 0; k < j; ++k) s -= l(i, k) * l(j, k);
      l(i, j) = s / l(j, j);
    }
    double d = a(i, i);
    for (std::size_t k = 0; k < i; ++k) d -= l(i, k) * l(i, k);
    // Written as a negated comparison so that a NaN pivot also ends in nullopt, as a matrix that
    // is not positive definite does.
    if (!(d > 0.0)) return std::nullopt;
    l(i, i) = std::sqrt(d);
  }
  return l;
}

// The posterior scale is the prior's diagonal plus the sum of b·b' over the subjects. Its inverse
// is factored as L·L', a random lower triangular A is drawn, and (L·A)(L·A)' is a Wishart draw
// whose inverse is the new covariance. A failed inversion or factorisation gives nullopt, and the
// sampling loop then uses an estimate from the effects instead.
std::optional<Matrix> draw_covariance(const MtpSamplerContext& c, const MtpChainState& s,
                                      platform::chacha::ChaCha& rng) {
  const std::size_t q = s.re_covariance.rows();
  const std::size_t n = s.random_effects.size();
  Matrix scale(q, q);
  for (std::size_t j = 0; j < q; ++j) scale(j, j) = c.priors.subject_cov_scale;
  for (const auto& b : s.random_effects)
    for (std::size_t i = 0; i < q && i < b.size(); ++i)
      for (std::size_t j = 0; j < q && j < b.size(); ++j) scale(i, j) += b[i] * b[j];
  if (q > 0) {
    const Matrix t = scale.transposed();
    for (std::size_t i = 0; i < scale.size(); ++i) scale[i] = (scale[i] + t[i]) / 2.0;
  }
  auto inverse = invert_by_column_solves(scale);
  if (!inverse) return std::nullopt;
  // The prior's degrees of freedom are raised to at least q + 1: with 100 subjects, q = 4 and a
  // configured 3, nu is 105.
  const double nu = saturating_count(n) + std::fmax(c.priors.subject_cov_df, static_cast<double>(q) + 1.0);
  if (!(q > 0 && nu > static_cast<double>(q) - 1.0)) return std::nullopt;
  auto l = lower_cholesky(*inverse);
  if (!l) return std::nullopt;
  Matrix a(q, q);
  for (std::size_t i = 0; i < q; ++i) {
    if (nu - static_cast<double>(i) <= 0.0) return std::nullopt;
    // A gamma variable of shape m/2 and scale two is chi-square with m degrees of freedom, here m
    // = nu − i, as the Bartlett decomposition asks of the squared diagonal. The order of these
    // draws is part of what a seed reproduces.
    a(i, i) = std::sqrt(draw_gamma_scale_two(rng, (nu - static_cast<double>(i)) / 2.0));
    for (std::size_t j = 0; j < i; ++j) a(i, j) = draw_standard_normal(rng);
  }
  const Matrix la = multiply_matrices(*l, a);
  const Matrix w = multiply_matrix_by_view(la, transposed_view(la));
  auto cov = invert_by_column_solves(w);
  if (!cov) return std::nullopt;
  return std::move(*cov);
}

}  // namespace

// --- Subject proposals ------------------------------------------------------------------

std::vector<SubjectProposalSlot> empty_subject_results(std::size_t start, std::size_t end) {
  // The comparison guards the unsigned subtraction: an end before start gives an empty list and
  // not a huge size.
  return std::vector<SubjectProposalSlot>(end > start ? end - start : 0);
}

std::vector<SubjectProposalSlot> evaluate_subjects_serially(const MtpSamplerContext& context,
                                                            const LikelihoodCache& cache, const MtpChainState& state,
                                                            const std::vector<std::vector<double>>& proposals,
                                                            std::size_t start, std::size_t end) {
  return evaluate_subject_proposals(context, cache, state, proposals, start, end);
}

// Evaluates proposals that were drawn beforehand; the workers receive no random generator, so the
// split into chunks does not touch the random stream. Context, cache and state are shared by the
// tasks as const references, and slots is written after the wait, on the calling thread.
std::expected<void, MtpError> propose_subjects_in_parallel(std::size_t subjects, std::size_t chunk,
                                                           const std::vector<std::vector<double>>& proposals,
                                                           const MtpSamplerContext& context,
                                                           const LikelihoodCache& cache, const MtpChainState& state,
                                                           std::vector<SubjectProposalSlot>& slots) {
  // A chunk of 0 would divide by zero on the next step.
  chunk = std::max<std::size_t>(chunk, 1);
  using Output = std::vector<std::pair<std::size_t, SubjectProposalResult>>;
  // Rounds up, so that the last chunk may be short: 10 subjects in chunks of 4 give 3 workers with
  // ranges 0–3, 4–7 and 8–9.
  const std::size_t workers = (subjects + chunk - 1) / chunk;
  // Both vectors have their final size before the tasks start, and task w writes to element w
  // alone, so no lock is needed.
  std::vector<Output> outputs(workers);
  std::vector<detail::WorkerEnd> ends(workers, detail::WorkerEnd::finished);
  bool start_failed = false;
  try {
    // One task per chunk on the task pool's worker threads; wait() is the scope: every
    // chunk has ended before the evaluation returns. A worker catches its own failure and
    // the chain's thread reports it after the wait.
    tbb::task_group group;
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t first = w * chunk;
      const std::size_t end = std::min(first + chunk, subjects);
      group.run([&, w, first, end] {
        ends[w] = detail::run_worker([&] {
          platform::test_hooks::bad_alloc_at("mtp_subject_proposals");
          outputs[w] = subject_proposal_worker(proposals, first, end, context, cache, state);
        });
      });
    }
    group.wait();
  } catch (const std::bad_alloc&) {
    // Running out of memory keeps its own exception type for the caller, while other exceptions
    // are turned into the WorkerPanicked error below.
    throw;
  } catch (...) {
    start_failed = true;
  }
  // Tested before the merge, so slots stays untouched when a worker failed.
  if (detail::any_worker_panicked(ends) || start_failed) return std::unexpected(MtpError::of(K::WorkerPanicked));
  for (auto& output : outputs)
    for (auto& [subject, result] : output) slots[subject] = std::move(result);
  return {};
}

// --- The sampling loop --------------------------------------------------------------------

std::expected<MtpChainOutput, MtpError> run_mtp_sampler_loop(const MtpSamplerContext& ctx,
                                                             platform::chacha::ChaCha& rng, MtpChainState& state,
                                                             MtpProposalScales scales, const MtpRunLengths& run,
                                                             const MtpProposalTuning& tuning,
                                                             std::uint64_t expected_draws) {
  // An iteration moves alpha, beta, the subject effects, the family effects, the covariance, kappa
  // and omega_sq, then adapts the scales and keeps a draw. Each step conditions on what the
  // earlier ones left behind. A rejected coefficient or scalar move leaves state and cache as they
  // were.
  const LongitudinalInput& in = *ctx.input;
  const std::size_t n = in.outcome.rows();

  // Start checks; nothing is changed when one fails.
  if (!(state.omega_sq > 0.0 && std::isfinite(state.omega_sq)) || !std::isfinite(state.kappa))
    return fail(K::NotConverged);
  // The predictors below pair coefficients with design columns, so the sizes have to agree before
  // the first one is formed.
  if (state.alpha.size() != in.binary_design.cols() || state.beta.size() != in.mean_design.cols())
    return fail(K::NotConverged);
  // The highest index plus one must match both the effects held in the state and the stated
  // subject count: indices 0, 1, 1, 2 require 3 subjects. With no rows a single slot is expected.
  std::size_t subject_slots = 1;
  if (n > 0) subject_slots = *std::max_element(ctx.subject_index->begin(), ctx.subject_index->end()) + 1;
  if (subject_slots != state.random_effects.size() || subject_slots != ctx.subject_count) return fail(K::NotConverged);
  if (ctx.family_random_effects) {
    if (ctx.family_index == nullptr) return fail(K::NotConverged);
    std::size_t family_slots = 1;
    if (n > 0) family_slots = *std::max_element(ctx.family_index->begin(), ctx.family_index->end()) + 1;
    if (family_slots != state.family_effects.size()) return fail(K::NotConverged);
  }
  LikelihoodCache cache;
  // The cached predictors hold the fixed part alone, design times coefficients; the state, with
  // its random effects, is handed to the row likelihood separately.
  cache.eta_binary = predictor(in.binary_design, state.alpha);
  cache.eta_mean = predictor(in.mean_design, state.beta);
  cache.row_loglik.resize(n);
  {
    const auto sum = fill_row_log_likelihoods(ctx, state, cache.eta_binary, cache.eta_mean, cache.row_loglik);
    if (!sum || !std::isfinite(*sum)) return fail(K::NotConverged);
    cache.sum = *sum;
  }
  const MtpPriorConfig& pr = ctx.priors;
  double prior_alpha = coefficient_prior(state.alpha, pr.alpha_prior_variance);
  double prior_beta = coefficient_prior(state.beta, pr.beta_prior_variance);
  double prior_subjects = subject_prior(state);
  double prior_family = family_prior(ctx, state);
  double prior_kappa = kappa_prior(ctx, state.kappa);
  double prior_omega = omega_prior(ctx, state.omega_sq);
  // The ratios later are differences from these terms, so the chain must begin at a point of
  // finite posterior. A kappa outside its prior range, for instance, contributes minus infinity
  // and stops the run here.
  const double total = cache.sum + prior_alpha + prior_beta + prior_subjects + prior_family + prior_kappa + prior_omega;
  if (!std::isfinite(total)) return fail(K::NotConverged);

  // Buffers of the whole chain: a proposal's predictors and row terms, swapped with the
  // cache's when it is accepted.
  MtpChainOutput out;
  out.draws.reserve(expected_draws);
  std::vector<double> proposal_alpha(state.alpha.size()), proposal_beta(state.beta.size());
  std::vector<double> proposal_eta(n), proposal_terms(n);
  const std::size_t subjects = state.random_effects.size();
  MtpSubjectStep subject_step(ctx, state, scales.random_effect.size());
  std::optional<MtpFamilyStep> family_step;
  if (ctx.family_index != nullptr && !state.family_effects.empty())
    family_step.emplace(ctx, state.family_effects.size());
  // Counts over the whole run, burn-in included; these steer the adaptation. The second pair below
  // counts from the end of burn-in.
  std::array<std::uint64_t, 6> accepted{}, attempted{};
  // The order fixes the layout of the acceptance arrays, which fit_model reads by position 0 to 5.
  // Moving or inserting a block means changing that code and the array sizes too.
  enum Block { Alpha, Beta, Subjects, Families, Kappa, Omega };
  const double floor = tuning.min_step;

  std::array<std::uint64_t, 6> accepted_after{}, attempted_after{};
  // Holds the steps recomputed in each iteration from the current precision, and is sized once so
  // that the loop does not allocate.
  std::vector<double> subject_steps(scales.random_effect.size(), floor);
  std::vector<double> scaled_beta_steps(scales.beta.size(), floor);
  bool after_burn_in = false;
  auto count = [&](Block block, std::uint64_t taken, std::uint64_t tried) {
    accepted[block] += taken;
    attempted[block] += tried;
    if (after_burn_in) {
      accepted_after[block] += taken;
      attempted_after[block] += tried;
    }
  };

  // One joint random-walk move of a coefficient vector (steps A and B), drawn in the block's
  // standardised coordinates and mapped back to the coefficients.
  auto coefficient_step = [&](std::vector<double>& coef, std::vector<double>& proposal, const std::vector<double>& step,
                              const MtpCoefficientScaling& scaling, const Matrix& design, bool binary, double variance,
                              double& prior, Block block) {
    // Scaling applies when there is one spread per coefficient; otherwise the moves are made
    // directly in the coefficients.
    const bool scaled = scaling.spread.size() == coef.size();
    double shift = 0.0;
    for (std::size_t j = 0; j < coef.size(); ++j) {
      // One normal is used per coefficient whatever the outcome of the move, and the floor keeps a
      // step from shrinking to nothing.
      double move = std::fmax(step[j], floor) * draw_standard_normal(rng);
      if (scaled) {
        move /= scaling.spread[j];
        // Collects how far the slopes' moves shift the predictor at the column centres. The centre
        // of an intercept column is 0, so its own move adds nothing.
        shift += scaling.centre[j] * move;
      }
      proposal[j] = coef[j] + move;
    }
    // Moving the intercept back keeps the predictor at the centre in place. For a column with
    // centre 1980 and spread 10, a standardised move of 0.5 changes the slope by 0.05 and the
    // intercept by −99, so the predictor at 1980 is unchanged by that pair.
    if (scaled && scaling.centred && !coef.empty()) proposal[0] -= shift;
    // The attempt is counted before the evaluation, so a proposal whose likelihood cannot be
    // computed lowers the acceptance rate like a rejection.
    count(block, 0, 1);
    std::vector<double>& own = binary ? cache.eta_binary : cache.eta_mean;
    const std::vector<double>& other = binary ? cache.eta_mean : cache.eta_binary;
    const auto sum =
        fill_coefficient_proposal(ctx, state, design, proposal, binary, other, proposal_eta, proposal_terms);
    // An evaluation without a result is a rejection, and no uniform is drawn for it.
    if (!sum) return;
    const double new_prior = coefficient_prior(proposal, variance);
    // The random walk is symmetric, so the ratio needs no correction for the proposal density.
    if (!accept(rng, (*sum + new_prior) - (cache.sum + prior))) return;
    // Coefficients, predictor, row terms, sum and prior have to change together. Swapping
    // exchanges buffers without copying, and the old contents are overwritten by the next
    // proposal.
    coef.swap(proposal);
    own.swap(proposal_eta);
    cache.row_loglik.swap(proposal_terms);
    cache.sum = *sum;
    prior = new_prior;
    count(block, 1, 0);
  };

  // A move of one scalar that touches every row (steps F and G).
  auto scalar_step = [&](double& value, double proposal, double& prior, double new_prior, double jacobian_old,
                         double jacobian_new, Block block) {
    count(block, 0, 1);
    const double old = value;
    // value refers to a member of the state, which the likelihood reads, so the proposal has to be
    // in place before the evaluation. Both ways out without acceptance put the old value back.
    value = proposal;
    const auto sum = fill_row_log_likelihoods(ctx, state, cache.eta_binary, cache.eta_mean, proposal_terms);
    if (!sum) {
      value = old;
      return;
    }
    // The Jacobian terms correct for a walk made on a transformed scale; kappa passes zeros
    // because it moves on its own scale.
    if (!accept(rng, (*sum + new_prior + jacobian_new) - (cache.sum + prior + jacobian_old))) {
      value = old;
      return;
    }
    cache.row_loglik.swap(proposal_terms);
    cache.sum = *sum;
    prior = new_prior;
    count(block, 1, 0);
  };

  const std::uint64_t adapt_every = adaptation_interval(tuning.adapt_interval, run.burn_in);
  // Iterations count from 0: with a burn-in of 100 and thinning of 5, the states after iterations
  // 100, 105, 110 and so on are kept. Thinning must be above 0, since retention takes a remainder
  // by it.
  for (std::uint64_t it = 0; it < run.iterations; ++it) {
    // A stop request ends the run with an error, and the draws kept so far are not returned.
    if (stop_requested()) return fail(K::NotConverged);
    after_burn_in = it >= run.burn_in;
    // A, B: the coefficient blocks.
    coefficient_step(state.alpha, proposal_alpha, scales.alpha, scales.alpha_scaling, in.binary_design, true,
                     pr.alpha_prior_variance, prior_alpha, Alpha);
    const std::vector<double>* beta_steps = &scales.beta;
    if (scales.beta_omega_sq > 0.0) {
      // The beta steps were computed at beta_omega_sq, and the spread that the positive rows leave
      // to beta grows with the square root of omega_sq. If omega_sq falls from 1 to 0.25, the
      // steps halve. The ratio does not depend on beta, so the move stays symmetric.
      const double ratio = std::sqrt(state.omega_sq / scales.beta_omega_sq);
      for (std::size_t j = 0; j < scales.beta.size(); ++j) scaled_beta_steps[j] = scales.beta[j] * ratio;
      beta_steps = &scaled_beta_steps;
    }
    coefficient_step(state.beta, proposal_beta, *beta_steps, scales.beta_scaling, in.mean_design, false,
                     pr.beta_prior_variance, prior_beta, Beta);

    // C: subject random effects.
    if (subjects > 0) {
      if (!scales.subject_information.empty()) {
        const std::size_t k = std::min(scales.random_effect.size(), std::size_t{4});
        for (std::size_t d = 0; d < k; ++d) {
          const double precision = d < state.re_precision.rows() ? state.re_precision(d, d) : 0.0;
          double variance = 0.0;
          // Averages, over the subjects, the conditional variance 1/(information + prior
          // precision) of this effect. Informations of 3 and 1 with precision 1 give 0.25 and 0.5,
          // a mean of 0.375, and a step of 0.612 times the multiplier.
          for (const auto& information : scales.subject_information) variance += 1.0 / (information[d] + precision);
          const double step =
              scales.random_effect[d] * std::sqrt(variance / saturating_count(scales.subject_information.size()));
          // An infinite or NaN step, as from a variance that is not finite, falls back to the
          // smallest step.
          subject_steps[d] = std::isfinite(step) ? step : floor;
        }
      }
      auto taken = subject_step.run(rng, state, cache,
                                    scales.subject_information.empty() ? scales.random_effect : subject_steps, floor);
      if (!taken) return std::unexpected(taken.error());
      count(Subjects, *taken, subjects);
    }

    // D: family random effects, family by family.
    if (ctx.family_random_effects && family_step) {
      // The step receives prior_family along with the cache, so that the stored prior can follow
      // the moves it accepts.
      count(Families,
            family_step->run(rng, state, cache, prior_family, scales.family_binary, scales.family_mean, floor),
            state.family_effects.size());
    }

    // E: the covariance of the subject random effects (Gibbs).
    {
      auto drawn = draw_covariance(ctx, state, rng);
      // When the direct draw fails numerically, the covariance estimated from the current effects
      // takes its place and the chain goes on.
      Matrix cov = drawn ? std::move(*drawn) : estimate_re_covariance(state.random_effects);
      // The precision has to be computed before cov is moved into the state. The subject steps of
      // the next iteration read the new precision.
      state.re_precision = invert_with_jitter(cov);
      state.re_covariance = std::move(cov);
      prior_subjects = subject_prior(state);
    }

    // F: kappa (log-skew-normal positive part only).
    if (!ctx.lognormal_positive_part) {
      const double proposal =
          std::fmin(std::fmax(state.kappa + scales.kappa * draw_standard_normal(rng), pr.kappa_lower), pr.kappa_upper);
      scalar_step(state.kappa, proposal, prior_kappa, kappa_prior(ctx, proposal), 0.0, 0.0, Kappa);
    }

    // G: omega_sq, a random walk on its logarithm.
    {
      const double proposal =
          std::fmax(std::exp(std::log(state.omega_sq) + scales.omega_sq * draw_standard_normal(rng)), 1e-8);
      // The walk is on ln omega_sq while the prior is a density of omega_sq, so ln omega_sq joins
      // each side as the Jacobian: a move from 1 to 2 adds 0.693. The old logarithm is passed by
      // value, before scalar_step overwrites the state.
      scalar_step(state.omega_sq, proposal, prior_omega, omega_prior(ctx, proposal), std::log(state.omega_sq),
                  std::log(proposal), Omega);
    }

    // H: adaptation during burn-in, at least four times.
    if (it < run.burn_in && run.adapt_proposals && tuning.adapt_interval != 0 && (it + 1) % adapt_every == 0) {
      auto factor = [&](Block b) {
        // The counts are not reset between adaptations, so the rate covers the run so far. A block
        // without attempts has rate 0.
        const double rate = attempted[b] == 0 ? 0.0 : saturating_count(accepted[b]) / saturating_count(attempted[b]);
        // Too few acceptances mean steps that are too long, too many mean steps that are too
        // short; between the two targets the factor is 1. The scales stop adapting at the end of
        // burn-in, so the kept draws are not steered by acceptance history.
        if (rate < tuning.target_accept_low) return tuning.shrink_factor;
        if (rate > tuning.target_accept_high) return tuning.grow_factor;
        return 1.0;
      };
      auto scale_all = [&](std::vector<double>& v, double f) {
        for (double& x : v) x = std::fmax(x * f, floor);
      };
      scale_all(scales.alpha, factor(Alpha));
      scale_all(scales.beta, factor(Beta));
      // For the subject effects this changes the multiplier, which step C combines with the
      // current conditional spread when subject information is present.
      scale_all(scales.random_effect, factor(Subjects));
      // Both family scales share one factor because their moves are counted as one block.
      const double ff = factor(Families);
      scales.family_binary = std::fmax(scales.family_binary * ff, floor);
      scales.family_mean = std::fmax(scales.family_mean * ff, floor);
      scales.kappa = std::fmax(scales.kappa * factor(Kappa), floor);
      scales.omega_sq = std::fmax(scales.omega_sq * factor(Omega), floor);
    }

    // I: retention.
    if (it >= run.burn_in && (it - run.burn_in) % run.thinning == 0)
      out.draws.push_back(MtpDraw{state.alpha, state.beta, state.kappa, state.omega_sq});
  }
  for (std::size_t b = 0; b < 6; ++b) {
    // A block that made no attempt, such as families in a model without them, reports 0 and avoids
    // 0/0.
    out.acceptance[b] = attempted[b] == 0 ? 0.0 : saturating_count(accepted[b]) / saturating_count(attempted[b]);
    out.acceptance_after_burn_in[b] =
        attempted_after[b] == 0 ? 0.0 : saturating_count(accepted_after[b]) / saturating_count(attempted_after[b]);
  }
  return out;
}

// --- Starting values ----------------------------------------------------------------------

std::expected<Matrix, MtpError> solve_weighted_normal_equations(const Matrix& x, const RowSet& rows,
                                                                std::span<const double> w, std::span<const double> z,
                                                                double ridge) {
  auto cp = weighted_cross_products(x, rows, w, z);
  // An empty right-hand side becomes zeros of the matching length, so that the system still has
  // one equation per column.
  if (cp.rhs.empty()) cp.rhs.assign(x.cols(), 0.0);
  // The small constant on the whole diagonal keeps the system solvable when columns are nearly
  // collinear. The ridge skips column 0, so that coefficient is not shrunk.
  for (std::size_t j = 0; j < x.cols(); ++j) cp.gram(j, j) += 1e-8 + (j > 0 ? ridge : 0.0);
  auto c = lu_solve(cp.gram, Matrix::column(std::move(cp.rhs)));
  if (!c) return fail(K::SolverFailed);
  return std::move(*c);
}

// Each pass computes the predictors, weights and working responses for the current coefficients,
// checks the deviance, and then solves a weighted least squares problem for the next ones. It
// starts from zero coefficients. The cap limits the number of solves, and reaching it is reported
// as NotConverged.
std::expected<LogisticFit, MtpError> fit_logistic_irls(const Matrix& x, const Matrix& y,
                                                       const std::vector<double>* offsets, std::uint64_t cap,
                                                       double ridge) {
  const std::size_t n = x.rows(), p = x.cols();
  std::vector<double> c(p, 0.0), eta0(n), w(n), z(n);
  // One partial sum per task, added up in task order afterwards, so the total does not depend on
  // which task finishes first.
  std::vector<double> partial(detail::task_count(n));
  double previous = std::numeric_limits<double>::quiet_NaN();
  for (std::uint64_t i = 0;;) {
    if (i >= cap || stop_requested()) return fail(K::NotConverged);
    // A range's predictors and then its weights, while its rows are in cache; the buffers
    // are the fit's own, not new ones every iteration.
    detail::for_each_task(n, [&](std::size_t t, std::size_t first, std::size_t last) {
      linear_predictor_rows(x, c, first, last, eta0);
      double deviance = 0.0;
      for (std::size_t r = first; r < last; ++r) {
        const double o = offsets ? (*offsets)[r] : 0.0;
        const double eta = eta0[r] + o;
        const double pr = stable_logistic(eta);
        // The floor keeps the division below finite when a fitted probability reaches 0 or 1.
        w[r] = std::fmax(pr * (1.0 - pr), 1e-8);
        // The offset is in eta but is taken out again, because the solve explains the design's
        // part alone. At eta = 0 without offset and y = 1, p is 0.5, w is 0.25 and z is 2.
        z[r] = eta + (y[r] - pr) / w[r] - o;
        // −ln p of a positive row, −ln(1 − p) of a zero: ln(1 + e^∓η), kept finite.
        deviance += softplus(y[r] > 0.0 ? -eta : eta);
      }
      partial[t] = deviance;
    });
    // R's rule on the (penalised) deviance of the step just taken, as the frequentist fits stop:
    // at national size the normal equations of a birth year beside the intercept are solved only
    // to some 1e-8 of the intercept, so its change never falls below 1e-6 once the fit has
    // converged.
    double current = 0.0;
    for (double d : partial) current += 2.0 * d;
    // Charges the penalty that the solve applies, again leaving out column 0, so the stopping rule
    // watches the quantity being minimised.
    for (std::size_t j = 1; j < p; ++j) current += ridge * c[j] * c[j];
    // Tested before the next solve, so the coefficients returned are the ones this deviance
    // belongs to. The first pass has no previous deviance to compare with.
    if (i > 0 && std::abs(current - previous) / (std::abs(current) + 0.1) < kLogisticDevianceTolerance)
      return LogisticFit{Matrix::column(std::vector<double>(c)), i};
    previous = current;
    auto next = solve_weighted_normal_equations(x, RowSet::all(n), w, z, ridge);
    if (!next) return std::unexpected(next.error());
    ++i;
    // Without columns there is nothing to iterate on, so the empty solution is returned after one
    // solve.
    if (p == 0) return LogisticFit{std::move(*next), i};
    double delta = 0.0;
    for (std::size_t k = 0; k < p; ++k) track(delta, std::abs((*next)[k] - c[k]));
    // A second way to stop, on the largest coefficient change; here the newly solved coefficients
    // are returned.
    if (delta < 1e-6) return LogisticFit{std::move(*next), i};
    c.assign(next->values().begin(), next->values().end());
  }
}

// A failure of the plain fit, whether at its cap or in the solver, leads to a second attempt with
// the separation ridge. After a stop request the second fit gives up before its first pass.
std::expected<LogisticFit, MtpError> fit_start_logistic(const Matrix& x, const Matrix& y,
                                                        const std::vector<double>* offsets, std::uint64_t cap) {
  auto fit = fit_logistic_irls(x, y, offsets, cap);
  if (fit) return fit;
  return fit_logistic_irls(x, y, offsets, cap, kSeparationRidge);
}

namespace {

// z_b and z_m of a row for a vector of k entries (2, or 4 with slopes on time).
void effect_vectors(std::size_t k, double t, std::array<double, 4>& zb, std::array<double, 4>& zm) {
  // Four entries are ordered binary intercept, binary slope, mean intercept, mean slope; two
  // entries are the binary and the mean intercept. The rest of the arrays is zero.
  if (k == 4) {
    zb = {1.0, t, 0.0, 0.0};
    zm = {0.0, 0.0, 1.0, t};
  } else {
    zb = {1.0, 0.0, 0.0, 0.0};
    zm = {0.0, 1.0, 0.0, 0.0};
  }
}

// The length comes from b, which may therefore have at most four entries.
double dot(const std::array<double, 4>& a, const std::vector<double>& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) s += a[i] * b[i];
  return s;
}

// The Newton mode of one subject's random effects given the rest (at most 8 steps).
std::expected<void, MtpError> newton_mode(const LongitudinalInput& in, const SubjectGroup& subject,
                                          const std::vector<double>& eta_b, const std::vector<double>& eta_m,
                                          double sigma_sq, const Matrix& precision, bool random_slopes,
                                          std::vector<double>& b) {
  // Maximises the subject's log posterior: a logistic term for each row, a normal term on the log
  // scale for each positive row, and the normal prior given by precision. g collects the gradient
  // and h the Hessian, both rebuilt at the current b in each step.
  const std::size_t k = b.size();
  std::array<double, 4> zb{}, zm{};
  for (int step = 0; step < 8; ++step) {
    Matrix g(k, 1), h(k, k);
    for (auto r : subject.rows) {
      effect_vectors(k, random_slopes ? in.time[r] : 0.0, zb, zm);
      const double eta = eta_b[r] + dot(zb, b);
      const double p = stable_logistic(eta);
      const double d = in.outcome[r] > 0.0 ? 1.0 : 0.0;
      for (std::size_t j = 0; j < k; ++j) g[j] += (d - p) * zb[j];
      // The floored weight enters with a minus sign because h is the Hessian of a function being
      // maximised.
      accumulate_outer_product(h, -std::fmax(p * (1.0 - p), 1e-8), zb, k);
      if (in.outcome[r] > 0.0) {
        const double e = (std::log(in.outcome[r]) - eta_m[r] - dot(zm, b)) / sigma_sq;
        for (std::size_t j = 0; j < k; ++j) g[j] += e * zm[j];
        accumulate_outer_product(h, -1.0 / sigma_sq, zm, k);
      }
    }
    for (std::size_t i = 0; i < k; ++i) {
      double pb = 0.0;
      for (std::size_t j = 0; j < k; ++j) pb += precision(i, j) * b[j];
      g[i] -= pb;
      for (std::size_t j = 0; j < k; ++j) h(i, j) -= precision(i, j);
      // A small extra negative diagonal helps keep h invertible for the solve.
      h(i, i) -= 1e-8;
    }
    auto delta = solve_dense(h, g);
    if (!delta) return fail(K::SolverFailed);
    double largest = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
      // The Newton update subtracts the solution of h·delta = g; as h has a negative diagonal,
      // this moves uphill.
      b[j] -= (*delta)[j];
      track(largest, std::abs((*delta)[j]));
    }
    // Using up the eight steps is no error: b then keeps its last value. A failed solve is what
    // ends in SolverFailed.
    if (largest < 1e-6) break;
  }
  return {};
}

std::vector<double> binary_offsets(const LongitudinalInput& in, const std::vector<std::size_t>& subject_index,
                                   const std::vector<std::vector<double>>& effects, bool random_slopes) {
  std::vector<double> out(in.outcome.rows());
  parallel_for_rows(out.size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
      out[r] = subject_effect_binary_term(effects[subject_index[r]], in.time[r], random_slopes);
  });
  return out;
}

// Returns one entry per listed row in the order of the list, not per input row, so that it lines
// up with log_y.
std::vector<double> mean_offsets(const LongitudinalInput& in, std::span<const std::size_t> rows,
                                 const std::vector<std::size_t>& subject_index,
                                 const std::vector<std::vector<double>>& effects, bool random_slopes) {
  std::vector<double> out;
  out.reserve(rows.size());
  for (auto r : rows) out.push_back(subject_effect_mean_term(effects[subject_index[r]], in.time[r], random_slopes));
  return out;
}

}  // namespace

// Alternates between the parts of the model: the logistic coefficients given the subject effects,
// the log-scale coefficients given the effects, the residual variance, each subject's mode, and
// lastly the effect covariance. The passes end when nothing moves by 1e-5 or the pass limit is
// reached, and reaching the limit still returns the latest values.
std::expected<MtpStartValues, MtpError> compute_mtp_start_values(const std::vector<SubjectGroup>& subjects,
                                                                 const LongitudinalInput& in,
                                                                 const std::vector<std::size_t>& subject_index,
                                                                 std::uint64_t iterations, bool random_slopes) {
  const std::size_t n = in.outcome.rows();
  const auto positive = positive_row_indices(in.outcome, 0, n);
  // The mean part is fitted to the logarithms of positive outcomes, so without one there is
  // nothing to fit.
  if (positive.empty()) return fail(K::NoPositiveOutcome);
  Matrix indicator(n, 1);
  for (std::size_t r = 0; r < n; ++r) indicator[r] = in.outcome[r] > 0.0 ? 1.0 : 0.0;
  std::vector<double> log_y;
  log_y.reserve(positive.size());
  for (auto r : positive) log_y.push_back(std::log(in.outcome[r]));
  const RowSet positive_rows = RowSet::list(positive);
  const std::vector<double> unit(positive.size(), 1.0);

  // Keeps the cap between 20 and 50 whatever the chain length: 5 iterations give 20 and 1000 give
  // 50.
  const std::uint64_t cap = std::clamp<std::uint64_t>(iterations, 20, 50);
  // Separation belongs to the design and the outcome, not to the offsets: it is checked once, when
  // the unpenalised fit runs to its cap or ends with a fitted probability near 0 or 1 (where the
  // deviance rule stops a fit far along a separating direction, as R's glm stops). Once the binary
  // part is found separated, it and every later pass take the ridge fit, whose optimum is finite.
  bool separated = false;
  auto alpha_fit = fit_logistic_irls(in.binary_design, indicator, nullptr, cap);
  const bool suspect = alpha_fit ? detail::logit_has_extreme_fit(linear_predictor(in.binary_design, RowSet::all(n),
                                                                                  alpha_fit->coefficients.values()))
                                 : alpha_fit.error().kind == K::NotConverged;
  // A stop request also shows up as NotConverged, and the second test keeps it from being taken
  // for a sign of separation.
  if (suspect && !stop_requested()) {
    const RowSet all = RowSet::all(n);
    const auto found =
        find_logit_separation(in.binary_design, all, indicator.values(), find_aliased_columns(in.binary_design, all));
    // A suspect fit the check cannot decide on starts from the ridge fit too: it is finite either way.
    if (!found) warn_separation_undecided(found.error().message);
    separated = !found || found->separated();
  }
  if (!alpha_fit || separated)
    alpha_fit = fit_logistic_irls(in.binary_design, indicator, nullptr, cap, kSeparationRidge);
  if (!alpha_fit) return std::unexpected(alpha_fit.error());
  // Unit weights on the positive rows make this an ordinary least squares fit of ln y, apart from
  // the small diagonal constant.
  auto beta_fit = solve_weighted_normal_equations(in.mean_design, positive_rows, unit, log_y);
  if (!beta_fit) return std::unexpected(beta_fit.error());
  std::vector<double> alpha(alpha_fit->coefficients.values().begin(), alpha_fit->coefficients.values().end());
  std::vector<double> beta(beta_fit->values().begin(), beta_fit->values().end());
  const std::size_t k = random_slopes ? 4 : 2;
  std::vector<std::vector<double>> effects(subjects.size(), std::vector<double>(k, 0.0));
  Matrix g = Matrix::identity(k);
  double sigma_sq = initial_omega_sq(in, positive, beta, effects, subject_index, random_slopes);

  // At least one pass runs even when the chain has no iterations, and at most 80.
  const std::uint64_t passes = iterations == 0 ? 1 : std::min<std::uint64_t>(iterations, 80);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    if (stop_requested()) return fail(K::NotConverged);
    const auto prev_alpha = alpha;
    const auto prev_beta = beta;
    // A full copy, because newton_mode updates the effects in place and the convergence test needs
    // the old ones.
    const auto prev_effects = effects;
    const auto offsets_b = binary_offsets(in, subject_index, effects, random_slopes);
    auto a = separated ? fit_logistic_irls(in.binary_design, indicator, &offsets_b, 40, kSeparationRidge)
                       : fit_start_logistic(in.binary_design, indicator, &offsets_b, 40);
    if (!a) return std::unexpected(a.error());
    alpha.assign(a->coefficients.values().begin(), a->coefficients.values().end());
    const auto offsets_m = mean_offsets(in, positive, subject_index, effects, random_slopes);
    std::vector<double> target(log_y.size());
    // Takes the current subject effects out of ln y, so that beta explains what remains.
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = log_y[i] - offsets_m[i];
    auto b = solve_weighted_normal_equations(in.mean_design, positive_rows, unit, target);
    if (!b) return std::unexpected(b.error());
    beta.assign(b->values().begin(), b->values().end());
    const double sigma_prev = sigma_sq;
    // Comes after the new beta but before the new effects, so the modes below use a variance that
    // matches the beta they condition on.
    sigma_sq = initial_omega_sq(in, positive, beta, effects, subject_index, random_slopes);
    // g is the covariance from the effects of the previous pass, or the identity in the first.
    const Matrix precision = invert_with_jitter(g);
    const auto eta_b = predictor(in.binary_design, alpha);
    const auto eta_m = predictor(in.mean_design, beta);
    // Each subject's mode depends only on its own rows: the subjects are solved on the pool.
    std::atomic<bool> solved{true};
    // Each range writes the effects of its own subjects and reads the rest. The shared flag merely
    // records that some solve failed, so relaxed stores are enough.
    parallel_for_rows(subjects.size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t s = first; s < last; ++s)
        if (!newton_mode(in, subjects[s], eta_b, eta_m, sigma_sq, precision, random_slopes, effects[s]))
          solved.store(false, std::memory_order_relaxed);
    });
    if (!solved.load()) return fail(K::SolverFailed);
    g = estimate_re_covariance(effects);

    double delta = 0.0;
    for (std::size_t j = 0; j < alpha.size(); ++j) track(delta, std::abs(alpha[j] - prev_alpha[j]));
    for (std::size_t j = 0; j < beta.size(); ++j) track(delta, std::abs(beta[j] - prev_beta[j]));
    track(delta, std::abs(sigma_sq - sigma_prev));
    for (std::size_t s = 0; s < effects.size(); ++s)
      for (std::size_t j = 0; j < std::min(effects[s].size(), prev_effects[s].size()); ++j)
        track(delta, std::abs(effects[s][j] - prev_effects[s][j]));
    if (delta < 1e-5) break;
  }
  // kappa starts at 0, which means no skewness.
  return MtpStartValues{std::move(alpha), std::move(beta), std::move(effects), std::move(g), 0.0,
                        sigma_sq,         random_slopes};
}

// --- Proposal coordinates -----------------------------------------------------------------

MtpCoefficientScaling standardising_scaling(const Matrix& x, const RowSet& rows) {
  // Measures each column over the given rows. Centre 0 and spread 1 leave a column unchanged and
  // remain the result for empty input and for constant columns.
  const std::size_t p = x.cols();
  const std::size_t n = rows.size();
  MtpCoefficientScaling out;
  out.centre.assign(p, 0.0);
  out.spread.assign(p, 1.0);
  if (p == 0 || n == 0) return out;
  const auto column = [&](std::size_t j, std::size_t i) { return x(rows[i], j); };
  bool intercept = true;
  // Column 0 counts as an intercept when each listed row holds exactly 1. Without it the columns
  // are scaled but not centred, since no coefficient could absorb the shift.
  for (std::size_t i = 0; i < n && intercept; ++i) intercept = column(0, i) == 1.0;
  out.centred = intercept;
  for (std::size_t j = intercept ? 1 : 0; j < p; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += column(j, i);
    const double mean = sum / saturating_count(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) squares += (column(j, i) - mean) * (column(j, i) - mean);
    const double sd = std::sqrt(squares / saturating_count(n));
    // A constant column (or one whose spread is lost to rounding) is left as it is.
    if (!(sd > 1e-12 * std::fmax(1.0, std::abs(mean))) || !std::isfinite(sd)) continue;
    out.spread[j] = sd;
    if (intercept) out.centre[j] = mean;
  }
  return out;
}

// Gives 2.38 for one dimension, about 1.68 for two and 1.19 for four; an empty block gets 1, which
// avoids a division by zero.
double block_proposal_factor(std::size_t d) noexcept { return d == 0 ? 1.0 : 2.38 / std::sqrt(static_cast<double>(d)); }

std::uint64_t adaptation_interval(std::uint64_t adapt_interval, std::uint64_t burn_in) noexcept {
  // A quarter of burn-in bounds the interval, so a burn-in of 2000 with an interval of 1000 adapts
  // each 500 iterations. For a burn-in below 4 the quarter is 0, and the lower limit of 1 keeps
  // the loop's remainder defined.
  return std::max<std::uint64_t>(1, std::min(adapt_interval, burn_in / 4));
}

namespace {

// The steps of a block in its standardised coordinates γ (β = T·γ): the conditional standard
// deviations 1/√diag(T'(G + I/v)T) of the curvature G of the likelihood at the start with the prior
// precision 1/v of the coefficients, times 2.38/√d, at least min_step. Conditional, not marginal:
// where columns separate the outcomes the likelihood is flat along some coefficients and their
// marginal spread, reaching the prior's, would make every joint move of the block fall off the
// steep side (the demo's 30-column binary part then accepted 3 % of its moves). The block moves
// given the subject effects, so no ridge from the subject effects' variance enters.
std::vector<double> standardised_steps(Matrix gram, const MtpCoefficientScaling& scaling, double prior_variance,
                                       double min_step) {
  const std::size_t p = gram.rows();
  for (std::size_t j = 0; j < p; ++j) gram(j, j) += 1.0 / prior_variance;
  Matrix t = Matrix::identity(p);
  for (std::size_t j = 0; j < p; ++j) {
    // T has to be the same map that coefficient_step applies to its moves: divide by the spread,
    // and charge the centres to the intercept. If one is changed without the other, the steps no
    // longer fit the coordinates they are used in.
    t(j, j) = 1.0 / scaling.spread[j];
    if (scaling.centred && j > 0) t(0, j) = -scaling.centre[j] / scaling.spread[j];
  }
  const Matrix a = multiply_matrices(t.transposed(), multiply_matrices(gram, t));
  const double factor = block_proposal_factor(p);
  std::vector<double> steps(p);
  for (std::size_t j = 0; j < p; ++j) {
    const double step = factor / std::sqrt(a(j, j));
    // A zero or negative curvature gives an infinite or NaN step, which is replaced by min_step.
    steps[j] = std::isfinite(step) ? std::fmax(step, min_step) : min_step;
  }
  return steps;
}

}  // namespace

// --- Chain driver ---------------------------------------------------------------------------

std::expected<MtpChainOutput, MtpError> run_mtp_chain(const MtpChainSetup& setup) {
  // Copies the starting values into a state, sizes the proposals from the curvature there, and
  // runs the loop. The seed alone sets the generator, and no random number is drawn before the
  // loop starts.
  const LongitudinalInput& in = *setup.input;
  const MtpSettings& settings = setup.settings;
  const MtpStartValues& start = setup.start;
  auto rng = platform::chacha::chacha8_from_seed(settings.chain.seed);

  MtpChainState state;
  state.alpha = start.alpha;
  state.beta = start.beta;
  state.random_effects = start.random_effects;
  state.re_covariance = start.re_covariance;
  state.re_precision = invert_with_jitter(start.re_covariance);
  state.kappa = start.kappa;
  state.omega_sq = start.omega_sq;
  // Family effects begin at zero. The loop checks that their number matches the family index when
  // family effects are in use.
  state.family_effects.assign(setup.family_count, {0.0, 0.0});

  const double min_step = settings.proposal.min_step;
  const bool slopes = start.random_slopes;
  const Matrix& cov = start.re_covariance;

  // The coefficient blocks' proposals are made in standardised coordinates (columns centred and
  // scaled): there a birth year in calendar years is no longer nearly collinear with the intercept,
  // and each block moves with 2.38/√d times the standard deviations that the curvature of the start
  // gives, the scale of an efficient random walk in d dimensions.
  MtpProposalScales scales;
  const RowSet all_rows = RowSet::all(in.outcome.rows());
  // The binary part's weights p(1 − p) at the start, subject effects included.
  std::vector<double> w(in.outcome.rows());
  {
    std::vector<double> eta = predictor(in.binary_design, state.alpha);
    for (std::size_t r = 0; r < eta.size(); ++r) {
      eta[r] += subject_effect_binary_term(state.random_effects[(*setup.subject_index)[r]], in.time[r], slopes);
      const double p = stable_logistic(eta[r]);
      // These weights are used three times: for the alpha steps here, and further down for the
      // subject and the family information.
      w[r] = std::fmax(p * (1.0 - p), 1e-8);
    }
    scales.alpha_scaling = standardising_scaling(in.binary_design, all_rows);
    const Matrix gram = weighted_cross_products(in.binary_design, all_rows, w).gram;
    scales.alpha = standardised_steps(gram, scales.alpha_scaling, settings.priors.alpha_prior_variance, min_step);
  }
  const auto positive = positive_row_indices(in.outcome, 0, in.outcome.rows());
  if (positive.empty()) return fail(K::NoPositiveOutcome);
  {
    const RowSet positive_rows = RowSet::list(positive);
    // This inner w holds the constant weight 1/omega_sq of a positive row and hides the binary
    // weights, which the later blocks still need.
    const std::vector<double> w(positive.size(), 1.0 / std::fmax(state.omega_sq, 1e-8));
    // Centres and spreads come from the positive rows, the same rows that supply the curvature,
    // because zeros carry no log-scale residual.
    scales.beta_scaling = standardising_scaling(in.mean_design, positive_rows);
    const Matrix gram = weighted_cross_products(in.mean_design, positive_rows, w).gram;
    scales.beta = standardised_steps(gram, scales.beta_scaling, settings.priors.beta_prior_variance, min_step);
    // Remembers the variance behind these steps, so that the loop can rescale them as omega_sq
    // moves.
    scales.beta_omega_sq = std::fmax(state.omega_sq, 1e-8);
    if (scales.beta.size() != state.beta.size()) return fail(K::DesignColumns, scales.beta.size(), state.beta.size());
  }
  // The effect blocks likewise: 2.38/√k times the conditional standard deviation that the curvature
  // of the start gives each effect, its prior precision included. For the subject effects that
  // precision is the one each iteration draws (the sampling loop recomputes the steps from it): the
  // start's effect covariance alone would fix the steps at its shrunken modes.
  const double inverse_omega_sq = 1.0 / std::fmax(state.omega_sq, 1e-8);
  {
    const std::size_t k = std::min({cov.rows(), cov.cols(), std::size_t{4}});
    std::array<double, 4> zb{}, zm{};
    scales.subject_information.assign(setup.subjects->size(), std::array<double, 4>{});
    for (std::size_t subject = 0; subject < setup.subjects->size(); ++subject) {
      auto& information = scales.subject_information[subject];
      for (auto r : (*setup.subjects)[subject].rows) {
        effect_vectors(k, slopes ? in.time[r] : 0.0, zb, zm);
        for (std::size_t d = 0; d < k; ++d) {
          // Adds the diagonal curvature of each effect: a row contributes its logistic weight to
          // the binary entries, and a positive row also adds 1/omega_sq to the mean entries. The
          // prior precision is left to the loop.
          information[d] += w[r] * zb[d] * zb[d];
          if (in.outcome[r] > 0.0) information[d] += zm[d] * zm[d] * inverse_omega_sq;
        }
      }
    }
    // Just the dimension factor, about 1.19 for four effects; the loop multiplies it by the
    // conditional spread.
    scales.random_effect.assign(k, block_proposal_factor(k));
  }
  scales.family_binary = settings.proposal.family_effect_step;
  scales.family_mean = settings.proposal.family_effect_step;
  if (setup.family_index != nullptr && setup.family_count > 0) {
    // Each family's information starts at its prior precision, so a family with few rows still has
    // a finite variance.
    std::vector<double> binary(setup.family_count, 1.0 / settings.priors.family_variance_binary);
    std::vector<double> mean(setup.family_count, 1.0 / settings.priors.family_variance_mean);
    for (std::size_t r = 0; r < in.outcome.rows(); ++r) {
      const std::size_t f = (*setup.family_index)[r];
      binary[f] += w[r];
      if (in.outcome[r] > 0.0) mean[f] += inverse_omega_sq;
    }
    double vb = 0.0, vm = 0.0;
    for (std::size_t f = 0; f < setup.family_count; ++f) {
      vb += 1.0 / binary[f];
      vm += 1.0 / mean[f];
    }
    const double families = saturating_count(setup.family_count);
    // One step serves all families, built from the root of their mean conditional variance. Two
    // families with variances 0.25 and 0.75 give √0.5 times 1.68, about 1.19. The tests below keep
    // the configured step when this is not a positive finite number.
    const double sb = block_proposal_factor(2) * std::sqrt(vb / families);
    const double sm = block_proposal_factor(2) * std::sqrt(vm / families);
    if (std::isfinite(sb) && sb > 0.0) scales.family_binary = std::fmax(sb, min_step);
    if (std::isfinite(sm) && sm > 0.0) scales.family_mean = std::fmax(sm, min_step);
  }
  scales.kappa = settings.proposal.kappa_step;
  scales.omega_sq = settings.proposal.omega_sq_step;

  // Rows without a positive outcome keep 0 as a filler; mtp_row_term returns for them before it
  // reads the logarithm.
  std::vector<double> log_y(in.outcome.rows(), 0.0);
  for (std::size_t r = 0; r < log_y.size(); ++r)
    if (in.outcome[r] > 0.0) log_y[r] = std::log(in.outcome[r]);
  MtpSamplerContext ctx;
  // The context holds pointers, here to a local vector, so log_y and what setup points to must
  // stay alive until the sampling loop returns.
  ctx.log_outcome = &log_y;
  ctx.family_index = setup.family_index;
  ctx.priors = settings.priors;
  ctx.subjects = setup.subjects;
  ctx.subject_index = setup.subject_index;
  ctx.subject_count = setup.subject_count;
  ctx.input = setup.input;
  ctx.random_slopes = slopes;
  ctx.lognormal_positive_part = settings.lognormal_positive_part;
  ctx.family_random_effects = settings.family_effects;
  // kappa and ln omega_sq: 2.38 times the standard deviation that the curvature of the log
  // posterior along each gives (a second difference), where it is concave; else the configured
  // steps.
  {
    // The trials below vary kappa or omega_sq alone, so one pair of predictors serves them all.
    const auto eta_b = predictor(in.binary_design, state.alpha);
    const auto eta_m = predictor(in.mean_design, state.beta);
    std::vector<double> terms(in.outcome.rows());
    // Evaluates the likelihood with one member of the state changed for the moment. The old value
    // is put back before returning, so the chain still starts from its starting values.
    auto at = [&](double& value, double trial) {
      const double kept = value;
      value = trial;
      const auto sum = fill_row_log_likelihoods(ctx, state, eta_b, eta_m, terms);
      value = kept;
      return sum ? *sum : std::numeric_limits<double>::quiet_NaN();
    };
    auto step_from = [](double minus, double centre, double plus, double h, double fallback) {
      // Second difference of the log density: values −2, 0, −2 at distance 1 give a curvature of
      // −4 and a step of 2.38/2 = 1.19. A NaN or a convex stretch fails the next test and gives
      // the fallback.
      const double curvature = (plus - 2.0 * centre + minus) / (h * h);
      const double step = block_proposal_factor(1) / std::sqrt(-curvature);
      return curvature < 0.0 && std::isfinite(step) && step > 0.0 ? step : fallback;
    };
    if (!settings.lognormal_positive_part) {
      // At kappa = 0 the skew-normal's information about its shape vanishes and the likelihood can
      // dip there between two nearby maxima (as on the demo): the difference is widened (0.05, 0.1,
      // 0.2, ... 3.2) until it is concave. Where it had to be widened it spans both maxima, twice
      // the width of either, so the step is halved.
      const double k0 = state.kappa;
      const double centre = at(state.kappa, k0);
      for (double h = 0.05; h < 4.0; h *= 2.0) {
        // Once the widened window leaves the prior range the search ends, and the configured kappa
        // step stays.
        if (!(settings.priors.kappa_lower <= k0 - h && k0 + h <= settings.priors.kappa_upper)) break;
        // A fallback of 0 marks a window that is not concave, so the loop tries the next width.
        // The prior of kappa is left out because it is constant inside its range.
        const double step = step_from(at(state.kappa, k0 - h), centre, at(state.kappa, k0 + h), h, 0.0);
        if (step > 0.0) {
          scales.kappa = h > 0.05 ? step / 2.0 : step;
          break;
        }
      }
    }
    {
      constexpr double h = 0.05;
      const double v0 = std::log(state.omega_sq);
      auto posterior = [&](double v) {
        const double w_sq = std::exp(v);
        // The added v is the Jacobian of the logarithm, so the curvature is that of the density
        // step G walks on.
        return at(state.omega_sq, w_sq) + omega_prior(ctx, w_sq) + v;
      };
      scales.omega_sq = step_from(posterior(v0 - h), posterior(v0), posterior(v0 + h), h, scales.omega_sq);
    }
  }
  const MtpRunLengths run{settings.chain.iterations, settings.chain.burn_in, settings.chain.thinning,
                          settings.chain.adapt_during_burn_in};
  return run_mtp_sampler_loop(ctx, rng, state, std::move(scales), run, settings.proposal, setup.expected_draws);
}

// --- Entry ------------------------------------------------------------------------------------

std::expected<std::vector<SubjectGroup>, MtpError> group_rows_by_subject(const LongitudinalInput& input) {
  if (auto ok = validate_longitudinal_input(input); !ok) return std::unexpected(MtpError::from_input(ok.error()));
  std::map<std::uint64_t, std::vector<std::size_t>> by_id;
  for (std::size_t r = 0; r < input.subject_ids.size(); ++r) by_id[input.subject_ids[r]].push_back(r);
  std::vector<SubjectGroup> groups;
  groups.reserve(by_id.size());
  for (auto& [id, rows] : by_id) groups.push_back(SubjectGroup{std::move(rows), id});
  return groups;
}

// The inverse of the grouping: groups with rows {0, 2} and {1} give 0, 1, 0. Row numbers must be
// below n.
std::vector<std::size_t> map_rows_to_subjects(std::size_t n, const std::vector<SubjectGroup>& groups) {
  std::vector<std::size_t> out(n, 0);
  for (std::size_t s = 0; s < groups.size(); ++s)
    for (auto r : groups[s].rows) out[r] = s;
  return out;
}

// Numbers the families in order of first appearance, so ids 7, 3, 7 become 0, 1, 0 with a count of
// 2.
std::pair<std::vector<std::size_t>, std::size_t> index_family_ids(const std::vector<std::uint64_t>& family_ids) {
  std::map<std::uint64_t, std::size_t> dense;
  std::vector<std::size_t> out;
  out.reserve(family_ids.size());
  // The size is taken before the insertion, so a new id receives the next free number; a known id
  // keeps the one it has.
  for (auto id : family_ids) out.push_back(dense.try_emplace(id, dense.size()).first->second);
  return {std::move(out), dense.size()};
}

namespace {

std::expected<MtpFit, MtpError> fit_model(const MtpSettings& settings, const LongitudinalInput& input) {
  // Settings are checked before the input, which group_rows_by_subject validates, and both before
  // the costly starting values.
  if (auto ok = validate_mtp_settings(settings); !ok) return std::unexpected(ok.error());
  if (settings.family_effects && !input.family_ids) return fail(K::FamilyIdsMissing);
  auto groups = group_rows_by_subject(input);
  if (!groups) return std::unexpected(groups.error());
  const std::size_t n = input.outcome.rows();
  const auto subject_index = map_rows_to_subjects(n, *groups);
  std::optional<std::vector<std::size_t>> family_index;
  std::size_t family_count = 0;
  if (settings.family_effects && input.family_ids) {
    auto [index, count] = index_family_ids(*input.family_ids);
    family_index = std::move(index);
    family_count = count;
  }
  auto start =
      compute_mtp_start_values(*groups, input, subject_index, settings.chain.iterations, settings.chain.time_slopes);
  if (!start) return std::unexpected(start.error());
  const std::uint64_t retained = retained_draws(settings.chain);
  MtpChainSetup setup;
  // The setup points into local variables of this function rather than owning them, which works
  // because the chain has finished before they go out of scope.
  setup.family_index = family_index ? &*family_index : nullptr;
  setup.subjects = &*groups;
  setup.subject_index = &subject_index;
  setup.subject_count = groups->size();
  setup.family_count = family_count;
  setup.expected_draws = retained;
  setup.input = &input;
  setup.start = std::move(*start);
  setup.settings = settings;
  auto chain = run_mtp_chain(setup);
  if (!chain) return std::unexpected(chain.error());

  MtpFit fit;
  // The positions follow the Block enumeration of the sampling loop.
  fit.acceptance_alpha = chain->acceptance[0];
  fit.acceptance_beta = chain->acceptance[1];
  fit.acceptance_random_effects = chain->acceptance[2];
  fit.acceptance_family_effects = chain->acceptance[3];
  fit.acceptance_kappa = chain->acceptance[4];
  fit.acceptance_omega_sq = chain->acceptance[5];
  fit.acceptance_after_burn_in = chain->acceptance_after_burn_in;
  fit.iterations = settings.chain.iterations;
  fit.retained_draws = retained;
  // With no draws the posterior and convergence parts keep their defaults.
  if (!chain->draws.empty()) {
    fit.posterior = summarize_mtp_posterior(chain->draws);
    fit.convergence = summarize_mtp_convergence(chain->draws, !settings.lognormal_positive_part);
  }
  fit.binary_coefficient_count = input.binary_design.cols();
  fit.mean_coefficient_count = input.mean_design.cols();
  fit.subject_effect_count = settings.chain.time_slopes ? 4 : 2;
  // Moved last, because the summaries above still read the draws.
  fit.draws = std::move(chain->draws);
  return fit;
}

}  // namespace

namespace detail {

std::expected<MtpFit, MtpError> fit_mtp_model(const MtpSettings& settings, const LongitudinalInput& input,
                                              std::size_t threads) {
  if (threads == 0) return fit_model(settings, input);
  // The lambda hands its result out through this variable; execute returns after the fit has
  // ended, so it is filled when read.
  std::optional<std::expected<MtpFit, MtpError>> out;
  // Limits the concurrency of the TBB work started inside execute; a thread count of 0 skips the
  // arena and runs in the caller's setting.
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] { out = fit_model(settings, input); });
  return std::move(*out);
}

}  // namespace detail

std::expected<MtpFit, MtpError> fit_mtp_model(const MtpSettings& settings, const LongitudinalInput& input) {
  return detail::fit_mtp_model(settings, input, 0);
}

}  // namespace semicontinuous_models
