/*
 * Checks the lock file through real descriptors, links and a forked process. A lock belongs to an
 * open file description, so one process can play both holder and rival by calling acquire twice.
 * Refusals are told apart by busy, error and links, and the file's text is read back afterwards to
 * show that a refused caller wrote nothing.
 */
#include "platform/files/files.hpp"
#include "platform/files/lock_file.hpp"

#include <gtest/gtest.h>

#include "support/run_program.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using platform::files::LockFile;

TEST(LockFile, OneHolderAtATimeAndTheOtherOnlyReadsTheHoldersText) {
  const fs::path file = scratch_dir("lock") / ".lock";
  {
    auto first = LockFile::acquire(file, "pid=1 host=a\n");
    ASSERT_TRUE(first);
    // A second open file description is refused, even in the same process.
    auto second = LockFile::acquire(file, "pid=2 host=b\n");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().busy);
    EXPECT_EQ(second.error().holder, "pid=1 host=a\n");
    // The file is truncated only after the lock is taken, so the refused caller's text must not
    // appear.
    EXPECT_EQ(read_text(file), "pid=1 host=a\n");
    // Moving the holder keeps the lock.
    LockFile moved = std::move(*first);
    // Had the move closed the descriptor or left two owners of it, the lock would be gone and this
    // would succeed.
    EXPECT_FALSE(LockFile::acquire(file, "pid=3\n"));
  }
  // Released with its holder; the next holder's text replaces a longer one.
  auto again = LockFile::acquire(file, "pid=4\n");
  ASSERT_TRUE(again);
  // The 6 bytes replace 13; without truncation the tail of the first holder's text would follow.
  EXPECT_EQ(read_text(file), "pid=4\n");
}

TEST(LockFile, AProcessThatEndsWithoutCleaningUpLeavesNoLock) {
  const fs::path file = scratch_dir("lock_killed") / ".lock";
  const pid_t child = ::fork();
  if (child == 0) {
    // The child reports through its exit status, as a failed assertion there would not reach the
    // parent's results.
    auto held = LockFile::acquire(file, "child\n");
    ::_exit(held ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The text outlives the lock, so text in the file does not prove that somebody holds it.
  EXPECT_EQ(read_text(file), "child\n");
  EXPECT_TRUE(LockFile::acquire(file, "parent\n"));
}

TEST(LockFile, ALinkOrAMissingFolderIsAnErrorNotABusyLock) {
  const fs::path dir = scratch_dir("lock_errors");
  write_text(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / ".lock");
  // The open refuses a link in the last path component, so neither lock nor text reaches "target".
  auto linked = LockFile::acquire(dir / ".lock", "x");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().busy);
  EXPECT_TRUE(linked.error().error);
  EXPECT_EQ(read_text(dir / "target"), "keep");
  auto missing = LockFile::acquire(dir / "no" / ".lock", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, std::errc::no_such_file_or_directory);
}

TEST(LockFile, AFileWithAnotherNameIsNeitherLockedNorWritten) {
  const fs::path dir = scratch_dir("lock_linked");
  write_text(dir / "register", "keep");
  // Both names now share one file with a link count of 2, the number expected in links below.
  fs::create_hard_link(dir / "register", dir / ".lock");
  auto linked = LockFile::acquire(dir / ".lock", "pid=1 host=x\n");
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().busy);
  EXPECT_EQ(linked.error().links, 2u);
  EXPECT_EQ(linked.error().error, std::errc::too_many_links);
  EXPECT_EQ(read_text(dir / "register"), "keep");
  EXPECT_EQ(platform::files::hard_link_count(dir / "register"), 2u);
  EXPECT_EQ(platform::files::hard_link_count(dir / "none"), std::nullopt);
}
