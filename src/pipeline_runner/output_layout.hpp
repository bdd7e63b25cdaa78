#pragma once
// Where a stage writes and how the in-process analysis engine is called: the run manifest
// ("run_manifest.json" with the step table and the inventory of the output tree) and the
// engine's argument list with the analysis input and output directories.
#include "analysis_core/settings.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "pipeline_runner/report_request.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// ---------------------------------------------------------------- run manifest

inline constexpr std::uint16_t kOutputLayoutVersion = 4;

struct OutputDirectoryEntry {
  std::string role;
  std::string path;
  bool operator==(const OutputDirectoryEntry&) const = default;
};

// What a completed step records beside its outputs, for step resume: the digests of the
// configuration it read (ingest_flow::step_config_digest) and of its input files' names, sizes
// and modification times (ingest_flow::step_inputs_digest).
struct CompletedStepRecord {
  std::string config_sha256;
  std::string inputs_sha256;
  bool operator==(const CompletedStepRecord&) const = default;
};

struct RunManifestStep {
  std::string name;
  bool requested = false;
  std::string status;  // "completed", "requested_no_outputs", "not_requested"
  std::vector<std::string> outputs;
  std::optional<CompletedStepRecord> completed;  // present for a completed step; its keys follow outputs
  // A completed step's counts, by report section ("counters" after "outputs"), so that a later
  // run resuming the step reports them; absent for the other statuses.
  std::optional<ingest_flow::StepCounters> counters;
  bool operator==(const RunManifestStep&) const = default;
};

struct ScannedOutputFile {
  std::string path;  // relative, '/'-separated
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  // The same time in nanoseconds: a resume tells a same-size rewrite by it.
  std::optional<std::uint64_t> modified_unix_nanos;
  bool operator==(const ScannedOutputFile&) const = default;
};

struct RunManifestArtifact {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
  std::optional<std::uint64_t> modified_unix_nanos;
  std::optional<std::string> producer_step;
  std::optional<std::uint16_t> schema_version;
  std::optional<std::string> artifact_role;
  std::vector<std::string> downstream_consumers;
  bool operator==(const RunManifestArtifact&) const = default;
};

struct RunManifest {
  std::uint64_t generated_unix_seconds = 0;
  std::string study_name;
  std::string source_mode;
  std::string profile_id;
  std::string output_dir;
  std::uint16_t output_layout_version = kOutputLayoutVersion;
  std::vector<OutputDirectoryEntry> output_directories;
  std::vector<RunManifestStep> steps;
  std::vector<RunManifestArtifact> files;
};

// The 13 pipeline steps in manifest order.
std::span<const std::string_view> run_manifest_step_names() noexcept;

using ingest_flow::step_requested;

// Every regular file under `root` (links followed, each directory visited once), sorted by path;
// a marked output folder below `root` (another stage's folder, the release folder) is not entered.
std::expected<std::vector<ScannedOutputFile>, RegisterLoadError> scan_output_files(const std::filesystem::path& root);
RunManifestArtifact artifact_from_scanned_file(const ScannedOutputFile& file);
std::vector<OutputDirectoryEntry> run_manifest_output_directories();
// The request's declared files of one step, in the request's order.
void run_manifest_step_outputs(std::string_view step, const PipelineReportRequest& request,
                               std::vector<std::string>& out);
std::vector<RunManifestStep> output_request_status(
    const PipelineConfig& config, const PipelineReportRequest& request,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& producer_map);

std::string serialize_run_manifest(const RunManifest& manifest);
// Creates the parent directory and writes the file (replacing any earlier one whole).
std::optional<std::string> save_run_manifest_json(const std::filesystem::path& path, const RunManifest& manifest);
// Scans, describes and writes "run_manifest.json" at the root of `output_dir`.
std::expected<void, RegisterLoadError> write_run_manifest(const PipelineConfig& config,
                                                          const std::filesystem::path& output_dir,
                                                          const PipelineReportRequest& request);

// ---------------------------------------------------------------- engine argument list

struct AnalysisInvocation {
  std::filesystem::path input_dir;
  std::filesystem::path output_dir;
  std::vector<std::string> args;  // without the two directory options and the program name
};

// report.output_dir as written: where the prematch stage writes.
std::filesystem::path prematch_output_dir(const PipelineConfig& config);

// The directories (overrides first, then [analysis] input_dir/output_dir resolved against
// base_path, then report.output_dir and its default analysis directory) and the arguments: the
// [analysis] options in fixed order, the forwarded arguments, and "--log-file
// {output}/analysis.log" unless a log file is already named.
AnalysisInvocation build_analysis_args(const PipelineConfig& config,
                                       const std::optional<std::filesystem::path>& input_dir,
                                       const std::optional<std::filesystem::path>& output_dir,
                                       std::vector<std::string> forwarded);
AnalysisInvocation plan_in_process_analysis(const PipelineConfig& config,
                                            const std::optional<std::filesystem::path>& input_dir,
                                            const std::optional<std::filesystem::path>& output_dir,
                                            std::span<const std::string> forwarded);

// The engine's log file among the invocation's arguments ("--log-file {path}" or
// "--log-file={path}", the last one given); none when there is none.
std::optional<std::filesystem::path> engine_log_file(const AnalysisInvocation& invocation);

// The stage folders of the output tree a run writes and reads: the prematch folder
// (report.output_dir), the folder the analysis reads and the analysis folder, as the resolved
// configuration and the command line's overrides give them (plan_in_process_analysis), each once.
std::vector<std::filesystem::path> configured_stage_folders(const PipelineConfig& resolved,
                                                            const std::optional<std::filesystem::path>& input_dir,
                                                            const std::optional<std::filesystem::path>& output_dir);

// The engine's settings from the configuration alone, as a stage in `dir` that forwards nothing
// resolves them: for the parts of a stage that ran no engine. InvalidConfig "analysis" with the
// engine's report when the [analysis] options do not parse.
std::expected<analysis_core::AnalysisSettings, RegisterLoadError> configured_analysis_settings(
    const PipelineConfig& config, const std::filesystem::path& dir);

}  // namespace pipeline_runner
