#pragma once
// Small pieces both stages share: status lines on standard output, the config digest as a
// stage failure, boolean text and the settings read from the configuration.
#include "orchestrator_core/records.hpp"
#include "study_config/config.hpp"
#include "study_config/loader.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnak_cli {

// Writes `text` to standard output at once (status and plan lines).
void print_stdout(std::string_view text);
// Writes text to standard error at once (after anything waiting on standard output).
void print_stderr(std::string_view text);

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

// After a stop signal (SIGINT, SIGTERM): removes this process's temporary files below the stage
// folder (its writers are closed by now) and gives the failure "interrupted by signal {n}" of
// kind external. Nothing while no signal has arrived.
std::optional<orchestrator_core::StageFailure> interruption_failure(const std::filesystem::path& stage_dir);

// What follows the failure to read a stage manifest for resume: how to get past it.
// "; pass --no-resume-stages (or set orchestrator.resume_{stage}_stage = false) to run the
// stage afresh, which writes a new manifest".
std::string unreadable_manifest_advice(std::string_view stage);

// The two folders are one (compared made absolute, links resolved).
bool same_stage_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// A stage whose folder does not hold what it wrote when it ends (the folder moved, removed or
// changed while it ran) is not complete: "{prefix}: the stage folder {dir} does not hold what the
// stage wrote ({missing}); it was moved, removed or changed while the stage ran".
std::string unfinished_outputs_message(std::string_view prefix, const std::filesystem::path& dir,
                                       std::string_view missing);

// The loader's text for a configuration that does not load.
std::expected<study_config::PipelineConfig, std::string> load_config(const std::filesystem::path& path);

// A stage attempt's load: the configuration and the keys its readers passed over, which the
// attempt warns about (study_config::warn_unknown_config_keys) once logging is set up.
struct AttemptConfig {
  study_config::PipelineConfig config;
  std::vector<study_config::UnknownConfigKey> unknown_keys;
};
std::expected<AttemptConfig, std::string> load_attempt_config(const std::filesystem::path& path);

}  // namespace varnak_cli
