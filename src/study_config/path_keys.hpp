#pragma once
// The configuration keys that name a file or folder other than a register file (those are in
// source_keys.hpp): the input roots, the stage and release folders, the Typst files and folders
// and the [analysis] folders and files. Declared once, so that every such value goes through the
// same checks before a run.
#include "study_config/config.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace study_config {

// One configured value of a path key; a list key gives one per entry.
struct PathSettingValue {
  std::string key;
  std::string value;
};

// Every path value the configuration sets, in the table's order: base_path, base_paths,
// report.output_dir, report.dst_export.output_dir, the [report.typst] paths (template_path,
// output_path, root_dir, font_paths, inputs.*), then the [analysis] keys whose engine setting is a
// directory or a path (input_dir, output_dir, safe_export_dir, log_file).
std::vector<PathSettingValue> path_setting_values(const PipelineConfig& config);

}  // namespace study_config
