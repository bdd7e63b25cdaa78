#pragma once
// What the pipeline runners hand between the steps and the report step. The runners only pass
// these on; the steps that produce them fill in their content.
#include "analysis_core/modeling/fit_models.hpp"
#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "ingest_flow/cohort/cohort_inputs.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "pipeline_runner/report_request.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipeline_runner {

using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::ResidencePeriodRow;

using CohortDiagnostics = CohortDiagnosticCounts;

// The ordered prematch loader's results, one member per step; the component panel is
// `components.component_panel`.
using PrematchStepOutputs = ingest_flow::PrematchStepResults;

// The cohort step's results. The three summaries say which tables the step wrote (absent when
// it did not run); the analysis stage fills only the rows and the diagnostics.
struct CohortStepOutputs {
  std::vector<AnalysisCohortRow> analysis_cohort_rows;
  std::optional<CohortDiagnostics> diagnostics;
  std::optional<ingest_flow::cohort::CohortCensoringSummary> censoring;   // "cohort_censoring.csv"
  std::optional<ingest_flow::cohort::CohortTableSummary> cohort_table;    // "cohort_table.csv"
  std::optional<WrittenOutputs> cohort_analysis;                          // "cohort_analysis.arrow"
  std::vector<ingest_flow::BackgroundRegisterLoad> background_registers;  // AKM, UDDF, MFR
  std::vector<ResidencePeriodRow> residence_periods;                      // "residence_periods.arrow"
};

// The dataset's five counters, in the dataset's order (the analysis entry of the QC summary).
struct AnalysisDatasetCounts {
  std::uint64_t total_component_rows = 0;
  std::uint64_t matched_component_rows = 0;
  std::uint64_t missing_context_rows = 0;
  std::uint64_t missing_cohort_rows = 0;
  std::uint64_t skipped_follow_up_rows = 0;
  bool operator==(const AnalysisDatasetCounts&) const = default;
};

// "analysis_dataset.arrow" as written: files ["analysis_dataset.arrow"], rows = the analysis rows.
struct AnalysisDatasetOutputs {
  WrittenOutputs written;
  AnalysisDatasetCounts counts;
  bool operator==(const AnalysisDatasetOutputs&) const = default;
};

// The analysis drivers' results, a part per step that wrote something; the runner may replace
// the QC-summary entry.
struct AnalysisReportOutputs {
  std::optional<AnalysisDatasetOutputs> analysis_dataset;
  std::optional<WrittenOutputs> analysis_dataset_wide;
  std::optional<WrittenOutputs> model_ready_costs;
  std::optional<analysis_core::ModelFitSummary> model_fit;
  std::optional<std::string> model_fit_failure;  // the failure note when the fit failed
  std::optional<WrittenOutputs> component_coverage;
  std::optional<WrittenOutputs> cost_validation;
  std::optional<WrittenOutputs> descriptive;
  std::optional<WrittenOutputs> qc_summary;
};

// The hand-off tables an analysis run reads.
struct AnalysisInputs {
  ComponentPanel component_panel;
  std::vector<AnalysisCohortRow> analysis_cohort_rows;
  std::vector<ResidencePeriodRow> residence_periods;
};

}  // namespace pipeline_runner
