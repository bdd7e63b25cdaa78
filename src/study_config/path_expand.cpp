// Expansion of path lists into sorted file lists.
#include "study_config/paths.hpp"

#include "platform/glob/glob.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <utility>

namespace study_config {

namespace fs = std::filesystem;
namespace text = platform::text;

namespace {

ExpansionError os_error(const std::error_code& ec) { return ExpansionError{text::os_error_text(ec)}; }

platform::glob::Options glob_options(std::string_view pattern) {
  return platform::glob::Options{backslash_separates(pattern)};
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// Each entry of a path list through `one`; several entries are concatenated, sorted and
// cleared of duplicates, and the first error ends the expansion.
template <class One>
ExpansionResult expand_entries(std::string_view spec, One&& one) {
  const auto entries = split_path_spec(spec);
  if (entries.empty()) return FileList{};
  if (entries.size() == 1) return one(entries.front());
  FileList all;
  for (const auto entry : entries) {
    auto part = one(entry);
    if (!part) return part;
    all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  sort_unique_paths(all);
  return all;
}

// Roots joined with a relative entry: a pattern is expanded under every root, a plain path
// only under the roots where something exists at it.
template <class Expand>
ExpansionResult expand_under_roots(std::span<const std::string> roots, std::string_view entry, Expand&& expand) {
  const bool pattern = is_glob_pattern(entry);
  FileList all;
  for (const auto& root : roots) {
    const std::string joined = join_path(root, entry);
    if (!pattern && !exists(joined)) continue;
    auto part = expand(joined);
    if (!part) return part;
    all.insert(all.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  }
  sort_unique_paths(all);
  return all;
}

ExpansionResult glob_all(std::string_view pattern) {
  auto matches = platform::glob::glob(pattern, glob_options(pattern));
  if (!matches) return std::unexpected(ExpansionError{matches.error().to_string()});
  sort_unique_paths(*matches);
  return std::move(*matches);
}

// The direct entries of a directory (subdirectories included, not descended into).
ExpansionResult list_directory(const std::string& dir) {
  FileList out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(dir), ec);
  if (ec) return std::unexpected(os_error(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(join_path(dir, it->path().filename().string()));
  }
  if (ec) return std::unexpected(os_error(ec));
  return out;
}

bool has_extension(std::string_view path, std::string_view wanted) {
  const auto ext = path_extension(path);
  return ext && text::is_valid_utf8(*ext) && text::iequals_ascii(*ext, wanted);
}

ExpansionResult expand_pattern_files(std::string_view spec, std::optional<std::string_view> extension) {
  return expand_entries(spec, [&](std::string_view entry) -> ExpansionResult {
    const std::string e(entry);
    ExpansionResult found = is_glob_pattern(e) ? glob_all(e) : is_directory(e) ? list_directory(e) : FileList{e};
    if (!found) return found;
    if (extension) std::erase_if(*found, [&](const std::string& p) { return !has_extension(p, *extension); });
    sort_unique_paths(*found);
    return found;
  });
}

// Which of the entries a search lists are kept: the data files a reader takes, or every entry (all
// a pattern matches, to name what a reader passes over).
using KeepEntry = bool (*)(std::string_view path) noexcept;

bool every_entry(std::string_view) noexcept { return true; }

ExpansionResult list_dir_data_files(const std::string& entry, KeepEntry keep) {
  const bool pattern = is_glob_pattern(entry);
  const bool directory = !pattern && is_directory(entry);
  if (!pattern && !directory) return FileList{entry};
  ExpansionResult found = pattern ? glob_all(entry) : list_directory(entry);
  if (!found) return found;
  std::erase_if(*found, [keep](const std::string& p) { return !keep(p); });
  sort_unique_paths(*found);
  return found;
}

ExpansionResult walk_data_files(std::string_view spec, KeepEntry keep) {
  return expand_entries(spec, [keep](std::string_view entry) { return list_dir_data_files(std::string(entry), keep); });
}

struct DirId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirId&) const = default;
};

// Searches the trees below the roots for data files whose names match a bare name pattern,
// ignoring ASCII case. Links to directories are followed; each directory is read once per
// root, so a cycle of links ends.
ExpansionResult match_dir_entries(std::span<const std::string> roots, std::string_view pattern, KeepEntry keep) {
  const std::string lowered = text::to_ascii_lower(pattern);
  auto compiled = platform::glob::Pattern::compile(lowered, glob_options(lowered));
  if (!compiled) return std::unexpected(ExpansionError{compiled.error().to_string()});

  FileList found;
  for (const auto& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::set<DirId> seen{{st.st_dev, st.st_ino}};
    std::vector<std::string> stack{root};
    while (!stack.empty()) {
      const std::string dir = std::move(stack.back());
      stack.pop_back();
      std::error_code ec;
      fs::directory_iterator it(fs::path(dir), ec);
      if (ec) return std::unexpected(os_error(ec));
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::string path = join_path(dir, name);
        // The entry's own type usually comes with the listing; only directories and links
        // need a look at what they lead to.
        std::error_code type_ec;
        const auto type = it->symlink_status(type_ec).type();
        const bool maybe_dir = type_ec || type == fs::file_type::directory || type == fs::file_type::symlink;
        if (maybe_dir && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          if (seen.insert({st.st_dev, st.st_ino}).second) stack.push_back(std::move(path));
          continue;
        }
        // Matched by its bytes: a name that is not UTF-8 is a file of the delivery all the same.
        if (!compiled->matches(text::to_ascii_lower(name))) continue;
        if (keep(path)) found.push_back(std::move(path));
      }
      if (ec) return std::unexpected(os_error(ec));
    }
  }
  sort_unique_paths(found);
  return found;
}

// expand_input_patterns's search, keeping what `keep` keeps of what it lists.
ExpansionResult walk_input_patterns(std::span<const std::string> roots, std::string_view spec, KeepEntry keep) {
  return expand_entries(spec, [&](std::string_view raw) -> ExpansionResult {
    const std::string_view entry = strip_rooted_prefix(raw);
    if (roots.empty() || is_absolute_path(entry)) return walk_data_files(entry, keep);
    if (is_glob_pattern(entry) && !has_path_separator(entry)) return match_dir_entries(roots, entry, keep);
    return expand_under_roots(roots, entry,
                              [keep](const std::string& joined) { return walk_data_files(joined, keep); });
  });
}

// The place of the path's extension in `forms`; none for another form.
std::optional<std::size_t> form_rank(std::string_view path, std::span<const std::string_view> forms) {
  for (std::size_t i = 0; i < forms.size(); ++i) {
    if (has_extension(path, forms[i])) return i;
  }
  return std::nullopt;
}

}  // namespace

ExpansionResult expand_path_spec(std::span<const std::string> roots, std::string_view spec,
                                 std::optional<std::string_view> extension) {
  return expand_entries(spec, [&](std::string_view raw) -> ExpansionResult {
    const std::string_view entry = strip_rooted_prefix(raw);
    if (roots.empty() || is_absolute_path(entry)) return expand_pattern_files(entry, extension);
    return expand_under_roots(roots, entry,
                              [&](const std::string& joined) { return expand_pattern_files(joined, extension); });
  });
}

std::string every_form_preferring(std::string_view preferred) {
  std::string out(preferred);
  for (const std::string_view form : split_trimmed(kEveryForm, ",")) {
    if (text::iequals_ascii(form, preferred)) continue;
    if (!out.empty()) out += ',';
    out += form;
  }
  return out;
}

std::string form_free_name(std::string_view path) {
  return text::to_ascii_lower(path_file_stem(path).value_or(std::string_view()));
}

ExpansionResult expand_input_patterns(std::span<const std::string> roots, std::string_view spec) {
  return walk_input_patterns(roots, spec, &is_data_file);
}

std::expected<RegisterFiles, ExpansionError> register_files(std::span<const std::string> roots, std::string_view spec,
                                                            std::string_view forms) {
  const std::vector<std::string_view> wanted = split_trimmed(forms, ",");
  const bool csv = std::ranges::any_of(wanted, [](std::string_view f) { return text::iequals_ascii(f, "csv"); });
  auto matched = csv ? expand_path_spec(roots, spec, std::nullopt) : walk_input_patterns(roots, spec, &every_entry);
  if (!matched) return std::unexpected(std::move(matched.error()));
  // The most preferred form each name is read in.
  std::map<std::string, std::size_t> best;
  for (const std::string& path : *matched) {
    const auto rank = form_rank(path, wanted);
    if (!rank) continue;
    const auto [at, fresh] = best.try_emplace(form_free_name(path), *rank);
    if (!fresh) at->second = std::min(at->second, *rank);
  }
  RegisterFiles out;
  for (std::string& path : *matched) {
    const auto rank = form_rank(path, wanted);
    const auto read = best.find(form_free_name(path));
    if (rank) {
      (*rank == read->second ? out.read : out.duplicates).push_back(std::move(path));
    } else if (!is_directory(path)) {
      (read != best.end() ? out.duplicates : out.unread).push_back(std::move(path));
    }
  }
  return out;
}

ExpansionResult resolve_input_files(std::string_view label, std::span<const std::string> roots, std::string_view spec,
                                    std::string_view forms) {
  auto files = register_files(roots, spec, forms);
  if (!files) return std::unexpected(std::move(files.error()));
  if (verbose_paths_enabled()) {
    fmt::print(stderr, "[pipeline] {}: {} file(s) from {} (roots={})\n", label, files->read.size(), spec, roots.size());
  }
  return std::move(files->read);
}

}  // namespace study_config
