#pragma once
// The rows of "cohort_analysis.arrow": one 41-column row per cohort input, in input order, with
// the person's demographics from the cohort base, baseline covariates, SCD result, censoring and
// a summary of recorded health-care use in the pre-index window from the component panel.
//
// Pre-index window: from the later of the nominal baseline start, index - 1,825 days and the
// birth date, to the earlier of the nominal baseline end and index - 91 days, both days counted.
// Panel rows count with the share of their calendar year inside the window. Use is the sum of the
// proxy indexes when the person has any, else the sum of the counted uses; bed days are summed
// apart.
#include "cohort_builder_domain/component_panel.hpp"
#include "ingest_flow/baseline_covariates.hpp"
#include "ingest_flow/cohort/cohort_inputs.hpp"

#include <optional>
#include <span>
#include <vector>

namespace ingest_flow::cohort {

// The pre-index window of an input and how much of it the person observed.
struct PreindexWindow {
  std::optional<Date> lower;  // absent when the window does not exist
  std::optional<Date> upper;
  double observed_years = 0.0;  // (days + 1) / 365.25, 0 without a window
  // The lookback is shorter than the baseline asked for: the window was cut at birth or does
  // not exist (never with `baseline_years` 0).
  bool truncated = false;
};

PreindexWindow preindex_window(const CohortInputRow& input, std::optional<Date> birth_date,
                               std::uint8_t baseline_years);

// Weighted use in the window: numerators of pre-index use and of bed days, each absent when no
// row of its kind fell inside the window.
struct PreindexUse {
  std::optional<double> util_total;
  std::optional<double> hosp_days;
};

// The analysis rows. `inputs` and `flags` are parallel, `censoring` as for
// write_cohort_table_csv; `person_rows` holds the latest cohort-base row of each person of
// `persons` (unused for a blank identifier). The lookups are by the input's person_id; a person
// missing from a source leaves that source's columns null. The rows are built on the pool.
std::vector<AnalysisCohortRow> build_cohort_analysis_rows(
    const PipelineConfig& config, std::span<const CohortInputRow> inputs, std::span<const CohortInputFlags> flags,
    const cohort_builder_domain::ComponentPanel& panel, std::span<const CohortCensoringRow> censoring,
    const CohortPersons& persons, std::span<const CohortBaseRow> person_rows, std::span<const ScdResultRow> scd_results,
    const RowIndex& scd_index, std::vector<BackgroundRegisterLoad>* background_loads = nullptr);

}  // namespace ingest_flow::cohort
