#pragma once
// The command line of varnak_cli: exactly one of the subcommands prematch, analyze, run-all.
#include "platform/cli/cli.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace varnak_cli {

struct PrematchArgs {
  std::filesystem::path config;
  bool print_plan = false;
  bool no_resume_stages = false;
};

struct AnalyzeArgs {
  std::filesystem::path config;
  std::optional<std::filesystem::path> analysis_input_dir;
  std::optional<std::filesystem::path> analysis_output_dir;
  std::vector<std::string> analysis_args;
  bool print_plan = false;
  bool no_resume_stages = false;
};

struct RunAllArgs {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> analysis_output_dir;
  std::vector<std::string> analysis_args;
  bool print_plan = false;
  bool no_resume_stages = false;
};

using CliCommand = std::variant<PrematchArgs, AnalyzeArgs, RunAllArgs>;

struct Cli {
  CliCommand command;
};

// The declaration of the whole command line, built afresh on each call.
platform::cli::Command build_cli_command();

// The typed command line, or the parser's report (a help page included). args[0] is the
// program path.
std::expected<Cli, platform::cli::Error> parse_cli_args(std::span<const std::string> args);

// The process's own command line; prints the report and ends the process when it is not
// accepted (status 2) or help was asked for (status 0).
Cli parse_cli(int argc, const char* const* argv);

}  // namespace varnak_cli
