#pragma once
// Scratch folders, whole-file text and a scoped working directory for tests.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

// A fresh scratch folder of this test program.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const char* base = std::getenv("VARNAK_TEST_TMP");
  std::filesystem::path dir = std::filesystem::path(base ? base : "/tmp/varnak_tests") / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Creates the missing parent folders first.
inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The working directory changed for the scope.
struct InDir {
  std::filesystem::path old = std::filesystem::current_path();
  explicit InDir(const std::filesystem::path& dir) { std::filesystem::current_path(dir); }
  ~InDir() { std::filesystem::current_path(old); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;
};
