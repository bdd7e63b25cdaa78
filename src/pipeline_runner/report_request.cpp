/*
 * Builds a report request from a study name and formats, leaving every other field at its declared
 * default.
 */
#include "pipeline_runner/report_request.hpp"

namespace pipeline_runner {

PipelineReportRequest new_pipeline_report_request(std::string_view study_name,
                                                  std::vector<study_config::ReportFormat> formats) {
  PipelineReportRequest r;
  r.study_name = std::string(study_name);
  r.formats = std::move(formats);
  return r;
}

}  // namespace pipeline_runner
