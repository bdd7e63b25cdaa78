#pragma once
// The SCD step: candidate diagnoses from LPR2 (joined to admissions) and LPR3 (by the contact or
// the episode rule), classified per person, written as "scd_results.arrow" (core hand-off),
// "scd_diagnoses.arrow" and "scd_unmapped_codes.csv". A run of the step always rewrites all
// three, with no rows when it found nothing, so a file of an earlier run is never taken for this
// run's. Before it, the contact QC compares the two LPR3 rules on the data in memory.
#include "cohort_builder_domain/scd_rows.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "ingest_flow/scd/scd_records.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/csv/model_rows.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ingest_flow::scd {

using cohort_builder_domain::ScdResultRow;
using lpr::StepResult;

struct ScdStepSummary {
  // "scd_results.arrow", "scd_diagnoses.arrow", "scd_unmapped_codes.csv": bare names.
  std::vector<std::string> outputs;
  std::uint64_t total_diagnoses = 0;  // candidates classified
  std::uint64_t scd_people = 0;       // rows of "scd_results.arrow"
  std::uint64_t missing_diagnoses = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t unmapped_codes = 0;
  bool operator==(const ScdStepSummary&) const = default;
};

// What the loader keeps of the SCD step: the QC, the summary and the classified persons, which
// the cohort step takes from memory (they equal the rows of "scd_results.arrow").
struct ScdStepOutcome {
  std::optional<ScdQcSummary> qc;
  ScdStepSummary summary;
  std::vector<ScdResultRow> rows;
  // What the files the step read itself (without the cache) lost, per file (source "scd").
  cohort_builder_common::InputFileCounts file_counts;
};

// The QC source of the rows of the files the SCD step reads itself.
inline constexpr std::string_view kScdQcSource = "scd";

// None without a [components.lpr] section, without both LPR3 diagnosis settings or without a
// cache; none also when the cache holds no contacts.
StepResult<std::optional<ScdQcSummary>> run_scd_contact_qc(const study_config::PipelineConfig& config,
                                                           const lpr::UnifiedLprCache* cache);

// The contact rule over the LPR3 diagnoses with no inpatient contact types while outpatient
// contacts are not allowed: the step cannot classify, so the configuration can never run. The
// invalid-config error of "components.lpr.scd_inpatient_contact_types" ("inpatient-only SCD
// classification requires non-empty scd_inpatient_contact_types (or set
// scd_allow_outpatient=true)"); nothing when the step can run.
std::optional<study_config::RegisterLoadError> scd_contact_types_problem(const study_config::LprComponentConfig& lpr);

// Classifies and writes the three files, also when no section is configured or no candidate is
// found (tables with no rows). Without the cache the step reads the registers itself, the
// admissions before their diagnoses and the contacts before theirs, so that a diagnosis whose
// key links to no admission or contact read is counted where it is dropped; what each file lost
// is warned and kept in file_counts. Failures: the LPR readers' and file sets' errors unchanged;
// the refusal of scd_contact_types_problem; a write failure (I/O variant; files written before it
// stay).
StepResult<ScdStepOutcome> run_scd_step(const study_config::PipelineConfig& config,
                                        const std::filesystem::path& output_dir, const lpr::UnifiedLprCache* cache);

// The LPR3 contact rows of the KONTAKTER/KONTAKT pairs, paired by position, read without a filter.
// With `file_counts`, what each file lost is warned and counted (source "scd"): rows dropped for
// a blank key, the rows with a blank person number (which give no contact), the optional columns
// a file lacks.
StepResult<std::vector<Lpr3ContactRow>> load_scd_lpr3_contacts(
    std::span<const std::string> roots, std::string_view kontakter_spec, std::string_view kontakt_spec,
    cohort_builder_common::InputFileCounts* file_counts = nullptr);

// The five rows of the QC summary under source "scd_summary" and the four under "scd" (the
// per-file rows of file_counts are the report's).
std::vector<study_reporting::QcSummaryRow> scd_qc_summary_rows(const ScdStepOutcome& outcome);

}  // namespace ingest_flow::scd
