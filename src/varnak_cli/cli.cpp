/*
 * Declares the varnak_cli command line and turns the process's arguments into one typed value for
 * the command runner. Small builders make the arguments that several subcommands share, and
 * build_cli_command assembles them into a command tree. parse_cli_args parses against a fresh
 * tree, then copies the matches by id into the argument struct of the chosen subcommand. The ids
 * are plain strings, so a renamed id must change both in its declaration and in the lookup. Parse
 * errors and help requests come back as a cli::Error, which parse_cli alone turns into a process
 * exit.
 */
#include "varnak_cli/cli.hpp"

#include <fmt/format.h>

namespace varnak_cli {

namespace cli = platform::cli;

namespace {

using cli::Arg;
using cli::ValueKind;

Arg print_plan() {
  return Arg::flag("print_plan", "print-plan").with_help("Print resolved stage plan without executing");
}
Arg no_resume_stages() {
  return Arg::flag("no_resume_stages", "no-resume-stages").with_help("Disable stage resume checks and force execution");
}
Arg analysis_args() {
  return Arg::option("analysis_args", "analysis-arg", "ANALYSIS_ARGS")
      .repeatable()
      .with_help("Additional args forwarded to the in-process analysis engine");
}
// The default text goes into the help page only and sets no value: without the option the field
// stays empty and the folder is settled later, when the stage is planned. Callers pass their own
// text because analyze and run-all describe the default differently.
Arg analysis_output_dir(const char* default_text) {
  return Arg::option("analysis_output_dir", "analysis-output-dir", "ANALYSIS_OUTPUT_DIR")
      .with_kind(ValueKind::Path)
      .with_help(fmt::format("Override output directory for analysis. Defaults to `{}`", default_text));
}
// Shared by prematch and analyze; run-all declares its own CONFIG because there it may be left
// out.
Arg required_config() {
  return Arg::positional("config", "CONFIG")
      .with_kind(ValueKind::Path)
      .make_required()
      .with_help("Path to pipeline TOML config");
}

}  // namespace

cli::Command build_cli_command() {
  cli::Command root;
  root.name = "varnak_cli";
  root.about = "Unified orchestrator for prematch and descriptive analysis stages.";
  root.subcommand_required = true;
  root.help_when_empty = true;

  cli::Command prematch;
  prematch.name = "prematch";
  prematch.about = "Run the forced prematch stages";
  prematch.arg(required_config()).arg(print_plan()).arg(no_resume_stages());

  cli::Command analyze;
  analyze.name = "analyze";
  analyze.about = "Run descriptive analysis from prematch outputs";
  analyze.arg(required_config())
      .arg(Arg::option("analysis_input_dir", "analysis-input-dir", "ANALYSIS_INPUT_DIR")
               .with_kind(ValueKind::Path)
               .with_help("Override input directory for analysis. Defaults to `report.output_dir`"))
      .arg(analysis_output_dir("<input>/analysis"))
      .arg(analysis_args())
      .arg(print_plan())
      .arg(no_resume_stages());

  cli::Command run_all;
  run_all.name = "run-all";
  run_all.about = "Run prematch, then descriptive analysis";
  // There is no input directory option here: in a run-all the analysis reads the folder its
  // prematch stage returned.
  run_all
      .arg(Arg::positional("config", "CONFIG")
               .with_kind(ValueKind::Path)
               .with_help("Optional pipeline TOML path. If omitted, a built-in preset is used (typically "
                          "server-specific; local users should pass an explicit config)"))
      .arg(analysis_output_dir("<prematch_output>/analysis"))
      .arg(analysis_args())
      .arg(print_plan())
      .arg(no_resume_stages());

  root.subcommand(std::move(prematch)).subcommand(std::move(analyze)).subcommand(std::move(run_all));
  return root;
}

std::expected<Cli, cli::Error> parse_cli_args(std::span<const std::string> args) {
  const cli::Command command = build_cli_command();
  auto matches = cli::parse(command, args);
  if (!matches) return std::unexpected(matches.error());

  // Extraction: guards against a declaration and an extraction that disagree.
  auto fail = [&](const cli::Command& cmd, std::string_view usage, std::string message) {
    return std::unexpected(cli::make_error(cmd, usage, cli::ErrorKind::MissingRequiredArgument, std::move(message)));
  };
  const std::string* name = matches->subcommand_name();
  if (!name) {
    return std::unexpected(cli::make_error(command, matches->usage_name(), cli::ErrorKind::MissingSubcommand,
                                           "a subcommand is required but one was not provided"));
  }
  const cli::Matches& m = *matches->subcommand_matches();
  // Points into `command`, which therefore has to outlive every use of `sub` and of the lambdas
  // below that capture it.
  const cli::Command* sub = nullptr;
  for (const auto& s : command.subcommands) {
    if (s.name == *name) sub = &s;
  }
  auto path = [&](std::string_view id) -> std::optional<std::filesystem::path> {
    auto v = m.value(id);
    if (!v) return std::nullopt;
    return std::filesystem::path(*v);
  };
  // Keeps two cases apart: nullopt means the subcommand never declared the flag, while false means
  // it is declared but was not given.
  auto flag = [&](std::string_view id) -> std::optional<bool> {
    if (!sub || !sub->find_arg(id)) return std::nullopt;
    return m.flag(id);
  };
  // The result is the id of the first undeclared flag, so nullopt means success. Both outputs are
  // written only after both lookups succeed.
  auto flags = [&](bool& plan, bool& no_resume) -> std::optional<std::string> {
    auto p = flag("print_plan");
    if (!p) return "print_plan";
    auto n = flag("no_resume_stages");
    if (!n) return "no_resume_stages";
    plan = *p;
    no_resume = *n;
    return std::nullopt;
  };
  auto missing = [&](std::string_view id) {
    return fail(*sub, m.usage_name(), fmt::format("the following required argument was not provided: {}", id));
  };

  if (*name == "prematch") {
    PrematchArgs a;
    auto config = path("config");
    if (!config) return missing("config");
    a.config = *config;
    if (auto id = flags(a.print_plan, a.no_resume_stages)) return missing(*id);
    return Cli{a};
  }
  if (*name == "analyze") {
    AnalyzeArgs a;
    auto config = path("config");
    if (!config) return missing("config");
    a.config = *config;
    a.analysis_input_dir = path("analysis_input_dir");
    a.analysis_output_dir = path("analysis_output_dir");
    a.analysis_args = m.values("analysis_args");
    if (auto id = flags(a.print_plan, a.no_resume_stages)) return missing(*id);
    return Cli{a};
  }
  if (*name == "run-all") {
    RunAllArgs a;
    // No check for a missing value: an empty config makes the run-all command resolve an implicit
    // one.
    a.config = path("config");
    a.analysis_output_dir = path("analysis_output_dir");
    a.analysis_args = m.values("analysis_args");
    if (auto id = flags(a.print_plan, a.no_resume_stages)) return missing(*id);
    return Cli{a};
  }
  // Reached when a subcommand is declared in build_cli_command but has no branch above, so a new
  // subcommand needs both.
  return std::unexpected(cli::make_error(command, matches->usage_name(), cli::ErrorKind::InvalidSubcommand,
                                         fmt::format("the subcommand '{}' wasn't recognized", *name)));
}

Cli parse_cli(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  auto cli = parse_cli_args(args);
  // exit() ends the process, so the dereference below only happens when a value is present.
  if (!cli) cli.error().exit();
  return std::move(*cli);
}

}  // namespace varnak_cli
