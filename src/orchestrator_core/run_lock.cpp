/*
 * Takes file locks that keep two runs from using one output tree at once, and turns a refusal into
 * a one-line message. An exclusive lock serves the writing stage and a shared one serves a stage
 * that reads another's folder. Each lock taken goes into a process-wide list keyed by canonical
 * folder, which is consulted before the lock file is touched, so asking again for the same tree
 * succeeds at once. In both lock functions an empty result means the caller may go on.
 */
#include "orchestrator_core/run_lock.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lock_file.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <limits.h>
#include <unistd.h>

#include <vector>

namespace orchestrator_core {

namespace {

// Owns the lock object, so the entry has to stay in its list for as long as the lock is needed.
struct HeldLock {
  std::filesystem::path dir;  // canonical
  platform::files::LockFile lock;
};

// The locks this process holds, kept until it ends (main thread only).
std::vector<HeldLock>& held_locks() {
  // Entries are added and never removed, which is what keeps a lock for the rest of the process.
  // Nothing guards the list against use from several threads.
  static std::vector<HeldLock> locks;
  return locks;
}
// Kept apart from the exclusive locks because hold_output_tree_lock must not take a shared lock
// for an exclusive one.
std::vector<HeldLock>& held_read_locks() {
  static std::vector<HeldLock> locks;
  return locks;
}

// Gives one key for different spellings of a folder, such as "out" and "./out". The weak form
// accepts a path whose last parts do not exist, which hold_read_lock needs because it creates no
// folder.
std::filesystem::path canonical_dir(const std::filesystem::path& lock_dir) {
  const std::filesystem::path dir = lock_dir.empty() ? std::filesystem::path(".") : lock_dir;
  std::error_code ec;
  return std::filesystem::weakly_canonical(std::filesystem::absolute(dir), ec);
}

std::string host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is withheld from the call, so a name cut to fit
  // still ends in a null.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return platform::text::utf8_lossy(name);
}

// The value after "{key}=" up to the next white space, or "unknown".
std::string holder_field(std::string_view text, std::string_view key) {
  const std::string mark = std::string(key) + "=";
  const std::size_t at = text.find(mark);
  if (at == std::string_view::npos) return "unknown";
  std::string_view rest = text.substr(at + mark.size());
  // With "pid=41 host=n1\n" and the key "host", the rest is "n1\n", the end is 2 and the result
  // "n1". Without white space the end is npos and the whole rest is kept.
  const std::size_t end = rest.find_first_of(" \t\r\n");
  rest = rest.substr(0, end);
  return rest.empty() ? "unknown" : platform::text::utf8_lossy(rest);
}

}  // namespace

std::optional<std::string> linked_lock_file(const std::filesystem::path& lock_dir) {
  return hard_linked_file((lock_dir.empty() ? std::filesystem::path(".") : lock_dir) /
                          artifact_registry::kRunLockFileName);
}

std::string lock_holder_text() { return fmt::format("pid={} host={}\n", ::getpid(), host_name()); }

std::optional<std::string> hold_output_tree_lock(const std::filesystem::path& lock_dir) {
  const std::filesystem::path dir = lock_dir.empty() ? std::filesystem::path(".") : lock_dir;
  const std::string dir_text = platform::files::path_text(dir);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return platform::files::IoError::on_file(platform::files::FileOperation::create, dir, ec).message;
  const std::filesystem::path canonical = canonical_dir(dir);
  // A later stage of the same process finds the tree here and does not compete with its own lock.
  for (const HeldLock& held : held_locks()) {
    if (held.dir == canonical) return std::nullopt;
  }
  const std::filesystem::path file = dir / artifact_registry::kRunLockFileName;
  auto lock = platform::files::LockFile::acquire(file, lock_holder_text());
  if (!lock) {
    const platform::files::LockFailure& f = lock.error();
    // The link count is looked at before the other causes, so a lock file with a second name gets
    // its own refusal even if it is also busy.
    if (f.links > 1) return hard_linked_refusal(file, f.links);
    if (!f.busy)
      return platform::files::IoError::on_file(platform::files::FileOperation::create, file, f.error).message;
    if (f.held_shared) {
      // An analysis reading a stage folder of this tree; the text in the file is an earlier writer's.
      return fmt::format(
          "Output folder {} is in use by another run that reads it (an analysis of its prematch folder); lock file {}",
          dir_text, platform::files::path_text(file));
    }
    return fmt::format("Output folder {} is in use by another run (pid {}, host {}); lock file {}", dir_text,
                       holder_field(f.holder, "pid"), holder_field(f.holder, "host"), platform::files::path_text(file));
  }
  held_locks().push_back({canonical, std::move(*lock)});
  return std::nullopt;
}

std::optional<std::string> hold_read_lock(const std::filesystem::path& lock_dir, const std::filesystem::path& read_dir) {
  const std::filesystem::path canonical = canonical_dir(lock_dir);
  // Either kind of lock held by this process already covers reading, so both lists are searched.
  for (const auto* list : {&held_locks(), &held_read_locks()}) {
    for (const HeldLock& held : *list) {
      if (held.dir == canonical) return std::nullopt;
    }
  }
  const std::filesystem::path file =
      (lock_dir.empty() ? std::filesystem::path(".") : lock_dir) / artifact_registry::kRunLockFileName;
  auto lock = platform::files::LockFile::acquire_shared(file);
  if (!lock) {
    const platform::files::LockFailure& f = lock.error();
    if (!f.busy) {
      // A missing lock file is no obstacle to reading. Nothing is recorded in that case, so a
      // later call for the same folder tries again.
      if (f.error == std::errc::no_such_file_or_directory) return std::nullopt;
      return platform::files::IoError::on_file(platform::files::FileOperation::read, file, f.error).message;
    }
    return fmt::format("Folder {} is being written by another run (pid {}, host {}); lock file {}",
                       platform::files::path_text(read_dir), holder_field(f.holder, "pid"),
                       holder_field(f.holder, "host"), platform::files::path_text(file));
  }
  held_read_locks().push_back({canonical, std::move(*lock)});
  return std::nullopt;
}

}  // namespace orchestrator_core
