/*
 * Gives each CSV table of a stage folder a verdict on whether it may be released, and writes the
 * verdicts as one report. The tables are listed first, then the regular ones are screened
 * together, since what one table shows can give back a count another hides. Only then is each read
 * again on its own, with what the joint screening hid in it. A table that cannot be judged becomes
 * a blocked row, while a failure to open or read one ends the check without a report. With the
 * check turned off in the settings, the earlier report is removed instead.
 */
#include "pipeline_runner/release/disclosure_check.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "orchestrator_core/output_folder.hpp"
#include "pipeline_runner/output_layout.hpp"
#include "pipeline_runner/release/export_check.hpp"
#include "pipeline_runner/release/export_files.hpp"
#include "pipeline_runner/release/export_rules.hpp"
#include "pipeline_runner/release/stage_screen.hpp"
#include "pipeline_runner/release/table_screen.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/files/files.hpp"
#include "platform/text/text.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace fs = std::filesystem;
using study_config::RegisterLoadError;

namespace {

// An entry with a table's name that is no regular file stays in the list with regular false, so
// that it gets a blocked row in the report instead of being passed over in silence.
struct FoundTable {
  fs::path path;
  bool regular = true;
};

RegisterLoadError io_error(std::string text) { return RegisterLoadError::io_other(std::move(text)); }

// The extension includes its dot, hence the length of 4: "a.CSV" passes, "a.csv.gz" has the
// extension ".gz" and does not. A file named just ".csv" has no extension and is no table either.
bool is_csv_name(const fs::path& path) {
  const std::string ext = path.extension().native();
  return ext.size() == 4 && platform::text::iequals_ascii(std::string_view(ext).substr(1), "csv");
}

// The tables below stage_dir, links never followed, the release folder left out, and so is a
// stage folder of another run lying inside (the other stage's): its own run judges its tables.
std::expected<std::vector<FoundTable>, RegisterLoadError> find_tables(const fs::path& stage_dir,
                                                                      const fs::path& release_folder) {
  std::vector<FoundTable> tables;
  const fs::path roots[] = {stage_dir};
  auto done = walk_output_tree(roots, [&](const fs::path& path, fs::file_status own) {
    if (starts_with_components(path, release_folder) || fs::is_symlink(own)) return false;
    if (fs::is_directory(own) && orchestrator_core::is_marked_output_folder(path)) return false;
    // The report never lists itself (an earlier run's copy of it), nor the release screening's check
    // table, which the screening never hands over: listed, it would read as exported.
    const std::string name = path.filename().native();
    // A directory named like a table is not listed, but the walk goes on past it.
    if (!fs::is_directory(own) && is_csv_name(path) &&
        !platform::text::iequals_ascii(name, artifact_names::kDisclosureReportCsv) &&
        !platform::text::iequals_ascii(name, artifact_names::kDstExportCheckCsv)) {
      tables.push_back({path, fs::is_regular_file(own)});
    }
    return true;
  });
  if (!done) return std::unexpected(io_error(done.error().message));
  // Sorted so that the joint screening gets the tables in the same order whatever order the file
  // system lists them in.
  std::ranges::sort(tables, {}, &FoundTable::path);
  return tables;
}

DisclosureReportRow unreadable(std::string file, std::string reason) {
  return {std::move(file), "blocked_unreadable", std::move(reason), 0, std::nullopt, std::nullopt};
}

// The verdict on one table. A table that cannot be judged gets its own verdict; only a failure
// to open or read the file ends the check.
std::expected<DisclosureReportRow, RegisterLoadError> judge_table(const FoundTable& table, std::string file,
                                                                  std::uint64_t min_cell, const StageScreen& stage) {
  // A FIFO or device named like a table is never opened: it could block the run.
  if (!table.regular) return unreadable(std::move(file), "not a regular file");
  const auto read_failure = [&](const ExportCheckError& e) {
    return io_error(fmt::format("failed to read {}: {}", platform::files::path_text(table.path), e.to_string()));
  };
  auto opened = ScreenedTable::open(table.path);
  if (!opened) return std::unexpected(read_failure(opened.error()));
  ScreenedTable& reader = **opened;
  platform::csv::Record record;
  auto got = reader.next_raw(record);
  if (!got) return std::unexpected(read_failure(got.error()));
  // A file without even a header row holds nothing to hide: it counts as exported with 0 masked
  // cells.
  if (!*got) return DisclosureReportRow{std::move(file), "exported", std::nullopt, 0, std::nullopt, std::nullopt};

  std::vector<std::string> header;
  std::vector<std::string> identifiers;
  for (std::size_t i = 0; i < record.size(); ++i) {
    // Decoded leniently, so that the identifier check comes before the one for invalid text: a
    // header with both an identifier column and broken bytes is reported as individual-level, not
    // as unreadable.
    header.push_back(platform::text::utf8_lossy(record[i]));
    if (is_identifier_column(header.back())) identifiers.push_back(header.back());
  }
  if (!identifiers.empty()) {
    return DisclosureReportRow{
        std::move(file), "blocked_individual_level", fmt::format("{}", fmt::join(identifiers, ",")), 0, std::nullopt,
        std::nullopt};
  }
  if (auto bad = invalid_text(record)) return unreadable(std::move(file), bad->message);
  // The path must be one the joint screening was given, as what it hid in this table is looked up
  // by it.
  TableScreen screen(header, min_cell, table.path.filename().native(), stage.hides_of(table.path));
  while (true) {
    auto more = reader.next_raw(record);
    if (!more) return std::unexpected(read_failure(more.error()));
    if (!*more) break;
    // One uneven record is enough to block the whole table: its fields could not be matched to
    // columns with certainty.
    if (record.size() != header.size()) {
      return unreadable(std::move(file), fmt::format("the record on line {} has {} fields, the header row has {}",
                                                     record.line, record.size(), header.size()));
    }
    if (auto bad = invalid_text(record)) return unreadable(std::move(file), bad->message);
    screen.add(record);
  }
  // Person numbers under any header block the table like an identifier header.
  if (const auto person_numbers = screen.person_number_columns(); !person_numbers.empty()) {
    return DisclosureReportRow{
        std::move(file), "blocked_individual_level", fmt::format("{}", fmt::join(person_numbers, ",")), 0, std::nullopt,
        std::nullopt};
  }
  // Asked only after the last record, because which counts are hidden depends on the whole table.
  const std::uint64_t cells = screen.masked_cells();
  std::string ranges = stage.audited_ranges_of(table.path);
  // The verdict follows the number of masked cells alone: 3 give exported_masked, 0 give exported,
  // even when the audit left ranges to show.
  return DisclosureReportRow{
      std::move(file), cells > 0 ? "exported_masked" : "exported",
      std::nullopt,    cells,
      std::nullopt,    ranges.empty() ? std::nullopt : std::optional<std::string>(std::move(ranges))};
}

}  // namespace

std::expected<std::vector<DisclosureReportRow>, RegisterLoadError> disclosure_report_rows(
    const fs::path& stage_dir, const fs::path& release_folder, std::uint64_t min_cell,
    std::span<const ReleasedTable> released) {
  auto tables = find_tables(stage_dir, release_folder);
  if (!tables) return std::unexpected(std::move(tables.error()));
  std::vector<fs::path> regular;
  for (const FoundTable& t : *tables) {
    // Only regular files go to the joint screening, for the same reason that judge_table refuses
    // the others: opening a FIFO could block.
    if (t.regular) regular.push_back(t.path);
  }
  const StageScreen stage(regular, min_cell, released, stage_dir);
  if (stage.stopped()) {
    if (auto stop = RegisterLoadError::if_interrupted()) return std::unexpected(std::move(*stop));
  }
  std::vector<DisclosureReportRow> rows;
  rows.reserve(tables->size());
  for (const FoundTable& t : *tables) {
    // Named relative to the stage folder, or by the whole path when that prefix does not fit.
    std::string file = platform::files::path_text(strip_path_prefix(t.path, stage_dir).value_or(t.path));
    std::ranges::replace(file, '\\', '/');
    auto row = judge_table(t, std::move(file), min_cell, stage);
    // One read failure drops the rows already made, so a report never covers just some of the
    // tables.
    if (!row) return std::unexpected(std::move(row.error()));
    // Set here for every row, blocked ones included, as judge_table fills in no threshold.
    row->small_cell_threshold = min_cell;
    rows.push_back(std::move(*row));
  }
  // Sorted again because paths compare by component and the report's names by character: "a/b.csv"
  // comes before "a-b.csv" as a path, but after it as text, '-' being lower than '/'.
  std::ranges::stable_sort(rows, {}, &DisclosureReportRow::file);
  return rows;
}

std::expected<void, RegisterLoadError> write_disclosure_report(
    const study_config::PipelineConfig& config, const fs::path& stage_dir,
    const std::optional<analysis_core::AnalysisSettings>& engine_settings, const std::optional<fs::path>& other_stage) {
  // Settings handed in by the caller win; the configuration is read only without them.
  auto settings = engine_settings ? std::expected<analysis_core::AnalysisSettings, RegisterLoadError>(*engine_settings)
                                  : configured_analysis_settings(config, stage_dir);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const fs::path target = artifact_registry::artifact_output_path(stage_dir, artifact_names::kDisclosureReportCsv);
  if (!settings->run_disclosure_check) {
    // An earlier run's report would be read and released as this run's check.
    if (auto gone = platform::files::remove_file_if_exists(target); !gone) {
      return std::unexpected(RegisterLoadError::on_file(platform::files::FileOperation::remove, target, gone.error()));
    }
    return {};
  }
  // Needed before the tables are listed, as the walk leaves this folder out: its released copies
  // would otherwise be judged as tables of the stage.
  auto release_folder = validate_dst_export_output_dir(stage_dir, config.report.dst_export.output_dir);
  if (!release_folder) return std::unexpected(std::move(release_folder.error()));
  const ScreeningContext context = screening_context(config, stage_dir, other_stage);
  auto rows = disclosure_report_rows(stage_dir, *release_folder, settings->disclosure_min_cell, context.released);
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (auto written = platform::csv_rows::write_csv_rows(*rows, target); !written) {
    return std::unexpected(RegisterLoadError::io(std::move(written.error())));
  }
  return {};
}

}  // namespace pipeline_runner
