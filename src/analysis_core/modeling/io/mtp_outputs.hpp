#pragma once
// The Bayesian two-part ("MTP") fit of the run with its fallback attempts, and its four tables
// in "diagnostics": "model_mtp_summary.csv", "model_mtp_posterior_params.csv",
// "model_mtp_convergence.csv" (split R-hat and bulk effective sample size of each parameter in the
// posterior table) and "model_mtp_calibration_bins.csv".
//
// The summary of a successful attempt says "convergence": "converged" or "not_converged" (any
// R-hat above 1.05 or effective sample size below half the retained draws, as a chain that never
// left its start); the attempt's status stays "success", and a chain that did not converge is
// also reported by one warning.
//
// Attempts, tried in order until one succeeds:
//   "full_design"                           all design columns, all rows, 160/40/4, seed 20260222
//   "reduced_design_subject_sample_10000"   intercept, exposed, age_at_index, sex_male; whole
//                                           persons up to 10000 rows; 220/60/4, seed 20260223
//   "reduced_design_subject_sample_4000"    the same columns, up to 4000 rows; 260/80/4, seed 20260224
#include "analysis_core/modeling/inputs.hpp"
#include "platform/files/files.hpp"
#include "semicontinuous_models/input/longitudinal.hpp"
#include "study_reporting/csv/reader_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace analysis_core {

// The rows of the three tables: the report rows that the run report reads back, so one
// descriptor drives both the writer and the reader.
using MtpSummaryRow = study_reporting::MtpSummaryCsvRow;
using MtpPosteriorParamRow = study_reporting::MtpPosteriorParamCsvRow;
using MtpCalibrationBinRow = study_reporting::MtpCalibrationBinCsvRow;
using MtpConvergenceRow = study_reporting::MtpConvergenceRow;

using platform::files::IoError;

// Each writes the header and the rows (an empty list: an empty file) and returns the first
// failure.
std::expected<void, IoError> write_mtp_summary_rows(const std::vector<MtpSummaryRow>& rows,
                                                    const std::filesystem::path& path);
std::expected<void, IoError> write_mtp_posterior_param_rows(const std::vector<MtpPosteriorParamRow>& rows,
                                                            const std::filesystem::path& path);
std::expected<void, IoError> write_mtp_calibration_bin_rows(const std::vector<MtpCalibrationBinRow>& rows,
                                                            const std::filesystem::path& path);
std::expected<void, IoError> write_mtp_convergence_rows(const std::vector<MtpConvergenceRow>& rows,
                                                        const std::filesystem::path& path);

// A real as the summary table writes it: fixed notation with six decimals; "NaN", "inf", "-inf".
std::string mtp_real_text(double value);

// The rows of one attempt: whole persons (by person_id, in order of first appearance) while
// their rows fit within row_limit, the first person always; ascending row numbers.
std::vector<std::size_t> mtp_subject_sample(const PreparedModelInput& prepared, std::optional<std::size_t> row_limit);

// Full design: every column. Reduced: the first column named "intercept", "exposed",
// "age_at_index", "sex_male" (those found), else the first column alone; ascending.
std::vector<std::size_t> mtp_reduced_columns(const std::vector<std::string>& feature_names);

struct MtpOutputs {
  std::vector<std::string> output_names;  // "diagnostics/{file}", in write order
  std::vector<std::string> notes;
};

// Never fails: failed attempts and failed writes become notes.
MtpOutputs run_mtp_with_fallbacks(const std::filesystem::path& output_dir, const PreparedModelInput& prepared);

}  // namespace analysis_core
