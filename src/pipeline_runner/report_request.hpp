#pragma once
// PipelineReportRequest: what a stage tells the run-report writers it did, section by section.
// Every section holds the files its step wrote (bare artifact names or paths relative to the
// output directory) and its counts. The run manifest reads the files of each section and keeps
// the counts of each completed step, so that a later run resuming that step can report them.
#include "cohort_builder_common/input_checks.hpp"
#include "ingest_flow/baseline_covariates.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "study_config/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pipeline_runner {

// `files` + `rows`: the common shape of a written table.
struct WrittenOutputs {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  bool operator==(const WrittenOutputs&) const = default;
};

// A section known here only by the files its step wrote.
struct StepFilesSection {
  std::vector<std::string> files;
  bool operator==(const StepFilesSection&) const = default;
};

struct PopulationSection {
  std::vector<std::uint64_t> unique_persons;  // one entry per population table read, in load order
  std::vector<std::string> files;
  bool operator==(const PopulationSection&) const = default;
};

struct CohortBaseSection {
  std::vector<std::string> files;
  std::optional<std::string> detail;
  std::uint64_t rows = 0;
  bool operator==(const CohortBaseSection&) const = default;
};

struct VndsSection {
  std::vector<std::string> files;
  std::uint64_t events = 0;
  std::uint64_t people = 0;
  std::uint64_t unmapped_codes = 0;
  std::uint64_t missing_event_date = 0;
  std::uint64_t missing_event_code = 0;
  std::uint64_t multiple_emigrations = 0;
  std::uint64_t reentries = 0;
  std::uint64_t invalid_date = 0;
  bool operator==(const VndsSection&) const = default;
};

struct DodSection {
  std::vector<std::string> files;
  std::uint64_t total_deaths = 0;
  std::uint64_t total_cause_rows = 0;
  std::uint64_t invalid_date = 0;
  bool operator==(const DodSection&) const = default;
};

struct CensoringSection {
  std::vector<std::string> files;
  std::uint64_t total = 0;
  std::uint64_t eligible = 0;
  std::uint64_t death = 0;
  std::uint64_t emigration = 0;
  bool operator==(const CensoringSection&) const = default;
};

struct CohortTableSection {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  std::uint64_t eligible_rows = 0;
  bool operator==(const CohortTableSection&) const = default;
};

struct LmdbSection {
  std::optional<std::string> detail;
  std::vector<std::string> files;
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t invalid_date = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t person_years = 0;
  bool operator==(const LmdbSection&) const = default;
};

struct LprSection {
  std::vector<std::string> files;
  std::uint64_t contacts = 0;
  std::uint64_t episodes = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t overlap_pairs = 0;
  std::uint64_t unknown_patient_type = 0;
  bool operator==(const LprSection&) const = default;
};

struct ScdSummarySection {
  std::vector<std::string> files;
  std::uint64_t total_diagnoses = 0;
  std::uint64_t scd_people = 0;
  std::uint64_t missing_diagnoses = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t unmapped_codes = 0;
  bool operator==(const ScdSummarySection&) const = default;
};

struct HospitalDrugsSection {
  std::vector<std::string> files;
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_product_code = 0;
  std::uint64_t person_years = 0;
  bool operator==(const HospitalDrugsSection&) const = default;
};

struct HospitalDrugLookupSection {
  std::vector<std::string> files;
  std::uint64_t total_rows = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_name = 0;
  std::uint64_t duplicate_product_code = 0;
  bool operator==(const HospitalDrugLookupSection&) const = default;
};

struct TableRowsSection {
  std::vector<std::string> files;
  std::uint64_t total_rows = 0;
  bool operator==(const TableRowsSection&) const = default;
};

// "analysis_dataset.arrow" as written (`rows` analysis rows) with the dataset's five counters.
struct AnalysisDatasetSection {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  std::uint64_t total_component_rows = 0;
  std::uint64_t matched_component_rows = 0;
  std::uint64_t missing_context_rows = 0;
  std::uint64_t missing_cohort_rows = 0;
  std::uint64_t skipped_follow_up_rows = 0;
  bool operator==(const AnalysisDatasetSection&) const = default;
};

// The model fit as the report carries it: the files the run manifest lists for "models", the
// list the run report shows, the notes of preparing and fitting, and the row counts.
struct ModelFitSection {
  std::vector<std::string> model_outputs;   // the first list of model outputs
  std::vector<std::string> report_outputs;  // the list the run report's model summary shows
  std::vector<std::string> notes;
  std::uint64_t input_rows = 0;
  std::uint64_t rows_used = 0;
  std::uint64_t rows_skipped = 0;
  std::uint64_t feature_count = 0;
  // The fit's failure note ("model fitting failed: {error}") when the fit failed.
  std::optional<std::string> failure_note;
  bool operator==(const ModelFitSection&) const = default;
};

struct ModelSummary {
  std::string primary = "two_part";
  std::vector<std::string> candidates;
  std::vector<std::string> fit_outputs;
  bool operator==(const ModelSummary&) const = default;
};

// The four source-agreement counts of the SCD contact check.
struct ScdQcCounts {
  std::uint64_t total_diagnoses = 0;
  std::uint64_t inpatient_contact = 0;
  std::uint64_t inpatient_episode = 0;
  std::uint64_t disagree_contact_vs_episode = 0;
  bool operator==(const ScdQcCounts&) const = default;
};

// The five counts of "cohort_diagnostics.csv".
struct CohortDiagnosticCounts {
  std::uint64_t total = 0;
  std::uint64_t missing_diagnosis_group = 0;
  std::uint64_t missing_severity = 0;
  std::uint64_t missing_exposure_date = 0;
  std::uint64_t truncated_baseline = 0;
  bool operator==(const CohortDiagnosticCounts&) const = default;
};

struct PipelineReportRequest {
  std::string study_name;
  std::string source_mode = "build";
  std::string profile_id = "default";
  std::vector<study_config::ReportFormat> formats;
  ModelSummary model_summary;
  std::vector<std::string> notes;
  std::optional<CohortDiagnosticCounts> cohort_diagnostics;
  std::optional<ScdQcCounts> scd_qc;
  // How the cohort step's background registers (AKM, UDDF, MFR) loaded, for the QC summary.
  std::vector<ingest_flow::BackgroundRegisterLoad> background_registers;
  // The per-file counts of the cost sources' readers (hospital drugs with their lookup, then
  // LMDB): files without records, rows dropped for an invalid value, negative amounts.
  std::vector<cohort_builder_common::InputFileCount> input_file_counts;
  // The files of the cohort_base step when this run wrote them or resumed the step: what the QC
  // summary may read back of them. The cohort_base section itself is set only after the run
  // report and the run manifest are written.
  std::vector<std::string> cohort_base_files;
  // The delivery files each step read, as it found them before reading: the run manifest records
  // their digests as the steps' inputs, and the stage checks them before it completes.
  ingest_flow::StepInputsRead inputs_read;

  // One section per step or report part, set by whoever ran it (a later value replaces an
  // earlier one); absent when it did not run.
  std::optional<PopulationSection> population;
  std::optional<CohortBaseSection> cohort_base;
  std::optional<VndsSection> vnds;
  std::optional<DodSection> dod;
  std::optional<CensoringSection> censoring;
  std::optional<CohortTableSection> cohort_table;
  std::optional<LmdbSection> lmdb;
  std::optional<LprSection> lpr;
  std::optional<ScdSummarySection> scd_summary;
  std::optional<HospitalDrugsSection> hospital_drugs;
  std::optional<HospitalDrugLookupSection> hospital_drug_lookup;
  std::optional<TableRowsSection> hospital_drug_products;
  std::optional<TableRowsSection> hospital_drug_atc;
  std::optional<StepFilesSection> primary_sector;
  std::optional<WrittenOutputs> component_panel;
  std::optional<WrittenOutputs> cohort_analysis;
  std::optional<AnalysisDatasetSection> analysis_dataset;
  std::optional<WrittenOutputs> analysis_dataset_wide;
  std::optional<WrittenOutputs> model_ready_costs;
  std::optional<ModelFitSection> model_fit;
  std::optional<WrittenOutputs> component_coverage;
  std::optional<WrittenOutputs> lpr_placeholders;
  std::optional<WrittenOutputs> cost_validation;
  std::optional<WrittenOutputs> descriptive;
  std::optional<WrittenOutputs> qc_summary;
};

// A request with the study name and formats, source mode "build", profile "default", primary
// model "two_part", no notes and every section absent.
PipelineReportRequest new_pipeline_report_request(std::string_view study_name,
                                                  std::vector<study_config::ReportFormat> formats);

}  // namespace pipeline_runner
