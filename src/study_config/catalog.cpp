#include "study_config/catalog.hpp"

#include "platform/files/files.hpp"
#include "platform/glob/glob.hpp"
#include "platform/logging/logging.hpp"
#include "platform/test_hooks/test_hooks.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

namespace study_config {

namespace text = platform::text;

namespace {

std::string slashes_forward(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The last piece between slashes that is not blank, as written.
std::optional<std::string_view> listed_name(std::string_view path) {
  std::size_t end = path.size();
  while (true) {
    const std::size_t sep = end == 0 ? std::string_view::npos : path.find_last_of("/\\", end - 1);
    const std::size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    const std::string_view piece = path.substr(start, end - start);
    if (!text::trim(piece).empty()) return piece;
    if (sep == std::string_view::npos) return std::nullopt;
    end = sep;
  }
}

// The folder a listed path lies in; nothing for a bare name. Listed paths use forward slashes.
std::optional<std::string> listed_parent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t sep = path.rfind('/');
  if (sep == std::string_view::npos) return std::nullopt;
  std::string parent(path.substr(0, sep == 0 ? 1 : sep));
  if (parent.size() == 2 && parent[1] == ':') parent.push_back('/');  // keep "C:/" a root
  return parent;
}

// The built-in listings stand first in catalog_listing_files; off the server they are absent.
constexpr std::size_t kBuiltinListings = 2;

// A listing that does not read is said once per process: every resolution of the configuration
// reads the listings again.
void warn_unread_listing(const std::string& path, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard lock(mutex);
    if (!said.insert(path).second) return;
  }
  platform::logging::warn("study_config::catalog",
                          "SAS catalog listing {} not read: {}; the register files it lists are not placed through it",
                          path, reason);
}

}  // namespace

std::vector<std::string> catalog_listing_files() {
  std::vector<std::string> files = {std::string(kBuiltinCatalogDir) + "/popc_sas.txt",
                                    std::string(kBuiltinCatalogDir) + "/eksterne_sas.txt"};
  if (const auto v = env_text("VARNAK_CATALOG_FILES")) {
    for (const auto piece : split_trimmed(*v, ";")) files.emplace_back(piece);
  }
  return files;
}

std::optional<std::string> read_catalog_line(std::string_view line) {
  std::string_view t = text::trim(line);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty() || t.front() == '#') return std::nullopt;
  return slashes_forward(text::trim(t));
}

std::string apply_rawdata_rule(std::string_view listed, std::span<const std::string> roots) {
  const std::string lower = text::to_ascii_lower(listed);
  constexpr std::string_view kMarker = "/rawdata/";
  const std::size_t at = lower.find(kMarker);
  if (at == std::string::npos) return std::string(listed);
  const auto relative = split_trimmed(listed.substr(at + kMarker.size()), "/");
  if (relative.empty()) return std::string(listed);

  // The qualifying root with the largest overlap, the first among equals: the first root alone
  // would move a file from a sibling folder of the data provider into a folder where it is not.
  std::optional<std::string> best_base;
  std::size_t best_overlap = 0;
  for (const auto& root : roots) {
    std::string base = slashes_forward(text::trim(root));
    if (base.empty() || text::to_ascii_lower(base).find("rawdata") == std::string::npos) continue;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const auto root_pieces = split_trimmed(base, "/");
    std::size_t overlap = 0;
    for (std::size_t n = std::min(relative.size(), root_pieces.size()); n > 0; --n) {
      bool equal = true;
      for (std::size_t k = 0; k < n && equal; ++k) {
        equal = text::iequals_ascii(root_pieces[root_pieces.size() - n + k], relative[k]);
      }
      if (equal) {
        overlap = n;
        break;
      }
    }
    if (!best_base || overlap > best_overlap) {
      best_base = std::move(base);
      best_overlap = overlap;
    }
  }
  if (!best_base) return std::string(listed);
  std::string moved = std::move(*best_base);
  for (std::size_t k = best_overlap; k < relative.size(); ++k) {
    moved.push_back('/');
    moved.append(relative[k]);
  }
  return moved;
}

SasCatalog load_sas_catalog(std::optional<std::string_view> base, std::span<const std::string> roots) {
  // A listing may be large (a whole server's files): running out of memory here, before any stage,
  // is what an end-to-end test asks for.
  platform::test_hooks::bad_alloc_at("catalog_listings");
  SasCatalog catalog;
  std::set<std::string> seen;  // lower-cased paths already taken
  const std::vector<std::string> listings = catalog_listing_files();
  for (std::size_t i = 0; i < listings.size(); ++i) {
    const std::string path = resolve_path_spec(base, listings[i]);
    // Only a regular file is read: a FIFO would hold the run until someone wrote to it.
    const auto content = platform::files::read_regular_file(path);
    if (!content) {
      // A built-in listing is absent wherever the program runs off the server; one the user
      // named, or one that is there, must not be passed over without a word.
      if (i >= kBuiltinListings || content.error().kind != platform::files::IoErrorKind::not_found) {
        warn_unread_listing(path, content.error().message);
      }
      continue;
    }
    if (!text::is_valid_utf8(*content)) {
      warn_unread_listing(
          path, fmt::format("not UTF-8 text (a byte that is no UTF-8 at offset {})", text::utf8_valid_up_to(*content)));
      continue;
    }
    const std::string_view all = *content;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string_view::npos) end = all.size();
      const auto listed = read_catalog_line(all.substr(start, end - start));
      start = end + 1;
      if (!listed) continue;
      std::string path = apply_rawdata_rule(*listed, roots);
      if (!seen.insert(text::to_ascii_lower(path)).second) continue;
      const auto name = listed_name(path);
      if (!name) continue;
      catalog.names[text::to_ascii_lower(*name)].push_back(std::move(path));
    }
  }
  return catalog;
}

std::string resolve_catalog_entry(const SasCatalog& catalog, std::optional<std::string_view> base,
                                  std::string_view entry) {
  const auto fallback = [&] { return resolve_path_spec(base, entry); };
  const bool drive = entry.size() >= 2 && entry[1] == ':' &&
                     ((entry[0] >= 'a' && entry[0] <= 'z') || (entry[0] >= 'A' && entry[0] <= 'Z'));
  if (catalog.empty() || is_absolute_path(entry) || drive || entry.starts_with("\\\\") ||
      entry.find_first_of("/\\") != std::string_view::npos) {
    return fallback();
  }

  std::string pattern;
  if (is_glob_pattern(entry)) {
    pattern = std::string(entry);
  } else if (!path_extension(entry)) {
    pattern = std::string(entry) + "*";
  } else {
    const auto it = catalog.names.find(text::to_ascii_lower(entry));
    if (it != catalog.names.end() && it->second.size() == 1) return it->second.front();
    return fallback();
  }

  const auto compiled = platform::glob::Pattern::compile(text::to_ascii_lower(pattern));
  if (!compiled) return fallback();
  std::vector<std::string> matched;
  for (const auto& [name, paths] : catalog.names) {
    if (compiled->matches(name)) matched.insert(matched.end(), paths.begin(), paths.end());
  }
  sort_unique_paths(matched);
  if (matched.empty()) return fallback();

  std::optional<std::string> folder;
  for (const auto& path : matched) {
    const auto parent = listed_parent(path);
    if (!parent || (folder && !same_path(*folder, *parent))) return fallback();
    if (!folder) folder = parent;
  }

  // The expansion of a directory pattern distinguishes case. When the pattern as written would
  // miss some of the listed files (a lower-case stem for upper-case names), hand on the files.
  const auto as_written = platform::glob::Pattern::compile(pattern);
  const bool finds_all = as_written && std::all_of(matched.begin(), matched.end(), [&](const std::string& p) {
                           const auto name = listed_name(p);
                           return name && as_written->matches(*name);
                         });
  if (finds_all) return join_path(*folder, pattern);
  std::string joined;
  for (const auto& path : matched) {
    if (!joined.empty()) joined.push_back(';');
    joined += path;
  }
  return joined;
}

std::string resolve_spec_via_catalog(const SasCatalog& catalog, std::optional<std::string_view> base,
                                     std::string_view spec) {
  const auto entries = split_path_spec(spec);
  if (entries.empty()) return std::string(spec);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += resolve_catalog_entry(catalog, base, entries[i]);
  }
  return out;
}

}  // namespace study_config
