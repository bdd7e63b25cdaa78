#pragma once
// The Bayesian two-part ("MTP") fit of the run with its fallback attempts, and its four tables
// in "diagnostics": "model_mtp_summary.csv", "model_mtp_posterior_params.csv",
// "model_mtp_convergence.csv" (split R-hat and bulk effective sample size of each parameter in the
// posterior table) and "model_mtp_calibration_bins.csv".
//
// The summary of an attempt whose chain ran says "convergence": "converged" or "not_converged" (any
// R-hat above 1.05 or effective sample size below half the retained draws, as a chain that never
// left its start). An attempt whose chain did not converge counts as failed for the order of
// attempts; when none converges, the tables of the first attempt whose chain ran are written with
// "status" "not_converged" (only a converged chain's summary says "success"), with a note naming
// every attempt tried and one warning naming the largest R-hat and the parameters that never
// moved. When no chain ran, the summary is "status" "failed" and "error" with the last attempt's
// failure. Every summary ends with one row "attempt_{name}_failure" per attempt that failed or did
// not converge, with its reason, in attempt order.
//
// Each attempt leaves out the design columns aliased over its rows (a note names them), so
// alpha[k] and beta[k] count the kept columns.
//
// Attempts, tried in order until one converges:
//   "full_design"                           all design columns, all rows, 160/40/4, seed 20260222
//   "reduced_design_subject_sample_10000"   intercept, exposed, age_at_index, sex_male; whole
//                                           persons up to 10000 rows; 220/60/4, seed 20260223
//   "reduced_design_subject_sample_4000"    the same columns, up to 4000 rows; 260/80/4, seed 20260224
#include "analysis_core/modeling/inputs.hpp"
#include "platform/files/files.hpp"
#include "semicontinuous_models/input/longitudinal.hpp"
#include "semicontinuous_models/models/mtp/sampler.hpp"
#include "study_reporting/csv/reader_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// How a chain stands against convergence, for its warning and notes: "largest split R-hat 10.700000,
// smallest bulk effective sample size 3.100000 of 30 retained draws; never moved: beta[0], beta[4]",
// the extremes over the parameters that have them (a parameter that never moved has neither, and is
// named as such); "no retained draws" without a convergence summary.
std::string describe_mtp_convergence(const semicontinuous_models::MtpFit& fit);

// The fit of one attempt (0: "full_design", 1 and 2 the reduced ones) as run_mtp_with_fallbacks
// makes it: the attempt's rows, its columns without the aliased ones, its settings.
std::expected<semicontinuous_models::MtpFit, semicontinuous_models::MtpError> fit_mtp_attempt(
    const PreparedModelInput& prepared, std::size_t attempt);

struct MtpOutputs {
  std::vector<std::string> output_names;  // "diagnostics/{file}", in write order
  std::vector<std::string> notes;
};

// The fit an attempt makes of its input: semicontinuous_models::fit_mtp_model, unless a test stands in.
using MtpFitFunction = std::function<std::expected<semicontinuous_models::MtpFit, semicontinuous_models::MtpError>(
    const semicontinuous_models::MtpSettings&, const semicontinuous_models::LongitudinalInput&)>;

// Failed attempts become notes and the summary's failure rows: a chain that cannot be fitted
// is no failure of the call. A failed allocation is no failed attempt: std::bad_alloc goes on to
// the caller, and no further attempt runs. A table that cannot be written is: the first write failure (which
// names the file) ends the call, and the tables after it are not written. The output names are
// the tables the call means to write, each listed before it is written.
std::expected<MtpOutputs, IoError> run_mtp_with_fallbacks(const std::filesystem::path& output_dir,
                                                          const PreparedModelInput& prepared,
                                                          const MtpFitFunction& fit_input = {});

}  // namespace analysis_core
