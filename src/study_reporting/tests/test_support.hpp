#pragma once
// Scratch folders and whole-file reads for the table tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace study_reporting::testing {

inline std::filesystem::path scratch(const std::string& name) {
  const char* base = std::getenv("VARNAK_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/study_reporting_tests") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) (void)e, ++n;
  return n;
}

}  // namespace study_reporting::testing
