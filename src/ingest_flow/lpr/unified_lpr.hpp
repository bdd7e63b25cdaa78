#pragma once
// The unified hospital-contact cache of one prematch attempt: the contacts of the LPR2
// admissions, the LPR2 visits and the LPR3 contacts as one list, the episodes stitched from them,
// and, when the SCD step is requested, the LPR2 and LPR3 diagnoses. Built once per attempt by the
// ordered loader (span "lpr_cache") and lent, read-only, to the lpr and lpr_placeholders steps,
// the SCD step and the components step; nothing of it is written here.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"
#include "study_config/config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_ingest::Lpr2AdmissionIndex;
using cohort_builder_ingest::Lpr2DiagnosisRow;
using cohort_builder_ingest::Lpr3ContactRow;
using cohort_builder_ingest::Lpr3DiagnosisRow;
using cohort_builder_ingest::LprBirthDates;
using cohort_builder_ingest::LprRowFilter;
using cohort_builder_ingest::LprTextSet;
using cohort_builder_ingest::PersonIdSet;

struct UnifiedLprCache {
  // The LPR3 contact rows; filled only when the SCD step classifies from contacts.
  std::vector<Lpr3ContactRow> lpr3_contact_rows;
  // Admissions, the LPR2 outpatient courses that have no visit, then visits, then LPR3
  // contacts, each in reading order (never reordered).
  std::vector<LprContact> contacts;
  // By person (run by run when partitioned), each person's episodes in the order they opened.
  std::vector<LprEpisode> episodes;
  // Present only when the SCD step is requested.
  std::optional<std::vector<Lpr2DiagnosisRow>> lpr2_diagnoses;
  std::optional<std::vector<Lpr3DiagnosisRow>> lpr3_diagnoses;
  // The LPR3 attribution summary ("department_data_driven" | "hybrid"; "unit_answering" | ...).
  std::optional<std::string> attribution_method;
  std::optional<std::string> attribution_department;
  // LPR2 record number -> the admission's person and date.
  Lpr2AdmissionIndex admission_index;
  // The keys of admission_index.
  LprTextSet admission_recnums;
  std::uint64_t contacts_seen = 0;
  std::uint64_t episodes_built = 0;
  std::uint64_t contacts_without_dates = 0;
  std::int64_t window_hours = 4;  // the stitching window used
  // LPR2 admissions files without C_PATTYPE (every row taken as inpatient), in file order.
  std::vector<std::string> lpr2_files_without_patient_type;
  // The QC rows of the hospital-contact files (source "lpr"): admissions, visits, the LPR3 contact
  // pairs, then (with the SCD step) the LPR2 and the LPR3 diagnoses, each in file order: rows
  // dropped for a blank person number or record key, the optional columns a file lacks.
  cohort_builder_common::InputFileCounts file_counts;
  // The ids of the LPR3 contacts the contacts step saw.
  std::optional<LprTextSet> lpr3_contact_ids;
};
using LprCache = UnifiedLprCache;

// The row scope of every reader: data_start_year..data_end_year and data_min_age..data_max_age
// of [study], with the person set and birth dates when given.
LprRowFilter lpr_row_filter(const study_config::StudyConfig& study, const PersonIdSet* persons,
                            const LprBirthDates* birth_dates);

// True when the SCD step will classify from the LPR3 contact rows: requested, and
// scd_primary_source exactly "contacts" or "contact".
bool keeps_lpr3_contact_rows(const study_config::LprComponentConfig& config, bool scd_requested) noexcept;

// The cache, or none without a [components.lpr] section or when both lpr2_admissions_path and
// lpr3_kontakter_path are blank. The parts run in the order admissions, visits, LPR3 contacts,
// LPR2 diagnoses, LPR3 diagnoses (both only when the SCD step is requested), the LPR2 diagnosis
// check, then the stitching (window stitch_window_hours, negative as 0, 4 when unset; partitions
// stitch_partitions); the first failure ends the build and is returned unchanged. A window beyond
// 2562047788015 hours is the invalid-configuration failure of components.lpr.stitch_window_hours.
StepResult<std::optional<UnifiedLprCache>> build_unified_lpr(const study_config::PipelineConfig& config,
                                                             const PersonIdSet* persons,
                                                             const LprBirthDates* birth_dates, bool scd_requested);

}  // namespace ingest_flow::lpr
