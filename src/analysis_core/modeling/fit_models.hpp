#pragma once
// The model-fitting step of the analysis stage. Once per run, with the model-ready cost table
// (one row per person-year with its summed cost values), the loaded configuration and the
// analysis output directory, fit_models:
//   prepares the model input (outcome: the total cost of each person-year),
//   fits and compares the candidate cost models and asks for a recommendation,
//   calibrates the recommended model by subgroup (switching exposure interactions on and
//   refitting where calibration is poor, when models.auto_interactions is on),
//   builds the coefficient tables, fits the largest cost components on their own (when
//   models.per_component.enabled), and writes the model tables, the Bayesian two-part tables last.
// Every step adds short notes to one list, which comes back in the summary. The analysis
// settings (discount rates, tariff weights) are not taken: the costs are modelled as they are.
#include "analysis_core/modeling/interactions.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace analysis_core {

struct ModelFitSummary {
  std::vector<std::string> feature_names;  // the final design, in design order
  std::vector<std::string> output_files;   // in writing order
  std::vector<std::string> notes;
  std::uint64_t input_rows = 0;
  std::uint64_t rows_used = 0;
  std::uint64_t rows_skipped = 0;
};

// Nothing when the table has no rows. The errors, passed on unchanged: ModelFit when no model
// could be fitted (candidate fitting, the automatic interactions' refit), which the analysis
// reports and goes on from; Io when a model table cannot be written (naming the file), and
// Interrupted at a stop signal, which both end the stage. The summary's output files are every
// table the call wrote. The table and configuration are only read.
std::expected<std::optional<ModelFitSummary>, study_config::RegisterLoadError> fit_models(
    const ModelReadyCostTable& table, const study_config::PipelineConfig& config,
    const std::filesystem::path& output_dir);

struct ModelReportSummary {
  std::string primary;
  std::vector<std::string> candidates;
  std::vector<std::string> notes;
};

ModelReportSummary model_summary_for_report(const study_config::PipelineConfig& config,
                                            const std::optional<ModelFitSummary>& summary);

}  // namespace analysis_core
