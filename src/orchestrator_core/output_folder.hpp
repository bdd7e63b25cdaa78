#pragma once
// The output folders are the program's own. A stage folder, or the release folder, that the
// program creates gets the marker file (artifact_registry::kOutputFolderMarkerFileName); only a
// marked folder, or one from an earlier version that holds a stage manifest, is one whose files
// the program replaces, empties or appends to. A folder that holds other files is refused before
// anything is written, so a user's files are never overwritten, emptied or appended to. The
// cleanup of temporary files left by dead runs touches only its writers' names in the folders
// they write.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orchestrator_core {

// The folder carries the marker or a stage manifest ("prematch_manifest.json",
// "analysis_manifest.json").
bool is_marked_output_folder(const std::filesystem::path& dir);

// Reads only. Nothing when `dir` does not exist, holds nothing but the run's housekeeping files
// and the `allowed` files (paths relative to `dir`, '/'-separated: the hand-off tables a stage
// reads from its own folder), or is marked; else "Output folder {dir} holds files this program
// did not write ({first entry}); choose a new or empty folder, or one an earlier run of this
// program wrote". A path that is no folder gives "Output folder {dir} is not a folder".
std::optional<std::string> foreign_output_folder(const std::filesystem::path& dir,
                                                 std::span<const std::string> allowed = {});

// Reads only. The first symbolic link at any depth inside the folder `dir` that leads to a folder
// or to nothing (name order, links not followed; the `allowed` paths, relative and '/'-separated,
// excepted; a link to a file is replaced by the writers, never written through), as "Output folder {dir}
// holds the symbolic link {link}; this program does not write through links in its own folders:
// remove the link or choose another folder"; nothing when there is none or `dir` does not exist.
// A layout folder linked elsewhere would have the stage's files written into a foreign folder.
std::optional<std::string> link_inside_output_folder(const std::filesystem::path& dir,
                                                     std::span<const std::string> allowed = {});

// Reads only. The first folder above `dir` (its parents as written, made absolute, then as its
// links resolve) that is a marked output folder (is_marked_output_folder) and none of `own` (the
// stage and release folders of the run's own tree), as "invalid config for {key}: output folder
// {dir} lies inside {folder}, an output folder of another output tree; trees inside each other
// would write into and release each other's files, choose a folder outside it"; nothing when
// there is none.
std::optional<std::string> output_folder_inside_other_tree(const std::filesystem::path& dir, std::string_view key,
                                                           std::span<const std::filesystem::path> own);

// Makes `dir` the program's: creates it with its parents when missing and writes the marker into
// a new, empty (as above) or earlier version's folder; a marked folder stays as it is. The
// refusal of foreign_output_folder, or "failed to create {path}: {os error}".
std::optional<std::string> claim_output_folder(const std::filesystem::path& dir,
                                               std::span<const std::string> allowed = {});

// Reads only. `file`, one the program writes in place rather than by temporary file and rename
// (the run's lock, a stage's "orchestrator.log"), when it is another file's name too (a hard link):
// "{file} is a hard link ({n} names of one file): this program writes it in place and would change
// the other file too; remove it and run again"; nothing when it has one name or is not there.
std::optional<std::string> hard_linked_file(const std::filesystem::path& file);
std::string hard_linked_refusal(const std::filesystem::path& file, std::uint64_t links);

// A writer's temporary file target that names a file of the stage outputs: a registered artifact,
// a stage manifest, the output-folder marker, a release entry's owner record, the cohort base's
// part files (".{name}.part"), or a release copy (its last "__"-separated part one of those).
bool is_output_file_target(std::string_view target);

// The folders the stage's writers write in: the stage folder, its layout folders and their
// profile folders (not another stage's folder lying there); for a release folder, the folder
// itself, its "ready" and "review" and their stage folders.
std::vector<std::filesystem::path> stage_writer_folders(const std::filesystem::path& stage_dir);
std::vector<std::filesystem::path> release_writer_folders(const std::filesystem::path& release_dir);

// Removes the writers' temporary files in `folders` whose process no longer runs (with
// `include_own`, this process's as well); nothing else.
void remove_leftover_temporary_files(std::span<const std::filesystem::path> folders, bool include_own);

}  // namespace orchestrator_core
