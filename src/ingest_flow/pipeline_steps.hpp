#pragma once
// Which prematch steps run: each step asks whether it was requested, whether the run manifest of
// an earlier run lets it be skipped, and so whether it must run now. The answers depend only on
// the configuration, on the files in the output directory and on which steps this run has
// already rebuilt; they log nothing and never fail (a manifest that cannot be read or parsed
// only means that steps run again).
//
// A completed step of an earlier run is reused only when the digest of the configuration it
// reads (its sections and those of the steps it reads from) is the one recorded with it, so is
// the digest of its input files' names, sizes and modification times, its outputs exist (an
// Arrow table opening with its footer) and every file of the run's inventory it produced still
// has its recorded size, and no step whose outputs it reads was rebuilt in this run.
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
  std::optional<std::string> inputs_sha256;  // the digest of its input files when it completed
  bool operator==(const ResumeManifestStep&) const = default;
};

// One file of the manifest's inventory of the output tree ("files").
struct ResumeManifestFile {
  std::string path;  // relative to the output directory, '/'-separated
  std::uint64_t size_bytes = 0;
  std::optional<std::uint64_t> modified_unix_nanos;  // absent in a manifest of an older version
  std::optional<std::string> producer_step;
  bool operator==(const ResumeManifestFile&) const = default;
};

struct ResumeManifest {
  std::vector<ResumeManifestStep> steps;
  std::vector<ResumeManifestFile> files;  // empty when the key is absent
  bool operator==(const ResumeManifest&) const = default;
};

// Strict: one JSON object and nothing but white space after it; "steps" optional (empty when
// absent), each entry with the required "name" and "status" and optional "outputs" and
// "config_sha256" (null reads as absent) and "counters" (an object of section objects of unsigned
// counts) and "inputs_sha256" (null reads as absent); "files" optional, each entry with the
// required "path" and "size_bytes" and an optional "producer_step" (null reads as absent); other
// keys skipped; a known key given twice or a value of the wrong type is an error.
std::expected<ResumeManifest, std::string> read_resume_manifest(std::string_view bytes);

// True without a [pipeline] section or with an empty steps list; otherwise when an entry is
// "all" or the step, ASCII letter case ignored, nothing trimmed.
bool step_requested(const PipelineConfig& config, std::string_view step);

// The configuration a step reads, as key paths of study_config::config_values_digest: the
// input-path roots and [study], the step's own sections and keys and those of every step it
// reads from (so a change that reruns a step also reruns the steps after it). All come from one
// declaration per step.
std::vector<std::string_view> step_config_key_paths(std::string_view step);

// The configuration no step's output depends on (how the stages run; what only the report step
// reads). Every configuration key lies under these or under some step's key paths.
std::span<const std::string_view> config_key_paths_read_by_no_step();

// The SHA-256 digest of the configuration under step_config_key_paths.
std::string step_config_digest(const PipelineConfig& config, std::string_view step);

// The configuration keys (study_config::config_key_paths) that any of `steps` reads, each lying at
// or under one of the steps' key paths, in the reader's declaration order, each with the digest
// of its value (config_values_digest of that key alone): what a stage records of the settings it
// ran under, key by key, so that a later reader of its outputs can name the keys that changed.
std::vector<std::pair<std::string, std::string>> step_settings_digests(const PipelineConfig& config,
                                                                       std::span<const std::string> steps);

// The configured source keys ("section.key") whose files `step` reads; none for the steps that
// read only other steps' outputs.
std::span<const std::string_view> step_source_keys(std::string_view step);

// The SHA-256 digest of what a step reads from the delivery: the sorted list of (path, size,
// modification time in ns) of every file its source keys expand to where their readers look
// (study_config::register_files, as the input validation sees them: the files read and those
// passed over; before any file-name year filter). Only metadata is read, never the files'
// contents; a key that does not expand or a file that cannot be queried enters the list as such,
// and a file that is no regular file (a pipe for the reference counts) by its kind alone.
std::string step_inputs_digest(const PipelineConfig& config, std::string_view step);

// The list that digest is taken of: one line "{path}\t{size}\t{mtime ns}" per file, sorted.
std::vector<std::string> step_input_lines(const PipelineConfig& config, std::string_view step);

// The delivery files as each step of one stage attempt found them before it read them: noted
// once per step, before the step opens its first file (or, for a step reused from an earlier run,
// when that is decided). The run manifest records these as what the step read, and the stage
// checks them again before it calls itself completed: a delivery replaced or changed while the
// stage read it fails the stage rather than pass for one delivery. Only metadata is read (a stat
// per file), never the files' contents.
class StepInputsRead {
 public:
  // The step's input files as they stand now, unless the step was noted already.
  void note(const PipelineConfig& config, std::string_view step);
  // note() for each of `steps` that the configuration requests.
  void note_requested(const PipelineConfig& config, std::span<const std::string_view> steps);
  // The digest of the files noted for `step` (as step_inputs_digest takes it); none when the step
  // was not noted.
  std::optional<std::string> digest(std::string_view step) const;
  // The first noted step whose files differ now, as "the delivery changed while it was read: {path}
  // has another size or modification time since the {step} step read its files" ("is gone or no
  // longer matches", "is new"); nothing when every step's files are as noted.
  std::optional<std::string> changed_file(const PipelineConfig& config) const;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> steps_;  // step and its lines, in noted order
};

// The steps whose outputs `step` reads (cohort_base for most).
std::span<const std::string_view> step_upstream(std::string_view step);

// What the run manifest says about reusing a step's earlier result.
enum class StepResumeVerdict : std::uint8_t {
  no_record,          // resume off, forced, or no completed entry with outputs: nothing to reuse
  reusable,           // skip it
  config_changed,     // completed, but its configuration digest differs or was not recorded
  inputs_changed,     // completed, but its input files' digest differs or was not recorded
  output_missing,     // an output is gone or no regular file
  output_unreadable,  // an Arrow output does not open (no footer, damaged)
  output_resized,     // a file of the inventory it produced no longer has its recorded size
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

// Why the completed run recorded in `output_dir`'s "run_manifest.json" can no longer stand for
// this configuration, or nothing when it can: a completed step whose input files changed (or
// were not recorded), an output a completed step lists that is not there (a table the run meant
// to write, found or not by the inventory), or a file of the inventory with a producer step that
// is gone or has another size (the manifest itself aside). A manifest that does not read gives a
// reason too. Reads metadata only.
std::optional<std::string> recorded_run_outdated(const PipelineConfig& config, const std::filesystem::path& output_dir);

// What a stage checks before it calls itself completed: that every file its "run_manifest.json"
// in `output_dir` lists is there as written (each completed step's outputs present, every file of
// the inventory with a producer step at its recorded size and time). The reason it is not ("its
// output core/x.arrow of the analysis step is missing", "its run manifest ... is gone: ...", a
// folder moved or removed while the stage ran), or nothing. Reads metadata only.
std::optional<std::string> written_outputs_missing(const std::filesystem::path& output_dir);

// Sets the step's recorded digest in the output folder's "run_manifest.json" to null (the file
// rewritten whole), so that the manifest stops vouching for outputs about to be replaced. A
// manifest that cannot be rewritten is removed (every step then runs again next time).
void forget_step_digest(const PipelineConfig& config, std::string_view step);

// Sets every step's recorded input digest in the output folder's "run_manifest.json" to null (as
// above), so that a delivery found changed while the stage read it vouches for no step: each runs
// again next time, reading the delivery afresh.
void forget_step_inputs(const PipelineConfig& config);

// Removes, before `step` runs again (or, for a cost source, whenever the loader is called), the
// files the earlier run's "run_manifest.json" in the output folder lists for it (its outputs and
// the inventory files it produced), so that a file this run no longer writes is not read as
// current. Only in a folder the program marked as its own (the output-folder marker or a stage
// manifest), only relative paths inside the folder, only regular files reached without
// following a link. Returns the paths removed; a file that cannot be removed is logged and left.
std::vector<std::string> remove_earlier_step_outputs(const PipelineConfig& config, std::string_view step);

// The same for the one file `output` (relative, '/'-separated) that the earlier run listed for
// `step`, for an output that a step reused by this run no longer stands behind. True when it
// was removed.
bool remove_earlier_step_output(const PipelineConfig& config, std::string_view step, std::string_view output);

// Removes the file `output` (relative, '/'-separated) from the folder `dir` under the same rules
// (a folder the program marked, no link on the way), listed or not: for the registered file of a
// switched-off feature, which a run that did not finish may have left unlisted. True when removed.
bool remove_owned_output(const std::filesystem::path& dir, std::string_view output);

// The run-by-run form the loader uses: decides each step once, remembers the steps it rebuilt
// (requested and not reusable) and logs once per step why a step with a completed earlier
// result runs again; a step rerun for a changed configuration or changed inputs has its recorded
// digest forgotten, and every step that runs has its earlier outputs removed, before it runs.
class StepRunPlan {
 public:
  // `rebuilt`: steps an earlier part of this run rebuilt (the loader's, for the cohort step).
  // `inputs`, when given, has each decided step's input files noted (StepInputsRead) before the
  // step runs or is reused. `config` and `inputs` must outlive the plan.
  explicit StepRunPlan(const PipelineConfig& config, std::vector<std::string> rebuilt = {},
                       StepInputsRead* inputs = nullptr)
      : config_(config), rebuilt_(std::move(rebuilt)), inputs_(inputs) {}

  // Requested and not reusable. The first call for a step decides and logs; later calls repeat
  // that answer.
  bool should_run(std::string_view step);
  // The steps rebuilt so far, in the order they were decided.
  const std::vector<std::string>& rebuilt() const noexcept { return rebuilt_; }

 private:
  const PipelineConfig& config_;
  std::vector<std::pair<std::string, bool>> decided_;
  std::vector<std::string> rebuilt_;
  StepInputsRead* inputs_ = nullptr;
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
