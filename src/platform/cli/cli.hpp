#pragma once
// A small command-line parser: a command declares its arguments (positionals, options with
// one value, repeatable options, flags) and its subcommands; `parse` matches a process
// argument list against the declaration, validates every value and returns the matches or
// an error whose text is ready to print. Help pages and error reports follow the common
// layout of modern command-line tools:
//
//   error: unexpected argument '--foo' found
//
//   Usage: prog sub [OPTIONS] <CONFIG>
//
//   For more information, try '--help'.
//
// Help requests travel as errors of the kind DisplayHelp (exit status 0, standard output);
// every rejection exits with status 2 on standard error.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cli {

// What a value must look like. Values are kept as the bytes given; the typed getters of
// `Matches` convert them again, which cannot fail once `parse` accepted them.
enum class ValueKind {
  Text,    // valid UTF-8; the empty text is accepted
  Path,    // any bytes (an operating-system string), never empty
  Size,    // unsigned 64-bit decimal with an optional leading '+'
  I32,     // signed decimal within the signed 32-bit range
  F64,     // decimal floating point, exponents, "inf" and "NaN" included
  Choice,  // exactly one of the declared possible values (case-sensitive)
};

enum class ArgAction {
  Flag,    // no value, at most once
  Set,     // one value, at most once
  Append,  // one value per occurrence, any number of occurrences
};

struct Arg {
  std::string id;
  std::string long_name;  // without the leading "--"; empty for a positional
  std::string value_name;
  std::string help;
  ArgAction action = ArgAction::Set;
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::vector<std::string> possible_values;  // for ValueKind::Choice, in declaration order
  std::optional<char> value_delimiter;       // each occurrence is split at this character
  std::vector<std::string> default_values;   // used when the argument is not given
  bool ignore_case = false;                  // ValueKind::Choice: match ASCII letters of any case

  static Arg positional(std::string id, std::string value_name);
  static Arg option(std::string id, std::string long_name, std::string value_name);
  static Arg flag(std::string id, std::string long_name);

  Arg& with_help(std::string text) {
    help = std::move(text);
    return *this;
  }
  Arg& with_kind(ValueKind k) {
    kind = k;
    return *this;
  }
  Arg& make_required() {
    required = true;
    return *this;
  }
  Arg& repeatable() {
    action = ArgAction::Append;
    return *this;
  }
  Arg& with_choices(std::vector<std::string> values) {
    kind = ValueKind::Choice;
    possible_values = std::move(values);
    return *this;
  }
  Arg& with_delimiter(char c) {
    value_delimiter = c;
    return *this;
  }
  Arg& with_defaults(std::vector<std::string> values) {
    default_values = std::move(values);
    return *this;
  }

  bool is_positional() const { return long_name.empty(); }
  bool takes_value() const { return action != ArgAction::Flag; }
  // "--name <VALUE>", "--name" or "<VALUE>": the form used in messages; "..." for an argument
  // with neither a long name nor a value name (a value checked outside any option).
  std::string display() const;
};

struct Command {
  std::string name;
  std::string about;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool subcommand_required = false;
  // A command line with no arguments at all shows the help page as an error (exit 2).
  bool help_when_empty = false;

  Command& arg(Arg a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& subcommand(Command c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  const Arg* find_arg(std::string_view id) const;
};

enum class ErrorKind {
  DisplayHelp,         // -h, --help or the help subcommand: standard output, exit 0
  DisplayHelpOnEmpty,  // no arguments at all: help page on standard error, exit 2
  UnknownArgument,
  InvalidSubcommand,
  MissingSubcommand,
  MissingRequiredArgument,
  EmptyValue,
  InvalidValue,      // a value outside the possible values
  ValueValidation,   // a value that does not convert
  ArgumentConflict,  // a single-use argument given twice
  TooManyValues,     // a value attached to a flag
  InvalidUtf8,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message, std::string text)
      : kind_(kind), message_(std::move(message)), text_(std::move(text)) {}

  ErrorKind kind() const { return kind_; }
  // The message after "error: " (empty for help pages).
  const std::string& message() const { return message_; }
  // The whole text to print: the help page, or the full report ending in a line break.
  const std::string& text() const { return text_; }
  bool is_help() const { return kind_ == ErrorKind::DisplayHelp; }
  int exit_code() const { return is_help() ? 0 : 2; }
  // Prints the text to standard output (help) or standard error and ends the process.
  [[noreturn]] void exit() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::string text_;
};

class Matches {
 public:
  // True when the argument was given on the command line (defaults do not count).
  bool given(std::string_view id) const;
  bool flag(std::string_view id) const;
  // First value, given or default.
  std::optional<std::string> value(std::string_view id) const;
  // All values, given or default, in order.
  std::vector<std::string> values(std::string_view id) const;
  std::optional<std::uint64_t> size(std::string_view id) const;
  std::optional<std::int32_t> i32(std::string_view id) const;
  std::optional<double> f64(std::string_view id) const;
  std::vector<std::uint64_t> sizes(std::string_view id) const;
  std::vector<double> f64s(std::string_view id) const;

  const std::string* subcommand_name() const { return sub_ ? &sub_name_ : nullptr; }
  const Matches* subcommand_matches() const { return sub_.get(); }
  // The command as named in usage lines, e.g. "varnak_cli prematch".
  const std::string& usage_name() const { return usage_name_; }

 private:
  friend class Parser;
  struct Entry {
    std::vector<std::string> values;
    std::size_t occurrences = 0;
    bool from_default = false;
  };
  const Entry* entry(std::string_view id) const;
  std::map<std::string, Entry, std::less<>> entries_;
  std::string sub_name_;
  std::shared_ptr<Matches> sub_;
  std::string usage_name_;
};

// Matches `args` (the first element is the program path) against `command`.
std::expected<Matches, Error> parse(const Command& command, std::span<const std::string> args);
std::expected<Matches, Error> parse_argv(const Command& command, int argc, const char* const* argv);

// The help page of `command` named `usage_name` in its usage line.
std::string render_help(const Command& command, std::string_view usage_name);
// A report in the parser's layout for a problem found after parsing (for example while
// extracting typed values), with the usage line of `command`.
Error make_error(const Command& command, std::string_view usage_name, ErrorKind kind, std::string message);
// Checks one value of `arg` as the parser does (kind, possible values); the report names
// `usage_name` in its usage line.
std::optional<Error> validate_value(const Command& command, std::string_view usage_name, const Arg& arg,
                                    std::string_view raw);
// The file name of a program path, when it is valid text; else `fallback`.
std::string program_name(std::string_view program_path, std::string_view fallback);

// Value conversions used by the parser; exposed for callers that read values themselves.
std::expected<std::uint64_t, std::string> parse_size(std::string_view text);
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);
std::expected<double, std::string> parse_f64(std::string_view text);

}  // namespace platform::cli
