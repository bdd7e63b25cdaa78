#pragma once
// Output trees that try to trip the release screening, built at test time in scratch folders:
// FIFOs named like tables, symbolic links out of the tree, large person-level tables, small
// counts far down a table, decimal commas.
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <sys/stat.h>

namespace hostile {

namespace fs = std::filesystem;

inline void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// A person-level table of about `bytes` bytes: "pnr,year,n" and one row per person.
inline void write_person_table(const fs::path& p, std::size_t bytes) {
  std::string text = "pnr,year,n\n";
  text.reserve(bytes + 64);
  for (std::uint64_t i = 0; text.size() < bytes; ++i) text += std::to_string(1000000000 + i) + ",2019,1\n";
  write_text(p, text);
}

// "year,n" with `rows` large counts and then one count of 2.
inline std::string small_cell_after(std::size_t rows, char delimiter = ',') {
  std::string text = std::string("year") + delimiter + "n\n";
  for (std::size_t i = 0; i < rows; ++i) text += std::string("2019") + delimiter + "100\n";
  text += std::string("2020") + delimiter + "2\n";
  return text;
}

// Every regular file and link below `dir` (not following links) with its content or target,
// for checking that nothing outside a folder changed.
inline std::map<std::string, std::string> snapshot(const fs::path& dir, const fs::path& skip = {}) {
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
    } else if (fs::is_directory(st)) {
      out[p.string()] = "<dir>";
    } else {
      out[p.string()] = "<other>";
    }
  }
  return out;
}

}  // namespace hostile
