#pragma once
// Reading the root table of a parsed configuration document into PipelineConfig. Every section
// is read by the record reader (record_reader.hpp) from its own description; the loader
// (loader.hpp) is the usual way in.
#include "study_config/config.hpp"
#include "study_config/record_reader.hpp"
#include "study_config/toml_tree.hpp"

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace study_config {

// Reads the document's root table. Keys are taken in ascending byte order, the first error ends
// the reading, and nothing partial is returned.
ReadResult<PipelineConfig> deserialize_pipeline_config_value(const TomlNode& root);

// SHA-256 (lower-case hexadecimal) of the configuration's values under the key paths, in the
// order given: "study" (a whole section), "cohort.bef" (a sub-table), "pipeline.cohort_source"
// (one key). The values are written in the readers' canonical text, so comments, layout, key
// order and a key written with its default value against the key left out make no difference
// where the values read the same. An absent optional section has a value of its own. (The
// interaction settings that [models] holds flattened among its keys are not covered.)
std::string config_values_digest(const PipelineConfig& config, std::span<const std::string_view> key_paths);

// Every key the reader knows, as a dotted path from the root ("components.proxy.enabled"), in
// declaration order: a nested table's keys stand in place of the table. A list of tables is one
// key; the interaction settings [models] holds flattened are not listed (the digest does not
// cover them either).
std::vector<std::string> config_key_paths();

// Whether a dotted key lies at or under one of `key_paths` ("report.dst_export" holds
// "report.dst_export.min_cell_count").
bool key_under(std::string_view key, std::span<const std::string_view> key_paths);

// The keys of config_key_paths that lie at or under one of `key_paths`, in declaration order, each
// with the digest of its value alone (config_values_digest of that key): settings recorded key by
// key, so that a later reader can name the keys that changed.
std::vector<std::pair<std::string, std::string>> config_key_digests(const PipelineConfig& config,
                                                                    std::span<const std::string_view> key_paths);

// A key whose value names a file or folder (declared with PathText in its record's description),
// as a dotted path from the root, and whether it takes a list of them ("base_paths").
struct ConfigPathKey {
  std::string key;
  bool list = false;
  bool operator==(const ConfigPathKey&) const = default;
};

// Every path key the reader knows, in declaration order.
std::vector<ConfigPathKey> config_path_keys();

}  // namespace study_config
