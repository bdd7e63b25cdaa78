/*
 * Decides whether a stage may use a folder for its outputs, and marks the folder as the program's
 * own once it may. A folder counts as the program's when it holds the marker file or a stage
 * manifest. claim_output_folder must run the foreign-entry check before it writes the marker,
 * because a marked folder is accepted from then on without a look at its contents. Other checks
 * refuse a folder nested in another output tree, symbolic links inside a folder and hard-linked
 * files, and two listings name the folders to sweep for leftover temporary files. The checks
 * return the refusal as message text, and an empty optional means no objection.
 */
#include "orchestrator_core/output_folder.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/manifests.hpp"
#include "platform/files/files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orchestrator_core {

namespace fs = std::filesystem;

namespace {

// For a person who opens the file; the checks here go by the marker's name and do not read this
// text.
constexpr std::string_view kMarkerText = "This folder was made by varnak_cli for its outputs.\n";

// Asks about the entry itself, so a link whose target is gone still counts as existing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The first entry below `dir` (in name order) that is neither the run's housekeeping nor one of
// `allowed` (paths relative to the stage folder, `prefix` being dir's); a folder counts by what it
// holds (nothing when it is an output folder of the program's, another stage's or the release
// folder), a link as itself. A folder that cannot be listed counts as foreign.
std::optional<fs::path> first_foreign_entry(const fs::path& dir, std::span<const std::string> allowed,
                                            const std::string& prefix) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Reached with an error both when the folder cannot be opened and when the listing breaks off
  // partway; a partial list could miss a foreign entry.
  if (ec) return dir;
  // Directory order is unspecified; sorting makes repeated runs name the same entry in the
  // refusal.
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    if (artifact_registry::is_run_housekeeping_file(name)) continue;
    const std::string relative = prefix + name;
    if (std::ranges::find(allowed, relative) != allowed.end()) continue;
    // The link itself is queried, so a link to a folder is returned here and not descended into.
    if (!fs::is_directory(fs::symlink_status(entry, ec))) return entry;
    if (is_marked_output_folder(entry)) continue;
    // The prefix grows with the depth: a file a.csv in the subfolder x/y is compared with the
    // allowed paths as "x/y/a.csv".
    if (auto inner = first_foreign_entry(entry, allowed, relative + "/")) return inner;
  }
  return std::nullopt;
}

// Searches depth first in name order for a link that could lead writes elsewhere. Unlike the
// search for foreign entries, it also descends into marked folders.
std::optional<fs::path> first_link(const fs::path& dir, std::span<const std::string> allowed,
                                   const std::string& prefix) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    entries.push_back(it->path());
  }
  std::ranges::sort(entries);
  for (const auto& entry : entries) {
    const std::string relative = prefix + entry.filename().native();
    const fs::file_status st = fs::symlink_status(entry, ec);
    if (fs::is_symlink(st)) {
      if (std::ranges::find(allowed, relative) != allowed.end()) continue;
      // A link to a file is replaced, never written through (files are renamed into place); a
      // link to a folder, or to nothing, would take the stage's files elsewhere.
      std::error_code target_ec;
      const fs::file_status target = fs::status(entry, target_ec);
      if (!target_ec && fs::exists(target) && !fs::is_directory(target)) continue;
      return entry;
    }
    // Links were dealt with above, so the recursion enters real folders only and cannot run in a
    // circle through a link.
    if (!fs::is_directory(st)) continue;
    if (auto inner = first_link(entry, allowed, relative + "/")) return inner;
  }
  return std::nullopt;
}

std::string refusal(const fs::path& dir, const fs::path& entry) {
  return fmt::format(
      "Output folder {} holds files this program did not write ({}); choose a new or empty folder, or one an earlier "
      "run of this program wrote",
      platform::files::path_text(dir), platform::files::path_text(entry));
}

// The folders in `dir`, links not followed; a marked output folder (another stage's) is its own
// writers'.
void add_subfolders(const fs::path& dir, std::vector<fs::path>& out) {
  // Goes one level deep. A folder that is missing or cannot be listed adds nothing and raises no
  // error, so callers may pass folders that were never created.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (fs::is_directory(it->symlink_status(ec)) && !is_marked_output_folder(it->path())) out.push_back(it->path());
  }
}

}  // namespace

// One of the three names is enough, so a folder that has a stage manifest but no marker is
// recognised too.
bool is_marked_output_folder(const fs::path& dir) {
  return exists_no_follow(dir / artifact_registry::kOutputFolderMarkerFileName) ||
         exists_no_follow(prematch_manifest_file(dir)) || exists_no_follow(analysis_manifest_file(dir));
}

namespace {

// A folder made absolute without "." and ".." components or a trailing separator, and the same
// with its links resolved as far as it exists.
std::vector<fs::path> folder_forms(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p.empty() ? fs::path(".") : p, ec);
  if (ec) absolute = p;
  absolute = absolute.lexically_normal();
  // A trailing separator leaves an empty file name, and parent_path() of "/data/run/" is
  // "/data/run", which would make the folder its own ancestor in the walk below. For example
  // "/data/x/../run/" becomes "/data/run/" and then "/data/run". The second condition leaves the
  // root as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute;
  if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
  return {absolute, resolved};
}

}  // namespace

// Walks up from the parent of each form of the folder, so the folder's own marker is not
// considered. Both forms are needed because a link can place the folder in a tree that its written
// path does not show. An ancestor among the `own` folders is passed over, but the walk goes on
// above it.
std::optional<std::string> output_folder_inside_other_tree(const fs::path& dir, std::string_view key,
                                                           std::span<const fs::path> own) {
  std::vector<fs::path> own_forms;
  for (const fs::path& o : own) {
    for (fs::path& f : folder_forms(o)) own_forms.push_back(std::move(f));
  }
  for (const fs::path& form : folder_forms(dir)) {
    for (fs::path above = form.parent_path(); !above.empty(); above = above.parent_path()) {
      if (std::ranges::find(own_forms, above) == own_forms.end() && is_marked_output_folder(above)) {
        return fmt::format(
            "invalid config for {}: output folder {} lies inside {}, an output folder of another output tree; trees "
            "inside each other would write into and release each other's files, choose a folder outside it",
            key, platform::files::path_text(dir), platform::files::path_text(above));
      }
      // The root is its own parent, so the loop would not end without this test, which comes after
      // the root itself was checked.
      if (above == above.parent_path()) break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> foreign_output_folder(const fs::path& dir_in, std::span<const std::string> allowed) {
  const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  // A folder that does not exist yet has nothing foreign in it; claim_output_folder creates it.
  if (!fs::exists(st)) return std::nullopt;
  if (!fs::is_directory(st)) return fmt::format("Output folder {} is not a folder", platform::files::path_text(dir));
  if (is_marked_output_folder(dir)) return std::nullopt;
  if (auto entry = first_foreign_entry(dir, allowed, "")) return refusal(dir, *entry);
  return std::nullopt;
}

std::optional<std::string> claim_output_folder(const fs::path& dir_in, std::span<const std::string> allowed) {
  const fs::path dir = dir_in.empty() ? fs::path(".") : dir_in;
  if (auto refused = foreign_output_folder(dir, allowed)) return refused;
  const fs::path marker = dir / artifact_registry::kOutputFolderMarkerFileName;
  // A folder accepted for its manifest alone gets past this line and receives its marker; with the
  // marker present, a repeated claim changes nothing.
  if (exists_no_follow(marker)) return std::nullopt;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::files::IoError::on_file(platform::files::FileOperation::create, dir, ec).message;
  if (auto written = platform::files::write_atomic(marker, kMarkerText); !written) {
    return platform::files::IoError::on_file(platform::files::FileOperation::create, marker, written.error()).message;
  }
  return std::nullopt;
}

// Strips the wrappers from the outside in, temporary name, release prefix, part-file form, and
// then looks the bare name up. It serves as the filter for the sweep of leftover temporary files,
// so a new kind of output file has to be recognised here as well.
bool is_output_file_target(std::string_view target) {
  // The writer's temporary file of a part file, itself named like a temporary file.
  if (const auto inner = platform::files::temporary_file_target(target)) return is_output_file_target(*inner);
  // A release copy: the layout folders and the file name joined with "__".
  if (const auto at = target.rfind("__"); at != std::string_view::npos) target = target.substr(at + 2);
  // The cohort base's part files: ".{name}.part".
  if (target.size() > 6 && target.front() == '.' && target.ends_with(".part"))
    target = target.substr(1, target.size() - 6);
  return artifact_registry::lookup_artifact_spec(target).has_value() ||
         target == prematch_manifest_file({}).filename().native() ||
         target == analysis_manifest_file({}).filename().native() ||
         target == artifact_registry::kOutputFolderMarkerFileName || artifact_registry::is_release_entry_owner(target);
}

std::string hard_linked_refusal(const fs::path& file, std::uint64_t links) {
  return fmt::format(
      "{} is a hard link ({} names of one file): this program writes it in place and would change the other file "
      "too; remove it and run again",
      platform::files::path_text(file), links);
}

std::optional<std::string> hard_linked_file(const fs::path& file) {
  const auto links = platform::files::hard_link_count(file);
  // A count that cannot be determined is treated like a single name and gives no refusal.
  if (!links || *links <= 1) return std::nullopt;
  return hard_linked_refusal(file, *links);
}

std::vector<fs::path> stage_writer_folders(const fs::path& stage_dir_in) {
  const fs::path stage_dir = stage_dir_in.empty() ? fs::path(".") : stage_dir_in;
  std::vector<fs::path> out = {stage_dir};
  for (const auto layout :
       {artifact_registry::ArtifactLayout::core, artifact_registry::ArtifactLayout::supplemental,
        artifact_registry::ArtifactLayout::diagnostics, artifact_registry::ArtifactLayout::exports}) {
    // Kept as a local copy because add_subfolders appends to `out` while it reads the folder; a
    // reference to an element of `out` could dangle when the vector grows.
    const fs::path dir = stage_dir / artifact_registry::layout_directory(layout);
    out.push_back(dir);
    add_subfolders(dir, out);  // the profile folders
  }
  return out;
}

// Lists both areas whether or not they exist; their subfolders are added only where found.
std::vector<fs::path> release_writer_folders(const fs::path& release_dir) {
  std::vector<fs::path> out = {release_dir};
  for (const char* area : {"ready", "review"}) {
    out.push_back(release_dir / area);
    add_subfolders(release_dir / area, out);  // the stage folders
  }
  return out;
}

// The result for each folder is dropped, so the sweep goes on to the next one and reports nothing
// to the caller.
void remove_leftover_temporary_files(std::span<const fs::path> folders, bool include_own) {
  for (const auto& dir : folders) {
    (void)platform::files::remove_leftover_temporary_files(dir, include_own, is_output_file_target);
  }
}

std::optional<std::string> link_inside_output_folder(const fs::path& dir, std::span<const std::string> allowed) {
  std::error_code ec;
  // The output folder may itself be a link to a folder, since only links inside it are refused;
  // for anything that is not a folder there is nothing to search.
  if (!fs::is_directory(fs::symlink_status(dir, ec)) && !fs::is_directory(dir, ec)) return std::nullopt;
  const auto link = first_link(dir, allowed, "");
  if (!link) return std::nullopt;
  return fmt::format(
      "Output folder {} holds the symbolic link {}; this program does not write through links in its own folders: "
      "remove the link or choose another folder",
      platform::files::path_text(dir), platform::files::path_text(*link));
}

}  // namespace orchestrator_core
