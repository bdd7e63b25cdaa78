#include "pipeline_runner/release/folder.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/manifests.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pipeline_runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pipeline_runner::release_screening";

bool is_named(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view n : names) {
    if (platform::text::iequals_ascii(name, n)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kStageNames = {"prematch", "analysis", "prematch_outputs",
                                                         "analysis_outputs"};
constexpr std::array<std::string_view, 4> kLayoutNames = {"core", "diagnostics", "exports", "supplemental"};

// The entry names the screening gives a stage's copies (release_stage_entry): an entry of an
// earlier version, which wrote no owner record, has one of them.
bool release_stage_name_entry(std::string_view name) { return name == "prematch" || name == "analysis"; }

ExportCheckError io_at(platform::files::FileOperation operation, const fs::path& path, int error) {
  return pipeline_runner::io_at(operation, path, std::error_code(error, std::generic_category()));
}

constexpr auto kRead = platform::files::FileOperation::read;
constexpr auto kCreate = platform::files::FileOperation::create;
constexpr auto kRemove = platform::files::FileOperation::remove;

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) noexcept : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names in a directory, "." and ".." left out.
std::expected<std::vector<std::string>, int> entry_names(int dir_fd) {
  const int own = ::dup(dir_fd);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    const int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return std::unexpected(e);
  std::ranges::sort(names);
  return names;
}

// Removes the entry `name` of the directory dir_fd and, for a directory, all it holds. Every step
// is relative to an open directory and never follows a link, so nothing outside is touched even
// when a link is planted inside.
std::expected<void, ExportCheckError> remove_entry(int dir_fd, const std::string& name, const fs::path& shown) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(io_at(kRemove, shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.fd < 0) return std::unexpected(io_at(kRemove, shown, errno));
    auto names = entry_names(child.fd);
    if (!names) return std::unexpected(io_at(kRemove, shown, names.error()));
    for (const auto& n : *names) {
      if (auto r = remove_entry(child.fd, n, shown / n); !r) return r;
    }
  }
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(io_at(kRemove, shown, errno));
  }
  return {};
}

// Creates the new file `name` in the directory dir_fd holding `text` (never through a planted link).
std::expected<void, ExportCheckError> write_new_file(int dir_fd, const std::string& name, std::string_view text,
                                                     const fs::path& shown) {
  Fd out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.fd < 0) return std::unexpected(io_at(kCreate, shown, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(out.fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(io_at(platform::files::FileOperation::write, shown, n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Creates the marker `name` in the directory dir_fd.
std::expected<void, ExportCheckError> write_marker(int dir_fd, const std::string& name, const fs::path& shown) {
  return write_new_file(dir_fd, name, "This folder was made by varnak_cli for its release copies.\n", shown);
}

// The kind of the entry `name` of dir_fd, links not followed; none when it is gone.
std::optional<mode_t> entry_kind(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

// The names of a stage or release folder's own records: a folder holding one is an output folder
// of the program's, never a release entry to empty.
bool names_output_folder_record(std::string_view name) {
  return name == artifact_registry::kOutputFolderMarkerFileName ||
         name == orchestrator_core::prematch_manifest_file({}).filename().native() ||
         name == orchestrator_core::analysis_manifest_file({}).filename().native();
}

// The folder `name` of dir_fd is an output folder of the program's (a stage or release folder).
bool is_output_folder_at(int dir_fd, const std::string& name) {
  Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (child.fd < 0) return false;
  auto names = entry_names(child.fd);
  return names && std::ranges::any_of(*names, names_output_folder_record);
}

// Why the folder `name` of dir_fd is not the screening's to remove, or nothing: the screening
// writes copies as regular files only, so an output folder of the program's (a stage folder) or
// a folder holding a folder, a link or anything but regular files holds what it did not write.
std::optional<std::string> not_the_screenings(int dir_fd, const std::string& name, const fs::path& shown) {
  Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (child.fd < 0) return fmt::format("it cannot be opened ({})", std::generic_category().message(errno));
  auto names = entry_names(child.fd);
  if (!names) return fmt::format("it cannot be listed ({})", std::generic_category().message(names.error()));
  if (std::ranges::any_of(*names, names_output_folder_record)) return std::string("it is a stage or output folder");
  for (const auto& n : *names) {
    if (entry_kind(child.fd, n) != S_IFREG) {
      return fmt::format("it holds {}, which the release screening never writes",
                         platform::files::path_text(shown / n));
    }
  }
  return std::nullopt;
}

void warn_left(const fs::path& shown, std::string_view why) {
  platform::logging::warn(kLogTarget, "Release folder entry left in place: {} ({}); remove it by hand if it should go",
                          platform::files::path_text(shown), why);
}

// Removes the entry folder `name` of dir_fd as far as it is the screening's: its regular files
// (copies, their temporary files) and then the folder when nothing else is left in it; a folder or
// link inside stays (warned), and an output folder of the program's stays whole. True when
// something was removed.
std::expected<bool, ExportCheckError> remove_entry_copies(int dir_fd, const std::string& name, const fs::path& shown) {
  const auto kind = entry_kind(dir_fd, name);
  if (!kind) return false;
  if (*kind != S_IFDIR) {
    if (auto r = remove_entry(dir_fd, name, shown); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (is_output_folder_at(dir_fd, name)) {
    warn_left(shown, "it is a stage or output folder");
    return false;
  }
  Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (child.fd < 0) return std::unexpected(io_at(kRemove, shown, errno));
  auto names = entry_names(child.fd);
  if (!names) return std::unexpected(io_at(kRemove, shown, names.error()));
  bool removed = false;
  bool left = false;
  for (const auto& n : *names) {
    if (entry_kind(child.fd, n) != S_IFREG) {
      warn_left(shown / n, "the release screening never writes a folder or link there");
      left = true;
      continue;
    }
    if (auto r = remove_entry(child.fd, n, shown / n); !r) return std::unexpected(std::move(r.error()));
    removed = true;
  }
  if (!left) {
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(io_at(kRemove, shown, errno));
    removed = true;
  }
  return removed;
}

// Removes the stage's copies in `area` (open as area_fd): its entry folder, as far as it is the
// screening's, or without one (a stage folder that is the release base) the files lying flat in
// the area; the folders there are other stages' entries. True when something was removed.
std::expected<bool, ExportCheckError> remove_stage_entry(int area_fd, const fs::path& shown,
                                                         const fs::path& stage_entry) {
  const auto parts = path_components(stage_entry);
  if (parts.empty()) {
    auto names = entry_names(area_fd);
    if (!names) return std::unexpected(io_at(kRead, shown, names.error()));
    bool removed = false;
    for (const auto& n : *names) {
      if (entry_kind(area_fd, n) == S_IFDIR) continue;
      if (auto r = remove_entry(area_fd, n, shown / n); !r) return std::unexpected(std::move(r.error()));
      removed = true;
    }
    return removed;
  }
  // Down to the stage entry's folder; a missing or linked step means there is nothing of the
  // stage's below it.
  Fd at(::dup(area_fd));
  fs::path walked = shown;
  for (std::size_t i = 0; at.fd >= 0 && i + 1 < parts.size(); ++i) {
    walked /= parts[i];
    const int next = ::openat(at.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at.fd);
    at.fd = next;
  }
  if (at.fd < 0) return false;
  return remove_entry_copies(at.fd, parts.back().native(), walked / parts.back());
}

// What keeps the screening from filling the stage's entry of the release folder dir_fd (shown
// as `walked`), or nothing: an owner record of the entry that is no regular file (the screening
// could not replace it), or an entry folder in "ready" or "review" that is a stage or output
// folder. Links are not followed.
std::optional<std::string> entry_problem(int dir_fd, const fs::path& walked, const fs::path& stage_entry) {
  const std::string owner = artifact_registry::release_entry_owner_file_name(stage_entry.native());
  if (const auto kind = entry_kind(dir_fd, owner); kind && *kind != S_IFREG) {
    return fmt::format(
        "the release entry's owner record {} is {}, not the file the screening writes; nothing was removed: remove "
        "it and run again",
        platform::files::path_text(walked / owner), *kind == S_IFDIR ? "a folder" : "no regular file");
  }
  const auto parts = path_components(stage_entry);
  if (parts.empty()) return std::nullopt;
  for (const std::string area_name : {"ready", "review"}) {
    Fd at(::openat(dir_fd, area_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    fs::path shown = walked / area_name;
    for (std::size_t i = 0; at.fd >= 0 && i + 1 < parts.size(); ++i) {
      shown /= parts[i];
      const int next = ::openat(at.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(at.fd);
      at.fd = next;
    }
    if (at.fd < 0 || !is_output_folder_at(at.fd, parts.back().native())) continue;
    return fmt::format(
        "the release entry {} is a stage or output folder, not the screening's; nothing was removed: move it, or "
        "choose another release folder",
        platform::files::path_text(shown / parts.back()));
  }
  return std::nullopt;
}

// Removes the stage's copies from "ready" and "review" of the release folder dir_fd (an area
// that is no folder goes whole); true when something was there.
std::expected<bool, ExportCheckError> remove_copies(int dir_fd, const fs::path& walked, const fs::path& stage_entry) {
  bool removed = false;
  for (const std::string name : {"ready", "review"}) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_at(kRead, walked / name, errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (auto r = remove_entry(dir_fd, name, walked / name); !r) return std::unexpected(std::move(r.error()));
      removed = true;
      continue;
    }
    Fd area(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (area.fd < 0) return std::unexpected(io_at(kRead, walked / name, errno));
    auto r = remove_stage_entry(area.fd, walked / name, stage_entry);
    if (!r) return std::unexpected(std::move(r.error()));
    removed = removed || *r;
  }
  return removed;
}

}  // namespace

std::expected<fs::path, std::string> resolve_release_folder(const fs::path& base, std::string_view configured) {
  const std::string_view rel = platform::text::trim(configured);
  if (rel.empty()) return std::unexpected("must be a non-empty relative path inside output_dir");
  const fs::path rel_path{std::string(rel)};
  bool parent = false;
  for (const auto& c : rel_path) parent = parent || c == "..";
  if (rel_path.is_absolute() || parent) return std::unexpected("must not be absolute and must not contain '..'");
  const fs::path joined = base / rel_path;
  if (path_components(joined) == path_components(base)) return std::unexpected("must not resolve to output_dir itself");
  // The reset empties the folder's "ready" and "review"; a stage or layout directory (or one of
  // a stage's layout directories) must never be taken for the release folder.
  const auto parts = path_components(rel_path);
  const bool stage_or_layout =
      (parts.size() == 1 && (is_named(parts[0].native(), kStageNames) || is_named(parts[0].native(), kLayoutNames))) ||
      (parts.size() == 2 && is_named(parts[0].native(), kStageNames) && is_named(parts[1].native(), kLayoutNames));
  if (stage_or_layout) {
    return std::unexpected(
        fmt::format("must not be a stage or layout directory of the outputs: {}", platform::files::path_text(joined)));
  }
  return joined;
}

namespace {

std::string link_refusal(const fs::path& walked) {
  return fmt::format("must not pass through a symbolic link: {}", platform::files::path_text(walked));
}

}  // namespace

std::optional<std::string> release_folder_link(const fs::path& base, const fs::path& relative) {
  fs::path walked = base;
  for (const auto& part : path_components(relative)) {
    walked /= part;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return link_refusal(walked);
  }
  return std::nullopt;
}

std::expected<void, ExportCheckError> reset_release_folder(const fs::path& base, const fs::path& relative,
                                                           const fs::path& stage_entry) {
  // The base is where the outputs are; it may itself be reached through a link.
  Fd dir(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return std::unexpected(io_at(kRead, base, errno));
  fs::path walked = base;
  for (const auto& part : path_components(relative)) {
    walked /= part;
    const char* name = part.c_str();
    struct stat st {};
    if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(io_at(kRead, walked, errno));
      if (::mkdirat(dir.fd, name, 0777) != 0 && errno != EEXIST) return std::unexpected(io_at(kCreate, walked, errno));
      if (::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_at(kRead, walked, errno));
    }
    if (S_ISLNK(st.st_mode)) {
      return std::unexpected(ExportCheckError::invalid_config(std::string(kReleaseFolderKey), link_refusal(walked)));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(io_at(kCreate, walked, ENOTDIR));
    const int next = ::openat(dir.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::unexpected(io_at(kRead, walked, errno));
    ::close(dir.fd);
    dir.fd = next;
  }
  // Only a folder the program made is emptied: a new or empty one is marked now; one holding
  // anything else without the marker is refused, nothing removed.
  auto before = entry_names(dir.fd);
  if (!before) return std::unexpected(io_at(kRead, walked, before.error()));
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  const bool marked = std::ranges::find(*before, marker) != before->end();
  if (!marked) {
    const auto foreign = std::ranges::find_if(
        *before, [](const std::string& n) { return !artifact_registry::is_run_housekeeping_file(n); });
    if (foreign != before->end()) {
      return std::unexpected(ExportCheckError::invalid_config(
          std::string(kReleaseFolderKey),
          fmt::format("release folder {} holds files this program did not write ({}); nothing was removed; choose a "
                      "new or empty folder",
                      platform::files::path_text(walked), platform::files::path_text(walked / *foreign))));
    }
    if (auto r = write_marker(dir.fd, marker, walked / marker); !r) return r;
  }
  // The copies go into the entry: one that is a stage folder is not the screening's to fill.
  if (auto problem = entry_problem(dir.fd, walked, stage_entry)) {
    return std::unexpected(ExportCheckError::invalid_config(std::string(kReleaseFolderKey), std::move(*problem)));
  }
  if (auto r = remove_copies(dir.fd, walked, stage_entry); !r) return std::unexpected(std::move(r.error()));
  auto names = entry_names(dir.fd);
  if (!names) return std::unexpected(io_at(kRead, walked, names.error()));
  for (const auto& n : *names) {
    if (artifact_registry::is_run_housekeeping_file(n)) continue;
    // The areas themselves stay for the other stages' copies: the screening made them.
    if (n == "ready" || n == "review") continue;
    platform::logging::warn(kLogTarget, "Release folder entry left untouched (not made by the screening): {}",
                            platform::files::path_text(walked / n));
  }
  return {};
}

namespace {

// The marked release folder `relative` below base, walked without following links: its handle
// and its shown path; none when it is missing, a link or not the program's.
struct MarkedFolder {
  Fd dir;
  fs::path walked;
};
std::optional<MarkedFolder> open_marked_folder(const fs::path& base, const fs::path& relative) {
  MarkedFolder f{Fd(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), base};
  if (f.dir.fd < 0) return std::nullopt;
  for (const auto& part : path_components(relative)) {
    f.walked /= part;
    const int next = ::openat(f.dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return std::nullopt;
    ::close(f.dir.fd);
    f.dir.fd = next;
  }
  const std::string marker(artifact_registry::kOutputFolderMarkerFileName);
  if (entry_kind(f.dir.fd, marker) != S_IFREG) return std::nullopt;
  return f;
}

}  // namespace

std::optional<std::string> release_entry_problem(const fs::path& base, const fs::path& relative,
                                                 const fs::path& stage_entry) {
  auto folder = open_marked_folder(base, relative);
  if (!folder) return std::nullopt;
  return entry_problem(folder->dir.fd, folder->walked, stage_entry);
}

std::expected<bool, ExportCheckError> remove_stage_release_copies(const fs::path& base, const fs::path& relative,
                                                                  const fs::path& stage_entry) {
  auto folder = open_marked_folder(base, relative);
  if (!folder) return false;  // missing or a link: nothing of this program's to remove
  return remove_copies(folder->dir.fd, folder->walked, stage_entry);
}

std::expected<bool, ExportCheckError> remove_stageless_release_entries(const fs::path& base, const fs::path& relative,
                                                                       std::span<const fs::path> stage_entries) {
  auto folder = open_marked_folder(base, relative);
  if (!folder) return false;
  const bool flat_stage = std::ranges::any_of(stage_entries, [](const fs::path& e) { return e.empty(); });
  bool removed = false;
  for (const std::string area_name : {"ready", "review"}) {
    Fd area(::openat(folder->dir.fd, area_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (area.fd < 0) continue;
    const fs::path shown = folder->walked / area_name;
    auto names = entry_names(area.fd);
    if (!names) return std::unexpected(io_at(kRead, shown, names.error()));
    for (const auto& n : *names) {
      // A stage's entry folder, or a file lying flat where a stage's copies lie flat.
      const auto kind = entry_kind(area.fd, n);
      if (kind == S_IFDIR && std::ranges::find(stage_entries, fs::path(n)) != stage_entries.end()) continue;
      if (kind == S_IFREG && flat_stage) continue;
      // A folder goes only when it is an entry of the screening's (one its owner record names, or
      // a stage's entry name) holding nothing but the copies a screening writes.
      if (kind == S_IFDIR) {
        const bool screening_entry =
            release_stage_name_entry(n) ||
            entry_kind(folder->dir.fd, artifact_registry::release_entry_owner_file_name(n)).has_value();
        std::optional<std::string> why = not_the_screenings(area.fd, n, shown / n);
        if (!why && !screening_entry) why = "no screening wrote it: it has no owner record";
        if (why) {
          warn_left(shown / n, *why);
          continue;
        }
      }
      if (auto r = remove_entry(area.fd, n, shown / n); !r) return std::unexpected(std::move(r.error()));
      platform::logging::info(kLogTarget, "Release folder entry of no stage removed: {}",
                              platform::files::path_text(shown / n));
      removed = true;
    }
  }
  return removed;
}

namespace {

std::atomic<unsigned> owner_counter{0};

}  // namespace

std::expected<void, ExportCheckError> write_release_entry_owner(const fs::path& base, const fs::path& relative,
                                                                const fs::path& stage_entry, std::string_view owner) {
  auto folder = open_marked_folder(base, relative);
  if (!folder) {
    return std::unexpected(io_at(kCreate, base / relative, ENOENT));
  }
  const std::string name = artifact_registry::release_entry_owner_file_name(stage_entry.native());
  // Written beside its place under a writer's temporary name and renamed over it, relative to the
  // folder's handle: never through a link, never half there.
  const std::string temp = fmt::format("{}.tmp.{}.{}", name, static_cast<long>(::getpid()), owner_counter.fetch_add(1));
  const fs::path shown = folder->walked / name;
  if (auto written = write_new_file(folder->dir.fd, temp, std::string(owner) + "\n", shown); !written) {
    ::unlinkat(folder->dir.fd, temp.c_str(), 0);
    return written;
  }
  if (::renameat(folder->dir.fd, temp.c_str(), folder->dir.fd, name.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(folder->dir.fd, temp.c_str(), 0);
    return std::unexpected(io_at(platform::files::FileOperation::write, shown, e));
  }
  return {};
}

std::string release_owner_text(const fs::path& stage_dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(stage_dir.empty() ? fs::path(".") : stage_dir, ec);
  if (ec) absolute = stage_dir;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return resolved.native();
}

std::optional<std::string> read_release_entry_owner(const fs::path& base, const fs::path& relative,
                                                    const fs::path& stage_entry) {
  auto folder = open_marked_folder(base, relative);
  if (!folder) return std::nullopt;
  const std::string name = artifact_registry::release_entry_owner_file_name(stage_entry.native());
  Fd in(::openat(folder->dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < 65536) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::expected<std::vector<ReleaseCopy>, ExportCheckError> release_entry_copies(const fs::path& base,
                                                                               const fs::path& relative,
                                                                               const fs::path& stage_entry) {
  std::vector<ReleaseCopy> out;
  auto folder = open_marked_folder(base, relative);
  if (!folder) return out;
  for (const std::string area_name : {"ready", "review"}) {
    Fd at(::openat(folder->dir.fd, area_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (at.fd < 0) continue;
    fs::path shown = folder->walked / area_name;
    fs::path listed = area_name;
    // Down to the entry's folder; copies lying flat are the files of the area itself.
    bool found = true;
    for (const auto& part : path_components(stage_entry)) {
      shown /= part;
      listed /= part;
      const int next = ::openat(at.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(at.fd);
      at.fd = next;
      if (next < 0) {
        found = false;
        break;
      }
    }
    if (!found) continue;
    auto names = entry_names(at.fd);
    if (!names) return std::unexpected(io_at(kRead, shown, names.error()));
    for (const auto& n : *names) {
      struct stat st {};
      if (::fstatat(at.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // In a flat area the folders are the other stages' entries.
      if (S_ISDIR(st.st_mode) && stage_entry.empty()) continue;
      out.push_back({listed / n, st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec});
    }
  }
  return out;
}

}  // namespace pipeline_runner
