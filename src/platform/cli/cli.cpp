/*
 * Parses a command line against a declared tree of commands and arguments, and renders the help
 * pages and error reports that go with it. parse splits off the program name and hands the other
 * tokens to Parser, which walks them once from left to right and recurses when it meets a
 * subcommand. Values are checked as they are read but stored as text, and the getters of Matches
 * convert them again on request. At the end of each level finish looks for missing parts and fills
 * in defaults. Help requests travel as an Error just like mistakes do, and only Error::exit prints
 * or ends the process.
 */
#include "platform/cli/cli.hpp"

#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace platform::cli {

namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Jaro similarity, used to suggest a declared name for a mistyped one.
double jaro(std::string_view a, std::string_view b) {
  // Two empty strings count as equal and a single empty one as wholly different. These returns
  // also keep a zero length out of the divisions at the end.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Letters match only if their positions are at most this far apart: lengths 6 and 5 give 6 / 2 -
  // 1 = 2. The inner max keeps one-letter strings from computing 0 - 1 in an unsigned type.
  const std::size_t range = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
  // Mark the letters already paired, so that a repeated letter in one string cannot match the same
  // letter of the other twice.
  std::vector<bool> am(a.size()), bm(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Clamped by comparison because i - range would wrap around for small i.
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!bm[j] && a[i] == b[j]) {
        am[i] = bm[j] = true;
        ++matches;
        break;
      }
    }
  }
  // With no match the last term below would divide by zero.
  if (matches == 0) return 0.0;
  // Reads the matched letters of both strings in order and counts the places where they differ.
  // Both sides have the same number of marks, so k finds one for each marked i.
  std::size_t transpositions = 0, k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  // "verbose" against "verbsoe" has 7 matches and 2 places out of order, which count as 1 when
  // halved: (1 + 1 + 6/7) / 3 is about 0.95.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::optional<std::string> most_similar(std::string_view given, const std::vector<std::string>& names) {
  std::optional<std::string> best;
  // Doubles as the threshold. The comparison is strict, so a score of exactly 0.7 brings no
  // suggestion, and among equal scores the first name wins.
  double best_score = 0.7;
  for (const auto& n : names) {
    const double score = jaro(given, n);
    if (score > best_score) {
      best_score = score;
      best = n;
    }
  }
  return best;
}

// Builds lines such as "prog [OPTIONS] <IN> [OUT] <COMMAND>", with angle brackets for what is
// required. Positionals appear in declaration order, which is also the order in which the parser
// fills them.
std::string usage_line(const Command& cmd, std::string_view usage_name) {
  std::string out(usage_name);
  // Looks at declared options only, so a command that has just the built-in help shows no
  // [OPTIONS].
  const bool has_options =
      std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return !a.is_positional(); });
  if (has_options) out += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (!a.is_positional()) continue;
    out += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
  }
  if (!cmd.subcommands.empty()) out += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// Context lines come straight below the message, tips after a blank line, and the usage last. The
// text ends in a newline because Error::exit writes it unchanged.
std::string render_report(const Command& cmd, std::string_view usage_name, std::string_view message,
                          const std::vector<std::string>& context, const std::vector<std::string>& tips) {
  std::string out = fmt::format("error: {}\n", message);
  for (const auto& c : context) out += fmt::format("  {}\n", c);
  if (!tips.empty()) {
    out += "\n";
    for (const auto& t : tips) out += fmt::format("  tip: {}\n", t);
  }
  out += fmt::format("\nUsage: {}\n\nFor more information, try '--help'.\n", usage_line(cmd, usage_name));
  return out;
}

std::string possible_values_line(const Arg& arg) {
  std::string joined;
  for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
    if (i) joined += ", ";
    joined += arg.possible_values[i];
  }
  return fmt::format("[possible values: {}]", joined);
}

// A token that the option parser reads as a number, not as a flag ("-5", "-0.5", "-inf").
bool looks_like_negative_number(std::string_view tok) {
  // A lone "-" has no digit to look at.
  if (tok.size() < 2 || tok[0] != '-') return false;
  const char c = tok[1];
  // Looks at one character only, so "-5x" counts as a number here and is left for the value check
  // to judge.
  if ((c >= '0' && c <= '9') || c == '.') return true;
  const std::string rest = platform::text::to_ascii_lower(tok.substr(1));
  return rest == "inf" || rest == "infinity" || rest == "nan";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Values

std::expected<std::uint64_t, std::string> parse_size(std::string_view text) {
  auto r = platform::text::parse_integer<std::uint64_t>(text);
  if (!r) return std::unexpected(std::string(platform::text::number_error_text(r.error())));
  return *r;
}

// "3000000000" fits into 64 bits, fails the range test and is reported together with the allowed
// range. A number too big even for 64 bits gets the error text of the integer parser instead.
std::expected<std::int32_t, std::string> parse_i32(std::string_view text) {
  // Read as a 64-bit number first so an out-of-range value is reported with its range.
  auto r = platform::text::parse_integer<std::int64_t>(text);
  if (!r) return std::unexpected(std::string(platform::text::number_error_text(r.error())));
  if (*r < std::numeric_limits<std::int32_t>::min() || *r > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(fmt::format("{} is not in -2147483648..=2147483647", *r));
  }
  return static_cast<std::int32_t>(*r);
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  auto r = platform::text::parse_float(text);
  if (!r) return std::unexpected(std::string(platform::text::number_error_text(r.error())));
  return *r;
}

// ---------------------------------------------------------------------------------------------
// Declarations

Arg Arg::positional(std::string id, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  return a;
}

// Sets no value_name, since nothing follows a flag; option leaves the action at its default.
Arg Arg::flag(std::string id, std::string long_name) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.action = ArgAction::Flag;
  return a;
}

std::string Arg::display() const {
  // Has to come first: without either name the branches below would print empty brackets or bare
  // dashes.
  if (long_name.empty() && value_name.empty()) return "...";
  if (is_positional()) return fmt::format("<{}>", value_name);
  if (!takes_value()) return fmt::format("--{}", long_name);
  return fmt::format("--{} <{}>", long_name, value_name);
}

// The pointer refers into args, so it is good only while the command exists and its list is left
// unchanged. If an id occurs twice, the first one wins.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Requested help is normal output and goes to stdout, while mistakes go to stderr. The call does
// not return, and std::exit does not run destructors of the callers' local objects.
void Error::exit() const {
  std::FILE* stream = is_help() ? stdout : stderr;
  std::fwrite(text_.data(), 1, text_.size(), stream);
  std::fflush(stream);
  std::exit(exit_code());
}

// ---------------------------------------------------------------------------------------------
// Matches

const Matches::Entry* Matches::entry(std::string_view id) const {
  // finish creates an entry for each argument of its command, if need be an empty one. After a
  // successful parse nullptr therefore means that the id is not declared at this level.
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

// True only for what the user typed: a value filled in by finish does not count, nor does an entry
// that merely exists.
bool Matches::given(std::string_view id) const {
  const Entry* e = entry(id);
  return e && !e->from_default && e->occurrences > 0;
}

// Presence decides; the stored "true" is not read.
bool Matches::flag(std::string_view id) const { return given(id); }

// Gives the first value when there are several, and a default when the user gave none.
std::optional<std::string> Matches::value(std::string_view id) const {
  const Entry* e = entry(id);
  if (!e || e->values.empty()) return std::nullopt;
  return e->values.front();
}

std::vector<std::string> Matches::values(std::string_view id) const {
  const Entry* e = entry(id);
  return e ? e->values : std::vector<std::string>{};
}

// Converts the stored text again. For an argument of kind Size typed text has already passed the
// same parse_size, so nullopt then means that there is no value. Defaults are not checked during
// parsing, so one that is not a number also ends up as nullopt.
std::optional<std::uint64_t> Matches::size(std::string_view id) const {
  auto v = value(id);
  if (!v) return std::nullopt;
  auto r = parse_size(*v);
  return r ? std::optional<std::uint64_t>(*r) : std::nullopt;
}

std::optional<std::int32_t> Matches::i32(std::string_view id) const {
  auto v = value(id);
  if (!v) return std::nullopt;
  auto r = parse_i32(*v);
  return r ? std::optional<std::int32_t>(*r) : std::nullopt;
}

std::optional<double> Matches::f64(std::string_view id) const {
  auto v = value(id);
  if (!v) return std::nullopt;
  auto r = parse_f64(*v);
  return r ? std::optional<double>(*r) : std::nullopt;
}

// Values that do not convert are left out, so the result can be shorter than values(id).
std::vector<std::uint64_t> Matches::sizes(std::string_view id) const {
  std::vector<std::uint64_t> out;
  for (const auto& v : values(id)) {
    if (auto r = parse_size(v)) out.push_back(*r);
  }
  return out;
}

std::vector<double> Matches::f64s(std::string_view id) const {
  std::vector<double> out;
  for (const auto& v : values(id)) {
    if (auto r = parse_f64(v)) out.push_back(*r);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Help pages

std::string render_help(const Command& cmd, std::string_view usage_name) {
  struct Row {
    std::string left, right;
  };
  // Each part it returns begins with a space, so it can be put straight behind the help text.
  auto annotate = [](const Arg& a) {
    std::string extra;
    if (!a.default_values.empty()) {
      std::string joined;
      // Joins defaults with the argument's own delimiter, so a list is shown in the form in which
      // it can be typed.
      const std::string sep = a.value_delimiter ? std::string(1, *a.value_delimiter) : std::string(" ");
      for (std::size_t i = 0; i < a.default_values.size(); ++i) {
        if (i) joined += sep;
        joined += a.default_values[i];
      }
      extra += fmt::format(" [default: {}]", joined);
    }
    if (a.kind == ValueKind::Choice && !a.possible_values.empty()) extra += " " + possible_values_line(a);
    return extra;
  };

  std::vector<Row> commands, positionals, options;
  for (const auto& sub : cmd.subcommands) commands.push_back({sub.name, sub.about});
  // parse_command accepts "help" wherever there are subcommands, although it is not among the
  // declared ones, so its row is added by hand.
  if (!cmd.subcommands.empty()) commands.push_back({"help", std::string(kHelpCommandAbout)});
  for (const auto& a : cmd.args) {
    std::string right = a.help + annotate(a);
    // Without a help text the annotation's leading space would shift the column: " [default: 5]"
    // becomes "[default: 5]".
    if (!right.empty() && right.front() == ' ') right.erase(0, 1);
    if (a.is_positional()) {
      positionals.push_back(
          {a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name), right});
    } else {
      // Four spaces take the place of "-h, ", so that long names line up with "--help".
      options.push_back({"    " + a.display(), right});
    }
  }
  options.push_back({"-h, --help", "Print help"});

  // Arguments and options share one column width, and commands get their own, so a long option
  // does not push the command texts to the right.
  std::size_t width = 0;
  for (const auto* rows : {&positionals, &options}) {
    for (const auto& r : *rows) width = std::max(width, r.left.size());
  }
  std::size_t command_width = 0;
  for (const auto& r : commands) command_width = std::max(command_width, r.left.size());

  auto section = [](std::string& out, std::string_view title, const std::vector<Row>& rows, std::size_t w) {
    if (rows.empty()) return;
    out += fmt::format("\n{}:\n", title);
    for (const auto& r : rows) {
      // Printed without padding, which would only leave spaces at the end of the line.
      if (r.right.empty()) {
        out += fmt::format("  {}\n", r.left);
      } else {
        // The inner braces take w as the width of the first field, which is why w stands between
        // the two texts.
        out += fmt::format("  {:<{}}  {}\n", r.left, w, r.right);
      }
    }
  };

  std::string out;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += fmt::format("Usage: {}\n", usage_line(cmd, usage_name));
  section(out, "Commands", commands, command_width);
  section(out, "Arguments", positionals, width);
  section(out, "Options", options, width);
  return out;
}

// The text must be rendered before message is moved into the Error, since rendering still reads
// it.
Error make_error(const Command& command, std::string_view usage_name, ErrorKind kind, std::string message) {
  std::string text = render_report(command, usage_name, message, {}, {});
  return Error(kind, std::move(message), std::move(text));
}

// "/usr/bin/tool" gives "tool". A path that ends in a slash leaves nothing behind it and gives the
// fallback, as does a name that is not valid UTF-8.
std::string program_name(std::string_view program_path, std::string_view fallback) {
  const std::size_t slash = program_path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? program_path : program_path.substr(slash + 1);
  if (name.empty() || !platform::text::is_valid_utf8(name)) return std::string(fallback);
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Parsing

class Parser {
 public:
  // Lets validate_value reach the private accept_value, so both apply the same rules.
  friend std::optional<Error> validate_value(const Command&, std::string_view, const Arg&, std::string_view);
  // Expects the tokens without the program name. They are only viewed, so the caller must keep
  // them alive until run returns.
  Parser(std::span<const std::string> tokens) : tokens_(tokens) {}

  std::expected<Matches, Error> run(const Command& root, std::string usage_name) {
    // Tested for the root alone and only when there are no tokens at all; a single option is
    // enough to start normal parsing.
    if (tokens_.empty() && root.help_when_empty) {
      return std::unexpected(Error(ErrorKind::DisplayHelpOnEmpty, "", render_help(root, usage_name)));
    }
    return parse_command(root, std::move(usage_name));
  }

 private:
  std::span<const std::string> tokens_;
  // Index of the next unread token, shared by all levels of the recursion: a subcommand goes on
  // where its parent stopped. It only moves forward, so a Parser serves for one run.
  std::size_t pos_ = 0;

  static Error report(const Command& cmd, std::string_view usage_name, ErrorKind kind, std::string message,
                      std::vector<std::string> context = {}, std::vector<std::string> tips = {}) {
    std::string text = render_report(cmd, usage_name, message, context, tips);
    return Error(kind, std::move(message), std::move(text));
  }

  static Error unknown_argument(const Command& cmd, std::string_view usage_name, std::string_view token) {
    const std::string shown = platform::text::utf8_lossy(token);
    std::vector<std::string> tips;
    // Suggestions are made for long options only; for a short option or a surplus word the report
    // has no tip.
    if (token.starts_with("--")) {
      std::string_view name = token.substr(2);
      // Drops "=value" so that it does not spoil the comparison: "--ouput=x" is matched as
      // "ouput".
      name = name.substr(0, name.find('='));
      std::vector<std::string> longs;
      for (const auto& a : cmd.args) {
        if (!a.is_positional()) longs.push_back(a.long_name);
      }
      // Accepted by the parser although no command declares it, so it may be suggested as well.
      longs.push_back("help");
      if (auto s = most_similar(platform::text::utf8_lossy(name), longs)) {
        tips.push_back(fmt::format("a similar argument exists: '--{}'", *s));
      }
    }
    return report(cmd, usage_name, ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}' found", shown), {},
                  std::move(tips));
  }

  // Validates one raw value of `arg` and appends it (split at the delimiter) to `entry`.
  static std::optional<Error> accept_value(const Command& cmd, std::string_view usage_name, const Arg& arg,
                                           std::string_view raw, std::vector<std::string>& values) {
    // Paths are exempt because file names on Unix can hold any bytes. The other kinds end up in
    // messages and comparisons that expect text.
    const bool text_kind = arg.kind != ValueKind::Path;
    if (text_kind && !platform::text::is_valid_utf8(raw)) {
      return report(cmd, usage_name, ErrorKind::InvalidUtf8, "invalid UTF-8 was detected in one or more arguments");
    }
    std::vector<std::string_view> pieces;
    if (arg.value_delimiter && !raw.empty()) {
      std::size_t start = 0;
      // Keeps empty pieces: "a,,b" gives "a", "" and "b", and a delimiter at the end gives a last
      // empty one. Each piece is checked by itself.
      while (true) {
        const std::size_t at = raw.find(*arg.value_delimiter, start);
        pieces.push_back(raw.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
      }
    } else {
      pieces.push_back(raw);
    }
    for (std::string_view v : pieces) {
      // Pieces accepted earlier stay in values, which does no harm, as the callers give up their
      // result on an error.
      if (auto err = check_value(cmd, usage_name, arg, v)) return err;
      values.emplace_back(v);
    }
    return std::nullopt;
  }

  // Returns nullopt when the value is acceptable. Converted numbers are thrown away, since Matches
  // keeps the text.
  static std::optional<Error> check_value(const Command& cmd, std::string_view usage_name, const Arg& arg,
                                          std::string_view v) {
    auto invalid = [&](const std::string& reason) {
      return report(
          cmd, usage_name, ErrorKind::ValueValidation,
          fmt::format("invalid value '{}' for '{}': {}", platform::text::utf8_lossy(v), arg.display(), reason));
    };
    switch (arg.kind) {
      case ValueKind::Text:
        return std::nullopt;
      case ValueKind::Path:
        // An empty path is refused here, whereas Text accepts an empty value.
        if (v.empty()) {
          return report(cmd, usage_name, ErrorKind::EmptyValue,
                        fmt::format("a value is required for '{}' but none was supplied", arg.display()));
        }
        return std::nullopt;
      case ValueKind::Size:
        if (auto r = parse_size(v); !r) return invalid(r.error());
        return std::nullopt;
      case ValueKind::I32:
        if (auto r = parse_i32(v); !r) return invalid(r.error());
        return std::nullopt;
      case ValueKind::F64:
        if (auto r = parse_f64(v); !r) return invalid(r.error());
        return std::nullopt;
      case ValueKind::Choice: {
        if (v.empty()) {
          return report(cmd, usage_name, ErrorKind::EmptyValue,
                        fmt::format("a value is required for '{}' but none was supplied", arg.display()),
                        {possible_values_line(arg)});
        }
        for (const auto& p : arg.possible_values) {
          // Only accepts or rejects; the stored value keeps the user's spelling. With ignore_case
          // "CSV" passes for "csv" but stays "CSV", so code that reads it must ignore case too.
          if (p == v || (arg.ignore_case && platform::text::iequals_ascii(p, v))) return std::nullopt;
        }
        std::vector<std::string> tips;
        if (auto s = most_similar(v, arg.possible_values))
          tips.push_back(fmt::format("a similar value exists: '{}'", *s));
        return report(cmd, usage_name, ErrorKind::InvalidValue,
                      fmt::format("invalid value '{}' for '{}'", v, arg.display()), {possible_values_line(arg)},
                      std::move(tips));
      }
    }
    return std::nullopt;
  }

  static const Arg* find_long(const Command& cmd, std::string_view name) {
    for (const auto& a : cmd.args) {
      // Positionals have to be skipped: "--=x" yields an empty name, which would equal a long_name
      // that was never set.
      if (!a.is_positional() && a.long_name == name) return &a;
    }
    return nullptr;
  }

  // True when `tok` would be read as an option of `cmd` (declared or not).
  static bool is_flag_like(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

  // Used when an option lacks its value, to tell whether the next token is a real option or an
  // unexpected one. "--rows=5" is looked up as "rows".
  static bool is_known_flag(const Command& cmd, std::string_view tok) {
    if (tok == "-h" || tok == "--help" || tok == "--") return true;
    if (!tok.starts_with("--")) return false;
    std::string_view name = tok.substr(2);
    name = name.substr(0, name.find('='));
    return name == "help" || find_long(cmd, name) != nullptr;
  }

  // Follows the remaining tokens down the tree, so "help a b" shows the page of b below a, and
  // "help" alone that of the current command. Both outcomes are returned as an Error, a page as
  // much as an unknown name.
  std::expected<Matches, Error> help_subcommand(const Command& cmd, std::string usage_name) {
    const Command* target = &cmd;
    while (pos_ < tokens_.size()) {
      const std::string& name = tokens_[pos_++];
      const Command* next = nullptr;
      for (const auto& s : target->subcommands) {
        if (s.name == name) next = &s;
      }
      if (!next) {
        return std::unexpected(report(*target, usage_name, ErrorKind::InvalidSubcommand,
                                      fmt::format("unrecognized subcommand '{}'", platform::text::utf8_lossy(name))));
      }
      target = next;
      usage_name += " " + name;
    }
    return std::unexpected(Error(ErrorKind::DisplayHelp, "", render_help(*target, usage_name)));
  }

  // Handles one level of the tree. Options and words are stored in m as they come, any error ends
  // the parse at once, and finish makes the checks that need the whole line.
  std::expected<Matches, Error> parse_command(const Command& cmd, std::string usage_name) {
    Matches m;
    m.usage_name_ = usage_name;
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args) {
      if (a.is_positional()) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    // Set by the first "--". From then on every token is a plain word, even one that starts with a
    // dash, names a subcommand or is another "--".
    bool trailing = false;

    while (pos_ < tokens_.size()) {
      const std::string& tok = tokens_[pos_++];
      if (!trailing && tok == "--") {
        trailing = true;
        continue;
      }
      if (!trailing && tok.starts_with("--")) {
        const std::size_t eq = tok.find('=');
        // For "--rows=5" the sign is at index 6, so 4 characters from index 2 give "rows". Only
        // the first "=" splits, so a value may contain more of them.
        const std::string_view name =
            std::string_view(tok).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // Comes before the lookup, so a declared option named "help" would not be reached.
        if (name == "help") {
          return std::unexpected(Error(ErrorKind::DisplayHelp, "", render_help(cmd, usage_name)));
        }
        const Arg* arg = find_long(cmd, name);
        if (!arg) return std::unexpected(unknown_argument(cmd, usage_name, tok));
        auto& entry = m.entries_[arg->id];
        // Options and flags may appear once unless their action is Append.
        if (arg->action != ArgAction::Append && entry.occurrences > 0) {
          return std::unexpected(
              report(cmd, usage_name, ErrorKind::ArgumentConflict,
                     fmt::format("the argument '{}' cannot be used multiple times", arg->display())));
        }
        if (!arg->takes_value()) {
          // Even "--name=" with nothing behind the sign is refused for a flag.
          if (eq != std::string::npos) {
            return std::unexpected(
                report(cmd, usage_name, ErrorKind::TooManyValues,
                       fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                   platform::text::utf8_lossy(std::string_view(tok).substr(eq + 1)), arg->display())));
          }
          entry.occurrences++;
          entry.values.assign(1, "true");
          continue;
        }
        std::string_view raw;
        // A value joined by "=" is taken as it is, so it may begin with a dash or be empty;
        // whether empty is allowed depends on the kind.
        if (eq != std::string::npos) {
          raw = std::string_view(tok).substr(eq + 1);
        } else {
          // A following token with a dash is normally read as the next option, not as the value.
          // Signed kinds make an exception for tokens such as "-5"; Size is unsigned and has none.
          const bool numeric = arg->kind == ValueKind::I32 || arg->kind == ValueKind::F64;
          if (pos_ >= tokens_.size() ||
              (is_flag_like(tokens_[pos_]) && !(numeric && looks_like_negative_number(tokens_[pos_])))) {
            // An undeclared option in the place of the value is reported itself. If the next token
            // is a known one, or there is none, the report says that the value is missing.
            if (pos_ < tokens_.size() && !is_known_flag(cmd, tokens_[pos_])) {
              return std::unexpected(unknown_argument(cmd, usage_name, tokens_[pos_]));
            }
            return std::unexpected(
                report(cmd, usage_name, ErrorKind::EmptyValue,
                       fmt::format("a value is required for '{}' but none was supplied", arg->display())));
          }
          raw = tokens_[pos_++];
        }
        // Counts uses, not values: one option with "a,b" split at the comma adds two values but
        // one occurrence.
        entry.occurrences++;
        if (auto err = accept_value(cmd, usage_name, *arg, raw, entry.values)) return std::unexpected(*err);
        continue;
      }
      if (!trailing && is_flag_like(tok)) {
        // The only short option there is. Any other word with a leading dash is an error here, so
        // a positional of that form has to follow "--".
        if (tok == "-h") return std::unexpected(Error(ErrorKind::DisplayHelp, "", render_help(cmd, usage_name)));
        return std::unexpected(unknown_argument(cmd, usage_name, tok));
      }
      // A plain word: a subcommand or the next positional.
      if (!trailing && !cmd.subcommands.empty() && next_positional == 0) {
        if (tok == "help") return help_subcommand(cmd, usage_name);
        for (const auto& sub : cmd.subcommands) {
          if (sub.name == tok) {
            // The nested call reads all remaining tokens, so this level goes straight to finish
            // afterwards. Options of the parent must therefore stand before the subcommand's name.
            auto sub_matches = parse_command(sub, usage_name + " " + sub.name);
            if (!sub_matches) return std::unexpected(sub_matches.error());
            m.sub_name_ = sub.name;
            // finish tests this pointer to see whether a subcommand was given.
            m.sub_ = std::make_shared<Matches>(std::move(*sub_matches));
            return finish(cmd, std::move(m));
          }
        }
        // With no positional to take the word, it can only be a mistyped subcommand.
        if (positionals.empty()) {
          std::vector<std::string> names;
          for (const auto& s : cmd.subcommands) names.push_back(s.name);
          std::vector<std::string> tips;
          if (auto s = most_similar(platform::text::utf8_lossy(tok), names)) {
            tips.push_back(fmt::format("a similar subcommand exists: '{}'", *s));
          }
          return std::unexpected(report(cmd, usage_name, ErrorKind::InvalidSubcommand,
                                        fmt::format("unrecognized subcommand '{}'", platform::text::utf8_lossy(tok)),
                                        {}, std::move(tips)));
        }
      }
      if (next_positional >= positionals.size()) return std::unexpected(unknown_argument(cmd, usage_name, tok));
      const Arg& arg = *positionals[next_positional++];
      auto& entry = m.entries_[arg.id];
      entry.occurrences++;
      if (auto err = accept_value(cmd, usage_name, arg, tok, entry.values)) return std::unexpected(*err);
    }
    return finish(cmd, std::move(m));
  }

  // Runs after the last token of a level. A missing subcommand is reported before missing
  // arguments, and defaults come last, when nothing can fail any more.
  std::expected<Matches, Error> finish(const Command& cmd, Matches m) {
    if (!cmd.subcommands.empty() && cmd.subcommand_required && !m.sub_) {
      std::string names;
      for (const auto& s : cmd.subcommands) names += s.name + ", ";
      names += "help";
      return std::unexpected(report(cmd, m.usage_name_, ErrorKind::MissingSubcommand,
                                    fmt::format("'{}' requires a subcommand but one was not provided", m.usage_name_),
                                    {fmt::format("[subcommands: {}]", names)}));
    }
    std::vector<std::string> missing;
    // Collects every missing argument so that one report names them all. given ignores defaults,
    // so a default does not satisfy a required argument.
    for (const auto& a : cmd.args) {
      if (a.required && !m.given(a.id)) missing.push_back(a.display());
    }
    if (!missing.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto& d : missing) message += "\n  " + d;
      return std::unexpected(report(cmd, m.usage_name_, ErrorKind::MissingRequiredArgument, std::move(message)));
    }
    for (const auto& a : cmd.args) {
      // The lookup creates the entry if the argument was not on the command line.
      auto& entry = m.entries_[a.id];
      if (entry.occurrences == 0 && !a.default_values.empty()) {
        // Defaults are copied as declared, without the checks or the splitting that typed values
        // go through.
        entry.values = a.default_values;
        entry.from_default = true;
      }
    }
    return m;
  }
};

// Applies the parser's rules to a single raw value, the split at the delimiter included, and
// throws the pieces away; only the error matters.
std::optional<Error> validate_value(const Command& command, std::string_view usage_name, const Arg& arg,
                                    std::string_view raw) {
  std::vector<std::string> scratch;
  return Parser::accept_value(command, usage_name, arg, raw, scratch);
}

std::expected<Matches, Error> parse(const Command& command, std::span<const std::string> args) {
  std::string name = args.empty() ? command.name : program_name(args.front(), command.name);
  // subspan(1) requires at least one element, so an empty list is passed on as it is; the name
  // then comes from the command.
  Parser p(args.empty() ? args : args.subspan(1));
  return p.run(command, std::move(name));
}

std::expected<Matches, Error> parse_argv(const Command& command, int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // Copies the arguments because the parser works on strings. Matches and Error hold text of their
  // own, so the copies may go when this function returns.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(command, args);
}

}  // namespace platform::cli
