#pragma once
// What the pipeline runners hand between the steps and the report step. The runners only pass
// these on; the steps that produce them fill in their content.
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

struct CohortDiagnostics {
  std::uint64_t total = 0;
  std::uint64_t missing_diagnosis_group = 0;
  std::uint64_t missing_severity = 0;
  std::uint64_t missing_exposure_date = 0;
  std::uint64_t truncated_baseline = 0;
  bool operator==(const CohortDiagnostics&) const = default;
};

// The ordered prematch loader's results, one member per step; the component panel is
// `components.component_panel`.
using PrematchStepOutputs = ingest_flow::PrematchStepResults;

// The cohort step's results. The three summaries say which tables the step wrote (absent when
// it did not run); the analysis stage fills only the rows and the diagnostics.
struct CohortStepOutputs {
  std::vector<AnalysisCohortRow> analysis_cohort_rows;
  std::optional<CohortDiagnostics> diagnostics;
  std::optional<ingest_flow::cohort::CohortCensoringSummary> censoring;  // "cohort_censoring.csv"
  std::optional<ingest_flow::cohort::CohortTableSummary> cohort_table;   // "cohort_table.csv"
  std::optional<WrittenOutputs> cohort_analysis;                         // "cohort_analysis.arrow"
};

// The analysis drivers' results; the runner may replace the QC-summary entry.
struct AnalysisReportOutputs {
  std::optional<WrittenOutputs> qc_summary;
};

// The hand-off tables an analysis run reads.
struct AnalysisInputs {
  ComponentPanel component_panel;
  std::vector<AnalysisCohortRow> analysis_cohort_rows;
};

}  // namespace pipeline_runner
