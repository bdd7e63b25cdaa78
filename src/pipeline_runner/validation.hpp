#pragma once
// Input source validation of a build-mode prematch run: every configured register source must
// be free of control characters, resolve against the root directories and name at least one
// file with an extension its register accepts. The first bad source stops the run.
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pipeline_runner {

// Logs the study-year warnings, then checks the 26 source keys of a resolved configuration
// (study_config::resolve_pipeline_config, which placed each value once) in their fixed order: files of
// another form than the key's format setting (a "VNDS*.csv" pattern under the default
// "sas7bdat") are refused naming the key and their form, also for the optional SYSI pattern; so
// are such files beside those of the form read unless each has a namesake there, except for the
// registers that read every form (AKM, UDDF, MFR). Files beside a namesake that is read (in
// another form, or in a form read after the namesake's) are warned about as passed over, for
// every key. Each key sees its files where its reader looks (study_config::register_files).
std::expected<void, study_config::RegisterLoadError> validate_input_sources(const study_config::PipelineConfig& config);

// The format setting beside a source key: its key ("cohort.akm.source_format") and the format
// names it takes, which are also the extensions each reads.
struct SourceFormatChoice {
  std::string_view key;
  std::span<const std::string_view> formats;
};

// One source of a resolved configuration: nothing for a blank value; else InvalidPath naming `key`
// when the value holds control characters, cannot be expanded, or names no file of `forms` (the
// forms its setting names, as study_config::register_files takes them, which finds the files where
// the reader looks: the value as the resolved configuration placed it, against the `roots`). When
// files matched but none is of those forms, the message adds how many matched and, with `format`,
// which setting of it would read them ("; 3 file(s) matched, none with the extension .sas7bdat;
// {format key} = \"csv\" would read them"), or else the form they are of ("; they are .csv files, a
// form this register is not read from"). With `one_file` (a source its step reads as one file: the
// reference counts, a CSV file of the hospital-drug step), a value that names several files is
// InvalidPath naming `key` and the files ("configured='{}' names {n} files, roots={}: {files}; its
// step reads one file: name that one").
// When files of a form read matched, the reader passes the others over: one of another form
// that no file read shares a name with would be lost, and is InvalidPath naming `key`, the files
// (ten, then how many more) and the setting that reads them or the form they are of
// ("configured='{}' matched {n} file(s) of another form than the {.ext} files it reads, without
// a file of the same name among those: {files}; {note}; read in part, the register would lose
// them: give each file in a form it reads"), not with `every_form` (a reader that reads each file
// in the form its extension names, the one `forms` names first, and warns of the others itself).
// Those beside their namesakes are one warning "{key}: {n} matched file(s) of another form ({.ext})
// passed over, each beside a file of the same name that is read ({.ext of those})".
std::expected<void, study_config::RegisterLoadError> resolve_source_files(
    std::string_view key, const std::optional<std::string>& value, std::span<const std::string> roots,
    std::string_view forms, const std::optional<SourceFormatChoice>& format = std::nullopt, bool one_file = false,
    bool every_form = false);

// The first of `folders` (stage output folders, the release folder) that equals a root of the
// configuration, holds a root, or holds one of its configured register files at any depth (the sources of the
// table above, MFR and SYSI, after pattern expansion against the roots), as the refusal
// "Output folder {dir} holds input files ({first path}); choose a folder of its own"; nothing
// when none does. Paths are compared both as written (made absolute) and with links resolved.
// Reads only the configuration and directory listings; an entry that does not expand is left to
// validate_input_sources.
std::optional<std::string> output_folder_input_overlap(const study_config::PipelineConfig& loaded,
                                                       std::span<const std::filesystem::path> folders);

// An output folder and the configuration key that names it.
struct NamedOutputFolder {
  std::filesystem::path folder;
  std::string_view key;
};

// The first of `folders` that lies inside a folder the delivery is read from (a root of
// base_path/base_paths, or the folder of a configured register file, after pattern expansion), as
// "invalid config for {key}: output folder {dir} lies inside the register folder {folder}; the
// program writes nothing into the delivery, choose a folder outside it"; nothing when none does.
// Compared as output_folder_input_overlap compares; reads only.
std::optional<std::string> output_folder_inside_inputs(const study_config::PipelineConfig& loaded,
                                                       std::span<const NamedOutputFolder> folders);

// Reads only. The release folders of the run's tree (report.dst_export.output_dir of each of
// `stages`, the tree's stage folders with the settings that name them) kept apart from its stage
// folders and from the other paths it writes (`files`, such as a configured log file): the
// screening empties the areas "ready" and "review" and hands over what lies there. The first of
//   "invalid config for {key}: the stage folder {dir} lies inside the release folder {release}
//   (report.dst_export.output_dir of the stage folder {stage}), whose ready/ and review/ the release
//   screening empties and hands over: choose a folder outside it" ("is the release folder" when
//   they are one; "the file" for one of `files`),
//   "invalid config for report.dst_export.output_dir: the release folder {release} of the stage
//   folder {stage} lies inside the stage folder {dir} ({key}); ...: choose a release folder outside
//   it", for a release folder set below its base into a stage folder,
// or nothing. A release folder inside the stage folder that is its base, or one above it, is the
// layout of stage folders without the stage names and stays. Compared as written (made absolute)
// and with links resolved. The release folder's place counts whether or not the export is on: a
// run with it off still withdraws its earlier copies there.
std::optional<std::string> release_folder_overlap(const study_config::PipelineConfig& config,
                                                  std::span<const NamedOutputFolder> stages,
                                                  std::span<const NamedOutputFolder> files = {});

// Reads only. `path` (named by `key`) within the file system's limits, as the nearest folder of it
// that exists reports them (pathconf): no component longer than the longest name, and the path
// with `room` bytes more for what is written below it no longer than the longest path. The
// refusals: "invalid config for {key}: {path} has a name of {n} bytes; the file system allows at
// most {max} bytes for a file or folder name: choose a shorter name", "invalid config for {key}:
// {path} is {n} bytes long, and what is written below it takes up to {room} bytes more; the
// system allows at most {max} bytes for a path: choose a shorter one".
std::optional<std::string> path_beyond_limits(std::string_view key, const std::filesystem::path& path,
                                              std::size_t room);

// The room a stage or release folder leaves for what is written below it: a registered file in
// a profile folder, or its release copy in an entry of "ready" or "review", with a writer's
// temporary-file suffix.
std::size_t output_folder_room(const study_config::PipelineConfig& config);

// A configuration that can never work, refused before any stage runs (and so before anything is
// written), naming the key; the first problem met:
// - the bounds, year order and engine checks of study_config::settings_problem;
// - a path setting holding control characters ("invalid path for {key}: path contains control
//   characters ..."), any key of study_config::path_setting_keys, register keys included;
// - a plot PDF (report.typst.output_path) that would not lie inside the stage folder `stage_dir`:
//   in a register folder or onto a register file, absolute, leaving the folder by "..", inside
//   the release folder of any of the `tree`'s stage folders, named like a file the stage writes
//   itself, naming a folder (a layout folder, or one that is there), inside another of the
//   `tree`'s stage folders, or beyond the file system's limits (path_beyond_limits);
// - plots whose tables the report formats never write (typst_formats_problem);
// - the SCD contact rule without inpatient contact types (ingest_flow's scd_contact_types_problem);
// - universe labels that name no population table (ingest_flow's universe_populations_problem);
// - a Table 1 column the catalogue does not hold (analysis::unknown_table1_column).
std::optional<std::string> refused_settings(const study_config::PipelineConfig& loaded,
                                            const std::filesystem::path& stage_dir,
                                            std::span<const std::filesystem::path> tree = {});

// A warning when the disclosure check and the release copies judge small cells at different
// thresholds (analysis.disclosure_min_cell and report.dst_export.min_cell_count), naming both.
std::optional<std::string> small_cell_thresholds_warning(const study_config::PipelineConfig& config);

// Warnings about study years that make the file-name year filter drop or add files.
std::vector<std::string> warn_file_year_window(const study_config::StudyConfig& study,
                                               const study_config::CohortConfig& cohort);

}  // namespace pipeline_runner
