/*
 * Turns the bytes of a configuration file into a PipelineConfig and describes what failed or was
 * passed over. load_pipeline_config calls load_config_text, which checks the bytes and hands them
 * to parse_pipeline_config_toml; each layer wraps the failure of the one below in its own error
 * type. Given a vector, the parse also gathers notes on skipped keys, omitted keys and unknown
 * values, and none of these makes the load fail. The notes reach the log only through
 * warn_unknown_config_keys, a separate call that remembers for the whole process what it has
 * reported.
 */
#include "study_config/loader.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"
#include "study_config/config_reader.hpp"

namespace study_config {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Finds line and column by scanning the document up to the start of the span, which is clamped to
// the document's size. For "a = 1\nb = x\n" and the span 10 to 11, one line feed precedes byte 10,
// so the line is 2; that line starts at byte 6, so the column is 1 + 4 = 5.
std::string positioned(std::string_view doc, Span span, std::string_view message) {
  const std::size_t start = std::min(span.begin, doc.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(doc.begin(), doc.begin() + start, '\n'));
  const std::size_t last_feed = doc.substr(0, start).rfind('\n');
  std::size_t line_start = last_feed == std::string_view::npos ? 0 : last_feed + 1;
  // The parser skips a leading byte-order mark; so do line and column here.
  if (line_start == 0 && doc.starts_with(kBom) && start >= kBom.size()) line_start = kBom.size();
  const std::size_t feed = doc.find('\n', line_start);
  const std::string_view text =
      doc.substr(line_start, (feed == std::string_view::npos ? doc.size() : feed) - line_start);
  const std::size_t column = 1 + platform::text::count_characters(doc.substr(line_start, start - line_start));

  const std::size_t span_bytes = span.end > span.begin ? span.end - span.begin : 0;
  const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(column - 1);
  // A span running past its line is cut to it: 20 bytes from column 4 of a 10-byte ASCII line get
  // 10 - 3 = 7 carets. An empty span, or one at the line's end, still gets one.
  const std::size_t carets =
      std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(span_bytes), room));

  const std::string line_number = std::to_string(line);
  const std::string gutter(line_number.size() + 1, ' ');
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line, column);
  out += gutter + "|\n";
  out += line_number + " | ";
  out += text;
  out += '\n';
  // The text starts one space after its bar, so `column` spaces, not column - 1, put the first
  // caret under its character.
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += '\n';
  return out;
}

// Keys whose value, when a written table leaves them out, differs from the value without the
// table, and changes what the run does: the researcher is told which value was taken.
struct OmittedKey {
  std::string_view table;
  std::string_view key;
  // Printed straight after "taking ", so it opens with the value and then tells its effect.
  std::string_view taken;
};
constexpr OmittedKey kOmittedKeys[] = {
    {"components", "follow_up_filter",
     "false: cost rows outside each child's follow-up are kept (true without a [components] table)"},
    {"models", "model_selection_source",
     "\"\": the recommendation ranks the in-sample results (\"cv\" without a [models] table)"},
    {"models", "model_selection_metric",
     "\"\": the recommendation ranks by rmse (\"rmse\" without a [models] table)"},
};

// Keys read as free text whose meaning rests on a few known values (ASCII case ignored); any other
// text is taken as the fallback said here. A typo would otherwise change the ranking silently.
struct KnownValues {
  std::string_view key;
  // Written in lower case, because the file's value is lowered before it is compared with these.
  std::initializer_list<std::string_view> known;
  std::string_view fallback;
};
const KnownValues kKnownValues[] = {
    {"model_selection_source",
     {"cv", "in-sample", "in_sample", "insample"},
     "the recommendation ranks the in-sample results (only \"cv\" ranks the cross-validation results)"},
    {"model_selection_metric",
     {"rmse", "mae", "rmsle", "r2", "deviance"},
     "the recommendation ranks by rmse (known: \"rmse\", \"mae\", \"rmsle\", \"r2\")"},
};

// Looks only inside a written [models] table. An absent key or a value that is not a string gets
// no note here.
void collect_unknown_values(const TomlNode& root, std::string_view text, std::vector<UnknownConfigKey>& out) {
  const auto table = std::ranges::find(root.entries, std::string_view("models"), &TomlEntry::key);
  if (table == root.entries.end() || table->value.kind != TomlKind::Table) return;
  for (const KnownValues& k : kKnownValues) {
    const auto entry = std::ranges::find(table->value.entries, k.key, &TomlEntry::key);
    if (entry == table->value.entries.end() || entry->value.kind != TomlKind::String) continue;
    const std::string value = platform::text::to_ascii_lower(entry->value.text);
    if (std::ranges::find(k.known, std::string_view(value)) != k.known.end()) continue;
    UnknownConfigKey u;
    u.key = fmt::format("models.{}", k.key);
    // Clamped so that the count below cannot run past the end of the text.
    const std::size_t at = std::min(entry->key_span.begin, text.size());
    u.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    u.unknown_value = fmt::format("\"{}\": {}", entry->value.text, k.fallback);
    out.push_back(std::move(u));
  }
}

// Notes a key only when its table is written without it: a [models] table holding just
// model_selection_source yields one note, for models.model_selection_metric. Without the table
// there is no note, since the values for a missing table then apply.
void collect_omitted_keys(const TomlNode& root, std::string_view text, std::vector<UnknownConfigKey>& out) {
  for (const OmittedKey& k : kOmittedKeys) {
    const auto table = std::ranges::find(root.entries, k.table, &TomlEntry::key);
    if (table == root.entries.end() || table->value.kind != TomlKind::Table) continue;
    if (std::ranges::find(table->value.entries, k.key, &TomlEntry::key) != table->value.entries.end()) continue;
    UnknownConfigKey u;
    u.key = fmt::format("{}.{}", k.table, k.key);
    const std::size_t at = std::min(table->key_span.begin, text.size());
    u.line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    u.taken = std::string(k.taken);
    out.push_back(std::move(u));
  }
}

}  // namespace

std::string TomlError::to_string() const {
  // The caret shows where; a negative value of a key that takes none is named by its key too.
  const std::string shown =
      negative && !keys.empty() ? fmt::format("{}; `{}` cannot be negative", message, fmt::join(keys, ".")) : message;
  // Both are needed, since a byte range means nothing without its text; an error with only one of
  // them takes the plain form below.
  if (span && document) return positioned(*document, *span, shown);
  std::string out = shown + "\n";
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

std::expected<PipelineConfig, TomlError> parse_pipeline_config_toml(std::string_view text,
                                                                    std::vector<UnknownConfigKey>* unknown_keys) {
  auto root = parse_toml(text);
  if (!root) {
    // A syntax error has no key path yet. The text is copied because the error may outlive the
    // caller's view.
    return std::unexpected(TomlError{std::move(root.error().message), root.error().span, {}, std::string(text)});
  }
  // Not passed to the reading call, so its place matters: it must exist before the reading whose
  // skipped keys take() returns afterwards.
  reader::SkippedKeyCollector collector;
  auto config = deserialize_pipeline_config_value(*root);
  if (!config) {
    ReadError& e = config.error();
    TomlError error{std::move(e.message), e.span, std::move(e.path), std::string(text)};
    error.negative = e.negative;
    return std::unexpected(std::move(error));
  }
  // Reached only after parsing and reading have both succeeded, so a failed load leaves the
  // caller's vector as it was.
  if (unknown_keys != nullptr) {
    std::vector<reader::SkippedKey> skipped = collector.take();
    // Sorts the skipped keys by position in the file. The notes on omitted keys and unknown values
    // are appended after them as two further groups, in the order of their tables above.
    std::ranges::stable_sort(skipped, {}, [](const reader::SkippedKey& k) { return k.key_span.begin; });
    for (const reader::SkippedKey& k : skipped) {
      UnknownConfigKey u;
      u.key = fmt::format("{}", fmt::join(k.path, "."));
      const std::size_t at = std::min(k.key_span.begin, text.size());
      u.line =
          1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
      u.section = k.is_table;
      // nearest_name has no distance limit, so there is a suggestion whenever any name is known at
      // that place, however unlike it is.
      if (auto near = nearest_name(k.path.back(), k.known)) u.suggestion = std::string(*near);
      unknown_keys->push_back(std::move(u));
    }
    collect_omitted_keys(*root, text, *unknown_keys);
    collect_unknown_values(*root, text, *unknown_keys);
  }
  return std::move(*config);
}

// The result is a view of one of the candidates, valid only as long as that text lives. As a swap
// counts once, "reprot" is at distance 1 from "report", where two substitutions would make 2.
std::optional<std::string_view> nearest_name(std::string_view raw_name, std::span<const std::string_view> candidates) {
  const std::string name = platform::text::to_ascii_lower(raw_name);
  // Optimal string alignment distance over bytes, ASCII letter case ignored (so `Study` finds
  // `study`); three rows suffice.
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  std::vector<std::size_t> before, previous, current;
  for (std::string_view candidate : candidates) {
    const std::string c = platform::text::to_ascii_lower(candidate);
    // Only sized here: `before` is read from the second letter of the name on, when the swaps
    // below have put a real row in it.
    before.assign(c.size() + 1, 0);
    previous.resize(c.size() + 1);
    current.resize(c.size() + 1);
    // Row 0: reaching the candidate's first j letters from nothing takes j insertions.
    for (std::size_t j = 0; j <= c.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= name.size(); ++i) {
      current[0] = i;
      for (std::size_t j = 1; j <= c.size(); ++j) {
        const std::size_t cost = name[i - 1] == c[j - 1] ? 0 : 1;
        current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
        if (i > 1 && j > 1 && name[i - 1] == c[j - 2] && name[i - 2] == c[j - 1]) {
          current[j] = std::min(current[j], before[j - 2] + 1);
        }
      }
      // The order matters: the previous row moves to `before` first, then the finished row to
      // `previous`. The oldest row ends up in `current`, to be overwritten.
      std::swap(before, previous);
      std::swap(previous, current);
    }
    // After the last swap the finished row is in `previous`. For an empty name the loop never ran,
    // so this is row 0 and the distance is the candidate's length.
    const std::size_t distance = previous[c.size()];
    // Strictly less, so the earlier candidate wins a tie.
    if (!best || distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

void warn_unknown_config_keys(const std::filesystem::path& file, std::span<const UnknownConfigKey> keys) {
  // What this process has warned about: file, line and key.
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::size_t, std::string>> warned;
  std::error_code ec;
  // Resolves the path so that different spellings of one file share a record; if that fails, the
  // path as given serves. The messages show the path as given.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(file, ec);
  const std::string file_key = (ec ? file : canonical).native();
  const std::string file_text = platform::files::path_text(file);
  // Guards `warned`, which all callers share; the path work above needs no lock.
  std::lock_guard lock(mutex);
  for (const UnknownConfigKey& k : keys) {
    // Emplace reports false for a triple already recorded. The line is part of it, so a key that
    // has moved to another line is warned about again.
    if (!warned.emplace(file_key, k.line, k.key).second) continue;
    if (k.taken) {
      platform::logging::warn("study_config::loader", "{}:{}: configuration key `{}` is not written; taking {}",
                              file_text, k.line, k.key, *k.taken);
      continue;
    }
    if (k.unknown_value) {
      platform::logging::warn("study_config::loader", "{}:{}: configuration key `{}` has an unknown value {}",
                              file_text, k.line, k.key, *k.unknown_value);
      continue;
    }
    std::string message = fmt::format("{}:{}: unknown configuration {} `{}` is ignored", file_text, k.line,
                                      k.section ? "section" : "key", k.key);
    if (k.suggestion) message += fmt::format("; did you mean `{}`?", *k.suggestion);
    platform::logging::warn("study_config::loader", "{}", message);
  }
}

std::expected<PipelineConfig, RegisterLoadError> load_config_text(const std::filesystem::path& path,
                                                                  std::vector<UnknownConfigKey>* unknown_keys) {
  auto data = platform::files::read_all(path);
  if (!data) return std::unexpected(RegisterLoadError::config_read(data.error()));
  // Checked before parsing, so that bad bytes are reported as a read failure and not as a TOML
  // error.
  if (!platform::text::is_valid_utf8(*data)) {
    return std::unexpected(
        RegisterLoadError::config_read(platform::files::IoError::other("stream did not contain valid UTF-8")));
  }
  auto config = parse_pipeline_config_toml(*data, unknown_keys);
  // The error is rendered here, so callers from this level up get its text, not its span or key
  // path.
  if (!config) return std::unexpected(RegisterLoadError::toml_parse(config.error().to_string()));
  return std::move(*config);
}

std::string ConfigError::to_string() const {
  return fmt::format("Failed to load config {}: {}", path, error.to_string());
}

// Loads as load_config_text does, and pairs a failure with the path so that the message can name
// the file.
std::expected<PipelineConfig, ConfigError> load_pipeline_config(const std::filesystem::path& path,
                                                                std::vector<UnknownConfigKey>* unknown_keys) {
  auto config = load_config_text(path, unknown_keys);
  if (!config) {
    return std::unexpected(ConfigError{platform::files::path_text(path), std::move(config.error())});
  }
  return std::move(*config);
}

}  // namespace study_config
