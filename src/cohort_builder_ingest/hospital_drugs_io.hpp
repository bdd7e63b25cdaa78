#pragma once
// The hospital-drug register ("INDBERETNINGMEDPRIS") and its product lookup ("LAEGEMIDDEL"):
// the records one row becomes, their SAS7BDAT column resolution and CSV forms, the cell
// conversions (shared with the prescription reader), the row filter applied before
// aggregation and the readers' error type.
//
// Texts stay as read (not trimmed, not case-folded); consumers trim where they say so.
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/read_filter.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "platform/csv/csv.hpp"
#include "study_reporting/csv/register_rows.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

using std::chrono::year_month_day;

// ---- errors ---------------------------------------------------------------------------------

// Texts: Sas "sas7bdat error: {}", SasAt "sas7bdat error at {path}: {}", Csv "csv read error: {}",
// MissingColumn "missing required lookup column: {}" (register and lookup files alike),
// InvalidProjection "invalid projection for {label}: {details}".
class HospitalDrugsIoError {
 public:
  enum class Kind : std::uint8_t { Sas, SasAt, Csv, MissingColumn, InvalidProjection };

  static HospitalDrugsIoError sas(SasError error);
  static HospitalDrugsIoError sas_at(std::string path, SasError error);
  static HospitalDrugsIoError csv(std::string message);
  static HospitalDrugsIoError missing_column(std::string text);
  static HospitalDrugsIoError invalid_projection(std::string label, std::string details);

  Kind kind() const noexcept { return kind_; }
  // The missing column (with any file context), the CSV message, the path (SasAt) or the label.
  const std::string& text() const noexcept { return text_; }
  // InvalidProjection only.
  const std::string& details() const noexcept { return details_; }
  std::string to_string() const;

 private:
  HospitalDrugsIoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string details_;
  std::optional<SasError> sas_;
};

// MissingColumn and InvalidProjection get "; file={path}" appended to their text (to the details
// for InvalidProjection); every other variant comes back unchanged.
HospitalDrugsIoError with_file_context(HospitalDrugsIoError error, std::string_view path);

// The positions in order: one not below the column count gives "projection index {} at position {}
// is out of bounds ({} columns available)"; one met twice "duplicate projection index {} ({}) in
// required columns" with the column's name. The first problem found is returned.
std::expected<void, HospitalDrugsIoError> check_required_projection(const std::vector<SasColumn>& columns,
                                                                    std::span<const std::size_t> indices,
                                                                    std::string_view label);

// ---- cell conversions (never fail) ----------------------------------------------------------

// Missing: none. Float: whole values (within the double's epsilon of their truncation) without a
// decimal point, others in the shortest positional form. Integers in decimal. Text as decoded.
// Dates and date-times "2019-03-14 0:00:00.0 +00:00:00"; times the time of day "8:30:00.0".
// The text lies in buffer or in the value.
std::optional<std::string_view> drug_value_text_view(const SasValue& value, std::string& buffer);
std::optional<std::string> drug_value_to_text(const SasValue& value);
// Numbers count days from 1960-01-01 (floats truncated toward zero); text through
// drug_date_from_text; dates and date-times their calendar date; anything else none.
std::optional<year_month_day> drug_value_to_date(const SasValue& value) noexcept;
// Floats unchanged, integers widened, text through parse_decimal_comma; anything else none.
std::optional<double> drug_value_to_price(const SasValue& value) noexcept;
// Trimmed; the first eight of its ASCII digits as YYYYMMDD (further digits ignored).
std::optional<year_month_day> drug_date_from_text(std::string_view text) noexcept;
// Trimmed, every comma read as a decimal point, then a decimal floating-point literal (inf,
// infinity and nan in any case). Empty text or anything else: none.
std::optional<double> parse_decimal_comma(std::string_view text) noexcept;

// ---- register records -----------------------------------------------------------------------

struct HospitalDrugRecord {
  std::string V_CPR;  // may be empty
  std::optional<std::string> K_ADM_ID;
  std::optional<year_month_day> D_KONTAKT_START;
  std::optional<year_month_day> D_ORD_START;
  std::optional<year_month_day> D_ORD_SLUT;
  std::optional<std::string> C_ATC;
  std::optional<std::string> C_VARENUMMER;
  std::optional<double> AMGROS_ADM_PRIS;
  bool operator==(const HospitalDrugRecord&) const = default;
};

// D_ORD_START, else D_KONTAKT_START, else D_ORD_SLUT.
std::optional<year_month_day> event_date(const HospitalDrugRecord& record) noexcept;

inline constexpr std::size_t kHospitalDrugFieldCount = 8;

// The stored names of the columns chosen for the eight fields, in field order.
struct HospitalDrugColumns {
  std::array<std::string, kHospitalDrugFieldCount> names;
};

// All eight fields are required; the first field without any candidate column gives MissingColumn
// with the field's first candidate name. Of two columns with one normalised name the later wins.
std::expected<HospitalDrugColumns, HospitalDrugsIoError> resolve_hospital_drug_columns(
    const std::vector<SasColumn>& columns);

// One row of a stream projected to the resolved columns; a cell that cannot be found or taken
// gives Sas.
std::expected<HospitalDrugRecord, HospitalDrugsIoError> read_hospital_drug_sas_row(const ProjectedRow& row,
                                                                                   const HospitalDrugColumns& columns);

// The record filter's settings; the set and the map are borrowed.
using HospitalDrugRowFilter = CostSourceRowFilter;

// Rejects a blank V_CPR, a person outside a given cohort set (exact text), an event year outside
// the given years and, for a person with a birth date, an age at the event outside the given
// ages. A record without any date passes the year and age tests.
bool keep_hospital_drug_record(const HospitalDrugRowFilter& filter, const HospitalDrugRecord& record);

// The CSV form's optional columns (all but V_CPR), in field order; the SAS7BDAT form needs all
// eight fields.
std::span<const cohort_builder_common::OptionalColumn> hospital_drug_csv_optional_columns();

// The CSV form: header names exactly the field names, in any order; V_CPR required; empty cells
// absent (V_CPR empty); dates "YYYY-MM-DD"; the price a decimal literal with a point. Calls
// on_record for every row in file order; the first row that does not read ends the file (Csv).
// With `checks`, the optional columns the file lacks that the totals depend on (column_gaps).
std::expected<void, HospitalDrugsIoError> read_hospital_drug_usage_csv(
    platform::csv::FileSource file, const std::function<void(HospitalDrugRecord&&)>& on_record,
    cohort_builder_common::FileChecks* checks = nullptr);

// ---- product lookup -------------------------------------------------------------------------

// product_code (as read, untrimmed), atc and name: the row of "hospital_drug_lookup.csv" too.
using HospitalDrugLookup = study_reporting::HospitalDrugLookupRow;

enum class HospitalDrugLookupRole : std::uint8_t { product_code, atc, name };

struct HospitalDrugLookupColumn {
  HospitalDrugLookupRole role = HospitalDrugLookupRole::product_code;
  std::string name;  // as stored in the file
  bool operator==(const HospitalDrugLookupColumn&) const = default;
};

// The product-code column first, then the ATC and the name columns when present and distinct.
// Of two columns with one normalised name the first wins.
std::expected<std::vector<HospitalDrugLookupColumn>, HospitalDrugsIoError> resolve_hospital_drug_lookup_columns(
    const std::vector<SasColumn>& columns);

// One projected row as a lookup record; none when its product code is blank.
std::expected<std::optional<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_sas_row(
    const ProjectedRow& row, std::span<const HospitalDrugLookupColumn> columns);

// The lookup's optional columns, by the register's names: the ATC code (C_ATC; "atc" in CSV) and
// the product name (VARE_BESKRIVELSE; "name" in CSV).
std::span<const cohort_builder_common::OptionalColumn> hospital_drug_lookup_optional_columns();
// The names a lookup file of `form` is read by for one of them, in the order they are tried; none
// for a name the table lacks.
Candidates hospital_drug_lookup_column_names(std::string_view column, cohort_builder_common::FileForm form);

// Every lookup row of one SAS7BDAT file with a non-blank product code, in file order. With
// `checks`: every row (records), the rows dropped for a blank product code (missing_key,
// "C_VARENUMMER") and the optional columns the file lacks.
std::expected<std::vector<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_sas(
    const std::filesystem::path& path, cohort_builder_common::FileChecks* checks = nullptr);

// The CSV form: columns "product_code" (required), "atc", "name"; rows with a blank product code
// are dropped (counted in `checks` as the SAS7BDAT form counts them, key "product_code").
std::expected<std::vector<HospitalDrugLookup>, HospitalDrugsIoError> read_hospital_drug_lookup_csv(
    platform::csv::FileSource file, cohort_builder_common::FileChecks* checks = nullptr);

}  // namespace cohort_builder_ingest
