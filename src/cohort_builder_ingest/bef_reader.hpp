#pragma once
// The population register's snapshot (BEF): one file of SAS7BDAT, CSV or Parquet form, chosen by
// the file name's extension, read into BefRecord values that go one by one, in file order, to a
// sink supplied by the caller. Rows without an identifier, outside the person filter or outside
// the age bounds are dropped.
//
// Every form tests a row's identifier and person filter first, then its age (ALDER, FOED_DAG),
// and reads the row's other cells only when both pass.
//
// Memory: the SAS7BDAT form streams row by row over the planned columns. The CSV form checks the
// whole file first and then converts and delivers record by record. The Parquet form streams row
// group by row group: the identifier and age columns of a row group are read, and its other
// columns only when one of its rows is kept. A failing CSV file, or a Parquet cell whose getter
// fails, reaches the sink before any record of the file (columns whose type lets a getter fail
// are checked over the file first); a damaged Parquet row group ends the read after the records
// of the row groups before it, as a damaged SAS7BDAT row does. No form holds the file's records
// at once.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "platform/csv/csv.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

// One person in one snapshot, fields named and ordered like the register's columns.
struct BefRecord {
  std::string PNR;
  std::optional<std::int32_t> KOEN;
  std::optional<std::int32_t> ALDER;
  std::optional<std::chrono::year_month_day> FOED_DAG;
  std::optional<std::string> CIVST;
  std::optional<std::string> KOM;
  std::optional<std::string> REG;
  std::optional<std::int32_t> ANTPERSH;
  std::optional<std::int32_t> ANTBOERNH;
  std::optional<std::int32_t> ANTPERSF;
  std::optional<std::int32_t> ANTBOERNF;
  std::optional<std::int32_t> HUSTYPE;
  std::optional<std::int32_t> FAMILIE_TYPE;
  std::optional<std::string> FAMILIE_ID;
  std::optional<std::int32_t> FM_MARK;
  std::optional<std::string> AEGTE_ID;
  std::optional<std::string> SAMBO_ID;
  std::optional<std::string> MOR_ID;
  std::optional<std::string> FAR_ID;
  std::optional<std::int32_t> OPR_LAND;
  std::optional<std::int32_t> IE_TYPE;
  std::optional<std::int32_t> STATSB;
  std::optional<std::chrono::year_month_day> BOP_VFRA;
  std::optional<std::chrono::year_month_day> CIV_VFRA;
  std::optional<std::int32_t> PLADS;
  std::optional<std::string> CPRTJEK;
  std::optional<std::string> CPRTYPE;
  std::optional<std::int32_t> VERSION;
  // FOED_DAG held something that is no date (text of another layout, an impossible number): the
  // birth date reads as absent, and the snapshot checks count it as implausible, not as missing.
  bool birth_date_unreadable = false;
  bool operator==(const BefRecord&) const = default;
};

inline constexpr std::size_t kBefFieldCount = 28;

// Receives each kept record; an error ends the read and becomes its result, unchanged.
using BefSink = std::function<std::expected<void, BefReadError>(BefRecord&&)>;

// What a file lost: the rows dropped for their identifier before every other test, and the
// columns the cohort reads that the file lacks (birth date, sex, municipality, region, the
// parents, the family, family type, civil status, origin and immigrant type).
struct BefDroppedIds {
  std::uint64_t missing_person_id = 0;  // blank (or not text)
  std::uint64_t invalid_person_id = 0;  // not a person number (10 digits once trimmed)
  std::vector<cohort_builder_common::ColumnGap> column_gaps = {};
};

// The optional columns of every form, by their SAS7BDAT names, in field order (PNR, the
// identifier, is required).
std::span<const cohort_builder_common::OptionalColumn> bef_optional_columns();
// The names a file of `form` is read by for one of them (by its SAS7BDAT name), in the order they
// are tried; none for a name the table lacks.
Candidates bef_column_names(std::string_view column, cohort_builder_common::FileForm form);

// Reads one BEF file: CSV when the extension is "csv", Parquet when it is "parquet" (any ASCII
// case), SAS7BDAT otherwise. Returns how many records the sink received. A row with a blank
// identifier is always dropped; with `dropped`, so is a row whose identifier is not a person
// number, both are counted there, and the columns the cohort reads that the file lacks are noted.
std::expected<std::uint64_t, BefReadError> for_each_bef_record(
    const std::filesystem::path& path, std::optional<std::chrono::year_month_day> reference_date,
    std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age, const PersonIdSet* person_filter,
    const BefSink& sink, BefDroppedIds* dropped = nullptr);

// The whole CSV form of an opened file, kept records in row order.
std::expected<std::vector<BefRecord>, BefReadError> read_bef_csv(
    platform::csv::FileSource file, std::optional<std::chrono::year_month_day> reference_date,
    std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age, const PersonIdSet* person_filter);

// The whole Parquet form, kept records in row group and row order.
std::expected<std::vector<BefRecord>, BefReadError> read_bef_parquet(
    const std::filesystem::path& path, std::optional<std::chrono::year_month_day> reference_date,
    std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age, const PersonIdSet* person_filter);

using BefSasColumnPlan = SasColumnPlan;

// The plan of an open file's columns ("PNR" first, then each optional field found), or
// MissingColumn "PNR".
std::expected<BefSasColumnPlan, BefReadError> resolve_bef_sas_columns(const SasReader& reader);

// One SAS7BDAT row into a record (Sas on a cell that cannot be taken).
std::expected<BefRecord, BefReadError> parse_bef_sas_row(const BefSasColumnPlan& plan, const ProjectedRow& row);

// With neither bound every record passes; ALDER when present is the age; otherwise, with a birth
// date and a reference date, the completed years between them; without them the record passes.
bool bef_record_within_age_range(const BefRecord& record, std::optional<std::chrono::year_month_day> reference_date,
                                 std::optional<std::int32_t> min_age, std::optional<std::int32_t> max_age) noexcept;

// The first header field (left to right) whose trimmed name equals one of the names, ignoring
// ASCII case.
std::optional<std::size_t> find_csv_header_index(const platform::csv::Record& header, Candidates names);

}  // namespace cohort_builder_ingest
