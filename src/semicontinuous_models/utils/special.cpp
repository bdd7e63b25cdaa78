/*
 * Computes the error function, the logarithm of the gamma function with its first two derivatives,
 * and the log density of the inverse gamma distribution. erf and ln_gamma choose a formula by the
 * range of the argument, while digamma and trigamma first move the argument up to where one series
 * is accurate. Only the density builds on another function here, ln_gamma. Nothing is kept between
 * calls, so they may come in any order.
 */
#include "semicontinuous_models/utils/special.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace semicontinuous_models {

double erf(double x) noexcept {
  if (std::isnan(x)) return x;
  if (x == 0.0) return 0.0;
  // erf is odd, so this recurses once at most and the branches below see only x > 0.
  if (x < 0.0) return -erf(-x);
  if (x == std::numeric_limits<double>::infinity()) return 1.0;
  // The two factors add up to 2/√π ≈ 1.128379, the slope at 0; the next term is smaller by x²/3
  // and is lost in rounding.
  if (x < 1e-10) return 1.125 * x + 0.0033791670955125737 * x;
  if (x < 0.5) {
    static constexpr std::array<double, 8> p = {0.0033791670955125737, -0.0007369565304816795, -0.3747323373929196,
                                                0.08174424487335873,   -0.04210893199365486,   0.007016570951209575,
                                                -0.004950912559824351, 0.0008716465990379225};
    static constexpr std::array<double, 8> q = {1.0,
                                                -0.21808821808792464,
                                                0.4125429727254421,
                                                -0.08418911478731067,
                                                0.06553388564002416,
                                                -0.012001960445494177,
                                                0.00408165558926174,
                                                -0.0006159007215577697};
    double pn = 0.0, qn = 0.0;
    // Both polynomials are evaluated from the highest power down in one loop, so p and q must keep
    // the same length.
    for (std::size_t i = p.size(); i-- > 0;) {
      pn = pn * x + p[i];
      qn = qn * x + q[i];
    }
    return 1.125 * x + x * pn / qn;
  }
  if (x >= 110.0) return 1.0;
  // The platform's complementary error function is accurate to well within the 1e-10
  // relative error the models need on [0.5, 110).
  return 1.0 - std::erfc(x);
}

double ln_gamma(double x) noexcept {
  static constexpr double g = 10.900511;
  static constexpr std::array<double, 11> d = {2.4857408913875355e-05, 1.0514237858172197,     -3.4568709722201625,
                                               4.512277094668948,      -2.9828522532357664,    1.056397115771267,
                                               -0.19542877319164587,   0.01709705434044412,    -0.0005719261174043057,
                                               4.633994733599057e-06,  -2.7199490848860772e-09};
  static constexpr double ln_2_sqrt_e_over_pi = 0.6207822376352452;
  static constexpr double e = 2.718281828459045;
  static constexpr double ln_pi = 1.1447298858494002;
  static constexpr double pi = 3.141592653589793;
  if (x >= 0.5) {
    // Smallest terms first: ln Γ(1) and ln Γ(2) come out within an ulp of 0.
    double s = 0.0;
    for (std::size_t k = d.size() - 1; k >= 1; --k) s += d[k] / (x + static_cast<double>(k) - 1.0);
    s += d[0];
    return std::log(s) + ln_2_sqrt_e_over_pi + (x - 0.5) * std::log((x - 0.5 + g) / e);
  }
  double s = 0.0;
  for (std::size_t k = d.size() - 1; k >= 1; --k) s += d[k] / (static_cast<double>(k) - x);
  s += d[0];
  // Reflection: ln Γ(x) = ln π − ln sin(πx) − ln Γ(1 − x). With 1 − x put into the branch above,
  // its denominators x + k − 1 become the k − x summed here.
  return ln_pi - std::log(std::sin(pi * x)) - std::log(s) - ln_2_sqrt_e_over_pi -
         (0.5 - x) * std::log((0.5 - x + g) / e);
}

double inverse_gamma_log_density(double x, double shape, double scale) noexcept {
  // The negated comparisons also catch NaN, which x <= 0.0 would let through.
  if (!(x > 0.0) || !(shape > 0.0) || !(scale > 0.0)) return -std::numeric_limits<double>::infinity();
  return shape * std::log(scale) - ln_gamma(shape) - (shape + 1.0) * std::log(x) - scale / x;
}

double digamma(double x) noexcept {
  double shift = 0.0;
  // Uses ψ(x) = ψ(x + 1) − 1/x. For x = 1, five steps reach 6 with a shift of about −2.2833; the
  // series there gives about 1.7061, together −0.5772.
  while (x < 6.0) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  const double series = f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f * (1.0 / 132)))));
  return shift + std::log(x) - 0.5 / x - series;
}

double trigamma(double x) noexcept {
  double shift = 0.0;
  // Uses ψ'(x) = ψ'(x + 1) + 1/x², so the shift grows here.
  while (x < 6.0) {
    shift += 1.0 / (x * x);
    x += 1.0;
  }
  const double f = 1.0 / (x * x);
  const double series =
      1.0 / x + f / 2.0 + f / x * (1.0 / 6 - f * (1.0 / 30 - f * (1.0 / 42 - f * (1.0 / 30 - f * (5.0 / 66)))));
  return shift + series;
}

}  // namespace semicontinuous_models
