/*
 * Turns dated vital events into residence periods and into censoring rows that say when and why a
 * person's follow-up ends. Both the migration walk and the period builder first drop undated
 * events and sort the rest, then classify each code as immigration, emigration or other, and skip
 * the others. A censoring row combines the walk's result with the person's death date, and the
 * batch builder repeats that for a list of persons. No state is kept between calls.
 */
#include "ingest_flow/vital/censoring.hpp"

#include "cohort_builder_ingest/vital_readers.hpp"

#include <algorithm>

namespace ingest_flow::vital {

using cohort_builder_censoring::CensorReason;
using cohort_builder_censoring::CohortCensoringRow;
using cohort_builder_domain::VndsRecord;
using cohort_builder_ingest::MigrationClass;

namespace {

// The events that have a date, in date order (events of one date in list order).
std::vector<const VndsRecord*> dated_in_order(std::span<const VndsRecord> events) {
  // Holds pointers into the caller's span, so the events must outlive the returned list.
  std::vector<const VndsRecord*> dated;
  dated.reserve(events.size());
  for (const VndsRecord& e : events) {
    // Dropping undated events here is what lets the sort and both walks dereference event_date
    // without checking it.
    if (e.event_date) dated.push_back(&e);
  }
  std::ranges::stable_sort(dated, {}, [](const VndsRecord* e) { return *e->event_date; });
  return dated;
}

MigrationClass class_of(const VndsRecord& e, std::span<const std::string> immigration_codes,
                        std::span<const std::string> emigration_codes) {
  // A missing code is passed on as nullopt, not as an empty string; the view borrows the record's
  // own text.
  const std::optional<std::string_view> code =
      e.event_code ? std::optional<std::string_view>(*e.event_code) : std::nullopt;
  return cohort_builder_ingest::classify_migration_code(code, immigration_codes, emigration_codes);
}

}  // namespace

MigrationWalk walk_migration_events(std::span<const VndsRecord> events, std::chrono::year_month_day index_date,
                                    std::span<const std::string> immigration_codes,
                                    std::span<const std::string> emigration_codes, bool allow_reentry) {
  const std::vector<const VndsRecord*> dated = dated_in_order(events);
  // With no dated events the result is whatever MigrationWalk defaults to; dated events that all
  // classify as Other instead run through the loop and give eligible with no emigration date.
  if (dated.empty()) return {};

  bool eligible = true;
  std::optional<std::chrono::year_month_day> emigration;
  MigrationClass last = MigrationClass::Other;
  for (const VndsRecord* e : dated) {
    const MigrationClass c = class_of(*e, immigration_codes, emigration_codes);
    if (c == MigrationClass::Other) continue;
    // Such events only update the last known move. The comparison is strict, so an emigration on
    // the index date itself goes on to the code below and yields an emigration date.
    if (*e->event_date < index_date || c == MigrationClass::Immigration) {
      last = c;
      continue;
    }
    eligible = last != MigrationClass::Emigration;
    last = MigrationClass::Emigration;
    // Without re-entry the first emigration on or after the index date settles the result. With it
    // the walk goes on and later emigrations overwrite the date, so emigrations in 2012 and 2018
    // after a 2010 index report 2018.
    if (!allow_reentry) return {eligible, *e->event_date};
    emigration = *e->event_date;
  }
  return {eligible && last != MigrationClass::Emigration, emigration};
}

// Alternates between resident and not resident, so a repeated move in the same direction changes
// nothing. An empty start means resident from before the first move, an empty end means still
// resident. Emigration in 2005 and immigration in 2010 give {none, 2005} and {2010, none} with
// re-entry, but only the first period without. A person with no classified move gets no periods.
std::vector<ResidencePeriod> residence_periods(std::span<const VndsRecord> events,
                                               std::span<const std::string> immigration_codes,
                                               std::span<const std::string> emigration_codes, bool allow_reentry) {
  std::vector<ResidencePeriod> periods;
  bool classified = false;
  bool resident = false;
  std::optional<std::chrono::year_month_day> from;
  for (const VndsRecord* e : dated_in_order(events)) {
    const MigrationClass c = class_of(*e, immigration_codes, emigration_codes);
    if (c == MigrationClass::Other) continue;
    // Born here unless the first move is into the country.
    if (!classified) resident = c == MigrationClass::Emigration;
    classified = true;
    if (c == MigrationClass::Emigration && resident) {
      periods.push_back({from, *e->event_date});
      resident = false;
    } else if (c == MigrationClass::Immigration && !resident && (periods.empty() || allow_reentry)) {
      from = *e->event_date;
      resident = true;
    }
  }
  // Closes the list with the period that no emigration ended.
  if (resident) periods.push_back({from, std::nullopt});
  return periods;
}

CohortCensoringRow censoring_row(std::string_view person_id, std::chrono::year_month_day index_date,
                                 const DeathDates& death_dates, const MigrationEvents& migration_events,
                                 std::span<const std::string> immigration_codes,
                                 std::span<const std::string> emigration_codes, bool allow_reentry) {
  CohortCensoringRow row;
  row.person_id.assign(person_id);
  row.index_date = index_date;
  if (const auto it = death_dates.find(person_id); it != death_dates.end()) row.death_date = it->second;
  // Stays empty for a person without migration events, which the walk accepts.
  std::span<const VndsRecord> events;
  if (const auto it = migration_events.find(person_id); it != migration_events.end()) events = it->second;
  const MigrationWalk walk =
      walk_migration_events(events, index_date, immigration_codes, emigration_codes, allow_reentry);
  row.eligible_resident = walk.eligible_resident;
  row.emigration_date = walk.emigration_date;
  // The earlier date wins; on a tie death is the reason, because the comparison is strict. With
  // neither date, censor_date and censor_reason keep their defaults.
  if (row.emigration_date && (!row.death_date || *row.emigration_date < *row.death_date)) {
    row.censor_date = row.emigration_date;
    row.censor_reason = CensorReason::Emigration;
  } else if (row.death_date) {
    row.censor_date = row.death_date;
    row.censor_reason = CensorReason::Death;
  }
  return row;
}

std::vector<CohortCensoringRow> build_censoring_rows(
    std::span<const CensoringPerson> persons, const DeathDates& death_dates, const MigrationEvents& migration_events,
    std::span<const std::string> immigration_codes, std::span<const std::string> emigration_codes, bool allow_reentry) {
  std::vector<CohortCensoringRow> rows;
  rows.reserve(persons.size());
  for (const CensoringPerson& p : persons) {
    // Rows follow the order of persons, and a person listed twice gets two rows, each with its own
    // index date.
    rows.push_back(censoring_row(p.person_id, p.index_date, death_dates, migration_events, immigration_codes,
                                 emigration_codes, allow_reentry));
  }
  return rows;
}

}  // namespace ingest_flow::vital
