#pragma once
// Output trees that try to trip the release screening, built at test time in scratch folders:
// FIFOs named like tables, symbolic links out of the tree, large person-level tables, small
// counts far down a table, decimal commas.
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace hostile {

namespace fs = std::filesystem;

inline void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// A person-level table of about `bytes` bytes: "pnr,year,n" and one row per person.
inline void write_person_table(const fs::path& p, std::size_t bytes, const std::string& id_header = "pnr") {
  std::string text = id_header + ",year,n\n";
  text.reserve(bytes + 64);
  // Ten digits whose third and fourth are a month, as in a person number.
  for (std::uint64_t i = 0; text.size() < bytes; ++i) text += std::to_string(1101000000 + i % 100000000) + ",2019,1\n";
  write_text(p, text);
}

// "year,n" with `rows` large counts and then one count of 2.
inline std::string small_cell_after(std::size_t rows, char delimiter = ',') {
  std::string text = std::string("year") + delimiter + "n\n";
  for (std::size_t i = 0; i < rows; ++i) text += std::string("2019") + delimiter + "100\n";
  text += std::string("2020") + delimiter + "2\n";
  return text;
}

}  // namespace hostile
