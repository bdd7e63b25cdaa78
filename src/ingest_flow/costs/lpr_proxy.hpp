#pragma once
// The hospital-use proxy: the run's unified LPR episodes folded per person and calendar year into
// episode counts by patient type, contacts and bed days, weighted into one proxy index, written
// to "lpr_proxy_usage.arrow" and laid down as "proxy_lpr" component-panel rows. Runs last in the
// cost-component loader, only when [components.proxy] is enabled.
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

namespace ingest_flow::costs {

using cohort_builder_domain::ComponentPanel;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::LprProxyUsageRow;

// One row per (person, year) of the dated episodes, ordered by person identifier (bytes), then
// year, with proxy_index computed from `weights`. An episode is dated by the date of its start,
// else of its end; episodes with neither are left out. Counters saturate at 4294967295; an
// episode adds its own bed days (the days its inpatient and emergency contacts cover) to the year
// it is dated in, however far into the next year it reaches.
std::vector<LprProxyUsageRow> lpr_proxy_usage_rows(std::span<const LprEpisode> episodes,
                                                   const study_config::LprProxyWeights& weights);

// The weighted sum: the emergency term first, then inpatient, outpatient, acute outpatient,
// elective outpatient, unknown, bed days and contacts, each added by one fused multiply-add.
double lpr_proxy_index(const LprProxyUsageRow& row, const study_config::LprProxyWeights& weights);

// Nothing without an enabled [components.proxy]; the WARN "LPR proxy enabled, but LPR cache was
// not loaded. Skipping proxy metrics." without a cache. Otherwise writes "lpr_proxy_usage.arrow"
// (also without rows, so no earlier run's table is left behind) and appends per row
// "proxy_index" and "proxy_cost" and, with include_raw_metrics, the nine raw counts.
std::expected<void, study_config::RegisterLoadError> run_lpr_proxy_usage(const study_config::PipelineConfig& config,
                                                                         const std::filesystem::path& output_dir,
                                                                         const lpr::LprCache* cache,
                                                                         ComponentPanel& panel);

}  // namespace ingest_flow::costs
