#pragma once
// "qc_summary.csv" (diagnostics): one status row per source ("ok" or "skipped"), the counters of
// every processed source, the per-file counts of the register readers (empty_file, missing_person,
// invalid_person_id, invalid_date, negative_amount, and 1 per column a file lacks:
// fallback_column_{column}, missing_column_{column}; labelled with the file; a primary-sector source
// whose path names no file as its "status" row labelled "skipped"), in the readers' order whichever
// steps were resumed, then the checks of each BEF population snapshot read from "bef_snapshot_qc.csv"
// when this run's cohort_base step wrote or resumed that file and it is there (with
// duplicate_person_rows and implausible_birth_date when the file has them); a copy an earlier run
// left is never read. Counts saturate at 4294967295.
#include "ingest_flow/baseline_covariates.hpp"
#include "pipeline_runner/report_request.hpp"
#include "study_config/register_load_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pipeline_runner::analysis {

// The sources in their fixed order, each with its counters' keys in order.
enum class QcSource : std::uint8_t {
  vnds,
  dod,
  lmdb,
  hospital_drugs,
  hospital_drug_lookup,
  hospital_drug_products,
  hospital_drug_atc,
  lpr,
  scd,
  scd_summary,
  analysis,
};
inline constexpr std::size_t kQcSourceCount = 11;

std::string_view qc_source_name(QcSource source) noexcept;
// The counter keys of a source; an input holds one count per key, in this order.
std::vector<std::string_view> qc_source_keys(QcSource source);

// One optional list of counts per source; absent: the source was not processed in this run.
// The background registers (AKM, UDDF, MFR) that the cohort step tried follow the eleven status
// rows with their own: "ok", "skipped" or "failed", a failed one also with the row "error"
// whose label is the error.
struct QcSummaryInputs {
  std::array<std::optional<std::vector<std::uint64_t>>, kQcSourceCount> sources;
  std::vector<ingest_flow::BackgroundRegisterLoad> background_registers;
  // Rows (source, key, count, file name) after the sources' counters: the background registers'
  // own, then these.
  std::vector<cohort_builder_common::InputFileCount> input_file_counts;
  // "bef_snapshot_qc.csv" is among this run's outputs (the request's cohort_base files).
  bool bef_snapshot_qc = false;
  std::optional<std::vector<std::uint64_t>>& operator[](QcSource s) { return sources[static_cast<std::size_t>(s)]; }
  const std::optional<std::vector<std::uint64_t>>& operator[](QcSource s) const {
    return sources[static_cast<std::size_t>(s)];
  }
};

double saturated_count(std::uint64_t count) noexcept;

// The entries of the request's sections, each absent where its section is: vnds, dod, lmdb, the
// four hospital-drug sections, lpr, scd_qc, scd_summary and the analysis dataset; and whether the
// request's cohort_base files hold "bef_snapshot_qc.csv".
QcSummaryInputs qc_summary_inputs(const PipelineReportRequest& request);

std::expected<WrittenOutputs, study_config::RegisterLoadError> build_qc_summary(const std::filesystem::path& output_dir,
                                                                                const QcSummaryInputs& inputs);

}  // namespace pipeline_runner::analysis
