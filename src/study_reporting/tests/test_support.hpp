/*
 * Short test helpers that forward to the shared scratch-folder, read and write functions, plus a
 * recursive count of everything below a folder, subfolders included, which lets tests notice
 * leftover files.
 */
#pragma once
// Scratch folders and whole-file reads for the table tests.
#include <filesystem>
#include <string>

#include "support/scratch.hpp"

namespace study_reporting::testing {

inline std::filesystem::path scratch(const std::string& name) { return ::scratch_dir(name); }
inline std::string slurp(const std::filesystem::path& p) { return ::read_text(p); }
inline void put(const std::filesystem::path& p, const std::string& text) { ::write_text(p, text); }

inline std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) (void)e, ++n;
  return n;
}

}  // namespace study_reporting::testing
