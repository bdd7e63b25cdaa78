/*
 * Turns the configured LMDB prescription files into yearly usage tables and component-panel rows.
 * The step resolves the file list, cuts it to the study years, reads the kept files in parallel
 * into one sealed aggregate per file, and merges those before the result is finished. In both
 * formats a record passes two gates on its way to the aggregate: the input checks, which count per
 * file, and then the record filter. The panel and the Arrow writers take their rows by index from
 * the same finished read, so they agree in content and order.
 */
#include "cohort_builder_ingest/prescription_pipeline.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/cost_source_support.hpp"
#include "platform/text/text.hpp"
#include "study_reporting/arrow/tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cohort_builder_ingest {

namespace {

constexpr std::string_view kTarget = "cohort_builder_ingest::prescription_pipeline";

RegisterLoadError sas_failure(std::string text) {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::LmdbSas, std::move(text));
}

// Every failure names its file: a delivery holds one LMDB file per year. A read that ran out of
// file says that the file is cut short.
RegisterLoadError sas_failure_at(const std::string& path_text, const std::string& error) {
  return sas_failure("sas7bdat error at " + path_text + ": " + error);
}
RegisterLoadError sas_failure_at(const std::string& path_text, const SasError& error) {
  std::string text = error.to_string();
  // An Io error with OS code 0 means that no system call reported a fault, so the shortage is put
  // down to the file itself. With a nonzero code the error keeps its own text alone.
  if (error.kind() == SasError::Kind::Io && error.os_code() == 0) {
    text += " (the file ends early: it is truncated or empty)";
  }
  return sas_failure_at(path_text, text);
}

// Adds no path, unlike sas_failure_at: the callers pass a message that already names the file.
RegisterLoadError csv_failure(const std::string& message) {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::LmdbCsv, "csv read error: " + message);
}

using ReadOne = std::expected<LmdbAggregate, RegisterLoadError> (*)(const std::filesystem::path&,
                                                                    std::span<const std::uint8_t>, bool,
                                                                    const LprReadFilter&,
                                                                    const platform::logging::Span&,
                                                                    const LmdbFileCheck&);

// The files in parallel, each into its own sealed aggregate, merged in file order; the checks of
// each file are reported in file order once every file is read.
std::expected<LmdbReadOutput, RegisterLoadError> read_files(const std::vector<std::string>& files,
                                                            std::string_view span_name, ReadOne read_one,
                                                            const LmdbReaderSettings& settings,
                                                            const LprReadFilter& filter) {
  // The span is sized by the file count, and each reader advances it by 1 after sealing its
  // aggregate, so a file that fails never counts as progress.
  const platform::logging::Span span = cohort_builder_common::step_span(span_name, files.size());
  // Sized in full before the tasks start, because each task holds a pointer to its own element;
  // resizing the vector while they run would leave those pointers dangling.
  std::vector<cohort_builder_common::FileChecks> checks(files.size());
  auto parts =
      cohort_builder_common::read_files_in_parallel(std::span<const std::string>(files), [&](const std::string& file) {
        // The index is the distance of the string from the start of files, so the callback must
        // receive a reference into that vector and not a copy. For the third file the distance is
        // 2, and its counts go to checks[2].
        const auto i = static_cast<std::size_t>(&file - files.data());
        return read_one(file, settings.atc_levels, settings.track_distinct_atc, filter, span,
                        LmdbFileCheck{settings.last_year, &checks[i]});
      });
  // One failed file ends the read here, before any check is reported, so the counts gathered for
  // the other files are dropped with it.
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Starts empty, with the same ATC levels and distinct-ATC setting as the parts that are merged
  // into it.
  LmdbAggregate main = new_lmdb_aggregate(settings.atc_levels, settings.track_distinct_atc);
  // The list order, not the order in which the tasks ended, decides the merge, so the result does
  // not depend on scheduling.
  for (LmdbAggregate& part : *parts) merge_lmdb_aggregates(main, std::move(part));
  // Destroys the moved-from parts before the finish, so nothing they still hold is kept beside the
  // finished output.
  parts->clear();
  LmdbReadOutput out = finish_lmdb_aggregate(std::move(main));
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Records dropped by screen_record never reach the aggregate, so their counts are added here
    // to those the aggregate made itself. The addition saturates: a full counter stays at its
    // maximum and does not wrap to a small number.
    out.counters.invalid_date = saturating_add_u64(out.counters.invalid_date, checks[i].invalid_date);
    out.counters.missing_person = saturating_add_u64(out.counters.missing_person, checks[i].missing_person);
    cohort_builder_common::record_file_checks(kTarget, "lmdb", "LMDB", files[i], checks[i], out.file_counts);
  }
  return out;
}

// Counts the record in the file's checks; false when it is dropped for a blank person number
// (missing_person) or an invalid value: a person number that is not 10 digits, or a dispensing
// date that is blank, without a year or after the last year (a dispensing the aggregate could
// place in no year, counted here with its file).
bool screen_record(const LmdbRecord& record, const LmdbFileCheck& check) {
  // Without a place to count, every record goes on to the filter unscreened, even one with a blank
  // person number.
  if (check.checks == nullptr) return true;
  cohort_builder_common::FileChecks& c = *check.checks;
  ++c.records;
  // A negative amount is counted but does not drop the record, and a record with both amounts
  // negative counts once. As this stands before the drops, the same record can also count as
  // missing_person or under another fault.
  if ((record.APK && *record.APK < 0.0) || (record.VOLUME && *record.VOLUME < 0.0)) ++c.negative_amount;
  // Blank is tested before the format; otherwise it would be counted as invalid_person_id.
  if (platform::text::trim(record.PNR).empty()) {
    ++c.missing_person;
    return false;
  }
  if (!cohort_builder_common::is_person_number(record.PNR)) {
    ++c.invalid_person_id;
    return false;
  }
  const std::optional<std::int32_t> year = eksd_year(record.EKSD);
  // With a last year of 2020, a dispensing in 2020 passes and one in 2021 is invalid. There is no
  // lower bound here, so an early year is not counted as a fault.
  if (!year || (check.last_year && *year > *check.last_year)) {
    ++c.invalid_date;
    return false;
  }
  return true;
}

}  // namespace

// Rows are streamed one at a time through convert, screen, filter and accumulate. The aggregate is
// handed out only after the last row, so a fault in any row discards all that the file gave before
// it.
std::expected<LmdbAggregate, RegisterLoadError> read_lmdb_file(const std::filesystem::path& path,
                                                               std::span<const std::uint8_t> atc_levels,
                                                               bool track_distinct_atc, const LprReadFilter& filter,
                                                               const platform::logging::Span& span,
                                                               const LmdbFileCheck& check) {
  const std::string path_text = platform::files::path_text(path);
  log_file_event(kTarget, "Reading LMDB file", path_text);
  LmdbAggregate aggregate = new_lmdb_aggregate(atc_levels, track_distinct_atc);
  // Tested before the open, so that an empty file gets its own message and not a sas7bdat reading
  // error.
  if (auto empty = cohort_builder_common::zero_byte_file_text(path)) return std::unexpected(sas_failure(*empty));
  auto reader = open_sas_reader(path);
  if (!reader) return std::unexpected(sas_failure_at(path_text, reader.error()));
  auto plan = resolve_lmdb_columns(reader->columns());
  if (!plan) return std::unexpected(sas_failure_at(path_text, plan.error()));
  if (check.checks != nullptr) {
    check.checks->column_gaps =
        lmdb_column_gaps([&](LmdbField f) { return std::ranges::find(plan->fields, f) != plan->fields.end(); });
  }
  auto rows = project_columns(*reader, plan->names);
  if (!rows) return std::unexpected(sas_failure_at(path_text, rows.error()));
  // The converter takes the plan by move, so the column gaps and the projection, which both read
  // the plan, must come first. Planned columns outside kAggregatedLmdbFields are not decoded and
  // stay absent in the record.
  LmdbSasRowConverter converter(std::move(*plan), kAggregatedLmdbFields);
  LmdbRecordFilter keep(filter);
  // One record serves all rows. Its text fields are views that the next conversion invalidates, so
  // whatever the aggregate keeps of a row must be a copy.
  LmdbRecord record;
  for (;;) {
    auto row = rows->next_row();
    if (!row) return std::unexpected(sas_failure_at(path_text, row.error()));
    // A row that is present but empty marks the normal end of the file; errors have already left
    // above.
    if (!*row) break;
    if (auto converted = converter.convert(**row, record); !converted)
      return std::unexpected(sas_failure_at(path_text, converted.error()));
    // Screening stands first so that the file's counts cover every row read, including rows that
    // the filter would drop. Swapping the two would hide faults in records outside the wanted
    // persons or years.
    if (screen_record(record, check) && keep.passes(record)) accumulate_lmdb_record(aggregate, record);
  }
  seal_lmdb_aggregate(aggregate);
  cohort_builder_common::advance_step_progress(span, 1);
  return aggregate;
}

std::expected<LmdbAggregate, RegisterLoadError> read_lmdb_csv_file(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> atc_levels,
                                                                   bool track_distinct_atc, const LprReadFilter& filter,
                                                                   const platform::logging::Span& span,
                                                                   const LmdbFileCheck& check) {
  log_file_event(kTarget, "Reading LMDB CSV file", platform::files::path_text(path));
  // The reader's next returns false when it finds no header, so without this test an empty file
  // would look like one without rows.
  if (auto empty = cohort_builder_common::zero_byte_file_text(path)) return std::unexpected(csv_failure(*empty));
  auto file = platform::csv::FileSource::open(path);
  if (!file) return std::unexpected(read_error(path, file.error()));
  LmdbAggregate aggregate = new_lmdb_aggregate(atc_levels, track_distinct_atc);
  LmdbCsvReader reader(std::move(*file));
  LmdbRecordFilter keep(filter);
  LmdbRecord record;
  for (bool first = true;; first = false) {
    auto more = reader.next(record);
    if (!more) return std::unexpected(csv_failure(in_file(path, more.error())));
    // The header is read inside the first call of next, so has_column has no answer before it. The
    // test stands above the end-of-file break so that a file with a header and no rows still
    // reports its column gaps.
    if (first && check.checks != nullptr) {
      check.checks->column_gaps = lmdb_column_gaps([&](LmdbField f) { return reader.has_column(f); });
    }
    if (!*more) break;
    if (screen_record(record, check) && keep.passes(record)) accumulate_lmdb_record(aggregate, record);
  }
  seal_lmdb_aggregate(aggregate);
  cohort_builder_common::advance_step_progress(span, 1);
  return aggregate;
}

std::expected<LmdbReadOutput, RegisterLoadError> read_lmdb_prescriptions(std::span<const std::string> roots,
                                                                         const LmdbReaderSettings& settings,
                                                                         const LprReadFilter& filter) {
  // The format picks the file form to look for, the log text, the span name and the reader; the
  // rest of the path is shared.
  const bool csv = settings.source_format == PrescriptionSourceFormat::Csv;
  study_config::ExpansionResult listed = study_config::resolve_input_files(
      "LMDB", roots, settings.source_path, csv ? study_config::kCsvForm : study_config::kSasForm);
  if (!listed) return std::unexpected(resolution_error(listed.error()));
  study_config::YearFilterResult kept =
      study_config::filter_files_by_year_range(std::move(*listed), settings.first_year, settings.last_year);
  log_skipped_files(
      kTarget, csv ? "Skipped LMDB CSV files outside study year range" : "Skipped LMDB files outside study year range",
      kept.dropped);
  // This result has no usage rows and no level rows, and run_prescriptions_step must cope with
  // both when it writes its tables.
  if (kept.files.empty()) return LmdbReadOutput{};
  return csv ? read_files(kept.files, "lmdb_csv_files", &read_lmdb_csv_file, settings, filter)
             : read_files(kept.files, "lmdb_files", &read_lmdb_file, settings, filter);
}

LmdbCostPlaceholderRow lmdb_cost_placeholder_row(const LmdbUsageRow& u) {
  // The values are matched by position, so their order must follow the declaration of the row
  // struct.
  return LmdbCostPlaceholderRow{std::nullopt, u.person_id, std::nullopt, u.packages, u.volume, u.year, u.dispenses};
}

std::vector<LmdbCostPlaceholderRow> lmdb_cost_placeholder_rows(std::span<const LmdbUsageRow> usage_rows) {
  std::vector<LmdbCostPlaceholderRow> out;
  out.reserve(usage_rows.size());
  for (const LmdbUsageRow& u : usage_rows) out.push_back(lmdb_cost_placeholder_row(u));
  return out;
}

ComponentPanel prescription_panel_rows(const PipelineConfig& config, const LmdbReadOutput& read) {
  const LmdbUsageColumns& u = read.usage;
  const std::size_t n = read.usage_count();
  ComponentPanel panel;
  // Room for the three base metrics only. With the proxy and its raw metric on, three more rows
  // per usage row follow: 4 usage rows reserve 12 and end with 24.
  panel.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i)
    panel.push(read.usage_person(i), u.year[i], "lmdb", "dispenses", static_cast<double>(u.dispenses[i]));
  for (std::size_t i = 0; i < n; ++i) panel.push(read.usage_person(i), u.year[i], "lmdb", "packages", u.packages[i]);
  for (std::size_t i = 0; i < n; ++i) panel.push(read.usage_person(i), u.year[i], "lmdb", "volume", u.volume[i]);

  const auto& proxy = config.components.proxy;
  // The distinct counts exist only if the read tracked them, which the step asks for under the
  // same proxy condition. Without them no proxy row is pushed at all.
  if (!proxy || !proxy->enabled || !read.distinct_atc_counts) return panel;
  const auto& counts = *read.distinct_atc_counts;
  const auto distinct = [&](std::size_t i) {
    // A usage row beyond the end of counts has 0 distinct codes, and a count above the 32-bit
    // maximum is capped at 4294967295.
    const std::uint64_t count = i < counts.size() ? counts[i] : 0;
    return static_cast<double>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  };
  if (proxy->include_raw_metrics) {
    for (std::size_t i = 0; i < n; ++i)
      panel.push(read.usage_person(i), u.year[i], "lmdb", "atc_distinct", distinct(i));
  }
  const study_config::LmdbProxyWeights& w = proxy->lmdb_weights;
  for (std::size_t i = 0; i < n; ++i) {
    // The index is a weighted sum of dispensings, distinct ATC codes and volume. With weights 1,
    // 0.5 and 0.01, a row of 4 dispensings, 3 codes and volume 200 gives 4 + 1.5 = 5.5 here and 2
    // + 5.5 = 7.5 below. Each fma rounds its product and sum once, so rewriting it with plain
    // operators can change the last digits.
    const double dispensing_part =
        std::fma(w.dispenses, static_cast<double>(u.dispenses[i]), distinct(i) * w.atc_distinct);
    const double value = std::fma(w.volume, u.volume[i], dispensing_part);
    // Index and cost carry the same value, as no price enters the sum. The two are pushed side by
    // side for each usage row, while the other metrics come in blocks.
    panel.push(read.usage_person(i), u.year[i], "proxy_lmdb", "proxy_index", value);
    panel.push(read.usage_person(i), u.year[i], "proxy_lmdb", "proxy_cost", value);
  }
  return panel;
}

std::expected<PrescriptionsStepOutput, RegisterLoadError> run_prescriptions_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* persons,
    const BirthDateMap* birth_dates) {
  namespace arrow = study_reporting::arrow;
  const auto& section = config.components.prescriptions;
  // An absent summary tells the caller that nothing was configured; a configured run without rows
  // returns a summary with person_years 0.
  if (!section || platform::text::trim(section->source_path).empty()) return PrescriptionsStepOutput{};
  const study_config::YearWindow window = study_config::file_year_window(config.study);
  const LmdbReaderSettings settings{
      window.start,           window.end,
      section->source_path,   section->atc_levels,
      section->source_format, config.components.proxy && config.components.proxy->enabled};
  // This filter is apart from the file window above: the window picks files and sets the last
  // valid year, while the filter chooses among their records. The two pointers are borrowed and
  // must stay valid during the read.
  const LprReadFilter filter{config.study.data_start_year,
                             config.study.data_end_year,
                             config.study.data_min_age,
                             config.study.data_max_age,
                             persons,
                             birth_dates};
  auto read = read_lmdb_prescriptions(input_roots(config), settings, filter);
  if (!read) return std::unexpected(std::move(read.error()));
  const LmdbReadOutput& r = *read;
  // With no usage row the tables are still written, without rows, so that no table of an
  // earlier run is taken for this run's.
  const std::size_t n = r.usage_count();

  // Built before the first write. If a write fails, the panel is lost with the error, but tables
  // already written stay on disk.
  ComponentPanel panel = prescription_panel_rows(config, r);
  PrescriptionsStepSummary summary{section->atc_levels, {}, r.counters, n, r.file_counts};
  // The name is recorded only after its writer has succeeded, so written_files lists finished
  // tables alone.
  const auto write = [&](std::string_view name, auto&& writer) -> std::expected<void, RegisterLoadError> {
    if (auto written = writer(artifact_registry::artifact_output_path(output_dir, name)); !written) {
      return std::unexpected(io_error(std::move(written.error())));
    }
    summary.written_files.emplace_back(name);
    return {};
  };
  // The writers fetch rows by index through such callbacks, so the read result must stay unchanged
  // until the last table is written.
  const auto usage_row = [&r](std::size_t i) { return r.usage_row(i); };
  if (auto w = write("lmdb_usage.arrow",
                     [&](const std::filesystem::path& p) { return arrow::write_lmdb_usage_arrow(n, usage_row, p); });
      !w) {
    return std::unexpected(std::move(w.error()));
  }
  // The same index serves the configured list and the level rows, as the read was given that list
  // in that order.
  for (std::size_t level = 0; level < section->atc_levels.size(); ++level) {
    const std::string name = artifact_registry::lmdb_atc_level_file_name(section->atc_levels[level]);
    const auto level_row = [&r, level](std::size_t i) { return r.level_row(level, i); };
    // A read that found no file has no level rows at all.
    const std::size_t rows =
        level < r.level_rows.size() && r.level_rows[level].rows ? r.level_rows[level].rows->size() : 0;
    if (auto w = write(
            name,
            [&](const std::filesystem::path& p) { return arrow::write_lmdb_atc_level_arrow(rows, level_row, p); });
        !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  if (section->emit_cost_placeholder) {
    // Derived from the usage rows one by one, so row i here matches row i of the usage table.
    const auto placeholder_row = [&r](std::size_t i) { return lmdb_cost_placeholder_row(r.usage_row(i)); };
    if (auto w = write("lmdb_cost_placeholder.arrow",
                       [&](const std::filesystem::path& p) {
                         return arrow::write_lmdb_cost_placeholder_arrow(n, placeholder_row, p);
                       });
        !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  return PrescriptionsStepOutput{std::move(summary), std::move(panel)};
}

}  // namespace cohort_builder_ingest
