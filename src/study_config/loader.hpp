#pragma once
// Loading the pipeline configuration file: read it whole, check UTF-8, parse TOML, read the
// root table. Failures keep the document so that they can show the offending line.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_config/toml_tree.hpp"

namespace study_config {

// A TOML syntax error or a reading error of the configuration records.
struct TomlError {
  std::string message;
  std::optional<Span> span;       // byte range of the offending text
  std::vector<std::string> keys;  // key path from the root, outermost first
  std::optional<std::string> document;
  // A negative integer for a key that takes none: the displayed message adds "; `{keys}` cannot
  // be negative", so the key is named whatever line the caret points at.
  bool negative = false;

  // With a position and the document: five lines, each ended by a line feed:
  //   TOML parse error at line {L}, column {C}
  //   {G+1 spaces}|
  //   {L} | {the line}
  //   {G+1 spaces}|{C spaces}{one caret per byte of the span, within the line}
  //   {message}
  // Otherwise the message and a line feed, then "in `a.b`" and a line feed when there are keys.
  std::string to_string() const;
};

// A key or section of the file that the readers passed over: no record has a key of that name
// where it stands (a misspelling, a capital letter, a key of another section).
struct UnknownConfigKey {
  std::string key;                        // its key path from the root, dotted: "study.data_strat_year", "reprot"
  std::size_t line = 0;                   // 1-based line of the key in the file
  bool section = false;                   // written as a table
  std::optional<std::string> suggestion;  // the known name nearest to it at that place
  // Set instead for a key that a written table leaves out where the value taken differs from the
  // value without the table (components.follow_up_filter, models.model_selection_source and
  // models.model_selection_metric): that value and what it does. `line` is the table's.
  std::optional<std::string> taken;
  // Set instead for a written value that the key's reader knows no meaning of
  // (models.model_selection_source and models.model_selection_metric): the value as written and
  // what is done in its place. `line` is the key's.
  std::optional<std::string> unknown_value;
  bool operator==(const UnknownConfigKey&) const = default;
};

// Parses the document and reads it into PipelineConfig; errors carry the document. With
// `unknown_keys`, the keys the readers passed over are added to it, in document order.
std::expected<PipelineConfig, TomlError> parse_pipeline_config_toml(
    std::string_view text, std::vector<UnknownConfigKey>* unknown_keys = nullptr);

// Reads the file and parses it; the failure is RegisterLoadError's ConfigRead ("failed to read
// config file: {io error}", the system's text or "stream did not contain valid UTF-8") or
// TomlParse ("failed to parse TOML: {toml error}" with the display of TomlError).
std::expected<PipelineConfig, RegisterLoadError> load_config_text(
    const std::filesystem::path& path, std::vector<UnknownConfigKey>* unknown_keys = nullptr);

// What a caller of the loader reports.
struct ConfigError {
  std::string path;  // as given, invalid UTF-8 replaced by U+FFFD
  RegisterLoadError error;

  // "Failed to load config {path}: {load error}".
  std::string to_string() const;
};

std::expected<PipelineConfig, ConfigError> load_pipeline_config(const std::filesystem::path& path,
                                                                std::vector<UnknownConfigKey>* unknown_keys = nullptr);

// One WARN event per unknown key of `file` that this process has not warned about before:
//   "{file}:{line}: unknown configuration key `{key}` is ignored; did you mean `{name}`?"
// ("section" for a table; without a suggestion the sentence ends at "ignored"), and for a key left
// out: "{file}:{line}: configuration key `{key}` is not written; taking {taken}". A stage calls it
// once logging is set up, so a run names each key once however often it loads the file.
void warn_unknown_config_keys(const std::filesystem::path& file, std::span<const UnknownConfigKey> keys);

// The candidate nearest to `name` by edit distance (insertions, deletions, substitutions and
// swaps of neighbours), the first in the given order among equals; none without candidates.
std::optional<std::string_view> nearest_name(std::string_view name, std::span<const std::string_view> candidates);

}  // namespace study_config
