// The command line of the real program: accepted and rejected command lines, help pages and
// exit statuses.
#include "run_binary.hpp"
#include "support/scratch.hpp"
#include "varnak_cli/cli.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Without a newline, find gives npos and substr returns the whole text, so one-line and empty
// output need no special case.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The folder is built on the first call and shared by the later calls in the same process, so a
// test must not change p.toml in a way another test would notice.
fs::path command_dir() {
  static const fs::path dir = [] {
    fs::path d = scratch_dir("command_line");
    // A configuration in files mode whose hand-off is missing: stages that run fail quickly.
    write_text(d / "p.toml", "[report]\noutput_dir = \"out\"\n\n[pipeline]\ncohort_source = \"files\"\n");
    return d;
  }();
  return dir;
}

}  // namespace

// Runs the real program once for each row and compares its exit status and the first line of each
// stream. The rows show three statuses: 0 for help and printed plans, 2 for a command line that is
// rejected, and 1 for one that parses but whose configuration cannot be loaded.
TEST(CommandLine, ExitStatusesAndReports) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_first_line;  // compared when not empty
    std::string err_first_line;  // compared when not empty
  };
  // The relative p.toml is the file command_dir() writes. Two pairs of rows are easily misread.
  // After --analysis-arg, --min-year is reported as an unexpected argument, while --print-plan, an
  // option the command knows, leaves --analysis-arg without a value. The byte \xFF is refused in
  // an --analysis-arg value but accepted in a configuration path, where the error text shows it as
  // the replacement character U+FFFD, bytes EF BF BD.
  const Case cases[] = {
      {{}, 2, "", "Unified orchestrator for prematch and descriptive analysis stages."},
      {{"--help"}, 0, "Unified orchestrator for prematch and descriptive analysis stages.", ""},
      {{"-h"}, 0, "Unified orchestrator for prematch and descriptive analysis stages.", ""},
      {{"help", "run-all"}, 0, "Run prematch, then descriptive analysis", ""},
      {{"prematch", "--help"}, 0, "Run the forced prematch stages", ""},
      {{"--version"}, 2, "", "error: unexpected argument '--version' found"},
      {{"bogus"}, 2, "", "error: unrecognized subcommand 'bogus'"},
      {{"prematch"}, 2, "", "error: the following required arguments were not provided:"},
      {{"analyze"}, 2, "", "error: the following required arguments were not provided:"},
      {{"prematch", ""}, 2, "", "error: a value is required for '<CONFIG>' but none was supplied"},
      {{"prematch", "p.toml", "extra"}, 2, "", "error: unexpected argument 'extra' found"},
      {{"run-all", "p.toml", "--analysis-input-dir", "x"},
       2,
       "",
       "error: unexpected argument '--analysis-input-dir' found"},
      {{"prematch", "p.toml", "--print-plan", "--print-plan"},
       2,
       "",
       "error: the argument '--print-plan' cannot be used multiple times"},
      {{"prematch", "p.toml", "--print-plan=true"},
       2,
       "",
       "error: unexpected value 'true' for '--print-plan' found; no more were expected"},
      {{"analyze", "p.toml", "--analysis-output-dir="},
       2,
       "",
       "error: a value is required for '--analysis-output-dir <ANALYSIS_OUTPUT_DIR>' but none was supplied"},
      {{"analyze", "p.toml", "--analysis-input-dir", "a", "--analysis-input-dir", "b"},
       2,
       "",
       "error: the argument '--analysis-input-dir <ANALYSIS_INPUT_DIR>' cannot be used multiple times"},
      {{"analyze", "p.toml", "--analysis-arg", "--min-year"}, 2, "", "error: unexpected argument '--min-year' found"},
      {{"analyze", "p.toml", "--analysis-arg", "--print-plan"},
       2,
       "",
       "error: a value is required for '--analysis-arg <ANALYSIS_ARGS>' but none was supplied"},
      {{"analyze", "p.toml", "--analysis-arg=\xFF"},
       2,
       "",
       "error: invalid UTF-8 was detected in one or more arguments"},
      // Accepted command lines: options before the positional, paths that are not valid text.
      {{"analyze", "--print-plan", "p.toml"}, 0, "Analysis plan:", ""},
      {{"prematch", "--no-resume-stages", "--print-plan", "p.toml"}, 0, "Prematch plan:", ""},
      {{"prematch", "missing\xFF.toml"},
       1,
       "",
       "Failed to load config missing\xEF\xBF\xBD.toml: failed to read config file: No such file or directory (os "
       "error 2)"},
  };
  for (const auto& c : cases) {
    // The joined arguments name the row in a failure message, since all rows share the same
    // assertions.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // NO_COLOR asks for plain text, so colour codes cannot break the comparison of first lines.
    const ProgramRun run = run_varnak_cli(c.args, command_dir(), {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.status, c.status) << label << "\n" << run.err;
    if (!c.out_first_line.empty()) {
      EXPECT_EQ(first_line(run.out), c.out_first_line) << label;
    }
    if (!c.err_first_line.empty()) {
      EXPECT_EQ(first_line(run.err), c.err_first_line) << label;
    }
    // A rejected command line leaves standard output empty and ends its error with the usage and a
    // pointer to --help. The row without arguments also exits with 2 but is left out here, because
    // it prints the top help page instead of an error.
    if (c.status == 2 && !c.args.empty()) {
      EXPECT_TRUE(run.out.empty()) << label;
      EXPECT_NE(run.err.find("\nUsage: varnak_cli"), std::string::npos) << label;
      EXPECT_NE(run.err.find("\nFor more information, try '--help'.\n"), std::string::npos) << label;
    }
  }
}

// The top page and the error for a missing argument are compared in full, so any change of wording
// or spacing there must be made here too. The pages of the subcommands are only searched for
// fragments.
TEST(CommandLine, HelpPagesShowTheDeclarations) {
  const ProgramRun top = run_varnak_cli({"--help"}, command_dir());
  EXPECT_EQ(top.out,
            "Unified orchestrator for prematch and descriptive analysis stages.\n"
            "\n"
            "Usage: varnak_cli <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  prematch  Run the forced prematch stages\n"
            "  analyze   Run descriptive analysis from prematch outputs\n"
            "  run-all   Run prematch, then descriptive analysis\n"
            "  help      Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  // Without arguments the same page goes to standard error, so comparing it with top.out also
  // holds it to the full text above.
  const ProgramRun empty = run_varnak_cli({}, command_dir());
  EXPECT_EQ(empty.err, top.out);
  EXPECT_TRUE(empty.out.empty());

  const ProgramRun analyze = run_varnak_cli({"analyze", "-h"}, command_dir());
  // Each fragment is looked for on its own, so neither their order nor the text between them is
  // checked.
  for (const char* line :
       {"Usage: varnak_cli analyze [OPTIONS] <CONFIG>", "  <CONFIG>", "      --analysis-input-dir <ANALYSIS_INPUT_DIR>",
        "Override input directory for analysis. Defaults to `report.output_dir`",
        "Override output directory for analysis. Defaults to `<input>/analysis`",
        "      --analysis-arg <ANALYSIS_ARGS>", "Additional args forwarded to the in-process analysis engine"}) {
    EXPECT_NE(analyze.out.find(line), std::string::npos) << line;
  }
  const ProgramRun run_all = run_varnak_cli({"help", "run-all"}, command_dir());
  // Square brackets mark CONFIG as optional for run-all, whereas analyze and prematch show it as
  // <CONFIG> and fail without it.
  EXPECT_NE(run_all.out.find("Usage: varnak_cli run-all [OPTIONS] [CONFIG]"), std::string::npos);
  EXPECT_NE(run_all.out.find("Optional pipeline TOML path. If omitted, a built-in preset is used (typically "
                             "server-specific; local users should pass an explicit config)"),
            std::string::npos);
  EXPECT_NE(run_all.out.find("Defaults to `<prematch_output>/analysis`"), std::string::npos);

  const ProgramRun missing = run_varnak_cli({"prematch"}, command_dir());
  EXPECT_EQ(missing.err,
            "error: the following required arguments were not provided:\n"
            "  <CONFIG>\n"
            "\n"
            "Usage: varnak_cli prematch [OPTIONS] <CONFIG>\n"
            "\n"
            "For more information, try '--help'.\n");
}

// Calls the parser inside the test process, which lets the test see the typed values that the
// program's output does not show.
TEST(CommandLine, TypedValues) {
  auto parse = [](std::vector<std::string> args) {
    // The parser expects the program's own path first, as in argv, so the helper adds it and each
    // call lists only the real arguments.
    args.insert(args.begin(), "/usr/local/bin/varnak_cli");
    return varnak_cli::parse_cli_args(args);
  };
  // Covers the ways to give a repeated option its value: joined with "=", which lets a value begin
  // with dashes, as a separate word, and empty after "=". The result is "--min-year", "2010" and
  // "", in the order given. An empty --analysis-arg is kept, while the table of exit statuses
  // shows an empty --analysis-output-dir being rejected.
  auto analyze = parse({"analyze", "cfg.toml", "--analysis-arg=--min-year", "--analysis-arg", "2010",
                        "--analysis-arg=", "--analysis-output-dir=out/analysis"});
  // ASSERT stops the test here on a parse failure; going on would dereference a result that holds
  // no value.
  ASSERT_TRUE(analyze);
  const auto& a = std::get<varnak_cli::AnalyzeArgs>(analyze->command);
  EXPECT_EQ(a.config, fs::path("cfg.toml"));
  EXPECT_EQ(a.analysis_args, (std::vector<std::string>{"--min-year", "2010", ""}));
  EXPECT_EQ(a.analysis_output_dir, fs::path("out/analysis"));
  // An option that was not given stays unset instead of holding an empty path, so a default can
  // still be told from a choice.
  EXPECT_FALSE(a.analysis_input_dir);
  EXPECT_FALSE(a.print_plan || a.no_resume_stages);

  // run-all alone is a complete command line: the missing configuration is left unset, not
  // reported as an error.
  auto run_all = parse({"run-all"});
  ASSERT_TRUE(run_all);
  const auto& r = std::get<varnak_cli::RunAllArgs>(run_all->command);
  EXPECT_FALSE(r.config);
  EXPECT_TRUE(r.analysis_args.empty());

  auto prematch = parse({"prematch", "p\xFF.toml", "--no-resume-stages"});
  ASSERT_TRUE(prematch);
  const auto& p = std::get<varnak_cli::PrematchArgs>(prematch->command);
  // Comparing native() checks the raw bytes: a path that is not valid UTF-8 must arrive unchanged,
  // or the file could not be opened under its real name.
  EXPECT_EQ(p.config.native(), "p\xFF.toml");
  EXPECT_TRUE(p.no_resume_stages);
  EXPECT_FALSE(p.print_plan);
}
