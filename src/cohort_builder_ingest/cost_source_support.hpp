#pragma once
// Small pieces the drug and primary-care cost sources share: saturating counters, the input roots
// of a configuration, the file-read log events and the mapping of path-resolution, file and
// writer failures onto RegisterLoadError's I/O kind.
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/config.hpp"
#include "study_config/paths.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace cohort_builder_ingest {

constexpr std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() || sum < b ? std::numeric_limits<std::uint32_t>::max()
                                                                    : static_cast<std::uint32_t>(sum);
}

constexpr std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// collect_base_roots of the configuration's base_path and base_paths.
inline std::vector<std::string> input_roots(const study_config::PipelineConfig& config) {
  return study_config::collect_base_roots(config.base_path, config.base_paths);
}

// One info event `message` with the field `file`.
inline void log_file_event(std::string_view target, std::string_view message, std::string_view file) {
  platform::logging::event(platform::logging::Level::Info, target, message, {{"file", std::string(file)}});
}

// One info event `message` with the field `skipped`, when files were dropped.
inline void log_skipped_files(std::string_view target, std::string_view message, std::uint64_t skipped) {
  if (skipped == 0) return;
  platform::logging::event(platform::logging::Level::Info, target, message, {{"skipped", std::to_string(skipped)}});
}

inline study_config::RegisterLoadError resolution_error(const study_config::ExpansionError& error) {
  return study_config::RegisterLoadError::io_other(error.text);
}

// A source file that does not open: "failed to read {path}: {cause}".
inline study_config::RegisterLoadError read_error(const std::filesystem::path& path, const std::error_code& ec) {
  return study_config::RegisterLoadError::on_file(platform::files::FileOperation::read, path, ec);
}

// A writer's failure, which names its file.
inline study_config::RegisterLoadError io_error(platform::files::IoError error) {
  return study_config::RegisterLoadError::io(std::move(error));
}

}  // namespace cohort_builder_ingest
