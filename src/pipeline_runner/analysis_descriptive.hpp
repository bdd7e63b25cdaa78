#pragma once
// The descriptive cost tables by SCD status as CSV files under "exports" (in a sub-folder named
// after the run's variant label unless it is "default"), where the descriptive plots and the
// run summary read them.
#include <filesystem>
#include <optional>

#include "cohort_builder_domain_scd/analysis_dataset/analysis_dataset.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/descriptive_tables.hpp"
#include "pipeline_runner/services.hpp"

namespace pipeline_runner {

// Builds the six tables from the dataset's panel, cohort and rows and writes them: the annual
// table always, "descriptive_component_by_scd", "descriptive_ageband_by_scd",
// "descriptive_gap_by_scd", "descriptive_annual_sex_by_scd" and
// "descriptive_component_gap_by_scd" each when it has rows, in that order. Absent when all six
// are empty; without "csv" in report.formats nothing is written and only the rows are counted.
// `files` holds the written paths relative to `dir`; `rows` counts the rows of all six tables.
// A failed write is an I/O error; tables written before it stay.
LoadResult<std::optional<WrittenOutputs>> write_descriptive_tables_by_scd(
    const PipelineConfig& config, const std::filesystem::path& dir,
    const cohort_builder_domain_scd::AnalysisDataset& dataset);

// The same for tables already built.
LoadResult<std::optional<WrittenOutputs>> write_descriptive_tables(
    const PipelineConfig& config, const std::filesystem::path& dir,
    const cohort_builder_domain_scd::DescriptiveTables& tables);

}  // namespace pipeline_runner
