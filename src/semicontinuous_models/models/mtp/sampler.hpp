#pragma once
// The Bayesian marginalized two-part fit: starting values, the chain driver, the
// Metropolis-within-Gibbs sampling loop with parallel subject proposals, and the entry.
#include "semicontinuous_models/models/mtp/convergence.hpp"
#include "semicontinuous_models/models/mtp/likelihood.hpp"
#include "semicontinuous_models/models/mtp/posterior.hpp"
#include "semicontinuous_models/models/mtp/types.hpp"
#include "semicontinuous_models/utils/linalg.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace semicontinuous_models {

struct MtpFit {
  double acceptance_alpha = 0.0;
  double acceptance_beta = 0.0;
  double acceptance_random_effects = 0.0;
  double acceptance_family_effects = 0.0;
  double acceptance_kappa = 0.0;
  double acceptance_omega_sq = 0.0;
  // The six rates (in the order above) over the iterations after burn-in.
  std::array<double, 6> acceptance_after_burn_in{};
  std::uint64_t iterations = 0;
  std::uint64_t retained_draws = 0;
  std::optional<MtpPosteriorSummary> posterior;
  std::optional<MtpConvergence> convergence;  // with the posterior summary
  std::uint64_t binary_coefficient_count = 0;
  std::uint64_t mean_coefficient_count = 0;
  std::uint64_t subject_effect_count = 0;
  std::vector<MtpDraw> draws;
};

// A failed allocation, on the chain's thread or in a worker, is no error of the fit: it is thrown
// as std::bad_alloc, for the stage to fail as out of memory.
std::expected<MtpFit, MtpError> fit_mtp_model(const MtpSettings& settings, const LongitudinalInput& input);

// Subjects in ascending id order, each with its rows in row order.
std::expected<std::vector<SubjectGroup>, MtpError> group_rows_by_subject(const LongitudinalInput& input);
std::vector<std::size_t> map_rows_to_subjects(std::size_t n, const std::vector<SubjectGroup>& groups);
// Dense family numbers in order of first appearance, and the family count.
std::pair<std::vector<std::size_t>, std::size_t> index_family_ids(const std::vector<std::uint64_t>& family_ids);

struct MtpStartValues {
  std::vector<double> alpha;
  std::vector<double> beta;
  std::vector<std::vector<double>> random_effects;
  Matrix re_covariance;
  double kappa = 0.0;
  double omega_sq = 1e-8;
  bool random_slopes = false;
};

std::expected<MtpStartValues, MtpError> compute_mtp_start_values(const std::vector<SubjectGroup>& subjects,
                                                                 const LongitudinalInput& input,
                                                                 const std::vector<std::size_t>& subject_index,
                                                                 std::uint64_t iterations, bool random_slopes);

struct LogisticFit {
  Matrix coefficients;
  std::uint64_t iterations = 0;
};
// IRLS of a 0/1 response with optional offsets, from zero coefficients; done when no coefficient
// moves by 1e-6, or when the deviance (plus ridge times the sum of the penalised coefficients'
// squares) changes by less than kLogisticDevianceTolerance of itself + 0.1 (R's glm rule); "MTP
// fitting did not converge" at the cap. A ridge above 0 is added to the normal equations of every
// coefficient but the first (the intercept).
inline constexpr double kLogisticDevianceTolerance = 1e-8;
std::expected<LogisticFit, MtpError> fit_logistic_irls(const Matrix& x, const Matrix& response,
                                                       const std::vector<double>* offsets, std::uint64_t cap,
                                                       double ridge = 0.0);
// The logistic fit of the starting values' passes when the binary part is not separated:
// fit_logistic_irls, and when that fails, once more with a ridge of kSeparationRidge. Under
// separation (a design column whose rows all have a positive outcome, or none; found by
// find_logit_separation) the unpenalised fit has no finite optimum, and the starting values take
// the ridge fit, which has one.
inline constexpr double kSeparationRidge = 1e-2;
std::expected<LogisticFit, MtpError> fit_start_logistic(const Matrix& x, const Matrix& response,
                                                        const std::vector<double>* offsets, std::uint64_t cap);
// (X'WX + 1e-8·I + ridge·D) c = X'Wz, D the identity without its (0, 0) entry; "MTP solver failed".
std::expected<Matrix, MtpError> solve_weighted_normal_equations(const Matrix& x, const RowSet& rows,
                                                                std::span<const double> w, std::span<const double> z,
                                                                double ridge = 0.0);

// The standardised coordinates of a coefficient block's proposals: γ_j = s_j·β_j for j ≥ 1 and, with
// an intercept (column 0 all ones), γ_0 = β_0 + Σ_{j≥1} m_j·β_j, m_j and s_j the mean and standard
// deviation of column j (a constant column keeps m = 0, s = 1). A random-walk step in γ is mapped
// back to β before anything is evaluated or stored; the target and its priors stay on β. Empty: the
// identity (steps in β itself).
struct MtpCoefficientScaling {
  std::vector<double> centre;
  std::vector<double> spread;
  bool centred = false;
};
// The scaling of the columns of x over the selected rows.
MtpCoefficientScaling standardising_scaling(const Matrix& x, const RowSet& rows);

// The random-walk scale of a block of d coefficients relative to their standard deviations.
double block_proposal_factor(std::size_t d) noexcept;
// The adaptation interval of a burn-in: at least four adaptations in any burn-in,
// min(adapt_interval, burn_in / 4), at least 1.
std::uint64_t adaptation_interval(std::uint64_t adapt_interval, std::uint64_t burn_in) noexcept;

struct MtpProposalScales {
  // Steps of alpha and beta in the standardised coordinates of alpha_scaling and beta_scaling.
  std::vector<double> alpha;
  std::vector<double> beta;
  MtpCoefficientScaling alpha_scaling;
  MtpCoefficientScaling beta_scaling;
  // The omega_sq at which the beta steps were set (0: none): the mean part's curvature is
  // 1/omega_sq, so its steps follow √(omega_sq / beta_omega_sq) as the chain moves omega_sq.
  double beta_omega_sq = 0.0;
  // Steps of the subject effects. With subject_information (per subject and effect, the curvature
  // of its rows' likelihood at the start), these are factors instead: the step of effect d is
  // random_effect[d] · √(mean over subjects of 1/(information_d + P_dd)), P the current precision
  // of the effects, so the steps follow the covariance that each iteration draws.
  std::vector<double> random_effect;
  std::vector<std::array<double, 4>> subject_information;
  double family_binary = 0.0;
  double family_mean = 0.0;
  double kappa = 0.0;
  double omega_sq = 0.0;
};

struct MtpRunLengths {
  std::uint64_t iterations = 0;
  std::uint64_t burn_in = 0;
  std::uint64_t thinning = 1;
  bool adapt_proposals = true;
};

struct MtpChainOutput {
  std::vector<MtpDraw> draws;
  // alpha, beta, subject random effects, family effects, kappa, omega_sq
  std::array<double, 6> acceptance{};
  // The same over the iterations after burn-in (0 when there are none).
  std::array<double, 6> acceptance_after_burn_in{};
};

// The chain's parts as the fit prepares them.
struct MtpChainSetup {
  const std::vector<std::size_t>* family_index = nullptr;
  const std::vector<SubjectGroup>* subjects = nullptr;
  const std::vector<std::size_t>* subject_index = nullptr;
  std::size_t subject_count = 0;
  std::size_t family_count = 0;
  std::uint64_t expected_draws = 0;
  const LongitudinalInput* input = nullptr;
  MtpStartValues start;
  MtpSettings settings;
};

std::expected<MtpChainOutput, MtpError> run_mtp_chain(const MtpChainSetup& setup);

std::expected<MtpChainOutput, MtpError> run_mtp_sampler_loop(const MtpSamplerContext& context,
                                                             platform::chacha::ChaCha& rng, MtpChainState& state,
                                                             MtpProposalScales scales, const MtpRunLengths& run,
                                                             const MtpProposalTuning& tuning,
                                                             std::uint64_t expected_draws);

// Subject evaluation over chunks of c consecutive subjects, on the calling thread or on the
// task pool. A worker that ends abnormally gives "subject proposal worker panicked", one whose
// allocation fails std::bad_alloc, thrown on the calling thread once every worker has ended. The
// sampling loop evaluates its subjects in fixed blocks instead (chain_steps.hpp).
std::vector<SubjectProposalSlot> empty_subject_results(std::size_t start, std::size_t end);
std::vector<SubjectProposalSlot> evaluate_subjects_serially(const MtpSamplerContext& context,
                                                            const LikelihoodCache& cache, const MtpChainState& state,
                                                            const std::vector<std::vector<double>>& proposals,
                                                            std::size_t start, std::size_t end);
std::expected<void, MtpError> propose_subjects_in_parallel(std::size_t subjects, std::size_t chunk,
                                                           const std::vector<std::vector<double>>& proposals,
                                                           const MtpSamplerContext& context,
                                                           const LikelihoodCache& cache, const MtpChainState& state,
                                                           std::vector<SubjectProposalSlot>& slots);

namespace detail {
// fit_mtp_model with its parallel work confined to `threads` threads of the task pool (0: no
// limit of its own), for tests: the result is the same for every count.
std::expected<MtpFit, MtpError> fit_mtp_model(const MtpSettings& settings, const LongitudinalInput& input,
                                              std::size_t threads);
}  // namespace detail

}  // namespace semicontinuous_models
