#pragma once
// Calibration by subgroup: the recommended model refitted on the prepared input, its in-sample
// predictions compared with the observed costs overall and by age band, sex, age band and sex,
// severity, diagnosis and exposure; and the exposure interactions that badly calibrated
// subgroups call for.
#include "analysis_core/modeling/candidates.hpp"
#include "analysis_core/modeling/inputs.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace analysis_core {

using study_reporting::ModelCalibrationRow;

// One entry of models.calibration_age_bands: "lo-hi" (both inclusive) or "lo+" (open).
struct CalibrationAgeBand {
  std::string label;  // the entry, trimmed
  std::int32_t lower = 0;
  std::optional<std::int32_t> upper;
};

std::optional<CalibrationAgeBand> parse_calibration_age_band(std::string_view text);
// The entries that parse, in order.
std::vector<CalibrationAgeBand> parse_calibration_age_bands(const std::vector<std::string>& texts);
// Entries trimmed and ASCII lower-cased, empty ones dropped.
std::set<std::string> calibration_group_set(const std::vector<std::string>& groups);

struct CalibrationTotals {
  std::uint64_t n = 0;
  double sum_observed = 0.0;
  double sum_predicted = 0.0;
  double sum_abs_error = 0.0;
  double sum_rel_error = 0.0;
};

// Means over n (divisor saturating at 4294967295, at least 1).
ModelCalibrationRow build_calibration_row(std::string_view model, std::string_view subgroup_type,
                                          std::string_view subgroup, const CalibrationTotals& totals);

// Rows sorted by subgroup type, then subgroup (byte-wise). Empty on any failure (no rows, an
// empty or unknown model name, a failed refit).
std::vector<ModelCalibrationRow> calibrate_models(std::string_view model, const PreparedModelInput& prepared,
                                                  const CandidateFits& fits, const study_config::ModelsConfig& models);

struct InteractionFlags {
  bool age = false;
  bool severity = false;
  bool diagnosis = false;
};

InteractionFlags interaction_flags_from_calibration(const std::vector<ModelCalibrationRow>& rows,
                                                    const study_config::ModelsConfig& models);

}  // namespace analysis_core
