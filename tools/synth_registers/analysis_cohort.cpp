/*
 * Builds whole families one at a time until the requested number of children is reached. One
 * random generator, seeded from the options, supplies the draws in sequence, so adding, removing
 * or reordering a draw changes the rows that follow. Place and family values are drawn once and
 * shared by the siblings, while sex, a missing birth date and exposure are drawn per child.
 */
#include "synth_registers/analysis_cohort.hpp"

#include "synth_registers/code_tables.hpp"
#include "synth_registers/dates.hpp"
#include "synth_registers/rng.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace synth_registers {

std::vector<cohort_builder_domain::AnalysisCohortRow> synthetic_analysis_cohort(const SyntheticCohortOptions& options) {
  Rng rng(platform::chacha::chacha12_from_seed(options.seed));
  const auto places = municipalities();
  std::vector<double> weights;
  for (const auto& m : places) weights.push_back(m.weight);
  const Day first_birth = day_of(2000, 1, 1);
  const Day last_birth = day_of(2022, 12, 31);
  const Day last_exposure = day_of(2024, 12, 31);

  std::vector<cohort_builder_domain::AnalysisCohortRow> rows;
  rows.reserve(options.children);
  std::uint64_t family_number = 0;
  while (rows.size() < options.children) {
    ++family_number;
    const double size_draw = rng.uniform();
    // Plans one child for 45% of families, two for 40%, three for 12% and four for 3%; a draw of
    // 0.90 gives three.
    const std::size_t siblings = size_draw < 0.45 ? 1 : size_draw < 0.85 ? 2 : size_draw < 0.97 ? 3 : 4;
    const Municipality& home = places[rng.weighted(weights)];
    const bool place_missing = rng.chance(0.003);
    const bool family_missing = rng.chance(0.01);
    Day birth = static_cast<Day>(rng.between(first_birth, last_birth));
    for (std::size_t s = 0; s < siblings && rows.size() < options.children; ++s) {
      if (s > 0) {
        birth += static_cast<Day>(rng.between(300, 6 * 365));
        // A sibling past the last birth day ends the family, which can thus be smaller than
        // planned.
        if (birth > last_birth) break;
      }
      cohort_builder_domain::AnalysisCohortRow row;
      row.person_id = fmt::format("P{:08}", rows.size() + 1);
      const double sex_draw = rng.uniform();
      if (sex_draw < 0.002)
        row.sex.reset();
      else if (sex_draw < 0.0025)
        row.sex = 9;
      else
        row.sex = sex_draw < 0.5125 ? 1 : 2;
      const bool birth_missing = rng.chance(0.001);
      if (!birth_missing) row.birth_date = ymd_of(birth);
      if (!place_missing) {
        row.municipality = fmt::format("{}", home.code);
        row.region = fmt::format("{}", home.region);
      }
      if (!family_missing) row.family_id = fmt::format("F{:08}", family_number);
      // Uses the drawn birth day even when birth_date was left missing.
      row.index_date = ymd_of(birth);
      row.unexposed = true;
      if (rng.chance(options.exposed_share)) {
        // Most severe chronic disease shows early; the rest spreads over childhood.
        const Day age_days =
            static_cast<Day>(rng.chance(0.6) ? rng.between(0, 6 * 365 - 1) : rng.between(6 * 365, 18 * 365 - 1));
        // Clamped to the last exposure day: a birth in 2022 with onset at age ten lands on
        // 2024-12-31.
        const Day first_scd = std::min<Day>(birth + age_days, last_exposure);
        const double form = rng.uniform();
        if (form < 0.10) {
          row.exposure_date = ymd_of(first_scd);  // exposure known, no SCD date
          row.exposed = true;
        } else {
          row.scd_first_date = ymd_of(first_scd);
          row.scd_is_case = true;
          // Draws from 0.10 up to 0.15 leave exposed false, yet unexposed is cleared below as
          // well, so such a row has neither flag.
          row.exposed = form >= 0.15;  // some cases only carry the SCD flag
          if (row.exposed) row.exposure_date = row.scd_first_date;
        }
        row.unexposed = false;
        row.index_date = ymd_of(first_scd);
      } else {
        row.scd_is_case = false;
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace synth_registers
