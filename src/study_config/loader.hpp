#pragma once
// Loading the pipeline configuration file: read it whole, check UTF-8, parse TOML, read the
// root table. Failures keep the document so that they can show the offending line.
#include <expected>
#include <filesystem>
#include <optional>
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
  std::optional<Span> span;        // byte range of the offending text
  std::vector<std::string> keys;   // key path from the root, outermost first
  std::optional<std::string> document;

  // With a position and the document: five lines, each ended by a line feed:
  //   TOML parse error at line {L}, column {C}
  //   {G+1 spaces}|
  //   {L} | {the line}
  //   {G+1 spaces}|{C spaces}{one caret per byte of the span, within the line}
  //   {message}
  // Otherwise the message and a line feed, then "in `a.b`" and a line feed when there are keys.
  std::string to_string() const;
};

// Parses the document and reads it into PipelineConfig; errors carry the document.
std::expected<PipelineConfig, TomlError> parse_pipeline_config_toml(std::string_view text);

// Reads the file and parses it; the failure is RegisterLoadError's ConfigRead ("failed to read
// config file: {io error}", the system's text or "stream did not contain valid UTF-8") or
// TomlParse ("failed to parse TOML: {toml error}" with the display of TomlError).
std::expected<PipelineConfig, RegisterLoadError> load_config_text(const std::filesystem::path& path);

// What a caller of the loader reports.
struct ConfigError {
  std::string path;  // as given, invalid UTF-8 replaced by U+FFFD
  RegisterLoadError error;

  // "Failed to load config {path}: {load error}".
  std::string to_string() const;
};

std::expected<PipelineConfig, ConfigError> load_pipeline_config(const std::filesystem::path& path);

}  // namespace study_config
