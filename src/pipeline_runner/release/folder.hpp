#pragma once
// The release folder (report.dst_export.output_dir): where it may lie below the directory the
// screening starts from, and its reset before each screening. The reset never deletes anything
// but the folder's own "ready" and "review" directories, and never follows a symbolic link.
#include "pipeline_runner/release/export_files.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace pipeline_runner {

inline constexpr std::string_view kReleaseFolderKey = "dst_export.output_dir";

// base joined with the configured text trimmed of white space, or the message of the first rule
// it breaks: "must be a non-empty relative path inside output_dir", "must not be absolute and
// must not contain '..'", "must not resolve to output_dir itself", and a folder that is a stage
// directory ("prematch", "analysis", "prematch_outputs", "analysis_outputs"), a layout directory
// ("core", "diagnostics", "exports", "supplemental") or a stage's layout directory, which the
// reset would empty: "must not be a stage or layout directory of the outputs: {folder}".
std::expected<std::filesystem::path, std::string> resolve_release_folder(const std::filesystem::path& base,
                                                                         std::string_view configured);

// Makes the folder base/relative ready for a screening: walks down from base component by
// component, refusing (InvalidConfig) a component that is a symbolic link and creating missing
// ones. A folder without the output-folder marker is marked when it holds nothing else, and
// refused (InvalidConfig, nothing removed) when it holds anything else; in a marked folder the
// stage's copies in "ready" and "review" are removed, links not followed: the entry folder
// `stage_entry` (release_stage_entry of the stage folder), or without one the files lying flat in
// the areas, so that the other stages' entry folders stay. Any other entry of the release folder
// stays, with a warning naming it. A component that is no directory gives Io.
std::expected<void, ExportCheckError> reset_release_folder(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative,
                                                           const std::filesystem::path& stage_entry = {});

// Removes the stage's copies (as the reset does) from an existing marked release folder
// base/relative, links not followed, creating nothing; true when something was removed.
std::expected<bool, ExportCheckError> remove_stage_release_copies(const std::filesystem::path& base,
                                                                  const std::filesystem::path& relative,
                                                                  const std::filesystem::path& stage_entry);

// Removes the entries of the marked release folder's "ready" and "review" that no configured
// stage wrote (logged): `stage_entries` are the entries of the stages whose copies go to this
// folder (release_stage_entry; empty for a stage whose copies lie flat). An entry folder of one of
// them stays, and so does a file lying flat when one of them lies flat; anything else goes (a file
// put there by hand, the folder of a stage no longer configured). True when something was there.
// Nothing happens when the folder is missing, a link or not the program's.
std::expected<bool, ExportCheckError> remove_stageless_release_entries(
    const std::filesystem::path& base, const std::filesystem::path& relative,
    std::span<const std::filesystem::path> stage_entries);

}  // namespace pipeline_runner
