#pragma once
// The population step: the population tables and relation tables named in [population_files]
// become "population_qc.csv", "relations_index.csv" and the population universe, the set of
// persons the cohort base keeps. The universe lives in memory only and is handed to the cohort
// base step of the same run.
#include "cohort_builder_common/utils.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// One population table as the run report summarises it.
struct PopulationTableSummary {
  std::string kind;  // "Population1" ..
  std::uint64_t total_rows = 0;
  std::uint64_t unique_persons = 0;
  bool operator==(const PopulationTableSummary&) const = default;
};

struct PopulationStepResult {
  std::vector<PopulationTableSummary> tables;  // in load order
  std::vector<std::string> outputs;            // "population_qc.csv"[, "relations_index.csv"]
  std::optional<PersonIdSet> universe;         // absent and empty are different outcomes
};

// The universe labels of [population_files] that name no population table, as the step refuses
// them: InvalidConfig for population_files.universe_populations, "unknown universe population
// labels: {labels}"; nothing when every label is known. Checked before any stage runs too.
std::optional<RegisterLoadError> universe_populations_problem(const study_config::PopulationFilesConfig& files);

// No value when the step is inactive (no [population_files], or base_source "disabled"). Without
// `write_outputs` (a step reused from an earlier run, read again only for its universe) its files
// are left as that run wrote them, so that they stay the files the run manifest recorded.
std::expected<std::optional<PopulationStepResult>, RegisterLoadError> run_population_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, bool write_outputs = true);

}  // namespace ingest_flow
