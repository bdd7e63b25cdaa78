#pragma once
// The artifact registry: where every output file of a stage lives. One constant table maps a
// file name to the step that writes it, the readers downstream, its layout directory and its
// layout version; writers never compose an output path themselves but ask the functions here.
// The names are the constants of artifact_names.hpp: callers take a name from there instead of
// writing it again. Pure and stateless.
#include "artifact_registry/artifact_names.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace artifact_registry {

enum class ArtifactLayout : std::uint8_t { core, supplemental, diagnostics, exports };

// "core", "supplemental", "diagnostics", "exports": the directory used in paths.
std::string_view layout_directory(ArtifactLayout layout) noexcept;
// "core", "supplemental", "diagnostic", "export": the role the run manifest writes.
std::string_view layout_role(ArtifactLayout layout) noexcept;

struct ArtifactSpec {
  std::string_view producer_step;
  std::span<const std::string_view> downstream_consumers;  // static storage
  std::uint16_t schema_version = 1;
  ArtifactLayout layout = ArtifactLayout::core;
};

// The entry of a file name (only the part after the last '/' counts); absent when unknown.
std::optional<ArtifactSpec> lookup_artifact_spec(std::string_view name);

// The lock file of an output tree, in the folder the run locks (the stages' common parent, or the
// stage folder itself).
inline constexpr std::string_view kRunLockFileName = ".varnak.lock";

// The marker of a folder the program made for its outputs (a stage folder or the release folder):
// only a folder that carries it (or, from an earlier version, a stage manifest) is one whose
// files the program may replace, empty or append to.
inline constexpr std::string_view kOutputFolderMarkerFileName = ".varnak_output";

// The record, in a release folder, of the stage folder whose copies one of its entries holds:
// ".varnak_release_entry.{entry}" for the entry "prematch" or "analysis", ".varnak_release_entry"
// for copies lying flat in "ready" and "review". An entry belongs to one output tree.
std::string release_entry_owner_file_name(std::string_view entry);
bool is_release_entry_owner(std::string_view file_name) noexcept;

// True for the files of a run's own housekeeping that are no output: the lock file, the output
// folder marker, a release entry's owner record and the writers' temporary files
// ("{target}.tmp.{pid}.{n}"). Neither the file inventory nor the release screening lists them.
// `file_name` is the last path component.
bool is_run_housekeeping_file(std::string_view file_name) noexcept;

// The place of a file relative to a stage output directory, '/'-separated. A name that already
// holds a separator is taken as placed (with '\' turned into '/'); "run_manifest.json" and
// unknown names stay at the root.
std::string layout_relative_path(std::string_view name);

// The length in bytes of the longest layout_relative_path of a registered file ("core/x.arrow"),
// for the room a stage folder's path must leave for what is written below it.
std::size_t longest_layout_relative_path() noexcept;

// dir joined with layout_relative_path(name): the path every writer uses.
std::filesystem::path artifact_output_path(const std::filesystem::path& dir, std::string_view name);

// "lmdb_atc_level{level}.arrow".
std::string lmdb_atc_level_file_name(std::uint8_t level);

// "{stem}.{ext}".
std::string format_file_name(std::string_view stem, std::string_view ext);

// The relative path of a profile-specific file: "{directory}/{file}" for the scope "default",
// else "{directory}/{scope}/{file}". The scope keeps ASCII letters, digits, '-' and '_' and turns
// every other character into '_'; the file part is its last path component, trimmed.
std::string scoped_artifact_path(ArtifactLayout layout, std::string_view scope, std::string_view file);

std::filesystem::path scoped_artifact_output_path(const std::filesystem::path& dir, ArtifactLayout layout,
                                                  std::string_view scope, std::string_view file);

}  // namespace artifact_registry
