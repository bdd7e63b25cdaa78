/*
 * Runs the whole-file reads, atomic writes, streamed output files and leftover clean-up against
 * the real file system. Tests that touch files work in a scratch folder under a name of their own,
 * which must start empty because several of them count its entries to prove that no temporary file
 * stayed behind. Old content is usually longer than what replaces it, so a write in place that
 * kept the old tail would show. Failures are checked twice where it matters: once for the error
 * reported, once for what is left on disk.
 */
#include "platform/files/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "support/run_program.hpp"
#include "support/scratch.hpp"

namespace fs = std::filesystem;
using namespace platform::files;

namespace {
fs::path scratch(const char* name) { return scratch_dir(name); }
}  // namespace

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  const fs::path dir = scratch("atomic");
  const fs::path target = dir / "m.json";
  ASSERT_TRUE(write_atomic(target, "first version, longer"));
  ASSERT_TRUE(write_atomic(target, "second"));
  // The second text has 6 bytes and the first 21, so bytes of the first would remain here if the
  // target were overwritten without being cut.
  EXPECT_EQ(read_all(target).value(), "second");
  // Empty content still has to produce an empty file rather than be skipped, which would leave
  // "second" in place.
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_all(target).value(), "");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  // The temporary file is created beside the target, so one left by any of the three writes would
  // raise this count.
  EXPECT_EQ(entries, 1u);
}

TEST(Files, FailuresReportTheSystemError) {
  const fs::path dir = scratch("fail");
  // Parent folders are not created by write_atomic: the temporary file itself cannot be opened,
  // and that system error has to reach the caller.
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
  // Only "taken" may remain: the temporary file was complete when the rename failed, and it has to
  // be removed on that path too.
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(read_all(dir / "absent").error(), std::errc::no_such_file_or_directory);
  // A directory must give no value, but which error it gives is left open here, unlike
  // read_regular_file below.
  EXPECT_FALSE(read_all(dir));
}

// Only a regular file is read: a FIFO without a writer would block the open, a device would
// never end. Each of the others is refused with what it is, at once.
TEST(Files, ReadRegularFileReadsNothingElse) {
  const fs::path dir = scratch("regular_only");
  {
    auto file = OutputFile::create(dir / "listing.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("a\nb\n"));
    ASSERT_TRUE(file->commit());
  }
  // No process ever opens this FIFO for writing, so a plain blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "listing.txt", dir / "link");
  // Links are followed before the kind is judged: this one has to be refused as a FIFO, while the
  // link to the listing reads normally.
  fs::create_symlink(dir / "fifo", dir / "link_to_fifo");
  // With content set, the read must succeed and message is ignored; without it, the read must fail
  // with exactly this message.
  struct Case {
    fs::path path;
    std::optional<std::string> content;
    std::string message;
  };
  const Case cases[] = {
      {dir / "listing.txt", "a\nb\n", ""},
      {dir / "link", "a\nb\n", ""},
      {dir / "fifo", std::nullopt, "not a regular file but a FIFO"},
      {dir / "link_to_fifo", std::nullopt, "not a regular file but a FIFO"},
      {"/dev/zero", std::nullopt, "not a regular file but a character device"},
      {dir / "folder", std::nullopt, "Is a directory (os error 21)"},
      {dir / "missing", std::nullopt, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Names the path in a failure report, since all cases share the same assertions.
    SCOPED_TRACE(c.path.string());
    const auto read = read_regular_file(c.path);
    if (c.content) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, *c.content);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
  // The table compares texts only; the kind, which callers can branch on, is checked separately.
  EXPECT_EQ(read_regular_file(dir / "missing").error().kind, IoErrorKind::not_found);
}

TEST(OutputFile, StreamedWriteAppearsOnlyOnCommit) {
  const fs::path dir = scratch("stream");
  const fs::path target = dir / "t.csv";
  // Longer than "new text", so both the untouched old file and a complete replacement can be told
  // apart from a mixture.
  ASSERT_TRUE(write_atomic(target, "an older and much longer content"));
  {
    auto file = OutputFile::create(target);
    ASSERT_TRUE(file);
    // A rename replaces a file in one step only within one file system, hence the demand that the
    // temporary file share the target's folder.
    EXPECT_EQ(file->temporary_path().parent_path(), dir);
    ASSERT_TRUE(file->write("partial"));
  }  // dropped without commit: the old file stays, the temporary file is gone
  EXPECT_EQ(read_all(target).value(), "an older and much longer content");
  // A second writer for the same target must be able to start after the first was dropped.
  auto file = OutputFile::create(target);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("new "));
  ASSERT_TRUE(file->write("text"));
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_all(target).value(), "new text");
  // Counted while the committed OutputFile is still alive, so commit itself has to have moved the
  // temporary file away.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ParentDirsAndRemoval, CreateAncestorsRemoveQuietly) {
  const fs::path dir = scratch("parents");
  ASSERT_TRUE(create_parent_dirs(dir / "a" / "b" / "f.csv"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(create_parent_dirs(dir / "a" / "b" / "f.csv"));  // exists already
  // A bare name has an empty parent path, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(create_parent_dirs("bare.csv"));
  ASSERT_TRUE(write_atomic(dir / "file", "x"));
  // "file" is a regular file and cannot serve as a folder on the way, so its presence must not
  // pass for an existing directory.
  EXPECT_FALSE(create_parent_dirs(dir / "file" / "sub" / "f.csv"));
  ASSERT_TRUE(remove_file_if_exists(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "file"));
  EXPECT_TRUE(remove_file_if_exists(dir / "file"));  // already gone
  // Directories are refused, not emptied: "a" still holds "b" at this point.
  EXPECT_EQ(remove_file_if_exists(dir / "a").error(), std::errc::is_a_directory);
}

TEST(IoError, KindAndSystemText) {
  // std::errc codes belong to the generic category, so this also shows that its values are mapped
  // to a kind like the system's own.
  const auto e = IoError::from_error_code(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.kind, IoErrorKind::not_found);
  EXPECT_EQ(e.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::other("x").kind, IoErrorKind::other);
}

TEST(PathText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // C3 B8 is a valid two-byte sequence and passes unchanged; a lone F8 can never occur in UTF-8
  // and becomes EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(path_text("/data/b\xC3\xB8rn.csv"), "/data/b\xC3\xB8rn.csv");
  EXPECT_EQ(path_text("/data/b\xF8rn.csv"), "/data/b\xEF\xBF\xBDrn.csv");
  EXPECT_EQ(path_text(""), "");
}

TEST(Files, TemporaryNamesGiveTheirWritersProcessId) {
  EXPECT_EQ(temporary_file_owner("cohort_base.arrow.tmp.4242.0"), 4242);
  // The process id is the number before the last one: 1 here, with 17 the writer's counter.
  EXPECT_EQ(temporary_file_owner("a.tmp.1.17"), 1);
  // In turn: no tag, empty target, one number missing, id not a number, empty counter, wrong tag,
  // empty id, text after the counter, and a 19-digit id, which is refused although it would fit a
  // 64-bit long.
  for (const char* name : {"cohort_base.arrow", ".tmp.1.2", "a.tmp.1", "a.tmp.x.2", "a.tmp.1.", "a.tmpx.1.2",
                           "a.tmp..2", "a.tmp.1.2.arrow", "a.tmp.1234567890123456789.0"}) {
    EXPECT_FALSE(temporary_file_owner(name)) << name;
  }
  // A file OutputFile leaves open has its writer's name form.
  const fs::path dir = scratch("temp_owner");
  // Kept open so that temporary_path() still names the file; this ties the parser to the names the
  // writer really produces.
  auto open = OutputFile::create(dir / "t.csv");
  ASSERT_TRUE(open);
  EXPECT_EQ(temporary_file_owner(open->temporary_path().filename().native()), static_cast<long>(::getpid()));
}

TEST(Files, LeftoverTemporariesOfEndedProcessesAreRemovedOthersKept) {
  const fs::path dir = scratch("leftovers");
  const long dead = ended_process_id();
  const std::string own = std::to_string(::getpid());
  const fs::path stale = dir / ("cohort_base.arrow.tmp." + std::to_string(dead) + ".3");
  const fs::path mine = dir / ("qc.csv.tmp." + own + ".0");
  const fs::path alive = dir / "qc.csv.tmp.1.0";  // init runs
  const fs::path data = dir / "cohort_base.arrow";
  // Someone else's name, and a leftover in a subfolder: neither is this folder's writers'.
  const fs::path foreign = dir / ("thesis.tmp." + std::to_string(dead) + ".1");
  const fs::path deeper = dir / "sub" / ("qc.csv.tmp." + std::to_string(dead) + ".2");
  // Each file differs from a removable leftover in one respect, so a survivor points to the single
  // rule that kept it.
  for (const auto& p : {stale, mine, alive, data, foreign, deeper}) write_text(p, "x");
  // A link with a leftover's name is not followed and not removed.
  fs::create_symlink(data, dir / ("qc.csv.tmp." + std::to_string(dead) + ".1"));
  const auto ours = [](std::string_view target) { return target == "cohort_base.arrow" || target == "qc.csv"; };

  // Without include_own the test's own file counts as in use, because its process runs; only the
  // dead process's file goes.
  auto removed = remove_leftover_temporary_files(dir, false, ours);
  EXPECT_EQ(removed, std::vector<fs::path>{stale});
  EXPECT_TRUE(fs::exists(mine) && fs::exists(alive) && fs::exists(data) && fs::exists(foreign) && fs::exists(deeper));
  // The stale file went in the first pass, so the result lists only what this call removed.
  removed = remove_leftover_temporary_files(dir, true, ours);
  EXPECT_EQ(removed, std::vector<fs::path>{mine});
  EXPECT_TRUE(fs::is_symlink(dir / ("qc.csv.tmp." + std::to_string(dead) + ".1")));
  EXPECT_TRUE(remove_leftover_temporary_files(dir / "missing", true, ours).empty());
  EXPECT_EQ(temporary_file_target("cohort_base.arrow.tmp.4242.0"), "cohort_base.arrow");
  // The target may itself contain dots and begin with one; only the ending ".tmp.1.2" is split
  // off.
  EXPECT_EQ(temporary_file_target(".cohort_base.arrow.part.tmp.1.2"), ".cohort_base.arrow.part");
  EXPECT_FALSE(temporary_file_target("cohort_base.arrow"));
}
