#pragma once
// A picture of a folder tree for checking that nothing in it changed: every entry below the folder
// (links not followed) with its content, its link target or its kind.
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

// Entries at or below `skip` are left out.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& dir,
                                                        const std::filesystem::path& skip = {}) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (!skip.empty() && (p == skip || p.native().starts_with(skip.native() + "/"))) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[p.string()] = "-> " + fs::read_symlink(p).string();
    } else if (fs::is_regular_file(st)) {
      out[p.string()] = read_text(p);
    } else {
      out[p.string()] = fs::is_directory(st) ? "<dir>" : "<other>";
    }
  }
  return out;
}

// Every entry of `before` is in `after` unchanged (contents are compared, not printed); with
// `exact`, `after` holds no other entry either.
inline void expect_tree_kept(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after, bool exact = true) {
  for (const auto& [path, content] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << "gone: " << path;
    } else if (it->second != content) {
      ADD_FAILURE() << "changed: " << path;
    }
  }
  if (!exact) return;
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) ADD_FAILURE() << "new: " << path;
  }
}
