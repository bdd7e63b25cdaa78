#include "pipeline_runner/export_check.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "platform/text/text.hpp"

namespace pipeline_runner {

using study_config::RegisterLoadError;

namespace {

constexpr std::string_view kKey = "dst_export.output_dir";

// The components of a path by the platform's rules: "." components after the first and
// repeated separators do not count.
std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const std::string s = c.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::filesystem::path export_base_dir(const std::filesystem::path& stage_dir) {
  std::filesystem::path trimmed = stage_dir;
  // A trailing separator leaves an empty last element; the component before it is the name.
  if (!trimmed.empty() && !trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.filename().native();
  if ((name == "prematch" || name == "analysis" || name == "prematch_outputs" || name == "analysis_outputs") &&
      trimmed.has_relative_path()) {
    return trimmed.parent_path();
  }
  return stage_dir;
}

std::expected<std::filesystem::path, RegisterLoadError> validate_dst_export_output_dir(
    const std::filesystem::path& stage_dir, std::string_view configured) {
  const std::filesystem::path base = export_base_dir(stage_dir);
  const std::string_view rel = platform::text::trim(configured);
  if (rel.empty()) {
    return std::unexpected(
        RegisterLoadError::invalid_config(std::string(kKey), "must be a non-empty relative path inside output_dir"));
  }
  const std::filesystem::path rel_path{std::string(rel)};
  bool parent_component = false;
  for (const auto& c : rel_path) parent_component = parent_component || c == "..";
  if (rel_path.is_absolute() || parent_component) {
    return std::unexpected(
        RegisterLoadError::invalid_config(std::string(kKey), "must not be absolute and must not contain '..'"));
  }
  const std::filesystem::path joined = base / rel_path;
  if (components(joined) == components(base)) {
    return std::unexpected(RegisterLoadError::invalid_config(std::string(kKey), "must not resolve to output_dir itself"));
  }
  return joined;
}

std::expected<void, RegisterLoadError> write_dst_export_check(const study_config::PipelineConfig& config,
                                                              const std::filesystem::path& stage_dir,
                                                              const ScreenExportOutputs& screen) {
  const std::filesystem::path base = export_base_dir(stage_dir);
  if (auto folder = validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir); !folder) {
    return std::unexpected(folder.error());
  }
  const std::filesystem::path check_file = artifact_registry::artifact_output_path(stage_dir, "dst_export_check.csv");
  auto result = screen(base, check_file, config.report.dst_export);
  if (result) return {};
  const ExportScreeningError& e = result.error();
  switch (e.kind) {
    case ExportScreeningError::Kind::InvalidConfig: return std::unexpected(RegisterLoadError::invalid_config(e.key, e.message));
    case ExportScreeningError::Kind::InvalidPath: return std::unexpected(RegisterLoadError::invalid_path(e.key, e.message));
    default: return std::unexpected(RegisterLoadError::io_other(e.message));
  }
}

}  // namespace pipeline_runner
