#pragma once
// The prescription register (LMDB): the record one row becomes, the resolution of its SAS7BDAT
// columns, the conversion of a projected SAS7BDAT row and of a CSV row into a record.
//
// A record views its texts: they live in the row being read (or in the converter's buffers) and
// stay valid only until the reader moves to the next row. Texts are kept as read, except the CSV
// PNR, which is trimmed.
#include "cohort_builder_common/input_checks.hpp"
#include "cohort_builder_common/optional_columns.hpp"
#include "cohort_builder_ingest/register_sas_readers.hpp"
#include "platform/csv/csv.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cohort_builder_ingest {

// The fifteen fields in record order; the codes are their positions.
enum class LmdbField : std::uint8_t {
  PNR,
  EKSD,
  ATC,
  VNR,
  APK,
  PACKSIZE,
  PACKTEXT,
  NAME,
  INDO,
  DOSO,
  VOLUME,
  VOLTYPECODE,
  VOLTYPETXT,
  CPRTJEK,
  CPRTYPE
};
inline constexpr std::size_t kLmdbFieldCount = 15;

// "PNR", "EKSD", ... "CPRTYPE": the CSV header names and SAS7BDAT column names of the fields.
std::string_view lmdb_field_name(LmdbField field) noexcept;

struct LmdbRecord {
  std::string_view PNR;   // may be empty
  std::string_view EKSD;  // may be empty
  std::optional<std::string_view> ATC;
  std::optional<std::string_view> VNR;
  std::optional<double> APK;
  std::optional<double> PACKSIZE;
  std::optional<std::string_view> PACKTEXT;
  std::optional<std::string_view> NAME;
  std::optional<std::string_view> INDO;
  std::optional<std::string_view> DOSO;
  std::optional<double> VOLUME;
  std::optional<std::string_view> VOLTYPECODE;
  std::optional<std::string_view> VOLTYPETXT;
  std::optional<std::string_view> CPRTJEK;
  std::optional<std::string_view> CPRTYPE;
};

// The columns chosen in one SAS7BDAT file, in resolution order: position, stored name, field.
struct LmdbColumnPlan {
  std::vector<std::size_t> positions;
  std::vector<std::string> names;
  std::vector<LmdbField> fields;
  std::size_t size() const noexcept { return positions.size(); }
};

// PNR from "PNR" or else "PNR12" (required), EKSD (required), then each further field from the
// column of its own name when present. Names are compared trimmed and upper-cased; of two columns
// with one normalised name the first wins. Failure: "missing required LMDB column: PNR/PNR12" or
// "... EKSD".
std::expected<LmdbColumnPlan, std::string> resolve_lmdb_columns(const std::vector<SasColumn>& columns);

// Which fields a conversion fills; the others stay absent (empty for PNR and EKSD).
using LmdbFieldSet = std::uint16_t;
inline constexpr LmdbFieldSet kAllLmdbFields = 0x7FFF;
constexpr LmdbFieldSet lmdb_field_bit(LmdbField f) noexcept {
  return static_cast<LmdbFieldSet>(1u << static_cast<unsigned>(f));
}
// PNR, EKSD, ATC, APK, VOLUME: what the yearly aggregation reads.
inline constexpr LmdbFieldSet kAggregatedLmdbFields = lmdb_field_bit(LmdbField::PNR) | lmdb_field_bit(LmdbField::EKSD) |
                                                      lmdb_field_bit(LmdbField::ATC) | lmdb_field_bit(LmdbField::APK) |
                                                      lmdb_field_bit(LmdbField::VOLUME);

// The optional fields ATC to CPRTYPE in field order, both forms': the yearly aggregation reads ATC,
// APK and VOLUME; the others are carried.
std::span<const cohort_builder_common::OptionalColumn> lmdb_optional_columns();

// The optional columns the yearly aggregation reads (ATC, APK, VOLUME) that a file lacks, with what
// the step's tables lose without each; `has(field)` tells whether the file holds its column.
std::vector<cohort_builder_common::ColumnGap> lmdb_column_gaps(const std::function<bool(LmdbField)>& has);

// Turns projected SAS7BDAT rows into records; owns the buffers the records' texts may view.
class LmdbSasRowConverter {
 public:
  explicit LmdbSasRowConverter(LmdbColumnPlan plan, LmdbFieldSet fields = kAllLmdbFields);

  // Every planned cell is taken (a cell that cannot be cut fails the row); the wanted fields are
  // decoded and converted: texts as the hospital-drug cell text (numbers as number text), APK,
  // PACKSIZE and VOLUME as prices (numbers, or text with a decimal comma; else absent). A SAS date
  // or date-time cell in EKSD becomes its calendar date, "YYYY-MM-DD".
  SasResult<void> convert(const ProjectedRow& row, LmdbRecord& record);
  const LmdbColumnPlan& plan() const noexcept { return plan_; }

 private:
  LmdbColumnPlan plan_;
  LmdbFieldSet fields_;
  std::array<std::string, kLmdbFieldCount> text_;     // number and date texts
  std::array<std::string, kLmdbFieldCount> scratch_;  // decoded non-ASCII texts
};

// The record of one row; the row's texts are viewed.
SasResult<LmdbRecord> lmdb_row_to_record(LmdbSasRowConverter& converter, const ProjectedRow& row);

// The CSV form, streamed from a file: columns named exactly like the fields ("PNR12" also feeds
// PNR), in any order, other columns passed over; PNR and EKSD required, a field named twice fails
// every row. PNR is trimmed; empty text cells are absent; APK, PACKSIZE and VOLUME read as a
// number (integer or decimal literal), else with a decimal comma, else the row fails with
// "invalid number: {cell}" (true and false fail as booleans); a blank number cell is absent.
class LmdbCsvReader {
 public:
  explicit LmdbCsvReader(platform::csv::FileSource file);
  ~LmdbCsvReader();
  LmdbCsvReader(const LmdbCsvReader&) = delete;
  LmdbCsvReader& operator=(const LmdbCsvReader&) = delete;

  // The next record (valid until the next call), false at the end, or the reader's message for
  // the first row that does not read.
  std::expected<bool, std::string> next(LmdbRecord& record);
  // Whether the header names the field's column; false before the first next() and for a file
  // without a header.
  bool has_column(LmdbField field) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cohort_builder_ingest
