#pragma once
// The cohort step: turns the cohort base and the SCD results, both read back from the stage's
// output folder, into the analysis cohort. One cohort input per cohort-base row (index date,
// exposure, nominal baseline window, diagnosis group, severity), its flags, the censoring rows
// from this run's migration events and death dates, five completeness counts, and the three
// tables "cohort_censoring.csv", "cohort_table.csv" and "core/cohort_analysis.arrow".
//
// The two tables are read from disk, so the step gives the same result whether their steps ran
// in this run or in an earlier one. A step that runs rewrites all three tables, with no rows when
// it has none, so a file of an earlier run is never taken for this run's.
#include "cohort_builder_censoring/censoring.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/cohort_table.hpp"
#include "cohort_builder_domain/scd_rows.hpp"
#include "ingest_flow/baseline_covariates.hpp"
#include "ingest_flow/pipeline_loader.hpp"
#include "ingest_flow/population/cohort_base_readers.hpp"
#include "ingest_flow/vital/dod/dod_step.hpp"
#include "ingest_flow/vital/vnds/vnds_step.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/arrow/cohort_base.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ingest_flow::cohort {

using Date = std::chrono::year_month_day;
using cohort_builder_censoring::CensorReason;
using cohort_builder_censoring::CohortCensoringRow;
using cohort_builder_domain::AnalysisCohortRow;
using cohort_builder_domain::CohortInputRow;
using cohort_builder_domain::CohortTableRow;
using cohort_builder_domain::ScdResultRow;
using cohort_builder_domain::SeverityMarker;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;
using study_reporting::arrow::CohortBaseRow;

// The exposure definition; only Strict changes what counts as exposed.
enum class ScdSourceRule : std::uint8_t { Primary, Strict, InpatientOnly, Unspecified };

// ASCII case ignored, no trimming: "primary", "strict", "inpatient_only"; anything else is
// Unspecified.
ScdSourceRule parse_scd_source_rule(std::string_view text);
// ASCII case ignored, no trimming: "high", "low"; anything else (the empty text included) is
// Moderate. Never Unknown.
SeverityMarker parse_severity_level(std::string_view text);
// High 3, Moderate 2, Low 1, Unknown 0.
int severity_rank(SeverityMarker severity) noexcept;
std::string_view severity_text(SeverityMarker severity) noexcept;
std::string_view censor_reason_text(CensorReason reason) noexcept;

struct CohortInputFlags {
  std::optional<std::string> diagnosis_group;
  bool exposed = false;
  bool unexposed = false;
  SeverityMarker severity = SeverityMarker::Unknown;
  bool diagnosis_group_missing = false;
  bool severity_missing = false;
  bool exposure_date_missing = false;
  bool truncated_baseline = false;
  bool baseline_complete = false;
  std::uint8_t baseline_years_observed = 0;
  bool operator==(const CohortInputFlags&) const = default;
};

// The flags of one input. The observed part of the nominal baseline window runs from its start,
// or from the birth date when that is later, to its end, both days counted; observed years are
// whole 365-day years of it (at most 255). Complete: with `require_full_baseline`, at least
// `baseline_years` whole years; without it, at least 365 days. No window: 0 years, incomplete.
CohortInputFlags build_cohort_input_row(const CohortInputRow& input, ScdSourceRule rule,
                                        SeverityMarker severity_threshold, std::uint8_t baseline_years,
                                        bool require_full_baseline, std::optional<Date> birth_date = std::nullopt);

// A JSON object whose values are all booleans, with only white space around it; a key given
// twice keeps its later value. Anything else is an error.
std::expected<std::map<std::string, bool>, std::string> parse_disease_categories_json(std::string_view text);

template <class T>
using TableRead = std::expected<std::optional<T>, std::string>;

// "scd_results.arrow" at `path`: no value when no file stands there; an error "{path}: {cause}"
// when it cannot be read, lacks person_id or is_scd, or holds them with other types. Rows with
// a null person_id are skipped; a null is_scd reads as false; optional columns may be missing; a
// category text that does not parse gives an empty map.
TableRead<std::vector<ScdResultRow>> read_scd_results_arrow(const std::filesystem::path& path);

// Person identifier (as stored) to the position of the person's row; a later row replaces an
// earlier one. Keys view the texts of the rows, which must outlive the index.
using RowIndex = std::unordered_map<std::string_view, std::size_t, cohort_builder_common::TextHash, std::equal_to<>>;

// Per non-blank person_id the row of the latest snapshot: the greatest reference date, and
// within one snapshot the last row in file order.
RowIndex cohort_base_index(std::span<const CohortBaseRow> rows);
// Per person_id (blank ones included, as the SCD step writes them) the last row.
RowIndex scd_results_index(std::span<const ScdResultRow> rows);

// One input per cohort-base row, in row order, joined with the person's SCD result row.
std::vector<CohortInputRow> build_cohort_inputs(std::span<const CohortBaseRow> cohort_base,
                                                std::span<const ScdResultRow> scd_results, const RowIndex& scd_index,
                                                std::uint8_t baseline_years);

// The distinct persons of the cohort inputs (one input per row of the cohort-base table),
// identifiers compared exactly and numbered in their byte order. Each source the step joins by
// person gives all the inputs of a person the values of one row, as a map filled in row order
// would: the person's latest cohort-base row (as cohort_base_index chooses it) and the person's
// last input (for the censoring rows and the covariates).
struct CohortPersons {
  static constexpr std::uint32_t npos = 0xFFFFFFFFu;
  std::vector<std::uint32_t> of_input;    // the person of each input
  std::vector<std::uint32_t> last_input;  // per person
  std::vector<std::uint32_t> latest_row;  // per person; npos for a blank identifier
  std::vector<std::string_view> ids;      // per person, viewing the table's texts
  std::size_t size() const noexcept { return ids.size(); }
  // The person with exactly this identifier, or npos.
  std::uint32_t find(std::string_view id) const;
};

CohortPersons group_cohort_persons(const CohortBaseTable& table);

// One censoring row per input, in input order, from the migration events and death dates; no
// rows when both maps are absent or empty.
std::vector<CohortCensoringRow> assemble_exposure_inputs(const PipelineConfig& config,
                                                         std::span<const CohortInputRow> inputs,
                                                         const vital::MigrationEvents* migration_events,
                                                         const vital::DeathDates* death_dates);

// What each writer wrote: bare file names and counts.
struct CohortCensoringSummary {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  std::uint64_t eligible = 0;
  std::uint64_t deaths = 0;
  std::uint64_t emigrations = 0;
  bool operator==(const CohortCensoringSummary&) const = default;
};
struct CohortTableSummary {
  std::vector<std::string> files;
  std::uint64_t rows = 0;      // table rows built
  std::uint64_t included = 0;  // rows written (eligible residents)
  bool operator==(const CohortTableSummary&) const = default;
};
struct CohortAnalysisSummary {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  bool operator==(const CohortAnalysisSummary&) const = default;
};

struct CohortStepResult {
  std::vector<AnalysisCohortRow> analysis_rows;
  std::optional<CohortCensoringSummary> censoring_output;
  std::optional<CohortTableSummary> table_output;
  std::optional<CohortAnalysisSummary> analysis_output;
  std::uint64_t total = 0;
  std::uint64_t missing_diagnosis_group = 0;
  std::uint64_t missing_severity = 0;
  std::uint64_t missing_exposure_date = 0;
  std::uint64_t truncated_baseline = 0;
  std::vector<BackgroundRegisterLoad> background_registers;                  // how AKM, UDDF and MFR loaded
  std::vector<cohort_builder_domain::ResidencePeriodRow> residence_periods;  // as written
};

// The three writers. Each replaces its file in one go, also with no rows (an empty CSV, or an
// Arrow table with its schema and no rows), and reports it.
std::expected<CohortCensoringSummary, RegisterLoadError> write_cohort_censoring_csv(
    std::span<const CohortCensoringRow> rows, const std::filesystem::path& output_dir);
// Rows are built for every input; only eligible residents (a person without a censoring row
// counts as one) are written. `censoring` holds one row per input, in input order, or none; an
// input takes its person's last row, as a lookup by identifier would.
std::expected<CohortTableSummary, RegisterLoadError> write_cohort_table_csv(
    std::span<const CohortInputRow> inputs, std::span<const CohortInputFlags> flags,
    std::span<const CohortCensoringRow> censoring, const CohortPersons& persons,
    const std::filesystem::path& output_dir);

// The censoring row of an input's person (see write_cohort_table_csv), or null without rows.
const CohortCensoringRow* censoring_of_input(std::span<const CohortCensoringRow> censoring,
                                             const CohortPersons& persons, std::size_t input);
std::expected<CohortAnalysisSummary, RegisterLoadError> write_cohort_analysis(std::span<const AnalysisCohortRow> rows,
                                                                              const std::filesystem::path& output_dir);

// The residence periods of the cohort's persons that have classified, dated migration events,
// in person order (see vital::residence_periods); none without events.
std::vector<cohort_builder_domain::ResidencePeriodRow> build_residence_period_rows(
    const PipelineConfig& config, const CohortPersons& persons, const vital::MigrationEvents* migration_events);
// "core/residence_periods.arrow", written also without rows: the analysis stage needs it.
std::expected<void, RegisterLoadError> write_residence_periods(
    std::span<const cohort_builder_domain::ResidencePeriodRow> rows, const std::filesystem::path& output_dir);

// The step. A missing cohort base or SCD results table, or one that cannot be read, fails with
// "invalid config for cohort: failed to derive cohort inputs from prematch outputs
// (cohort_base.arrow/scd_results.arrow)" before anything is written (the cause is logged).
std::expected<CohortStepResult, RegisterLoadError> derive_cohort_inputs(const PipelineConfig& config,
                                                                        const std::filesystem::path& output_dir,
                                                                        const PrematchStepResults& results);

}  // namespace ingest_flow::cohort
