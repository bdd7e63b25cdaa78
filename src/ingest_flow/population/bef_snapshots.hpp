#pragma once
// BEF snapshots: the reference date a file name carries, the ordered snapshot list of a file set,
// the cohort-base row made from one BEF record, and the per-snapshot quality figures of
// "bef_snapshot_qc.csv" and "bef_snapshots.csv".
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_ingest/bef_reader.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"
#include "study_reporting/arrow/cohort_base.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using cohort_builder_ingest::BefRecord;
using study_config::RegisterLoadError;
using study_reporting::BefSnapshotQc;
using study_reporting::BefSnapshotSummary;
using study_reporting::arrow::CohortBaseRow;

// ---- reference dates ---------------------------------------------------------------------------

struct BefSnapshot {
  std::filesystem::path path;
  std::chrono::year_month_day reference_date;
  bool operator==(const BefSnapshot&) const = default;
};

// The date a BEF file name carries ("bef2020", "BEF202003", "bef20201231", "2021", ...): a
// "%Y-%m-%d" text, no value when the name carries none, or an error text naming the trimmed stem.
std::expected<std::optional<std::string>, std::string> parse_bef_filename_date(const std::filesystem::path& path);

// The dated files inside the window, sorted by date (stable: equal dates keep the list's order).
// An undatable file is left out; a malformed date fails the call; a non-empty list that keeps no
// snapshot fails. Failures are of the invalid-BEF-reference-date kind.
std::expected<std::vector<BefSnapshot>, RegisterLoadError> bef_reference_dates(std::span<const std::string> files,
                                                                               study_config::YearWindow window);

// The one-file build's date: the configured reference_date when set, else the file name's.
std::expected<std::chrono::year_month_day, RegisterLoadError> single_file_reference_date(
    const study_config::BefConfig& bef, const std::filesystem::path& file);

// ---- rows ----------------------------------------------------------------------------------------

// The record's fields, unchanged, under the cohort base's column names, with the snapshot's date.
CohortBaseRow cohort_base_row_from_bef(const BefRecord& record, std::chrono::year_month_day reference_date);

// ---- quality figures -------------------------------------------------------------------------------

struct BefSnapshotQcAccumulator {
  PersonIdSet persons;   // identifiers as read
  PersonIdSet repeated;  // identifiers met more than once
  std::uint64_t implausible_birth_date = 0;
  std::uint64_t missing_pnr = 0;
  std::uint64_t dropped_missing_pnr = 0;  // rows the reader dropped for a blank identifier
  std::uint64_t pnr_has_whitespace = 0;
  std::uint64_t missing_birth_date = 0;
  std::uint64_t missing_sex = 0;
  std::uint64_t sex_code_1 = 0;
  std::uint64_t sex_code_2 = 0;
  std::uint64_t sex_other = 0;
  std::uint64_t missing_age = 0;
  std::optional<std::int32_t> age_min;
  std::optional<std::int32_t> age_max;
  std::int64_t age_sum = 0;
  std::uint64_t age_count = 0;
  std::optional<std::int32_t> household_size_min;
  std::optional<std::int32_t> household_size_max;
  std::int64_t household_size_sum = 0;
  std::uint64_t household_size_count = 0;
  std::uint64_t missing_family_id = 0;
  std::uint64_t missing_mother_id = 0;
  std::uint64_t missing_father_id = 0;
};

// One record of the snapshot dated `reference_date`. A birth date that is unreadable, before
// 1900-01-01 or after the reference date is implausible (an unreadable one is not missing).
void accumulate_bef_snapshot_qc(BefSnapshotQcAccumulator& accumulator, const BefRecord& record,
                                std::chrono::year_month_day reference_date);

struct FinalizedSnapshotQc {
  BefSnapshotQc row;
  PersonIdSet persons;  // the snapshot's persons, for the next snapshot's overlap
};

// The snapshot's QC row; the overlap columns only when the previous snapshot's persons are given.
FinalizedSnapshotQc finalize_bef_snapshot_qc(std::string filename, std::chrono::year_month_day reference_date,
                                             std::uint64_t records, BefSnapshotQcAccumulator&& accumulator,
                                             const PersonIdSet* previous);

// The file name when it is valid text, else "unknown"; and its size, 0 when unknown.
std::string snapshot_label(const std::filesystem::path& path);
std::uint64_t snapshot_bytes(const std::filesystem::path& path);

}  // namespace ingest_flow
