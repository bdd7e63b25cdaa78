#pragma once
// The primary-sector usage step: sssy (the main source), sysi (only person-years sssy lacks) and
// ssko (kept apart for quality control unless configured into the main usage) read file by file
// in parallel, merged in file order, written to "primary_sector_usage.arrow" and
// "primary_sector_ssko_usage.arrow", and laid down as component-panel rows ("primary_sector",
// and "proxy_primary_sector" when the proxy is enabled).
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_ingest/primary_sector_io.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ingest_flow::costs {

using cohort_builder_common::BirthDateMap;
using cohort_builder_common::PersonIdSet;
using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::PrimarySectorUsageRow;
using cohort_builder_ingest::PrimarySectorCounters;
using cohort_builder_ingest::PrimarySectorKind;
using cohort_builder_ingest::PrimarySectorRowFilter;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// What one source reads.
struct PrimarySectorSource {
  PrimarySectorRowFilter filter;
  std::optional<std::int32_t> first_year;  // the file-year window
  std::optional<std::int32_t> last_year;
  std::string name;  // "sssy", "sysi" or "ssko"
  std::string path_spec;
  const PipelineConfig* config = nullptr;
  study_config::PrimarySectorSourceFormat format = study_config::PrimarySectorSourceFormat::Sas7bdat;
  PrimarySectorKind kind = PrimarySectorKind::sssy;
};

struct PrimarySectorSourceResult {
  std::vector<PrimarySectorUsageRow> rows;  // person byte order, then year
  PrimarySectorCounters counters;
  // The source's QC rows: "skipped" when its path names no file, else per file (each warned about
  // once): empty_file for a file without records; rows dropped for a blank person number
  // (missing_person) or for want of a year (invalid_date); the value columns it lacks.
  cohort_builder_common::InputFileCounts file_counts;
};

struct PrimarySectorUsageSummary {
  std::vector<std::string> outputs;
  std::uint64_t rows_read = 0;
  std::uint64_t rows_read_sssy = 0;
  std::uint64_t rows_read_sysi = 0;
  std::uint64_t rows_read_ssko = 0;
  std::uint64_t sysi_person_years_added = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_year = 0;
  std::uint64_t missing_contacts = 0;
  std::uint64_t missing_services = 0;
  std::uint64_t person_year_rows = 0;
  bool ssko_in_usage = false;
  ComponentPanel panel_rows;
  cohort_builder_common::InputFileCounts file_counts;  // the sources' QC rows: sssy, sysi, ssko
};

// The source's files (CSV files by extension, else the data files of the path list) within the
// file-year window, read in parallel in the span "{name}_files" and merged in file order. A path
// that names no file at all (before the window) skips the source with a warning naming it.
std::expected<PrimarySectorSourceResult, RegisterLoadError> resolve_primary_sector_files(
    const PrimarySectorSource& source);

// Both lists ordered by person and year: rows of a person-year the main list has are added into it,
// the others inserted.
void merge_primary_sector_rows(std::vector<PrimarySectorUsageRow>& main,
                               const std::vector<PrimarySectorUsageRow>& rows);

// Per main row: contacts x w_contacts + services x w_services (one fused multiply-add), pushed as
// "proxy_index" and "proxy_cost" of "proxy_primary_sector".
void proxy_primary_sector_rows(ComponentPanel& panel, const std::vector<PrimarySectorUsageRow>& rows, double w_contacts,
                               double w_services);

// Absent without [components.primary_sector] or without any non-blank source path. Otherwise
// "primary_sector_usage.arrow" is written, and "primary_sector_ssko_usage.arrow" when ssko is
// configured, each also without rows.
std::expected<std::optional<PrimarySectorUsageSummary>, RegisterLoadError> build_primary_sector_usage(
    const std::filesystem::path& output_dir, const PipelineConfig& config, const PersonIdSet* cohort_person_ids,
    const BirthDateMap* birth_dates);

}  // namespace ingest_flow::costs
