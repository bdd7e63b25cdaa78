#pragma once
// Scratch folders, files and environment variables for the path tests.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/scratch.hpp"

namespace study_config::testing_support {

// An empty folder of this name in the test's scratch area.
inline std::filesystem::path scratch(const std::string& name) { return ::scratch_dir(name); }

inline void write_file(const std::filesystem::path& p, std::string_view content = "x") { ::write_text(p, content); }

// Sets (or, with nullptr, unsets) a variable and unsets it again at the end of the scope.
struct EnvVar {
  std::string name;
  EnvVar(std::string n, const char* value) : name(std::move(n)) {
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~EnvVar() { ::unsetenv(name.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
};

}  // namespace study_config::testing_support
