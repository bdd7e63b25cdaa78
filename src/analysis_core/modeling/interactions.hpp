#pragma once
// Automatic exposure interactions (calibrate the recommended model; where age bands, severity
// or diagnosis groups are badly calibrated, switch the matching exposure interactions on in the
// driver's working configuration, prepare the input again and refit every candidate) and the
// per-component fits of the cost columns with the largest totals.
#include "analysis_core/modeling/calibration.hpp"
#include "analysis_core/modeling/candidates.hpp"
#include "analysis_core/modeling/inputs.hpp"
#include "cohort_builder_domain/analysis_rows.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

using study_reporting::ModelComponentFitRow;

struct AutoInteractionOutcome {
  PreparedModelInput prepared;
  CandidateFits fits;
  std::vector<ModelCalibrationRow> calibration;
};

// config is the driver's working copy: interaction switches are turned on in it. Appends notes.
// A failed refit: ModelFit "model comparison failed after auto-interactions: {}".
std::expected<AutoInteractionOutcome, study_config::RegisterLoadError> apply_auto_interactions(
    std::string_view model, const ModelReadyCostTable& table, PreparedModelInput prepared, CandidateFits fits,
    study_config::PipelineConfig& config, std::vector<std::string>& notes);

struct ComponentFits {
  std::vector<ModelComponentFitRow> rows;
  std::vector<std::string> notes;
};

// Never fails: an empty or failed component becomes a note.
ComponentFits fit_component_models(const ModelReadyCostTable& table, const study_config::PipelineConfig& config);

}  // namespace analysis_core
