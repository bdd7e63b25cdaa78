#pragma once
// The analysis dataset's files: the long "analysis_dataset.arrow" (core), the wide
// "analysis_dataset_wide.arrow" (supplemental) and the model-ready "model_ready_costs.arrow"
// (core), which then goes to the model fitting. The long and wide tables stream from the
// dataset in record batches, so neither is ever held whole; the model-ready table is held in
// its compact form, as the fitting needs it.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"
#include "pipeline_runner/services.hpp"
#include "platform/logging/logging.hpp"

namespace pipeline_runner {

using cohort_builder_domain::PersonYearCostTable;
using cohort_builder_domain_scd::AnalysisDataset;

AnalysisDatasetCounts analysis_dataset_counts(const AnalysisDataset& dataset);

struct AnalysisDatasetFiles {
  std::optional<AnalysisDatasetOutputs> analysis_dataset;
  std::optional<WrittenOutputs> analysis_dataset_wide;  // rows = person-year rows written
  bool operator==(const AnalysisDatasetFiles&) const = default;
};

// With no analysis rows nothing is written and both parts are absent. Otherwise the long file,
// then the wide one (every metric, no total column); a failed write is an I/O error and stops
// the step (a long file already written stays).
LoadResult<AnalysisDatasetFiles> write_analysis_dataset_files(const std::filesystem::path& dir,
                                                              const AnalysisDataset& dataset);

struct ModelReadyCosts {
  std::optional<WrittenOutputs> written;     // files ["model_ready_costs.arrow"], rows = person-years
  std::optional<PersonYearCostTable> table;  // absent without analysis rows or cost rows
};

// Builds the model-ready table (cost metrics only) and writes it with its total_cost column.
// Nothing is built or written without analysis rows; nothing is written without cost rows.
LoadResult<ModelReadyCosts> write_model_ready_costs(const std::filesystem::path& dir, const AnalysisDataset& dataset);

// The model fitting as the caller provides it: the table, the configuration and the output
// directory in; nothing for a table without rows, a summary, or an error.
template <class Summary>
using FitModels = std::function<std::expected<std::optional<Summary>, RegisterLoadError>(
    const PersonYearCostTable&, const PipelineConfig&, const std::filesystem::path&)>;

template <class Summary>
struct ModelReadyCostsAndFit {
  std::optional<WrittenOutputs> model_ready_costs;
  std::optional<Summary> model_fit;
  std::optional<std::string> fit_failure;  // the failure summary's note when the fit failed
};

// write_model_ready_costs, then the fitting of the table. Only models that cannot be fitted
// (ModelFit) leave the step going: it logs "Model fitting failed; continuing without model-fit
// artifacts: {error}" and gives the failure summary: no outputs, the one note "model fitting
// failed: {error}", input_rows = the table's rows, rows_used 0, rows_skipped = the rows;
// `fit_failure` holds that note. Any other failure of the fitting (a model table that cannot be
// written, a stop signal) fails the step with its error, as every other output does. `Summary`
// is the fitting's summary record, with the members notes (list of texts), input_rows, rows_used
// and rows_skipped.
template <class Summary>
LoadResult<ModelReadyCostsAndFit<Summary>> write_model_ready_costs_and_fit(const PipelineConfig& config,
                                                                           const std::filesystem::path& dir,
                                                                           const AnalysisDataset& dataset,
                                                                           const FitModels<Summary>& fit_models) {
  auto costs = write_model_ready_costs(dir, dataset);
  if (!costs) return std::unexpected(costs.error());
  ModelReadyCostsAndFit<Summary> out;
  out.model_ready_costs = std::move(costs->written);
  if (!costs->table) return out;
  auto fitted = fit_models(*costs->table, config, dir);
  if (fitted) {
    out.model_fit = std::move(*fitted);
    return out;
  }
  // A stop signal, or a table that cannot be written, is no failure of the models: the stage
  // ends here.
  if (fitted.error().kind() != RegisterLoadError::Kind::ModelFit) return std::unexpected(std::move(fitted.error()));
  const std::string error = fitted.error().to_string();
  platform::logging::warn("pipeline_runner::analysis",
                          "Model fitting failed; continuing without model-fit artifacts: {}", error);
  Summary failed{};
  failed.notes = {"model fitting failed: " + error};
  failed.input_rows = costs->table->size();
  failed.rows_used = 0;
  failed.rows_skipped = costs->table->size();
  out.fit_failure = failed.notes.front();
  out.model_fit = std::move(failed);
  return out;
}

}  // namespace pipeline_runner
