/*
 * Judges whether a chain has settled from its draws alone. The draws of each parameter are split
 * into two halves that are treated as two chains. One path compares the means and variances of the
 * raw halves. The other replaces the draws by normal scores of their pooled ranks and divides the
 * draw count by an autocorrelation time. Draws that cannot be judged become NaN at the split, and
 * the final verdict relies on NaN failing its comparisons. No state is kept between calls.
 */
#include "semicontinuous_models/models/mtp/convergence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>

namespace semicontinuous_models {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The two halves of the draws, or nothing when they cannot be judged: halves shorter than
// min_half, a non-finite draw, or draws that do not vary (by less than the machine epsilon).
struct Halves {
  std::span<const double> first;
  std::span<const double> second;
};

// The finite test has to come before minmax_element, because a NaN would break the ordering it
// relies on. The variation threshold is absolute, not relative to the size of the draws. With 7
// draws half is 3, so the views cover indices 0–2 and 4–6 and index 3 is skipped. The views point
// into the caller's draws and must not outlive them.
std::optional<Halves> split_halves(std::span<const double> draws, std::size_t min_half) {
  const std::size_t half = draws.size() / 2;
  if (half < min_half) return std::nullopt;
  if (!std::all_of(draws.begin(), draws.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(draws.begin(), draws.end());
  if (*hi - *lo < std::numeric_limits<double>::epsilon()) return std::nullopt;
  return Halves{draws.first(half), draws.last(half)};
}

double mean_of(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Sample variance (divisor n − 1).
double variance_of(std::span<const double> v, double mean) {
  // Needs at least two values, or the divisor is zero; split_rhat ensures this by asking for
  // halves of 2 or more.
  double s = 0.0;
  for (double x : v) s += (x - mean) * (x - mean);
  return s / static_cast<double>(v.size() - 1);
}

// Autocovariances at lags 0 … n − 1 with divisor n (Geyer's biased estimate).
std::vector<double> autocovariance(std::span<const double> v) {
  const std::size_t n = v.size();
  const double m = mean_of(v);
  std::vector<double> out(n, 0.0);
  // Every lag is divided by n, not by its n − lag products, which damps the noisy long lags. The
  // work grows with the square of n.
  for (std::size_t lag = 0; lag < n; ++lag) {
    double s = 0.0;
    for (std::size_t i = 0; i + lag < n; ++i) s += (v[i] - m) * (v[i + lag] - m);
    out[lag] = s / static_cast<double>(n);
  }
  return out;
}

// The effective sample size of two chains of equal length n.
double two_chain_ess(std::span<const double> a, std::span<const double> b) {
  const std::size_t n = a.size();
  const std::array<std::vector<double>, 2> acov = {autocovariance(a), autocovariance(b)};
  const double nd = static_cast<double>(n);
  auto mean_acov = [&](std::size_t lag) { return (acov[0][lag] + acov[1][lag]) / 2.0; };
  // Lag 0 was divided by n; the factor n / (n − 1) turns it into the mean sample variance of the
  // two chains.
  const double mean_var = mean_acov(0) * nd / (nd - 1.0);
  const double ma = mean_of(a), mb = mean_of(b), mm = (ma + mb) / 2.0;
  // The last bracket is the variance of the two chain means with divisor 2 − 1: means 1 and 3 have
  // centre 2 and give 1 + 1 = 2. Chains that sit apart thus raise var_plus, and with it every
  // autocorrelation below.
  const double var_plus = mean_var * (nd - 1.0) / nd + ((ma - mm) * (ma - mm) + (mb - mm) * (mb - mm));
  // Geyer's initial positive sequence of the autocorrelations, in pairs of lags.
  std::vector<double> rho(n, 0.0);
  rho[0] = 1.0;
  double rho_even = 1.0;
  double rho_odd = 1.0 - (mean_var - mean_acov(1)) / var_plus;
  rho[1] = rho_odd;
  std::size_t t = 0;
  // The bound keeps t + 1 inside rho and the autocovariances after the step of 2. It also means
  // that halves of 3 to 5 draws never enter the loop: tau is then −1 + 2 + 1 = 2 and the result is
  // half the pooled draws, whatever their values.
  while (t + 5 < n && !std::isnan(rho_even + rho_odd) && rho_even + rho_odd > 0.0) {
    t += 2;
    rho_even = 1.0 - (mean_var - mean_acov(t)) / var_plus;
    rho_odd = 1.0 - (mean_var - mean_acov(t + 1)) / var_plus;
    if (rho_even + rho_odd >= 0.0) {
      rho[t] = rho_even;
      rho[t + 1] = rho_odd;
    }
  }
  const std::size_t max_t = t;
  // A pair with a negative sum ends the loop with both its entries still 0, yet a positive even
  // lag is kept. With 0.1 and −0.3 the pair is dropped, but rho[max_t] becomes 0.1 and enters tau
  // once, not twice.
  if (rho_even > 0.0) rho[max_t] = rho_even;
  // Geyer's initial monotone sequence.
  for (t = 2; t + 2 <= max_t; t += 2) {
    // Pairs are capped from the front, so a lowered pair also limits the ones after it. If the
    // previous pair sums to 0.8 and this one to 1.0, both entries here become 0.4.
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
      rho[t + 1] = rho[t];
    }
  }
  const double draws = 2.0 * nd;
  // Geyer's truncated sum; with no lag pair kept (max_t 0) the lag-0 term counts as the sum.
  double sum = max_t == 0 ? rho[0] : 0.0;
  for (std::size_t i = 0; i < max_t; ++i) sum += rho[i];
  double tau = -1.0 + 2.0 * sum + rho[max_t];
  // The floor on tau caps the result at draws · log10(draws), which matters for negatively
  // correlated draws: 1000 draws can count as at most 3000.
  tau = std::fmax(tau, 1.0 / std::log10(draws));
  return draws / tau;
}

}  // namespace

double normal_quantile(double p) noexcept {
  if (std::isnan(p) || p < 0.0 || p > 1.0) return kNaN;
  if (p == 0.0) return -std::numeric_limits<double>::infinity();
  if (p == 1.0) return std::numeric_limits<double>::infinity();
  const double q = p - 0.5;
  // The central range, p from 0.075 to 0.925, uses a ratio of polynomials in 0.425² − q².
  // Multiplying by q gives the sign and makes p = 0.5 return exactly 0.
  if (std::abs(q) <= 0.425) {
    const double r = 0.180625 - q * q;
    return q *
           (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r + 67265.770927008700853) * r +
                45921.953931549871457) *
                   r +
               13731.693765509461125) *
                  r +
              1971.5909503065514427) *
                 r +
             133.14166789178437745) *
                r +
            3.387132872796366608) /
           (((((((r * 5226.495278852545925 + 28729.085735721942674) * r + 39307.89580009271061) * r +
                21213.794301586595867) *
                   r +
               5394.1960214247511077) *
                  r +
              687.1870074920579083) *
                 r +
             42.313330701600911252) *
                r +
            1.0);
  }
  // The tails work on the smaller of p and 1 − p, and the sign is restored at the end. For p =
  // 0.025, r is about 1.92, the first branch gives about 1.96 and the function returns −1.96. The
  // second branch takes over once the tail falls below e⁻²⁵.
  double r = std::sqrt(-std::log(q < 0.0 ? p : 1.0 - p));
  double value;
  if (r <= 5.0) {
    r -= 1.6;
    value = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
                 1.27045825245236838258) *
                    r +
                3.64784832476320460504) *
                   r +
               5.7694972214606914055) *
                  r +
              4.6303378461565452959) *
                 r +
             1.42343711074968357734) /
            (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
                 0.14810397642748007459) *
                    r +
                0.68976733498510000455) *
                   r +
               1.6763848301838038494) *
                  r +
              2.05319162663775882187) *
                 r +
             1.0);
  } else {
    r -= 5.0;
    value = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
                 0.026532189526576123093) *
                    r +
                0.29656057182850489123) *
                   r +
               1.7848265399172913358) *
                  r +
              5.4637849111641143699) *
                 r +
             6.6579046435011037772) /
            (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
                 7.868691311456132591e-4) *
                    r +
                0.0148753612908506148525) *
                   r +
               0.13692988092273580531) *
                  r +
              0.59983220655588793769) *
                 r +
             1.0);
  }
  return q < 0.0 ? -value : value;
}

double split_rhat(std::span<const double> draws) {
  const auto halves = split_halves(draws, 2);
  if (!halves) return kNaN;
  const double n = static_cast<double>(halves->first.size());
  const double m1 = mean_of(halves->first), m2 = mean_of(halves->second);
  // For draws 1, 2, 3, 4 the halves have means 1.5 and 3.5 and variance 0.5 each, so var_plus is
  // 0.25 + 2 = 2.25 and the result is √4.5, about 2.12. Two constant but different halves make
  // this zero and the result infinite, which fails the limit.
  const double within = (variance_of(halves->first, m1) + variance_of(halves->second, m2)) / 2.0;
  const double mm = (m1 + m2) / 2.0;
  const double between_over_n = (m1 - mm) * (m1 - mm) + (m2 - mm) * (m2 - mm);
  const double var_plus = (n - 1.0) / n * within + between_over_n;
  return std::sqrt(var_plus / within);
}

double bulk_effective_sample_size(std::span<const double> draws) {
  const auto halves = split_halves(draws, 3);
  if (!halves) return kNaN;
  // Rank-normalise the draws of both halves together: average ranks for ties, then
  // Φ⁻¹((rank − 3/8) / (S + 1/4)).
  std::vector<double> pooled(halves->first.begin(), halves->first.end());
  pooled.insert(pooled.end(), halves->second.begin(), halves->second.end());
  const std::size_t s = pooled.size();
  std::vector<std::size_t> order(s);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Only the indices are sorted, so that each score can be written back to its draw's place; the
  // autocorrelations need the draws in chain order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pooled[a] < pooled[b]; });
  std::vector<double> z(s);
  for (std::size_t i = 0; i < s;) {
    std::size_t j = i;
    while (j + 1 < s && pooled[order[j + 1]] == pooled[order[i]]) ++j;
    // Positions i to j hold equal values and share the mean of their 1-based ranks. Among the six
    // draws 1, 2, 2, 3, 4, 5 both 2s get rank 2.5, hence p = 2.125 / 6.25 = 0.34 and a score of
    // about −0.41. The offsets keep p strictly between 0 and 1, so no score is infinite.
    const double rank = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2.0;
    const double value = normal_quantile((rank - 0.375) / (static_cast<double>(s) + 0.25));
    for (std::size_t k = i; k <= j; ++k) z[order[k]] = value;
    i = j + 1;
  }
  const std::size_t half = halves->first.size();
  return two_chain_ess(std::span<const double>(z).first(half), std::span<const double>(z).last(half));
}

MtpConvergence summarize_mtp_convergence(std::span<const MtpDraw> draws, bool kappa_sampled) {
  MtpConvergence out;
  out.draw_count = draws.size();
  auto judge = [&](const std::vector<double>& values) {
    return ParameterConvergence{split_rhat(values), bulk_effective_sample_size(values)};
  };
  const ParameterDraws p = parameter_draws(draws);
  for (const auto& v : p.alpha) out.alpha.push_back(judge(v));
  for (const auto& v : p.beta) out.beta.push_back(judge(v));
  if (kappa_sampled) out.kappa = judge(p.kappa);
  out.omega_sq = judge(p.omega_sq);

  // NaN fails both tests.
  const double min_ess = static_cast<double>(draws.size()) / 2.0;
  // With 1000 draws a parameter needs a bulk size of at least 500. A kappa that was not sampled is
  // left empty and does not hold back the verdict.
  auto ok = [&](const ParameterConvergence& c) { return c.rhat <= kMaxSplitRhat && c.ess_bulk >= min_ess; };
  out.converged = !draws.empty() && std::all_of(out.alpha.begin(), out.alpha.end(), ok) &&
                  std::all_of(out.beta.begin(), out.beta.end(), ok) && (!out.kappa || ok(*out.kappa)) &&
                  ok(out.omega_sq);
  return out;
}

}  // namespace semicontinuous_models
