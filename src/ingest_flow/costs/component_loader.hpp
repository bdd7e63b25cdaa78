#pragma once
// The components step of the prematch stage: runs the three register cost sources in a fixed
// order (hospital drugs with their three summary tables, prescriptions, primary sector), turns the
// hospital-drug person-years into panel rows, adds the LPR proxy, and gathers every source's rows
// into one component panel. Called in every prematch run; it decides from the requested steps
// whether any source is wanted. The first failing source ends it with that source's error.
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_domain/component_panel.hpp"
#include "cohort_builder_ingest/hospital_drugs_pipeline.hpp"
#include "cohort_builder_ingest/prescription_pipeline.hpp"
#include "ingest_flow/costs/primary_sector.hpp"
#include "ingest_flow/lpr/unified_lpr.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

namespace ingest_flow {

// What the cost sources produced. A member is absent when its source has no configuration (or
// found nothing to do); the panel is empty when no source ran.
struct CostComponentResults {
  // The hospital-drug step's file names and counters; its lists are handed out below or dropped.
  std::optional<cohort_builder_ingest::HospitalDrugStepResult> hospital_drugs;
  std::optional<std::vector<cohort_builder_domain::HospitalDrugProductRow>> hospital_drug_products;
  std::optional<std::vector<cohort_builder_domain::HospitalDrugAtcRow>> hospital_drug_atc;
  std::optional<cohort_builder_ingest::HospitalDrugLookupSummary> hospital_drug_lookup;
  std::optional<cohort_builder_ingest::HospitalDrugTableSummary> hospital_drug_products_table;
  std::optional<cohort_builder_ingest::HospitalDrugTableSummary> hospital_drug_atc_table;
  std::optional<costs::PrimarySectorUsageSummary> primary_sector;  // without its panel rows
  std::optional<cohort_builder_ingest::PrescriptionsStepSummary> prescriptions;
  // Prescription rows, then hospital drugs (dispenses, adm_price per person-year), then primary
  // sector, then the LPR proxy; nothing sorted or merged across sources.
  cohort_builder_domain::ComponentPanel component_panel;
};

// Whether the sources receive the cohort's persons and birth dates: whenever the cohort base gave
// a person set, so that a run resuming an earlier run's steps lays down the same panel as a
// fresh run; otherwise when components or the source's own step should run.
bool restrict_cost_source_to_cohort(const study_config::PipelineConfig& config, std::string_view source,
                                    bool cohort_known);

// First removes what the earlier run's manifest lists for the prescriptions, hospital_drugs and
// primary_sector steps (remove_earlier_step_outputs), whether or not they run now; then runs the
// configured sources when a step that needs them is requested.
std::expected<CostComponentResults, study_config::RegisterLoadError> load_cost_components(
    const study_config::PipelineConfig& config, const std::filesystem::path& output_dir,
    const cohort_builder_common::PersonIdSet* cohort_person_ids, const cohort_builder_common::BirthDateMap* birth_dates,
    const lpr::LprCache* cache);

}  // namespace ingest_flow
