#pragma once
// Small pieces both stages share: status lines on standard output, the config digest as a
// stage failure, boolean text and the settings read from the configuration.
#include "orchestrator_core/records.hpp"
#include "study_config/config.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace varnak_cli {

// Writes `text` to standard output at once (status and plan lines).
void print_stdout(std::string_view text);

inline const char* bool_text(bool b) { return b ? "true" : "false"; }

// The digest of the configuration file, or the failure of kind io
// "Failed to compute config digest: {error}".
std::expected<std::string, orchestrator_core::StageFailure> compute_config_digest(const std::filesystem::path& config);

// pipeline.progress (true when unset or without [pipeline]) and pipeline.log_level ("warn").
bool progress_setting(const study_config::PipelineConfig& config);
std::string log_level_setting(const study_config::PipelineConfig& config);

// The last component of a manifest path as text, or `fallback` when there is none or it is not
// valid UTF-8.
std::string manifest_file_name(const std::filesystem::path& path, std::string_view fallback);

// The loader's text for a configuration that does not load.
std::expected<study_config::PipelineConfig, std::string> load_config(const std::filesystem::path& path);

}  // namespace varnak_cli
