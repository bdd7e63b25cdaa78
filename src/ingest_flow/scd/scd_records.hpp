#pragma once
// Candidate SCD diagnoses from the hospital registers: LPR2 diagnoses joined to their admission
// by record number, and LPR3 diagnoses tied to their contact under one of two rules: the
// contact rule (the contact's type is one of the configured inpatient types; dated by the
// contact) and the episode rule (the contact lies in an inpatient episode of the same person;
// dated by the episode's start). Records are views into the given rows, which must outlive
// them; each list comes out in diagnosis-row order. Rows that cannot be placed, or whose code is
// blank, give no record.
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_domain/scd_rows.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr2_readers.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow::scd {

using cohort_builder_domain::LprContact;
using cohort_builder_domain::LprEpisode;
using cohort_builder_domain::ScdDiagnosisView;
using cohort_builder_ingest::Lpr2AdmissionIndex;
using cohort_builder_ingest::Lpr2AdmissionRow;
using cohort_builder_ingest::Lpr2DiagnosisRow;
using cohort_builder_ingest::Lpr3ContactRow;
using cohort_builder_ingest::Lpr3DiagnosisRow;

// None when the code is blank after trimming; texts are taken as they are.
std::optional<ScdDiagnosisView> make_scd_diagnosis_record(std::string_view person_id, std::string_view code,
                                                          std::optional<std::chrono::year_month_day> date);

// LPR2 without the cache: admissions with a non-blank person indexed by record number (a later
// row replaces an earlier one); a diagnosis takes the admission's person and its own date, else
// the admission's. With `admissions_only` the diagnoses of outpatient courses and emergency-room
// rows are left out, so an inpatient-only classification sees true admissions alone.
std::vector<ScdDiagnosisView> join_lpr2_scd_records(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                    std::span<const Lpr2AdmissionRow> admissions,
                                                    bool admissions_only = false);

// LPR2 with the cache's admission index (an empty index keeps no row); `admissions_only` as above.
std::vector<ScdDiagnosisView> lpr2_scd_records_from_cache(std::span<const Lpr2DiagnosisRow> diagnoses,
                                                          const Lpr2AdmissionIndex& admission_index,
                                                          bool admissions_only = false);

// Which LPR3 contacts the contact rule admits.
struct ScdContactTypeRule {
  std::span<const std::string> inpatient_types;  // compared ignoring ASCII case, same length
  // With no types listed and outpatient contacts allowed: every contact counts.
  bool every_contact = false;
};

// The contact rule's choice for the configured list: every contact when the list is empty and
// outpatient contacts are allowed.
ScdContactTypeRule scd_contact_type_rule(std::span<const std::string> inpatient_types, bool allow_outpatient);

std::vector<ScdDiagnosisView> scd_records_by_contact_type(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                          std::span<const Lpr3ContactRow> contacts,
                                                          const ScdContactTypeRule& rule);

std::vector<ScdDiagnosisView> scd_records_by_inpatient_episode(std::span<const Lpr3DiagnosisRow> diagnoses,
                                                               std::span<const LprContact> contacts,
                                                               std::span<const LprEpisode> episodes);

struct ScdQcSummary {
  std::uint64_t total_diagnoses = 0;              // LPR3 diagnosis rows given
  std::uint64_t inpatient_contact = 0;            // records of the contact rule
  std::uint64_t inpatient_episode = 0;            // records of the episode rule
  std::uint64_t disagree_contact_vs_episode = 0;  // (person, code) pairs found by exactly one rule
  bool operator==(const ScdQcSummary&) const = default;
};

ScdQcSummary compare_scd_attribution_rules(std::span<const Lpr3DiagnosisRow> diagnoses,
                                           std::span<const LprContact> contacts, std::span<const LprEpisode> episodes,
                                           const ScdContactTypeRule& rule,
                                           std::span<const Lpr3ContactRow> contact_rows);

}  // namespace ingest_flow::scd
