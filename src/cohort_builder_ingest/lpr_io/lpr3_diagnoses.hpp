#pragma once
// Reader of one LPR3 diagnosis file pair: a DIAGNOSER file and its DIAGNOSE file, both SAS7BDAT
// or both Parquet. Every listed column is required in both forms:
//   DIAGNOSER ("LPR3_DIAGNOSER"): DW_EK_KONTAKT, DIAGNOSEKODE, DIAGNOSETYPE, DIAGNOSETYPE_TEKST,
//     LPRINDBERETNINGSSYSTEM, SENERE_AFKRAEFTET, DIAGNOSEKODE_PARENT, DIAGNOSETYPE_PARENT;
//   DIAGNOSE ("LPR3_DIAGNOSE"): DW_EK_KONTAKT, DIAG_KODE, DIAG_KODE_TYPE, DIAG_PARENT_KODE,
//     DIAG_PARENT_KODE_TYPE, SENERE_AFKRAEFTET.
// A missing column list reports every missing name.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cohort_builder_ingest {

// The two layouts fill the detail fields from different kinds of columns; consumers get them as
// listed. Texts untrimmed; a missing cell is the empty text in the first two fields and absent in
// the optional ones.
struct Lpr3DiagnosisRow {
  std::string contact_id;                      // DW_EK_KONTAKT
  std::string diagnosis_code;                  // DIAGNOSEKODE | DIAG_KODE
  std::string source_table;                    // "DIAGNOSER" | "DIAGNOSE"
  std::optional<std::string> detail_1;         // DIAGNOSETYPE | DIAG_PARENT_KODE
  std::optional<std::string> detail_2;         // DIAGNOSETYPE_TEKST | absent
  std::optional<std::string> detail_3;         // LPRINDBERETNINGSSYSTEM | DIAG_KODE_TYPE
  std::optional<std::string> later_disproved;  // SENERE_AFKRAEFTET
  bool operator==(const Lpr3DiagnosisRow&) const = default;
};

// What each file of a pair held: every row (records), the rows whose contact key is blank
// (missing_key, "DW_EK_KONTAKT"), which link to no contact, those whose key links to no contact
// read (unlinked_key) and those whose code is blank (missing_value, "DIAGNOSEKODE" or
// "DIAG_KODE"). Every column of both layouts is required, so no column gaps.
struct Lpr3DiagnosisChecks {
  cohort_builder_common::FileChecks diagnoser;
  cohort_builder_common::FileChecks diagnose;
};

// All DIAGNOSER rows in file order, then all DIAGNOSE rows; with a key set (the scope's `kept`)
// only the rows of those contact keys (an empty set keeps none, and a blank key is never kept),
// the others counted as linking to no contact read as the scope says. A row with a blank code is
// no diagnosis: dropped and counted. A pair mixing Parquet with another form fails with Io "mixed
// LPR3 diagnosis file formats are not supported: {diagnoser} and {diagnose}" before either file
// is opened.
LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnoses(const std::filesystem::path& diagnoser,
                                                             const std::filesystem::path& diagnose,
                                                             const LprKeyScope& contact_keys,
                                                             Lpr3DiagnosisChecks* checks = nullptr);

// Every row of one Parquet file, none skipped.
LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnoser_parquet(const std::filesystem::path& path);
LprResult<std::vector<Lpr3DiagnosisRow>> read_lpr3_diagnose_parquet(const std::filesystem::path& path);

}  // namespace cohort_builder_ingest
