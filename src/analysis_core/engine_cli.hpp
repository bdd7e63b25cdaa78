#pragma once
// The engine's own command line, "analysis_core": 29 long options, parsed inside the process
// from an argument list the orchestration builds. A help request prints the help page and ends
// the process with status 0; every other problem comes back as the parser's rendered report.
#include "analysis_core/settings.hpp"
#include "platform/cli/cli.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace analysis_core {

// The command definition, built afresh on each call.
platform::cli::Command analysis_cli_command();

// The options read back from a parse of analysis_cli_command(), or the parser's
// missing-argument report ("the following required argument was not provided: {id}").
std::expected<CliArgs, platform::cli::Error> analysis_cli_args_from_matches(const platform::cli::Matches& matches);

// args[0] is the program name. Settings, or the rendered report (without a final line break).
std::expected<AnalysisSettings, std::string> parse_analysis_args(std::span<const std::string> args);

// Refuses reserved directory options, then parses program, "--input-dir", input,
// "--output-dir", output and the forwarded arguments.
std::expected<AnalysisSettings, std::string> analysis_settings_from_forwarded_args(
    std::string_view program, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    std::span<const std::string> forwarded);

}  // namespace analysis_core
