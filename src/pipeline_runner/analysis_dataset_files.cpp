/*
 * Writes an analysis dataset out as Arrow files and reports the files and their row counts. The
 * long and wide tables are pulled one row at a time through callbacks over the dataset, while the
 * model-ready table is built first and handed back with its record, so that the fitting can use
 * it. Both writers give an empty result for an empty dataset before they touch a file, and turn a
 * failed write into an I/O error.
 */
#include "pipeline_runner/analysis_dataset_files.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_domain_scd/analysis_dataset/person_year_costs.hpp"
#include "cohort_builder_io/wide_arrow_ipc.hpp"
#include "study_reporting/arrow/tables.hpp"

namespace pipeline_runner {

namespace artifact_names = artifact_registry::names;

namespace scd = cohort_builder_domain_scd;
using cohort_builder_domain::AnalysisRowView;
using cohort_builder_domain::PersonYearCostRowView;

namespace {

constexpr std::string_view kLong = artifact_names::kAnalysisDatasetArrow;
constexpr std::string_view kWide = artifact_names::kAnalysisDatasetWideArrow;
constexpr std::string_view kModelReady = artifact_names::kModelReadyCostsArrow;

RegisterLoadError io_error(platform::files::IoError error) { return RegisterLoadError::io(std::move(error)); }

}  // namespace

AnalysisDatasetCounts analysis_dataset_counts(const AnalysisDataset& dataset) {
  return AnalysisDatasetCounts{dataset.total_component_rows, dataset.matched_component_rows,
                               dataset.missing_context_rows, dataset.missing_cohort_rows,
                               dataset.skipped_follow_up_rows};
}

LoadResult<AnalysisDatasetFiles> write_analysis_dataset_files(const std::filesystem::path& dir,
                                                              const AnalysisDataset& dataset) {
  // Each part is set only after its own file is written, so a part that is present means a
  // finished file.
  AnalysisDatasetFiles out;
  if (dataset.empty()) return out;

  // Built once from the cohort and used for both files, so the two code the cohort's texts alike.
  const study_reporting::arrow::CohortTextCodes codes(dataset.cohort());
  // Every component and metric name of the panel: the dictionaries of those two columns.
  const auto names = [](const cohort_builder_domain::TextInterner& texts) {
    std::vector<std::string_view> out;
    out.reserve(texts.size());
    // Text k lands at position k, which keeps the interner's numbering.
    for (std::uint32_t k = 0; k < texts.size(); ++k) out.push_back(texts.text(k));
    return out;
  };
  const study_reporting::arrow::LongTableTexts texts(names(dataset.panel().components()),
                                                     names(dataset.panel().metrics()));
  AnalysisDataset::Cursor rows = dataset.cursor();
  auto long_written =
      study_reporting::arrow::write_analysis_dataset_long([&](AnalysisRowView& row) { return rows.next(row); }, codes,
                                                          texts, artifact_registry::artifact_output_path(dir, kLong));
  if (!long_written) return std::unexpected(io_error(std::move(long_written.error())));
  out.analysis_dataset =
      AnalysisDatasetOutputs{WrittenOutputs{{std::string(kLong)}, dataset.size()}, analysis_dataset_counts(dataset)};

  scd::PersonYearRows wide(dataset, scd::PersonYearMetrics::all);
  std::uint64_t wide_rows = 0;
  // The callback's false ends the table. Only delivered rows are counted: three person-years mean
  // three true calls, a fourth that gives false, and wide_rows 3.
  auto wide_written = cohort_builder_io::write_wide_cohort_arrow(
      wide.cost_columns(),
      [&](PersonYearCostRowView& row) {
        if (!wide.next(row)) return false;
        ++wide_rows;
        return true;
      },
      codes, false, artifact_registry::artifact_output_path(dir, kWide));
  if (!wide_written) return std::unexpected(io_error(std::move(wide_written.error())));
  out.analysis_dataset_wide = WrittenOutputs{{std::string(kWide)}, wide_rows};
  return out;
}

LoadResult<ModelReadyCosts> write_model_ready_costs(const std::filesystem::path& dir, const AnalysisDataset& dataset) {
  ModelReadyCosts out;
  if (dataset.empty()) return out;
  out.table = scd::build_model_ready_costs(dataset);
  // A table without cost columns is still returned, only without a file, so
  // write_model_ready_costs_and_fit goes on to fit it.
  if (!out.table || out.table->cost_columns().empty()) return out;
  auto written = cohort_builder_io::write_wide_cohort_arrow(*out.table, true,
                                                            artifact_registry::artifact_output_path(dir, kModelReady));
  if (!written) return std::unexpected(io_error(std::move(written.error())));
  out.written = WrittenOutputs{{std::string(kModelReady)}, out.table->size()};
  return out;
}

}  // namespace pipeline_runner
