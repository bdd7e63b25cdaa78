#pragma once
// Readers of one LPR3 contact file pair: a KONTAKTER file (one row per contact) and its KONTAKT
// file (the contact's time stamps and reporting system), both SAS7BDAT or both Parquet ("parquet"
// extension in any letter case). Three passes: the KONTAKTER keys the filter selects, the
// KONTAKT rows of those keys, then the KONTAKTER rows again, each completed from its KONTAKT
// row. When no key is selected the KONTAKT file is not opened. SAS7BDAT files are streamed and
// decode only the columns a pass needs; Parquet files are read one row group at a time.
//
// Columns. KONTAKTER: DW_EK_KONTAKT and CPR required (label "LPR3_KONTAKTER", the first missing
// of the two reported); DW_EK_FORLOEB, KONTAKTTYPE, DATO_START, DATO_SLUT, DATOTIDSPUNKT_START,
// DATOTIDSPUNKT_SLUT, LPRINDBERETNINGSSYSTEM, HENVISNINGSAARSAG, HENVISNINGSMAADE, KONTAKTAARSAG,
// PRIORITET, SORENHED_ANS, SORENHED_HEN, SORENHED_IND optional. KONTAKT: DW_EK_KONTAKT required
// (label "LPR3_KONTAKT"); KONT_STARTTIDSPUNKT, KONT_SLUTTIDSPUNKT and INDBERETNINGSSYSTEM (else
// LPRINDBERETNINGSSYSTEM) optional.
//
// Row rules: a blank key is never delivered (the rows are counted per file). With a filter a row's person (CPR) and
// date must pass lpr_row_in_scope; the date is the day of DATOTIDSPUNKT_START, else of the KONTAKT start (SAS7BDAT
// pairs only), else DATO_START. A contact's date-times are its own DATOTIDSPUNKT_START and DATOTIDSPUNKT_SLUT, else
// those of its KONTAKT row (the last row of a key wins).
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_attribution.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_contact_row.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace cohort_builder_ingest {

// One pair's rows with four counters (saturating).
struct Lpr3ContactExtract {
  std::vector<Lpr3ContactRow> rows;          // KONTAKTER order
  std::uint64_t selected_contacts = 0;       // KONTAKTER rows the key pass admitted
  std::uint64_t kontakt_rows_matched = 0;    // KONTAKT rows of a selected key
  std::uint64_t kontakt_keys_missing = 0;    // selected keys without a KONTAKT row
  std::uint64_t kontakt_rows_unmatched = 0;  // other KONTAKT rows, empty keys included
  std::uint64_t missing_person = 0;          // KONTAKTER rows dropped for a blank person number (with a filter)
  // Per file: the rows dropped for a blank key (missing_key, "DW_EK_KONTAKT"; KONTAKTER's with its
  // missing_person) and the optional columns the file lacks; KONTAKT's only when it was read.
  cohort_builder_common::FileChecks kontakter_checks;
  cohort_builder_common::FileChecks kontakt_checks;
  // The keys of the KONTAKTER rows the filter left out (outside the scope, or without a person):
  // their diagnoses are filtered with them, not lost. Unsealed.
  LprKeyDigests left_out;
};

// Each file's optional columns, in order (the KONTAKTER table is the reader's projection order).
// Of the three units SORENHED_ANS, SORENHED_HEN and SORENHED_IND a file is held to lack only the
// one the patient-type attribution reads (`department`).
std::span<const cohort_builder_common::OptionalColumn> lpr3_kontakter_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> lpr3_kontakt_optional_columns();

// The pair's contact rows. A pair of one Parquet file and one other fails with Io
// "mixed LPR3 contact file formats are not supported: {kontakter} and {kontakt}" before either is
// opened.
LprResult<Lpr3ContactExtract> read_lpr3_contacts(const std::filesystem::path& kontakter,
                                                 const std::filesystem::path& kontakt, const LprRowFilter* filter,
                                                 DepartmentField department = DepartmentField::answering);

// The contact ids a pair reader saw: the selected keys of a SAS7BDAT pair, the ids of the
// delivered rows of a Parquet pair; and each file's checks, as in Lpr3ContactExtract.
struct Lpr3PairSummary {
  LprTextSet contact_ids;
  std::uint64_t missing_person = 0;  // KONTAKTER rows with a key dropped for a blank person number
  cohort_builder_common::FileChecks kontakter_checks;
  cohort_builder_common::FileChecks kontakt_checks;
  LprKeyDigests left_out;  // as in Lpr3ContactExtract
};

// Records every delivered row into the pair's own statistics (the first pass of the attribution).
LprResult<Lpr3PairSummary> read_lpr3_contact_stats(const std::filesystem::path& kontakter,
                                                   const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                   DepartmentContactStats& stats,
                                                   const ContactAttributionSettings& settings);

// Types every delivered row against the merged statistics and appends its unified contact.
LprResult<Lpr3PairSummary> read_lpr3_contacts_unified(const std::filesystem::path& kontakter,
                                                      const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                      const ContactAttributionSettings& settings,
                                                      const DepartmentContactStats& stats,
                                                      std::vector<LprContact>& contacts);

// One pair read once for the unified build: the pair's own statistics, and its contacts with
// what typing them needs (department and priority class), typed once the statistics of all
// pairs are merged. Gives the types of a statistics pass followed by a typing pass, with one
// read of the files instead of two.
struct Lpr3UnifiedPair {
  static constexpr std::uint32_t kNoDepartment = UINT32_MAX;
  DepartmentContactStats stats;
  std::vector<LprContact> contacts;          // in reading order; types given by type_lpr3_unified_pair
  std::vector<std::uint32_t> department_of;  // per contact: index into departments, or kNoDepartment
  std::vector<PriorityClass> priority_of;    // per contact
  std::vector<std::string> departments;      // the pair's distinct department values
  Lpr3PairSummary summary;
};

LprResult<Lpr3UnifiedPair> read_lpr3_unified_pair(const std::filesystem::path& kontakter,
                                                  const std::filesystem::path& kontakt, const LprRowFilter& filter,
                                                  const ContactAttributionSettings& settings);

// Gives every contact of the pair its type against the merged statistics, and releases the
// typing data.
void type_lpr3_unified_pair(Lpr3UnifiedPair& pair, const ContactAttributionSettings& settings,
                            const DepartmentContactStats& merged);

}  // namespace cohort_builder_ingest
