#pragma once
// Two-tier matching of the study: exposed children (anchored on their first SCD date, else
// their exposure date) are matched to unexposed children of the same sex, born within the
// caliper, outside their own family, first within their municipality and then, for those
// still without controls, within their region. Every child exposed on or before an anchor's
// date is barred from being that anchor's control in both tiers; children exposed later may
// serve before their own exposure. So is every child not yet born on that date, not living in
// the country then (not yet arrived, or abroad), or who died or emigrated on or before it.
#include "cohort_builder_domain/analysis_rows.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "cohort_matching/types.hpp"
#include "study_config/engine_settings.hpp"
#include "study_reporting/csv/matching_rows.hpp"
#include "varnak_policy/balance.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace varnak_policy {

using Date = std::chrono::year_month_day;
using cohort_matching::TextHash;
using study_reporting::MatchingBalanceRow;
using study_reporting::MatchingOutcomeQcRow;

// The analysis engine's resolved settings as matching reads them (the fields of the engine's
// `AnalysisSettings`; its `min_age_dx` is `primary_min_age_dx` here).
// A default-constructed record holds the engine's defaults.
struct EngineSettings {
  std::vector<std::uint64_t> match_ratios = study_config::engine_defaults().match_ratios;  // descending, no repeats
  std::int32_t match_caliper_days = study_config::engine_defaults().match_caliper_days;
  std::int32_t primary_min_age_dx = 0;
  std::int32_t primary_max_age_dx = study_config::engine_defaults().primary_max_age_dx;
  std::int32_t exposure_start_year = study_config::engine_defaults().exposure_start_year;
  std::int32_t exposure_end_year = study_config::engine_defaults().exposure_end_year;
  std::uint64_t bootstrap_seed = study_config::engine_defaults().bootstrap_seed;  // also seeds the matching
};

// One person as the policy sees it.
struct PolicyPerson {
  std::string person_id;
  std::string sex;           // sex_code_label of the code
  std::string municipality;  // "unknown" when absent
  std::string region;        // "unknown" when absent
  std::string family;        // the person's own id when absent
  std::optional<std::int32_t> birth_year;
  std::optional<std::int32_t> anchor_year;
  std::optional<std::int32_t> age_at_scd;  // whole days from birth to anchor date over 365
  std::optional<Date> birth_date;
  std::optional<Date> anchor_date;  // first SCD date, else exposure date
  bool exposed = false;             // exposed or an SCD case
  bool operator==(const PolicyPerson&) const = default;
};

// The fixed design of the policy.
struct PolicyMatchSettings {
  std::vector<std::string> strata_keys;  // "sex", "municipality"
  std::vector<std::uint64_t> match_ratios;
  std::string unique_key;  // "family"
  std::int32_t caliper_days = 0;
  bool allow_replacement = false;
};

// The days a person leaves the population: `first` its death, `second` its emigration (the
// dates of its analysis-cohort row). From the earlier of the two on the person serves as no
// control; neither has a say over who is an anchor.
struct ExitDates {
  std::optional<Date> first;
  std::optional<Date> second;
};
using ExitDateLookup = std::unordered_map<std::string, ExitDates, TextHash, std::equal_to<>>;

// The days a person lives outside the country (not yet arrived, or abroad), by person: on them
// it serves as no control. A person not listed lives here throughout.
using AbsenceLookup =
    std::unordered_map<std::string, std::vector<cohort_matching::AbsencePeriod>, TextHash, std::equal_to<>>;

// The gaps around each person's residence periods (rows of "residence_periods.arrow"; a person's
// rows in any order): before its first period when that has a start, between periods, and after
// its last when that has an end.
AbsenceLookup absences_by_person(std::span<const cohort_builder_domain::ResidencePeriodRow> periods);

struct TierPair {
  std::string anchor_id;
  std::string control_id;
  bool fallback = false;  // false: municipality tier; true: region fallback
  bool operator==(const TierPair&) const = default;
};

struct TieredMatchOutput {
  std::vector<TierPair> pairs;                    // first tier's pairs, then the fallback tier's, each in drawing order
  std::vector<MatchingOutcomeQcRow> strata_rows;  // per sex-and-municipality label, ascending, then "all"
  std::vector<MatchingBalanceRow> balance_rows;   // all pairs
  std::vector<std::int64_t> municipality_tier_distances;  // birth-date distance in days, per pair
  std::vector<std::int64_t> region_fallback_distances;
  std::vector<MatchingBalanceRow> municipality_tier_balance_rows;
  std::vector<MatchingBalanceRow> region_fallback_balance_rows;
  TextSet matched_anchor_ids;
  TextSet control_ids;
  TextSet municipality_tier_anchor_ids;
  TextSet municipality_tier_control_ids;
  TextSet region_fallback_anchor_ids;
  TextSet region_fallback_control_ids;
  std::uint64_t municipality_tier_pairs = 0;
  std::uint64_t region_fallback_pairs = 0;
  // The eligible anchors the last tier that considered them left without controls, with their
  // eligible candidates there (an anchor of a refused call is missing).
  std::vector<cohort_matching::UnmatchedAnchor> unmatched_anchors;
  std::uint64_t smallest_ratio = 0;  // of a strict ratio schedule; 0 for a lenient one
};

// "unknown" when absent, "male" for 1, "female" for 2, else "sex_" and the code ("sex_-1").
std::string sex_code_label(std::optional<std::int32_t> code);

PolicyPerson person_from_cohort_row(const cohort_builder_domain::AnalysisCohortRow& row);

PolicyMatchSettings default_matching_settings(const EngineSettings& settings);

// Exposed, with birth and anchor dates, an age at diagnosis between the minimum and
// `anchor_age_limit` and an anchor year inside the exposure years (all bounds included).
bool is_eligible_anchor(const PolicyPerson& person, const EngineSettings& settings, std::int32_t anchor_age_limit);

// The eligible anchors, in person order.
std::vector<const PolicyPerson*> eligible_anchors(std::span<const PolicyPerson> persons, const EngineSettings& settings,
                                                  std::int32_t anchor_age_limit);

// The engine's age limit for anchors: one year above the policy's limit (at least 1), kept at
// most 255.
std::uint8_t engine_anchor_age_limit(std::int32_t anchor_age_limit) noexcept;

// Runs the municipality tier and, for eligible anchors it left unmatched, the region-fallback
// tier; then gathers pairs, distances, strata rows and balance. Persons without a birth date
// take no part. A control is at risk on its anchor's date: born, living in the country
// (`absences`), not gone (`exit_dates`) and not yet exposed. The first tier draws from
// `bootstrap_seed`, the fallback tier from that seed XOR 0x9e3779b97f4a7c15. Never fails:
// refused settings give tiers without pairs.
TieredMatchOutput match_in_tiers(std::span<const PolicyPerson> persons, const ExitDateLookup& exit_dates,
                                 const EngineSettings& settings, std::int32_t anchor_age_limit,
                                 const AbsenceLookup& absences = {});

}  // namespace varnak_policy
