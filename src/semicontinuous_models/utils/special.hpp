#pragma once
// Special functions of the cost models. Pure, so safe on any thread (std::lgamma writes a
// global and is never used here).
namespace semicontinuous_models {

double erf(double x) noexcept;
// ln Γ(x) by a Lanczos series (g = 10.900511, 11 terms), with reflection below 0.5.
double ln_gamma(double x) noexcept;
// ψ(x) = d/dx ln Γ(x) and ψ'(x), for x > 0 (recurrence up to 6, then the asymptotic series).
double digamma(double x) noexcept;
double trigamma(double x) noexcept;
// a·ln b − lnΓ(a) − (a + 1)·ln x − b/x; −∞ unless x, a and b are all positive.
double inverse_gamma_log_density(double x, double shape, double scale) noexcept;

}  // namespace semicontinuous_models
