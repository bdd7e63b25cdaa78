#include "study_config/loader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/text/text.hpp"
#include "study_config/config_reader.hpp"

namespace study_config {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string positioned(std::string_view doc, Span span, std::string_view message) {
  const std::size_t start = std::min(span.begin, doc.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + start, '\n'));
  const std::size_t last_feed = doc.substr(0, start).rfind('\n');
  std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  // The parser skips a leading byte-order mark; so do line and column here.
  if (line_start == 0 && doc.starts_with(kBom) && start >= kBom.size()) line_start = kBom.size();
  const std::size_t feed = doc.find('\n', line_start);
  const std::string_view text = doc.substr(line_start, (feed == std::string_view::npos ? doc.size() : feed) - line_start);
  const std::size_t column = 1 + platform::text::count_characters(doc.substr(line_start, start - line_start));

  const std::size_t span_bytes = span.end > span.begin ? span.end - span.begin : 0;
  const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(column - 1);
  const std::size_t carets = std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(span_bytes), room));

  const std::string line_number = std::to_string(line);
  const std::string gutter(line_number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += line_number + " | ";
  out += text;
  out += '\n';
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += '\n';
  return out;
}

}  // namespace

std::string TomlError::to_string() const {
  if (span && document) return positioned(*document, *span, message);
  std::string out = message + "\n";
  if (!keys.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) joined += '.';
      joined += keys[i];
    }
    out += fmt::format("in `{}`\n", joined);
  }
  return out;
}

std::expected<PipelineConfig, TomlError> parse_pipeline_config_toml(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) {
    return std::unexpected(TomlError{std::move(root.error().message), root.error().span, {}, std::string(text)});
  }
  auto config = deserialize_pipeline_config_value(*root);
  if (!config) {
    ReadError& e = config.error();
    return std::unexpected(TomlError{std::move(e.message), e.span, std::move(e.path), std::string(text)});
  }
  return std::move(*config);
}

std::expected<PipelineConfig, RegisterLoadError> load_config_text(const std::filesystem::path& path) {
  auto data = platform::files::read_all(path);
  if (!data) return std::unexpected(RegisterLoadError::config_read(data.error()));
  if (!platform::text::is_valid_utf8(*data)) {
    return std::unexpected(RegisterLoadError::config_read(platform::files::IoError::other("stream did not contain valid UTF-8")));
  }
  auto config = parse_pipeline_config_toml(*data);
  if (!config) return std::unexpected(RegisterLoadError::toml_parse(config.error().to_string()));
  return std::move(*config);
}

std::string ConfigError::to_string() const {
  return fmt::format("Failed to load config {}: {}", path, error.to_string());
}

std::expected<PipelineConfig, ConfigError> load_pipeline_config(const std::filesystem::path& path) {
  auto config = load_config_text(path);
  if (!config) {
    return std::unexpected(ConfigError{platform::files::path_text(path), std::move(config.error())});
  }
  return std::move(*config);
}

}  // namespace study_config
