#pragma once
// Candidate fitting and recommendation: the [models] settings turned into one comparison of the
// cost-model families (two-part, one Tweedie model per configured power, lognormal when listed
// among the candidates), its six tables kept as report rows, and the model the configured
// source and metric recommend.
#include "semicontinuous_models/models/selection.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/csv/model_rows.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

using semicontinuous_models::RegularizationKind;
using ModelComparisonSettings = semicontinuous_models::ModelComparisonOptions;

// "none", "ridge", "elasticnet"/"elastic_net", "bayesianridge"/"bayesian_ridge" after ASCII
// lower-casing (no trimming); any other text: none.
std::optional<RegularizationKind> parse_regularization_kind(std::string_view text);

// The comparison settings of the models section (penalty λ and α of the regularization kind,
// seed 42, lognormal when some candidate is "lognormal" in any letter case).
ModelComparisonSettings model_comparison_settings(const study_config::ModelsConfig& models, RegularizationKind kind);

struct CandidateFits {
  ModelComparisonSettings settings;
  semicontinuous_models::ModelComparison comparison;
  std::vector<study_reporting::ModelFitRow> in_sample;
  std::vector<study_reporting::ModelInformationCriteriaRow> information_criteria;
  std::vector<study_reporting::ModelFitRow> cv_summary;
  std::vector<study_reporting::ModelFitRow> cv_ranking;
  std::vector<study_reporting::ModelInformationCriteriaRow> tweedie_information_criteria;
  std::vector<study_reporting::TweedieRankingRow> tweedie_cv_ranking;
  std::vector<std::string> notes;  // the caller's notes at the end of the call
};

// Appends its notes to `notes`, among them "Model '{}' left out: {}" (also logged as a warning) for
// each model the comparison left out. A failed comparison (no model fitted, or an invalid input or
// fold count): ModelFit "model comparison failed: {}"; a stop signal: Interrupted.
std::expected<CandidateFits, study_config::RegisterLoadError> fit_candidate_models(
    const semicontinuous_models::ModelInput& input, const study_config::PipelineConfig& config,
    std::vector<std::string>& notes);

// The name of the best row of the selected table (cv ranking for source "cv", else in-sample)
// by the configured metric; ties and NaN keep the earlier row; none for an empty table.
std::optional<std::string> recommend_model(const CandidateFits& fits, const study_config::PipelineConfig& config);

// The refusal of a selection metric whose values do not compare across models: "deviance" (any
// ASCII case) holds each Tweedie power's own deviance beside the mean squared error of the other
// families, so it would always pick the largest power. Names the key and the metrics that
// compare; nothing for any other text.
std::optional<std::string> refused_model_selection_metric(const study_config::ModelsConfig& models);

// The metric the recommendation ranks by: "r2", "mae", "rmsle" or "deviance" when the configured
// text is one of them (ASCII case ignored), else "rmse".
std::string_view ranking_metric(const study_config::ModelsConfig& models);
// Whether it ranks the cross-validation results (source "cv", ASCII case ignored) rather than the
// in-sample ones.
bool ranks_by_cross_validation(const study_config::ModelsConfig& models);

// How the recommendation was chosen, for its note: "{cv|in-sample}/{ranking_metric}", what was
// used rather than the texts as written, so a typo reads as the rmse it ranked by.
std::string model_selection_label(const study_config::ModelsConfig& models);

}  // namespace analysis_core
