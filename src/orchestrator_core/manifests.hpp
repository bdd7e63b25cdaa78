#pragma once
// The stage manifests "prematch_manifest.json" and "analysis_manifest.json": what a stage was
// asked to do and how its last run went. Written whole (to a temporary file renamed over the
// old one) at the start and end of each attempt, annotated with the retry counts after the last
// attempt, and read back by the resume tests and the run report.
#include "orchestrator_core/records.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orchestrator_core {

inline constexpr std::uint32_t kManifestSchemaVersion = 1;
inline constexpr std::string_view kOrchestratorVersion = "0.1.0";

// The keys both manifests share, written after each manifest's own keys.
struct StageManifestEnvelope {
  std::uint32_t manifest_schema_version = kManifestSchemaVersion;
  std::string orchestrator_version = std::string(kOrchestratorVersion);
  StageStatus status = StageStatus::running;
  std::optional<StageFailure> error;
  StageExecutionMetadata execution;
  std::optional<HostMetadata> host;
};

// One hand-off table as the analysis stage found it: its path relative to the input directory,
// size and last-write time in nanoseconds since 1970 (absent for a time before it). A table
// rewritten since differs in one of them.
struct HandoffTableStamp {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_nanos;
  bool operator==(const HandoffTableStamp&) const = default;
};

// The stamps of the tables `names` (relative to `dir`) that exist, in the order given.
std::vector<HandoffTableStamp> stamp_handoff_tables(const std::filesystem::path& dir,
                                                    std::span<const std::string> names);

// One setting as a completed stage read it: its key path ("cohort.age_at_dx_max") and the digest
// of its value in the configuration reader's canonical text.
struct SettingStamp {
  std::string key;
  std::string sha256;
  bool operator==(const SettingStamp&) const = default;
};

struct PrematchStageManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::optional<std::string> config_sha256;
  std::string config_path;
  std::string output_dir;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::string run_manifest_path;
  std::vector<std::string> forced_steps;
  std::vector<std::string> required_analysis_inputs;
  // The hand-off tables as the completed run left them ("handoff_tables"); absent while running,
  // after a failure and in a file of an older version.
  std::optional<std::vector<HandoffTableStamp>> handoff_tables;
  // The settings the completed run's steps read ("settings_sha256", an object of key and digest),
  // which the analysis compares with its own configuration; absent while running, after a failure
  // and in a file of an older version.
  std::optional<std::vector<SettingStamp>> settings_sha256;
  StageManifestEnvelope envelope;
};

// The first hand-off table the manifest recorded that is gone or whose size or last-write time
// differs now (its recorded path), or nothing; nothing too when no tables were recorded. The
// `skipped` paths are not looked at (files an analysis writing into the same folder rewrites).
std::optional<std::string> changed_handoff_table(const PrematchStageManifest& manifest,
                                                 const std::filesystem::path& dir,
                                                 std::span<const std::string> skipped = {});

struct AnalysisStageManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::optional<std::string> config_sha256;
  std::string config_path;
  std::string input_dir;
  std::string output_dir;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::string command_bin;
  std::vector<std::string> command_args;
  std::optional<std::string> prematch_manifest_path;
  // The hand-off tables the run read ("analysis_inputs"); absent in a file of an older version.
  std::optional<std::vector<HandoffTableStamp>> analysis_inputs;
  // The release settings the completed run's screening read ("settings_sha256", an object of key
  // and digest), which the prematch stage compares with its own before it keeps the run's release
  // copies; absent while running, after a failure and in a file of an older version.
  std::optional<std::vector<SettingStamp>> settings_sha256;
  StageManifestEnvelope envelope;
};

// What a stage tells the prematch manifest writer (and the resume test).
struct PrematchManifestContext {
  std::filesystem::path output_dir;
  std::filesystem::path config_path;
  std::string config_sha256;
  std::filesystem::path run_manifest_path;
  std::vector<std::string> forced_steps;
  std::vector<std::string> required_analysis_inputs;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  // The other files of the folder the analysis reads (the QC summary it copies, the cohort
  // diagnostics): a completed manifest stamps them with the hand-off tables.
  std::vector<std::string> also_read_by_analysis;
  // The settings the stage's steps read, recorded by a completed manifest.
  std::vector<SettingStamp> settings;
};

struct AnalysisManifestContext {
  std::filesystem::path output_dir;
  std::filesystem::path config_path;
  std::string config_sha256;
  std::filesystem::path input_dir;
  std::string command_bin;
  std::vector<std::string> command_args;
  std::optional<std::string> source_mode;
  std::optional<std::string> profile_id;
  std::optional<std::filesystem::path> prematch_manifest_path;
  std::vector<HandoffTableStamp> analysis_inputs;
  // The release settings the stage's screening reads, recorded by a completed manifest.
  std::vector<SettingStamp> settings;
};

std::filesystem::path prematch_manifest_file(const std::filesystem::path& dir);
std::filesystem::path analysis_manifest_file(const std::filesystem::path& dir);

// Write the manifest for `status` (the failure only for failed) and return the file's path.
// Errors: "Expected prematch run manifest not found: {path}" (completed prematch without its
// run manifest), "Failed to create {prematch|analysis} output directory {dir}: {os_error}",
// "Failed to write manifest {path}: {os_error}".
std::expected<std::filesystem::path, std::string> write_prematch_manifest(const PrematchManifestContext& context,
                                                                          StageStatus status,
                                                                          const std::optional<StageFailure>& failure,
                                                                          const StageExecutionMetadata& execution);
std::expected<std::filesystem::path, std::string> write_analysis_manifest(const AnalysisManifestContext& context,
                                                                          StageStatus status,
                                                                          const std::optional<StageFailure>& failure,
                                                                          const StageExecutionMetadata& execution);

// The record that write_prematch_manifest / write_analysis_manifest write for `status`, as of
// now (no file written, nothing checked).
PrematchStageManifest prematch_manifest_record(const PrematchManifestContext& context, StageStatus status,
                                               const std::optional<StageFailure>& failure,
                                               const StageExecutionMetadata& execution);
AnalysisStageManifest analysis_manifest_record(const AnalysisManifestContext& context, StageStatus status,
                                               const std::optional<StageFailure>& failure,
                                               const StageExecutionMetadata& execution);

// The file form: pretty JSON with every key, no newline after the last brace.
std::string serialize_manifest(const PrematchStageManifest& manifest);
std::string serialize_manifest(const AnalysisStageManifest& manifest);
std::optional<std::string> write_stage_manifest_json(const std::filesystem::path& path,
                                                     const PrematchStageManifest& manifest);
std::optional<std::string> write_stage_manifest_json(const std::filesystem::path& path,
                                                     const AnalysisStageManifest& manifest);

// Absent (nullopt) when the file cannot be queried; else the manifest or
// "Failed to read manifest {path}: {os_error}" / "Failed to parse manifest {path}: {error}".
std::expected<std::optional<PrematchStageManifest>, std::string> read_prematch_manifest(
    const std::filesystem::path& path);
std::expected<std::optional<AnalysisStageManifest>, std::string> read_analysis_manifest(
    const std::filesystem::path& path);

// Parsing a manifest text (the reader's own error, without the file prefix).
std::expected<PrematchStageManifest, std::string> parse_prematch_manifest(std::string_view text);
std::expected<AnalysisStageManifest, std::string> parse_analysis_manifest(std::string_view text);

// After the retry loop: store attempts, the whole duration (saturated), the retry settings and
// total allowed attempts in the stage directory's manifest; set completed_unix_seconds when it is
// empty and the status is not running. A missing manifest is no error.
std::optional<std::string> annotate_prematch_manifest(const std::filesystem::path& dir, std::uint64_t attempts,
                                                      DurationMs duration_ms, std::uint64_t max_retries,
                                                      std::uint64_t retry_backoff_ms);
std::optional<std::string> annotate_analysis_manifest(const std::filesystem::path& dir, std::uint64_t attempts,
                                                      DurationMs duration_ms, std::uint64_t max_retries,
                                                      std::uint64_t retry_backoff_ms);

// The failure of a stage whose output folder is in drive form ("E:/..."): such a folder cannot
// exist on this host and would otherwise be created as a relative folder named "E:". None for
// any other path.
std::optional<std::string> drive_form_output_dir_error(const std::filesystem::path& dir, std::string_view stage);

}  // namespace orchestrator_core
