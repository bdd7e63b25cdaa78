#pragma once
// Age bands of `models.calibration_age_bands`, read once here for both of their users (the
// descriptive cost tables and the calibration by subgroup). A band is "lower-upper" or
// "lower+", with white space allowed around the text and around each number.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "study_config/config.hpp"

namespace study_config {

struct AgeBand {
  std::string label;  // the text with the white space at both ends removed
  std::int32_t lower = 0;
  std::optional<std::int32_t> upper;  // absent for "lower+"; both bounds inclusive
  bool operator==(const AgeBand&) const = default;

  // Whether an age in whole years lies in the band (a band with upper < lower holds none).
  bool holds(std::int32_t age) const noexcept { return lower <= age && (!upper || age <= *upper); }
};

// The band of one text, or nothing when it does not parse: after trimming, either a signed
// 32-bit decimal integer (optional sign, digits only) followed by '+', or exactly two such
// integers separated by one '-' (so "-5-0" has three parts and is no band). The numbers may
// carry white space around them; lower <= upper is not checked.
std::optional<AgeBand> parse_age_band(std::string_view text);

// The bands of the texts that parse, in the given order; the others are left out.
std::vector<AgeBand> parse_age_bands(std::span<const std::string> texts);

// The texts of `models.calibration_age_bands` that give no band, in configured order.
std::vector<std::string> unparseable_age_bands(const PipelineConfig& config);

// Logs one warning naming every configured age band that gives no band, so that leaving them
// out of the descriptive tables and the calibration is never silent. Each text is named once
// per process, however often the configuration is loaded (retries, run-all's two stages).
void warn_unparseable_age_bands(const PipelineConfig& config);

}  // namespace study_config
