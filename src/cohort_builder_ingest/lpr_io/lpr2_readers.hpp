#pragma once
// Readers of the second-generation patient register's admission files (LPR_ADM, label "LPR2_ADM")
// and outpatient visit files (LPR_BES, label "LPR2_BES"), each a SAS7BDAT file or, by the
// extension "parquet" in any letter case, a Parquet file. The admissions table holds outpatient
// courses and emergency-room contacts beside true admissions, told apart by the patient type
// C_PATTYPE (optional): 0 and 1 are inpatient contacts, 3 an emergency-room visit, an acute
// outpatient contact of its admission day (as the newer register types its same-day acute
// contacts), and 2 an outpatient course, whose own contacts are its visits; a course is therefore held
// apart, as one outpatient contact on its start day, for the caller to keep only when the course
// has no visit. A file without C_PATTYPE keeps every row an inpatient contact. Every visit is an
// outpatient contact; the visits of a course, and a course kept for want of visits, carry its
// record number as their course key (source_episode_id), as LPR3 contacts carry theirs, so a
// course's visits stitch into one episode. Contacts start and end at midnight of their dates. A
// visit without a person number takes the person of its record number from the admissions'
// index.
//
// Columns: SAS admissions need PNR, RECNUM, D_INDDTO, D_UDDTO; SAS visits PNR, RECNUM, D_AMBDTO
// or else RECNUM, D_AMBDTO. Parquet fields take the first candidate present:
//   admissions ("LPR2_ADM(PARQUET)"): person PNR|person_id and RECNUM RECNUM|recnum required,
//     D_INDDTO|admission_date|inddto, D_UDDTO|discharge_date|uddto and C_PATTYPE|pattype optional;
//   visits ("LPR2_BES(PARQUET)"): RECNUM|recnum and D_AMBDTO|visit_date|ambdto required,
//     PNR|person_id optional.
// A missing Parquet field is reported by its first candidate alone.
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::LprContact;

// What an admissions row is by its C_PATTYPE: 0 (inpatient) and 1 (day patient) are admissions,
// 2 an outpatient course, 3 an emergency-room visit. Without the column, or with any other value,
// a row stays an admission.
enum class Lpr2RowKind : std::uint8_t { admission, outpatient_course, emergency_room };
Lpr2RowKind lpr2_row_kind(std::optional<std::string_view> pattype) noexcept;

struct Lpr2AdmissionRow {
  std::string person_id;                                      // PNR as read; empty when absent
  std::string recnum;                                         // RECNUM as read; empty when absent
  std::optional<std::chrono::year_month_day> admission_date;  // D_INDDTO
  std::optional<std::chrono::year_month_day> discharge_date;  // D_UDDTO
  Lpr2RowKind kind = Lpr2RowKind::admission;                  // C_PATTYPE
  bool operator==(const Lpr2AdmissionRow&) const = default;
};

struct Lpr2VisitRow {
  std::string recnum;
  std::optional<std::string> person_id;                   // absent when the file has no person or the cell is empty
  std::optional<std::chrono::year_month_day> visit_date;  // D_AMBDTO
  bool operator==(const Lpr2VisitRow&) const = default;
};

// An admission's person and admission date, found by its record number.
struct Lpr2AdmissionEntry {
  std::string person_id;
  std::optional<std::chrono::year_month_day> admission_date;
  Lpr2RowKind kind = Lpr2RowKind::admission;
  bool operator==(const Lpr2AdmissionEntry&) const = default;
};

// RECNUM (exact bytes) -> the admission's person and date.
using Lpr2AdmissionIndex =
    std::unordered_map<std::string, Lpr2AdmissionEntry, cohort_builder_common::TextHash, std::equal_to<>>;

struct Lpr2AdmissionsRead {
  std::uint64_t rows = 0;            // rows read (saturating)
  bool has_patient_type = false;     // the file has C_PATTYPE
  std::uint64_t missing_person = 0;  // rows dropped for a blank person number (saturating)
  std::uint64_t missing_recnum = 0;  // rows with a person dropped for a blank RECNUM (saturating)
  std::vector<cohort_builder_common::ColumnGap> column_gaps = {};  // the optional columns the file lacks
  // The RECNUMs of the rows read and left out (by the filter, or for a blank person number): the
  // visits and diagnoses of those admissions are filtered with them, not lost.
  LprKeyDigests left_out = {};
  bool operator==(const Lpr2AdmissionsRead&) const = default;
};

// The optional columns of the admissions (SAS7BDAT: C_PATTYPE; Parquet: the two dates too) and of
// the visits (PNR), by the register's names.
std::span<const cohort_builder_common::OptionalColumn> lpr2_admission_optional_columns(bool parquet);
std::span<const cohort_builder_common::OptionalColumn> lpr2_visit_optional_columns();

// Appends the contacts of one admissions file and enters each RECNUM into the index (a later row
// replaces an earlier one); an outpatient course goes to `courses` as one outpatient contact on
// its start day (its end day when it has no start) instead. A row is read when lpr_row_in_scope
// keeps its person with its admission date, or its discharge date when it has none; in Parquet
// files rows whose trimmed person or RECNUM is empty are skipped first. Rows with a blank person
// number, and the others with a blank RECNUM, are counted before the filter (missing_person,
// missing_recnum), the RECNUMs of the rows not read noted (left_out, unsealed), and the optional
// columns the file lacks noted. After a failure a SAS file leaves what it converted so far; a
// Parquet file leaves nothing.
LprResult<Lpr2AdmissionsRead> read_lpr2_admissions(const std::filesystem::path& path, const LprRowFilter& filter,
                                                   Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                                                   std::vector<LprContact>& courses);

// Appends the contacts of one visits file. A row with a person is read when lpr_row_in_scope
// keeps it with its visit date; a row without one when its visit date is absent or within the
// filter's years. Returns the rows read, those later dropped for want of a person included. A row
// whose person cell is there but blank is dropped and counted in `checks` (missing_person), as is
// one with a blank RECNUM (missing_key, "RECNUM"), before the filter. A row read without a person
// whose RECNUM the index lacks is dropped too: counted (unlinked_key) unless `left_out` (sealed)
// holds the RECNUM, an admission outside the scope.
LprResult<std::uint64_t> read_lpr2_visits(const std::filesystem::path& path, const LprRowFilter& filter,
                                          const Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                                          cohort_builder_common::FileChecks* checks = nullptr,
                                          const LprKeyDigests* left_out = nullptr);

// The admission rows of one file in file order. With a filter as read_lpr2_admissions reads
// them; without one a SAS file keeps every row and a Parquet file every row whose trimmed person
// and RECNUM are not empty. With `tally`, as read_lpr2_admissions counts (rows is not counted).
LprResult<std::vector<Lpr2AdmissionRow>> read_lpr2_admission_rows(const std::filesystem::path& path,
                                                                  const LprRowFilter* filter,
                                                                  Lpr2AdmissionsRead* tally = nullptr);

// With a non-blank person and RECNUM (trimmed): the index entry and the row's contact: an
// inpatient contact over its dates, an acute outpatient contact of its admission day (an
// emergency-room row), or, for a course, an outpatient contact of its start day appended to
// `courses`. Otherwise the row is dropped.
void lpr2_admission_to_contact(Lpr2AdmissionRow&& row, Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts,
                               std::vector<LprContact>& courses);

// The course contacts whose RECNUM (contact id) no visit contact carries, in order: the courses
// that have no visit of their own stand for themselves.
std::vector<LprContact> lpr2_courses_without_visits(std::vector<LprContact>&& courses,
                                                    std::span<const std::vector<LprContact>> visit_parts);
// The person is the row's when present (even empty), else the index entry's of the RECNUM,
// else empty; with a non-blank person and RECNUM an outpatient visit contact is appended.
// False when the row gave no contact.
bool lpr2_visit_to_contact(Lpr2VisitRow&& row, const Lpr2AdmissionIndex& index, std::vector<LprContact>& contacts);

}  // namespace cohort_builder_ingest
