#pragma once
// The ordered prematch loader: runs the register steps of one prematch run in their fixed order
// (population, cohort base, the unified LPR cache and its outputs, SCD, the cost components,
// migrations, deaths), each inside the traced span "step" named after it, decides for each step
// whether it runs, is skipped via the run manifest or is left out, and hands each step what the
// steps before it produced. The first failing step ends the run with its error, unchanged; a
// stop signal ends it between steps (and between the files of a step) with Interrupted.
#include "ingest_flow/baseline_covariates.hpp"
#include "ingest_flow/costs/component_loader.hpp"
#include "ingest_flow/lpr/lpr_outputs.hpp"
#include "ingest_flow/pipeline_steps.hpp"
#include "ingest_flow/population/cohort_base_flow.hpp"
#include "ingest_flow/population/population_step.hpp"
#include "ingest_flow/scd/scd_step.hpp"
#include "ingest_flow/vital/dod/dod_step.hpp"
#include "ingest_flow/vital/vnds/vnds_step.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ingest_flow {

// One member per step; a member is empty when its step did not run in this run.
struct PrematchStepResults {
  std::optional<PopulationStepResult> population;  // without its universe, which the loader releases
  std::optional<CohortBaseOutputs> cohort_base;
  std::optional<lpr::LprStepOutcome> lpr_outputs;             // the unified LPR tables and their QC counts
  std::optional<lpr::LprPlaceholderOutcome> lpr_placeholder;  // the LPR cost placeholder
  // The SCD contact QC and the SCD step: the classified persons, which the cohort step takes
  // from here (and reads from "core/scd_results.arrow" when the step was resumed).
  std::optional<scd::ScdStepOutcome> scd;
  CostComponentResults components;             // always present; empty when no source ran
  std::optional<vital::VndsStepOutcome> vnds;  // the migration events by person, for the censoring
  std::optional<vital::DodStepOutcome> dod;    // the death dates by person, for the censoring
  // The steps whose earlier result could not be reused and that therefore ran again, in the
  // order decided (steps run only for what a later step needs in memory are not among them).
  std::vector<std::string> rebuilt_steps;
  // How the background registers loaded, for the QC summary: set by the runner from the cohort
  // step, which reads them.
  std::vector<BackgroundRegisterLoad> background_registers;
  // The earlier run's manifest entries of the steps this run may skip, with the counts that run
  // reported for them: a skipped step reports those instead of nothing.
  std::vector<ResumeManifestStep> resumed_steps;
  // The delivery files of each step as it found them before reading (the cohort step's are noted
  // by the runner): what the run manifest records, and what the stage checks before it completes.
  StepInputsRead inputs_read;
};

// Runs the steps for `config` (resolved) into `output_dir`; the step engine's single entry.
std::expected<PrematchStepResults, RegisterLoadError> run_prematch_steps(const PipelineConfig& config,
                                                                         const std::filesystem::path& output_dir);

}  // namespace ingest_flow
