#pragma once
// The resolved configuration: a copy of the loaded configuration whose input path keys (every key
// of source_keys.hpp) have been placed through the SAS catalog and made concrete against the base
// directory, once. Every stage works on such a copy; the loaded configuration is never changed.
#include "study_config/config.hpp"

#include <optional>
#include <string>

namespace study_config {

// The base directory handed to the catalog: base_path exactly as written, but only when
// base_paths has no entries at all and base_path is not blank.
std::optional<std::string> catalog_base_path(const PipelineConfig& config);

// A copy of `config` with every present input path key resolved by resolve_spec_via_catalog,
// using one catalog built for this call, against the base made absolute (a relative base_path
// names a folder below the working folder): a resolved value is not placed again, neither by a
// second resolution nor by the roots its files are expanded against. Never fails.
PipelineConfig resolve_pipeline_config(const PipelineConfig& config);

}  // namespace study_config
