#include "ingest_flow/population/cohort_base_flow.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/trace.hpp"
#include "cohort_builder_ingest/register_columns.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "ingest_flow/population/bef_snapshots.hpp"
#include "platform/arrow_ipc/arrow_ipc.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/logging/logging.hpp"
#include "platform/text/number_text.hpp"
#include "platform/text/text.hpp"
#include "study_config/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <unistd.h>

namespace ingest_flow {

namespace {

using namespace std::chrono;
using cohort_builder_ingest::BefReadError;
using study_reporting::arrow::CohortBaseWriter;

constexpr std::string_view kTarget = "ingest_flow::cohort_base";
constexpr std::uint64_t kBatchRows = 50000;

struct AgeRange {
  std::optional<std::int32_t> min;
  std::optional<std::int32_t> max;
};

AgeRange age_range(const PipelineConfig& config) {
  return {static_cast<std::int32_t>(config.cohort.age_at_dx_min),
          static_cast<std::int32_t>(config.cohort.age_at_dx_max)};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void log_event(platform::logging::Level level, std::string_view message, std::vector<platform::logging::Field> fields) {
  if (platform::logging::enabled(level, kTarget)) platform::logging::event(level, kTarget, message, std::move(fields));
}

// The reader's failure naming the snapshot file (among several) unless its text already does.
RegisterLoadError bef_read_failure(const std::filesystem::path& file, const BefReadError& error) {
  std::string named = cohort_builder_ingest::in_file(file, error.to_string());
  // The failure names the form that was read: a Parquet snapshot is no SAS7BDAT file.
  if (cohort_builder_ingest::path_has_parquet_extension(file)) {
    return RegisterLoadError::io_other("failed to read BEF Parquet: " + named);
  }
  return RegisterLoadError::with_text(RegisterLoadError::Kind::BefSas, std::move(named));
}

RegisterLoadError csv_refused() {
  return RegisterLoadError::with_text(RegisterLoadError::Kind::InvalidBefReferenceDate,
                                      "BEF CSV ingestion not yet implemented");
}

std::string path_text(const std::filesystem::path& path) { return platform::files::path_text(path); }

// Reads one snapshot into `push` (one cohort-base row per kept record), keeping its quality
// figures when `qc` is given. Rows with a blank identifier, or one that is no person number, are
// dropped before the universe (which would hide them) and counted in `dropped`; the blank ones
// are the snapshot's missing_pnr.
template <class Push>
std::expected<std::uint64_t, BefReadError> read_snapshot(const std::filesystem::path& file, year_month_day reference,
                                                         AgeRange ages, const PersonIdSet* universe,
                                                         BefSnapshotQcAccumulator* qc,
                                                         cohort_builder_ingest::BefDroppedIds& dropped, Push&& push) {
  auto read = cohort_builder_ingest::for_each_bef_record(
      file, reference, ages.min, ages.max, universe,
      [&](BefRecord&& record) -> std::expected<void, BefReadError> {
        if (qc != nullptr) accumulate_bef_snapshot_qc(*qc, record, reference);
        return push(cohort_base_row_from_bef(record, reference));
      },
      &dropped);
  if (qc != nullptr) qc->dropped_missing_pnr = dropped.missing_person_id;
  return read;
}

// What the snapshot lost: for rows dropped for their identifier one warning naming the file for
// either kind and a QC row for one that is no person number (the blank ones are the snapshot
// QC's missing_pnr); for the columns the cohort reads that it lacks, a QC row each and one
// warning naming them. Nothing when it lost nothing.
void record_dropped_ids(const std::filesystem::path& file, const cohort_builder_ingest::BefDroppedIds& dropped,
                        cohort_builder_common::InputFileCounts& out) {
  if (dropped.missing_person_id > 0) {
    platform::logging::warn(kTarget, "BEF file {}: {} row(s) dropped for a blank person number (missing_pnr)",
                            path_text(file), dropped.missing_person_id);
  }
  if (dropped.invalid_person_id == 0 && dropped.column_gaps.empty()) return;
  cohort_builder_common::FileChecks checks;
  // Not taken for an empty file here: the snapshot QC counts its records.
  checks.records = std::max<std::uint64_t>(dropped.invalid_person_id, 1);
  checks.invalid_person_id = dropped.invalid_person_id;
  checks.column_gaps = dropped.column_gaps;
  cohort_builder_common::record_file_checks(kTarget, "bef", "BEF", path_text(file), checks, out);
}

// Among several snapshot files, each is dated by its name: one whose name carries no date is
// passed over, with a warning naming it and a QC row (a backup copy, a renamed year).
cohort_builder_common::InputFileCounts pass_over_undated_snapshots(std::span<const std::string> files) {
  cohort_builder_common::InputFileCounts out;
  for (const std::string& file : files) {
    const auto date = parse_bef_filename_date(file);
    if (!date || *date) continue;  // dated, or a malformed date the build fails on
    const std::string shown = path_text(file);
    platform::logging::warn(kTarget,
                            "BEF file {} is not read: its name carries no snapshot date (befYYYY, befYYYYMM, "
                            "befYYYYMMDD, YYYY, YYYYMM or YYYYMMDD) (undated_file)",
                            shown);
    out.push_back({"bef", "undated_file", 1, shown});
  }
  return out;
}

// Takes the rows of a snapshot being read into the writer. A failed write stops the read and is
// reported as the write failure it is, naming the table, not as a failure to read the snapshot.
struct RowSink {
  CohortBaseWriter& writer;
  std::optional<platform::files::IoError> write_failure;

  std::expected<void, BefReadError> operator()(const CohortBaseRow& row) {
    if (auto pushed = study_reporting::arrow::push_cohort_base_row(writer, row); !pushed) {
      write_failure = pushed.error();
      return std::unexpected(BefReadError::io(pushed.error().to_string()));
    }
    return {};
  }

  RegisterLoadError failure(const std::filesystem::path& file, const BefReadError& read) const {
    return write_failure ? RegisterLoadError::io(*write_failure) : bef_read_failure(file, read);
  }
};

template <class Row>
std::expected<void, RegisterLoadError> write_snapshot_table(const std::filesystem::path& output_dir,
                                                            std::string_view name, const std::vector<Row>& rows) {
  if (auto written =
          platform::csv_rows::write_csv_rows(rows, artifact_registry::artifact_output_path(output_dir, name));
      !written) {
    return std::unexpected(RegisterLoadError::io(std::move(written.error())));
  }
  return {};
}

// One warning per snapshot with repeated persons or implausible birth dates: the counts go on into
// the results all the same.
void warn_snapshot_problems(const std::vector<BefSnapshotQc>& qc) {
  for (const BefSnapshotQc& s : qc) {
    const std::uint64_t repeated = s.duplicate_person_rows.value_or(0);
    const std::uint64_t implausible = s.implausible_birth_date.value_or(0);
    if (repeated == 0 && implausible == 0) continue;
    platform::logging::warn(kTarget,
                            "BEF snapshot {}: duplicate_person_rows={} (rows of persons listed more than once), "
                            "implausible_birth_date={} (unreadable, before 1900 or after {})",
                            s.filename, repeated, implausible, s.reference_date);
  }
}

std::expected<void, RegisterLoadError> write_snapshot_tables(const std::filesystem::path& output_dir,
                                                             const std::vector<BefSnapshotSummary>& summaries,
                                                             const std::vector<BefSnapshotQc>& qc) {
  warn_snapshot_problems(qc);
  if (auto r = write_snapshot_table(output_dir, "bef_snapshots.csv", summaries); !r) return r;
  return write_snapshot_table(output_dir, "bef_snapshot_qc.csv", qc);
}

// ---- single file and sequential builds -----------------------------------------------------------

std::expected<CohortBaseOutputs, RegisterLoadError> build_cohort_base_single(AgeRange ages, const std::string& file,
                                                                             const study_config::BefConfig& bef,
                                                                             const PersonIdSet* universe,
                                                                             CohortBaseWriter& writer) {
  auto reference = single_file_reference_date(bef, file);
  if (!reference) return std::unexpected(std::move(reference.error()));
  const std::string reference_text = platform::text::date_text(*reference);
  log_event(platform::logging::Level::Info, "Building cohort base from BEF file",
            {{"file", file}, {"reference_date", reference_text}});
  if (bef.source_format == study_config::BefSourceFormat::Csv) return std::unexpected(csv_refused());
  RowSink sink{writer, std::nullopt};
  cohort_builder_ingest::BefDroppedIds dropped;
  auto records = read_snapshot(file, *reference, ages, universe, nullptr, dropped, std::ref(sink));
  if (!records) return std::unexpected(sink.failure(file, records.error()));
  CohortBaseOutputs outputs{{}, reference_text, *records, {}};
  record_dropped_ids(file, dropped, outputs.file_counts);
  return outputs;
}

std::expected<CohortBaseOutputs, RegisterLoadError> build_cohort_base_sequential(
    const PipelineConfig& config, const std::filesystem::path& output_dir, std::span<const std::string> files,
    study_config::BefSourceFormat source_format, bool snapshot_overlap_qc, const PersonIdSet* universe,
    CohortBaseWriter& writer) {
  auto span = cohort_builder_common::step_span("bef_snapshots", files.size());
  auto entered = span.enter();
  if (source_format == study_config::BefSourceFormat::Csv) return std::unexpected(csv_refused());
  auto snapshots = bef_reference_dates(files, study_config::file_year_window(config.study));
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));

  const AgeRange ages = age_range(config);
  std::vector<BefSnapshotSummary> summaries;
  std::vector<BefSnapshotQc> qc_rows;
  std::optional<PersonIdSet> previous;
  std::uint64_t total = 0;
  cohort_builder_common::InputFileCounts file_counts;
  for (const BefSnapshot& snapshot : *snapshots) {
    auto snapshot_span = cohort_builder_common::step_span("bef_snapshot");
    auto snapshot_entered = snapshot_span.enter();
    const std::string reference_text = platform::text::date_text(snapshot.reference_date);
    log_event(platform::logging::Level::Info, "Building cohort base snapshot",
              {{"file", path_text(snapshot.path)}, {"reference_date", reference_text}});
    BefSnapshotQcAccumulator qc;
    RowSink sink{writer, std::nullopt};
    cohort_builder_ingest::BefDroppedIds dropped;
    auto records =
        read_snapshot(snapshot.path, snapshot.reference_date, ages, universe, &qc, dropped, std::ref(sink));
    if (!records) return std::unexpected(sink.failure(snapshot.path, records.error()));
    record_dropped_ids(snapshot.path, dropped, file_counts);
    const std::string label = snapshot_label(snapshot.path);
    summaries.push_back({label, reference_text, *records, snapshot_bytes(snapshot.path)});
    const PersonIdSet* compare = snapshot_overlap_qc && previous ? &*previous : nullptr;
    FinalizedSnapshotQc done =
        finalize_bef_snapshot_qc(label, snapshot.reference_date, *records, std::move(qc), compare);
    qc_rows.push_back(std::move(done.row));
    if (snapshot_overlap_qc) {
      previous = std::move(done.persons);
    }
    cohort_builder_common::advance_step_progress(span, 1);
    total = saturating_add(total, *records);
  }
  if (auto r = write_snapshot_tables(output_dir, summaries, qc_rows); !r) return std::unexpected(std::move(r.error()));
  return CohortBaseOutputs{{"bef_snapshots.csv", "bef_snapshot_qc.csv"}, std::nullopt, total, std::move(file_counts)};
}

// ---- parallel build --------------------------------------------------------------------------------
//
// One task per snapshot on the pool writes the snapshot's rows, in file order and in batches of
// at most 50,000 rows, to a part file of its own beside the cohort base. One writer thread
// appends the parts to the cohort base in snapshot order, each as soon as it is complete, and
// removes it. So reading stays parallel, memory stays bounded by batches (one being filled per
// running task, one being appended), and the file's row order is the snapshots' order, each
// snapshot's rows in file order, however the tasks are scheduled.

struct SnapshotOutcome {
  BefSnapshotQc qc;
  BefSnapshotSummary summary;
  std::uint64_t records = 0;
  year_month_day reference_date;
  cohort_builder_ingest::BefDroppedIds dropped;
};

enum class PartState : std::uint8_t { pending, ready, failed };

// What the tasks and the writer thread share. The writer waits for each part in turn; a part
// that will never come (a failed or skipped task) stops it.
class PartBoard {
 public:
  explicit PartBoard(std::size_t n) : states_(n, PartState::pending) {}

  void settle(std::size_t i, PartState state) {
    {
      std::lock_guard lock(mutex_);
      states_[i] = state;
    }
    changed_.notify_all();
  }
  // Every part still pending is given up (its task never started).
  void give_up_pending() {
    {
      std::lock_guard lock(mutex_);
      for (auto& s : states_) {
        if (s == PartState::pending) s = PartState::failed;
      }
    }
    changed_.notify_all();
  }
  PartState wait(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return states_[i] != PartState::pending; });
    return states_[i];
  }

  // Set by a failing writer; every task's next record then fails, so none works on in vain.
  std::atomic<bool> writer_stopped{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PartState> states_;
};

// Removes the part files on every way out.
struct PartFiles {
  std::vector<std::filesystem::path> paths;
  ~PartFiles() {
    for (const auto& p : paths) (void)platform::files::remove_file_if_exists(p);
  }
};

// Named like a writer's temporary file of this process, so that the parts of a killed run are
// removed as leftovers by the next run and never inventoried.
std::filesystem::path part_path(const std::filesystem::path& cohort_base, std::size_t i) {
  return cohort_base.parent_path() / fmt::format(".{}.part.tmp.{}.{}", cohort_base.filename().string(), ::getpid(), i);
}

std::expected<SnapshotOutcome, RegisterLoadError> build_cohort_base_snapshot_task(
    const BefSnapshot& snapshot, const std::filesystem::path& part, AgeRange ages, const PersonIdSet* universe,
    const platform::logging::Span& span, const std::atomic<bool>& writer_stopped) {
  const std::string reference_text = platform::text::date_text(snapshot.reference_date);
  log_event(platform::logging::Level::Info, "Building cohort base snapshot (parallel)",
            {{"file", path_text(snapshot.path)}, {"reference_date", reference_text}});
  auto writer = study_reporting::arrow::open_cohort_base_writer(part, kBatchRows);
  if (!writer) return std::unexpected(RegisterLoadError::io(std::move(writer.error())));
  BefSnapshotQcAccumulator qc;
  RowSink sink{*writer, std::nullopt};
  cohort_builder_ingest::BefDroppedIds dropped;
  auto records = read_snapshot(snapshot.path, snapshot.reference_date, ages, universe, &qc, dropped,
                               [&](const CohortBaseRow& row) -> std::expected<void, BefReadError> {
                                 if (writer_stopped.load(std::memory_order_relaxed)) {
                                   return std::unexpected(BefReadError::io("cohort_base writer channel closed"));
                                 }
                                 return sink(row);
                               });
  if (!records) return std::unexpected(sink.failure(snapshot.path, records.error()));
  if (auto finished = study_reporting::arrow::finish_cohort_base_writer(std::move(*writer)); !finished) {
    return std::unexpected(RegisterLoadError::io(std::move(finished.error())));
  }
  const std::string label = snapshot_label(snapshot.path);
  SnapshotOutcome outcome;
  outcome.summary = {label, reference_text, *records, snapshot_bytes(snapshot.path)};
  outcome.qc = finalize_bef_snapshot_qc(label, snapshot.reference_date, *records, std::move(qc), nullptr).row;
  outcome.records = *records;
  outcome.reference_date = snapshot.reference_date;
  outcome.dropped = dropped;
  cohort_builder_common::advance_step_progress(span, 1);
  return outcome;
}

// How the writer thread ended: the finished file's rows, a stop because a part will not come,
// or its own failure.
struct WriterEnd {
  enum class Kind : std::uint8_t { finished, stopped, failed } kind = Kind::stopped;
  std::uint64_t rows = 0;
  std::optional<RegisterLoadError> error;
};

WriterEnd run_cohort_base_writer_thread(PartBoard& board, std::span<const std::filesystem::path> parts,
                                        CohortBaseWriter writer) {
  const auto fail = [&](std::string text) {
    board.writer_stopped.store(true, std::memory_order_relaxed);
    study_reporting::arrow::close_cohort_base_writer(std::move(writer));
    return WriterEnd{WriterEnd::Kind::failed, 0, RegisterLoadError::io_other(std::move(text))};
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (board.wait(i) != PartState::ready) {
      study_reporting::arrow::close_cohort_base_writer(std::move(writer));
      return WriterEnd{WriterEnd::Kind::stopped, 0, std::nullopt};
    }
    auto part = platform::arrow_ipc::FileReader::open(parts[i]);
    if (!part) return fail(part.error().to_string());
    for (std::size_t b = 0; b < part->num_batches(); ++b) {
      auto batch = part->read_batch(b);
      if (!batch) return fail(batch.error().to_string());
      if (auto appended = study_reporting::arrow::append_cohort_base_batch(writer, *batch); !appended) {
        return fail(appended.error().to_string());
      }
    }
    (void)platform::files::remove_file_if_exists(parts[i]);
  }
  auto finished = study_reporting::arrow::finish_cohort_base_writer(std::move(writer));
  if (!finished) {
    board.writer_stopped.store(true, std::memory_order_relaxed);
    return WriterEnd{WriterEnd::Kind::failed, 0, RegisterLoadError::io(std::move(finished.error()))};
  }
  return WriterEnd{WriterEnd::Kind::finished, *finished, std::nullopt};
}

std::expected<CohortBaseOutputs, RegisterLoadError> build_cohort_base_parallel(
    const PipelineConfig& config, const std::filesystem::path& output_dir, std::span<const std::string> files,
    study_config::BefSourceFormat source_format, const PersonIdSet* universe, CohortBaseWriter writer,
    const std::filesystem::path& cohort_base_path) {
  auto span = cohort_builder_common::step_span("bef_snapshots_parallel", files.size());
  auto entered = span.enter();
  if (source_format == study_config::BefSourceFormat::Csv) return std::unexpected(csv_refused());
  auto snapshots = bef_reference_dates(files, study_config::file_year_window(config.study));
  if (!snapshots) return std::unexpected(std::move(snapshots.error()));
  const std::size_t n = snapshots->size();

  PartFiles parts;
  for (std::size_t i = 0; i < n; ++i) parts.paths.push_back(part_path(cohort_base_path, i));
  PartBoard board(n);
  WriterEnd writer_end;
  // Out of memory on any of the threads is no failure of the step's own: once every thread has
  // ended it is thrown on, for the stage to fail as out of memory.
  std::atomic<bool> out_of_memory{false};
  std::thread writer_thread;
  try {
    writer_thread = std::thread([&, w = std::move(writer)]() mutable {
      try {
        writer_end = run_cohort_base_writer_thread(board, parts.paths, std::move(w));
      } catch (const std::bad_alloc&) {
        // Thrown on once every thread has ended; nothing reads the writer's end then.
        out_of_memory.store(true);
        board.writer_stopped.store(true, std::memory_order_relaxed);
      } catch (...) {
        board.writer_stopped.store(true, std::memory_order_relaxed);
        writer_end = WriterEnd{WriterEnd::Kind::failed, 0, RegisterLoadError::io_other("cohort_base writer panicked")};
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(
        RegisterLoadError::io_other(fmt::format("failed to start the cohort_base writer: {}", e.what())));
  }

  const AgeRange ages = age_range(config);
  std::vector<std::optional<SnapshotOutcome>> outcomes(n);
  std::mutex failure_mutex;
  std::optional<std::pair<std::size_t, RegisterLoadError>> failure;
  cohort_builder_common::run_file_tasks(n, [&](std::size_t i) {
    std::expected<SnapshotOutcome, RegisterLoadError> outcome = std::unexpected(RegisterLoadError::io_other(""));
    if (auto stop = RegisterLoadError::if_interrupted()) {
      outcome = std::unexpected(std::move(*stop));
    } else
      try {
        outcome = build_cohort_base_snapshot_task((*snapshots)[i], parts.paths[i], ages, universe, span,
                                                  board.writer_stopped);
      } catch (const std::bad_alloc&) {
        out_of_memory.store(true);
        outcome = std::unexpected(RegisterLoadError::io_other("out of memory"));
      } catch (const std::exception& e) {
        outcome =
            std::unexpected(RegisterLoadError::io_other(fmt::format("cohort_base snapshot task failed: {}", e.what())));
      }
    if (outcome) {
      outcomes[i] = std::move(*outcome);
      board.settle(i, PartState::ready);
      return true;
    }
    {
      std::lock_guard lock(failure_mutex);
      if (!failure || i < failure->first) failure.emplace(i, std::move(outcome.error()));
    }
    board.settle(i, PartState::failed);
    return false;
  });
  board.give_up_pending();
  writer_thread.join();
  if (out_of_memory.load()) throw std::bad_alloc();

  if (writer_end.kind == WriterEnd::Kind::failed) return std::unexpected(std::move(*writer_end.error));
  if (failure) return std::unexpected(std::move(failure->second));

  std::vector<BefSnapshotSummary> summaries;
  std::vector<BefSnapshotQc> qc_rows;
  std::uint64_t total = 0;
  cohort_builder_common::InputFileCounts file_counts;
  for (std::size_t i = 0; i < n; ++i) {  // already in reference-date order
    auto& outcome = outcomes[i];
    record_dropped_ids((*snapshots)[i].path, outcome->dropped, file_counts);
    total = saturating_add(total, outcome->records);
    summaries.push_back(std::move(outcome->summary));
    qc_rows.push_back(std::move(outcome->qc));
  }
  if (writer_end.rows != total) {
    log_event(platform::logging::Level::Warn, "cohort_base arrow row count differs from snapshot totals",
              {{"total_records", fmt::format("{}", total)}, {"total_rows", fmt::format("{}", writer_end.rows)}});
  }
  if (auto r = write_snapshot_tables(output_dir, summaries, qc_rows); !r) return std::unexpected(std::move(r.error()));
  return CohortBaseOutputs{
      {"cohort_base.arrow", "bef_snapshots.csv", "bef_snapshot_qc.csv"}, std::nullopt, total, std::move(file_counts)};
}

}  // namespace

std::expected<std::optional<CohortBaseOutputs>, RegisterLoadError> build_cohort_base(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* universe) {
  const auto& bef = config.cohort.bef;
  if (!bef || platform::text::trim(bef->source_path).empty()) return std::optional<CohortBaseOutputs>{};
  if (universe == nullptr) {
    return std::unexpected(RegisterLoadError::invalid_config(
        "population_files",
        "cohort_base requires a non-empty population universe; configure and run population_files first"));
  }
  if (universe->empty()) {
    return std::unexpected(RegisterLoadError::invalid_config(
        "population_files", "population_files produced an empty universe; cohort_base BEF enrichment cannot continue"));
  }

  const std::vector<std::string> roots = study_config::collect_base_roots(config.base_path, config.base_paths);
  auto resolved = study_config::resolve_input_files("BEF", roots, bef->source_path, study_config::kDataForms);
  if (!resolved) return std::unexpected(RegisterLoadError::io_other(resolved.error().to_string()));
  if (resolved->empty()) {
    if (bef->source_format == study_config::BefSourceFormat::Csv) return std::unexpected(csv_refused());
    return std::unexpected(RegisterLoadError::io_other("BEF source_path did not match any SAS7BDAT files"));
  }
  const study_config::YearWindow window = study_config::file_year_window(config.study);
  auto [files, skipped] = study_config::filter_files_by_year_range(std::move(*resolved), window.start, window.end);
  if (skipped > 0) {
    log_event(platform::logging::Level::Info, "BEF files skipped outside study year range",
              {{"skipped", fmt::format("{}", skipped)}});
  }
  if (files.empty()) {
    return std::unexpected(RegisterLoadError::io_other("BEF source_path had no files within the study year range"));
  }
  log_event(platform::logging::Level::Info, "BEF cohort base source files resolved",
            {{"files", fmt::format("{}", files.size())}});

  // The table is written under a temporary name and appears only once finished; a failed build
  // leaves no cohort base behind (an earlier run's is removed as the writer opens).
  const std::filesystem::path path = artifact_registry::artifact_output_path(output_dir, "cohort_base.arrow");
  auto writer = study_reporting::arrow::open_cohort_base_writer(path, kBatchRows);
  if (!writer) return std::unexpected(RegisterLoadError::io(std::move(writer.error())));

  // One file is dated by the configured reference_date when its name carries none.
  cohort_builder_common::InputFileCounts undated;
  if (files.size() > 1) undated = pass_over_undated_snapshots(files);
  std::expected<CohortBaseOutputs, RegisterLoadError> built;
  const bool parallel = files.size() > 1 && bef->parallel_snapshots && !bef->snapshot_overlap_qc;
  if (files.size() == 1) {
    built = build_cohort_base_single(age_range(config), files.front(), *bef, universe, *writer);
  } else if (parallel) {
    // The writer thread finishes the file itself.
    built =
        build_cohort_base_parallel(config, output_dir, files, bef->source_format, universe, std::move(*writer), path);
  } else {
    if (bef->parallel_snapshots && bef->snapshot_overlap_qc) {
      log_event(platform::logging::Level::Warn,
                "bef.parallel_snapshots requested but snapshot_overlap_qc=true; running sequentially", {});
    }
    built = build_cohort_base_sequential(config, output_dir, files, bef->source_format, bef->snapshot_overlap_qc,
                                         universe, *writer);
  }
  if (!built) return std::unexpected(std::move(built.error()));
  if (!parallel) {
    if (auto finished = study_reporting::arrow::finish_cohort_base_writer(std::move(*writer)); !finished) {
      return std::unexpected(RegisterLoadError::io(std::move(finished.error())));
    }
    built->outputs.emplace_back("cohort_base.arrow");
  }
  built->file_counts.insert(built->file_counts.begin(), undated.begin(), undated.end());
  return std::optional<CohortBaseOutputs>(std::move(*built));
}

}  // namespace ingest_flow
