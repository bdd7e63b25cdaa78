#pragma once
// Which prematch steps run: each step asks whether it was requested, whether the run manifest of
// an earlier run lets it be skipped, and so whether it must run now. The answers depend only on
// the configuration and on the files in the output directory; they log nothing and never fail
// (a manifest that cannot be read or parsed only means that steps run again).
//
// Also the step plan logged before the loader starts, and the check of the four hand-off tables
// that a run reusing existing files makes instead of running the steps.
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingest_flow {

using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// The step names in plan order (not the order the loader runs them in).
inline constexpr std::array<std::string_view, 13> kPipelineStepNames{
    "population", "cohort_base", "lpr",    "scd",    "prescriptions", "hospital_drugs", "primary_sector",
    "components", "vnds",        "dod",    "cohort", "analysis",      "models"};

// The counts a run manifest keeps of one completed step: one group per report section the step
// filled, each with its counts by name, in the writer's order.
struct CounterGroup {
  std::string section;
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  bool operator==(const CounterGroup&) const = default;
};
using StepCounters = std::vector<CounterGroup>;

// The read-back form of "run_manifest.json": only what step resume needs.
struct ResumeManifestStep {
  std::string name;
  std::string status;
  std::vector<std::string> outputs;  // relative to the output directory, or absolute
  StepCounters counters;             // empty when the manifest keeps none for the step
  bool operator==(const ResumeManifestStep&) const = default;
};

struct ResumeManifest {
  std::vector<ResumeManifestStep> steps;
  bool operator==(const ResumeManifest&) const = default;
};

// Strict: one JSON object and nothing but white space after it; "steps" optional (empty when
// absent), each entry with the required "name" and "status" and optional "outputs" and
// "counters" (an object of section objects of unsigned counts); other keys skipped; a known key
// given twice or a value of the wrong type is an error.
std::expected<ResumeManifest, std::string> read_resume_manifest(std::string_view bytes);

// True without a [pipeline] section or with an empty steps list; otherwise when an entry is
// "all" or the step, ASCII letter case ignored, nothing trimmed.
bool step_requested(const PipelineConfig& config, std::string_view step);

// True only when resume is on, the step is not forced, and the first manifest entry of that
// name says "completed" (any letter case) and lists outputs that all exist as regular files.
// The manifest is read afresh on every call.
bool step_skipped_via_resume(const PipelineConfig& config, std::string_view step);

// Requested and, only then, not skipped via resume.
bool step_should_run(const PipelineConfig& config, std::string_view step);

// The earlier run's manifest entries of the requested steps that step_skipped_via_resume lets
// be skipped, in plan order, read from one reading of the manifest. A step that runs anyway
// (a later step needs its results in memory) is listed too: its own results then stand.
std::vector<ResumeManifestStep> resumable_steps(const PipelineConfig& config);

// The INFO event "Pipeline step plan" (fields requested, enabled, skipped_via_resume), then the
// warnings about sources configured for steps that were not requested.
void log_step_plan(const PipelineConfig& config);

// The hand-off table `name` under `dir`: "core/{name}" when that is a regular file, else
// "{name}" at the top of the folder; none when neither is.
std::optional<std::filesystem::path> find_handoff_table(const std::filesystem::path& dir, std::string_view name);

// The four hand-off tables under `output_dir`; when any is missing, InvalidPath
// "prematch_handoff_artifacts" naming every missing table at its "core" place.
std::expected<void, RegisterLoadError> check_handoff_artifacts(const std::filesystem::path& output_dir);

}  // namespace ingest_flow
