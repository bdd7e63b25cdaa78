#pragma once
// The prematch step "dod": the death register (DOD) and the two cause-of-death registers
// (DODSAARS, DODSAASG) read and written as "dod_deaths.csv", "dodsaars_causes.csv" and
// "dodsaasg_causes.csv", one register finished before the next begins. Its outcome carries each
// person's earliest death date to the censoring of the cohort step.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/utils.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ingest_flow::vital {

// Person identifier (as the DOD record holds it) to the earliest death date among its records.
using DeathDates =
    std::unordered_map<std::string, std::chrono::year_month_day, cohort_builder_common::TextHash, std::equal_to<>>;

struct DodStepOutcome {
  std::vector<std::string> outputs;    // the tables written, in writing order
  std::uint64_t total_deaths = 0;      // DOD records read
  std::uint64_t total_cause_rows = 0;  // DODSAARS plus DODSAASG records read
  std::uint64_t invalid_date = 0;      // date cells of the three registers given but no date
  DeathDates death_dates;
  // Per file of the three registers (sources "dod", "dodsaars", "dodsaasg"): a DOD CSV file
  // without records (empty_file), rows dropped for a blank person number, a DOD file without DODDATO.
  cohort_builder_common::InputFileCounts file_counts;
};

// No outcome when none of the three registers is configured (a section with a blank
// source_path counts as not configured). `person_filter` (may be null) keeps only its persons.
// A register configured in CSV form is read as CSV (DOD) or refused (DODSAARS, DODSAASG: their
// kind with "... CSV ingestion not yet implemented"). Files written before a failure stay.
std::expected<std::optional<DodStepOutcome>, study_config::RegisterLoadError> run_dod_step(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir,
    const cohort_builder_common::PersonIdSet* person_filter);

}  // namespace ingest_flow::vital
