/*
 * Turns the counters a reader gathered for one file into QC rows and log warnings, and holds the
 * small tests a reader makes on the way. Partial counters are summed with += and the total is then
 * handed to record_file_checks, which appends to the caller's list and leaves earlier rows in
 * place. Row counts and column gaps go into two separate warnings, while a file without records
 * ends early with a single row.
 */
#include "cohort_builder_common/input_checks.hpp"

#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <system_error>

namespace cohort_builder_common {

std::string ColumnGap::key() const {
  return (instead.empty() ? "missing_column_" : "fallback_column_") + platform::text::to_ascii_lower(column);
}

FileChecks& FileChecks::operator+=(const FileChecks& o) noexcept {
  records += o.records;
  invalid_person_id += o.invalid_person_id;
  missing_person += o.missing_person;
  invalid_date += o.invalid_date;
  negative_amount += o.negative_amount;
  missing_key += o.missing_key;
  // Names are not summed: the left side keeps its own and takes the other's only while it has
  // none. Parts added together must therefore share one key column, or the second's count would be
  // reported under the first's name.
  if (key_column.empty()) key_column = o.key_column;
  unlinked_key += o.unlinked_key;
  if (linked_to.empty()) linked_to = o.linked_to;
  missing_value += o.missing_value;
  if (value_column.empty()) value_column = o.value_column;
  return *this;
}

bool FileChecks::dropped_rows() const noexcept {
  // negative_amount is left out because those rows are kept: a file with negative_amount = 3 and
  // nothing else gives false.
  return missing_person != 0 || missing_key != 0 || unlinked_key != 0 || missing_value != 0 ||
         invalid_person_id != 0 || invalid_date != 0;
}

bool is_person_number(std::string_view text) noexcept {
  // Only this local view is trimmed, so a padded number passes while the caller's text still holds
  // its padding.
  const std::string_view t = platform::text::trim(text);
  if (t.size() != 10) return false;
  for (const char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> zero_byte_file_text(const std::filesystem::path& path) {
  // With an error_code, file_size reports a failure through ec instead of throwing.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != 0) return std::nullopt;
  return platform::files::path_text(path) + ": the file is empty (0 bytes); a register file has at least a header";
}

void record_file_checks(std::string_view target, std::string_view source, std::string_view label, std::string_view file,
                        const FileChecks& checks, InputFileCounts& out) {
  const auto row = [&](std::string_view key, std::uint64_t count) {
    out.push_back({std::string(source), std::string(key), count, std::string(file)});
  };
  if (checks.records == 0) {
    row("empty_file", 1);
    platform::logging::warn(target, "{} file {} has no records and is read as empty (empty_file)", label, file);
    return;
  }
  std::string said;
  // Writes the QC row and the matching phrase of the warning together, so the two cannot disagree;
  // a zero count leaves neither.
  const auto count = [&](std::string_view key, std::uint64_t n, std::string_view what) {
    if (n == 0) return;
    row(key, n);
    if (!said.empty()) said += ", ";
    said += fmt::format("{} row(s) {} ({})", n, what, key);
  };
  count("missing_person", checks.missing_person, "dropped for a blank person number");
  // The count is tested before the key is built, since key_column may be empty when no key was
  // blank.
  if (checks.missing_key != 0) {
    count("missing_" + platform::text::to_ascii_lower(checks.key_column), checks.missing_key,
          fmt::format("dropped for a blank {}", checks.key_column));
  }
  if (checks.unlinked_key != 0) {
    count("unlinked_" + platform::text::to_ascii_lower(checks.key_column), checks.unlinked_key,
          fmt::format("dropped for a {} that links to no {} read", checks.key_column, checks.linked_to));
  }
  if (checks.missing_value != 0) {
    count("missing_" + platform::text::to_ascii_lower(checks.value_column), checks.missing_value,
          fmt::format("dropped for a blank {}", checks.value_column));
  }
  count("invalid_person_id", checks.invalid_person_id, "dropped for a person number that is not 10 digits");
  count("invalid_date", checks.invalid_date, "dropped for a date that is no date or lies after the last year");
  count("negative_amount", checks.negative_amount, "kept with a negative amount");
  if (!said.empty()) platform::logging::warn(target, "{} file {}: {}", label, file, said);
  if (checks.column_gaps.empty()) return;
  std::string gaps;
  for (const ColumnGap& gap : checks.column_gaps) {
    // A gap of column "ATC" with no replacement gives the key "missing_column_atc"; with one it
    // would be "fallback_column_atc".
    const std::string key = gap.key();
    row(key, 1);
    if (!gaps.empty()) gaps += "; ";
    gaps += gap.instead.empty() ? fmt::format("no {}: {} ({})", gap.column, gap.loses, key)
                                : fmt::format("no {}, {} read in its place: {} ({})", gap.column, gap.instead,
                                              gap.loses, key);
  }
  platform::logging::warn(target, "{} file {} lacks columns its results depend on: {}", label, file, gaps);
}

void record_unmatched_source(std::string_view target, std::string_view source, std::string_view label,
                             std::string_view pattern, InputFileCounts& out) {
  platform::logging::warn(target, "{} path {} matches no file; {} is skipped", label, pattern, label);
  // The status text travels in the file field, as no file was matched.
  out.push_back({std::string(source), "status", 0, "skipped"});
}

}  // namespace cohort_builder_common
