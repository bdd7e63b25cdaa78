#include "semicontinuous_models/models/mtp/likelihood.hpp"

#include "semicontinuous_models/models/mtp/covariance.hpp"
#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/special.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace semicontinuous_models {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kLn2 = 0.6931471805599453;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kMinNormal = 2.2250738585072014e-308;

double clamp_probability(double p) noexcept { return std::fmin(std::fmax(p, 1e-12), 0.999999999999); }

double normal_cdf(double x) noexcept { return (semicontinuous_models::erf(x / kSqrt2) + 1.0) / 2.0; }

// What every row term of one call shares.
struct PositivePart {
    bool lognormal;
    bool valid;  // omega a positive finite number
    double w;
    double log_w;
    double kappa;
    double log_phi_delta_w;
};

PositivePart positive_part(const MtpSamplerContext& c, const MtpChainState& s) {
    PositivePart pp{c.lognormal_positive_part, false, std::sqrt(s.omega_sq), 0.0, s.kappa, 0.0};
    pp.valid = std::isfinite(pp.w) && pp.w > 0.0;
    if (pp.valid) {
        pp.log_w = std::log(pp.w);
        const double delta = s.kappa / std::sqrt(1.0 + s.kappa * s.kappa);
        pp.log_phi_delta_w = std::log(clamp_probability(normal_cdf(delta * pp.w)));
    }
    return pp;
}

double log_outcome(const MtpSamplerContext& c, std::size_t row) noexcept {
    return c.log_outcome ? (*c.log_outcome)[row] : std::log(c.input->outcome[row]);
}

double row_term(double y, double log_y, double eta1, double eta2, const PositivePart& pp) noexcept {
    const double p = clamp_probability(stable_logistic(eta1));
    if (!(y > 0.0)) return std::log1p(-p);
    if (std::isinf(y) || !pp.valid) return -std::numeric_limits<double>::infinity();
    const double log_p = std::log(p);
    const double w2 = pp.w * pp.w;
    if (pp.lognormal) {
        const double mu = eta2 - log_p - w2 / 2.0;
        const double z = (log_y - mu) / pp.w;
        return log_p - log_y - pp.log_w - (z * z + kLn2Pi) / 2.0;
    }
    const double mu = eta2 - kLn2 - log_p - pp.log_phi_delta_w - w2 / 2.0;
    const double z = (log_y - mu) / pp.w;
    return log_p + kLn2 - log_y - pp.log_w - (z * z + kLn2Pi) / 2.0 +
           std::log(clamp_probability(normal_cdf(pp.kappa * z)));
}

std::array<double, 2> family_pair(const MtpSamplerContext& c, const MtpChainState& s, std::size_t row) {
    if (c.family_index == nullptr) return {0.0, 0.0};
    return s.family_effects[(*c.family_index)[row]];
}

double quadratic_form(const Matrix& p, std::span<const double> v) {
    if (v.size() > p.rows()) throw std::logic_error("random-effect vector longer than the precision matrix");
    double s = 0.0;
    for (std::size_t j = 0; j < v.size(); ++j)
        for (std::size_t l = 0; l < v.size(); ++l) s += p(j, l) * v[j] * v[l];
    return s;
}

std::optional<SubjectProposalResult> evaluate_one(const MtpSamplerContext& c, const LikelihoodCache& cache,
                                                  const MtpChainState& s, const std::vector<double>& proposal,
                                                  std::size_t subject) {
    const auto& rows = (*c.subjects)[subject].rows;
    SubjectProposalResult r;
    for (auto row : rows) r.old_sum += cache.row_loglik[row];
    const double old_prior = -quadratic_form(s.re_precision, s.random_effects[subject]) / 2.0;
    auto terms = mtp_subject_log_likelihood(c, s, cache.eta_binary, cache.eta_mean, subject, proposal);
    if (!terms) return std::nullopt;
    for (double t : *terms) r.new_sum += t;
    r.prior_difference = -quadratic_form(s.re_precision, proposal) / 2.0 - old_prior;
    r.new_terms = std::move(*terms);
    return r;
}

}  // namespace

double subject_effect_binary_term(std::span<const double> b, double time, bool random_slopes) noexcept {
    const double t = random_slopes ? time : 0.0;
    double v = 0.0;
    if (b.size() >= 1) v += b[0];
    if (b.size() >= 2) v += t * b[1];
    return v;
}

double subject_effect_mean_term(std::span<const double> b, double time, bool random_slopes) noexcept {
    const double t = random_slopes ? time : 0.0;
    double v = 0.0;
    if (b.size() >= 2) v += b[1] * (random_slopes ? 0.0 : 1.0);
    if (b.size() >= 3) v += b[2] * (random_slopes ? 1.0 : 0.0);
    if (b.size() == 4) v += t * b[3];
    return v;
}

std::optional<std::vector<double>> mtp_log_likelihood(const MtpSamplerContext& c, const MtpChainState& s,
                                                      std::span<const double> eta_binary,
                                                      std::span<const double> eta_mean) {
    const LongitudinalInput& in = *c.input;
    const std::size_t n = in.outcome.rows();
    const PositivePart pp = positive_part(c, s);
    // Rows are independent: their terms are computed on the task pool, then checked in row order.
    std::vector<double> terms(n);
    parallel_for_rows(n, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r) {
            const auto& b = s.random_effects[(*c.subject_index)[r]];
            const auto fam = family_pair(c, s, r);
            const double eta1 = eta_binary[r] + subject_effect_binary_term(b, in.time[r], c.random_slopes) + fam[0];
            const double eta2 = eta_mean[r] + subject_effect_mean_term(b, in.time[r], c.random_slopes) + fam[1];
            terms[r] = row_term(in.outcome[r], log_outcome(c, r), eta1, eta2, pp);
        }
    });
    for (double t : terms)
        if (!std::isfinite(t)) return std::nullopt;
    return terms;
}

std::optional<std::vector<double>> mtp_subject_log_likelihood(const MtpSamplerContext& c, const MtpChainState& s,
                                                              std::span<const double> eta_binary,
                                                              std::span<const double> eta_mean, std::size_t subject,
                                                              std::span<const double> proposal) {
    if (proposal.size() > 4) throw std::logic_error("random-effect vector longer than 4");
    const LongitudinalInput& in = *c.input;
    const PositivePart pp = positive_part(c, s);
    const auto& rows = (*c.subjects)[subject].rows;
    std::vector<double> terms;
    terms.reserve(rows.size());
    for (auto r : rows) {
        const auto fam = family_pair(c, s, r);
        const double eta1 = eta_binary[r] + subject_effect_binary_term(proposal, in.time[r], c.random_slopes) + fam[0];
        const double eta2 = eta_mean[r] + subject_effect_mean_term(proposal, in.time[r], c.random_slopes) + fam[1];
        const double t = row_term(in.outcome[r], log_outcome(c, r), eta1, eta2, pp);
        if (!std::isfinite(t)) return std::nullopt;
        terms.push_back(t);
    }
    return terms;
}

std::optional<std::vector<double>> mtp_family_log_likelihood(const MtpSamplerContext& c, const MtpChainState& s,
                                                             const LikelihoodCache& cache,
                                                             std::span<const std::size_t> rows,
                                                             std::array<double, 2> pair) {
    const LongitudinalInput& in = *c.input;
    const PositivePart pp = positive_part(c, s);
    std::vector<double> terms;
    terms.reserve(rows.size());
    for (auto r : rows) {
        const auto& b = s.random_effects[(*c.subject_index)[r]];
        const double eta1 = cache.eta_binary[r] + subject_effect_binary_term(b, in.time[r], c.random_slopes) + pair[0];
        const double eta2 = cache.eta_mean[r] + subject_effect_mean_term(b, in.time[r], c.random_slopes) + pair[1];
        const double t = row_term(in.outcome[r], log_outcome(c, r), eta1, eta2, pp);
        if (!std::isfinite(t)) return std::nullopt;
        terms.push_back(t);
    }
    return terms;
}

std::vector<SubjectProposalSlot> evaluate_subject_proposals(const MtpSamplerContext& c, const LikelihoodCache& cache,
                                                            const MtpChainState& s,
                                                            const std::vector<std::vector<double>>& proposals,
                                                            std::size_t first, std::size_t end) {
    std::vector<SubjectProposalSlot> out;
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
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::fmax(std::sqrt(std::abs((*inverse)(i, i))), kMinNormal);
    return out;
}

double draw_uniform(platform::chacha::ChaCha& rng) noexcept { return rng.next_f64(); }

double draw_standard_normal(platform::chacha::ChaCha& rng) noexcept {
    const double u1 = draw_uniform(rng);
    const double u2 = draw_uniform(rng);
    return std::cos(2.0 * 3.141592653589793 * u2) * std::sqrt(-2.0 * std::log(std::fmax(1.0 - u1, kMinNormal)));
}

double draw_gamma_scale_two(platform::chacha::ChaCha& rng, double shape) noexcept {
    if (!(shape > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    if (shape < 1.0) {
        const double u = draw_uniform(rng);
        const double g = draw_gamma_scale_two(rng, shape + 1.0);
        return g * std::pow(std::fmax(1.0 - u, kMinNormal), 1.0 / shape);
    }
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double z = draw_standard_normal(rng);
        double v = 1.0 + c * z;
        if (v <= 0.0) continue;
        const double u = draw_uniform(rng);
        v = v * v * v;
        if (u < 1.0 - 0.0331 * z * z * z * z) return 2.0 * d * v;
        if (std::log(u) < z * z / 2.0 + d * (1.0 - v + std::log(v))) return 2.0 * d * v;
    }
}

}  // namespace semicontinuous_models
