// The Bayesian two-part model: input and settings validation, likelihood pieces, draws,
// covariance helpers, posterior summaries, the chain's determinism and parameter recovery, its
// convergence diagnostics and the starting fit under separation.
#include "mtp_support.hpp"
#include "platform/test_hooks/test_hooks.hpp"
#include "semicontinuous_models/models/mtp/covariance.hpp"
#include "semicontinuous_models/models/mtp/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <vector>

using namespace semicontinuous_models;
using namespace semicontinuous_models::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

LongitudinalInput small_input() {
  LongitudinalInput in;
  in.binary_design = Matrix(3, 1, 1.0);
  in.mean_design = Matrix(3, 1, 1.0);
  in.outcome = Matrix::column({0, 2, 5});
  in.subject_ids = {1, 2, 1};
  in.time = {0, 1, 2};
  return in;
}

MtpSettings quick_settings(std::uint64_t iterations = 60, std::uint64_t burn_in = 20, std::uint64_t thinning = 2) {
  MtpSettings s;
  s.chain.iterations = iterations;
  s.chain.burn_in = burn_in;
  s.chain.thinning = thinning;
  return s;
}

// A context over one input for the likelihood tests (one subject per row, no families).
struct Fixture {
  LongitudinalInput input;
  std::vector<SubjectGroup> groups;
  std::vector<std::size_t> subject_index;
  MtpSamplerContext context;
  MtpChainState state;
  explicit Fixture(LongitudinalInput in) : input(std::move(in)) {
    // Grouped by hand: these inputs need not pass validation.
    std::map<std::uint64_t, std::vector<std::size_t>> by_id;
    for (std::size_t r = 0; r < input.subject_ids.size(); ++r) by_id[input.subject_ids[r]].push_back(r);
    for (auto& [id, rows] : by_id) groups.push_back(SubjectGroup{rows, id});
    subject_index = map_rows_to_subjects(input.outcome.rows(), groups);
    context.subjects = &groups;
    context.subject_index = &subject_index;
    context.subject_count = groups.size();
    context.input = &input;
    state.alpha.assign(input.binary_design.cols(), 0.0);
    state.beta.assign(input.mean_design.cols(), 0.0);
    state.random_effects.assign(groups.size(), {0.0, 0.0});
    state.re_precision = Matrix::identity(2);
    state.re_covariance = Matrix::identity(2);
    state.omega_sq = 1.0;
  }
};

}  // namespace

TEST(LongitudinalInputValidation, FirstFailureWins) {
  struct Case {
    std::function<void(LongitudinalInput&)> spoil;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](LongitudinalInput& in) {
         in.binary_design = Matrix(3, 0);
         in.outcome = Matrix(3, 2);
       },
       "binary design matrix must have at least one column"},
      {[](LongitudinalInput& in) { in.mean_design = Matrix(3, 0); },
       "mean design matrix must have at least one column"},
      {[](LongitudinalInput& in) { in.outcome = Matrix(3, 2); }, "outcome must be a single-column matrix"},
      {[](LongitudinalInput& in) { in.mean_design = Matrix(2, 1); },
       "binary design rows (3), mean design rows (2), and outcome rows (3) must match"},
      {[](LongitudinalInput& in) { in.subject_ids = {1}; }, "subject id length (1) must equal number of rows (3)"},
      {[](LongitudinalInput& in) { in.time = {}; }, "time length (0) must equal number of rows (3)"},
      {[](LongitudinalInput& in) {
         in.family_ids = std::vector<std::uint64_t>{1, 2};
       },
       "family id length (2) must equal number of rows (3)"},
      {[](LongitudinalInput& in) {
         in.mean_design(0, 0) = kNaN;
         in.outcome[1] = -1;
       },
       "input matrices contain non-finite values"},
      {[](LongitudinalInput& in) { in.time[2] = kInf; }, "time contains non-finite values"},
      {[](LongitudinalInput& in) { in.outcome[2] = -0.5; }, "outcome contains negative values"},
      {[](LongitudinalInput& in) { in.outcome = Matrix(3, 1); }, ""},
  };
  for (const auto& c : cases) {
    LongitudinalInput in = small_input();
    c.spoil(in);
    const auto ok = validate_longitudinal_input(in);
    EXPECT_EQ(ok ? std::string() : ok.error().to_string(), c.text);
  }
  auto with_ids = longitudinal_input_with_family_ids(small_input(), {4, 4});
  ASSERT_TRUE(with_ids.family_ids);
  EXPECT_FALSE(validate_longitudinal_input(with_ids));
}

TEST(MtpSettingsValidation, OrderAndBounds) {
  struct Case {
    std::function<void(MtpSettings&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](MtpSettings& s) {
         s.chain.iterations = 0;
         s.chain.burn_in = 5;
       },
       "iterations must be positive"},
      {[](MtpSettings& s) {
         s.chain.iterations = 10;
         s.chain.burn_in = 10;
       },
       "burn-in (10) must be smaller than iterations (10)"},
      {[](MtpSettings& s) {
         s.chain.iterations = 10;
         s.chain.burn_in = 9;
       },
       ""},
      {[](MtpSettings& s) { s.chain.thinning = 0; }, "thinning interval must be positive"},
      {[](MtpSettings& s) { s.priors.kappa_upper = s.priors.kappa_lower; }, "invalid MTP prior configuration"},
      {[](MtpSettings& s) { s.priors.alpha_prior_variance = kNaN; }, "invalid MTP prior configuration"},
      {[](MtpSettings& s) { s.priors.family_variance_mean = 0; }, "invalid MTP prior configuration"},
      {[](MtpSettings& s) {
         s.proposal.target_accept_low = 0;
         s.proposal.target_accept_high = 1;
       },
       ""},
      {[](MtpSettings& s) { s.proposal.target_accept_high = 1.2; }, "invalid MTP proposal tuning configuration"},
      {[](MtpSettings& s) { s.proposal.target_accept_low = s.proposal.target_accept_high; },
       "invalid MTP proposal tuning configuration"},
      {[](MtpSettings& s) { s.proposal.adapt_interval = 0; }, "invalid MTP proposal tuning configuration"},
      {[](MtpSettings& s) {
         s.proposal.shrink_factor = 1.5;
         s.proposal.grow_factor = 0.5;
       },
       ""},
  };
  for (const auto& c : cases) {
    MtpSettings s;
    c.change(s);
    const auto ok = validate_mtp_settings(s);
    EXPECT_EQ(ok ? std::string() : ok.error().to_string(), c.text);
  }
  EXPECT_EQ(retained_draws({10, 9, 4, 1, false, true}), 0u);
  EXPECT_EQ(retained_draws({160, 40, 4, 20260222, false, true}), 30u);
  EXPECT_EQ(retained_draws({220, 60, 4, 20260223, false, true}), 40u);
  EXPECT_EQ(retained_draws({260, 80, 4, 20260224, false, true}), 45u);
}

TEST(MtpFitEntry, GroupingAndFamilyIndex) {
  LongitudinalInput in = small_input();
  in.binary_design = Matrix(4, 1, 1.0);
  in.mean_design = Matrix(4, 1, 1.0);
  in.outcome = Matrix::column({0, 1, 2, 3});
  in.subject_ids = {7, 3, 7, 3};
  in.time = {0, 0, 1, 1};
  const auto groups = group_rows_by_subject(in);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].subject_id, 3u);
  EXPECT_EQ((*groups)[0].rows, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ((*groups)[1].rows, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(map_rows_to_subjects(4, *groups), (std::vector<std::size_t>{1, 0, 1, 0}));
  const auto [index, count] = index_family_ids({9, 4, 9});
  EXPECT_EQ(index, (std::vector<std::size_t>{0, 1, 0}));
  EXPECT_EQ(count, 2u);
}

TEST(MtpFitEntry, FailuresInTheirOrder) {
  LongitudinalInput broken = small_input();
  broken.binary_design = Matrix(3, 0);
  auto s = quick_settings();
  s.chain.iterations = 0;
  EXPECT_EQ(fit_mtp_model(s, broken).error().to_string(), "iterations must be positive");
  s = quick_settings();
  EXPECT_EQ(fit_mtp_model(s, broken).error().to_string(),
            "family random-effects layer requires family ids in longitudinal input");
  s.family_effects = false;
  EXPECT_EQ(fit_mtp_model(s, broken).error().to_string(), "binary design matrix must have at least one column");
  LongitudinalInput zeros = small_input();
  zeros.outcome = Matrix(3, 1);
  EXPECT_EQ(fit_mtp_model(s, zeros).error().to_string(), "MTP fitting requires at least one positive outcome");
}

TEST(MtpCovariance, JitterFallbacksAndEmpiricalCovariance) {
  const Matrix singular = Matrix::from_rows({{1, 1}, {1, 1}});
  const Matrix inv = invert_with_jitter(singular);
  const Matrix expected = *invert_by_column_solves(Matrix::from_rows({{1 + 1e-8, 1}, {1, 1 + 1e-8}}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(inv[i], expected[i], std::abs(expected[i]) * 1e-6);
  EXPECT_EQ(invert_with_jitter(Matrix::from_rows({{kNaN, 0}, {0, 1}})), Matrix::identity(2));
  EXPECT_EQ(invert_by_column_solves(singular).error().to_string(), "MTP solver failed");
  EXPECT_EQ(estimate_re_covariance({}), Matrix::identity(2));
  EXPECT_EQ(estimate_re_covariance({{0.5, -2.0}}), Matrix::from_rows({{1e-6, 0}, {0, 1e-6}}));
  EXPECT_EQ(estimate_re_covariance({{1, 0}, {-1, 0}}), Matrix::from_rows({{1, 0}, {0, 1e-6}}));
  EXPECT_EQ(component_means({{1, 2}, {3, 6}}, 2), (std::vector<double>{2, 4}));
}

TEST(MtpLikelihood, RowTermsAndTheirEdges) {
  LongitudinalInput in = small_input();
  in.outcome = Matrix::column({0, 2, 5});
  in.subject_ids = {1, 2, 3};
  Fixture f(in);
  std::vector<double> eta_b{40, 0.2, -0.3}, eta_m{0, 0.5, 1.0};
  const auto terms = mtp_log_likelihood(f.context, f.state, eta_b, eta_m);
  ASSERT_TRUE(terms);
  EXPECT_EQ((*terms)[0], std::log1p(-0.999999999999));
  // kappa 0: the log-skew-normal term equals the lognormal term.
  auto lognormal_context = f.context;
  lognormal_context.lognormal_positive_part = true;
  const auto lognormal = mtp_log_likelihood(lognormal_context, f.state, eta_b, eta_m);
  for (std::size_t r = 1; r < 3; ++r) EXPECT_NEAR((*terms)[r], (*lognormal)[r], 1e-12);
  // Lognormal term by hand: p = logistic(0.2), mu = 0.5 − ln p − 1/2, w = 1.
  const double p = 1 / (1 + std::exp(-0.2));
  const double z = std::log(2.0) - (0.5 - std::log(p) - 0.5);
  EXPECT_NEAR((*lognormal)[1], std::log(p) - std::log(2.0) - (z * z + 1.8378770664093453) / 2, 1e-12);
  // omega 0 and an infinite outcome give no terms; subjects see their proposal only.
  auto flat = f.state;
  flat.omega_sq = 0.0;
  EXPECT_FALSE(mtp_log_likelihood(f.context, flat, eta_b, eta_m));
  LongitudinalInput inf_in = in;
  inf_in.outcome[2] = kInf;
  Fixture g(inf_in);
  EXPECT_FALSE(mtp_log_likelihood(g.context, g.state, eta_b, eta_m));
  const std::vector<double> proposal{0.4, -0.1};
  const auto subject = mtp_subject_log_likelihood(f.context, f.state, eta_b, eta_m, 1, proposal);
  auto moved = f.state;
  moved.random_effects[1] = proposal;
  EXPECT_EQ((*subject)[0], (*mtp_log_likelihood(f.context, moved, eta_b, eta_m))[1]);
  // Subject terms by vector length and slopes.
  const std::vector<double> b4{1, 2, 3, 4};
  EXPECT_EQ(subject_effect_binary_term(b4, 10, true), 21.0);
  EXPECT_EQ(subject_effect_mean_term(b4, 10, true), 43.0);
  EXPECT_EQ(subject_effect_binary_term(std::vector<double>{1, 2}, 10, false), 1.0);
  EXPECT_EQ(subject_effect_mean_term(std::vector<double>{1, 2}, 10, false), 2.0);
  EXPECT_EQ(subject_effect_mean_term(std::vector<double>{}, 10, false), 0.0);
  EXPECT_EQ(initial_omega_sq(in, {}, std::vector<double>{0}, {}, {}, false), 1e-8);
  Matrix h(3, 3);
  const std::vector<double> v{1, 2, 3};
  accumulate_outer_product(h, 2.0, v, 2);
  EXPECT_EQ(h, Matrix::from_rows({{2, 4, 0}, {4, 8, 0}, {0, 0, 0}}));
  EXPECT_EQ(*inverse_diagonal_scales(Matrix::from_rows({{4, 0}, {0, 0.25}})), (std::vector<double>{0.5, 2.0}));
  EXPECT_EQ(inverse_diagonal_scales(Matrix(2, 2)).error().to_string(), "MTP solver failed");
}

TEST(MtpDraws, NormalAndGammaFromTheChainGenerator) {
  auto a = platform::chacha::chacha8_from_seed(20260222);
  auto b = platform::chacha::chacha8_from_seed(20260222);
  const double u1 = static_cast<double>(b.next_u64() >> 11) * 0x1.0p-53;
  const double u2 = static_cast<double>(b.next_u64() >> 11) * 0x1.0p-53;
  EXPECT_EQ(draw_standard_normal(a), std::cos(2 * 3.141592653589793 * u2) *
                                         std::sqrt(-2 * std::log(std::fmax(1 - u1, 2.2250738585072014e-308))));
  EXPECT_TRUE(std::isnan(draw_gamma_scale_two(a, 0.0)));
  EXPECT_TRUE(std::isnan(draw_gamma_scale_two(a, kNaN)));
  double small = 0, large = 0;
  for (int i = 0; i < 20000; ++i) {
    const double g = draw_gamma_scale_two(a, 0.5);
    ASSERT_GE(g, 0.0);
    small += g / 20000;
    large += draw_gamma_scale_two(a, 3.0) / 20000;
  }
  EXPECT_NEAR(small, 1.0, 0.05);  // twice Gamma(0.5): mean 1
  EXPECT_NEAR(large, 6.0, 0.15);
}

TEST(MtpPosterior, SummariesQuantilesAndBins) {
  const std::vector<double> v{1, 2, 3, 4};
  const auto s = summarize_draw_values(v);
  EXPECT_EQ(s.mean, 2.5);
  EXPECT_NEAR(s.std_dev, std::sqrt(1.25), 1e-15);
  EXPECT_NEAR(s.q50, 2.5, 1e-15);
  EXPECT_NEAR(s.q025, 1.075, 1e-12);
  EXPECT_NEAR(s.q975, 3.925, 1e-12);
  const auto one = summarize_draw_values(std::vector<double>{7});
  EXPECT_EQ(one.std_dev, 0.0);
  EXPECT_EQ(one.q025, 7.0);
  EXPECT_EQ(one.q975, 7.0);
  EXPECT_TRUE(std::isnan(interpolated_quantile({}, 0.5)));
  EXPECT_EQ(summarize_draw_values({}).mean, 0.0);

  const std::vector<MtpDraw> draws{{{0.0}, {std::log(2.0)}, 0.1, 1.0}, {{0.0}, {std::log(4.0)}, 0.3, 3.0}};
  const auto post = summarize_mtp_posterior(draws);
  EXPECT_EQ(post.draw_count, 2u);
  EXPECT_NEAR(post.kappa->mean, 0.2, 1e-15);
  EXPECT_EQ(post.beta.size(), 1u);
  EXPECT_FALSE(summarize_mtp_posterior({}).kappa);

  LongitudinalInput in = small_input();  // outcomes 0, 2, 5
  in.outcome = Matrix::column({0, 0, 5});
  EXPECT_EQ(summarize_mtp_posterior_predictive({}, in, 0).error().to_string(), "posterior draws are required");
  EXPECT_EQ(summarize_mtp_posterior_predictive(draws, in, 0).error().to_string(),
            "calibration bin count must be positive");
  const std::vector<MtpDraw> short_beta{{{0.0}, {}, 0, 1}};
  EXPECT_EQ(summarize_mtp_posterior_predictive(short_beta, in, 10).error().to_string(),
            "design columns (1) must match coefficient length (0)");
  const auto check = summarize_mtp_posterior_predictive(draws, in, 10);
  ASSERT_TRUE(check);
  EXPECT_NEAR(check->observed_zero_rate, 2.0 / 3, 1e-15);
  EXPECT_NEAR(check->observed_mean, 5.0 / 3, 1e-15);
  EXPECT_NEAR(check->predicted_mean.mean, 3.0, 1e-12);  // exp(ln 2), exp(ln 4)
  EXPECT_NEAR(check->predicted_zero_rate.mean, 0.5, 1e-15);
  ASSERT_EQ(check->calibration_bins.size(), 10u);
  EXPECT_EQ(check->calibration_bins[5].count, 3u);  // p = 0.5
  EXPECT_EQ(check->calibration_bins[0].count, 0u);
  EXPECT_EQ(check->calibration_bins[0].mean_predicted_probability, 0.0);

  LongitudinalInput five = small_input();
  const std::vector<double> probs{1.0, 0.3, kNaN};
  const auto bins = build_calibration_bins(probs, five, 10);
  EXPECT_EQ(bins[9].count, 1u);
  EXPECT_EQ(bins[3].count, 1u);
  EXPECT_EQ(bins[0].count, 1u);
  EXPECT_EQ(bins[9].upper, 1.0);
}

TEST(MtpSubjectProposals, SerialAndParallelSlotsAgreeAndWorkerFailuresAreReported) {
  const LongitudinalInput in = simulate_mtp(100, 3, 3);
  Fixture f(in);
  LikelihoodCache cache;
  cache.eta_binary.assign(in.outcome.rows(), 0.1);
  cache.eta_mean.assign(in.outcome.rows(), 1.0);
  cache.row_loglik = *mtp_log_likelihood(f.context, f.state, cache.eta_binary, cache.eta_mean);
  std::vector<std::vector<double>> proposals(100);
  for (std::size_t s = 0; s < 100; ++s) proposals[s] = {0.01 * static_cast<double>(s), -0.02};
  // A subject with a cost and an infinite mean term: its rows are not finite, no result.
  std::size_t with_cost = 0;
  while (!(in.outcome[f.groups[with_cost].rows[0]] > 0 || in.outcome[f.groups[with_cost].rows[1]] > 0 ||
           in.outcome[f.groups[with_cost].rows[2]] > 0))
    ++with_cost;
  proposals[with_cost] = {0.0, kInf};
  const auto serial = evaluate_subjects_serially(f.context, cache, f.state, proposals, 0, 100);
  auto slots = empty_subject_results(0, 100);
  ASSERT_TRUE(propose_subjects_in_parallel(100, 13, proposals, f.context, cache, f.state, slots));
  ASSERT_EQ(slots.size(), 100u);
  EXPECT_FALSE(slots[with_cost]);
  for (std::size_t s = 0; s < 100; ++s) {
    ASSERT_EQ(slots[s].has_value(), serial[s].has_value());
    if (!slots[s]) continue;
    EXPECT_EQ(slots[s]->new_terms, serial[s]->new_terms);
    EXPECT_EQ(slots[s]->prior_difference, serial[s]->prior_difference);
  }
  proposals[91] = {0, 0, 0, 0, 0};  // a programming fault inside a worker
  auto failing = empty_subject_results(0, 100);
  const auto fault = propose_subjects_in_parallel(100, 13, proposals, f.context, cache, f.state, failing);
  ASSERT_FALSE(fault);
  EXPECT_EQ(fault.error().to_string(), "subject proposal worker panicked");
  EXPECT_TRUE(empty_subject_results(5, 3).empty());
}

// A worker that runs out of memory is no panic of the fit, which would send the caller on to a
// smaller attempt: std::bad_alloc is thrown on the calling thread once every worker has ended, from
// the chunked evaluation and from the chain's subject step (5,000 subjects: blocks on several
// threads) alike.
TEST(MtpSubjectProposals, OutOfMemoryInAWorkerIsThrownOnTheCallingThread) {
  struct Hook {
    Hook() {
      ::setenv("VARNAK_TEST_HOOK_BAD_ALLOC", "mtp_subject_proposals", 1);
      platform::test_hooks::rearm_for_tests();
    }
    ~Hook() { ::unsetenv("VARNAK_TEST_HOOK_BAD_ALLOC"); }
  };
  const LongitudinalInput few = simulate_mtp(100, 3, 3);
  Fixture f(few);
  LikelihoodCache cache;
  cache.eta_binary.assign(few.outcome.rows(), 0.1);
  cache.eta_mean.assign(few.outcome.rows(), 1.0);
  cache.row_loglik = *mtp_log_likelihood(f.context, f.state, cache.eta_binary, cache.eta_mean);
  const std::vector<std::vector<double>> proposals(100, std::vector<double>{0.01, -0.02});
  {
    const Hook hook;
    auto slots = empty_subject_results(0, 100);
    EXPECT_THROW((void)propose_subjects_in_parallel(100, 13, proposals, f.context, cache, f.state, slots),
                 std::bad_alloc);
  }
  const LongitudinalInput many = simulate_mtp(5000, 4, 29);
  const auto s = quick_settings(12, 4, 2);
  {
    const Hook hook;
    EXPECT_THROW((void)detail::fit_mtp_model(s, many, 8), std::bad_alloc);
  }
  // Without the hook the same chain runs.
  EXPECT_TRUE(detail::fit_mtp_model(s, many, 8));
}

namespace {

void expect_same_chain(const MtpFit& one, const MtpFit& many) {
  ASSERT_EQ(one.draws.size(), many.draws.size());
  for (std::size_t i = 0; i < one.draws.size(); ++i) {
    EXPECT_EQ(one.draws[i].alpha, many.draws[i].alpha) << i;
    EXPECT_EQ(one.draws[i].beta, many.draws[i].beta) << i;
    EXPECT_EQ(one.draws[i].kappa, many.draws[i].kappa) << i;
    EXPECT_EQ(one.draws[i].omega_sq, many.draws[i].omega_sq) << i;
  }
  EXPECT_EQ(one.acceptance_alpha, many.acceptance_alpha);
  EXPECT_EQ(one.acceptance_beta, many.acceptance_beta);
  EXPECT_EQ(one.acceptance_random_effects, many.acceptance_random_effects);
  EXPECT_EQ(one.acceptance_family_effects, many.acceptance_family_effects);
  EXPECT_EQ(one.acceptance_kappa, many.acceptance_kappa);
  EXPECT_EQ(one.acceptance_omega_sq, many.acceptance_omega_sq);
}

}  // namespace

TEST(MtpChain, DrawsDoNotDependOnTheNumberOfWorkers) {
  const LongitudinalInput in = simulate_mtp(120, 4, 11);  // at least 64 subjects: the parallel path
  const auto s = quick_settings(80, 20, 7);
  const auto one = detail::fit_mtp_model(s, in, 1);
  const auto many = detail::fit_mtp_model(s, in, 8);
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_TRUE(many);
  expect_same_chain(*one, *many);
  EXPECT_EQ(one->draws.size(), 9u);  // iterations 20, 27, ..., 76: one more than retained
  EXPECT_EQ(one->retained_draws, 8u);
  auto other = s;
  other.chain.seed = 20260223;
  EXPECT_NE(detail::fit_mtp_model(other, in, 8)->draws.back().alpha, one->draws.back().alpha);
  EXPECT_EQ(one->subject_effect_count, 2u);
  EXPECT_EQ(one->binary_coefficient_count, 2u);
}

TEST(MtpChain, DrawsDoNotDependOnTheNumberOfThreadsAcrossManyBlocks) {
  // 5,000 subjects of 4 rows in 2,500 families: the all-row passes, the subject and family
  // steps and the draws made ahead each span several blocks, so threads finish them in
  // varying order; with either positive part, since the lognormal one skips kappa's draws.
  const LongitudinalInput in = simulate_mtp(5000, 4, 29);
  for (const bool lognormal : {false, true}) {
    auto s = quick_settings(12, 4, 2);
    s.lognormal_positive_part = lognormal;
    const auto one = detail::fit_mtp_model(s, in, 1);
    ASSERT_TRUE(one) << one.error().to_string();
    EXPECT_GT(one->acceptance_random_effects, 0.0);
    EXPECT_LT(one->acceptance_random_effects, 1.0);
    EXPECT_GT(one->acceptance_family_effects, 0.0);
    EXPECT_LT(one->acceptance_family_effects, 1.0);
    for (const std::size_t threads : {3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << "lognormal " << lognormal << ", threads " << threads);
      const auto many = detail::fit_mtp_model(s, in, threads);
      ASSERT_TRUE(many);
      expect_same_chain(*one, *many);
    }
  }
}

TEST(MtpChain, SwitchesOfTheModel) {
  const LongitudinalInput in = simulate_mtp(40, 4, 13);
  auto s = quick_settings(40, 10, 1);
  s.lognormal_positive_part = true;
  s.family_effects = false;
  s.chain.time_slopes = true;
  const auto fit = fit_mtp_model(s, in);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_EQ(fit->acceptance_kappa, 0.0);
  EXPECT_EQ(fit->acceptance_family_effects, 0.0);
  for (const auto& d : fit->draws) EXPECT_EQ(d.kappa, 0.0);
  EXPECT_EQ(fit->subject_effect_count, 4u);
  EXPECT_EQ(fit->draws.size(), 30u);  // thinning 1 after burn-in keeps every iteration
  // The starting values use no random numbers: equal for any seed.
  const auto groups = *group_rows_by_subject(in);
  const auto index = map_rows_to_subjects(in.outcome.rows(), groups);
  const auto a = compute_mtp_start_values(groups, in, index, 160, false);
  const auto b = compute_mtp_start_values(groups, in, index, 160, false);
  EXPECT_EQ(a->alpha, b->alpha);
  EXPECT_EQ(a->re_covariance, b->re_covariance);
}

TEST(MtpRecovery, TrueFixedEffectsInsideCredibleIntervals) {
  // 400 subjects of 6 rows, two subjects per family, about three rows in four with a cost;
  // a chain long enough for the adaptation to settle.
  const MtpTruth truth{{1.2, 0.5}, {1.5, 0.4}, 0.5, 0.8, 0.6, 0.15};
  const LongitudinalInput in = simulate_mtp(400, 6, 7, truth);
  MtpSettings s;
  s.chain.iterations = 1200;
  s.chain.burn_in = 750;
  s.chain.thinning = 2;
  const auto fit = fit_mtp_model(s, in);
  ASSERT_TRUE(fit) << fit.error().to_string();
  ASSERT_TRUE(fit->posterior);
  for (std::size_t j = 0; j < 2; ++j) {
    const auto& a = fit->posterior->alpha[j];
    const auto& b = fit->posterior->beta[j];
    EXPECT_LE(a.q025, truth.alpha[j]) << "alpha " << j;
    EXPECT_GE(a.q975, truth.alpha[j]) << "alpha " << j;
    EXPECT_LE(b.q025, truth.beta[j]) << "beta " << j;
    EXPECT_GE(b.q975, truth.beta[j]) << "beta " << j;
  }
  const auto& omega = *fit->posterior->omega_sq;
  EXPECT_LE(omega.q025, truth.omega_sq * 1.5);
  // The adapted blocks end inside the acceptance targets.
  for (double rate : {fit->acceptance_alpha, fit->acceptance_beta, fit->acceptance_random_effects}) {
    EXPECT_GE(rate, s.proposal.target_accept_low);
    EXPECT_LE(rate, s.proposal.target_accept_high);
  }
  EXPECT_GT(fit->acceptance_family_effects, 0.0);
  EXPECT_GT(fit->acceptance_omega_sq, 0.0);
}

namespace {

// reference/convergence_reference.csv: series name -> draws, and -> (rhat, ess_bulk).
struct ConvergenceReference {
  std::map<std::string, std::vector<double>> draws;
  std::map<std::string, std::pair<double, double>> values;
};

ConvergenceReference convergence_reference() {
  ConvergenceReference out;
  for (const auto& r : read_csv(reference_dir() + "/convergence_reference.csv")) {
    const double v = r[2] == "NA" ? kNaN : std::stod(r[2]);
    if (r[1] == "draw")
      out.draws[r[0]].push_back(v);
    else if (r[1] == "rhat")
      out.values[r[0]].first = v;
    else
      out.values[r[0]].second = v;
  }
  return out;
}

std::vector<MtpDraw> draws_of(const std::vector<double>& values) {
  std::vector<MtpDraw> out;
  for (double v : values) out.push_back(MtpDraw{{v, 0.5 * v}, {-v}, v, 1.0 + v * v});
  return out;
}

}  // namespace

// Split R-hat and bulk effective sample size against the R package posterior (rhat_basic,
// ess_bulk), on series made by reference/make_convergence_reference.R.
TEST(MtpConvergence, DiagnosticsMatchThePosteriorPackage) {
  const auto ref = convergence_reference();
  ASSERT_EQ(ref.draws.size(), 7u);
  for (const auto& [name, draws] : ref.draws) {
    const auto [rhat, ess] = ref.values.at(name);
    EXPECT_NEAR(split_rhat(draws), rhat, 1e-10 * rhat) << name;
    EXPECT_NEAR(bulk_effective_sample_size(draws), ess, 1e-10 * ess) << name;
  }
  // qnorm of R.
  for (const auto& [p, z] : std::vector<std::pair<double, double>>{{1e-10, -6.36134090240405570},
                                                                   {0.01, -2.32634787404084076},
                                                                   {0.3, -0.52440051270804067},
                                                                   {0.5, 0.0},
                                                                   {0.97, 1.88079360815125041},
                                                                   {1 - 1e-12, 7.03448691004783555}})
    EXPECT_NEAR(normal_quantile(p), z, 1e-15 * (1 + std::abs(z))) << p;
  EXPECT_EQ(normal_quantile(0.0), -kInf);
  EXPECT_TRUE(std::isnan(normal_quantile(1.5)));
  // Draws that never move, or too few, have neither figure.
  const std::vector<double> constant(30, 0.25), three{1, 2, 3};
  EXPECT_TRUE(std::isnan(split_rhat(constant)) && std::isnan(bulk_effective_sample_size(constant)));
  EXPECT_TRUE(std::isnan(split_rhat(three)) && std::isnan(bulk_effective_sample_size(three)));
  EXPECT_TRUE(std::isnan(split_rhat(std::vector<double>{1, 2, kNaN, 4, 5, 6})));
}

TEST(MtpConvergence, AChainStuckAtItsStartIsNotConverged) {
  const auto ref = convergence_reference();
  struct Case {
    std::string name;
    std::vector<double> values;
    bool converged;
  };
  const std::vector<Case> cases = {
      {"mixing well", ref.draws.at("iid_30"), true},
      {"antithetic", ref.draws.at("antithetic_30"), true},
      {"tiny steps from its start", ref.draws.at("stuck_30"), false},
      {"drifting", ref.draws.at("trend_45"), false},
      {"never left its start", std::vector<double>(30, 0.3), false},
  };
  for (const auto& c : cases) {
    const auto summary = summarize_mtp_convergence(draws_of(c.values), true);
    EXPECT_EQ(summary.converged, c.converged) << c.name;
    EXPECT_EQ(summary.alpha.size(), 2u);
    EXPECT_EQ(summary.beta.size(), 1u);
    EXPECT_TRUE(summary.kappa);
    EXPECT_EQ(summary.draw_count, c.values.size());
  }
  // One parameter that does not move is enough.
  auto draws = draws_of(ref.draws.at("iid_30"));
  for (auto& d : draws) d.omega_sq = 2.0;
  EXPECT_FALSE(summarize_mtp_convergence(draws, true).converged);
  // A kappa that is not sampled (lognormal positive part) is not judged.
  for (auto& d : draws) {
    d.omega_sq = 1.0 + d.alpha[0] * d.alpha[0];
    d.kappa = 0.0;
  }
  const auto lognormal = summarize_mtp_convergence(draws, false);
  EXPECT_FALSE(lognormal.kappa);
  EXPECT_TRUE(lognormal.converged);
  EXPECT_FALSE(summarize_mtp_convergence({}, true).converged);
}

TEST(MtpStartValues, SeparationIsFoundAndFittedWithARidge) {
  // All costs positive, the smallest 5 % taken as zero (as the engine does): they all fall in
  // the reference group, so each of the nine other groups has no zero, and the unpenalised
  // logistic fit has no finite optimum: R's deviance rule stops it far along the separating
  // direction, as glm stops. The starting values find the separation and take the ridge fit.
  auto rng = platform::chacha::chacha12_from_seed(3);
  const std::size_t n = 1200;
  LongitudinalInput in;
  in.binary_design = Matrix(n, 10);
  in.outcome = Matrix(n, 1);
  for (std::size_t r = 0; r < n; ++r) {
    in.binary_design(r, 0) = 1.0;
    const std::size_t group = rng.next_f64() < 0.6 ? 0 : 1 + rng.uniform_below(9);
    if (group > 0) in.binary_design(r, group) = 1.0;
    in.outcome[r] = std::exp((group == 0 ? 5.0 : 9.0) + standard_normal(rng));
    in.subject_ids.push_back(r / 4);
    in.time.push_back(static_cast<double>(r % 4));
  }
  in.mean_design = in.binary_design;
  in.family_ids = in.subject_ids;
  std::vector<double> sorted(in.outcome.values().begin(), in.outcome.values().end());
  std::sort(sorted.begin(), sorted.end());
  Matrix indicator(n, 1);
  for (std::size_t r = 0; r < n; ++r) {
    if (in.outcome[r] <= sorted[n / 20]) in.outcome[r] = 0.0;
    indicator[r] = in.outcome[r] > 0 ? 1.0 : 0.0;
  }
  const auto plain = fit_logistic_irls(in.binary_design, indicator, nullptr, 50);
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_GT(plain->coefficients[1], 12.0);
  const auto ridge = fit_logistic_irls(in.binary_design, indicator, nullptr, 50, kSeparationRidge);
  ASSERT_TRUE(ridge) << ridge.error().to_string();
  EXPECT_TRUE(matrix_is_finite(ridge->coefficients));
  EXPECT_GT(ridge->coefficients[1], 3.0);  // large, as the data say, but finite
  EXPECT_LT(ridge->coefficients[1], 12.0);
  const auto groups = *group_rows_by_subject(in);
  const auto starting = compute_mtp_start_values(groups, in, map_rows_to_subjects(n, groups), 160, false);
  ASSERT_TRUE(starting) << starting.error().to_string();
  for (std::size_t j = 1; j < 10; ++j) EXPECT_LT(starting->alpha[j], 12.0) << j;
  const auto fit = fit_mtp_model(quick_settings(), in);
  ASSERT_TRUE(fit) << fit.error().to_string();
  EXPECT_TRUE(fit->convergence);

  // Without separation the unpenalised fit stands, unchanged.
  const LongitudinalInput mixed = simulate_mtp(60, 4, 21);
  Matrix mixed_indicator(mixed.outcome.rows(), 1);
  for (std::size_t r = 0; r < mixed.outcome.rows(); ++r) mixed_indicator[r] = mixed.outcome[r] > 0 ? 1.0 : 0.0;
  const auto unpenalised = fit_logistic_irls(mixed.binary_design, mixed_indicator, nullptr, 50);
  const auto start = fit_start_logistic(mixed.binary_design, mixed_indicator, nullptr, 50);
  ASSERT_TRUE(unpenalised && start);
  EXPECT_EQ(start->coefficients, unpenalised->coefficients);
}

// Known parameters on 3080 rows (280 subjects over the 11 years 2010..2020) whose design holds five
// covariates, one an unscaled calendar year beside the intercept (intercepts near -120 and -75): the
// proposals, made in standardised coordinates, move every coefficient; after 4000 iterations the
// posterior means lie within two posterior standard deviations of the truth, every split R-hat is
// below 1.05 and every block accepts between 0.1 and 0.6 of its moves after burn-in.
// A single chain of this length has bulk effective sample sizes of some 40 to 100 per coefficient
// (the binary and mean parts are updated one after the other and their intercepts are coupled through
// the positive costs' location), so on other simulated data sets a split R-hat may reach 1.1.
// The data come from the model itself with its subject effects at zero and without the family
// layer, and the coefficients' prior is vague (variance 1e6): under the engine's variance of 1000
// an intercept of -120 is pulled towards 0, and the family layer's fixed variance of 1 inflates
// the logit coefficients of data without family effects; both are properties of the target, not of
// the chain.
TEST(MtpRecovery, KnownParametersWithAnUnscaledYearColumn) {
  MtpYearTruth truth;
  truth.subject_sd_binary = 0.0;
  truth.subject_sd_mean = 0.0;
  truth.family_sd = 0.0;
  const LongitudinalInput in = simulate_mtp_with_year(280, 11, 20260326, truth);
  MtpSettings s;
  s.priors.alpha_prior_variance = 1e6;
  s.priors.beta_prior_variance = 1e6;
  s.family_effects = false;
  s.chain.iterations = 4000;
  s.chain.burn_in = 1000;
  s.chain.thinning = 1;
  s.chain.seed = 20260222;
  const auto fit = fit_mtp_model(s, in);
  ASSERT_TRUE(fit) << fit.error().to_string();
  ASSERT_TRUE(fit->posterior && fit->convergence);
  const auto& post = *fit->posterior;
  const auto& conv = *fit->convergence;
  for (std::size_t j = 0; j < truth.alpha.size(); ++j) {
    EXPECT_LE(std::abs(post.alpha[j].mean - truth.alpha[j]), 2.0 * post.alpha[j].std_dev)
        << "alpha " << j << ": " << post.alpha[j].mean << " sd " << post.alpha[j].std_dev;
    EXPECT_LE(std::abs(post.beta[j].mean - truth.beta[j]), 2.0 * post.beta[j].std_dev)
        << "beta " << j << ": " << post.beta[j].mean << " sd " << post.beta[j].std_dev;
    EXPECT_LT(conv.alpha[j].rhat, kMaxSplitRhat) << "alpha " << j;
    EXPECT_LT(conv.beta[j].rhat, kMaxSplitRhat) << "beta " << j;
  }
  ASSERT_TRUE(conv.kappa);
  EXPECT_LT(conv.kappa->rhat, kMaxSplitRhat);
  EXPECT_LT(conv.omega_sq.rhat, kMaxSplitRhat);
  // Every block that runs accepts a workable share of its moves after burn-in.
  for (std::size_t b : {0u, 1u, 2u, 4u, 5u}) {
    EXPECT_GE(fit->acceptance_after_burn_in[b], 0.1) << b;
    EXPECT_LE(fit->acceptance_after_burn_in[b], 0.6) << b;
  }
}

// The adaptation interval gives at least four adaptations in any burn-in; the block scale is the
// random-walk factor 2.38/√d.
TEST(MtpChain, AdaptationIntervalAndBlockScale) {
  EXPECT_EQ(adaptation_interval(50, 40), 10u);
  EXPECT_EQ(adaptation_interval(50, 60), 15u);
  EXPECT_EQ(adaptation_interval(50, 80), 20u);
  EXPECT_EQ(adaptation_interval(50, 1000), 50u);
  EXPECT_EQ(adaptation_interval(50, 3), 1u);
  EXPECT_EQ(adaptation_interval(50, 0), 1u);
  EXPECT_DOUBLE_EQ(block_proposal_factor(4), 1.19);
  EXPECT_DOUBLE_EQ(block_proposal_factor(1), 2.38);
  // Standardised coordinates: centred and scaled columns beside an intercept of ones.
  const Matrix x = Matrix::from_rows({{1, 2010, 0}, {1, 2012, 1}, {1, 2014, 0}, {1, 2016, 1}});
  const auto scaling = standardising_scaling(x, RowSet::all(4));
  EXPECT_TRUE(scaling.centred);
  EXPECT_DOUBLE_EQ(scaling.centre[1], 2013.0);
  EXPECT_DOUBLE_EQ(scaling.spread[1], std::sqrt(5.0));
  EXPECT_DOUBLE_EQ(scaling.centre[2], 0.5);
  EXPECT_DOUBLE_EQ(scaling.spread[2], 0.5);
  EXPECT_EQ(scaling.spread[0], 1.0);
  // Without an intercept the columns are only scaled; a constant column is left as it is.
  const auto plain = standardising_scaling(Matrix::from_rows({{2, 5}, {2, 9}}), RowSet::all(2));
  EXPECT_FALSE(plain.centred);
  EXPECT_EQ(plain.spread[0], 1.0);
  EXPECT_EQ(plain.centre[1], 0.0);
  EXPECT_DOUBLE_EQ(plain.spread[1], 2.0);
}
