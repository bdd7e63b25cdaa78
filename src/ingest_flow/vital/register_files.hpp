#pragma once
// Reading every file of one death or migration register: the SAS7BDAT form one file per task on
// the pool (DOD, DODSAARS, DODSAASG, VNDS), the CSV form one file after the other (DOD, VNDS).
// Both return all records in file-list order, each file's records in row order, or the first
// failure with nothing of the other files. Date cells that hold something that is no date read as
// absent, are counted in `invalid_dates` (when given) and give one warning per file naming it.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/utils.hpp"
#include "cohort_builder_domain/dod.hpp"
#include "cohort_builder_domain/vnds.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ingest_flow::vital {

using cohort_builder_common::PersonIdSet;
using cohort_builder_domain::DodRecord;
using cohort_builder_domain::DodsaarsRecord;
using cohort_builder_domain::DodsaasgRecord;
using cohort_builder_domain::VndsRecord;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// The registers, each naming its record, its log label, the span of its file reads and the
// RegisterLoadError kind that carries its failures (SAS7BDAT and CSV alike).
struct DodRegisterFiles {
  using Record = DodRecord;
  static constexpr std::string_view label = "DOD";
  static constexpr std::string_view source = "dod";  // in the QC rows
  static constexpr std::string_view files_key = "dod_files";
  static constexpr RegisterLoadError::Kind error_kind = RegisterLoadError::Kind::DodSas;
};
struct DodsaarsRegisterFiles {
  using Record = DodsaarsRecord;
  static constexpr std::string_view label = "DODSAARS";
  static constexpr std::string_view source = "dodsaars";  // in the QC rows
  static constexpr std::string_view files_key = "dodsaars_files";
  static constexpr RegisterLoadError::Kind error_kind = RegisterLoadError::Kind::DodsaarsSas;
};
struct DodsaasgRegisterFiles {
  using Record = DodsaasgRecord;
  static constexpr std::string_view label = "DODSAASG";
  static constexpr std::string_view source = "dodsaasg";  // in the QC rows
  static constexpr std::string_view files_key = "dodsaasg_files";
  static constexpr RegisterLoadError::Kind error_kind = RegisterLoadError::Kind::DodsaasgSas;
};
struct VndsRegisterFiles {
  using Record = VndsRecord;
  static constexpr std::string_view label = "VNDS";
  static constexpr std::string_view source = "vnds";  // in the QC rows
  static constexpr std::string_view files_key = "vnds_files";
  static constexpr RegisterLoadError::Kind error_kind = RegisterLoadError::Kind::VndsSas;
};

template <class Register>
using RegisterRecords = std::expected<std::vector<typename Register::Record>, RegisterLoadError>;

// The SAS7BDAT files that `path_spec` names against the configuration's roots (no study-year
// filter), read one per task on the pool inside the step span `files_key`, each announced with
// the INFO event "Reading {label} file" (field `file`). With a person filter only rows of its
// persons are kept. Failures: resolution as ConfigRead; a file's reader error as the register's
// kind with the reader's text. Instantiated for the four registers above. A file with rows
// dropped for a blank person number, or without a column the steps' results depend on (DOD's
// DODDATO, VNDS's HAEND_DATO and INDUD_KODE), is named in a warning (record_file_checks) and
// counted in `file_counts` (when given) under the register's source, in file order.
template <class Register>
RegisterRecords<Register> read_register_files_parallel(const PipelineConfig& config, std::string_view path_spec,
                                                       const PersonIdSet* person_filter,
                                                       std::uint64_t* invalid_dates = nullptr,
                                                       cohort_builder_common::InputFileCounts* file_counts = nullptr);

// The CSV files ("csv" extension) that `path_spec` names, sorted without duplicates, those whose
// name carries a year outside the study's data years left out (one INFO event with `skipped`),
// read one after the other by header name: PNR required; a row whose PNR is blank, or outside
// the person filter (compared as written), is dropped. A file that cannot be opened or parsed
// fails the whole call with the register's kind and the CSV reader's text, a file of zero bytes
// with the register's kind and a text naming it. A file with a header and no records is read as
// empty, warned about once and counted in `file_counts` (when given) as (source, "empty_file", 1,
// file); rows dropped for a blank PNR and the columns the SAS7BDAT form's reader would miss are
// warned about and counted the same way. DOD and VNDS only.
template <class Register>
RegisterRecords<Register> read_register_csv_files(const PipelineConfig& config, std::string_view path_spec,
                                                  const PersonIdSet* person_filter,
                                                  std::uint64_t* invalid_dates = nullptr,
                                                  cohort_builder_common::InputFileCounts* file_counts = nullptr);

// A date cell of the CSV form: the trimmed text as YYYY-MM-DD (one- or two-digit month and day)
// or as eight digits YYYYMMDD; anything else, blank text included, gives no date.
std::optional<std::chrono::year_month_day> parse_register_date(std::optional<std::string_view> text) noexcept;

// An integer cell of the CSV form: the trimmed text as an optional sign and decimal digits within
// 32 bits; anything else gives no value.
std::optional<std::int32_t> parse_register_int(std::optional<std::string_view> text) noexcept;

// The text as written when its trimmed form is not empty; else none.
std::optional<std::string> retained_text(std::optional<std::string> text);

}  // namespace ingest_flow::vital
