#pragma once
// The release screening of a run's outputs: every output file is classified ("ready", "review",
// "block"), what may be handed over is copied into the release folder ("ready" and "review"),
// tables held back for small counts get a masked copy in "ready", and "dst_export_check.csv"
// lists every screened file with its status and reasons below one summary row.
#include "pipeline_runner/release/export_classify.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "study_config/config.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace pipeline_runner {

struct ExportScreeningSummary {
  std::filesystem::path export_dir;
  std::filesystem::path check_path;
  std::vector<ExportCheckRecord> records;  // sorted by path, in their final state
  std::uint64_t summary_ready = 0;
  std::uint64_t summary_review = 0;
  std::uint64_t summary_block = 0;
  std::uint64_t copied_ready = 0;  // plain and masked ready copies
  std::uint64_t copied_ready_masked = 0;
  std::uint64_t copied_review = 0;
};

// The candidate files below each of `roots`: links and other non-directories are listed, not
// followed; the export directory, the check file, directories named "safe_download" or
// "disclosure", marked output folders below a root (another stage's or another tree's stage
// folder) and files named "dst_export_check.csv" (ASCII case ignored) are left out.
std::expected<std::vector<std::filesystem::path>, ExportCheckError> collect_export_candidates(
    std::span<const std::filesystem::path> roots, const std::filesystem::path& export_dir,
    const std::filesystem::path& check_path);

// Screens the files below each of `stage_dirs` (directories below output_dir) into the release
// folder output_dir/config.output_dir and writes the check table at check_path. Nothing when the
// export is switched off. Per-file problems become reasons; the run fails only on a bad release
// folder setting (InvalidConfig), a failed reset or walk (Io) or a failed check table (Csv, Io).
// `context`: the files drawn from the unmasked tables and the other stage's released copies.
std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> screen_export_stage_outputs(
    const std::filesystem::path& output_dir, std::span<const std::filesystem::path> stage_dirs,
    const std::filesystem::path& check_path, const study_config::DstExportConfig& config,
    const ScreeningContext& context = {});

// The same with output_dir as the one directory screened.
std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> screen_export_outputs(
    const std::filesystem::path& output_dir, const std::filesystem::path& check_path,
    const study_config::DstExportConfig& config);

}  // namespace pipeline_runner
