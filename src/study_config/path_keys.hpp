#pragma once
// Every configuration key that names a file or folder, declared once: the input roots, each
// register key (the table of source_keys.hpp), the stage and release folders, the Typst files and
// folders and the [analysis] folders and files. Every such value goes through the same checks
// before a run: a key missing here would be let through with a line break or tab in it.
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

// Every path value the configuration sets, in the table's order: base_path, base_paths, the
// register keys in the order of source_keys(), report.output_dir, report.dst_export.output_dir,
// the [report.typst] paths (template_path, output_path, root_dir, font_paths, inputs.*), then the
// [analysis] keys whose engine setting is a directory or a path (input_dir, output_dir,
// safe_export_dir, log_file).
std::vector<PathSettingValue> path_setting_values(const PipelineConfig& config);

// The keys of that table, in its order ("cohort.mfr.source_path").
std::vector<std::string_view> path_setting_keys();

}  // namespace study_config
