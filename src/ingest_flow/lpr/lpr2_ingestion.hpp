#pragma once
// The LPR2 branch of the unified build: admission and visit files of the study years read in
// parallel (one task per file on the pool, results in file order), and the check that the LPR2
// diagnosis files can be read for their record numbers.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"
#include "platform/logging/logging.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_domain::LprContact;
using cohort_builder_ingest::Lpr2AdmissionIndex;
using cohort_builder_ingest::Lpr2DiagnosisRow;
using cohort_builder_ingest::LprRowFilter;
using cohort_builder_ingest::LprTextSet;

// Contacts kept per file, in file order (joined once, into the final list, so the contacts are
// never held twice).
using ContactParts = std::vector<std::vector<LprContact>>;

// The contacts of all parts in order; each part is released once moved.
std::vector<LprContact> join_contact_parts(ContactParts&& parts);
std::size_t contact_count(const ContactParts& parts) noexcept;

struct Lpr2AdmissionsFile {
  std::vector<LprContact> contacts;
  std::vector<LprContact> courses;  // one outpatient contact per outpatient course, kept only without visits
  Lpr2AdmissionIndex index;
  bool has_patient_type = true;
  // Rows dropped for a blank person number or RECNUM, and the optional columns the file lacks.
  cohort_builder_common::FileChecks checks;
  cohort_builder_ingest::LprKeyDigests left_out;  // the RECNUMs of the rows not read
};

struct Lpr2VisitsFile {
  std::vector<LprContact> contacts;
  cohort_builder_common::FileChecks checks;  // as the admissions'
};

struct Lpr2AdmissionsResult {
  ContactParts contacts;     // per file, in file order
  std::vector<LprContact> courses;  // every file's outpatient courses, in file order
  Lpr2AdmissionIndex index;  // merged: the first file that lists a RECNUM decides it
  // The RECNUMs of the rows read and left out (the filter's, or for a blank person number),
  // sealed: visits and diagnoses linking to them are filtered, not lost.
  cohort_builder_ingest::LprKeyDigests left_out;
  // Files without C_PATTYPE, whose every row was taken as an inpatient contact, in file order.
  std::vector<std::string> files_without_patient_type;
  // Per file, in file order (source "lpr"): rows dropped for a blank person number
  // (missing_person) or RECNUM (missing_recnum), and the optional columns a file lacks (a file
  // without C_PATTYPE: missing_column_c_pattype, 1).
  cohort_builder_common::InputFileCounts file_counts;
};

// What an admissions file lost, as the file checks: rows dropped for a blank person number or
// RECNUM, and the optional columns it lacks.
cohort_builder_common::FileChecks lpr2_admission_checks(cohort_builder_ingest::Lpr2AdmissionsRead&& read);

// Per-file tasks: log "Reading LPR2 admissions" / "Reading LPR2 visits" with the field `file`,
// read the file, advance the step's progress by one. A reader failure is the LPR variant.
StepResult<Lpr2AdmissionsFile> read_lpr2_admissions_file(const std::string& path, const LprRowFilter& filter,
                                                         const platform::logging::Span& span);
StepResult<Lpr2VisitsFile> read_lpr2_visits_file(const std::string& path, const LprRowFilter& filter,
                                                 const Lpr2AdmissionIndex& index, const platform::logging::Span& span,
                                                 const cohort_builder_ingest::LprKeyDigests* left_out = nullptr);

// The per-file tasks of every file on the pool, results in file order, or the first failure.
StepResult<std::vector<Lpr2AdmissionsFile>> lpr2_admission_fold(std::span<const std::string> files,
                                                                const LprRowFilter& filter,
                                                                const platform::logging::Span& span);
StepResult<std::vector<Lpr2VisitsFile>> lpr2_visit_collect(std::span<const std::string> files,
                                                           const LprRowFilter& filter, const Lpr2AdmissionIndex& index,
                                                           const platform::logging::Span& span,
                                                           const cohort_builder_ingest::LprKeyDigests* left_out = nullptr);

// A blank path list, or no file within the window, gives an empty result. The files run in
// the step span "lpr2_admissions_files" / "lpr2_visits_files". Each file that lacks an optional
// column (an admissions file without C_PATTYPE) or dropped rows for a blank person number or
// RECNUM, or (visits) for a RECNUM that links to no admission read, neither in the index nor
// `left_out`, is warned about once, naming the file, in file order, each counted in the
// admissions' file_counts or the visits' `file_counts` (when given).
StepResult<Lpr2AdmissionsResult> read_lpr2_admissions_files(std::span<const std::string> roots, std::string_view spec,
                                                            const LprRowFilter& filter, const YearWindow& window);
StepResult<ContactParts> read_lpr2_visits_files(std::span<const std::string> roots, std::string_view spec,
                                                const LprRowFilter& filter, const YearWindow& window,
                                                const Lpr2AdmissionIndex& index,
                                                cohort_builder_common::InputFileCounts* file_counts = nullptr,
                                                const cohort_builder_ingest::LprKeyDigests* left_out = nullptr);

// With a configured lpr2_diagnoses_path and files within the window: unless the diagnosis rows
// are handed in, every file's RECNUM column is read (on the pool); a reader failure is the LPR
// variant. Nothing is kept.
StepResult<void> check_lpr2_diagnosis_linkage(std::span<const std::string> roots,
                                              const study_config::LprComponentConfig& config, const YearWindow& window,
                                              const LprTextSet& admission_recnums,
                                              const std::vector<Lpr2DiagnosisRow>* diagnoses);

}  // namespace ingest_flow::lpr
