/*
 * Reports success without building anything: the three arguments are ignored, and the result is a
 * value holding an empty optional, not an error.
 */
#include "ingest_flow/population/cohort_base_flow.hpp"

namespace ingest_flow {

std::expected<std::optional<CohortBaseOutputs>, RegisterLoadError> build_cohort_base(const PipelineConfig&,
                                                                                      const std::filesystem::path&,
                                                                                      const PersonIdSet*) {
  return std::optional<CohortBaseOutputs>{};
}

}  // namespace ingest_flow
