#pragma once
// PipelineReportRequest: what a stage tells the run-report writers it did, section by section.
// Every section holds the files its step wrote (bare artifact names or paths relative to the
// output directory) and its counts. The run manifest reads the files of each section.
//
// The sections carry the counts the orchestration fills today; the report step extends them
// with the counts its writers read.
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

struct CohortBaseSection {
  std::vector<std::string> files;
  std::optional<std::string> detail;
  std::uint64_t rows = 0;
  bool operator==(const CohortBaseSection&) const = default;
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

struct ModelFitSection {
  std::vector<std::string> model_outputs;  // the first list of model outputs
  bool operator==(const ModelFitSection&) const = default;
};

struct ModelSummary {
  std::string primary = "two_part";
  std::vector<std::string> candidates;
  std::vector<std::string> fit_outputs;
};

struct PipelineReportRequest {
  std::string study_name;
  std::string source_mode = "build";
  std::string profile_id = "default";
  std::vector<study_config::ReportFormat> formats;
  ModelSummary model_summary;
  std::vector<std::string> notes;

  std::optional<StepFilesSection> population;              // 02
  std::optional<CohortBaseSection> cohort_base;            // 03
  std::optional<StepFilesSection> vnds;                    // 04
  std::optional<StepFilesSection> dod;                     // 05
  std::optional<StepFilesSection> censoring;               // 06
  std::optional<StepFilesSection> cohort_table;            // 07
  std::optional<StepFilesSection> lmdb;                    // 08
  std::optional<StepFilesSection> lpr;                     // 09
  std::optional<ScdSummarySection> scd_summary;            // 10
  std::optional<StepFilesSection> hospital_drugs;          // 11
  std::optional<StepFilesSection> hospital_drug_lookup;    // 12
  std::optional<StepFilesSection> hospital_drug_products;  // 13
  std::optional<StepFilesSection> hospital_drug_atc;       // 14
  std::optional<StepFilesSection> primary_sector;          // 15
  std::optional<WrittenOutputs> component_panel;           // 16
  std::optional<WrittenOutputs> cohort_analysis;           // 17
  std::optional<WrittenOutputs> analysis_dataset;          // 18
  std::optional<WrittenOutputs> analysis_dataset_wide;     // 19
  std::optional<WrittenOutputs> model_ready_costs;         // 20
  std::optional<ModelFitSection> model_fit;                // 21
  std::optional<WrittenOutputs> component_coverage;        // 22
  std::optional<WrittenOutputs> lpr_placeholders;          // 23
  std::optional<WrittenOutputs> cost_validation;           // 24
  std::optional<WrittenOutputs> descriptive;               // 25
  std::optional<WrittenOutputs> qc_summary;                // 26
};

// A request with the study name and formats, source mode "build", profile "default", primary
// model "two_part", no notes and every section absent.
PipelineReportRequest new_pipeline_report_request(std::string_view study_name,
                                                  std::vector<study_config::ReportFormat> formats);

PipelineReportRequest report_request_with_section_03(PipelineReportRequest request, CohortBaseSection section);
PipelineReportRequest report_request_with_section_10(PipelineReportRequest request, ScdSummarySection section);
PipelineReportRequest report_request_with_section_16(PipelineReportRequest request, WrittenOutputs section);
PipelineReportRequest report_request_with_section_17(PipelineReportRequest request, WrittenOutputs section);
PipelineReportRequest report_request_with_section_26(PipelineReportRequest request, WrittenOutputs section);

}  // namespace pipeline_runner
