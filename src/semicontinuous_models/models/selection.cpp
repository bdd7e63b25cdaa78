/*
 * Fits the two-part, Tweedie and optional lognormal models to one input and ranks them by
 * in-sample fit, information criteria and cross-validated error. Fits run first, then
 * cross-validation on the models still standing, and only then are the result tables filled,
 * because a failure at either stage removes a model from all of them. Labels tie the stages
 * together: failures, skips and table rows are matched by model name. A stop request ends the
 * comparison between steps with an error.
 */
#include "semicontinuous_models/models/selection.hpp"

#include "semicontinuous_models/models/prediction.hpp"
#include "semicontinuous_models/utils/numeric.hpp"
#include "semicontinuous_models/utils/stop.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace semicontinuous_models {

namespace {

using K = ModelSelectionError::Kind;

// Used for the candidate fits in place of the caller's Tweedie options, so a candidate at power
// 1.5 can differ from the main fit at 1.5.
const TweedieOptions kCandidateOptions{50, 1e-6, 1e-6, 0.0, true, false};

}  // namespace

std::string ModelSelectionError::to_string() const {
  // Works for each cause because all alternatives of the variant offer to_string.
  const std::string inner = std::visit([](const auto& e) { return e.to_string(); }, cause);
  switch (kind) {
    case K::InvalidInput:
      return "invalid model input: " + inner;
    case K::TwoPart:
      return "two-part fit failed: " + inner;
    case K::Tweedie:
      return "tweedie fit failed: " + inner;
    case K::Lognormal:
      return "log-normal fit failed: " + inner;
    case K::CrossValidation:
      return "cross-validation failed: " + inner;
  }
  return {};
}

std::string shortest_plain_decimal(double value) {
  // Handled before to_chars, which would spell it in lower case.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation can be long: the largest double has 309 digits, and the tiniest ones need over
  // 320 decimal places. 400 characters hold them all.
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, r.ptr);
}

// Doubles as the key by which failures are looked up. Distinct finite powers get distinct labels
// since the decimal reads back exactly; 1.5 gives "tweedie p=1.5".
std::string tweedie_label(double power) { return "tweedie p=" + shortest_plain_decimal(power); }

std::vector<TweedieCandidate> fit_tweedie_candidates(const ModelInput& input, std::span<const double> powers,
                                                     std::vector<ModelFailure>* failures) {
  std::vector<TweedieCandidate> out;
  const std::uint64_t p = input.design.cols();
  for (double power : powers) {
    auto fit = fit_tweedie_glm(input.design, input.outcome, std::nullopt, power, kCandidateOptions, input.column_names);
    if (!fit) {
      if (failures) failures->push_back({tweedie_label(power), {K::Tweedie, fit.error()}});
      // The result can therefore be shorter than powers, and its positions need not line up with
      // them; match by power or label.
      continue;
    }
    const Matrix mu = predict_tweedie(fit->coefficients, input.design);
    TweedieCandidate c;
    c.metrics = compute_fit_metrics(input.outcome, mu, power);
    c.loglik = tweedie_log_likelihood(input.outcome, mu, power);
    // Aliased columns are not estimated and are not counted: 10 columns with 2 aliased pass 8 to
    // the parameter count.
    const auto ic =
        information_criteria(c.loglik, tweedie_parameter_count(p - fit->aliased.size(), power), input.outcome.rows());
    c.aic = ic.aic;
    c.bic = ic.bic;
    c.fit_power = fit->power;
    c.power = power;
    // Moved only now, as the prediction above still needed the coefficients.
    c.coefficients = std::move(fit->coefficients);
    out.push_back(std::move(c));
  }
  return out;
}

ModelInformationCriteria tweedie_information_criteria(const TweedieCandidate& c, const ModelInput&) {
  return {tweedie_label(c.power), c.loglik, c.aic, c.bic};
}

std::vector<TweedieRanking> build_tweedie_ranking(std::span<const TweedieFoldMetrics> sorted,
                                                  std::span<const TweedieCandidate> candidates) {
  std::vector<TweedieRanking> out;
  for (const auto& e : sorted) {
    // AIC and BIC start as NaN and stay so when no candidate has this power. The initializers
    // follow the field order of TweedieRanking.
    TweedieRanking r{e.power,      e.metrics.rmse,     e.metrics.mae, e.metrics.rmsle,
                     e.metrics.r2, e.metrics.deviance, std::nan(""),  std::nan("")};
    for (const auto& c : candidates) {
      // Powers are compared with a small tolerance, and the first match wins when a power was
      // requested twice.
      if (std::abs(c.power - e.power) < 1e-12) {
        r.aic = c.aic;
        r.bic = c.bic;
        break;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::expected<ModelComparison, ModelSelectionError> compare_model_families(const ModelInput& input,
                                                                           const ModelComparisonOptions& o) {
  if (auto ok = validate_model_input(input); !ok)
    return std::unexpected(ModelSelectionError{K::InvalidInput, ok.error()});
  // Each model warns once about its aliased columns, however often it is refitted here.
  const AliasedWarningScope warnings;
  ModelComparison out;
  // A model is left out at its first failure, and only then: a later failure of the same model
  // (a repeated power) adds nothing.
  auto failed = [&](std::string_view model) {
    return std::any_of(out.failures.begin(), out.failures.end(),
                       [&](const ModelFailure& f) { return f.model == model; });
  };
  auto fail = [&](std::string model, ModelSelectionError error) {
    if (!failed(model)) out.failures.push_back({std::move(model), std::move(error)});
  };
  // At a stop signal the comparison ends after the fit that saw it: the families after it would
  // each spend seconds at national scale before their first iteration. The caller reports the
  // interruption, not this value.
  const auto stopped = [] { return ModelSelectionError{K::TwoPart, ModelError{ModelError::Kind::NotConverged}}; };

  // A failed fit leaves the optional empty and records a failure, but the other families are still
  // tried.
  std::optional<TwoPartFit> two_part;
  if (auto fit = fit_two_part_model(input, o.two_part))
    two_part = std::move(*fit);
  else
    fail("two_part", {K::TwoPart, fit.error()});
  if (stop_requested()) return std::unexpected(stopped());

  // This fit is made whether or not 1.5 is among the requested powers. It shares its label with a
  // candidate at 1.5, so a failure of either one removes both from the tables.
  constexpr double kMainPower = 1.5;
  const std::string main_label = tweedie_label(kMainPower);
  std::optional<std::span<const std::uint64_t>> labels;
  // The span only views the labels held by input; nothing is copied.
  if (input.cluster_labels) labels = std::span<const std::uint64_t>(*input.cluster_labels);
  std::optional<TweedieFit> tweedie;
  if (auto fit = fit_tweedie_glm(input.design, input.outcome, labels, kMainPower, o.tweedie, input.column_names))
    tweedie = std::move(*fit);
  else
    fail(main_label, {K::Tweedie, fit.error()});
  if (stop_requested()) return std::unexpected(stopped());

  std::optional<LognormalFit> lognormal;
  if (o.include_lognormal) {
    if (auto fit = fit_lognormal(input.design, input.outcome, labels, o.lognormal, input.column_names))
      lognormal = std::move(*fit);
    else
      fail("lognormal", {K::Lognormal, fit.error()});
  }
  if (stop_requested()) return std::unexpected(stopped());

  // Collected separately and then passed through fail, which drops a label that is already listed.
  std::vector<ModelFailure> candidate_failures;
  const auto candidates = fit_tweedie_candidates(input, o.tweedie_powers, &candidate_failures);
  for (auto& f : candidate_failures) fail(std::move(f.model), std::move(f.error));
  if (stop_requested()) return std::unexpected(stopped());

  // Cross-validation, without the models already left out.
  CrossValidationSkip skip{failed("two_part"), !o.include_lognormal || failed("lognormal"), {}};
  // One flag per requested power, in the same order as o.tweedie_powers.
  for (double power : o.tweedie_powers) skip.tweedie.push_back(failed(tweedie_label(power)));
  CrossValidationSettings cv{o.cross_validation.folds, o.cross_validation.seed, o.two_part, o.tweedie, o.lognormal};
  auto result = cross_validate_model(input, o.tweedie_powers, cv, skip);
  // Tested before the result, so that a stop during the folds is not reported as a
  // cross-validation error.
  if (stop_requested()) return std::unexpected(stopped());
  // An error of the whole procedure ends the comparison, whereas the failures of single models
  // below only leave those models out.
  if (!result) return std::unexpected(ModelSelectionError{K::CrossValidation, result.error()});
  if (result->two_part_failure) fail("two_part", {K::CrossValidation, *result->two_part_failure});
  for (const auto& e : result->tweedie)
    if (e.failure) fail(tweedie_label(e.power), {K::CrossValidation, *e.failure});
  // The first condition keeps a family that was not requested out of the failure list.
  if (o.include_lognormal && result->lognormal_failure)
    fail("lognormal", {K::CrossValidation, *result->lognormal_failure});

  // Taken after the last call to fail, so the flags are final. A true flag also guarantees that
  // the matching optional holds a fit, because each failed fit was recorded; the dereferences
  // below depend on that.
  const bool with_two_part = !failed("two_part");
  const bool with_tweedie = !failed(main_label);
  const bool with_lognormal = o.include_lognormal && !failed("lognormal");
  bool any_tweedie_power = false;
  for (double power : o.tweedie_powers) any_tweedie_power = any_tweedie_power || !failed(tweedie_label(power));
  // The list cannot be empty here: with_two_part is false only if a two-part failure was recorded.
  if (!with_two_part && !with_tweedie && !with_lognormal && !any_tweedie_power)
    return std::unexpected(out.failures.front().error);

  const std::uint64_t p = input.design.cols();
  const std::uint64_t n = input.outcome.rows();
  // Filled only when the two-part model stands; the uses of tp below are guarded by the same flag.
  std::optional<TwoPartPrediction> tp;
  if (with_two_part) tp = predict_two_part(two_part->logit_coefficients, two_part->gamma_coefficients, input.design);
  Matrix tweedie_mu;
  if (with_tweedie) tweedie_mu = predict_tweedie(tweedie->coefficients, input.design);

  if (with_two_part) out.in_sample.push_back({"two_part", compute_fit_metrics(input.outcome, tp->prediction)});
  if (with_tweedie) out.in_sample.push_back({main_label, compute_fit_metrics(input.outcome, tweedie_mu, kMainPower)});
  if (with_lognormal)
    out.in_sample.push_back(
        {"lognormal", compute_fit_metrics(input.outcome, predict_lognormal(*lognormal, input.design))});

  // Parameters counted are the estimated coefficients (an aliased column is not one; the logit
  // part's closed form estimates its intercept alone) and the dispersion: the Gamma part's, the
  // Tweedie family's, the lognormal variance. Every log-likelihood covers all rows, zeros
  // included, each dispersion at its maximum-likelihood value.
  const std::uint64_t logit_parameters = with_two_part ? logit_parameter_count(*two_part) : 0;
  if (with_two_part) {
    const double ll = two_part_log_likelihood(input.outcome, tp->probability, tp->conditional_mean);
    // With 10 logit parameters, 10 columns and 1 aliased Gamma column the count is 10 + 10 - 1 + 1
    // = 20.
    const auto ic = information_criteria(ll, logit_parameters + p - two_part->gamma_aliased.size() + 1, n);
    out.information_criteria.push_back({"two_part", ll, ic.aic, ic.bic});
  }
  if (with_tweedie) {
    const double ll = tweedie_log_likelihood(input.outcome, tweedie_mu, kMainPower);
    const auto ic = information_criteria(ll, tweedie_parameter_count(p - tweedie->aliased.size(), kMainPower), n);
    out.information_criteria.push_back({main_label, ll, ic.aic, ic.bic});
  }
  if (with_lognormal) {
    // The lognormal density covers the positive rows only; with zeros in the outcome the row is
    // the lognormal hurdle on all rows: the two-part model's logit part for zero or positive,
    // then the lognormal density of the positive costs. Without a two-part fit it has no row.
    double ll = lognormal_log_likelihood(input.design, input.outcome, lognormal->coefficients);
    // Coefficients plus the variance: 10 columns with 1 aliased give 10. If the outcome has zeros,
    // the logit part's parameters are added below.
    std::uint64_t parameters = p - lognormal->aliased.size() + 1;
    const bool zeros = std::any_of(input.outcome.values().begin(), input.outcome.values().end(),
                                   [](double y) { return !(y > 0.0); });
    if (zeros) {
      // The NaN makes the finite check below drop the criteria row. The lognormal model keeps its
      // in-sample and cross-validation rows.
      ll = with_two_part ? ll + zero_or_positive_log_likelihood(input.outcome, tp->probability) : std::nan("");
      parameters += logit_parameters;
    }
    if (std::isfinite(ll)) {
      const auto ic = information_criteria(ll, parameters, n);
      out.information_criteria.push_back({"lognormal", ll, ic.aic, ic.bic});
    }
  }
  // Candidates that fitted in sample may have failed in a fold since, so they are filtered again
  // here.
  for (const auto& c : candidates)
    if (!failed(tweedie_label(c.power))) out.tweedie_criteria.push_back(tweedie_information_criteria(c, input));

  // A filtered copy of the fold results, still in the order cross-validation returned them; the
  // table below is filled from it before it is sorted.
  std::vector<TweedieFoldMetrics> kept;
  for (const auto& e : result->tweedie)
    if (!failed(tweedie_label(e.power))) kept.push_back(e);
  if (with_two_part) out.cross_validation.push_back({"two_part", result->two_part});
  for (const auto& e : kept) out.cross_validation.push_back({tweedie_label(e.power), e.metrics});
  if (with_lognormal) out.cross_validation.push_back({"lognormal", result->lognormal});

  out.cv_ranking = out.cross_validation;
  // Lowest RMSE first, with ties left in table order. Keys are compared because a NaN under plain
  // < would break the strict weak ordering that the sort requires.
  std::stable_sort(out.cv_ranking.begin(), out.cv_ranking.end(), [](const ModelMetrics& a, const ModelMetrics& b) {
    return total_order_key(a.metrics.rmse) < total_order_key(b.metrics.rmse);
  });
  std::stable_sort(kept.begin(), kept.end(), [](const TweedieFoldMetrics& a, const TweedieFoldMetrics& b) {
    return total_order_key(a.metrics.rmse) < total_order_key(b.metrics.rmse);
  });
  // The candidates can be passed unfiltered, since the ranking looks up only the powers present in
  // kept.
  out.tweedie_cv_ranking = build_tweedie_ranking(kept, candidates);
  return out;
}

}  // namespace semicontinuous_models
