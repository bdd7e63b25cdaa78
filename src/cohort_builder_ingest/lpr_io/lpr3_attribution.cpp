/*
 * Derives a patient type for each contact from its priority code and from how the contacts of the
 * same department behaved. Work goes in two passes: record_department_contact first counts rows
 * into a DepartmentContactStats, then attribute_patient_type reads those counts, so every
 * accumulator must be filled and merged before the first type is asked for. Both passes take the
 * department and the priority class from the same two helpers, which keeps counted and looked-up
 * keys alike. The settings choose between the data-driven and the hybrid rules, and the
 * accumulator has to be created for the same method.
 */
#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"

#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "platform/text/text.hpp"

#include <chrono>

namespace cohort_builder_ingest {

namespace {

// Counts up to this bound convert to double without rounding.
constexpr std::uint64_t kShareLimit = 4294967295;

// An empty code matches only if the list itself holds an empty entry.
bool listed(std::string_view code, const std::vector<std::string>& codes) noexcept {
  for (const std::string& c : codes) {
    if (platform::text::iequals_ascii(code, c)) return true;
  }
  return false;
}

bool blank(const std::optional<std::string>& s) noexcept { return !s || platform::text::trim(*s).empty(); }

// Class other falls to elective_outpatient here; only the data-driven rules can bring it this far,
// as hybrid_type returns earlier.
PatientType own_outpatient_type(PriorityClass c) noexcept {
  return c == PriorityClass::acute ? PatientType::acute_outpatient : PatientType::elective_outpatient;
}

// count / total when both fit the limits the shares are computed within.
std::optional<double> share(std::uint64_t count, std::uint64_t total) noexcept {
  // A zero total ends here too, before the division.
  if (count > kShareLimit || total < 1 || total > kShareLimit) return std::nullopt;
  return static_cast<double>(count) / static_cast<double>(total);
}

bool blank_view(std::optional<std::string_view> s) noexcept { return !s || platform::text::trim(*s).empty(); }

// Overnight share first, elective share only when the first is inconclusive or can't be computed.
// With 100 contacts, 50 overnight, 40 elective and 60 acute, 0.50 decides nothing and 0.40 gives
// inpatient; with 30 elective and 70 acute, 0.30 lies between the limits and the type is unknown.
PatientType data_driven_type(std::optional<std::string_view> department, PriorityClass priority,
                             const DepartmentContactStats& stats) {
  if (blank_view(department)) return PatientType::unknown;
  const auto it = stats.departments.find(*department);
  if (it == stats.departments.end()) return PatientType::unknown;
  const DepartmentCounts& c = it->second;
  const PatientType own = own_outpatient_type(priority);
  if (const auto overnight = share(c.overnight, c.contacts)) {
    if (*overnight >= 0.94) return PatientType::inpatient;
    if (*overnight <= 0.05) return own;
  }
  // The counts saturate, so their sum could wrap round to a small total and give a false share.
  if (c.elective > UINT64_MAX - c.acute) return PatientType::unknown;
  const auto elective = share(c.elective, c.elective + c.acute);
  // Reached when the department has neither elective nor acute contacts, since class other counts
  // in contacts alone.
  if (!elective) return PatientType::unknown;
  if (*elective >= 0.36) return PatientType::inpatient;
  if (*elective <= 0.23) return own;
  return PatientType::unknown;
}

PatientType hybrid_type(std::optional<std::string_view> department, PriorityClass priority,
                        const ContactAttributionSettings& settings, const DepartmentContactStats& stats) {
  // Only an absent department is unknown here. A blank one is never counted, so the lookup below
  // misses and the contact gets its own outpatient type.
  if (!department) return PatientType::unknown;
  // Must come before the array access below: other has the value 2 and the array holds two
  // classes.
  if (priority == PriorityClass::other) return PatientType::unknown;
  const PatientType own = own_outpatient_type(priority);
  const auto it = stats.classes.find(*department);
  if (it == stats.classes.end()) return own;
  const DepartmentClassCounts& counts = it->second[static_cast<std::size_t>(priority)];
  if (counts.contacts == 0) return own;  // the department never had a contact of this class
  const auto overnight = share(counts.overnight, counts.contacts);
  if (!overnight) return own;
  // With the default thresholds, 3 overnight of 10 elective contacts reach 0.3 and give inpatient,
  // while 2 of 10 acute ones stay below 0.23 and give acute_outpatient.
  const double threshold = priority == PriorityClass::elective ? settings.elective_threshold : settings.acute_threshold;
  return *overnight >= threshold ? PatientType::inpatient : own;
}

}  // namespace

PriorityClass classify_contact_priority(const Lpr3ContactRow& row, const ContactAttributionSettings& settings) {
  std::string_view code;
  if (row.referral_mode) {
    code = *row.referral_mode;
  } else if (row.priority) {
    code = *row.priority;
  }
  // The acute list is asked first, so a code on both lists is acute.
  if (listed(code, settings.acute_codes)) return PriorityClass::acute;
  if (listed(code, settings.elective_codes)) return PriorityClass::elective;
  return PriorityClass::other;
}

// Returns a reference into the row, valid only as long as the row lives.
const std::optional<std::string>& contact_department(const Lpr3ContactRow& row,
                                                     const ContactAttributionSettings& settings) noexcept {
  switch (settings.department_field) {
    case DepartmentField::referring:
      return row.unit_referring;
    case DepartmentField::admitting:
      return row.unit_admitting;
    case DepartmentField::answering:
      break;
  }
  return row.unit_answering;
}

// Compares calendar days, not hours: 31 January to 1 February counts however short the stay.
bool contact_is_overnight(const Lpr3ContactRow& row) noexcept {
  return row.start_date && row.end_date &&
         std::chrono::sys_days(*row.end_date) > std::chrono::sys_days(*row.start_date);
}

// The flag must equal settings.data_driven: recording picks its table by this flag, attribution by
// the settings, and a mismatch would look in an empty table.
DepartmentContactStats new_department_contact_stats(bool data_driven) {
  DepartmentContactStats stats;
  stats.data_driven = data_driven;
  return stats;
}

void record_department_contact(DepartmentContactStats& stats, const Lpr3ContactRow& row,
                               const ContactAttributionSettings& settings) {
  const std::optional<std::string>& department = contact_department(row, settings);
  if (blank(department)) return;
  const bool overnight = contact_is_overnight(row);
  const PriorityClass c = classify_contact_priority(row, settings);
  if (stats.data_driven) {
    auto it = stats.departments.find(*department);
    if (it == stats.departments.end()) it = stats.departments.emplace(*department, DepartmentCounts{}).first;
    DepartmentCounts& counts = it->second;
    counts.contacts = saturating_add(counts.contacts, 1);
    if (overnight) counts.overnight = saturating_add(counts.overnight, 1);
    if (c == PriorityClass::acute) counts.acute = saturating_add(counts.acute, 1);
    if (c == PriorityClass::elective) counts.elective = saturating_add(counts.elective, 1);
    return;
  }
  // Leaves before the class serves as an index into the two-element array.
  if (c == PriorityClass::other) return;
  auto it = stats.classes.find(*department);
  if (it == stats.classes.end()) it = stats.classes.emplace(*department, std::array<DepartmentClassCounts, 2>{}).first;
  DepartmentClassCounts& counts = it->second[static_cast<std::size_t>(c)];
  counts.contacts = saturating_add(counts.contacts, 1);
  if (overnight) counts.overnight = saturating_add(counts.overnight, 1);
}

// The target's flag picks the table, so both sides must use the same method; counts in the
// source's other table are discarded. Departments new to the target start from zero counts.
void merge_department_contact_stats(DepartmentContactStats& into, DepartmentContactStats&& from) {
  if (into.data_driven) {
    for (auto& [department, counts] : from.departments) {
      DepartmentCounts& target = into.departments[department];
      target.contacts = saturating_add(target.contacts, counts.contacts);
      target.overnight = saturating_add(target.overnight, counts.overnight);
      target.elective = saturating_add(target.elective, counts.elective);
      target.acute = saturating_add(target.acute, counts.acute);
    }
  } else {
    for (auto& [department, counts] : from.classes) {
      auto& target = into.classes[department];
      for (std::size_t c = 0; c < 2; ++c) {
        target[c].contacts = saturating_add(target[c].contacts, counts[c].contacts);
        target[c].overnight = saturating_add(target[c].overnight, counts[c].overnight);
      }
    }
  }
  // The source ends empty with data_driven false, so refilling it by the data-driven method needs
  // a fresh accumulator.
  from = DepartmentContactStats{};
}

PatientType attribute_patient_type(std::optional<std::string_view> department, PriorityClass priority,
                                   const ContactAttributionSettings& settings, const DepartmentContactStats& stats) {
  return settings.data_driven ? data_driven_type(department, priority, stats)
                              : hybrid_type(department, priority, settings, stats);
}

PatientType attribute_contact_patient_type(const Lpr3ContactRow& row, const ContactAttributionSettings& settings,
                                           const DepartmentContactStats& stats) {
  const std::optional<std::string>& department = contact_department(row, settings);
  return attribute_patient_type(department ? std::optional<std::string_view>(*department) : std::nullopt,
                                classify_contact_priority(row, settings), settings, stats);
}

// Two passes, since a type depends on the department's totals over all rows. Rows sharing a
// contact id each count in the statistics, though only the last one's type is kept.
Lpr3PatientTypeMap assign_lpr3_patient_types(std::span<const Lpr3ContactRow> rows,
                                             const ContactAttributionSettings& settings) {
  DepartmentContactStats stats = new_department_contact_stats(settings.data_driven);
  for (const Lpr3ContactRow& row : rows) record_department_contact(stats, row, settings);
  Lpr3PatientTypeMap types;
  types.reserve(rows.size());
  for (const Lpr3ContactRow& row : rows) {
    types.insert_or_assign(row.contact_id, attribute_contact_patient_type(row, settings, stats));
  }
  return types;
}

ContactAttributionSummary summarize_contact_attribution(const ContactAttributionSettings& settings) {
  ContactAttributionSummary summary;
  summary.method = settings.data_driven ? "department_data_driven" : "hybrid";
  switch (settings.department_field) {
    case DepartmentField::answering:
      summary.department = "unit_answering";
      break;
    case DepartmentField::referring:
      summary.department = "unit_referring";
      break;
    case DepartmentField::admitting:
      summary.department = "unit_admitting";
      break;
  }
  return summary;
}

std::vector<LprContact> scd_lpr3_contact_join(std::span<const Lpr3ContactRow> rows, const Lpr3PatientTypeMap& types) {
  std::vector<LprContact> contacts;
  contacts.reserve(rows.size());
  for (const Lpr3ContactRow& row : rows) {
    // Such rows yield no contact here, yet assign_lpr3_patient_types has counted them in their
    // department's statistics.
    if (platform::text::trim(row.person_id).empty()) continue;
    const auto it = types.find(row.contact_id);
    // Looked up by contact id, so rows that share an id all get the one type stored for it.
    contacts.push_back(lpr3_row_to_contact(row, it == types.end() ? PatientType::unknown : it->second));
  }
  return contacts;
}

void collect_lpr3_contact_ids(LprTextSet& ids, std::span<const Lpr3ContactRow> rows) {
  for (const Lpr3ContactRow& row : rows) ids.insert(row.contact_id);
}

void merge_contact_id_sets(LprTextSet& into, LprTextSet&& from) {
  into.merge(from);
  // A standard set's merge leaves behind the entries the target already holds; clearing drops
  // these duplicates.
  from.clear();
}

}  // namespace cohort_builder_ingest
