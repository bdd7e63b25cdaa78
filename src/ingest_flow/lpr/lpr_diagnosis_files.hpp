#pragma once
// The diagnosis file sets of both register generations, read in parallel (one task per file or
// file pair on the pool) and returned as one list per generation in file order.
#include "cohort_builder_ingest/lpr_io/lpr2_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr3_diagnoses.hpp"
#include "cohort_builder_ingest/lpr_io/lpr_row_filter.hpp"
#include "ingest_flow/lpr/lpr_files.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ingest_flow::lpr {

using cohort_builder_ingest::Lpr2DiagnosisRow;
using cohort_builder_ingest::Lpr3DiagnosisRow;
using cohort_builder_ingest::LprTextSet;

// LPR2 diagnosis files of the study years (by file name), each limited to the record numbers
// when the scope keeps a set. A blank or absent path list, or no file left, gives an empty list.
// The files run in the step span "lpr2_diagnoses_files"; each logs "Reading LPR2 diagnoses".
// Rows dropped for a blank RECNUM, a RECNUM that links to no admission read or a blank code, and
// the optional columns a file lacks, are warned naming the file, in file order, and counted in
// `file_counts` when given (rows of `source`).
StepResult<std::vector<Lpr2DiagnosisRow>> resolve_lpr2_diagnoses_files(
    std::span<const std::string> roots, const std::optional<std::string>& spec, const YearWindow& window,
    const cohort_builder_ingest::LprKeyScope& recnums, cohort_builder_common::InputFileCounts* file_counts = nullptr,
    std::string_view source = kLprQcSource);

// LPR3 DIAGNOSER and DIAGNOSE files (no year filter) paired by position, each pair limited to the
// contact keys when a set is given. Either path list absent or blank gives an empty list;
// unequal counts are the I/O variant "LPR3 DIAGNOSER/DIAGNOSE file counts do not match". The
// pairs run in the step span "lpr3_diagnoses_files"; each logs "Reading LPR3 diagnoses". Rows
// with a blank DW_EK_KONTAKT, one that links to no contact read or a blank code are warned and
// counted per file, as the LPR2 diagnoses' (rows of `source`).
StepResult<std::vector<Lpr3DiagnosisRow>> resolve_lpr3_diagnoses_files(
    std::span<const std::string> roots, const std::optional<std::string>& diagnoser_spec,
    const std::optional<std::string>& diagnose_spec, const cohort_builder_ingest::LprKeyScope& contact_ids,
    cohort_builder_common::InputFileCounts* file_counts = nullptr, std::string_view source = kLprQcSource);

}  // namespace ingest_flow::lpr
