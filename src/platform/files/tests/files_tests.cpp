#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace platform::files;

namespace {
fs::path scratch(const char* name) {
  fs::path dir = fs::path(std::getenv("VARNAK_TEST_TMP") ? std::getenv("VARNAK_TEST_TMP") : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  const fs::path dir = scratch("atomic");
  const fs::path target = dir / "m.json";
  ASSERT_TRUE(write_atomic(target, "first version, longer"));
  ASSERT_TRUE(write_atomic(target, "second"));
  EXPECT_EQ(read_all(target).value(), "second");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_all(target).value(), "");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Files, FailuresReportTheSystemError) {
  const fs::path dir = scratch("fail");
  auto missing_parent = write_atomic(dir / "no" / "such" / "m.json", "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error(), std::errc::no_such_file_or_directory);
  // A directory standing where the file should go: the rename fails and the old entry stays.
  fs::create_directories(dir / "taken");
  auto onto_dir = write_atomic(dir / "taken", "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(read_all(dir / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(read_all(dir));
}
