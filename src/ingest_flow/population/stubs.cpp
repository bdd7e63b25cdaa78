#include "ingest_flow/population/cohort_base_flow.hpp"
#include "ingest_flow/population/population_step.hpp"

namespace ingest_flow {

std::expected<std::optional<PopulationStepResult>, RegisterLoadError> run_population_step(const PipelineConfig&,
                                                                                          const std::filesystem::path&) {
  return std::optional<PopulationStepResult>{};
}

std::expected<std::optional<CohortBaseOutputs>, RegisterLoadError> build_cohort_base(const PipelineConfig&,
                                                                                      const std::filesystem::path&,
                                                                                      const PersonIdSet*) {
  return std::optional<CohortBaseOutputs>{};
}

}  // namespace ingest_flow
