#include "pipeline_runner/release/screening.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "pipeline_runner/release/folder.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "platform/interrupt/interrupt.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pipeline_runner::release_screening";

bool same_path(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

bool has_reason(const ExportCheckRecord& rec, std::string_view text) {
  return std::ranges::any_of(rec.reasons, [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

// A copy whose own file could not be written (not one whose source could not be read): the
// release then is not what the check table says, and the stage fails.
struct FailedCopy {
  std::string path;
  std::string_view area;
  std::string error;
};

// The copy pass over the sorted records: ready copies, masked ready copies of tables held back
// for small counts, review copies. A failed copy becomes a reason on its record; those whose file
// could not be written are returned.
std::vector<FailedCopy> copy_records(ExportScreeningSummary& s, const fs::path& output_dir,
                                     const study_config::DstExportConfig& config, const StageScreen& stage) {
  std::vector<FailedCopy> failed;
  const auto note = [&](const ExportCheckRecord& rec, std::string_view area, const ExportCheckError& e) {
    if (e.copy_not_written) failed.push_back({rec.path, area, e.to_string()});
  };
  for (ExportCheckRecord& rec : s.records) {
    if (rec.status == ExportStatus::ready) {
      if (!config.include_ready) continue;
      // A table of ours leaves with its statistics at publication precision.
      std::expected<bool, ExportCheckError> published = false;
      if (rec.extension == ".csv") {
        published =
            write_published_ready_copy(output_dir, s.export_dir, rec.native_path, config.min_cell_count, &stage);
      }
      std::expected<void, ExportCheckError> r;
      if (!published) {
        r = std::unexpected(std::move(published.error()));
      } else if (!*published) {
        r = copy_export_file(output_dir, s.export_dir, "ready", rec.native_path);
      }
      if (r) {
        ++s.copied_ready;
      } else {
        rec.reasons.push_back(fmt::format("Copy to ready failed ({}); manual review required.", r.error().to_string()));
        rec.status = ExportStatus::review;
        note(rec, "ready", r.error());
      }
      continue;
    }
    if (rec.status != ExportStatus::review) continue;
    const bool table = rec.extension == ".csv" || rec.extension == ".tab" || rec.extension == ".txt";
    // Nothing says what a table of ours without a declaration hides: it gets no masked copy.
    // Nor a table the audit still finds a count given back from, nor one masked for the most part:
    // they go to review whole.
    if (config.include_ready && table && has_reason(rec, "small-cell") && !has_reason(rec, kReasonUndeclared) &&
        !has_reason(rec, kReasonAtRisk) && !has_reason(rec, kReasonCostAtRisk) &&
        !has_reason(rec, kReasonNothingShown) && !has_reason(rec, kReasonSparsePrefix) &&
        !has_reason(rec, kReasonCostUnrelated) && !has_reason(rec, kReasonCountUnrelated)) {
      auto m = write_masked_ready_copy(output_dir, s.export_dir, rec.native_path, config.min_cell_count, &stage);
      if (!m) {
        rec.reasons.push_back(fmt::format("Masking failed ({}); ready copy not written.", m.error().to_string()));
        note(rec, "ready", m.error());
      } else if (*m) {
        rec.reasons.push_back(fmt::format("Masked ready copy written: count-like values <= {} replaced with '***'.",
                                          config.min_cell_count));
        ++s.copied_ready_masked;
        ++s.copied_ready;
      } else {
        rec.reasons.emplace_back("Masking attempted but no eligible count-like cells were rewritten.");
      }
    }
    if (config.include_review) {
      if (auto r = copy_export_file(output_dir, s.export_dir, "review", rec.native_path); r) {
        ++s.copied_review;
      } else {
        rec.reasons.push_back(fmt::format("Copy to review failed ({}); file not copied.", r.error().to_string()));
        note(rec, "review", r.error());
      }
    }
  }
  return failed;
}

// The failure of a screening whose copies were not all written: how many, and the first.
ExportCheckError copies_not_written(const fs::path& export_dir, const std::vector<FailedCopy>& failed) {
  const FailedCopy& first = failed.front();
  std::string text = fmt::format("the release copy of {} could not be written to {}/{} ({})", first.path,
                                 platform::files::path_text(export_dir), first.area, first.error);
  if (failed.size() > 1) text += fmt::format(", nor {} more release copies", failed.size() - 1);
  text += "; the release folder does not hold what the check table lists";
  return ExportCheckError::io(std::move(text));
}

// A failure of the check table names it, whatever layer gave the error (a full disk reports
// only the system's text).
ExportCheckError check_table_error(ExportCheckError::Kind kind, const fs::path& path, std::string text) {
  const std::string name = platform::files::path_text(path);
  if (text.find(name) == std::string::npos) text = fmt::format("failed to write {}: {}", name, text);
  return {kind, {}, std::move(text)};
}

std::expected<void, ExportCheckError> write_check_table(const ExportScreeningSummary& s) {
  using Kind = ExportCheckError::Kind;
  auto table = platform::csv_rows::TableFile::open(s.check_path);
  if (!table) return std::unexpected(check_table_error(Kind::Csv, s.check_path, table.error().to_string()));
  platform::csv::Writer& w = (*table)->writer();
  auto end_record = [&]() -> std::expected<void, ExportCheckError> {
    if (auto e = w.end_record(); !e) {
      return std::unexpected(check_table_error(Kind::Csv, s.check_path, e.error().to_string()));
    }
    return {};
  };
  for (std::string_view h :
       {"path", "size_bytes", "extension", "status", "parsed", "reasons", "summary_ready", "summary_review",
        "summary_block", "copied_ready", "copied_ready_masked", "copied_review"}) {
    w.plain_field(h);
  }
  if (auto e = end_record(); !e) return e;
  w.plain_field("__summary__");
  for (int i = 0; i < 5; ++i) w.plain_field("");
  for (std::uint64_t n :
       {s.summary_ready, s.summary_review, s.summary_block, s.copied_ready, s.copied_ready_masked, s.copied_review}) {
    w.plain_field(fmt::format("{}", n));
  }
  if (auto e = end_record(); !e) return e;
  for (const ExportCheckRecord& rec : s.records) {
    w.field(rec.path);
    w.plain_field(fmt::format("{}", rec.size_bytes));
    w.field(rec.extension);
    w.plain_field(export_status_text(rec.status));
    w.plain_field(rec.parsed ? "true" : "false");
    w.field(fmt::format("{}", fmt::join(rec.reasons, " | ")));
    for (int i = 0; i < 6; ++i) w.plain_field("");
    if (auto e = end_record(); !e) return e;
  }
  if (auto done = (*table)->finish(); !done) {
    return std::unexpected(check_table_error(Kind::Io, s.check_path, done.error().to_string()));
  }
  return {};
}

}  // namespace

std::expected<std::vector<fs::path>, ExportCheckError> collect_export_candidates(std::span<const fs::path> roots,
                                                                                 const fs::path& export_dir,
                                                                                 const fs::path& check_path) {
  std::vector<fs::path> walked;
  for (const fs::path& r : roots) {
    if (!starts_with_components(r, export_dir)) walked.push_back(r);
  }
  std::vector<fs::path> candidates;
  auto done = walk_output_tree(walked, [&](const fs::path& path, fs::file_status own) {
    if (starts_with_components(path, export_dir) || same_path(path, check_path)) return false;
    const std::string name = path.filename().native();
    if (fs::is_directory(own)) {
      // A stage folder lying inside (the other stage's, or another output tree's) holds files of
      // another run: that run screens them.
      return !platform::text::iequals_ascii(name, "safe_download") &&
             !platform::text::iequals_ascii(name, "disclosure") && !orchestrator_core::is_marked_output_folder(path);
    }
    // The check table, the disclosure report and the run manifest are written after the
    // screening: an earlier run's copy of any of them is never screened.
    if (!platform::text::iequals_ascii(name, artifact_names::kDstExportCheckCsv) &&
        !platform::text::iequals_ascii(name, artifact_names::kDisclosureReportCsv) &&
        !platform::text::iequals_ascii(name, artifact_names::kRunManifestJson) &&
        !artifact_registry::is_run_housekeeping_file(name)) {
      candidates.push_back(path);
    }
    return false;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return candidates;
}

std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> screen_export_stage_outputs(
    const fs::path& output_dir, std::span<const fs::path> stage_dirs, const fs::path& check_path,
    const study_config::DstExportConfig& config, const ScreeningContext& context) {
  if (!config.enabled) return std::nullopt;
  auto folder = resolve_release_folder(output_dir, config.output_dir);
  if (!folder) {
    return std::unexpected(ExportCheckError::invalid_config(std::string(kReleaseFolderKey), std::move(folder.error())));
  }
  ExportScreeningSummary s;
  s.export_dir = std::move(*folder);
  s.check_path = check_path;
  // A stage screening its own folder below the base replaces only its own copies; the other
  // stage's stay.
  fs::path stage_entry;
  if (stage_dirs.size() == 1) stage_entry = release_stage_entry(stage_dirs.front(), output_dir);
  const fs::path relative = strip_path_prefix(s.export_dir, output_dir).value_or(fs::path());
  if (auto reset = reset_release_folder(output_dir, relative, stage_entry); !reset) {
    return std::unexpected(std::move(reset.error()));
  }
  // The entry is this stage folder's from now on: another output tree's run is refused it.
  if (stage_dirs.size() == 1) {
    if (auto owned = write_release_entry_owner(output_dir, relative, stage_entry, release_owner_text(stage_dirs[0]));
        !owned) {
      return std::unexpected(std::move(owned.error()));
    }
  }
  auto candidates = collect_export_candidates(stage_dirs, s.export_dir, check_path);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  s.records.reserve(candidates->size());
  // The stage's own tables are judged together first: a count hidden in one must not show in
  // another. On a stage with many small counts that takes a while: the log says it has begun.
  platform::logging::event(platform::logging::Level::Info, kLogTarget, "Release screening started",
                           {{"export_dir", platform::files::path_text(s.export_dir)},
                            {"files", fmt::format("{}", candidates->size())}});
  const StageScreen stage(*candidates, config.min_cell_count, context.released,
                          stage_dirs.size() == 1 ? stage_dirs.front() : output_dir);
  if (stage.stopped()) {
    // A stop signal came while the tables were judged: no copy is made from an unfinished audit,
    // and the folder is left as emptied for this stage.
    ExportCheckError failure = ExportCheckError::interrupted(platform::interrupt::interrupt_signal());
    if (auto cleared = reset_release_folder(output_dir, relative, stage_entry); !cleared) {
      failure.message += "; the release copies could not be removed: " + cleared.error().to_string();
    }
    return std::unexpected(std::move(failure));
  }
  for (const fs::path& c : *candidates) {
    s.records.push_back(classify_export_file(c, output_dir, config, &stage, context.drawn_from_tables));
  }
  std::ranges::stable_sort(s.records, {}, &ExportCheckRecord::path);

  const std::vector<FailedCopy> failed = copy_records(s, output_dir, config, stage);
  for (const ExportCheckRecord& rec : s.records) {
    switch (rec.status) {
      case ExportStatus::ready:
        ++s.summary_ready;
        break;
      case ExportStatus::review:
        ++s.summary_review;
        break;
      case ExportStatus::block:
        ++s.summary_block;
        break;
    }
  }
  if (auto written = write_check_table(s); !written) {
    // Without its check table the release folder must not hold this run's copies: they are
    // removed the way the folder was emptied before screening (this stage's only).
    ExportCheckError failure = std::move(written.error());
    if (auto cleared = reset_release_folder(output_dir, relative, stage_entry); !cleared) {
      failure.message += "; the release copies could not be removed: " + cleared.error().to_string();
    }
    return std::unexpected(std::move(failure));
  }
  // The table says why; the stage fails, and a failed stage withdraws its copies.
  if (!failed.empty()) return std::unexpected(copies_not_written(s.export_dir, failed));
  platform::logging::event(platform::logging::Level::Info, kLogTarget, "Release screening written",
                           {{"export_dir", platform::files::path_text(s.export_dir)},
                            {"ready", fmt::format("{}", s.summary_ready)},
                            {"review", fmt::format("{}", s.summary_review)},
                            {"block", fmt::format("{}", s.summary_block)},
                            {"copied_ready", fmt::format("{}", s.copied_ready)},
                            {"copied_ready_masked", fmt::format("{}", s.copied_ready_masked)},
                            {"copied_review", fmt::format("{}", s.copied_review)}});
  return s;
}

std::expected<std::optional<ExportScreeningSummary>, ExportCheckError> screen_export_outputs(
    const fs::path& output_dir, const fs::path& check_path, const study_config::DstExportConfig& config) {
  const fs::path roots[] = {output_dir.empty() ? fs::path(".") : output_dir};
  return screen_export_stage_outputs(output_dir, roots, check_path, config);
}

}  // namespace pipeline_runner
