#pragma once
// The engine's argument list as the orchestration builds it: the default output directory
// derived from the input directory, the directory options in front of the forwarded arguments,
// and the refusal of forwarded arguments that would override the directories.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace analysis_core {

// "prematch" -> sibling "analysis"; "prematch_outputs" -> sibling "analysis_outputs"
// (exact last component, and only when the path has a parent part, possibly empty); any other
// directory -> the directory joined with "analysis".
std::filesystem::path default_analysis_output_dir(const std::filesystem::path& input_dir);

// "--input-dir", input, "--output-dir", output, then `args` (path texts with invalid UTF-8
// replaced by U+FFFD).
std::vector<std::string> build_analysis_argv(const std::filesystem::path& input_dir,
                                             const std::filesystem::path& output_dir,
                                             std::span<const std::string> args);

// The refusal of the first forwarded argument that is --input-dir, --input_dir, --output-dir or
// --output_dir, alone or followed by "=": "Reserved analysis argument '{arg}' cannot be
// forwarded. Use orchestrator options or config for input/output directories."
std::optional<std::string> find_reserved_analysis_argument(std::span<const std::string> args);

}  // namespace analysis_core
