#pragma once
// The report request's sections of the pipeline steps, by the step the run manifest lists them
// under: their files for the manifest's step outputs, their counts for the manifest's step
// counters, and the sections of the prematch and cohort step results. A step that a run skips
// because an earlier run completed it leaves no results of its own: its sections come back from
// the counts that run's manifest kept, so a resumed run reports what a fresh one reports.
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/report_request.hpp"
#include "pipeline_runner/run_report/report_md.hpp"
#include "pipeline_runner/step_outputs.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// The files of the request's sections that the manifest lists under `step`, in the request's
// order, appended to `out`.
void step_section_files(std::string_view step, const PipelineReportRequest& request, std::vector<std::string>& out);

// The counts of the request's sections listed under `step`: one group per present section (a
// section without counts gives an empty group, so that its presence comes back too).
ingest_flow::StepCounters step_counters(std::string_view step, const PipelineReportRequest& request);

// Each section still absent whose step is among `resumed` and whose group that step's counters
// hold comes back with those counts; its files are the step's outputs as the manifest lists them.
void restore_resumed_sections(PipelineReportRequest& request, std::span<const ingest_flow::ResumeManifestStep> resumed);

// The sections of the prematch step results and the cohort step (copied), the cohort
// diagnostics when the cohort step gave them, then the sections of the resumed steps restored.
// The cohort base is left out: the report step sets it last; only its files are kept, those it
// wrote or else those of its resumed entry.
PipelineReportRequest with_step_sections(PipelineReportRequest request, const PrematchStepOutputs& prematch,
                                         const CohortStepOutputs& cohort);

// The hospital-drug cost rankings of the components step for the run report, highest total cost
// first (equal costs keep their order); absent when the step wrote none.
std::optional<std::vector<run_report::HospitalDrugProductSummary>> top_hospital_drug_products(
    const PrematchStepOutputs& prematch);
std::optional<std::vector<run_report::HospitalDrugAtcSummary>> top_hospital_drug_atc(
    const PrematchStepOutputs& prematch);

}  // namespace pipeline_runner
