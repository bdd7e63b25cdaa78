#pragma once
// Readers of the second-generation patient register's diagnosis files (LPR_DIAG): one row per
// diagnosis of a stay, tied to its admission or visit by the record number RECNUM alone. SAS7BDAT
// files need RECNUM, C_DIAG, C_DIAGTYPE and LEVERANCEDATO (C_TILDIAG is read when present), with
// the label "LPR2_DIAG ({path})"; Parquet files take the first candidate present of RECNUM|recnum
// and C_DIAG|diagnosis_code (required), C_DIAGTYPE|diagnosis_type, C_TILDIAG|diagnosis_subtype and
// LEVERANCEDATO|diagnosis_date|D_INDDTO, with the label "LPR2_DIAG(PARQUET)".
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_cells.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

struct Lpr2DiagnosisRow {
  std::string recnum;
  std::string diagnosis_code;                                 // C_DIAG
  std::optional<std::string> diagnosis_type;                  // C_DIAGTYPE
  std::optional<std::string> diagnosis_subtype;               // C_TILDIAG
  std::optional<std::chrono::year_month_day> diagnosis_date;  // LEVERANCEDATO
  bool operator==(const Lpr2DiagnosisRow&) const = default;
};

// The rows of one file in file order. With a RECNUM set (the scope's `kept`) only rows whose
// RECNUM it holds (an empty set holds none); the others are counted as linking to no admission
// read (unlinked_key) as the scope says. A row with a blank RECNUM ties its diagnosis to no stay,
// and one with a blank code (C_DIAG) is no diagnosis: both are dropped and, with `checks`,
// counted (records, missing_key "RECNUM", missing_value "C_DIAG") alike in both forms, beside the
// optional columns the file lacks.
LprResult<std::vector<Lpr2DiagnosisRow>> read_lpr2_diagnoses(const std::filesystem::path& path,
                                                             const LprKeyScope& recnums,
                                                             cohort_builder_common::FileChecks* checks = nullptr);

// The optional columns of each form, by the register's names.
std::span<const cohort_builder_common::OptionalColumn> lpr2_diagnosis_optional_columns(bool parquet);

// Every RECNUM of one file in file order (a missing cell as the empty text). Only that column is
// read; the label is "LPR2_DIAG ({path})" in both forms, and Parquet files know only "RECNUM".
LprResult<std::vector<std::string>> read_lpr2_diagnosis_recnums(const std::filesystem::path& path);
// The same walk without keeping the texts.
LprResult<void> for_each_lpr2_diagnosis_recnum(const std::filesystem::path& path,
                                               const std::function<void(std::string_view)>& visit);

}  // namespace cohort_builder_ingest
