#pragma once
// Rows of the prematch stage's register tables: the BEF snapshot list and its quality figures, the
// hospital-drug product lookup, the cause-of-death export, the unmapped SCD codes and the cohort
// diagnostics.
#include "platform/csv_rows/release_kinds.hpp"
#include "platform/csv_rows/row_descriptor.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace study_reporting {

// "bef_snapshots.csv": one row per BEF snapshot file read.
struct BefSnapshotSummary {
  std::string filename;
  std::string reference_date;  // already in date text
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  bool operator==(const BefSnapshotSummary&) const = default;
};

// "bef_snapshot_qc.csv": one row of quality figures per BEF snapshot; also read back with this
// same type (optional members may be missing from the file).
struct BefSnapshotQc {
  std::string filename;
  std::string reference_date;
  std::uint64_t records = 0;
  std::uint64_t missing_pnr = 0;
  std::uint64_t duplicate_pnr = 0;
  std::uint64_t pnr_has_whitespace = 0;
  std::uint64_t missing_birth_date = 0;
  std::uint64_t missing_sex = 0;
  std::uint64_t sex_code_1 = 0;
  std::uint64_t sex_code_2 = 0;
  std::uint64_t sex_other = 0;
  std::optional<std::int32_t> age_min;
  std::optional<std::int32_t> age_max;
  std::optional<double> age_mean;
  std::uint64_t missing_age = 0;
  std::optional<std::int32_t> household_size_min;
  std::optional<std::int32_t> household_size_max;
  std::optional<double> household_size_mean;
  std::uint64_t missing_family_id = 0;
  std::uint64_t missing_mother_id = 0;
  std::uint64_t missing_father_id = 0;
  std::optional<std::uint64_t> overlap_prev_n;
  std::optional<double> overlap_prev_pct_of_prev;
  std::optional<double> overlap_prev_pct_of_current;
  // Rows of persons listed more than once in the snapshot (every such row), and birth dates that
  // are unreadable, before 1900 or after the reference date. Always written; optional so that a
  // file of an earlier version still reads.
  std::optional<std::uint64_t> duplicate_person_rows;
  std::optional<std::uint64_t> implausible_birth_date;
  bool operator==(const BefSnapshotQc&) const = default;
};

// "hospital_drug_lookup.csv": one row per product of the product lookup.
struct HospitalDrugLookupRow {
  std::string product_code;
  std::optional<std::string> atc;
  std::optional<std::string> name;
  bool operator==(const HospitalDrugLookupRow&) const = default;
};

// "scd_unmapped_codes.csv": a diagnosis code the SCD step could not map, with its count.
struct ScdUnmappedCodeRow {
  std::string code;
  std::uint64_t count = 0;
  bool operator==(const ScdUnmappedCodeRow&) const = default;
};

// "dodsaasg_causes.csv": a cause-of-death record with its other causes joined by "|".
struct DodsaasgCsvRow {
  std::string person_id;
  std::optional<std::chrono::year_month_day> death_date;
  std::optional<std::chrono::year_month_day> status_date;
  std::optional<std::string> underlying_cause;
  std::optional<std::string> chain_1a;
  std::optional<std::string> chain_1b;
  std::optional<std::string> chain_1c;
  std::optional<std::string> chain_1d;
  std::optional<std::string> other_causes;
  std::optional<std::string> municipality;
  std::optional<std::string> cpr_check;
  std::optional<std::string> cpr_type;
  bool operator==(const DodsaasgCsvRow&) const = default;
};

// The five completeness counts of the analysis cohort.
struct CohortDiagnostics {
  std::uint64_t total = 0;
  std::uint64_t missing_diagnosis_group = 0;
  std::uint64_t missing_severity = 0;
  std::uint64_t missing_exposure_date = 0;
  std::uint64_t truncated_baseline = 0;  // 0 when the baseline check is off
  bool operator==(const CohortDiagnostics&) const = default;
};

// "cohort_diagnostics.csv": one row per count.
struct CohortDiagnosticRow {
  std::string metric;
  std::uint64_t value = 0;
  bool operator==(const CohortDiagnosticRow&) const = default;
};

}  // namespace study_reporting

namespace platform::csv_rows {

template <>
struct CsvRowDescriptor<study_reporting::BefSnapshotSummary> {
  using R = study_reporting::BefSnapshotSummary;
  static constexpr std::string_view type_name = "study_reporting::report::types::BefSnapshotSummary";
  static constexpr auto columns =
      std::tuple{column("filename", &R::filename), column("reference_date", &R::reference_date),
                 column("records", &R::records), column("bytes", &R::bytes)};
  // A snapshot's records are persons; its size in bytes counts none.
  static constexpr ReleaseColumn release_columns[] = {release::label("filename"), release::label("reference_date"),
                                                      release::count("records"), release::other("bytes")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::BefSnapshotQc> {
  using R = study_reporting::BefSnapshotQc;
  static constexpr std::string_view type_name = "study_reporting::report::types::BefSnapshotQc";
  static constexpr auto columns = std::tuple{column("filename", &R::filename),
                                             column("reference_date", &R::reference_date),
                                             column("records", &R::records),
                                             column("missing_pnr", &R::missing_pnr),
                                             column("duplicate_pnr", &R::duplicate_pnr),
                                             column("pnr_has_whitespace", &R::pnr_has_whitespace),
                                             column("missing_birth_date", &R::missing_birth_date),
                                             column("missing_sex", &R::missing_sex),
                                             column("sex_code_1", &R::sex_code_1),
                                             column("sex_code_2", &R::sex_code_2),
                                             column("sex_other", &R::sex_other),
                                             column("age_min", &R::age_min),
                                             column("age_max", &R::age_max),
                                             column("age_mean", &R::age_mean),
                                             column("missing_age", &R::missing_age),
                                             column("household_size_min", &R::household_size_min),
                                             column("household_size_max", &R::household_size_max),
                                             column("household_size_mean", &R::household_size_mean),
                                             column("missing_family_id", &R::missing_family_id),
                                             column("missing_mother_id", &R::missing_mother_id),
                                             column("missing_father_id", &R::missing_father_id),
                                             column("overlap_prev_n", &R::overlap_prev_n),
                                             column("overlap_prev_pct_of_prev", &R::overlap_prev_pct_of_prev),
                                             column("overlap_prev_pct_of_current", &R::overlap_prev_pct_of_current),
                                             column("duplicate_person_rows", &R::duplicate_person_rows),
                                             column("implausible_birth_date", &R::implausible_birth_date)};
};

template <>
struct CsvRowDescriptor<study_reporting::HospitalDrugLookupRow> {
  using R = study_reporting::HospitalDrugLookupRow;
  static constexpr std::string_view type_name = "study_reporting::report::types::HospitalDrugLookupRow";
  static constexpr auto columns =
      std::tuple{column("product_code", &R::product_code), column("atc", &R::atc), column("name", &R::name)};
  // A product list: codes and names, no count of persons.
  static constexpr ReleaseColumn release_columns[] = {release::label("product_code"), release::label("atc"),
                                                      release::label("name")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns}; }
};

template <>
struct CsvRowDescriptor<study_reporting::ScdUnmappedCodeRow> {
  using R = study_reporting::ScdUnmappedCodeRow;
  static constexpr std::string_view type_name = "study_reporting::report::csv::ScdUnmappedCodeRow";
  static constexpr auto columns = std::tuple{column("code", &R::code), column("count", &R::count)};
  // Diagnosis records by code; the codes split the unmapped records, whose number the QC summary
  // shows, like categories.
  static constexpr ReleaseColumn release_columns[] = {release::label("code"), release::count("count")};
  static constexpr ReleaseTable release_table() { return {.columns = release_columns, .category_column = "code"}; }
};

template <>
struct CsvRowDescriptor<study_reporting::DodsaasgCsvRow> {
  using R = study_reporting::DodsaasgCsvRow;
  static constexpr std::string_view type_name = "study_reporting::report::csv::DodsaasgCsvRow";
  static constexpr auto columns =
      std::tuple{column("person_id", &R::person_id),       column("death_date", &R::death_date),
                 column("status_date", &R::status_date),   column("underlying_cause", &R::underlying_cause),
                 column("chain_1a", &R::chain_1a),         column("chain_1b", &R::chain_1b),
                 column("chain_1c", &R::chain_1c),         column("chain_1d", &R::chain_1d),
                 column("other_causes", &R::other_causes), column("municipality", &R::municipality),
                 column("cpr_check", &R::cpr_check),       column("cpr_type", &R::cpr_type)};
};

template <>
struct CsvRowDescriptor<study_reporting::CohortDiagnosticRow> {
  using R = study_reporting::CohortDiagnosticRow;
  static constexpr std::string_view type_name = "study_reporting::report::csv::CohortDiagnosticRow";
  static constexpr auto columns = std::tuple{column("metric", &R::metric), column("value", &R::value)};
  // Every metric counts children of the analysis cohort.
  static constexpr ReleaseColumn release_columns[] = {release::label("metric"), release::value("value")};
  static constexpr ReleaseColumn release_statistics[] = {
      release::total("total"), release::count("missing_diagnosis_group"), release::count("missing_severity"),
      release::count("missing_exposure_date"), release::count("truncated_baseline")};
  static constexpr ReleaseTable release_table() {
    return {.columns = release_columns,
            .statistics = release_statistics,
            .statistic_column = "metric",
            .undeclared_statistic = ReleaseKind::count};
  }
};

}  // namespace platform::csv_rows
