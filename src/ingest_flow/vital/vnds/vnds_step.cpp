/*
 * Loads the VNDS register records, groups them by person and derives two CSV files and a set of
 * quality counts from the groups. run_vnds_step drives it: it reads the records, tallies them
 * while moving each into its person's list, then hands that one map, read only, to the functions
 * that count re-entries, summarise persons and count unmapped codes. They all match codes through
 * classify_migration_code with the configured lists, so the counts and both files rest on the same
 * matching. The map keeps reading order within a person, which settles ties between events of one
 * date.
 */
#include "ingest_flow/vital/vnds/vnds_step.hpp"

#include "artifact_registry/artifact_registry.hpp"
#include "cohort_builder_ingest/vital_readers.hpp"
#include "ingest_flow/vital/register_files.hpp"
#include "platform/csv_rows/write_csv_rows.hpp"
#include "platform/text/text.hpp"
#include "study_reporting/csv/domain_rows.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace ingest_flow::vital {

namespace {

using cohort_builder_domain::MigrationEventType;
using cohort_builder_domain::VndsCodeCount;
using cohort_builder_domain::VndsPersonSummary;
using cohort_builder_ingest::classify_migration_code;
using cohort_builder_ingest::MigrationClass;

// The view points into the record's own string, so it must not be used once the record has been
// moved from or destroyed.
std::optional<std::string_view> code_of(const VndsRecord& r) {
  if (!r.event_code) return std::nullopt;
  return std::string_view(*r.event_code);
}

// Asks the classifier with `codes` in the immigration place and an empty emigration list, so
// Immigration here only means "in this list", whichever list was passed. Membership thus follows
// the same matching rule as the full classification.
bool in_code_list(std::string_view code, std::span<const std::string> codes) {
  return classify_migration_code(code, codes, {}) == MigrationClass::Immigration;
}

// The switch has no default, so a compiler can warn when a class is added. Other leaves the switch
// and becomes Unknown.
MigrationEventType event_type(MigrationClass c) {
  switch (c) {
    case MigrationClass::Immigration:
      return MigrationEventType::Immigration;
    case MigrationClass::Emigration:
      return MigrationEventType::Emigration;
    case MigrationClass::Other:
      break;
  }
  return MigrationEventType::Unknown;
}

// An empty `latest` takes the first date and after that only a later one replaces it, so the
// records may come in any order.
void raise(std::optional<std::chrono::year_month_day>& latest, std::chrono::year_month_day d) {
  if (!latest || d > *latest) latest = d;
}

}  // namespace

std::vector<VndsPersonSummary> summarize_vnds_persons(const MigrationEvents& events,
                                                      std::span<const std::string> immigration_codes,
                                                      std::span<const std::string> emigration_codes) {
  std::vector<VndsPersonSummary> out;
  out.reserve(events.size());
  for (const auto& [person, records] : events) {
    VndsPersonSummary s;
    s.person_id = person;
    for (const VndsRecord& r : records) {
      if (!r.event_date) continue;
      const MigrationClass c = classify_migration_code(code_of(r), immigration_codes, emigration_codes);
      const auto d = *r.event_date;
      // With >= a tie goes to the record read last: an immigration and then an emigration, both of
      // 2010-03-01, leave Emigration as the last event; read the other way round they leave
      // Immigration.
      if (!s.last_event_date || d >= *s.last_event_date) {
        s.last_event_date = d;
        s.last_event_type = event_type(c);
      }
      // Kept apart from the last event: an emigration in 2010 and an unlisted code in 2012 give
      // last_event_type Unknown, while last_emigration stays in 2010.
      if (c == MigrationClass::Emigration) {
        s.ever_emigrated = true;
        raise(s.last_emigration, d);
      } else if (c == MigrationClass::Immigration) {
        s.ever_immigrated = true;
        raise(s.last_immigration, d);
      }
    }
    out.push_back(std::move(s));
  }
  // The hash map yields persons in no fixed order; sorting makes the file the same from run to
  // run. Identifiers are map keys and so unique, which leaves no ties.
  std::ranges::sort(out, {}, &VndsPersonSummary::person_id);
  return out;
}

std::vector<VndsCodeCount> count_unmapped_vnds_codes(const MigrationEvents& events,
                                                     std::span<const std::string> immigration_codes,
                                                     std::span<const std::string> emigration_codes) {
  // Ordered by code, which the tie rule of the final sort relies on. The transparent comparison
  // lets find take a string_view, so a string is built only for a code seen for the first time.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const auto& [person, records] : events) {
    for (const VndsRecord& r : records) {
      if (classify_migration_code(code_of(r), immigration_codes, emigration_codes) != MigrationClass::Other) continue;
      // Only an absent code becomes "MISSING"; a blank one that reaches this line is counted under
      // its own text.
      const std::string_view code = r.event_code ? std::string_view(*r.event_code) : std::string_view("MISSING");
      auto it = counts.find(code);
      if (it == counts.end()) it = counts.emplace(std::string(code), 0).first;
      ++it->second;
    }
  }
  std::vector<VndsCodeCount> out;
  out.reserve(counts.size());
  for (auto& [code, count] : counts) out.push_back(VndsCodeCount{code, count});
  // Codes are already in byte order; the stable sort keeps it among equal counts.
  std::ranges::stable_sort(out, std::greater<>{}, &VndsCodeCount::count);
  return out;
}

EmigrationReentryCounts count_emigration_reentries(const MigrationEvents& events,
                                                   std::span<const std::string> immigration_codes,
                                                   std::span<const std::string> emigration_codes) {
  EmigrationReentryCounts counts;
  // Holds pointers into `events`, which stays unchanged during the call. It is declared outside
  // the loop so that its capacity is reused from person to person.
  std::vector<const VndsRecord*> dated;
  for (const auto& [person, records] : events) {
    dated.clear();
    for (const VndsRecord& r : records) {
      if (r.event_date && r.event_code) dated.push_back(&r);
    }
    // The sort must be stable, since reading order decides within a date. Take emigrations on
    // 2001-01-01 and 2005-05-01 and an immigration on 2005-05-01: read before the second
    // emigration, the immigration is compared with 2001 and is a re-entry; read after it, it is
    // compared with its own date and is not.
    std::ranges::stable_sort(dated, {}, [](const VndsRecord* r) { return *r->event_date; });
    std::uint64_t emigrations = 0;
    bool reentry = false;
    std::optional<std::chrono::year_month_day> latest_emigration;
    for (const VndsRecord* r : dated) {
      if (in_code_list(*r->event_code, emigration_codes)) {
        ++emigrations;
        latest_emigration = *r->event_date;
      } else if (in_code_list(*r->event_code, immigration_codes) && latest_emigration &&
                 *r->event_date > *latest_emigration) {
        reentry = true;
      }
    }
    // Both totals count persons, not moves: three emigrations or two re-entries of one person
    // still add one.
    if (emigrations >= 2) ++counts.multiple_emigrations;
    if (reentry) ++counts.reentries;
  }
  return counts;
}

std::expected<std::optional<VndsStepOutcome>, RegisterLoadError> run_vnds_step(const PipelineConfig& config,
                                                                               const std::filesystem::path& output_dir,
                                                                               const PersonIdSet* person_filter) {
  const auto& section = config.cohort.vnds;
  // An unconfigured register is a success with an empty optional, not an error, and no file is
  // written.
  if (!section || platform::text::trim(section->source_path).empty()) return std::optional<VndsStepOutcome>{};
  const std::span<const std::string> immigration(section->immigration_codes);
  const std::span<const std::string> emigration(section->emigration_codes);

  VndsStepOutcome outcome;
  // Both readers report through the same two pointers into `outcome`, so the later steps do not
  // depend on the source format.
  auto records = section->source_format == study_config::RegisterSourceFormat::Csv
                     ? read_register_csv_files<VndsRegisterFiles>(config, section->source_path, person_filter,
                                                                  &outcome.invalid_date, &outcome.file_counts)
                     : read_register_files_parallel<VndsRegisterFiles>(config, section->source_path, person_filter,
                                                                       &outcome.invalid_date, &outcome.file_counts);
  if (!records) return std::unexpected(std::move(records.error()));

  outcome.events = records->size();
  for (VndsRecord& r : *records) {
    if (!r.event_date) ++outcome.missing_event_date;
    if (!r.event_code || platform::text::trim(*r.event_code).empty()) ++outcome.missing_event_code;
    if (classify_migration_code(code_of(r), immigration, emigration) == MigrationClass::Other) ++outcome.unmapped_codes;
    // Everything that looks at `r` comes before the move below. The identifier is copied as the
    // map key, since the record keeps its own.
    auto it = outcome.migration_events.find(std::string_view(r.person_id));
    if (it == outcome.migration_events.end()) it = outcome.migration_events.try_emplace(r.person_id).first;
    it->second.push_back(std::move(r));
  }
  // The elements have been moved from; this gives back the vector's own memory before the
  // summaries are built.
  records->clear();
  records->shrink_to_fit();
  outcome.people = outcome.migration_events.size();
  const EmigrationReentryCounts moves = count_emigration_reentries(outcome.migration_events, immigration, emigration);
  outcome.multiple_emigrations = moves.multiple_emigrations;
  outcome.reentries = moves.reentries;

  const auto summaries = summarize_vnds_persons(outcome.migration_events, immigration, emigration);
  if (auto written = platform::csv_rows::write_csv_rows(
          summaries, artifact_registry::artifact_output_path(output_dir, "vnds_person_summary.csv"));
      !written) {
    return std::unexpected(RegisterLoadError::io(std::move(written.error())));
  }
  const auto codes = count_unmapped_vnds_codes(outcome.migration_events, immigration, emigration);
  if (auto written = platform::csv_rows::write_csv_rows(
          codes, artifact_registry::artifact_output_path(output_dir, "vnds_unmapped_codes.csv"));
      !written) {
    return std::unexpected(RegisterLoadError::io(std::move(written.error())));
  }
  outcome.outputs = {"vnds_person_summary.csv", "vnds_unmapped_codes.csv"};
  return std::optional<VndsStepOutcome>(std::move(outcome));
}

}  // namespace ingest_flow::vital
