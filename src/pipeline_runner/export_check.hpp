#pragma once
// The release folder (report.dst_export.output_dir): where it may lie, relative to the common
// parent of the stage output directories, and the start of the export screening.
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pipeline_runner {

// The parent of a stage directory named "prematch", "analysis", "prematch_outputs" or
// "analysis_outputs" (exact last component); else the directory itself.
std::filesystem::path export_base_dir(const std::filesystem::path& stage_dir);

// The release folder: base joined with the trimmed configured text, which must be a non-empty
// relative path without ".." that does not resolve to the base itself. Errors are InvalidConfig
// for "dst_export.output_dir".
std::expected<std::filesystem::path, study_config::RegisterLoadError> validate_dst_export_output_dir(
    const std::filesystem::path& stage_dir, std::string_view configured);

// The screening's failure, mapped onto RegisterLoadError by write_dst_export_check.
struct ExportScreeningError {
  enum class Kind : std::uint8_t { Io, Json, Csv, InvalidConfig, InvalidPath };
  Kind kind = Kind::Io;
  std::string key;      // InvalidConfig, InvalidPath
  std::string message;  // the carried error's text
};

// The export screening (base directory, check file, settings); a summary on success.
using ScreenExportOutputs = std::function<std::expected<std::optional<std::string>, ExportScreeningError>(
    const std::filesystem::path& base_dir, const std::filesystem::path& check_file,
    const study_config::DstExportConfig& settings)>;

// Validates the release folder and runs the screening, which writes
// "diagnostics/dst_export_check.csv" in the stage directory when the export is enabled.
std::expected<void, study_config::RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                                            const std::filesystem::path& stage_dir,
                                                                            const ScreenExportOutputs& screen);

}  // namespace pipeline_runner
