#pragma once
// The hospital-drug cost source: the usage accumulator (per person and year, and with a product
// lookup per product and per ATC code), the readers of the lookup and of the dispensing register
// (SAS7BDAT files in parallel, one task per file, merged in file order; or one CSV file), the
// step that writes "hospital_drugs_usage.arrow", and the three table steps that write
// "hospital_drug_lookup.csv", "hospital_drug_products.arrow" and "hospital_drug_atc.arrow".
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_domain/drug_rows.hpp"
#include "cohort_builder_ingest/hospital_drugs_io.hpp"
#include "platform/logging/logging.hpp"
#include "study_config/config.hpp"
#include "study_config/register_load_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace cohort_builder_ingest {

using cohort_builder_domain::HospitalDrugAtcRow;
using cohort_builder_domain::HospitalDrugProductRow;
using cohort_builder_domain::HospitalDrugUsageRow;
using study_config::PipelineConfig;
using study_config::RegisterLoadError;

// ---- accumulator ----------------------------------------------------------------------------

struct HospitalDrugTotals {
  std::uint32_t dispenses = 0;  // saturates at 4294967295
  double total_cost = 0.0;
};

using HospitalDrugTotalsMap =
    std::unordered_map<std::string, HospitalDrugTotals, cohort_builder_common::TextHash, std::equal_to<>>;
using HospitalDrugLookupMap =
    std::unordered_map<std::string, HospitalDrugLookup, cohort_builder_common::TextHash, std::equal_to<>>;

// Owned by one task at a time. The product totals, ATC totals and lookup map exist exactly when the
// accumulator was made with a lookup list (even an empty one).
struct HospitalDrugAccumulator {
  std::optional<HospitalDrugTotalsMap> product_totals;      // trimmed product code
  std::optional<HospitalDrugTotalsMap> atc_totals;          // the lookup's ATC text, or "UNKNOWN"
  std::shared_ptr<const HospitalDrugLookupMap> lookup_map;  // product code as read; shared read-only
  // (V_CPR as read, year) in byte order of the identifier, then year.
  std::map<std::pair<std::string, std::int32_t>, HospitalDrugUsageRow> person_years;
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_product_code = 0;
  double product_total_cost = 0.0;
  double atc_total_cost = 0.0;
  // The checks of the rows of the one file this accumulator read (see input_checks.hpp); not merged.
  cohort_builder_common::FileChecks checks;
};

struct HospitalDrugSummary {
  std::vector<HospitalDrugUsageRow> usage_rows;                     // person byte order, then year
  std::optional<std::vector<HospitalDrugProductRow>> product_rows;  // total_cost descending
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_product_code = 0;
  std::optional<std::vector<HospitalDrugAtcRow>> atc_rows;  // total_cost descending
  cohort_builder_common::InputFileCounts file_counts;       // per file, in file order
};

// Without a lookup list only the person-year totals and the counters are kept. Of lookup entries
// with one product code (as read) the later wins; blank codes are skipped.
HospitalDrugAccumulator new_hospital_drug_accumulator(const std::vector<HospitalDrugLookup>* lookup);
// The same lookup map, shared instead of built again.
HospitalDrugAccumulator new_hospital_drug_accumulator(std::shared_ptr<const HospitalDrugLookupMap> lookup_map);
std::shared_ptr<const HospitalDrugLookupMap> build_hospital_drug_lookup_map(
    const std::vector<HospitalDrugLookup>& lookup);

void add_hospital_drug_record(HospitalDrugAccumulator& acc, const HospitalDrugRecord& record);
// Counts the record in acc.checks; false when it is dropped for a blank person number (also
// counted in acc.missing_person) or an invalid value: a person number that is not 10 digits, or an
// event date in year 0 or after last_year. A negative price is counted and kept.
bool screen_hospital_drug_record(HospitalDrugAccumulator& acc, std::optional<std::int32_t> last_year,
                                 const HospitalDrugRecord& record);
void merge_hospital_drug_accumulators(HospitalDrugAccumulator& target, HospitalDrugAccumulator&& other);
// Product and ATC rows by total cost descending; rows of equal cost by code (byte order), and
// not-a-number costs last.
HospitalDrugSummary finish_hospital_drug_accumulator(HospitalDrugAccumulator&& acc);

// ---- readers --------------------------------------------------------------------------------

// Streams one SAS7BDAT dispensing file into acc: the eight resolved columns are projected, each row
// converted, filtered and added at once.
std::expected<void, HospitalDrugsIoError> read_hospital_drug_usage_sas(
    const std::filesystem::path& path, const HospitalDrugRowFilter& filter, HospitalDrugAccumulator& acc,
    std::optional<std::int32_t> last_year = std::nullopt);

// The per-file step of the parallel read: logs "Reading hospital drugs file", reads the file into
// a fresh accumulator and advances the span's progress. Failures are the hospital-drugs kind.
std::expected<HospitalDrugAccumulator, RegisterLoadError> read_hospital_drugs_file(
    const std::filesystem::path& path, const HospitalDrugRowFilter& filter,
    const std::shared_ptr<const HospitalDrugLookupMap>& lookup_map, const platform::logging::Span& span,
    std::optional<std::int32_t> last_year = std::nullopt);

// ---- step -----------------------------------------------------------------------------------

struct HospitalDrugStepResult {
  std::vector<std::string> outputs;  // "hospital_drugs_usage.arrow"
  std::uint64_t records = 0;
  std::uint64_t missing_person = 0;
  std::uint64_t missing_dates = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_product_code = 0;
  std::uint64_t person_years = 0;
  std::vector<HospitalDrugUsageRow> usage_rows;
  std::optional<std::vector<HospitalDrugLookup>> lookup_rows;  // absent without a lookup
  std::optional<std::vector<HospitalDrugProductRow>> product_rows;
  std::optional<std::vector<HospitalDrugAtcRow>> atc_rows;
  cohort_builder_common::InputFileCounts file_counts;  // the register's and the lookup's, per file
};

// Absent when [components.hospital_drugs] is absent or its source_path is blank. Otherwise reads
// the lookup (when lookup_path is not blank) and the register, filtered by the study years and,
// when given, the cohort persons and the study ages at the event, and writes
// "hospital_drugs_usage.arrow" (also without rows).
std::expected<std::optional<HospitalDrugStepResult>, RegisterLoadError> run_hospital_drugs_step(
    const PipelineConfig& config, const std::filesystem::path& output_dir, const PersonIdSet* cohort_person_ids,
    const BirthDateMap* birth_dates);

struct HospitalDrugLookupSummary {
  std::vector<std::string> outputs;  // "hospital_drug_lookup.csv"
  std::uint64_t total_rows = 0;
  std::uint64_t missing_atc = 0;
  std::uint64_t missing_name = 0;
  std::uint64_t duplicate_product_code = 0;
};

struct HospitalDrugTableSummary {
  std::vector<std::string> outputs;  // the one file written
  std::uint64_t total_rows = 0;
};

// Absent lookup rows: nothing written. Otherwise (an empty list too) "hospital_drug_lookup.csv".
std::expected<std::optional<HospitalDrugLookupSummary>, RegisterLoadError> write_hospital_drug_lookup_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugLookup>>& lookup_rows);
// Absent rows: nothing written. Otherwise (an empty list too) "hospital_drug_products.arrow".
std::expected<std::optional<HospitalDrugTableSummary>, RegisterLoadError> write_hospital_drug_products_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugProductRow>>& rows);
// Absent rows: nothing written. Otherwise (an empty list too) "hospital_drug_atc.arrow".
std::expected<std::optional<HospitalDrugTableSummary>, RegisterLoadError> write_hospital_drug_atc_step(
    const std::filesystem::path& output_dir, const std::optional<std::vector<HospitalDrugAtcRow>>& rows);

}  // namespace cohort_builder_ingest
