#pragma once
// "cohort_base.arrow" read back: every row, or the two lookups the later steps restrict
// themselves by (the cohort's person identifiers and each person's birth date).
//
// Every reader tells three outcomes apart: a value; no value, when no file stands at the path;
// or an error "{path}: {cause}" when a file stands there but cannot be read as a cohort base
// (not an Arrow IPC file, an unreadable batch, a required column missing or of the wrong
// kind). A caller that may go on without the table treats both of the last two as "nothing";
// a caller that needs the table reports the error.
#include "cohort_builder_common/utils.hpp"
#include "study_reporting/arrow/cohort_base.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace ingest_flow {

using cohort_builder_common::PersonIdSet;
using study_reporting::arrow::CohortBaseRow;

template <class T>
using CohortBaseRead = std::expected<std::optional<T>, std::string>;

// Person identifier (as stored) to birth date.
using BirthDateMap =
    std::unordered_map<std::string, std::chrono::year_month_day, cohort_builder_common::TextHash, std::equal_to<>>;

// Every row in file order. person_id must be a Utf8 column and reference_date a Date32 or Int32
// column; rows where either is null are skipped; the other columns are read leniently (absent
// when missing, null or of another kind). Identifiers are kept as stored, blank ones included.
CohortBaseRead<std::vector<CohortBaseRow>> read_cohort_base_arrow(const std::filesystem::path& path);

// The non-blank person identifiers of "cohort_base.arrow" under `output_dir` (at its layout
// place), each once, as stored.
CohortBaseRead<PersonIdSet> load_cohort_base_person_ids(const std::filesystem::path& output_dir);

// Each non-blank identifier with a birth date (Date32 or Int32 day counts); the last row in
// file order wins. A birth_date column of another kind gives an empty map; a missing one is an
// error.
CohortBaseRead<BirthDateMap> load_cohort_base_birth_dates(const std::filesystem::path& output_dir);

// The name the prematch loader and the LPR build know the birth-date lookup by.
inline CohortBaseRead<BirthDateMap> load_cohort_base_birth_dates_alt(const std::filesystem::path& output_dir) {
  return load_cohort_base_birth_dates(output_dir);
}

}  // namespace ingest_flow
