#pragma once
// Which prematch steps run: each step asks whether it was requested, whether the run manifest of
// an earlier run lets it be skipped, and so whether it must run now. The answers depend only on
// the configuration, on the files in the output directory and on which steps this run has
// already rebuilt; they log nothing and never fail (a manifest that cannot be read or parsed
// only means that steps run again).
//
// A completed step of an earlier run is reused only when the digest of the configuration it
// reads (its sections and those of the steps it reads from) is the one recorded with it, its
// outputs exist (an Arrow table opening with its footer), and no step whose outputs it reads was
// rebuilt in this run.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingest_flow {

using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// The step names in plan order (not the order the loader runs them in).
inline constexpr std::array<std::string_view, 13> kPipelineStepNames{
    "population", "cohort_base", "lpr", "scd",    "prescriptions", "hospital_drugs", "primary_sector",
    "components", "vnds",        "dod", "cohort", "analysis",      "models"};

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
  std::vector<std::string> outputs;          // relative to the output directory, or absolute
  std::optional<std::string> config_sha256;  // the step's configuration digest when it completed
  StepCounters counters;                     // empty when the manifest keeps none for the step
  bool operator==(const ResumeManifestStep&) const = default;
};

struct ResumeManifest {
  std::vector<ResumeManifestStep> steps;
  bool operator==(const ResumeManifest&) const = default;
};

// Strict: one JSON object and nothing but white space after it; "steps" optional (empty when
// absent), each entry with the required "name" and "status" and optional "outputs" and
// "config_sha256" (null reads as absent) and "counters" (an object of section objects of unsigned
// counts); other keys skipped; a known key given twice or a value of the wrong type is an error.
std::expected<ResumeManifest, std::string> read_resume_manifest(std::string_view bytes);

// True without a [pipeline] section or with an empty steps list; otherwise when an entry is
// "all" or the step, ASCII letter case ignored, nothing trimmed.
bool step_requested(const PipelineConfig& config, std::string_view step);

// The SHA-256 digest of the configuration a step reads: the input-path roots and [study], the
// step's own sections and those of every step it reads from (so a change that reruns a step
// also reruns the steps after it).
std::string step_config_digest(const PipelineConfig& config, std::string_view step);

// The steps whose outputs `step` reads (cohort_base for most).
std::span<const std::string_view> step_upstream(std::string_view step);

// What the run manifest says about reusing a step's earlier result.
enum class StepResumeVerdict : std::uint8_t {
  no_record,          // resume off, forced, or no completed entry with outputs: nothing to reuse
  reusable,           // skip it
  config_changed,     // completed, but its configuration digest differs or was not recorded
  output_missing,     // an output is gone or no regular file
  output_unreadable,  // an Arrow output does not open (no footer, damaged)
  upstream_rebuilt,   // a step it reads from was rebuilt in this run
};

struct StepResumeCheck {
  StepResumeVerdict verdict = StepResumeVerdict::no_record;
  std::string detail;       // the output missing, the upstream step, or why an output does not open
  std::string detail_path;  // for output_unreadable: the output

  // Why a step with a completed earlier result runs again ("the configuration it reads
  // changed", "output core/x.arrow is missing", ...); empty for no_record and reusable.
  std::string rerun_reason() const;
};

// The verdict for `step` when `rebuilt` holds the steps this run has rebuilt so far. The
// manifest is read afresh on every call.
StepResumeCheck check_step_resume(const PipelineConfig& config, std::string_view step,
                                  std::span<const std::string> rebuilt);

// check_step_resume with nothing rebuilt yet says reusable.
bool step_skipped_via_resume(const PipelineConfig& config, std::string_view step);

// Requested and, only then, not skipped via resume.
bool step_should_run(const PipelineConfig& config, std::string_view step);

// Sets the step's recorded digest in the output folder's "run_manifest.json" to null (the file
// rewritten whole), so that the manifest stops vouching for outputs about to be replaced. A
// manifest that cannot be rewritten is removed (every step then runs again next time).
void forget_step_digest(const PipelineConfig& config, std::string_view step);

// The run-by-run form the loader uses: decides each step once, remembers the steps it rebuilt
// (requested and not reusable) and logs once per step why a step with a completed earlier
// result runs again; a step rerun for a changed configuration has its recorded digest forgotten
// before it runs.
class StepRunPlan {
 public:
  // `rebuilt`: steps an earlier part of this run rebuilt (the loader's, for the cohort step).
  // `config` must outlive the plan.
  explicit StepRunPlan(const PipelineConfig& config, std::vector<std::string> rebuilt = {})
      : config_(config), rebuilt_(std::move(rebuilt)) {}

  // Requested and not reusable. The first call for a step decides and logs; later calls repeat
  // that answer.
  bool should_run(std::string_view step);
  // The steps rebuilt so far, in the order they were decided.
  const std::vector<std::string>& rebuilt() const noexcept { return rebuilt_; }

 private:
  const PipelineConfig& config_;
  std::vector<std::pair<std::string, bool>> decided_;
  std::vector<std::string> rebuilt_;
};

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
