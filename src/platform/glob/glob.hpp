#pragma once
// Glob patterns over path texts and the file system.
//
// Syntax: `?` matches one character, `*` any run of characters within one path component,
// `**` standing as a whole component any number of directories, and `[...]` one character of
// a set of characters and ranges (`[!...]` negates; a `]` right after the opening is literal).
// There is no escape character. Matching distinguishes case, a leading full stop needs no
// literal match, and both slashes separate components unless the caller says that the
// backslash is an ordinary character.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::glob {

struct Options {
  // False on hosts where the backslash is an ordinary file-name character.
  bool backslash_separates = true;
};

// A malformed pattern; `position` counts characters (code points) from 0.
struct PatternError {
  std::size_t position = 0;
  std::string message;
  // "Pattern syntax error near position {}: {}"
  std::string to_string() const;
};

inline constexpr std::string_view kWildcardsMessage = "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kRecursiveMessage = "recursive wildcards must form a single path component";
inline constexpr std::string_view kRangeMessage = "invalid range pattern";

class Pattern {
 public:
  static std::expected<Pattern, PatternError> compile(std::string_view text, Options options = {});

  // True when the whole text matches, component by component.
  bool matches(std::string_view text) const;

  const std::string& text() const noexcept { return text_; }

  struct Token {
    enum class Kind : unsigned char { literal, any_char, any_run, set } kind;
    bool negated = false;
    char32_t ch = 0;        // literal
    std::size_t first = 0;  // set: index of its first range in ranges_
    std::size_t count = 0;  // set: number of ranges
  };
  struct Component {
    bool recursive = false;  // "**"
    bool has_wildcard = false;
    std::vector<Token> tokens;
    std::size_t begin = 0, end = 0;  // byte range of the component in the pattern text
    std::string separator;           // the separator written after it ("" for the last)
  };

  const std::vector<Component>& components() const noexcept { return components_; }
  bool matches_component(const Component& c, std::u32string_view name) const;
  const Options& options() const noexcept { return options_; }

 private:
  bool match_from(std::size_t ci, const std::vector<std::u32string>& parts, std::size_t pi) const;

  std::string text_;
  Options options_;
  std::vector<Component> components_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;
};

// A failed file-system match: a malformed pattern or a directory that could not be read.
struct GlobError {
  enum class Kind { pattern, read } kind = Kind::pattern;
  PatternError pattern;
  std::string directory;  // read: the directory as shown
  std::string os_error;   // read: the operating system's error text
  // The pattern error's text, or "attempting to read `{}` resulted in an error: {}".
  std::string to_string() const;
};

// All existing paths, files and directories alike, that match the pattern. A relative pattern
// is matched below the working directory and gives relative paths. Each match keeps the
// pattern's text up to its first wildcard component and the separators written in the pattern.
// A directory on the way that does not exist gives no match; one that cannot be read is an error.
// Links to directories are followed; `**` visits each directory once, so link cycles end.
// The result is sorted byte-wise without duplicates.
std::expected<std::vector<std::string>, GlobError> glob(std::string_view pattern, Options options = {});

}  // namespace platform::glob
