#pragma once
// The disclosure check: every CSV table of a stage's output directory (outside the release
// folder) judged by the shared screening rules, one verdict per table in
// "diagnostics/disclosure_report.csv". It reports only; nothing is masked or copied.
//
// Verdicts (column "status"):
//   "blocked_individual_level"  a header names an identifier; blocked_reason lists those headers
//                               in header order, as written, joined with ","
//   "exported_masked"           masked_cells small cells in count-like columns
//   "exported"                  none
//   "blocked_unreadable"        the table could not be judged: blocked_reason says why (not a
//                               regular file, a record whose field count differs from the header
//                               row, text that is not UTF-8); the check goes on with the next table
#include "analysis_core/settings.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/csv/matching_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace pipeline_runner {

using study_reporting::DisclosureReportRow;

// The verdicts on the CSV tables below stage_dir, leaving out release_folder and symbolic links,
// sorted by file. Each table is read with the delimiter sniffed from its first bytes. Fails (Io)
// when a directory cannot be listed or a table cannot be opened or read.
// `released`: the other stage's released copies, which the audit of the stage's tables takes as
// shown (the release screening's own audit takes them so too).
std::expected<std::vector<DisclosureReportRow>, study_config::RegisterLoadError> disclosure_report_rows(
    const std::filesystem::path& stage_dir, const std::filesystem::path& release_folder, std::uint64_t min_cell,
    std::span<const ReleasedTable> released = {});

// With the engine settings the stage ran with (run_disclosure_check, disclosure_min_cell: the
// configuration's and the forwarded engine arguments'), or for a stage that ran no engine those
// of the configuration alone: nothing when the check is off; otherwise writes the report (an
// empty file for no tables). Errors: InvalidConfig "analysis" when the configuration's engine
// options do not parse, the release folder's InvalidConfig, Io for any file failure (an earlier
// report then stays).
// `other_stage`: the prematch folder an analysis read, whose released copies the audit takes as
// shown.
std::expected<void, study_config::RegisterLoadError> write_disclosure_report(
    const study_config::PipelineConfig& config, const std::filesystem::path& stage_dir,
    const std::optional<analysis_core::AnalysisSettings>& engine_settings,
    const std::optional<std::filesystem::path>& other_stage = std::nullopt);

}  // namespace pipeline_runner
