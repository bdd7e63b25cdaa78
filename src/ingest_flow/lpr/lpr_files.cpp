/*
 * Shared groundwork for the steps that read register files: it resolves path lists to files, turns
 * failures into one step error type and logs per-file findings under one target. A path list is
 * expanded under its roots first and then thinned by the year in the file names, so a resolution
 * failure ends the work before the year filter runs. The helpers keep no state of their own;
 * results go back to the caller or into the count list it passes in.
 */
#include "ingest_flow/lpr/lpr_files.hpp"

#include "cohort_builder_ingest/register_errors.hpp"
#include "platform/files/files.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace ingest_flow::lpr {

RegisterLoadError lpr_reader_error_text(const LprReaderError& error, const std::string& file,
                                        const std::string& other) {
  std::string text = error.to_string();
  // An empty string is found in any text, so `other` is tested for emptiness first; without that
  // test a single-file error would count as named and lose its file.
  const bool named = text.find(platform::files::path_text(file)) != std::string::npos ||
                     (!other.empty() && text.find(platform::files::path_text(other)) != std::string::npos);
  if (!named) {
    text = other.empty() ? cohort_builder_ingest::in_file(file, text)
                         : fmt::format("{} and {}: {}", platform::files::path_text(file),
                                       platform::files::path_text(other), text);
  }
  return RegisterLoadError::with_text(RegisterLoadError::Kind::LprSas, std::move(text));
}

RegisterLoadError lpr_io_error(std::string text) { return RegisterLoadError::io_other(std::move(text)); }

bool blank_spec(std::string_view spec) noexcept { return platform::text::trim(spec).empty(); }

void record_lpr_file_checks(std::string_view label, const std::string& file, cohort_builder_common::FileChecks checks,
                            cohort_builder_common::InputFileCounts& out, std::string_view source) {
  if (!checks.dropped_rows() && checks.column_gaps.empty()) return;
  checks.records = std::max<std::uint64_t>(checks.records, 1);
  cohort_builder_common::record_file_checks(kLprLogTarget, source, label, file, checks, out);
}

void log_lpr_event(std::string_view message, std::vector<std::pair<std::string, std::string>> fields) {
  using platform::logging::Level;
  // Tested before the field list is built, so a disabled level skips that work.
  if (!platform::logging::enabled(Level::Info, kLprLogTarget)) return;
  std::vector<platform::logging::Field> out;
  out.reserve(fields.size());
  for (auto& [name, value] : fields) out.push_back({std::move(name), std::move(value)});
  platform::logging::event(Level::Info, kLprLogTarget, message, std::move(out));
}

StepResult<FileList> resolve_year_filtered_files(std::string_view label, std::span<const std::string> roots,
                                                 std::string_view spec, const YearWindow& window,
                                                 std::string_view skip_message) {
  auto files = study_config::resolve_input_files(label, roots, spec, study_config::kDataForms);
  // Just the text of the resolution error survives; its kind becomes I/O.
  if (!files) return std::unexpected(lpr_io_error(files.error().text));
  study_config::YearFilterResult kept =
      study_config::filter_files_by_year_range(std::move(*files), window.start, window.end);
  // With nothing left out the event is skipped, so a logged count is at least 1.
  if (kept.dropped > 0) log_lpr_event(skip_message, {{"skipped", fmt::format("{}", kept.dropped)}});
  return std::move(kept.files);
}

}  // namespace ingest_flow::lpr
