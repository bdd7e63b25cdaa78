#include "study_config/resolved_config.hpp"

#include "platform/text/text.hpp"
#include "study_config/catalog.hpp"
#include "study_config/paths.hpp"
#include "study_config/source_keys.hpp"

#include <filesystem>
#include <system_error>

namespace study_config {

namespace {

// The base a value is placed against, made absolute: a value placed against a relative base would
// stay relative, and the roots (base_path among them) would be joined to it a second time when its
// files are looked for. Placed once against the absolute base, it names the same files wherever it
// is expanded.
std::string placing_base(const std::string& base) {
  if (is_absolute_path(platform::text::trim(base))) return base;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(base), ec);
  return ec ? base : absolute.string();
}

}  // namespace

std::optional<std::string> catalog_base_path(const PipelineConfig& config) {
  if (config.base_paths.empty() && config.base_path && !platform::text::trim(*config.base_path).empty()) {
    return config.base_path;
  }
  return std::nullopt;
}

PipelineConfig resolve_pipeline_config(const PipelineConfig& config) {
  PipelineConfig out = config;
  const std::vector<std::string> roots = collect_base_roots(config.base_path, config.base_paths);
  const std::optional<std::string> base = catalog_base_path(config);
  const std::optional<std::string> placing = base ? std::optional<std::string>(placing_base(*base)) : std::nullopt;
  const std::optional<std::string_view> base_view = placing ? std::optional<std::string_view>(*placing) : std::nullopt;
  const SasCatalog catalog = load_sas_catalog(base_view, roots);
  // Every register key of the one table, each present value placed once.
  for (const SourceKey& key : source_keys()) {
    if (std::string* value = key.text(out)) *value = resolve_spec_via_catalog(catalog, base_view, *value);
  }
  return out;
}

}  // namespace study_config
