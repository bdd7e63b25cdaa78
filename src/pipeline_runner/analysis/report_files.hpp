#pragma once
// Small shared pieces of the analysis report writers: where a scoped file goes, creating its
// folder, and writing rows with the generic CSV writer, each failure as the I/O variant.
#include "artifact_registry/artifact_registry.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace pipeline_runner::analysis {

inline std::filesystem::path scoped_path(const study_config::PipelineConfig& config, const std::filesystem::path& dir,
                                         artifact_registry::ArtifactLayout layout, std::string_view file) {
  return artifact_registry::scoped_artifact_output_path(dir, layout, study_config::analysis_variant_label(config),
                                                        file);
}

inline std::expected<void, study_config::RegisterLoadError> create_parent(const std::filesystem::path& path) {
  if (auto made = platform::files::create_parent_dirs(path); !made) {
    return std::unexpected(study_config::RegisterLoadError::on_file(platform::files::FileOperation::create,
                                                                    path.parent_path(), made.error()));
  }
  return {};
}

template <class Rows>
std::expected<void, study_config::RegisterLoadError> write_rows(const Rows& rows, const std::filesystem::path& path) {
  if (auto w = platform::csv_rows::write_csv_rows(rows, path); !w) {
    return std::unexpected(study_config::RegisterLoadError::io(std::move(w.error())));
  }
  return {};
}

}  // namespace pipeline_runner::analysis
