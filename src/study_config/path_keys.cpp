#include "study_config/path_keys.hpp"

#include "study_config/engine_settings.hpp"

#include <type_traits>

namespace study_config {

namespace {

void add(std::vector<PathSettingValue>& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) out.push_back({std::string(key), *value});
}

void add(std::vector<PathSettingValue>& out, std::string_view key, const std::vector<std::string>& values) {
  for (const std::string& v : values) out.push_back({std::string(key), v});
}

// The [report.typst.inputs] keys with their fields.
struct TypstInputKey {
  std::string_view key;
  std::optional<std::string> TypstInputConfig::*member;
};
constexpr TypstInputKey kTypstInputKeys[] = {
    {"report.typst.inputs.annual", &TypstInputConfig::annual},
    {"report.typst.inputs.components", &TypstInputConfig::components},
    {"report.typst.inputs.agebands", &TypstInputConfig::agebands},
    {"report.typst.inputs.gaps", &TypstInputConfig::gaps},
    {"report.typst.inputs.annual_sex", &TypstInputConfig::annual_sex},
    {"report.typst.inputs.component_gaps", &TypstInputConfig::component_gaps},
    {"report.typst.inputs.love_plot", &TypstInputConfig::love_plot},
};

}  // namespace

std::vector<PathSettingValue> path_setting_values(const PipelineConfig& config) {
  std::vector<PathSettingValue> out;
  add(out, "base_path", config.base_path);
  add(out, "base_paths", config.base_paths);
  out.push_back({"report.output_dir", config.report.output_dir});
  out.push_back({"report.dst_export.output_dir", config.report.dst_export.output_dir});
  if (config.report.typst) {
    const TypstConfig& t = *config.report.typst;
    out.push_back({"report.typst.template_path", t.template_path});
    add(out, "report.typst.output_path", t.output_path);
    add(out, "report.typst.root_dir", t.root_dir);
    if (t.font_paths) add(out, "report.typst.font_paths", *t.font_paths);
    if (t.inputs) {
      for (const TypstInputKey& k : kTypstInputKeys) add(out, k.key, (*t.inputs).*k.member);
    }
  }
  if (config.analysis) {
    for_each_engine_setting([&](const auto& row) {
      using Row = std::remove_cvref_t<decltype(row)>;
      if constexpr (Row::has_key && (Row::value == EngineValue::Directory || Row::value == EngineValue::Path)) {
        add(out, "analysis." + std::string(row.key), (*config.analysis).*Row::key_member);
      }
    });
  }
  return out;
}

}  // namespace study_config
