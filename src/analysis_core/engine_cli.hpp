#pragma once
// The engine's own command line, "analysis_core": 29 long options, parsed inside the process
// from an argument list the orchestration builds. A help request and every rejection come back
// as values; the caller prints a help page on standard output and the program then ends with
// status 0, without running the stage.
#include "analysis_core/settings.hpp"
#include "platform/cli/cli.hpp"

#include <cstdint>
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

// Why an argument list gave no settings: a help request (text: the rendered help page) or a
// rejection (text: the parser's report without a final line break, or the reserved-argument
// refusal).
struct AnalysisArgsError {
  enum class Kind : std::uint8_t { HelpRequested, Invalid };
  Kind kind = Kind::Invalid;
  std::string text;

  AnalysisArgsError(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  // A rejection with this text.
  AnalysisArgsError(std::string t) : text(std::move(t)) {}  // NOLINT: a text is a rejection
  bool is_help() const noexcept { return kind == Kind::HelpRequested; }
};

// args[0] is the program name.
std::expected<AnalysisSettings, AnalysisArgsError> parse_analysis_args(std::span<const std::string> args);

// Refuses reserved directory options, then parses program, "--input-dir", input,
// "--output-dir", output and the forwarded arguments.
std::expected<AnalysisSettings, AnalysisArgsError> analysis_settings_from_forwarded_args(
    std::string_view program, const std::filesystem::path& input_dir, const std::filesystem::path& output_dir,
    std::span<const std::string> forwarded);

}  // namespace analysis_core
