#pragma once
// Per person: whether the candidate diagnoses hold a severe chronic disease code, in which
// categories, from which date, and the ICD-10 chapter of the first SCD diagnosis; and the list of
// codes no category covers. Persons are classified on the task pool, each person's records in
// list order by one task, so the result is the one of a single pass over the list.
#include "cohort_builder_domain/scd_rows.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace cohort_builder_domain_scd {

using cohort_builder_domain::ScdDiagnosisRecord;
using cohort_builder_domain::ScdDiagnosisView;
using cohort_builder_domain::ScdResultRow;
using study_reporting::ScdUnmappedCodeRow;

struct ScdClassification {
  std::vector<ScdResultRow> rows;       // one per SCD person, by person_id in byte order
  std::uint64_t missing_diagnoses = 0;  // codes blank after trimming
  std::uint64_t missing_dates = 0;      // SCD codes without a date
  std::uint64_t unmapped_codes = 0;     // non-blank codes that are no SCD code
  bool operator==(const ScdClassification&) const = default;
};

// The first date is the earliest dated SCD record; its chapter is that of the first record on
// that date, else of the next record on that date or undated that has one. A person whose SCD
// records are all undated has no date and the chapter of the first of them that has one.
ScdClassification classify_scd_persons(std::span<const ScdDiagnosisView> records);
ScdClassification classify_scd_persons(std::span<const ScdDiagnosisRecord> records);

// One entry per key: yes when the key's bit (its position) is set in the mask.
std::map<std::string, bool> build_scd_category_flags(std::span<const std::string> category_keys, std::uint64_t mask);

// The non-blank codes that are no SCD code, trimmed, with their record counts; by count
// descending, then code in byte order.
std::vector<ScdUnmappedCodeRow> build_scd_unmapped_code_rows(std::span<const ScdDiagnosisView> records);
std::vector<ScdUnmappedCodeRow> build_scd_unmapped_code_rows(std::span<const ScdDiagnosisRecord> records);

// Views of owned records (for callers holding ScdDiagnosisRecord values).
std::vector<ScdDiagnosisView> scd_diagnosis_views(std::span<const ScdDiagnosisRecord> records);

}  // namespace cohort_builder_domain_scd
