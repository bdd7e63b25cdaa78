#pragma once
// The Bayesian two-part ("MTP") fit of the run with its fallback attempts, and its three tables
// in "diagnostics": "model_mtp_summary.csv", "model_mtp_posterior_params.csv" and
// "model_mtp_calibration_bins.csv".
//
// Attempts, tried in order until one succeeds:
//   "full_design"                           all design columns, all rows, 160/40/4, seed 20260222
//   "reduced_design_subject_sample_10000"   intercept, exposed, age_at_index, sex_male; whole
//                                           persons up to 10000 rows; 220/60/4, seed 20260223
//   "reduced_design_subject_sample_4000"    the same columns, up to 4000 rows; 260/80/4, seed 20260224
#include "analysis_core/modeling/inputs.hpp"
#include "platform/files/files.hpp"
#include "semicontinuous_models/input/longitudinal.hpp"
#include "study_reporting/csv/row_descriptor.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace analysis_core {

struct MtpSummaryRow {
  std::string metric;
  std::string value;
  bool operator==(const MtpSummaryRow&) const = default;
};

struct MtpPosteriorParamRow {
  std::string parameter;
  double mean = 0.0;
  double std_dev = 0.0;
  double q025 = 0.0;
  double q50 = 0.0;
  double q975 = 0.0;
  bool operator==(const MtpPosteriorParamRow&) const = default;
};

struct MtpCalibrationBinRow {
  std::uint64_t bin_index = 0;
  double lower = 0.0;
  double upper = 0.0;
  std::uint64_t count = 0;
  double mean_predicted_probability = 0.0;
  double observed_positive_rate = 0.0;
  bool operator==(const MtpCalibrationBinRow&) const = default;
};

using platform::files::IoError;

// Each writes the header and the rows (an empty list: an empty file) and returns the first
// failure.
std::expected<void, IoError> write_mtp_summary_rows(const std::vector<MtpSummaryRow>& rows,
                                                    const std::filesystem::path& path);
std::expected<void, IoError> write_mtp_posterior_param_rows(const std::vector<MtpPosteriorParamRow>& rows,
                                                            const std::filesystem::path& path);
std::expected<void, IoError> write_mtp_calibration_bin_rows(const std::vector<MtpCalibrationBinRow>& rows,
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

namespace study_reporting::csv {

template <>
struct CsvRowDescriptor<analysis_core::MtpSummaryRow> {
  using R = analysis_core::MtpSummaryRow;
  static constexpr std::string_view type_name = "analysis_core::modeling::io::MtpSummaryRow";
  static constexpr auto columns = std::tuple{column("metric", &R::metric), column("value", &R::value)};
};

template <>
struct CsvRowDescriptor<analysis_core::MtpPosteriorParamRow> {
  using R = analysis_core::MtpPosteriorParamRow;
  static constexpr std::string_view type_name = "analysis_core::modeling::io::MtpPosteriorParamRow";
  static constexpr auto columns =
      std::tuple{column("parameter", &R::parameter), column("mean", &R::mean), column("std_dev", &R::std_dev),
                 column("q025", &R::q025),           column("q50", &R::q50),   column("q975", &R::q975)};
};

template <>
struct CsvRowDescriptor<analysis_core::MtpCalibrationBinRow> {
  using R = analysis_core::MtpCalibrationBinRow;
  static constexpr std::string_view type_name = "analysis_core::modeling::io::MtpCalibrationBinRow";
  static constexpr auto columns = std::tuple{column("bin_index", &R::bin_index),
                                             column("lower", &R::lower),
                                             column("upper", &R::upper),
                                             column("count", &R::count),
                                             column("mean_predicted_probability", &R::mean_predicted_probability),
                                             column("observed_positive_rate", &R::observed_positive_rate)};
};

}  // namespace study_reporting::csv
