#pragma once
// The background registers of the baseline covariates: labour market (AKM), education (UDDF)
// and births (MFR), each in CSV, Parquet and SAS7BDAT form. A reader builds every record of one
// file, asks the caller's keep predicate about it and returns the kept records in file order, or
// the first error.
//
// CSV files map header names byte for byte onto the record's fields (a few accepted names per
// field, nothing trimmed, a header holding two names of one field is an error). Parquet and
// SAS7BDAT files find each field by an ordered candidate list compared in normalised form, take
// a missing year from the file name where the register allows it, and skip rows without an
// identifier or year.
//
// With `checks`, a reader notes the columns its step's results depend on that the file lacks
// (column_gaps, found from the resolved columns or the CSV header, as each register's table of
// optional columns declares them): AKM's status, UDDF's level and its source, MFR's child's person
// column (read through the mother's CPR_MODER in its place) and each birth covariate's columns
// (parity read from the earlier births, the multiple-birth flag from a lesser column, named too).
// Every form drops and counts a row with a person and a blank year (records and missing_key,
// "YEAR"); the binary forms also count the rows they skip for a blank person number (records and
// missing_person), while the CSV form hands those to the keep predicate.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "platform/csv/csv.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cohort_builder_ingest {

// AKM: a person's labour-market status in a year.
struct AkmCsvRecord {
  std::string PNR;
  std::int32_t YEAR = 0;
  std::optional<std::string> SOCIO_STATUS;
  std::optional<std::string> BRANCHE;
  std::optional<double> AARSLON;
  std::optional<std::string> SOURCE_TABLE;
  bool operator==(const AkmCsvRecord&) const = default;
};

// UDDF: a person's education in the year the row counts for.
struct UddfCsvRecord {
  std::string PNR;
  std::int32_t YEAR = 0;
  std::optional<std::string> UDD_LEVEL;
  std::optional<std::string> UDD_SOURCE;
  std::optional<std::string> UDD_INSTITUTION;
  std::optional<double> UDD_YEARS;
  std::optional<std::string> SOURCE_TABLE;
  bool operator==(const UddfCsvRecord&) const = default;
};

// MFR as a CSV file holds it; its year column is required, a blank year drops the row.
struct MfrCsvRecord {
  std::string PNR;
  std::optional<std::int32_t> YEAR;
  std::optional<std::int32_t> PARITY;
  std::optional<std::int32_t> BIRTHS_COUNT;
  std::optional<std::int32_t> MULTIPLE_BIRTH_NUMBER;
  std::optional<std::int32_t> MULTIPLE_BIRTH_FLAG;
  std::optional<std::int32_t> GESTATIONAL_AGE_DAYS;
  std::optional<std::int32_t> GESTATIONAL_AGE_WEEKS;
  std::optional<std::int32_t> GESTATIONAL_AGE_DAYS_AFTER_WEEKS;
  std::optional<std::int32_t> BIRTH_WEIGHT_GRAMS;
  std::optional<std::int32_t> APGAR_SCORE_5MIN;
  std::optional<std::int32_t> MATERNAL_AGE;
  std::optional<std::int32_t> PATERNAL_AGE;
  std::optional<std::string> SOURCE_TABLE;
  bool operator==(const MfrCsvRecord&) const = default;
};

// One birth, as every MFR reader returns it.
struct MfrRecord {
  std::string person_id;
  std::int32_t year = 0;
  std::optional<std::int32_t> parity;
  std::optional<std::int32_t> births_count;
  std::optional<std::int32_t> multiple_birth_number;
  std::optional<std::int32_t> multiple_birth_flag;
  std::optional<std::int32_t> gestational_age_days;
  std::optional<std::int32_t> birth_weight_grams;
  std::optional<std::int32_t> apgar_score_5min;
  std::optional<std::int32_t> maternal_age;
  std::optional<std::int32_t> paternal_age;
  std::optional<std::string> source_table;
  bool operator==(const MfrRecord&) const = default;
};

template <class Record>
using KeepPredicate = std::function<bool(const Record&)>;
using cohort_builder_common::FileChecks;

std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_csv(platform::csv::FileSource file,
                                                                    const KeepPredicate<AkmCsvRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_parquet(const std::filesystem::path& path,
                                                                        const KeepPredicate<AkmCsvRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<AkmCsvRecord>, AkmReadError> read_akm_sas(const std::filesystem::path& path,
                                                                    const KeepPredicate<AkmCsvRecord>& keep,
    FileChecks* checks = nullptr);

std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_csv(platform::csv::FileSource file,
                                                                       const KeepPredicate<UddfCsvRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_parquet(const std::filesystem::path& path,
                                                                           const KeepPredicate<UddfCsvRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<UddfCsvRecord>, UddfReadError> read_uddf_sas(const std::filesystem::path& path,
                                                                       const KeepPredicate<UddfCsvRecord>& keep,
    FileChecks* checks = nullptr);

std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_csv(platform::csv::FileSource file,
                                                                 const KeepPredicate<MfrRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_parquet(const std::filesystem::path& path,
                                                                     const KeepPredicate<MfrRecord>& keep,
    FileChecks* checks = nullptr);
std::expected<std::vector<MfrRecord>, MfrReadError> read_mfr_sas(const std::filesystem::path& path,
                                                                 const KeepPredicate<MfrRecord>& keep,
    FileChecks* checks = nullptr);

// Each register's optional columns (the person and year columns are its keys), every form's.
std::span<const cohort_builder_common::OptionalColumn> akm_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> uddf_optional_columns();
std::span<const cohort_builder_common::OptionalColumn> mfr_optional_columns();
// The names a file of `form` is read by for one of them, in the order they are tried; none for a
// name the register's table lacks.
Candidates akm_column_names(std::string_view column, cohort_builder_common::FileForm form);
Candidates uddf_column_names(std::string_view column, cohort_builder_common::FileForm form);
Candidates mfr_column_names(std::string_view column, cohort_builder_common::FileForm form);

// The year when it is present and lies in 1900..2100.
constexpr std::optional<std::int32_t> plausible_year(std::optional<std::int32_t> year) noexcept {
  if (year && *year >= 1900 && *year <= 2100) return year;
  return std::nullopt;
}

// The year of one UDDF SAS7BDAT row: the year cell (as sas_value_to_i32), else the valid-from
// date's year, else the valid-to date's year, each counting only within 1900..2100; else the
// file-name year. Every existing column of the three is read.
SasResult<std::optional<std::int32_t>> uddf_cell_to_year(const ProjectedRow& row, std::optional<std::size_t> year_slot,
                                                         std::optional<std::size_t> valid_from_slot,
                                                         std::optional<std::size_t> valid_to_slot,
                                                         std::optional<std::int32_t> file_year);

// The gestational age in days: the days value when above 0; else weeks (above 0) times 7 plus
// the days beyond the weeks clamped to 0..6, saturating at 2147483647; else none.
std::optional<std::int32_t> gestational_age_days(std::optional<std::int32_t> days, std::optional<std::int32_t> weeks,
                                                 std::optional<std::int32_t> days_after_weeks) noexcept;

// The keep predicates of the baseline covariate step: the record's person and year in scope
// (row_in_person_and_year_scope) with the step's bounds and optional person set.
struct YearSpanFilter {
  std::optional<std::int32_t> first_year;
  std::optional<std::int32_t> last_year;
  const PersonIdSet* persons = nullptr;
  bool keeps(std::string_view person_id, std::int32_t year) const noexcept {
    return row_in_person_and_year_scope(person_id, year, persons, first_year, last_year);
  }
};
KeepPredicate<AkmCsvRecord> filter_akm_by_year_span(YearSpanFilter filter);
KeepPredicate<UddfCsvRecord> filter_uddf_by_year_span(YearSpanFilter filter);
KeepPredicate<MfrRecord> filter_mfr_by_year_span(YearSpanFilter filter);

}  // namespace cohort_builder_ingest
