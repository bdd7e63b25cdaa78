#pragma once
// A synthetic analysis cohort made in memory, for the matching tests and benchmark: children in
// families (siblings share municipality, region and family id), birth dates over two decades,
// a small share exposed with a first SCD date at a realistic age, and a sprinkle of missing or
// odd values (absent sex, birth date, municipality or family; sex codes other than 1 and 2;
// SCD cases without the exposed flag; exposure dates without an SCD date). Equal options give
// equal rows.
#include "cohort_builder_domain/analysis_rows.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace synth_registers {

struct SyntheticCohortOptions {
  std::size_t children = 1'200'000;
  double exposed_share = 0.025;
  std::uint64_t seed = 1;
};

std::vector<cohort_builder_domain::AnalysisCohortRow> synthetic_analysis_cohort(const SyntheticCohortOptions& options);

}  // namespace synth_registers
