/*
 * Reads diagnosis files into one row vector per register version: LPR2 files singly, LPR3
 * DIAGNOSER and DIAGNOSE files in pairs matched by position. Both functions resolve the paths, run
 * one pool task per file or pair, record the files' losses on the calling thread in file order and
 * then join the rows in that same order. A failure in any task returns the error and no rows. Only
 * the LPR2 files are narrowed by the year window; the LPR3 rows are limited by the contact id
 * scope handed to the reader.
 */
#include "ingest_flow/lpr/lpr_diagnosis_files.hpp"

#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_common/trace.hpp"

namespace ingest_flow::lpr {

using cohort_builder_common::advance_step_progress;
using cohort_builder_common::read_files_in_parallel;
using cohort_builder_common::step_span;

namespace {

// One file's (or pair's) rows and what its files lost.
template <class Row, class Checks>
struct Part {
  // Rows and checks travel in one return value, so the tasks need no shared container to write to.
  std::vector<Row> rows;
  Checks checks;
};

// Moves each part's rows into the nested vector that append_parts takes, so no row is copied on
// the way there. The parts are used up, and the result follows their order.
template <class Row, class Checks>
std::vector<Row> concatenate(std::vector<Part<Row, Checks>>&& parts) {
  std::vector<std::vector<Row>> rows;
  rows.reserve(parts.size());
  for (auto& part : parts) rows.push_back(std::move(part.rows));
  std::vector<Row> out;
  cohort_builder_common::append_parts(out, rows);
  return out;
}

}  // namespace

StepResult<std::vector<Lpr2DiagnosisRow>> resolve_lpr2_diagnoses_files(
    std::span<const std::string> roots, const std::optional<std::string>& spec, const YearWindow& window,
    const cohort_builder_ingest::LprKeyScope& recnums, cohort_builder_common::InputFileCounts* file_counts,
    std::string_view source) {
  // An absent or blank path is a valid setup and gives an empty list, not an error.
  if (!spec || blank_spec(*spec)) return std::vector<Lpr2DiagnosisRow>{};
  auto files = resolve_year_filtered_files("LPR2 diagnoses", roots, *spec, window,
                                           "Skipped LPR2 diagnoses files outside study year range");
  if (!files) return std::unexpected(std::move(files.error()));
  // No file within the window is also a success, returned before the step span opens. The LPR3
  // contacts step, in contrast, fails when its filters leave nothing.
  if (files->empty()) return std::vector<Lpr2DiagnosisRow>{};
  const platform::logging::Span span = step_span("lpr2_diagnoses_files", files->size());
  const auto entered = span.enter();
  using FilePart = Part<Lpr2DiagnosisRow, cohort_builder_common::FileChecks>;
  auto read =
      read_files_in_parallel(std::span<const std::string>(*files), [&](const std::string& f) -> StepResult<FilePart> {
        log_lpr_event("Reading LPR2 diagnoses", {{"file", f}});
        FilePart part;
        // The reader writes the file's losses into the part beside its rows; if it fails, the part
        // is dropped along with them.
        auto rows = cohort_builder_ingest::read_lpr2_diagnoses(f, recnums, &part.checks);
        if (!rows) return std::unexpected(lpr_reader_error_text(rows.error(), f));
        part.rows = std::move(*rows);
        advance_step_progress(span, 1);
        return part;
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // Stands in when the caller passes no file_counts, so the recording below runs the same way for
  // every caller and its entries are simply discarded.
  cohort_builder_common::InputFileCounts unkept;
  for (std::size_t i = 0; i < read->size(); ++i) {
    // Recorded after all tasks are done, so the entries follow file order and not the order in
    // which the reads finished. This must come before concatenate, which uses up the parts.
    record_lpr_file_checks("LPR2 diagnoses", (*files)[i], std::move((*read)[i].checks),
                           file_counts != nullptr ? *file_counts : unkept, source);
  }
  return concatenate(std::move(*read));
}

StepResult<std::vector<Lpr3DiagnosisRow>> resolve_lpr3_diagnoses_files(
    std::span<const std::string> roots, const std::optional<std::string>& diagnoser_spec,
    const std::optional<std::string>& diagnose_spec, const cohort_builder_ingest::LprKeyScope& contact_ids,
    cohort_builder_common::InputFileCounts* file_counts, std::string_view source) {
  // DIAGNOSER and DIAGNOSE are only read together, so one missing or blank path of the two gives
  // an empty result without resolving the other.
  if (!diagnoser_spec || !diagnose_spec || blank_spec(*diagnoser_spec) || blank_spec(*diagnose_spec)) {
    return std::vector<Lpr3DiagnosisRow>{};
  }
  auto diagnoser =
      study_config::resolve_input_files("LPR3 diagnoser", roots, *diagnoser_spec, study_config::kDataForms);
  if (!diagnoser) return std::unexpected(lpr_io_error(diagnoser.error().text));
  auto diagnose = study_config::resolve_input_files("LPR3 diagnose", roots, *diagnose_spec, study_config::kDataForms);
  if (!diagnose) return std::unexpected(lpr_io_error(diagnose.error().text));
  // Files are joined by index below, so the lists must be equally long: with 3 DIAGNOSER and 2
  // DIAGNOSE files, the third would have no partner and the loop would read past the shorter list.
  if (diagnoser->size() != diagnose->size()) {
    return std::unexpected(lpr_io_error("LPR3 DIAGNOSER/DIAGNOSE file counts do not match"));
  }
  struct Pair {
    std::string diagnoser;
    std::string diagnose;
  };
  std::vector<Pair> pairs;
  pairs.reserve(diagnoser->size());
  for (std::size_t i = 0; i < diagnoser->size(); ++i) pairs.push_back(Pair{(*diagnoser)[i], (*diagnose)[i]});
  const platform::logging::Span span = step_span("lpr3_diagnoses_files", pairs.size());
  const auto entered = span.enter();
  using PairPart = Part<Lpr3DiagnosisRow, cohort_builder_ingest::Lpr3DiagnosisChecks>;
  // All tasks share contact_ids by reference, while each builds its own part; a failing read names
  // both files of the pair in its error.
  auto read = read_files_in_parallel(std::span<const Pair>(pairs), [&](const Pair& pair) -> StepResult<PairPart> {
    log_lpr_event("Reading LPR3 diagnoses", {{"diagnoser", pair.diagnoser}, {"diagnose", pair.diagnose}});
    PairPart part;
    auto rows = cohort_builder_ingest::read_lpr3_diagnoses(pair.diagnoser, pair.diagnose, contact_ids, &part.checks);
    if (!rows) return std::unexpected(lpr_reader_error_text(rows.error(), pair.diagnoser, pair.diagnose));
    part.rows = std::move(*rows);
    advance_step_progress(span, 1);
    return part;
  });
  if (!read) return std::unexpected(std::move(read.error()));
  cohort_builder_common::InputFileCounts unkept;
  for (std::size_t i = 0; i < read->size(); ++i) {
    auto& counts = file_counts != nullptr ? *file_counts : unkept;
    // Within a pair the DIAGNOSER entries come before the DIAGNOSE entries, and a whole pair is
    // finished before the next one begins.
    record_lpr_file_checks("LPR3 DIAGNOSER", pairs[i].diagnoser, std::move((*read)[i].checks.diagnoser), counts,
                           source);
    record_lpr_file_checks("LPR3 DIAGNOSE", pairs[i].diagnose, std::move((*read)[i].checks.diagnose), counts, source);
  }
  return concatenate(std::move(*read));
}

}  // namespace ingest_flow::lpr
