#pragma once
// One contact of an LPR3 KONTAKTER file, completed with the time stamps and the reporting system
// of its KONTAKT row, and its conversion into a unified contact.
#include "cohort_builder_domain/date_time.hpp"
#include "cohort_builder_domain/lpr_rows.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace cohort_builder_ingest {

using cohort_builder_domain::DateTime;
using cohort_builder_domain::LprContact;
using cohort_builder_domain::PatientType;

// Texts as read (neither trimmed nor case-folded); an optional field is absent when its column is
// not in the file or its cell is missing.
struct Lpr3ContactRow {
  std::string contact_id;                                 // DW_EK_KONTAKT; never blank after trimming
  std::string person_id;                                  // CPR; empty when missing
  std::optional<std::string> course_id;                   // DW_EK_FORLOEB
  std::optional<std::string> contact_type;                // KONTAKTTYPE
  std::optional<std::string> reporting_system;            // LPRINDBERETNINGSSYSTEM of the KONTAKTER row
  std::optional<std::string> kontakt_reporting_system;    // of the contact's KONTAKT row
  std::optional<std::string> referral_reason;             // HENVISNINGSAARSAG
  std::optional<std::string> referral_mode;               // HENVISNINGSMAADE
  std::optional<std::string> contact_reason;              // KONTAKTAARSAG
  std::optional<std::string> priority;                    // PRIORITET
  std::optional<std::string> unit_answering;              // SORENHED_ANS
  std::optional<std::string> unit_referring;              // SORENHED_HEN
  std::optional<std::string> unit_admitting;              // SORENHED_IND
  std::optional<std::chrono::year_month_day> start_date;  // DATO_START
  std::optional<std::chrono::year_month_day> end_date;    // DATO_SLUT
  std::optional<DateTime> start_datetime;                 // DATOTIDSPUNKT_START, else the KONTAKT row's start
  std::optional<DateTime> end_datetime;                   // DATOTIDSPUNKT_SLUT, else the KONTAKT row's end
  bool operator==(const Lpr3ContactRow&) const = default;
};

// The unified contact of the row: person and contact id as read, the course as source episode
// id (none when blank), start and end from the date-times or else midnight of the dates, source Contacts.
LprContact lpr3_row_to_contact(const Lpr3ContactRow& row, PatientType type);
LprContact lpr3_row_to_contact(Lpr3ContactRow&& row, PatientType type);
inline LprContact lpr3_contact_from_row(const Lpr3ContactRow& row, PatientType type) {
  return lpr3_row_to_contact(row, type);
}

}  // namespace cohort_builder_ingest
