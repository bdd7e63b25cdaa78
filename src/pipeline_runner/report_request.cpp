#include "pipeline_runner/report_request.hpp"

namespace pipeline_runner {

PipelineReportRequest new_pipeline_report_request(std::string_view study_name,
                                                  std::vector<study_config::ReportFormat> formats) {
  PipelineReportRequest r;
  r.study_name = std::string(study_name);
  r.formats = std::move(formats);
  return r;
}

PipelineReportRequest report_request_with_section_03(PipelineReportRequest request, CohortBaseSection section) {
  request.cohort_base = std::move(section);
  return request;
}

PipelineReportRequest report_request_with_section_10(PipelineReportRequest request, ScdSummarySection section) {
  request.scd_summary = std::move(section);
  return request;
}

PipelineReportRequest report_request_with_section_16(PipelineReportRequest request, WrittenOutputs section) {
  request.component_panel = std::move(section);
  return request;
}

PipelineReportRequest report_request_with_section_17(PipelineReportRequest request, WrittenOutputs section) {
  request.cohort_analysis = std::move(section);
  return request;
}

PipelineReportRequest report_request_with_section_26(PipelineReportRequest request, WrittenOutputs section) {
  request.qc_summary = std::move(section);
  return request;
}

}  // namespace pipeline_runner
