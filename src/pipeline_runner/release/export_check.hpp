#pragma once
// The release folder (report.dst_export.output_dir): where it may lie, relative to the common
// parent of the stage output directories, and the start of the export screening.
#include "orchestrator_core/manifests.hpp"
#include "pipeline_runner/release/screening.hpp"
#include "pipeline_runner/validation.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// The parent of a stage directory named "prematch", "analysis", "prematch_outputs" or
// "analysis_outputs" (exact last component); else the directory itself.
std::filesystem::path export_base_dir(const std::filesystem::path& stage_dir);

// The release folder: base joined with the trimmed configured text, which must be a non-empty
// relative path without ".." that does not resolve to the base itself and is no stage or layout
// directory (resolve_release_folder). Errors are InvalidConfig for "dst_export.output_dir".
std::expected<std::filesystem::path, study_config::RegisterLoadError> validate_dst_export_output_dir(
    const std::filesystem::path& stage_dir, std::string_view configured);

// The directories the screening walks: the stage directory alone (a stage screens only its own
// folder; the other stage's files are screened by that stage's run).
std::vector<std::filesystem::path> export_stage_dirs(const std::filesystem::path& base,
                                                     const std::filesystem::path& stage_dir);

// The export screening (base directory, stage directories below it, check file, settings); a
// summary on success, nothing when the export is switched off.
using ScreenExportOutputs = std::function<std::expected<std::optional<ExportScreeningSummary>, ExportCheckError>(
    const std::filesystem::path& base_dir, std::span<const std::filesystem::path> stage_dirs,
    const std::filesystem::path& check_file, const study_config::DstExportConfig& settings,
    const ScreeningContext& context)>;

// What the screening of the stage in `stage_dir` takes besides its folder: the plots it renders,
// by the configured names, and, with `other_stage` (the prematch folder an analysis read), that
// stage's copies in its release folder's "ready" area.
ScreeningContext screening_context(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
                                   const std::optional<std::filesystem::path>& other_stage);

// Validates the release folder and runs the screening, which writes
// "diagnostics/dst_export_check.csv" in the stage directory when the export is enabled.
std::expected<void, study_config::RegisterLoadError> write_dst_export_check(
    const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
    const ScreenExportOutputs& screen, const std::optional<std::filesystem::path>& other_stage = std::nullopt);
// The same with this build's screening (screen_export_stage_outputs).
std::expected<void, study_config::RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                                            const std::filesystem::path& stage_dir);

// After a failed stage attempt: removes the stage's earlier copies from the release folder's
// "ready" and "review" (its entry folder there, or the files lying flat when the stage folder is
// the base), so that no release copy of an older run stands beside the other stage's
// current ones, and logs that it did. Nothing happens when the release is off or its folder is
// missing or not the program's; a removal that fails is logged.
void withdraw_stage_release_copies(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir);
// Before a stage attempt runs: the same removal, logged as information. A process that a fatal
// signal ends inside the attempt has no time to withdraw them; the attempt writes them afresh when
// it completes.
void withdraw_release_copies_before_attempt(const study_config::PipelineConfig& config,
                                            const std::filesystem::path& stage_dir);

// After a stage completed or resumed: removes the entries of its release folder's "ready" and
// "review" that no stage of the output tree wrote (a file put there by hand, the copies of a stage
// folder no longer configured), so the release holds what the check tables list. The stages are
// `stage_dir` and `tree_folders` (configured_stage_folders); each whose release folder is this one
// keeps its entry (its folder there, or the files lying flat for a stage folder that is the
// release base). Failures are logged.
void remove_stageless_release_entries(const study_config::PipelineConfig& config,
                                      const std::filesystem::path& stage_dir,
                                      std::span<const std::filesystem::path> tree_folders);

// Reads only, before any stage runs: the release folder of `stage_dir` reached through a
// symbolic link below its base, as the screening would refuse it after the stage ran ("invalid
// config for dst_export.output_dir: must not pass through a symbolic link: {path}"); nothing when
// the export is off or there is none.
std::optional<std::string> release_folder_through_link(const study_config::PipelineConfig& config,
                                                       const std::filesystem::path& stage_dir);

// Reads only, before any stage runs. An entry of a release folder belongs to one output tree:
// the first of `stages` (the run's stage folders, each with the setting that names it) whose entry
// in its release folder (release_stage_entry) another stage folder wrote, one that is none of
// `tree` (the run's own stage folders) and is still an output folder, as "invalid config for
// report.dst_export.output_dir: the release entry {entry} holds the copies of {other}, a stage
// folder of another output tree; {key} = {folder} would put its copies in their place, and either
// tree would hand over the other's tables: choose another release folder, or move or remove
// {other}"; nothing when the export is off or no entry is another's.
std::optional<std::string> release_entry_of_another_tree(const study_config::PipelineConfig& config,
                                                         std::span<const NamedOutputFolder> stages,
                                                         std::span<const std::filesystem::path> tree);

// Reads only, before any stage runs: what would keep the screening of `stage_dir` from filling
// its release entry (folder.hpp's release_entry_problem: an owner record that is no regular file,
// an entry that is a stage or output folder), as "invalid config for report.dst_export.output_dir:
// {problem}"; nothing when the export is off or there is none.
std::optional<std::string> release_entry_problem(const study_config::PipelineConfig& config,
                                                 const std::filesystem::path& stage_dir);

// After a stage resumed: its release entry's owner record written again when it is missing (the
// copies are the stage's, as the resume test found them), so that no other output tree can take
// the entry. Nothing when the export is off or the release folder is missing or not marked; a
// failure is logged.
void restore_release_entry_owner(const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir);

// Why a completed stage in `stage_dir` must screen again rather than resume, because its release
// entry is not what its screening left: the entry's owner record names another stage folder, or
// "ready" or "review" hold a copy that the stage's check table does not list there, or one
// written after that table (another run's, or one put there by hand), or lack one it lists there
// (withdrawn, or removed by hand; the areas the configuration leaves out aside). Nothing when the
// export is off or the entry is as the check table lists it. Reads only.
std::optional<std::string> release_entry_changed(const study_config::PipelineConfig& config,
                                                 const std::filesystem::path& stage_dir);

// The settings the release screening reads: the [report.dst_export] section, which it takes
// whole (screen_export_stage_outputs reads nothing else of the configuration).
std::span<const std::string_view> release_setting_key_paths();
// A key (as study_config::config_key_paths gives it) of the release settings.
bool is_release_setting(std::string_view key);
// The release settings of `config`, key by key with the digest of each value
// (study_config::config_key_digests): what a completed stage manifest records of them.
std::vector<orchestrator_core::SettingStamp> release_settings(const study_config::PipelineConfig& config);
// Why a completed stage must screen again rather than resume, because its stage manifest records
// (`recorded`, its settings_sha256; the steps' keys aside) other release settings than `config`'s,
// naming the keys, or none (a manifest of an earlier version): the other stage withdraws copies
// that nothing vouches for, and the analysis refuses a hand-off whose manifest says other ones.
// Nothing when they match.
std::optional<std::string> release_settings_changed(
    const study_config::PipelineConfig& config,
    const std::optional<std::vector<orchestrator_core::SettingStamp>>& recorded);

// Before a stage attempt runs, and when a stage resumes: withdraws (ready and review, as a failed
// stage withdraws its own) the copies that the other stages of the output tree (`tree_folders`)
// keep in their release folders, wherever those lie (beside `stage_dir`'s, below a stage folder,
// under another folder of the tree), when they were screened under other release settings than
// `config`'s, warning "The release copies in {entry} were screened under other release settings
// ({keys}): withdrawn; run {rerun} again". An entry's settings are those recorded by the completed
// stage manifest of the folder its owner record names (the tree's folder of that entry when there
// is no record); none recorded (a manifest of an earlier version, a stage not completed, an owner
// folder that is gone) counts as other. The stage's own entry and another output tree's stay; the
// export switched off is a changed setting like any other. True when copies were withdrawn; the
// message of a withdrawal that failed.
std::expected<bool, std::string> withdraw_release_copies_screened_otherwise(
    const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
    std::span<const std::filesystem::path> tree_folders, std::string_view rerun);

}  // namespace pipeline_runner
