#pragma once
// The patient type of an LPR3 contact, which the register does not carry. It follows from the
// contact's priority code, classed acute or elective by configured code lists, and from the
// behaviour of all contacts of its hospital department: how many end on a later calendar day
// than they start ("overnight") and how they split between elective and acute priority.
//
// Two methods. Data-driven: per department, an overnight share of at least 0.94 makes every
// contact inpatient and one of at most 0.05 gives each contact its own outpatient type
// (acute_outpatient for acute contacts, elective_outpatient otherwise); in between the elective
// share decides (at least 0.36 inpatient, at most 0.23 the own outpatient type, else unknown).
// Hybrid: per department and class (acute or elective), an overnight share at or above the
// class's configured threshold makes the contact inpatient, else it gets its own outpatient type;
// contacts of class other are unknown.
//
// Two forms give the same types for the same rows and statistics: the batch form over rows held
// in memory, and the streaming form (one accumulator per file, merged in file order, then
// consulted row by row, possibly from many threads).
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cohort_builder_ingest {

// Which unit field names a contact's department.
enum class DepartmentField : std::uint8_t {
  answering,  // SORENHED_ANS, "unit_answering"
  referring,  // SORENHED_HEN, "unit_referring"
  admitting,  // SORENHED_IND, "unit_admitting"
};

struct ContactAttributionSettings {
  std::vector<std::string> acute_codes;  // as configured: no trimming, no case folding
  std::vector<std::string> elective_codes;
  double elective_threshold = 0.3;
  double acute_threshold = 0.23;
  bool data_driven = false;  // false: the hybrid method
  DepartmentField department_field = DepartmentField::answering;
  bool operator==(const ContactAttributionSettings&) const = default;
};

enum class PriorityClass : std::uint8_t { acute = 0, elective = 1, other = 2 };

struct DepartmentCounts {
  std::uint64_t contacts = 0;
  std::uint64_t overnight = 0;
  std::uint64_t elective = 0;
  std::uint64_t acute = 0;
  bool operator==(const DepartmentCounts&) const = default;
};

struct DepartmentClassCounts {
  std::uint64_t contacts = 0;
  std::uint64_t overnight = 0;
  bool operator==(const DepartmentClassCounts&) const = default;
};

// Department texts are keys exactly as read (a trailing blank makes another department). Only
// the table of the accumulator's method is filled; counts saturate.
struct DepartmentContactStats {
  template <class V>
  using ByDepartment = std::unordered_map<std::string, V, cohort_builder_common::TextHash, std::equal_to<>>;
  // Hybrid: per department, the acute [0] and elective [1] counts; a class a department never
  // had holds zero contacts.
  ByDepartment<std::array<DepartmentClassCounts, 2>> classes;
  // Data-driven.
  ByDepartment<DepartmentCounts> departments;
  bool data_driven = false;
};

struct ContactAttributionSummary {
  std::string method;      // "department_data_driven" or "hybrid"
  std::string department;  // "unit_answering", "unit_referring" or "unit_admitting"
  bool operator==(const ContactAttributionSummary&) const = default;
};

// Contact id -> type, compared exactly.
using Lpr3PatientTypeMap =
    std::unordered_map<std::string, PatientType, cohort_builder_common::TextHash, std::equal_to<>>;

// The code is HENVISNINGSMAADE when present (blank included), else PRIORITET, else empty; acute
// when it equals an acute code (equal length, ASCII case ignored, nothing trimmed), else elective
// by the elective codes, else other.
PriorityClass classify_contact_priority(const Lpr3ContactRow& row, const ContactAttributionSettings& settings);

// The row's unit field named by the settings.
const std::optional<std::string>& contact_department(const Lpr3ContactRow& row,
                                                     const ContactAttributionSettings& settings) noexcept;

// DATO_START and DATO_SLUT both present, DATO_SLUT on a later day.
bool contact_is_overnight(const Lpr3ContactRow& row) noexcept;

DepartmentContactStats new_department_contact_stats(bool data_driven);
// Counts the row in, unless its department is absent or blank, or (hybrid) its class is other.
void record_department_contact(DepartmentContactStats& stats, const Lpr3ContactRow& row,
                               const ContactAttributionSettings& settings);
inline void add_contact_to_department_stats(DepartmentContactStats& stats, const Lpr3ContactRow& row,
                                            const ContactAttributionSettings& settings) {
  record_department_contact(stats, row, settings);
}
// Adds the source's counts of the target's method into the target; the source is consumed.
void merge_department_contact_stats(DepartmentContactStats& into, DepartmentContactStats&& from);

// The type of a contact with this department value (none: the field is absent) and priority
// class: inpatient, elective_outpatient, acute_outpatient or unknown.
PatientType attribute_patient_type(std::optional<std::string_view> department, PriorityClass priority,
                                   const ContactAttributionSettings& settings, const DepartmentContactStats& stats);

// The same for a contact row.
PatientType attribute_contact_patient_type(const Lpr3ContactRow& row, const ContactAttributionSettings& settings,
                                           const DepartmentContactStats& stats);

// Statistics over all rows, then every row's type; a later row with the same contact id wins.
Lpr3PatientTypeMap assign_lpr3_patient_types(std::span<const Lpr3ContactRow> rows,
                                             const ContactAttributionSettings& settings);

ContactAttributionSummary summarize_contact_attribution(const ContactAttributionSettings& settings);

// The contacts of the rows whose person is not blank after trimming, in row order, each with the
// type of its contact id (unknown when the map lacks it).
std::vector<LprContact> scd_lpr3_contact_join(std::span<const Lpr3ContactRow> rows, const Lpr3PatientTypeMap& types);

// Adds each row's contact id to the set.
void collect_lpr3_contact_ids(LprTextSet& ids, std::span<const Lpr3ContactRow> rows);
inline void extend_contact_id_set(LprTextSet& ids, std::span<const Lpr3ContactRow> rows) {
  collect_lpr3_contact_ids(ids, rows);
}
// Moves every entry of the source into the target.
void merge_contact_id_sets(LprTextSet& into, LprTextSet&& from);

}  // namespace cohort_builder_ingest
