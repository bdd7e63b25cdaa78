#pragma once
// The prescription (LMDB) cost source: the reading of the configured LMDB files of the study years
// (SAS7BDAT or CSV, one task per file on the pool, per-file aggregates merged in file order) and
// the prescriptions step, which lays down the measures as component-panel rows and writes
// "lmdb_usage.arrow", one "lmdb_atc_level{N}.arrow" per configured level and, when asked,
// "lmdb_cost_placeholder.arrow".
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_ingest/prescription_aggregate.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::LmdbCostPlaceholderRow;
using study_config::PipelineConfig;
using study_config::PrescriptionSourceFormat;
using study_config::RegisterLoadError;

struct LmdbReaderSettings {
  std::optional<std::int32_t> first_year;  // the window that picks files by the year in their names
  std::optional<std::int32_t> last_year;
  std::string source_path;
  std::vector<std::uint8_t> atc_levels;  // as configured
  PrescriptionSourceFormat source_format = PrescriptionSourceFormat::Sas7bdat;
  bool track_distinct_atc = false;
};

// Reads every LMDB file of the path list within the file-year window, each file's rows checked
// (a row dated after the window's last year is invalid) and the checks reported in file order
// into the output's file_counts, with one warning per file that has any; no file left gives an
// empty result (no span). SAS7BDAT files are read in the span "lmdb_files", CSV files in
// "lmdb_csv_files"; a failure of any file ends the read with the failure of the earliest failing
// file in the list.
std::expected<LmdbReadOutput, RegisterLoadError> read_lmdb_prescriptions(std::span<const std::string> roots,
                                                                         const LmdbReaderSettings& settings,
                                                                         const LprReadFilter& filter);

// The checks of one file's rows (see cohort_builder_common/input_checks.hpp): the last year a
// dispensing may have, and where to count; without a place to count nothing is checked.
struct LmdbFileCheck {
  std::optional<std::int32_t> last_year;
  cohort_builder_common::FileChecks* checks = nullptr;
};

// One SAS7BDAT file into a new sealed aggregate: logs "Reading LMDB file", advances the span.
std::expected<LmdbAggregate, RegisterLoadError> read_lmdb_file(const std::filesystem::path& path,
                                                               std::span<const std::uint8_t> atc_levels,
                                                               bool track_distinct_atc, const LprReadFilter& filter,
                                                               const platform::logging::Span& span,
                                                               const LmdbFileCheck& check = {});

// One CSV file the same way: logs "Reading LMDB CSV file". A file of zero bytes is an error naming it.
std::expected<LmdbAggregate, RegisterLoadError> read_lmdb_csv_file(const std::filesystem::path& path,
                                                                   std::span<const std::uint8_t> atc_levels,
                                                                   bool track_distinct_atc, const LprReadFilter& filter,
                                                                   const platform::logging::Span& span,
                                                                   const LmdbFileCheck& check = {});

struct PrescriptionsStepSummary {
  std::vector<std::uint8_t> atc_levels;    // as configured
  std::vector<std::string> written_files;  // names, in writing order
  LmdbReadCounters counters;
  std::uint64_t person_years = 0;
  cohort_builder_common::InputFileCounts file_counts;  // per file: empty_file, invalid_*, negative_amount
};

struct PrescriptionsStepOutput {
  std::optional<PrescriptionsStepSummary> summary;  // absent: nothing to do
  ComponentPanel panel_rows;                        // in push order
};

// One placeholder row per usage row, in order, with cost and price_source absent.
LmdbCostPlaceholderRow lmdb_cost_placeholder_row(const LmdbUsageRow& usage_row);
std::vector<LmdbCostPlaceholderRow> lmdb_cost_placeholder_rows(std::span<const LmdbUsageRow> usage_rows);

// The component "lmdb" with "dispenses", "packages" and "volume" (each metric over every usage row
// in turn); with the proxy enabled, "atc_distinct" (only with include_raw_metrics) and then
// "proxy_lmdb" "proxy_index" and "proxy_cost" per usage row.
ComponentPanel prescription_panel_rows(const PipelineConfig& config, const LmdbReadOutput& read);

// Nothing to do without [components.prescriptions] or with a blank source_path. Otherwise the
// tables are written, without rows when no usage row remains. persons and birth_dates restrict
// the records when given.
std::expected<PrescriptionsStepOutput, RegisterLoadError> run_prescriptions_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* persons,
    const BirthDateMap* birth_dates);

}  // namespace cohort_builder_ingest
