#pragma once
// Table writers with a shape of their own: the cohort diagnostics (five fixed rows), the
// cause-of-death export (other causes joined with "|"), the unmapped SCD codes (from code and
// count pairs) and the two cost-input checks, which exist only when they have rows.
#include "cohort_builder_domain/descriptive_row_types.hpp"
#include "cohort_builder_domain/dod.hpp"
#include "platform/files/files.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace study_reporting {

using platform::files::IoError;

// What a table writer reports when it wrote a file: the file names written and the row count.
struct WrittenTable {
  std::vector<std::string> files;
  std::uint64_t rows = 0;
  bool operator==(const WrittenTable&) const = default;
};

// "cohort_diagnostics.csv": the header and the five counts, in the order total,
// missing_diagnosis_group, missing_severity, missing_exposure_date, truncated_baseline. A failed
// row carries the writer's own text, without a row-type prefix.
std::expected<void, IoError> write_cohort_diagnostics_csv(const CohortDiagnostics& diagnostics,
                                                          const std::filesystem::path& path);

// The CSV form of one cause-of-death record: other causes joined with "|", absent when none.
DodsaasgCsvRow dodsaasg_csv_row(const cohort_builder_domain::DodsaasgRecord& record);

// "dodsaasg_causes.csv": one row per record, built one at a time. No row-type prefix on failures.
std::expected<void, IoError> write_dodsaasg_csv(std::span<const cohort_builder_domain::DodsaasgRecord> records,
                                                const std::filesystem::path& path);

// "scd_unmapped_codes.csv" from (code, count) pairs in the given order.
std::expected<void, IoError> write_scd_unmapped_codes(std::span<const std::pair<std::string, std::uint64_t>> codes,
                                                      const std::filesystem::path& path);

// "cost_validation.csv" at its registered place under output_dir. No rows: no file (one left by
// an earlier run is removed) and no record.
std::expected<std::optional<WrittenTable>, IoError> write_cost_validation_csv(
    const std::filesystem::path& output_dir, std::span<const cohort_builder_domain::CostValidationRow> rows);

// "component_coverage.csv", likewise.
std::expected<std::optional<WrittenTable>, IoError> write_component_coverage_csv(
    const std::filesystem::path& output_dir, std::span<const cohort_builder_domain::ComponentCoverageRow> rows);

}  // namespace study_reporting
