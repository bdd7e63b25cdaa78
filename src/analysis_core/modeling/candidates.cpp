/*
 * Turns the model settings into one comparison run, copies its result tables into report rows and
 * picks a model name from them. The parsed regularization kind feeds the options builder, whose
 * result goes to the library together with the caller's input. Notes gathered on the way are
 * appended to the caller's list and copied into the returned fits. The recommendation reads the
 * in-sample or cross-validation table of those fits, so it comes after the fit. The metric and
 * source helpers serve both the ranking and its label, which keeps the two in agreement.
 */
#include "analysis_core/modeling/candidates.hpp"

#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <cmath>

namespace analysis_core {

namespace sm = semicontinuous_models;
using study_reporting::ModelFitRow;
using study_reporting::ModelInformationCriteriaRow;

namespace {

// A constant rather than a setting, so two runs with the same configuration hand the same seed to
// the cross-validation.
constexpr std::uint64_t kCrossValidationSeed = 42;
constexpr std::string_view kTarget = "analysis_core::modeling";

ModelFitRow fit_row(const sm::ModelMetrics& m) {
  return {m.model, m.metrics.rmse, m.metrics.mae, m.metrics.rmsle, m.metrics.r2, m.metrics.deviance};
}

ModelInformationCriteriaRow criteria_row(const sm::ModelInformationCriteria& c) {
  return {c.model, c.loglik, c.aic, c.bic};
}

// Converts element by element and keeps the order, which matters because recommend_model settles
// ties by position in the table.
template <class Row, class From, class Convert>
std::vector<Row> rows_of(const std::vector<From>& from, Convert convert) {
  std::vector<Row> out;
  out.reserve(from.size());
  for (const auto& f : from) out.push_back(convert(f));
  return out;
}

}  // namespace

std::optional<RegularizationKind> parse_regularization_kind(std::string_view text) {
  const std::string t = platform::text::to_ascii_lower(text);
  if (t == "none") return RegularizationKind::None;
  if (t == "ridge") return RegularizationKind::Ridge;
  if (t == "elasticnet" || t == "elastic_net") return RegularizationKind::ElasticNet;
  if (t == "bayesianridge" || t == "bayesian_ridge") return RegularizationKind::BayesianRidge;
  return std::nullopt;
}

ModelComparisonSettings model_comparison_settings(const study_config::ModelsConfig& m, RegularizationKind kind) {
  const auto& r = m.regularization;
  // The kind decides which configured penalties take effect. With lambda 0.5 and alpha 0.3 in the
  // settings, "none" gives 0 and 0, "ridge" and "bayesianridge" give 0.5 and 0, and "elasticnet"
  // gives 0.5 and 0.3.
  const double lambda = kind == RegularizationKind::None ? 0.0 : r.lambda;
  const double alpha = kind == RegularizationKind::ElasticNet ? r.alpha : 0.0;
  ModelComparisonSettings s;
  s.tweedie_powers = m.tweedie_powers;
  // These option structs are filled by position, so the values must stay in the order of their
  // fields. The lognormal and Tweedie options receive lambda but neither the kind nor alpha; the
  // two-part options receive all three.
  s.lognormal = sm::LognormalOptions{1, 1e-12, lambda, r.exclude_intercept, m.robust_se};
  s.tweedie = sm::TweedieOptions{50, 1e-6, 1e-6, lambda, r.exclude_intercept, m.robust_se};
  s.two_part = sm::TwoPartOptions{kind, r.exclude_intercept, lambda, alpha, 50, 1e-6, 1e-6, m.robust_se};
  s.cross_validation.folds = m.cv_folds;
  s.cross_validation.seed = kCrossValidationSeed;
  s.two_part_elastic_net.reset();
  s.include_lognormal = false;
  for (const auto& c : m.candidates)
    if (platform::text::to_ascii_lower(c) == "lognormal") s.include_lognormal = true;
  return s;
}

std::expected<CandidateFits, study_config::RegisterLoadError> fit_candidate_models(
    const sm::ModelInput& input, const study_config::PipelineConfig& config, std::vector<std::string>& notes) {
  const auto& models = config.models;
  RegularizationKind kind = RegularizationKind::None;
  // An unreadable type does not stop the run: the kind stays None, which zeroes both penalties,
  // and a note quotes the text as configured.
  if (const auto parsed = parse_regularization_kind(models.regularization.type)) {
    kind = *parsed;
  } else {
    notes.push_back(fmt::format("Unknown regularization type '{}'; defaulting to none.", models.regularization.type));
  }
  if (kind == RegularizationKind::ElasticNet)
    notes.emplace_back("Elastic-net regularization applies to the two-part model; Tweedie/lognormal use L2 only.");

  CandidateFits out;
  out.settings = model_comparison_settings(models, kind);
  if (auto stop = study_config::RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  auto comparison = sm::compare_model_families(input, out.settings);
  // The fits give up at a stop signal; what they report then is no failure of the models.
  if (auto stop = study_config::RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  if (!comparison) {
    std::string text = "model comparison failed: " + comparison.error().to_string();
    // Too many folds for these rows works on a larger delivery: the setting is named, not refused.
    const auto* cv = std::get_if<sm::CrossValidationError>(&comparison.error().cause);
    // The fold settings are added when the cause is a fold count error; get_if yields null for
    // another cause, and the message then stays as the library gave it.
    if (cv && cv->kind == sm::CrossValidationError::Kind::FoldCount) {
      text += fmt::format(" (models.cv_folds = {}, {} rows)", models.cv_folds, input.outcome.rows());
    }
    return std::unexpected(study_config::RegisterLoadError::model_fit(std::move(text)));
  }
  // A model that failed in sample or in a fold is left out of every table; the others stand.
  for (const auto& failure : comparison->failures) {
    const std::string note = fmt::format("Model '{}' left out: {}", failure.model, failure.error.to_string());
    platform::logging::warn(kTarget, "{}", note);
    notes.push_back(note);
  }
  if (!models.tweedie_powers.empty()) {
    // The number of Tweedie criteria rows is taken as the number of powers that were fitted. With
    // powers 1.2, 1.5 and 1.8 and two rows, the note reads "2/3"; with three rows there is no
    // note, and with no powers configured the whole check is skipped.
    const std::size_t converged = comparison->tweedie_criteria.size();
    if (converged == 0) {
      notes.emplace_back("No Tweedie candidates converged; Tweedie selection skipped.");
    } else if (converged < models.tweedie_powers.size()) {
      notes.push_back(fmt::format("Tweedie selection used {}/{} candidate powers (some failed to converge).", converged,
                                  models.tweedie_powers.size()));
    }
  }
  // The comparison is moved out here, so the failures and criteria above have to be read first.
  // The tables below are built from the stored copy.
  out.comparison = std::move(*comparison);
  const auto& c = out.comparison;
  out.in_sample = rows_of<ModelFitRow>(c.in_sample, fit_row);
  out.information_criteria = rows_of<ModelInformationCriteriaRow>(c.information_criteria, criteria_row);
  out.cv_summary = rows_of<ModelFitRow>(c.cross_validation, fit_row);
  out.cv_ranking = rows_of<ModelFitRow>(c.cv_ranking, fit_row);
  out.tweedie_information_criteria = rows_of<ModelInformationCriteriaRow>(c.tweedie_criteria, criteria_row);
  out.tweedie_cv_ranking = rows_of<study_reporting::TweedieRankingRow>(c.tweedie_cv_ranking, [](const auto& t) {
    return study_reporting::TweedieRankingRow{t.power, t.rmse, t.mae, t.rmsle, t.r2, t.deviance, t.aic, t.bic};
  });
  // A snapshot that includes whatever the list held before this call; notes the caller adds
  // afterwards do not reach it.
  out.notes = notes;
  return out;
}

std::string_view ranking_metric(const study_config::ModelsConfig& models) {
  const std::string metric = platform::text::to_ascii_lower(models.model_selection_metric);
  for (std::string_view known : {"r2", "mae", "rmsle", "deviance"}) {
    // Returns the literal from the list and not the local lower-cased string, whose storage ends
    // with this function.
    if (metric == known) return known;
  }
  return "rmse";
}

bool ranks_by_cross_validation(const study_config::ModelsConfig& models) {
  return platform::text::to_ascii_lower(models.model_selection_source) == "cv";
}

std::optional<std::string> recommend_model(const CandidateFits& fits, const study_config::PipelineConfig& config) {
  const std::string_view metric = ranking_metric(config.models);
  // The chosen table stands alone: an empty cross-validation ranking gives no recommendation,
  // without falling back to the in-sample rows.
  const auto& table = ranks_by_cross_validation(config.models) ? fits.cv_ranking : fits.in_sample;
  if (table.empty()) return std::nullopt;
  // A pointer to the member to rank by, so one loop serves all five metrics. The rmse is the
  // starting choice, and r2 is the one metric where larger wins.
  double ModelFitRow::*column = &ModelFitRow::rmse;
  bool higher_is_better = false;
  if (metric == "r2") {
    column = &ModelFitRow::r2;
    higher_is_better = true;
  } else if (metric == "mae") {
    column = &ModelFitRow::mae;
  } else if (metric == "rmsle") {
    column = &ModelFitRow::rmsle;
  } else if (metric == "deviance") {
    column = &ModelFitRow::deviance;
  }
  std::size_t best = 0;
  // The comparison is strict, so an equal value leaves the earlier row in place. For rmse values
  // 5, 4, 4 the second row is chosen.
  for (std::size_t i = 1; i < table.size(); ++i) {
    const double candidate = table[i].*column;
    const double current = table[best].*column;
    // A NaN on either side compares false and never replaces the choice.
    if (higher_is_better ? candidate > current : candidate < current) best = i;
  }
  return table[best].model;
}

std::optional<std::string> refused_model_selection_metric(const study_config::ModelsConfig& models) {
  // An empty result means the metric is accepted. The test ignores letter case, while the message
  // quotes the text as the user wrote it.
  if (platform::text::to_ascii_lower(models.model_selection_metric) != "deviance") return std::nullopt;
  return fmt::format(
      "invalid config for models.model_selection_metric: \"{}\" does not compare across models (each Tweedie "
      "power has its own deviance, the two-part and lognormal rows hold the mean squared error); use \"rmse\", "
      "\"mae\", \"rmsle\" or \"r2\"",
      models.model_selection_metric);
}

std::string model_selection_label(const study_config::ModelsConfig& models) {
  // What the ranking used, not the texts as written: a typo ranks by the rmse and says so.
  return fmt::format("{}/{}", ranks_by_cross_validation(models) ? "cv" : "in-sample", ranking_metric(models));
}

}  // namespace analysis_core
