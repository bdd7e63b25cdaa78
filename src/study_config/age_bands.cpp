/*
 * Turns configured age band texts into bands and reports the texts that give none. parse_age_band
 * alone decides what counts as a band, and both the list of bands and the list of bad texts are
 * built on it, so the two cannot disagree. The warning adds the one piece of shared state, a
 * process-wide set of texts already named.
 */
#include "study_config/age_bands.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/logging/logging.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

namespace study_config {

namespace {

std::optional<std::int32_t> bound(std::string_view text) {
  auto value = platform::text::parse_integer<std::int32_t>(platform::text::trim(text));
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace

std::optional<AgeBand> parse_age_band(std::string_view text) {
  const std::string_view label = platform::text::trim(text);
  if (label.empty()) return std::nullopt;
  // Tested before the dash, so that a negative open band such as "-5+" is read as lower = -5 and
  // not split at its sign.
  if (label.back() == '+') {
    auto lower = bound(label.substr(0, label.size() - 1));
    if (!lower) return std::nullopt;
    return AgeBand{std::string(label), *lower, std::nullopt};
  }
  // For "10-14" the dash is at 2, which gives "10" and "14"; bound trims each part, so "10 - 14"
  // gives the same bounds but keeps its own label.
  const std::size_t dash = label.find('-');
  if (dash == std::string_view::npos || label.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  auto lower = bound(label.substr(0, dash));
  auto upper = bound(label.substr(dash + 1));
  if (!lower || !upper) return std::nullopt;
  return AgeBand{std::string(label), *lower, *upper};
}

std::vector<AgeBand> parse_age_bands(std::span<const std::string> texts) {
  std::vector<AgeBand> bands;
  for (const std::string& text : texts) {
    if (auto band = parse_age_band(text)) bands.push_back(std::move(*band));
  }
  return bands;
}

std::vector<std::string> unparseable_age_bands(const PipelineConfig& config) {
  std::vector<std::string> bad;
  for (const std::string& text : config.models.calibration_age_bands) {
    if (!parse_age_band(text)) bad.push_back(text);
  }
  return bad;
}

void warn_unparseable_age_bands(const PipelineConfig& config) {
  static std::mutex mutex;
  static std::set<std::string> named;
  std::vector<std::string> fresh;
  {
    // The lock covers only the set; the message is built and logged after it is released.
    std::lock_guard lock(mutex);
    for (std::string& text : unparseable_age_bands(config)) {
      // insert copies the text into the set, so it can still be moved afterwards. A text
      // configured twice is added once.
      if (named.insert(text).second) fresh.push_back(std::move(text));
    }
  }
  if (fresh.empty()) return;
  std::string list;
  for (const std::string& text : fresh) {
    if (!list.empty()) list += ", ";
    list += fmt::format("\"{}\"", text);
  }
  platform::logging::warn("study_config::age_bands",
                          "models.calibration_age_bands: ignoring age bands that cannot be parsed "
                          "(expected \"lower-upper\" or \"lower+\"): {}",
                          list);
}

}  // namespace study_config
