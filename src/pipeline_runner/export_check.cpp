/*
 * Works out where a run's release folder lies, which stage folders belong to the run, and passes
 * both on to the export screening. All of it hangs on the base directory, which is taken from the
 * stage directory's own name: the release folder is resolved against it and sibling stages are
 * looked up under it. The configured folder is validated before the screening is called, so a bad
 * setting stops the check first. Failures of either kind come back as a RegisterLoadError.
 */
#include "pipeline_runner/export_check.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "pipeline_runner/release_folder.hpp"
#include "platform/text/text.hpp"

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

using study_config::RegisterLoadError;

// The path is only taken apart as text; nothing is looked up on disk. "/data/run1/analysis/" is
// first trimmed to "/data/run1/analysis", and its last component then gives "/data/run1".
std::filesystem::path export_base_dir(const std::filesystem::path& stage_dir) {
  std::filesystem::path trimmed = stage_dir;
  // A trailing separator leaves an empty last element; the component before it is the name.
  if (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().native();
  if ((name == "prematch" || name == "analysis" || name == "prematch_outputs" || name == "analysis_outputs") &&
      trimmed.has_relative_path()) {
    return trimmed.parent_path();
  }
  // An unlisted name returns the argument itself, not the trimmed copy, so a trailing separator
  // survives.
  return stage_dir;
}

std::expected<std::filesystem::path, RegisterLoadError> validate_dst_export_output_dir(
    const std::filesystem::path& stage_dir, std::string_view configured) {
  auto folder = resolve_release_folder(export_base_dir(stage_dir), configured);
  if (!folder)
    return std::unexpected(
        RegisterLoadError::invalid_config(std::string(kReleaseFolderKey), std::move(folder.error())));
  return std::move(*folder);
}

std::vector<std::filesystem::path> export_stage_dirs(const std::filesystem::path& base,
                                                     const std::filesystem::path& stage_dir) {
  // The stage's own directory comes first and without a marker test; only siblings have to prove
  // themselves.
  std::vector<std::filesystem::path> dirs = {stage_dir};
  // Base and stage coincide when the name is not a stage name; there are then no siblings to look
  // for.
  if (path_components(base) == path_components(stage_dir)) return dirs;
  for (std::string_view name : {"analysis", "analysis_outputs", "prematch", "prematch_outputs"}) {
    const std::filesystem::path dir = base / name;
    // The error code is not read: a folder that is missing or cannot be examined gets a type other
    // than directory and drops out of the test below.
    std::error_code ec;
    // A sibling stage reached through a link is not screened: its files are not this run's; nor
    // a folder of the user's that carries a stage name.
    if (path_components(dir) != path_components(stage_dir) &&
        std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec)) &&
        orchestrator_core::is_marked_output_folder(dir)) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

std::expected<void, RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                              const std::filesystem::path& stage_dir,
                                                              const ScreenExportOutputs& screen) {
  const std::filesystem::path base = export_base_dir(stage_dir);
  // Only the verdict counts here; the resolved path is dropped, and the screening gets the
  // settings themselves.
  if (auto folder = validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir); !folder) {
    return std::unexpected(folder.error());
  }
  const std::filesystem::path check_file =
      artifact_registry::artifact_output_path(stage_dir, artifact_names::kDstExportCheckCsv);
  const std::vector<std::filesystem::path> stage_dirs = export_stage_dirs(base, stage_dir);
  auto result = screen(base, stage_dirs, check_file, config.report.dst_export);
  if (result) return {};
  const ExportCheckError& e = result.error();
  // Configuration and path errors keep their key; the remaining kinds become an I/O error with the
  // message alone.
  switch (e.kind) {
    case ExportCheckError::Kind::InvalidConfig:
      return std::unexpected(RegisterLoadError::invalid_config(e.key, e.message));
    case ExportCheckError::Kind::InvalidPath:
      return std::unexpected(RegisterLoadError::invalid_path(e.key, e.message));
    default:
      return std::unexpected(RegisterLoadError::io_other(e.message));
  }
}

std::expected<void, RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                              const std::filesystem::path& stage_dir) {
  return write_dst_export_check(config, stage_dir, screen_export_stage_outputs);
}

}  // namespace pipeline_runner
