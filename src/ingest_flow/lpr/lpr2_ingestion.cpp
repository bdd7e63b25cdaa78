/*
 * Reads the LPR2 admissions, visits and diagnoses files in parallel and gathers what they yield in
 * file order. Admissions produce an index and a set of left-out keys, and visits are read against
 * such an index, so admissions must be read first when theirs is to be used. Workers fill only
 * their own per-file result; merging and the recording of file checks happen afterwards on the
 * calling thread. A blank path or an empty file list gives an empty result, while one unreadable
 * file fails the step.
 */
#include "ingest_flow/lpr/lpr2_ingestion.hpp"

#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/parallel_files.hpp"
#include "cohort_builder_common/parallel_memory.hpp"
#include "cohort_builder_common/trace.hpp"

#include <iterator>

namespace ingest_flow::lpr {

using cohort_builder_common::advance_step_progress;
using cohort_builder_common::read_files_in_parallel;
using cohort_builder_common::step_span;

// Adds up the sizes of the parts, so the total is known without joining them; no parts give 0.
std::size_t contact_count(const ContactParts& parts) noexcept {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

// Consumes its argument: the caller's parts are empty afterwards, so a count must be taken before
// joining.
std::vector<LprContact> join_contact_parts(ContactParts&& parts) {
  std::vector<LprContact> out;
  cohort_builder_common::append_parts(out, parts);
  parts.clear();
  return out;
}

// Only column_gaps is moved out of the read result; the counters are copied. The key column is
// named here so that the missing-key count can be tied to RECNUM.
cohort_builder_common::FileChecks lpr2_admission_checks(cohort_builder_ingest::Lpr2AdmissionsRead&& read) {
  cohort_builder_common::FileChecks checks;
  checks.missing_person = read.missing_person;
  checks.missing_key = read.missing_recnum;
  checks.key_column = "RECNUM";
  checks.column_gaps = std::move(read.column_gaps);
  return checks;
}

// Runs on a worker. The reader fills index, contacts and courses in place, and on failure that
// partly filled result is dropped in favour of an error text carrying the path. Progress advances
// only for a file that was read.
StepResult<Lpr2AdmissionsFile> read_lpr2_admissions_file(const std::string& path, const LprRowFilter& filter,
                                                         const platform::logging::Span& span) {
  log_lpr_event("Reading LPR2 admissions", {{"file", path}});
  Lpr2AdmissionsFile out;
  auto read = cohort_builder_ingest::read_lpr2_admissions(path, filter, out.index, out.contacts, out.courses);
  if (!read) return std::unexpected(lpr_reader_error_text(read.error(), path));
  out.has_patient_type = read->has_patient_type;
  // Taken before the whole read result is handed over on the next line.
  out.left_out = std::move(read->left_out);
  out.checks = lpr2_admission_checks(std::move(*read));
  advance_step_progress(span, 1);
  return out;
}

// The index and the left-out keys are shared by the workers and taken as const; contacts and
// checks go into this file's own result.
StepResult<Lpr2VisitsFile> read_lpr2_visits_file(const std::string& path, const LprRowFilter& filter,
                                                 const Lpr2AdmissionIndex& index, const platform::logging::Span& span,
                                                 const cohort_builder_ingest::LprKeyDigests* left_out) {
  log_lpr_event("Reading LPR2 visits", {{"file", path}});
  Lpr2VisitsFile out;
  auto read = cohort_builder_ingest::read_lpr2_visits(path, filter, index, out.contacts, &out.checks, left_out);
  if (!read) return std::unexpected(lpr_reader_error_text(read.error(), path));
  advance_step_progress(span, 1);
  return out;
}

// Returns one result per file and merges nothing; the merging is done by
// read_lpr2_admissions_files, where file order decides which duplicate is kept.
StepResult<std::vector<Lpr2AdmissionsFile>> lpr2_admission_fold(std::span<const std::string> files,
                                                                const LprRowFilter& filter,
                                                                const platform::logging::Span& span) {
  return read_files_in_parallel(files,
                                [&](const std::string& f) { return read_lpr2_admissions_file(f, filter, span); });
}

StepResult<std::vector<Lpr2VisitsFile>> lpr2_visit_collect(std::span<const std::string> files,
                                                           const LprRowFilter& filter, const Lpr2AdmissionIndex& index,
                                                           const platform::logging::Span& span,
                                                           const cohort_builder_ingest::LprKeyDigests* left_out) {
  return read_files_in_parallel(
      files, [&](const std::string& f) { return read_lpr2_visits_file(f, filter, index, span, left_out); });
}

// The file list and the results are walked with the same index, so checks and the list of files
// without a patient type name the right path.
StepResult<Lpr2AdmissionsResult> read_lpr2_admissions_files(std::span<const std::string> roots, std::string_view spec,
                                                            const LprRowFilter& filter, const YearWindow& window) {
  Lpr2AdmissionsResult result;
  if (blank_spec(spec)) return result;
  auto files = resolve_year_filtered_files("LPR2 admissions", roots, spec, window,
                                           "Skipped LPR2 admissions files outside study year range");
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return result;
  const platform::logging::Span span = step_span("lpr2_admissions_files", files->size());
  // Held in a named local so that the span stays entered until the function returns; a temporary
  // would leave it at once.
  const auto entered = span.enter();
  auto read = lpr2_admission_fold(*files, filter, span);
  if (!read) return std::unexpected(std::move(read.error()));
  result.contacts.reserve(read->size());
  for (std::size_t i = 0; i < read->size(); ++i) {
    Lpr2AdmissionsFile& file = (*read)[i];
    // Contacts stay one part per file, which moves whole vectors and not single contacts; courses
    // are joined into one list straight away.
    result.contacts.push_back(std::move(file.contacts));
    std::move(file.courses.begin(), file.courses.end(), std::back_inserter(result.courses));
    // Such a file is still used in full; its path is only noted for the caller.
    if (!file.has_patient_type) result.files_without_patient_type.push_back((*files)[i]);
    // Said once per file, in file order, from the calling thread.
    record_lpr_file_checks("LPR2 admissions", (*files)[i], std::move(file.checks), result.file_counts);
    // Entries whose RECNUM an earlier file already listed stay behind and are dropped.
    result.index.merge(file.index);
    // Frees the duplicates now, not when all files are done. If files 1 and 2 both list RECNUM 7,
    // the entry of file 1 is in the result and that of file 2 goes here.
    file.index = {};
    result.left_out.merge(std::move(file.left_out));
  }
  // Placed after the loop so that the keys of every file are in before the set is sealed; further
  // merges belong above this line.
  result.left_out.seal();
  return result;
}

// Returns the contacts as one part per file in file order, which join_contact_parts can turn into
// a single list.
StepResult<ContactParts> read_lpr2_visits_files(std::span<const std::string> roots, std::string_view spec,
                                                const LprRowFilter& filter, const YearWindow& window,
                                                const Lpr2AdmissionIndex& index,
                                                cohort_builder_common::InputFileCounts* file_counts,
                                                const cohort_builder_ingest::LprKeyDigests* left_out) {
  if (blank_spec(spec)) return ContactParts{};
  auto files = resolve_year_filtered_files("LPR2 visits", roots, spec, window,
                                           "Skipped LPR2 visits files outside study year range");
  if (!files) return std::unexpected(std::move(files.error()));
  if (files->empty()) return ContactParts{};
  const platform::logging::Span span = step_span("lpr2_visits_files", files->size());
  const auto entered = span.enter();
  auto read = lpr2_visit_collect(*files, filter, index, span, left_out);
  if (!read) return std::unexpected(std::move(read.error()));
  ContactParts parts;
  parts.reserve(read->size());
  // Takes the check rows when the caller passes no file_counts, so the checks are still recorded
  // for each file and only the rows are thrown away.
  cohort_builder_common::InputFileCounts unkept;
  for (std::size_t i = 0; i < read->size(); ++i) {
    record_lpr_file_checks("LPR2 visits", (*files)[i], std::move((*read)[i].checks),
                           file_counts != nullptr ? *file_counts : unkept);
    parts.push_back(std::move((*read)[i].contacts));
  }
  return parts;
}

// Walks each diagnoses file with a callback that does nothing, so the only outcome is success or
// the error of a file that could not be read.
StepResult<void> check_lpr2_diagnosis_linkage(std::span<const std::string> roots,
                                              const study_config::LprComponentConfig& config, const YearWindow& window,
                                              const LprTextSet& admission_recnums,
                                              const std::vector<Lpr2DiagnosisRow>* diagnoses) {
  (void)admission_recnums;  // the check keeps no figure; it only proves the files readable
  if (!config.lpr2_diagnoses_path || blank_spec(*config.lpr2_diagnoses_path)) return {};
  auto files = resolve_year_filtered_files("LPR2 diagnoses", roots, *config.lpr2_diagnoses_path, window,
                                           "Skipped LPR2 diagnoses files outside study year range");
  if (!files) return std::unexpected(std::move(files.error()));
  // When the diagnoses are already loaded the walk would only repeat the reading. The test comes
  // after the files are resolved, so a path that cannot be resolved is still reported.
  if (files->empty() || diagnoses != nullptr) return {};
  struct Done {};
  auto read =
      read_files_in_parallel(std::span<const std::string>(*files), [](const std::string& f) -> StepResult<Done> {
        auto walked = cohort_builder_ingest::for_each_lpr2_diagnosis_recnum(f, [](std::string_view) {});
        if (!walked) return std::unexpected(lpr_reader_error_text(walked.error(), f));
        return Done{};
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

}  // namespace ingest_flow::lpr
