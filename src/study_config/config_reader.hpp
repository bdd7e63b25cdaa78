#pragma once
// Reading the root table of a parsed configuration document into PipelineConfig. Every section
// is read by the record reader (record_reader.hpp) from its own description; the loader
// (loader.hpp) is the usual way in.
#include "study_config/config.hpp"
#include "study_config/record_reader.hpp"
#include "study_config/toml_tree.hpp"

namespace study_config {

// Reads the document's root table. Keys are taken in ascending byte order, the first error ends
// the reading, and nothing partial is returned.
ReadResult<PipelineConfig> deserialize_pipeline_config_value(const TomlNode& root);

}  // namespace study_config
