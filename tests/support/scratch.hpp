#pragma once
// Scratch folders and whole-file text for tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// A fresh scratch folder of this test program.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const char* base = std::getenv("VARNAK_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/varnak_tests") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
