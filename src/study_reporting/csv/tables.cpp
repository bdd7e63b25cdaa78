/*
 * Turns results held in memory into CSV rows, hands them to the platform writers and passes a
 * failure back as IoError. The diagnostics, cause-of-death and unmapped-code writers build their
 * rows here, while the two cost checks pass theirs unchanged through one shared template. No state
 * is kept between calls.
 */
#include "study_reporting/csv/tables.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/domain_rows.hpp"

#include <array>
#include <ranges>

namespace study_reporting {

std::expected<void, IoError> write_cohort_diagnostics_csv(const CohortDiagnostics& diagnostics,
                                                          const std::filesystem::path& path) {
  // Array order is row order in the file. The names must match release_statistics of
  // CohortDiagnosticRow, where "total" is declared a total; a misspelt name would be screened as a
  // plain count.
  const std::array<CohortDiagnosticRow, 5> rows = {{
      {"total", diagnostics.total},
      {"missing_diagnosis_group", diagnostics.missing_diagnosis_group},
      {"missing_severity", diagnostics.missing_severity},
      {"missing_exposure_date", diagnostics.missing_exposure_date},
      {"truncated_baseline", diagnostics.truncated_baseline},
  }};
  return platform::csv_rows::write_described_rows<CohortDiagnosticRow>(rows, path, std::nullopt);
}

DodsaasgCsvRow dodsaasg_csv_row(const cohort_builder_domain::DodsaasgRecord& record) {
  std::optional<std::string> other_causes;
  if (!record.other_causes.empty()) {
    // Creates the empty string that the loop appends to; dereferencing an optional without a value
    // is undefined.
    other_causes.emplace();
    for (std::size_t i = 0; i < record.other_causes.size(); ++i) {
      // Separator before each cause but the first: {"A", "B"} gives "A|B", and a single cause gets
      // none.
      if (i > 0) *other_causes += '|';
      *other_causes += record.other_causes[i];
    }
  }
  // Values are matched by position, so they must follow the member order of DodsaasgCsvRow. Many
  // neighbours share a type, and a swap would compile.
  return DodsaasgCsvRow{record.person_id,        record.death_date,   record.status_date, record.underlying_cause,
                        record.chain_1a,         record.chain_1b,     record.chain_1c,    record.chain_1d,
                        std::move(other_causes), record.municipality, record.cpr_check,   record.cpr_type};
}

std::expected<void, IoError> write_dodsaasg_csv(std::span<const cohort_builder_domain::DodsaasgRecord> records,
                                                const std::filesystem::path& path) {
  // The transform view is lazy: a row is built when the writer reaches it, so the whole export is
  // never held as rows.
  return platform::csv_rows::write_described_rows<DodsaasgCsvRow>(records | std::views::transform(dodsaasg_csv_row),
                                                                  path, std::nullopt);
}

std::expected<void, IoError> write_scd_unmapped_codes(std::span<const std::pair<std::string, std::uint64_t>> codes,
                                                      const std::filesystem::path& path) {
  std::vector<ScdUnmappedCodeRow> rows;
  rows.reserve(codes.size());
  // Order is kept and nothing is merged; a code given twice makes two rows.
  for (const auto& [code, count] : codes) rows.push_back({code, count});
  return platform::csv_rows::write_csv_rows(rows, path);
}

namespace {

template <class Row>
std::expected<std::optional<WrittenTable>, IoError> write_check_table(const std::filesystem::path& output_dir,
                                                                      std::string_view name,
                                                                      std::span<const Row> rows) {
  const auto path = artifact_registry::artifact_output_path(output_dir, name);
  auto written = platform::csv_rows::write_csv_rows_if_any(rows, path);
  if (!written) return std::unexpected(std::move(written.error()));
  // Having no rows is a success without a record, distinct from the error above.
  if (!*written) return std::optional<WrittenTable>{};
  // Records the bare table name, not the full path.
  return WrittenTable{{std::string(name)}, rows.size()};
}

}  // namespace

std::expected<std::optional<WrittenTable>, IoError> write_cost_validation_csv(
    const std::filesystem::path& output_dir, std::span<const cohort_builder_domain::CostValidationRow> rows) {
  return write_check_table(output_dir, "cost_validation.csv", rows);
}

std::expected<std::optional<WrittenTable>, IoError> write_component_coverage_csv(
    const std::filesystem::path& output_dir, std::span<const cohort_builder_domain::ComponentCoverageRow> rows) {
  return write_check_table(output_dir, "component_coverage.csv", rows);
}

}  // namespace study_reporting
