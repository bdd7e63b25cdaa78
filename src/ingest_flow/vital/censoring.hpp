#pragma once
// Censoring of the analysis cohort: for each person, residence at the index date and the
// emigration on or after it from the person's migration events, the death date from the death
// register, and the censoring date and reason that follow. The two maps come in memory from the
// vnds and dod steps of the same run.
#include "cohort_builder_censoring/censoring.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "ingest_flow/vital/dod/dod_step.hpp"
#include "ingest_flow/vital/vnds/vnds_step.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingest_flow::vital {

struct MigrationWalk {
  bool eligible_resident = true;
  std::optional<std::chrono::year_month_day> emigration_date;
  bool operator==(const MigrationWalk&) const = default;
};

// The person's dated events in date order (events of one date in list order), each classified
// by the code lists (immigration list first, ASCII case ignored). Before the index date an
// immigration or emigration only sets the last class. From the index date on, an emigration
// makes the person eligible unless the last class was already emigration, and ends the walk
// without re-entry; with re-entry the walk goes on and the last emigration's date is kept. The
// person stays eligible only when the last classified event is not an emigration.
MigrationWalk walk_migration_events(std::span<const cohort_builder_domain::VndsRecord> events,
                                    std::chrono::year_month_day index_date,
                                    std::span<const std::string> immigration_codes,
                                    std::span<const std::string> emigration_codes, bool allow_reentry);

// A span of days a person lives in the country: from `from` (absent: from birth) up to `until`
// (excluded; absent: still living here).
struct ResidencePeriod {
  std::optional<std::chrono::year_month_day> from;
  std::optional<std::chrono::year_month_day> until;
  bool operator==(const ResidencePeriod&) const = default;
};

// The person's spans of residence, from its dated events in the walk's order and classes. A
// person whose first classified event is an immigration arrived then; otherwise it was born
// here. An emigration ends a span; an immigration after it starts the next one only with
// re-entry (without re-entry the first emigration ends the person's residence for good). No
// classified, dated event: no spans, the person lives here throughout. The spans come in date
// order; a span may be empty (an arrival and an emigration on one day).
std::vector<ResidencePeriod> residence_periods(std::span<const cohort_builder_domain::VndsRecord> events,
                                               std::span<const std::string> immigration_codes,
                                               std::span<const std::string> emigration_codes, bool allow_reentry);

struct CensoringPerson {
  std::string person_id;
  std::chrono::year_month_day index_date{};
};

// The row of one person.
cohort_builder_censoring::CohortCensoringRow censoring_row(
    std::string_view person_id, std::chrono::year_month_day index_date, const DeathDates& death_dates,
    const MigrationEvents& migration_events, std::span<const std::string> immigration_codes,
    std::span<const std::string> emigration_codes, bool allow_reentry);

// One row per person, in the order given. The censoring date is the earlier of death and
// emigration (death on a tie), the reason names which; neither gives reason None.
std::vector<cohort_builder_censoring::CohortCensoringRow> build_censoring_rows(
    std::span<const CensoringPerson> persons, const DeathDates& death_dates, const MigrationEvents& migration_events,
    std::span<const std::string> immigration_codes, std::span<const std::string> emigration_codes, bool allow_reentry);

}  // namespace ingest_flow::vital
