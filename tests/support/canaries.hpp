#pragma once
// Canaries for files a run must leave alone: size, modification time (nanoseconds) and SHA-256 of
// every regular file below a folder (links to folders followed), compared after the run.
// Needs platform_digest linked.
#include "platform/digest/digest.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

struct Canary {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string sha256;
  friend bool operator==(const Canary&, const Canary&) = default;
};

inline std::map<std::string, Canary> canaries(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, Canary> out;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    Canary c;
    c.size = it->file_size();
    c.mtime_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(it->last_write_time().time_since_epoch()).count();
    c.sha256 = platform::digest::sha256_file_hex(it->path()).value_or("unreadable");
    out[it->path().string()] = std::move(c);
  }
  return out;
}

// Every canary of `before` is still there with the same size, time and digest.
inline void expect_canaries_kept(const std::map<std::string, Canary>& before,
                                 const std::map<std::string, Canary>& after) {
  EXPECT_FALSE(before.empty());
  for (const auto& [path, canary] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << "gone: " << path;
    } else {
      EXPECT_EQ(it->second.size, canary.size) << path;
      EXPECT_EQ(it->second.mtime_ns, canary.mtime_ns) << path;
      EXPECT_EQ(it->second.sha256, canary.sha256) << path;
    }
  }
}
