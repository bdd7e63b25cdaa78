#include "orchestrator_core/run_lock.hpp"

#include "platform/files/lock_file.hpp"
#include "support/scratch.hpp"
#include "support/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace fs = std::filesystem;
using orchestrator_core::hold_output_tree_lock;

TEST(OutputTreeLock, HeldByThisProcessUntilItEndsAndTakenOnce) {
  const fs::path dir = scratch_dir("tree_lock") / "run1";
  EXPECT_EQ(hold_output_tree_lock(dir), std::nullopt);  // creates the folder and the lock file
  EXPECT_EQ(read_text(dir / ".varnak.lock"), orchestrator_core::lock_holder_text());
  EXPECT_EQ(read_text(dir / ".varnak.lock").rfind("pid=" + std::to_string(::getpid()) + " host=", 0), 0u);
  EXPECT_EQ(hold_output_tree_lock(dir / "."), std::nullopt);  // the same folder: already ours
  // Another holder (another open file description, as another process has) is refused.
  auto other = platform::files::LockFile::acquire(dir / ".varnak.lock", "x");
  EXPECT_FALSE(other);
}

TEST(OutputTreeLock, AFolderHeldByAnotherRunIsRefusedWithoutAnyWrite) {
  const fs::path base = scratch_dir("tree_lock_busy");
  const fs::path dir = base / "out";
  fs::create_directories(dir / "prematch");
  auto holder = platform::files::LockFile::acquire(dir / ".varnak.lock", "pid=4711 host=analysis-server\n");
  ASSERT_TRUE(holder);
  const auto before = tree_snapshot(base);
  EXPECT_EQ(hold_output_tree_lock(dir), "Output folder " + dir.string() +
                                            " is in use by another run (pid 4711, host analysis-server); lock file " +
                                            (dir / ".varnak.lock").string());
  expect_tree_kept(before, tree_snapshot(base));

  // A holder that has not written its text yet.
  const fs::path quiet = base / "quiet";
  fs::create_directories(quiet);
  auto silent = platform::files::LockFile::acquire(quiet / ".varnak.lock", "");
  ASSERT_TRUE(silent);
  EXPECT_EQ(hold_output_tree_lock(quiet), "Output folder " + quiet.string() +
                                              " is in use by another run (pid unknown, host unknown); lock file " +
                                              (quiet / ".varnak.lock").string());
  // A folder that cannot be made.
  write_text(base / "file", "x");
  const auto blocked = hold_output_tree_lock(base / "file" / "out");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->rfind("failed to create " + (base / "file" / "out").string() + ": ", 0), 0u);
}

TEST(OutputTreeLock, AReaderHoldsASharedLockThatKeepsWritersOut) {
  const fs::path base = scratch_dir("tree_lock_reader");
  const fs::path prematch = base / "out" / "prematch";
  fs::create_directories(prematch);
  // No run ever locked the tree: nothing to hold, and nothing written.
  EXPECT_EQ(orchestrator_core::hold_read_lock(base / "out", prematch), std::nullopt);
  EXPECT_FALSE(fs::exists(base / "out" / ".varnak.lock"));

  // A writer at work: the reader is refused, naming the folder it wanted and the writer.
  const fs::path busy = base / "busy";
  fs::create_directories(busy);
  {
    auto writer = platform::files::LockFile::acquire(busy / ".varnak.lock", "pid=4711 host=analysis-server\n");
    ASSERT_TRUE(writer);
    EXPECT_EQ(orchestrator_core::hold_read_lock(busy, busy / "prematch"),
              "Folder " + (busy / "prematch").string() +
                  " is being written by another run (pid 4711, host analysis-server); lock file " +
                  (busy / ".varnak.lock").string());
  }
  // Once the writer is gone the reader holds the lock, other readers may share it, and a writer
  // is kept out until the process ends.
  EXPECT_EQ(orchestrator_core::hold_read_lock(busy, busy / "prematch"), std::nullopt);
  EXPECT_TRUE(platform::files::LockFile::acquire_shared(busy / ".varnak.lock"));
  const auto writer = platform::files::LockFile::acquire(busy / ".varnak.lock", "x");
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().busy);
  // The text in the file is the earlier writer's: the refusal names the reader instead.
  EXPECT_TRUE(writer.error().held_shared);
  EXPECT_EQ(orchestrator_core::hold_output_tree_lock(busy),
            "Output folder " + busy.string() +
                " is in use by another run that reads it (an analysis of its prematch folder); lock file " +
                (busy / ".varnak.lock").string());
}

// A lock file planted as a second name of a register would be truncated by the holder's text: it
// is refused, named, and the register keeps its bytes.
TEST(OutputTreeLock, ALockFileWithAnotherNameIsRefusedAndLeftAlone) {
  const fs::path dir = scratch_dir("tree_lock_linked");
  write_text(dir / "POPULATION2.sas7bdat", "register bytes");
  fs::create_directories(dir / "out");
  fs::create_hard_link(dir / "POPULATION2.sas7bdat", dir / "out" / ".varnak.lock");
  const std::string refusal = (dir / "out" / ".varnak.lock").string() +
                              " is a hard link (2 names of one file): this program writes it in place and would "
                              "change the other file too; remove it and run again";
  EXPECT_EQ(orchestrator_core::linked_lock_file(dir / "out"), refusal);
  EXPECT_EQ(hold_output_tree_lock(dir / "out"), refusal);
  EXPECT_EQ(read_text(dir / "POPULATION2.sas7bdat"), "register bytes");
  EXPECT_EQ(orchestrator_core::linked_lock_file(dir / "elsewhere"), std::nullopt);
}
