#pragma once
// Small routines shared by the ingest steps: Date32 day counts into dates, the person
// identifier set that readers filter by, the placement of the few output files the register
// readers write themselves, and parent-folder creation.
#include "cohort_builder_common/text_set.hpp"
#include "platform/files/files.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace cohort_builder_common {

// 1970-01-01 plus `days` (negative counts go back in time).
constexpr std::chrono::year_month_day date_from_unix_days(std::int32_t days) noexcept {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{days}}};
}

// Hashing that accepts both std::string and std::string_view keys, so a reader can test an
// identifier it only holds as a view without building a string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Person identifier -> birth date, identifiers compared exactly.
using BirthDateMap = std::unordered_map<std::string, std::chrono::year_month_day, TextHash, std::equal_to<>>;

// Where a known output file lives below an output folder.
enum class ArtifactLayout : std::uint8_t { core, optional, diagnostics, exports };

// "core", "optional", "diagnostics", "exports".
std::string_view artifact_layout_name(ArtifactLayout layout) noexcept;

struct KnownArtifact {
  std::string_view file_name;
  std::string_view producer;
  std::span<const std::string_view> consumers;
  ArtifactLayout layout = ArtifactLayout::core;
};

// The row with exactly this file name (case-sensitive), or absent.
std::optional<KnownArtifact> find_known_artifact(std::string_view file_name);

// A name holding '/' or '\' is returned with every '\' turned into '/'; a known file name is
// prefixed with its layout folder ("diagnostics/population_qc.csv"); anything else is unchanged.
std::string known_artifact_relative_path(std::string_view name);

// output_dir joined with known_artifact_relative_path(name).
std::filesystem::path known_artifact_output_path(const std::filesystem::path& output_dir, std::string_view name);

// Creates the folder a file will be written into, with its missing ancestors; a bare file name
// needs nothing.
using platform::files::create_parent_dirs;

}  // namespace cohort_builder_common
