/*
 * Builds a synthetic cohort and its cost panel in memory from one random generator. The cohort is
 * made first, and the panel then walks the same persons by position, reusing their ids and birth
 * years. Because both parts draw from the same stream, adding, removing or reordering a draw
 * changes everything generated after it.
 */
#pragma once
// A synthetic prematch hand-off for the analysis stage: an analysis cohort with every one of its
// 41 fields filled the way the cohort step fills them, and a component panel with the cost
// sources' vocabulary ("lmdb", "proxy_lmdb", "hospital_drugs", "primary_sector",
// "proxy_primary_sector", "proxy_lpr" and their metrics), pushed source by source as the
// cost-component loader does. Deterministic for a seed; fast enough for millions of persons.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/component_panel.hpp"

namespace analysis_handoff {

namespace dm = cohort_builder_domain;

// splitmix64: small, fast and good enough for test data.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // The state advances by a fixed step and the output is a mix of it, so a seed fixes the whole
  // sequence. Overflow wraps, as unsigned arithmetic defines.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Scales the upper 32 bits to 0..n-1 without a division: with n = 5, an upper half of 0x80000000
  // gives 2. The product of two 32-bit values fits in 64 bits.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }
  // Keeps 53 bits, the precision of a double, so the result lies in [0, 1) and chance(1.0) is
  // always true.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  bool chance(double p) { return unit() < p; }

 private:
  std::uint64_t state_;
};

struct Handoff {
  std::vector<dm::AnalysisCohortRow> cohort;
  dm::ComponentPanel panel;
};

// Both ends are inclusive, so a person can have at most 13 panel years.
inline constexpr std::int32_t kFirstYear = 2010;
inline constexpr std::int32_t kLastYear = 2022;

// Counts days from 1970-01-01, which lets dates be shifted with plain integer addition.
inline dm::Date days_to_date(std::int32_t days) { return dm::Date(std::chrono::sys_days(std::chrono::days(days))); }

// `persons` children born 2000-2018; about 6% with SCD (exposed from their first SCD date), 3%
// censored by death or emigration; a few percent of the panel's persons are not in the cohort.
inline Handoff make_handoff(std::uint32_t persons, std::uint64_t seed) {
  static constexpr std::array<const char*, 5> kRegions = {"Hovedstaden", "Sjaelland", "Syddanmark", "Midtjylland",
                                                          "Nordjylland"};
  static constexpr std::array<const char*, 4> kGroups = {"low", "medium", "high", "unknown"};
  static constexpr std::array<const char*, 3> kChapters = {"E", "G", "Q"};
  Rng rng(seed);
  Handoff h;
  h.cohort.reserve(persons);
  // Remembered by position so that the panel can start a child's years at birth.
  std::vector<std::int32_t> birth_year(persons);
  char id[16];
  for (std::uint32_t p = 0; p < persons; ++p) {
    dm::AnalysisCohortRow r;
    const std::int32_t born =
        static_cast<std::int32_t>(std::chrono::sys_days(std::chrono::year(2000) / 1 / 1).time_since_epoch().count()) +
        static_cast<std::int32_t>(rng.below(19 * 365));
    std::snprintf(id, sizeof id, "%010u", 100000000u + p * 7u);
    r.person_id = id;
    r.birth_date = days_to_date(born);
    birth_year[p] = int(r.birth_date->year());
    r.sex = 1 + static_cast<std::int32_t>(rng.below(2));
    const bool scd = rng.chance(0.06);
    r.scd_is_case = scd;
    // Drawn for unexposed children too, whose index date is their birth; the censoring step below
    // uses it for both.
    const std::int32_t index = born + static_cast<std::int32_t>(rng.below(8 * 365));
    r.index_date = days_to_date(scd ? index : born);
    if (scd) {
      r.exposure_date = r.index_date;
      r.scd_first_date = r.index_date;
      r.scd_first_chapter = kChapters[rng.below(3)];
      r.diagnosis_group = std::string("chapter_") + *r.scd_first_chapter;
      r.severity = rng.chance(0.5) ? "High" : "Moderate";
    } else {
      r.severity = "Unknown";
    }
    r.exposed = scd;
    r.unexposed = !scd;
    r.baseline_start = days_to_date(born);
    // For an unexposed child the baseline starts and ends on the day of birth.
    r.baseline_end = r.index_date;
    const std::uint32_t region = rng.below(5);
    r.region = kRegions[region];
    std::snprintf(id, sizeof id, "%03u", 101 + region * 100 + rng.below(40));
    r.municipality = id;
    // Halving the position pairs neighbours: persons 0 and 1 share family F00000000 and the same
    // mother, and the same father id where one is set.
    std::snprintf(id, sizeof id, "F%08u", p / 2);
    r.family_id = id;
    std::snprintf(id, sizeof id, "%010u", 500000000u + p / 2);
    r.mother_id = id;
    if (rng.chance(0.9)) {
      std::snprintf(id, sizeof id, "%010u", 700000000u + p / 2);
      r.father_id = id;
    }
    r.cohabitation_group = rng.chance(0.7) ? "couple" : "single";
    r.ethnicity_group = rng.chance(0.85) ? "danish" : "other";
    r.parent_education_group = kGroups[rng.below(4)];
    r.parent_socio_group = kGroups[rng.below(4)];
    r.gest_age_cat = rng.chance(0.92) ? "term" : "preterm";
    r.birth_weight_cat = rng.chance(0.9) ? "normal" : "low";
    r.parity_cat = rng.chance(0.45) ? "first" : "later";
    r.multiple_birth = rng.chance(0.97) ? "single" : "multiple";
    r.maternal_age_birth = 20 + static_cast<std::int32_t>(rng.below(20));
    r.maternal_age_birth_group = *r.maternal_age_birth < 30 ? "<30" : "30+";
    r.apgar_cat = "normal";
    r.preindex_util_total_numerator = rng.below(20);
    r.preindex_hosp_days_numerator = rng.below(5);
    // At least 1, so the rates below never divide by zero; 7 contacts over 2 years give 3.5.
    r.baseline_observed_person_years = 1.0 + rng.below(5);
    r.preindex_util_total_rate = *r.preindex_util_total_numerator / *r.baseline_observed_person_years;
    r.preindex_hosp_days_rate = *r.preindex_hosp_days_numerator / *r.baseline_observed_person_years;
    r.truncated_lookback_flag = rng.chance(0.1);
    r.is_resident_eligible = true;
    if (rng.chance(0.03)) {
      // Counting from the drawn index day keeps the censor date from falling before index_date in
      // either group.
      const std::int32_t censor = std::max(born, index) + static_cast<std::int32_t>(rng.below(6 * 365));
      r.censor_date = days_to_date(censor);
      // One draw decides both the reason and which of the two date fields receives the censor
      // date, so they agree.
      const bool death = rng.chance(0.3);
      r.censor_reason = death ? "Death" : "Emigration";
      (death ? r.death_date : r.emigration_date) = r.censor_date;
    } else {
      r.censor_reason = "None";
    }
    h.cohort.push_back(std::move(r));
  }

  // The panel, source by source; about 3% of the rows belong to persons outside the cohort.
  h.panel.reserve(static_cast<std::size_t>(persons) * 80);
  auto each_person_year = [&](double p, auto&& push) {
    // Positions past the cohort are the outsiders: 3000 persons add 100, and fewer than 30 add
    // none.
    for (std::uint32_t k = 0; k < persons + persons / 30; ++k) {
      const bool outside = k >= persons;
      // The leading 9 keeps outsiders apart from cohort ids, which are padded with a leading 0.
      // The test on outside also keeps the cohort and birth_year lookups in range.
      const std::string person = outside ? "9" + std::to_string(100000000u + k) : h.cohort[k].person_id;
      const std::int32_t first = outside ? kFirstYear : std::max(kFirstYear, birth_year[k]);
      for (std::int32_t y = first; y <= kLastYear; ++y) {
        // One draw per person and year decides whether the source has rows, and push then makes
        // further draws of its own.
        if (rng.chance(p)) push(person, y);
      }
    }
  };
  each_person_year(0.5, [&](const std::string& person, std::int32_t y) {
    const double dispenses = 1 + rng.below(6);
    h.panel.push(person, y, "lmdb", "dispenses", dispenses);
    h.panel.push(person, y, "lmdb", "packages", dispenses + rng.below(3));
    h.panel.push(person, y, "lmdb", "volume", dispenses * 30.0);
    // Computed once and pushed under both metrics, so index and cost are equal for the same person
    // and year.
    const double proxy = dispenses * 120.5 + rng.below(400);
    h.panel.push(person, y, "proxy_lmdb", "proxy_index", proxy);
    h.panel.push(person, y, "proxy_lmdb", "proxy_cost", proxy);
  });
  each_person_year(0.02, [&](const std::string& person, std::int32_t y) {
    h.panel.push(person, y, "hospital_drugs", "dispenses", 1 + rng.below(4));
    h.panel.push(person, y, "hospital_drugs", "adm_price", 500.0 + rng.below(20000));
  });
  each_person_year(0.8, [&](const std::string& person, std::int32_t y) {
    const double contacts = 1 + rng.below(8);
    // Never fewer than the contacts. With 2 contacts and 3 services the proxy is 300 + 225.75 =
    // 525.75.
    const double services = contacts + rng.below(5);
    h.panel.push(person, y, "primary_sector", "contacts", contacts);
    h.panel.push(person, y, "primary_sector", "services", services);
    const double proxy = contacts * 150.0 + services * 75.25;
    h.panel.push(person, y, "proxy_primary_sector", "proxy_index", proxy);
    h.panel.push(person, y, "proxy_primary_sector", "proxy_cost", proxy);
  });
  each_person_year(0.15, [&](const std::string& person, std::int32_t y) {
    // Whole multiples of 2500, from 2500 to 15000.
    const double proxy = 2500.0 * (1 + rng.below(6));
    h.panel.push(person, y, "proxy_lpr", "proxy_index", proxy);
    h.panel.push(person, y, "proxy_lpr", "proxy_cost", proxy);
  });
  return h;
}

}  // namespace analysis_handoff
