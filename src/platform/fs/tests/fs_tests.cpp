/*
 * Exercises the file helpers against a real scratch directory, reading results back with plain
 * standard streams so that the helpers are not checked by themselves. Each test starts from an
 * emptied directory of its own. The output-file tests follow one path: create, write, then either
 * commit or leave the scope. The failure cases check the error's kind or its system text.
 */
#include "platform/fs/fs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using platform::fs::IoErrorKind;

namespace {

// Deletes what an earlier run left under this name, so two tests must not share a name. The base
// comes from the environment, or a fixed directory under /tmp when the variable is unset.
fs::path scratch(const std::string& name) {
  const char* base = std::getenv("VARNAK_TEST_TMP");
  fs::path dir = fs::path(base ? base : "/tmp/platform_fs_tests") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts direct entries only, so a temporary file left beside the target shows up as a second one.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(CreateParentDirs, CreatesMissingAncestorsAndAcceptsBareNames) {
  const auto dir = scratch("parents");
  ASSERT_TRUE(platform::fs::create_parent_dirs(dir / "a" / "b" / "f.csv").has_value());
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(platform::fs::create_parent_dirs(dir / "a" / "b" / "f.csv").has_value());  // exists already
  // A bare name has no parent part, so there is nothing to create and the call must succeed.
  EXPECT_TRUE(platform::fs::create_parent_dirs("bare.csv").has_value());
  // A regular file in the place of an ancestor makes creating directories below it fail.
  std::ofstream(dir / "file") << "x";
  const auto blocked = platform::fs::create_parent_dirs(dir / "file" / "sub" / "f.csv");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().message.find("(os error "), std::string::npos);
}

TEST(OutputFile, CommitReplacesTargetWhole) {
  const auto dir = scratch("commit");
  // Longer than the new content, so that overwriting in place without truncating would leave a
  // visible tail.
  std::ofstream(dir / "t.csv") << "an older and much longer content";
  auto file = platform::fs::OutputFile::create(dir / "t.csv");
  ASSERT_TRUE(file.has_value());
  // The temporary file must be a sibling of the target, because a rename cannot cross file
  // systems.
  EXPECT_EQ(file->temporary_path().parent_path(), dir);
  ASSERT_TRUE(file->write("new").has_value());
  EXPECT_EQ(slurp(dir / "t.csv"), "an older and much longer content");  // untouched until commit
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(slurp(dir / "t.csv"), "new");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(OutputFile, DiscardLeavesTargetAndNoTemporaryFile) {
  const auto dir = scratch("discard");
  std::ofstream(dir / "t.csv") << "old";
  {
    auto file = platform::fs::OutputFile::create(dir / "t.csv");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->write("partial").has_value());
  }  // destroyed without commit
  EXPECT_EQ(slurp(dir / "t.csv"), "old");
  EXPECT_EQ(entries(dir), 1u);
}

TEST(OutputFile, OpenFailureCarriesTheSystemText) {
  // The parent is missing on purpose: create must report that instead of making the directory.
  const auto missing = platform::fs::OutputFile::create(scratch("open") / "no_such_dir" / "t.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(WriteFileAtomically, CreatesParentsAndRemoveIfExists) {
  const auto dir = scratch("atomic");
  const auto path = dir / "x" / "y" / "z.txt";
  ASSERT_TRUE(platform::fs::write_file_atomically(path, "hello").has_value());
  EXPECT_EQ(slurp(path), "hello");
  ASSERT_TRUE(platform::fs::remove_file_if_exists(path).has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(platform::fs::remove_file_if_exists(path).has_value());  // already gone
  // Still holds the directory y, and a directory must be refused, not removed.
  const auto on_dir = platform::fs::remove_file_if_exists(dir / "x");
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().kind, IoErrorKind::is_a_directory);
}
