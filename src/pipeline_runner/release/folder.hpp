#pragma once
// The release folder (report.dst_export.output_dir): where it may lie below the directory the
// screening starts from, and its reset before each screening. The reset never deletes anything
// but the folder's own "ready" and "review" directories, and never follows a symbolic link.
#include "pipeline_runner/release/export_files.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// stage's copies in "ready" and "review" are removed, links not followed: the regular files of
// the entry folder `stage_entry` (release_stage_entry of the stage folder) and the folder when
// nothing else is left in it, or without an entry the files lying flat in the areas, so that the
// other stages' entry folders stay. The screening writes nothing but regular files there: a
// folder or link inside the entry stays, with a warning naming it, and an entry that is a stage or
// output folder, or an owner record that is no regular file, is refused (InvalidConfig, nothing
// removed; release_entry_problem). Any other entry of the release folder stays, with a warning
// naming it. A component that is no directory gives Io.
std::expected<void, ExportCheckError> reset_release_folder(const std::filesystem::path& base,
                                                           const std::filesystem::path& relative,
                                                           const std::filesystem::path& stage_entry = {});

// Reads only, for the check before any stage runs: the first component of base/relative below
// base that is a symbolic link, as the reset refuses it ("must not pass through a symbolic link:
// {path}"); nothing when there is none (or the folder is not there yet).
std::optional<std::string> release_folder_link(const std::filesystem::path& base,
                                               const std::filesystem::path& relative);

// Reads only, for the check before any stage runs: what keeps the screening from filling the
// stage's entry `stage_entry` of the marked release folder base/relative, as the reset refuses it:
// the entry's owner record is there but no regular file ("the release entry's owner record {path}
// is a folder, not the file the screening writes; ..."), or the entry folder in "ready" or
// "review" is a stage or output folder ("the release entry {path} is a stage or output folder,
// ..."). Nothing when the folder is missing or not marked.
std::optional<std::string> release_entry_problem(const std::filesystem::path& base,
                                                 const std::filesystem::path& relative,
                                                 const std::filesystem::path& stage_entry);

// Removes the stage's copies (as the reset does, an entry that is a stage or output folder left
// with a warning) from an existing marked release folder base/relative, links not followed,
// creating nothing; true when something was removed.
std::expected<bool, ExportCheckError> remove_stage_release_copies(const std::filesystem::path& base,
                                                                  const std::filesystem::path& relative,
                                                                  const std::filesystem::path& stage_entry);

// Removes the entries of the marked release folder's "ready" and "review" that no configured
// stage wrote (logged): `stage_entries` are the entries of the stages whose copies go to this
// folder (release_stage_entry; empty for a stage whose copies lie flat). An entry folder of one of
// them stays, and so does a file lying flat when one of them lies flat. A file lying flat goes (a
// copy of a stage no longer configured, or one put there by hand: the areas hold only screened
// copies); a folder goes only when it is an entry a screening wrote (an owner record names it, or
// it has a stage's entry name) holding nothing but regular files. Any other folder stays, with a
// warning saying why (a stage or output folder, a folder or link inside it, no owner record).
// True when something was removed. Nothing happens when the folder is missing, a link or not the
// program's.
std::expected<bool, ExportCheckError> remove_stageless_release_entries(
    const std::filesystem::path& base, const std::filesystem::path& relative,
    std::span<const std::filesystem::path> stage_entries);

// The release entry of a stage (stage_entry: "prematch", "analysis", or empty for copies lying
// flat) belongs to one stage folder: the screening records it (its absolute path, links resolved)
// in the marked release folder base/relative (artifact_registry::release_entry_owner_file_name),
// by temporary file and rename, links not followed. Io when the folder is missing or not marked.
std::expected<void, ExportCheckError> write_release_entry_owner(const std::filesystem::path& base,
                                                                const std::filesystem::path& relative,
                                                                const std::filesystem::path& stage_entry,
                                                                std::string_view owner);

// How an owner record names a stage folder: made absolute, links resolved as far as it exists.
std::string release_owner_text(const std::filesystem::path& stage_dir);

// The recorded stage folder of the entry; none when the folder or the record is missing.
std::optional<std::string> read_release_entry_owner(const std::filesystem::path& base,
                                                    const std::filesystem::path& relative,
                                                    const std::filesystem::path& stage_entry);

// One entry of a stage's copies: its path below the release folder ("ready/analysis/x.csv") and
// its modification time in nanoseconds.
struct ReleaseCopy {
  std::filesystem::path path;
  std::int64_t modified_ns = 0;
};

// What the entry holds in "ready" and "review" (one level, links not followed; in a flat area the
// folders, other stages' entries, are left out); nothing when the folder is missing or not the
// program's.
std::expected<std::vector<ReleaseCopy>, ExportCheckError> release_entry_copies(
    const std::filesystem::path& base, const std::filesystem::path& relative, const std::filesystem::path& stage_entry);

}  // namespace pipeline_runner
