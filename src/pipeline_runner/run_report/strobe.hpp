#pragma once
// The run-derived STROBE section (items 5 to 17) of the run report, built from the stage's
// request and the run summary. Reads no file, cannot fail: missing inputs show as "NA" cells or
// left-out rows.
#include "pipeline_runner/run_report/report_md.hpp"
#include "pipeline_runner/run_report/run_summary.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pipeline_runner::run_report {

void write_strobe_section(std::string& out, const ReportMdRequest& request, const RunSummary& summary);

void write_strobe_setting(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_participants(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_variables(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_data_sources(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_bias(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_study_size(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_quantitative_variables(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_statistical_methods(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_participant_flow(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_descriptive_data(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_outcome_data(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_main_results(std::string& out, const ReportMdRequest& request, const RunSummary& summary);
void write_strobe_other_analyses(std::string& out, const ReportMdRequest& request, const RunSummary& summary);

std::optional<double> qc_summary_value(const std::map<std::pair<std::string, std::string>, double>& qc_metrics,
                                       std::string_view source, std::string_view key);

// Fixed notation with `decimals` digits, rounded from the exact value (ties to even); "NaN",
// "inf", "-inf" for non-finite values.
std::string fixed(double value, int decimals);
// numerator * 100 / denominator with 2 decimals and "%"; "NA" for a zero denominator.
std::string percent(double numerator, double denominator);
// The MTP workflow cell of item 12: "executed (status=success, ...)" for a converged chain, naming
// its convergence ("converged", "NA" when the summary has none); "executed, but no attempt's chain
// converged (status=not_converged, ...); its posterior figures are not reliable" for the tables of a
// chain that did not converge; "attempted (status=failed, error=...)" when no chain ran.
std::string mtp_workflow_text(const std::map<std::string, std::string>& mtp_summary);

}  // namespace pipeline_runner::run_report
