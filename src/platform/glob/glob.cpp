/*
 * Compiles a glob pattern into components of tokens, then uses them either to test a text or to
 * search the file system. Compilation works on code points but keeps byte offsets, so the search
 * can copy stretches of the pattern unchanged into its results. Text matching splits the text at
 * separators and recurses over the components, with `**` taking any number of parts. The search
 * starts after the literal prefix, extends a base path one component at a time and lists a
 * directory only where a wildcard needs it. Both routes share the same matcher for a single
 * component.
 */
#include "platform/glob/glob.hpp"

#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace platform::glob {

namespace fs = std::filesystem;

namespace {

// The code point at `pos`, moving past it; a byte that is no valid UTF-8 stands for itself as
// U+DC80..U+DCFF, so that the same bytes in a pattern and in a name still compare equal.
char32_t next_char(std::string_view s, std::size_t& pos) {
  char32_t cp;
  if (text::decode_utf8(s, pos, cp)) return cp;
  // Byte 0xE6 on its own becomes U+DCE6. Valid UTF-8 never encodes this surrogate range, so a
  // stray byte cannot equal a real character. Moving on by one byte keeps the callers' loops
  // advancing.
  return 0xDC00 + static_cast<unsigned char>(s[pos++]);
}

// Code points of a text, as next_char reads them.
void decode(std::string_view s, std::u32string& out) {
  // Cleared first, so a caller can reuse one buffer for many names, as the directory search does.
  out.clear();
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(next_char(s, pos));
}

bool is_separator(char32_t c, const Options& o) { return c == U'/' || (o.backslash_separates && c == U'\\'); }

}  // namespace

std::string PatternError::to_string() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, message);
}

std::string GlobError::to_string() const {
  if (kind == Kind::pattern) return pattern.to_string();
  return fmt::format("attempting to read `{}` resulted in an error: {}", directory, os_error);
}

// Scans once from left to right and returns the first error found. A pattern always gets at least
// one component: the empty text gives one without tokens, and a trailing separator adds an empty
// last one.
std::expected<Pattern, PatternError> Pattern::compile(std::string_view text, Options options) {
  Pattern p;
  p.text_ = std::string(text);
  p.options_ = options;

  // Character index -> byte offset, for the component byte ranges.
  std::u32string chars;
  std::vector<std::size_t> offsets;
  {
    std::size_t pos = 0;
    while (pos < text.size()) {
      offsets.push_back(pos);
      chars.push_back(next_char(text, pos));
    }
    // One extra entry for the end of the text, so that offsets[i + 1] and finish(n) are valid for
    // the last character. For "æ*" the offsets are 0, 2, 3.
    offsets.push_back(text.size());
  }
  const std::size_t n = chars.size();
  // An index past the end counts as no separator, so callers check for the end of the pattern
  // themselves.
  auto sep = [&](std::size_t i) { return i < n && is_separator(chars[i], options); };

  Component current;
  current.begin = 0;
  std::size_t i = 0;
  // Closes the component before character `end_char` and starts an empty one; the caller then sets
  // the new `begin`.
  auto finish = [&](std::size_t end_char) {
    current.end = offsets[end_char];
    p.components_.push_back(std::move(current));
    current = Component{};
  };
  while (i < n) {
    const char32_t c = chars[i];
    if (is_separator(c, options)) {
      finish(i);
      current.begin = offsets[i + 1];
      // The component has already been moved into the list, so its separator is set there. The
      // text is copied as written, which keeps a backslash a backslash in the results.
      p.components_.back().separator = std::string(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
      ++i;
      continue;
    }
    if (c == U'?') {
      current.tokens.push_back({Token::Kind::any_char});
      current.has_wildcard = true;
      ++i;
    } else if (c == U'*') {
      const std::size_t start = i;
      while (i < n && chars[i] == U'*') ++i;
      const std::size_t count = i - start;
      // Points at the third star, the first one too many: "a***" has start 1 and reports 3.
      if (count > 2) return std::unexpected(PatternError{start + 2, std::string(kWildcardsMessage)});
      if (count == 1) {
        current.tokens.push_back({Token::Kind::any_run});
        current.has_wildcard = true;
        continue;
      }
      // `**` must have a separator or an end of the pattern on both sides. The position is that of
      // the offending neighbour: 0 for "a**", 2 for "**a".
      if (start > 0 && !sep(start - 1)) return std::unexpected(PatternError{start - 1, std::string(kRecursiveMessage)});
      if (i < n && !sep(i)) return std::unexpected(PatternError{i, std::string(kRecursiveMessage)});
      current.recursive = true;
      current.has_wildcard = true;
    } else if (c == U'[') {
      // "[!x...]" needs at least one member after "!"; "[x...]" at least one; the first
      // member may be "]" itself. A separator cannot stand in a set.
      const bool negated = i + 1 < n && chars[i + 1] == U'!';
      const std::size_t members = i + (negated ? 2 : 1);
      std::size_t close = n;
      // The search starts one past the first member, so a leading "]" is taken as a member: in
      // "[]]" the set closes at index 2. Reaching a separator leaves `close` at n, which is the
      // error case below.
      for (std::size_t j = members + 1; j < n; ++j) {
        if (is_separator(chars[j], options)) break;
        if (chars[j] == U']') {
          close = j;
          break;
        }
      }
      if (members >= n || is_separator(chars[members], options) || close == n) {
        return std::unexpected(PatternError{i, std::string(kRangeMessage)});
      }
      Token t{Token::Kind::set};
      t.negated = negated;
      // Tokens refer to their ranges by index and count, which stay valid while ranges_ grows.
      t.first = p.ranges_.size();
      for (std::size_t j = members; j < close;) {
        // A "-" forms a range only with a member on both sides before the closing bracket. "[a-]"
        // therefore holds the two single characters "a" and "-". A reversed range such as "z-a" is
        // stored as written and contains no character.
        if (j + 2 < close && chars[j + 1] == U'-') {
          p.ranges_.emplace_back(chars[j], chars[j + 2]);
          j += 3;
        } else {
          p.ranges_.emplace_back(chars[j], chars[j]);
          ++j;
        }
      }
      t.count = p.ranges_.size() - t.first;
      current.tokens.push_back(t);
      current.has_wildcard = true;
      i = close + 1;
    } else {
      Token t{Token::Kind::literal};
      t.ch = c;
      current.tokens.push_back(t);
      ++i;
    }
  }
  finish(n);
  return p;
}

// Matches one whole name without separators. The component must come from this pattern, because
// set tokens index into its ranges_.
bool Pattern::matches_component(const Component& c, std::u32string_view name) const {
  if (c.recursive) return true;
  const auto& toks = c.tokens;
  auto one = [&](const Token& t, char32_t ch) {
    switch (t.kind) {
      case Token::Kind::literal:
        return t.ch == ch;
      case Token::Kind::any_char:
        return true;
      case Token::Kind::set: {
        bool in = false;
        for (std::size_t r = t.first; r < t.first + t.count && !in; ++r) {
          in = ranges_[r].first <= ch && ch <= ranges_[r].second;
        }
        return in != t.negated;
      }
      // The loop below handles stars before it calls this, so a star never takes a character here.
      case Token::Kind::any_run:
        return false;
    }
    return false;
  };
  // Greedy match with a return to the last star: enough, since every other token takes
  // exactly one character.
  std::size_t p = 0, s = 0;
  // A star_p equal to the token count means that no star has been met yet. With `a*bc` and "abbc",
  // the first "b" matches, "c" then fails on the second "b", and the star takes one more
  // character, after which "bc" fits.
  std::size_t star_p = toks.size(), star_s = 0;
  while (s < name.size()) {
    if (p < toks.size() && toks[p].kind == Token::Kind::any_run) {
      star_p = p++;
      star_s = s;
    } else if (p < toks.size() && one(toks[p], name[s])) {
      ++p;
      ++s;
    } else if (star_p != toks.size()) {
      p = star_p + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (p < toks.size() && toks[p].kind == Token::Kind::any_run) ++p;
  // The name is used up; it matches if nothing but stars, which may stand for no characters, was
  // left.
  return p == toks.size();
}

bool Pattern::match_from(std::size_t ci, const std::vector<std::u32string>& parts, std::size_t pi) const {
  if (ci == components_.size()) return pi == parts.size();
  const Component& c = components_[ci];
  if (c.recursive) {
    for (std::size_t k = pi; k <= parts.size(); ++k) {
      if (match_from(ci + 1, parts, k)) return true;
    }
    return false;
  }
  return pi < parts.size() && matches_component(c, parts[pi]) && match_from(ci + 1, parts, pi + 1);
}

bool Pattern::matches(std::string_view text) const {
  std::u32string all;
  decode(text, all);
  // Starts with one part, so an empty text is one empty part and a trailing separator adds an
  // empty last part, just as compile does for patterns.
  std::vector<std::u32string> parts(1);
  for (char32_t c : all) {
    if (is_separator(c, options_)) {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return match_from(0, parts, 0);
}

namespace {

// Identifies a directory whatever path leads to it. The ordering is what std::set needs.
struct DirId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirId&) const = default;
};

// stat follows links, so a link to a directory yields its target's identity. Returns false for a
// missing path or one that is no directory.
bool dir_id(const std::string& path, DirId& id) {
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// Collects matches depth first into out_. It keeps a reference to the pattern, which must outlive
// it. Call run once, then take, which empties the collected list.
class Walker {
 public:
  Walker(const Pattern& p) : p_(p) {}

  std::expected<void, GlobError> run() {
    const auto& comps = p_.components();
    std::size_t first = 0;
    while (first < comps.size() && !comps[first].has_wildcard) ++first;
    // Without wildcards no directory is listed: the pattern text itself is the result if it
    // exists. An error while checking counts as absent.
    if (first == comps.size()) {
      std::error_code ec;
      if (fs::exists(fs::path(p_.text()), ec)) out_.push_back(p_.text());
      return {};
    }
    return walk(p_.text().substr(0, comps[first].begin), first);
  }

  std::vector<std::string> take() {
    std::sort(out_.begin(), out_.end());
    // Several `**` in one pattern can reach the same path by different splits; sorting first puts
    // such duplicates side by side.
    out_.erase(std::unique(out_.begin(), out_.end()), out_.end());
    return std::move(out_);
  }

 private:
  std::string shown(const std::string& base) const {
    if (base.empty()) return ".";
    std::string t = base;
    // Drops one trailing separator, so "r/" is shown as "r", but the root "/" stays.
    if (t.size() > 1 && (t.back() == '/' || (p_.options().backslash_separates && t.back() == '\\'))) t.pop_back();
    return t;
  }

  static bool is_dir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path.empty() ? "." : path), ec);
  }

  GlobError read_error(const std::string& dir, const std::error_code& ec) {
    GlobError e;
    e.kind = GlobError::Kind::read;
    e.directory = shown(dir);
    e.os_error = text::os_error_text(ec);
    return e;
  }

  // Names in a directory, sorted byte-wise. `base` is "" for the working directory.
  std::expected<std::vector<std::string>, GlobError> list(const std::string& base) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(fs::path(base.empty() ? "." : base), ec);
    if (ec) return std::unexpected(read_error(base, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the
    // failure is seen only here.
    if (ec) return std::unexpected(read_error(base, ec));
    std::sort(names.begin(), names.end());
    return names;
  }

  // `base` is the text before component ci: empty, or ending with a separator.
  std::expected<void, GlobError> walk(const std::string& base, std::size_t ci) {
    const auto& comps = p_.components();
    const auto& c = comps[ci];
    const bool last = ci + 1 == comps.size();
    if (c.recursive) {
      std::vector<std::string> dirs;
      // An empty base is left out because the working directory has no name of its own to report;
      // it is searched separately below.
      if (!base.empty()) dirs.push_back(base);
      std::set<DirId> seen;
      DirId id{};
      if (!dir_id(base, id)) return {};
      // Recorded before descending, so a link leading back to the start is not entered again.
      seen.insert(id);
      // A closing `**` has no separator after it, but the paths below still need one between
      // names.
      const std::string sep = c.separator.empty() ? std::string("/") : c.separator;
      if (auto r = descend(base, sep, seen, dirs); !r) return r;
      if (last) {
        for (const auto& d : dirs) out_.push_back(shown(d));
        return {};
      }
      if (base.empty()) {
        if (auto r = walk(base, ci + 1); !r) return r;
      }
      for (const auto& d : dirs) {
        if (auto r = walk(d, ci + 1); !r) return r;
      }
      return {};
    }
    if (!c.has_wildcard) {
      std::string path = base + p_.text().substr(c.begin, c.end - c.begin);
      if (last) {
        std::error_code ec;
        if (fs::exists(fs::path(path), ec)) out_.push_back(std::move(path));
        return {};
      }
      if (is_dir(path)) return walk(path + c.separator, ci + 1);
      return {};
    }
    // Checked before listing, so a missing directory gives no match, while one that exists but
    // cannot be listed gives an error.
    if (!is_dir(base)) return {};
    auto names = list(base);
    if (!names) return std::unexpected(names.error());
    std::u32string name32;
    for (const auto& name : *names) {
      decode(name, name32);
      if (!p_.matches_component(c, name32)) continue;
      std::string path = base + name;
      if (last) {
        out_.push_back(std::move(path));
      } else if (is_dir(path)) {
        if (auto r = walk(path + c.separator, ci + 1); !r) return r;
      }
    }
    return {};
  }

  // Every directory below `dir` (links followed, each directory once), as texts ending with `sep`.
  std::expected<void, GlobError> descend(const std::string& dir, const std::string& sep, std::set<DirId>& seen,
                                         std::vector<std::string>& dirs) {
    auto names = list(dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      std::string path = dir + name;
      DirId id{};
      // Entries that are no directories are skipped before the insert. Of several paths to one
      // directory, the first one reached is kept.
      if (!dir_id(path, id) || !seen.insert(id).second) continue;
      std::string sub = path + sep;
      dirs.push_back(sub);
      if (auto r = descend(sub, sep, seen, dirs); !r) return r;
    }
    return {};
  }

  const Pattern& p_;
  std::vector<std::string> out_;
};

}  // namespace

std::expected<std::vector<std::string>, GlobError> glob(std::string_view pattern, Options options) {
  auto compiled = Pattern::compile(pattern, options);
  if (!compiled) {
    GlobError e;
    // The kind stays at its default, pattern.
    e.pattern = compiled.error();
    return std::unexpected(std::move(e));
  }
  Walker w(*compiled);
  if (auto r = w.run(); !r) return std::unexpected(r.error());
  return w.take();
}

}  // namespace platform::glob
