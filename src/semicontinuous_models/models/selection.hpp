#pragma once
// Comparison of the cost-model families: in-sample fit, information criteria, Tweedie
// powers and cross-validation.
#include "semicontinuous_models/models/cross_validation.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace semicontinuous_models {

struct ModelComparisonOptions {
  std::vector<double> tweedie_powers{1.2, 1.5, 1.8};
  TwoPartOptions two_part;
  TweedieOptions tweedie;
  LognormalOptions lognormal;
  bool include_lognormal = true;
  // Only the fold count and the seed are read here; the comparison's own options above
  // go to every fold.
  CrossValidationSettings cross_validation;
  // Settings of a second, elastic-net two-part model that callers may keep with the
  // comparison settings; the comparison itself does not fit it.
  std::optional<TwoPartOptions> two_part_elastic_net;
};

struct ModelMetrics {
  std::string model;
  FitMetrics metrics;
};

struct ModelInformationCriteria {
  std::string model;
  double loglik = 0.0;
  double aic = 0.0;
  double bic = 0.0;
};

struct TweedieCandidate {
  Matrix coefficients;
  double fit_power = 0.0;  // the power of the TweedieFit
  double power = 0.0;      // as requested
  FitMetrics metrics;
  double loglik = 0.0;
  double aic = 0.0;
  double bic = 0.0;
};

struct TweedieRanking {
  double power = 0.0;
  double rmse = 0.0;
  double mae = 0.0;
  double rmsle = 0.0;
  double r2 = 0.0;
  double deviance = 0.0;
  double aic = 0.0;
  double bic = 0.0;
};

struct ModelSelectionError {
  enum class Kind { InvalidInput, TwoPart, Tweedie, Lognormal, CrossValidation };
  Kind kind;
  std::variant<ModelInputError, ModelError, TweedieError, LognormalError, CrossValidationError> cause;
  std::string to_string() const;
};

// A model of the comparison ("two_part", a Tweedie label, "lognormal") left out because one of its
// fits failed, with the first failure: in sample, or in a fold ("cross-validation failed: ...").
struct ModelFailure {
  std::string model;
  ModelSelectionError error;
};

// A model that failed in sample or in any fold has no row in any list; `failures` names each such
// model once, in the order the failures were met.
struct ModelComparison {
  std::vector<ModelMetrics> in_sample;
  std::vector<ModelInformationCriteria> information_criteria;
  std::vector<ModelMetrics> cross_validation;
  std::vector<ModelMetrics> cv_ranking;
  std::vector<ModelInformationCriteria> tweedie_criteria;
  std::vector<TweedieRanking> tweedie_cv_ranking;
  std::vector<ModelFailure> failures;
};

// What the information criteria compare, for the notes beside their tables.
inline constexpr std::string_view kInformationCriteriaNote =
    "Every model's log-likelihood covers the same rows (every person-year, zero costs included), each "
    "dispersion at its maximum-likelihood value; with zero costs the lognormal row is the lognormal hurdle "
    "(the two-part model's logit part for zero or positive, then the lognormal density of the positive "
    "costs), counting both parts' parameters.";

// Fails on an invalid input or fold count, and when no model fits (with the first failure).
std::expected<ModelComparison, ModelSelectionError> compare_model_families(const ModelInput& input,
                                                                           const ModelComparisonOptions& options);

// "tweedie p=" and the power as the shortest plain decimal that reads back as the same double.
std::string tweedie_label(double power);
// The shortest plain (never exponent) decimal that reads back as the same double: 1.5, 1, 1.25.
std::string shortest_plain_decimal(double value);

// Internal steps, exposed for tests. The candidate fits leave a failed power out; `failures`,
// when given, receives each such power's label and error.
std::vector<TweedieCandidate> fit_tweedie_candidates(const ModelInput& input, std::span<const double> powers,
                                                     std::vector<ModelFailure>* failures = nullptr);
ModelInformationCriteria tweedie_information_criteria(const TweedieCandidate& candidate, const ModelInput& input);
std::vector<TweedieRanking> build_tweedie_ranking(std::span<const TweedieFoldMetrics> sorted_entries,
                                                  std::span<const TweedieCandidate> candidates);

}  // namespace semicontinuous_models
