#pragma once
// The prematch step "vnds": the migration register (VNDS) grouped by person, written as a
// per-person summary ("vnds_person_summary.csv") and a count of the event codes that neither
// code list names ("vnds_unmapped_codes.csv"), with seven quality counts. Its outcome carries
// every person's events to the censoring walk of the cohort step.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ingest_flow::vital {

// Person identifier (as the record holds it) to that person's records in reading order.
using MigrationEvents = std::unordered_map<std::string, std::vector<cohort_builder_domain::VndsRecord>,
                                           cohort_builder_common::TextHash, std::equal_to<>>;

struct VndsStepOutcome {
  std::vector<std::string> outputs;  // "vnds_person_summary.csv", "vnds_unmapped_codes.csv"
  std::uint64_t events = 0;
  std::uint64_t people = 0;
  std::uint64_t unmapped_codes = 0;  // records of class other, absent codes included
  std::uint64_t missing_event_date = 0;
  std::uint64_t missing_event_code = 0;    // absent or blank code
  std::uint64_t multiple_emigrations = 0;  // persons with two or more emigrations
  std::uint64_t reentries = 0;             // persons with an immigration after an emigration
  std::uint64_t invalid_date = 0;          // event dates given but no date (also counted as missing)
  MigrationEvents migration_events;
  // Per file: a CSV file without records (empty_file), rows dropped for a blank person number, a
  // file without HAEND_DATO or INDUD_KODE.
  cohort_builder_common::InputFileCounts file_counts;
};

// No outcome when [cohort.vnds] is absent or its source_path is blank. `person_filter` (may be
// null) keeps only its persons. Both files are written, the summary first; when it fails the
// code counts are not written.
std::expected<std::optional<VndsStepOutcome>, study_config::RegisterLoadError> run_vnds_step(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir,
    const cohort_builder_common::PersonIdSet* person_filter);

// One summary per person, ordered by identifier byte by byte. The latest dated event decides
// the last event (a later record of the same date wins); undated events change nothing.
std::vector<cohort_builder_domain::VndsPersonSummary> summarize_vnds_persons(
    const MigrationEvents& events, std::span<const std::string> immigration_codes,
    std::span<const std::string> emigration_codes);

// The codes of the records that neither list classifies ("MISSING" for an absent code), most
// frequent first, codes of equal count in byte order.
std::vector<cohort_builder_domain::VndsCodeCount> count_unmapped_vnds_codes(
    const MigrationEvents& events, std::span<const std::string> immigration_codes,
    std::span<const std::string> emigration_codes);

struct EmigrationReentryCounts {
  std::uint64_t multiple_emigrations = 0;
  std::uint64_t reentries = 0;
};

// Per person, over the dated and coded events in date order: codes of the emigration list are
// emigrations; an immigration strictly after the latest emigration is a re-entry.
EmigrationReentryCounts count_emigration_reentries(const MigrationEvents& events,
                                                   std::span<const std::string> immigration_codes,
                                                   std::span<const std::string> emigration_codes);

}  // namespace ingest_flow::vital
