/*
 * Handles paths as text, without touching the file system: it splits path lists, joins entries to
 * a base, compares paths by component and reads years out of file names. Which characters separate
 * depends on the current host rules, a process-wide setting that a ScopedHostPathRules can
 * replace, and on the form of the path itself. Resolving a list runs from split_path_spec()
 * through strip_rooted_prefix() and is_absolute_path() to join_path(). Comparison and file names
 * both rest on the Components walker, so they agree on what a component is.
 */
#include "study_config/paths.hpp"

#include "platform/text/text.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace study_config {

namespace text = platform::text;

// ---------------------------------------------------------------- host path rules

namespace {

constexpr HostPathRules kBuildHostRules =
#ifdef _WIN32
    HostPathRules::windows;
#else
    HostPathRules::posix;
#endif

// Negative means no override. Zero could not serve as that mark, because it is the value of
// HostPathRules::windows.
std::atomic<int> g_rules_override{-1};

bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_slash(char c) noexcept { return c == '/' || c == '\\'; }

// "C:/..." or "C:\..."
bool is_drive_form(std::string_view p) noexcept {
  return p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_slash(p[2]);
}
// "\\server\..."
bool is_network_form(std::string_view p) noexcept { return p.starts_with("\\\\"); }

// "C:" followed by no separator: a drive-relative path that replaces what it is joined to.
bool is_drive_relative(std::string_view p) noexcept {
  return p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':' && (p.size() == 2 || !is_slash(p[2]));
}

}  // namespace

HostPathRules host_path_rules() noexcept {
  const int o = g_rules_override.load(std::memory_order_relaxed);
  return o < 0 ? kBuildHostRules : static_cast<HostPathRules>(o);
}

// exchange() hands back the earlier override, so scopes can nest, provided they end in reverse
// order of creation. The override is shared by all threads, not only the one that sets it.
ScopedHostPathRules::ScopedHostPathRules(HostPathRules rules) noexcept
    : previous_(g_rules_override.exchange(static_cast<int>(rules))) {}

ScopedHostPathRules::~ScopedHostPathRules() { g_rules_override.store(previous_); }

// ---------------------------------------------------------------- environment

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  // A value that is not valid UTF-8 is reported just like an unset variable.
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

bool env_flag_enabled(const char* name) {
  const auto v = env_text(name);
  if (!v) return false;
  const std::string s = text::to_ascii_lower(text::trim(*v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

bool verbose_paths_enabled() {
  return env_flag_enabled("VARNAK_VERBOSE_PATHS") || env_flag_enabled("PIPELINE_VERBOSE_PATHS");
}

// ---------------------------------------------------------------- path text

bool backslash_separates(std::string_view path) noexcept {
  // Drive and network forms count under posix rules too: "C:\a\b" splits at its backslashes there,
  // while the relative "a\b" stays one component.
  return host_path_rules() == HostPathRules::windows || is_drive_form(path) || is_network_form(path);
}

namespace {

struct Separators {
  bool backslash;
  bool operator()(char c) const noexcept { return c == '/' || (backslash && c == '\\'); }
};

Separators separators_of(std::string_view path) noexcept { return {backslash_separates(path)}; }

}  // namespace

bool is_absolute_path(std::string_view p) noexcept {
  if (is_drive_form(p)) return true;
  // One leading separator is not enough under windows rules: "/data" is rooted, not absolute, and
  // "C:x" is not absolute either.
  if (host_path_rules() == HostPathRules::windows) return p.size() >= 2 && is_slash(p[0]) && is_slash(p[1]);
  return p.starts_with('/') || is_network_form(p);
}

bool is_glob_pattern(std::string_view entry) noexcept { return entry.find_first_of("*?[") != std::string_view::npos; }

bool has_path_separator(std::string_view entry) noexcept {
  const Separators sep = separators_of(entry);
  return std::any_of(entry.begin(), entry.end(), sep);
}

std::vector<std::string_view> split_trimmed(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The bound includes text.size(), so empty text or a trailing separator gives one last empty
  // piece, which is dropped. For "a; ;b" split at ";", start goes 0, 2, 4 and then 6, which ends
  // the loop with "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> split_path_spec(std::string_view spec) { return split_trimmed(spec, ";\n"); }

std::string_view strip_rooted_prefix(std::string_view entry) noexcept {
  const std::string_view t = text::trim(entry);
  if (t.empty() || host_path_rules() != HostPathRules::windows) return entry;
  if (is_slash(t[0]) && !(t.size() > 1 && t[1] == ':') && !is_network_form(t)) {
    const std::size_t first = t.find_first_not_of("/\\");
    // An entry of separators alone becomes empty, and join_path() then gives the base itself.
    return first == std::string_view::npos ? t.substr(t.size()) : t.substr(first);
  }
  return entry;
}

std::string join_path(std::string_view base, std::string_view entry) {
  if (is_drive_relative(entry)) return std::string(entry);
  if (entry.empty()) return std::string(base);
  if (base.empty()) return std::string(entry);
  std::string out(base);
  // A slash after a bare drive would change the meaning: "C:" joined with "x" must stay the
  // drive-relative "C:x", not become "C:/x".
  const bool bare_drive = base.size() == 2 && is_ascii_letter(base[0]) && base[1] == ':';
  if (!bare_drive && !separators_of(base)(base.back())) out.push_back('/');
  out.append(entry);
  return out;
}

std::string resolve_path_against_base(std::optional<std::string_view> base, std::string_view entry) {
  // Rooted entries are stripped only when there is a base to join them to; under windows rules
  // "/data" against "D:/in" gives "D:/in/data", and without a base it keeps its slash.
  if (base) entry = strip_rooted_prefix(entry);
  if (is_absolute_path(entry) || !base) return text::utf8_lossy(entry);
  return text::utf8_lossy(join_path(*base, entry));
}

std::string resolve_path_spec(std::optional<std::string_view> base, std::string_view spec) {
  const auto entries = split_path_spec(spec);
  if (entries.empty()) return std::string(spec);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Line feeds between entries become ";", so the result is again a path list: under posix rules
    // "a" and "b" on two lines against "/d" give "/d/a;/d/b".
    if (i > 0) out.push_back(';');
    out += resolve_path_against_base(base, entries[i]);
  }
  return out;
}

std::vector<std::string> collect_base_roots(const std::optional<std::string>& base_path,
                                            std::span<const std::string> base_paths) {
  std::vector<std::string> roots;
  for (const auto& p : base_paths) {
    const std::string_view t = text::trim(p);
    if (!t.empty()) roots.emplace_back(t);
  }
  // The test is on the roots collected, not on base_paths, so a list holding only blank entries
  // also falls back to base_path.
  if (roots.empty() && base_path && !text::trim(*base_path).empty()) roots.push_back(*base_path);
  return roots;
}

// ---------------------------------------------------------------- components and order

namespace {

// Walks the components of a path: a leading run of separators gives one empty component
// (the root), repeated separators are skipped, and "." is skipped after the first component.
class Components {
 public:
  // The separators are settled once from the whole path, since a single component no longer shows
  // whether it came from a drive or network form.
  explicit Components(std::string_view p) noexcept : p_(p), sep_(separators_of(p)) {}

  bool next(std::string_view& out) noexcept {
    if (pos_ == 0 && !started_ && !p_.empty() && sep_(p_[0])) {
      // Marking the root as the first component makes a following "." skippable: "/./a//b" gives
      // "", "a", "b", whereas "./a" keeps its leading ".".
      started_ = true;
      while (pos_ < p_.size() && sep_(p_[pos_])) ++pos_;
      out = {};
      return true;
    }
    while (true) {
      while (pos_ < p_.size() && sep_(p_[pos_])) ++pos_;
      // Trailing separators end the walk without an empty component, so "a/" and "a" compare
      // equal.
      if (pos_ >= p_.size()) return false;
      const std::size_t start = pos_;
      while (pos_ < p_.size() && !sep_(p_[pos_])) ++pos_;
      out = p_.substr(start, pos_ - start);
      if (out == "." && started_) continue;
      started_ = true;
      return true;
    }
  }

 private:
  std::string_view p_;
  Separators sep_;
  std::size_t pos_ = 0;
  bool started_ = false;
};

}  // namespace

int compare_paths(std::string_view a, std::string_view b) noexcept {
  Components ca(a), cb(b);
  std::string_view x, y;
  while (true) {
    const bool hx = ca.next(x);
    const bool hy = cb.next(y);
    // When only one path has run out, it is the shorter one and sorts first. Going by component
    // puts "a/b" before "a-b/x", although "-" is a lower byte than "/".
    if (!hx || !hy) return hx == hy ? 0 : (hx ? 1 : -1);
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
}

void sort_unique_paths(std::vector<std::string>& paths) {
  // std::unique drops only neighbours, so equal paths must be brought together first. As the sort
  // is stable, the spelling listed earlier survives, for example "a//b" if it came before "a/b".
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return path_less(a, b); });
  paths.erase(std::unique(paths.begin(), paths.end(),
                          [](const std::string& a, const std::string& b) { return same_path(a, b); }),
              paths.end());
}

std::optional<std::string_view> path_file_name(std::string_view path) noexcept {
  Components c(path);
  std::string_view part, last;
  bool any = false;
  while (c.next(part)) {
    last = part;
    any = true;
  }
  // An empty last component can only be the root. Trailing separators and a later "." have already
  // been skipped, so "a/b/" and "a/b/." both give "b".
  if (!any || last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> path_extension(std::string_view path) noexcept {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading full stop belongs to the name, so ".cfg" has no extension, while "a." has an empty
  // one rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string_view> path_file_stem(std::string_view path) noexcept {
  const auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

bool is_data_file_extension(std::string_view extension) noexcept {
  return text::iequals_ascii(extension, "parquet") || text::iequals_ascii(extension, "sas7bdat");
}

bool is_data_file(std::string_view path) noexcept {
  const auto ext = path_extension(path);
  return ext && text::is_valid_utf8(*ext) && is_data_file_extension(*ext);
}

// ---------------------------------------------------------------- year filter

std::optional<std::int32_t> file_name_year(std::string_view path) {
  // Using the stem keeps digits of the extension out: the 7 of "bef201.sas7bdat" would otherwise
  // complete 2017.
  const auto stem = path_file_stem(path);
  if (!stem) return std::nullopt;
  // Only ASCII digits count, and no byte of a multi-byte sequence is one, so the raw bytes
  // give the same digits as the text with replacement characters.
  std::int32_t window = 0;
  int digits = 0;
  for (const char c : *stem) {
    if (c < '0' || c > '9') continue;
    // The remainder keeps the last three digits before the new one is added, so window slides over
    // the digits. For "bef_12_2019" it reaches 1220, then 2201, both out of range, and then 2019,
    // which is returned.
    window = (window % 1000) * 10 + (c - '0');
    if (++digits >= 4 && window >= 1900 && window <= 2100) return window;
  }
  return std::nullopt;
}

YearFilterResult filter_files_by_year_range(FileList files, std::optional<std::int32_t> lowest,
                                            std::optional<std::int32_t> highest) {
  YearFilterResult result;
  if (!lowest && !highest) {
    result.files = std::move(files);
    return result;
  }
  result.files.reserve(files.size());
  for (auto& f : files) {
    const auto year = file_name_year(f);
    // Both bounds are inclusive and either may be absent: with 2010 to 2015, a 2009 file is
    // dropped and a 2015 file stays. If lowest exceeds highest, every file with a year is dropped.
    if (year && ((lowest && *year < *lowest) || (highest && *year > *highest))) {
      ++result.dropped;
      continue;
    }
    result.files.push_back(std::move(f));
  }
  return result;
}

}  // namespace study_config
