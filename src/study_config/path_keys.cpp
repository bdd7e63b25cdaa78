/*
 * Keeps one table that pairs each path-valued configuration key with a function that reads its
 * value from a PipelineConfig. build_rows() fills the table, rows() builds it on first use and
 * then shares it, and both public functions walk it, so keys and values come out in the same
 * order. A row added to build_rows() therefore reaches both results without further changes.
 */
#include "study_config/path_keys.hpp"

#include "study_config/engine_settings.hpp"
#include "study_config/source_keys.hpp"

#include <type_traits>

namespace study_config {

namespace {

using Value = std::optional<std::string>;

// One row: its key and where its value is, a single text (none when unset or its section is
// absent) or a list of them.
struct PathKeyRow {
  std::string key;
  // A row sets one of the two pointers. path_setting_values() tests only this one and, when it is
  // null, calls list without a check, so a row with neither would crash there.
  Value (*one)(const PipelineConfig&) = nullptr;
  std::vector<std::string> (*list)(const PipelineConfig&) = nullptr;
};

Value typst_text(const PipelineConfig& c, std::optional<std::string> TypstConfig::*member) {
  return c.report.typst ? (*c.report.typst).*member : Value();
}

// The member pointer is a template argument, so each instantiation is a plain function whose
// address fits PathKeyRow::one.
template <std::optional<std::string> TypstInputConfig::*Member>
Value typst_input(const PipelineConfig& c) {
  return c.report.typst && c.report.typst->inputs ? (*c.report.typst->inputs).*Member : Value();
}

template <auto Member>
Value analysis_text(const PipelineConfig& c) {
  return c.analysis ? (*c.analysis).*Member : Value();
}

std::vector<PathKeyRow> build_rows() {
  std::vector<PathKeyRow> rows;
  rows.push_back({"base_path", [](const PipelineConfig& c) { return c.base_path; }});
  rows.push_back({"base_paths", nullptr, [](const PipelineConfig& c) { return c.base_paths; }});
  for (const SourceKey& k : source_keys()) rows.push_back({std::string(k.key), k.value});
  rows.push_back({"report.output_dir", [](const PipelineConfig& c) { return Value(c.report.output_dir); }});
  rows.push_back(
      {"report.dst_export.output_dir", [](const PipelineConfig& c) { return Value(c.report.dst_export.output_dir); }});
  rows.push_back({"report.typst.template_path", [](const PipelineConfig& c) {
                    return c.report.typst ? Value(c.report.typst->template_path) : Value();
                  }});
  rows.push_back(
      {"report.typst.output_path", [](const PipelineConfig& c) { return typst_text(c, &TypstConfig::output_path); }});
  rows.push_back(
      {"report.typst.root_dir", [](const PipelineConfig& c) { return typst_text(c, &TypstConfig::root_dir); }});
  rows.push_back({"report.typst.font_paths", nullptr, [](const PipelineConfig& c) {
                    // An absent section or list reads as an empty vector and so adds no entries.
                    return c.report.typst && c.report.typst->font_paths ? *c.report.typst->font_paths
                                                                        : std::vector<std::string>();
                  }});
  rows.push_back({"report.typst.inputs.annual", &typst_input<&TypstInputConfig::annual>});
  rows.push_back({"report.typst.inputs.components", &typst_input<&TypstInputConfig::components>});
  rows.push_back({"report.typst.inputs.agebands", &typst_input<&TypstInputConfig::agebands>});
  rows.push_back({"report.typst.inputs.gaps", &typst_input<&TypstInputConfig::gaps>});
  rows.push_back({"report.typst.inputs.annual_sex", &typst_input<&TypstInputConfig::annual_sex>});
  rows.push_back({"report.typst.inputs.component_gaps", &typst_input<&TypstInputConfig::component_gaps>});
  rows.push_back({"report.typst.inputs.love_plot", &typst_input<&TypstInputConfig::love_plot>});
  // The [analysis] keys whose engine setting names a folder or a file.
  for_each_engine_setting([&](const auto& row) {
    using Row = std::remove_cvref_t<decltype(row)>;
    // In this generic lambda the discarded branch is not instantiated, so a row type without a key
    // need not supply a usable key_member.
    if constexpr (Row::has_key && (Row::value == EngineValue::Directory || Row::value == EngineValue::Path)) {
      rows.push_back({"analysis." + std::string(row.key), &analysis_text<Row::key_member>});
    }
  });
  return rows;
}

// The local static is built once, on the first call, even if threads race for it. It is const
// afterwards, so the views path_setting_keys() hands out stay valid.
const std::vector<PathKeyRow>& rows() {
  static const std::vector<PathKeyRow> table = build_rows();
  return table;
}

}  // namespace

std::vector<PathSettingValue> path_setting_values(const PipelineConfig& config) {
  std::vector<PathSettingValue> out;
  for (const PathKeyRow& row : rows()) {
    if (row.one) {
      // A key set to empty text still gives an entry; only an unset one is skipped.
      if (Value v = row.one(config)) out.push_back({row.key, std::move(*v)});
    } else {
      // The reader returns its own vector, so moving the strings out leaves config untouched.
      for (std::string& v : row.list(config)) out.push_back({row.key, std::move(v)});
    }
  }
  return out;
}

std::vector<std::string_view> path_setting_keys() {
  std::vector<std::string_view> keys;
  for (const PathKeyRow& row : rows()) keys.push_back(row.key);
  return keys;
}

}  // namespace study_config
