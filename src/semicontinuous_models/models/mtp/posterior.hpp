/*
 * Declares the records that carry a chain's output to its readers, and the functions that fill
 * them. Spans of MtpDraw go in; parameter summaries, calibration bins and the predictive check
 * come out as plain values that own their data. The functions keep no state between calls.
 */
#pragma once
// Posterior summaries of the retained MTP draws and posterior predictive checks.
#include "semicontinuous_models/input/longitudinal.hpp"
#include "semicontinuous_models/models/mtp/types.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace semicontinuous_models {

// One retained state of the chain. Subject and family effects are not part of it, so predictions
// made from draws rest on the coefficients alone.
struct MtpDraw {
  std::vector<double> alpha;
  std::vector<double> beta;
  double kappa = 0.0;
  double omega_sq = 0.0;
};

// The defaults double as the result for an empty list of values: zeros, not NaN.
struct PosteriorParamSummary {
  double mean = 0.0;
  double std_dev = 0.0;
  double q025 = 0.0;
  double q50 = 0.0;
  double q975 = 0.0;
};

struct MtpPosteriorSummary {
  // Stays empty when there were no draws, which tells that case apart from a summary whose values
  // are 0.
  std::optional<PosteriorParamSummary> kappa;
  std::optional<PosteriorParamSummary> omega_sq;
  std::vector<PosteriorParamSummary> alpha;
  std::vector<PosteriorParamSummary> beta;
  std::uint64_t draw_count = 0;
};

struct PredictiveSummary {
  double mean = 0.0;
  double q025 = 0.0;
  double q50 = 0.0;
  double q975 = 0.0;
};

struct MtpCalibrationBin {
  std::uint64_t bin_index = 0;
  // Bin j of n spans j/n to (j + 1)/n, so bin 3 of 10 covers 0.3 to 0.4.
  double lower = 0.0;
  double upper = 0.0;
  std::uint64_t count = 0;
  double mean_predicted_probability = 0.0;
  double observed_positive_rate = 0.0;
};

struct MtpPredictiveCheck {
  std::vector<MtpCalibrationBin> calibration_bins;
  double observed_zero_rate = 0.0;
  double observed_mean = 0.0;
  PredictiveSummary predicted_zero_rate;
  PredictiveSummary predicted_mean;
  // Summarises one mean squared error per draw, not the error of the averaged probabilities.
  PredictiveSummary brier;
};

MtpPosteriorSummary summarize_mtp_posterior(std::span<const MtpDraw> draws);
PosteriorParamSummary summarize_draw_values(std::span<const double> values);
PredictiveSummary summarize_predictive_values(std::span<const double> values);
// Linear interpolation between order statistics at (n − 1)·q; NaN for an empty list.
double interpolated_quantile(std::span<const double> sorted, double q);
// Fails without draws, with zero bins, on invalid input, or when a draw's coefficient counts
// differ from the design columns.
std::expected<MtpPredictiveCheck, MtpError> summarize_mtp_posterior_predictive(std::span<const MtpDraw> draws,
                                                                               const LongitudinalInput& input,
                                                                               std::uint64_t bins);
std::vector<MtpCalibrationBin> build_calibration_bins(std::span<const double> probabilities,
                                                      const LongitudinalInput& input, std::uint64_t bins);

// The j-th coefficient of every draw, in draw order.
std::vector<double> gather_alpha_across_draws(std::span<const MtpDraw> draws, std::size_t j);
std::vector<double> gather_beta_across_draws(std::span<const MtpDraw> draws, std::size_t j);

// The draws of every stored parameter, each in draw order (coefficient counts from the first draw).
struct ParameterDraws {
  std::vector<std::vector<double>> alpha;
  std::vector<std::vector<double>> beta;
  std::vector<double> kappa;
  std::vector<double> omega_sq;
};
ParameterDraws parameter_draws(std::span<const MtpDraw> draws);

}  // namespace semicontinuous_models
