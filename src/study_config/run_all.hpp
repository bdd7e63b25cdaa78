#pragma once
// The configuration of `run-all` when the command line names none: a default configuration
// file found in a fixed list of places, or else the built-in preset written to a new temporary
// file. Also the short display form of paths used in status lines.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace study_config {

inline constexpr const char* kRunAllConfigEnv = "VARNAK_RUN_ALL_CONFIG";
inline constexpr std::string_view kDefaultConfigPath = "config/pipeline.default.toml";
inline constexpr std::string_view kPresetProfileId = "varnak_default_preset";
inline constexpr std::string_view kPresetLabel = "default varnak preset";

// ---------------------------------------------------------------- built-in preset

// The trimmed value of the variable when it is set, valid UTF-8 and not blank; else `fallback`.
std::string env_var_or_default(const char* name, std::string_view fallback);

// "{first}/{pattern};{second}/{pattern}" with every backslash turned into a forward slash.
std::string build_root_pattern_pair(std::string_view first_root, std::string_view second_root,
                                    std::string_view pattern);

// The preset configuration text: every register source under the two data roots
// (VARNAK_POPC_ROOT, VARNAK_EXTERNAL_ROOT) and the two output folders
// (VARNAK_PREMATCH_OUTPUT_DIR, VARNAK_ANALYSIS_OUTPUT_DIR), each with a server default.
std::string build_default_preset();

// ---------------------------------------------------------------- lookup

// The places searched, in order: the variable's trimmed value with forward slashes, the relative
// path, the build-time directory joined with it, the executable's directory joined with it and
// with "../config/pipeline.default.toml".
std::vector<std::string> default_config_candidates(const char* env_name, std::string_view relative_path);

// The first candidate that is a regular file (links count by their target), as built.
std::optional<std::string> find_default_config_file(const char* env_name, std::string_view relative_path);

// Creates `path` as a new file readable and writable by its owner only and writes the text
// whole. Fails, writing nothing, when anything has that name already (a link included); a file
// left half-written by a failed write is removed. The error is the operating system's text.
std::expected<void, std::string> write_new_private_file(const std::string& path, std::string_view text);

// The command-line path as given; else the found file; else the preset written to
// "{temp}/{profile_id}_{pid}_{nanos}.toml" (created new, owner-only, never through an existing
// name). Prints which one on standard output. The error is the message to show.
std::expected<std::string, std::string> materialize_run_all_config(const std::optional<std::string>& cli_path,
                                                                   const std::optional<std::string>& found,
                                                                   std::string_view preset_text,
                                                                   std::string_view profile_id, std::string_view label);

// The configuration file `run-all` loads: find_default_config_file, build_default_preset and
// materialize_run_all_config with the preset's profile id and label.
std::expected<std::string, std::string> resolve_run_all_config(const std::optional<std::string>& cli_path);

// The path is a preset file this process wrote (materialize_run_all_config's name for `profile_id`
// and this process id, in the temporary folder): the run removes it when it ends.
bool is_preset_written_by_this_process(std::string_view path, std::string_view profile_id = kPresetProfileId);

// ---------------------------------------------------------------- display

// A short form of a path for messages: "./rest" below the working directory, else
// ".../outputs/..." from the first "outputs" folder, else ".../" and the last three pieces.
std::string display_path_compact(std::string_view path);

}  // namespace study_config
