/*
 * Reduces the retained draws of a chain to summaries. Each parameter's values are gathered across
 * the draws and then condensed to a mean, a spread and three quantiles. The predictive check works
 * draw by draw instead: it averages predictions over the rows, keeps one number per draw and
 * summarises those numbers, while the row probabilities averaged over the draws go into the
 * calibration bins. Nothing is shared between calls; the quantile function needs sorted input,
 * which summarize_draw_values prepares.
 */
#include "semicontinuous_models/models/mtp/posterior.hpp"

#include "semicontinuous_models/utils/linalg.hpp"
#include "semicontinuous_models/utils/numeric.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace semicontinuous_models {

namespace {

// Sorting needs a strict weak ordering, which plain < does not give once a NaN is among the
// values; hence the explicit comparator.
std::vector<double> sorted_copy(std::span<const double> values) {
  std::vector<double> v(values.begin(), values.end());
  std::stable_sort(v.begin(), v.end(), total_order_less);
  return v;
}

double dot_row(const Matrix& x, std::size_t r, const std::vector<double>& c) {
  double s = 0.0;
  for (std::size_t k = 0; k < c.size(); ++k) s += x(r, k) * c[k];
  return s;
}

}  // namespace

double interpolated_quantile(std::span<const double> v, double q) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  // fmax drops a NaN operand, so a NaN q becomes 0 and yields the smallest value. The clamp also
  // keeps both indices inside v.
  q = std::fmin(std::fmax(q, 0.0), 1.0);
  // With five values and q = 0.025, h is 0.1, so the result is 0.9·v[0] + 0.1·v[1].
  const double h = static_cast<double>(v.size() - 1) * q;
  const double lo = std::floor(h), hi = std::ceil(h);
  const auto l = static_cast<std::size_t>(lo), u = static_cast<std::size_t>(hi);
  // Besides saving work, this keeps an infinite order statistic: the formula below would compute 0
  // times infinity and return NaN.
  if (l == u) return v[l];
  const double f = h - lo;
  return (1.0 - f) * v[l] + f * v[u];
}

PosteriorParamSummary summarize_draw_values(std::span<const double> values) {
  if (values.empty()) return {};
  double sum = 0.0;
  for (double x : values) sum += x;
  const double n = saturating_count(values.size());
  const double mean = sum / n;
  double ss = 0.0;
  for (double x : values) ss += (x - mean) * (x - mean);
  const auto sorted = sorted_copy(values);
  // The variance divides by n, not n − 1: the values 1, 2, 3 give a standard deviation of √(2/3),
  // about 0.816, and quantiles 1.05, 2 and 2.95.
  return {mean, std::sqrt(ss / std::fmax(n, 1.0)), interpolated_quantile(sorted, 0.025),
          interpolated_quantile(sorted, 0.5), interpolated_quantile(sorted, 0.975)};
}

PredictiveSummary summarize_predictive_values(std::span<const double> values) {
  const auto s = summarize_draw_values(values);
  return {s.mean, s.q025, s.q50, s.q975};
}

std::vector<double> gather_alpha_across_draws(std::span<const MtpDraw> draws, std::size_t j) {
  std::vector<double> out;
  out.reserve(draws.size());
  for (const auto& d : draws) out.push_back(d.alpha[j]);
  return out;
}

std::vector<double> gather_beta_across_draws(std::span<const MtpDraw> draws, std::size_t j) {
  std::vector<double> out;
  out.reserve(draws.size());
  for (const auto& d : draws) out.push_back(d.beta[j]);
  return out;
}

ParameterDraws parameter_draws(std::span<const MtpDraw> draws) {
  ParameterDraws out;
  if (draws.empty()) return out;
  // Later draws must hold at least as many coefficients as the first, since the gathering indexes
  // them without a check.
  for (std::size_t j = 0; j < draws.front().alpha.size(); ++j) out.alpha.push_back(gather_alpha_across_draws(draws, j));
  for (std::size_t j = 0; j < draws.front().beta.size(); ++j) out.beta.push_back(gather_beta_across_draws(draws, j));
  for (const auto& d : draws) {
    out.kappa.push_back(d.kappa);
    out.omega_sq.push_back(d.omega_sq);
  }
  return out;
}

MtpPosteriorSummary summarize_mtp_posterior(std::span<const MtpDraw> draws) {
  MtpPosteriorSummary out;
  if (draws.empty()) return out;
  const ParameterDraws p = parameter_draws(draws);
  for (const auto& v : p.alpha) out.alpha.push_back(summarize_draw_values(v));
  for (const auto& v : p.beta) out.beta.push_back(summarize_draw_values(v));
  out.kappa = summarize_draw_values(p.kappa);
  out.omega_sq = summarize_draw_values(p.omega_sq);
  out.draw_count = draws.size();
  return out;
}

// Needs bins of at least 1, which the predictive check ensures before it calls, and an outcome for
// each probability.
std::vector<MtpCalibrationBin> build_calibration_bins(std::span<const double> prob, const LongitudinalInput& input,
                                                      std::uint64_t bins) {
  std::vector<std::vector<std::size_t>> members(bins);
  const double b = saturating_count(bins);
  for (std::size_t i = 0; i < prob.size(); ++i) {
    const double p = std::fmin(std::fmax(prob[i], 0.0), 1.0);
    const double k = std::floor(p * b);
    std::uint64_t bin = 0;
    // With 10 bins, 0.37 goes to bin 3; a probability of 1 would give bin 10 and is pulled back to
    // 9, so the last bin includes its upper bound.
    if (!std::isnan(k)) bin = std::min<std::uint64_t>(static_cast<std::uint64_t>(k), bins - 1);
    members[bin].push_back(i);
  }
  std::vector<MtpCalibrationBin> out;
  for (std::uint64_t j = 0; j < bins; ++j) {
    // An empty bin stays in the output with count 0 and both rates 0, so positions match bin
    // indices.
    MtpCalibrationBin bin{j, saturating_count(j) / b, saturating_count(j + 1) / b, members[j].size(), 0.0, 0.0};
    if (!members[j].empty()) {
      double sp = 0.0, positive = 0.0;
      for (auto i : members[j]) {
        sp += prob[i];
        if (input.outcome[i] > 0.0) positive += 1.0;
      }
      bin.mean_predicted_probability = sp / saturating_count(members[j].size());
      bin.observed_positive_rate = positive / saturating_count(members[j].size());
    }
    out.push_back(bin);
  }
  return out;
}

std::expected<MtpPredictiveCheck, MtpError> summarize_mtp_posterior_predictive(std::span<const MtpDraw> draws,
                                                                               const LongitudinalInput& in,
                                                                               std::uint64_t bins) {
  using K = MtpError::Kind;
  if (draws.empty()) return std::unexpected(MtpError::of(K::NoDraws));
  if (bins == 0) return std::unexpected(MtpError::of(K::NoBins));
  if (auto ok = validate_longitudinal_input(in); !ok) return std::unexpected(MtpError::from_input(ok.error()));
  const std::size_t n = in.outcome.rows();
  const std::size_t pb = in.binary_design.cols(), pm = in.mean_design.cols();
  const double rows = saturating_count(n);
  std::vector<double> prob_total(n, 0.0), zero_rates, means, briers;
  for (const auto& d : draws) {
    // Checked for each draw, because dot_row takes its length from the coefficients and would read
    // past the design's columns.
    if (d.alpha.size() != pb) return std::unexpected(MtpError::of(K::DesignColumns, pb, d.alpha.size()));
    if (d.beta.size() != pm) return std::unexpected(MtpError::of(K::DesignColumns, pm, d.beta.size()));
    double zero = 0.0, mean = 0.0, brier = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double p = stable_logistic(dot_row(in.binary_design, i, d.alpha));
      // No factor p is needed: mtp_row_term subtracts ln p from the log-scale location, so exp of
      // this predictor is the mean over zeros and positives together, comparable with
      // observed_mean.
      const double mu = std::exp(dot_row(in.mean_design, i, d.beta));
      prob_total[i] += p;
      zero += 1.0 - p;
      mean += mu;
      const double e = p - (in.outcome[i] > 0.0 ? 1.0 : 0.0);
      brier += e * e;
    }
    zero_rates.push_back(zero / rows);
    means.push_back(mean / rows);
    briers.push_back(brier / rows);
  }
  const double draw_count = saturating_count(draws.size());
  for (double& p : prob_total) p /= draw_count;
  MtpPredictiveCheck out;
  double zeros = 0.0, sum = 0.0;
  for (double y : in.outcome.values()) {
    if (y <= 0.0) zeros += 1.0;
    sum += y;
  }
  out.observed_zero_rate = zeros / rows;
  out.observed_mean = sum / rows;
  out.predicted_zero_rate = summarize_predictive_values(zero_rates);
  out.predicted_mean = summarize_predictive_values(means);
  out.brier = summarize_predictive_values(briers);
  out.calibration_bins = build_calibration_bins(prob_total, in, bins);
  return out;
}

}  // namespace semicontinuous_models
