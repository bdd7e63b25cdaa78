#pragma once
// Unified hospital contacts and stitched episodes (both register generations), the two small
// enumerations they carry, and the per-episode and per-person-year rows derived from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cohort_builder_domain/date_time.hpp"

namespace cohort_builder_domain {

// The code is the position.
enum class PatientType : std::uint8_t {
  inpatient,
  elective_outpatient,
  acute_outpatient,
  emergency,
  outpatient,
  unknown,
};

// "inpatient", "elective_outpatient", ...: the text in output files.
constexpr std::string_view patient_type_text(PatientType t) noexcept {
  switch (t) {
    case PatientType::inpatient:
      return "inpatient";
    case PatientType::elective_outpatient:
      return "elective_outpatient";
    case PatientType::acute_outpatient:
      return "acute_outpatient";
    case PatientType::emergency:
      return "emergency";
    case PatientType::outpatient:
      return "outpatient";
    case PatientType::unknown:
      return "unknown";
  }
  return "unknown";
}

// Where a contact came from: LPR2 admissions, LPR2 visits, LPR3 contacts.
enum class LprSource : std::uint8_t { Admissions, Visits, Contacts };

// "LPR_ADM", "LPR_BES", "LPR3_CONTACTS": the text of the contacts table's source column.
constexpr std::string_view lpr_source_table_text(LprSource s) noexcept {
  switch (s) {
    case LprSource::Admissions:
      return "LPR_ADM";
    case LprSource::Visits:
      return "LPR_BES";
    case LprSource::Contacts:
      return "LPR3_CONTACTS";
  }
  return "LPR3_CONTACTS";
}

// "Admissions", "Visits", "Contacts": the name in JSON lists.
constexpr std::string_view lpr_source_json_name(LprSource s) noexcept {
  switch (s) {
    case LprSource::Admissions:
      return "Admissions";
    case LprSource::Visits:
      return "Visits";
    case LprSource::Contacts:
      return "Contacts";
  }
  return "Contacts";
}

// One hospital contact from any source.
struct LprContact {
  std::string person_id;
  std::string contact_id;
  std::optional<std::string> source_episode_id;  // absent for LPR2
  std::optional<DateTime> start;
  std::optional<DateTime> end;
  LprSource source = LprSource::Admissions;
  PatientType patient_type = PatientType::unknown;
  bool operator==(const LprContact&) const = default;
};

// A run of contacts of one person that belong together.
struct LprEpisode {
  std::string person_id;
  std::string episode_id;                       // "{person_id}-{n}", n from 1
  std::vector<LprSource> sources;               // one per merged contact, in merge order
  std::vector<std::string> source_episode_ids;  // distinct, in order of first appearance
  std::uint64_t contact_count = 0;
  std::optional<DateTime> start;
  std::optional<DateTime> end;
  PatientType patient_type = PatientType::unknown;
  // The calendar days its inpatient and emergency contacts cover, each from its start day to its
  // end day, a day two of them share counted once; saturates at 4294967295. An episode that also
  // holds later outpatient visits of the same course spans to the last visit, but the days up to
  // it are no days in hospital.
  std::uint32_t bed_days = 0;
  bool operator==(const LprEpisode&) const = default;
};

// One row of "lpr_cost_placeholder.arrow": one dated episode.
struct LprCostPlaceholderRow {
  std::string person_id;
  std::int32_t year = 0;  // of the episode's start, else of its end
  std::string episode_id;
  PatientType patient_type = PatientType::unknown;
  std::uint64_t contact_count = 0;
  std::optional<std::string> tariff_group;
  std::optional<double> cost;
  std::optional<std::string> price_source;
  bool operator==(const LprCostPlaceholderRow&) const = default;
};

// One person and calendar year of hospital use ("lpr_proxy_usage.arrow"); counters saturate.
struct LprProxyUsageRow {
  std::string person_id;
  double bed_days = 0.0;
  double proxy_index = 0.0;
  std::int32_t year = 0;
  std::uint32_t episodes = 0;
  std::uint32_t contacts = 0;
  std::uint32_t inpatient_episodes = 0;
  std::uint32_t emergency_episodes = 0;
  std::uint32_t outpatient_episodes = 0;
  std::uint32_t acute_outpatient_episodes = 0;
  std::uint32_t elective_outpatient_episodes = 0;
  std::uint32_t unknown_episodes = 0;
  bool operator==(const LprProxyUsageRow&) const = default;
};

}  // namespace cohort_builder_domain
