#pragma once
// The primary-sector registers (sssy, sysi, ssko): one SAS7BDAT or CSV file reduced, as its rows
// stream by, to one usage row per person and calendar year (summed contacts and services), with
// counters of the rows that could not be used.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_ingest/read_filter.hpp"
#include "cohort_builder_ingest/register_errors.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "platform/csv/csv.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::PrimarySectorUsageRow;

// sssy and sysi: contacts from KONTAKT, services from YDLANT. ssko: contacts from KONTAKTAGG,
// services from YDLANT in CSV files only.
enum class PrimarySectorKind : std::uint8_t { sssy = 0, sysi = 1, ssko = 2 };

struct PrimarySectorRegister {
  static constexpr std::string_view kMissingColumnText = "missing required primary care column: ";
};
// Sas, SasAt, Csv and MissingColumn.
using PrimarySectorReadError = RegisterReadError<PrimarySectorRegister>;

// The row filter; the set and the map are borrowed.
using PrimarySectorRowFilter = CostSourceRowFilter;

// One input row as the readers see it; texts are viewed in the row being read.
struct PrimarySectorRecord {
  std::optional<double> contacts;
  std::optional<double> services;
  std::optional<std::string_view> PNR;
  std::optional<std::string_view> AFRPER;
};

struct PrimarySectorCounters {
  std::uint64_t rows_read = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_year = 0;
  std::uint64_t missing_contacts = 0;
  std::uint64_t missing_services = 0;
  bool operator==(const PrimarySectorCounters&) const = default;
};
// a += b, each counter saturating.
void add_primary_sector_counters(PrimarySectorCounters& a, const PrimarySectorCounters& b);

// Per-person-year sums of one file, in arrival order until taken out sorted.
class PrimarySectorUsageMap {
 public:
  // The row of (person, year), created with zero contacts and services.
  PrimarySectorUsageRow& row(std::string_view person, std::int32_t year);
  std::size_t size() const noexcept { return rows_.size(); }
  // The rows by person (byte order), then year.
  std::vector<PrimarySectorUsageRow> take_sorted();

 private:
  std::unordered_map<std::string, std::uint32_t, cohort_builder_common::TextHash, std::equal_to<>> first_;
  std::vector<PrimarySectorUsageRow> rows_;
  std::vector<std::uint32_t> next_;  // the person's next row
  std::uint32_t last_person_row_ = 0xFFFFFFFFu;
};

struct PrimarySectorFileResult {
  std::vector<PrimarySectorUsageRow> rows;  // person byte order, then year
  PrimarySectorCounters counters;
  // The kind's value columns the file lacks (KONTAKT and YDLANT; SSKO's KONTAKTAGG), whose sums
  // the proxy measures are made of.
  std::vector<cohort_builder_common::ColumnGap> column_gaps;
};

// The optional columns of `kind` in one form (AFRPER, the year, is the rows' key).
std::span<const cohort_builder_common::OptionalColumn> primary_sector_optional_columns(PrimarySectorKind kind,
                                                                                       bool csv);

// The value columns of `kind` that a file of the form lacks; `has(name)` tells whether it holds
// the column.
std::vector<cohort_builder_common::ColumnGap> primary_sector_column_gaps(
    PrimarySectorKind kind, bool csv, const std::function<bool(std::string_view)>& has);

// The year in the file's stem: the first window of four of its digits (other characters skipped)
// between 1900 and 2100.
std::optional<std::int32_t> primary_sector_file_year(const std::filesystem::path& path);

// Person (trimmed PNR; blank counts missing_person), year (the first four digits of AFRPER, else
// the file-name year, else missing_year), cohort, years, age on 1 July of the year, the missing
// values the kind counts, then the sums.
void accumulate_primary_sector_record(PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
                                      std::optional<std::int32_t> file_year, PrimarySectorCounters& counters,
                                      PrimarySectorUsageMap& map, const PrimarySectorRecord& record);

// The CSV form: PNR required, AFRPER, KONTAKT, KONTAKTAGG and YDLANT optional; numbers must be
// plain decimal literals.
std::expected<PrimarySectorFileResult, PrimarySectorReadError> read_primary_sector_csv(
    platform::csv::FileSource file, PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
    std::optional<std::int32_t> file_year);

// PNR required; AFRPER, the kind's value columns and its speciality column when present; text
// numbers read with a decimal comma, unreadable ones absent.
std::expected<PrimarySectorFileResult, PrimarySectorReadError> read_primary_sector_sas(
    const std::filesystem::path& path, PrimarySectorKind kind, const PrimarySectorRowFilter& filter,
    std::optional<std::int32_t> file_year);

// One file of either form: logs "Reading primary-care source file", reads it and advances the
// span. A reader failure is "failed to read primary sector: {}"; a CSV file that cannot be opened
// the I/O kind; a CSV file of zero bytes is refused naming it (a register file has a header).
std::expected<PrimarySectorFileResult, study_config::RegisterLoadError> read_primary_sector_file(
    const std::filesystem::path& path, PrimarySectorKind kind, study_config::PrimarySectorSourceFormat format,
    const PrimarySectorRowFilter& filter, const platform::logging::Span& span);

}  // namespace cohort_builder_ingest
