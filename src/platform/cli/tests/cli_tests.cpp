/*
 * Feeds command lines to the parser and compares the matches, or the exact error text, with
 * literal expectations. The parser tests build their command afresh through one helper and pass
 * arguments through another, so they share no state and can run in any order. Rejections are
 * checked in a table and then in full for chosen reports; accepted lines are read back through the
 * typed getters of the subcommand's matches. Help pages are compared whole, and the last test
 * calls the value conversions directly, without a command.
 */
#include "platform/cli/cli.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform::cli;

namespace {

// Declares the command that the expected texts are written against. Help pages list subcommands
// and options in the order they are added here, so reordering or renaming anything, or changing a
// help text, means updating the literals below.
Command demo_command() {
  Command root;
  root.name = "demo";
  root.about = "A demo tool.";
  root.subcommand_required = true;
  root.help_when_empty = true;

  // The value kinds differ on purpose: `config` and `out` are paths, so they take any bytes but no
  // empty value, while `extra` keeps the default Text kind, which accepts an empty value but
  // refuses invalid UTF-8.
  Command run;
  run.name = "run";
  run.about = "Run something";
  // The `with_...` calls return a reference to a temporary `Arg`, which lives until the end of the
  // statement; `arg` takes its parameter by value, so the command stores its own copy.
  run.arg(Arg::positional("config", "CONFIG").with_kind(ValueKind::Path).make_required().with_help("Config path"))
      .arg(Arg::option("out", "out-dir", "OUT_DIR").with_kind(ValueKind::Path).with_help("Output"))
      .arg(Arg::option("extra", "extra", "EXTRA").repeatable().with_help("Forwarded"))
      .arg(Arg::flag("plan", "plan").with_help("Plan only"));
  root.subcommand(run);

  // Nothing here is required, so a bare `calc` parses. The defaults of `ratios` are listed already
  // split, one element per value, although on the command line they would be written as 4,3,2.
  Command calc;
  calc.name = "calc";
  calc.about = "Typed values";
  calc.arg(Arg::option("n", "n", "N").with_kind(ValueKind::Size).with_defaults({"5"}))
      .arg(Arg::option("year", "year", "YEAR").with_kind(ValueKind::I32))
      .arg(Arg::option("w", "w", "W").with_kind(ValueKind::F64))
      .arg(Arg::option("ratios", "ratios", "RATIOS")
               .with_kind(ValueKind::Size)
               .repeatable()
               .with_delimiter(',')
               .with_defaults({"4", "3", "2"}))
      .arg(Arg::option("mode", "mode", "MODE").with_choices({"files", "build"}).with_defaults({"files"}));
  root.subcommand(calc);
  return root;
}

// Takes the arguments without the program path and puts one in front, because `parse` expects it
// as the first element. The command is a temporary that is gone on return; the result stays usable
// because `Matches` and `Error` hold their own strings.
std::expected<Matches, Error> run_parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/demo");
  return parse(demo_command(), args);
}

}  // namespace

TEST(CliParse, RejectionsCarryTheMessageUsageAndHint) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    // Only the text up to the first line break, since some reports go on with further lines, such
    // as the list of missing arguments.
    std::string first_line;
  };
  // Some rows differ only in which check fires first. "2,,4" splits into "2", "" and "4", and the
  // empty piece fails as a number (ValueValidation), whereas "--mode=" has no value at all
  // (EmptyValue). 18446744073709551616 is one above the largest unsigned 64-bit value. "-1" after
  // `--n` counts as an unknown argument, not as a bad number. A lone "--" is still an argument, so
  // the missing subcommand is reported instead of the help page.
  const Case cases[] = {
      {{"nope"}, ErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'nope'"},
      {{"--version"}, ErrorKind::UnknownArgument, "error: unexpected argument '--version' found"},
      {{"run", "a", "b"}, ErrorKind::UnknownArgument, "error: unexpected argument 'b' found"},
      {{"run", "a", "--bogus"}, ErrorKind::UnknownArgument, "error: unexpected argument '--bogus' found"},
      {{"run", "a", "-x"}, ErrorKind::UnknownArgument, "error: unexpected argument '-x' found"},
      {{"run"}, ErrorKind::MissingRequiredArgument, "error: the following required arguments were not provided:"},
      {{"run", ""}, ErrorKind::EmptyValue, "error: a value is required for '<CONFIG>' but none was supplied"},
      {{"run", "a", "--out-dir"},
       ErrorKind::EmptyValue,
       "error: a value is required for '--out-dir <OUT_DIR>' but none was supplied"},
      {{"run", "a", "--out-dir="},
       ErrorKind::EmptyValue,
       "error: a value is required for '--out-dir <OUT_DIR>' but none was supplied"},
      {{"run", "a", "--plan", "--plan"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--plan' cannot be used multiple times"},
      {{"run", "a", "--out-dir", "x", "--out-dir=y"},
       ErrorKind::ArgumentConflict,
       "error: the argument '--out-dir <OUT_DIR>' cannot be used multiple times"},
      {{"run", "a", "--plan=true"},
       ErrorKind::TooManyValues,
       "error: unexpected value 'true' for '--plan' found; no more were expected"},
      {{"run", "a", "--extra=\xff"},
       ErrorKind::InvalidUtf8,
       "error: invalid UTF-8 was detected in one or more arguments"},
      // A forwarded token that looks like an option: unknown ones are reported as such,
      // known ones leave the forwarding option without a value.
      {{"run", "a", "--extra", "--min-year"},
       ErrorKind::UnknownArgument,
       "error: unexpected argument '--min-year' found"},
      {{"run", "a", "--extra", "--plan"},
       ErrorKind::EmptyValue,
       "error: a value is required for '--extra <EXTRA>' but none was supplied"},
      {{"calc", "--n", "-1"}, ErrorKind::UnknownArgument, "error: unexpected argument '-1' found"},
      {{"calc", "--n", "x1"},
       ErrorKind::ValueValidation,
       "error: invalid value 'x1' for '--n <N>': invalid digit found in string"},
      {{"calc", "--n", "18446744073709551616"},
       ErrorKind::ValueValidation,
       "error: invalid value '18446744073709551616' for '--n <N>': number too large to fit in target type"},
      {{"calc", "--year", "3000000000"},
       ErrorKind::ValueValidation,
       "error: invalid value '3000000000' for '--year <YEAR>': 3000000000 is not in -2147483648..=2147483647"},
      {{"calc", "--w", "1.2.3"},
       ErrorKind::ValueValidation,
       "error: invalid value '1.2.3' for '--w <W>': invalid float literal"},
      {{"calc", "--ratios", "2,,4"},
       ErrorKind::ValueValidation,
       "error: invalid value '' for '--ratios <RATIOS>': cannot parse integer from empty string"},
      {{"calc", "--mode", "Files"}, ErrorKind::InvalidValue, "error: invalid value 'Files' for '--mode <MODE>'"},
      {{"calc", "--mode="},
       ErrorKind::EmptyValue,
       "error: a value is required for '--mode <MODE>' but none was supplied"},
      {{"help", "nope"}, ErrorKind::InvalidSubcommand, "error: unrecognized subcommand 'nope'"},
      {{"--"}, ErrorKind::MissingSubcommand, "error: 'demo' requires a subcommand but one was not provided"},
  };
  for (const auto& c : cases) {
    auto r = run_parse(c.args);
    // Must be an ASSERT: calling `error()` on a result that holds a value is undefined, and the
    // ASSERT leaves the test before that can happen.
    ASSERT_FALSE(r.has_value()) << c.first_line;
    const Error& e = r.error();
    EXPECT_EQ(e.kind(), c.kind) << c.first_line;
    EXPECT_EQ(e.exit_code(), 2);
    EXPECT_EQ(e.text().substr(0, e.text().find('\n')), c.first_line);
    // Checks just the start of the usage line, so one test serves both root errors ("demo
    // <COMMAND>") and subcommand errors ("demo run ...").
    EXPECT_NE(e.text().find("\nUsage: demo"), std::string::npos) << e.text();
    EXPECT_TRUE(e.text().ends_with("\nFor more information, try '--help'.\n")) << e.text();
  }
}

TEST(CliParse, ReportLayoutWithContextAndTips) {
  auto r = run_parse({"calc", "--mode", "Files"});
  ASSERT_FALSE(r);
  // `mode` does not set `ignore_case`, so "Files" is refused, yet it is close enough to "files" to
  // earn a tip. The comparison covers the whole report, including the blank lines between its
  // blocks.
  EXPECT_EQ(r.error().text(),
            "error: invalid value 'Files' for '--mode <MODE>'\n"
            "  [possible values: files, build]\n"
            "\n"
            "  tip: a similar value exists: 'files'\n"
            "\n"
            "Usage: demo calc [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");

  auto missing = run_parse({"run"});
  ASSERT_FALSE(missing);
  // `message()` leaves out the "error: " prefix but keeps the indented list that follows the first
  // line.
  EXPECT_EQ(missing.error().message(), "the following required arguments were not provided:\n  <CONFIG>");
  EXPECT_NE(missing.error().text().find("Usage: demo run [OPTIONS] <CONFIG>\n"), std::string::npos);

  auto typo = run_parse({"runn"});
  ASSERT_FALSE(typo);
  EXPECT_NE(typo.error().text().find("tip: a similar subcommand exists: 'run'"), std::string::npos);
}

TEST(CliParse, AcceptedCommandLines) {
  // Only the first '=' separates name and value, so "--extra=--min-year=2010" yields
  // "--min-year=2010". The attached form is what lets a value start with dashes; as a separate
  // token it is rejected in the table above.
  auto r =
      run_parse({"run", "--plan", "cfg.toml", "--extra=--min-year=2010", "--extra", "x", "--extra=", "--out-dir=o/a"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_NE(r->subcommand_name(), nullptr);
  EXPECT_EQ(*r->subcommand_name(), "run");
  // The reference points into an object owned by `r`, so `r` must outlive it.
  const Matches& m = *r->subcommand_matches();
  EXPECT_EQ(m.value("config"), "cfg.toml");
  EXPECT_TRUE(m.flag("plan"));
  EXPECT_EQ(m.values("extra"), (std::vector<std::string>{"--min-year=2010", "x", ""}));
  EXPECT_EQ(m.value("out"), "o/a");
  EXPECT_EQ(m.usage_name(), "demo run");

  // A path that is not valid UTF-8 is kept byte for byte.
  auto bytes = run_parse({"run", "cfg\xff.toml"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->subcommand_matches()->value("config"), "cfg\xff.toml");
  // Arguments that were not given and have no default read as false, an empty list or an empty
  // optional, not as an error.
  EXPECT_FALSE(bytes->subcommand_matches()->flag("plan"));
  EXPECT_TRUE(bytes->subcommand_matches()->values("extra").empty());
  EXPECT_FALSE(bytes->subcommand_matches()->value("out").has_value());
}

TEST(CliParse, TypedValuesDefaultsAndLists) {
  auto defaults = run_parse({"calc"});
  ASSERT_TRUE(defaults);
  const Matches& d = *defaults->subcommand_matches();
  EXPECT_EQ(d.size("n"), 5u);
  // A default supplies the value but does not count as given, so callers can tell the two apart.
  EXPECT_FALSE(d.given("n"));
  EXPECT_EQ(d.sizes("ratios"), (std::vector<std::uint64_t>{4, 3, 2}));
  EXPECT_EQ(d.value("mode"), "files");
  EXPECT_FALSE(d.i32("year").has_value());

  // "-5" and "-inf" are accepted as separate tokens because `year` and `w` take signed numbers,
  // unlike `n`.
  auto r = run_parse(
      {"calc", "--ratios", "2,4", "--ratios=4", "--year", "-5", "--w", "-inf", "--n", "+7", "--mode", "build"});
  ASSERT_TRUE(r) << r.error().text();
  const Matches& m = *r->subcommand_matches();
  // Occurrences are split and joined in order: "2,4" and then "4" give 2, 4, 4. Given values
  // replace the defaults 4, 3, 2 instead of extending them.
  EXPECT_EQ(m.sizes("ratios"), (std::vector<std::uint64_t>{2, 4, 4}));
  EXPECT_EQ(m.i32("year"), -5);
  EXPECT_TRUE(std::isinf(*m.f64("w")) && *m.f64("w") < 0);
  EXPECT_EQ(m.size("n"), 7u);
  EXPECT_TRUE(m.given("n"));
  EXPECT_EQ(m.value("mode"), "build");
}

TEST(CliParse, HelpRequests) {
  auto empty = run_parse({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ErrorKind::DisplayHelpOnEmpty);
  EXPECT_EQ(empty.error().exit_code(), 2);

  // The three spellings must print the same page as the empty command line; what differs is the
  // kind and the exit status, 0 here against 2 there.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
    auto r = run_parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_help());
    EXPECT_EQ(r.error().exit_code(), 0);
    EXPECT_EQ(r.error().text(), empty.error().text());
  }
  // The `help` command and the `-h, --help` option are not declared in `demo_command`; the parser
  // adds them itself.
  EXPECT_EQ(empty.error().text(),
            "A demo tool.\n"
            "\n"
            "Usage: demo <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  run   Run something\n"
            "  calc  Typed values\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");

  auto sub = run_parse({"help", "run"});
  ASSERT_FALSE(sub);
  EXPECT_TRUE(sub.error().is_help());
  // The required `<CONFIG>` is absent, yet this gives the help page, so a help request takes
  // precedence over the check for missing arguments.
  auto direct = run_parse({"run", "--help"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(sub.error().text(), direct.error().text());
  // Both sections share one description column, set by the longest entry, `--out-dir <OUT_DIR>`,
  // plus two spaces. Options without a short form are indented so that their long names line up
  // with `--help`.
  EXPECT_EQ(direct.error().text(),
            "Run something\n"
            "\n"
            "Usage: demo run [OPTIONS] <CONFIG>\n"
            "\n"
            "Arguments:\n"
            "  <CONFIG>                 Config path\n"
            "\n"
            "Options:\n"
            "      --out-dir <OUT_DIR>  Output\n"
            "      --extra <EXTRA>      Forwarded\n"
            "      --plan               Plan only\n"
            "  -h, --help               Print help\n");

  auto calc = run_parse({"calc", "-h"});
  ASSERT_FALSE(calc);
  // Defaults are shown joined with commas, the form a user would type.
  EXPECT_NE(calc.error().text().find("--ratios <RATIOS>  [default: 4,3,2]"), std::string::npos) << calc.error().text();
  EXPECT_NE(calc.error().text().find("--mode <MODE>      [default: files] [possible values: files, build]"),
            std::string::npos)
      << calc.error().text();
}

// An `expected` that holds an error never equals a plain value, so the equality checks also prove
// that the conversion succeeded.
TEST(CliValues, NumberSyntax) {
  EXPECT_EQ(parse_size("+0"), 0u);
  EXPECT_EQ(parse_size("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(parse_size("+"));
  EXPECT_FALSE(parse_size("-1"));
  EXPECT_FALSE(parse_size(" 1"));
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483648").error(), "2147483648 is not in -2147483648..=2147483647");
  // Differs from the case before it: 2147483648 can still be read as a wider integer and is
  // reported as out of range, while this one exceeds 64 bits too.
  EXPECT_EQ(parse_i32("99999999999999999999").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_f64("1e3"), 1000.0);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  EXPECT_EQ(parse_f64("+0.03"), 0.03);
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_TRUE(std::isinf(*parse_f64("Infinity")));
  // Overflow gives infinity instead of an error.
  EXPECT_EQ(parse_f64("1e400"), HUGE_VAL);
  // Several of these, such as "0x10", " 1" and "nan(1)", would be accepted by the C library's
  // `strtod`, so the conversion cannot simply hand its text over to it.
  for (const char* bad : {"", ".", "e5", "1e", "0x10", "1,5", " 1", "nan(1)"}) {
    EXPECT_FALSE(parse_f64(bad)) << bad;
  }
  EXPECT_EQ(program_name("/x/y/tool", "f"), "tool");
  // A file name that is not valid UTF-8 gives the fallback, unlike a Path value, which keeps its
  // bytes.
  EXPECT_EQ(program_name("tool\xff", "f"), "f");
}
