/*
 * Writes descriptive tables that are already built as CSV files in the exports folder of the run's
 * variant label, or builds them from a dataset first. The total row count decides whether there is
 * a result, and the report formats then decide whether files go with it. The writes share one
 * local function that remembers the first failure and turns the later calls into no-ops.
 */
#include "pipeline_runner/analysis_descriptive.hpp"

#include <algorithm>
#include <span>

#include "artifact_registry/artifact_registry.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "study_reporting/csv/domain_rows.hpp"

namespace pipeline_runner {

namespace {

using artifact_registry::ArtifactLayout;

}  // namespace

LoadResult<std::optional<WrittenOutputs>> write_descriptive_tables(
    const PipelineConfig& config, const std::filesystem::path& dir,
    const cohort_builder_domain_scd::DescriptiveTables& tables) {
  const std::uint64_t rows = tables.total_rows();
  if (rows == 0) return std::optional<WrittenOutputs>{};
  // The rows are set before the format check: with 12 rows and no CSV format the result has rows
  // 12 and no files.
  WrittenOutputs out{{}, rows};
  const auto& formats = config.report.formats;
  if (std::find(formats.begin(), formats.end(), study_config::ReportFormat::Csv) == formats.end()) return out;

  const std::string label = study_config::analysis_variant_label(config);
  std::optional<RegisterLoadError> failed;
  // With `always` a table is written even when empty. If annual has no rows and gap has 5, both
  // files are written and the other four are left out.
  auto write = [&](std::string_view stem, const auto& table, bool always) {
    if (failed || (!always && table.empty())) return;
    const std::string file = artifact_registry::format_file_name(stem, "csv");
    auto written = platform::csv_rows::write_csv_rows(
        table, artifact_registry::scoped_artifact_output_path(dir, ArtifactLayout::exports, label, file));
    if (!written) {
      failed = RegisterLoadError::io(std::move(written.error()));
      return;
    }
    // Recorded only once the write has succeeded, and without `dir`, unlike the path written to.
    out.files.push_back(artifact_registry::scoped_artifact_path(ArtifactLayout::exports, label, file));
  };
  write("descriptive_annual_by_scd", tables.annual, true);
  write("descriptive_component_by_scd", tables.component, false);
  write("descriptive_ageband_by_scd", tables.age_band, false);
  write("descriptive_gap_by_scd", tables.gap, false);
  write("descriptive_annual_sex_by_scd", tables.annual_sex, false);
  write("descriptive_component_gap_by_scd", tables.component_gap, false);
  if (failed) return std::unexpected(std::move(*failed));
  return out;
}

LoadResult<std::optional<WrittenOutputs>> write_descriptive_tables_by_scd(
    const PipelineConfig& config, const std::filesystem::path& dir,
    const cohort_builder_domain_scd::AnalysisDataset& dataset) {
  return write_descriptive_tables(config, dir,
                                  cohort_builder_domain_scd::build_descriptive_tables_with_config(dataset, config));
}

}  // namespace pipeline_runner
