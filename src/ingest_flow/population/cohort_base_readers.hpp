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
#include "platform/columnar/columnar.hpp"
#include "study_reporting/arrow/cohort_base.hpp"

#include <array>
#include <chrono>
#include <cstdint>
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

// "cohort_base.arrow" as read, for callers that need a few rows whole and only the person and
// reference date of the others: the record batches are kept and a row is decoded on request.
// Rows are numbered in file order over the rows read_cohort_base_arrow returns (those with a
// person_id and a reference_date). Views stay valid while the table lives; const members may be
// called from several threads at once.
class CohortBaseTable {
 public:
  std::size_t size() const noexcept { return dates_.size(); }
  std::string_view person_id(std::size_t row) const;
  std::chrono::year_month_day reference_date(std::size_t row) const {
    return cohort_builder_common::date_from_unix_days(dates_[row]);
  }
  // The whole row, its optional columns read leniently.
  CohortBaseRow row(std::size_t row) const;

 private:
  friend CohortBaseRead<CohortBaseTable> read_cohort_base_table(const std::filesystem::path& path);
  struct Place {
    std::uint32_t batch = 0;
    std::uint32_t row = 0;
  };
  std::vector<platform::columnar::RecordBatch> batches_;
  std::size_t person_column_ = 0;
  std::array<std::optional<std::size_t>, 27> optional_columns_{};
  std::vector<Place> places_;
  std::vector<std::int32_t> dates_;
};

// The checks and row choice of read_cohort_base_arrow, without decoding the rows.
CohortBaseRead<CohortBaseTable> read_cohort_base_table(const std::filesystem::path& path);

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
