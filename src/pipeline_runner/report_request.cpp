#include "pipeline_runner/report_request.hpp"

namespace pipeline_runner {

PipelineReportRequest new_pipeline_report_request(std::string_view study_name,
                                                  std::vector<study_config::ReportFormat> formats) {
  PipelineReportRequest r;
  r.study_name = std::string(study_name);
  r.formats = std::move(formats);
  return r;
}

#define VARNAK_REPORT_SETTER(number, Type, field)                                                    \
  PipelineReportRequest report_request_with_section_##number(PipelineReportRequest request, Type section) { \
    request.field = std::move(section);                                                              \
    return request;                                                                                  \
  }

VARNAK_REPORT_SETTER(01, ModelSummary, model_summary)
VARNAK_REPORT_SETTER(02, PopulationSection, population)
VARNAK_REPORT_SETTER(03, CohortBaseSection, cohort_base)
VARNAK_REPORT_SETTER(04, VndsSection, vnds)
VARNAK_REPORT_SETTER(05, DodSection, dod)
VARNAK_REPORT_SETTER(06, CensoringSection, censoring)
VARNAK_REPORT_SETTER(07, CohortTableSection, cohort_table)
VARNAK_REPORT_SETTER(08, LmdbSection, lmdb)
VARNAK_REPORT_SETTER(09, LprSection, lpr)
VARNAK_REPORT_SETTER(10, ScdSummarySection, scd_summary)
VARNAK_REPORT_SETTER(11, HospitalDrugsSection, hospital_drugs)
VARNAK_REPORT_SETTER(12, HospitalDrugLookupSection, hospital_drug_lookup)
VARNAK_REPORT_SETTER(13, TableRowsSection, hospital_drug_products)
VARNAK_REPORT_SETTER(14, TableRowsSection, hospital_drug_atc)
VARNAK_REPORT_SETTER(15, StepFilesSection, primary_sector)
VARNAK_REPORT_SETTER(16, WrittenOutputs, component_panel)
VARNAK_REPORT_SETTER(17, WrittenOutputs, cohort_analysis)
VARNAK_REPORT_SETTER(18, AnalysisDatasetSection, analysis_dataset)
VARNAK_REPORT_SETTER(19, WrittenOutputs, analysis_dataset_wide)
VARNAK_REPORT_SETTER(20, WrittenOutputs, model_ready_costs)
VARNAK_REPORT_SETTER(21, ModelFitSection, model_fit)
VARNAK_REPORT_SETTER(22, WrittenOutputs, component_coverage)
VARNAK_REPORT_SETTER(23, WrittenOutputs, lpr_placeholders)
VARNAK_REPORT_SETTER(24, WrittenOutputs, cost_validation)
VARNAK_REPORT_SETTER(25, WrittenOutputs, descriptive)
VARNAK_REPORT_SETTER(26, WrittenOutputs, qc_summary)

#undef VARNAK_REPORT_SETTER

}  // namespace pipeline_runner
